#pragma once
// Buffers and the memory resources behind them.
//
// Every object that owns GPU or host memory for the device is a gfx_memory_resource: a counted resource with its
// region, kind, device address and size, listed in one process-wide registry for as long as it lives, so that
// the memory report can name every allocation the program holds. Buffers are seen through the small interface
// gfx_buffer, whose one operation yields the gfx_memory_ref that command buffers bind and transfer encoders copy.
//
// The classes here: the registry, the buffer interface and its plain wrapper, the static buffer (filled once by
// the CPU, or given storage without contents), the read-back buffer and the transfer (staging) buffer. The back
// end derives one class from each of the last three and supplies their pure operations. Managed buffers are in
// gfx_managed_buffer.h, streaming buffers and their sub-allocator in gfx_buffer_allocator.h.
//
// A buffer interface is not itself counted: handles to it count the object behind it, which it names through
// object_base() (null for wrappers and streaming buffers, which their creator owns).
//
// Threads: buffers are created, bound and released from any thread. The registry has a lock of its own; a
// resource's region may change while a report reads it, so it is read and written atomically.

#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/thread/UTL_continuation.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>

class gfx_aliasing_storage_view;
class gfx_command_buffer;

using gfx_buffer_usage = uint32_t;
enum gfx_buffer_usage_bits : uint32_t {
    gfx_buffer_usage_vertex = 1,
    gfx_buffer_usage_index = 2,
    gfx_buffer_usage_storage = 4,
    gfx_buffer_usage_constant = 16,
    gfx_buffer_usage_indirect = 32,
    gfx_buffer_usage_descriptor = 64,
};

enum gfx_memory_region : uint32_t {
    gfx_memory_region_device = 0,
    gfx_memory_region_host = 1,
};

enum gfx_memory_resource_type : uint32_t {
    gfx_memory_resource_image = 0,
    gfx_memory_resource_buffer = 1,
    gfx_memory_resource_plugin = 2,
};

// The pool an image or buffer is allocated from. From gfx_memory_pool_first_window up, one pool per window, the
// value being the window's serial. The back end keeps one allocator pool per value other than main.
using gfx_memory_pool = uint32_t;
enum gfx_memory_pool_values : uint32_t {
    gfx_memory_pool_main = 0, // the back end's general memory, never cleared
    gfx_memory_pool_temporary = 1,
    gfx_memory_pool_forever = 2,
    gfx_memory_pool_rendering = 3,
    gfx_memory_pool_plugins = 4,
    gfx_memory_pool_first_window = 6,
};

inline bool gfx_memory_ref_is_empty(const gfx_memory_ref& ref) { return ref.buffer == ~uint64_t(0); }

class gfx_memory_resource;

// Every live memory resource, by address. Resources join at the end of their construction and leave at the start
// of their destruction. Any thread.
class gfx_memory_resource_registry {
public:
    void insert(gfx_memory_resource* resource);
    void remove(gfx_memory_resource* resource);
    // Runs the function for each live resource under the registry's lock: the function must not create or
    // destroy a resource, log or raise an alert.
    void visit(const std::function<void(gfx_memory_resource&)>& function) const;
    size_t count() const;

private:
    mutable gfx_spin_lock m_lock;
    std::unordered_set<gfx_memory_resource*> m_resources { 8 }; // guarded by m_lock
};

// The process's registry, built on first use (before any resource can exist).
gfx_memory_resource_registry& gfx_memory_resources();

class gfx_memory_resource : public gfx_resource {
public:
    gfx_memory_resource(gfx_logical_device* device, std::string_view name, gfx_aliasing_storage_view* owner_view,
        gfx_memory_region region, gfx_memory_resource_type type);
    ~gfx_memory_resource() override;

    // The aliasing view whose memory this resource shares, or null for memory of its own. Not counted.
    gfx_aliasing_storage_view* owner_view() const { return m_owner_view; }
    gfx_memory_region region() const { return gfx_memory_region(m_region.load(std::memory_order_relaxed)); }
    void set_region(gfx_memory_region region) { m_region.store(region, std::memory_order_relaxed); }
    gfx_memory_resource_type type() const { return m_type; }
    uint64_t address() const { return m_address.load(std::memory_order_relaxed); }
    void set_address(uint64_t address) { m_address.store(address, std::memory_order_relaxed); }
    uint64_t size() const { return m_size.load(std::memory_order_relaxed); }
    void set_size(uint64_t size) { m_size.store(size, std::memory_order_relaxed); }

private:
    gfx_aliasing_storage_view* m_owner_view = nullptr; // not owned, not counted
    std::atomic<uint32_t> m_region { gfx_memory_region_device };
    gfx_memory_resource_type m_type = gfx_memory_resource_buffer;
    std::atomic<uint64_t> m_address { 0 };
    std::atomic<uint64_t> m_size { 0 };
};

class gfx_buffer {
public:
    explicit gfx_buffer(gfx_buffer_usage usage = 0, bool is_object = false)
        : m_usage(usage)
        , m_is_object(is_object)
    {
    }
    virtual ~gfx_buffer() = default;

    // The range to bind.
    virtual gfx_memory_ref get_memory_ref() = 0;
    // The counted object behind the interface, or null when the creator owns the buffer outright.
    virtual gfx_object* object_base() { return nullptr; }

    gfx_buffer_usage usage() const { return m_usage; }
    bool is_object() const { return m_is_object; }

protected:
    gfx_buffer_usage m_usage = 0;
    bool m_is_object = false;
};

// A plain range of another buffer. Holds no reference on what it points into; owned by its creator.
class gfx_buffer_wrapper final : public gfx_buffer {
public:
    gfx_buffer_wrapper() = default;
    gfx_buffer_wrapper(const gfx_memory_ref& ref, gfx_buffer_usage usage)
        : gfx_buffer(usage)
        , m_ref(ref)
    {
    }
    gfx_memory_ref get_memory_ref() override { return m_ref; }

private:
    gfx_memory_ref m_ref;
};

// A buffer whose contents the CPU writes once (begin_specify, write at most size bytes, end_specify) or that gets
// storage without contents (provide_storage); the GPU only reads it afterwards. Completes once the back end has
// uploaded the contents.
class gfx_buffer_static : public gfx_buffer, public gfx_memory_resource, public UTL_continuable {
public:
    gfx_buffer_static(gfx_logical_device* device, std::string_view name, gfx_aliasing_storage_view* owner_view,
        gfx_memory_region region, gfx_buffer_usage usage, uint64_t size);
    // A host buffer of unknown size and usage, for back ends that learn them later.
    gfx_buffer_static(gfx_logical_device* device, std::string_view name)
        : gfx_buffer_static(device, name, nullptr, gfx_memory_region_host, 0, 0)
    {
    }

    gfx_object* object_base() override { return this; }

    // The contents written since begin_specify are complete: the back end creates the buffer and uploads.
    virtual void end_specify() = 0;
    // Creates the native buffer and binds memory without contents.
    virtual void provide_storage() = 0;
    // The buffer is in use this frame; only managed buffers care.
    virtual void mark_used() { }
    // A host-writable pointer of the buffer's size for its initial contents.
    virtual void* begin_specify() = 0;
};

// A buffer the GPU copies into for the CPU to read. The back end sets its region, address and size.
class gfx_readback_buffer : public gfx_buffer, public gfx_memory_resource {
public:
    gfx_readback_buffer(gfx_logical_device* device, std::string_view name, gfx_aliasing_storage_view* owner_view)
        : gfx_buffer(gfx_buffer_usage_storage, true)
        , gfx_memory_resource(device, name, owner_view, gfx_memory_region_device, gfx_memory_resource_buffer)
    {
    }
    gfx_object* object_base() override { return this; }

    // Records a copy of this buffer's size from the source's range (plus offset) into this buffer; the
    // continuation runs once the command buffer has executed.
    virtual void copy_from(
        gfx_command_buffer* command_buffer, gfx_buffer* source, uint64_t offset, UTL_continuation&& continuation)
        = 0;
    // The host address of the read-back bytes.
    virtual const void* get_data() = 0;
};

enum gfx_transfer_direction : uint32_t {
    gfx_transfer_upload = 0, // host to device
    gfx_transfer_download = 1, // device to host, for reading back
};

// A host-visible staging buffer of the transfer coordinator. The back end maps it (set_mapped_pointer) and fills
// its reference (set_memory_ref) before anyone writes or binds it.
class gfx_transfer_buffer : public gfx_buffer, public gfx_memory_resource {
public:
    gfx_transfer_buffer(gfx_logical_device* device, std::string_view name, gfx_buffer_usage usage,
        gfx_transfer_direction direction, uint64_t size)
        : gfx_buffer(usage, true)
        , gfx_memory_resource(device, name, nullptr, gfx_memory_region_host, gfx_memory_resource_buffer)
        , m_direction(direction)
    {
        set_size(size);
    }
    gfx_object* object_base() override { return this; }
    gfx_memory_ref get_memory_ref() override { return m_ref; }

    gfx_transfer_direction direction() const { return m_direction; }
    uint8_t* get_mapped_pointer(uint64_t offset) const { return m_mapped + offset; }

protected:
    void set_mapped_pointer(uint8_t* mapped) { m_mapped = mapped; }
    void set_memory_ref(const gfx_memory_ref& ref) { m_ref = ref; }

private:
    gfx_transfer_direction m_direction = gfx_transfer_upload;
    uint8_t* m_mapped = nullptr;
    gfx_memory_ref m_ref;
};
