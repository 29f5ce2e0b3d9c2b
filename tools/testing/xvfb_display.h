#pragma once
// A private X server for one test that needs a window: Xvfb on a display number of its own, so that tests run in
// parallel (and CI without a desktop) never share or need a display, and nothing reads DISPLAY.
//
// The constructor starts Xvfb as a child process (one screen of depth 24, 1920x1080 unless the options say
// otherwise, no TCP listener), lets the
// server pick a free display number and waits until it has written that number, which it does once it accepts
// connections. The object then holds a connection of its own for its whole life, and the server is told to end
// when its last client leaves: if the test program dies without running destructors, its connections close and
// the server goes with them. The destructor closes that connection, stops the server and collects it, also when
// the test failed. One test thread; the object is neither copied nor moved.
//
//     xvfb_display xvfb;
//     ASSERT_TRUE(xvfb.running()) << xvfb.error();
//     Display* display = XOpenDisplay(xvfb.name().c_str());
//
// A desktop's settings are the root window's resources (what xrdb loads), set before the constructor returns,
// so that every client connecting afterwards reads them:
//
//     xvfb_display xvfb({ .width = 3840, .height = 2160, .resources = "Xft.dpi:\t192\n" });

#include <string>

struct xcb_connection_t;

struct xvfb_options {
    int width = 1920;
    int height = 1080;
    // The RESOURCE_MANAGER property of the root window, lines of "name:\tvalue"; none when empty.
    std::string resources {};
};

class xvfb_display {
public:
    explicit xvfb_display(xvfb_options options = {});
    ~xvfb_display();
    xvfb_display(const xvfb_display&) = delete;
    xvfb_display& operator=(const xvfb_display&) = delete;

    // True once the server accepts connections; otherwise error() says why.
    bool running() const { return m_error.empty(); }
    // The step that failed and what the server printed; empty while running.
    const std::string& error() const { return m_error; }
    // The display name to connect to, ":N"; empty when the server did not start.
    const std::string& name() const { return m_name; }

private:
    void start(const xvfb_options& options);
    void set_resources(const std::string& resources);
    void stop();

    int m_pid = -1;
    std::string m_name;
    std::string m_error;
    xcb_connection_t* m_keeper = nullptr; // holds the server open; see above
};
