// The desktop's GTK module as the windowed installer meets it. This test program is built into the installer's
// folder, so the loader opens the module the installer would, from the same place, the way the installer does.

#include "core/types/UTL_services.h"
#include "core/web_view/browser_host.h"
#include "platform/desktop_module/desktop_module.h"
#include "platform/file_system.h"
#include "platform/process_capture.h"
#include "desktop_gtk/browser_host_factory.h"
#include "tools/testing/gtk_test_environment.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// After the test framework, whose names the X headers' macros (None, Bool) would take.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The names of the shared libraries a program or module needs (its DT_NEEDED entries), as readelf lists them.
std::set<std::string> needed_libraries(const std::string& file)
{
    const platform_captured_run run = platform_run_and_capture({ "readelf", "-d", "-W", file });
    EXPECT_TRUE(run.exited && run.exit_code == 0) << run.output;
    std::set<std::string> names;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find("(NEEDED)");
        const size_t start = line.find('[', open == std::string::npos ? 0 : open);
        const size_t end = line.find(']', start == std::string::npos ? 0 : start);
        if (open != std::string::npos && start != std::string::npos && end != std::string::npos)
            names.insert(line.substr(start + 1, end - start - 1));
    }
    return names;
}

// Whether a library whose file name starts with `name` is mapped into this process now.
bool mapped(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0)
            return true;
    }
    return false;
}

const std::vector<std::string> desktop_libraries
    = { "libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libgst", "libsoup" };

std::vector<std::string> desktop_libraries_in(const std::set<std::string>& libraries)
{
    std::vector<std::string> found;
    for (const std::string& library : libraries)
        for (const std::string& prefix : desktop_libraries)
            if (library.compare(0, prefix.size(), prefix) == 0)
                found.push_back(library);
    return found;
}

// The user at the screen, on a connection of its own: waits for a top-level window with the title to be shown,
// and closes it with its close box (the window manager's delete request); gives up once `done` is set. True once
// it closed one.
bool close_window_when_shown(const std::string& display_name, const std::string& title, const std::atomic<bool>& done)
{
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display)
        return false;
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    bool closed = false;
    while (!closed && !done) {
        Window root_return = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !closed; ++i) {
                XWindowAttributes attributes {};
                char* name = nullptr;
                if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
                    continue;
                if (XFetchName(display, children[i], &name) && name && title == name) {
                    XEvent event {};
                    event.xclient.type = ClientMessage;
                    event.xclient.window = children[i];
                    event.xclient.message_type = protocols;
                    event.xclient.format = 32;
                    event.xclient.data.l[0] = static_cast<long>(delete_window);
                    event.xclient.data.l[1] = CurrentTime;
                    XSendEvent(display, children[i], False, NoEventMask, &event);
                    XFlush(display);
                    closed = true;
                }
                if (name)
                    XFree(name);
            }
            if (children)
                XFree(children);
        }
        if (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(display);
    return closed;
}

struct ready_events final : browser_host_events {
    int ready = 0;
    bool healthy = false;
    std::optional<std::string> error;
    void on_host_ready(bool h, const std::optional<std::string>& e) override
    {
        ++ready;
        healthy = h;
        error = e;
    }
    void on_load_started(uint64_t) override { }
    void on_load_finished(uint64_t) override { }
    void on_load_failed(uint64_t, browser_load_error) override { }
    void on_web_message(const std::string&, const std::string&, bool) override { }
    void on_authenticate(const std::string&, std::shared_ptr<browser_auth_request> request) override
    {
        request->cancel();
    }
    void on_close_requested() override { }
    void on_page_process_ended(browser_page_process_end) override { }
};

} // namespace

TEST(desktop_module, beside_the_installer_which_links_none_of_the_desktop_libraries)
{
    const std::string program = platform_executable_file();
    const std::string folder = program.substr(0, program.rfind('/') + 1);
    const std::string installer = folder + "corvida-installer";
    const std::string module = desktop_module_path();
    ASSERT_EQ(module, folder + "libcorvida_desktop_gtk.so");
    ASSERT_TRUE(std::filesystem::is_regular_file(module)) << module;
    ASSERT_TRUE(std::filesystem::is_regular_file(installer)) << installer;

    const std::set<std::string> program_needs = needed_libraries(installer);
    EXPECT_FALSE(program_needs.empty());
    EXPECT_EQ(desktop_libraries_in(program_needs), std::vector<std::string> {});
    // The module is what brings them.
    const std::vector<std::string> module_brings = desktop_libraries_in(needed_libraries(module));
    EXPECT_NE(std::find(module_brings.begin(), module_brings.end(), "libgtk-3.so.0"), module_brings.end());
    EXPECT_NE(std::find(module_brings.begin(), module_brings.end(), "libwebkit2gtk-4.1.so.0"), module_brings.end());
}

TEST(desktop_module, opened_on_the_first_dialog_which_shows_for_real_and_the_web_view_with_it)
{
    XInitThreads(); // the user's connection below lives on a thread of its own
    std::vector<std::string> logged;
    UTL_scoped_services<desktop_module_services> log({ .log = [&](int level, const char* category, const char* text) {
        logged.push_back(std::to_string(level) + " " + category + ": " + text);
    } });
    test_folder home;
    scoped_env env;
    hide_displays(env);
    EXPECT_FALSE(desktop_message_box("Module Check", "nobody is there"));
    EXPECT_FALSE(mapped("libgtk-3")); // nothing opened without a display

    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    use_gtk_on_test_display(env, xvfb, home);
    test_reaper reaper(120); // a message box nobody closes fails the test instead of hanging it

    std::atomic<bool> closed { false };
    std::atomic<bool> returned { false };
    std::thread user([&] { closed = close_window_when_shown(xvfb.name(), "Module Check", returned); });
    EXPECT_TRUE(desktop_message_box("Module Check", "The desktop's module is here."));
    returned = true;
    user.join();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(mapped("libgtk-3"));
    EXPECT_TRUE(mapped("libcorvida_desktop_gtk.so"));
    EXPECT_EQ(desktop_module_error(), "");

    // The web view's engine came with it: a browser window starts on the same display.
    const desktop_module_table* desktop = desktop_module();
    ASSERT_NE(desktop, nullptr);
    std::vector<std::function<void()>> posted;
    browser_host_options options;
    options.title = "Module Check Browser";
    options.data_folder = (home / "browser");
    options.post_report = [&](std::function<void()> report) { posted.push_back(std::move(report)); };
    std::unique_ptr<browser_host> host(desktop->create_browser_host(options));
    ASSERT_NE(host, nullptr);
    ready_events events;
    host->set_events(&events);
    while (!posted.empty()) {
        auto report = std::move(posted.front());
        posted.erase(posted.begin());
        report();
    }
    EXPECT_EQ(events.ready, 1);
    EXPECT_TRUE(events.healthy) << events.error.value_or("");
    EXPECT_TRUE(mapped("libwebkit2gtk-4.1"));
    host->close();
    host.reset();

    // The module's own lines reach the program's log (the engine's version at the window's start).
    bool engine_line = false;
    for (const std::string& line : logged)
        engine_line = engine_line || line.find("EDGE: Installed WebKitGTK version") != std::string::npos;
    EXPECT_TRUE(engine_line) << ::testing::PrintToString(logged);
    // The module chose for the engine's sandbox, once, and said so: off as root (as the tests run in CI).
    std::vector<std::string> sandbox_lines;
    for (const std::string& line : logged)
        if (line.find("engine's sandbox") != std::string::npos)
            sandbox_lines.push_back(line);
    ASSERT_EQ(sandbox_lines.size(), 1u) << ::testing::PrintToString(logged);
    if (geteuid() == 0) {
        EXPECT_NE(sandbox_lines[0].find("EDGE: The web view's pages run without the engine's sandbox: the program "
                                        "runs as root"),
            std::string::npos)
            << sandbox_lines[0];
    }
}

// The program ends the way the installer does, with _exit once the results are written: the desktop's libraries,
// opened late, keep threads of their own running, and their thread-local storage is dynamic, which the leak
// checker of this toolchain cannot walk at exit (it reads a bogus block from such a thread and stops with a fatal
// error of its own). The installer never runs that check: it ends with _exit as well.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(result);
}
