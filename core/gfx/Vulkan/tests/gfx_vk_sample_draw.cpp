/*
 * Prepares one triangle's GPU resources, encodes the commands that draw it, and compares read-back
 * pixels with expected colours. The constructor does all the building and waits for the pipelines,
 * so a caller tests valid() first and then encodes begin_pass, bind, draw and end_pass in that
 * order. The pipeline request filled in during construction is kept, because bind looks up the
 * shader instance with it again. Problems surface as non-fatal gtest expectations, so execution
 * continues after one.
 */
#include "core/gfx/Vulkan/tests/gfx_vk_sample_draw.h"

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"
#include "corvida_shader_digests.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Counts how often the pipeline build resumes it. The captureless lambda gets back to the counter
// by downcasting the base pointer, which holds because it is installed only on this type.
struct sample_built : resume_base {
    sample_built()
    {
        resume = [](resume_base* self) { static_cast<sample_built*>(self)->runs.fetch_add(1); };
    }
    std::atomic<int> runs { 0 };
};

template <typename Record> void encode(gfx_vk_command_buffer* buffer, const Record& record)
{
    // The byte count comes from the static type of the argument, so pass the concrete record and
    // not a reference to a base of it.
    buffer->encode_command(&record, sizeof record);
}

} // namespace

gfx_shader_module_desc gfx_vk_sample_module_desc()
{
    gfx_shader_module_desc desc;
    desc.name = "sample";
    std::memcpy(desc.expected_mapping_digest, corvida_shader_digests[0].mapping_md5, 16);
    desc.stages = { 1, 2 };
    return desc;
}

gfx_graphics_pipeline_allowed_state gfx_vk_sample_triangles_allowed_state()
{
    // One value is allowed per state, so the encoded commands must agree: bind turns blending and
    // culling off, and draw uses triangles.
    gfx_graphics_pipeline_allowed_state allowed;
    allowed.allow_primitive_type(gfx_primitive_triangles);
    allowed.allow_cull_face(gfx_cull_none);
    allowed.allow_blend_mode(gfx_blend_none);
    allowed.allow_depth_mode(gfx_depth_none);
    allowed.allow_stencil_op(gfx_stencil_none);
    allowed.allow_polygon_mode(gfx_polygon_fill);
    allowed.allow_color_mask(gfx_color_mask_rgba);
    allowed.allow_alpha_mask(gfx_alpha_mask_none);
    allowed.set_vertex_components(0x2403);
    return allowed;
}

gfx_vk_sample_triangle::gfx_vk_sample_triangle(
    gfx_vk_logical_device* device, gfx_render_pass* pass, const float (&transform)[16], const vertex (&vertices)[3])
    : m_device(device)
{
    m_module.reset(static_cast<gfx_vk_shader_module*>(device->create_shader_module(gfx_vk_sample_module_desc())));
    EXPECT_TRUE(m_module) << "the sample module did not load";
    // Returning here leaves the shader and both buffers null, which makes valid() false.
    if (!m_module || !pass)
        return;

    // The pipelines, built for the pass ahead of the draw.
    sample_built built;
    m_request.rendering_infos.push_back(pass->pipeline_info());
    m_module->build_pipelines(
        gfx_vk_sample_triangles_allowed_state(), m_request, UTL_continuation(&built, job_system::run_inline));
    // The continuation points at a local, so the constructor must not go on until it has run;
    // draining also runs the build jobs when the pool has no workers.
    drain_until([&] { return built.runs.load() == 1; });
    m_shader = m_module->get_shader(m_request, pass);
    EXPECT_NE(m_shader, nullptr) << "no sample shader for the pass";

    // The parameters are references to arrays, so sizeof gives the full data size: 16 floats, 64
    // bytes here, and 3 x 9 floats, 108 bytes, for the vertices.
    m_uniforms = gfx_vk_buffer::create(
        device, "sample transform", sizeof transform, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, gfx_vk_memory_usage_cpu_to_gpu);
    EXPECT_NE(m_uniforms->mapped(), nullptr) << "the transform buffer is not mapped";
    if (m_uniforms->mapped()) {
        std::memcpy(m_uniforms->mapped(), transform, sizeof transform);
        m_uniforms->flush();
    }
    m_transform.emplace(m_uniforms->memory_ref(), gfx_buffer_usage_constant);

    m_vertices = gfx_vk_buffer::create(
        device, "sample vertices", sizeof vertices, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, gfx_vk_memory_usage_cpu_to_gpu);
    EXPECT_NE(m_vertices->mapped(), nullptr) << "the vertex buffer is not mapped";
    if (m_vertices->mapped()) {
        std::memcpy(m_vertices->mapped(), vertices, sizeof vertices);
        m_vertices->flush();
    }

    gfx_queue* root = nullptr;
    device->get_queues(&root, nullptr, nullptr);
    m_transform_set.emplace(device, root);
    m_texture_set.emplace(device, root);
}

gfx_vk_sample_triangle::~gfx_vk_sample_triangle() = default;

bool gfx_vk_sample_triangle::valid() const
{
    // The descriptor sets need no test: any path that creates the buffers goes on to create the
    // sets.
    return m_module && m_shader && m_uniforms && m_uniforms->mapped() && m_vertices && m_vertices->mapped();
}

void gfx_vk_sample_triangle::begin_pass(gfx_vk_command_buffer* buffer, gfx_render_pass* pass,
    gfx_framebuffer* framebuffer, uint32_t size, const char* label)
{
    gfx_cmd_begin_render_pass_record begin;
    begin.render_pass = pass;
    begin.framebuffer = framebuffer;
    begin.desc.clear_colors[0][2] = 1.0f;
    begin.desc.clear_colors[0][3] = 1.0f;
    begin.desc.render_width = size;
    begin.desc.render_height = size;
    // Copies at most one character less than the field holds, so a long label is cut and the last
    // byte is left untouched.
    std::strncpy(begin.label, label, sizeof begin.label - 1);
    encode(buffer, begin);
}

void gfx_vk_sample_triangle::bind(gfx_vk_command_buffer* buffer, gfx_bindable_image* texture)
{
    gfx_cmd_bind_shader_record bind_shader;
    bind_shader.shader = m_shader;
    encode(buffer, bind_shader);
    encode(buffer, gfx_cmd_byte_record { gfx_cmd_blending, 0 });
    encode(buffer, gfx_cmd_byte_record { gfx_cmd_culling, 0 });
    gfx_cmd_bind_vertex_input_record bind_vertices;
    // Must stay the same word as in the allowed state, since the pipelines were built for that
    // layout.
    bind_vertices.layout = gfx_vertex_layout { 0x2403, 0 };
    bind_vertices.vertices = m_vertices->memory_ref();
    encode(buffer, bind_vertices);

    const gfx_shader_instance_desc& instance = m_module->find_instance(m_request, 0);
    const gfx_descriptor_template_span templates(instance.templates);
    gfx_buffer* transform_data[1] = { &*m_transform };
    gfx_bindable_image* texture_data[1] = { texture };
    // The last argument is the set index: 0 takes the transform, 1 the texture. Both updates are
    // made before either bind is encoded.
    m_transform_set->update_if_stale(buffer, templates, transform_data, 0);
    m_texture_set->update_if_stale(buffer, templates, texture_data, 1);
    gfx_cmd_bind_descriptor_set_record bind_set;
    bind_set.set = &*m_transform_set;
    encode(buffer, bind_set);
    bind_set.set = &*m_texture_set;
    encode(buffer, bind_set);
}

void gfx_vk_sample_triangle::draw(gfx_vk_command_buffer* buffer)
{
    gfx_cmd_draw_record draw;
    draw.primitive = gfx_primitive_triangles;
    draw.vertex_count = 3;
    draw.instance_count = 1;
    encode(buffer, draw);
}

void gfx_vk_sample_triangle::end_pass(gfx_vk_command_buffer* buffer)
{
    encode(buffer, gfx_cmd_byte_record { gfx_cmd_end_render_pass, 0 });
}

void gfx_vk_expect_pixels(
    gfx_transfer_buffer* pixels, uint32_t width, std::span<const gfx_vk_pixel_case> cases, int tolerance)
{
    for (const gfx_vk_pixel_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Four bytes per pixel, rows tightly packed: with width 64, row 2 and x 3, the offset is
        // (2 * 64 + 3) * 4 = 524. The cast widens the product before it can wrap at 32 bits.
        const uint8_t* p = pixels->get_mapped_pointer((size_t(c.row) * width + c.x) * 4);
        if (tolerance == 0) {
            // Comparing whole vectors makes a failure print all four channels together.
            EXPECT_EQ(std::vector<int>(p, p + 4), std::vector<int>(c.rgba, c.rgba + 4));
            continue;
        }
        // The bound is inclusive: an expected 128 with tolerance 2 accepts 126 to 130. The
        // streamed index tells which channel failed.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(int(p[i]), c.rgba[i], tolerance) << i;
    }
}
