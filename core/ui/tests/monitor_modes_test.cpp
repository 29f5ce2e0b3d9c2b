/*
 * Checks how monitor modes are filtered and named, how the --monitor_bounds option becomes
 * simulated monitors, and how a saved full-screen size is matched against what a monitor offers.
 * The fixture unsets DISPLAY and starts without a bounds override, so a test sees just the
 * monitors it sets up itself. Results that come out as log lines are read back through a log
 * opened before the calls that write to it. The last test starts an X server instead, adds modes
 * to its output and points DISPLAY at it before asking for the mode list.
 */
#include "core/debug/debug_log.h"
#include "core/types/command_line_options.h"
#include "core/ui/monitor_modes.h"
#include "core/ui/window_placement.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/xvfb_display.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// After gtest: Xlib's macros (None, Bool, Status) would break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

// Lines the code under test logs, read back from a log file of the test's own.
class modes_log {
public:
    modes_log() { debug_log_init(m_folder.path()); }
    // Runs before m_folder is destroyed, so the log is shut down while its folder still exists.
    ~modes_log() { debug_log_shutdown(); }
    std::string text()
    {
        // Lines may still be waiting to be written; without the flush the file could lack the
        // latest ones.
        debug_log_flush_all();
        return m_folder.read("Corvida Installer Log.txt");
    }

private:
    test_folder m_folder;
};

class monitor_modes_test : public ::testing::Test {
protected:
    void SetUp() override { m_env.set("DISPLAY", nullptr); }
    scoped_env m_env;
    // A count of 0 means no override rather than an override with no monitors: the X server test
    // gets its real modes with this guard in place.
    monitor_bounds_override_guard m_no_override { 0, nullptr };
};

// Reduces a mode list to its names, so that one comparison covers the number of entries, their
// order and their text.
std::vector<std::string> names_of(const std::vector<monitor_res_struct>& modes)
{
    std::vector<std::string> names;
    for (const monitor_res_struct& m : modes)
        names.push_back(m.name);
    return names;
}

} // namespace

TEST(monitor_mode_filter, offers_large_true_colour_modes_at_known_rates_once)
{
    struct mode_case {
        const char* name;
        int width, height, bpp, refresh;
        const char* offered_as; // null: not offered
    };
    // The rows share one list and depend on their order: "the same name again" is refused because
    // the second row already added 1024 x 768 at 60 Hz. The names are split after \x97 because a
    // hex escape takes in every hex digit that follows, so the digits of the height would
    // otherwise become part of it.
    const mode_case cases[] = {
        { "720p at 59 Hz is no known rate", 1280, 720, 32, 59, nullptr },
        { "XGA at 60 Hz", 1024, 768, 32, 60,
            "1024\xC3\x97"
            "768 (60 hz)" },
        { "800 x 600 is too low", 800, 600, 32, 60, nullptr },
        { "16 bits never", 1920, 1080, 16, 60, nullptr },
        { "the default rate is named without one", 1920, 1080, 32, 0,
            "1920\xC3\x97"
            "1080" },
        { "rate 1 is no known rate", 1600, 900, 32, 1, nullptr },
        { "the smallest size offered", 800, 720, 32, 144,
            "800\xC3\x97"
            "720 (144 hz)" },
        { "one pixel too narrow", 799, 720, 32, 60, nullptr },
        { "the same name again", 1024, 768, 32, 60, nullptr },
        { "the same size at another rate", 1024, 768, 32, 75,
            "1024\xC3\x97"
            "768 (75 hz)" },
    };
    std::vector<monitor_res_struct> list;
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = list.size();
        add_monitor_mode(c.width, c.height, c.bpp, c.refresh, &list);
        if (!c.offered_as) {
            EXPECT_EQ(list.size(), before);
            continue;
        }
        // Fatal on failure, since back() below must not be called on an empty list.
        ASSERT_EQ(list.size(), before + 1);
        EXPECT_EQ(list.back().name, c.offered_as);
        EXPECT_EQ(list.back().width, c.width);
        EXPECT_EQ(list.back().refresh, c.refresh);
    }
}

TEST_F(monitor_modes_test, the_default_entry_comes_first_then_the_offered_modes)
{
    // Four numbers per monitor: x, y, width, height. The second monitor starts at x = 1920, where
    // the first one ends.
    const int rects[] = { 0, 0, 1920, 1080, 1920, 0, 640, 480 };
    set_monitor_bounds_override(2, rects);
    const std::vector<monitor_res_struct> big = get_monitor_modes(0);
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big[0].name, "Default Monitor Settings");
    // The default entry carries -1 in all four numbers, so it cannot be mistaken for a real size
    // or rate.
    EXPECT_EQ((std::vector<int> { big[0].width, big[0].height, big[0].bpp, big[0].refresh }),
        (std::vector<int> { -1, -1, -1, -1 }));
    EXPECT_EQ(big[1].name,
        "1920\xC3\x97"
        "1080 (60 hz)");
    // Monitor 1 is 640 x 480, below the smallest size offered (800 x 720), and monitor 2 does not
    // exist; both still get the default entry.
    EXPECT_EQ(names_of(get_monitor_modes(1)), std::vector<std::string> { "Default Monitor Settings" });
    EXPECT_EQ(names_of(get_monitor_modes(2)), std::vector<std::string> { "Default Monitor Settings" });
}

TEST(monitor_bounds_option, presets_lists_and_bad_counts)
{
    struct bounds_case {
        const char* name;
        const char* value;
        bool ok;
        std::vector<int> want;
    };
    // A single number picks a preset, and text without a number counts as 0. Otherwise the count
    // must be a multiple of four: ",-1280,,40,1280x,1024," leaves four pieces once the empty ones
    // are gone, and "1280x" reads as 1280, so it describes one monitor. An unknown preset is
    // accepted but yields no monitors, unlike a bad count, which is refused.
    const bounds_case cases[] = {
        { "preset 1", "1", true, { 0, 0, 1920, 1080 } },
        { "preset 8", "8", true, { 0, 0, 1200, 720, 50, 720, 1024, 720 } },
        { "preset 9 is none", "9", true, {} },
        { "a negative preset is none", "-1", true, {} },
        { "no number reads as preset 0", "abc", true, { 0, 0, 3840, 2160, 3840, 0, 1920, 1080, 5760, 0, 1440, 2560 } },
        { "four numbers", "0,0,800,600", true, { 0, 0, 800, 600 } },
        { "empty pieces are dropped", ",-1280,,40,1280x,1024,", true, { -1280, 40, 1280, 1024 } },
        { "seven numbers", "1,2,3,4,5,6,7", false, {} },
        { "two numbers", "1920,1080", false, {} },
        { "nothing at all", "", true, {} },
    };
    for (const bounds_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a stray value, so the rows that want an empty list also prove that the
        // parser clears what was there, even when it returns false.
        std::vector<int> values { 99 };
        EXPECT_EQ(parse_monitor_bounds_option(c.value, values), c.ok);
        EXPECT_EQ(values, c.want);
    }
    std::vector<int> six;
    ASSERT_TRUE(parse_monitor_bounds_option("4", six));
    // 24 numbers are six monitors; index 20 = 5 * 4 is the x position of the sixth.
    ASSERT_EQ(six.size(), 24u);
    EXPECT_EQ(six[20], 9600);
}

TEST_F(monitor_modes_test, the_option_sets_the_simulated_monitors_and_a_bad_count_ends_the_run)
{
    command_line_options options;
    options.parse_only("--lang=en");
    apply_monitor_bounds_option(options); // without the option the real monitors stay
    // Zero, because there is neither an override nor a display to ask.
    EXPECT_EQ(get_monitor_count(), 0);

    options.parse_only("--monitor_bounds=1");
    apply_monitor_bounds_option(options);
    ASSERT_EQ(get_monitor_count(), 1);
    EXPECT_EQ(get_monitor_current_mode(0, nullptr, nullptr).width, 1920);

    options.parse_only("--monitor_bounds=0,0,800,600,800,0,1024,768");
    apply_monitor_bounds_option(options);
    ASSERT_EQ(get_monitor_count(), 2);
    EXPECT_EQ(get_monitor_current_mode(1, nullptr, nullptr).width, 1024);

    options.parse_only("--monitor_bounds=1,2,3,4,5,6,7");
    // The call runs in a child process, so its exit leaves the test running. The pattern is
    // matched against the child's error output and is anchored at both ends.
    EXPECT_EXIT(apply_monitor_bounds_option(options), ::testing::ExitedWithCode(1),
        "^Error: --monitor_bounds needs to define 4 arguments per monitor\\.\n$");
    EXPECT_EQ(get_monitor_count(), 2); // the parent's list is untouched
}

TEST_F(monitor_modes_test, restoring_a_size_the_monitor_lacks_logs_the_known_modes)
{
    modes_log log;
    const int rects[] = { 0, 0, 1920, 1080, 1920, 0, 640, 480 };
    set_monitor_bounds_override(2, rects);

    corvida_window_prefs record;
    record.m_is_fullscreen = wmgr_mode_fullscreen;
    // Monitor 0 offers 1920 x 1080 alone, so this size has no match and the modes it does know are
    // logged.
    record.m_x_res_full = 2560;
    record.m_y_res_full = 1440;
    attempt_restore_custom_screen_res(record, 0);
    record.m_monitor = 1;
    attempt_restore_custom_screen_res(record, 1);
    // Nothing to do: windowed, or already at the saved size.
    record.m_monitor = 0;
    record.m_is_fullscreen = wmgr_mode_window;
    attempt_restore_custom_screen_res(record, 0);
    record.m_is_fullscreen = wmgr_mode_fullscreen;
    record.m_x_res_full = 1920;
    record.m_y_res_full = 1080;
    attempt_restore_custom_screen_res(record, 0);

    const std::string text = log.text();
    EXPECT_NE(text.find("Monitor 0 does not appear to support a resolution of 2560x1440."), std::string::npos) << text;
    const size_t known = text.find("Known modes are:");
    ASSERT_NE(known, std::string::npos) << text;
    const size_t first = text.find("\t-1x-1 @ -1 Hz, -1-bit", known);
    const size_t second = text.find("\t1920x1080 @ 60 Hz, 32-bit", known);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_NE(text.find("Monitor 1 does not appear to support a resolution of 2560x1440."), std::string::npos);
    EXPECT_NE(text.find("No known monitor modes!"), std::string::npos); // the 640 x 480 monitor offers none
    // Covers all four calls above: neither the failed restores nor the two with nothing to do may
    // announce a switch.
    EXPECT_EQ(text.find("would switch"), std::string::npos);
}

TEST_F(monitor_modes_test, restoring_prefers_the_saved_rate_and_else_takes_the_saved_size)
{
    // Declared before the connection is opened and destroyed at the end of the scope, after
    // XCloseDisplay, so the server outlives its client.
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    m_env.set("DISPLAY", xvfb.name().c_str());
    Display* display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
    XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
    ASSERT_TRUE(resources && resources->noutput > 0);
    // The frame buffer is 1920 x 1080 and takes no larger mode.
    struct {
        const char* name;
        unsigned width, height;
        // The rate is clock / (h_total * v_total): 108000000 / (1688 * 1066) is about 60.02 and
        // 135000000 over the same total about 75.02, listed as 60 and 75 Hz. For 1600 x 900 it is
        // exactly 60.
        unsigned long clock;
        unsigned h_total, v_total;
    } added[] = {
        { "1280x1024_60", 1280, 1024, 108000000, 1688, 1066 },
        { "1280x1024_75", 1280, 1024, 135000000, 1688, 1066 },
        { "1600x900_60", 1600, 900, 108000000, 1800, 1000 },
    };
    for (const auto& m : added) {
        XRRModeInfo mode;
        // Zeroes the fields not set below, such as the sync positions and flags, which are sent to
        // the server too.
        std::memset(&mode, 0, sizeof mode);
        mode.width = m.width;
        mode.height = m.height;
        mode.dotClock = m.clock;
        mode.hTotal = m.h_total;
        mode.vTotal = m.v_total;
        // XRRModeInfo takes a writable char pointer, so the literal is copied; the copy lives
        // until the request has been made.
        std::string name = m.name;
        mode.name = name.data();
        mode.nameLength = static_cast<unsigned>(name.size());
        // Creating a mode merely makes it known to the server; the output offers it once it has
        // been added there.
        XRRAddOutputMode(display, resources->outputs[0], XRRCreateMode(display, DefaultRootWindow(display), &mode));
    }
    // Waits until the server has handled the requests. The code under test is not given this
    // connection, so it could otherwise ask before the modes exist.
    XSync(display, False);
    XRRFreeScreenResources(resources);
    // The screen's own mode is named without a rate, as the filter does for rate 0; the added ones
    // follow in the order they were created.
    ASSERT_EQ(names_of(get_monitor_modes(0)),
        (std::vector<std::string> { "Default Monitor Settings",
            "1920\xC3\x97"
            "1080",
            "1280\xC3\x97"
            "1024 (60 hz)",
            "1280\xC3\x97"
            "1024 (75 hz)",
            "1600\xC3\x97"
            "900 (60 hz)" }));

    modes_log log;
    corvida_window_prefs record;
    record.m_is_fullscreen = wmgr_mode_fullscreen;
    record.m_x_res_full = 1600;
    record.m_y_res_full = 900;
    record.m_refresh_rate = 144; // offered only at 60 Hz
    attempt_restore_custom_screen_res(record, 0);
    record.m_x_res_full = 1280;
    record.m_y_res_full = 1024;
    record.m_refresh_rate = 75; // the second of two modes of that size
    // The 60 Hz mode of this size comes first in the list, so taking the first match by size would
    // give the wrong rate.
    attempt_restore_custom_screen_res(record, 0);
    const std::string text = log.text();
    const char* unavailable = ", 32-bit; changing display modes is not available here, so it keeps its current mode.";
    EXPECT_NE(text.find(std::string("Monitor 0 would switch to 1600x900 @ 60 Hz") + unavailable), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("Monitor 0 would switch to 1280x1024 @ 75 Hz") + unavailable), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Failed to restore"), std::string::npos);
    // Both restores just log what they would do, so the monitor keeps its 1920 x 1080 mode.
    EXPECT_EQ(get_monitor_current_mode(0, nullptr, nullptr).width, 1920);
    XCloseDisplay(display);
}
