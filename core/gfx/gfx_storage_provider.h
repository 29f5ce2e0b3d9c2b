#pragma once
// Storage for images is not taken one image at a time. A creator collects everything that needs memory in a
// gfx_storage_provider (framebuffers, whose attachments need storage; textures; aliasing views), then one commit
// gives all of them memory together, and the provider completes (UTL_continuable) when that is done.
//
// An aliasing view (gfx_aliasing_storage_view) is a set of transient images and buffers, each alive only during a
// range of render passes. The view packs them into as few allocations as it can, so that objects whose pass
// ranges do not overlap share the same bytes; at each pass it tells the images that just came to life that their
// old contents may be thrown away.
//
// The device's storage factory creates providers and views; the back end implements the commits and creates the
// native objects inside the allocations the view computes.
//
// Threads: a provider and its views are filled and committed by one thread. After commit_async nobody may touch
// the provider's collections until it has completed; its allocations complete on pool workers.
//
// Index:
//   descriptions: gfx_aliasing_object_desc, gfx_aliasing_storage_view_desc
//   placement: gfx_aliasing_placed_object, gfx_aliasing_allocation, gfx_aliasing_compute_placement
//   gfx_storage_provider
//   gfx_aliasing_storage_view

#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_device_interfaces.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_texture.h"
#include "core/thread/UTL_continuation.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class gfx_command_buffer;
class gfx_framebuffer;

// Kinds of objects in an aliasing view.
enum gfx_aliasing_object_kind : uint8_t {
    gfx_aliasing_object_buffer = 0,
    gfx_aliasing_object_image = 1, // any value other than 0 is an image
};

// One transient object of an aliasing view. It lives in passes first_pass to first_pass + pass_count - 1.
struct gfx_aliasing_object_desc {
    uint8_t kind = gfx_aliasing_object_image;
    std::string name;
    uint32_t first_pass = 0;
    uint32_t pass_count = 1;
    // For images.
    gfx_texture_desc texture {};
    gfx_sampler_desc sampler {};
    // For buffers.
    uint64_t buffer_size = 0;
    uint32_t buffer_usage = 0; // gfx_buffer_usage flags
    // The object's row in the view's placement table; the objects of a description use 0 to n - 1.
    uint32_t slot_index = 0;
};

struct gfx_aliasing_storage_view_desc {
    std::vector<gfx_aliasing_object_desc> m_objects;
};

// The working record of one object while a view is placed. Offsets are relative to the allocation's start.
struct gfx_aliasing_placed_object {
    static constexpr uint64_t not_placed = ~uint64_t { 0 };

    uint32_t kind = gfx_aliasing_object_image;
    gfx_texture_desc texture {};
    gfx_sampler_desc sampler {};
    std::string name;
    uint32_t first_pass = 0;
    uint32_t pass_count = 1;
    uint64_t size = 0;
    uint64_t alignment = 1;
    uint32_t memory_type_bits = 0;
    uint64_t offset = not_placed;
    uint32_t slot_index = 0;

    uint32_t last_pass() const { return first_pass + pass_count - 1; }
    uint64_t end() const { return offset + size; }
};

// One allocation a view asks for: its objects (offsets relative to its start), the memory types that may hold it,
// the alignment it needs and its size.
struct gfx_aliasing_allocation {
    std::vector<gfx_aliasing_placed_object> objects;
    uint32_t memory_type_bits = 0;
    uint64_t alignment = 1;
    uint64_t size = 0;
};

struct gfx_aliasing_placement_result {
    std::vector<gfx_aliasing_allocation> allocations; // in the order of their memory-type groups
    // For each memory-type group, the largest number of bytes alive in any one pass, added up: the least memory
    // any placement could use.
    uint64_t peak_sum = 0;
};

// The placement of objects whose requirements are known (size, alignment, memory type bits set; offset not
// placed). Objects join memory-type groups, each group is packed by a greedy first fit (busiest passes first,
// largest objects first, lowest offset that overlaps no object alive at the same time), and, when max_size is not
// 0, a group larger than max_size is split into allocations of at most max_size bytes. granularity is the
// device's linear/optimal granularity; every offset is a multiple of it and of the object's own alignment.
// An object larger than max_size is fatal ("Can't place object %s because it's larger than the maximum allocation
// size"). Pure; any thread.
gfx_aliasing_placement_result gfx_aliasing_compute_placement(
    std::vector<gfx_aliasing_placed_object> objects, uint64_t granularity, uint64_t max_size);

class gfx_storage_provider : public gfx_object, public UTL_continuable {
public:
    explicit gfx_storage_provider(gfx_logical_device* device);
    // Every collection must be empty (committed): otherwise fatal, "Did you forget to call commit()?".
    ~gfx_storage_provider() override;

    // Starts every allocation as work of a continuation group and completes the provider once all have finished;
    // at once when nothing is collected. Keeps the provider alive meanwhile.
    virtual void commit_async() = 0;
    // Gives every collected object its memory before returning, empties the collections and completes.
    virtual void commit() = 0;

    // Collect. The framebuffer and texture factories call these when they are given a provider.
    virtual void add_framebuffer(gfx_framebuffer* framebuffer);
    virtual void add_texture(gfx_texture* texture, bool fill_in);
    virtual void add_aliasing_storage(gfx_aliasing_storage_view* view);

    // Whether the object still needs storage; true in this base. The back end answers false for an object that
    // already has its storage.
    virtual bool needs_framebuffer_storage(gfx_framebuffer_attachment* attachment);
    virtual bool needs_texture_storage(gfx_texture* texture, bool fill_in);
    virtual bool needs_aliasing_storage(gfx_aliasing_storage_view* view);

    bool is_empty() const;

    gfx_logical_device* device() const { return m_device; }
    const std::vector<gfx_object_handle<gfx_framebuffer>>& framebuffers() const { return m_framebuffers; }
    const std::unordered_map<gfx_framebuffer_attachment*, gfx_object_handle<gfx_framebuffer_attachment>>&
    attachments() const
    {
        return m_attachments;
    }
    const std::vector<std::pair<gfx_object_handle<gfx_texture>, bool>>& textures() const { return m_textures; }
    const std::vector<gfx_object_handle<gfx_aliasing_storage_view>>& aliasing_views() const
    {
        return m_aliasing_storage;
    }

protected:
    // A provider deletes itself at its last release (it holds no GPU storage of its own).
    bool on_last_release() override { return true; }

    gfx_logical_device* m_device = nullptr; // not owned
    std::vector<gfx_object_handle<gfx_framebuffer>> m_framebuffers;
    std::unordered_map<gfx_framebuffer_attachment*, gfx_object_handle<gfx_framebuffer_attachment>> m_attachments;
    std::vector<std::pair<gfx_object_handle<gfx_texture>, bool>> m_textures; // (texture, fill-in flag)
    std::vector<gfx_object_handle<gfx_aliasing_storage_view>> m_aliasing_storage;
};

// The view's record per object, kept after placement. The back end fills the image or the buffer when it creates
// the object in its allocation.
struct gfx_aliasing_placement {
    gfx_object_handle<gfx_bindable_image> image;
    gfx_object_handle<gfx_buffer_static> buffer;
    uint32_t first_pass = 0;
    uint32_t pass_count = 0;
    uint64_t offset = 0;
    uint64_t size = 0;

    bool is_alive_in(uint32_t pass) const { return pass >= first_pass && pass - first_pass < pass_count; }
};

class gfx_aliasing_storage_view : public gfx_memory_resource, public UTL_continuable {
public:
    gfx_aliasing_storage_view(gfx_logical_device* device, std::string_view name);
    ~gfx_aliasing_storage_view() override;

    // Called once per allocation during the provider's commit: allocate size bytes of one of the memory types,
    // aligned to alignment, and create the objects in it (offsets relative to the allocation's start). Work that
    // finishes later is tied to the group, which the view waits for before it completes.
    using allocation_callback = std::function<void(const std::vector<gfx_aliasing_placed_object>& objects,
        uint32_t memory_type_bits, uint64_t alignment, uint64_t size, const UTL_group_handle& group)>;

    // Places the description's objects (requirements from the device's storage factory), fills the placement
    // table, calls the callback once per allocation, and completes the view once every allocation's work has
    // finished. max_size 0 means no limit. An empty description is fatal ("Trying to create an empty aliasing
    // view"). The back end's commit calls it.
    static void place_objects(gfx_aliasing_storage_view* view, const gfx_aliasing_storage_view_desc& desc,
        uint64_t max_size, const allocation_callback& callback);

    // At the start of each pass that uses the view: every image that is alive in pass but was not in the current
    // pass gets its contents discarded (a layout transition recorded into the command buffer). Then pass becomes
    // the current one. True when any image was transitioned.
    virtual bool begin_pass(uint32_t pass, gfx_command_buffer* command_buffer);

    std::vector<gfx_aliasing_placement>& placements() { return m_placements; }
    const std::vector<gfx_aliasing_placement>& placements() const { return m_placements; }
    uint32_t current_pass() const { return m_current_pass; }
    uint64_t peak_sum() const { return m_peak_sum; }
    // The bytes of all allocations together.
    uint64_t total_size() const { return m_total_size; }

protected:
    bool on_last_release() override { return true; }

private:
    std::vector<gfx_aliasing_placement> m_placements; // indexed by slot index
    uint32_t m_current_pass = 0;
    uint64_t m_peak_sum = 0;
    uint64_t m_total_size = 0;
};
