#pragma once
// 2D clipping with the device scissor. Callers give rectangles in the units of the current 2D transform (the
// widget toolkit: UI coordinates, y upwards); they are mapped through the calling thread's modelview and the
// projection of view 0 into window pixels of the current command buffer's first viewport, snapped outwards to
// whole pixels, and sent to the device only when the pixel rectangle or the on/off state changes (both are cached
// in the thread's OGL_thread_state). The draw context's set_scissor, clear_scissor and OGL_clip_scope sit on top.
//
// Threads: the calling thread's record only; it must have a current command buffer with a viewport.

#include "core/gfx/gfx_command_table.h"

#include <cstdint>

// A scissor in window pixels, corners inclusive of x0/y0 and exclusive of x1/y1.
struct OGL_pixel_rect {
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;

    friend bool operator==(const OGL_pixel_rect&, const OGL_pixel_rect&) = default;
    int32_t width() const { return x1 > x0 ? x1 - x0 : 0; }
    int32_t height() const { return y1 > y0 ? y1 - y0 : 0; }
};

// The pixel rectangle of (x, y, w, h) through modelview and projection (converted to single precision) into the
// viewport: corners (x, y) and (x + w, y + h) projected and divided by w, mapped to window coordinates without a
// flip, each clamped to the viewport, then x0/y0 rounded down and x1/y1 up (an edge within 1/1024 pixel of a
// whole pixel is that pixel). A mirrored result stays inverted, and width() and height() read it as empty.
OGL_pixel_rect OGL_scissor_pixels(const double modelview[16], const double projection[16], const gfx_viewport& viewport,
    float x, float y, float w, float h);

// Sets the device scissor to the rectangle (current transform's units) and switches it on; sends only what changed.
void OGL_set_scissor_rect(float x, float y, float w, float h);
// Switches the device scissor off when it is on; otherwise nothing.
void OGL_disable_scissor();

struct OGL_thread_state;
// A pass began: it reset the device scissor to its render area, so the cached rectangle no longer says what the
// device holds and the next one is sent whatever it is; the on/off cache takes the current command buffer's state.
// Called through the draw-state services (OGL_draw_state_services).
void OGL_forget_device_scissor(OGL_thread_state& state);
