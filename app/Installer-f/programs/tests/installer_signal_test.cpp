// The windowed installer ended by a signal in the middle of a demo install: the program runs as its own process
// on the test's X server, driven by a UI script, against the stand-in services on loopback with mirrors that
// crawl, and gets the signal from the test as it would from a service manager, a terminal or the end of the
// session. It must end as "Cancel Installation" answered with stop ends it, and the next start must not find a
// trace of the install. A signal while the first alert box of a start waits for the user ends the program the
// same way.

#include "tools/standin_build.h"
#include "tools/testing/loopback_port.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"
#include "tools/tests/standin_test_support.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// After the test framework, whose names the X headers' macros (None, Bool) would take.
#include <X11/Xlib.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Aircraft/ is big enough that the crawling mirrors take minutes over it: the install is surely under way when
// the signal comes.
const std::map<std::string, std::string> demo_build = {
    { "Corvida 12.bin", random_bytes(40000, 21) },
    { "Aircraft/Glider/Glider.acf", random_bytes(2000000, 22) },
    { "Read Me.txt", "read me, build 100" },
};

// What the script prints when the moment for the signal has come.
constexpr const char* ready_line = "\nready for the signal\n";

// The installer as a child process of the test, its output (standard output and error) in a file.
class installer_process {
public:
    installer_process(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
        const std::string& working_folder, const std::string& output_file)
    {
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!env.count(entry.substr(0, entry.find('='))))
                environment.push_back(entry);
        }
        for (const auto& [key, value] : env)
            environment.push_back(key + "=" + value);
        std::vector<char*> argv, envp;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
        // Whatever the test runner ignores, the program starts with the signals at their defaults, as a program
        // started from a desktop or a terminal does.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int number : { SIGTERM, SIGINT, SIGHUP })
            sigaddset(&defaults, number);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        if (::posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }

    // A program that has not ended by now is killed: a test never leaves it behind.
    ~installer_process()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            (void)ended(std::chrono::seconds(60));
        }
    }

    bool started() const { return m_pid > 0; }
    void signal(int number) const { ::kill(m_pid, number); }

    // Whether the program has ended by now.
    bool has_ended()
    {
        int status = 0;
        if (!m_status && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
        return m_status.has_value();
    }
    // Whether the program has ended, waiting up to the limit, which only bounds a broken run.
    bool ended(std::chrono::milliseconds limit = std::chrono::seconds(240))
    {
        return wait_for([this] { return has_ended(); }, limit);
    }
    int status() const { return m_status.value_or(-1); }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The shown top-level window with the title on an open display, or 0 (there is no window manager: the program's
// windows are the root window's children). A window may go between the listing and the look at it (the program's
// own come and go as it starts): the request about it fails, which must not end the test as Xlib's default handler
// would.
Window shown_window(Display* display, const std::string& title)
{
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window found = 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes {};
            char* name = nullptr;
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable
                && XFetchName(display, children[i], &name) && name && title == name)
                found = children[i];
            if (name)
                XFree(name);
        }
        if (children)
            XFree(children);
    }
    return found;
}

// Whether a top-level window with the title is shown on the display now.
bool window_shown(const std::string& display_name, const std::string& title)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    const bool shown = shown_window(display, title) != 0;
    XCloseDisplay(display);
    return shown;
}

// Closes the shown top-level window with the title as its close box does (the window manager's delete request);
// false when there is none.
bool close_window(const std::string& display_name, const std::string& title)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    const Window window = shown_window(display, title);
    if (window != 0) {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return window != 0;
}

struct signal_case {
    const char* name;
    int signal;
    const char* signal_name;
    // The user has clicked Back and "CANCEL INSTALLATION IN PROGRESS?" is open when the signal comes.
    bool question_open;
};

void PrintTo(const signal_case& c, std::ostream* out) { *out << c.name; }

class installer_signal : public ::testing::TestWithParam<signal_case> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb.running()) << xvfb.error();
        ASSERT_TRUE(standin.ok());
        standin_build_result result;
        ASSERT_TRUE(standin_make_single_build(tree.path(), demo_build, root.path(),
            { { "Aircraft/", standin_packing::zip_folder }, { "Read Me.txt", standin_packing::raw } }, result)
                        .ok());
        const std::string text = read_whole_file(root / "server_list_12_100.txt");
        standin->set_server_list_text(
            standin_expand_placeholders(text, standin->http_host(), standin->https_base() + "/cdn"));
        ASSERT_TRUE(standin->add_fault(crawling_mirrors_fault()).ok());
        fs::create_directories(folder / "run");
        fs::create_directories(folder / "desktop");
    }

    // Starts the installer with the UI script, in the test's folders (home, data, desktop for the log, temporary).
    // Without a script the run is a user's: nothing answers its dialogs.
    std::unique_ptr<installer_process> start(
        const std::string& script, const std::string& output, uint16_t web_server_port = 0)
    {
        std::vector<std::string> arguments = { CORVIDA_INSTALLER_PROGRAM, "--telnet_port=0",
            "--lookup_server=http://" + standin->http_host(), "--identity_server=" + standin->https_base(),
            "--signing_server=" + standin->https_base(), "--ca_bundle=" + shared_test_ca().ca_cert,
            "--web_server_port=" + std::to_string(web_server_port ? web_server_port : free_loopback_port()) };
        if (!script.empty()) {
            folder.write("ui.txt", "I\n1000 Version\nCLI_SCRIPT\n" + script);
            arguments.push_back("--ui_script=" + (folder / "ui.txt"));
        }
        const std::map<std::string, std::string> env = { { "DISPLAY", xvfb.name() }, { "HOME", folder.path() },
            { "XDG_DATA_HOME", folder / "data" }, { "XDG_CONFIG_HOME", folder / "config" },
            { "XDG_CACHE_HOME", folder / "cache" }, { "XDG_DESKTOP_DIR", folder / "desktop" }, { "TMPDIR", tmp.path() },
            { "LP_NUM_THREADS", "2" }, { "GSETTINGS_BACKEND", "memory" }, { "GIO_USE_VFS", "local" },
            { "NO_AT_BRIDGE", "1" }, { "DBUS_SESSION_BUS_ADDRESS", "disabled:" } };
        return std::make_unique<installer_process>(arguments, env, folder / "run", folder / output);
    }

    std::string install_folder() const { return folder / "Corvida 12"; }
    std::string registry() const { return folder.read("data/corvida_install_12.txt"); }
    std::string log() const { return folder.read("desktop/Corvida Installer Log.txt"); }

    bool aircraft_on_their_way()
    {
        for (const standin_request_record& r : standin->requests())
            if (r.path.rfind("/mirrors/", 0) == 0 && r.path.find("/Aircraft") != std::string::npos && r.status == 200)
                return true;
        return false;
    }

    xvfb_display xvfb;
    test_folder folder;
    temp_folder tree, root, tmp;
    running_standin standin { root.path() };
};

} // namespace

TEST_P(installer_signal, ends_the_install_as_its_cancel_does_and_the_next_start_shows_the_menu)
{
    const signal_case& c = GetParam();
    std::string script = "wait text \"What would you like to install?\" 120\n"
                         "click \"Install a Free Demo of Corvida\"\n"
                         "wait text \"I agree to the terms of the EULA\" 60\n"
                         "check \"I agree to the terms of the EULA\"\n"
                         "click \"Continue\"\n"
                         "wait text \"The installer will create the folder “Corvida 12”\" 60\n"
                         "click \"Continue\"\n"
                         "wait text \"Installing Corvida 12 Demo\" 60\n";
    if (c.question_open)
        script += "click \"Back\"\nwait text \"CANCEL INSTALLATION IN PROGRESS?\" 60\n";
    // Then the script waits for what never comes in the test's time.
    script += "echo \"ready for the signal\"\nwait text \"Finished Web Demo Install\" 600\nquit\n";
    std::unique_ptr<installer_process> installer = start(script, "output.txt");
    ASSERT_TRUE(installer->started());
    const bool ready = wait_for(
        [&] {
            return (folder.read("output.txt").find(ready_line) != std::string::npos && aircraft_on_their_way())
                || installer->has_ended();
        },
        std::chrono::seconds(240));
    ASSERT_TRUE(ready && !installer->has_ended()) << folder.read("output.txt");
    // The install is under way: its folder made and known.
    ASSERT_TRUE(fs::is_directory(install_folder()));
    ASSERT_NE(registry().find(install_folder()), std::string::npos) << registry();

    installer->signal(c.signal);
    ASSERT_TRUE(installer->ended()) << "still running after " << strsignal(c.signal);
    const std::string output = folder.read("output.txt");
    EXPECT_TRUE(WIFEXITED(installer->status()) && WEXITSTATUS(installer->status()) == 128 + c.signal)
        << describe_status(installer->status()) << "\n"
        << output;
    EXPECT_FALSE(fs::exists(install_folder())) << "the stopped install left its folder";
    EXPECT_EQ(registry().find(install_folder()), std::string::npos) << registry();
    EXPECT_EQ(output.find("Test failed"), std::string::npos) << output;
    // The log says why the run ended, and it was closed as after any quit (its last line written after the loop).
    const std::string text = log();
    EXPECT_NE(text.find(std::string(c.signal_name) + " received: the program ends"), std::string::npos) << text;
    EXPECT_NE(text.find("Frames drawn: "), std::string::npos) << text;
    // The signal answered; the question was not put on its account.
    EXPECT_EQ(text.find("CANCEL INSTALLATION IN PROGRESS?") != std::string::npos, c.question_open) << text;
    if (c.question_open) {
        EXPECT_EQ(text.find("User decided to"), std::string::npos) << text;
        EXPECT_NE(text.find("No answer: the program is ending."), std::string::npos) << text;
    }

    // The next start knows no installation: the first menu, not the upgrade of a demo.
    std::unique_ptr<installer_process> next
        = start("wait text \"What would you like to install?\" 120\nquit\n", "next_output.txt");
    ASSERT_TRUE(next->started());
    ASSERT_TRUE(next->ended());
    const std::string next_output = folder.read("next_output.txt");
    EXPECT_TRUE(WIFEXITED(next->status()) && WEXITSTATUS(next->status()) == 0) << describe_status(
        next->status()) << "\n" << next_output;
    EXPECT_EQ(next_output.find("Test failed"), std::string::npos) << next_output;
}

// The first alert of a start on a device the program does not know (lavapipe is one) is a message box of the
// desktop's, shown before the main window while start-up waits for the user. A signal while it is up closes it
// unanswered, and the program ends its own way, as it does on a signal during an install: the log says why and is
// closed after the loop, the preferences are written, and the status is 128 + N.
using installer_signal_at_first_alert = installer_signal;

TEST_P(installer_signal_at_first_alert, closes_the_box_and_ends_the_program_its_own_way)
{
    const signal_case& c = GetParam();
    std::unique_ptr<installer_process> installer = start({}, "output.txt");
    ASSERT_TRUE(installer->started());
    const bool box_up = wait_for([&] { return window_shown(xvfb.name(), "Ombrane Message") || installer->has_ended(); },
        std::chrono::seconds(240));
    ASSERT_TRUE(box_up && !installer->has_ended()) << describe_status(installer->status()) << "\n"
                                                   << folder.read("output.txt") << log();
    EXPECT_FALSE(fs::exists(folder / "data/Corvida Installer.prf"));

    installer->signal(c.signal);
    ASSERT_TRUE(installer->ended()) << "still running after " << strsignal(c.signal) << " with the box up";
    const std::string output = folder.read("output.txt");
    EXPECT_TRUE(WIFEXITED(installer->status()) && WEXITSTATUS(installer->status()) == 128 + c.signal)
        << describe_status(installer->status()) << "\n"
        << output;
    const std::string text = log();
    EXPECT_NE(text.find(std::string(c.signal_name) + " received: the program ends"), std::string::npos) << text;
    EXPECT_NE(text.find("Frames drawn: "), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(folder / "data/Corvida Installer.prf")) << "the preferences were not written";
    EXPECT_FALSE(window_shown(xvfb.name(), "Ombrane Message"));
}

INSTANTIATE_TEST_SUITE_P(signals, installer_signal,
    ::testing::Values(signal_case { "SIGTERM", SIGTERM, "SIGTERM", false },
        signal_case { "SIGINT", SIGINT, "SIGINT", false }, signal_case { "SIGHUP", SIGHUP, "SIGHUP", false },
        signal_case { "SIGTERM_while_the_question_is_open", SIGTERM, "SIGTERM", true }),
    [](const ::testing::TestParamInfo<signal_case>& info) { return std::string(info.param.name); });

// The same for the notice that another program holds the local web server's port, shown once the user has closed
// the first box, in the program's own window before its first screen.
TEST_P(installer_signal_at_first_alert, ends_the_program_its_own_way_while_the_next_alert_waits)
{
    const signal_case& c = GetParam();
    const std::string host = standin->http_host();
    const auto taken = static_cast<uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
    std::unique_ptr<installer_process> installer = start({}, "output.txt", taken);
    ASSERT_TRUE(installer->started());
    ASSERT_TRUE(wait_for([&] { return close_window(xvfb.name(), "Ombrane Message") || installer->has_ended(); },
        std::chrono::seconds(240)));
    const std::string notice = "Corvida could not start because port " + std::to_string(taken) + " was unavailable!";
    ASSERT_TRUE(wait_for(
        [&] { return log().find(notice) != std::string::npos || installer->has_ended(); }, std::chrono::seconds(240)));
    ASSERT_FALSE(installer->has_ended()) << describe_status(installer->status()) << "\n" << log();

    installer->signal(c.signal);
    ASSERT_TRUE(installer->ended()) << "still running after " << strsignal(c.signal) << " with the notice up";
    EXPECT_TRUE(WIFEXITED(installer->status()) && WEXITSTATUS(installer->status()) == 128 + c.signal)
        << describe_status(installer->status()) << "\n"
        << folder.read("output.txt");
    const std::string text = log();
    EXPECT_NE(text.find(std::string(c.signal_name) + " received: the program ends"), std::string::npos) << text;
    EXPECT_NE(text.find("Frames drawn: "), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(folder / "data/Corvida Installer.prf")) << "the preferences were not written";
}

INSTANTIATE_TEST_SUITE_P(signals, installer_signal_at_first_alert,
    ::testing::Values(signal_case { "SIGTERM", SIGTERM, "SIGTERM", false },
        signal_case { "SIGINT", SIGINT, "SIGINT", false }, signal_case { "SIGHUP", SIGHUP, "SIGHUP", false }),
    [](const ::testing::TestParamInfo<signal_case>& info) { return std::string(info.param.name); });
