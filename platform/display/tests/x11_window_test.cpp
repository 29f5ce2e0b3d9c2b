// The display layer against a real X server of the test's own: a window opens, takes key and mouse input that
// XTest plays into the server (in order, with the codes the key bindings expect), resizes, asks to close, serves
// and reads the clipboard, shows cursors made from pixels and reports the modifier keys. DISPLAY is never read:
// each test reaches its own server by name. The native window's aspect rule is checked without a display.
#include "platform/display/clipboard.h"
#include "platform/display/cursors.h"
#include "platform/display/event_pump.h"
#include "platform/display/native_window.h"
#include "platform/display/x11_connection.h"
#include "platform/display/x11_key_state.h"
#include "platform/display/x11_window.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

// After gtest, so that Xlib's macros stay out of its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

namespace {

constexpr int k_left = 100;
constexpr int k_top = 80;
constexpr int k_width = 320;
constexpr int k_height = 240;

// A clipboard owner's answer to a request: the text is in property, or 0 when the owner refuses the target.
void send_selection_notify(Display* display, const XSelectionRequestEvent& request, Atom property)
{
    XEvent notify {};
    notify.xselection.type = SelectionNotify;
    notify.xselection.requestor = request.requestor;
    notify.xselection.selection = request.selection;
    notify.xselection.target = request.target;
    notify.xselection.property = property;
    notify.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &notify);
}

// The test's own client of the server: it plays the user (XTest) and the other programs.
class x11_display_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_xvfb.running()) << m_xvfb.error();
        m_peer = XOpenDisplay(m_xvfb.name().c_str());
        ASSERT_NE(m_peer, nullptr);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        ASSERT_TRUE(XTestQueryExtension(m_peer, &event_base, &error_base, &major, &minor));
        // A key held across a busy moment must not start repeating by itself: the tests play the repeats.
        XAutoRepeatOff(m_peer);
        XSync(m_peer, False);
    }

    void TearDown() override
    {
        (void)display_set_event_sink({});
        display_close();
        if (m_peer)
            XCloseDisplay(m_peer);
    }

    void open_with_window(int mode = 1)
    {
        ASSERT_TRUE(display_open(m_xvfb.name().c_str()));
        (void)display_set_event_sink([this](const display_event& event) { m_events.push_back(event); });
        display_window_params params;
        params.x = k_left;
        params.y = k_top;
        params.width = k_width;
        params.height = k_height;
        params.mode = mode;
        params.title = "Test window";
        m_window = display_window_create(params);
        ASSERT_NE(m_window, 0u);
        ASSERT_TRUE(pump_until([&] { return display_window_is_viewable(m_window); }));
    }

    bool pump_until(const std::function<bool()>& condition)
    {
        return wait_for([&] {
            (void)display_pump(0);
            return condition();
        });
    }

    bool pump_until_count(display_event_kind kind, size_t count)
    {
        return pump_until([&] { return count_of(kind) >= count; });
    }

    // The peer program pastes our clipboard as the given target, the pump answering: the reply's type and bytes.
    void peer_paste(Atom target, Atom& type, std::string& text)
    {
        const Atom clipboard = XInternAtom(m_peer, "CLIPBOARD", False);
        const Atom property = XInternAtom(m_peer, "PEER_PASTE", False);
        const Window peer_window = XCreateSimpleWindow(m_peer, DefaultRootWindow(m_peer), 0, 0, 1, 1, 0, 0, 0);
        XConvertSelection(m_peer, clipboard, target, property, peer_window, CurrentTime);
        XSync(m_peer, False);
        XEvent reply {};
        ASSERT_TRUE(pump_until([&] { return XCheckTypedWindowEvent(m_peer, peer_window, SelectionNotify, &reply); }));
        ASSERT_EQ(reply.xselection.property, property);
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ASSERT_EQ(XGetWindowProperty(m_peer, peer_window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                      &count, &after, &data),
            Success);
        text.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
        XDestroyWindow(m_peer, peer_window);
    }

    size_t count_of(display_event_kind kind) const
    {
        size_t n = 0;
        for (const display_event& event : m_events)
            n += event.kind == kind ? 1 : 0;
        return n;
    }

    display_event last_size() const
    {
        for (auto e = m_events.rbegin(); e != m_events.rend(); ++e)
            if (e->kind == display_event_kind::moved_or_sized)
                return *e;
        return {};
    }

    std::vector<display_event> input_events() const
    {
        std::vector<display_event> out;
        for (const display_event& event : m_events) {
            switch (event.kind) {
            case display_event_kind::key_down:
            case display_event_kind::key_up:
            case display_event_kind::mouse_move:
            case display_event_kind::mouse_down:
            case display_event_kind::mouse_up:
            case display_event_kind::mouse_wheel:
                out.push_back(event);
                break;
            default:
                break;
            }
        }
        return out;
    }

    void focus_window()
    {
        XSetInputFocus(m_peer, static_cast<Window>(m_window), RevertToParent, CurrentTime);
        XSync(m_peer, False);
        ASSERT_TRUE(pump_until_count(display_event_kind::activated, 1));
    }

    void key(KeySym symbol, bool press)
    {
        XTestFakeKeyEvent(m_peer, XKeysymToKeycode(m_peer, symbol), press ? True : False, CurrentTime);
    }

    // XTest drops a second press of a held key, so the keyboard's repeat comes as the press the server would
    // send, addressed to the window.
    void repeat_press(KeySym symbol)
    {
        XEvent event {};
        event.xkey.type = KeyPress;
        event.xkey.window = static_cast<Window>(m_window);
        event.xkey.root = DefaultRootWindow(m_peer);
        event.xkey.keycode = XKeysymToKeycode(m_peer, symbol);
        event.xkey.same_screen = True;
        event.xkey.time = CurrentTime;
        XSendEvent(m_peer, static_cast<Window>(m_window), False, KeyPressMask, &event);
    }

    void pointer_to(int x, int y) { XTestFakeMotionEvent(m_peer, 0, x, y, CurrentTime); }
    void button(unsigned number, bool press) { XTestFakeButtonEvent(m_peer, number, press ? True : False, 0); }

    xvfb_display m_xvfb;
    Display* m_peer = nullptr;
    uint64_t m_window = 0;
    std::vector<display_event> m_events;
};

struct want_event {
    display_event_kind kind;
    int32_t a; // character or x
    int32_t b; // key or y
    int32_t c; // flags, button or wheel
};

std::string describe(const display_event& e)
{
    return std::to_string(static_cast<int>(e.kind)) + " ch=" + std::to_string(e.character)
        + " key=" + std::to_string(e.key) + " flags=" + std::to_string(e.key_flags) + " x=" + std::to_string(e.x)
        + " y=" + std::to_string(e.y) + " button=" + std::to_string(e.button) + " wheel=" + std::to_string(e.wheel);
}

void expect_events(const std::vector<display_event>& got, const std::vector<want_event>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i) + ": " + describe(got[i]));
        const display_event& e = got[i];
        const want_event& w = want[i];
        ASSERT_EQ(e.kind, w.kind);
        switch (w.kind) {
        case display_event_kind::key_down:
        case display_event_kind::key_up:
            EXPECT_EQ(e.character, w.a);
            EXPECT_EQ(e.key, w.b);
            EXPECT_EQ(e.key_flags, static_cast<uint32_t>(w.c));
            break;
        case display_event_kind::mouse_wheel:
            EXPECT_EQ(e.x, w.a);
            EXPECT_EQ(e.y, w.b);
            EXPECT_EQ(e.wheel, w.c);
            break;
        default:
            EXPECT_EQ(e.x, w.a);
            EXPECT_EQ(e.y, w.b);
            if (w.kind != display_event_kind::mouse_move) {
                EXPECT_EQ(e.button, w.c);
            }
            break;
        }
    }
}

} // namespace

TEST_F(x11_display_test, keys_arrive_in_order_with_their_codes_characters_and_flags)
{
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    ASSERT_NO_FATAL_FAILURE(focus_window());
    m_events.clear();

    key(XK_a, true);
    repeat_press(XK_a); // held: the keyboard repeats the press
    key(XK_a, false);
    key(XK_Shift_L, true); // alone: nothing
    key(XK_a, true);
    key(XK_a, false);
    key(XK_Shift_L, false);
    key(XK_Left, true);
    key(XK_Left, false);
    key(XK_equal, true);
    key(XK_equal, false);
    XSync(m_peer, False);

    using enum display_event_kind;
    const std::vector<want_event> want {
        { key_down, 'a', 65, 8 },
        { key_down, 'a', 65, 0 },
        { key_up, 'a', 65, 16 },
        { key_down, 'A', 65, 9 },
        { key_up, 'A', 65, 17 },
        { key_down, 28, 37, 8 },
        { key_up, 28, 37, 16 },
        { key_down, '=', 176, 8 },
        { key_up, '=', 176, 16 },
    };
    ASSERT_TRUE(pump_until([&] { return input_events().size() >= want.size(); }));
    expect_events(input_events(), want);
}

// A German user's dead keys, on the keyboard layout the server switches to while the window is open: the window
// gets the composed character once, with the key that completes it; a dead key that combines with nothing comes out
// as its own mark before the next key's character, in an event of its own with no key code; Escape cancels.
TEST_F(x11_display_test, dead_keys_compose_before_the_window_gets_the_characters)
{
    scoped_env env;
    env.set("LC_ALL", "de_DE.UTF-8");
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    ASSERT_NO_FATAL_FAILURE(focus_window());

    const std::string layout = "setxkbmap -display " + m_xvfb.name() + " de";
    ASSERT_EQ(std::system(layout.c_str()), 0) << layout;
    // The keys of the new keymap, asked on a connection opened after the change.
    Display* fresh = XOpenDisplay(m_xvfb.name().c_str());
    ASSERT_NE(fresh, nullptr);
    const KeyCode acute = XKeysymToKeycode(fresh, XK_dead_acute);
    const KeyCode circumflex = XKeysymToKeycode(fresh, XK_dead_circumflex);
    const KeyCode e = XKeysymToKeycode(fresh, XK_e);
    const KeyCode x = XKeysymToKeycode(fresh, XK_x);
    const KeyCode a = XKeysymToKeycode(fresh, XK_a);
    const KeyCode z = XKeysymToKeycode(fresh, XK_z);
    const KeyCode space = XKeysymToKeycode(fresh, XK_space);
    const KeyCode escape = XKeysymToKeycode(fresh, XK_Escape);
    XCloseDisplay(fresh);
    ASSERT_TRUE(acute && circumflex) << "the German keymap has no dead keys";
    m_events.clear();

    auto tap = [&](KeyCode code) {
        XTestFakeKeyEvent(m_peer, code, True, CurrentTime);
        XTestFakeKeyEvent(m_peer, code, False, CurrentTime);
    };
    for (const KeyCode code : { acute, e, acute, space, acute, x, circumflex, a, circumflex, escape, z })
        tap(code);
    XSync(m_peer, False);

    using enum display_event_kind;
    const std::vector<want_event> want {
        // The dead keys get the spare codes (no character of the table), first come first served.
        { key_down, 0, 1, 8 },
        { key_up, 0, 1, 16 },
        { key_down, 0xE9, 69, 8 }, // é
        { key_up, 'e', 69, 16 },
        { key_down, 0, 1, 8 },
        { key_up, 0, 1, 16 },
        { key_down, 0xB4, 32, 8 }, // the acute accent alone
        { key_up, ' ', 32, 16 },
        { key_down, 0, 1, 8 },
        { key_up, 0, 1, 16 },
        { key_down, 0xB4, 0, 8 },
        { key_down, 'x', 88, 8 },
        { key_up, 'x', 88, 16 },
        { key_down, 0, 2, 8 },
        { key_up, 0, 2, 16 },
        { key_down, 0xE2, 65, 8 }, // â
        { key_up, 'a', 65, 16 },
        { key_down, 0, 2, 8 },
        { key_up, 0, 2, 16 },
        { key_down, 27, 27, 8 },
        { key_up, 27, 27, 16 },
        { key_down, 'z', 90, 8 },
        { key_up, 'z', 90, 16 },
    };
    // Up to the release of z, the last key played.
    ASSERT_TRUE(pump_until([&] {
        const std::vector<display_event> got = input_events();
        return !got.empty() && got.back().kind == key_up && got.back().key == 90;
    }));
    expect_events(input_events(), want);
}

TEST_F(x11_display_test, the_mouse_reports_signed_positions_while_a_drag_leaves_the_window)
{
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    pointer_to(k_left + 10, k_top + 20);
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until_count(display_event_kind::mouse_move, 1));
    m_events.clear();

    button(1, true);
    // Past the window's left edge and above its top while the button holds the pointer.
    pointer_to(k_left - 30, k_top - 7);
    button(1, false);
    pointer_to(k_left + 40, k_top + 50);
    button(3, true);
    button(3, false);
    button(4, true); // the wheel forward, one notch
    button(4, false);
    button(5, true);
    button(5, false);
    XSync(m_peer, False);

    using enum display_event_kind;
    const std::vector<want_event> want {
        { mouse_down, 10, 20, 0 },
        { mouse_move, -30, -7, 0 },
        { mouse_up, -30, -7, 0 },
        { mouse_move, 40, 50, 0 },
        { mouse_down, 40, 50, 1 },
        { mouse_up, 40, 50, 1 },
        { mouse_wheel, 40, 50, 1 },
        { mouse_wheel, 40, 50, -1 },
    };
    ASSERT_TRUE(pump_until([&] { return input_events().size() >= want.size(); }));
    expect_events(input_events(), want);
}

// The frames' pause waits for the user: a click or a key ends it, whether it came before the wait or during it,
// and stays queued for the pump; pointer motion alone does not end it. (A wait that ignored the display would
// run out its whole minute and answer false.)
TEST_F(x11_display_test, the_wait_for_input_ends_on_a_button_or_key_and_leaves_it_to_the_pump)
{
    constexpr int k_minute_ms = 60'000;
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    ASSERT_NO_FATAL_FAILURE(focus_window());
    pointer_to(k_left + 10, k_top + 20);
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until_count(display_event_kind::mouse_move, 1));
    m_events.clear();

    pointer_to(k_left + 30, k_top + 40);
    XSync(m_peer, False);
    EXPECT_FALSE(display_wait_for_input(50)) << "a motion alone";
    EXPECT_TRUE(m_events.empty());

    const uint64_t taken = display_input_taken();
    button(1, true);
    XSync(m_peer, False);
    EXPECT_TRUE(display_wait_for_input(k_minute_ms)) << "a press queued before the wait";
    EXPECT_TRUE(m_events.empty()) << "the wait takes nothing";
    EXPECT_EQ(display_input_taken(), taken);
    ASSERT_TRUE(pump_until_count(display_event_kind::mouse_down, 1));
    EXPECT_EQ(count_of(display_event_kind::mouse_move), 1u) << "the motion is the pump's as well";
    EXPECT_EQ(display_input_taken(), taken + 1);

    // Input that arrives while the wait runs: the server plays the peer's events 20 ms late (XTest's delay), and
    // the peer does not wait for them.
    XTestFakeButtonEvent(m_peer, 1, False, 20);
    XFlush(m_peer);
    EXPECT_TRUE(display_wait_for_input(k_minute_ms)) << "a release during the wait";
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until_count(display_event_kind::mouse_up, 1));
    XTestFakeKeyEvent(m_peer, XKeysymToKeycode(m_peer, XK_a), True, 20);
    XTestFakeKeyEvent(m_peer, XKeysymToKeycode(m_peer, XK_a), False, CurrentTime);
    XFlush(m_peer);
    EXPECT_TRUE(display_wait_for_input(k_minute_ms)) << "a key during the wait";
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until_count(display_event_kind::key_up, 1));
    EXPECT_EQ(count_of(display_event_kind::key_down), 1u);
    EXPECT_EQ(display_input_taken(), taken + 4);
}

TEST_F(x11_display_test, resizing_reports_the_client_area_and_close_asks_the_owner)
{
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    int left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(display_window_get_client_rect(m_window, &left, &top, &right, &bottom));
    EXPECT_EQ(left, k_left);
    EXPECT_EQ(top, k_top);
    EXPECT_EQ(right - left, k_width);
    EXPECT_EQ(bottom - top, k_height);

    m_events.clear();
    display_window_set_client_rect(m_window, 50, 60, 50 + 640, 60 + 360);
    ASSERT_TRUE(pump_until([&] { return last_size().width == 640; }));
    const display_event sized = last_size();
    EXPECT_EQ(sized.window, m_window);
    EXPECT_EQ(sized.x, 50);
    EXPECT_EQ(sized.y, 60);
    EXPECT_EQ(sized.height, 360);
    ASSERT_TRUE(display_window_get_client_rect(m_window, &left, &top, &right, &bottom));
    EXPECT_EQ(right - left, 640);
    EXPECT_EQ(bottom - top, 360);

    // Another program (the window manager) resizes it: the report follows.
    XResizeWindow(m_peer, static_cast<Window>(m_window), 500, 300);
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until([&] { return last_size().width == 500 && last_size().height == 300; }));

    // The window manager's close button sends the delete request of the window protocols.
    XEvent request {};
    request.xclient.type = ClientMessage;
    request.xclient.window = static_cast<Window>(m_window);
    request.xclient.message_type = XInternAtom(m_peer, "WM_PROTOCOLS", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(XInternAtom(m_peer, "WM_DELETE_WINDOW", False));
    request.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_peer, static_cast<Window>(m_window), False, NoEventMask, &request);
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until_count(display_event_kind::close_box, 1));
    EXPECT_EQ(m_events.back().window, m_window);

    display_window_destroy(m_window);
    EXPECT_FALSE(display_window_exists(m_window));
    EXPECT_FALSE(display_window_get_client_rect(m_window, &left, &top, &right, &bottom));
}

// Each frame asks for the client area. Once the server has told it, the answer costs no request (a round trip
// waits for the server to finish drawing the frame before); what the server says later follows.
TEST_F(x11_display_test, the_client_area_is_the_servers_last_word_and_asking_for_it_sends_no_request)
{
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    Display* ours = static_cast<Display*>(display_window_handle_of(m_window).display);
    ASSERT_NE(ours, nullptr);
    struct area {
        int left = 0, top = 0, right = 0, bottom = 0;
        bool operator==(const area&) const = default;
    };
    const auto client_area = [&] {
        area a;
        EXPECT_TRUE(display_window_get_client_rect(m_window, &a.left, &a.top, &a.right, &a.bottom));
        return a;
    };
    const auto answered_without_a_request = [&](const area& expected) {
        const unsigned long next = XNextRequest(ours);
        EXPECT_EQ(client_area(), expected);
        EXPECT_EQ(XNextRequest(ours), next) << "the answer sent a request";
    };
    (void)client_area();
    answered_without_a_request({ k_left, k_top, k_left + k_width, k_top + k_height });

    // Another program (the window manager) moves and sizes it: its configure event brings the answer.
    XMoveResizeWindow(m_peer, static_cast<Window>(m_window), 30, 40, 500, 300);
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until([&] { return last_size().width == 500; }));
    answered_without_a_request({ 30, 40, 530, 340 });

    // Our own request is answered at once, before its event arrives.
    display_window_set_client_rect(m_window, 50, 60, 50 + 640, 60 + 360);
    EXPECT_EQ(client_area(), (area { 50, 60, 690, 420 }));
    answered_without_a_request({ 50, 60, 690, 420 });

    // A frame of the window manager's takes the window in: its place on the screen is asked again.
    const Window frame = XCreateSimpleWindow(m_peer, DefaultRootWindow(m_peer), 200, 100, 700, 500, 0, 0, 0);
    XReparentWindow(m_peer, static_cast<Window>(m_window), frame, 5, 7);
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until([&] { return client_area() == area { 205, 107, 845, 467 }; }));
    answered_without_a_request({ 205, 107, 845, 467 });
}

// After a window of another program held the focus (as a modal window of ours does), the window is brought in
// front of it and takes the keyboard again.
TEST_F(x11_display_test, activating_raises_the_window_and_gives_it_the_focus)
{
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    ASSERT_NO_FATAL_FAILURE(focus_window());
    const Window root = DefaultRootWindow(m_peer);
    const Window other = XCreateSimpleWindow(m_peer, root, k_left, k_top, 200, 200, 0, 0, 0);
    XMapRaised(m_peer, other);
    XSync(m_peer, False);
    XSetInputFocus(m_peer, other, RevertToParent, CurrentTime);
    XSync(m_peer, False);
    ASSERT_TRUE(pump_until_count(display_event_kind::deactivated, 1));
    EXPECT_FALSE(display_window_is_active(m_window));
    // Front to back is last to first among the root's children.
    const auto in_front = [&] {
        Window root_back = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_peer, root, &root_back, &parent, &children, &count))
            return false;
        int ours = -1, theirs = -1;
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == static_cast<Window>(m_window))
                ours = static_cast<int>(i);
            if (children[i] == other)
                theirs = static_cast<int>(i);
        }
        if (children)
            XFree(children);
        return ours > theirs && theirs >= 0;
    };
    EXPECT_FALSE(in_front());

    display_window_activate(m_window);
    ASSERT_TRUE(pump_until_count(display_event_kind::activated, 2));
    EXPECT_TRUE(display_window_is_active(m_window));
    XSync(m_peer, False);
    EXPECT_TRUE(in_front());
    XDestroyWindow(m_peer, other);
    XSync(m_peer, False);
}

TEST_F(x11_display_test, the_clipboard_is_served_from_the_pump_and_read_from_other_owners)
{
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    std::string text;
    EXPECT_FALSE(get_clipboard_text(text)); // nobody owns it yet

    // Our text, asked for by another program: the pump answers.
    const std::string ours = "Grüße aus dem Installer";
    set_clipboard_text(ours.c_str());
    ASSERT_TRUE(get_clipboard_text(text));
    EXPECT_EQ(text, ours);

    const Atom utf8 = XInternAtom(m_peer, "UTF8_STRING", False);
    Atom type = 0;
    std::string peer_text;
    ASSERT_NO_FATAL_FAILURE(peer_paste(utf8, type, peer_text));
    EXPECT_EQ(type, utf8);
    EXPECT_EQ(peer_text, ours);

    // Another program takes the clipboard; its owner answers on a thread of its own while we wait for it.
    const std::string theirs = "C:/Program Files/Other";
    std::atomic<bool> owning { false };
    std::thread owner([&] {
        Display* display = XOpenDisplay(m_xvfb.name().c_str());
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = XInternAtom(display, "CLIPBOARD", False);
        XSetSelectionOwner(display, selection, window, CurrentTime);
        XSync(display, False);
        owning = true;
        // Serves requests until one for text has been answered.
        for (bool served = false; !served;) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                reinterpret_cast<const unsigned char*>(theirs.data()), static_cast<int>(theirs.size()));
            send_selection_notify(display, request, request.property);
            XSync(display, False);
            served = true;
        }
        XCloseDisplay(display);
    });
    ASSERT_TRUE(wait_for([&] { return owning.load(); }));
    std::string pasted;
    const bool got = get_clipboard_text(pasted);
    {
        test_reaper reaper; // the owner waits for a request that never came
        owner.join();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(pasted, theirs);
}

TEST_F(x11_display_test, latin1_string_text_is_converted_both_ways)
{
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    // Another program offers its text only as STRING, in Latin-1: no UTF8_STRING, no TEXT.
    const std::string theirs = "Gr\xFC\xDF\x65 aus K\xF6ln, 25\xB0"; // "Grüße aus Köln, 25°"
    std::atomic<bool> owning { false };
    std::vector<std::string> asked; // the targets requested, in order
    std::thread owner([&] {
        Display* display = XOpenDisplay(m_xvfb.name().c_str());
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
        XSync(display, False);
        owning = true;
        for (bool served = false; !served;) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != SelectionRequest)
                continue;
            const XSelectionRequestEvent& request = event.xselectionrequest;
            char* name = XGetAtomName(display, request.target);
            asked.emplace_back(name ? name : "");
            XFree(name);
            Atom property = 0; // refused
            if (request.target == XA_STRING) {
                property = request.property;
                XChangeProperty(display, request.requestor, request.property, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(theirs.data()), static_cast<int>(theirs.size()));
                served = true;
            }
            send_selection_notify(display, request, property);
            XSync(display, False);
        }
        XCloseDisplay(display);
    });
    ASSERT_TRUE(wait_for([&] { return owning.load(); }));
    std::string pasted;
    const bool got = get_clipboard_text(pasted);
    {
        test_reaper reaper; // the owner waits for a request that never came
        owner.join();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(pasted, "Grüße aus Köln, 25°");
    EXPECT_EQ(asked, (std::vector<std::string> { "UTF8_STRING", "STRING" }));

    // Our text asked for as STRING by another program: Latin-1, and '?' for what Latin-1 lacks.
    set_clipboard_text("Grüße, 5 €");
    Atom type = 0;
    std::string latin1;
    ASSERT_NO_FATAL_FAILURE(peer_paste(XA_STRING, type, latin1));
    EXPECT_EQ(type, XA_STRING);
    EXPECT_EQ(latin1, "Gr\xFC\xDF\x65, 5 ?");
}

TEST(x11_clipboard_text, latin1_and_utf8_convert_character_for_character)
{
    EXPECT_EQ(clipboard_latin1_to_utf8("a\xA0\xE9\xFF"), "a\u00A0\u00E9\u00FF");
    struct to_latin1_case {
        const char* name;
        std::string utf8;
        std::string latin1;
    };
    const to_latin1_case cases[] = {
        { "ASCII and Latin-1", "a\u00E9\u00FF", "a\xE9\xFF" },
        { "beyond Latin-1", "\u20AC \U0001F600", "? ?" },
        { "a cut sequence", "x\xC3", "x?" },
        { "a stray continuation byte", "\x80y", "?y" },
        { "an overlong NUL", std::string("\xC0\x80z"), "??z" },
    };
    for (const to_latin1_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clipboard_utf8_to_latin1(c.utf8), c.latin1);
    }
}

TEST_F(x11_display_test, clipboard_text_sent_in_parts_arrives_whole)
{
    ASSERT_TRUE(display_open(m_xvfb.name().c_str()));
    // Owners send large text incrementally: an INCR announcement, then parts, each after the reader deleted the
    // one before, ended by an empty part.
    std::string large;
    for (int i = 0; large.size() < 3000; ++i)
        large += "line " + std::to_string(i) + "\n";
    const size_t part_size = 1000;
    std::atomic<bool> owning { false };
    std::thread owner([&] {
        Display* display = XOpenDisplay(m_xvfb.name().c_str());
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom selection = XInternAtom(display, "CLIPBOARD", False);
        const Atom incr = XInternAtom(display, "INCR", False);
        XSetSelectionOwner(display, selection, window, CurrentTime);
        XSync(display, False);
        owning = true;
        XEvent event;
        do
            XNextEvent(display, &event);
        while (event.type != SelectionRequest);
        const XSelectionRequestEvent request = event.xselectionrequest;
        XSelectInput(display, request.requestor, PropertyChangeMask);
        const long total = static_cast<long>(large.size());
        XChangeProperty(display, request.requestor, request.property, incr, 32, PropModeReplace,
            reinterpret_cast<const unsigned char*>(&total), 1);
        send_selection_notify(display, request, request.property);
        XFlush(display);
        for (size_t offset = 0;;) {
            XNextEvent(display, &event);
            if (event.type != PropertyNotify || event.xproperty.state != PropertyDelete
                || event.xproperty.atom != request.property)
                continue;
            const size_t n = std::min(part_size, large.size() - offset);
            XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                reinterpret_cast<const unsigned char*>(large.data() + offset), static_cast<int>(n));
            XFlush(display);
            if (n == 0)
                break;
            offset += n;
        }
        XSync(display, False);
        XCloseDisplay(display);
    });
    ASSERT_TRUE(wait_for([&] { return owning.load(); }));
    std::string pasted;
    const bool got = get_clipboard_text(pasted);
    {
        test_reaper reaper; // the owner waits for a reader that gave up
        owner.join();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(pasted, large);
}

namespace {

// An owner that answers with an incremental transfer that never ends: after each part the reader takes, another
// of part_size bytes, until stop is set. Counts the parts it sent.
void serve_endless_parts(const std::string& display_name, size_t part_size, std::atomic<bool>& owning,
    std::atomic<bool>& stop, std::atomic<size_t>& parts)
{
    Display* display = XOpenDisplay(display_name.c_str());
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(display, "CLIPBOARD", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    XSetSelectionOwner(display, selection, window, CurrentTime);
    XSync(display, False);
    owning = true;
    const std::string part(part_size, 'x');
    bool started = false;
    XSelectionRequestEvent request {};
    while (!stop) {
        if (!XPending(display)) {
            pollfd fd { ConnectionNumber(display), POLLIN, 0 };
            (void)::poll(&fd, 1, 20);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (!started && event.type == SelectionRequest) {
            started = true;
            request = event.xselectionrequest;
            XSelectInput(display, request.requestor, PropertyChangeMask);
            const long total = 1;
            XChangeProperty(display, request.requestor, request.property, incr, 32, PropModeReplace,
                reinterpret_cast<const unsigned char*>(&total), 1);
            send_selection_notify(display, request, request.property);
            XFlush(display);
        } else if (started && event.type == PropertyNotify && event.xproperty.state == PropertyDelete
            && event.xproperty.atom == request.property) {
            XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
            XFlush(display);
            ++parts;
        }
    }
    XCloseDisplay(display);
}

} // namespace

TEST_F(x11_display_test, an_endless_transfer_in_parts_is_given_up_at_its_size_or_time_limit)
{
    ASSERT_TRUE(display_open(m_xvfb.name().c_str()));
    struct limit_case {
        const char* name;
        size_t part_size;
        size_t fewest_parts; // what reaching the limit takes
    };
    // Parts of 4 MiB pass the 16 MiB bound with the fifth, in a few round trips that a loaded machine still makes
    // well within the time bound; parts of one byte never do, and meet the time bound.
    const limit_case cases[] = {
        { "size", size_t { 4 } << 20, 5 },
        { "time", 1, 2 },
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> owning { false };
        std::atomic<bool> stop { false };
        std::atomic<size_t> parts { 0 };
        std::thread owner(
            serve_endless_parts, m_xvfb.name(), c.part_size, std::ref(owning), std::ref(stop), std::ref(parts));
        ASSERT_TRUE(wait_for([&] { return owning.load(); }));
        std::string pasted = "before";
        const bool got = get_clipboard_text(pasted);
        stop = true;
        owner.join();
        EXPECT_FALSE(got);
        EXPECT_GE(parts.load(), c.fewest_parts);
        // The owner sends the next part whenever the reader takes one, the announcement included.
        if (c.part_size > 1) {
            EXPECT_LE(parts.load(), c.fewest_parts + 2) << "the reader stops at the bound";
        }
    }
}

TEST_F(x11_display_test, cursors_made_from_bottom_up_pixels_show_upright_and_hiding_counts)
{
    ASSERT_NO_FATAL_FAILURE(open_with_window());
    pointer_to(k_left + 5, k_top + 5);
    XSync(m_peer, False);

    // Two rows of two pixels, bottom row first, with four bytes of padding after each row.
    const uint8_t pixels[] = {
        0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0, 0, 0, 0, // bottom: red, green
        0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0, // top: blue, half-transparent white
    };
    const display_cursor cursor = make_cursor_from_pixels(2, 2, 4, pixels, 1, 0);
    ASSERT_NE(cursor, 0u);
    set_cursor(cursor);
    display_sync();

    XFixesCursorImage* image = XFixesGetCursorImage(m_peer);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 2);
    EXPECT_EQ(image->xhot, 1);
    EXPECT_EQ(image->yhot, 0);
    // Alpha-premultiplied ARGB, top row first.
    EXPECT_EQ(image->pixels[0] & 0xFFFFFFFFul, 0xFF0000FFul);
    EXPECT_EQ(image->pixels[1] & 0xFFFFFFFFul, 0x80808080ul);
    EXPECT_EQ(image->pixels[2] & 0xFFFFFFFFul, 0xFFFF0000ul);
    EXPECT_EQ(image->pixels[3] & 0xFFFFFFFFul, 0xFF00FF00ul);
    XFree(image);

    EXPECT_EQ(show_cursor(), 0); // nothing hidden: the count stays at 0
    hide_cursor();
    hide_cursor();
    EXPECT_FALSE(cursor_visible());
    display_sync();
    image = XFixesGetCursorImage(m_peer);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width * image->height, 1);
    EXPECT_EQ(image->pixels[0] & 0xFF000000ul, 0ul); // transparent
    XFree(image);
    EXPECT_EQ(show_cursor(), 1);
    EXPECT_EQ(show_cursor(), 0);
    EXPECT_TRUE(cursor_visible());

    destroy_cursor_image(cursor); // the windows fall back to the arrow
    display_sync();
    image = XFixesGetCursorImage(m_peer);
    ASSERT_NE(image, nullptr);
    EXPECT_NE(image->width, 2);
    XFree(image);
}

TEST_F(x11_display_test, modifier_keys_report_whether_they_are_down)
{
    ASSERT_TRUE(display_open(m_xvfb.name().c_str()));
    EXPECT_FALSE(display_shift_key_down());
    EXPECT_FALSE(display_alt_key_down());
    key(XK_Shift_L, true);
    XSync(m_peer, False);
    EXPECT_TRUE(display_shift_key_down());
    EXPECT_FALSE(display_alt_key_down());
    key(XK_Alt_L, true);
    key(XK_Shift_L, false);
    XSync(m_peer, False);
    EXPECT_FALSE(display_shift_key_down());
    EXPECT_TRUE(display_alt_key_down());
    key(XK_Alt_L, false);
    XSync(m_peer, False);
}

TEST_F(x11_display_test, the_desktop_dpi_comes_from_its_resources)
{
    ASSERT_TRUE(display_open(m_xvfb.name().c_str()));
    EXPECT_EQ(display_dpi(), 0.0f); // a bare server has no resources
    display_close();

    const char resources[] = "Xft.antialias:\t1\nXft.dpi:\t144\n";
    XChangeProperty(m_peer, DefaultRootWindow(m_peer), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
        reinterpret_cast<const unsigned char*>(resources), static_cast<int>(std::strlen(resources)));
    XSync(m_peer, False);
    ASSERT_TRUE(display_open(m_xvfb.name().c_str()));
    EXPECT_EQ(display_dpi(), 144.0f);
}

TEST(x11_display, without_a_connection_every_service_answers_none)
{
    ASSERT_FALSE(display_is_open());
    display_window_params params;
    params.width = params.height = 10;
    EXPECT_EQ(display_window_create(params), 0u);
    std::string text = "kept";
    EXPECT_FALSE(get_clipboard_text(text));
    EXPECT_EQ(text, "kept");
    set_clipboard_text("nowhere");
    const uint8_t pixel[4] = { 1, 2, 3, 4 };
    EXPECT_EQ(make_cursor_from_pixels(1, 1, 0, pixel, 0, 0), 0u);
    EXPECT_FALSE(display_shift_key_down());
    EXPECT_EQ(display_pump(0), 0);
    EXPECT_FALSE(display_wait_for_input(1));
    EXPECT_EQ(display_native_handle(), nullptr);
}

TEST(x11_display, the_pump_runs_glib_sources_with_and_without_a_display)
{
    // What GTK's dialogs and the web view put on the default main context runs when the program pumps.
    int idle_runs = 0;
    g_idle_add_once([](gpointer count) { ++*static_cast<int*>(count); }, &idle_runs);
    (void)display_pump(0);
    EXPECT_EQ(idle_runs, 1);

    bool fired = false;
    g_timeout_add_once(
        1, [](gpointer flag) { *static_cast<bool*>(flag) = true; }, &fired);
    EXPECT_TRUE(wait_for([&] {
        (void)display_pump(16);
        return fired;
    }));

    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    ASSERT_TRUE(display_open(xvfb.name().c_str()));
    idle_runs = 0;
    g_idle_add_once([](gpointer count) { ++*static_cast<int*>(count); }, &idle_runs);
    (void)display_pump(16);
    EXPECT_EQ(idle_runs, 1);
    display_close();
    EXPECT_FALSE(display_is_open());
}

TEST(display_native_window_rules, aspect_sizing_keeps_the_ratio_from_the_dragged_edge)
{
    struct sizing_case {
        const char* name;
        display_rect proposed;
        int32_t edge;
        display_rect want;
    };
    using w = display_native_window;
    const sizing_case cases[] = {
        // A window at (100, 100)-(500, 300), ratio 2.0, dragged by each edge.
        { "right edge to a width of 800", { 100, 100, 900, 300 }, w::edge_right, { 100, 0, 900, 400 } },
        { "left edge", { 0, 100, 500, 300 }, w::edge_left, { 0, 75, 500, 325 } },
        { "bottom edge", { 100, 100, 500, 500 }, w::edge_bottom, { -100, 100, 700, 500 } },
        { "top edge", { 100, 0, 500, 300 }, w::edge_top, { 0, 0, 600, 300 } },
        { "bottom-right corner to 900 x 300", { 100, 100, 1000, 400 }, w::edge_bottom_right, { 100, 100, 1000, 550 } },
        { "bottom-right corner, too narrow", { 100, 100, 300, 400 }, w::edge_bottom_right, { 100, 100, 700, 400 } },
        { "top-left corner", { 0, 0, 500, 300 }, w::edge_top_left, { -100, 0, 500, 300 } },
        { "top-right corner", { 100, 0, 700, 300 }, w::edge_top_right, { 100, 0, 700, 300 } },
        { "bottom-left corner", { 0, 100, 500, 200 }, w::edge_bottom_left, { 0, 100, 500, 350 } },
        { "no edge", { 1, 2, 3, 4 }, 0, { 1, 2, 3, 4 } },
        { "an edge number out of range", { 1, 2, 3, 4 }, 9, { 1, 2, 3, 4 } },
    };
    for (const sizing_case& c : cases) {
        SCOPED_TRACE(c.name);
        display_rect r = c.proposed;
        display_native_window::aspect_sizing(r, c.edge, 2.0f);
        EXPECT_EQ(r.left, c.want.left);
        EXPECT_EQ(r.top, c.want.top);
        EXPECT_EQ(r.right, c.want.right);
        EXPECT_EQ(r.bottom, c.want.bottom);
    }
    display_rect free { 1, 2, 300, 4 };
    display_native_window::aspect_sizing(free, display_native_window::edge_right, 0.0f);
    EXPECT_EQ(free.bottom, 4);
}
