#include "platform/shell_open.h"

#include "core/types/UTL_services.h"
#include "core/types/address_userinfo.h"
#include "core/types/output_filter.h"
#include "platform/helper_output.h"
#include "platform/threads.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

constexpr intptr_t shell_started = 42;
constexpr intptr_t shell_not_found = 2;
constexpr intptr_t shell_access_denied = 5;
constexpr intptr_t shell_no_handler = 31;

// Whose the started process's standard output and error are.
enum class spawn_output {
    ours, // a program started as a program: it writes where we do
    read_by_us, // the opener: a pipe that a thread of ours reads (read_opener_output)
};

// A spawn request's attributes and file actions, released however the spawn ends.
struct detached_spawn {
    posix_spawnattr_t m_attributes;
    posix_spawn_file_actions_t m_actions;
    detached_spawn(spawn_output output, int output_pipe)
    {
        posix_spawnattr_init(&m_attributes);
        // A session of its own: a Ctrl+C in our terminal or the end of our process group leaves it running.
        short flags = POSIX_SPAWN_SETSID;
        if (output == spawn_output::ours) {
            // SIGPIPE at its default: we ignore it (process_signals.h), and an ignored signal stays ignored across
            // exec, which programs that count on it to stop writing into a closed pipe do not expect.
            sigset_t defaults;
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGPIPE);
            posix_spawnattr_setsigdefault(&m_attributes, &defaults);
            flags |= POSIX_SPAWN_SETSIGDEF;
        }
        // The opener keeps SIGPIPE ignored, as every program's start-up sets it for us (process_signals.h): its
        // output is our pipe, and a browser it starts inherits that pipe and often outlives us. Once we have gone, a
        // write of the browser's into the pipe must fail with EPIPE, which it shrugs off, rather than end it with the
        // signal's default and close the user's pages. (A browser that wants the signal sets it itself.)
        posix_spawnattr_setflags(&m_attributes, flags);
        posix_spawn_file_actions_init(&m_actions);
        posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (output == spawn_output::read_by_us) {
            posix_spawn_file_actions_adddup2(&m_actions, output_pipe, STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&m_actions, output_pipe, STDERR_FILENO);
        }
        // Nothing beyond the standard three, whoever in our process opened it without close-on-exec (libcurl's
        // connections and its wake-up pair): the process, and a browser it starts, can outlive us by hours.
        posix_spawn_file_actions_addclosefrom_np(&m_actions, 3);
    }
    ~detached_spawn()
    {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attributes);
    }
    detached_spawn(const detached_spawn&) = delete;
    detached_spawn& operator=(const detached_spawn&) = delete;
};

// One line of the opener, filtered and cut (helper_output.h), to the program's sink, or to standard error without
// one (through the output filter again, as every text that goes there).
void hand_opener_line(std::string_view line)
{
    const auto services = UTL_services<shell_open_services>::get();
    if (services->opener_output)
        services->opener_output(line);
    else
        (void)UTL_filtered_fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// What the budget of the programs' output left out of the openers' lines, noted where the lines go.
void hand_opener_note(const helper_output_left_out& left_out)
{
    char note[200];
    std::snprintf(note, sizeof note,
        "Opener output left out: %zu lines, %zu bytes (beyond %zu KiB a minute or %zu KiB of a line)", left_out.lines,
        left_out.bytes, helper_output_bytes_per_minute / 1024, helper_output_hold_bytes / 1024);
    const auto services = UTL_services<shell_open_services>::get();
    if (services->opener_output_left_out)
        services->opener_output_left_out(note);
    else
        (void)UTL_filtered_fprintf(stderr, "%s\n", note);
}

// Reads the opener's pipe until every writer has closed it (the opener, and what it left running that kept its
// output) and hands on each line within the budget that every program's output shares. A browser can hold the pipe
// for as long as it runs: the thread then waits with it, and the process's end does not wait for the thread.
void read_opener_output(int pipe)
{
    platform_set_thread_name("shell open output");
    const helper_output_sink sink { .line = &hand_opener_line, .left_out = &hand_opener_note };
    helper_output_read(pipe, helper_output_process_budget(), sink);
    ::close(pipe);
}

// Starts the argument vector (the program looked up on PATH unless it holds a '/') without waiting for it.
// Returns 0 or the errno of the failed start.
int spawn_detached(std::vector<std::string> arguments, spawn_output output)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Close-on-exec, so that no other program we start inherits either end; the opener gets the write end as its
    // standard output and error, which the spawn's dup2 makes its own.
    int output_pipe[2] = { -1, -1 };
    if (output == spawn_output::read_by_us && ::pipe2(output_pipe, O_CLOEXEC) != 0)
        return errno;
    pid_t pid = -1;
    int error = 0;
    {
        detached_spawn settings(output, output_pipe[1]);
        error = ::posix_spawnp(&pid, argv[0], &settings.m_actions, &settings.m_attributes, argv.data(), environ);
    }
    if (output_pipe[1] >= 0)
        ::close(output_pipe[1]);
    if (error != 0) {
        if (output_pipe[0] >= 0)
            ::close(output_pipe[0]);
        return error;
    }
    if (output_pipe[0] >= 0) {
        try {
            std::thread(read_opener_output, output_pipe[0]).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the opener's writes fail with EPIPE (it keeps SIGPIPE ignored), its lines lost
            // rather than left to reach the terminal unfiltered.
            ::close(output_pipe[0]);
        }
    }
    try {
        std::thread([pid] {
            platform_set_thread_name("shell open wait");
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the process runs all the same and is collected when we exit.
    }
    return 0;
}

bool is_executable_file(const char* path)
{
    struct stat info { };
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && ::access(path, X_OK) == 0;
}

// What xdg-open is given for a path or an address. An address goes without its user information. xdg-open reads
// an argument that starts with '-' as an option of its own; a relative path like that gets "./".
std::string xdg_target(const char* path)
{
    const std::string_view given = path;
    if (UTL_http_userinfo_start(given) != 0)
        return UTL_http_address_without_userinfo(given, UTL_http_address_kind::service);
    std::string target(given);
    if (!target.empty() && target.front() == '-')
        target.insert(0, "./");
    return target;
}

} // namespace

std::vector<std::string> shell_split_parameters(const char* parameters)
{
    std::vector<std::string> words;
    if (!parameters)
        return words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (const char* p = parameters; *p; ++p) {
        const char c = *p;
        if (c == '\\' && p[1] == '"') {
            word += '"';
            in_word = true;
            ++p;
        } else if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

bool shell_open_utf8(const char* path, const char* parameters)
{
    if (!path || !*path)
        return false;
    if (is_executable_file(path)) {
        std::vector<std::string> arguments { path };
        if (arguments.front().find('/') == std::string::npos)
            arguments.front().insert(0, "./"); // the file named, not a program of that name on PATH
        for (std::string& word : shell_split_parameters(parameters))
            arguments.push_back(std::move(word));
        return spawn_detached(std::move(arguments), spawn_output::ours) == 0;
    }
    return spawn_detached({ "xdg-open", xdg_target(path) }, spawn_output::read_by_us) == 0;
}

intptr_t shell_open(const char* path)
{
    if (!path || !*path)
        return shell_not_found;
    switch (spawn_detached({ "xdg-open", xdg_target(path) }, spawn_output::read_by_us)) {
    case 0:
        return shell_started;
    case ENOENT:
        return shell_no_handler;
    case EACCES:
        return shell_access_denied;
    default:
        return 0;
    }
}
