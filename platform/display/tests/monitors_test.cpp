#include "platform/display/monitors.h"

#include <gtest/gtest.h>

namespace {

class monitors_test : public ::testing::Test {
protected:
    // Starts without an override and puts back whatever was there before.
    monitor_bounds_override_guard m_no_override { 0, nullptr };
};

} // namespace

TEST_F(monitors_test, without_override_or_display_there_are_no_monitors)
{
    EXPECT_EQ(get_monitor_count(), 0);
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
    const int rects[] = { 0, 0, 1920, 1080, -1280, 40, 1280, 1024 };
    set_monitor_bounds_override(2, rects);
    ASSERT_EQ(get_monitor_count(), 2);

    int x = 0, y = 0;
    const monitor_res_struct second = get_monitor_current_mode(1, &x, &y);
    EXPECT_EQ(second.width, 1280);
    EXPECT_EQ(second.height, 1024);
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
        one[2] = 0;
    }
    EXPECT_EQ(get_monitor_count(), 1);
    EXPECT_EQ(get_monitor_current_mode(0, nullptr, nullptr).width, 800);

    // A guard's list answers while it lives; then the list it replaced answers again.
    {
        monitor_bounds_override_guard both(2, rects);
        EXPECT_EQ(get_monitor_count(), 2);
        {
            monitor_bounds_override_guard none(0, nullptr);
            EXPECT_EQ(get_monitor_count(), 0);
        }
        EXPECT_EQ(get_monitor_current_mode(1, nullptr, nullptr).width, 1280);
    }
    EXPECT_EQ(get_monitor_current_mode(0, nullptr, nullptr).width, 800);

    set_monitor_bounds_override(0, rects);
    EXPECT_EQ(get_monitor_count(), 0);
}
