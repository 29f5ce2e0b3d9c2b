#include "platform/process_capture.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Pieces as a console reader would take them; small enough that output shows up while the program runs.
constexpr size_t read_piece = 1024;

void close_quietly(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The program starts with an empty signal mask and the default handling of the signals a console program
// expects to behave normally: our own process may block or ignore them (SIGPIPE in particular).
bool make_attributes(posix_spawnattr_t& attributes)
{
    if (posix_spawnattr_init(&attributes) != 0)
        return false;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : { SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGALRM })
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return true;
}

// Collects the end of pid, retrying when a signal interrupts the wait.
void collect_end(pid_t pid, platform_captured_run& run)
{
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid)
        return; // ECHILD: someone else reaped it (a SIGCHLD set to be ignored); its end is unknown
    run.ended = true;
    if (WIFEXITED(status)) {
        run.exited = true;
        run.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
}

} // namespace

platform_captured_run platform_run_and_capture(
    const std::vector<std::string>& arguments, const platform_capture_limits& limits)
{
    platform_captured_run run;
    if (arguments.empty() || arguments[0].empty()) {
        run.start_error = err_from_errno(EINVAL, "no program to run");
        return run;
    }

    int pipe_fds[2] = { -1, -1 };
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        run.start_error = err_from_errno(errno, "pipe");
        return run;
    }
    int read_fd = pipe_fds[0];
    int write_fd = pipe_fds[1];

    // dup2 in the child clears close-on-exec on 1 and 2 only.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close_quietly(read_fd);
        close_quietly(write_fd);
        run.start_error = err_from_errno(ENOMEM, "spawn actions");
        return run;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, write_fd, 2);
    // Descriptors that others in our process opened without close-on-exec (libcurl's connections and its wake-up
    // pair among them) must not reach the program either: it gets 0, 1 and 2 and nothing else.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    const bool have_attributes = make_attributes(attributes);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // glibc reports a failed exec (a missing program) here, with the child already gone and reaped.
    const int spawned = ::posix_spawnp(
        &pid, arguments[0].c_str(), &actions, have_attributes ? &attributes : nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (have_attributes)
        posix_spawnattr_destroy(&attributes);
    close_quietly(write_fd);
    if (spawned != 0) {
        close_quietly(read_fd);
        run.start_error = err_from_errno(spawned, arguments[0]);
        return run;
    }

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(limits.time_limit_ms);
    char buffer[read_piece];
    for (;;) {
        int wait_ms = -1;
        if (limits.time_limit_ms != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                // A program that will not end must not hold its caller for ever. A child of it may keep the
                // pipe open after it died, so we stop reading rather than wait for the end of the output.
                ::kill(pid, SIGKILL);
                run.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left);
        }
        pollfd p { read_fd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0)
            continue; // the deadline is checked at the top
        const ssize_t got = ::read(read_fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (got == 0)
            break; // every writer closed its end
        const size_t room
            = limits.max_output_bytes > run.output.size() ? limits.max_output_bytes - run.output.size() : 0;
        const size_t take = static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
        run.output.append(buffer, take);
        if (take < static_cast<size_t>(got))
            run.output_cut = true;
    }
    close_quietly(read_fd);
    collect_end(pid, run);
    return run;
}
