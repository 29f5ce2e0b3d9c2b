#include "platform/display/tests/test_display_session.h"

#include "platform/display/x11_connection.h"

#include <gtest/gtest.h>

// After gtest, so that Xlib's macros (None, Bool, Status) stay out of its headers.
#include <X11/Xlib.h>

void test_display_session::open(key_repeat repeat)
{
    m_xvfb.emplace();
    ASSERT_TRUE(m_xvfb->running()) << m_xvfb->error();
    ASSERT_TRUE(display_open(m_xvfb->name().c_str()));
    m_peer = XOpenDisplay(m_xvfb->name().c_str());
    ASSERT_NE(m_peer, nullptr);
    if (repeat == key_repeat::off) {
        XAutoRepeatOff(m_peer);
        XSync(m_peer, False);
    }
}

void test_display_session::close()
{
    display_close();
    if (m_peer)
        XCloseDisplay(m_peer);
    m_peer = nullptr;
    m_xvfb.reset();
}
