// The stop signals as a program that catches them meets them: each case runs in a child process of its own (the
// handlers are the whole process's), where the signal comes from the kernel as it would from a service manager or
// a terminal.

#include "platform/process_signals.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// The child's exit code names the first check that failed.
enum child_failure : int {
    noted_before_any = 10,
    no_wake_descriptor,
    not_woken,
    wrong_signal_noted,
    still_readable_after_clear,
    survived_the_second,
};

// The wake descriptor readable within the limit, which only bounds a broken run.
bool woken(int descriptor)
{
    pollfd fd { descriptor, POLLIN, 0 };
    return ::poll(&fd, 1, 60000) == 1 && (fd.revents & POLLIN) != 0;
}

bool readable_now(int descriptor)
{
    pollfd fd { descriptor, POLLIN, 0 };
    return ::poll(&fd, 1, 0) == 1;
}

// The three signals blocked on the calling thread; threads started afterwards inherit the mask.
void block_stop_signals(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : { SIGTERM, SIGINT, SIGHUP })
        sigaddset(&set, number);
    (void)::pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

class process_signals : public ::testing::TestWithParam<int> { };

} // namespace

// The process is signalled while only a worker can take the signal (the main thread has it blocked, as when the
// kernel picks a worker): the note is made there, and the main thread's wait wakes on it.
TEST_P(process_signals, a_signal_taken_on_a_worker_wakes_the_main_threads_wait)
{
    const int number = GetParam();
    EXPECT_EXIT(
        {
            platform_catch_stop_signals();
            if (platform_stop_signal() != 0)
                ::_exit(noted_before_any);
            const int wake = platform_stop_wake_descriptor();
            if (wake < 0)
                ::_exit(no_wake_descriptor);
            // The worker waits for jobs on one pipe and reports each one done on the other, until the main thread
            // closes its end of the first, as a worker waits for work.
            int work[2];
            int done[2];
            if (::pipe(work) != 0 || ::pipe(done) != 0)
                ::_exit(no_wake_descriptor);
            std::thread worker([work_end = work[0], done_end = done[1]] {
                for (;;) {
                    pollfd fd { work_end, POLLIN, 0 };
                    if (::poll(&fd, 1, -1) < 1)
                        continue;
                    char job = 0;
                    if (::read(work_end, &job, 1) != 1 || ::write(done_end, &job, 1) != 1)
                        return;
                }
            });
            // The signal comes once the worker has done a job, as it comes to a worker that has run a while. Under
            // ThreadSanitizer a thread's first wait sets up the runtime's signal state for that thread, and a
            // signal that lands on the thread in the middle of that set-up is lost: a signal sent while the worker
            // is just starting would test the runtime rather than the wake.
            char job = 'j';
            if (::write(work[1], &job, 1) != 1 || ::read(done[0], &job, 1) != 1)
                ::_exit(no_wake_descriptor);
            block_stop_signals(true);
            ::kill(::getpid(), number);
            const bool was_woken = woken(wake);
            const int noted = platform_stop_signal();
            platform_clear_stop_wake();
            const bool still_readable = readable_now(wake);
            ::close(work[1]);
            worker.join();
            if (!was_woken)
                ::_exit(not_woken);
            if (noted != number)
                ::_exit(wrong_signal_noted);
            if (still_readable)
                ::_exit(still_readable_after_clear);
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The first signal is noted and the program goes on to end in order; a second one, of any of the three, ends the
// process there and then, with that signal's own status.
TEST_P(process_signals, a_second_signal_ends_the_process_at_once_with_its_status)
{
    const int first = GetParam();
    const int second = first == SIGTERM ? SIGINT : SIGTERM;
    EXPECT_EXIT(
        {
            platform_catch_stop_signals();
            ::raise(first);
            if (platform_stop_signal() != first)
                ::_exit(wrong_signal_noted);
            ::raise(second);
            ::_exit(survived_the_second);
        },
        ::testing::KilledBySignal(second), "");
}

// Started with the signal ignored ("nohup" for SIGHUP, a shell's background job for SIGINT): it stays ignored, and
// the others are caught all the same.
TEST_P(process_signals, one_the_program_was_started_ignoring_stays_ignored)
{
    const int ignored = GetParam();
    const int other = ignored == SIGTERM ? SIGINT : SIGTERM;
    EXPECT_EXIT(
        {
            std::signal(ignored, SIG_IGN);
            platform_catch_stop_signals();
            ::raise(ignored);
            if (platform_stop_signal() != 0)
                ::_exit(noted_before_any);
            ::raise(other);
            ::_exit(platform_stop_signal() == other ? 0 : wrong_signal_noted);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(stop_signals, process_signals, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
    [](const ::testing::TestParamInfo<int>& info) { return std::string(platform_signal_name(info.param)).substr(3); });
