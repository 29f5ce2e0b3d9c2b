#pragma once
// What the web view's engine needs from the process's environment, apart from the engine itself: a program that
// loads the engine later sets it at start-up, while it is the only thread, since changing the environment races
// every thread that reads it. Also whether the engine's sandbox of its page processes can start here.

#include <string>

// Sets what the engine needs from the process's environment (see the source). The factory calls it before the
// first web view; the program calls it earlier, at start-up. Once per run; later calls do nothing (a value already
// in the environment is kept).
void platform_prepare_web_view_environment();

// The sandbox of the page processes (bubblewrap) puts them into namespaces of their own. It runs only for an
// unprivileged user who can make a user namespace with mount and process namespaces in it: the engine stops the
// whole program when its sandbox cannot start.
struct web_view_sandbox_facts {
    unsigned effective_uid = 0;
    // 0: such a namespace could be made; otherwise the error of the step that failed (what_failed says which).
    int namespace_error = 0;
    const char* what_failed = "";
};

struct web_view_sandbox_choice {
    bool enabled = false;
    std::string reason; // why the sandbox stays off; empty when it is on
};

// Looks for real: the effective user, and a child process that makes the namespaces the sandbox needs.
web_view_sandbox_facts web_view_sandbox_probe();
web_view_sandbox_choice web_view_sandbox_choose(const web_view_sandbox_facts& facts);

// Whether the factory turns the sandbox on: probed and chosen once per process, the first time it is asked. When
// it stays off, one log line (category "EDGE") says why.
bool platform_web_view_sandbox_enabled();
