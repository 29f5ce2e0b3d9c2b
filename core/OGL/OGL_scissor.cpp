#include "core/OGL/OGL_scissor.h"

#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/gfx_command_buffer.h"

#include <algorithm>
#include <cmath>

namespace {

struct scissor_window_point {
    float x = 0.0f;
    float y = 0.0f;
};

// A corner through the single-precision transform into window coordinates, clamped to the viewport. The clamp
// comes before the snap, so a rectangle reaching past an edge ends exactly on it.
scissor_window_point scissor_to_window(const float transform[16], const gfx_viewport& viewport, float x, float y)
{
    float clip[4];
    for (int row = 0; row < 4; ++row)
        clip[row] = transform[row] * x + transform[4 + row] * y + transform[12 + row];
    const float w = clip[3];
    const float ndc_x = clip[0] / w;
    const float ndc_y = clip[1] / w;
    const float left = float(viewport.x);
    const float bottom = float(viewport.y);
    const float right = left + float(viewport.width);
    const float top = bottom + float(viewport.height);
    scissor_window_point point;
    point.x = (ndc_x + 1.0f) * float(viewport.width) / 2.0f + left;
    point.y = (ndc_y + 1.0f) * float(viewport.height) / 2.0f + bottom;
    // NaN (w = 0) lands on the viewport's low edge rather than in an integer conversion of NaN.
    point.x = std::isnan(point.x) ? left : std::clamp(point.x, left, right);
    point.y = std::isnan(point.y) ? bottom : std::clamp(point.y, bottom, top);
    return point;
}

}

OGL_pixel_rect OGL_scissor_pixels(const double modelview[16], const double projection[16], const gfx_viewport& viewport,
    float x, float y, float w, float h)
{
    float modelview_f[16];
    float projection_f[16];
    OGL_matrix_to_float(modelview_f, modelview);
    OGL_matrix_to_float(projection_f, projection);
    float transform[16];
    OGL_matrix_multiply_float(transform, projection_f, modelview_f);

    const scissor_window_point a = scissor_to_window(transform, viewport, x, y);
    const scissor_window_point b = scissor_to_window(transform, viewport, x + w, y + h);
    // The snap forgives the rounding of the single-precision transform: an edge that lands a hair beside a
    // whole pixel is that pixel, so an integer rectangle never grows by a row or a column it does not cover.
    constexpr float k_snap_slack = 1.0f / 1024.0f;
    OGL_pixel_rect rect;
    rect.x0 = int32_t(std::floor(a.x + k_snap_slack));
    rect.y0 = int32_t(std::floor(a.y + k_snap_slack));
    rect.x1 = int32_t(std::ceil(b.x - k_snap_slack));
    rect.y1 = int32_t(std::ceil(b.y - k_snap_slack));
    return rect;
}

void OGL_set_scissor_rect(float x, float y, float w, float h)
{
    OGL_thread_state& state = OGL_thread();
    const gfx_viewport viewport = gfx_get_current_viewports().front();
    const OGL_pixel_rect rect = OGL_scissor_pixels(state.modelview, state.projections[0], viewport, x, y, w, h);
    if (rect.x0 != state.scissor_x0 || rect.y0 != state.scissor_y0 || rect.x1 != state.scissor_x1
        || rect.y1 != state.scissor_y1) {
        state.scissor_x0 = rect.x0;
        state.scissor_y0 = rect.y0;
        state.scissor_x1 = rect.x1;
        state.scissor_y1 = rect.y1;
        gfx_set_scissor(rect.x0, rect.y0, rect.width(), rect.height());
    }
    if (!state.scissor_on) {
        state.scissor_on = 1;
        gfx_enable_scissor(true);
    }
}

void OGL_disable_scissor()
{
    OGL_thread_state& state = OGL_thread();
    if (!state.scissor_on)
        return;
    state.scissor_on = 0;
    gfx_enable_scissor(false);
}

void OGL_forget_device_scissor(OGL_thread_state& state)
{
    state.scissor_x0 = 0;
    state.scissor_y0 = 0;
    state.scissor_x1 = -1;
    state.scissor_y1 = -1;
    const gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    state.scissor_on = (buffer && buffer->scissor_enabled()) ? 1 : 0;
}
