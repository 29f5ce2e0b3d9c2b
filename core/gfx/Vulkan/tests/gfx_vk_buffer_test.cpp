// Buffers on lavapipe: static buffers through staging and written in place, given storage, specified again,
// read-back buffers, aliasing buffers sharing memory, the device's legacy index buffers, and managed buffers moved
// to device memory and back. Every test checks the contents the GPU sees by copying them into a read-back buffer.
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_managed_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_settings.h"
#include "core/gfx/gfx_transfer.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<uint8_t> buffer_test_pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

} // namespace

TEST(gfx_vk_buffer_rules, memory_usage_decides_path_region_and_readback_memory)
{
    struct path_case {
        const char* name;
        gfx_vk_memory_usage usage;
        bool integrated;
        bool direct;
        bool host;
    };
    const path_case cases[] = {
        { "device memory of a discrete GPU goes through staging", gfx_vk_memory_usage_gpu_only, false, false, false },
        { "device memory of an integrated GPU is written in place", gfx_vk_memory_usage_gpu_only, true, true, false },
        { "cpu only", gfx_vk_memory_usage_cpu_only, false, true, true },
        { "cpu to gpu", gfx_vk_memory_usage_cpu_to_gpu, false, true, false },
        { "gpu to cpu", gfx_vk_memory_usage_gpu_to_cpu, false, true, true },
        { "cpu copy", gfx_vk_memory_usage_cpu_copy, false, true, false },
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_vk_static_buffer_is_direct(c.usage, c.integrated), c.direct);
        EXPECT_EQ(gfx_vk_memory_usage_is_host(c.usage), c.host);
    }
    EXPECT_EQ(gfx_vk_readback_buffer::memory_usage_for(0), gfx_vk_memory_usage_cpu_only);
    EXPECT_EQ(gfx_vk_readback_buffer::memory_usage_for(gfx_buffer_usage_storage), gfx_vk_memory_usage_gpu_to_cpu);
    EXPECT_EQ(gfx_vk_readback_buffer::memory_usage_for(gfx_buffer_usage_respecifiable), gfx_vk_memory_usage_gpu_to_cpu);
    EXPECT_TRUE(gfx_vk_managed_buffer::switches_immediately(52428800));
    EXPECT_FALSE(gfx_vk_managed_buffer::switches_immediately(52428799));
}

class gfx_vk_buffer_gpu_test : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        ASSERT_NE(m_device->memory_controller(), nullptr);
        ASSERT_NE(m_device->resource_pool(), nullptr);
    }

    void wait_until(const char* what, const std::function<bool()>& done) const
    {
        gfx_vk_wait_for_gpu(m_device, what, done, __FILE__, __LINE__);
    }

    void wait_ready(gfx_buffer_static* buffer) const
    {
        wait_until("buffer ready", [buffer] { return buffer->is_done(); });
    }

    // What the GPU sees of size bytes of the source at offset: copied into a read-back buffer and read on the CPU.
    std::vector<uint8_t> read_back(gfx_buffer* source, uint64_t offset, uint64_t size) const
    {
        gfx_object_handle<gfx_readback_buffer> readback
            = m_device->create_readback_buffer(size, "buffer test readback");
        EXPECT_TRUE(readback);
        if (!readback)
            return {};
        gfx_object_handle<gfx_command_buffer> buffer = m_device->create_command_buffer(gfx_work_graphics, "readback");
        buffer->begin();
        auto copied = std::make_shared<std::atomic<bool>>(false);
        readback->copy_from(buffer.get(), source, offset, gfx_make_function_continuation([copied] { *copied = true; }));
        buffer->end();
        buffer->submit();
        wait_until("readback copy", [copied] { return copied->load(); });
        const auto* data = static_cast<const uint8_t*>(readback->get_data());
        return std::vector<uint8_t>(data, data + size);
    }

    gfx_object_handle<gfx_buffer_static> make_static(uint64_t size, uint32_t usage, uint32_t kind) const
    {
        return m_device->create_static_buffer(size, usage, gfx_memory_pool_main, "buffer test static", kind);
    }

    bool integrated() const
    {
        return m_device->vk_physical_device()->properties().deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    }
};

// Device memory on a GPU the CPU cannot write: no VkBuffer until the contents come, then a staging buffer and a
// copy; the buffer is ready only once the copy has run, drops its staging buffer and joins the resource pool,
// whose release list takes it at its last release.
TEST_F(gfx_vk_buffer_gpu_test, device_memory_is_filled_through_a_staging_copy)
{
    if (integrated())
        GTEST_SKIP() << "an integrated GPU writes device memory in place";
    gfx_vk_resource_pool* pool = m_device->resource_pool();
    const size_t listed_before = pool->buffer_count();
    gfx_object_handle<gfx_buffer_static> buffer
        = make_static(4096, gfx_buffer_usage_vertex | gfx_buffer_usage_index, 0);
    ASSERT_TRUE(buffer);
    auto* vk_buffer = dynamic_cast<gfx_vk_buffer_static*>(buffer.get());
    ASSERT_NE(vk_buffer, nullptr);
    EXPECT_EQ(vk_buffer->vk_buffer(), VK_NULL_HANDLE);
    EXPECT_TRUE(gfx_memory_ref_is_empty(buffer->get_memory_ref()));
    // A sparse buffer's pages cannot move: only whole buffers are offered to the defragmenter.
    const bool defragmentable = !m_device->sparse_bindings();
    EXPECT_EQ(vk_buffer->is_defragmentable(), defragmentable);

    const std::vector<uint8_t> pattern = buffer_test_pattern(4096, 3);
    void* target = buffer->begin_specify();
    ASSERT_NE(target, nullptr);
    ASSERT_NE(vk_buffer->staging(), nullptr);
    std::memcpy(target, pattern.data(), pattern.size());
    buffer->end_specify();
    wait_ready(buffer.get());

    const gfx_memory_ref ref = buffer->get_memory_ref();
    EXPECT_EQ(ref.buffer, uint64_t(vk_buffer->vk_buffer()));
    EXPECT_EQ(ref.size, 4096u);
    EXPECT_EQ(ref.offset, 0u);
    EXPECT_EQ(vk_buffer->mapped(), nullptr);
    EXPECT_EQ(vk_buffer->staging(), nullptr);
    EXPECT_EQ(pool->buffer_count(), listed_before + (defragmentable ? 1 : 0));
    EXPECT_EQ(read_back(buffer.get(), 0, 4096), pattern);

    // The last reference may be the transfer's, dropped when its encoder goes.
    const size_t released_before = pool->release_count();
    buffer.reset();
    if (!defragmentable)
        return;
    wait_until("handed to the release list", [&] { return pool->release_count() == released_before + 1; });
    EXPECT_EQ(pool->buffer_count(), listed_before);
    pool->release_sweep();
    EXPECT_EQ(pool->release_count(), released_before);
}

// Memory the CPU can map is written in place: the buffer exists from construction, begin_specify hands out its
// mapped memory and end_specify completes at once, with nothing for the defragmenter.
TEST_F(gfx_vk_buffer_gpu_test, host_memory_is_written_in_place)
{
    const size_t listed_before = m_device->resource_pool()->buffer_count();
    gfx_object_handle<gfx_buffer_static> buffer = make_static(1000, gfx_buffer_usage_storage, 2);
    ASSERT_TRUE(buffer);
    auto* vk_buffer = dynamic_cast<gfx_vk_buffer_static*>(buffer.get());
    ASSERT_NE(vk_buffer, nullptr);
    ASSERT_NE(vk_buffer->vk_buffer(), VK_NULL_HANDLE);
    ASSERT_NE(vk_buffer->mapped(), nullptr);
    EXPECT_EQ(buffer->get_memory_ref().buffer, uint64_t(vk_buffer->vk_buffer()));

    const std::vector<uint8_t> pattern = buffer_test_pattern(1000, 11);
    void* target = buffer->begin_specify();
    EXPECT_EQ(target, vk_buffer->mapped());
    std::memcpy(target, pattern.data(), pattern.size());
    buffer->end_specify();
    EXPECT_TRUE(buffer->is_done());
    EXPECT_EQ(vk_buffer->staging(), nullptr);
    EXPECT_FALSE(vk_buffer->is_defragmentable());
    EXPECT_EQ(m_device->resource_pool()->buffer_count(), listed_before);
    EXPECT_EQ(read_back(buffer.get(), 0, 1000), pattern);
}

// Storage without contents: bound memory the GPU can fill, one VkBuffer however often storage is asked for.
TEST_F(gfx_vk_buffer_gpu_test, provided_storage_takes_gpu_writes)
{
    gfx_object_handle<gfx_buffer_static> buffer = make_static(512, gfx_buffer_usage_storage, 0);
    ASSERT_TRUE(buffer);
    auto* vk_buffer = static_cast<gfx_vk_buffer_static*>(buffer.get());
    buffer->provide_storage();
    wait_ready(buffer.get());
    const VkBuffer handle = vk_buffer->vk_buffer();
    ASSERT_NE(handle, VK_NULL_HANDLE);
    buffer->provide_storage();
    EXPECT_EQ(vk_buffer->vk_buffer(), handle);

    const gfx_memory_ref ref = buffer->get_memory_ref();
    EXPECT_EQ(ref.buffer, uint64_t(handle));
    gfx_transfer_coordinator* transfers = m_device->get_transfer_coordinator();
    transfers->schedule(
        gfx_transfer_transfer_queue, [ref](gfx_transfer_encoder& encoder) { encoder.fill_buffer(ref, 0x5A); });
    wait_until("fill", [transfers] { return !transfers->has_pending_work(); });
    EXPECT_EQ(read_back(buffer.get(), 0, 512), std::vector<uint8_t>(512, 0x5A));
}

// Memory that is short: the request for storage waits in the controller's queue. Contents specified meanwhile
// neither make a second VkBuffer nor get lost in memory that arrives between begin_specify and end_specify (they
// are in the staging buffer begin_specify handed out); they are uploaded once the memory is bound, and only then
// is the buffer ready.
TEST_F(gfx_vk_buffer_gpu_test, contents_specified_while_storage_waits_are_uploaded_once_it_comes)
{
    if (integrated())
        GTEST_SKIP() << "an integrated GPU writes device memory in place";
    gfx_vk_memory_controller* controller = m_device->memory_controller();
    const size_t pending_before = controller->pending_request_count();
    const auto serve_queue = [&] {
        controller->set_memory_pressure(gfx_memory_pressure_none);
        while (controller->pending_request_count() > pending_before) {
            UTL_continuable served;
            ASSERT_TRUE(controller->process_pending_allocation(served));
            served.complete();
        }
    };
    for (const bool memory_before_end : { false, true }) {
        SCOPED_TRACE(memory_before_end ? "memory comes between begin and end" : "memory comes after the end");
        controller->set_memory_pressure(gfx_memory_pressure_heavy);
        gfx_object_handle<gfx_buffer_static> buffer = make_static(2048, gfx_buffer_usage_storage, 0);
        ASSERT_TRUE(buffer);
        auto* vk_buffer = static_cast<gfx_vk_buffer_static*>(buffer.get());
        buffer->provide_storage();
        EXPECT_EQ(controller->pending_request_count(), pending_before + 1);
        EXPECT_EQ(vk_buffer->vk_buffer(), VK_NULL_HANDLE);

        const std::vector<uint8_t> pattern = buffer_test_pattern(2048, memory_before_end ? 42 : 43);
        std::memcpy(buffer->begin_specify(), pattern.data(), pattern.size());
        if (memory_before_end)
            serve_queue();
        buffer->end_specify();
        if (!memory_before_end) {
            EXPECT_EQ(controller->pending_request_count(), pending_before + 1);
            EXPECT_FALSE(buffer->is_done());
            EXPECT_TRUE(gfx_memory_ref_is_empty(buffer->get_memory_ref()));
            serve_queue();
        }
        wait_ready(buffer.get());
        wait_until("upload", [&] { return !m_device->get_transfer_coordinator()->has_pending_work(); });
        EXPECT_NE(vk_buffer->vk_buffer(), VK_NULL_HANDLE);
        EXPECT_EQ(read_back(buffer.get(), 0, 2048), pattern);
    }
}

// Specifying again: a re-specifiable buffer keeps its one staging buffer and is not ready between begin_specify
// and the end of the next copy; any other buffer takes a new staging buffer each time. Either way the GPU sees
// the last contents.
TEST_F(gfx_vk_buffer_gpu_test, specifying_again_uploads_the_new_contents)
{
    if (integrated())
        GTEST_SKIP() << "an integrated GPU writes device memory in place";
    struct again_case {
        const char* name;
        uint32_t usage;
        bool keeps_staging;
    };
    const again_case cases[] = {
        { "re-specifiable", gfx_buffer_usage_vertex | gfx_buffer_usage_respecifiable, true },
        { "written once", gfx_buffer_usage_vertex, false },
    };
    for (const again_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_object_handle<gfx_buffer_static> buffer = make_static(256, c.usage, 0);
        ASSERT_TRUE(buffer);
        auto* vk_buffer = static_cast<gfx_vk_buffer_static*>(buffer.get());
        const std::vector<uint8_t> first = buffer_test_pattern(256, 1);
        std::memcpy(buffer->begin_specify(), first.data(), first.size());
        gfx_object_handle<gfx_transfer_buffer> first_staging
            = gfx_object_handle<gfx_transfer_buffer>::retain(vk_buffer->staging());
        buffer->end_specify();
        wait_ready(buffer.get());
        EXPECT_EQ(read_back(buffer.get(), 0, 256), first);
        EXPECT_EQ(vk_buffer->staging() != nullptr, c.keeps_staging);

        const std::vector<uint8_t> second = buffer_test_pattern(256, 77);
        std::memcpy(buffer->begin_specify(), second.data(), second.size());
        EXPECT_EQ(vk_buffer->staging() == first_staging.get(), c.keeps_staging);
        EXPECT_EQ(buffer->is_done(), !c.keeps_staging);
        buffer->end_specify();
        wait_until("second upload", [&] { return buffer->is_done() && (c.keeps_staging || !vk_buffer->staging()); });
        EXPECT_EQ(read_back(buffer.get(), 0, 256), second);
    }
}

// The read-back buffer's memory: cached host memory for a usage, plain coherent host memory without one; both
// mapped at once, and the data read through get_data is what the GPU copied.
TEST_F(gfx_vk_buffer_gpu_test, readback_memory_follows_the_usage)
{
    for (const uint32_t usage : { 0u, uint32_t(gfx_buffer_usage_storage) }) {
        SCOPED_TRACE(usage);
        gfx_object_handle<gfx_vk_readback_buffer> readback(
            new gfx_vk_readback_buffer(m_device, "buffer test readback", 64, usage));
        EXPECT_EQ(readback->storage()->memory_usage(), gfx_vk_readback_buffer::memory_usage_for(usage));
        EXPECT_NE(readback->storage()->mapped(), nullptr);
        EXPECT_EQ(readback->get_memory_ref().buffer, uint64_t(readback->storage()->vk_buffer()));

        gfx_object_handle<gfx_buffer_static> source = make_static(64, gfx_buffer_usage_storage, 2);
        const std::vector<uint8_t> pattern = buffer_test_pattern(64, uint8_t(usage + 5));
        std::memcpy(source->begin_specify(), pattern.data(), pattern.size());
        source->end_specify();
        gfx_object_handle<gfx_command_buffer> buffer = m_device->create_command_buffer(gfx_work_graphics, "readback");
        buffer->begin();
        auto copied = std::make_shared<std::atomic<bool>>(false);
        readback->copy_from(
            buffer.get(), source.get(), 0, gfx_make_function_continuation([copied] { *copied = true; }));
        buffer->end();
        buffer->submit();
        wait_until("readback copy", [copied] { return copied->load(); });
        const auto* data = static_cast<const uint8_t*>(readback->get_data());
        EXPECT_EQ(std::vector<uint8_t>(data, data + 64), pattern);
    }
}

// Two aliasing buffers placed at the same offset of one memory object see each other's writes; neither owns the
// memory, which outlives them.
TEST_F(gfx_vk_buffer_gpu_test, aliasing_buffers_share_their_memory)
{
    const VkDevice vk_device = m_device->get_device();
    const VkBufferCreateInfo probe_info = gfx_vk_make_buffer_create_info(
        m_device, 1024, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gfx_vk_sharing::exclusive, false);
    const VkMemoryRequirements requirements = gfx_vk_buffer_requirements(vk_device, probe_info);
    const int32_t type = gfx_vk_find_memory_type(
        m_device->memory_properties(), requirements.memoryTypeBits, gfx_vk_memory_usage_gpu_only);
    ASSERT_GE(type, 0);
    VkMemoryAllocateFlagsInfo flags_info {};
    flags_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
    flags_info.flags = gfx_vk_buffer_addresses_enabled(m_device) ? VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT : 0;
    VkMemoryAllocateInfo allocate_info {};
    allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate_info.pNext = flags_info.flags ? &flags_info : nullptr;
    allocate_info.allocationSize = requirements.size * 2;
    allocate_info.memoryTypeIndex = uint32_t(type);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    ASSERT_EQ(vkAllocateMemory(vk_device, &allocate_info, g_vk_allocation_callbacks, &memory), VK_SUCCESS);
    {
        gfx_object_handle<gfx_vk_aliasing_buffer_static> first(new gfx_vk_aliasing_buffer_static(
            m_device, "alias one", nullptr, 1024, gfx_buffer_usage_storage, memory, requirements.size));
        gfx_object_handle<gfx_vk_aliasing_buffer_static> second(new gfx_vk_aliasing_buffer_static(
            m_device, "alias two", nullptr, 1024, gfx_buffer_usage_storage, memory, requirements.size));
        EXPECT_NE(first->vk_buffer(), second->vk_buffer());
        const gfx_memory_ref ref = first->get_memory_ref();
        EXPECT_EQ(ref.buffer, uint64_t(first->vk_buffer()));
        EXPECT_EQ(ref.size, 1024u);
        gfx_transfer_coordinator* transfers = m_device->get_transfer_coordinator();
        transfers->schedule(
            gfx_transfer_root_queue, [ref](gfx_transfer_encoder& encoder) { encoder.fill_buffer(ref, 0xC3); });
        wait_until("fill", [transfers] { return !transfers->has_pending_work(); });
        EXPECT_EQ(read_back(second.get(), 0, 1024), std::vector<uint8_t>(1024, 0xC3));
        m_device->wait_idle();
    }
    vkFreeMemory(vk_device, memory, g_vk_allocation_callbacks);
}

// The device's shared quad index buffer is a static buffer the device fills itself: the GPU reads the indices.
TEST_F(gfx_vk_buffer_gpu_test, legacy_index_buffers_hold_their_indices)
{
    gfx_object_handle<gfx_buffer_static> quads = m_device->get_legacy_quads_index_buffer(100);
    ASSERT_TRUE(quads);
    wait_ready(quads.get());
    const std::vector<uint32_t> indices = gfx_legacy_quad_indices(uint32_t(quads->size() / 4));
    const std::vector<uint8_t> bytes = read_back(quads.get(), 0, quads->size());
    ASSERT_EQ(bytes.size(), indices.size() * 4);
    EXPECT_EQ(std::memcmp(bytes.data(), indices.data(), bytes.size()), 0);
}

class gfx_vk_managed_buffer_gpu_test : public gfx_vk_buffer_gpu_test {
protected:
    void TearDown() override
    {
        tunable_set_float(gfx_get_tunables().paging_enabled, 1.0f);
        if (m_device && m_device->resource_pool())
            m_device->resource_pool()->set_immediate_move_size(gfx_managed_buffer::large_size);
        gfx_vk_buffer_gpu_test::TearDown();
    }

    // Reads what the GPU sees without making the buffer hot (which would start a move).
    std::vector<uint8_t> read_back_still(gfx_buffer* source, uint64_t offset, uint64_t size) const
    {
        tunable_set_float(gfx_get_tunables().paging_enabled, 0.0f);
        std::vector<uint8_t> bytes = read_back(source, offset, size);
        tunable_set_float(gfx_get_tunables().paging_enabled, 1.0f);
        return bytes;
    }
};

// Up and down: a bound managed buffer moves to device memory (switching once the copy has run, or at once on the
// route of buffers from 50 MiB), the GPU reads the same contents there; cooled down by the manager it moves back
// to its host copy and the device copy goes. The route of large buffers is taken with a small buffer by lowering
// the pool's immediate-move size: a 50 MiB copy on the CPU driver under the sanitizers takes seconds on a loaded
// machine, and the size rule itself is checked above.
TEST_F(gfx_vk_managed_buffer_gpu_test, managed_buffers_move_to_device_memory_and_back)
{
    ASSERT_FALSE(m_device->no_managed_buffers());
    gfx_vk_resource_pool* pool = m_device->resource_pool();
    struct move_case {
        const char* name;
        uint64_t size;
        bool immediate;
    };
    const move_case cases[] = {
        { "switched after the copy", 8192, false },
        { "switched at once", 65536, true },
    };
    double clock = 1000.0;
    for (const move_case& c : cases) {
        SCOPED_TRACE(c.name);
        pool->set_immediate_move_size(c.immediate ? c.size : gfx_managed_buffer::large_size);
        gfx_set_frame_times(clock, clock);
        gfx_object_handle<gfx_buffer_static> buffer = make_static(c.size, gfx_buffer_usage_vertex, 1);
        ASSERT_TRUE(buffer);
        auto* managed = dynamic_cast<gfx_vk_managed_buffer*>(buffer.get());
        ASSERT_NE(managed, nullptr);
        const std::vector<uint8_t> head = buffer_test_pattern(4096, 9);
        const std::vector<uint8_t> tail = buffer_test_pattern(4096, 200);
        auto* target = static_cast<uint8_t*>(buffer->begin_specify());
        ASSERT_NE(target, nullptr);
        std::memcpy(target, head.data(), head.size());
        std::memcpy(target + c.size - tail.size(), tail.data(), tail.size());
        buffer->end_specify();
        ASSERT_TRUE(buffer->is_done());
        EXPECT_EQ(managed->get_state(), gfx_managed_buffer_host);
        EXPECT_EQ(managed->device_buffer(), VK_NULL_HANDLE);

        // Binding makes it hot and starts the move. Until the copy has run, a buffer on the first route is still
        // read from its host copy; one on the second is read from the device copy at once, and its copy goes ahead
        // of any later command buffer, so a read submitted right away already sees the contents there.
        const uint64_t first = buffer->get_memory_ref().buffer;
        if (managed->device_buffer() != VK_NULL_HANDLE) {
            EXPECT_EQ(managed->get_state(), gfx_managed_buffer_in_transfer);
            EXPECT_EQ(first, c.immediate ? uint64_t(managed->device_buffer()) : uint64_t(managed->host_buffer()));
        }
        EXPECT_EQ(read_back_still(buffer.get(), 0, head.size()), head);
        wait_until("device resident", [managed] { return managed->get_state() == gfx_managed_buffer_device; });
        EXPECT_EQ(buffer->get_memory_ref().buffer, uint64_t(managed->device_buffer()));
        EXPECT_EQ(read_back_still(buffer.get(), 0, head.size()), head);
        EXPECT_EQ(read_back_still(buffer.get(), c.size - tail.size(), tail.size()), tail);

        // Unbound for long enough: hot to warm, then warm to cold, which moves it home.
        clock += 100.0;
        gfx_set_frame_times(clock, clock);
        m_device->resource_pool()->update();
        m_device->resource_pool()->update();
        wait_until("host resident", [managed] {
            return managed->get_state() == gfx_managed_buffer_host && managed->device_buffer() == VK_NULL_HANDLE;
        });
        EXPECT_EQ(managed->device_allocation(), nullptr);
        EXPECT_EQ(read_back_still(buffer.get(), 0, head.size()), head);
        EXPECT_EQ(read_back_still(buffer.get(), c.size - tail.size(), tail.size()), tail);
        clock += 100.0;
    }
}
