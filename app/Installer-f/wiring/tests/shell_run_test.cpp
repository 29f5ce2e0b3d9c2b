// The installer run as its own process, as a user or a test script starts it: on the lavapipe device, under the
// test's own X server and with no display at all (headless surface). What is checked is what the run leaves
// behind: its exit status, the log on the desktop, the screenshot it took and the preference file.

#include "platform/process_capture.h"
#include "platform/special_folders.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/xvfb_display.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const std::string script_header = "I\n1000 Version\nCLI_SCRIPT\n";
const std::string log_name = "Corvida Installer Log.txt";

struct png_pixels {
    bool read = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

png_pixels read_png(const std::string& path)
{
    png_pixels out;
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    image.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    out.read = png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) != 0;
    out.width = image.width;
    out.height = image.height;
    return out;
}

// Each run gets a home, a desktop, a data folder and a temporary folder of its own, and English.
class shell_run : public ::testing::Test {
protected:
    shell_run()
    {
        m_folder.write("home/Desktop/.keep", "");
        m_folder.write("data/.keep", "");
        m_folder.write("tmp/.keep", "");
    }

    // The run's own home, desktop, data and temporary folders, on the display (":N") or with none, and English.
    void set_run_environment(scoped_env& env, const std::string& display) const
    {
        env.set("HOME", (m_folder / "home").c_str());
        env.set("XDG_DESKTOP_DIR", (m_folder / "home/Desktop").c_str());
        env.set("XDG_DATA_HOME", (m_folder / m_data).c_str());
        env.set("TMPDIR", (m_folder / "tmp").c_str());
        env.set("DISPLAY", display.empty() ? nullptr : display.c_str());
        env.set("WAYLAND_DISPLAY", nullptr);
        env.set("LANG", "C");
        env.set("LC_ALL", "C");
        env.set("LANGUAGE", nullptr);
    }

    // The loopback web server stays off: runs side by side would compete for its fixed port.
    static std::vector<std::string> command_for(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command { CORVIDA_INSTALLER_PROGRAM, "--telnet_port=0", "--no_web_server" };
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    }

    // Runs the installer with the arguments, on the display (":N") or with none.
    platform_captured_run run(const std::vector<std::string>& arguments, const std::string& display = {})
    {
        scoped_env env;
        set_run_environment(env, display);
        return platform_run_and_capture(command_for(arguments));
    }

    // Runs the installer without a display, its standard output a pipe whose reader has gone before the run
    // starts, as `corvida-installer ... | head -1` leaves it once head has its line; its standard error goes to
    // a file. The wait status.
    int run_with_closed_output(const std::vector<std::string>& arguments)
    {
        scoped_env env;
        set_run_environment(env, {});
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
            return -1;
        ::close(pipe_ends[0]);
        const int errors = ::open((m_folder / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errors, 2);
        // The signal at its default, as a shell gives it, whatever this test program does with its own.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        std::vector<std::string> command = command_for(arguments);
        std::vector<char*> argv;
        for (std::string& argument : command)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        ::close(errors);
        if (spawned != 0)
            return -1;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return status;
    }

    // A script file of the lines; its path.
    std::string script(const std::string& name, const std::string& lines)
    {
        m_folder.write(name, script_header + lines);
        return m_folder / name;
    }

    std::string log() const { return m_folder.read("home/Desktop/" + log_name); }
    std::string prefs() const { return m_folder.read(m_data + "/Corvida Installer.prf"); }

    test_folder m_folder;
    std::string m_data = "data"; // XDG_DATA_HOME, below the folder
};

// The texts appear in the text in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& marks)
{
    size_t at = 0;
    for (const std::string& mark : marks) {
        const size_t found = text.find(mark, at);
        ASSERT_NE(found, std::string::npos) << "\"" << mark << "\" missing after offset " << at << " in:\n" << text;
        at = found + mark.size();
    }
}

void expect_clean_quit(const platform_captured_run& run)
{
    ASSERT_TRUE(run.started()) << run.start_error.message;
    EXPECT_TRUE(run.exited) << "signal " << run.signal << "\n" << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

// A screenshot of the window: every pixel opaque, and the installer's main window drawn over the cleared pass
// (not every pixel black).
void expect_opaque_window_shot(const png_pixels& shot)
{
    ASSERT_TRUE(shot.read);
    ASSERT_GT(shot.width, 0u);
    ASSERT_GT(shot.height, 0u);
    size_t translucent = 0;
    size_t black = 0;
    for (size_t i = 0; i < shot.rgba.size(); i += 4) {
        translucent += shot.rgba[i + 3] != 255;
        black += shot.rgba[i] == 0 && shot.rgba[i + 1] == 0 && shot.rgba[i + 2] == 0;
    }
    EXPECT_EQ(translucent, 0u) << "of " << shot.width << " x " << shot.height;
    EXPECT_LT(black, size_t(shot.width) * shot.height) << "nothing drawn";
}

// The window's swapchain sizes, in the order the log has them.
std::vector<std::pair<int, int>> swapchain_sizes(const std::string& log)
{
    std::vector<std::pair<int, int>> sizes;
    const std::string mark = "with size { ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        int width = 0;
        int height = 0;
        if (std::sscanf(log.c_str() + at + mark.size(), "%dx%d", &width, &height) == 2)
            sizes.emplace_back(width, height);
    }
    return sizes;
}

} // namespace

TEST_F(shell_run, a_script_run_without_a_display_starts_in_order_draws_frames_and_quits)
{
    // A line of the user-interface test commands is known too (an unknown line would stop the run).
    const std::string path
        = script("first.txt", "wait 0.2\nmempool state\nclick_if_exists \"no such button\"\nquit\n");
    expect_clean_quit(run({ "--num_workers=2", "--script=" + path }));

    const std::string text = log();
    const std::string dashes(67, '-');
    expect_in_order(text,
        { dashes
                + "\nApplication was launched with the following command line options...\n\t'--no_web_server'\n"
                  "\t'--num_workers'='2'\n"
                  "\t'--script'='"
                + path + "'\n\t'--telnet_port'='0'\n" + dashes + "\n\n",
            // The command line, then the device and the windows, then the workers, then the modules on them.
            "CLI: Initializing...", "Created swapchain for ",
            "CPU count        : ", "Loaded archive RESOURCE:legacy_flat.ksa", "Starting CLI script at path: " + path,
            "Frames drawn: ", "Clean exit from threads.\n" });
    EXPECT_TRUE(text.ends_with("Clean exit from threads.\n")) << text;
    // A wait of 0.2 s at about 30 frames a second: a few frames, never a loop that does not pace itself.
    const size_t frames_at = text.rfind("Frames drawn: ");
    ASSERT_NE(frames_at, std::string::npos);
    const long frames = std::atol(text.c_str() + frames_at + 14);
    EXPECT_GE(frames, 2);
    // An automated run without "--prefs" leaves the preferences alone.
    EXPECT_EQ(prefs(), "<missing>");
}

TEST_F(shell_run, a_screenshot_without_a_display_holds_the_window_with_every_alpha_opaque)
{
    const std::string shot = m_folder / "shots/first";
    expect_clean_quit(run({ "--script=" + script("shot.txt", "screenshot " + shot + "\nquit\n") }));
    const png_pixels pixels = read_png(shot + ".png");
    expect_opaque_window_shot(pixels);
    // The whole window: the size of its swapchain.
    const auto sizes = swapchain_sizes(log());
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(int(pixels.width), sizes.back().first);
    EXPECT_EQ(int(pixels.height), sizes.back().second);
}

TEST_F(shell_run, a_screenshot_under_its_own_display_holds_the_window_with_every_alpha_opaque)
{
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    const std::string shot = m_folder / "shot";
    expect_clean_quit(run({ "--script=" + script("shot.txt", "screenshot " + shot + "\nquit\n") }, xvfb.name()));
    const png_pixels pixels = read_png(shot + ".png");
    expect_opaque_window_shot(pixels);
    EXPECT_LE(pixels.width, 1920u);
    EXPECT_LE(pixels.height, 1080u);
}

TEST_F(shell_run, at_192_dpi_the_window_is_sized_for_the_scale_the_gui_is_drawn_at)
{
    // A 200 % desktop: a 3840 x 2160 screen whose resources say 192 dots per inch.
    xvfb_display xvfb({ .width = 3840, .height = 2160, .resources = "Xft.antialias:\t1\nXft.dpi:\t192\n" });
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    expect_clean_quit(run({ "--script=" + script("quit.txt", "quit\n") }, xvfb.name()));
    const std::string text = log();
    // Twice 800 x 700 for a UI scale of 2, which leaves the GUI its 800 x 700 points.
    EXPECT_NE(text.find("Main window: 1600 x 1400, UI scale 2"), std::string::npos) << text;
    const auto sizes = swapchain_sizes(text);
    ASSERT_FALSE(sizes.empty()) << text;
    EXPECT_EQ(sizes.front(), std::make_pair(1600, 1400)) << text;
}

// A first run on a fresh account, its output piped into `head -1`: one run for two things that went wrong there.
TEST_F(shell_run, a_fresh_account_piped_into_head_gets_its_data_folder_and_preferences_and_a_clean_end)
{
    // No ".local/share" yet, nor ".local".
    m_data = "fresh/.local/share";
    const int status = run_with_closed_output({ "--prefs", "--script=" + script("quit.txt", "wait 0.1\nquit\n") });

    // The closed pipe does not kill the run; what it printed is lost, and the status says so.
    ASSERT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status) << "\n" << m_folder.read("stderr.txt");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << m_folder.read("stderr.txt");
    const std::string text = log();
    EXPECT_NE(text.find("W/SYS: The standard output could not be written"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("Clean exit from threads.\n")) << text;

    // The data folder is made private, as the XDG rules ask, and the preferences are written into it.
    EXPECT_EQ(prefs(), "I\n10 Version\n_lang 0\n_get_beta 0\n");
    EXPECT_EQ(text.find("Preferences could not be written"), std::string::npos) << text;
    for (const char* made : { "fresh/.local", "fresh/.local/share" }) {
        SCOPED_TRACE(made);
        struct stat info { };
        ASSERT_EQ(::stat((m_folder / made).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

TEST_F(shell_run, under_its_own_display_the_run_finds_the_servers_monitor)
{
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    expect_clean_quit(run({ "--script=" + script("quit.txt", "quit\n") }, xvfb.name()));
    const std::string text = log();
    EXPECT_NE(text.find("Monitor 0: { 0, 0, 1920, 1080 }"), std::string::npos) << text;
    EXPECT_EQ(text.find("Monitor 1:"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("Clean exit from threads.\n")) << text;
}

// The simulator starts the installer with its scripted-start argument: a scenery update of the installation, with
// betas not asked for. The UI script quits once the first frame has been drawn.
TEST_F(shell_run, a_scripted_start_opens_its_wizard_and_the_ui_script_runs_once_after_the_first_frame)
{
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    m_folder.write("games/Corvida 12/.keep", "");
    m_folder.write("data/Corvida Installer.prf", "I\n10 Version\n_lang 0\n_get_beta 1\n");
    const std::string path = script("quit.txt", "quit\n");
    expect_clean_quit(run({ "SCU" + m_folder / "games/Corvida 12/", "--prefs", "--ui_script=" + path }, xvfb.name()));

    const std::string text = log();
    expect_in_order(text,
        { "os_dir_this_app       =", "os_dir_desktop        =", "os_dir_definstall     =", "os_dir_temp           =",
            "os_dir_prefs          =" + m_folder / "data/" + "\n\n", "D/INS: Scripted start as: scenery update\n",
            "D/WIZ: Starting installer... opening wizard step \"Main Menu - Web Update\"",
            "Starting CLI script at path: " + path, "Frames drawn: " });
    // After the first frame, and once.
    const size_t frames_at = text.rfind("Frames drawn: ");
    ASSERT_NE(frames_at, std::string::npos);
    EXPECT_GE(std::atol(text.c_str() + frames_at + 14), 1);
    EXPECT_EQ(text.find("Starting CLI script"), text.rfind("Starting CLI script")) << text;
    // A scripted start offers betas only when it asks for them, and the preference keeps that.
    EXPECT_EQ(prefs(), "I\n10 Version\n_lang 0\n_get_beta 0\n");
}

TEST_F(shell_run, simulated_monitors_bound_the_window_and_a_malformed_list_stops_before_any_window)
{
    const std::string path = script("quit.txt", "quit\n");
    expect_clean_quit(run({ "--monitor_bounds=0,0,800,600", "--script=" + path }));
    std::string text = log();
    EXPECT_NE(text.find("Monitor 0: { 0, 0, 800, 600 }"), std::string::npos) << text;
    EXPECT_EQ(text.find("Monitor 1:"), std::string::npos) << text;
    const auto sizes = swapchain_sizes(text);
    ASSERT_FALSE(sizes.empty()) << text;
    for (const auto& [width, height] : sizes) {
        EXPECT_LE(width, 800);
        EXPECT_LE(height, 600);
    }

    // A preset: four monitors, the third a small one below the others' tops.
    expect_clean_quit(run({ "--monitor_bounds=2", "--script=" + path }));
    text = log();
    expect_in_order(text,
        { "Monitor 0: { 0, 0, 3840, 2160 }", "Monitor 1: { 3840, 0, 1920, 1080 }", "Monitor 2: { 5760, 500, 320, 256 }",
            "Monitor 3: { 6080, 0, 1440, 2560 }" });

    const platform_captured_run bad = run({ "--monitor_bounds=0,0,800,600,1,2,3", "--script=" + path });
    ASSERT_TRUE(bad.exited) << bad.output;
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.output.find("Error: --monitor_bounds needs to define 4 arguments per monitor.\n"), std::string::npos)
        << bad.output;
    text = log();
    EXPECT_EQ(text.find("Created swapchain"), std::string::npos) << "no window before the check:\n" << text;
    EXPECT_EQ(text.find("CPU count"), std::string::npos) << text;
}

TEST_F(shell_run, shutdown_writes_the_installer_preferences_unless_told_not_to)
{
    const std::string path = script("quit.txt", "quit\n");
    const std::string planted = "I\n10 Version\nplanted_by_the_test 1\n";
    struct prefs_case {
        const char* name;
        std::vector<std::string> options;
        bool written;
    };
    const prefs_case cases[] = {
        { "a script run with --prefs", { "--prefs" }, true },
        { "--no_save_prefs", { "--prefs", "--no_save_prefs" }, false },
        { "--no_prefs", { "--prefs", "--no_prefs" }, false },
        { "an automated run without --prefs", {}, false },
    };
    for (const prefs_case& c : cases) {
        SCOPED_TRACE(c.name);
        m_folder.write("data/Corvida Installer.prf", planted);
        std::vector<std::string> arguments = c.options;
        arguments.push_back("--script=" + path);
        expect_clean_quit(run(arguments));
        if (!c.written) {
            EXPECT_EQ(prefs(), planted);
            continue;
        }
        // The language (English), the beta switch, and no proxy line while none is set.
        EXPECT_EQ(prefs(), "I\n10 Version\n_lang 0\n_get_beta 0\n");
        struct stat info { };
        ASSERT_EQ(::stat((m_folder / "data/Corvida Installer.prf").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(shell_run, the_shader_module_commands_answer_in_a_script_run)
{
    // The statistics go to the process's standard output; reloading every archive re-runs the window's builders.
    const platform_captured_run result = run({ "--script="
        + script("shaders.txt", "shader_module stats\nshader_module reload all\nshader_module stats\nquit\n") });
    expect_clean_quit(result);
    const std::string& output = result.output;
    EXPECT_EQ(output.find("Couldn't parse the line"), std::string::npos) << output;
    expect_in_order(output,
        { "legacy_flat: ", " pipelines\n", "Just in time pipelines: 0\nTotal pipelines: ", "legacy_flat: ",
            "Just in time pipelines: 0\nTotal pipelines: " });
    // Start-up built the window's pipelines before the script ran.
    const size_t total_at = output.find("Total pipelines: ");
    ASSERT_NE(total_at, std::string::npos);
    EXPECT_GT(std::atol(output.c_str() + total_at + 17), 0) << output;
    // The reload opened the archive a second time.
    const std::string text = log();
    const std::string opened = "Loaded archive RESOURCE:legacy_flat.ksa";
    size_t opens = 0;
    for (size_t at = text.find(opened); at != std::string::npos; at = text.find(opened, at + 1))
        ++opens;
    EXPECT_EQ(opens, 2u) << text;
}

TEST_F(shell_run, a_bad_script_line_ends_the_run_short_with_a_failure_status)
{
    const std::string planted = "I\n10 Version\nplanted_by_the_test 1\n";
    m_folder.write("data/Corvida Installer.prf", planted);
    const platform_captured_run result
        = run({ "--prefs", "--script=" + script("bad.txt", "no_such_command at all\nquit\n") });
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_NE(result.exit_code, 0) << result.output;
    // Quoted as "Command not found" quotes it: a line that names no command by its first word only.
    EXPECT_NE(result.output.find("Couldn't parse the line:\nno_such_command\n"), std::string::npos) << result.output;
    // The short shutdown saves nothing, yet parks the workers and closes the log.
    EXPECT_EQ(prefs(), planted);
    EXPECT_TRUE(log().ends_with("Clean exit from threads.\n")) << log();
}

// An unusable service option (--lookup_server, --identity_server, ...: the web services the run talks to) stops
// the run before anything starts, with a failure status and the option named.
TEST_F(shell_run, an_unusable_service_option_stops_the_run_before_it_starts)
{
    const platform_captured_run bad
        = run({ "--identity_server=ftp://127.0.0.1/", "--script=" + script("quit.txt", "quit\n") });
    ASSERT_TRUE(bad.exited) << bad.output;
    EXPECT_EQ(bad.exit_code, 1) << bad.output;
    EXPECT_NE(bad.output.find("corvida-installer: --identity_server needs an http:// or https:// address"),
        std::string::npos)
        << bad.output;
    EXPECT_EQ(log(), "<missing>");
}

// A run killed while it fetched the installation info leaves its work folder in the private temporary folder; the
// next start removes it, and leaves alone one made a moment ago and one that a living run holds.
TEST_F(shell_run, the_start_removes_the_work_folders_earlier_runs_left_and_keeps_fresh_and_held_ones)
{
    namespace fs = std::filesystem;
    const fs::path base = m_folder / ("tmp/corvida-" + std::to_string(::geteuid()));
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    m_folder.write("tmp/corvida-" + std::to_string(::geteuid()) + "/install-info-Ab3xYz/directory.txt", "manifest");
    fs::create_directories(base / "install-info-Fresh1");
    fs::create_directories(base / "install-info-Held12");
    fs::last_write_time(base / "install-info-Ab3xYz", long_ago);
    fs::last_write_time(base / "install-info-Held12", long_ago);
    // The fresh folder's time stands a little ahead, so that a start slowed by a loaded machine cannot age it past
    // the minute a work folder is spared.
    fs::last_write_time(base / "install-info-Fresh1", fs::file_time_type::clock::now() + std::chrono::minutes(10));
    platform_folder_hold hold;
    ASSERT_EQ(hold.hold((base / "install-info-Held12").string()), 0);

    expect_clean_quit(run({ "--script=" + script("quit.txt", "quit\n") }));
    EXPECT_FALSE(fs::exists(base / "install-info-Ab3xYz"));
    EXPECT_TRUE(fs::is_directory(base / "install-info-Fresh1"));
    EXPECT_TRUE(fs::is_directory(base / "install-info-Held12"));
    const std::string text = log();
    EXPECT_NE(text.find("Removed 1 work folders left by earlier runs in " + base.string()), std::string::npos) << text;
}
