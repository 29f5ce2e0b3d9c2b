#pragma once
// The mouse pointer over the program's windows: cursors made from pixels, the cursor every window shows, and the
// pointer's visibility.
//
// A cursor is an X cursor id; 0 is no cursor and stands for the standard arrow wherever a cursor is set. The
// cursor set last shows on every window of the program, also on windows created later. Hiding counts: the
// pointer is hidden from the first hide_cursor until as many show_cursor calls have matched them.
//
// Main thread only. Without a display connection no cursor is made; the count is kept all the same.

#include <cstdint>

using display_cursor = uint64_t;

// A cursor from 32-bit pixels (bytes blue, green, red, alpha; straight alpha) whose rows come bottom row first,
// each width * 4 bytes followed by row_padding bytes; the hot spot counts from the image's top-left corner (y
// downwards). 0 when there is no connection, the size is not positive or the server refused.
display_cursor make_cursor_from_pixels(
    int width, int height, int row_padding, const uint8_t* pixels, int hot_spot_x, int hot_spot_y);
// Makes the cursor the one every window shows; 0 sets the standard arrow.
void set_cursor(display_cursor cursor);
void set_arrow_cursor();
// Frees a cursor from make_cursor_from_pixels; a window that still shows it falls back to the arrow.
void destroy_cursor_image(display_cursor cursor);

void hide_cursor();
// Undoes one hide_cursor (nothing when none is pending) and returns the number still pending.
int show_cursor();
bool cursor_visible();
