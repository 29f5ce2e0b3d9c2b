/*
 * Checks where windows are placed: the default layout for given monitors and DPI factors, the
 * storing of window records in a preferences file, which options count as a window arrangement,
 * and the repair of records that no longer fit the monitors. Tests run without a display; use()
 * installs the monitors and the DPI factor that the code under test then reads, so it has to come
 * before the call being checked. Command-line options are set through a scoped object that clears
 * them again, which keeps one table row from affecting the next.
 */
#include "core/debug/debug_log.h"
#include "core/types/command_line_options.h"
#include "core/ui/window_placement.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// The command line is process-wide: each test that sets it puts it back.
struct placement_command_line {
    explicit placement_command_line(const char* text) { get_command_line_options().parse_only(text); }
    // Clears the options rather than bringing back earlier ones, so two of these objects should
    // not be alive at once.
    ~placement_command_line() { get_command_line_options().clear(); }
};

class window_placement_test : public ::testing::Test {
protected:
    // With DISPLAY unset, monitors can come from the override alone, whatever machine runs the
    // test.
    void SetUp() override { m_env.set("DISPLAY", nullptr); }

    // The simulated monitors and the primary monitor's DPI factor for one case.
    void use(const std::vector<int>& rects, float scale)
    {
        // The list is flat, four numbers per monitor, so eight numbers make two monitors. An empty
        // list gives a count of 0, which removes the override; with no display either, the code
        // then finds no monitors at all.
        set_monitor_bounds_override(static_cast<int>(rects.size() / 4), rects.data());
        // Replaced under the fixture's guard, which puts back what was installed before the test.
        (void)UTL_services<window_placement_services>::exchange(
            std::make_shared<const window_placement_services>(window_placement_services { [scale] { return scale; } }));
    }

    // Members are destroyed in reverse order: the services go first, then the monitor override,
    // and DISPLAY last.
    scoped_env m_env;
    monitor_bounds_override_guard m_no_override { 0, nullptr };
    UTL_scoped_services<window_placement_services> m_services { {} };
};

using rect = std::array<int32_t, 4>;

} // namespace

TEST_F(window_placement_test, the_default_layout_is_centred_and_scaled_for_the_primary_monitor)
{
    struct layout_case {
        const char* name;
        std::vector<int> monitors;
        float scale;
        const char* options;
        std::vector<rect> bounds;
        std::vector<std::pair<int, int>> full; // full-screen size per window
    };
    const layout_case cases[] = {
        { "1920 x 1080 at 100 %", { 0, 0, 1920, 1080 }, 1.0f, "", { { 560, 190, 1360, 890 } }, { { 0, 0 } } },
        { "4K at 200 %", { 0, 0, 3840, 2160 }, 2.0f, "", { { 1120, 380, 2720, 1780 } }, { { 0, 0 } } },
        { "200 % on a monitor too low for it", { 0, 0, 1920, 1080 }, 2.0f, "", { { 560, 190, 1360, 890 } },
            { { 0, 0 } } },
        { "125 % is never scaled", { 0, 0, 3840, 2160 }, 1.25f, "", { { 1520, 730, 2320, 1430 } }, { { 0, 0 } } },
        { "150 % on a second monitor's desktop position", { 1920, 0, 2560, 1440 }, 1.5f, "",
            { { 680, 195, 1880, 1245 } }, { { 0, 0 } } },
        { "a wide monitor gets its own shape at full screen", { 0, 0, 2600, 1300 }, 1.0f, "",
            { { 900, 300, 1700, 1000 } }, { { 2600, 1300 } } },
        { "--window chooses no full-screen size", { 0, 0, 2600, 1300 }, 1.0f, "--window", { { 900, 300, 1700, 1000 } },
            { { 0, 0 } } },
        { "--full_all: one window per monitor, centred from the desktop origin",
            { 0, 0, 3840, 2160, 3840, 0, 1920, 1080, 5760, 0, 1440, 2560 }, 1.0f, "--full_all",
            { { 1520, 730, 2320, 1430 }, { 560, 190, 1360, 890 }, { 320, 930, 1120, 1630 } },
            { { 0, 0 }, { 0, 0 }, { 0, 0 } } },
        { "--full_all without monitors", {}, 1.0f, "--full_all", {}, {} },
        { "no monitor known: still one window", {}, 1.0f, "", { { -400, -350, 400, 350 } }, { { 0, 0 } } },
    };
    test_folder folder;
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.monitors, c.scale);
        // Built anew for each row and destroyed at the end of it, so the options of one row are
        // gone before the next.
        placement_command_line options(c.options);
        // The file does not exist, so the layout is made up from monitors, scale and options.
        const std::vector<corvida_window_prefs> layout = load_window_layout(folder / "none.prf");
        // Fatal on failure, because the loop uses the layout's index on the expected lists as
        // well.
        ASSERT_EQ(layout.size(), c.bounds.size());
        for (size_t j = 0; j < layout.size(); ++j) {
            const corvida_window_prefs& r = layout[j];
            EXPECT_EQ(r.m_window_bounds, c.bounds[j]);
            EXPECT_EQ(r.m_arbitrary_bounds, c.bounds[j]);
            EXPECT_EQ(std::make_pair(static_cast<int>(r.m_x_res_full), static_cast<int>(r.m_y_res_full)), c.full[j]);
            EXPECT_EQ(r.m_window_idx, static_cast<int32_t>(j));
            // Window j belongs to monitor j, which is what spreads the --full_all windows over the
            // monitors.
            EXPECT_EQ(r.m_monitor, static_cast<int32_t>(j));
            // Holds for the --full_all and wide-monitor rows too: the layout may fill in a
            // full-screen size, but the window mode stays windowed.
            EXPECT_EQ(r.m_is_fullscreen, wmgr_mode_window);
            EXPECT_EQ(r.m_usage, wmgr_usage_normal_visuals);
            EXPECT_EQ(r.m_bpp, 32);
            EXPECT_EQ(r.m_refresh_rate, 0);
            EXPECT_EQ(r.m_owner, 0);
        }
    }
}

TEST_F(window_placement_test, records_round_trip_through_a_preferences_file_and_saved_ones_are_not_applied)
{
    test_folder folder;
    // Almost every field gets a value of its own, so two fields swapped on the way to the file or
    // back would show up.
    corvida_window_prefs saved;
    saved.m_window_idx = 1;
    saved.m_window_bounds = { -1200, 10, -200, 810 };
    saved.m_arbitrary_bounds = { 5, 6, 7, 8 };
    saved.m_monitor = 2;
    saved.m_is_fullscreen = wmgr_mode_arbitrary;
    saved.m_usage = wmgr_usage_avionics;
    saved.m_owner = 1234; // never stored
    saved.m_bpp = 16;
    saved.m_refresh_rate = 144;
    saved.m_x_res_full = 2560;
    saved.m_y_res_full = 1440;
    {
        // The block ends the writer's life before the folder is listed and the file is read;
        // nothing else here finishes the file.
        prefs_file out(folder / "positions.prf", prefs_file::mode_write);
        int32_t count = 2000000000; // a damaged count must not make the reader loop or allocate for ever
        (void)out.io_int(count, "num_monitors");
        // Each pushed group becomes a part of the key, so the record's fields are stored under
        // "monitor/0/".
        out.push_group("monitor");
        out.push_group("0");
        exchange_window_prefs(out, saved);
        out.pop_group();
        out.pop_group();
    }
    // Written beside and renamed into place: nothing else is left in the folder.
    EXPECT_EQ(folder.tree(), std::vector<std::string> { "positions.prf" });
    const std::string text = folder.read("positions.prf");
    // One string across several lines also fixes the order of the fields, and shows that a
    // rectangle is stored as four numbered entries.
    EXPECT_NE(text.find("monitor/0/m_window_idx 1\n"
                        "monitor/0/m_monitor 2\n"
                        "monitor/0/m_window_bounds/0 -1200\n"
                        "monitor/0/m_window_bounds/1 10\n"
                        "monitor/0/m_window_bounds/2 -200\n"
                        "monitor/0/m_window_bounds/3 810\n"
                        "monitor/0/m_arbitrary_bounds/0 5\n"),
        std::string::npos)
        << text;
    // Mode and usage are stored by name, not by number.
    EXPECT_NE(text.find("monitor/0/m_y_res_full 1440\n"
                        "monitor/0/m_is_fullscreen wmgr_mode_arbitrary\n"
                        "monitor/0/m_usage wmgr_usage_avionics\n"),
        std::string::npos)
        << text;
    // No other stored value contains these digits, so finding them would mean that the owner was
    // written.
    EXPECT_EQ(text.find("1234"), std::string::npos);

    prefs_file in(folder / "positions.prf", prefs_file::mode_read);
    // The reader has to enter the same groups as the writer, or it would look the fields up under
    // other keys.
    in.push_group("monitor");
    in.push_group("0");
    // A fresh record, so matching values can only have come from the file; the owner, which is not
    // stored, keeps its 0.
    corvida_window_prefs read;
    exchange_window_prefs(in, read);
    EXPECT_EQ(read.m_window_bounds, saved.m_window_bounds);
    EXPECT_EQ(read.m_arbitrary_bounds, saved.m_arbitrary_bounds);
    EXPECT_EQ((std::vector<int32_t> { read.m_window_idx, read.m_monitor, read.m_is_fullscreen, read.m_usage, read.m_bpp,
                  read.m_refresh_rate, read.m_x_res_full, read.m_y_res_full }),
        (std::vector<int32_t> { 1, 2, wmgr_mode_arbitrary, wmgr_usage_avionics, 16, 144, 2560, 1440 }));
    EXPECT_EQ(read.m_owner, 0);

    // The file now holds a count of two billion and one valid record. The result is still the
    // single centred 800 x 700 window, so neither the count nor the saved bounds are used.
    use({ 0, 0, 1920, 1080 }, 1.0f);
    placement_command_line options("");
    const std::vector<corvida_window_prefs> layout = load_window_layout(folder / "positions.prf");
    ASSERT_EQ(layout.size(), 1u);
    EXPECT_EQ(layout[0].m_window_bounds, (rect { 560, 190, 1360, 890 }));
    EXPECT_EQ(layout[0].m_is_fullscreen, wmgr_mode_window);

    const std::string path = window_positions_path();
    EXPECT_EQ(path, get_preferences_folder() + "Corvida Window Positions.prf");
}

TEST(window_options, any_arrangement_option_counts_and_the_resolution_pair_only_together)
{
    // Names have to match as a whole: "--fullscreen" does not count although it begins with
    // "--full". One half of the resolution pair gives no usable size, so each is tried alone and
    // then both together.
    const std::pair<const char*, bool> cases[] = {
        { "", false },
        { "--lang=de --testing", false },
        { "--full", true },
        { "--window", true },
        { "--full_all", true },
        { "--no_prefs", true },
        { "--pref:_is_full_ALL=1", true },
        { "--pref:_x_res_full_ALL=2560", false },
        { "--pref:_y_res_full_ALL=1440", false },
        { "--pref:_x_res_full_ALL=2560 --pref:_y_res_full_ALL=1440", true },
        { "--fullscreen", false },
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        // Needs a name: an unnamed temporary would be destroyed, and the options cleared, before
        // the check below.
        placement_command_line options(text);
        EXPECT_EQ(window_options_given(), want);
    }
}

TEST_F(window_placement_test, validation_keeps_moves_shrinks_or_turns_full_screen)
{
    struct validate_case {
        const char* name;
        std::vector<int> monitors;
        corvida_window_prefs given;
        rect want_bounds;
        int32_t want_mode;
        int32_t want_monitor;
        int32_t want_full_width;
    };
    auto record = [](rect bounds, int32_t monitor, int32_t mode = wmgr_mode_window) {
        corvida_window_prefs r;
        r.m_window_bounds = bounds;
        r.m_monitor = monitor;
        r.m_is_fullscreen = mode;
        return r;
    };
    const std::vector<int> two = { 0, 0, 1920, 1080, 1920, 0, 1280, 1024 };
    // The second monitor covers x from 1920 to 3200. A window from 1500 to 2300 crosses the border
    // at 1920 and is kept, while one starting at 2800 reaches 3600, past the edge, and moves to
    // the monitor's corner plus 20: 1940, 20. One of 1600 x 1250 cannot fit 1280 x 1024 and
    // shrinks to 800 x 700. On 640 x 480 even that is too big, so the record turns full screen,
    // with monitor 7 brought down to 1 and -3 up to 0.
    const validate_case cases[] = {
        { "on one monitor", two, record({ 100, 100, 900, 800 }, 0), { 100, 100, 900, 800 }, wmgr_mode_window, 0, 0 },
        { "spanning two monitors", two, record({ 1500, 100, 2300, 800 }, 0), { 1500, 100, 2300, 800 }, wmgr_mode_window,
            0, 0 },
        { "full screen is left alone", two, record({ -9000, 0, 0, 0 }, 1, wmgr_mode_fullscreen), { -9000, 0, 0, 0 },
            wmgr_mode_fullscreen, 1, 0 },
        { "beyond every monitor: moved into its own", two, record({ 2800, 100, 3600, 800 }, 1), { 1940, 20, 2740, 720 },
            wmgr_mode_window, 1, 0 },
        { "too big for its monitor: 800 x 700 at the origin", two, record({ 2000, -50, 3600, 1200 }, 1),
            { 0, 0, 800, 700 }, wmgr_mode_window, 1, 0 },
        { "nothing holds it: full screen on the last monitor, not one past it", { 0, 0, 640, 480, 640, 0, 640, 480 },
            record({ 700, -10, 1500, 690 }, 7), { 0, 0, 800, 700 }, wmgr_mode_fullscreen, 1, 800 },
        { "nothing holds it, a negative monitor number", { 0, 0, 640, 480 }, record({ 700, -10, 1500, 690 }, -3),
            { 0, 0, 800, 700 }, wmgr_mode_fullscreen, 0, 800 },
    };
    test_folder folder;
    // Opened before the loop, because the rows that turn full screen log their failed change of
    // resolution.
    debug_log_init(folder.path());
    for (const validate_case& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.monitors, 1.0f);
        // The record is changed in place, so each row works on a copy of its constant input.
        corvida_window_prefs r = c.given;
        validate_window_record(r);
        EXPECT_EQ(r.m_window_bounds, c.want_bounds);
        EXPECT_EQ(r.m_is_fullscreen, c.want_mode);
        EXPECT_EQ(r.m_monitor, c.want_monitor);
        // Stays 0 unless validation itself turns the window full screen; the record that was full
        // screen already gets no size either.
        EXPECT_EQ(r.m_x_res_full, c.want_full_width);
    }
    // The text is read after the flush, and the log is shut down while the folder still exists.
    // The message names monitor 1 although that row asked for 7, so the number is corrected before
    // the restore is tried.
    debug_log_flush_all();
    const std::string text = folder.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    // The 640 x 480 monitors offer no mode, so the 800 x 700 restore gives up and says so.
    EXPECT_NE(text.find("Monitor 1 does not appear to support a resolution of 800x700."), std::string::npos) << text;
    EXPECT_NE(text.find("No known monitor modes!"), std::string::npos) << text;
}
