#pragma once
// gfx_command_buffer: the device-neutral recording side of a command buffer, the per-thread stack of current
// command buffers, and the immediate drawing calls that record into the calling thread's current buffer.
//
// A command buffer keeps the recording state that callers ask about (the pass, the shader, the pipeline state
// word, viewports, scissors, the render area) and turns every request into one record of the command table
// (gfx_command_table.h), handed to the back end's encode_command, which decodes it at once.
//
// Life: idle -> begin -> recording -> end -> ended -> submit (back end) -> executing -> completed (back end, after
// it completed the buffer's own UTL_continuable) -> retired by its queue in generation order, which drops the
// queue's reference. A buffer is recorded by one thread at a time, the thread whose stack holds it; the run state
// is read by the queue and the back end on other threads and so changes only by atomic exchange.
//
// The immediate calls (gfx_draw, gfx_set_scissor, ...) act on the calling thread's current device and its current
// command buffer; a call without them is a fatal assertion, except where a call says otherwise.

#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_object.h"
#include "core/thread/UTL_continuation.h"

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class gfx_logical_device;
class gfx_queue;
class gfx_timeline_semaphore;
class gfx_event;
class gfx_bindable_image;
class gfx_render_pass;
class gfx_framebuffer;
class gfx_shader;
class gfx_descriptor_set;
class gfx_buffer;
class gfx_command_buffer_factory;

enum gfx_run_state : int32_t {
    gfx_run_idle = 0,
    gfx_run_recording = 1,
    gfx_run_ended = 2,
    gfx_run_executing = 3, // submitted by the back end
    gfx_run_completed = 4, // the GPU has finished it; its queue may retire it
};

// The pipeline state word a command buffer starts from: triangles, back faces culled, "blend", no depth, no
// stencil, filled polygons, colour mask rgba, no alpha to coverage.
inline constexpr uint32_t gfx_default_pipeline_state = 0x1E0033;

using gfx_viewport_list = boost::container::small_vector<gfx_viewport, 8>;
using gfx_scissor_list = boost::container::small_vector<gfx_rect2d, 8>;

// A dynamic rendering description: the attachment formats and flags a pass without a render pass object renders
// with. Only what the pipeline key needs is described here; the back end keeps its attachments.
struct gfx_rendering_desc {
    uint8_t color_formats[6] = {}; // 0 where absent
    uint8_t depth_format = 0;
    uint8_t stencil_format = 0;
    uint8_t color_samples[6] = { 1, 1, 1, 1, 1, 1 };
    uint8_t depth_samples = 1;
    uint8_t stencil_samples = 1;
    bool y_up = false;
    bool depth_sampled = false;
    bool stencil_sampled = false;
    gfx_pass_timing_marks timing_marks;
};

// The pipeline key of a dynamic rendering description.
gfx_rendering_pipeline_info gfx_rendering_desc_pipeline_info(const gfx_rendering_desc& desc);

// The recording state a command buffer can save and restore; the back end derives its own record from it.
struct gfx_command_buffer_state {
    virtual ~gfx_command_buffer_state() = default;

    gfx_render_pass* render_pass = nullptr;
    gfx_framebuffer* framebuffer = nullptr;
    gfx_vertex_layout vertex_layout;
    gfx_shader* shader = nullptr;
    const void* pipeline_layout = nullptr;
    gfx_graphics_pipeline_desc pipeline;
    bool blending = true;
    bool culling = true;
    bool scissor = false;
    int32_t stencil[3] = {};
    float depth_bias[2] = {};
    bool resumable = false;
    gfx_viewport_list viewports;
    gfx_scissor_list scissors;
    gfx_rect2d render_area;
};

class gfx_command_buffer : public gfx_object, public UTL_continuable {
public:
    // A buffer for the queue (which hands it its generations) on the device; idle, no pass, no shader.
    gfx_command_buffer(gfx_queue* queue, gfx_logical_device* device, std::string_view name);
    ~gfx_command_buffer() override;

    // Starts recording: takes the queue's next generation and joins its in-flight list, then resets the state.
    virtual void begin();
    // Stops recording; returns the run state it had.
    virtual int32_t end();
    // The back end forgets the dynamic state it cached.
    virtual void invalidate_state() = 0;
    // Submits to the queue with the collected waits and signals, sets the run state to executing, then calls
    // complete_submission.
    virtual void submit() = 0;
    // The back end's state record, filled through save_state and its own fields.
    virtual std::unique_ptr<gfx_command_buffer_state> capture_state() = 0;
    virtual void restore_state(const gfx_command_buffer_state& state);
    virtual int32_t get_state() const { return m_run_state.load(std::memory_order_acquire); }
    // Queue-family ownership transfers of what the buffer touches, between this buffer's queue and another.
    virtual void acquire_ownership(gfx_queue* from) = 0;
    virtual void release_ownership(gfx_queue* to) = 0;
    // Waits for the timeline semaphore to reach the value before the buffer executes.
    virtual void add_wait(gfx_timeline_semaphore* semaphore, uint64_t value) = 0;
    // Signals the semaphore's next value when the buffer completes; returns that value.
    virtual uint64_t add_signal(gfx_timeline_semaphore* semaphore) = 0;
    virtual void set_event(gfx_event* event) = 0;
    virtual void reset_event(gfx_event* event) = 0;
    virtual void clear_image(gfx_bindable_image* image, const float color[4]) = 0;
    // Dynamic rendering: the description is copied; the label goes to the debug labels.
    virtual void begin_rendering(const gfx_rendering_desc& desc, std::string_view label);
    virtual void end_rendering();
    virtual void push_debug_label(std::string_view label) { (void)label; }
    virtual void pop_debug_label() { }
    // Decodes one command record (the table in gfx_command_table.h) at once; the record is not kept.
    virtual void encode_command(const void* record, size_t size) = 0;

    // The default recording state, then invalidate_state.
    void reset_state();
    // Called by the back end when it decodes command 15: the pass's targets and key, one viewport and one
    // scissor over the recorded render area.
    void enter_render_pass(gfx_render_pass* render_pass, gfx_framebuffer* framebuffer,
        const gfx_rendering_pipeline_info& pipeline_info, const gfx_render_pass_begin_desc& desc);
    void save_state(gfx_command_buffer_state& state) const;
    void bind_descriptor_set(gfx_descriptor_set* set);
    // Every viewport, and every scissor while the scissor test is on, must lie inside the render area; one that
    // does not is logged with the pass and fails a fatal assertion.
    void check_state() const;
    // Frame captures hook in here around each dispatch and pass; this system never has one pending.
    void capture_operation(const std::function<void()>& describe) const { (void)describe; }
    // The back end calls it right after it submitted the buffer.
    void complete_submission();

    // Timing marks: counted in the statistics, and granted by the device for root-queue buffers while coarse GPU
    // timers are available.
    void mark_gpu_timer(std::string_view name, gfx_cmd_begin_compute_region_record& marks);
    void mark_render_pass(std::string_view name, gfx_render_pass_begin_desc& desc);
    void mark_rendering(std::string_view name, gfx_rendering_desc& desc);

    // The recording state.
    gfx_queue* queue() const { return m_queue; }
    gfx_logical_device* owner_device() const { return m_device; }
    uint64_t generation() const { return m_generation; }
    gfx_render_pass* render_pass() const { return m_render_pass; }
    gfx_framebuffer* framebuffer() const { return m_framebuffer; }
    const gfx_rendering_desc* rendering_desc() const { return m_rendering.get(); }
    bool in_render_pass() const { return m_in_render_pass != 0; }
    bool in_compute_region() const { return m_in_compute_region != 0; }
    const gfx_rendering_pipeline_info& pipeline_info() const { return m_pipeline_info; }
    const std::string& pass_name() const { return m_pass_name; }
    gfx_shader* shader() const { return m_shader; }
    const gfx_graphics_pipeline_desc& pipeline_desc() const { return m_pipeline; }
    const gfx_vertex_layout& vertex_layout() const { return m_vertex_layout; }
    bool blending_enabled() const { return m_blending != 0; }
    bool culling_enabled() const { return m_culling != 0; }
    bool scissor_enabled() const { return m_scissor != 0; }
    const gfx_viewport_list& viewports() const { return m_viewports; }
    const gfx_scissor_list& scissors() const { return m_scissors; }
    const gfx_rect2d& render_area() const { return m_render_area; }
    bool pass_resumable() const { return m_pass_resumable != 0; }
    bool pass_already_closed() const { return m_pass_already_closed != 0; }
    UTL_continuable& submission() { return m_submission; }

    // State the back end keeps as it decodes (the fields it owns in the recording state).
    void set_shader_state(gfx_shader* shader) { m_shader = shader; }
    void set_pipeline_desc(const gfx_graphics_pipeline_desc& desc) { m_pipeline = desc; }
    void set_vertex_layout_state(const gfx_vertex_layout& layout) { m_vertex_layout = layout; }
    void set_switches(bool blending, bool culling, bool scissor);
    void set_viewports_state(const gfx_viewport_list& viewports) { m_viewports = viewports; }
    void set_scissors_state(const gfx_scissor_list& scissors) { m_scissors = scissors; }
    void set_render_area(const gfx_rect2d& area) { m_render_area = area; }
    void set_stencil_value(uint32_t which, int32_t value) { m_stencil[which % 3] = value; }
    int32_t stencil_value(uint32_t which) const { return m_stencil[which % 3]; }
    void set_depth_bias_state(float constant_factor, float slope_factor)
    {
        m_depth_bias[0] = constant_factor;
        m_depth_bias[1] = slope_factor;
    }
    float depth_bias_constant() const { return m_depth_bias[0]; }
    float depth_bias_slope() const { return m_depth_bias[1]; }
    void set_pass_already_closed(bool closed) { m_pass_already_closed = closed ? 1 : 0; }
    void set_pass_resumable(bool resumable) { m_pass_resumable = resumable ? 1 : 0; }
    // Between the begin and the end of a compute region (records 10 and 11); begin clears it.
    void set_in_compute_region(bool in_region) { m_in_compute_region = in_region ? 1 : 0; }
    void set_pipeline_set_index(int32_t index) { m_pipeline_set_index = index; }
    int32_t pipeline_set_index() const { return m_pipeline_set_index; }
    void set_pipeline_layout(const void* layout) { m_pipeline_layout = layout; }
    const void* pipeline_layout() const { return m_pipeline_layout; }
    void leave_render_pass();

protected:
    // The run state, for the back end's submit and completion.
    void set_run_state(int32_t state) { m_run_state.exchange(state, std::memory_order_acq_rel); }

private:
    friend class gfx_queue; // hands out the generation under its in-flight lock

    std::atomic<int32_t> m_run_state { gfx_run_idle };
    gfx_render_pass* m_render_pass = nullptr; // not owned
    gfx_framebuffer* m_framebuffer = nullptr; // not owned
    uint8_t m_in_compute_region = 0;
    uint8_t m_in_render_pass = 0;
    std::unique_ptr<gfx_rendering_desc> m_rendering; // only during dynamic rendering
    gfx_rendering_pipeline_info m_pipeline_info;
    std::string m_pass_name;
    gfx_vertex_layout m_vertex_layout;
    gfx_shader* m_shader = nullptr; // not owned
    int32_t m_pipeline_set_index = -1;
    const void* m_pipeline_layout = nullptr; // the back end's, not owned
    gfx_graphics_pipeline_desc m_pipeline;
    uint8_t m_blending = 1;
    uint8_t m_culling = 1;
    uint8_t m_scissor = 0;
    int32_t m_stencil[3] = {};
    gfx_viewport_list m_viewports;
    gfx_scissor_list m_scissors;
    gfx_rect2d m_render_area;
    float m_depth_bias[2] = {};
    uint8_t m_pass_resumable = 0;
    uint8_t m_pass_already_closed = 0;
    gfx_queue* m_queue = nullptr; // not owned
    gfx_logical_device* m_device = nullptr; // not owned
    uint64_t m_generation = ~uint64_t(0);
    UTL_continuable m_submission;
};

// The per-thread stack of current command buffers behind gfx_command_buffer_factory's push, pop and current, for
// back ends to use: one stack per thread and device, each entry holding one reference. The stacks die with their
// threads, releasing what they still hold.
class gfx_command_buffer_stack {
public:
    static void push(const gfx_command_buffer_factory* owner, gfx_command_buffer* buffer);
    // Pops and releases the top; popping an empty stack is a fatal assertion.
    static void pop(const gfx_command_buffer_factory* owner);
    static gfx_command_buffer* top(const gfx_command_buffer_factory* owner);
    static size_t depth(const gfx_command_buffer_factory* owner);
};

// What the command buffers ask of the 2D drawing layer, which is built after this one: its per-thread draw state
// is to be reloaded (a pass began), the global uniform block changed, and the number of views that multiplies
// instance counts. Installed once by start-up; empty members are skipped (the view count is then 1).
struct gfx_draw_state_services {
    std::function<void()> mark_draw_state_dirty {};
    std::function<void()> mark_global_uniforms_changed {};
    std::function<uint32_t()> view_count {};
};

// The calling thread's current command buffer: the top of its current device's stack; null without a device.
gfx_command_buffer* gfx_get_current_command_buffer();

// Immediate calls on the calling thread's current command buffer.
void gfx_bind_vertex_buffer(const gfx_vertex_layout& layout, const gfx_memory_ref& vertices);
// Command 4 with 32-bit indices, or command 2 when the index range is empty.
void gfx_bind_vertex_and_index_buffers(
    const gfx_vertex_layout& layout, const gfx_memory_ref& vertices, const gfx_memory_ref& indices);
void gfx_bind_shader(gfx_shader* shader, std::string_view name);
void gfx_bind_constant_buffer(gfx_buffer* buffer, uint32_t slot);
void gfx_draw(uint32_t primitive, uint32_t first_vertex, uint32_t vertex_count, uint32_t instance_count);
void gfx_draw_indexed(uint32_t primitive, uint32_t first_index, uint32_t index_count, uint32_t vertex_offset,
    uint32_t instance_count, uint32_t first_instance);
void gfx_enable_blending(bool on);
void gfx_set_blend_mode(uint32_t mode);
void gfx_set_depth_mode(uint32_t mode);
// Remembers the call site for crash reports.
void gfx_enable_culling(bool on, const char* source_file, int32_t line);
// The rectangle is clamped to the render area, then the state is checked.
void gfx_set_scissor(int32_t x, int32_t y, int32_t width, int32_t height);
void gfx_enable_scissor(bool on);
void gfx_begin_render_pass(gfx_render_pass* render_pass, gfx_framebuffer* framebuffer,
    const gfx_render_pass_begin_desc& desc, const char* label);
// Records nothing but the label pop when the back end has already closed the pass.
void gfx_end_render_pass();
// Only when there is a current command buffer.
void gfx_push_debug_label(std::string_view label);
void gfx_pop_debug_label();

// The clamp gfx_set_scissor applies: the rectangle's part inside an area of width by height at the origin.
gfx_rect2d gfx_clamp_scissor(
    int32_t x, int32_t y, int32_t width, int32_t height, uint32_t area_width, uint32_t area_height);

// Queries of the current command buffer.
gfx_shader* gfx_get_current_shader();
bool gfx_in_render_pass();
// Outside a pass: a fatal assertion.
gfx_rendering_pipeline_info gfx_get_current_pipeline_info();
// One all-zero viewport when the thread has no device or no current command buffer.
gfx_viewport_list gfx_get_current_viewports();
// 1 when there is no current command buffer.
uint32_t gfx_get_current_viewport_count();

// The last culling call site and the last bound shader's name, for the back end's crash reports. The second
// call site is never set in this system (empty and 0).
struct gfx_call_site {
    std::string file;
    int32_t line = 0;
    std::string second_file;
    int32_t second_line = 0;
    std::string shader_name;
};
gfx_call_site gfx_get_last_call_site();

// The global uniform block every draw sees: 13 vectors of four floats. Set and read on the drawing thread.
inline constexpr uint32_t gfx_global_uniform_count = 13;
struct gfx_global_uniform_block {
    float values[gfx_global_uniform_count][4] = {};
    bool dirty = false;
};
// Zeroes the block (the back end's start, once the device lives).
void gfx_init_global_uniforms();
// Stores the vector when it differs, marks the block dirty, tells the 2D layer and the device; an equal value
// changes nothing. The first argument is passed to the device as it is. An index outside 0..12 is fatal.
void gfx_set_global_uniform(uint32_t argument, uint32_t index, float x, float y, float z, float w);
const gfx_global_uniform_block& gfx_get_global_uniform_block();
// After the block's buffer has taken the values.
void gfx_clear_global_uniforms_dirty();
