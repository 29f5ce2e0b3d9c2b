#include "tools/testing/x_test_client.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

x_test_client::x_test_client(const std::string& display_name)
    : m_display(XOpenDisplay(display_name.c_str()))
{
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    m_has_xtest = m_display && XTestQueryExtension(m_display, &event_base, &error_base, &major, &minor);
}

x_test_client::~x_test_client()
{
    if (m_display)
        XCloseDisplay(m_display);
}

bool x_test_client::find_largest_window()
{
    if (!m_display)
        return false;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root_return, &parent, &children, &count))
        return false;
    long best = 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_display, children[i], &attributes) || attributes.map_state != IsViewable
            || attributes.c_class != InputOutput)
            continue;
        const long area = long(attributes.width) * attributes.height;
        if (area > best) {
            best = area;
            m_window = children[i];
            m_bounds = { attributes.x, attributes.y, attributes.width, attributes.height };
        }
    }
    if (children)
        XFree(children);
    return best > 0;
}

bool x_test_client::read_area(const x_test_rect& area, std::vector<uint32_t>& pixels)
{
    if (!m_display || !m_window || area.width <= 0 || area.height <= 0)
        return false;
    XImage* image = XGetImage(
        m_display, m_window, area.x, area.y, unsigned(area.width), unsigned(area.height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    pixels.resize(size_t(area.width) * size_t(area.height));
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x)
            pixels[size_t(y) * size_t(area.width) + size_t(x)] = uint32_t(XGetPixel(image, x, y)) & 0xffffffu;
    XDestroyImage(image);
    return true;
}

void x_test_client::move_pointer(int x, int y)
{
    if (!connected())
        return;
    XTestFakeMotionEvent(m_display, DefaultScreen(m_display), m_bounds.x + x, m_bounds.y + y, CurrentTime);
    XSync(m_display, False);
}

void x_test_client::click()
{
    if (!connected())
        return;
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
}

void x_test_client::press_escape()
{
    if (!connected())
        return;
    const KeyCode escape = XKeysymToKeycode(m_display, XK_Escape);
    XTestFakeKeyEvent(m_display, escape, True, CurrentTime);
    XTestFakeKeyEvent(m_display, escape, False, CurrentTime);
    XSync(m_display, False);
}

void x_test_client::type_text(const std::string& text)
{
    if (!connected())
        return;
    const KeyCode shift = XKeysymToKeycode(m_display, XK_Shift_L);
    for (const char c : text) {
        // The keysyms of printable ASCII are the characters' own codes.
        if (c < 0x20 || c > 0x7e)
            continue;
        const KeySym symbol = static_cast<KeySym>(c);
        const KeyCode key = XKeysymToKeycode(m_display, symbol);
        if (key == 0)
            continue;
        // The key's first level is what it types without Shift.
        const bool shifted = XkbKeycodeToKeysym(m_display, key, 0, 0) != symbol;
        if (shifted)
            XTestFakeKeyEvent(m_display, shift, True, CurrentTime);
        XTestFakeKeyEvent(m_display, key, True, CurrentTime);
        XTestFakeKeyEvent(m_display, key, False, CurrentTime);
        if (shifted)
            XTestFakeKeyEvent(m_display, shift, False, CurrentTime);
    }
    XSync(m_display, False);
}

x_test_background_program::x_test_background_program(
    const std::vector<std::string>& arguments, const std::string& output_path)
{
    if (arguments.empty())
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

x_test_background_program::~x_test_background_program()
{
    if (!running())
        return;
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100 && running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (running()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

bool x_test_background_program::running()
{
    if (m_pid <= 0 || m_ended)
        return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid)
        m_ended = true;
    return !m_ended;
}
