// The device's window over a display window on a private X server: the window system's events reach the owner's
// callback table through the pump (keys with their codes, the mouse with signed positions, focus, sizes, the
// close box), nothing reaches an owner before it attaches or after it detaches or while a system message box is
// open, no press while its input is blocked, and the aspect ratio is kept when something else resizes the
// window. No device is needed: the swapchain parts are left out.
#include "core/gfx/Vulkan/gfx_vk_window.h"
#include "core/gfx/gfx_fatal.h"
#include "core/thread/runtime_state.h"
#include "platform/display/event_pump.h"
#include "platform/display/native_window.h"
#include "platform/display/tests/test_display_session.h"
#include "platform/display/x11_connection.h"
#include "tools/testing/wait_for.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// After gtest, so that Xlib's macros stay out of its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// The device's window adds the swapchain; the native part is all these tests need.
class bare_window : public gfx_vk_native_window {
public:
    using gfx_vk_native_window::gfx_vk_native_window;
    void set_triple_buffering(bool) override { }
    gfx_framebuffer_attachment* get_swapchain() override { return nullptr; }
};

// The owner: writes every callback it gets as one line of text.
struct recording_owner {
    std::vector<std::string> calls;

    static recording_owner& of(void* user) { return *static_cast<recording_owner*>(user); }
    void add(std::string line) { calls.push_back(std::move(line)); }

    gfx_window_callbacks table()
    {
        gfx_window_callbacks t;
        t.user = this;
        t.on_mouse_down = [](void* u, int32_t x, int32_t y, int32_t b) {
            of(u).add("down " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(b));
            return true;
        };
        t.on_mouse_up = [](void* u, int32_t x, int32_t y, int32_t b) {
            of(u).add("up " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(b));
            return true;
        };
        t.on_mouse_move
            = [](void* u, int32_t x, int32_t y) { of(u).add("move " + std::to_string(x) + " " + std::to_string(y)); };
        t.on_mouse_wheel = [](void* u, int32_t x, int32_t y, int32_t axis, int32_t clicks) {
            of(u).add("wheel " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(axis) + " "
                + std::to_string(clicks));
        };
        t.on_moved_or_sized = [](void* u, int32_t x, int32_t y, int32_t w, int32_t h) {
            of(u).add("sized " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " "
                + std::to_string(h));
        };
        t.on_focus_lost = [](void* u) { of(u).add("focus lost"); };
        t.on_key_down = [](void* u, uint32_t c, uint32_t k, uint32_t f) {
            of(u).add("key down " + std::to_string(c) + " " + std::to_string(k) + " " + std::to_string(f));
        };
        t.on_key_up = [](void* u, uint32_t c, uint32_t k, uint32_t f) {
            of(u).add("key up " + std::to_string(c) + " " + std::to_string(k) + " " + std::to_string(f));
        };
        t.on_close_box = [](void* u) { of(u).add("close box"); };
        t.on_activated = [](void* u) { of(u).add("activated"); };
        t.on_deactivated = [](void* u) { of(u).add("deactivated"); };
        return t;
    }

    bool has(const std::string& line) const
    {
        for (const std::string& c : calls)
            if (c == line)
                return true;
        return false;
    }
    // The calls that are input, in order (paint and size reports come whenever the server likes).
    std::vector<std::string> input() const
    {
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.rfind("key", 0) == 0 || c.rfind("down", 0) == 0 || c.rfind("up", 0) == 0 || c.rfind("move", 0) == 0
                || c.rfind("wheel", 0) == 0)
                out.push_back(c);
        return out;
    }
};

constexpr int k_left = 60;
constexpr int k_top = 40;

class gfx_vk_native_window_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests play every key event themselves.
        ASSERT_NO_FATAL_FAILURE(m_display.open(test_display_session::key_repeat::off));
        m_peer = m_display.peer();
    }

    void TearDown() override
    {
        m_window.reset();
        m_display.close();
        m_peer = nullptr;
    }

    void open_window(int32_t width, int32_t height)
    {
        display_window_params params;
        params.x = k_left;
        params.y = k_top;
        params.width = width;
        params.height = height;
        params.min_width = 100;
        params.min_height = 100;
        params.mode = gfx_window::mode_framed_resizable;
        params.title = "Window test";
        std::unique_ptr<display_native_window> native = display_native_window::create(params);
        ASSERT_NE(native, nullptr);
        const uint64_t id = native->id();
        m_window = gfx_object_handle<bare_window>(new bare_window(nullptr, 100, 100, 0, 0, 1, std::move(native)));
        ASSERT_EQ(display_native_window::find(id), m_window->native_window());
        ASSERT_EQ(m_window->get_native_handle(), id);
    }

    // Pumps as the main loop does until the condition holds.
    bool pump_until(const std::function<bool()>& condition)
    {
        return wait_for([&] {
            display_pump(0);
            return condition();
        });
    }

    Window xid() const { return static_cast<Window>(m_window->get_native_handle()); }
    // What a window manager sends when the user presses the window's close box.
    void send_close_request()
    {
        XEvent request {};
        request.xclient.type = ClientMessage;
        request.xclient.window = xid();
        request.xclient.message_type = XInternAtom(m_peer, "WM_PROTOCOLS", False);
        request.xclient.format = 32;
        request.xclient.data.l[0] = static_cast<long>(XInternAtom(m_peer, "WM_DELETE_WINDOW", False));
        XSendEvent(m_peer, xid(), False, NoEventMask, &request);
    }

    void focus(Window window)
    {
        XSetInputFocus(m_peer, window, RevertToParent, CurrentTime);
        XSync(m_peer, False);
    }

    void key(KeySym symbol, bool press)
    {
        XTestFakeKeyEvent(m_peer, XKeysymToKeycode(m_peer, symbol), press ? True : False, CurrentTime);
    }

    test_display_session m_display;
    Display* m_peer = nullptr;
    gfx_object_handle<bare_window> m_window;
    recording_owner m_owner;
};

} // namespace

TEST_F(gfx_vk_native_window_test, events_reach_the_owner_only_while_it_is_attached)
{
    ASSERT_NO_FATAL_FAILURE(open_window(400, 300));
    const gfx_window_callbacks table = m_owner.table();
    ASSERT_TRUE(pump_until([&] {
        gfx_screen_rect r;
        m_window->get_client_rect(r);
        return r.right - r.left == 400;
    }));

    // Not attached yet: the press goes nowhere.
    focus(xid());
    key(XK_x, true);
    key(XK_x, false);
    XSync(m_peer, False);
    display_pump(0);
    display_sync();
    display_pump(0);
    EXPECT_TRUE(m_owner.calls.empty());

    m_window->set_callbacks(&table);
    // Focus moves away and back: the owner hears it, the lost focus before the deactivation.
    focus(DefaultRootWindow(m_peer));
    focus(xid());
    ASSERT_TRUE(pump_until([&] { return m_owner.has("activated"); }));
    EXPECT_TRUE(m_window->is_active());
    const std::vector<std::string> focus_calls = m_owner.calls;
    ASSERT_GE(focus_calls.size(), 3u);
    EXPECT_EQ(focus_calls[focus_calls.size() - 3], "focus lost");
    EXPECT_EQ(focus_calls[focus_calls.size() - 2], "deactivated");
    EXPECT_EQ(focus_calls.back(), "activated");

    key(XK_Shift_L, true);
    key(XK_a, true);
    key(XK_Shift_L, false);
    key(XK_a, false);
    XTestFakeMotionEvent(m_peer, 0, k_left + 30, k_top + 40, CurrentTime);
    XTestFakeButtonEvent(m_peer, 1, True, CurrentTime);
    XTestFakeMotionEvent(m_peer, 0, k_left - 20, k_top + 10, CurrentTime); // past the left edge
    XTestFakeButtonEvent(m_peer, 1, False, CurrentTime);
    XTestFakeMotionEvent(m_peer, 0, k_left + 5, k_top + 6, CurrentTime);
    XTestFakeButtonEvent(m_peer, 5, True, CurrentTime);
    XTestFakeButtonEvent(m_peer, 5, False, CurrentTime);
    XSync(m_peer, False);
    const std::vector<std::string> want {
        "key down 65 65 9", // the press of Shift alone sent nothing
        "key up 65 65 16", // Shift was let go first; the release keeps the press's character
        "move 30 40", "down 30 40 0", "move -20 10", "up -20 10 0", "move 5 6",
        "wheel 5 6 0 -1", // a notch backward
    };
    ASSERT_TRUE(pump_until([&] { return m_owner.input().size() >= want.size(); }));
    EXPECT_EQ(m_owner.input(), want);

    // A system message box takes all input while it is open.
    m_owner.calls.clear();
    gfx_message_box_begin();
    key(XK_b, true);
    key(XK_b, false);
    XSync(m_peer, False);
    display_pump(0);
    display_sync();
    display_pump(0);
    gfx_message_box_end();
    EXPECT_TRUE(m_owner.input().empty());

    // Detached: nothing more.
    m_window->set_callbacks(nullptr);
    key(XK_c, true);
    key(XK_c, false);
    XSync(m_peer, False);
    display_pump(0);
    display_sync();
    display_pump(0);
    EXPECT_TRUE(m_owner.input().empty());
}

TEST_F(gfx_vk_native_window_test, placing_and_sizing_report_the_client_area_on_the_screen)
{
    ASSERT_NO_FATAL_FAILURE(open_window(400, 300));
    const gfx_window_callbacks table = m_owner.table();
    m_window->set_callbacks(&table);

    m_window->set_client_rect(gfx_screen_rect { 120, 90, 120 + 640, 90 + 480 });
    ASSERT_TRUE(pump_until([&] { return m_owner.has("sized 120 90 640 480"); }));
    gfx_screen_rect rect;
    m_window->get_client_rect(rect);
    EXPECT_EQ(rect.left, 120);
    EXPECT_EQ(rect.top, 90);
    EXPECT_EQ(rect.right, 760);
    EXPECT_EQ(rect.bottom, 570);

    m_window->set_size(300, 200); // at the screen's origin
    ASSERT_TRUE(pump_until([&] { return m_owner.has("sized 0 0 300 200"); }));

    // The limits go to the window manager, which applies them while the user drags: the minimum always, the
    // maximum only when both values are above 0, and a fixed-size window's own size as both.
    XSizeHints hints {};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(m_peer, xid(), &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_FALSE(hints.flags & PMaxSize);
    EXPECT_EQ(hints.min_width, 100);
    m_window->set_size_limits(200, 150, 1000, 0);
    display_sync();
    ASSERT_TRUE(XGetWMNormalHints(m_peer, xid(), &hints, &supplied));
    EXPECT_EQ(hints.min_height, 150);
    EXPECT_FALSE(hints.flags & PMaxSize);
    m_window->set_size_limits(200, 150, 1000, 800);
    display_sync();
    EXPECT_EQ(m_window->min_width(), 200);
    EXPECT_EQ(m_window->max_height(), 800);
    ASSERT_TRUE(XGetWMNormalHints(m_peer, xid(), &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMaxSize);
    EXPECT_EQ(hints.min_width, 200);
    EXPECT_EQ(hints.max_width, 1000);
    m_window->set_window_mode(gfx_window::mode_framed_fixed);
    EXPECT_EQ(m_window->mode(), gfx_window::mode_framed_fixed);
    display_sync();
    ASSERT_TRUE(XGetWMNormalHints(m_peer, xid(), &hints, &supplied));
    EXPECT_EQ(hints.min_width, 300);
    EXPECT_EQ(hints.max_width, 300);
    EXPECT_EQ(hints.max_height, 200);

    // Borderless: the window manager is asked to draw no frame.
    m_window->set_window_mode(gfx_window::mode_borderless);
    display_sync();
    const Atom motif = XInternAtom(m_peer, "_MOTIF_WM_HINTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(
        XGetWindowProperty(m_peer, xid(), motif, 0, 5, False, motif, &type, &format, &count, &after, &data), Success);
    ASSERT_EQ(count, 5u);
    const auto* values = reinterpret_cast<const long*>(data);
    EXPECT_EQ(values[0], 2); // decorations given
    EXPECT_EQ(values[2], 0); // none
    XFree(data);

    m_window->set_mouse_position(25, 35);
    display_sync();
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    ASSERT_TRUE(XQueryPointer(m_peer, xid(), &root, &child, &root_x, &root_y, &x, &y, &mask));
    EXPECT_EQ(x, 25);
    EXPECT_EQ(y, 35);
}

TEST_F(gfx_vk_native_window_test, another_program_resizing_past_the_aspect_ratio_is_brought_back)
{
    ASSERT_NO_FATAL_FAILURE(open_window(400, 200));
    const gfx_window_callbacks table = m_owner.table();
    m_window->set_callbacks(&table);
    m_window->set_aspect_ratio(2.0f);

    // The bottom-right corner dragged to 800 x 300: the width falls short of nothing, so the height follows it.
    XResizeWindow(m_peer, xid(), 800, 300);
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until([&] { return m_owner.has("sized 60 40 800 400"); }));
    gfx_screen_rect rect;
    m_window->get_client_rect(rect);
    EXPECT_EQ(rect.right - rect.left, 800);
    EXPECT_EQ(rect.bottom - rect.top, 400);

    // A size the program asks for itself is its own business.
    m_window->set_size(500, 500);
    ASSERT_TRUE(pump_until([&] { return m_owner.has("sized 0 0 500 500"); }));
    display_sync();
    display_pump(0);
    m_window->get_client_rect(rect);
    EXPECT_EQ(rect.right - rect.left, 500);
    EXPECT_EQ(rect.bottom - rect.top, 500);
}

// A window another window of the program is modal to takes no presses, pointer moves, wheel or close requests;
// releases still arrive (nothing pressed before stays held), and so do sizes. Blocks nest; once the last one is
// gone the window takes input again.
TEST_F(gfx_vk_native_window_test, a_blocked_window_takes_no_presses_and_takes_them_again_once_unblocked)
{
    ASSERT_NO_FATAL_FAILURE(open_window(300, 200));
    const gfx_window_callbacks table = m_owner.table();
    m_window->set_callbacks(&table);
    focus(xid());
    ASSERT_TRUE(pump_until([&] { return m_owner.has("activated"); }));
    auto close_request = [&] { send_close_request(); };
    // Keys, a click and a notch of the wheel inside the window and its close box, then a size of the program's
    // own: its report comes after everything played before it.
    auto play_input = [&](int width) {
        gfx_screen_rect rect;
        m_window->get_client_rect(rect);
        key(XK_b, true);
        key(XK_b, false);
        XTestFakeMotionEvent(m_peer, 0, rect.left + 30, rect.top + 40, CurrentTime);
        XTestFakeButtonEvent(m_peer, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_peer, 1, False, CurrentTime);
        XTestFakeButtonEvent(m_peer, 4, True, CurrentTime);
        XTestFakeButtonEvent(m_peer, 4, False, CurrentTime);
        close_request();
        XSync(m_peer, False);
        m_window->set_size(width, 200);
        return pump_until([&] { return m_owner.has("sized 0 0 " + std::to_string(width) + " 200"); });
    };

    m_window->block_input();
    m_window->block_input();
    m_window->unblock_input(); // one block is still held
    EXPECT_TRUE(m_window->input_blocked());
    m_owner.calls.clear();
    ASSERT_TRUE(play_input(320));
    EXPECT_EQ(m_owner.input(), (std::vector<std::string> { "key up 98 66 16", "up 30 40 0" }));
    EXPECT_FALSE(m_owner.has("close box"));

    m_window->unblock_input();
    EXPECT_FALSE(m_window->input_blocked());
    m_window->unblock_input(); // more unblocks than blocks change nothing
    EXPECT_FALSE(m_window->input_blocked());
    m_owner.calls.clear();
    ASSERT_TRUE(play_input(340));
    const std::vector<std::string> want { "key down 98 66 8", "key up 98 66 16", "move 30 40", "down 30 40 0",
        "up 30 40 0", "wheel 30 40 0 1" };
    EXPECT_EQ(m_owner.input(), want);
    EXPECT_TRUE(m_owner.has("close box"));
}

// A quitting program ignores size reports: the quit ends with the case.
TEST_F(gfx_vk_native_window_test, the_close_box_asks_the_owner_and_without_one_ends_the_program)
{
    const app_scoped_runtime_flags runtime_flags;
    ASSERT_NO_FATAL_FAILURE(open_window(300, 200));
    const gfx_window_callbacks table = m_owner.table();
    m_window->set_callbacks(&table);
    auto close_request = [&] {
        send_close_request();
        XSync(m_peer, False);
    };
    close_request();
    ASSERT_TRUE(pump_until([&] { return m_owner.has("close box"); }));
    EXPECT_FALSE(app_quit_requested());

    m_window->set_callbacks(nullptr);
    close_request();
    ASSERT_TRUE(pump_until([&] { return app_quit_requested(); }));

    // Quitting: moves and sizes are no longer passed on.
    m_owner.calls.clear();
    m_window->set_callbacks(&table);
    m_window->set_size(320, 240);
    display_sync();
    display_pump(0);
    for (const std::string& call : m_owner.calls)
        EXPECT_NE(call.rfind("sized", 0), 0u) << call;
}
