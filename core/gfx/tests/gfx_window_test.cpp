/*
 * Tests the window base class through a fake window with no native side: how events reach the
 * owner's callbacks, how sizes are clamped, and what a new window holds. The fake calls the base's
 * deliver functions, which pass each event to the attached callback table. window_owner fills such
 * a table with functions that turn a call into a line of text, so a test can compare a whole run
 * of events as a list of strings. The table's user pointer refers to the owner, so the owner must
 * stay alive and in place while it is attached.
 */
#include "core/gfx/gfx_window.h"
#include "core/gfx/tests/gfx_recording_device.h"

#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A window without a native side: the test plays the operating system through its simulate calls, which reach
// the owner exactly the way a native window's events do.
class fake_window final : public gfx_window {
public:
    fake_window(gfx_logical_device* device, int32_t min_w, int32_t min_h, int32_t max_w, int32_t max_h, int32_t mode,
        int* destroyed)
        : gfx_window(device, min_w, min_h, max_w, max_h, mode)
        , m_destroyed(destroyed)
    {
    }
    // The count lives in the test, not in the window, so it can still be read after the window is
    // deleted. It has to outlive the window.
    ~fake_window() override { ++*m_destroyed; }

    void set_window_mode(int32_t mode) override { m_mode = mode; }
    void set_triple_buffering(bool triple) override { m_triple = triple; }
    void set_client_rect(const gfx_screen_rect& rect) override { m_rect = rect; }
    void set_size(int32_t width, int32_t height) override
    {
        // Clamping changes width and height in place, so the rectangle and the event both carry
        // the size actually granted. Asking for 4000x300 under limits of 800x600 to 1600x1200
        // gives 1600x600; with the corner at 100,100 the right edge becomes 1700 and the bottom
        // 700.
        clamp_client_size(width, height);
        m_rect.right = m_rect.left + width;
        m_rect.bottom = m_rect.top + height;
        deliver_moved_or_sized(m_rect.left, m_rect.top, width, height);
    }
    void set_aspect_ratio(float ratio) override { m_ratio = ratio; }
    void set_mouse_position(int32_t, int32_t) override { }
    void get_client_rect(gfx_screen_rect& out) override { out = m_rect; }
    gfx_framebuffer_attachment* get_swapchain() override { return nullptr; }
    bool is_active() override { return true; }
    uintptr_t get_native_handle() override { return 0x4200001; }
    int32_t aux_value() override { return 0; }

    // Every kind of event once.
    void simulate_all_events()
    {
        // The tests compare these 13 events literally, in this order and with these arguments.
        // Adding or moving one means changing the expected list and the count of 11 for the table
        // with gaps.
        deliver_mouse_down(1, 2, 0);
        deliver_mouse_up(1, 2, 1);
        deliver_mouse_move(3, 4);
        deliver_mouse_wheel(3, 4, -2);
        deliver_paint();
        deliver_moved_or_sized(10, 20, 300, 200);
        deliver_focus_lost();
        deliver_key_down('a', 65, 1);
        deliver_key_up('a', 65, 0);
        deliver_close_box();
        deliver_refit_to_monitor();
        deliver_activated();
        deliver_deactivated();
    }

    bool m_triple = false;
    float m_ratio = 0.0f;
    // Starts as 800x600 at 100,100 whatever limits the constructor was given; the sizing test
    // expects that corner in its event.
    gfx_screen_rect m_rect { 100, 100, 900, 700 };

private:
    int* m_destroyed;
};

// The owner's side: records every call with the user pointer it came with.
struct window_owner {
    std::vector<std::string> events;
    gfx_window_callbacks table;

    window_owner()
    {
        // The functions below capture nothing and find their owner through this pointer. A copied
        // window_owner would still record into the original, so the object must not be copied or
        // moved once built.
        table.user = this;
        table.on_mouse_down = [](void* u, int32_t x, int32_t y, int32_t b) {
            log(u, "down " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(b));
            return true;
        };
        table.on_mouse_up = [](void* u, int32_t, int32_t, int32_t b) {
            log(u, "up " + std::to_string(b));
            return false;
        };
        table.on_mouse_move
            = [](void* u, int32_t x, int32_t y) { log(u, "move " + std::to_string(x) + "," + std::to_string(y)); };
        table.on_mouse_wheel = [](void* u, int32_t, int32_t, int32_t axis, int32_t c) {
            log(u, "wheel " + std::to_string(axis) + " " + std::to_string(c));
        };
        table.on_paint = [](void* u) { log(u, "paint"); };
        table.on_moved_or_sized = [](void* u, int32_t x, int32_t y, int32_t w, int32_t h) {
            log(u,
                "sized " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x"
                    + std::to_string(h));
        };
        table.on_focus_lost = [](void* u) { log(u, "focus lost"); };
        table.on_key_down = [](void* u, uint32_t c, uint32_t k, uint32_t f) {
            log(u, "key down " + std::to_string(c) + " " + std::to_string(k) + " " + std::to_string(f));
        };
        table.on_key_up = [](void* u, uint32_t, uint32_t k, uint32_t) { log(u, "key up " + std::to_string(k)); };
        table.on_close_box = [](void* u) { log(u, "close"); };
        table.refit_to_monitor = [](void* u) { log(u, "refit"); };
        table.on_activated = [](void* u) { log(u, "activated"); };
        table.on_deactivated = [](void* u) { log(u, "deactivated"); };
    }

    static void log(void* user, std::string event)
    {
        // The cast is valid only because the constructor stored a window_owner as the user
        // pointer; nothing checks it.
        static_cast<window_owner*>(user)->events.push_back(std::move(event));
    }
};

}

TEST(gfx_window, events_reach_the_owner_only_between_attaching_and_detaching_its_callbacks)
{
    gfx_recording_device device;
    int destroyed = 0;
    gfx_object_handle<fake_window> window(new fake_window(&device, 800, 600, 0, 0, 1, &destroyed));
    window_owner owner;

    // With no table attached, each deliver call has to return without calling anything.
    window->simulate_all_events();
    EXPECT_TRUE(owner.events.empty());

    window->set_callbacks(&owner.table);
    window->simulate_all_events();
    // "wheel 0 -2" shows an axis of 0 although the simulated call passes none, so the base
    // supplies it. "key down 97" is the character code of 'a'.
    EXPECT_EQ(owner.events,
        (std::vector<std::string> { "down 1,2 0", "up 1", "move 3,4", "wheel 0 -2", "paint", "sized 10,20 300x200",
            "focus lost", "key down 97 65 1", "key up 65", "close", "refit", "activated", "deactivated" }));

    // A table with gaps: the missing entries are skipped.
    window_owner sparse;
    sparse.table.on_paint = nullptr;
    sparse.table.on_mouse_down = nullptr;
    window->set_callbacks(&sparse.table);
    window->simulate_all_events();
    // 13 events less the two removed entries, paint and mouse down.
    EXPECT_EQ(sparse.events.size(), 11u);

    // Both lists are emptied first, so anything found after detaching could only come from a table
    // that should no longer be called.
    owner.events.clear();
    sparse.events.clear();
    window->set_callbacks(nullptr);
    window->simulate_all_events();
    EXPECT_TRUE(owner.events.empty());
    EXPECT_TRUE(sparse.events.empty());

    window.reset(); // the last reference deletes the window at once
    EXPECT_EQ(destroyed, 1);
}

TEST(gfx_window, sizing_keeps_the_minimum_always_and_the_maximum_only_when_both_maxima_are_set)
{
    struct limits_case {
        const char* name;
        int32_t min_w, min_h, max_w, max_h;
        int32_t ask_w, ask_h;
        int32_t want_w, want_h;
    };
    // The maximum is applied before the minimum, so the minimum wins when they conflict: 500x500
    // with a maximum of 400x300 and a minimum of 800x600 still ends as 800x600. A 0 in either
    // maximum switches off both. In the last row the height INT32_MIN is raised to the minimum of
    // 0, while the width INT32_MAX stays as it is.
    const limits_case cases[] = {
        { "inside the limits", 800, 600, 1600, 1200, 1000, 700, 1000, 700 },
        { "below the minimum", 800, 600, 1600, 1200, 300, 200, 800, 600 },
        { "above the maximum", 800, 600, 1600, 1200, 4000, 3000, 1600, 1200 },
        { "no maximum", 800, 600, 0, 0, 4000, 3000, 4000, 3000 },
        { "only one maximum set means none", 800, 600, 1000, 0, 4000, 3000, 4000, 3000 },
        { "the other maximum alone", 800, 600, 0, 900, 4000, 3000, 4000, 3000 },
        { "a maximum below the minimum yields the minimum", 800, 600, 400, 300, 500, 500, 800, 600 },
        { "extreme requests", 0, 0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MAX, 0 },
    };
    gfx_recording_device device;
    int destroyed = 0;
    for (const limits_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window is built with all limits at 0, so the values tested can only have come from
        // set_size_limits.
        gfx_object_handle<fake_window> window(new fake_window(&device, 0, 0, 0, 0, 0, &destroyed));
        window->set_size_limits(c.min_w, c.min_h, c.max_w, c.max_h);
        EXPECT_EQ(window->max_width(), c.max_w);
        // clamp_client_size writes its result into its arguments, so it works on copies and leaves
        // the constant case untouched.
        int32_t width = c.ask_w;
        int32_t height = c.ask_h;
        window->clamp_client_size(width, height);
        EXPECT_EQ(width, c.want_w);
        EXPECT_EQ(height, c.want_h);
    }

    // A native window sizes through the same rule and tells its owner the size it ended with.
    gfx_object_handle<fake_window> window(new fake_window(&device, 800, 600, 1600, 1200, 1, &destroyed));
    window_owner owner;
    window->set_callbacks(&owner.table);
    window->set_size(4000, 300);
    EXPECT_EQ(owner.events, (std::vector<std::string> { "sized 100,100 1600x600" }));
    // owner is declared after window and is therefore destroyed first. Detaching here leaves the
    // window with no table that refers to a dead owner.
    window->set_callbacks(nullptr);
}

TEST(gfx_window, a_new_window_has_its_constructor_values_no_callbacks_and_the_base_defaults)
{
    gfx_recording_device device;
    int destroyed = 0;
    // The mode is passed as the plain number 2, which the test expects to equal mode_borderless;
    // the last check likewise ties mode_framed_resizable to 1. These pin the numeric values, so
    // renumbering the modes fails here.
    gfx_object_handle<fake_window> window(new fake_window(&device, 640, 480, 1920, 1080, 2, &destroyed));
    EXPECT_EQ(window->device(), &device);
    EXPECT_EQ(window->mode(), gfx_window::mode_borderless);
    EXPECT_EQ(window->min_width(), 640);
    EXPECT_EQ(window->min_height(), 480);
    EXPECT_EQ(window->max_width(), 1920);
    EXPECT_EQ(window->max_height(), 1080);
    EXPECT_EQ(window->callbacks(), nullptr);
    // The handle holds the only reference, which is why resetting it in the first test deletes the
    // window at once.
    EXPECT_EQ(window->reference_count(), 1u);
    EXPECT_TRUE(window->name().empty());
    EXPECT_FALSE(window->query_flag());
    // No check follows because the base's notify has no visible result here; the test only needs
    // the call to return.
    window->notify();
    window->set_window_mode(gfx_window::mode_framed_resizable);
    EXPECT_EQ(window->mode(), 1);
}
