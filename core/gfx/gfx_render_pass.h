#pragma once
// Render passes and framebuffers: what a pass renders into (formats, samples, what happens to each attachment at
// its start and end), the compact pipeline key derived from it, the rules by which two passes can share
// pipelines, and the framebuffer that supplies the images. The back end derives its own classes and creates them
// through the device's render-pass and framebuffer factories. Counted objects (gfx_object); made and used on
// drawing threads. The descriptions and the free functions are plain values and pure functions: any thread.
//
// Index:
//   gfx_render_pass_desc and its attachment entries, with the load and store operations
//   gfx_render_pass_pipeline_info, gfx_render_pass_desc_name
//   gfx_render_pass: the key, view routing, compatibility
//   gfx_framebuffer_desc and its attachment records
//   gfx_framebuffer: the attachments as the command buffers see them, the render area

#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_sampler.h"
#include "core/gfx/gfx_texture.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr uint32_t k_gfx_max_color_attachments = 6;

// What happens to an attachment's contents when a pass begins. The back end treats any other value as fatal.
enum gfx_attachment_load_op : uint32_t {
    gfx_load_dont_care = 0,
    gfx_load_clear = 1,
    gfx_load_load = 2,
};

// What happens to them when it ends. 2 keeps a depth attachment that is read after the pass.
enum gfx_attachment_store_op : uint32_t {
    gfx_store_dont_care = 0,
    gfx_store_store = 1,
    gfx_store_store_for_read = 2,
};

struct gfx_render_pass_color_attachment {
    gfx_render_surface_format format = gfx_render_surface_format::none; // none: no attachment
    uint32_t load_op = gfx_load_dont_care;
    uint32_t store_op = gfx_store_dont_care;
    // A multisampled attachment is resolved into the framebuffer's resolve attachment of the same index.
    bool resolve = false;
    // The target has a mip chain; neither the key nor compatibility looks at it.
    bool mipmapped = false;
};

struct gfx_render_pass_desc {
    uint32_t samples = 1; // of every attachment
    gfx_render_pass_color_attachment color[k_gfx_max_color_attachments];
    gfx_render_surface_format depth_format = gfx_render_surface_format::none; // none: no depth or stencil
    uint32_t depth_load_op = gfx_load_dont_care;
    uint32_t stencil_load_op = gfx_load_dont_care;
    uint32_t depth_store_op = gfx_store_dont_care;
    uint32_t stencil_store_op = gfx_store_dont_care;
    uint8_t y_up = 0; // 1: the pass renders with +Y up; any other value -Y
    bool bridge = false; // shown in the name only
    // The depth (stencil) aspect is read by shaders during the pass: it is used read-only and not stored.
    bool depth_sampled = false;
    bool stencil_sampled = false;
};

// The pipeline key of a description: the colour format classes through the device's map_render_format (the
// device-neutral mapping when device is null), the depth byte and the y-up, samples and sampled-aspect byte.
[[nodiscard]] gfx_rendering_pipeline_info gfx_render_pass_pipeline_info(
    const gfx_render_pass_desc& desc, const gfx_logical_device* device);

// The number of leading colour entries that have a format.
[[nodiscard]] uint32_t gfx_render_pass_color_count(const gfx_render_pass_desc& desc);

// A text for listings and logs, e.g. "rgba8/depth32f (1-Y)". Entry 5's format is not shown.
[[nodiscard]] std::string gfx_render_pass_desc_name(const gfx_render_pass_desc& desc);

class gfx_render_pass : public gfx_resource {
public:
    // Copies the description and derives the key through the device (which must outlive the pass).
    gfx_render_pass(gfx_logical_device* device, const gfx_render_pass_desc& desc, std::string_view name);

    // Whether pipelines built for the other pass can draw in this one: equal samples, equal view routing, equal
    // colour format classes, the same depth format (and, with depth, the same sampled flags) and the same y-up.
    // Load and store operations, resolve, mipmapped and bridge flags do not matter.
    virtual bool is_compatible(const gfx_render_pass& other) const;

    // Whether draws can go to several views from the vertex shader in this pass.
    bool can_route_views() const;

    const gfx_render_pass_desc& desc() const { return m_desc; }
    const gfx_rendering_pipeline_info& pipeline_info() const { return m_pipeline_info; }
    uint32_t color_count() const { return m_color_count; }

private:
    uint32_t m_color_count = 0;
    gfx_render_pass_desc m_desc;
    gfx_rendering_pipeline_info m_pipeline_info;
};

// One attachment of a framebuffer description. The creator either names an existing attachment (the window's
// swapchain image is passed this way) or describes a new image.
struct gfx_framebuffer_attachment_desc {
    gfx_texture_desc texture; // format none: no attachment (unless an existing one is given)
    gfx_sampler_desc sampler; // for a new image whose usage includes sampling
    gfx_object_handle<gfx_framebuffer_attachment> existing; // counted; may be empty
    // 1 when no shader reads the contents after the pass (swapchain colour, a window's depth, a multisampled
    // colour with a resolve, the depth of a framebuffer that also has colour); 0 otherwise.
    uint8_t attachment_flag = 0;
};

// Six colour records, six resolve records (resolve i resolves colour i), one depth record and two flags.
// Copying takes references to the existing attachments; destruction releases them.
struct gfx_framebuffer_desc {
    gfx_framebuffer_attachment_desc color[k_gfx_max_color_attachments];
    gfx_framebuffer_attachment_desc resolve[k_gfx_max_color_attachments];
    gfx_framebuffer_attachment_desc depth;
    // Rendering and transitions address the one array layer the pass begins on instead of all layers.
    uint8_t layered = 0;
    // Transitions address the one mip level the pass renders to instead of all levels.
    uint8_t mipmapped = 0;
};

// The size of one present attachment, for the render area.
struct gfx_attachment_extent {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The area at the origin that every given attachment covers: the smallest width and, separately, the smallest
// height. Empty when no extent is given.
[[nodiscard]] gfx_rect2d gfx_framebuffer_render_area(std::span<const gfx_attachment_extent> extents);

// Three values of a framebuffer whose images are shared with another process; all zero otherwise.
struct gfx_framebuffer_shared_data {
    uint64_t release_handle = 0;
    uint64_t acquire_handle = 0;
    uint64_t value = 0;
};

class gfx_framebuffer : public gfx_resource {
public:
    using gfx_resource::gfx_resource;

    // The image that holds the pass's result for index i: the resolve attachment when there is one, else colour
    // attachment i; null when neither exists. Not counted: the framebuffer keeps its attachments alive.
    virtual gfx_framebuffer_attachment* get_attachment(uint32_t) const { return nullptr; }
    virtual gfx_framebuffer_attachment* get_depth_attachment() const { return nullptr; }
    // The unresolved colour attachment i, or null.
    virtual gfx_framebuffer_attachment* get_color_attachment(uint32_t) const { return nullptr; }
    // Makes every sampled attachment that is not a swapchain image ready to be read by shaders; the back end's.
    virtual void make_available_for_consumption() { }
    virtual gfx_framebuffer_shared_data get_shared_data() const { return {}; }

    // The area at the origin that every attachment covers (gfx_framebuffer_render_area over get_attachment 0 to
    // 5 and the depth attachment, absent ones skipped).
    virtual gfx_rect2d get_render_area() const;
    // The size of get_attachment(0); 0 without one.
    uint32_t get_width() const;
    uint32_t get_height() const;
};
