#pragma once
// Render passes and framebuffers as the command buffers see them: a render pass carries the pipeline key of its
// targets, a framebuffer the area its images cover. The back end derives its own classes and creates them through
// the device's render-pass and framebuffer factories. Counted objects (gfx_object); made and used on drawing
// threads.

#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_object.h"

#include <string_view>

class gfx_render_pass : public gfx_resource {
public:
    gfx_render_pass(gfx_logical_device* device, std::string_view name, const gfx_rendering_pipeline_info& info)
        : gfx_resource(device, name)
        , m_pipeline_info(info)
    {
    }

    // Whether pipelines built for the other pass can draw in this one.
    virtual bool is_compatible(const gfx_render_pass& other) const = 0;

    const gfx_rendering_pipeline_info& pipeline_info() const { return m_pipeline_info; }

private:
    gfx_rendering_pipeline_info m_pipeline_info;
};

class gfx_framebuffer : public gfx_resource {
public:
    using gfx_resource::gfx_resource;

    // The area at the origin that every attachment covers: the smallest width and the smallest height.
    virtual gfx_rect2d get_render_area() const = 0;
};
