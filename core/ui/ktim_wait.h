#pragma once
// Waiting on the frame clock: the one timed_wait_queue of the run, which the frame timer advances once per frame
// with its real time (seconds since the first frame), and the awaiter that code running as coroutines uses to
// wait for a number of seconds.
//
// Any thread may wait. A waiter is released at the first frame whose time reaches its due time, on the context
// it named; it is never cancelled. The queue lives for the whole run.

#include "core/thread/serial_executor.h"

#include <cstdint>

timed_wait_queue& ktim_wait_queue();

// `co_await ktim_wait(2.5f, job_system::runloop)`: resumes 2.5 s of frame time from now, on the runloop.
timed_wait_queue::awaiter ktim_wait(float seconds, uint8_t context);

// Releases the waiters due by the frame timer's real time: start-up installs it as the timer's
// ktim_services::advance_timer_queue (see shell_ktim_services, core/ui/worker_threads.h). Main thread.
void ktim_advance_wait_queue(float real_time);
