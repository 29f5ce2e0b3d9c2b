#include "desktop_gtk/web_view_environment.h"

#include "core/debug/debug_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

void platform_prepare_web_view_environment()
{
    static bool prepared = false; // main thread only
    if (prepared)
        return;
    prepared = true;
    // What the web view needs of the machine, all in one place:
    // - Rendering without a GPU. The engine hands its rendered pages to the window in DMA-BUF buffers of a GPU
    //   by default; a machine without one (a container, Xvfb, a remote desktop) may then show nothing. The
    //   shared-memory path works everywhere; a value the user set is kept. Each view's settings also keep
    //   hardware acceleration off (the host's start()), so no page asks for the GPU either.
    // - The sandbox of the page processes is not an environment matter: this version of the engine runs them in
    //   its bubblewrap sandbox only when the program turns it on for a context, and the factory does so wherever
    //   the sandbox can start (platform_web_view_sandbox_enabled, below). Where it cannot (as root, or without
    //   user namespaces) the engine would not degrade but stop the whole program, so it stays off there, with
    //   one log line saying why. The engine's own switches still apply on top: WEBKIT_FORCE_SANDBOX turns it on
    //   and WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS off whatever the program chose.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

namespace {

// The steps of the namespace probe, in order.
constexpr const char* k_probe_steps[] = {
    "",
    "making a user namespace",
    "mapping the user into a user namespace",
    "making mount and process namespaces in a user namespace",
};

struct probe_report {
    int step = 0; // 0: every step worked
    int error = 0;
};

// Runs in the probe's child, a copy of the calling thread alone: system calls only, no allocation or lock.
[[noreturn]] void probe_child(int report_fd, const char* uid_map, size_t uid_map_length)
{
    probe_report report;
    const int groups = open("/proc/self/setgroups", O_WRONLY | O_CLOEXEC);
    if (groups >= 0) {
        (void)!write(groups, "deny", 4);
        close(groups);
    }
    const int map = open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
    if (map < 0 || write(map, uid_map, uid_map_length) != static_cast<ssize_t>(uid_map_length))
        report = { 2, errno };
    if (map >= 0)
        close(map);
    if (report.step == 0 && unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
        report = { 3, errno };
    (void)!write(report_fd, &report, sizeof report);
    _exit(0);
}

} // namespace

web_view_sandbox_facts web_view_sandbox_probe()
{
    web_view_sandbox_facts facts;
    facts.effective_uid = static_cast<unsigned>(geteuid());

    // Everything the child needs is made before it exists.
    char uid_map[64];
    const int length = std::snprintf(uid_map, sizeof uid_map, "%u %u 1\n", facts.effective_uid, facts.effective_uid);
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        facts.namespace_error = errno;
        facts.what_failed = k_probe_steps[1];
        return facts;
    }
    // A child in a user namespace of its own, as the sandbox makes its processes (clone itself: no handlers of a
    // fork run in a program that may have threads).
    const long child = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) {
        close(report_pipe[0]);
        probe_child(report_pipe[1], uid_map, static_cast<size_t>(length));
    }
    const int clone_error = errno;
    close(report_pipe[1]);
    probe_report report;
    if (child < 0) {
        report = { 1, clone_error };
    } else {
        const ssize_t got = read(report_pipe[0], &report, sizeof report);
        int status = 0;
        while (waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) { }
        if (got != static_cast<ssize_t>(sizeof report))
            report = { 1, ECHILD }; // the child ended before it could say
    }
    close(report_pipe[0]);
    if (report.step != 0) {
        facts.namespace_error = report.error != 0 ? report.error : EPERM;
        facts.what_failed = k_probe_steps[report.step];
    }
    return facts;
}

web_view_sandbox_choice web_view_sandbox_choose(const web_view_sandbox_facts& facts)
{
    if (facts.effective_uid == 0)
        return { false, "the program runs as root (the sandbox is made for an unprivileged user)" };
    if (facts.namespace_error != 0)
        return { false,
            std::string("no user namespace for it here: ") + facts.what_failed + " failed ("
                + std::strerror(facts.namespace_error) + ")" };
    return { true, {} };
}

bool platform_web_view_sandbox_enabled()
{
    static int chosen = -1; // main thread only; -1 until asked
    if (chosen < 0) {
        const web_view_sandbox_choice choice = web_view_sandbox_choose(web_view_sandbox_probe());
        chosen = choice.enabled ? 1 : 0;
        if (choice.enabled)
            debug_log_printf(1, "EDGE", "The web view's pages run in the engine's sandbox");
        else
            debug_log_printf(
                2, "EDGE", "The web view's pages run without the engine's sandbox: %s", choice.reason.c_str());
    }
    return chosen == 1;
}
