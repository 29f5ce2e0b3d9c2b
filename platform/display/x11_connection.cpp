#include "platform/display/x11_connection.h"

#include "platform/display/x11_internal.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <array>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

x11_connection* s_connection = nullptr; // main thread

// The five names the server's keymap was configured with, as it publishes them on the root window (rules, model,
// layout, variant, options: what the X configuration and setxkbmap set); none when it publishes none. The keymap is
// compiled from these names: xkbcommon's own reader of the server's compiled keymap copies names out of the
// replies with strndup on unterminated buffers, which the address sanitizer's strict string checks reject, so the
// tests could not run it.
std::optional<std::array<std::string, 5>> read_keymap_names(Display* display)
{
    std::optional<std::array<std::string, 5>> names;
    const Atom names_atom = XInternAtom(display, "_XKB_RULES_NAMES", True);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (names_atom
        && XGetWindowProperty(display, DefaultRootWindow(display), names_atom, 0, 1024, False, XA_STRING, &type,
               &format, &count, &after, &data)
            == Success
        && data && format == 8) {
        // Five strings, each ended by a NUL; a missing one reads as empty.
        const std::string text(reinterpret_cast<const char*>(data), count);
        size_t start = 0;
        for (std::string& n : names.emplace()) {
            if (start >= text.size())
                break;
            size_t end = text.find('\0', start);
            if (end == std::string::npos)
                end = text.size();
            n = text.substr(start, end - start);
            start = end + 1;
        }
    }
    if (data)
        XFree(data);
    return names;
}

// Needs no connection: any thread. compose_locale: the locale whose compose table the keys use, read from the
// environment by the main thread.
std::unique_ptr<key_translator> compile_keymap(
    const std::optional<std::array<std::string, 5>>& names, const std::string& compose_locale)
{
    std::unique_ptr<key_translator> keys;
    if (names)
        keys = key_translator::from_names((*names)[0].c_str(), (*names)[1].c_str(), (*names)[2].c_str(),
            (*names)[3].c_str(), (*names)[4].c_str(), compose_locale.c_str());
    // A server that publishes no names still has keys: read them as a US keyboard rather than not at all.
    if (!keys)
        keys = key_translator::from_layout("us", nullptr, compose_locale.c_str());
    return keys;
}

Atom intern(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Xlib's own handler ends the process on any protocol error. A request about a window that another client (or
// the window manager) has just destroyed is an ordinary race on our connection, so its errors are dropped and the
// request simply has no effect. The handler is process-wide: errors on other connections (GTK's) go to the
// handler that was installed before ours, whose error traps GTK relies on.
XErrorHandler s_previous_error_handler = nullptr;
Display* s_our_display = nullptr; // set from opening until closing is complete

int ignore_x_error(Display* display, XErrorEvent* error)
{
    if (display == s_our_display)
        return 0;
    return s_previous_error_handler ? s_previous_error_handler(display, error) : 0;
}

} // namespace

x11_connection* x11_current() { return s_connection; }

bool display_open(const char* name)
{
    if (s_connection)
        return true;
    const char* display_name = name && *name ? name : nullptr;
    Display* display = XOpenDisplay(display_name);
    if (!display)
        return false;
    const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
    if (previous != &ignore_x_error)
        s_previous_error_handler = previous;
    s_our_display = display;

    auto connection = std::make_unique<x11_connection>();
    connection->display = display;
    connection->root = DefaultRootWindow(display);
    connection->wm_protocols = intern(display, "WM_PROTOCOLS");
    connection->wm_delete_window = intern(display, "WM_DELETE_WINDOW");
    connection->motif_wm_hints = intern(display, "_MOTIF_WM_HINTS");
    connection->net_wm_name = intern(display, "_NET_WM_NAME");
    connection->clipboard = intern(display, "CLIPBOARD");
    connection->targets = intern(display, "TARGETS");
    connection->utf8_string = intern(display, "UTF8_STRING");
    connection->text = intern(display, "TEXT");
    connection->incr = intern(display, "INCR");
    connection->transfer_property = intern(display, "CORVIDA_SELECTION");

    XSetWindowAttributes attributes {};
    attributes.event_mask = PropertyChangeMask;
    connection->helper = XCreateWindow(display, connection->root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
        CopyFromParent, CWEventMask, &attributes);

    int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor))
        connection->xkb_event_base = event_base;
    Bool supported = False;
    connection->detectable_repeat = XkbSetDetectableAutoRepeat(display, True, &supported) && supported;
    // Told when the keyboard or its layout changes, to read the keymap again.
    XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    // The keymap compiles on a thread of its own while the program goes on starting; without one, here.
    std::optional<std::array<std::string, 5>> names = read_keymap_names(display);
    const std::string compose_locale = key_translator::compose_locale_from_environment();
    try {
        connection->keys_compiling
            = std::async(std::launch::async, [names, compose_locale] { return compile_keymap(names, compose_locale); });
    } catch (const std::system_error&) {
        connection->keys = compile_keymap(names, compose_locale);
    }

    s_connection = connection.release();
    return true;
}

void display_close()
{
    if (!s_connection)
        return;
    x11_connection* connection = s_connection;
    s_connection = nullptr;
    for (const auto& [window, record] : connection->windows)
        XDestroyWindow(connection->display, window);
    if (connection->arrow_cursor)
        XFreeCursor(connection->display, connection->arrow_cursor);
    if (connection->invisible_cursor)
        XFreeCursor(connection->display, connection->invisible_cursor);
    XDestroyWindow(connection->display, connection->helper);
    XCloseDisplay(connection->display);
    s_our_display = nullptr;
    delete connection;
}

bool display_is_open() { return s_connection != nullptr; }

void* display_native_handle() { return s_connection ? s_connection->display : nullptr; }

int display_connection_fd() { return s_connection ? ConnectionNumber(s_connection->display) : -1; }

void display_sync()
{
    if (s_connection)
        XSync(s_connection->display, False);
}

// Called by the pump when the keyboard changed.
void x11_reload_keymap(x11_connection& connection)
{
    // The server also announces a "new keyboard" whenever input switches between devices with the same layout
    // (a second keyboard, a remote-control tool): keep the translator, with its spare codes and the character of
    // the last press, unless the keymap really changed.
    std::unique_ptr<key_translator> keys
        = compile_keymap(read_keymap_names(connection.display), key_translator::compose_locale_from_environment());
    const key_translator* current = x11_keys(connection);
    if (!current || !keys || !current->same_keymap(*keys))
        connection.keys = std::move(keys);
}

key_translator* x11_keys(x11_connection& connection)
{
    if (connection.keys_compiling.valid())
        connection.keys = connection.keys_compiling.get();
    return connection.keys.get();
}

float display_dpi()
{
    if (!s_connection)
        return 0.0f;
    // The resource database of the root window: lines of "name:\tvalue". Only the one value is wanted, so the
    // text is scanned rather than loaded into Xlib's resource manager.
    const char* resources = XResourceManagerString(s_connection->display);
    if (!resources)
        return 0.0f;
    const std::string text(resources);
    size_t line_start = 0;
    while (line_start < text.size()) {
        size_t line_end = text.find('\n', line_start);
        if (line_end == std::string::npos)
            line_end = text.size();
        const std::string line = text.substr(line_start, line_end - line_start);
        constexpr std::string_view key = "Xft.dpi:";
        if (line.compare(0, key.size(), key) == 0) {
            char* end = nullptr;
            const float dpi = std::strtof(line.c_str() + key.size(), &end);
            return end != line.c_str() + key.size() && dpi > 0.0f ? dpi : 0.0f;
        }
        line_start = line_end + 1;
    }
    return 0.0f;
}
