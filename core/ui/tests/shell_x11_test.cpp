// The shell's view of the display on a private X server: the modifier keys read as down while they are held. The
// DPI steps of the UI and the frame arithmetic are checked without a display.
#include "core/ui/key_state.h"
#include "core/ui/window_frame.h"
#include "platform/display/native_window.h"
#include "platform/display/tests/test_display_session.h"
#include "platform/display/x11_connection.h"

#include <gtest/gtest.h>
#include <utility>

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
