// The 2D layer's device hooks on lavapipe: a real draw of the sample module rebuilds the drawing thread's transform
// block only when its matrices changed, clears the draw's flags and follows the pass's origin; and an image slot
// left empty is filled with the default texture the hooks name, which the draw then samples.
//
// Pool work runs on the test's own thread (the pool has no workers).

#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_shader_module.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_pipeline.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "corvida_shader_digests.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

struct hooks_vk_done : resume_base {
    hooks_vk_done()
    {
        resume = [](resume_base* self) { static_cast<hooks_vk_done*>(self)->runs.fetch_add(1); };
    }
    std::atomic<int> runs { 0 };
};

class hooks_vk_test : public gfx_vk_pool_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_pool_device_test::SetUp();
        if (!m_device)
            return;
        // The sample module has no view-routing instances: the device must not route views in its passes.
        route_no_views();
        OGL_create_thread_state();
    }

    void TearDown() override
    {
        if (m_device)
            OGL_destroy_thread_state();
        gfx_vk_pool_device_test::TearDown();
    }
};

gfx_texture* hooks_vk_white_texture(
    gfx_vk_logical_device* device, thread_pool* pool, gfx_object_handle<gfx_texture>& out)
{
    gfx_texture_desc desc;
    desc.format = gfx_render_surface_format::rgba8;
    desc.width = 2;
    desc.height = 2;
    desc.usage = gfx_texture_usage_sampled;
    out = device->create_texture(desc, gfx_sampler_desc {}, "default white", nullptr, false);
    if (!out)
        return nullptr;
    std::vector<uint8_t> texels(16, 255);
    out->begin_specify(true);
    out->specify_level(texels.data(), 0, 0, gfx_render_surface_format::rgba8);
    out->end_specify();
    gfx_texture* texture = out.get();
    gfx_vk_wait_for_gpu(
        device, "default white", [&] { return pool_run_one(pool), texture->is_done(); }, __FILE__, __LINE__);
    return texture;
}

}

TEST_F(hooks_vk_test, a_draw_rebuilds_the_block_when_changed_and_an_empty_slot_samples_the_default_texture)
{
    UTL_scoped_services<gfx_draw_state_services> draw_state(OGL_draw_state_services());
    gfx_object_handle<gfx_texture> white;
    ASSERT_NE(hooks_vk_white_texture(m_device, m_pool.get(), white), nullptr);
    // The texture manager's default stands in here: a white texture, so the draw shows that it was sampled.
    gfx_2d_hooks hooks = OGL_device_hooks();
    hooks.default_texture = [&white] { return static_cast<gfx_bindable_image*>(white.get()); };
    UTL_scoped_services<gfx_2d_hooks> with_default(std::move(hooks));

    gfx_shader_module_desc module_desc;
    module_desc.name = "sample";
    std::memcpy(module_desc.expected_mapping_digest, corvida_shader_digests[0].mapping_md5, 16);
    module_desc.stages = { 1, 2 };
    std::unique_ptr<gfx_vk_shader_module> module(
        static_cast<gfx_vk_shader_module*>(m_device->create_shader_module(module_desc)));
    ASSERT_TRUE(module);

    const rgba8_target target = make_rgba8_target(32, "hooks");
    const gfx_object_handle<gfx_render_pass>& pass = target.pass;
    const gfx_object_handle<gfx_framebuffer>& framebuffer = target.framebuffer;
    ASSERT_TRUE(pass && framebuffer);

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
    hooks_vk_done built;
    gfx_shader_pipeline_desc request;
    request.rendering_infos.push_back(pass->pipeline_info());
    module->build_pipelines(allowed, request, UTL_continuation(&built, job_system::run_inline));
    drain_until([&] { return built.runs.load() == 1; });
    gfx_shader* shader = module->get_shader(request, pass.get());
    ASSERT_NE(shader, nullptr);

    // Set 0: an identity transform of the sample's own. The triangle covers the lower left half.
    std::unique_ptr<gfx_vk_buffer> uniforms = gfx_vk_buffer::create(
        m_device, "hooks transform", 64, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, gfx_vk_memory_usage_cpu_to_gpu);
    ASSERT_NE(uniforms->mapped(), nullptr);
    const float identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    std::memcpy(uniforms->mapped(), identity, sizeof identity);
    uniforms->flush();
    gfx_buffer_wrapper transform(uniforms->memory_ref(), gfx_buffer_usage_constant);
    const float vertices[3][9] = {
        { -1, -1, 0, 0, 1, 0, 1, 0.5f, 0.5f },
        { 1, -1, 0, 0, 1, 0, 1, 0.5f, 0.5f },
        { -1, 1, 0, 0, 1, 0, 1, 0.5f, 0.5f },
    };
    std::unique_ptr<gfx_vk_buffer> vertex_buffer = gfx_vk_buffer::create(
        m_device, "hooks vertices", sizeof vertices, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, gfx_vk_memory_usage_cpu_to_gpu);
    ASSERT_NE(vertex_buffer->mapped(), nullptr);
    std::memcpy(vertex_buffer->mapped(), vertices, sizeof vertices);
    vertex_buffer->flush();

    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "hooks");
    auto* buffer = static_cast<gfx_vk_command_buffer*>(made.get());
    buffer->begin();
    m_device->push_command_buffer(buffer);
    auto encode = [&](const auto& record) { buffer->encode_command(&record, sizeof record); };

    OGL_thread_state& state = OGL_thread();
    state.top_left_origin = 1; // the pass below is not y-up: beginning it must put the origin back
    gfx_cmd_begin_render_pass_record begin;
    begin.render_pass = pass.get();
    begin.framebuffer = framebuffer.get();
    begin.desc.clear_colors[0][2] = 1.0f;
    begin.desc.clear_colors[0][3] = 1.0f;
    begin.desc.render_width = 32;
    begin.desc.render_height = 32;
    std::strcpy(begin.label, "hooks");
    encode(begin);
    EXPECT_EQ(state.top_left_origin, 0);

    gfx_cmd_bind_shader_record bind_shader;
    bind_shader.shader = shader;
    encode(bind_shader);
    encode(gfx_cmd_byte_record { gfx_cmd_blending, 0 });
    encode(gfx_cmd_byte_record { gfx_cmd_culling, 0 });
    gfx_cmd_bind_vertex_input_record bind_vertices;
    bind_vertices.layout = gfx_vertex_layout { 0x2403, 0 };
    bind_vertices.vertices = vertex_buffer->memory_ref();
    encode(bind_vertices);

    const gfx_shader_instance_desc& instance = module->find_instance(request, 0);
    const gfx_descriptor_template_span templates(instance.templates);
    gfx_queue* root = nullptr;
    m_device->get_queues(&root, nullptr, nullptr);
    gfx_descriptor_set_streaming transform_set(m_device, root);
    gfx_descriptor_set_streaming texture_set(m_device, root);
    gfx_buffer* transform_data[1] = { &transform };
    gfx_bindable_image* texture_data[1] = { nullptr }; // left empty: the default texture goes in
    transform_set.update_if_stale(buffer, templates, transform_data, 0);
    texture_set.update_if_stale(buffer, templates, texture_data, 1);
    gfx_cmd_bind_descriptor_set_record bind_set;
    bind_set.set = &transform_set;
    encode(bind_set);
    bind_set.set = &texture_set;
    encode(bind_set);

    gfx_cmd_draw_record draw;
    draw.primitive = gfx_primitive_triangles;
    draw.vertex_count = 3;
    draw.instance_count = 1;
    struct draw_step {
        const char* name;
        void (*change)();
        uint32_t builds;
    };
    const draw_step steps[] = {
        { "first draw on the thread", [] {}, 1 },
        { "nothing changed", [] {}, 0 },
        { "the modelview changed", [] { OGL_load_identity(); }, 1 },
    };
    for (const draw_step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        const uint32_t before = state.build_count;
        encode(draw);
        EXPECT_EQ(state.build_count - before, s.builds);
        EXPECT_EQ(state.flags & OGL_flags_cleared_by_draw, 0u);
    }
    ASSERT_NE(OGL_get_transform_buffer(), nullptr);
    // The pass cannot route views: the single-view block.
    EXPECT_EQ(OGL_get_transform_buffer()->get_memory_ref().size, sizeof(OGL_transform_block));
    encode(gfx_cmd_byte_record { gfx_cmd_end_render_pass, 0 });

    gfx_object_handle<gfx_transfer_buffer> pixels = read_back(buffer, framebuffer->get_attachment(0), 32, 32, 4);
    m_device->pop_command_buffer();
    submit_and_wait(buffer);

    // Rows from the top: green where the triangle sampled the white default, the blue clear elsewhere.
    struct pixel_case {
        const char* name;
        uint32_t x;
        uint32_t row;
        uint8_t rgba[4];
    };
    const pixel_case cases[] = {
        { "inside, lower left", 6, 24, { 0, 255, 0, 255 } },
        { "outside, upper right", 24, 6, { 0, 0, 255, 255 } },
    };
    for (const pixel_case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* p = pixels->get_mapped_pointer((c.row * 32 + c.x) * 4);
        EXPECT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(c.rgba, c.rgba + 4));
    }
    made.reset();
}
