#pragma once
// gfx_vk_command_buffer: the Vulkan command buffer. Everything the renderer draws, dispatches, copies or presents
// is recorded through one of these.
//
// Life: made for one job of work on a thread's command pool set (gfx_vk_command_pool.h), begun (it takes a pool
// entry and the queue's next generation), recorded, ended, submitted once to its pool set's queue, released by its
// owner. The queue keeps it alive until the entry's fence has signalled, then gives the entry back to its pool,
// calls finish_submission (which completes the buffer) and retires it in generation order. A buffer is never
// submitted twice.
//
// Recording: encode_command decodes one record of the graphics layer's command table at once. State records only
// touch a cache and set dirty flags; the Vulkan state (pipeline, descriptor sets, viewports, dynamic state) is
// recorded lazily, for what is dirty, just before a draw or a dispatch (prepare_draw). Image layout transitions
// and other barriers collect in a pending batch that flush_barriers records as one vkCmdPipelineBarrier; every
// encoder flushes before a command that depends on earlier transitions.
//
// Every Vulkan call goes through the function table of the pool set (gfx_vk_command_functions.h), so a test can
// watch what a sequence of records turns into.
//
// The records that structure the work (passes, dynamic rendering, resource transitions, in-pass clears, debug
// labels, window acquire and present) and the operations clear_image, begin_rendering and end_rendering are
// defined with the passes, in gfx_vk_pass.cpp, on the state kept here.
//
// Threads: recorded by one thread, the one whose pool set it draws from. The run state is read by the queue on
// the retiring thread and changes only by atomic exchange. The only shared structures touched while recording are
// the queue's in-flight list (at begin), the pool set (at begin) and the global query reset (at begin, root queue).
//
// Index:
//   seams to the shader, descriptor and 2D code that come later: gfx_vk_shader_binding,
//     gfx_vk_descriptor_set_binding, gfx_vk_command_buffer_services
//   the saved recording state: gfx_vk_command_buffer_state
//   gfx_vk_command_buffer: life, synchronisation, barriers, encoding, the pass and probe state

#include "core/gfx/Vulkan/gfx_vk_command_pool.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_command_table.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <volk.h>

class gfx_bindable_image;
class gfx_depth_probe;
class gfx_descriptor_set_streaming;
class gfx_descriptor_set_update_template;
class gfx_event;
class gfx_queue;
class gfx_shader;
class gfx_timeline_semaphore;
class gfx_vk_checkpoint_allocator;
class gfx_vk_draw_checkpoint;
class gfx_vk_logical_device;
class gfx_vk_queue;
struct gfx_vk_command_functions;
struct gfx_vk_image_transition;
struct gfx_vk_rendering_desc;

// What the encoder asks of a bound shader. The Vulkan shader classes implement it beside gfx_shader; a bound shader
// that does not is refused at the draw or dispatch like a shader without a matching primitive set or pipeline.
class gfx_vk_shader_binding {
public:
    virtual ~gfx_vk_shader_binding() = default;

    virtual bool is_compute() const = 0;
    // Non-zero when the shader writes the module's per-draw set from the command buffer's buffer slots.
    virtual uint32_t category() const = 0;
    // The module's name, for the log lines of failed lookups.
    virtual std::string module_name() const = 0;
    // The module's global set (written per draw), its per-draw set, -1 for none; and its number of sets (<= 4).
    virtual int32_t global_set_index() const = 0;
    virtual int32_t per_draw_set_index() const = 0;
    virtual uint32_t descriptor_set_count() const = 0;

    // Graphics shaders: the primitive sets in order, each known by its vertex-input word.
    virtual uint32_t primitive_set_count() const = 0;
    virtual uint32_t primitive_set_vertex_input(uint32_t primitive_set) const = 0;
    // The pipeline layout of a primitive set (graphics) or of the shader (compute: primitive_set -1).
    virtual VkPipelineLayout pipeline_layout(int32_t primitive_set) const = 0;
    // The update template the layout has for a set index, or null when the layout has no such set.
    virtual gfx_descriptor_set_update_template* set_template(int32_t primitive_set, uint32_t set_index) const = 0;
    // The pipeline of a primitive set for the key and the current targets; null when there is none (the lookup
    // logs what it has). Graphics only.
    virtual VkPipeline find_pipeline(
        int32_t primitive_set, const gfx_graphics_pipeline_desc& key, const gfx_rendering_pipeline_info& target)
        = 0;
    // Compute shaders: the pipeline (null while not built) and the work-group size.
    virtual VkPipeline compute_pipeline() const = 0;
    virtual void work_group_size(uint32_t size[3]) const = 0;
    // The module's failure callback, called before the fatal report of a failed lookup.
    virtual void report_failure(gfx_command_buffer* buffer) = 0;
};

// What the encoder reads of a descriptor set's current native record (gfx_descriptor_set::m_native). The Vulkan
// descriptor set records begin with this part.
struct gfx_vk_descriptor_set_binding {
    VkDescriptorSet set = VK_NULL_HANDLE;
    uint32_t set_index = 0; // the index a descriptor-buffer record binds at
    uint32_t version = 0; // changes whenever the set is written anew
    uint32_t dynamic_offset_count = 0;
    const uint32_t* dynamic_offsets = nullptr;
    // Descriptor buffers only: the buffer's device address and the set's offset in it.
    VkDeviceAddress descriptor_buffer_address = 0;
    VkDeviceSize descriptor_buffer_offset = 0;
};

// What the command buffer asks of the 2D layer and the descriptor writers, which are built after it. Installed
// once by start-up; empty members are skipped.
struct gfx_vk_command_buffer_services {
    // Writes (or pushes) the bound shader's global set from the current resources before a draw; the 2D layer's
    // transform constants are rebuilt there for the given origin.
    std::function<void(gfx_vk_command_buffer& buffer, bool top_left_origin)> write_global_set {};
    // A pass began or ended with this origin: the calling thread's 2D state follows it.
    std::function<void(bool top_left_origin)> set_top_left_origin {};
    // The checkpoint allocator of a new buffer on a device with a checkpoint mechanism (null for none).
    std::function<std::unique_ptr<gfx_vk_checkpoint_allocator>(gfx_vk_command_buffer& buffer)> make_checkpoints {};
    // The first root-queue buffer begun in a frame: every registered query gathers its finished results and resets
    // its pool inside this buffer. Runs under the global query lock.
    std::function<void(gfx_vk_command_buffer& buffer)> reset_queries {};
};

// The depth-probe request a command buffer holds until its render pass ends (one per buffer, the last wins).
struct gfx_vk_depth_probe_request {
    gfx_depth_probe* probe = nullptr; // not owned; the probe keeps a reference to this buffer meanwhile
    uint32_t record_index = 0;
    int32_t x = 0;
    int32_t row = 0;
};

// The saved recording state: the base's, then the Vulkan bindings.
struct gfx_vk_command_buffer_state : gfx_command_buffer_state {
    gfx_memory_ref constant_buffer;
    gfx_memory_ref vertex_buffer;
    gfx_memory_ref index_buffer;
    gfx_render_pass_begin_desc pass_desc;
    uint8_t top_left_origin = 0;
    gfx_buffer* buffer_slots[16] = {};
};

// The pipeline stage of set_event and reset_event (and the query code): 0 top of pipe, 1 vertex shader, 2 fragment
// shader, 3 compute shader, 4 attachment output (the depth tests for a depth attachment), 5 transfer, 6 bottom of
// pipe. Any other value is fatal ("Invalid pipeline stage").
VkPipelineStageFlags gfx_vk_pipeline_stage(uint32_t stage, bool depth_attachment = false);

// The scissor rectangle Vulkan gets for a scissor of the graphics layer inside a viewport: y counted from the top
// when the origin is not top-left, and then clamped to the first row (a negative offset is invalid), shortening
// the rectangle by what lies above it.
VkRect2D gfx_vk_flip_scissor(const gfx_rect2d& scissor, const gfx_viewport& viewport, bool top_left_origin);
// The VkViewport of a viewport: flipped vertically (y + height, negative height).
VkViewport gfx_vk_flip_viewport(const gfx_viewport& viewport);

// The stencil operations of a stencil mode (1 to 8; 0 and unknown modes give all-zero operations). Front and back
// are equal except for mode 5, whose faces count in opposite directions.
struct gfx_vk_stencil_faces {
    VkStencilOpState front {};
    VkStencilOpState back {};
    bool same_faces = true;
};
gfx_vk_stencil_faces gfx_vk_expand_stencil_mode(uint32_t mode);

class gfx_vk_command_buffer : public gfx_command_buffer {
public:
    // A buffer on the pool set (not owned; it outlives the buffer), named for debug labels and reports. Internal
    // users (transfer coordinator, present, defragmentation) construct buffers directly on their own sets.
    gfx_vk_command_buffer(gfx_vk_command_pool_set* pool_set, std::string_view name);
    ~gfx_vk_command_buffer() override;

    // The reference count's release, which release(image, queue) below would otherwise hide.
    using gfx_object::release;

    // Life.
    void begin() override;
    int32_t end() override;
    // Submits to the queue with the collected waits and signals; the device's transfer coordinator first submits
    // the graphics work recorded for this frame.
    void submit() override;
    // The coordinator's own submission: the same without flushing the coordinator.
    void submit_internal();
    // The queue's call once the entry's fence has signalled: lowers the count of unfinished submissions and, when
    // it reaches 0, sets the run state to completed and then completes the buffer (its waiters resume, and may
    // look at the state at once). Answers whether the buffer completed.
    bool finish_submission();

    // Cached state.
    void invalidate_state() override;
    std::unique_ptr<gfx_command_buffer_state> capture_state() override;
    void restore_state(const gfx_command_buffer_state& state) override;

    // Queue-family ownership of a whole image (a texture's current image or an attachment's image; a texture view
    // is fatal, other kinds are ignored): acquire from the source queue into this buffer's queue, release from
    // this buffer's queue to the destination. The layout stays the image's current one.
    void acquire(gfx_bindable_image* image, gfx_queue* source);
    void release(gfx_bindable_image* image, gfx_queue* destination);
    // The graphics layer's forms name no image, so there is nothing to transfer: they record nothing.
    void acquire_ownership(gfx_queue* from) override;
    void release_ownership(gfx_queue* to) override;

    // Timeline waits and signals of the submission.
    void add_wait(gfx_timeline_semaphore* semaphore, uint64_t value) override;
    uint64_t add_signal(gfx_timeline_semaphore* semaphore) override;
    // Binary semaphores of presentation: waited for at the given stages, or signalled (value 0 in the lists).
    void add_binary_wait(VkSemaphore semaphore, VkPipelineStageFlags stages);
    void add_binary_signal(VkSemaphore semaphore);

    // Events at a pipeline stage (gfx_vk_pipeline_stage); the graphics layer's forms use the bottom of the pipe.
    void set_event(gfx_event* event, uint32_t stage);
    void reset_event(gfx_event* event, uint32_t stage);
    void set_event(gfx_event* event) override;
    void reset_event(gfx_event* event) override;

    // The label stack: with a checkpoint allocator each change writes a marker naming the whole stack.
    void push_debug_label(std::string_view label) override;
    void pop_debug_label() override;
    // The stack as the markers name it: "::" before each entry, outermost first ("" when empty).
    std::string label_path() const;

    // Barriers. The pending batch is recorded by flush_barriers as one vkCmdPipelineBarrier (with ALL_COMMANDS
    // added to both stage masks); nothing is recorded while no barrier is pending.
    void flush_barriers();
    void add_memory_barrier(VkPipelineStageFlags source_stages, VkPipelineStageFlags destination_stages,
        VkAccessFlags source_access, VkAccessFlags destination_access);
    void add_buffer_barrier(
        VkPipelineStageFlags source_stages, VkPipelineStageFlags destination_stages, const VkBufferMemoryBarrier& b);
    void add_image_barrier(
        VkPipelineStageFlags source_stages, VkPipelineStageFlags destination_stages, const VkImageMemoryBarrier& b);
    bool has_pending_barriers() const;

    // Encoding: one record of the command table, at once.
    void encode_command(const void* record, size_t size) override;

    // Defined with the passes (gfx_vk_pass.cpp).
    void clear_image(gfx_bindable_image* image, const float color[4]) override;
    void begin_rendering(const gfx_rendering_desc& desc, std::string_view label) override;
    void end_rendering() override;
    // Direct rendering into the description's images (the graphics layer's form above names none and is refused).
    void begin_rendering(const gfx_vk_rendering_desc& desc, std::string_view label);

    // What the other recorders of the back end use.
    VkCommandBuffer vk_command_buffer() const { return m_command_buffer; }
    const gfx_vk_command_functions& functions() const { return *m_functions; }
    // Replaces the function table for this buffer alone (tests); it must outlive the buffer.
    void set_functions(const gfx_vk_command_functions* functions) { m_functions = functions; }
    gfx_vk_command_pool_set* pool_set() const { return m_pool_set; }
    gfx_vk_queue* vk_queue() const;
    gfx_vk_logical_device* vk_device() const { return m_vk_device; }
    uint32_t queue_family_index() const;
    const gfx_vk_acquired_command_buffer& acquired() const { return m_acquired; }
    gfx_vk_checkpoint_allocator* checkpoints() const { return m_checkpoints.get(); }
    // 1 when operation checkpoints (copies, fills, draws, dispatches) are recorded, 0 for markers only.
    uint8_t checkpoint_level() const { return m_checkpoint_level; }
    VkCommandBufferUsageFlags begin_flags() const { return m_begin_flags; }
    uint32_t unfinished_submissions() const { return m_unfinished_submissions; }
    bool timeline_used() const { return m_timeline_used != 0; }
    size_t wait_count() const { return m_wait_semaphores.size(); }
    size_t signal_count() const { return m_signal_semaphores.size(); }

    // The pass state the pass records keep.
    bool top_left_origin() const { return m_top_left_origin != 0; }
    const gfx_vk_depth_probe_request& depth_probe_request() const { return m_probe_request; }
    void set_depth_probe_request(const gfx_vk_depth_probe_request& request) { m_probe_request = request; }
    gfx_vk_depth_probe_request take_depth_probe_request();
    bool read_only_depth() const { return m_read_only_depth != 0; }
    const std::string& current_pass_name() const { return m_pass_name; }

    // Encoding steps the pass records share.
    // Records the cached viewports and scissors (flipped) and clears the viewport's dirty flag.
    void apply_viewports();
    // Every recorded descriptor-set version forgotten, and the descriptor state dirty.
    void forget_bound_descriptor_sets();
    // Every dynamic flag dirty and the bound pipeline forgotten (a pass began or restarted).
    void mark_dynamic_state_dirty();
    // Re-records the vertex and index bindings and the depth bias after the Vulkan state was lost.
    void rerecord_bindings();
    bool viewport_dirty() const { return m_viewport_dirty != 0; }

    // Read back by tests and reports.
    VkPipeline bound_pipeline() const { return m_bound_pipeline; }
    VkPipelineLayout bound_pipeline_layout() const { return m_bound_layout; }
    const gfx_memory_ref& bound_index_buffer() const { return m_index_buffer; }
    uint32_t first_index_bias() const { return m_first_index_bias; }
    uint32_t index_type() const { return m_index_type; }
    const gfx_memory_ref& bound_vertex_buffer() const { return m_vertex_buffer; }
    const gfx_memory_ref& constant_buffer() const { return m_constant_buffer_ref; }
    gfx_buffer* buffer_slot(uint32_t slot) const { return m_buffer_slots[slot & 15]; }
    bool pipeline_dirty() const { return m_pipeline_dirty != 0; }
    bool descriptor_state_dirty() const { return m_descriptor_state_dirty != 0; }
    const gfx_vk_descriptor_set_binding* bound_set(uint32_t index) const { return m_bound_sets[index & 3]; }
    uint32_t recorded_set_version(uint32_t index) const { return m_recorded_versions[index & 3]; }

private:
    // The pass records (tags 0, 1, 9 to 12, 15, 16, 35, 36 and 43 to 46), defined with the passes.
    void encode_pass_command(const void* record, size_t size);

    void submit_to_queue(bool flush_coordinator);
    void transfer_ownership(gfx_bindable_image* image, gfx_queue* source, gfx_queue* destination, bool acquiring);
    void record_query_resets();
    void write_marker(std::string_view text);

    // The records of the cache, the bindings, the draws and the dispatches.
    void encode_state(uint8_t tag, const void* record, size_t size);
    void encode_vertex_input(const gfx_cmd_bind_vertex_input_record& record);
    void encode_index_buffer(const gfx_memory_ref& indices, uint32_t index_format);
    void encode_vertex_and_index(const gfx_cmd_bind_vertex_and_index_record& record);
    void encode_constant_buffer(const gfx_memory_ref& range);
    void encode_descriptor_set(gfx_descriptor_set* set);
    void encode_shader(gfx_shader* shader);
    void encode_draw(const gfx_cmd_draw_record& record);
    void encode_draw_indexed(const gfx_cmd_draw_indexed_record& record);
    void encode_draw_indirect(const gfx_cmd_draw_indirect_record& record);
    void encode_dispatch(const gfx_cmd_dispatch_record& record);
    void bind_shared_index_buffer(uint64_t buffer, uint64_t offset);
    uint32_t view_count() const;
    gfx_vk_shader_binding* shader_binding() const;
    void prepare_draw(uint32_t primitive, gfx_vk_draw_checkpoint* checkpoint);
    int32_t find_primitive_set(gfx_vk_shader_binding& binding) const;
    void copy_set_templates(gfx_vk_shader_binding& binding, int32_t primitive_set);
    void bind_layout(VkPipelineLayout layout);
    void bind_descriptors(VkPipelineBindPoint bind_point);
    void bind_descriptor_sets_classic(VkPipelineBindPoint bind_point);
    void bind_descriptor_buffers(VkPipelineBindPoint bind_point);
    void apply_dynamic_state();
    gfx_vk_draw_checkpoint* draw_checkpoint(uint32_t kind);

    // Bindings and the descriptor state.
    gfx_buffer* m_buffer_slots[16] = {};
    const gfx_vk_descriptor_set_binding* m_bound_sets[4] = {};
    uint32_t m_descriptor_buffer_index[4] = { ~0u, ~0u, ~0u, ~0u };
    VkDescriptorBufferBindingInfoEXT m_descriptor_buffer_bindings[4] = {};
    uint32_t m_descriptor_buffer_binding_count = 0;
    VkDeviceSize m_descriptor_buffer_offsets[4] = {};
    uint8_t m_descriptor_buffer_dirty[4] = {};
    uint32_t m_recorded_versions[4] = { ~0u, ~0u, ~0u, ~0u };
    uint8_t m_extended_dynamic_state = 0;
    uint8_t m_pipeline_dirty = 1;
    VkPipeline m_bound_pipeline = VK_NULL_HANDLE;
    VkPipelineLayout m_bound_layout = VK_NULL_HANDLE;
    uint8_t m_viewport_dirty = 1;
    uint8_t m_stencil_values_dirty = 1;
    uint8_t m_depth_state_dirty = 1;
    uint8_t m_stencil_state_dirty = 1;
    uint8_t m_topology_dirty = 1;
    gfx_memory_ref m_constant_buffer_ref; // the binding of kind 4; the empty reference when none
    gfx_buffer_wrapper m_constant_buffer;
    gfx_memory_ref m_vertex_buffer;
    gfx_memory_ref m_index_buffer;
    uint32_t m_first_index_bias = 0;
    uint32_t m_index_type = gfx_index_32;

    // The entry and the Vulkan command buffer.
    gfx_vk_command_pool_set* m_pool_set = nullptr; // not owned
    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    const gfx_vk_command_functions* m_functions = nullptr; // not owned
    gfx_vk_acquired_command_buffer m_acquired;
    VkCommandBufferUsageFlags m_begin_flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkCommandBuffer m_command_buffer = VK_NULL_HANDLE; // only between begin and submit

    // What the device offers the encoder.
    uint8_t m_descriptor_buffers = 0;
    uint8_t m_push_descriptors = 0;
    uint8_t m_debug_utils = 0;
    uint8_t m_timeline_semaphores = 0;
    uint8_t m_routes_viewports = 0;
    VkDescriptorSet m_empty_descriptor_set = VK_NULL_HANDLE;

    // The bound shader's descriptor layout.
    uint8_t m_global_set_in_layout = 0;
    uint8_t m_descriptor_state_dirty = 1;
    int32_t m_global_set_index = -1;
    uint32_t m_first_regular_set = 0;
    uint64_t m_descriptor_set_count = 0;
    gfx_descriptor_set_update_template* m_set_templates[4] = {};
    std::unique_ptr<gfx_descriptor_set_streaming> m_per_draw_set;

    // The pass state (set and cleared by the pass records).
    uint8_t m_top_left_origin = 0;
    gfx_render_pass_begin_desc m_pass_desc;
    boost::container::small_vector<gfx_compute_timing_mark, 8> m_compute_pass_queries;
    std::string m_pass_name;
    gfx_vk_depth_probe_request m_probe_request;
    uint8_t m_read_only_depth = 0;
    std::shared_ptr<const gfx_vk_rendering_desc> m_vk_rendering; // the targets of direct rendering

    // Submission.
    uint32_t m_unfinished_submissions = 1;
    uint8_t m_checkpoint_level = 0;
    std::unique_ptr<gfx_vk_checkpoint_allocator> m_checkpoints; // null without a checkpoint mechanism
    boost::container::small_vector<std::string, 8> m_labels;
    boost::container::small_vector<VkPipelineStageFlags, 10> m_wait_stages;
    boost::container::small_vector<VkSemaphore, 8> m_wait_semaphores;
    boost::container::small_vector<uint64_t, 8> m_wait_values;
    uint8_t m_timeline_used = 0;
    boost::container::small_vector<VkSemaphore, 8> m_signal_semaphores;
    boost::container::small_vector<uint64_t, 8> m_signal_values;

    // The pending barrier batch.
    VkPipelineStageFlags m_barrier_source_stages = 0;
    VkPipelineStageFlags m_barrier_destination_stages = 0;
    boost::container::small_vector<VkMemoryBarrier, 2> m_memory_barriers;
    boost::container::small_vector<VkBufferMemoryBarrier, 4> m_buffer_barriers;
    boost::container::small_vector<VkImageMemoryBarrier, 8> m_image_barriers;
};
