#pragma once
// GPU crash checkpoints and the device-lost report.
//
// Vulkan says only VK_ERROR_DEVICE_LOST when the GPU hangs or faults. To tell which work was running, a command
// buffer can carry checkpoints: small records that name what the GPU was about to do (a marker text, a fill, a
// copy, a blit, a draw, a dispatch) and that a vendor mechanism writes into the command stream. When a checked
// call meets a lost device, the report asks every queue's in-flight command buffers which checkpoints the GPU
// reached, logs them, and ends the program with a fatal alert.
//
// The one mechanism is AMD's buffer markers: each recording gets a small host-readable breadcrumb buffer, a ring
// of 32 top-of-pipe words and one bottom-of-pipe word. Without the extension no allocator exists and nothing is
// recorded (lavapipe has none, so there the report says "No diagnostics" and shows the device-loss alert).
//
// Ownership and threads: one allocator per command buffer, owned by it and living exactly as long; its records
// live in the allocator's arena and are created on the command buffer's recording thread. The report runs on the
// thread whose call failed and reads other threads' records only after the device is lost, when none of those
// command buffers records any more.
//
// Index:
//   scratch_arena, scratch_arena_frame: the bump allocator of the records
//   gfx_vk_checkpoint and its kinds, with their descriptions
//   gfx_vk_checkpoint_allocator, gfx_vk_checkpoint_allocator_amd, the breadcrumb collection
//   the per-queue dump and the device-lost report

#include "core/gfx/gfx_command_table.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

class gfx_bindable_image;
class gfx_command_buffer;
class gfx_shader;
struct gfx_vk_check_services;
struct gfx_vk_command_buffer_services;
struct gfx_vk_descriptor_set_binding;

// A growable linear allocator. Allocations are released newest first; once everything is released the arena
// keeps a single block as large as the most it ever held at once, so a steady workload stops calling the
// general allocator. One thread at a time.
class scratch_arena {
public:
    static constexpr uint64_t block_granularity = 4096;

    explicit scratch_arena(uint64_t first_block_size = block_granularity);
    scratch_arena(const scratch_arena&) = delete;
    scratch_arena& operator=(const scratch_arena&) = delete;

    // n bytes at the current block's fill mark, opening a new block when the current one cannot take them.
    void* allocate(uint64_t n);
    // Gives back the n most recently allocated bytes.
    void release(uint64_t n);

    uint64_t total() const { return m_total; }
    uint64_t high_water_mark() const { return m_high_water_mark; }
    size_t block_count() const { return m_blocks.size(); }
    uint64_t block_size(size_t index) const { return m_blocks[index].size; }
    uint64_t block_used(size_t index) const { return m_blocks[index].used; }
    size_t current_block() const { return m_current; }

private:
    struct block {
        std::unique_ptr<std::byte[]> memory;
        uint64_t size = 0;
        uint64_t used = 0;
    };

    static block make_block(uint64_t size);

    std::vector<block> m_blocks;
    size_t m_current = 0;
    uint64_t m_total = 0;
    uint64_t m_high_water_mark = 0;
};

// Allocations made through one arena and released together, when the frame ends. Each allocation has a 20-byte
// header in front of its object: the destroy callback, the next (older) allocation, the allocation's size and the
// offset from the header to the object.
class scratch_arena_frame {
public:
    static constexpr uint32_t header_size = 20;
    using destroy_fn = void (*)(void* object);

    explicit scratch_arena_frame(scratch_arena& arena);
    ~scratch_arena_frame() { release(); }
    scratch_arena_frame(const scratch_arena_frame&) = delete;
    scratch_arena_frame& operator=(const scratch_arena_frame&) = delete;

    // Room for an object of size bytes at the alignment; destroy (may be null) runs on it at release. An
    // allocation whose bytes do not fit the header's 16-bit size is a fatal assertion.
    void* allocate(size_t size, size_t alignment, destroy_fn destroy);

    // Constructs a T in the frame; its destructor runs at release.
    template <class T, class... Args> T* make(Args&&... args)
    {
        void* room = allocate(sizeof(T), alignof(T), std::is_trivially_destructible_v<T> ? nullptr : &destroy_as<T>);
        return new (room) T(std::forward<Args>(args)...);
    }

    // Runs the destroy callbacks, newest first, then gives every byte back to the arena.
    void release();

    size_t allocation_count() const { return m_count; }

private:
    template <class T> static void destroy_as(void* object) { static_cast<T*>(object)->~T(); }

    scratch_arena* m_arena = nullptr; // not owned
    std::byte* m_newest = nullptr; // header of the newest allocation
    uint64_t m_base = 0;
    size_t m_count = 0;
};

// The kinds of checkpoint, for the dump and for tests.
enum class gfx_vk_checkpoint_kind : uint32_t {
    marker,
    fill_buffer,
    copy_buffer,
    copy_buffer_image,
    copy_image_to_image,
    blit_image,
    dispatch,
    draw,
};

// A checkpoint record. Records are allocated in their allocator's arena and never freed one by one.
class gfx_vk_checkpoint {
public:
    virtual ~gfx_vk_checkpoint() = default;
    // Every line ends with "\n".
    virtual std::string describe() const;
    virtual gfx_vk_checkpoint_kind kind() const = 0;

    gfx_vk_checkpoint* previous = nullptr; // the record made before it in the same recording, or null
    gfx_command_buffer* command_buffer = nullptr; // the owner, not owned
    uint32_t id = 0;

protected:
    // The first line, and for records other than markers the nearest earlier marker's line.
    std::string describe_header() const;
};

class gfx_vk_marker_checkpoint final : public gfx_vk_checkpoint {
public:
    explicit gfx_vk_marker_checkpoint(std::string_view text_)
        : text(text_)
    {
    }
    std::string describe() const override;
    gfx_vk_checkpoint_kind kind() const override { return gfx_vk_checkpoint_kind::marker; }

    std::string text;
};

class gfx_vk_fill_buffer_checkpoint final : public gfx_vk_checkpoint {
public:
    std::string describe() const override;
    gfx_vk_checkpoint_kind kind() const override { return gfx_vk_checkpoint_kind::fill_buffer; }

    gfx_memory_ref buffer;
    uint8_t value = 0;
};

class gfx_vk_copy_buffer_checkpoint final : public gfx_vk_checkpoint {
public:
    std::string describe() const override;
    gfx_vk_checkpoint_kind kind() const override { return gfx_vk_checkpoint_kind::copy_buffer; }

    gfx_memory_ref source;
    gfx_memory_ref destination;
    uint64_t size = 0;
};

class gfx_vk_copy_buffer_image_checkpoint final : public gfx_vk_checkpoint {
public:
    std::string describe() const override;
    gfx_vk_checkpoint_kind kind() const override { return gfx_vk_checkpoint_kind::copy_buffer_image; }

    uint8_t buffer_to_image = 1; // 0: image to buffer
    gfx_memory_ref buffer;
    const gfx_bindable_image* image = nullptr; // not owned
};

class gfx_vk_copy_image_to_image_checkpoint final : public gfx_vk_checkpoint {
public:
    std::string describe() const override;
    gfx_vk_checkpoint_kind kind() const override { return gfx_vk_checkpoint_kind::copy_image_to_image; }

    const gfx_bindable_image* source = nullptr; // not owned
    const gfx_bindable_image* destination = nullptr; // not owned
};

class gfx_vk_blit_image_checkpoint final : public gfx_vk_checkpoint {
public:
    std::string describe() const override;
    gfx_vk_checkpoint_kind kind() const override { return gfx_vk_checkpoint_kind::blit_image; }

    const gfx_bindable_image* source = nullptr; // not owned
    const gfx_bindable_image* destination = nullptr; // not owned
    uint32_t filter = 0; // 0 nearest, 1 linear
};

// The descriptor state a draw or dispatch was recorded with. The set records belong to the descriptor sets and
// stay referenced by pointer; the dump reads them through gfx_vk_checkpoint_services.
struct gfx_vk_checkpoint_descriptor_state {
    static constexpr uint32_t set_count = 4;
    static constexpr uint32_t max_dynamic_offsets = 32;
    static constexpr uint32_t global_record_bytes = 32;

    struct set_slot {
        // The set's record as bound; null when not bound or its recorded version was forgotten.
        const gfx_vk_descriptor_set_binding* record = nullptr;
        uint32_t dynamic_offsets[max_dynamic_offsets] = {};
        uint32_t dynamic_offset_count = 0;
    };

    // Keeps the bound record of a set and a copy of its dynamic offsets (as many as fit), which change after the
    // draw while the record stays.
    void capture_set(uint32_t index, const gfx_vk_descriptor_set_binding* binding);

    set_slot sets[set_count];
    std::byte global_records[4][global_record_bytes] = {};
    int32_t global_set_index = -1;
};

class gfx_vk_draw_or_dispatch_checkpoint : public gfx_vk_checkpoint {
public:
    // The update template that the recorded pipeline layout has for a set index, or null: from the services
    // record when it has the lookup, else from the recorded shader as the encoder binds it.
    virtual const void* get_set_template(uint32_t set_index) const;

    gfx_vk_checkpoint_descriptor_state descriptors;
    const gfx_shader* shader = nullptr; // not owned
    const void* pipeline_layout = nullptr; // the back end's, not owned
    int32_t primitive_set = -1; // the draw's primitive set; -1 for a dispatch

protected:
    // The "Shader: ..." block (the services record's, else the module name and vertex layout the encoder knows)
    // and the descriptor dump.
    std::string describe_shader_and_descriptors(bool compute) const;
};

class gfx_vk_dispatch_checkpoint final : public gfx_vk_draw_or_dispatch_checkpoint {
public:
    std::string describe() const override;
    gfx_vk_checkpoint_kind kind() const override { return gfx_vk_checkpoint_kind::dispatch; }

    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t z = 0;
};

class gfx_vk_draw_checkpoint final : public gfx_vk_draw_or_dispatch_checkpoint {
public:
    enum draw_kind : uint32_t { draw = 0, draw_indexed = 1, draw_indirect = 2, draw_indexed_indirect = 3 };

    std::string describe() const override;
    gfx_vk_checkpoint_kind kind() const override { return gfx_vk_checkpoint_kind::draw; }

    uint32_t draw_kind = draw;
    gfx_cmd_draw_record draw_record;
    gfx_cmd_draw_indexed_record draw_indexed_record;
    gfx_cmd_draw_indirect_record draw_indirect_record;
    gfx_memory_ref vertex_buffer;
    gfx_memory_ref index_buffer;
    gfx_graphics_pipeline_desc pipeline;
};

// What the dump asks of the shader modules and descriptor sets, which come later in the back end. Empty members
// fall back to what the encoder knows (shader), print the sets without their bindings (descriptors), or ask the
// recorded shader (templates).
struct gfx_vk_checkpoint_services {
    // The "Shader: ..." lines of a draw (primitive set given) or a dispatch (-1), without the trailing empty line.
    std::function<std::string(const gfx_shader* shader, int32_t primitive_set)> describe_shader {};
    // The bindings of one recorded set, each line starting with "\tbinding: ".
    std::function<std::string(const gfx_vk_descriptor_set_binding* set_record, const uint32_t* dynamic_offsets)>
        describe_set_bindings {};
    // The update template a pipeline layout has for a set index, or null.
    std::function<const void*(const void* pipeline_layout, uint32_t set_index)> set_template {};
};

// The name of a primitive type as the draw lines print it ("triangles"); "unknown" outside the table.
const char* gfx_vk_primitive_type_name(uint32_t primitive);
// "Buffer: 0x<handle> = (address: <hex>, offset: <n>, size: <n>)".
std::string gfx_vk_describe_buffer_ref(const gfx_memory_ref& ref);
// "Image: 0x<object address> = (<name>)".
std::string gfx_vk_describe_image(const gfx_bindable_image* image);
// The text the standard stream prints for a pointer.
std::string gfx_vk_pointer_text(const void* pointer);

// What a command buffer's checkpoints say after a device loss: the newest record the GPU reached at the top of
// the pipe, the records between bottom and top (newest first), and the one that had passed the bottom. An empty
// list means nothing to report.
struct gfx_vk_checkpoint_collection {
    const gfx_vk_checkpoint* top = nullptr;
    std::vector<const gfx_vk_checkpoint*> records;
    const gfx_vk_checkpoint* bottom = nullptr;
    uint32_t top_id = 0;
    uint32_t bottom_id = 0;

    bool empty() const { return records.empty(); }
};

// The per-command-buffer checkpoint allocator. The base writes nothing to the GPU; the AMD allocator below
// writes every record into a breadcrumb buffer.
class gfx_vk_checkpoint_allocator {
public:
    explicit gfx_vk_checkpoint_allocator(gfx_command_buffer* owner);
    virtual ~gfx_vk_checkpoint_allocator();
    gfx_vk_checkpoint_allocator(const gfx_vk_checkpoint_allocator&) = delete;
    gfx_vk_checkpoint_allocator& operator=(const gfx_vk_checkpoint_allocator&) = delete;

    // Called by the command buffer's begin before its begin marker.
    virtual void begin_recording() { }
    // Called by the command buffer's end before its barrier flush.
    virtual void end_recording() { m_last = nullptr; }
    // After a device loss: which of this buffer's records the GPU reached.
    virtual gfx_vk_checkpoint_collection collect() const = 0;
    // Records the checkpoint into the command stream.
    virtual void write(gfx_vk_checkpoint* record) = 0;

    // Creates a record of kind T linked behind the last one, takes the next id, and writes it. Returns it so the
    // caller can fill the kind's fields before the next record (they are read only by the report).
    template <class T, class... Args> T* create(Args&&... args)
    {
        T* record = m_frame.make<T>(std::forward<Args>(args)...);
        record->previous = m_last;
        record->command_buffer = m_owner;
        record->id = ++m_id_counter;
        m_last = record;
        write(record);
        return record;
    }
    gfx_vk_marker_checkpoint* create_marker(std::string_view text) { return create<gfx_vk_marker_checkpoint>(text); }

    // The newest record; the render-pass restart writes it again.
    gfx_vk_checkpoint* last_checkpoint() const { return m_last; }
    uint32_t id_counter() const { return m_id_counter; }
    gfx_command_buffer* owner() const { return m_owner; }
    const scratch_arena& arena() const { return *m_arena; }

private:
    gfx_command_buffer* m_owner = nullptr; // not owned; owns this allocator
    // Declared before the frame: the frame gives its bytes back to the arena when it dies.
    std::unique_ptr<scratch_arena> m_arena;
    scratch_arena_frame m_frame;
    gfx_vk_checkpoint* m_last = nullptr;
    uint32_t m_id_counter = 0;
};

// The 132 bytes of a breadcrumb buffer as the host reads them: 32 top-of-pipe ring words, then the
// bottom-of-pipe word.
using gfx_vk_breadcrumb_words = std::array<uint32_t, 33>;

// Which records the breadcrumbs of one command buffer name: the largest ring word and the largest bottom word over
// all its buffers give the top and bottom ids; the walk from the newest written record keeps the ids from bottom
// to top. All-zero buffers (every recording finished) give the empty collection.
gfx_vk_checkpoint_collection gfx_vk_collect_breadcrumbs(
    std::span<const gfx_vk_breadcrumb_words> buffers, const gfx_vk_checkpoint* newest_written);

// One marker write of the AMD allocator: the stage (true: bottom of pipe), the byte offset and the id.
struct gfx_vk_marker_write {
    bool bottom_of_pipe = false;
    uint32_t offset = 0;
    uint32_t id = 0;

    friend bool operator==(const gfx_vk_marker_write&, const gfx_vk_marker_write&) = default;
};

// The AMD allocator's bookkeeping without the GPU: where the n-th record goes in the ring and which earlier id
// the bottom-of-pipe word receives.
class gfx_vk_breadcrumb_ring {
public:
    static constexpr uint32_t ring_words = 32;
    static constexpr uint32_t bottom_offset = 128;
    static constexpr uint32_t buffer_bytes = 132;

    // The one or two marker writes for the record, in order; remembers it as the previous written record.
    std::vector<gfx_vk_marker_write> plan(const gfx_vk_checkpoint* record);

    const gfx_vk_checkpoint* previous_written() const { return m_previous; }
    uint32_t write_counter() const { return m_counter; }

private:
    const gfx_vk_checkpoint* m_previous = nullptr; // survives the end of a recording
    uint32_t m_counter = 0;
};

class gfx_vk_buffer;
class gfx_vk_command_buffer;
class gfx_vk_logical_device;

// The AMD allocator: every recording gets a 132-byte host-readable breadcrumb buffer, zeroed at begin and again at
// end (so a finished recording leaves nothing), into which each record's id is written at the top of the pipe and
// the previous record's id at the bottom. Exists only on a device that enabled "VK_AMD_buffer_marker".
class gfx_vk_checkpoint_allocator_amd final : public gfx_vk_checkpoint_allocator {
public:
    explicit gfx_vk_checkpoint_allocator_amd(gfx_vk_command_buffer* owner);
    ~gfx_vk_checkpoint_allocator_amd() override;

    void begin_recording() override;
    void end_recording() override;
    gfx_vk_checkpoint_collection collect() const override;
    void write(gfx_vk_checkpoint* record) override;

private:
    gfx_vk_command_buffer* m_buffer = nullptr; // the owner as the Vulkan command buffer, not owned
    std::vector<std::unique_ptr<gfx_vk_buffer>> m_used; // breadcrumb buffers of past recordings
    std::unique_ptr<gfx_vk_buffer> m_current; // this recording's, or null
    gfx_vk_breadcrumb_ring m_ring;
};

// The per-queue dump: for one queue, the collections of its in-flight command buffers (oldest first) turned into
// log lines. The first non-empty collection is used; without one, the single "No diagnostics for queue %i" line.
struct gfx_vk_queue_dump {
    std::vector<std::string> lines;
    bool reported = false;
};
gfx_vk_queue_dump gfx_vk_dump_queue_checkpoints(
    uint32_t queue_family_index, std::span<const gfx_vk_checkpoint_collection> collections);

// The end of a lost device, device-independent: when breadcrumbs were on and some queue reported, the
// "Encountered a GPU crash!" alert; otherwise (or should that alert return) the "Encountered Vulkan device loss
// error!" alert with the failed expression. Both are fatal; the process ends here whatever the reporter does.
[[noreturn]] void gfx_vk_report_device_lost_alerts(
    bool reported_breadcrumbs, const char* expression, const char* source_file, int line);

// The device-lost report's dump over every queue of the device, logged under "GFX"; true when some queue reported.
bool gfx_vk_dump_device_checkpoints(gfx_vk_logical_device& device);

// The records the rest of the back end calls its diagnostics through, each whole: the result check's
// device-lost report, and the command buffers' checkpoint allocators and per-frame query read-back (the pass
// hooks of that record stay empty). The program installs both, once, in its wiring (main thread, before the device
// starts), so that a lost device is reported with what its queues were doing; tests install them through
// UTL_scoped_services, and the test device installs both when it starts.
gfx_vk_check_services gfx_vk_diagnostic_check_services();
gfx_vk_command_buffer_services gfx_vk_diagnostic_command_buffer_services();

// "mempool state" does nothing here; registered with the command line when it exists.
inline constexpr std::string_view gfx_vk_mempool_state_command = "mempool state";
