// The allocator on the test device's real memory: two buffers share one block at different offsets, bound through
// the allocator; the GPU copies one into the other and the copy is read back through the mapping. The budgets come
// from the driver when the device enabled the budget extension.

#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_device_memory.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_queue.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Runs one GPU copy between two buffers whose memory came from a single allocate_pages call. The
// fixture supplies raw VkBuffer creation and the search for a memory type; the test chains them
// with the allocator: requirements, type, pages, bind, CPU write, flush, submit, wait, invalidate,
// compare. Each of these steps relies on the one before it. The device memory object is declared
// ahead of the allocator that points to it, so it is destroyed after it.
class gfx_vk_allocator_device_test : public gfx_vk_device_test {
protected:
    VkBuffer make_buffer(VkDeviceSize size) const
    {
        VkBufferCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VkBuffer buffer = VK_NULL_HANDLE;
        EXPECT_EQ(vkCreateBuffer(m_device->get_device(), &info, nullptr, &buffer), VK_SUCCESS);
        return buffer;
    }

    // The first host-visible type the requirements allow, or -1.
    static int32_t host_visible_type(const VkPhysicalDeviceMemoryProperties& properties, uint32_t type_bits)
    {
        // Bit i of type_bits stands for memory type i. With type_bits 0b0110, type 1 not
        // host-visible and type 2 host-visible, the answer is 2.
        for (uint32_t i = 0; i < properties.memoryTypeCount; ++i)
            if ((type_bits & (1u << i))
                && (properties.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
                return int32_t(i);
        return -1;
    }
};

} // namespace

TEST_F(gfx_vk_allocator_device_test, buffers_bound_in_one_block_copy_on_the_gpu)
{
    constexpr VkDeviceSize size = 4096;
    gfx_vk_device_memory_vulkan memory(
        m_device->vk_physical_device()->get_device(), m_device->get_device(), nullptr, m_device->has_memory_budget());
    gfx_vk_allocator_create_info create_info;
    create_info.device_memory = &memory;
    auto allocator = std::make_unique<gfx_vk_allocator>(create_info);

    VkBuffer source = make_buffer(size);
    VkBuffer target = make_buffer(size);
    VkMemoryRequirements requirements {};
    vkGetBufferMemoryRequirements(m_device->get_device(), source, &requirements);
    // The query on source serves target as well, because both buffers are created with the same
    // size, usage and flags.
    const int32_t type = host_visible_type(allocator->memory_properties(), requirements.memoryTypeBits);
    ASSERT_GE(type, 0);
    gfx_vk_allocation_create_info info;
    info.memory_type = uint32_t(type);
    info.flags = gfx_vk_allocation_create_mapped;
    info.kind = gfx_vk_resource_kind::buffer;
    gfx_vk_allocator_page* pages[2] = {};
    gfx_vk_allocator_page_info infos[2];
    ASSERT_EQ(allocator->allocate_pages(requirements, info, 2, pages, infos), VK_SUCCESS);
    EXPECT_EQ(infos[0].memory, infos[1].memory) << "small buffers share a block";
    EXPECT_NE(infos[0].offset, infos[1].offset);
    ASSERT_NE(infos[0].mapped, nullptr);
    ASSERT_NE(infos[1].mapped, nullptr);
    ASSERT_EQ(allocator->bind_buffer_memory(pages[0], source), VK_SUCCESS);
    ASSERT_EQ(allocator->bind_buffer_memory(pages[1], target), VK_SUCCESS);

    // The pattern starts 3, 10, 17 and wraps at a byte: index 36 gives 255, index 37 gives 262,
    // stored as 6.
    auto* bytes = static_cast<uint8_t*>(infos[0].mapped);
    for (VkDeviceSize i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    // Zeroing the target keeps the final compare from passing on leftover bytes if the copy did
    // not run.
    std::memset(infos[1].mapped, 0, size);
    // The type was picked for being host-visible only, so it may lack coherence; the CPU writes
    // have to be flushed before the submit for the GPU to see them.
    ASSERT_EQ(allocator->flush(pages[0], 0, VK_WHOLE_SIZE), VK_SUCCESS);
    ASSERT_EQ(allocator->flush(pages[1], 0, VK_WHOLE_SIZE), VK_SUCCESS);

    gfx_object_handle<gfx_command_buffer> created
        = m_device->create_command_buffer(gfx_work_graphics, "allocator test");
    auto buffer = gfx_object_handle<gfx_vk_command_buffer>::retain(static_cast<gfx_vk_command_buffer*>(created.get()));
    buffer->begin();
    const VkBufferCopy region { 0, 0, size };
    buffer->functions().vkCmdCopyBuffer(buffer->vk_command_buffer(), source, target, 1, &region);
    buffer->end();
    buffer->submit();
    gfx_vk_wait_for_gpu(
        m_device, "allocator test copy", [&] { return buffer->get_state() >= gfx_run_completed; }, __FILE__, __LINE__);
    // This has to come after the wait: invalidating earlier could leave the CPU reading bytes from
    // before the copy when the memory is not coherent.
    ASSERT_EQ(allocator->invalidate(pages[1], 0, VK_WHOLE_SIZE), VK_SUCCESS);
    EXPECT_EQ(std::memcmp(infos[0].mapped, infos[1].mapped, size_t(size)), 0);

    allocator->set_current_frame_index(1);
    gfx_vk_budget budgets[VK_MAX_MEMORY_HEAPS];
    allocator->heap_budgets(budgets);
    const uint32_t heap = allocator->memory_properties().memoryTypes[type].heapIndex;
    EXPECT_GT(budgets[heap].budget, 0u);
    EXPECT_GE(budgets[heap].usage, budgets[heap].statistics.block_bytes);
    // Pages are counted, not blocks, so two pages in one block give 2.
    EXPECT_EQ(budgets[heap].statistics.allocation_count, 2u);

    // The buffers go before their pages, so no VkBuffer outlives the memory it is bound to.
    vkDestroyBuffer(m_device->get_device(), source, nullptr);
    vkDestroyBuffer(m_device->get_device(), target, nullptr);
    allocator->free_pages(2, pages);
}
