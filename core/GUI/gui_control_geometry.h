#pragma once
// Geometry the buttons and sliders share: the natural size of one cell of a skin image, the rectangle a cell
// drawn in given modes covers (what gui_draw_skin_image fills, without the shadow border of shadowed skins), and
// linear interpolation clamped to its end values. Toolkit-internal.

#include "core/GUI/gui_types.h"

#include <cstdint>
#include <string_view>

// The natural size in UI units of one cell of a grid of columns x rows: the image size divided, rounded half away
// from zero. 0 x 0 for a missing image or an empty name.
void gui_control_cell_size(std::string_view image, int32_t columns, int32_t rows, float& width, float& height);

// The rectangle one cell covers inside rect: per axis mode 0 natural size at the low edge, 1 natural size
// centred, 2 natural size at the high edge, 3 and 4 the whole length; aspect 1 fits and 2 covers the rectangle
// (only when both axes stretch). Empty for an empty name.
gui_rect gui_control_cell_rect(std::string_view image, const gui_rect& rect, int32_t columns, int32_t rows,
    int32_t horizontal_mode, int32_t vertical_mode, int32_t aspect_mode);

// The value at x of the line through (x1, y1) and (x2, y2), clamped between y1 and y2; (y1 + y2) / 2 when x1 equals
// x2.
float gui_control_interp_clamped(float x1, float y1, float x2, float y2, float x);
