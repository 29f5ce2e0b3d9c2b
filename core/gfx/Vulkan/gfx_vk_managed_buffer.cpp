#include "core/gfx/Vulkan/gfx_vk_managed_buffer.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_transfer.h"

namespace {

constexpr VkBufferUsageFlags k_managed_transfer_bits
    = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// A range over the whole of one of the buffer's copies.
gfx_memory_ref managed_ref(const gfx_vk_logical_device* device, VkBuffer buffer, uint64_t size)
{
    gfx_memory_ref ref;
    ref.buffer = uint64_t(buffer);
    ref.size = size;
    ref.offset = 0;
    ref.device_address = gfx_vk_buffer_address(device, buffer);
    return ref;
}

gfx_transfer_coordinator* managed_coordinator(gfx_vk_logical_device* device, const std::string& name)
{
    gfx_transfer_coordinator* coordinator = device->get_transfer_coordinator();
    GFX_ASSERT_MSG(coordinator, "Managed buffer %s moved before the device came to life", name.c_str());
    return coordinator;
}

} // namespace

gfx_vk_managed_buffer::gfx_vk_managed_buffer(gfx_vk_logical_device* device, std::string_view name,
    gfx_managed_buffer_manager* manager, uint64_t size, VkBufferUsageFlags usage)
    : gfx_managed_buffer(device, name, manager, gfx_vk_convert_buffer_usage_back(usage), size)
    , m_vk_device(device)
    , m_vk_usage(usage)
{
    GFX_ASSERT_MSG(size > 0, "Managed buffer %s created with size 0", this->name().c_str());
    const VkBufferCreateInfo buffer_info = gfx_vk_make_buffer_create_info(
        device, size, usage | k_managed_transfer_bits, gfx_vk_sharing::device_families, false);
    GFX_VK_CHECK(vkCreateBuffer(device->get_device(), &buffer_info, g_vk_allocation_callbacks, &m_host_buffer));
    gfx_vk_name_buffer(device, m_host_buffer, this->name(), " - host");
    // The host copy is coherent: what begin_specify hands out reaches the GPU without a flush.
    const gfx_vk_memory_request request = gfx_vk_buffer_memory_request(device->get_device(), m_host_buffer, true, false,
        gfx_memory_pool_main, gfx_vk_allocation_create_mapped, gfx_vk_memory_usage_cpu_only);
    m_host_allocation = gfx_vk_buffer_controller(device).allocate(request);
    m_host_allocation->bind_buffer(m_host_buffer);
    m_host_mapped = static_cast<uint8_t*>(m_host_allocation->mapped());
    GFX_ASSERT_MSG(m_host_mapped, "The host copy of managed buffer %s is not mapped", this->name().c_str());
}

gfx_vk_managed_buffer::~gfx_vk_managed_buffer()
{
    gfx_vk_defer_destroy_buffers(
        m_vk_device, { { m_host_buffer, m_host_allocation }, { m_device_buffer, m_device_allocation } });
}

gfx_memory_ref gfx_vk_managed_buffer::host_ref() const { return managed_ref(m_vk_device, m_host_buffer, size()); }

gfx_memory_ref gfx_vk_managed_buffer::device_ref() const { return managed_ref(m_vk_device, m_device_buffer, size()); }

void* gfx_vk_managed_buffer::begin_specify() { return m_host_mapped; }

void gfx_vk_managed_buffer::end_specify()
{
    gfx_vk_buffer_controller(m_vk_device).flush_allocation(m_host_allocation);
    provide_storage();
}

void gfx_vk_managed_buffer::provide_storage()
{
    // The probe would tell when the GPU no longer reads the previous range; the host copy holds the contents
    // already, so nothing waits for it.
    (void)begin_transfer(host_ref());
    set_address(gfx_vk_buffer_address(m_vk_device, m_host_buffer));
    set_state(gfx_managed_buffer_host);
    if (!is_done())
        complete();
}

void gfx_vk_managed_buffer::create_buffer(
    bool host, std::function<void(VkBuffer buffer, gfx_vk_allocation* allocation)> done)
{
    const bool sparse = !host && m_vk_device->sparse_bindings();
    const VkBufferCreateInfo buffer_info = gfx_vk_make_buffer_create_info(
        m_vk_device, size(), m_vk_usage | k_managed_transfer_bits, gfx_vk_sharing::device_families, sparse);
    VkBuffer buffer = VK_NULL_HANDLE;
    GFX_VK_CHECK(vkCreateBuffer(m_vk_device->get_device(), &buffer_info, g_vk_allocation_callbacks, &buffer));
    gfx_vk_name_buffer(m_vk_device, buffer, name(), host ? " - host" : "");
    gfx_vk_memory_request request = gfx_vk_buffer_memory_request(m_vk_device->get_device(), buffer, !sparse, true,
        gfx_memory_pool_main, host ? gfx_vk_allocation_create_mapped : gfx_vk_allocation_create_within_budget,
        host ? gfx_vk_memory_usage_cpu_copy : gfx_vk_memory_usage_gpu_only);
    request.callback = [this, buffer, host, sparse, done = std::move(done)](gfx_vk_allocation* allocation) {
        if (!allocation) {
            // A buffer without memory must never be recorded against: it goes at once (no GPU work knows it).
            vkDestroyBuffer(m_vk_device->get_device(), buffer, g_vk_allocation_callbacks);
            done(VK_NULL_HANDLE, nullptr);
            return;
        }
        if (sparse) {
            gfx_vk_bind_sparse_buffer(m_vk_device, this, buffer, *allocation, [] {});
        } else {
            allocation->bind_buffer(buffer);
        }
        (void)host;
        done(buffer, allocation);
    };
    gfx_vk_buffer_controller(m_vk_device).allocate_async(std::move(request));
}

void gfx_vk_managed_buffer::transfer_to_device(const gfx_memory_ref& current)
{
    add_reference();
    create_buffer(false, [this, current](VkBuffer buffer, gfx_vk_allocation* allocation) {
        if (!allocation) {
            // No device memory now: the contents stay in host memory, the current range unchanged, and a later
            // use asks again.
            debug_log_printf(2, "GFX/VK", "Managed buffer %s stays in host memory: no device memory for %llu bytes\n",
                name().c_str(), static_cast<unsigned long long>(size()));
            set_state(gfx_managed_buffer_host);
            release();
            return;
        }
        start_copy_to_device(current, buffer, allocation);
    });
}

void gfx_vk_managed_buffer::start_copy_to_device(
    const gfx_memory_ref& current, VkBuffer buffer, gfx_vk_allocation* allocation)
{
    if (m_device_buffer != VK_NULL_HANDLE || m_device_allocation) {
        // A device copy left from before the contents were given again: its range is no longer current.
        gfx_vk_defer_destroy_buffer(m_vk_device, m_device_buffer, m_device_allocation);
    }
    m_device_buffer = buffer;
    m_device_allocation = allocation;
    const gfx_memory_ref destination = device_ref();
    const uint64_t bytes = size();
    gfx_transfer_coordinator* coordinator = managed_coordinator(m_vk_device, name());
    const gfx_vk_resource_pool* pool = m_vk_device->resource_pool();

    if (!switches_immediately(bytes, pool ? pool->immediate_move_size() : large_size)) {
        // The host copy stays current until the copy has run and the GPU no longer reads the host copy.
        coordinator->schedule(
            gfx_transfer_transfer_queue, [this, current, destination, bytes](gfx_transfer_encoder& encoder) {
                encoder.copy_buffer(current, destination, bytes);
                encoder.retain(this);
                encoder.add_continuation(gfx_make_function_continuation([this, destination] {
                    set_address(destination.device_address);
                    gfx_object_handle<gfx_usage_probe> probe = begin_transfer(destination);
                    probe->add_continuation(gfx_make_function_continuation([this] {
                        set_state(gfx_managed_buffer_device);
                        release();
                    }));
                }));
            });
        return;
    }
    // Large buffers switch now; the copy goes on the root queue's channel, which is submitted ahead of every
    // later command buffer that could read the new range.
    gfx_object_handle<gfx_usage_probe> probe = begin_transfer(destination);
    coordinator->schedule(
        gfx_transfer_root_queue, [this, current, destination, bytes, probe](gfx_transfer_encoder& encoder) {
            encoder.copy_buffer(current, destination, bytes);
            encoder.retain(this);
            encoder.add_continuation(gfx_make_function_continuation([this, destination, probe] {
                set_address(destination.device_address);
                probe->add_continuation(gfx_make_function_continuation([this] {
                    set_state(gfx_managed_buffer_device);
                    release();
                }));
            }));
        });
}

void gfx_vk_managed_buffer::transfer_to_host(const gfx_memory_ref&)
{
    add_reference();
    gfx_object_handle<gfx_usage_probe> probe = begin_transfer(host_ref());
    set_address(gfx_vk_buffer_address(m_vk_device, m_host_buffer));
    probe->add_continuation(gfx_make_function_continuation([this] {
        // The GPU no longer reads the device copy: it goes once the work submitted meanwhile has retired too.
        gfx_vk_defer_destroy_buffer(m_vk_device, m_device_buffer, m_device_allocation);
        m_device_buffer = VK_NULL_HANDLE;
        m_device_allocation = nullptr;
        set_state(gfx_managed_buffer_host);
        release();
    }));
}

void gfx_vk_managed_buffer::replace_device_buffer(VkBuffer buffer)
{
    m_device_buffer = buffer;
    const gfx_memory_ref ref = device_ref();
    (void)begin_transfer(ref);
    set_address(ref.device_address);
    gfx_vk_name_buffer(m_vk_device, buffer, name());
}
