// The window manager on the shared lavapipe device, with headless windows (no display): the window list, the
// layout in window-manager coordinates, the mapping to the screen and back, the UI scale, mode and monitor
// changes, destruction of the main window, the active window and the start-up windows. The window system's
// events are delivered through the table each window handed to its gfx_window, as a native window delivers them.

#include "core/OGL/OGL_memory_controller.h"
#include "core/OGL/OGL_shell_services.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/thread/UTL_broadcaster.h"
#include "core/thread/runtime_state.h"
#include "core/types/UTL_services.h"
#include "core/types/cmd_line_services.h"
#include "core/ui/app_state.h"
#include "core/ui/main_loop.h"
#include "core/ui/shell_gui.h"
#include "core/ui/wmgr.h"
#include "core/ui/wmgr_offscreen.h"
#include "platform/display/monitors.h"
#include "platform/display/tests/test_display_session.h"
#include "platform/display/x11_connection.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/wait_for.h"

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Found by the test framework's printer through the argument's (global) namespace.
std::ostream& operator<<(std::ostream& out, const wmgr_rect& r)
{
    return out << "(" << r.left << ", " << r.bottom << ", " << r.right << ", " << r.top << ")";
}

namespace {

wmgr_rect bounds_of(const corvida_window* window)
{
    wmgr_rect r;
    window->get_bounds(r);
    return r;
}

gfx_screen_rect client_rect_of(const corvida_window* window)
{
    gfx_screen_rect r;
    window->m_gfx->get_client_rect(r);
    return r;
}

void expect_screen_rect(const gfx_screen_rect& r, int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    EXPECT_EQ(r.left, left);
    EXPECT_EQ(r.top, top);
    EXPECT_EQ(r.right, right);
    EXPECT_EQ(r.bottom, bottom);
}

// Records the window-changed broadcasts.
class active_listener : public UTL_notifiable {
public:
    void notify(int32_t a, int32_t, void* p) override
    {
        if (a == wmgr_active_window_changed)
            seen.push_back(static_cast<corvida_window*>(p));
    }
    std::vector<corvida_window*> seen;
};

class wmgr_window_test : public gfx_vk_pool_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_pool_device_test::SetUp();
        if (HasFatalFailure())
            return;
        m_env.set("DISPLAY", nullptr);
        ASSERT_FALSE(display_is_open());
        ASSERT_EQ(wmgr_window_count(), 0);
        // Each test stands for a run of its own, whose first window chooses the surface format all share; a run
        // has either headless windows or display windows, whose surfaces offer different formats.
        m_device->set_window_surface_format(gfx_render_surface_format::none);
        // The program's memory controller, as start-up makes it: each window's framebuffer lives in the window's
        // own memory pool, which goes with the window.
        m_memory = std::make_unique<OGL_memory_controller>(m_device);
    }

    void TearDown() override
    {
        wmgr_destroy_all_windows();
        wmgr_set_ui_scale(1.0f);
        if (m_device)
            m_device->wait_idle();
        gfx_vk_pool_device_test::TearDown();
        m_memory.reset();
    }

    static corvida_window* framed(int32_t width, int32_t height, int32_t pop_out = 0)
    {
        return wmgr_create_window(wmgr_mode_window, pop_out ? wmgr_usage_misc_popout : wmgr_usage_normal_visuals,
            gfx_screen_rect { 10, 20, 10 + width, 20 + height }, 0, 0, pop_out, 0, 0, 0, 0, true, "wmgr test");
    }

    scoped_env m_env;
    std::unique_ptr<OGL_memory_controller> m_memory;
};

// Two monitors side by side: 1920 x 1080 at the origin and 1280 x 1024 to its right.
const int two_monitors[] = { 0, 0, 1920, 1080, 1920, 0, 1280, 1024 };

TEST_F(wmgr_window_test, a_full_screen_window_maps_clicks_and_rectangles_between_screen_and_window_coordinates)
{
    monitor_bounds_override_guard monitors(2, two_monitors);
    // The GUI takes presses of the left button and nothing else.
    struct recording_gui final : shell_gui {
        int32_t on_input(const shell_input_event& event) override
        {
            events.push_back(event);
            return event.kind == shell_input_kind::mouse_down && event.button == 0 ? shell_input_taken
                                                                                  : shell_input_not_taken;
        }
        std::vector<shell_input_event> events;
    } gui;
    shell_gui_scope gui_scope(gui);

    corvida_window* window = wmgr_create_window(wmgr_mode_fullscreen, wmgr_usage_normal_visuals,
        gfx_screen_rect { 100, 100, 900, 700 }, 0, 0, 0, 800, 600, 0, 0, false, {});
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->m_role, 0);
    EXPECT_EQ(wmgr_main_window(), window);
    EXPECT_EQ(wmgr_main_gfx_window(), window->m_gfx.get());
    expect_screen_rect(client_rect_of(window), 0, 0, 1920, 1080);
    EXPECT_EQ(bounds_of(window), (wmgr_rect { 0, 0, 1920, 1080 }));
    // The framebuffer is built with the window, on its swapchain, in the window's own memory pool.
    EXPECT_TRUE(window->m_framebuffer);
    EXPECT_EQ(window->m_framebuffer_width, 1920);
    EXPECT_EQ(window->m_framebuffer_height, 1080);

    const gfx_window_callbacks* table = window->m_gfx->callbacks();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->on_mouse_down(table->user, 0, 0, 0));
    EXPECT_FALSE(table->on_mouse_down(table->user, 1919, 1079, 1));
    float mouse_x = 0.0f, mouse_y = 0.0f;
    wmgr_get_mouse_position(mouse_x, mouse_y);
    EXPECT_EQ(mouse_x, 1919.0f);
    EXPECT_EQ(mouse_y, 1.0f);
    EXPECT_FALSE(table->on_mouse_up(table->user, 1919, 1079, 1));
    table->on_mouse_move(table->user, 10, 1070);
    table->on_mouse_wheel(table->user, 10, 1070, 0, -1);
    table->on_focus_lost(table->user);
    // One event stream, in window-manager coordinates (y upwards); a move is followed by a drag per button.
    struct expected {
        shell_input_kind kind;
        float x, y;
        int32_t button, steps;
    };
    const expected want[] = {
        { shell_input_kind::mouse_down, 0, 1080, 0, 0 },
        { shell_input_kind::mouse_down, 1919, 1, 1, 0 },
        { shell_input_kind::mouse_up, 1919, 1, 1, 0 },
        { shell_input_kind::mouse_move, 10, 10, 0, 0 },
        { shell_input_kind::mouse_drag, 10, 10, 0, 0 },
        { shell_input_kind::mouse_drag, 10, 10, 1, 0 },
        { shell_input_kind::wheel, 10, 10, 0, -1 },
        { shell_input_kind::focus_lost, 0, 0, 0, 0 },
    };
    ASSERT_EQ(gui.events.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gui.events[i].kind, want[i].kind);
        EXPECT_EQ(gui.events[i].x, want[i].x);
        EXPECT_EQ(gui.events[i].y, want[i].y);
        EXPECT_EQ(gui.events[i].button, want[i].button);
        EXPECT_EQ(gui.events[i].wheel_steps, want[i].steps);
    }

    wmgr_set_ui_scale(2.0f);
    EXPECT_EQ(bounds_of(window), (wmgr_rect { 0, 0, 960, 540 }));
    gfx_screen_rect screen;
    ASSERT_TRUE(wmgr_rect_to_screen(wmgr_rect { 0, 0, 960, 540 }, screen));
    expect_screen_rect(screen, 0, 0, 1920, 1080);
    // The upper half in window coordinates is the upper half of the screen.
    ASSERT_TRUE(wmgr_rect_to_screen(wmgr_rect { 0, 270, 480, 540 }, screen));
    expect_screen_rect(screen, 0, 0, 960, 540);

    gfx_screen_rect untouched { 1, 2, 3, 4 };
    EXPECT_FALSE(wmgr_rect_to_screen(wmgr_rect { 5000, 5000, 6000, 6000 }, untouched));
    expect_screen_rect(untouched, 1, 2, 3, 4);

    wmgr_rect found;
    EXPECT_TRUE(wmgr_fullscreen_bounds_for_monitor(0, found));
    EXPECT_EQ(found, (wmgr_rect { 0, 0, 960, 540 }));
    EXPECT_FALSE(wmgr_fullscreen_bounds_for_monitor(1, found));
}

TEST_F(wmgr_window_test, framed_windows_line_up_to_the_right_and_pop_outs_start_far_away)
{
    monitor_bounds_override_guard monitors(2, two_monitors);
    corvida_window* first = framed(800, 600);
    corvida_window* second = framed(1024, 768);
    corvida_window* pop_a = framed(400, 300, 1);
    corvida_window* pop_b = framed(200, 100, 1);
    ASSERT_TRUE(first && second && pop_a && pop_b);
    EXPECT_EQ(second->m_role, -1);
    EXPECT_EQ(second->m_serial, first->m_serial + 1);
    EXPECT_EQ(wmgr_window_count(), 4);

    EXPECT_EQ(bounds_of(first), (wmgr_rect { 0, 0, 800, 600 }));
    EXPECT_EQ(bounds_of(second), (wmgr_rect { 800, 0, 1824, 768 }));
    EXPECT_EQ(bounds_of(pop_a), (wmgr_rect { 100000, 0, 100400, 300 }));
    EXPECT_EQ(bounds_of(pop_b), (wmgr_rect { 100400, 0, 100600, 100 }));

    wmgr_rect r;
    wmgr_get_desktop_bounds(r);
    EXPECT_EQ(r, (wmgr_rect { 0, 0, 1824, 768 }));
    wmgr_get_total_bounds(r);
    EXPECT_EQ(r, (wmgr_rect { 0, 0, 100600, 768 }));

    struct point_case {
        const char* name;
        int32_t x, y;
        corvida_window* want;
    };
    const point_case points[] = {
        { "origin", 0, 0, first },
        { "right edge is outside", 800, 10, second },
        { "top edge is outside", 10, 600, nullptr },
        { "second window", 1823, 767, second },
        { "between desktop and pop-outs", 5000, 10, nullptr },
        { "second pop-out", 100400, 0, pop_b },
    };
    for (const point_case& c : points) {
        SCOPED_TRACE(c.name);
        wmgr_rect out {};
        EXPECT_EQ(wmgr_window_at_point(c.x, c.y, out), c.want);
        if (c.want) {
            EXPECT_EQ(out, bounds_of(c.want));
        }
    }

    // The centre (900, 650) lies above the first window and in the second; a rectangle whose centre lies outside
    // every window goes to the one it overlaps most.
    EXPECT_EQ(wmgr_find_window_at_rect_centre(wmgr_rect { 700, 600, 1100, 700 }), second);
    EXPECT_EQ(wmgr_find_window_for_rect(wmgr_rect { 700, 500, 1100, 1000 }, r), second);
    EXPECT_EQ(r, bounds_of(second));
    EXPECT_EQ(wmgr_find_window_for_rect(wmgr_rect { 0, 550, 850, 1650 }, r), first) << "800 x 50 beats 50 x 218";
    EXPECT_EQ(wmgr_find_window_for_rect(wmgr_rect { 3000, 3000, 3100, 3100 }, r), nullptr);

    // A framed window maps onto its own screen rectangle.
    gfx_screen_rect screen;
    ASSERT_TRUE(wmgr_rect_to_screen(wmgr_rect { 0, 0, 800, 600 }, screen));
    expect_screen_rect(screen, 10, 20, 810, 620);
}

TEST_F(wmgr_window_test, sizing_the_main_window_lowers_the_ui_scale_but_never_raises_it)
{
    monitor_bounds_override_guard monitors(2, two_monitors);
    // A new main window size applies the UI state again: in the normal state the window manager is shown anew.
    struct counting_gui final : shell_gui {
        void show_window_manager(int32_t) override { ++shown; }
        int shown = 0;
    } gui;
    shell_gui_scope gui_scope(gui);
    int& reapplied = gui.shown;
    const ui_state saved_state = app_ui_state();
    app_store_ui_state(ui_state::normal);
    corvida_window* main = framed(2000, 1600);
    corvida_window* other = framed(640, 480);
    ASSERT_TRUE(main && other);
    wmgr_set_ui_scale(2.0f);
    EXPECT_EQ(bounds_of(main), (wmgr_rect { 0, 0, 1000, 800 }));
    reapplied = 0;

    main->set_window_bounds(gfx_screen_rect { 0, 0, 1500, 1100 });
    EXPECT_EQ(main->m_width, 1500);
    EXPECT_EQ(main->m_height, 1100);
    EXPECT_EQ(wmgr_get_ui_scale(), 1.5f);
    EXPECT_EQ(bounds_of(main), (wmgr_rect { 0, 0, 1000, 733 }));
    EXPECT_EQ(reapplied, 1);

    main->set_window_bounds(gfx_screen_rect { 0, 0, 1700, 1500 });
    EXPECT_EQ(wmgr_get_ui_scale(), 1.5f);
    EXPECT_EQ(reapplied, 2);

    // Another window's size never touches the scale, and an unchanged size is only a move.
    other->set_window_bounds(gfx_screen_rect { 0, 0, 400, 300 });
    EXPECT_EQ(wmgr_get_ui_scale(), 1.5f);
    main->set_window_bounds(gfx_screen_rect { 50, 60, 1750, 1560 });
    EXPECT_EQ(reapplied, 2);
    expect_screen_rect(main->m_window_bounds, 50, 60, 1750, 1560);
    app_store_ui_state(saved_state);
}

TEST_F(wmgr_window_test, ui_scale_at_start_up_follows_the_dpi_factor_only_on_large_monitors)
{
    struct scale_case {
        float factor;
        int32_t width, height;
        float want;
    };
    const scale_case cases[] = {
        { 1.5f, 2560, 1440, 1.5f },
        { 1.5f, 1920, 1080, 1.0f }, // 1080 is not above 1102.5
        { 1.25f, 3840, 2160, 1.0f },
        { 2.0f, 3840, 2160, 2.0f },
        { 1.5f, 1261, 1103, 1.5f }, // just above 1260 x 1102.5
        { 1.5f, 1260, 1103, 1.0f }, // 1260 is not above 1260
        { 2.0f, 1681, 1470, 1.0f }, // 1470 is not above 1470
        { 1.0f, 3840, 2160, 1.0f },
    };
    for (const scale_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.factor << " " << c.width << "x" << c.height);
        EXPECT_EQ(wmgr_ui_scale_for(c.factor, c.width, c.height), c.want);
    }
}

TEST_F(wmgr_window_test, interpolation_is_clamped_to_its_end_values)
{
    struct interp_case {
        float x1, y1, x2, y2, x, want;
    };
    const interp_case cases[] = {
        { 0, 0, 10, 100, 5, 50 },
        { 0, 100, 10, 0, 2.5f, 75 },
        { 0, 0, 10, 100, -5, 0 },
        { 0, 0, 10, 100, 15, 100 },
        { 0, 100, 10, 0, 15, 0 },
        { 3, 10, 3, 20, 7, 15 },
    };
    for (const interp_case& c : cases)
        EXPECT_EQ(interp_clamped(c.x1, c.y1, c.x2, c.y2, c.x), c.want);
}

TEST_F(wmgr_window_test, mode_changes_move_the_window_and_a_framed_window_as_large_as_its_monitor_comes_inside_it)
{
    monitor_bounds_override_guard monitors(2, two_monitors);
    corvida_window* window = wmgr_create_window(wmgr_mode_fullscreen, wmgr_usage_normal_visuals,
        gfx_screen_rect { 0, 0, 1920, 1080 }, 0, 0, 0, 800, 600, 0, 0, false, {});
    ASSERT_NE(window, nullptr);
    expect_screen_rect(window->m_window_bounds, 0, 0, 1920, 1080);

    window->set_window_mode(wmgr_mode_window, false);
    EXPECT_EQ(window->m_mode, wmgr_mode_window);
    EXPECT_EQ(window->m_gfx->mode(), gfx_window::mode_framed_fixed);
    expect_screen_rect(window->m_window_bounds, 40, 40, 1880, 1040);
    expect_screen_rect(client_rect_of(window), 40, 40, 1880, 1040);
    EXPECT_EQ(bounds_of(window), (wmgr_rect { 0, 0, 1840, 1000 }));

    // Full screen on the second monitor: the monitor is remembered in any mode, and the window goes there once
    // it is full screen; its framed bounds survive the trip.
    window->set_monitor(1);
    expect_screen_rect(client_rect_of(window), 40, 40, 1880, 1040);
    window->set_window_mode(wmgr_mode_fullscreen, false);
    EXPECT_EQ(window->m_gfx->mode(), gfx_window::mode_borderless);
    expect_screen_rect(client_rect_of(window), 1920, 0, 3200, 1024);
    EXPECT_EQ(bounds_of(window), (wmgr_rect { 1920, 0, 3200, 1024 }));
    expect_screen_rect(window->m_window_bounds, 40, 40, 1880, 1040);
    window->set_monitor(-1);
    EXPECT_EQ(window->m_monitor, 1);

    window->set_arbitrary_bounds(gfx_screen_rect { 100, 200, 500, 400 });
    // Not in the arbitrary mode yet: the window stays where it is.
    expect_screen_rect(client_rect_of(window), 1920, 0, 3200, 1024);
    window->set_window_mode(wmgr_mode_arbitrary, false);
    expect_screen_rect(client_rect_of(window), 100, 200, 500, 400);
    EXPECT_EQ(bounds_of(window), (wmgr_rect { 100, 200, 500, 400 }));
    window->set_arbitrary_bounds(gfx_screen_rect { 150, 200, 550, 400 });
    expect_screen_rect(client_rect_of(window), 150, 200, 550, 400);
}

TEST_F(wmgr_window_test, destroying_the_main_window_moves_it_into_the_next_desktop_window)
{
    monitor_bounds_override_guard monitors(2, two_monitors);
    int closed_second = 0;
    corvida_window* main = framed(800, 600);
    ASSERT_NE(main, nullptr);
    wmgr_destroy_window(main);
    EXPECT_EQ(wmgr_window_count(), 1) << "alone, the main window stays";

    corvida_window* pop = framed(300, 200, 1);
    ASSERT_NE(pop, nullptr);
    wmgr_destroy_window(main);
    EXPECT_EQ(wmgr_window_count(), 2) << "pop-outs cannot take the main window's place";

    corvida_window* second = wmgr_create_window(wmgr_mode_fullscreen, wmgr_usage_avionics,
        gfx_screen_rect { 1930, 10, 2730, 610 }, 1, 1234, 0, 800, 600, 0, 0, false, {});
    ASSERT_NE(second, nullptr);
    second->set_owner([](corvida_window*, void* argument) { ++*static_cast<int*>(argument); }, &closed_second);
    wmgr_destroy_window(pop);
    ASSERT_EQ(wmgr_window_count(), 2);

    wmgr_destroy_window(main);
    ASSERT_EQ(wmgr_window_count(), 1);
    EXPECT_EQ(wmgr_main_window(), main);
    EXPECT_EQ(main->m_monitor, 1);
    EXPECT_EQ(main->m_mode, wmgr_mode_fullscreen);
    EXPECT_EQ(main->get_usage(), wmgr_usage_avionics);
    EXPECT_EQ(main->m_owner, 1234);
    expect_screen_rect(main->m_window_bounds, 1930, 10, 2730, 610);
    expect_screen_rect(client_rect_of(main), 1920, 0, 3200, 1024);
    EXPECT_EQ(bounds_of(main), (wmgr_rect { 1920, 0, 3200, 1024 }));

    const gfx_window_callbacks* table = main->m_gfx->callbacks();
    table->on_close_box(table->user);
    EXPECT_EQ(closed_second, 1) << "the main window took over the other window's close callback";
}

TEST_F(wmgr_window_test, activation_events_broadcast_the_active_window_when_it_changes)
{
    monitor_bounds_override_guard monitors(2, two_monitors);
    corvida_window* first = framed(800, 600);
    corvida_window* second = framed(640, 480);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(wmgr_active_window(), nullptr);

    active_listener listener;
    const gfx_window_callbacks* a = first->m_gfx->callbacks();
    const gfx_window_callbacks* b = second->m_gfx->callbacks();
    b->on_activated(b->user);
    a->on_activated(a->user); // the first in list order wins
    b->on_deactivated(b->user); // no change: first stays active
    a->on_deactivated(a->user);
    a->on_activated(a->user);
    wmgr_destroy_window(second);
    wmgr_destroy_all_windows(); // the active window goes: none is active
    EXPECT_EQ(listener.seen, (std::vector<corvida_window*> { second, first, nullptr, first, nullptr }));
    EXPECT_EQ(wmgr_active_window(), nullptr);
}

TEST_F(wmgr_window_test, start_up_makes_the_placement_windows_registers_the_window_passes_and_serves_the_commands)
{
    const int one_monitor[] = { 0, 0, 1920, 1080 };
    monitor_bounds_override_guard monitors(1, one_monitor);
    wmgr_create_windows();
    ASSERT_EQ(wmgr_window_count(), 1);
    corvida_window* main = wmgr_main_window();
    EXPECT_EQ(main->m_mode, wmgr_mode_window);
    EXPECT_EQ(main->m_width, 800);
    EXPECT_EQ(main->m_height, 700);
    expect_screen_rect(client_rect_of(main), 560, 190, 1360, 890);
    EXPECT_EQ(bounds_of(main), (wmgr_rect { 0, 0, 800, 700 }));
    EXPECT_EQ(wmgr_get_ui_scale(), 1.0f);
    EXPECT_NE(main->m_close_callback, nullptr);

    // Both window passes exist and sit in the process's registry under "ui" and "annotate_video".
    gfx_render_pass* direct = wmgr_window_render_pass();
    gfx_render_pass* annotate = wmgr_annotate_render_pass();
    ASSERT_TRUE(direct && annotate);
    EXPECT_EQ(direct->name(), "window direct present");
    EXPECT_EQ(annotate->name(), "window final post-capture annotate");
    EXPECT_EQ(direct->desc().color[0].load_op, gfx_load_clear);
    EXPECT_EQ(annotate->desc().color[0].load_op, gfx_load_load);
    EXPECT_EQ(annotate->desc().depth_format, gfx_render_surface_format::none);
    std::map<gfx_render_pass*, uint32_t> masks;
    for (const auto& entry : wmgr_get_offscreen_registry().entries())
        masks[entry.pass] = entry.mask;
    EXPECT_EQ(masks[direct], 0x1u);
    EXPECT_EQ(masks[annotate], 0x2u);

    // The 2D layer registers its builders through the record start-up fills: a builder that comes after the
    // windows builds for their passes at once. The registry keeps the builder for the rest of the process, so
    // what it records lives as long.
    static std::vector<std::pair<uint32_t, gfx_render_pass*>> built;
    built.clear();
    {
        UTL_scoped_services<OGL_shell_services> shell(wmgr_ogl_shell_services());
        EXPECT_TRUE(OGL_add_pipeline_builder(
            0x313,
            [](uint32_t category, std::span<gfx_render_pass* const> passes, UTL_continuation_group*) {
                for (gfx_render_pass* pass : passes)
                    built.emplace_back(category, pass);
            },
            "font shader", nullptr));
    }
    EXPECT_EQ(built, (std::vector<std::pair<uint32_t, gfx_render_pass*>> { { 0x1, direct }, { 0x2, annotate } }));

    // The commands, registered through the command line's record as the program registers them.
    std::map<std::string, command_line_services::body_type> commands;
    std::map<std::string, std::string> help;
    UTL_scoped_services<command_line_services> command_line(command_line_services {
        .register_command =
            [&](const std::string& syntax, const std::string& text, command_line_services::body_type body) {
                commands[syntax] = std::move(body);
                help[syntax] = text;
                return uint64_t(commands.size());
            },
    });
    wmgr_register_commands();
    ASSERT_EQ(commands.count("show render_passes"), 1u);
    ASSERT_EQ(commands.count("wmgr force rebuild <int>"), 1u);
    EXPECT_EQ(help["show render_passes"], "show all render_pass objects registered to the window mgr.");
    EXPECT_EQ(help["wmgr force rebuild <int>"], "Re-build window resources for consecutive frames");

    std::string output;
    commands["wmgr force rebuild <int>"]({ "wmgr", "force", "rebuild" }, output);
    EXPECT_EQ(output, "");
    EXPECT_EQ(main->m_forced_rebuilds, 0);
    commands["wmgr force rebuild <int>"]({ "wmgr", "force", "rebuild", "2" }, output);
    EXPECT_EQ(output, "Rebuilding 2\n");
    EXPECT_EQ(main->m_forced_rebuilds, 2);
    output.clear();
    commands["wmgr force rebuild <int>"]({ "wmgr", "force", "rebuild", "x7" }, output);
    EXPECT_EQ(output, "Rebuilding 0\n");
    EXPECT_EQ(main->m_forced_rebuilds, 0);

    output.clear();
    commands["show render_passes"]({ "show", "render_passes" }, output);
    const std::string direct_line = "   window direct present (" + gfx_render_pass_desc_name(direct->desc()) + ")\n";
    const std::string annotate_line
        = "   window final post-capture annotate (" + gfx_render_pass_desc_name(annotate->desc()) + ")\n";
    EXPECT_EQ(output.find("ui:\n" + direct_line + "annotate_video:\n" + annotate_line + "gbuffer:\n"), 0u) << output;
}

// The same manager on the test's own X server: the monitor comes from the server, and the window system's own
// events (a move and resize by another client, the close box) reach the window manager through the pump.
class wmgr_display_test : public wmgr_window_test {
protected:
    void SetUp() override
    {
        wmgr_window_test::SetUp();
        if (HasFatalFailure())
            return;
        m_display.open();
    }

    void TearDown() override
    {
        // Windows first, while the connection and the server exist.
        wmgr_destroy_all_windows();
        if (m_device)
            m_device->wait_idle();
        m_display.close();
        wmgr_window_test::TearDown();
    }

    static bool pump_until(const std::function<bool()>& condition)
    {
        return wait_for([&] {
            pump_os_messages(0);
            return condition();
        });
    }

    test_display_session m_display;
};

TEST_F(wmgr_display_test, the_start_up_window_follows_what_the_window_system_does_to_it)
{
    ASSERT_EQ(get_monitor_count(), 1) << "one Xvfb screen";
    wmgr_create_windows();
    ASSERT_EQ(wmgr_window_count(), 1);
    corvida_window* main = wmgr_main_window();
    ASSERT_TRUE(pump_until([&] { return client_rect_of(main).left == 560; }));
    expect_screen_rect(client_rect_of(main), 560, 190, 1360, 890);
    EXPECT_EQ(bounds_of(main), (wmgr_rect { 0, 0, 800, 700 }));

    const auto xid = static_cast<Window>(main->m_gfx->get_native_handle());
    ASSERT_NE(xid, 0u);
    XMoveResizeWindow(m_display.peer(), xid, 100, 50, 900, 720);
    XSync(m_display.peer(), False);
    ASSERT_TRUE(pump_until([&] { return main->m_width == 900 && main->m_height == 720; }));
    ASSERT_TRUE(pump_until([&] { return main->m_window_bounds.left == 100; }));
    expect_screen_rect(main->m_window_bounds, 100, 50, 1000, 770);
    EXPECT_EQ(bounds_of(main), (wmgr_rect { 0, 0, 900, 720 }));

    int closed = 0;
    main->set_owner([](corvida_window*, void* argument) { ++*static_cast<int*>(argument); }, &closed);
    XEvent request {};
    request.xclient.type = ClientMessage;
    request.xclient.window = xid;
    request.xclient.message_type = XInternAtom(m_display.peer(), "WM_PROTOCOLS", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display.peer(), "WM_DELETE_WINDOW", False));
    XSendEvent(m_display.peer(), xid, False, NoEventMask, &request);
    XSync(m_display.peer(), False);
    ASSERT_TRUE(pump_until([&] { return closed == 1; }));
    EXPECT_FALSE(app_quit_requested()) << "the window's owner decides what a close means";
}

} // namespace
