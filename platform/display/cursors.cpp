/*
 * Chooses the one X cursor that the program's windows show: the invisible one while the hide count
 * is above zero, else the cursor set last, else the arrow. Setting, hiding and showing change that
 * state first and then define the resulting cursor on each recorded window. The cursors belong to
 * the connection and the count to the file, so without a connection only the count still changes.
 */
#include "platform/display/cursors.h"

#include "platform/display/x11_internal.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/cursorfont.h>
#include <algorithm>

namespace {

// Kept apart from the connection, so that hiding and showing stay matched across a run without a display.
int s_hidden_count = 0; // main thread

void apply_to_windows(x11_connection& connection)
{
    const Cursor cursor = x11_cursor_to_show(connection);
    for (const auto& [window, record] : connection.windows)
        XDefineCursor(connection.display, window, cursor);
    XFlush(connection.display);
}

} // namespace

// Makes the invisible cursor and the arrow on first need and keeps them in the connection. If the
// invisible one cannot be made, the next call tries again.
Cursor x11_cursor_to_show(x11_connection& connection)
{
    if (s_hidden_count > 0) {
        if (!connection.invisible_cursor) {
            // One transparent pixel.
            XcursorImage* image = XcursorImageCreate(1, 1);
            if (image) {
                image->xhot = image->yhot = 0;
                image->pixels[0] = 0;
                connection.invisible_cursor = XcursorImageLoadCursor(connection.display, image);
                XcursorImageDestroy(image);
            }
        }
        return connection.invisible_cursor;
    }
    if (connection.current_cursor)
        return connection.current_cursor;
    if (!connection.arrow_cursor)
        connection.arrow_cursor = XCreateFontCursor(connection.display, XC_left_ptr);
    return connection.arrow_cursor;
}

display_cursor make_cursor_from_pixels(
    int width, int height, int row_padding, const uint8_t* pixels, int hot_spot_x, int hot_spot_y)
{
    x11_connection* connection = x11_current();
    if (!connection || !pixels || width <= 0 || height <= 0 || row_padding < 0)
        return 0;
    XcursorImage* image = XcursorImageCreate(width, height);
    if (!image)
        return 0;
    image->xhot = static_cast<XcursorDim>(std::clamp(hot_spot_x, 0, width - 1));
    image->yhot = static_cast<XcursorDim>(std::clamp(hot_spot_y, 0, height - 1));
    // With width 3 and padding 4 a row takes 16 bytes; for height 2, output row 0 then reads from
    // byte 16 and row 1 from byte 0.
    const size_t stride = static_cast<size_t>(width) * 4 + static_cast<size_t>(row_padding);
    for (int row = 0; row < height; ++row) {
        // The input's last row is the cursor's top row.
        const uint8_t* in = pixels + stride * static_cast<size_t>(height - 1 - row);
        XcursorPixel* out = image->pixels + static_cast<size_t>(row) * static_cast<size_t>(width);
        for (int column = 0; column < width; ++column, in += 4) {
            // Xcursor wants alpha-premultiplied ARGB.
            const uint32_t alpha = in[3];
            // Adding 127 rounds to nearest: 101 at alpha 128 gives (12928 + 127) / 255 = 51, where
            // plain division gives 50.
            const uint32_t red = (in[2] * alpha + 127) / 255;
            const uint32_t green = (in[1] * alpha + 127) / 255;
            const uint32_t blue = (in[0] * alpha + 127) / 255;
            out[column] = (alpha << 24) | (red << 16) | (green << 8) | blue;
        }
    }
    const Cursor cursor = XcursorImageLoadCursor(connection->display, image);
    XcursorImageDestroy(image);
    return cursor;
}

void set_cursor(display_cursor cursor)
{
    x11_connection* connection = x11_current();
    if (!connection)
        return;
    // While the pointer is hidden this is only remembered; it appears once the count is back at 0.
    connection->current_cursor = static_cast<Cursor>(cursor);
    apply_to_windows(*connection);
}

void set_arrow_cursor() { set_cursor(0); }

void destroy_cursor_image(display_cursor cursor)
{
    x11_connection* connection = x11_current();
    if (!connection || cursor == 0)
        return;
    // The windows leave the cursor before it is freed; otherwise later calls would define an id
    // that no longer exists.
    if (connection->current_cursor == static_cast<Cursor>(cursor)) {
        connection->current_cursor = 0;
        apply_to_windows(*connection);
    }
    XFreeCursor(connection->display, static_cast<Cursor>(cursor));
    XFlush(connection->display);
}

void hide_cursor()
{
    ++s_hidden_count;
    if (x11_connection* connection = x11_current())
        apply_to_windows(*connection);
}

int show_cursor()
{
    // The count stops at 0, so a surplus show does not cancel a later hide.
    if (s_hidden_count > 0) {
        --s_hidden_count;
        if (x11_connection* connection = x11_current())
            apply_to_windows(*connection);
    }
    return s_hidden_count;
}

bool cursor_visible() { return s_hidden_count == 0; }
