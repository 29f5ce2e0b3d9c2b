#pragma once
// Runs a program and captures what it prints, the way a console command's output is collected.
//
// The program is found on PATH by name and started with an argument vector (posix_spawnp): no shell ever sees
// the arguments, so an argument is exactly one argument whatever it contains. Its standard output and standard
// error go into one pipe and are read as they come, in the order the program wrote them; its standard input
// is /dev/null. Every descriptor of ours is close-on-exec, so the program inherits none of them. The call
// blocks until the program has ended and its end has been collected (no zombie is left), so run it on a thread
// that may wait. Any thread; calls on several threads at once are independent.

#include "core/types/err_code.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct platform_captured_run {
    // Failed when the program could not be started (not found, not executable, no resources): errno domain.
    err_code_t start_error;
    bool ended = false; // its end was collected
    bool exited = false; // it ended by returning or calling exit; exit_code is valid
    int exit_code = -1;
    int signal = 0; // the signal that ended it, 0 when none did
    bool timed_out = false; // killed because it ran longer than the time limit
    bool output_cut = false; // it printed more than the limit; the rest was read and dropped
    std::string output; // standard output and standard error, merged

    bool started() const { return start_error.ok(); }
};

struct platform_capture_limits {
    uint32_t time_limit_ms = 0; // 0: none; otherwise the program is killed (SIGKILL) after that long
    size_t max_output_bytes = 4u * 1024 * 1024; // a chatty program cannot make us hold more than this
};

// arguments[0] is the program's name (looked up on PATH unless it contains '/'), the rest its arguments. An
// empty vector or an empty name cannot be started (EINVAL).
platform_captured_run platform_run_and_capture(
    const std::vector<std::string>& arguments, const platform_capture_limits& limits = {});
