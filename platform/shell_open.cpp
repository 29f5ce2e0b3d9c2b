#include "platform/shell_open.h"

#include "platform/threads.h"

#include <cerrno>
#include <csignal>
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

// A spawn request's attributes and file actions, released however the spawn ends.
struct detached_spawn {
    posix_spawnattr_t m_attributes;
    posix_spawn_file_actions_t m_actions;
    detached_spawn()
    {
        posix_spawnattr_init(&m_attributes);
        // A session of its own: a Ctrl+C in our terminal or the end of our process group leaves it running.
        // SIGPIPE at its default: we ignore it (process_signals.h), and an ignored signal stays ignored across
        // exec, which programs that count on it to stop writing into a closed pipe do not expect.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_init(&m_actions);
        posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    ~detached_spawn()
    {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attributes);
    }
    detached_spawn(const detached_spawn&) = delete;
    detached_spawn& operator=(const detached_spawn&) = delete;
};

// Starts the argument vector (the program looked up on PATH unless it holds a '/') without waiting for it.
// Returns 0 or the errno of the failed start.
int spawn_detached(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = 0;
    {
        detached_spawn settings;
        error = ::posix_spawnp(&pid, argv[0], &settings.m_actions, &settings.m_attributes, argv.data(), environ);
    }
    if (error != 0)
        return error;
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

// xdg-open reads an argument that starts with '-' as an option of its own; a relative path like that gets "./".
std::string xdg_target(const char* path)
{
    std::string target = path;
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
        return spawn_detached(std::move(arguments)) == 0;
    }
    return spawn_detached({ "xdg-open", xdg_target(path) }) == 0;
}

intptr_t shell_open(const char* path)
{
    if (!path || !*path)
        return shell_not_found;
    switch (spawn_detached({ "xdg-open", xdg_target(path) })) {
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
