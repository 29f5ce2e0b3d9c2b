// The shell's view of the display on a private X server: the modifier keys read as down while they are held, and
// the frames' pause gives way to a click. The DPI steps of the UI and the frame arithmetic are checked without a
// display.
#include "core/ui/key_state.h"
#include "core/ui/main_loop.h"
#include "core/ui/window_frame.h"
#include "platform/display/event_pump.h"
#include "platform/display/native_window.h"
#include "platform/display/tests/test_display_session.h"
#include "platform/display/x11_connection.h"
#include "platform/display/x11_window.h"
#include "tools/testing/wait_for.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

// After gtest, so that Xlib's macros stay out of its headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

class shell_x11_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests play every key event themselves.
        ASSERT_NO_FATAL_FAILURE(m_display.open(test_display_session::key_repeat::off));
        m_peer = m_display.peer();
    }

    void TearDown() override
    {
        m_display.close();
        m_peer = nullptr;
    }

    void key(KeySym symbol, bool press)
    {
        XTestFakeKeyEvent(m_peer, XKeysymToKeycode(m_peer, symbol), press ? True : False, CurrentTime);
    }

    test_display_session m_display;
    Display* m_peer = nullptr;
};

} // namespace

TEST_F(shell_x11_test, the_modifier_keys_read_as_down_while_held)
{
    EXPECT_FALSE(is_shift_key_down());
    key(XK_Shift_R, true);
    key(XK_Alt_L, true);
    XSync(m_peer, False);
    EXPECT_TRUE(is_shift_key_down());
    EXPECT_TRUE(shift_key_down(12345));
    EXPECT_TRUE(is_alt_key_down());
    key(XK_Shift_R, false);
    key(XK_Alt_L, false);
    XSync(m_peer, False);
    EXPECT_FALSE(is_shift_key_down());
    EXPECT_FALSE(is_alt_key_down());
}

// A window that records the mouse's presses and releases, with the pointer inside it.
class frame_pause_test : public shell_x11_test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(shell_x11_test::SetUp());
        (void)display_set_event_sink([this](const display_event& event) {
            if (event.kind == display_event_kind::mouse_down || event.kind == display_event_kind::mouse_up)
                m_buttons.push_back(event.kind);
        });
        display_window_params params;
        params.x = 50;
        params.y = 60;
        params.width = 200;
        params.height = 100;
        params.title = "Paced window";
        m_window = display_window_create(params);
        ASSERT_NE(m_window, 0u);
        ASSERT_TRUE(wait_for([&] {
            (void)display_pump(0);
            return display_window_is_viewable(m_window);
        }));
        XTestFakeMotionEvent(m_peer, 0, 100, 100, CurrentTime);
        XSync(m_peer, False);
        pump_os_messages(0);
        pause_frame_for_input(0); // whatever came before starts no frame of the tests
    }

    void TearDown() override
    {
        (void)display_set_event_sink({});
        if (m_window)
            display_window_destroy(m_window);
        shell_x11_test::TearDown();
    }

    void click()
    {
        XTestFakeButtonEvent(m_peer, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_peer, 1, False, CurrentTime);
        XSync(m_peer, False);
    }

    static constexpr int32_t k_minute_ms = 60'000;
    uint64_t m_window = 0;
    std::vector<display_event_kind> m_buttons;
};

// A click during the pause ends it and is taken before the frame that follows, which shows it; a pause that only
// slept would take nothing (and sleep its whole minute).
TEST_F(frame_pause_test, a_click_during_the_pause_ends_it_and_reaches_the_window_before_the_frame)
{
    // The server plays the press 20 ms late (XTest's delay); the test does not wait for it.
    XTestFakeButtonEvent(m_peer, 1, True, 20);
    XFlush(m_peer);
    pause_frame_for_input(k_minute_ms);
    XSync(m_peer, False);
    ASSERT_FALSE(m_buttons.empty());
    EXPECT_EQ(m_buttons.front(), display_event_kind::mouse_down);
}

// After input was taken, the next frame is not paused at all: that pause neither waits nor takes the input that
// is queued by then, which the pause after it finds at once.
TEST_F(frame_pause_test, the_frame_after_input_is_not_paused)
{
    click();
    ASSERT_TRUE(wait_for([&] {
        pump_os_messages(0);
        return m_buttons.size() == 2;
    }));
    click();
    pause_frame_for_input(k_minute_ms);
    EXPECT_EQ(m_buttons.size(), 2u) << "the pause after the first click took the second";
    pause_frame_for_input(k_minute_ms);
    EXPECT_EQ(m_buttons.size(), 4u);
}

TEST(shell_x11_rules, the_dpi_factor_steps_at_the_usual_densities)
{
    const std::pair<float, float> cases[] = {
        { 72.0f, 1.0f },
        { 96.0f, 1.0f },
        { 108.0f, 1.0f },
        { 109.0f, 1.25f },
        { 132.0f, 1.25f },
        { 133.0f, 1.5f },
        { 168.0f, 1.5f },
        { 169.0f, 2.0f },
        { 288.0f, 2.0f },
    };
    for (const auto& [dpi, scale] : cases)
        EXPECT_EQ(x11_dpi_scale_for(dpi), scale) << dpi;
    EXPECT_EQ(x11_get_dpi_scale(), 1.0f); // no display: 96
    const gfx_screen_rect r { 1, 2, 3, 4 };
    EXPECT_EQ(x11_client_to_window_rect(r, 1).right, 3);
    EXPECT_EQ(x11_window_to_client_rect(r, 2).top, 2);
}
