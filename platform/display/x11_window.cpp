/*
 * Creates top-level X11 windows and carries out changes to them as requests on the shared
 * connection. Creation stores an x11_window_record in the connection's windows map, and the
 * setters update that record first, then rebuild the window manager's hints from it and flush. The
 * record also caches the client rectangle: requests that may move or resize the window clear
 * client_known, and the next display_window_get_client_rect asks the server and fills it again.
 * Destroying a window erases its record, after which its id counts as unknown.
 */
#include "platform/display/x11_window.h"

#include "platform/display/x11_internal.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <cmath>
#include <cstring>

namespace {

constexpr const char* k_window_class = "Ombrane";

// The three longs of the Motif hints that window managers read for decorations: flags (bit 1: decorations
// given), functions, decorations.
struct motif_hints {
    // Xlib takes format 32 property data as an array of C longs, even where a long has 64 bits, so
    // these fields must stay long-sized and in this order.
    unsigned long flags = 0;
    unsigned long functions = 0;
    unsigned long decorations = 0;
    long input_mode = 0;
    unsigned long status = 0;
};

// Null stands both for a missing connection and for an unknown id, so a caller that gets a record
// may use the connection without testing it. The pointer goes into the map: it survives the
// insertion of other windows but not the erasure of its own.
x11_window_record* find_record(x11_connection* connection, uint64_t window)
{
    if (!connection)
        return nullptr;
    const auto found = connection->windows.find(static_cast<Window>(window));
    return found == connection->windows.end() ? nullptr : &found->second;
}

// Negative modes count as borderless too.
bool is_borderless(int mode) { return mode != 0 && mode != 1; }

// The size hints follow the mode, the limits and the aspect ratio. A fixed-size window (mode 0) gets its current
// size as both limits, which is how a window tells the window manager that the user may not resize it.
void apply_size_hints(x11_connection& connection, Window window, const x11_window_record& record)
{
    XSizeHints* hints = XAllocSizeHints();
    if (!hints)
        return;
    hints->flags = PMinSize;
    if (record.mode == 0) {
        hints->flags |= PMaxSize;
        // With a record of 800 by 600, minimum and maximum both become 800 by 600. The stored
        // limits stay in the record unused until the mode changes.
        hints->min_width = hints->max_width = record.width;
        hints->min_height = hints->max_height = record.height;
    } else {
        hints->min_width = record.min_width;
        hints->min_height = record.min_height;
        // Both maxima must be above 0: 1920 by 0 sets no maximum at all, not a width limit alone.
        if (record.max_width > 0 && record.max_height > 0) {
            hints->flags |= PMaxSize;
            hints->max_width = record.max_width;
            hints->max_height = record.max_height;
        }
        if (record.aspect_ratio > 0.0f) {
            // The ratio as a fraction with a denominator of 10000: enough for four decimal places.
            hints->flags |= PAspect;
            // Equal minimum and maximum leave a single permitted ratio. For 16:9, 1.77778 becomes
            // 17778 / 10000.
            hints->min_aspect.x = hints->max_aspect.x = static_cast<int>(std::lround(record.aspect_ratio * 10000.0));
            hints->min_aspect.y = hints->max_aspect.y = 10000;
        }
    }
    // The program places its windows itself; the window manager should keep the position it was given.
    hints->flags |= USPosition | PPosition;
    // This replaces the whole property, so a hint not set above is withdrawn. That is how a ratio
    // of 0 frees the window, and why each change rebuilds all the hints from the record.
    XSetWMNormalHints(connection.display, window, hints);
    XFree(hints);
}

void apply_decorations(x11_connection& connection, Window window, int mode)
{
    motif_hints hints;
    hints.flags = 2; // decorations given
    hints.decorations = is_borderless(mode) ? 0 : 1;
    // The 5 counts longs, not bytes, and must match the number of fields in motif_hints.
    XChangeProperty(connection.display, window, connection.motif_wm_hints, connection.motif_wm_hints, 32,
        PropModeReplace, reinterpret_cast<unsigned char*>(&hints), 5);
}

void set_title(x11_connection& connection, Window window, const char* title)
{
    const char* text = title ? title : k_window_class;
    XStoreName(connection.display, window, text);
    // XStoreName's property is not defined as UTF-8, so the title goes out a second time with its
    // encoding named. The length is in bytes without the ending NUL: an "é" counts as 2.
    XChangeProperty(connection.display, window, connection.net_wm_name, connection.utf8_string, 8, PropModeReplace,
        reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
}

} // namespace

uint64_t display_window_create(const display_window_params& params)
{
    x11_connection* connection = x11_current();
    // X does not allow a window without extent, and a negative size would turn into a huge one in
    // the unsigned casts below.
    if (!connection || params.width <= 0 || params.height <= 0)
        return 0;
    Display* display = connection->display;

    XSetWindowAttributes attributes {};
    attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
    // StructureNotifyMask brings the configure events that keep the cached client area current;
    // without it a move by the user would go unnoticed.
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask
        | StructureNotifyMask | FocusChangeMask | ExposureMask;
    attributes.cursor = x11_cursor_to_show(*connection);
    const Window window = XCreateWindow(display, connection->root, params.x, params.y,
        static_cast<unsigned>(params.width), static_cast<unsigned>(params.height), 0, CopyFromParent, InputOutput,
        CopyFromParent, CWBackPixel | CWEventMask | CWCursor, &attributes);
    if (!window)
        return 0;

    x11_window_record record;
    record.mode = params.mode;
    record.min_width = params.min_width;
    record.min_height = params.min_height;
    record.max_width = params.max_width;
    record.max_height = params.max_height;
    record.width = params.width;
    record.height = params.height;
    // The map holds a copy with client_known still false, so the first question about the client
    // area goes to the server.
    connection->windows[window] = record;

    set_title(*connection, window, params.title);
    XClassHint class_hint {};
    class_hint.res_name = const_cast<char*>(k_window_class);
    class_hint.res_class = const_cast<char*>(k_window_class);
    XSetClassHint(display, window, &class_hint);
    XWMHints wm_hints {};
    wm_hints.flags = InputHint | StateHint;
    wm_hints.input = True;
    wm_hints.initial_state = NormalState;
    XSetWMHints(display, window, &wm_hints);
    // With this protocol set, the window manager sends a message when the user closes the window,
    // instead of cutting the program's connection.
    XSetWMProtocols(display, window, &connection->wm_delete_window, 1);
    apply_size_hints(*connection, window, record);
    apply_decorations(*connection, window, record.mode);

    // Mapped last, because a window manager reads title, hints and decorations when it takes
    // charge of the window; set later, they could show as a visible jump.
    XMapWindow(display, window);
    XFlush(display);
    return window;
}

void display_window_destroy(uint64_t window)
{
    x11_connection* connection = x11_current();
    if (!find_record(connection, window))
        return;
    // Without its record the window is also out of reach of display_close, which destroys the
    // windows still in the map.
    connection->windows.erase(static_cast<Window>(window));
    XDestroyWindow(connection->display, static_cast<Window>(window));
    XFlush(connection->display);
}

display_window_handle display_window_handle_of(uint64_t window)
{
    x11_connection* connection = x11_current();
    // The id is passed on as given, with no lookup in the records.
    return display_window_handle { connection ? connection->display : nullptr, window };
}

bool display_window_exists(uint64_t window) { return find_record(x11_current(), window) != nullptr; }

void display_window_set_mode(uint64_t window, int mode)
{
    x11_connection* connection = x11_current();
    x11_window_record* record = find_record(connection, window);
    if (!record)
        return;
    // Adding or removing the frame can shift the client area, so the cached rectangle no longer
    // holds.
    record->client_known = false;
    record->mode = mode;
    apply_decorations(*connection, static_cast<Window>(window), mode);
    apply_size_hints(*connection, static_cast<Window>(window), *record);
    // Mapping has no effect on a window that is already mapped; one that was unmapped is shown
    // again.
    XMapWindow(connection->display, static_cast<Window>(window));
    XFlush(connection->display);
}

int display_window_mode(uint64_t window)
{
    const x11_window_record* record = find_record(x11_current(), window);
    // 0 is also the fixed-size mode; display_window_exists tells the two cases apart.
    return record ? record->mode : 0;
}

void display_window_set_client_rect(uint64_t window, int left, int top, int right, int bottom)
{
    x11_connection* connection = x11_current();
    x11_window_record* record = find_record(connection, window);
    // An empty or inverted rectangle is dropped before the record changes, which also covers a
    // zero size from display_window_set_size.
    if (!record || right <= left || bottom <= top)
        return;
    record->client_known = false;
    record->width = right - left;
    record->height = bottom - top;
    // The hints first: a fixed-size window would otherwise be held at its old size.
    apply_size_hints(*connection, static_cast<Window>(window), *record);
    XMoveResizeWindow(connection->display, static_cast<Window>(window), left, top, static_cast<unsigned>(record->width),
        static_cast<unsigned>(record->height));
    XFlush(connection->display);
}

void display_window_set_size(uint64_t window, int width, int height)
{
    display_window_set_client_rect(window, 0, 0, width, height);
}

void display_window_set_size_limits(uint64_t window, int min_width, int min_height, int max_width, int max_height)
{
    x11_connection* connection = x11_current();
    x11_window_record* record = find_record(connection, window);
    if (!record)
        return;
    record->client_known = false;
    record->min_width = min_width;
    record->min_height = min_height;
    record->max_width = max_width;
    record->max_height = max_height;
    apply_size_hints(*connection, static_cast<Window>(window), *record);
    XFlush(connection->display);
}

void display_window_set_aspect_ratio(uint64_t window, float ratio)
{
    x11_connection* connection = x11_current();
    x11_window_record* record = find_record(connection, window);
    if (!record)
        return;
    record->client_known = false;
    // A negative ratio and NaN both fail the comparison and are stored as 0, which means free.
    record->aspect_ratio = ratio > 0.0f ? ratio : 0.0f;
    apply_size_hints(*connection, static_cast<Window>(window), *record);
    XFlush(connection->display);
}

bool display_window_get_client_rect(uint64_t window, int* left, int* top, int* right, int* bottom)
{
    x11_connection* connection = x11_current();
    x11_window_record* record = find_record(connection, window);
    if (!record)
        return false;
    // Only a forgotten area costs the two round trips below. If either fails, the answer is false
    // and the caller's four values stay untouched.
    if (!record->client_known) {
        XWindowAttributes attributes {};
        if (!XGetWindowAttributes(connection->display, static_cast<Window>(window), &attributes))
            return false;
        int x = 0, y = 0;
        Window child = 0;
        // The position in the attributes is relative to the parent, which is usually the window
        // manager's frame. Translating the window's own (0, 0) to the root gives the place on the
        // screen: origin (100, 50) with size 800 by 600 answers 100, 50, 900, 650.
        if (!XTranslateCoordinates(
                connection->display, static_cast<Window>(window), connection->root, 0, 0, &x, &y, &child))
            return false;
        record->set_client_area(x, y, attributes.width, attributes.height);
    }
    *left = record->client_left;
    *top = record->client_top;
    *right = record->client_left + record->client_width;
    *bottom = record->client_top + record->client_height;
    return true;
}

bool display_window_is_active(uint64_t window)
{
    x11_connection* connection = x11_current();
    if (!find_record(connection, window))
        return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(connection->display, &focus, &revert);
    // Only an exact match counts: focus on a child window, or on none, answers false.
    return focus == static_cast<Window>(window);
}

void display_window_activate(uint64_t window)
{
    x11_connection* connection = x11_current();
    if (!find_record(connection, window))
        return;
    Display* display = connection->display;
    const Window id = static_cast<Window>(window);
    XEvent request {};
    request.xclient.type = ClientMessage;
    request.xclient.window = id;
    request.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = 1; // from an application
    request.xclient.data.l[1] = CurrentTime;
    // Window managers listen on the root window with these two masks, so the message reaches them
    // there rather than at the window itself.
    XSendEvent(display, connection->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XRaiseWindow(display, id);
    XWindowAttributes attributes {};
    // X reports an error when focus is set on a window that is not viewable. Such a window gets
    // only the request and the raise.
    if (XGetWindowAttributes(display, id, &attributes) && attributes.map_state == IsViewable)
        XSetInputFocus(display, id, RevertToParent, CurrentTime);
    XFlush(display);
}

void display_window_set_mouse_position(uint64_t window, int x, int y)
{
    x11_connection* connection = x11_current();
    if (!find_record(connection, window))
        return;
    // The source window 0 makes the move unconditional, wherever the pointer is; the destination
    // window makes x and y relative to its client area.
    XWarpPointer(connection->display, 0, static_cast<Window>(window), 0, 0, 0, 0, x, y);
    XFlush(connection->display);
}

bool display_window_is_viewable(uint64_t window)
{
    x11_connection* connection = x11_current();
    if (!find_record(connection, window))
        return false;
    XWindowAttributes attributes {};
    // IsViewable also needs every ancestor to be mapped, so a mapped window inside an unmapped
    // frame answers false.
    return XGetWindowAttributes(connection->display, static_cast<Window>(window), &attributes)
        && attributes.map_state == IsViewable;
}
