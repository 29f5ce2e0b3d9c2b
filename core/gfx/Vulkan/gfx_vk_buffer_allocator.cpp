/*
 * Supplies the Vulkan blocks that the base buffer allocator carves its ranges from. A kind fixed
 * at construction decides whether blocks are mapped and which memory they ask for. create_block
 * makes a buffer, finds memory for it, binds the two and adds a record to m_blocks. flush and
 * destroy_block later look that record up by buffer handle. Ranges handed out point into a block
 * and own nothing, so a block has to outlive every use of its ranges. Once the last release has
 * begun, blocks go through deferred destruction instead of being destroyed at once.
 */
#include "core/gfx/Vulkan/gfx_vk_buffer_allocator.h"

#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/gfx_fatal.h"

#include <algorithm>

// Without host access the usage bits and resizable_bar play no part. With it, a constant or
// descriptor buffer gets cpu_to_gpu memory on any device, while a vertex buffer gets it only with
// resizable BAR and cpu_copy otherwise.
gfx_vk_buffer_allocator_kind gfx_vk_buffer_allocator_kind_for(gfx_buffer_usage usage, bool host, bool resizable_bar)
{
    gfx_vk_buffer_allocator_kind kind;
    if (!host) {
        kind.no_map = true;
        kind.memory_usage = gfx_vk_memory_usage_gpu_only;
        kind.allocation_flags = 0;
        return kind;
    }
    kind.no_map = false;
    const bool read_whole_by_shaders = (usage & (gfx_buffer_usage_constant | gfx_buffer_usage_descriptor)) != 0;
    kind.memory_usage
        = read_whole_by_shaders || resizable_bar ? gfx_vk_memory_usage_cpu_to_gpu : gfx_vk_memory_usage_cpu_copy;
    kind.allocation_flags = gfx_vk_allocation_create_mapped;
    return kind;
}

// The memory usages to try, in order of preference. Only cpu_to_gpu has a fallback, so a gpu_only
// block whose single attempt fails makes create_block return null.
std::vector<gfx_vk_memory_usage> gfx_vk_buffer_allocator_attempts(gfx_vk_memory_usage usage)
{
    if (usage == gfx_vk_memory_usage_cpu_to_gpu)
        return { gfx_vk_memory_usage_cpu_to_gpu, gfx_vk_memory_usage_cpu_copy };
    return { usage };
}

gfx_vk_buffer_allocator::gfx_vk_buffer_allocator(gfx_vk_logical_device* device, gfx_buffer_usage usage, bool host)
    : gfx_buffer_allocator(device, usage)
    , m_vk_device(device)
    , m_kind(gfx_vk_buffer_allocator_kind_for(usage, host, device && device->caps().rebar_avail))
{
}

gfx_vk_buffer_allocator::~gfx_vk_buffer_allocator() = default;

gfx_buffer_allocator* gfx_vk_buffer_allocator::make(gfx_vk_logical_device* device, uint32_t usage, bool host)
{
    return new gfx_vk_buffer_allocator(device, usage, host);
}

bool gfx_vk_buffer_allocator::on_last_release()
{
    // The base hands back every block, the current and retired ones included, whose ranges may still be read by
    // command buffers in flight: from here on blocks are destroyed through deferred destruction.
    m_releasing = true;
    return gfx_buffer_allocator::on_last_release();
}

// m_memory_source, when set, replaces the memory controller entirely, and the device then needs no
// controller. Either source may return null, which create_block takes as a cue to try the next
// usage.
gfx_vk_allocation* gfx_vk_buffer_allocator::allocate_memory(const gfx_vk_memory_request& request)
{
    if (m_memory_source)
        return m_memory_source(request);
    gfx_vk_memory_controller* controller = m_vk_device->memory_controller();
    GFX_ASSERT_MSG(controller, "The buffer allocator needs the device's memory controller");
    return controller->allocate(request, true);
}

gfx_buffer_allocator::buffer_allocation* gfx_vk_buffer_allocator::create_block(uint64_t size)
{
    const VkDevice device = m_vk_device->get_device();
    const bool addresses = gfx_vk_buffer_addresses_enabled(m_vk_device);
    VkBufferCreateInfo buffer_info {};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage
        = gfx_vk_convert_buffer_usage(usage()) | (addresses ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    GFX_VK_CHECK(vkCreateBuffer(device, &buffer_info, g_vk_allocation_callbacks, &buffer));

    gfx_vk_memory_request request;
    vkGetBufferMemoryRequirements(device, buffer, &request.requirements);
    request.single_page = true;
    request.for_buffer = false;
    request.pool = gfx_memory_pool_temporary;
    request.flags = m_kind.allocation_flags;
    request.memory_type = gfx_vk_memory_type_any;
    request.tracked = true;
    gfx_vk_allocation* allocation = nullptr;
    gfx_vk_memory_usage used = m_kind.memory_usage;
    // Stops at the first usage that yields memory. The same VkBuffer serves each attempt, since it
    // stays unbound until one succeeds.
    for (gfx_vk_memory_usage attempt : gfx_vk_buffer_allocator_attempts(m_kind.memory_usage)) {
        request.usage = attempt;
        allocation = allocate_memory(request);
        if (allocation) {
            used = attempt;
            break;
        }
    }
    if (!allocation) {
        // Nothing was ever bound or submitted with it: no GPU work can know the handle.
        vkDestroyBuffer(device, buffer, g_vk_allocation_callbacks);
        return nullptr;
    }

    // Binding has to come before the address query below: Vulkan gives a device address only for a
    // buffer already bound to memory.
    allocation->bind_buffer(buffer);
    gfx_vk_name_buffer(m_vk_device, buffer, name());
    const bool host_region = used == gfx_vk_memory_usage_cpu_only || used == gfx_vk_memory_usage_gpu_to_cpu;
    auto* block = new buffer_allocation(
        m_vk_device, name(), host_region ? gfx_memory_region_host : gfx_memory_region_device, size);
    block->native_buffer = uint64_t(buffer);
    block->memory = allocation;
    block->capacity = size;
    block->fill = 0;
    // With no_map the pointer stays null even if the memory happens to be mapped, and both
    // make_allocation and flush go by that null.
    block->host_mapping = m_kind.no_map ? nullptr : static_cast<uint8_t*>(allocation->mapped());
    block->device_address = gfx_vk_buffer_address(m_vk_device, buffer);
    block->set_address(block->device_address);
    // A host allocator whose memory came back unmapped would hand out null write pointers for every range.
    GFX_ASSERT_MSG(
        m_kind.no_map || block->host_mapping, "Streaming buffer block of %s is not host-visible", name().c_str());

    vk_block record;
    record.block = block;
    record.buffer = buffer;
    record.allocation = allocation;
    // Memory the host cannot see counts as coherent too, so flush returns early for it.
    record.coherent = !allocation->host_visible() || allocation->host_coherent();
    m_blocks.push_back(record);
    return block;
}

void gfx_vk_buffer_allocator::destroy_block(buffer_allocation* block)
{
    vk_block* record = find_record(block->native_buffer);
    GFX_ASSERT_MSG(record && record->block == block, "destroy_block() of a block %s did not make", name().c_str());
    // Both handles are copied out first because the last record is then moved into this slot. With
    // records A, B, C, destroying A leaves C, B, so the order of m_blocks means nothing.
    const VkBuffer buffer = record->buffer;
    gfx_vk_allocation* allocation = record->allocation;
    *record = m_blocks.back();
    m_blocks.pop_back();

    if (m_releasing) {
        gfx_vk_defer_destroy_buffer(m_vk_device, buffer, allocation);
    } else {
        // The base destroys a block only once both of its queues have retired its last use.
        vkDestroyBuffer(m_vk_device->get_device(), buffer, g_vk_allocation_callbacks);
        // The memory goes back only after the buffer bound to it is gone.
        gfx_vk_return_allocation(allocation);
    }
    block->release();
}

// The write pointer already includes the offset, but the device address is that of the block's
// start. For offset 256 the pointer is the mapping plus 256, while a shader address still needs
// ref.offset added.
gfx_buffer_allocator_range gfx_vk_buffer_allocator::make_allocation(
    buffer_allocation* block, uint64_t offset, uint64_t size)
{
    gfx_buffer_allocator_range range;
    // Blocks that are never mapped hand out no write pointer: there is nothing the CPU may write through.
    range.host = block->host_mapping ? block->host_mapping + offset : nullptr;
    range.ref.buffer = block->native_buffer;
    range.ref.size = size;
    range.ref.offset = offset;
    range.ref.device_address = block->device_address;
    return range;
}

void gfx_vk_buffer_allocator::flush(const gfx_memory_ref& ref, uint64_t size)
{
    vk_block* record = find_record(ref.buffer);
    if (!record || record->coherent || !record->block->host_mapping || size == 0)
        return;
    gfx_vk_allocation* allocation = record->allocation;
    // An offset in the buffer is also an offset in the memory only when one page backs it. With
    // several pages the whole allocation is flushed instead.
    if (allocation->page_count() == 1) {
        gfx_vk_allocator& allocator = allocation->controller()->allocator();
        GFX_VK_CHECK(allocator.flush(allocation->page_handle(0), ref.offset, size));
    } else {
        allocation->flush();
    }
}

// Looks at the current block only: a range from a retired block gives null even though its record
// is still in m_blocks.
gfx_buffer_allocator::buffer_allocation* gfx_vk_buffer_allocator::find_block(const gfx_memory_ref& ref)
{
    buffer_allocation* current = current_block();
    if (current && current->native_buffer == ref.buffer)
        return current;
    return nullptr;
}

// With fill at 1024, a range at offset 768 of size 256 ends the block; once fill has moved on to
// 1280 it no longer does. The buffer handle is not compared, so the caller must pass the block the
// range came from.
bool gfx_vk_buffer_allocator::is_at_block_end(buffer_allocation* block, const gfx_memory_ref& ref)
{
    return ref.offset + ref.size == block->fill;
}

// The pointer refers into m_blocks and is good only until a block is created or destroyed.
gfx_vk_buffer_allocator::vk_block* gfx_vk_buffer_allocator::find_record(uint64_t buffer)
{
    for (vk_block& record : m_blocks) {
        if (uint64_t(record.buffer) == buffer)
            return &record;
    }
    return nullptr;
}
