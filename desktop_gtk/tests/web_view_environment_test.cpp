// Whether the sandbox of the web view's page processes can start, probed for real in child processes of the test
// that take the user each case needs: root, an unprivileged user, and an unprivileged user inside a user namespace
// that allows no further one (what a container or a locked-down system gives). Switching users needs root, as the
// tests run in CI; run as another user, only the case of that user runs.

#include "core/debug/debug_log.h"
#include "desktop_gtk/web_view_environment.h"
#include "tools/testing/test_folder.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct probed {
    bool ran = false; // the child took the user it was asked to
    bool enabled = false;
    unsigned effective_uid = 0;
    std::string reason;
};

// Runs the probe and the choice in a child process that first runs become (false: it could not); the answer
// comes back through a pipe. between, when given, runs in the test's process while the child waits after become
// has begun (it gets the child's id).
probed probe_in_child(
    const std::function<bool(int wait_fd, int tell_fd)>& become, const std::function<void(pid_t child)>& between = {})
{
    int answer[2], told[2], go[2];
    if (pipe(answer) != 0 || pipe(told) != 0 || pipe(go) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        close(told[0]);
        close(go[1]);
        std::string text = "-";
        if (become(go[0], told[1])) {
            const web_view_sandbox_facts facts = web_view_sandbox_probe();
            const web_view_sandbox_choice choice = web_view_sandbox_choose(facts);
            text = std::to_string(choice.enabled ? 1 : 0) + " " + std::to_string(facts.effective_uid) + " "
                + choice.reason;
        }
        (void)!write(answer[1], text.data(), text.size());
        _exit(0);
    }
    close(answer[1]);
    close(told[1]);
    close(go[0]);
    if (between) {
        char byte = 0;
        if (read(told[0], &byte, 1) == 1)
            between(child);
        (void)!write(go[1], "g", 1);
    }
    close(go[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(answer[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(answer[0]);
    close(told[0]);
    int status = 0;
    waitpid(child, &status, 0);
    probed result;
    if (text.empty() || text == "-")
        return result;
    std::istringstream in(text);
    int enabled = 0;
    in >> enabled >> result.effective_uid;
    std::getline(in >> std::ws, result.reason);
    result.ran = true;
    result.enabled = enabled == 1;
    return result;
}

// As a program started by that user: changing the user makes a process undumpable (its /proc files root's),
// which a program that user starts is not.
bool become_user(unsigned uid)
{
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0
        && prctl(PR_SET_DUMPABLE, 1) == 0;
}

bool write_file(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
}

} // namespace

TEST(web_view_sandbox, starts_only_for_an_unprivileged_user_who_can_make_user_namespaces)
{
    if (geteuid() != 0) {
        // Only this process's own user can be probed: a user namespace decides, as for the unprivileged user.
        const probed self = probe_in_child([](int, int) { return true; });
        ASSERT_TRUE(self.ran);
        EXPECT_EQ(self.enabled, self.reason.empty()) << self.reason;
        GTEST_SKIP() << "switching users needs root; the sandbox here: "
                     << (self.enabled ? "on" : "off, " + self.reason);
    }

    struct row {
        const char* who;
        std::function<bool(int wait_fd, int tell_fd)> become;
        std::function<void(pid_t child)> between;
        bool enabled;
        const char* reason;
    };
    const row rows[] = {
        { "root", [](int, int) { return true; }, {}, false,
            "the program runs as root (the sandbox is made for an unprivileged user)" },
        { "an unprivileged user", [](int, int) { return become_user(65534); }, {}, true, "" },
        // In a user namespace of its own, with the user ids of the machine mapped into it by the test (root), that
        // allows no user namespace below it; then an unprivileged user there.
        { "an unprivileged user who can make no user namespace",
            [](int wait_fd, int tell_fd) {
                if (unshare(CLONE_NEWUSER) != 0)
                    return false;
                char byte = 0;
                if (write(tell_fd, "u", 1) != 1 || read(wait_fd, &byte, 1) != 1)
                    return false;
                return write_file("/proc/sys/user/max_user_namespaces", "0\n") && become_user(1000);
            },
            [](pid_t child) {
                const std::string proc = "/proc/" + std::to_string(child);
                EXPECT_TRUE(write_file(proc + "/uid_map", "0 0 65536\n"));
                EXPECT_TRUE(write_file(proc + "/gid_map", "0 0 65536\n"));
            },
            false, "no user namespace for it here: making a user namespace failed (No space left on device)" },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.who);
        const probed result = probe_in_child(r.become, r.between);
        ASSERT_TRUE(result.ran) << "the child could not become " << r.who;
        EXPECT_EQ(result.enabled, r.enabled);
        EXPECT_EQ(result.reason, r.reason);
    }
}

TEST(web_view_sandbox, the_choice_is_made_once_and_a_sandbox_left_off_is_logged_once_with_its_reason)
{
    test_folder folder;
    debug_log_init(folder.path());
    const web_view_sandbox_choice expected = web_view_sandbox_choose(web_view_sandbox_probe());
    EXPECT_EQ(platform_web_view_sandbox_enabled(), expected.enabled);
    EXPECT_EQ(platform_web_view_sandbox_enabled(), expected.enabled);
    debug_log_flush_all();
    std::vector<std::string> lines;
    std::istringstream in(folder.read("Corvida Installer Log.txt"));
    for (std::string line; std::getline(in, line);)
        if (line.find("sandbox") != std::string::npos)
            lines.push_back(line);
    debug_log_shutdown();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    if (expected.enabled) {
        EXPECT_NE(lines[0].find("EDGE: The web view's pages run in the engine's sandbox"), std::string::npos);
    } else {
        EXPECT_NE(lines[0].find("EDGE: The web view's pages run without the engine's sandbox: " + expected.reason),
            std::string::npos)
            << lines[0];
    }
    if (geteuid() == 0) {
        EXPECT_FALSE(expected.enabled);
        EXPECT_EQ(expected.reason, "the program runs as root (the sandbox is made for an unprivileged user)");
    }
}
