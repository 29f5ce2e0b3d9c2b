#pragma once
// The Vulkan buffers: what every vertex, index, constant, storage, indirect and descriptor buffer of the graphics
// interface is on this back end, plus the renderer's own plain buffers.
//
// - gfx_vk_buffer_static: contents written once (begin_specify / end_specify) or storage without contents
//   (provide_storage). Memory the CPU can map is written in place; device-local memory is filled through a
//   staging buffer and a copy on the transfer coordinator. Defragmentable ones join the device's resource pool.
// - gfx_vk_aliasing_buffer_static: a buffer placed in memory that belongs to an aliasing storage view.
// - gfx_vk_readback_buffer: the GPU copies into it, the CPU reads it (host memory, mapped).
// - gfx_vk_transfer_buffer: the transfer coordinator's staging buffer (host memory, mapped).
// - gfx_vk_buffer: a plain VkBuffer with memory of its own from the memory controller, for the renderer's internal
//   users (probe records, crash breadcrumbs, tests); one owner, a unique_ptr.
// Managed buffers are in gfx_vk_managed_buffer.h.
//
// Memory comes from the device's memory controller as a gfx_vk_allocation and goes back to it only after the
// buffer's VkBuffer is destroyed; both happen in the buffer's deferred-destruction action, once every command
// buffer submitted before the release has retired.
//
// Threads: buffers are made and released on any thread that has the device. Asynchronous steps (allocation
// callbacks, the end of an upload copy) hold a reference on their buffer until they finish, so an owner may drop
// its last reference meanwhile. Writers must not begin_specify a buffer while its previous upload is pending.

#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_spin_lock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <volk.h>

class gfx_aliasing_storage_view;
class gfx_vk_logical_device;
struct gfx_vk_memory_request;

// The Vulkan usage of a graphics-layer buffer usage: vertex, index, storage, uniform (constant), indirect, both
// descriptor-buffer bits for descriptor; the re-specifiable bit (0x100) and unknown bits add nothing.
[[nodiscard]] VkBufferUsageFlags gfx_vk_convert_buffer_usage(gfx_buffer_usage usage);
// The reverse: each of those Vulkan bits back to the bit it came from; either descriptor-buffer bit gives 0x40.
[[nodiscard]] gfx_buffer_usage gfx_vk_convert_buffer_usage_back(VkBufferUsageFlags usage);

// The graphics layer's bit for a buffer whose contents may be specified again (its staging buffer stays).
inline constexpr gfx_buffer_usage gfx_buffer_usage_respecifiable = 0x100;

// What the driver asks of memory for a buffer made with info, learned from a temporary buffer.
[[nodiscard]] VkMemoryRequirements gfx_vk_buffer_requirements(VkDevice device, const VkBufferCreateInfo& info);
// The page of a sparse resource on the device: the alignment the driver asks of a small sparse buffer.
[[nodiscard]] VkDeviceSize gfx_vk_sparse_page_size(VkDevice device);

// Whether the device hands out buffer device addresses (the feature was enabled at device creation). Buffers get
// VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT only then: the flag without the feature is invalid usage.
[[nodiscard]] bool gfx_vk_buffer_addresses_enabled(const gfx_vk_logical_device* device);
// The buffer's device address, or 0 when the device has no buffer device addresses.
[[nodiscard]] uint64_t gfx_vk_buffer_address(const gfx_vk_logical_device* device, VkBuffer buffer);
// Names the buffer for debugging tools (when the instance has debug utils and the name is not empty), with the
// suffix appended (" - host" for a managed buffer's host copy).
void gfx_vk_name_buffer(
    const gfx_vk_logical_device* device, VkBuffer buffer, std::string_view name, std::string_view suffix = {});

// Binds a buffer made with VK_BUFFER_CREATE_SPARSE_BINDING_BIT to the allocation's pages, in resource order,
// through every queue that takes sparse binds (each keeps owner alive until its batch has executed); bound runs
// once every such queue has flushed its binds. Any thread.
void gfx_vk_bind_sparse_buffer(gfx_vk_logical_device* device, gfx_object* owner, VkBuffer buffer,
    const gfx_vk_allocation& allocation, std::function<void()> bound);

enum class gfx_vk_sharing : uint8_t {
    exclusive = 0, // one queue family at a time
    device_families = 1, // concurrent over the device's queue families when it uses two or more, else exclusive
};

// A VkBufferCreateInfo of the size and usage, with the device-address bit added when the device has addresses,
// the sparse-binding flag when asked for, and the sharing mode. The family list it points to is the device's, which
// lives as long as the device.
[[nodiscard]] VkBufferCreateInfo gfx_vk_make_buffer_create_info(
    const gfx_vk_logical_device* device, uint64_t size, VkBufferUsageFlags usage, gfx_vk_sharing sharing, bool sparse);

// The memory usage a static buffer asks for maps onto host memory the CPU writes directly (no staging copy).
// Device-local memory is written in place only on an integrated GPU.
[[nodiscard]] bool gfx_vk_static_buffer_is_direct(gfx_vk_memory_usage memory_usage, bool integrated_gpu);
// The host flag of the graphics layer's buffer (its memory region): cpu_only and gpu_to_cpu memory.
[[nodiscard]] bool gfx_vk_memory_usage_is_host(gfx_vk_memory_usage memory_usage);

// The device's memory controller, where every buffer's memory comes from (fatal assertion when it has none).
[[nodiscard]] gfx_vk_memory_controller& gfx_vk_buffer_controller(const gfx_vk_logical_device* device);
// A tracked request for the memory of a buffer: its requirements, in any memory type the usage allows.
[[nodiscard]] gfx_vk_memory_request gfx_vk_buffer_memory_request(VkDevice device, VkBuffer buffer, bool single_page,
    bool for_buffer, gfx_memory_pool pool, uint32_t flags, gfx_vk_memory_usage usage);

class gfx_vk_buffer {
public:
    // vkCreateBuffer of size bytes with the usage as given (callers add the transfer bits they need; the
    // device-address bit is added when the device has buffer device addresses), memory of the memory usage from
    // the device's memory controller in the given pool, bound, mapped when host-visible, and the name as debug
    // name. A failed create or allocation is fatal through the result check.
    static std::unique_ptr<gfx_vk_buffer> create(gfx_vk_logical_device* device, std::string_view name, uint64_t size,
        VkBufferUsageFlags usage, gfx_vk_memory_usage memory_usage, gfx_vk_sharing sharing = gfx_vk_sharing::exclusive,
        gfx_memory_pool pool = gfx_memory_pool_main);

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
    gfx_vk_allocation* m_allocation = nullptr; // owned; returned to the memory controller after m_buffer is gone
    uint64_t m_size = 0;
    VkBufferUsageFlags m_usage = 0;
    gfx_vk_memory_usage m_memory_usage = gfx_vk_memory_usage_gpu_only;
    uint8_t* m_mapped = nullptr;
    uint64_t m_device_address = 0;
};

// A buffer whose contents are written once (or re-specified, with gfx_buffer_usage_respecifiable), or that only
// gets storage. Memory usage and pool are the memory controller's (gpu_only memory on a discrete GPU gets its
// VkBuffer and memory only at provide_storage or the first end_specify; every other buffer at construction).
// Counted (gfx_object); the caller holds the creator's reference. Ready (the continuable completes) once storage
// and contents are in place, possibly later on another thread.
class gfx_vk_buffer_static final : public gfx_buffer_static {
public:
    gfx_vk_buffer_static(gfx_vk_logical_device* device, std::string_view name, uint64_t size, gfx_buffer_usage usage,
        gfx_vk_memory_usage memory_usage, gfx_memory_pool pool);
    // Defers the destruction of (buffer, allocation) when it owns the buffer, then drops the staging buffer.
    ~gfx_vk_buffer_static() override;

    // The range to bind: {all ones, 0, 0, 0} until storage exists.
    gfx_memory_ref get_memory_ref() override;
    // A host pointer for the whole contents: the mapped memory itself, or a staging buffer's.
    void* begin_specify() override;
    // Publishes the contents: a flush of mapped memory, or an upload copy from the staging buffer (creating and
    // allocating the buffer first when it has none yet).
    void end_specify() override;
    // Gives the buffer memory without contents; completes once bound.
    void provide_storage() override;

    // The create info of this buffer's VkBuffer (sparse on a sparse device, the transfer bits, the sharing rule);
    // the defragmenter makes the replacement of a moved buffer with it.
    [[nodiscard]] VkBufferCreateInfo make_create_info() const;
    // The defragmenter's swap after a move: the new VkBuffer (bound to this buffer's moved allocation) replaces the
    // old one, whose destruction is the caller's. Refreshes the memory reference and the debug name. Main thread,
    // while the buffer is offered to the defragmenter.
    void replace_buffer(VkBuffer buffer);

    VkBuffer vk_buffer() const { return m_buffer; }
    gfx_vk_allocation* allocation() const { return m_allocation; }
    gfx_vk_memory_usage memory_usage() const { return m_memory_usage; }
    gfx_memory_pool pool() const { return m_pool; }
    uint64_t offset() const { return m_offset; }
    uint8_t* mapped() const { return m_mapped; }
    bool owns_buffer() const { return m_owns_buffer; }
    bool is_defragmentable() const { return m_defragmentable; }
    // The staging buffer of a pending or re-specifiable upload, or null.
    gfx_transfer_buffer* staging() const { return m_staging.get(); }
    gfx_vk_logical_device* vk_device() const { return m_vk_device; }

protected:
    // Listed in the resource pool: handed over to its release list instead of being deleted here.
    bool on_last_release() override;

private:
    enum class storage_state : uint8_t { none, pending, present };

    // {buffer, size, offset, address}, the address also stored in the memory resource.
    void set_memory_ref(VkBuffer buffer, uint64_t size, uint64_t offset);
    // Binds m_allocation to m_buffer (sparse: through the sparse-binding queues) and refreshes the address.
    void bind_memory();
    void register_with_resource_pool();
    // Creates the VkBuffer and asks for its memory asynchronously; on_storage continues on the callback's thread.
    // for_storage: provide_storage's request (paged on a sparse device), else end_specify's.
    void request_storage(bool for_storage);
    void on_storage(VkBuffer buffer, gfx_vk_allocation* allocation, bool for_storage);
    // Records the copy from the staging buffer; the buffer holds a reference until the copy has executed, and
    // finish_upload (main thread) publishes the range and completes.
    void schedule_upload();
    void finish_upload();
    void complete_once();
    uint8_t* mapped_locked() const;

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    gfx_vk_allocation* m_allocation = nullptr; // owned; null until storage exists
    VkBuffer m_buffer = VK_NULL_HANDLE;
    gfx_vk_memory_usage m_memory_usage = gfx_vk_memory_usage_gpu_only;
    gfx_buffer_usage m_buffer_usage = 0; // the graphics layer's bits, 0x100 included
    gfx_memory_pool m_pool = gfx_memory_pool_main;
    uint64_t m_offset = 0;
    uint8_t* m_mapped = nullptr; // written under m_lock once construction is over
    bool m_owns_buffer = true;
    // A second provide_storage or end_specify while memory is on its way must not make a second VkBuffer, and a
    // binder on another thread must never see half a range: both are read and written under m_lock.
    mutable gfx_spin_lock m_lock;
    gfx_memory_ref m_memory_ref; // guarded by m_lock
    storage_state m_storage = storage_state::none; // guarded by m_lock
    bool m_upload_wanted = false; // guarded by m_lock: end_specify came while memory was on its way
    gfx_object_handle<gfx_transfer_buffer> m_staging;
    bool m_staged = false; // the last begin_specify handed out the staging buffer (owner's thread)
    bool m_in_resource_pool = false; // read and written under the resource pool's lock
    bool m_defragmentable = false;
};

// A buffer placed at an offset of device memory that an aliasing storage view owns: no allocation of its own, and
// its contents are whatever the view's other objects leave there. The view destroys the shared memory only after
// the GPU is done with it, so the VkBuffer itself is destroyed at once.
class gfx_vk_aliasing_buffer_static final : public gfx_buffer_static {
public:
    // vkCreateBuffer of the size and usage (transfer bits, device address when enabled, the sharing rule) and
    // vkBindBufferMemory to the memory at the offset; both results are checked (fatal).
    gfx_vk_aliasing_buffer_static(gfx_vk_logical_device* device, std::string_view name, gfx_aliasing_storage_view* view,
        uint64_t size, gfx_buffer_usage usage, VkDeviceMemory memory, uint64_t offset);
    ~gfx_vk_aliasing_buffer_static() override;

    gfx_memory_ref get_memory_ref() override { return m_memory_ref; }
    // The contents belong to the view's passes: specifying or providing storage is a fatal error.
    void* begin_specify() override;
    void end_specify() override;
    void provide_storage() override;

    VkBuffer vk_buffer() const { return m_buffer; }

private:
    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    VkBuffer m_buffer = VK_NULL_HANDLE;
    gfx_memory_ref m_memory_ref;
};

// A buffer the GPU copies into and the CPU reads: a static buffer in host memory (gpu_to_cpu when the usage has any
// bit, else cpu_only), created and mapped at once. Counted; the caller holds the creator's reference.
class gfx_vk_readback_buffer final : public gfx_readback_buffer {
public:
    gfx_vk_readback_buffer(gfx_vk_logical_device* device, std::string_view name, uint64_t size, gfx_buffer_usage usage);
    ~gfx_vk_readback_buffer() override;

    [[nodiscard]] static gfx_vk_memory_usage memory_usage_for(gfx_buffer_usage usage);

    gfx_memory_ref get_memory_ref() override;
    // Records, on a recording command buffer of the calling thread: a barrier making earlier writes visible to
    // the transfer, then the copy of this buffer's size from the source's range (plus offset). The continuation
    // runs once the command buffer has executed.
    void copy_from(gfx_command_buffer* command_buffer, gfx_buffer* source, uint64_t offset,
        UTL_continuation&& continuation) override;
    // The read-back bytes. Call after the copy has executed: on memory that is not host-coherent the mapped range
    // is invalidated first, so the CPU never reads stale cache lines.
    const void* get_data() override;

    gfx_vk_buffer_static* storage() const { return m_storage.get(); }

private:
    uint64_t m_size = 0;
    gfx_object_handle<gfx_vk_buffer_static> m_storage;
};

// The transfer coordinator's staging buffer: host-visible, mapped, exclusive. Usage is the graphics layer's
// buffer usage of what it stages for; TRANSFER_SRC is always added and TRANSFER_DST for direction 1 (download).
// Memory usage 4 (gpu_to_cpu) for downloads, else 3 (cpu_to_gpu) when the device has resizable BAR and the
// usage is non-zero, else 2 (cpu_only); pool 1. Counted (gfx_object); the caller holds the creator's reference.
class gfx_vk_transfer_buffer final : public gfx_transfer_buffer {
public:
    gfx_vk_transfer_buffer(gfx_vk_logical_device* device, std::string_view name, gfx_buffer_usage usage,
        gfx_transfer_direction direction, uint64_t size);
    ~gfx_vk_transfer_buffer() override;

    // The memory usage the rules above give; pure, for the constructor and its tests.
    [[nodiscard]] static gfx_vk_memory_usage memory_usage_for(
        gfx_buffer_usage usage, gfx_transfer_direction direction, bool resizable_bar);
    [[nodiscard]] static VkBufferUsageFlags vulkan_usage_for(gfx_buffer_usage usage, gfx_transfer_direction direction);

    // Writes through the mapped pointer become visible to the device (no-op on coherent memory); the staging
    // users call it before the copy is submitted.
    void flush() const { m_buffer->flush(); }
    // Device writes become visible to the host (downloads, after the copy has executed).
    void invalidate() const { m_buffer->invalidate(); }

    const gfx_vk_buffer& buffer() const { return *m_buffer; }

private:
    std::unique_ptr<gfx_vk_buffer> m_buffer;
};
