// The 2D layer's device hooks on lavapipe: a real draw of the sample module rebuilds the drawing thread's transform
// block only when its matrices changed, clears the draw's flags and follows the pass's origin; and an image slot
// left empty is filled with the default texture the hooks name, which the draw then samples.
//
// Pool work runs on the test's own thread (the pool has no workers).

#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/tests/gfx_vk_sample_draw.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/job_system.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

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

    const rgba8_target target = make_rgba8_target(32, "hooks");
    const gfx_object_handle<gfx_render_pass>& pass = target.pass;
    const gfx_object_handle<gfx_framebuffer>& framebuffer = target.framebuffer;
    ASSERT_TRUE(pass && framebuffer);

    // Set 0: an identity transform of the sample's own. The triangle covers the lower left half.
    const float identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    const gfx_vk_sample_triangle::vertex vertices[3] = {
        { -1, -1, 0, 0, 1, 0, 1, 0.5f, 0.5f },
        { 1, -1, 0, 0, 1, 0, 1, 0.5f, 0.5f },
        { -1, 1, 0, 0, 1, 0, 1, 0.5f, 0.5f },
    };
    gfx_vk_sample_triangle triangle(m_device, pass.get(), identity, vertices);
    ASSERT_TRUE(triangle.valid());

    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "hooks");
    auto* buffer = static_cast<gfx_vk_command_buffer*>(made.get());
    buffer->begin();
    m_device->push_command_buffer(buffer);

    OGL_thread_state& state = OGL_thread();
    state.top_left_origin = 1; // the pass below is not y-up: beginning it must put the origin back
    gfx_vk_sample_triangle::begin_pass(buffer, pass.get(), framebuffer.get(), 32, "hooks");
    EXPECT_EQ(state.top_left_origin, 0);

    // Set 1's texture is left empty: the default texture goes in.
    triangle.bind(buffer, nullptr);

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
        gfx_vk_sample_triangle::draw(buffer);
        EXPECT_EQ(state.build_count - before, s.builds);
        EXPECT_EQ(state.flags & OGL_flags_cleared_by_draw, 0u);
    }
    ASSERT_NE(OGL_get_transform_buffer(), nullptr);
    // The pass cannot route views: the single-view block.
    EXPECT_EQ(OGL_get_transform_buffer()->get_memory_ref().size, sizeof(OGL_transform_block));
    gfx_vk_sample_triangle::end_pass(buffer);

    gfx_object_handle<gfx_transfer_buffer> pixels = read_back(buffer, framebuffer->get_attachment(0), 32, 32, 4);
    m_device->pop_command_buffer();
    submit_and_wait(buffer);

    // Rows from the top: green where the triangle sampled the white default, the blue clear elsewhere.
    const gfx_vk_pixel_case cases[] = {
        { "inside, lower left", 6, 24, { 0, 255, 0, 255 } },
        { "outside, upper right", 24, 6, { 0, 0, 255, 255 } },
    };
    gfx_vk_expect_pixels(pixels.get(), 32, cases);
    made.reset();
}
