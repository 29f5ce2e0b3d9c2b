#pragma once
// gfx_vk_managed_buffer: the Vulkan side of a managed buffer. It always owns a host copy (cpu_only memory, mapped,
// written by begin_specify / end_specify); on transfer_to_device it creates a device copy, fills it on the GPU and
// makes it the buffer's current range; on transfer_to_host it makes the host copy current again and frees the
// device copy once the GPU no longer reads it. The host copy is never written back: the GPU only reads these
// buffers. The managed-buffer manager (the device's resource pool) decides when to move.
//
// When the device copy cannot be allocated the buffer stays where it is, in host memory: nothing is recorded
// against a device buffer without memory.
//
// Threads: made and released on any thread. The moves run through the transfer coordinator and usage probes; each
// step holds a reference on the buffer until it ends. The current range and the residency state change only under
// the base's lock (begin_transfer, set_state).

#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/gfx_managed_buffer.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <volk.h>

class gfx_vk_logical_device;

class gfx_vk_managed_buffer final : public gfx_managed_buffer {
public:
    // The host copy is created, allocated and bound here (failure is fatal through the result check). usage is the
    // Vulkan usage of both copies (the transfer bits and the device-address bit are added).
    gfx_vk_managed_buffer(gfx_vk_logical_device* device, std::string_view name, gfx_managed_buffer_manager* manager,
        uint64_t size, VkBufferUsageFlags usage);
    // Defers the destruction of both copies (the null device pair is skipped).
    ~gfx_vk_managed_buffer() override;

    // The host copy's mapped memory.
    void* begin_specify() override;
    // Flushes the host copy and makes it the current range; then as provide_storage.
    void end_specify() override;
    // Makes the host copy current (residency host) and completes.
    void provide_storage() override;

    // Which path a move to the device takes: from 50 MiB (from the device resource pool's immediate-move size,
    // which is that unless a test lowers it) the device copy becomes current before the copy has run (the copy goes
    // on the root queue's channel, ahead of any later draw); below, only after it has executed.
    [[nodiscard]] static bool switches_immediately(uint64_t size, uint64_t from = large_size) { return size >= from; }

    // The defragmenter's swap of the device copy after a move (main thread, while the buffer is held in the
    // defragmenting state): the new VkBuffer, bound to the moved allocation, becomes current; the old one is the
    // caller's to destroy.
    void replace_device_buffer(VkBuffer buffer);

    VkBuffer host_buffer() const { return m_host_buffer; }
    VkBuffer device_buffer() const { return m_device_buffer; }
    gfx_vk_allocation* host_allocation() const { return m_host_allocation; }
    gfx_vk_allocation* device_allocation() const { return m_device_allocation; }
    VkBufferUsageFlags vk_usage() const { return m_vk_usage; }
    gfx_vk_logical_device* vk_device() const { return m_vk_device; }

protected:
    void transfer_to_device(const gfx_memory_ref& current) override;
    void transfer_to_host(const gfx_memory_ref& current) override;

private:
    // Creates a host or device VkBuffer, asks for its memory asynchronously and, once it has it (or learnt that
    // there is none: a null allocation and the buffer already destroyed), calls done.
    void create_buffer(bool host, std::function<void(VkBuffer buffer, gfx_vk_allocation* allocation)> done);
    // The device copy has memory: record the copy from current and switch when it has run (or at once, large).
    void start_copy_to_device(const gfx_memory_ref& current, VkBuffer buffer, gfx_vk_allocation* allocation);
    gfx_memory_ref host_ref() const;
    gfx_memory_ref device_ref() const;

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    gfx_vk_allocation* m_host_allocation = nullptr; // owned
    gfx_vk_allocation* m_device_allocation = nullptr; // owned; null while host-resident
    VkBuffer m_host_buffer = VK_NULL_HANDLE; // lives as long as the object
    VkBuffer m_device_buffer = VK_NULL_HANDLE; // null while host-resident
    VkBufferUsageFlags m_vk_usage = 0; // as given, without the transfer bits
    uint8_t* m_host_mapped = nullptr;
};
