#pragma once
// gfx_vk_sample_draw: a triangle of the sample shader module drawn with hand-encoded records on the shared test
// device, for the tests that check a draw below the 2D layer (the back end's pipelines, the 2D layer's device
// hooks), and the check of read-back pixels every drawing test makes.
//
// gfx_vk_sample_triangle holds the sample module with its triangle pipelines built for one pass, set 0's
// transform and three vertices in host-visible buffers, and the two streaming sets; it encodes the records that
// begin the cleared pass, bind what the draw needs, draw and end the pass. The test owns the command buffer and
// the order of the records, so that it can look at the state between them.
//
// Threads: the test's main thread, with the worker-less pool of gfx_vk_pool_device_test (the pipelines are built
// while the constructor drains).

#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_shader_module.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_pipeline.h"
#include "core/gfx/gfx_shader_module.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

class gfx_bindable_image;
class gfx_framebuffer;
class gfx_render_pass;
class gfx_transfer_buffer;
class gfx_vk_command_buffer;
class gfx_vk_logical_device;

// The sample module: vertex and fragment stages, the digest of its mapping. It has no view-routing instances, so a
// test drawing with it asks the device to route no views (gfx_vk_pool_device_test::route_no_views).
gfx_shader_module_desc gfx_vk_sample_module_desc();

// What the sample's triangle pipelines allow: triangles, no culling, blending or depth test, every colour channel,
// the vertex word 0x2403.
gfx_graphics_pipeline_allowed_state gfx_vk_sample_triangles_allowed_state();

class gfx_vk_sample_triangle {
public:
    // A vertex of the sample's layout (word 0x2403): position x y z, colour r g b a, texture coordinate u v.
    using vertex = float[9];

    // The module made and its triangle pipelines built for the pass; the transform (a 4 x 4 matrix, columns first)
    // and the vertices written into buffers of their own. Failures are reported to the running test: see valid().
    gfx_vk_sample_triangle(
        gfx_vk_logical_device* device, gfx_render_pass* pass, const float (&transform)[16], const vertex (&vertices)[3]);
    ~gfx_vk_sample_triangle();
    gfx_vk_sample_triangle(const gfx_vk_sample_triangle&) = delete;
    gfx_vk_sample_triangle& operator=(const gfx_vk_sample_triangle&) = delete;

    // The module and the pass's shader exist and both buffers are mapped.
    bool valid() const;

    gfx_vk_shader_module* module() const { return m_module.get(); }
    gfx_shader* shader() const { return m_shader; }

    // Begins the pass on the framebuffer, size x size, cleared to opaque blue.
    static void begin_pass(gfx_vk_command_buffer* buffer, gfx_render_pass* pass, gfx_framebuffer* framebuffer,
        uint32_t size, const char* label);
    // Binds the shader; turns blending and culling off (a buffer starts with both on, the pipelines were built for
    // neither); binds the vertices; writes and binds set 0 with the transform and set 1 with the texture (null
    // leaves the slot empty, for the device hooks to fill).
    void bind(gfx_vk_command_buffer* buffer, gfx_bindable_image* texture);
    // The three vertices, once.
    static void draw(gfx_vk_command_buffer* buffer);
    static void end_pass(gfx_vk_command_buffer* buffer);

private:
    gfx_vk_logical_device* m_device = nullptr; // not owned
    // The module outlives everything made from it: declared first, destroyed last.
    std::unique_ptr<gfx_vk_shader_module> m_module;
    gfx_shader_pipeline_desc m_request;
    gfx_shader* m_shader = nullptr; // the module's
    std::unique_ptr<gfx_vk_buffer> m_uniforms;
    std::optional<gfx_buffer_wrapper> m_transform; // over m_uniforms
    std::unique_ptr<gfx_vk_buffer> m_vertices;
    std::optional<gfx_descriptor_set_streaming> m_transform_set;
    std::optional<gfx_descriptor_set_streaming> m_texture_set;
};

// A pixel of an rgba8 read-back that a test expects, its row counted from the top of the image (as the copy lays
// the rows out).
struct gfx_vk_pixel_case {
    const char* name;
    uint32_t x;
    uint32_t row;
    int rgba[4];
};

// Checks each case against the read-back of a width-wide rgba8 image: every channel equal, or within the tolerance.
void gfx_vk_expect_pixels(
    gfx_transfer_buffer* pixels, uint32_t width, std::span<const gfx_vk_pixel_case> cases, int tolerance = 0);
