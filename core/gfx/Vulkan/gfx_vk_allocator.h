#pragma once
// gfx_vk_allocator: the renderer's device-memory allocator, below the memory controller.
//
// Device memory objects are few and costly, so the allocator takes large blocks from the device (through the
// gfx_vk_device_memory seam) and hands out pages: ranges of a block, placed to honour each request's alignment and
// the device's buffer-image granularity. One block list per memory type serves the default requests; custom pools
// keep block lists of their own (one memory type each, optionally linear: allocations stack up and space is reused
// only from the top). A request too large to share a block, or one that asks for it, gets dedicated memory of its
// own. Host-visible blocks are mapped once and stay mapped while any page needs them.
//
// Limits: a per-heap size limit (never more block bytes in a heap than that), and budgets per heap: with
// VK_EXT_memory_budget the driver's numbers, read again whenever the frame index changes and kept current in
// between by the bytes the allocator itself took or gave back; without it 80 % of the heap, against the
// allocator's own block bytes. A request marked within_budget is refused rather than push a heap over budget.
//
// Defragmentation works in passes: the allocator proposes up to a bounded number of moves (source page, new page),
// the caller copies the contents and says per move whether it copied, ignored or destroyed the source, and ending
// the pass points each copied source page at its new place. The page handle the caller holds therefore stays the
// same across a move; only its page_info changes. Other threads keep allocating and freeing during a pass: a
// source page freed meanwhile is not moved, its new place is given back instead.
//
// Ownership: the creator owns the allocator and keeps the seam alive longer. Pages and pools belong to the
// allocator; a page is given back with free (or with its pool), a pool with destroy_pool. Destroying the allocator
// gives every block and dedicated memory back to the device; every defragmentation run is ended before that, and a
// pool is not destroyed while a run over it is open.
//
// Threads: every operation may be called from any thread at the same time, except that one page is freed, mapped
// or flushed by one thread at a time (its owner's) and a defragmentation context is driven by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <volk.h>

class gfx_vk_device_memory;
class gfx_vk_allocator_page; // opaque: one allocation (a range of a block, or dedicated memory)
class gfx_vk_allocator_pool; // opaque: a custom pool
class gfx_vk_defragmentation_context; // opaque: one defragmentation run
struct gfx_vk_allocator_state;

// Allocation flags; the values are the ones the memory controller's requests carry.
enum gfx_vk_allocation_create_flag_bits : uint32_t {
    gfx_vk_allocation_create_dedicated = 0x1, // own device memory, never shared with other pages
    gfx_vk_allocation_create_never_allocate = 0x2, // only existing blocks; never take new memory from the device
    gfx_vk_allocation_create_mapped = 0x4, // persistently mapped: page_info().mapped is the host address
    gfx_vk_allocation_create_within_budget = 0x100, // refuse rather than push the heap over its budget
};
using gfx_vk_allocation_create_flags = uint32_t;

// What the page will back. Buffers and linearly tiled images must not share a granularity page with optimally
// tiled images; unknown contents are kept apart from everything else.
enum class gfx_vk_resource_kind : uint32_t {
    unknown = 0,
    buffer = 1,
    image_linear = 2,
    image_optimal = 3,
};

struct gfx_vk_allocation_create_info {
    gfx_vk_allocation_create_flags flags = 0;
    // The memory type. Ignored when pool is set (the pool's type is used); must be allowed by the requirements'
    // memoryTypeBits.
    uint32_t memory_type = 0;
    gfx_vk_allocator_pool* pool = nullptr; // null: the allocator's default block list of memory_type
    gfx_vk_resource_kind kind = gfx_vk_resource_kind::unknown;
};

// Where a page lives. mapped is null unless the page was created mapped, or is mapped through map_page.
struct gfx_vk_allocator_page_info {
    uint32_t memory_type = 0;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
    bool dedicated = false;
};

// Pool flags.
enum gfx_vk_pool_create_flag_bits : uint32_t {
    gfx_vk_pool_create_ignore_buffer_image_granularity = 0x2, // the pool holds one kind of resource only
    gfx_vk_pool_create_linear = 0x4, // allocations stack up; freed space is reused only from the top of a block
};
using gfx_vk_pool_create_flags = uint32_t;

struct gfx_vk_pool_create_info {
    uint32_t memory_type = 0;
    gfx_vk_pool_create_flags flags = 0;
    VkDeviceSize block_size = 0; // 0: the allocator's preferred block size for the type's heap
    size_t min_block_count = 0; // blocks made at creation and never given back
    size_t max_block_count = 0; // 0: no limit
    VkDeviceSize min_alignment = 0; // extra alignment of every page of the pool; 0: none
};

// Counts and bytes of blocks and of the pages inside them (dedicated memory counts as one block with one page).
struct gfx_vk_statistics {
    uint32_t block_count = 0;
    uint32_t allocation_count = 0;
    VkDeviceSize block_bytes = 0;
    VkDeviceSize allocation_bytes = 0;
};

// The statistics and the gaps between pages.
struct gfx_vk_detailed_statistics {
    gfx_vk_statistics statistics {};
    uint32_t unused_range_count = 0;
    VkDeviceSize allocation_size_min = 0; // 0 when there is no page
    VkDeviceSize allocation_size_max = 0;
    VkDeviceSize unused_range_size_min = 0; // 0 when there is no gap
    VkDeviceSize unused_range_size_max = 0;
};

struct gfx_vk_total_statistics {
    gfx_vk_detailed_statistics memory_type[VK_MAX_MEMORY_TYPES] {};
    gfx_vk_detailed_statistics memory_heap[VK_MAX_MEMORY_HEAPS] {};
    gfx_vk_detailed_statistics total {};
};

// One heap: the allocator's own numbers and the usage and budget it works against.
struct gfx_vk_budget {
    gfx_vk_statistics statistics {};
    VkDeviceSize usage = 0;
    VkDeviceSize budget = 0;
};

// Defragmentation.
enum gfx_vk_defragmentation_flag_bits : uint32_t {
    gfx_vk_defragmentation_fast = 0x1, // only empty the last blocks into earlier ones
    gfx_vk_defragmentation_full = 0x4, // also compact within blocks
};
using gfx_vk_defragmentation_flags = uint32_t;

struct gfx_vk_defragmentation_info {
    gfx_vk_defragmentation_flags flags = gfx_vk_defragmentation_full;
    gfx_vk_allocator_pool* pool = nullptr; // null: the default block lists of every memory type
    VkDeviceSize max_bytes_per_pass = 0; // 0: no limit
    uint32_t max_allocations_per_pass = 0; // 0: no limit
};

// What the caller did about one proposed move, set before end_defragmentation_pass.
enum class gfx_vk_defragmentation_move_operation : uint32_t {
    copy = 0, // the contents were copied to destination: the source page moves there
    ignore = 1, // not moved: the source page stays where it was, destination is given back
    destroy = 2, // the resource is gone: the allocator frees both pages; the source handle is invalid afterwards
};

struct gfx_vk_defragmentation_move {
    gfx_vk_defragmentation_move_operation operation = gfx_vk_defragmentation_move_operation::copy;
    gfx_vk_allocator_page* source = nullptr; // the caller's page; keeps its handle after the move
    gfx_vk_allocator_page* destination = nullptr; // the new place; valid only until the pass ends
};

// The moves of one pass. Owned by the context; valid from begin_defragmentation_pass to the pass's end.
struct gfx_vk_defragmentation_pass_moves {
    uint32_t move_count = 0;
    gfx_vk_defragmentation_move* moves = nullptr;
};

struct gfx_vk_defragmentation_stats {
    VkDeviceSize bytes_moved = 0;
    VkDeviceSize bytes_freed = 0;
    uint32_t allocations_moved = 0;
    uint32_t device_memory_blocks_freed = 0;
};

struct gfx_vk_allocator_create_info {
    gfx_vk_device_memory* device_memory = nullptr; // not owned; required
    // The block size for heaps above 1 GiB; 0 gives 256 MiB. Smaller heaps use an eighth of their size.
    VkDeviceSize preferred_large_heap_block_size = 0;
    // The most block bytes per heap; 0 for a heap means its reported size. A limit above the heap's size is
    // lowered to it.
    VkDeviceSize heap_size_limit[VK_MAX_MEMORY_HEAPS] {};
    // Read budgets from the driver (ignored when the seam has no budget extension).
    bool use_memory_budget = true;
    // Every block is allocated with VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT (the device enabled buffer device
    // addresses and buffers in these blocks may ask for theirs).
    bool buffer_device_address = false;
};

class gfx_vk_allocator {
public:
    explicit gfx_vk_allocator(const gfx_vk_allocator_create_info& info);
    // Gives every block and dedicated memory back. Pages still allocated are logged as leaked.
    ~gfx_vk_allocator();
    gfx_vk_allocator(const gfx_vk_allocator&) = delete;
    gfx_vk_allocator& operator=(const gfx_vk_allocator&) = delete;

    const VkPhysicalDeviceMemoryProperties& memory_properties() const;
    gfx_vk_device_memory& device_memory() const { return *m_device_memory; }
    // The effective limit of a heap (its size, or the smaller configured limit).
    VkDeviceSize heap_size_limit(uint32_t heap) const;

    // One page for the requirements. VK_SUCCESS and *page set, or an error with *page null:
    // VK_ERROR_FEATURE_NOT_PRESENT when the memory type is not allowed by the requirements or out of range,
    // VK_ERROR_OUT_OF_DEVICE_MEMORY when no block has room and no new memory may or can be taken (heap limit,
    // budget, never_allocate, a full pool, or the device refused), VK_ERROR_MEMORY_MAP_FAILED when a mapped page
    // could not be mapped. info may be null.
    [[nodiscard]] VkResult allocate(const VkMemoryRequirements& requirements,
        const gfx_vk_allocation_create_info& create_info, gfx_vk_allocator_page** page,
        gfx_vk_allocator_page_info* info = nullptr);
    // count pages, each of requirements.size, all or nothing: on failure every page taken so far is given back
    // and every entry of pages is null. infos may be null.
    [[nodiscard]] VkResult allocate_pages(const VkMemoryRequirements& requirements,
        const gfx_vk_allocation_create_info& create_info, size_t count, gfx_vk_allocator_page** pages,
        gfx_vk_allocator_page_info* infos = nullptr);
    // Gives pages back. Null entries are skipped.
    void free(gfx_vk_allocator_page* page);
    void free_pages(size_t count, gfx_vk_allocator_page* const* pages);

    gfx_vk_allocator_page_info page_info(const gfx_vk_allocator_page* page) const;
    // Maps a page that was not created mapped (counted: every map_page needs one unmap_page).
    [[nodiscard]] VkResult map_page(gfx_vk_allocator_page* page, void** data);
    void unmap_page(gfx_vk_allocator_page* page);
    // Makes host writes of the page's range [offset, offset + size) visible to the device / device writes visible
    // to the host. Nothing is done for coherent memory; otherwise the range is widened to the device's
    // non-coherent atom and kept inside the memory object. size VK_WHOLE_SIZE means to the page's end.
    [[nodiscard]] VkResult flush(gfx_vk_allocator_page* page, VkDeviceSize offset, VkDeviceSize size);
    [[nodiscard]] VkResult invalidate(gfx_vk_allocator_page* page, VkDeviceSize offset, VkDeviceSize size);
    // Binds at the page's memory and offset through the seam (a defragmentation pass binds its new resources to
    // the destination pages with these).
    [[nodiscard]] VkResult bind_buffer_memory(const gfx_vk_allocator_page* page, VkBuffer buffer);
    [[nodiscard]] VkResult bind_image_memory(const gfx_vk_allocator_page* page, VkImage image);

    // Custom pools. destroy_pool gives back every block of the pool, including pages still allocated from it
    // (their handles become invalid; the count of such pages is returned so the caller can tell).
    [[nodiscard]] VkResult create_pool(const gfx_vk_pool_create_info& info, gfx_vk_allocator_pool** pool);
    size_t destroy_pool(gfx_vk_allocator_pool* pool);
    void set_pool_name(gfx_vk_allocator_pool* pool, const std::string& name);
    std::string pool_name(const gfx_vk_allocator_pool* pool) const;
    gfx_vk_statistics pool_statistics(const gfx_vk_allocator_pool* pool) const;
    gfx_vk_detailed_statistics pool_detailed_statistics(const gfx_vk_allocator_pool* pool) const;

    // Budgets. Setting a frame index different from the current one reads the driver's budgets again.
    void set_current_frame_index(uint32_t frame_index);
    uint32_t current_frame_index() const;
    // One record per heap (memoryHeapCount of them).
    void heap_budgets(gfx_vk_budget* budgets) const;
    void calculate_statistics(gfx_vk_total_statistics* statistics) const;
    // The statistics as one JSON document: heaps with budgets, memory types, default and custom pools; with
    // detailed_map, every block's pages and gaps as well.
    std::string build_stats_string(bool detailed_map) const;

    // One run at a time per allocator: a second begin answers VK_NOT_READY. Only default block lists (or the
    // given pool) are compacted; dedicated memory never moves.
    [[nodiscard]] VkResult begin_defragmentation(
        const gfx_vk_defragmentation_info& info, gfx_vk_defragmentation_context** context);
    // VK_SUCCESS: nothing (more) to move, moves is empty. VK_INCOMPLETE: moves holds the moves of this pass; the
    // caller copies, sets each operation, then calls end_defragmentation_pass.
    [[nodiscard]] VkResult begin_defragmentation_pass(
        gfx_vk_defragmentation_context* context, gfx_vk_defragmentation_pass_moves* moves);
    // Applies the pass. VK_SUCCESS: the run is complete; VK_INCOMPLETE: another pass may move more.
    [[nodiscard]] VkResult end_defragmentation_pass(
        gfx_vk_defragmentation_context* context, gfx_vk_defragmentation_pass_moves* moves);
    // Ends the run (a pass begun and not ended is ended with every move ignored). stats may be null.
    void end_defragmentation(gfx_vk_defragmentation_context* context, gfx_vk_defragmentation_stats* stats);

private:
    gfx_vk_device_memory* m_device_memory = nullptr;
    gfx_vk_allocator_state* m_state = nullptr; // the tables, private to the source file
};
