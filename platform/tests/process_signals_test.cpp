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
            // The worker waits for a pipe that the main thread closes at the end, as a worker waits for work.
            int pipe_ends[2];
            if (::pipe(pipe_ends) != 0)
                ::_exit(no_wake_descriptor);
            std::thread worker([read_end = pipe_ends[0]] {
                pollfd fd { read_end, POLLIN, 0 };
                while (::poll(&fd, 1, -1) < 1) { }
            });
            block_stop_signals(true);
            ::kill(::getpid(), number);
            const bool was_woken = woken(wake);
            const int noted = platform_stop_signal();
            platform_clear_stop_wake();
            const bool still_readable = readable_now(wake);
            ::close(pipe_ends[1]);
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
