/*
 * Turns the drawing thread's gfx_ calls into command records and keeps the state tracked beside
 * them. A free function finds the current device, then that device's current command buffer, fills
 * a fixed-size record and passes its bytes to encode_command. The gfx_command_buffer methods hold
 * the tracked state: begin resets it, entering a pass or dynamic rendering sets the viewports,
 * scissors and area, and check_state compares them. The stacks of command buffers and the last
 * call site are per thread, while the global uniform block is shared by the process.
 */
#include "core/gfx/gfx_command_buffer.h"

#include "core/debug/debug_log.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_query.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_settings.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The hook is optional: when no service has filled it in, the call does nothing.
void mark_draw_state_dirty()
{
    const auto services = UTL_services<gfx_draw_state_services>::get();
    if (services->mark_draw_state_dirty)
        services->mark_draw_state_dirty();
}

// Copies text into a fixed record field, cut to leave room for the terminating NUL.
template <size_t N> void copy_label(char (&field)[N], std::string_view text)
{
    // A view need not end in NUL, so its length decides how much is copied. A field of 16 takes at
    // most 15 bytes.
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// The calling thread's stacks, one per device (factory). Thread-local, so no lock; the handles release what is
// left when the thread ends.
struct command_buffer_stack_entry {
    // Compared by address only; no reference is held on the factory.
    const gfx_command_buffer_factory* owner = nullptr;
    // The last element is the current buffer. Each handle holds one reference.
    std::vector<gfx_object_handle<gfx_command_buffer>> buffers;
};
thread_local std::vector<command_buffer_stack_entry> t_command_buffer_stacks;

// The returned pointer is good only until another entry is added, since the vector may then move
// its elements. Entries stay in place when their stack runs empty and are found again by the next
// push.
command_buffer_stack_entry* find_stack(const gfx_command_buffer_factory* owner, bool create)
{
    for (command_buffer_stack_entry& entry : t_command_buffer_stacks) {
        if (entry.owner == owner)
            return &entry;
    }
    if (!create)
        return nullptr;
    t_command_buffer_stacks.push_back(command_buffer_stack_entry { owner, {} });
    return &t_command_buffer_stacks.back();
}

// The last culling call site and shader name, for the back end's crash reports on this drawing thread.
thread_local gfx_call_site t_last_call_site;

// The global uniform block: one per process, set and read on the drawing thread.
gfx_global_uniform_block s_global_uniforms;

// For calls that cannot work without a buffer: a missing device or buffer is an assertion failure
// here, whereas gfx_get_current_command_buffer returns null.
gfx_command_buffer& current_command_buffer(gfx_logical_device*& device_out)
{
    gfx_logical_device* device = gfx_get_current_device();
    GFX_ASSERT_MSG(device != nullptr, "No graphics device is current on this thread");
    gfx_command_buffer* buffer = device->get_current_command_buffer();
    GFX_ASSERT_MSG(buffer != nullptr, "No command buffer is current on this thread");
    device_out = device;
    return *buffer;
}

gfx_command_buffer& current_command_buffer()
{
    gfx_logical_device* device = nullptr;
    return current_command_buffer(device);
}

// The bytes come from a record on the caller's stack, so encode_command must have finished with
// them, or copied them, by the time it returns.
template <class Record> void record_command(gfx_command_buffer& buffer, const Record& record)
{
    buffer.encode_command(&record, sizeof record);
}

void record_byte_command(gfx_command_buffer& buffer, uint8_t type, bool value)
{
    const gfx_cmd_byte_record record { type, uint8_t(value ? 1 : 0) };
    record_command(buffer, record);
}

void record_word_command(gfx_command_buffer& buffer, uint8_t type, uint32_t value)
{
    const gfx_cmd_word_record record { type, value };
    record_command(buffer, record);
}

}

// Packs the attachment formats into eight bytes: six colour formats, then depth in the low and
// stencil in the high half of byte 6, then the flags and sample count in byte 7.
gfx_rendering_pipeline_info gfx_rendering_desc_pipeline_info(const gfx_rendering_desc& desc)
{
    gfx_rendering_pipeline_info info;
    for (int i = 0; i < 6; ++i)
        info.bytes[i] = desc.color_formats[i];
    const uint8_t depth = desc.depth_format & 0x0F;
    uint8_t byte6 = depth;
    // These three depth codes are repeated in the stencil half, so depth 5 with no stencil format
    // gives 0x55. An explicit stencil format then overwrites the high half: stencil 2 gives 0x25.
    if (depth == 4 || depth == 5 || depth == 6)
        byte6 = uint8_t(depth | (depth << 4));
    if (desc.stencil_format != 0)
        byte6 = uint8_t((byte6 & 0x0F) | ((desc.stencil_format & 0x0F) << 4));
    info.bytes[6] = byte6;

    // The largest count among the attachments in use. Slots whose format is 0 are skipped, so a
    // leftover sample count there has no effect.
    uint32_t samples = 0;
    for (int i = 0; i < 6; ++i) {
        if (desc.color_formats[i] != 0)
            samples = std::max<uint32_t>(samples, desc.color_samples[i]);
    }
    if (desc.depth_format != 0)
        samples = std::max<uint32_t>(samples, desc.depth_samples);
    if (desc.stencil_format != 0)
        samples = std::max<uint32_t>(samples, desc.stencil_samples);
    // With no attachment at all, or only zero counts, the pass counts as single-sampled.
    if (samples == 0)
        samples = 1;
    // Bit 0 is y_up, bits 1 to 5 the sample count, bits 6 and 7 the sampled flags. Four samples
    // with y_up set and neither flag give 0x09.
    info.bytes[7] = uint8_t((desc.y_up ? 1u : 0u) | ((samples & 0x1F) << 1) | (desc.depth_sampled ? 0x40u : 0u)
        | (desc.stencil_sampled ? 0x80u : 0u));
    return info;
}

gfx_command_buffer::gfx_command_buffer(gfx_queue* queue, gfx_logical_device* device, std::string_view name)
    : gfx_object(name)
    , m_queue(queue)
    , m_device(device)
{
    m_pipeline.state = gfx_default_pipeline_state;
}

gfx_command_buffer::~gfx_command_buffer() = default;

// Makes the buffer ready to record, whether it is new or used before. The two completion states
// are rearmed separately, because the submission and the GPU work finish at different times.
void gfx_command_buffer::begin()
{
    // A buffer recorded again waits anew for its submission and its GPU work.
    if (m_submission.is_done())
        m_submission.reset();
    if (is_done())
        reset();
    m_run_state.exchange(gfx_run_recording, std::memory_order_acq_rel);
    m_render_pass = nullptr;
    m_framebuffer = nullptr;
    m_in_compute_region = 0;
    m_in_render_pass = 0;
    // The buffer joins its queue's in-flight set at the start of recording, not at submission. A
    // buffer without a queue skips this.
    if (m_queue)
        m_queue->join_in_flight(this);
    reset_state();
}

// Returns the run state that was replaced, so the caller can tell whether the buffer was really
// being recorded. The atomic exchange gives that old value to just one of two competing callers.
int32_t gfx_command_buffer::end() { return m_run_state.exchange(gfx_run_ended, std::memory_order_acq_rel); }

// Puts the tracked draw state back to its defaults: blending and culling on, scissor test off, no
// shader or layout. Viewports, scissors and the render area are not touched; entering a pass sets
// those.
void gfx_command_buffer::reset_state()
{
    m_pipeline = gfx_graphics_pipeline_desc { gfx_default_pipeline_state, 0 };
    m_vertex_layout = {};
    m_pipeline_set_index = -1;
    m_shader = nullptr;
    m_pipeline_layout = nullptr;
    std::fill(std::begin(m_stencil), std::end(m_stencil), 0);
    m_blending = 1;
    m_culling = 1;
    m_scissor = 0;
    m_depth_bias[0] = 0.0f;
    m_depth_bias[1] = 0.0f;
    // Last, when the tracked fields already hold their defaults.
    invalidate_state();
}

// Starts each pass with one viewport and one scissor covering the full render size, so nothing
// carries over from the pass before. The size comes from desc alone; gfx_begin_render_pass has by
// then replaced a zero size with the framebuffer's.
void gfx_command_buffer::enter_render_pass(gfx_render_pass* render_pass, gfx_framebuffer* framebuffer,
    const gfx_rendering_pipeline_info& pipeline_info, const gfx_render_pass_begin_desc& desc)
{
    m_render_pass = render_pass;
    m_framebuffer = framebuffer;
    m_in_render_pass = 1;
    m_pipeline_info = pipeline_info;
    const uint32_t width = desc.render_width;
    const uint32_t height = desc.render_height;
    m_viewports.assign(1, gfx_viewport { 0, 0, width, height, 0.0f, 1.0f });
    m_scissors.assign(1, gfx_rect2d { 0, 0, width, height });
    m_render_area = gfx_rect2d { 0, 0, width, height };
    mark_draw_state_dirty();
}

// Viewports, scissors, render area and pipeline info keep their last values, so in_render_pass has
// to be asked before they are trusted.
void gfx_command_buffer::leave_render_pass()
{
    m_render_pass = nullptr;
    m_framebuffer = nullptr;
    m_in_render_pass = 0;
}

// The counterpart of enter_render_pass for passes without a render pass object. Viewport, scissor
// and area start at zero size here, as this function takes none from the description. Must be
// paired with end_rendering, which pops the label pushed here.
void gfx_command_buffer::begin_rendering(const gfx_rendering_desc& desc, std::string_view label)
{
    push_debug_label(label);
    // A copy, so the caller's description may go away. While it exists, check_state reports the
    // pass as dynamic rendering.
    m_rendering = std::make_unique<gfx_rendering_desc>(desc);
    m_pipeline_info = gfx_rendering_desc_pipeline_info(desc);
    m_in_render_pass = 1;
    m_viewports.assign(1, gfx_viewport { 0, 0, 0, 0, 0.0f, 1.0f });
    m_scissors.assign(1, gfx_rect2d {});
    m_render_area = gfx_rect2d {};
    mark_draw_state_dirty();
}

void gfx_command_buffer::end_rendering()
{
    m_rendering.reset();
    m_in_render_pass = 0;
    pop_debug_label();
}

// Copies the tracked state into the caller's snapshot. The in-pass flag, the pipeline info and the
// dynamic rendering description are not part of it, so a caller that leaves a pass in between must
// enter it again itself.
void gfx_command_buffer::save_state(gfx_command_buffer_state& state) const
{
    state.render_pass = m_render_pass;
    state.framebuffer = m_framebuffer;
    state.vertex_layout = m_vertex_layout;
    state.shader = m_shader;
    state.pipeline_layout = m_pipeline_layout;
    state.pipeline = m_pipeline;
    state.blending = m_blending != 0;
    state.culling = m_culling != 0;
    state.scissor = m_scissor != 0;
    std::copy(std::begin(m_stencil), std::end(m_stencil), state.stencil);
    state.depth_bias[0] = m_depth_bias[0];
    state.depth_bias[1] = m_depth_bias[1];
    state.resumable = m_pass_resumable != 0;
    state.viewports = m_viewports;
    state.scissors = m_scissors;
    state.render_area = m_render_area;
}

// Puts back the tracked values only: no command is recorded, and neither invalidate_state nor the
// dirty hook is called. Whatever must be bound again on the native side is the caller's business.
void gfx_command_buffer::restore_state(const gfx_command_buffer_state& state)
{
    m_render_pass = state.render_pass;
    m_framebuffer = state.framebuffer;
    m_vertex_layout = state.vertex_layout;
    m_shader = state.shader;
    m_pipeline_layout = state.pipeline_layout;
    m_pipeline = state.pipeline;
    m_blending = state.blending ? 1 : 0;
    m_culling = state.culling ? 1 : 0;
    m_scissor = state.scissor ? 1 : 0;
    std::copy(std::begin(state.stencil), std::end(state.stencil), m_stencil);
    m_depth_bias[0] = state.depth_bias[0];
    m_depth_bias[1] = state.depth_bias[1];
    m_pass_resumable = state.resumable ? 1 : 0;
    m_viewports = state.viewports;
    m_scissors = state.scissors;
    m_render_area = state.render_area;
}

// Changes only the tracked switches; the gfx_enable_ functions are the ones that record a command.
void gfx_command_buffer::set_switches(bool blending, bool culling, bool scissor)
{
    m_blending = blending ? 1 : 0;
    m_culling = culling ? 1 : 0;
    m_scissor = scissor ? 1 : 0;
}

void gfx_command_buffer::bind_descriptor_set(gfx_descriptor_set* set)
{
    gfx_cmd_bind_descriptor_set_record record;
    record.set = set;
    record_command(*this, record);
}

// Checks that the right and bottom edges of the viewports, and of the scissors while the scissor
// test is on, stay within the render area. In an area 1920 wide, x = 100 with width 1820 just fits
// and width 1821 fails. The details are logged before the assertion is raised.
void gfx_command_buffer::check_state() const
{
    GFX_ASSERT_MSG(m_in_render_pass != 0, "Must be in render pass to check the recording state");
    // Origins are signed and sizes unsigned: the sums are taken in 64 bits, where neither can wrap.
    const int64_t area_width = m_render_area.width;
    const int64_t area_height = m_render_area.height;
    auto outside = [&](const char* kind, int32_t x, int32_t y, uint32_t width, uint32_t height) {
        const bool width_outside = int64_t(x) + int64_t(width) > area_width;
        const bool height_outside = int64_t(y) + int64_t(height) > area_height;
        if (!width_outside && !height_outside)
            return;
        debug_log_printf(3, "GFX", "%s: x=%d y=%d width=%u height=%u\n", kind, x, y, width, height);
        debug_log_printf(
            3, "GFX", "Rendering area: %d x %d\n", int32_t(m_render_area.width), int32_t(m_render_area.height));
        if (m_framebuffer) {
            const gfx_rect2d size = m_framebuffer->get_render_area();
            debug_log_printf(3, "GFX", "FBO=%s\n", m_framebuffer->name().c_str());
            debug_log_printf(3, "GFX", "FBO x=%d y=%d width=%u height=%u\n", size.x, size.y, size.width, size.height);
            debug_log_printf(3, "GFX", "RP=%s\n", m_render_pass ? m_render_pass->name().c_str() : "");
            debug_log_printf(3, "GFX", "Rendering=%s\n", m_pass_name.c_str());
        } else if (m_rendering) {
            debug_log_printf(3, "GFX", "Dynamic rendering. Pass = %s\n", m_pass_name.c_str());
        } else {
            debug_log_printf(3, "GFX", "(no framebuffer available.)\n");
        }
        // Flushed now because the assertion below may end the program, and the lines above would
        // be lost with it.
        debug_log_flush_all();
        // The kind text also selects the assertion message: anything other than "Viewport" is
        // reported as a scissor.
        const bool viewport = std::strcmp(kind, "Viewport") == 0;
        // Width is reported before height. If the assertion returns and both edges are outside,
        // both are reported.
        if (width_outside) {
            gfx_assert_msg_failed(viewport ? "viewport.x + viewport.width <= m_render_area.width"
                                           : "scissor.x + scissor.width <= m_render_area.width",
                __FILE__, __LINE__, "%s",
                viewport ? "Viewport outside of render area!" : "Scissor outside of render area!");
        }
        gfx_assert_msg_failed(viewport ? "viewport.y + viewport.height <= m_render_area.height"
                                       : "scissor.y + scissor.height <= m_render_area.height",
            __FILE__, __LINE__, "%s",
            viewport ? "Viewport outside of render area!" : "Scissor outside of render area!");
    };
    for (const gfx_viewport& viewport : m_viewports)
        outside("Viewport", viewport.x, viewport.y, viewport.width, viewport.height);
    // Scissors left over while the test is off are not examined, since they do not affect drawing
    // then.
    if (m_scissor) {
        for (const gfx_rect2d& scissor : m_scissors)
            outside("Scissors", scissor.x, scissor.y, scissor.width, scissor.height);
    }
}

void gfx_command_buffer::complete_submission() { m_submission.complete(); }

namespace {

// The device's timing ring grants marks to root-queue buffers while coarse timers are available.
gfx_gpu_timing_entry* timing_entry_for(gfx_logical_device* device, const gfx_queue* queue)
{
    // A null result means no timing for this pass; the callers then simply leave out the mark.
    if (!device || !device->caps().coarse_timer_avail || !queue || queue != device->get_root_queue())
        return nullptr;
    return &device->timing_entry(device->timing_write_index());
}

}

// The pass is counted even when no mark is made, so the counter does not depend on timer support.
// Once the record's marks are full, further ones are dropped without a message.
void gfx_command_buffer::mark_gpu_timer(std::string_view name, gfx_cmd_begin_compute_region_record& marks)
{
    gfx_count(gfx_get_tunables().num_compute_passes);
    gfx_gpu_timing_entry* entry = timing_entry_for(m_device, m_queue);
    if (!entry || marks.count >= gfx_cmd_begin_compute_region_record::capacity)
        return;
    // Filled locally first: the count grows only when the timing entry has granted a mark.
    gfx_compute_timing_mark mark;
    if (gfx_timing_mark_compute(*entry, name, mark))
        marks.marks[marks.count++] = mark;
}

// Must run before desc is handed to gfx_begin_render_pass, which copies it into the record: a mark
// appended afterwards would not reach the command.
void gfx_command_buffer::mark_render_pass(std::string_view name, gfx_render_pass_begin_desc& desc)
{
    gfx_count(gfx_get_tunables().num_render_passes);
    // Kept for check_state, which names the pass in its report.
    m_pass_name.assign(name);
    gfx_gpu_timing_entry* entry = timing_entry_for(m_device, m_queue);
    if (!entry || desc.timing_marks.count >= gfx_pass_timing_marks::capacity)
        return;
    gfx_pass_timing_mark mark;
    if (gfx_timing_mark_pass(*entry, name, mark))
        desc.timing_marks.append(mark);
}

// Same order rule as mark_render_pass: begin_rendering copies desc, so the marks have to be in it
// by then.
void gfx_command_buffer::mark_rendering(std::string_view name, gfx_rendering_desc& desc)
{
    gfx_count(gfx_get_tunables().num_render_passes);
    m_pass_name.assign(name);
    gfx_gpu_timing_entry* entry = timing_entry_for(m_device, m_queue);
    if (!entry || desc.timing_marks.count >= gfx_pass_timing_marks::capacity)
        return;
    gfx_pass_timing_mark mark;
    if (gfx_timing_mark_pass(*entry, name, mark))
        desc.timing_marks.append(mark);
}

// Takes a reference, so the buffer stays alive while it is on the stack even if the caller lets go
// of it. The same buffer may be pushed twice and then needs two pops.
void gfx_command_buffer_stack::push(const gfx_command_buffer_factory* owner, gfx_command_buffer* buffer)
{
    GFX_ASSERT_MSG(buffer != nullptr, "A null command buffer cannot be made current");
    find_stack(owner, true)->buffers.push_back(gfx_object_handle<gfx_command_buffer>::retain(buffer));
}

void gfx_command_buffer_stack::pop(const gfx_command_buffer_factory* owner)
{
    command_buffer_stack_entry* entry = find_stack(owner, false);
    GFX_ASSERT_MSG(entry && !entry->buffers.empty(), "No current command buffer to pop");
    // Taken off the stack before the release: a last release may run code that looks at the stack.
    gfx_object_handle<gfx_command_buffer> top = std::move(entry->buffers.back());
    entry->buffers.pop_back();
    top.reset();
}

// The pointer is borrowed: the stack's reference keeps it alive only until the matching pop.
// Asking never creates a stack entry.
gfx_command_buffer* gfx_command_buffer_stack::top(const gfx_command_buffer_factory* owner)
{
    command_buffer_stack_entry* entry = find_stack(owner, false);
    return entry && !entry->buffers.empty() ? entry->buffers.back().get() : nullptr;
}

size_t gfx_command_buffer_stack::depth(const gfx_command_buffer_factory* owner)
{
    command_buffer_stack_entry* entry = find_stack(owner, false);
    return entry ? entry->buffers.size() : 0;
}

gfx_command_buffer* gfx_get_current_command_buffer()
{
    gfx_logical_device* device = gfx_get_current_device();
    return device ? device->get_current_command_buffer() : nullptr;
}

void gfx_bind_vertex_buffer(const gfx_vertex_layout& layout, const gfx_memory_ref& vertices)
{
    gfx_cmd_bind_vertex_input_record record;
    record.layout = layout;
    record.vertices = vertices;
    record_command(current_command_buffer(), record);
}

void gfx_bind_vertex_and_index_buffers(
    const gfx_vertex_layout& layout, const gfx_memory_ref& vertices, const gfx_memory_ref& indices)
{
    gfx_command_buffer& buffer = current_command_buffer();
    // An empty index range means a non-indexed mesh, so only the vertex input is bound and the
    // index binding gets no command.
    if (indices.size == 0) {
        gfx_cmd_bind_vertex_input_record record;
        record.layout = layout;
        record.vertices = vertices;
        record_command(buffer, record);
        return;
    }
    gfx_cmd_bind_vertex_and_index_record record;
    record.layout = layout;
    // Indices are taken as 32-bit here, the same 4-byte element size that
    // gfx_index_buffer_streaming uses.
    record.index_format = gfx_index_32;
    record.vertices = vertices;
    record.indices = indices;
    record_command(buffer, record);
}

void gfx_bind_shader(gfx_shader* shader, std::string_view name)
{
    gfx_command_buffer& buffer = current_command_buffer();
    gfx_cmd_bind_shader_record record;
    record.shader = shader;
    record_command(buffer, record);
    // Remembered beside the file and line from gfx_enable_culling, so gfx_get_last_call_site may
    // pair a shader with a culling call made before or after it.
    t_last_call_site.shader_name.assign(name);
}

void gfx_bind_constant_buffer(gfx_buffer* buffer, uint32_t slot)
{
    gfx_cmd_bind_buffer_slot_record record;
    record.buffer = buffer;
    record.slot = slot;
    record_command(current_command_buffer(), record);
}

void gfx_draw(uint32_t primitive, uint32_t first_vertex, uint32_t vertex_count, uint32_t instance_count)
{
    gfx_cmd_draw_record record;
    record.primitive = primitive;
    record.first_vertex = first_vertex;
    record.vertex_count = vertex_count;
    record.instance_count = instance_count;
    // Instances start at 0 here; gfx_draw_indexed is the call that takes a first instance.
    record.first_instance = 0;
    record_command(current_command_buffer(), record);
}

void gfx_draw_indexed(uint32_t primitive, uint32_t first_index, uint32_t index_count, uint32_t vertex_offset,
    uint32_t instance_count, uint32_t first_instance)
{
    gfx_cmd_draw_indexed_record record;
    record.primitive = primitive;
    record.first_index = first_index;
    record.index_count = index_count;
    record.vertex_offset = vertex_offset;
    record.instance_count = instance_count;
    record.first_instance = first_instance;
    record_command(current_command_buffer(), record);
}

void gfx_enable_blending(bool on) { record_byte_command(current_command_buffer(), gfx_cmd_blending, on); }

void gfx_set_blend_mode(uint32_t mode) { record_word_command(current_command_buffer(), gfx_cmd_blend_mode, mode); }

void gfx_set_depth_mode(uint32_t mode) { record_word_command(current_command_buffer(), gfx_cmd_depth_mode, mode); }

void gfx_enable_culling(bool on, const char* source_file, int32_t line)
{
    gfx_command_buffer& buffer = current_command_buffer();
    // A null file name is stored as an empty one.
    t_last_call_site.file = source_file ? source_file : "";
    t_last_call_site.line = line;
    record_byte_command(buffer, gfx_cmd_culling, on);
}

// Clamps both edges to the area and takes the size from the results. In an area 100 wide, x = -10
// with width 50 runs from 0 to 40, so the width becomes 40. A rectangle wholly outside, or one
// with a negative size, ends up with size 0.
gfx_rect2d gfx_clamp_scissor(
    int32_t x, int32_t y, int32_t width, int32_t height, uint32_t area_width, uint32_t area_height)
{
    // In 64 bits: x + width of two 32-bit values can overflow, which would turn a rectangle far to the right into
    // one at the left edge.
    const int64_t w = area_width;
    const int64_t h = area_height;
    const int64_t x0 = std::min(std::max<int64_t>(x, 0), w);
    const int64_t y0 = std::min(std::max<int64_t>(y, 0), h);
    const int64_t x1 = std::min(std::max<int64_t>(int64_t(x) + width, 0), w);
    const int64_t y1 = std::min(std::max<int64_t>(int64_t(y) + height, 0), h);
    return gfx_rect2d { int32_t(x0), int32_t(y0), uint32_t(std::max<int64_t>(x1 - x0, 0)),
        uint32_t(std::max<int64_t>(y1 - y0, 0)) };
}

// The rectangle is clamped to the current render area before it is recorded, so callers may pass
// one that hangs over the edge. Because of check_state, the call is allowed only inside a pass.
void gfx_set_scissor(int32_t x, int32_t y, int32_t width, int32_t height)
{
    gfx_command_buffer& buffer = current_command_buffer();
    const gfx_rect2d& area = buffer.render_area();
    gfx_cmd_set_scissor_record record;
    record.rect = gfx_clamp_scissor(x, y, width, height, area.width, area.height);
    record_command(buffer, record);
    buffer.check_state();
}

void gfx_enable_scissor(bool on)
{
    gfx_command_buffer& buffer = current_command_buffer();
    record_byte_command(buffer, gfx_cmd_scissor_test, on);
    // Asserts outside a pass, even when the scissor test is being turned off.
    buffer.check_state();
}

void gfx_begin_render_pass(gfx_render_pass* render_pass, gfx_framebuffer* framebuffer,
    const gfx_render_pass_begin_desc& desc, const char* label)
{
    gfx_command_buffer& buffer = current_command_buffer();
    const std::string_view label_text = label ? std::string_view(label) : std::string_view();
    // Popped by gfx_end_render_pass on both of its paths, so a null label is pushed as an empty
    // one to keep the pairs matched.
    buffer.push_debug_label(label_text);
    gfx_cmd_begin_render_pass_record record;
    record.render_pass = render_pass;
    record.framebuffer = framebuffer;
    record.desc = desc;
    // If either dimension is 0, both are taken from the framebuffer. Only the record's copy
    // changes, not the caller's desc.
    if ((desc.render_width == 0 || desc.render_height == 0) && framebuffer) {
        const gfx_rect2d area = framebuffer->get_render_area();
        record.desc.render_width = area.width;
        record.desc.render_height = area.height;
    }
    // Set on the buffer directly, since it is tracked state that save_state carries along. It
    // precedes the record, so the flag is already right when the begin command is encoded.
    buffer.set_pass_resumable(desc.kind == gfx_pass_resumable);
    copy_label(record.label, label_text);
    record_command(buffer, record);
}

void gfx_end_render_pass()
{
    gfx_command_buffer& buffer = current_command_buffer();
    // The pass has been closed before this call, so a second end command would have nothing to
    // end. The flag is used up here and only the label remains to be popped.
    if (buffer.pass_already_closed()) {
        buffer.set_pass_already_closed(false);
        buffer.pop_debug_label();
        return;
    }
    // The value is a filler: the command type alone says what to do.
    record_byte_command(buffer, gfx_cmd_end_render_pass, false);
    buffer.pop_debug_label();
}

// Without a current device or command buffer the label is dropped, so code that also runs outside
// recording may call this. The pop below is skipped the same way.
void gfx_push_debug_label(std::string_view label)
{
    if (gfx_command_buffer* buffer = gfx_get_current_command_buffer())
        buffer->push_debug_label(label);
}

void gfx_pop_debug_label()
{
    if (gfx_command_buffer* buffer = gfx_get_current_command_buffer())
        buffer->pop_debug_label();
}

gfx_shader* gfx_get_current_shader()
{
    gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    return buffer ? buffer->shader() : nullptr;
}

bool gfx_in_render_pass()
{
    gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    return buffer && buffer->in_render_pass();
}

// Asserts inside a pass because the info is left standing after the pass ends and would describe
// attachments no longer bound.
gfx_rendering_pipeline_info gfx_get_current_pipeline_info()
{
    const gfx_command_buffer& buffer = current_command_buffer();
    GFX_ASSERT_MSG(buffer.in_render_pass(), "Must be in render pass to retrieve render pipeline info");
    return buffer.pipeline_info();
}

gfx_viewport_list gfx_get_current_viewports()
{
    gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    // One all-zero viewport, in step with gfx_get_current_viewport_count, which answers 1 when
    // there is no buffer.
    if (!buffer)
        return gfx_viewport_list(1, gfx_viewport { 0, 0, 0, 0, 0.0f, 0.0f });
    return buffer->viewports();
}

uint32_t gfx_get_current_viewport_count()
{
    gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    return buffer ? uint32_t(buffer->viewports().size()) : 1;
}

// Returns a copy of this thread's record; calls made on other threads are not seen.
gfx_call_site gfx_get_last_call_site() { return t_last_call_site; }

// Replaces the block as a whole without calling the change hook or the device.
void gfx_init_global_uniforms() { s_global_uniforms = gfx_global_uniform_block {}; }

// Stores one four-float uniform and passes on real changes only, so setting the same value again
// costs just the comparison. A NaN compares unequal to itself and therefore counts as a change
// each time.
void gfx_set_global_uniform(uint32_t argument, uint32_t index, float x, float y, float z, float w)
{
    GFX_ASSERT_MSG(index < gfx_global_uniform_count, "Global uniform %u out of range", index);
    float* stored = s_global_uniforms.values[index];
    if (stored[0] == x && stored[1] == y && stored[2] == z && stored[3] == w)
        return;
    stored[0] = x;
    stored[1] = y;
    stored[2] = z;
    stored[3] = w;
    // Values and flag are stored before anyone is told, so a hook that reads the block back sees
    // the new contents.
    s_global_uniforms.dirty = true;
    const auto services = UTL_services<gfx_draw_state_services>::get();
    if (services->mark_global_uniforms_changed)
        services->mark_global_uniforms_changed();
    // With no current device the value still waits in the block with the dirty flag set. The
    // argument number is used only for this call; the block is addressed by index.
    if (gfx_logical_device* device = gfx_get_current_device())
        device->on_global_uniform_changed(argument, index, x, y, z, w);
}

const gfx_global_uniform_block& gfx_get_global_uniform_block() { return s_global_uniforms; }

// For the reader of the block, once it has taken the values over. The next changed uniform sets
// the flag again.
void gfx_clear_global_uniforms_dirty() { s_global_uniforms.dirty = false; }
