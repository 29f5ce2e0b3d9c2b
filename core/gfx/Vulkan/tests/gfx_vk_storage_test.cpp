// The storage provider and aliasing storage views on the test device: commits that give framebuffers, textures and
// views their memory, synchronously and as a continuation group whose end runs on the main-thread runloop; and a
// view whose texture and buffer share one block, each written by the GPU and read back.
#include "core/debug/alert.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/Vulkan/gfx_vk_storage_provider.h"
#include "core/gfx/Vulkan/gfx_vk_texture.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_state.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

gfx_texture_desc storage_test_texture(uint32_t width, uint32_t height, uint32_t usage)
{
    gfx_texture_desc desc;
    desc.format = gfx_render_surface_format::rgba8;
    desc.usage = usage;
    desc.width = width;
    desc.height = height;
    return desc;
}

class gfx_vk_storage_test : public gfx_vk_device_test {
protected:
    // The handles a test releases at its closing brace defer their destruction until the GPU has done the work
    // submitted before (the queue retires a buffer only on the pass after the one that saw it complete). Retiring
    // until every queue has committed everything issued runs them here, on this thread, while the test is still the
    // one that set up the job system: left to the next test's retirements they would go to whatever pool that test
    // installs, and be lost when it parks that pool.
    void TearDown() override
    {
        if (!m_device)
            return;
        gfx_vk_wait_for_gpu(
            m_device, "the storage test's queues",
            [this] {
                for (gfx_vk_queue* queue : m_device->queues()) {
                    if (queue->committed_generation() != queue->issued_generation())
                        return false;
                }
                return true;
            },
            __FILE__, __LINE__);
    }

    gfx_object_handle<gfx_vk_storage_provider> make_provider() const
    {
        gfx_object_handle<gfx_storage_provider> made = m_device->create_storage_provider();
        return gfx_object_handle<gfx_vk_storage_provider>::retain(dynamic_cast<gfx_vk_storage_provider*>(made.get()));
    }

    void submit_and_wait(gfx_vk_command_buffer* buffer) const
    {
        buffer->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
        buffer->flush_barriers();
        buffer->end();
        buffer->submit();
        gfx_vk_wait_for_gpu(
            m_device, "storage test buffer", [buffer] { return buffer->get_state() >= gfx_run_completed; }, __FILE__,
            __LINE__);
    }

    std::unique_ptr<gfx_vk_buffer> readback(uint64_t size) const
    {
        return gfx_vk_buffer::create(m_device, "storage test readback", size,
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx_vk_memory_usage_gpu_to_cpu);
    }

    // The image cleared to the colour by the GPU and copied into a read-back buffer (RGBA8, tightly packed).
    std::vector<uint8_t> clear_and_read(VkImage image, uint32_t width, uint32_t height, const float colour[4]) const
    {
        std::unique_ptr<gfx_vk_buffer> copy = readback(uint64_t(width) * height * 4);
        gfx_object_handle<gfx_vk_command_buffer> buffer = begin_command_buffer("clear and read");
        VkImageMemoryBarrier barrier {};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        buffer->add_image_barrier(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, barrier);
        buffer->flush_barriers();
        VkClearColorValue value {};
        std::memcpy(value.float32, colour, sizeof(value.float32));
        const VkImageSubresourceRange range { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
        buffer->functions().vkCmdClearColorImage(
            buffer->vk_command_buffer(), image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
        buffer->add_image_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, barrier);
        buffer->flush_barriers();
        VkBufferImageCopy region {};
        region.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
        region.imageExtent = { width, height, 1 };
        buffer->functions().vkCmdCopyImageToBuffer(
            buffer->vk_command_buffer(), image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy->get_buffer(), 1, &region);
        submit_and_wait(buffer.get());
        copy->invalidate();
        return std::vector<uint8_t>(copy->mapped(), copy->mapped() + copy->size());
    }

    std::vector<uint8_t> fill_and_read(VkBuffer target, uint64_t size, uint32_t word) const
    {
        std::unique_ptr<gfx_vk_buffer> copy = readback(size);
        gfx_object_handle<gfx_vk_command_buffer> buffer = begin_command_buffer("fill and read");
        buffer->functions().vkCmdFillBuffer(buffer->vk_command_buffer(), target, 0, size, word);
        buffer->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        buffer->flush_barriers();
        const VkBufferCopy region { 0, 0, size };
        buffer->functions().vkCmdCopyBuffer(buffer->vk_command_buffer(), target, copy->get_buffer(), 1, &region);
        submit_and_wait(buffer.get());
        copy->invalidate();
        return std::vector<uint8_t>(copy->mapped(), copy->mapped() + size);
    }

    static gfx_framebuffer_desc colour_and_depth(uint32_t width, uint32_t height)
    {
        gfx_framebuffer_desc desc;
        desc.color[0].texture = storage_test_texture(width, height, gfx_texture_usage_render_target);
        desc.depth.texture = storage_test_texture(width, height, gfx_texture_usage_render_target);
        desc.depth.texture.format = gfx_render_surface_format::depth32f;
        return desc;
    }

    // A view of two objects whose passes do not overlap: an 8 × 8 image in pass 0 and a 256-byte storage buffer
    // in pass 1.
    static gfx_aliasing_storage_view_desc image_then_buffer()
    {
        gfx_aliasing_storage_view_desc desc;
        gfx_aliasing_object_desc image;
        image.kind = gfx_aliasing_object_image;
        image.name = "aliased image";
        image.texture = storage_test_texture(8, 8, gfx_texture_usage_sampled);
        image.first_pass = 0;
        image.pass_count = 1;
        image.slot_index = 0;
        gfx_aliasing_object_desc buffer;
        buffer.kind = gfx_aliasing_object_buffer;
        buffer.name = "aliased buffer";
        buffer.buffer_size = 256;
        buffer.buffer_usage = gfx_buffer_usage_storage;
        buffer.first_pass = 1;
        buffer.pass_count = 1;
        buffer.slot_index = 1;
        desc.m_objects = { image, buffer };
        return desc;
    }
};

TEST_F(gfx_vk_storage_test, an_empty_provider_completes_at_once_on_the_callers_thread)
{
    gfx_object_handle<gfx_vk_storage_provider> provider = make_provider();
    ASSERT_TRUE(provider);
    EXPECT_FALSE(provider->is_done());
    provider->commit_async();
    EXPECT_TRUE(provider->is_done());
}

TEST_F(gfx_vk_storage_test, a_texture_queued_twice_gets_one_image)
{
    gfx_object_handle<gfx_vk_storage_provider> provider = make_provider();
    gfx_object_handle<gfx_vk_texture> texture(
        new gfx_vk_texture(m_device, "queued twice", storage_test_texture(16, 16, gfx_texture_usage_sampled), {}));
    provider->add_texture(texture.get(), false);
    provider->add_texture(texture.get(), false);
    EXPECT_EQ(provider->textures().size(), 2u);
    provider->commit();
    EXPECT_TRUE(provider->is_done());
    EXPECT_TRUE(provider->is_empty());
    EXPECT_TRUE(texture->has_storage());
    EXPECT_EQ(texture->image_count(), 1u);
    // Once it has storage it is not queued again.
    gfx_object_handle<gfx_vk_storage_provider> again = make_provider();
    again->add_texture(texture.get(), false);
    EXPECT_TRUE(again->is_empty());
    again->commit();
}

TEST_F(gfx_vk_storage_test, commit_gives_attachments_memory_before_the_framebuffer_builds_its_views)
{
    gfx_object_handle<gfx_vk_storage_provider> provider = make_provider();
    gfx_object_handle<gfx_framebuffer> made
        = m_device->create_framebuffer(colour_and_depth(32, 16), provider.get(), "fb");
    auto* framebuffer = static_cast<gfx_vk_framebuffer*>(made.get());
    EXPECT_EQ(provider->framebuffers().size(), 1u);
    EXPECT_EQ(provider->attachments().size(), 2u);
    EXPECT_FALSE(framebuffer->color_attachment(0)->has_storage());
    EXPECT_TRUE(framebuffer->view_sets().empty());

    provider->commit();
    EXPECT_TRUE(provider->is_done());
    EXPECT_TRUE(provider->is_empty());
    EXPECT_TRUE(framebuffer->color_attachment(0)->has_storage());
    EXPECT_TRUE(framebuffer->depth_attachment()->has_storage());
    ASSERT_EQ(framebuffer->view_sets().size(), 1u);
    EXPECT_NE(framebuffer->view_sets()[0].color[0], VkImageView(VK_NULL_HANDLE));
    EXPECT_NE(framebuffer->view_sets()[0].depth, VkImageView(VK_NULL_HANDLE));
}

// With a runloop the provider's end runs there, on the main thread, after every step of the group has finished:
// the framebuffer's views, the texture's image and the view's block are all in place when it completes.
TEST_F(gfx_vk_storage_test, commit_async_completes_on_the_runloop_once_everything_has_memory)
{
    app_record_main_thread();
    UTL_alert_queues_ready_set(true);
    runloop_create();

    gfx_object_handle<gfx_vk_storage_provider> provider = make_provider();
    gfx_object_handle<gfx_framebuffer> made
        = m_device->create_framebuffer(colour_and_depth(8, 8), provider.get(), "fb");
    auto* framebuffer = static_cast<gfx_vk_framebuffer*>(made.get());
    gfx_object_handle<gfx_vk_texture> texture(
        new gfx_vk_texture(m_device, "async texture", storage_test_texture(8, 8, gfx_texture_usage_sampled), {}));
    provider->add_texture(texture.get(), false);
    gfx_object_handle<gfx_aliasing_storage_view> view
        = m_device->create_aliasing_textures_with_desc(image_then_buffer(), provider.get(), "async view");
    ASSERT_TRUE(view);

    provider->commit_async();
    gfx_vk_wait_for_gpu(
        m_device, "the provider",
        [&] {
            (void)runloop_run_tasks(1, 1'000'000);
            return provider->is_done();
        },
        __FILE__, __LINE__);
    EXPECT_TRUE(provider->is_empty());
    EXPECT_EQ(framebuffer->view_sets().size(), 1u);
    EXPECT_TRUE(texture->has_storage());
    EXPECT_TRUE(view->is_done());
    EXPECT_EQ(static_cast<gfx_vk_aliasing_storage_view*>(view.get())->allocation_count(), 1u);

    view.reset();
    made.reset();
    texture.reset();
    provider.reset();
    while (runloop_pending_count() > 0)
        (void)runloop_run_tasks(1, 1'000'000);
    runloop_destroy();
    UTL_alert_queues_ready_set(false);
}

// The image of pass 0 and the buffer of pass 1 share one block: one allocation request, both at the block's start.
// Each is written by the GPU and read back; the buffer has a device address exactly when the device enabled them;
// the texture lives in the view's memory and never joins the defragmenter's lists.
TEST_F(gfx_vk_storage_test, an_aliasing_view_places_a_texture_and_a_buffer_in_one_block)
{
    const size_t pooled_textures = m_device->resource_pool()->texture_count();
    gfx_object_handle<gfx_vk_storage_provider> provider = make_provider();
    gfx_object_handle<gfx_aliasing_storage_view> made
        = m_device->create_aliasing_textures_with_desc(image_then_buffer(), provider.get(), "aliasing view");
    auto* view = static_cast<gfx_vk_aliasing_storage_view*>(made.get());
    EXPECT_EQ(provider->aliasing_views().size(), 1u);
    provider->commit();
    ASSERT_TRUE(view->is_done());
    EXPECT_EQ(view->allocation_count(), 1u);
    ASSERT_EQ(view->placements().size(), 2u);
    EXPECT_EQ(view->placements()[0].offset, 0u);
    EXPECT_EQ(view->placements()[1].offset, 0u);

    auto* texture = dynamic_cast<gfx_vk_texture*>(view->placements()[0].image.get());
    ASSERT_NE(texture, nullptr);
    ASSERT_TRUE(texture->has_storage());
    EXPECT_FALSE(texture->defragmentable());
    EXPECT_FALSE(texture->in_resource_pool());
    EXPECT_EQ(m_device->resource_pool()->texture_count(), pooled_textures);
    const float colour[4] = { 1.0f, 0.0f, 1.0f, 1.0f };
    const std::vector<uint8_t> pixels = clear_and_read(texture->get_vk_image()->image(), 8, 8, colour);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        ASSERT_EQ(pixels[i + 0], 255) << i;
        ASSERT_EQ(pixels[i + 1], 0) << i;
        ASSERT_EQ(pixels[i + 2], 255) << i;
        ASSERT_EQ(pixels[i + 3], 255) << i;
    }

    auto* buffer = dynamic_cast<gfx_vk_aliasing_buffer_static*>(view->placements()[1].buffer.get());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->get_memory_ref().size, 256u);
    EXPECT_EQ(buffer->get_memory_ref().device_address != 0, gfx_vk_buffer_addresses_enabled(m_device));
    const std::vector<uint8_t> bytes = fill_and_read(buffer->vk_buffer(), 256, 0xC0FFEE11u);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        uint32_t word = 0;
        std::memcpy(&word, &bytes[i], 4);
        ASSERT_EQ(word, 0xC0FFEE11u) << i;
    }
}

// A pass change barriers only when an object starts its life there: going to pass 1 brings in the buffer only (no
// image to discard); coming back to pass 0 discards the image and asks for the shader writes of the earlier passes.
TEST_F(gfx_vk_storage_test, begin_pass_barriers_only_when_an_image_starts_its_life)
{
    gfx_object_handle<gfx_vk_storage_provider> provider = make_provider();
    gfx_object_handle<gfx_aliasing_storage_view> view
        = m_device->create_aliasing_textures_with_desc(image_then_buffer(), provider.get(), "pass view");
    provider->commit();
    gfx_object_handle<gfx_vk_command_buffer> buffer = begin_command_buffer("passes");
    EXPECT_FALSE(view->begin_pass(1, buffer.get()));
    EXPECT_FALSE(buffer->has_pending_barriers());
    EXPECT_TRUE(view->begin_pass(0, buffer.get()));
    EXPECT_TRUE(buffer->has_pending_barriers());
    buffer->flush_barriers();
    buffer->end();
    buffer->submit();
    gfx_vk_wait_for_gpu(
        m_device, "passes", [&] { return buffer->get_state() >= gfx_run_completed; }, __FILE__, __LINE__);
}

// With pool workers running, the main thread's allocation requests are served on the workers: the blocks of
// several views arrive there, possibly at once, each view keeps its own block, and the provider still completes on
// the main thread, after the last of them.
TEST_F(gfx_vk_storage_test, blocks_arriving_on_pool_workers_complete_the_provider_on_the_main_thread)
{
    // The earlier tests' releases have been carried out by their teardown: no retirement while the pool runs can
    // hand it what they deferred.
    for (gfx_vk_queue* queue : m_device->queues())
        ASSERT_EQ(queue->pending_completion_count(), 0u) << "queue kind " << queue->kind();
    app_record_main_thread();
    UTL_alert_queues_ready_set(true);
    runloop_create();
    auto pool = std::make_unique<thread_pool>(3, 0, 1);
    set_thread_pool(pool.get());

    gfx_aliasing_storage_view_desc two_buffers;
    for (uint32_t slot = 0; slot < 2; ++slot) {
        gfx_aliasing_object_desc buffer;
        buffer.kind = gfx_aliasing_object_buffer;
        buffer.name = "pooled buffer";
        buffer.buffer_size = 1024;
        buffer.buffer_usage = gfx_buffer_usage_storage;
        buffer.first_pass = slot;
        buffer.pass_count = 1;
        buffer.slot_index = slot;
        two_buffers.m_objects.push_back(buffer);
    }
    constexpr int k_views = 4;
    gfx_object_handle<gfx_vk_storage_provider> provider = make_provider();
    std::vector<gfx_object_handle<gfx_aliasing_storage_view>> views;
    for (int i = 0; i < k_views; ++i)
        views.push_back(m_device->create_aliasing_textures_with_desc(two_buffers, provider.get(), "pooled view"));

    struct completion_probe final : resume_base {
        std::atomic<bool> ran { false };
        std::atomic<bool> on_main_thread { false };
        completion_probe() { resume = &completion_probe::run; }
        static void run(resume_base* self)
        {
            auto* probe = static_cast<completion_probe*>(self);
            probe->on_main_thread.store(is_main_thread());
            probe->ran.store(true);
        }
    } completion;
    provider->add_continuation(UTL_continuation(&completion, job_system::run_inline));
    provider->commit_async();
    gfx_vk_wait_for_gpu(
        m_device, "the pooled provider",
        [&] {
            (void)runloop_run_tasks(1, 1'000'000);
            return completion.ran.load();
        },
        __FILE__, __LINE__);
    EXPECT_TRUE(completion.on_main_thread.load());
    // The pool goes once nothing more is handed to it: the controller's background work has run, and no queue has
    // work whose retirement could dispatch more (nothing waited on them before the pool came, and nothing is released
    // while it runs). A parked pool never runs what is still queued, and a task handed to it just before the park
    // may be owed to a sleeping worker, which then wakes to the parking task queued in front of it.
    gfx_vk_wait_for_gpu(
        m_device, "the pool's quiet",
        [&] {
            (void)runloop_run_tasks(1, 1'000'000);
            for (gfx_vk_queue* queue : m_device->queues()) {
                if (queue->committed_generation() != queue->issued_generation())
                    return false;
            }
            return m_device->memory_controller()->m_background_tasks.load() == 0 && runloop_pending_count() == 0;
        },
        __FILE__, __LINE__);
    set_thread_pool(nullptr);
    pool.reset();

    for (const gfx_object_handle<gfx_aliasing_storage_view>& view : views) {
        EXPECT_TRUE(view->is_done());
        EXPECT_EQ(static_cast<gfx_vk_aliasing_storage_view*>(view.get())->allocation_count(), 1u);
        ASSERT_TRUE(view->placements()[1].buffer);
    }
    auto* last = dynamic_cast<gfx_vk_aliasing_buffer_static*>(views.back()->placements()[1].buffer.get());
    ASSERT_NE(last, nullptr);
    for (uint8_t byte : fill_and_read(last->vk_buffer(), 1024, 0x01020304u))
        ASSERT_NE(byte, 0);
    views.clear();
    provider.reset();
    runloop_destroy();
    UTL_alert_queues_ready_set(false);
}

TEST_F(gfx_vk_storage_test, an_aliasing_view_needs_a_provider)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)m_device->create_aliasing_textures_with_desc(image_then_buffer(), nullptr, "no provider"),
        "requires a provider");
}

} // namespace
