#pragma once
// gfx_2d_hooks: what the device layer and its back end ask of the 2D drawing layer and the texture manager, which
// are built after them. Three things cross upwards: before a draw, the calling thread's 2D transform block is
// rebuilt for the pass's origin and handed over; the depth probe unprojects its answer the way the 2D layer
// projected it; and an image slot that a caller left empty is filled with the texture manager's default texture.
//
// One record (UTL_services<gfx_2d_hooks>), the 2D layer's (OGL_device_hooks), installed once by the program on
// the main thread before anything draws; tests install their own through UTL_scoped_services. Every member may be
// empty: the free functions below then answer what the device layer does on its own (no transform block, the plain
// unprojection, no default texture), so a device without the 2D layer still runs.
//
// Threads: the record is read by any drawing thread; the 2D members act on the calling thread's own 2D state.

#include "core/types/UTL_services.h"

#include <cstdint>
#include <functional>

class gfx_bindable_image;
class gfx_buffer;

struct gfx_2d_hooks {
    // Before a draw on the calling thread: its 2D state takes the pass's origin and rebuilds its transform block
    // when its matrices changed or the block's allocation expired, then counts the block as bound. Answers the
    // buffer holding the block (owned by the thread's 2D state), or null when the thread has no 2D state.
    std::function<gfx_buffer*(bool top_left_origin)> transform_constants {};
    // A pass began or ended with this origin: the calling thread's 2D state follows it.
    std::function<void(bool top_left_origin)> set_top_left_origin {};
    // Whether the calling thread's 2D state renders with reversed depth; empty: the device's own setting.
    std::function<bool()> reversed_depth {};
    // The object-space point under a window position at a depth, through modelview and projection (4 x 4 floats,
    // column-major) and the viewport (x, y, width, height). False, with out untouched, when there is none.
    std::function<bool(float window_x, float window_y, float depth, const float modelview[16],
        const float projection[16], const int32_t viewport[4], float out[3])>
        unproject {};
    // The image written into an image slot left empty, or null when there is none yet. The texture manager keeps
    // it alive; the caller takes no reference.
    std::function<gfx_bindable_image*()> default_texture {};
};

// The calls the device layer makes through the record; each does what its comment above says, or the fallback
// named here when the member is empty.

// Null without the 2D layer.
gfx_buffer* gfx_2d_transform_constants(bool top_left_origin);
// Nothing without the 2D layer.
void gfx_2d_set_top_left_origin(bool top_left_origin);
// device_setting without the 2D layer.
bool gfx_2d_reversed_depth(bool device_setting);
// Without the 2D layer: ndc = (2 (x - vx) / vw - 1, 2 (y - vy) / vh - 1, 2 depth - 1, 1), then the inverse of
// projection x modelview times ndc, divided by its w (gfx_unproject_plain).
[[nodiscard]] bool gfx_2d_unproject(float window_x, float window_y, float depth, const float modelview[16],
    const float projection[16], const int32_t viewport[4], float out[3]);
// Null without the texture layer.
gfx_bindable_image* gfx_2d_default_texture();

// The unprojection above, computed in double precision. False, with out untouched, when projection x modelview
// cannot be inverted, the viewport is empty or w is 0.
[[nodiscard]] bool gfx_unproject_plain(float window_x, float window_y, float depth, const float modelview[16],
    const float projection[16], const int32_t viewport[4], float out[3]);
