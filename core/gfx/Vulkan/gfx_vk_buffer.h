#pragma once
// gfx_vk_buffer: a VkBuffer with dedicated memory of its own (gfx_vk_allocation), its size and usage, and the
// host mapping when the memory is host-visible. The renderer's own plain buffers (probe records, staging and
// read-back memory, crash breadcrumbs, test buffers) are made of it; the buffer classes of the graphics interface
// that the memory controller will back (static, managed, aliasing) come later.
//
// gfx_vk_transfer_buffer is the transfer coordinator's staging buffer (gfx_transfer_buffer of the graphics
// layer) on one gfx_vk_buffer.
//
// Ownership: a gfx_vk_buffer has one owner (a unique_ptr). Its destructor does not destroy the handle while the
// GPU may still use it: the buffer and its memory go to the device's deferred destruction, which destroys the
// handle and then frees the memory once all work submitted before the release has retired.
//
// Threads: made and destroyed on any thread that has the device; the mapped memory is the caller's to share.

#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_command_table.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <volk.h>

class gfx_vk_logical_device;

// The Vulkan usage of a graphics-layer buffer usage: vertex, index, storage, uniform (constant), indirect, both
// descriptor-buffer bits for descriptor; the re-specifiable bit (0x100) and unknown bits add nothing.
[[nodiscard]] VkBufferUsageFlags gfx_vk_convert_buffer_usage(gfx_buffer_usage usage);
// The reverse: each of those Vulkan bits back to the bit it came from; either descriptor-buffer bit gives 0x40.
[[nodiscard]] gfx_buffer_usage gfx_vk_convert_buffer_usage_back(VkBufferUsageFlags usage);

// What the driver asks of memory for a buffer made with info, learned from a temporary buffer.
[[nodiscard]] VkMemoryRequirements gfx_vk_buffer_requirements(VkDevice device, const VkBufferCreateInfo& info);

enum class gfx_vk_sharing : uint8_t {
    exclusive = 0, // one queue family at a time
    device_families = 1, // concurrent over the device's queue families when it uses two or more, else exclusive
};

class gfx_vk_buffer {
public:
    // vkCreateBuffer of size bytes with the usage as given (callers add the transfer bits they need; the
    // device-address bit is added when the device has buffer device addresses), dedicated memory of the memory
    // usage bound at offset 0, mapped when host-visible, and the name as debug name. A failed create or
    // allocation is fatal through the result check.
    static std::unique_ptr<gfx_vk_buffer> create(gfx_vk_logical_device* device, std::string_view name, uint64_t size,
        VkBufferUsageFlags usage, gfx_vk_memory_usage memory_usage, gfx_vk_sharing sharing = gfx_vk_sharing::exclusive);

    // Hands the handle and the memory to the device's deferred destruction.
    ~gfx_vk_buffer();
    gfx_vk_buffer(const gfx_vk_buffer&) = delete;
    gfx_vk_buffer& operator=(const gfx_vk_buffer&) = delete;

    // Host writes through mapped() become visible to the device / device writes to the host. Both do nothing on
    // coherent memory; the caller orders them against the GPU work (a flush before submitting, an invalidate
    // after the work that wrote has completed).
    void flush() const;
    void invalidate() const;

    VkBuffer get_buffer() const { return m_buffer; }
    uint64_t size() const { return m_size; }
    VkBufferUsageFlags usage() const { return m_usage; }
    gfx_vk_memory_usage memory_usage() const { return m_memory_usage; }
    // Null when the memory is not host-visible.
    uint8_t* mapped() const { return m_mapped; }
    // 0 unless the device has buffer device addresses.
    uint64_t device_address() const { return m_device_address; }
    const gfx_vk_allocation& allocation() const { return *m_allocation; }
    const std::string& name() const { return m_name; }
    gfx_vk_logical_device* device() const { return m_device; }
    // The whole buffer as the graphics layer binds and copies it: {buffer, size, 0, address}.
    gfx_memory_ref memory_ref() const;

private:
    gfx_vk_buffer() = default;

    gfx_vk_logical_device* m_device = nullptr; // not owned; lives until the process ends
    std::string m_name;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    std::unique_ptr<gfx_vk_allocation> m_allocation;
    uint64_t m_size = 0;
    VkBufferUsageFlags m_usage = 0;
    gfx_vk_memory_usage m_memory_usage = gfx_vk_memory_usage_gpu_only;
    uint8_t* m_mapped = nullptr;
    uint64_t m_device_address = 0;
};

// The transfer coordinator's staging buffer: host-visible, mapped, exclusive. Usage is the graphics layer's
// buffer usage of what it stages for; TRANSFER_SRC is always added and TRANSFER_DST for direction 1 (download).
// Memory usage 4 (gpu_to_cpu) for downloads, else 3 (cpu_to_gpu) when the device has resizable BAR and the
// usage is non-zero, else 2 (cpu_only). Counted (gfx_object); the caller holds the creator's reference.
class gfx_vk_transfer_buffer final : public gfx_transfer_buffer {
public:
    gfx_vk_transfer_buffer(gfx_vk_logical_device* device, std::string_view name, gfx_buffer_usage usage,
        gfx_transfer_direction direction, uint64_t size);
    ~gfx_vk_transfer_buffer() override;

    // The memory usage the rules above give; pure, for the constructor and its tests.
    [[nodiscard]] static gfx_vk_memory_usage memory_usage_for(
        gfx_buffer_usage usage, gfx_transfer_direction direction, bool resizable_bar);
    [[nodiscard]] static VkBufferUsageFlags vulkan_usage_for(gfx_buffer_usage usage, gfx_transfer_direction direction);

    const gfx_vk_buffer& buffer() const { return *m_buffer; }

private:
    std::unique_ptr<gfx_vk_buffer> m_buffer;
};
