#pragma once
// Offscreen render targets from a compact description: at most one colour image and one depth image, turned into
// the device layer's framebuffer description and the matching render-pass description, from which the window
// manager creates an offscreen window's target (and rebuilds it when the window's size changes).
//
// Pure functions over plain values: any thread.

#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_render_pass.h"

#include <cstdint>

// What the caller wants; the fields follow the order in which the window manager fills them.
struct OGL_framebuffer_spec {
    gfx_render_surface_format color_format = gfx_render_surface_format::none; // none: no colour image
    gfx_render_surface_format depth_format = gfx_render_surface_format::none; // none: no depth image
    int32_t width = 1;
    int32_t height = 1;
    int32_t depth = 1; // 2 or more makes the colour image three-dimensional
    int32_t array_layers = 0; // 0: no array; above 0 a 2D array with that many layers
    int32_t samples = 1; // 1: single-sampled
    uint8_t mipmapped = 0; // the colour image has a mip chain, generated after the pass
    uint8_t nearest = 0; // point filtering for a colour image without mips
    uint8_t depth_sampled = 0; // the depth image stays readable after the pass
    int32_t pool = 0; // memory pool of every attachment
};

// The two descriptions a render target is created from.
struct OGL_framebuffer_desc {
    gfx_framebuffer_desc framebuffer;
    gfx_render_pass_desc pass;
};

// The render-pass description every 2D target starts from: one sample, no attachments, nothing loaded or stored,
// no sampled aspects, and y_up 1: targets made from it are drawn with the y axis flipped against the window's
// own pass, and the 2D layer follows the pass's y_up when it sets up its projection.
[[nodiscard]] gfx_render_pass_desc OGL_default_render_pass_desc();

// Resets desc to the defaults (OGL_default_render_pass_desc for the pass, the device layer's for the
// framebuffer), fills it from spec and returns it.
//
// Colour (slot 0): a 2D array when array_layers > 0, else 3D when depth >= 2, else 2D, or multisampled 2D with
// two or more samples; usage render target and sampled when single-sampled, render target only otherwise;
// mipmapped targets filter linearly between mips, nearest ones point-sample, others filter linearly; all
// addressing repeats; cleared at the start, stored at the end, mips generated when mipmapped. A multisampled
// colour image is resolved into a single-sampled, sampled copy (resolve slot 0).
// Depth: cleared; with a colour image it is discarded after the pass, without one it is stored and sampled with
// comparison; depth_sampled keeps it stored in its attachment layout and adds the sampled-copy-source usage.
//
// Sizes, depth and samples below 1 count as 1 and a negative array count or pool as 0: the device would be
// asked for an image with no samples or of about four billion texels otherwise.
OGL_framebuffer_desc& OGL_framebuffer_make_desc(OGL_framebuffer_desc& desc, const OGL_framebuffer_spec& spec);

// The window manager's description of an offscreen window's target: "bridge_rgba" colour with mips and linear
// filtering, the device's depth format, width by height, single-sampled, depth not sampled, memory pool 0.
[[nodiscard]] OGL_framebuffer_spec OGL_offscreen_window_spec(
    int32_t width, int32_t height, gfx_render_surface_format depth_format);
