// Cell sizes and placement of skin images for the buttons and sliders, and clamped interpolation.

#include "core/GUI/gui_control_geometry.h"

#include "core/GUI/gui_skin.h"

#include <algorithm>
#include <cmath>

void gui_control_cell_size(std::string_view image, int32_t columns, int32_t rows, float& width, float& height)
{
    width = 0.0f;
    height = 0.0f;
    if (image.empty())
        return;
    int32_t image_width = 0;
    int32_t image_height = 0;
    gui_skin_image_size(image, image_width, image_height);
    // Counts below 1 are treated as 1, which avoids a division by zero. An image 100 wide with 3
    // columns gives cells of 33.
    width = std::round(static_cast<float>(image_width) / static_cast<float>(std::max(columns, 1)));
    height = std::round(static_cast<float>(image_height) / static_cast<float>(std::max(rows, 1)));
}

namespace {

bool geometry_stretches(int32_t mode) { return mode == 3 || mode == 4; }

// The offset of a drawn length inside the available one for a mode.
float geometry_offset(int32_t mode, float available, float drawn)
{
    // Mode 0 stays at the left or bottom edge and mode 2 goes to the right or top. The rest
    // center, including the stretching modes, where the offset is 0 unless the aspect step changed
    // the length.
    switch (mode) {
    case 0:
        return 0.0f;
    case 2:
        return available - drawn;
    default:
        return std::floor((available - drawn) / 2.0f);
    }
}

} // namespace

gui_rect gui_control_cell_rect(std::string_view image, const gui_rect& rect, int32_t columns, int32_t rows,
    int32_t horizontal_mode, int32_t vertical_mode, int32_t aspect_mode)
{
    if (image.empty())
        return {};
    float cell_width = 0.0f;
    float cell_height = 0.0f;
    gui_control_cell_size(image, columns, rows, cell_width, cell_height);
    const auto width = static_cast<float>(rect.width());
    const auto height = static_cast<float>(rect.height());
    float drawn_width = geometry_stretches(horizontal_mode) ? width : cell_width;
    float drawn_height = geometry_stretches(vertical_mode) ? height : cell_height;
    // The aspect ratio matters only when both directions stretch; the size checks keep the two
    // divisions below from dividing by zero.
    if (aspect_mode != 0 && geometry_stretches(horizontal_mode) && geometry_stretches(vertical_mode)
        && cell_width > 0.0f && cell_height > 0.0f && height > 0.0f) {
        const float cell_aspect = cell_width / cell_height;
        const float rect_aspect = width / height;
        // Fit keeps the whole cell inside; cover fills the rectangle and may spill over two edges.
        const bool full_width = aspect_mode == 1 ? cell_aspect > rect_aspect : rect_aspect > cell_aspect;
        // A 2:1 cell in a 100 by 100 rectangle fits as 100 by 50, placed 25 up, while cover draws
        // 200 by 100 starting 50 left of the edge.
        if (full_width) {
            drawn_width = width;
            drawn_height = width / cell_aspect;
        } else {
            drawn_width = height * cell_aspect;
            drawn_height = height;
        }
    }
    const float left = static_cast<float>(rect.left) + geometry_offset(horizontal_mode, width, drawn_width);
    const float bottom = static_cast<float>(rect.bottom) + geometry_offset(vertical_mode, height, drawn_height);
    return { static_cast<int32_t>(left), static_cast<int32_t>(bottom), static_cast<int32_t>(left + drawn_width),
        static_cast<int32_t>(bottom + drawn_height) };
}

float gui_control_interp_clamped(float x1, float y1, float x2, float y2, float x)
{
    // Equal ends would divide by zero, so the midpoint is returned: 2 and 6 give 4.
    if (x1 == x2)
        return (y1 + y2) / 2.0f;
    const float y = y1 + (x - x1) * (y2 - y1) / (x2 - x1);
    // The limits are sorted because y1 may be the larger one, and std::clamp needs its low bound
    // first.
    return std::clamp(y, std::min(y1, y2), std::max(y1, y2));
}
