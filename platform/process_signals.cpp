#include "platform/process_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int stop_signals[] = { SIGTERM, SIGINT, SIGHUP };

// Written by the handlers, which may run on any thread: lock-free atomics, so that a handler never waits.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> s_stop_signal { 0 };
std::atomic<int> s_wake { -1 };

// The program's readers when this copy lives in a module (platform_follow_stop_signals); null in the program.
using reader = int (*)();
std::atomic<reader> s_followed_signal { nullptr };
std::atomic<reader> s_followed_wake { nullptr };

void on_stop_signal(int number)
{
    const int saved_errno = errno;
    int none = 0;
    if (!s_stop_signal.compare_exchange_strong(none, number)) {
        // The orderly end is under way already: this one ends the process now, as if it had never been caught.
        // The signal is blocked while its handler runs, so the raised one arrives as the handler returns.
        struct sigaction by_default { };
        by_default.sa_handler = SIG_DFL;
        sigemptyset(&by_default.sa_mask);
        (void)::sigaction(number, &by_default, nullptr);
        (void)::raise(number);
        errno = saved_errno;
        return;
    }
    const int wake = s_wake.load();
    if (wake >= 0) {
        const uint64_t one = 1;
        // Nothing to do about a failed write here: the main thread also reads the note on its next pass.
        const ssize_t written = ::write(wake, &one, sizeof one);
        (void)written;
    }
    errno = saved_errno;
}

} // namespace

void platform_ignore_broken_pipes()
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

void platform_catch_stop_signals()
{
    if (s_wake.load() >= 0)
        return;
    // Before the handlers, so that the first signal always finds it.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0)
        return; // no handlers either: the signals keep their defaults rather than go unnoticed
    s_wake.store(wake);
    struct sigaction catcher { };
    catcher.sa_handler = &on_stop_signal;
    // None of the three interrupts the handler of another on the same thread; the note tells the first from the
    // rest across threads. The calls a signal interrupts on other threads go on.
    sigemptyset(&catcher.sa_mask);
    for (const int number : stop_signals)
        sigaddset(&catcher.sa_mask, number);
    catcher.sa_flags = SA_RESTART;
    for (const int number : stop_signals) {
        // One that whoever started the program set to be ignored stays ignored: "nohup" keeps the program
        // running past the end of the session, and a shell's background job is not the terminal's Ctrl+C.
        struct sigaction inherited { };
        if (::sigaction(number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        (void)::sigaction(number, &catcher, nullptr);
    }
}

int platform_stop_signal()
{
    const reader followed = s_followed_signal.load();
    return followed ? followed() : s_stop_signal.load();
}

int platform_stop_wake_descriptor()
{
    const reader followed = s_followed_wake.load();
    return followed ? followed() : s_wake.load();
}

void platform_follow_stop_signals(int (*stop_signal)(), int (*wake_descriptor)())
{
    // Following its own readers would send every question round in a circle.
    if (!stop_signal || !wake_descriptor || stop_signal == &platform_stop_signal
        || wake_descriptor == &platform_stop_wake_descriptor)
        return;
    s_followed_wake.store(wake_descriptor);
    s_followed_signal.store(stop_signal);
}

void platform_clear_stop_wake()
{
    const int wake = platform_stop_wake_descriptor();
    if (wake < 0)
        return;
    uint64_t count = 0;
    const ssize_t taken = ::read(wake, &count, sizeof count);
    (void)taken;
}

const char* platform_signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        break;
    }
    static thread_local char text[24];
    std::snprintf(text, sizeof text, "signal %d", signal_number);
    return text;
}
