#include "tools/testing/xvfb_display.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

extern char** environ;

namespace {

// These bound a broken run only: a healthy server is ready, and ends, well within them even on a loaded machine.
constexpr std::chrono::milliseconds k_start_limit { 60'000 };
constexpr int k_stop_limit_ms = 20'000;

class fd_guard {
public:
    explicit fd_guard(int fd)
        : m_fd(fd)
    {
    }
    ~fd_guard() { reset(); }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;

    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

std::string errno_text(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// What the server printed; its last lines are the ones that say why it failed.
std::string read_log(int fd)
{
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    constexpr size_t keep = 4000;
    if (text.size() > keep)
        text = "..." + text.substr(text.size() - keep);
    return text;
}

class spawn_settings {
public:
    spawn_settings()
    {
        ::posix_spawn_file_actions_init(&m_actions);
        ::posix_spawnattr_init(&m_attributes);
        // The server starts with no signal blocked and the usual stop signals at their defaults, whatever the
        // test program did with its own.
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&m_attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : { SIGTERM, SIGINT, SIGHUP, SIGPIPE })
            sigaddset(&defaults, signal);
        ::posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~spawn_settings()
    {
        ::posix_spawnattr_destroy(&m_attributes);
        ::posix_spawn_file_actions_destroy(&m_actions);
    }
    spawn_settings(const spawn_settings&) = delete;
    spawn_settings& operator=(const spawn_settings&) = delete;

    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
};

} // namespace

xvfb_display::xvfb_display(xvfb_options options) { start(options); }

xvfb_display::~xvfb_display() { stop(); }

void xvfb_display::start(const xvfb_options& options)
{
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        m_error = errno_text("xvfb: pipe2", errno);
        return;
    }
    fd_guard ready_read(pipe_fds[0]);
    fd_guard ready_write(pipe_fds[1]);
    // The server's output goes to memory, to be shown only when it fails to start.
    fd_guard log(::memfd_create("xvfb-log", MFD_CLOEXEC));
    fd_guard null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (log.get() < 0 || null_input.get() < 0) {
        m_error = errno_text("xvfb: memfd_create or /dev/null", errno);
        return;
    }

    // Every descriptor of ours is close-on-exec; a dup2 onto another number gives the server a copy of the
    // pipe's write end that survives exec, and the number it is told to write to.
    const int server_fd = ready_write.get() == 3 ? 4 : 3;
    spawn_settings settings;
    ::posix_spawn_file_actions_adddup2(&settings.m_actions, null_input.get(), 0);
    ::posix_spawn_file_actions_adddup2(&settings.m_actions, log.get(), 1);
    ::posix_spawn_file_actions_adddup2(&settings.m_actions, log.get(), 2);
    ::posix_spawn_file_actions_adddup2(&settings.m_actions, ready_write.get(), server_fd);

    // No display number: with -displayfd the server takes the first free one, so parallel tests never collide.
    // -terminate ends the server when its last client leaves (see the keeper below).
    std::vector<std::string> arguments = { "Xvfb", "-displayfd", std::to_string(server_fd), "-screen", "0",
        std::to_string(options.width) + "x" + std::to_string(options.height) + "x24", "-nolisten", "tcp",
        "-terminate" };
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawn_error
        = ::posix_spawnp(&pid, "Xvfb", &settings.m_actions, &settings.m_attributes, argv.data(), environ);
    if (spawn_error != 0) {
        m_error = errno_text("xvfb: cannot start Xvfb (the xvfb package; make setup installs it)", spawn_error);
        return;
    }
    m_pid = pid;
    // Only the server holds the write end now, so its exit ends our read.
    ready_write.reset();

    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + k_start_limit;
    while (number.find('\n') == std::string::npos) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_error = "xvfb: the server did not report a display number within " + std::to_string(k_start_limit.count())
                + " ms";
            break;
        }
        pollfd ready { ready_read.get(), POLLIN, 0 };
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled < 0) {
            m_error = errno_text("xvfb: poll", errno);
            break;
        }
        if (polled == 0)
            continue; // the deadline check above ends it
        char buffer[32];
        const ssize_t n = ::read(ready_read.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_error = errno_text("xvfb: read", errno);
            break;
        }
        if (n == 0) {
            m_error = "xvfb: the server ended before it was ready";
            break;
        }
        number.append(buffer, static_cast<size_t>(n));
    }
    if (m_error.empty()) {
        number.erase(number.find('\n'));
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            m_error = "xvfb: the server reported \"" + number + "\" instead of a display number";
    }
    if (m_error.empty()) {
        m_name = ":" + number;
        // The keeper connection: with -terminate the server would end as soon as the test closes its first
        // connection; held here, it keeps the server up until the destructor, and ends it with the test
        // program should that die.
        m_keeper = ::xcb_connect(m_name.c_str(), nullptr);
        if (::xcb_connection_has_error(m_keeper) != 0)
            m_error = "xvfb: cannot connect to the new server " + m_name;
        else if (!options.resources.empty())
            set_resources(options.resources);
    }
    if (!m_error.empty()) {
        stop();
        m_name.clear();
        const std::string said = read_log(log.get());
        if (!said.empty())
            m_error += "\nXvfb printed:\n" + said;
    }
}

void xvfb_display::set_resources(const std::string& resources)
{
    const xcb_setup_t* setup = ::xcb_get_setup(m_keeper);
    const xcb_window_t root = ::xcb_setup_roots_iterator(setup).data->root;
    // Checked: the reply to the check is the round trip after which every new client sees the property.
    const xcb_void_cookie_t cookie = ::xcb_change_property_checked(m_keeper, XCB_PROP_MODE_REPLACE, root,
        XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8, static_cast<uint32_t>(resources.size()), resources.data());
    if (xcb_generic_error_t* error = ::xcb_request_check(m_keeper, cookie)) {
        m_error = "xvfb: cannot set the root window's resources (X error " + std::to_string(error->error_code) + ")";
        std::free(error);
    }
}

void xvfb_display::stop()
{
    if (m_keeper != nullptr) {
        ::xcb_disconnect(m_keeper);
        m_keeper = nullptr;
    }
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // A server that does not end on SIGTERM is killed, so a broken one cannot hang the test program here.
    // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (pidfd >= 0) {
        pollfd ended { pidfd, POLLIN, 0 };
        int polled;
        do
            polled = ::poll(&ended, 1, k_stop_limit_ms);
        while (polled < 0 && errno == EINTR);
        if (polled == 0)
            ::kill(m_pid, SIGKILL);
        ::close(pidfd);
    }
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    m_pid = -1;
}
