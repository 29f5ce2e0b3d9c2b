/*
 * Turns command records into state changes and draw entries on the CPU, so that a test can read
 * back what was recorded. The device picks a queue and creates a command buffer for it;
 * encode_command then copies each assigned record, compares it with the state held by the base
 * class and updates that state, and the draw cases append to a separate draw list. Draws depend on
 * the state set before them, since the viewport list feeds the instance count. Queries, events and
 * timeline semaphores come from the same device as CPU objects.
 */
#include "core/gfx/tests/gfx_recording_commands.h"

#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/tests/gfx_recording_device.h"
#include "core/types/UTL_services.h"

namespace {

// Takes the larger of the viewport count and the service's view count, and never less than 1, so a
// draw recorded before any viewport is set keeps its instances. With 2 viewports and a view count
// of 1 the result is 2; with no viewports and no view_count callback it is 1.
uint32_t view_multiplier(const gfx_command_buffer& buffer)
{
    uint32_t views = 1;
    const auto services = UTL_services<gfx_draw_state_services>::get();
    if (services->view_count)
        views = services->view_count();
    return std::max<uint32_t>(uint32_t(buffer.viewports().size()), views);
}

// The pipeline-state word's fields that commands 18 to 32 set, as bit ranges of the state word.
struct state_field {
    uint32_t shift;
    // Applied after the shift, so it is written unshifted: 0xFF for the field at bits 8-15 too.
    uint32_t mask;
};

}

gfx_recording_command_buffer::gfx_recording_command_buffer(
    gfx_queue* queue, gfx_logical_device* device, std::string_view name)
    : gfx_command_buffer(queue, device, name)
{
}

void gfx_recording_command_buffer::submit()
{
    set_run_state(gfx_run_executing);
    complete_submission();
}

void gfx_recording_command_buffer::finish_on_gpu()
{
    complete();
    set_run_state(gfx_run_completed);
}

std::unique_ptr<gfx_command_buffer_state> gfx_recording_command_buffer::capture_state()
{
    auto state = std::make_unique<gfx_command_buffer_state>();
    save_state(*state);
    return state;
}

void gfx_recording_command_buffer::add_wait(gfx_timeline_semaphore* semaphore, uint64_t value)
{
    m_waits.emplace_back(semaphore, value);
}

uint64_t gfx_recording_command_buffer::add_signal(gfx_timeline_semaphore* semaphore)
{
    // Unchecked cast: the semaphore has to be one of the recording kind, as this device creates.
    auto* recording = static_cast<gfx_recording_timeline_semaphore*>(semaphore);
    // fetch_add returns the old count, so the first signal on a fresh semaphore gets 1 and the
    // next gets 2. This counter is separate from m_value, so handing out a signal value does not
    // by itself satisfy a wait for it.
    const uint64_t value = recording->m_next_signal.fetch_add(1) + 1;
    m_signals.emplace_back(semaphore, value);
    return value;
}

void gfx_recording_command_buffer::set_event(gfx_event* event) { event->set(); }

void gfx_recording_command_buffer::reset_event(gfx_event* event) { event->reset(); }

void gfx_recording_command_buffer::pop_debug_label()
{
    // A pop with no open label is dropped and leaves no line in the log.
    if (m_labels.empty())
        return;
    // Logged before the pop, because the label's text is gone afterwards.
    m_label_log.push_back("pop " + m_labels.back());
    m_labels.pop_back();
}

void gfx_recording_command_buffer::encode_command(const void* record, size_t size)
{
    const int number = gfx_command_number(record, size);
    // An unassigned number is kept without its bytes and touches neither the state nor m_commands.
    if (!gfx_command_is_assigned(number)) {
        m_ignored.push_back(number);
        return;
    }
    gfx_recorded_command recorded;
    recorded.number = number;
    // The bytes are copied, so the entry does not depend on the caller's record staying alive.
    recorded.bytes.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
    m_commands.push_back(recorded);

    switch (number) {
    case gfx_cmd_bind_vertex_input: {
        const auto r = recorded.as<gfx_cmd_bind_vertex_input_record>();
        // Binding an equal layout again changes nothing and is not counted, so the counter shows
        // real pipeline changes and not the number of binds.
        if (!(r.layout == vertex_layout())) {
            set_vertex_layout_state(r.layout);
            ++m_pipeline_reselections;
        }
        break;
    }
    case gfx_cmd_bind_vertex_and_index: {
        const auto r = recorded.as<gfx_cmd_bind_vertex_and_index_record>();
        if (!(r.layout == vertex_layout())) {
            set_vertex_layout_state(r.layout);
            ++m_pipeline_reselections;
        }
        break;
    }
    case gfx_cmd_bind_shader: {
        const auto r = recorded.as<gfx_cmd_bind_shader_record>();
        // Stops before the null pointer can become part of the buffer's state.
        if (!r.shader)
            gfx_abort(__FILE__, __LINE__, "null shader was bound");
        set_shader_state(r.shader);
        break;
    }
    case gfx_cmd_begin_render_pass: {
        // A modifiable copy, because mark_render_pass gets its desc to mark. The list holds its
        // own copy of the record, so the marked version has to be written back into
        // m_commands.back().
        auto r = recorded.as<gfx_cmd_begin_render_pass_record>();
        // A null render pass is accepted and enters with default pipeline info.
        const gfx_rendering_pipeline_info info
            = r.render_pass ? r.render_pass->pipeline_info() : gfx_rendering_pipeline_info {};
        enter_render_pass(r.render_pass, r.framebuffer, info, r.desc);
        mark_render_pass(r.label, r.desc);
        // The marks the pass got travel with the decoded pass; keep them where the test can see them.
        std::memcpy(m_commands.back().bytes.data(), &r, sizeof r);
        break;
    }
    case gfx_cmd_end_render_pass:
        leave_render_pass();
        break;
    case gfx_cmd_culling:
    case gfx_cmd_blending:
    case gfx_cmd_scissor_test: {
        const auto r = recorded.as<gfx_cmd_byte_record>();
        const bool on = r.value != 0;
        // set_switches takes all three values together, so the current ones are read first and
        // just the one this command names is replaced through the reference.
        bool blending = blending_enabled();
        bool culling = culling_enabled();
        bool scissor = scissor_enabled();
        bool& target = number == gfx_cmd_culling ? culling : number == gfx_cmd_blending ? blending : scissor;
        if (target != on) {
            target = on;
            set_switches(blending, culling, scissor);
            // The scissor test is not counted as a pipeline change; culling and blending are.
            if (number != gfx_cmd_scissor_test)
                ++m_pipeline_reselections;
        }
        break;
    }
    case gfx_cmd_depth_mode:
    case gfx_cmd_blend_mode: {
        // Kept in the state word's low bytes: blend mode bits 0-7, depth mode bits 8-15 (the recording back end's
        // own packing; a real back end uses its pipeline description's fields).
        const auto r = recorded.as<gfx_cmd_word_record>();
        const state_field field = number == gfx_cmd_blend_mode ? state_field { 0, 0xFF } : state_field { 8, 0xFF };
        gfx_graphics_pipeline_desc desc = pipeline_desc();
        const uint32_t current = (desc.state >> field.shift) & field.mask;
        if (current != (r.value & field.mask)) {
            // Clears the field, then inserts the new value, leaving the other bits alone. With
            // state 0x0203 and a depth mode of 5, the current field is 2, clearing gives 0x0003
            // and the result is 0x0503.
            desc.state = (desc.state & ~(field.mask << field.shift)) | ((r.value & field.mask) << field.shift);
            set_pipeline_desc(desc);
            ++m_pipeline_reselections;
        }
        break;
    }
    case gfx_cmd_set_scissor: {
        const auto r = recorded.as<gfx_cmd_set_scissor_record>();
        set_scissors_state(gfx_scissor_list(1, r.rect));
        break;
    }
    case gfx_cmd_set_viewport: {
        const auto r = recorded.as<gfx_cmd_set_viewport_record>();
        set_viewports_state(gfx_viewport_list(1, r.viewport));
        break;
    }
    case gfx_cmd_draw: {
        const auto r = recorded.as<gfx_cmd_draw_record>();
        // Starts out as a plain draw; quads and fans are rewritten below into an indexed triangle
        // draw.
        gfx_recorded_draw draw { 37, r.primitive, r.first_vertex, r.vertex_count, 0,
            r.instance_count * view_multiplier(*this), 0 };
        if (r.primitive == gfx_primitive_quads || r.primitive == gfx_primitive_triangle_fan) {
            const bool quads = r.primitive == gfx_primitive_quads;
            const uint32_t indices = quads ? gfx_quad_index_count(r.vertex_count) : gfx_fan_index_count(r.vertex_count);
            // A draw that yields no indices leaves no entry in m_draws and never asks for a shared
            // buffer.
            if (indices == 0)
                break;
            draw.number = 38;
            draw.primitive = gfx_primitive_triangles;
            draw.first = 0;
            draw.count = indices;
            // The shared indices are read from their start, so the first vertex moves into the
            // vertex offset. Quads from vertex 8 become first 0 with vertex_offset 8.
            draw.vertex_offset = r.first_vertex;
            if (gfx_logical_device* device = owner_device()) {
                // The shared buffers grow on whichever drawing thread needs more; the device hands them out under
                // its lock.
                gfx_object_handle<gfx_buffer_static> buffer = quads
                    ? device->get_legacy_quads_index_buffer(r.vertex_count / 4)
                    : device->get_legacy_fan_index_buffer(r.vertex_count - 2);
                // The device is asked for a number of primitives: 8 quad vertices ask for 2 quads,
                // 5 fan vertices for 3 triangles. The size is then turned from bytes into 4-byte
                // indices, and stays 0 if the buffer is null or of another kind.
                if (auto* bytes = dynamic_cast<gfx_recording_buffer*>(buffer.get()))
                    draw.index_buffer_indices = uint32_t(bytes->m_bytes.size() / 4);
            }
        }
        m_draws.push_back(draw);
        break;
    }
    case gfx_cmd_draw_indexed: {
        const auto r = recorded.as<gfx_cmd_draw_indexed_record>();
        m_draws.push_back(gfx_recorded_draw { 38, r.primitive, r.first_index, r.index_count, r.vertex_offset,
            r.instance_count * view_multiplier(*this), 0 });
        break;
    }
    case gfx_cmd_close_pass:
        if (pass_resumable())
            break; // restarted on the same targets with the same state
        leave_render_pass();
        set_pass_already_closed(true);
        break;
    // Other assigned commands have no effect on state here, but their records are already in
    // m_commands.
    default:
        break;
    }
}

gfx_recording_command_device::gfx_recording_command_device(const setup& options, gfx_physical_device* physical_device)
    : gfx_recording_device(options, physical_device)
{
}

gfx_recording_command_device::~gfx_recording_command_device()
{
    if (gfx_get_current_device() == this)
        detach_thread();
    // This thread's stack names the device; what it holds goes before the queues do.
    while (gfx_command_buffer_stack::depth(this) > 0)
        gfx_command_buffer_stack::pop(this);
}

void gfx_recording_command_device::start()
{
    gfx_set_current_device(this);
    come_to_life_once();
}

gfx_object_handle<gfx_command_buffer> gfx_recording_command_device::create_command_buffer(
    uint32_t kind, std::string_view name)
{
    gfx_queue* queue = nullptr;
    // The first matching bit wins, so a kind with both graphics and compute goes to the root
    // queue.
    if (kind & gfx_work_graphics)
        queue = m_root_queue;
    else if (kind & gfx_work_compute)
        queue = m_compute_queue;
    else if (kind & gfx_work_transfer)
        queue = m_transfer_queue;
    // Reached when no known bit is set or the chosen queue was not made at start-up; the caller
    // gets an empty handle.
    if (!queue)
        return {};
    return gfx_object_handle<gfx_command_buffer>(new gfx_recording_command_buffer(queue, this, name));
}

gfx_object_handle<gfx_query> gfx_recording_command_device::create_query(
    uint32_t kind, uint32_t count, std::string_view name)
{
    record("create_query " + std::to_string(kind) + " " + std::to_string(count) + " " + std::string(name));
    return gfx_object_handle<gfx_query>(new gfx_recording_query(this, name, kind, count));
}

gfx_object_handle<gfx_event> gfx_recording_command_device::create_event(std::string_view name)
{
    return gfx_object_handle<gfx_event>(new gfx_recording_event(this, name));
}

gfx_object_handle<gfx_timeline_semaphore> gfx_recording_command_device::create_timeline_semaphore(std::string_view name)
{
    record("create_timeline_semaphore " + std::string(name));
    return gfx_object_handle<gfx_timeline_semaphore>(new gfx_recording_timeline_semaphore(this, name));
}

void gfx_recording_command_device::on_global_uniform_changed(uint32_t, uint32_t, float, float, float, float)
{
    // Keeps just the number of notifications; the arguments are dropped.
    m_global_uniform_notifications.fetch_add(1);
}
