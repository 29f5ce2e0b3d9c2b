/*
 * Checks the monitor queries against three sources: a pretended monitor list set by the test, no
 * display at all, and a private X server. The fixture starts tests with an empty override and no
 * DISPLAY, so the answers come from what a test sets up itself. The server test adds modes and a
 * monitor through a second connection, then asks the queries again. That makes the order of calls
 * matter: the additions must have reached the server before the next query. The sort order is also
 * tested on its own, with hand-made lists and no display.
 */
#include "platform/display/monitors.h"

#include "tools/testing/scoped_env.h"
#include "tools/testing/xvfb_display.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// After gtest: Xlib's macros (None, Bool, Status) would break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

// Tests may leave their own override set when they end, because the guard member restores the
// earlier state when the fixture is destroyed.
class monitors_test : public ::testing::Test {
protected:
    // Starts without an override and puts back whatever was there before.
    monitor_bounds_override_guard m_no_override { 0, nullptr };
    // No display unless a test starts its own.
    scoped_env m_env;
    void SetUp() override { m_env.set("DISPLAY", nullptr); }
};

// Each mode of a monitor as width, height, bits and rate, in the order they were reported.
std::vector<std::vector<int>> enumerated_modes(int monitor)
{
    std::vector<std::vector<int>> modes;
    // The lambda captures nothing, so the vector reaches it through the void* argument. The cast
    // inside must name exactly the type of modes.
    enumerate_monitor_modes(
        monitor,
        [](int w, int h, int b, int r, void* c) {
            static_cast<std::vector<std::vector<int>>*>(c)->push_back({ w, h, b, r });
        },
        &modes);
    return modes;
}

} // namespace

TEST_F(monitors_test, without_override_or_display_there_are_no_monitors)
{
    EXPECT_EQ(get_monitor_count(), 0);
    // Arbitrary non-zero values, so that any write to the outputs of an unknown monitor shows.
    int x = 7, y = 8;
    const monitor_res_struct mode = get_monitor_current_mode(0, &x, &y);
    EXPECT_EQ(mode.width, -1);
    EXPECT_EQ(mode.height, -1);
    EXPECT_EQ(mode.bpp, -1);
    EXPECT_EQ(mode.refresh, -1);
    EXPECT_TRUE(mode.name.empty());
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 8);
}

TEST_F(monitors_test, the_override_answers_every_query_until_cleared)
{
    // Four numbers per monitor: left, top, width, height. The second one sits at (-1280, 40) and
    // is 1280 by 1024.
    const int rects[] = { 0, 0, 1920, 1080, -1280, 40, 1280, 1024 };
    set_monitor_bounds_override(2, rects);
    ASSERT_EQ(get_monitor_count(), 2);

    int x = 0, y = 0;
    const monitor_res_struct second = get_monitor_current_mode(1, &x, &y);
    EXPECT_EQ(second.width, 1280);
    EXPECT_EQ(second.height, 1024);
    // The list carries no depth or rate, so a pretended monitor reports 32 bits and 60 Hz.
    EXPECT_EQ(second.bpp, 32);
    EXPECT_EQ(second.refresh, 60);
    EXPECT_TRUE(second.name.empty());
    EXPECT_EQ(x, -1280);
    EXPECT_EQ(y, 40);
    EXPECT_EQ(get_monitor_current_mode(0, nullptr, nullptr).width, 1920); // null outputs are allowed

    // Past the end and negative: unknown, outputs untouched.
    for (int index : { 2, -1 }) {
        x = 5;
        EXPECT_EQ(get_monitor_current_mode(index, &x, nullptr).width, -1) << index;
        EXPECT_EQ(x, 5) << index;
    }

    // A new list replaces the old one; the caller's array may go away afterwards.
    {
        int one[] = { 10, 20, 800, 600 };
        set_monitor_bounds_override(1, one);
        // Changes the width after the call. The 800 expected below holds because the override
        // keeps its own copy; a kept pointer would give 0.
        one[2] = 0;
    }
    EXPECT_EQ(get_monitor_count(), 1);
    EXPECT_EQ(get_monitor_current_mode(0, nullptr, nullptr).width, 800);

    // A guard's list answers while it lives; then the list it replaced answers again.
    {
        // The guards nest like a stack: the count goes from 1 to 2, then 0 in the inner block,
        // then back to 2 and finally to the single 800 wide monitor.
        monitor_bounds_override_guard both(2, rects);
        EXPECT_EQ(get_monitor_count(), 2);
        {
            monitor_bounds_override_guard none(0, nullptr);
            EXPECT_EQ(get_monitor_count(), 0);
        }
        EXPECT_EQ(get_monitor_current_mode(1, nullptr, nullptr).width, 1280);
    }
    EXPECT_EQ(get_monitor_current_mode(0, nullptr, nullptr).width, 800);

    // A count of 0 clears the override even when the array is not null.
    set_monitor_bounds_override(0, rects);
    EXPECT_EQ(get_monitor_count(), 0);
}

TEST_F(monitors_test, pretended_monitors_answer_info_bounds_and_modes_and_never_switch)
{
    const int rects[] = { 100, 50, 1024, 768, -800, 0, 800, 600 };
    set_monitor_bounds_override(2, rects);

    monitor_info_struct info;
    // Filled beforehand to show that the query empties the name and does not leave an old one
    // behind.
    info.device = "stale";
    EXPECT_EQ(get_monitor_info(1, &info), "");
    // The rectangle holds edges, not sizes: left -800 plus width 800 gives right 0, and top 0 plus
    // height 600 gives bottom 600. The monitor keeps index 1 although it lies left of the other,
    // and the primary flag goes to index 0.
    EXPECT_EQ(info.monitor.left, -800);
    EXPECT_EQ(info.monitor.right, 0);
    EXPECT_EQ(info.monitor.bottom, 600);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_TRUE(info.device.empty());
    EXPECT_EQ(get_monitor_info(0, &info), "");
    EXPECT_EQ(info.flags, monitor_flag_primary);

    int x = 0, y = 0, width = 0, height = 0, bpp = 0, refresh = 0;
    get_monitor_bounds(0, &x, &y, &width, &height, &bpp, &refresh);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::vector<int> { x, y, width, height, bpp, refresh }),
        (std::vector<int> { 100, 50, 1024, 768, 32, 60 }));
    x = 9;
    get_monitor_bounds(2, &x, nullptr, nullptr, nullptr, nullptr, nullptr); // past the end: untouched
    EXPECT_EQ(x, 9);

    const std::vector<std::vector<int>> modes = enumerated_modes(1);
    EXPECT_EQ(modes, (std::vector<std::vector<int>> { { 800, 600, 32, 60 } }));

    // Asks for the very mode the monitor already reports; even that is refused.
    EXPECT_FALSE(set_monitor_mode(0, 1024, 768, 32, 60));
    EXPECT_EQ(get_monitor_current_mode(0, nullptr, nullptr).width, 1024);
}

TEST(monitor_order, primary_first_then_left_bottom_right_top)
{
    auto monitor = [](const char* name, int left, int top, int right, int bottom, bool primary) {
        monitor_info_struct m;
        m.monitor = { left, top, right, bottom };
        m.flags = primary ? monitor_flag_primary : 0;
        m.device = name;
        return m;
    };
    struct order_case {
        const char* name;
        std::vector<monitor_info_struct> given;
        std::vector<std::string> want;
    };
    // Smaller values come first for each edge. "short" and "tall" share left 1920, so bottom 1024
    // goes before 2560. In the third case left and bottom tie, so right 1000 beats 2000, and then
    // top 0 beats 100.
    const order_case cases[] = {
        { "the primary to the right of another still comes first",
            { monitor("left", -1920, 0, 0, 1080, false), monitor("main", 0, 0, 2560, 1440, true) },
            { "main", "left" } },
        { "same left edge: the lower bottom edge first",
            { monitor("main", 0, 0, 1920, 1080, true), monitor("tall", 1920, 0, 3360, 2560, false),
                monitor("short", 1920, 0, 3200, 1024, false) },
            { "main", "short", "tall" } },
        { "same left and bottom: right, then top",
            { monitor("wide", 0, 0, 2000, 1000, false), monitor("narrow-high", 0, 100, 1000, 1000, false),
                monitor("narrow-low", 0, 0, 1000, 1000, false) },
            { "narrow-low", "narrow-high", "wide" } },
        { "equal rectangles keep their order",
            { monitor("a", 0, 0, 800, 600, false), monitor("b", 0, 0, 800, 600, false) }, { "a", "b" } },
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sort works in place, so it gets a copy of the constant case.
        std::vector<monitor_info_struct> list = c.given;
        sort_monitor_list(list);
        std::vector<std::string> names;
        for (const monitor_info_struct& m : list)
            names.push_back(m.device);
        EXPECT_EQ(names, c.want);
    }
}

namespace {

// A mode the test adds to the X server; the server's modes carry timings from which the rate is worked out.
RRMode add_output_mode(Display* display, RROutput output, const char* name, unsigned width, unsigned height,
    unsigned long clock, unsigned h_total, unsigned v_total)
{
    XRRModeInfo mode;
    // Fields not set below stay zero, so no interlace or double-scan flag affects the rate.
    std::memset(&mode, 0, sizeof mode);
    mode.width = width;
    mode.height = height;
    mode.dotClock = clock;
    mode.hTotal = h_total;
    mode.vTotal = v_total;
    // The mode's name field is a non-const pointer, so it needs a writable copy that lives until
    // the mode is created.
    std::string text = name;
    mode.name = text.data();
    mode.nameLength = static_cast<unsigned>(text.size());
    const RRMode id = XRRCreateMode(display, DefaultRootWindow(display), &mode);
    XRRAddOutputMode(display, output, id);
    // Adding the mode to the output is merely queued by Xlib. The queries use another connection,
    // so the server must have handled it before this returns.
    XSync(display, False);
    return id;
}

} // namespace

TEST_F(monitors_test, the_x_server_gives_monitors_in_order_with_rounded_rates)
{
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    m_env.set("DISPLAY", xvfb.name().c_str());

    // The bare frame buffer: one monitor the server does not call primary, without timings.
    ASSERT_EQ(get_monitor_count(), 1);
    monitor_info_struct info;
    EXPECT_EQ(get_monitor_info(0, &info), "screen");
    EXPECT_EQ(info.flags, monitor_flag_primary);
    EXPECT_EQ(info.monitor.right, 1920);
    EXPECT_EQ(info.monitor.bottom, 1080);
    int x = -5, y = -5;
    const monitor_res_struct current = get_monitor_current_mode(0, &x, &y);
    // Without timings there is no rate to work out, and 0 stands for that.
    EXPECT_EQ((std::vector<int> { x, y, current.width, current.height, current.bpp, current.refresh }),
        (std::vector<int> { 0, 0, 1920, 1080, 32, 0 }));
    EXPECT_FALSE(set_monitor_mode(0, 1920, 1080, 32, 0));

    // What the test adds lives as long as its own connection.
    Display* display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
    XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display));
    ASSERT_TRUE(resources && resources->noutput > 0);
    // 148351648 / (2200 * 1125) is about 59.94, which must round to 60; cutting it off would give
    // 59. The next mode gives 78750000 / (1312 * 800), about 75.03, hence 75.
    add_output_mode(display, resources->outputs[0], "1920x1080_59.94", 1920, 1080, 148351648, 2200, 1125);
    add_output_mode(display, resources->outputs[0], "1024x768_75", 1024, 768, 78750000, 1312, 800);
    XRRFreeScreenResources(resources);

    const std::vector<std::vector<int>> modes = enumerated_modes(0);
    EXPECT_EQ(modes,
        (std::vector<std::vector<int>> { { 1920, 1080, 32, 0 }, { 1920, 1080, 32, 60 }, { 1024, 768, 32, 75 } }));

    // A primary monitor to the left of the frame buffer's comes first all the same.
    XRRMonitorInfo* left = XRRAllocateMonitor(display, 0);
    left->name = XInternAtom(display, "LEFT-1", False);
    left->x = -1280;
    left->width = 1280;
    left->height = 1024;
    left->mwidth = 340;
    left->mheight = 270;
    left->primary = True;
    XRRSetMonitor(display, DefaultRootWindow(display), left);
    // The new monitor must be in place on the server before the count is asked for over another
    // connection.
    XSync(display, False);
    XRRFreeMonitors(left);

    ASSERT_EQ(get_monitor_count(), 2);
    EXPECT_EQ(get_monitor_info(0, &info), "LEFT-1");
    EXPECT_EQ(info.flags, monitor_flag_primary);
    EXPECT_EQ(info.monitor.left, -1280);
    EXPECT_EQ(get_monitor_info(1, &info), "screen");
    // The frame buffer's monitor was reported as primary while it was alone; it loses the flag
    // once the server names a real primary.
    EXPECT_EQ(info.flags, 0u);
    // This monitor was allocated with no outputs, so its size comes from its own rectangle.
    const monitor_res_struct virtual_mode = get_monitor_current_mode(0, &x, nullptr);
    EXPECT_EQ(x, -1280);
    EXPECT_EQ(virtual_mode.width, 1280);
    EXPECT_EQ(virtual_mode.height, 1024);

    // Closed by hand while the server still runs: xvfb is a local and is destroyed after this
    // line.
    XCloseDisplay(display);
}
