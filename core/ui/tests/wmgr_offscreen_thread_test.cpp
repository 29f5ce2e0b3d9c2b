// The offscreen registry used from several threads at once: passes and builders arrive concurrently, and every
// builder still builds every pass of its categories exactly once, whichever of the two came first.

#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/ui/wmgr_offscreen.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class wmgr_offscreen_thread_test : public gfx_vk_device_test { };

TEST_F(wmgr_offscreen_thread_test, builders_and_passes_arriving_together_meet_exactly_once)
{
    // Passes no two of which can share pipelines.
    const gfx_render_surface_format formats[] = { gfx_render_surface_format::r8, gfx_render_surface_format::rg8,
        gfx_render_surface_format::rgba8, gfx_render_surface_format::rgba16f, gfx_render_surface_format::rgba32f,
        gfx_render_surface_format::r16f, gfx_render_surface_format::rg16f, gfx_render_surface_format::r32f };
    std::vector<gfx_object_handle<gfx_render_pass>> passes;
    for (gfx_render_surface_format format : formats) {
        gfx_render_pass_desc desc;
        desc.color[0].format = format;
        desc.color[0].load_op = gfx_load_clear;
        desc.color[0].store_op = gfx_store_store;
        passes.push_back(m_device->create_render_pass(desc, "pass " + std::to_string(int(format))));
        ASSERT_TRUE(passes.back());
    }

    constexpr int builder_count = 40;
    std::mutex lock;
    std::map<int, std::map<gfx_render_pass*, int>> seen; // builder -> pass -> times built
    wmgr_offscreen_registry registry;

    std::thread pass_thread([&] {
        for (const auto& pass : passes) {
            gfx_render_pass* const one[] = { pass.get() };
            registry.add_render_passes(offscreen_ui, one, nullptr);
            // The same pass again under a second category: only builders of that category hear of it.
            registry.add_render_passes(offscreen_gbuffer, one, nullptr);
        }
    });
    std::thread builder_thread([&] {
        for (int b = 0; b < builder_count; ++b) {
            registry.add_pipeline_builder(
                offscreen_ui,
                [&lock, &seen, b](uint32_t category, std::span<gfx_render_pass* const> list, UTL_continuation_group*) {
                    EXPECT_EQ(category, uint32_t(offscreen_ui));
                    std::lock_guard guard(lock);
                    for (gfx_render_pass* pass : list)
                        ++seen[b][pass];
                },
                "builder " + std::to_string(b), nullptr);
        }
    });
    pass_thread.join();
    builder_thread.join();

    ASSERT_EQ(seen.size(), size_t(builder_count));
    for (const auto& [builder, counts] : seen) {
        SCOPED_TRACE(builder);
        ASSERT_EQ(counts.size(), passes.size());
        for (const auto& [pass, times] : counts)
            EXPECT_EQ(times, 1) << pass->name();
    }
    for (const auto& entry : registry.entries())
        EXPECT_EQ(entry.mask, uint32_t(offscreen_ui | offscreen_gbuffer));
}

} // namespace
