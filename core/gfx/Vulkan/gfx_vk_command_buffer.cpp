// The Vulkan command buffer: its life (begin, end, submit), synchronisation, barriers, the label stack, and the
// encoding of the state, binding, draw and dispatch records.
//
// Index:
//   small helpers: record access, stage masks, viewport and scissor arithmetic
//   construction and life: begin, end, submit, finish_submission
//   saved state, ownership transfers, waits and signals, events, labels
//   the barrier batch
//   encode_command and the records of the cache
//   prepare_draw, bind_descriptors, apply_viewports, dynamic state
//   draws and dispatches

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_pool.h"
#include "core/gfx/Vulkan/gfx_vk_event.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_timeline_semaphore.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_pipeline.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/types/UTL_services.h"
#include "core/types/command_line_options.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

// Reads a record of the expected type. The records come from the graphics layer with their own size; a shorter
// one would make the decoder read past it, so it is refused as a broken caller.
template <class Record> const Record& record_as(const void* record, size_t size)
{
    GFX_ASSERT_MSG(size >= sizeof(Record), "Command %d record of %zu bytes is shorter than %zu",
        gfx_command_number(record, size), size, sizeof(Record));
    return *static_cast<const Record*>(record);
}

// Builds the mask of one field inside the packed pipeline word: a field of 3 bits at shift 4 gives
// (8 - 1) << 4 = 0x70. The width must stay below 32, since shifting a 32-bit one by 32 is
// undefined. prepare_draw uses it to blank fields in the pipeline key.
constexpr uint32_t field_mask(gfx_pipeline_state_field field) { return ((1u << field.bits) - 1u) << field.shift; }

// The global query reset: the frame at which the queries were last reset, under one lock of the whole process.
gfx_spin_lock s_query_lock;
uint64_t s_query_reset_frame = 0;
// Needed beside the frame number because frame 0 is a valid frame: with s_query_reset_frame
// starting at 0, the test frame <= s_query_reset_frame alone would take the very first frame as
// already reset.
bool s_queries_reset_once = false;

VkPrimitiveTopology topology_of(uint32_t primitive)
{
    // Works on the list and strip shapes Vulkan knows. Quads have no Vulkan topology; encode_draw
    // turns them into indexed triangles before a pipeline is looked up, so the default covers
    // plain triangles and whatever is not named above it.
    switch (primitive) {
    case gfx_primitive_points:
        return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case gfx_primitive_lines:
        return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case gfx_primitive_line_strip:
        return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case gfx_primitive_triangle_strip:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case gfx_primitive_triangle_fan:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN;
    default:
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
}

// Clamps a rectangle to Vulkan's rules for scissors: offsets not negative (what lies before the first row or
// column is cut off) and offset plus extent within a signed 32-bit value.
VkRect2D clamp_scissor(int64_t x, int64_t y, int64_t width, int64_t height)
{
    // Moving the left edge to 0 has to shorten the width by the same amount, or the right edge
    // would move too: x = -10 with width 100 becomes x = 0 with width 90. A rectangle wholly left
    // of 0 ends with a negative width here, which the clamp further down turns into an empty one.
    if (x < 0) {
        width += x;
        x = 0;
    }
    if (y < 0) {
        height += y;
        y = 0;
    }
    // Offsets are limited before extents because the room left for an extent depends on the final
    // offset. With x already at the limit, limit - x is 0 and the scissor becomes empty. The
    // 64-bit arithmetic keeps the intermediate sums from overflowing.
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    x = std::min(x, limit);
    y = std::min(y, limit);
    width = std::clamp<int64_t>(width, 0, limit - x);
    height = std::clamp<int64_t>(height, 0, limit - y);
    return VkRect2D { { int32_t(x), int32_t(y) }, { uint32_t(width), uint32_t(height) } };
}

bool same_ref(const gfx_memory_ref& a, const gfx_memory_ref& b)
{
    // Compares the reference by where it points, not by what the memory holds. New contents at the
    // same buffer, offset and size count as equal.
    return a.buffer == b.buffer && a.offset == b.offset && a.size == b.size;
}

bool same_viewport(const gfx_viewport& a, const gfx_viewport& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.min_depth == b.min_depth
        && a.max_depth == b.max_depth;
}

VkBuffer buffer_handle(uint64_t word) { return reinterpret_cast<VkBuffer>(word); }

std::shared_ptr<const gfx_vk_command_buffer_services> services()
{
    return UTL_services<gfx_vk_command_buffer_services>::get();
}

}

// Maps the graphics layer's stage number to Vulkan's mask. Number 4 stands for attachment output
// and depends on the kind of attachment: depth is tested and written in the early and late
// fragment test stages, colour in its own output stage. A number outside 0 to 6 aborts instead of
// yielding some mask, since a wrong stage would silently weaken a barrier.
VkPipelineStageFlags gfx_vk_pipeline_stage(uint32_t stage, bool depth_attachment)
{
    switch (stage) {
    case 0:
        return VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    case 1:
        return VK_PIPELINE_STAGE_VERTEX_SHADER_BIT;
    case 2:
        return VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    case 3:
        return VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    case 4:
        return depth_attachment ? VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT
                                : VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    case 5:
        return VK_PIPELINE_STAGE_TRANSFER_BIT;
    case 6:
        return VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    default:
        GFX_ABORT("Invalid pipeline stage");
    }
}

// Turns a viewport into Vulkan's form with the vertical axis reversed. The origin moves to the far
// edge and the height becomes negative, so y = 0 with height 1080 gives y = 1080 with height
// -1080. Depth range and horizontal values pass through unchanged. apply_viewports pairs it with
// gfx_vk_flip_scissor, because scissors cannot have a negative height and need their own
// arithmetic.
VkViewport gfx_vk_flip_viewport(const gfx_viewport& viewport)
{
    VkViewport out {};
    out.x = float(viewport.x);
    out.y = float(uint32_t(viewport.y) + viewport.height);
    out.width = float(viewport.width);
    out.height = -float(int32_t(viewport.height));
    out.minDepth = viewport.min_depth;
    out.maxDepth = viewport.max_depth;
    return out;
}

VkRect2D gfx_vk_flip_scissor(const gfx_rect2d& scissor, const gfx_viewport& viewport, bool top_left_origin)
{
    // Computed in 64 bits because the subtraction may go below zero. In a viewport 1080 high, a
    // scissor at y = 100 with height 200 measured from the bottom starts at 1080 - 200 - 100 = 780
    // from the top. With a top-left origin the value is already in Vulkan's sense and is kept.
    int64_t y = scissor.y;
    if (!top_left_origin)
        y = int64_t(viewport.height) - int64_t(scissor.height) - int64_t(scissor.y);
    // The flip can put the rectangle's top above the first row (a scissor taller than the viewport, or one
    // reaching past its top); Vulkan refuses a negative offset, so the part above is cut after the flip.
    return clamp_scissor(scissor.x, y, scissor.width, scissor.height);
}

// Expands one stencil mode number into the operations of both faces. Modes either write with a
// compare that always passes, or test and keep the stored value, so no mode tests and writes at
// once. Reference value and masks are not part of the result; apply_dynamic_state records them
// separately.
gfx_vk_stencil_faces gfx_vk_expand_stencil_mode(uint32_t mode)
{
    auto state = [](VkStencilOp fail, VkStencilOp pass, VkStencilOp depth_fail, VkCompareOp compare) {
        VkStencilOpState op {};
        op.failOp = fail;
        op.passOp = pass;
        op.depthFailOp = depth_fail;
        op.compareOp = compare;
        return op;
    };
    gfx_vk_stencil_faces faces;
    switch (mode) {
    case gfx_stencil_always:
        faces.front = state(VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
        break;
    case gfx_stencil_write_zpass:
        faces.front = state(VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
        break;
    case gfx_stencil_write_zfail:
        faces.front = state(VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_COMPARE_OP_ALWAYS);
        break;
    case gfx_stencil_clear_zfail:
        faces.front = state(VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_ZERO, VK_COMPARE_OP_ALWAYS);
        break;
    // The one mode whose faces differ: where the depth test fails, front faces count down and back
    // faces count up, the usual way of counting through closed volumes. Wrapping operations keep
    // the count right even if it passes below 0 on the way. It returns early so that the copy of
    // front to back at the end does not overwrite the back face.
    case gfx_stencil_zfail_inc_dec:
        faces.front
            = state(VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_DECREMENT_AND_WRAP, VK_COMPARE_OP_ALWAYS);
        faces.back
            = state(VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_INCREMENT_AND_WRAP, VK_COMPARE_OP_ALWAYS);
        faces.same_faces = false;
        return faces;
    case gfx_stencil_test_ref_is_less:
        faces.front = state(VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_LESS);
        break;
    case gfx_stencil_test_ref_is_eq:
        faces.front = state(VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_EQUAL);
        break;
    case gfx_stencil_test_ref_is_neq:
        faces.front = state(VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP, VK_COMPARE_OP_NOT_EQUAL);
        break;
    default:
        // 0 (no stencil) and values outside the table: all-zero operations.
        break;
    }
    faces.back = faces.front;
    return faces;
}

// Construction and life.

gfx_vk_command_buffer::gfx_vk_command_buffer(gfx_vk_command_pool_set* pool_set, std::string_view name)
    : gfx_command_buffer(pool_set->queue(), pool_set->device(), name)
    , m_pool_set(pool_set)
    , m_vk_device(pool_set->device())
    , m_functions(&pool_set->functions())
{
    gfx_vk_logical_device* device = m_vk_device;
    if (device->vk_physical_device() && device->vk_physical_device()->vendor() == gfx_vk_vendor_nvidia)
        m_begin_flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;

    // Checkpoints depend on the device's buffer markers and on a factory being registered, and the
    // factory may still return nothing. So m_checkpoints can be null, and the code that uses it
    // tests for that. At level 0 label markers are still written; the detailed draw and dispatch
    // records need level 1, chosen by the command line option.
    if (device->amd_buffer_marker()) {
        const auto record = services();
        if (record->make_checkpoints)
            m_checkpoints = record->make_checkpoints(*this);
        if (m_checkpoints)
            m_checkpoint_level = get_command_line_options().has_option("--aftermath") ? 1 : 0;
    }

    // The device's abilities are copied once into flags, since the encoding paths test them for
    // many records. m_descriptor_buffers picks the branch in bind_descriptors, and
    // m_extended_dynamic_state decides whether depth and stencil changes need another pipeline or
    // just a recorded command.
    m_descriptor_buffers = device->use_descriptor_buffers() ? 1 : 0;
    m_push_descriptors = device->is_extension_enabled("VK_KHR_push_descriptor") ? 1 : 0;
    m_extended_dynamic_state = device->extended_dynamic_state() ? 1 : 0;
    m_debug_utils = device->debug_names() ? 1 : 0;
    m_timeline_semaphores = device->enabled_features12().timelineSemaphore ? 1 : 0;
    m_routes_viewports = device->caps().viewport_arrays ? 1 : 0;
    m_empty_descriptor_set = device->empty_descriptor_set();
    // The structure type and usage are filled in for all entries because bind_descriptor_buffers
    // copies entry 0 as its template and replaces nothing but the address. Address 0 means that no
    // buffer has been bound yet.
    if (m_descriptor_buffers) {
        for (VkDescriptorBufferBindingInfoEXT& info : m_descriptor_buffer_bindings) {
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_BUFFER_BINDING_INFO_EXT;
            info.address = 0;
            info.usage = VK_BUFFER_USAGE_RESOURCE_DESCRIPTOR_BUFFER_BIT_EXT
                | VK_BUFFER_USAGE_SAMPLER_DESCRIPTOR_BUFFER_BIT_EXT;
        }
    }
    m_per_draw_set = std::make_unique<gfx_descriptor_set_streaming>(device, device->get_root_queue());
    forget_bound_descriptor_sets();
}

gfx_vk_command_buffer::~gfx_vk_command_buffer()
{
    // The checkpoint records name this buffer; they go first.
    m_checkpoints.reset();
}

gfx_vk_queue* gfx_vk_command_buffer::vk_queue() const { return m_pool_set->queue(); }

uint32_t gfx_vk_command_buffer::queue_family_index() const { return m_pool_set->queue_family_index(); }

// Starts a recording: takes a Vulkan buffer from the pool set, opens it, and then records what has
// to stand at its front, namely the query resets and the first marker. Those two write commands,
// so they have to follow vkBeginCommandBuffer.
void gfx_vk_command_buffer::begin()
{
    gfx_command_buffer::begin();
    // One submission follows each recording.
    m_unfinished_submissions = 1;

    // The acquired entry is kept until submit_to_queue hands it to the queue, while
    // m_command_buffer is the handle the encoders record into. Both must be set before anything is
    // recorded.
    m_acquired = m_pool_set->acquire(this);
    m_command_buffer = m_acquired.command_buffer;
    if (m_debug_utils && !name().empty()) {
        gfx_vk_set_debug_name(
            m_pool_set->vk_device(), true, VK_OBJECT_TYPE_COMMAND_BUFFER, m_command_buffer, std::string_view(name()));
    }

    VkCommandBufferBeginInfo info {};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    info.flags = m_begin_flags;
    gfx_vk_check(m_functions->vkBeginCommandBuffer(m_command_buffer, &info),
        "vkBeginCommandBuffer(m_command_buffer, &info)", __FILE__, __LINE__);

    // Descriptor sets bound in an earlier recording do not carry over to a newly begun command
    // buffer. Without this the version check in bind_descriptor_sets_classic would skip sets that
    // the new recording has never seen.
    forget_bound_descriptor_sets();
    if (queue() && queue() == m_vk_device->get_root_queue())
        record_query_resets();
    // Timeline waits and signals have to be added after begin: this clears the flag that
    // submit_to_queue checks before it attaches the semaphore values, so one added earlier would
    // be submitted without its value.
    m_timeline_used = 0;

    if (m_checkpoints) {
        m_checkpoints->begin_recording();
        write_marker(name());
    }
}

void gfx_vk_command_buffer::record_query_resets()
{
    const auto record = services();
    if (!record->reset_queries)
        return;
    // The first root-queue buffer begun in a frame starts with the resets; the others find them done.
    std::lock_guard guard(s_query_lock);
    // The frame number is read under the lock, and the lock is held until the frame has been
    // stored. Otherwise two threads beginning buffers in the same frame could both pass the test
    // and record the resets twice. A buffer that sees an older frame number also skips them.
    const uint64_t frame = m_vk_device->get_frame_number();
    if (s_queries_reset_once && frame <= s_query_reset_frame)
        return;
    record->reset_queries(*this);
    s_query_reset_frame = frame;
    s_queries_reset_once = true;
}

int32_t gfx_vk_command_buffer::end()
{
    GFX_ASSERT_MSG(m_command_buffer != VK_NULL_HANDLE, "Command buffer %s ended without being begun", name().c_str());
    if (m_checkpoints)
        m_checkpoints->end_recording();
    // Barriers gathered but not yet recorded must go into this buffer while it is still open. Left
    // in the batch, they would be recorded into a later recording, and the work that follows this
    // buffer would run without them.
    flush_barriers();
    forget_bound_descriptor_sets();
    gfx_vk_check(
        m_functions->vkEndCommandBuffer(m_command_buffer), "vkEndCommandBuffer(m_command_buffer)", __FILE__, __LINE__);
    return gfx_command_buffer::end();
}

void gfx_vk_command_buffer::submit() { submit_to_queue(true); }

void gfx_vk_command_buffer::submit_internal() { submit_to_queue(false); }

// Hands the recorded buffer to the queue and returns this object to its idle state. submit passes
// true and first pushes out pending transfers; submit_internal passes false and leaves them where
// they are. The buffer must have been begun, and since the handle is cleared below, submitting
// twice without a new begin fails the assertion.
void gfx_vk_command_buffer::submit_to_queue(bool flush_coordinator)
{
    GFX_ASSERT_MSG(
        m_command_buffer != VK_NULL_HANDLE, "Command buffer %s submitted without being begun", name().c_str());

    // The structure points straight into the member vectors and at m_command_buffer itself. None
    // of them may be changed until the queue's submit has returned, which is why they are cleared
    // at the end.
    VkSubmitInfo info {};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.waitSemaphoreCount = uint32_t(m_wait_semaphores.size());
    info.pWaitSemaphores = m_wait_semaphores.data();
    info.pWaitDstStageMask = m_wait_stages.data();
    info.commandBufferCount = 1;
    info.pCommandBuffers = &m_command_buffer;
    info.signalSemaphoreCount = uint32_t(m_signal_semaphores.size());
    info.pSignalSemaphores = m_signal_semaphores.data();

    // Timeline values travel in a chained structure whose counts must match the semaphore counts.
    // They do, because the binary waits and signals also push a value of 0, which Vulkan ignores
    // for binary semaphores. A submission with no timeline semaphore leaves the chain empty. The
    // structure lives at function scope so that pNext stays valid during the submit.
    VkTimelineSemaphoreSubmitInfo timeline {};
    if (m_timeline_semaphores && m_timeline_used && (!m_signal_values.empty() || !m_wait_values.empty())) {
        timeline.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
        timeline.waitSemaphoreValueCount = uint32_t(m_wait_values.size());
        timeline.pWaitSemaphoreValues = m_wait_values.data();
        timeline.signalSemaphoreValueCount = uint32_t(m_signal_values.size());
        timeline.pSignalSemaphoreValues = m_signal_values.data();
        info.pNext = &timeline;
    }

    // Transfers recorded for this frame must reach the queue before the work that uses them.
    if (flush_coordinator) {
        if (gfx_transfer_coordinator* coordinator = m_vk_device->get_transfer_coordinator())
            coordinator->flush_root_queue();
    }

    // The queue takes its own references to this buffer and to the entry's fence.
    const gfx_vk_acquired_command_buffer acquired = std::exchange(m_acquired, gfx_vk_acquired_command_buffer {});
    // Executing before the queue has it: a retiring thread may find the fence signalled and complete the buffer
    // as soon as the queue's lock is released, and a later store would turn it back to executing for good.
    set_run_state(gfx_run_executing);
    m_pool_set->queue()->submit(info, this, acquired);

    // A null handle marks the object as not begun, which the assertions in end and submit_to_queue
    // rely on. The waits and signals belong to this submission alone; left in place, the next one
    // would wait again on semaphores that this one has consumed.
    m_command_buffer = VK_NULL_HANDLE;
    m_wait_stages.clear();
    m_wait_semaphores.clear();
    m_wait_values.clear();
    m_signal_semaphores.clear();
    m_signal_values.clear();
    complete_submission();
}

bool gfx_vk_command_buffer::finish_submission()
{
    // Counts down the submissions still running and completes the buffer when the last one has
    // finished. begin sets the count to 1, so one call per recording returns true; a call without
    // an outstanding submission trips the assertion instead of wrapping the count.
    GFX_ASSERT(m_unfinished_submissions > 0);
    if (--m_unfinished_submissions != 0)
        return false;
    // The state first: a waiter that resumes on another thread may look at it at once.
    set_run_state(gfx_run_completed);
    complete();
    return true;
}

// Saved state.

void gfx_vk_command_buffer::invalidate_state()
{
    // Marks the lazily recorded state as unknown, so the next prepare_draw writes it again. The
    // pipeline flag alone forces a new lookup, not a new bind: if the lookup returns
    // m_bound_pipeline, nothing is bound. Callers that need the bind itself also clear
    // m_bound_pipeline, as mark_dynamic_state_dirty and restore_state do.
    m_pipeline_dirty = 1;
    m_topology_dirty = 1;
    m_depth_state_dirty = 1;
    m_stencil_state_dirty = 1;
    m_stencil_values_dirty = 1;
    m_viewport_dirty = 1;
    forget_bound_descriptor_sets();
}

void gfx_vk_command_buffer::forget_bound_descriptor_sets()
{
    // All ones serves as the version that means not recorded, so the comparison in the classic
    // binder fails and the set is bound again. The sets themselves stay in m_bound_sets; what is
    // forgotten is just that the command buffer has them. The descriptor buffer path keeps dirty
    // flags for the same purpose.
    std::fill(std::begin(m_recorded_versions), std::end(m_recorded_versions), ~0u);
    if (m_descriptor_buffers)
        std::fill(std::begin(m_descriptor_buffer_dirty), std::end(m_descriptor_buffer_dirty), uint8_t(1));
    m_descriptor_state_dirty = 1;
}

void gfx_vk_command_buffer::mark_dynamic_state_dirty()
{
    invalidate_state();
    m_bound_pipeline = VK_NULL_HANDLE;
}

std::unique_ptr<gfx_command_buffer_state> gfx_vk_command_buffer::capture_state()
{
    // The base class stores the state common to all back ends and the lines below add the Vulkan
    // side. Values that can be derived, such as the constant buffer wrapper and the first index
    // bias, are left out and rebuilt by restore_state.
    auto state = std::make_unique<gfx_vk_command_buffer_state>();
    save_state(*state);
    state->constant_buffer = m_constant_buffer_ref;
    state->vertex_buffer = m_vertex_buffer;
    state->index_buffer = m_index_buffer;
    state->pass_desc = m_pass_desc;
    state->top_left_origin = m_top_left_origin;
    std::copy(std::begin(m_buffer_slots), std::end(m_buffer_slots), state->buffer_slots);
    return state;
}

void gfx_vk_command_buffer::restore_state(const gfx_command_buffer_state& base_state)
{
    gfx_command_buffer::restore_state(base_state);
    // The base type says nothing about which back end captured the state, so the cast is checked
    // at run time. A state of another type has none of the fields read below and is refused.
    const auto* state = dynamic_cast<const gfx_vk_command_buffer_state*>(&base_state);
    GFX_ASSERT_MSG(state != nullptr, "Restoring a state that this command buffer did not capture");
    m_constant_buffer_ref = state->constant_buffer;
    m_constant_buffer = gfx_buffer_wrapper(m_constant_buffer_ref, gfx_buffer_usage_constant);
    m_vertex_buffer = state->vertex_buffer;
    m_index_buffer = state->index_buffer;
    m_pass_desc = state->pass_desc;
    m_top_left_origin = state->top_left_origin;
    std::copy(std::begin(state->buffer_slots), std::end(state->buffer_slots), m_buffer_slots);
    // Has to follow the copies above, because it records from the restored references. Vertex
    // buffer, index buffer and depth bias have no dirty flag that a later draw would act on, so
    // they are recorded at once; pipeline, viewport and descriptors are merely marked and wait for
    // the next draw.
    rerecord_bindings();
    invalidate_state();
    // With -1 the next prepare_draw searches the primitive set again for the restored shader and
    // vertex layout, and refreshes the set templates and pipeline layout along with it. Keeping
    // the old index could select a pipeline made for another layout.
    set_pipeline_set_index(-1);
    m_bound_pipeline = VK_NULL_HANDLE;
}

void gfx_vk_command_buffer::rerecord_bindings()
{
    // An all-ones buffer word is the empty reference and must not reach the driver as a handle. A
    // size of 0 is skipped as well, as encode_vertex_input does.
    if (m_vertex_buffer.buffer != ~uint64_t(0) && m_vertex_buffer.size != 0) {
        const VkBuffer buffer = buffer_handle(m_vertex_buffer.buffer);
        const VkDeviceSize offset = m_vertex_buffer.offset;
        m_functions->vkCmdBindVertexBuffers(m_command_buffer, 0, 1, &buffer, &offset);
    }
    if (m_index_buffer.buffer != ~uint64_t(0)) {
        const bool sixteen = m_index_type == gfx_index_16;
        m_functions->vkCmdBindIndexBuffer(m_command_buffer, buffer_handle(m_index_buffer.buffer), 0,
            sixteen ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        // The index buffer is bound at offset 0, and its byte offset is turned into a count of
        // indices that encode_draw_indexed adds to the first index. For 16-bit indices an offset
        // of 4096 bytes becomes 2048, for 32-bit indices 1024. The offset must be a multiple of
        // the index size, or the division would drop the remainder.
        m_first_index_bias = uint32_t(m_index_buffer.offset / (sixteen ? 2 : 4));
    }
    m_functions->vkCmdSetDepthBias(m_command_buffer, depth_bias_constant(), 0.0f, depth_bias_slope());
}

// Ownership transfers, waits and signals, events, labels.

void gfx_vk_command_buffer::acquire(gfx_bindable_image* image, gfx_queue* source)
{
    transfer_ownership(image, source, queue(), true);
}

void gfx_vk_command_buffer::release(gfx_bindable_image* image, gfx_queue* destination)
{
    transfer_ownership(image, queue(), destination, false);
}

void gfx_vk_command_buffer::transfer_ownership(
    gfx_bindable_image* image, gfx_queue* source, gfx_queue* destination, bool acquiring)
{
    // Acquire and release share this path and differ in which side is this buffer's own queue. A
    // null image, or one that resolves to no Vulkan image, is ignored, whereas a view aborts:
    // ownership is moved for the image, not for a view of it.
    if (!image)
        return;
    if (image->kind() == gfx_bindable_image::kind_view) {
        if (acquiring)
            GFX_ABORT("Texture views aren't supported for acquire operations");
        GFX_ABORT("Texture views aren't supported for release operations");
    }
    gfx_vk_image* vk_image = gfx_vk_resolve_image(image);
    if (!vk_image)
        return;
    // Every queue of this back end is a gfx_vk_queue; the external family travels as its own marker value.
    auto as_vk = [](gfx_queue* queue) {
        // The external queue is a marker value and not an object, so it is recognised by its
        // address before the ordinary conversion. It must never be dereferenced as a queue.
        if (reinterpret_cast<gfx_vk_queue*>(queue) == gfx_vk_external_queue)
            return gfx_vk_external_queue;
        return static_cast<gfx_vk_queue*>(queue);
    };
    gfx_vk_image_transition request;
    // Old and new layout are the same on purpose: this moves ownership between queue families and
    // leaves the layout alone. Vulkan needs a release on the source queue and a matching acquire
    // on the destination queue, so both sides have to name the same queues and layout.
    request.old_layout = vk_image->layout();
    request.new_layout = vk_image->layout();
    request.source_queue = as_vk(source);
    request.destination_queue = as_vk(destination);
    vk_image->transition(this, request, false);
}

void gfx_vk_command_buffer::acquire_ownership(gfx_queue* from) { (void)from; }

void gfx_vk_command_buffer::release_ownership(gfx_queue* to) { (void)to; }

// Makes the next submission wait until the semaphore reaches the value. Stage, semaphore and value
// go into three parallel vectors and must stay in step, since Vulkan matches them by index. As a
// wait stage, top of pipe holds back the whole buffer.
void gfx_vk_command_buffer::add_wait(gfx_timeline_semaphore* semaphore, uint64_t value)
{
    m_wait_stages.push_back(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
    m_wait_semaphores.push_back(static_cast<gfx_vk_timeline_semaphore*>(semaphore)->get_semaphore());
    m_wait_values.push_back(value);
    m_timeline_used = 1;
}

uint64_t gfx_vk_command_buffer::add_signal(gfx_timeline_semaphore* semaphore)
{
    auto* vk_semaphore = static_cast<gfx_vk_timeline_semaphore*>(semaphore);
    // The value is reserved now and returned, so the caller can make other work wait for it before
    // this buffer is submitted. Nothing signals it until the submission has executed, so a buffer
    // with a reserved signal has to be submitted or its waiters will not wake.
    const uint64_t value = vk_semaphore->reserve_value();
    m_signal_semaphores.push_back(vk_semaphore->get_semaphore());
    m_signal_values.push_back(value);
    m_timeline_used = 1;
    return value;
}

void gfx_vk_command_buffer::add_binary_wait(VkSemaphore semaphore, VkPipelineStageFlags stages)
{
    // A binary semaphore has no counter, yet a 0 is pushed for it so that the value vector keeps
    // the length of the semaphore vector. m_timeline_used is left alone, so a purely binary
    // submission carries no timeline structure. Unlike add_wait, the caller chooses the stages
    // held back.
    m_wait_stages.push_back(stages);
    m_wait_semaphores.push_back(semaphore);
    m_wait_values.push_back(0);
}

void gfx_vk_command_buffer::add_binary_signal(VkSemaphore semaphore)
{
    m_signal_semaphores.push_back(semaphore);
    m_signal_values.push_back(0);
}

void gfx_vk_command_buffer::set_event(gfx_event* event, uint32_t stage)
{
    // Called with no depth argument, so the stage mask is chosen without a caller naming the
    // attachment kind. The event is signalled once the commands recorded earlier have passed the
    // given stage.
    m_functions->vkCmdSetEvent(
        m_command_buffer, static_cast<gfx_vk_event*>(event)->get_event(), gfx_vk_pipeline_stage(stage));
}

void gfx_vk_command_buffer::reset_event(gfx_event* event, uint32_t stage)
{
    m_functions->vkCmdResetEvent(
        m_command_buffer, static_cast<gfx_vk_event*>(event)->get_event(), gfx_vk_pipeline_stage(stage));
}

// The graphics layer's events mean "when the work recorded before has finished".
void gfx_vk_command_buffer::set_event(gfx_event* event) { set_event(event, 6); }

void gfx_vk_command_buffer::reset_event(gfx_event* event) { reset_event(event, 6); }

void gfx_vk_command_buffer::push_debug_label(std::string_view label)
{
    // The label goes on the stack whether or not checkpoints exist, so pushes and pops stay
    // balanced. The marker holds the whole path and not just the new label, so a single marker
    // read back tells where in the nesting the work was.
    m_labels.emplace_back(label);
    if (m_checkpoints)
        write_marker(label_path());
}

void gfx_vk_command_buffer::pop_debug_label()
{
    GFX_ASSERT_MSG(!m_labels.empty(), "Debug label popped from an empty stack on %s", name().c_str());
    m_labels.pop_back();
    // After a pop the marker names the enclosing scope again, so that work recorded from here on
    // is not counted under the label that has ended. When the last label goes, the path is empty.
    if (m_checkpoints)
        write_marker(label_path());
}

std::string gfx_vk_command_buffer::label_path() const
{
    // Joins the stack from the outermost label inwards with a separator before each one: the
    // labels frame and shadows give ::frame::shadows. An empty stack gives an empty string.
    std::string path;
    for (const std::string& label : m_labels) {
        path += "::";
        path += label;
    }
    return path;
}

void gfx_vk_command_buffer::write_marker(std::string_view text)
{
    if (m_checkpoints)
        m_checkpoints->create_marker(text);
}

gfx_vk_depth_probe_request gfx_vk_command_buffer::take_depth_probe_request()
{
    // Hands the request over and leaves a default one behind, so the same request is not served
    // twice.
    return std::exchange(m_probe_request, gfx_vk_depth_probe_request {});
}

// The barrier batch.

bool gfx_vk_command_buffer::has_pending_barriers() const
{
    return !m_memory_barriers.empty() || !m_buffer_barriers.empty() || !m_image_barriers.empty();
}

// Adds to the batch and records nothing; the barrier takes effect when flush_barriers runs, which
// draws, dispatches and end do first. Vulkan takes one pair of stage masks for a whole call, so
// the stages of all barriers in the batch are merged, while the access masks stay with each
// barrier.
void gfx_vk_command_buffer::add_memory_barrier(VkPipelineStageFlags source_stages,
    VkPipelineStageFlags destination_stages, VkAccessFlags source_access, VkAccessFlags destination_access)
{
    VkMemoryBarrier barrier {};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = destination_access;
    m_memory_barriers.push_back(barrier);
    m_barrier_source_stages |= source_stages;
    m_barrier_destination_stages |= destination_stages;
}

void gfx_vk_command_buffer::add_buffer_barrier(
    VkPipelineStageFlags source_stages, VkPipelineStageFlags destination_stages, const VkBufferMemoryBarrier& b)
{
    m_buffer_barriers.push_back(b);
    m_barrier_source_stages |= source_stages;
    m_barrier_destination_stages |= destination_stages;
}

void gfx_vk_command_buffer::add_image_barrier(
    VkPipelineStageFlags source_stages, VkPipelineStageFlags destination_stages, const VkImageMemoryBarrier& b)
{
    m_image_barriers.push_back(b);
    m_barrier_source_stages |= source_stages;
    m_barrier_destination_stages |= destination_stages;
}

void gfx_vk_command_buffer::flush_barriers()
{
    // An empty batch records nothing, which makes the call cheap enough to stand at the head of
    // each draw and dispatch.
    if (!has_pending_barriers())
        return;
    // Every batch also orders against all earlier and all later commands: the table's stages narrow nothing the
    // renderer relies on, and a missed stage would be a hazard that no test on a CPU device shows.
    m_barrier_source_stages |= VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    m_barrier_destination_stages |= VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    m_functions->vkCmdPipelineBarrier(m_command_buffer, m_barrier_source_stages, m_barrier_destination_stages, 0,
        uint32_t(m_memory_barriers.size()), m_memory_barriers.data(), uint32_t(m_buffer_barriers.size()),
        m_buffer_barriers.data(), uint32_t(m_image_barriers.size()), m_image_barriers.data());
    // The stage masks are cleared together with the lists. Kept, the stages of this batch would be
    // merged into the next one.
    m_memory_barriers.clear();
    m_buffer_barriers.clear();
    m_image_barriers.clear();
    m_barrier_source_stages = 0;
    m_barrier_destination_stages = 0;
}

// Encoding.

void gfx_vk_command_buffer::encode_command(const void* record, size_t size)
{
    // The number is worked out from the record and its size, and the switch then picks the record
    // type. Most cases go through record_as, which checks the size against that type before a
    // field is read, so a new command needs its own case with the matching record type.
    const int tag = gfx_command_number(record, size);
    switch (tag) {
    case gfx_cmd_acquire_window:
    case gfx_cmd_present_window:
    case gfx_cmd_transition_image:
    case gfx_cmd_begin_compute_region:
    case gfx_cmd_end_compute_region:
    case gfx_cmd_declare_resources:
    case gfx_cmd_begin_render_pass:
    case gfx_cmd_end_render_pass:
    case gfx_cmd_clear_stencil:
    case gfx_cmd_clear_depth:
    case gfx_cmd_end_rendering:
    case gfx_cmd_close_pass:
    case gfx_cmd_begin_debug_label:
    case gfx_cmd_end_debug_label:
        encode_pass_command(record, size);
        return;
    case gfx_cmd_bind_vertex_input:
        encode_vertex_input(record_as<gfx_cmd_bind_vertex_input_record>(record, size));
        return;
    case gfx_cmd_bind_index_buffer: {
        const auto& indices = record_as<gfx_cmd_bind_index_buffer_record>(record, size);
        encode_index_buffer(indices.indices, indices.index_format);
        return;
    }
    case gfx_cmd_bind_vertex_and_index:
        encode_vertex_and_index(record_as<gfx_cmd_bind_vertex_and_index_record>(record, size));
        return;
    case gfx_cmd_set_draw_constants:
        encode_constant_buffer(record_as<gfx_cmd_set_draw_constants_record>(record, size).range);
        return;
    case gfx_cmd_bind_descriptor_set:
        encode_descriptor_set(record_as<gfx_cmd_bind_descriptor_set_record>(record, size).set);
        return;
    case gfx_cmd_bind_shader:
        encode_shader(record_as<gfx_cmd_bind_shader_record>(record, size).shader);
        return;
    case gfx_cmd_bind_buffer_slot: {
        const auto& slot = record_as<gfx_cmd_bind_buffer_slot_record>(record, size);
        // The slots are an array of 16 references indexed by the record's own number, so the
        // number is checked before the write. Storing the reference records nothing; prepare_draw
        // compares the slots with the per-draw set and rewrites the set when they differ.
        GFX_ASSERT_MSG(slot.slot < 16, "Buffer slot %u out of range", slot.slot);
        m_buffer_slots[slot.slot] = slot.buffer;
        return;
    }
    // Both dispatch commands share one record layout. encode_dispatch looks at the type inside the
    // record to tell group counts from thread counts, and the indirect draws below are told apart
    // in the same way.
    case gfx_cmd_dispatch:
    case gfx_cmd_dispatch_threads:
        encode_dispatch(record_as<gfx_cmd_dispatch_record>(record, size));
        return;
    case gfx_cmd_draw:
        encode_draw(record_as<gfx_cmd_draw_record>(record, size));
        return;
    case gfx_cmd_draw_indexed:
        encode_draw_indexed(record_as<gfx_cmd_draw_indexed_record>(record, size));
        return;
    case gfx_cmd_draw_indirect:
    case gfx_cmd_draw_indexed_indirect:
        encode_draw_indirect(record_as<gfx_cmd_draw_indirect_record>(record, size));
        return;
    default:
        // Reached after the cases above have taken their numbers, so a number in this range that
        // has a case of its own never gets here. encode_state in turn ignores numbers it does not
        // know.
        if (tag >= gfx_cmd_culling && tag <= gfx_cmd_color_mask)
            encode_state(uint8_t(tag), record, size);
        // Unassigned numbers (33, 34, 41, 42, 47 and above) and empty records are ignored.
        return;
    }
}

void gfx_vk_command_buffer::encode_state(uint8_t tag, const void* record, size_t size)
{
    // Works on a copy of the pipeline description; set_field writes it back only when the field
    // really changed. The common rule in the cases below is to compare first and set a dirty flag
    // afterwards, so repeated state costs neither a pipeline lookup nor a recorded command.
    gfx_graphics_pipeline_desc desc = pipeline_desc();
    // Stores a field of the pipeline word; false when it already held the value.
    auto set_field = [&desc, this](gfx_pipeline_state_field field, uint32_t value) {
        const uint32_t state = gfx_pipeline_state_set(desc.state, field, value);
        if (state == desc.state)
            return false;
        desc.state = state;
        set_pipeline_desc(desc);
        return true;
    };
    // Decides where depth and stencil modes live. With extended dynamic state they are recorded as
    // commands and the pipeline stays; without it they are baked into the pipeline, so a change
    // has to force a new lookup.
    const bool dynamic = m_extended_dynamic_state != 0;

    switch (tag) {
    case gfx_cmd_culling: {
        const bool on = record_as<gfx_cmd_byte_record>(record, size).value != 0;
        if (on != culling_enabled()) {
            // The three switches are stored together, in the order blending, culling, scissor, so
            // the two unchanged ones are passed back as they are. All are plain booleans, and
            // swapping two would compile without a warning.
            set_switches(blending_enabled(), on, scissor_enabled());
            m_pipeline_dirty = 1;
        }
        return;
    }
    case gfx_cmd_blending: {
        const bool on = record_as<gfx_cmd_byte_record>(record, size).value != 0;
        if (on != blending_enabled()) {
            set_switches(on, culling_enabled(), scissor_enabled());
            m_pipeline_dirty = 1;
        }
        return;
    }
    case gfx_cmd_scissor_test: {
        const bool on = record_as<gfx_cmd_byte_record>(record, size).value != 0;
        if (on != scissor_enabled()) {
            set_switches(blending_enabled(), culling_enabled(), on);
            // The scissor test is not part of the pipeline. Switching it off is done by recording
            // a scissor as large as the viewport, so the viewport flag is enough and
            // apply_viewports does the rest.
            m_viewport_dirty = 1;
        }
        return;
    }
    case gfx_cmd_cull_face:
        if (set_field(gfx_state_cull_face, record_as<gfx_cmd_word_record>(record, size).value))
            m_pipeline_dirty = 1;
        return;
    case gfx_cmd_alpha_to_coverage:
        if (set_field(gfx_state_alpha_mask, record_as<gfx_cmd_word_record>(record, size).value))
            m_pipeline_dirty = 1;
        return;
    case gfx_cmd_blend_mode:
        if (set_field(gfx_state_blend_mode, record_as<gfx_cmd_word_record>(record, size).value))
            m_pipeline_dirty = 1;
        return;
    case gfx_cmd_polygon_mode:
        if (set_field(gfx_state_polygon_mode, record_as<gfx_cmd_word_record>(record, size).value))
            m_pipeline_dirty = 1;
        return;
    case gfx_cmd_color_mask:
        if (set_field(gfx_state_color_mask, record_as<gfx_cmd_word_record>(record, size).value))
            m_pipeline_dirty = 1;
        return;
    case gfx_cmd_depth_mode:
        if (set_field(gfx_state_depth_mode, record_as<gfx_cmd_word_record>(record, size).value)) {
            m_depth_state_dirty = 1;
            if (!dynamic)
                m_pipeline_dirty = 1;
        }
        return;
    case gfx_cmd_stencil: {
        const auto& stencil = record_as<gfx_cmd_stencil_record>(record, size);
        // A changed mode also marks the reference and masks dirty. apply_dynamic_state clears that
        // flag without recording anything while the mode is 0, so values set during that time are
        // not yet in the command buffer when stencil is switched on again.
        if (set_field(gfx_state_stencil_op, stencil.stencil_op)) {
            if (!dynamic)
                m_pipeline_dirty = 1;
            m_stencil_values_dirty = 1;
            m_stencil_state_dirty = 1;
        }
        if (stencil_value(0) != int32_t(stencil.values[0]) || stencil_value(1) != int32_t(stencil.values[1])) {
            set_stencil_value(0, int32_t(stencil.values[0]));
            set_stencil_value(1, int32_t(stencil.values[1]));
            m_stencil_values_dirty = 1;
        }
        return;
    }
    // Slot 2 is the write mask, which comes in a record of its own; slots 0 and 1, the reference
    // and the compare mask, come with the stencil mode. All three are recorded together by
    // apply_dynamic_state.
    case gfx_cmd_stencil_third: {
        const uint32_t write_mask = record_as<gfx_cmd_word_record>(record, size).value;
        if (stencil_value(2) != int32_t(write_mask)) {
            set_stencil_value(2, int32_t(write_mask));
            m_stencil_values_dirty = 1;
        }
        return;
    }
    case gfx_cmd_depth_bias: {
        const auto& bias = record_as<gfx_cmd_depth_bias_record>(record, size);
        // A NaN never compares equal, so it always counts as a change.
        if (bias.constant_factor == depth_bias_constant() && bias.slope_factor == depth_bias_slope())
            return;
        // Depth bias is recorded at once and not left for prepare_draw. The state is stored as
        // well, because rerecord_bindings has to repeat it after a restore. The 0.0f between the
        // two factors is Vulkan's bias clamp, which turns clamping off.
        set_depth_bias_state(bias.constant_factor, bias.slope_factor);
        m_functions->vkCmdSetDepthBias(m_command_buffer, bias.constant_factor, 0.0f, bias.slope_factor);
        return;
    }
    case gfx_cmd_blend_constants:
        // Recorded directly, with no comparison and no stored copy, so repeated values are
        // recorded again.
        m_functions->vkCmdSetBlendConstants(
            m_command_buffer, record_as<gfx_cmd_blend_constants_record>(record, size).constants);
        return;
    case gfx_cmd_set_viewport: {
        const gfx_viewport& viewport = record_as<gfx_cmd_set_viewport_record>(record, size).viewport;
        // A list of one equal viewport means nothing changed. The size is tested first, both to
        // avoid reading an empty list and because going from several viewports to one is a change
        // even when the first stays the same.
        if (viewports().size() == 1 && same_viewport(viewports()[0], viewport))
            return;
        set_viewports_state(gfx_viewport_list(1, viewport));
        m_viewport_dirty = 1;
        return;
    }
    case gfx_cmd_set_viewports: {
        const auto& list = record_as<gfx_cmd_set_viewports_record>(record, size);
        // The count comes from the record and is capped at 4 before it is used as the end of the
        // copied range, so a larger count cannot make the copy run past four entries.
        const uint32_t count = std::min<uint32_t>(list.count, 4);
        gfx_viewport_list viewport_list(list.viewports, list.viewports + count);
        const gfx_viewport_list& current = viewports();
        if (current.size() == viewport_list.size()
            && std::equal(current.begin(), current.end(), viewport_list.begin(), same_viewport))
            return;
        set_viewports_state(viewport_list);
        m_viewport_dirty = 1;
        return;
    }
    case gfx_cmd_set_scissor: {
        gfx_rect2d rect = record_as<gfx_cmd_set_scissor_record>(record, size).rect;
        rect.x = std::max(rect.x, 0);
        rect.y = std::max(rect.y, 0);
        const gfx_scissor_list& current = scissors();
        if (current.size() == 1 && current[0].x == rect.x && current[0].y == rect.y && current[0].width == rect.width
            && current[0].height == rect.height)
            return;
        set_scissors_state(gfx_scissor_list(1, rect));
        // With the test off the rectangle is stored but has no effect on what apply_viewports
        // records. Nothing is lost, because switching the test on later sets the same flag.
        if (scissor_enabled())
            m_viewport_dirty = 1;
        return;
    }
    default:
        return;
    }
}

void gfx_vk_command_buffer::encode_vertex_input(const gfx_cmd_bind_vertex_input_record& record)
{
    // A different vertex layout may need another primitive set of the shader, so the index goes
    // back to -1 and the next prepare_draw searches again. The buffer below is independent of
    // this: it is bound even when the layout stays the same.
    if (!(record.layout == vertex_layout())) {
        set_vertex_layout_state(record.layout);
        set_pipeline_set_index(-1);
        m_pipeline_dirty = 1;
    }
    m_vertex_buffer = record.vertices;
    if (record.vertices.buffer != ~uint64_t(0) && record.vertices.size > 0) {
        const VkBuffer buffer = buffer_handle(record.vertices.buffer);
        const VkDeviceSize offset = record.vertices.offset;
        m_functions->vkCmdBindVertexBuffers(m_command_buffer, 0, 1, &buffer, &offset);
    }
}

void gfx_vk_command_buffer::encode_vertex_and_index(const gfx_cmd_bind_vertex_and_index_record& record)
{
    if (!(record.layout == vertex_layout())) {
        set_vertex_layout_state(record.layout);
        set_pipeline_set_index(-1);
        m_pipeline_dirty = 1;
    }
    m_vertex_buffer = record.vertices;
    // The empty reference names no buffer: binding its all-ones word would hand the driver a handle that does not
    // exist, so it is skipped here as in command 2.
    if (record.vertices.buffer != ~uint64_t(0)) {
        const VkBuffer buffer = buffer_handle(record.vertices.buffer);
        const VkDeviceSize offset = record.vertices.offset;
        m_functions->vkCmdBindVertexBuffers(m_command_buffer, 0, 1, &buffer, &offset);
    }
    encode_index_buffer(record.indices, record.index_format);
}

void gfx_vk_command_buffer::encode_index_buffer(const gfx_memory_ref& indices, uint32_t index_format)
{
    const bool sixteen = index_format == gfx_index_16;
    // Any format other than the 16-bit one counts as 32-bit. The stored type is normalised in the
    // same way, so that the comparison below sees two equal types as equal.
    const uint32_t type = sixteen ? gfx_index_16 : gfx_index_32;
    // Index data sub-allocated from one large buffer shares one binding; only the bias changes. The empty
    // reference names no buffer and is not bound.
    if (indices.buffer != ~uint64_t(0) && (indices.buffer != m_index_buffer.buffer || type != m_index_type)) {
        m_functions->vkCmdBindIndexBuffer(
            m_command_buffer, buffer_handle(indices.buffer), 0, sixteen ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    }
    // The reference is stored even when the bind was skipped, because the offset may differ within
    // the same buffer. The bias then moves the draw to the right place: 16-bit indices at byte 600
    // start at index 300 of the shared buffer.
    m_index_buffer = indices;
    m_index_type = type;
    m_first_index_bias = uint32_t(indices.offset / (sixteen ? 2 : 4));
}

void gfx_vk_command_buffer::encode_constant_buffer(const gfx_memory_ref& range)
{
    // The same range leaves the descriptors untouched. Otherwise the wrapper is rebuilt around the
    // new range and the descriptor state is marked, but nothing is recorded until the next draw or
    // dispatch.
    if (same_ref(range, m_constant_buffer_ref))
        return;
    m_constant_buffer_ref = range;
    m_constant_buffer = gfx_buffer_wrapper(range, gfx_buffer_usage_constant);
    m_descriptor_state_dirty = 1;
}

void gfx_vk_command_buffer::encode_descriptor_set(gfx_descriptor_set* set)
{
    // Puts a set into one of four places, chosen by the set's own index; the mask keeps the index
    // inside the arrays. Only the pointer is stored and its contents are read when the next draw
    // or dispatch binds, so the set has to stay alive until then. A null set, or one without a
    // native part, leaves the current binding in place.
    const auto* binding = set ? static_cast<const gfx_vk_descriptor_set_binding*>(set->m_native) : nullptr;
    if (m_descriptor_buffers) {
        if (!binding)
            return;
        // Here the set is marked again even when it is the one already bound. The classic path
        // below skips an identical pointer, because the binder there compares versions and notices
        // new contents by itself.
        const uint32_t index = binding->set_index & 3;
        m_bound_sets[index] = binding;
        m_recorded_versions[index] = ~0u;
        m_descriptor_state_dirty = 1;
        return;
    }
    if (!binding)
        return;
    const uint32_t index = binding->set_index & 3;
    if (m_bound_sets[index] != binding) {
        m_bound_sets[index] = binding;
        m_recorded_versions[index] = ~0u;
        m_descriptor_state_dirty = 1;
    }
}

void gfx_vk_command_buffer::encode_shader(gfx_shader* shader)
{
    if (!shader)
        gfx_assert_msg_failed("command.shader", __FILE__, __LINE__, "null shader was bound");
    // Binding the same shader again keeps the primitive set, the templates and the bound pipeline.
    // Everything below belongs to one shader and is renewed together.
    if (shader == this->shader())
        return;
    set_shader_state(shader);
    const gfx_vk_shader_binding* binding = shader_binding();
    m_global_set_index = binding ? binding->global_set_index() : -1;
    m_descriptor_set_count = binding ? binding->descriptor_set_count() : 0;
    // When push descriptors are available and the shader has a global set, the loops that bind
    // regular sets start at 1 and leave set 0 out. Otherwise they start at 0.
    m_first_regular_set = (m_push_descriptors && m_global_set_index != -1) ? 1 : 0;
    // The templates describe the previous shader's sets. They are cleared now and filled by
    // copy_set_templates once prepare_draw or encode_dispatch knows the primitive set; until then
    // a null template reads as a set the layout does not use.
    std::fill(std::begin(m_set_templates), std::end(m_set_templates), nullptr);
    set_pipeline_set_index(-1);
    m_pipeline_dirty = 1;
}

gfx_vk_shader_binding* gfx_vk_command_buffer::shader_binding() const
{
    // Gives null both when no shader is bound and when the shader is of another kind, so callers
    // have to test the result before they use it.
    return dynamic_cast<gfx_vk_shader_binding*>(shader());
}

// prepare_draw and what it records.

int32_t gfx_vk_command_buffer::find_primitive_set(gfx_vk_shader_binding& binding) const
{
    // Looks for the variant of the shader that reads exactly the bound vertex components. Failing
    // that, it takes one that reads no vertex input at all, as such a shader works with any
    // layout. With inputs 0, 5 and 7, wanting 7 gives index 2 and wanting 9 gives index 0. If
    // neither exists, both sides are logged and -1 returned, on which prepare_draw aborts.
    const uint32_t wanted = vertex_layout().components;
    const uint32_t count = binding.primitive_set_count();
    int32_t without_input = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t input = binding.primitive_set_vertex_input(i);
        if (input == wanted)
            return int32_t(i);
        if (input == 0)
            without_input = int32_t(i);
    }
    if (without_input != -1)
        return without_input;
    debug_log_printf(0, "GFX", "Shader for module %s failed to find layout %s\n", binding.module_name().c_str(),
        gfx_vertex_components_name(wanted).c_str());
    for (uint32_t i = 0; i < count; ++i)
        debug_log_printf(
            1, "GFX", "   I do have: %s\n", gfx_vertex_components_name(binding.primitive_set_vertex_input(i)).c_str());
    return -1;
}

void gfx_vk_command_buffer::copy_set_templates(gfx_vk_shader_binding& binding, int32_t primitive_set)
{
    for (uint32_t i = 0; i < 4; ++i)
        m_set_templates[i] = binding.set_template(primitive_set, i);
    // The shader may declare a global set that this variant does not use. The flag is true only if
    // the variant has a template for it, and prepare_draw asks for the global set to be written on
    // that condition.
    m_global_set_in_layout = (m_global_set_index != -1 && m_set_templates[m_global_set_index & 3] != nullptr) ? 1 : 0;
}

void gfx_vk_command_buffer::bind_layout(VkPipelineLayout layout)
{
    // Vulkan keeps bound sets only across compatible layouts. Compatibility is not examined here:
    // any change of layout counts as losing them all, which costs a few extra binds but never
    // leaves a draw with disturbed sets.
    if (layout == m_bound_layout)
        return;
    forget_bound_descriptor_sets();
    m_bound_layout = layout;
    set_pipeline_layout(reinterpret_cast<const void*>(layout));
}

void gfx_vk_command_buffer::prepare_draw(uint32_t primitive, gfx_vk_draw_checkpoint* checkpoint)
{
    // Barriers come first because they must stand before the draw they protect. The order after
    // that matters as well: the primitive set gives the layout and templates, the pipeline follows
    // from the set, and descriptors are bound last since a new layout or pipeline makes the
    // recorded ones count as lost.
    flush_barriers();

    gfx_graphics_pipeline_desc desc = pipeline_desc();
    // The field holds three bits, so the argument is masked before the comparison. The topology is
    // part of the pipeline key and, with extended dynamic state, also a recorded command, hence
    // both flags.
    if (gfx_pipeline_state_get(desc.state, gfx_state_primitive_type) != (primitive & 7u)) {
        desc.state = gfx_pipeline_state_set(desc.state, gfx_state_primitive_type, primitive);
        set_pipeline_desc(desc);
        m_topology_dirty = 1;
        m_pipeline_dirty = 1;
    }

    gfx_vk_shader_binding* binding = shader_binding();
    // Runs after a new shader, a new vertex layout or a restore. Going on without a matching
    // variant is impossible, because the templates, the layout and the pipeline below all come
    // from it.
    if (pipeline_set_index() == -1) {
        const int32_t found = binding ? find_primitive_set(*binding) : -1;
        if (found == -1) {
            if (binding)
                binding->report_failure(this);
            GFX_ABORT("Unsupported vertex format for shader");
        }
        set_pipeline_set_index(found);
        copy_set_templates(*binding, found);
        bind_layout(binding->pipeline_layout(found));
        m_pipeline_dirty = 1;
    }

    if (m_pipeline_dirty || m_bound_pipeline == VK_NULL_HANDLE) {
        gfx_graphics_pipeline_desc key = pipeline_desc();
        // Blend mode and cull face mean nothing while their switch is off. Blanking them in the
        // key lets states that differ only there share one pipeline. This is done on a local copy,
        // so the chosen modes are still in pipeline_desc when the switch goes on again.
        if (!blending_enabled())
            key.state &= ~field_mask(gfx_state_blend_mode);
        if (!culling_enabled())
            key.state &= ~field_mask(gfx_state_cull_face);
        key.vertex_components = vertex_layout().components;
        const VkPipeline pipeline = binding->find_pipeline(pipeline_set_index(), key, pipeline_info());
        if (pipeline == VK_NULL_HANDLE) {
            binding->report_failure(this);
            GFX_ABORT("Pipeline must not be nullptr");
        }
        // The lookup may well return the pipeline that is already bound, for instance after a
        // state was changed and changed back. Then the bind is skipped and the descriptor sets
        // stay valid.
        if (pipeline != m_bound_pipeline) {
            m_functions->vkCmdBindPipeline(m_command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            m_bound_pipeline = pipeline;
            forget_bound_descriptor_sets();
        }
        m_pipeline_dirty = 0;
    }

    // The global set, written per draw by the descriptor writers (they also rebuild the 2D transform block).
    // Without a writer the calling thread's 2D state still rebuilds its transform block for this draw.
    const auto global_record = m_global_set_in_layout ? services() : nullptr;
    if (global_record && global_record->write_global_set)
        global_record->write_global_set(*this, m_top_left_origin != 0);
    else
        (void)gfx_2d_transform_constants(m_top_left_origin != 0);

    // The per-draw set, written from the buffer slots.
    if (binding->category() != 0) {
        // The set is refilled only when the buffer slots differ from what it holds, but it is
        // handed to bind_descriptor_set for each such draw. Both have to happen before
        // bind_descriptors, which reads the bound sets and records them.
        const int32_t set_index = binding->per_draw_set_index();
        GFX_ASSERT_MSG(set_index >= 0 && set_index < 4 && m_set_templates[set_index] != nullptr,
            "Shader of module %s has no per-draw set", binding->module_name().c_str());
        gfx_descriptor_set_update_template* update = m_set_templates[set_index];
        if (!update->matches(*m_per_draw_set, m_buffer_slots))
            update->update(*m_per_draw_set, m_buffer_slots);
        bind_descriptor_set(m_per_draw_set.get());
    }

    bind_descriptors(VK_PIPELINE_BIND_POINT_GRAPHICS);
    if (m_viewport_dirty)
        apply_viewports();
    apply_dynamic_state();

    // Filled in after everything has been bound, so it shows the state the draw really uses. A
    // descriptor set is noted only if a version was recorded for it; the other entries keep their
    // defaults.
    if (checkpoint) {
        checkpoint->shader = shader();
        checkpoint->pipeline_layout = reinterpret_cast<const void*>(m_bound_layout);
        checkpoint->vertex_buffer = m_vertex_buffer;
        checkpoint->index_buffer = m_index_buffer;
        checkpoint->primitive_set = pipeline_set_index();
        checkpoint->pipeline = pipeline_desc();
        checkpoint->descriptors.global_set_index = m_global_set_index;
        for (uint32_t i = 0; i < 4; ++i) {
            if (m_recorded_versions[i] != ~0u)
                checkpoint->descriptors.sets[i].record = m_bound_sets[i];
        }
    }
}

void gfx_vk_command_buffer::apply_dynamic_state()
{
    const uint32_t state = pipeline_desc().state;
    const uint32_t stencil_mode = gfx_pipeline_state_get(state, gfx_state_stencil_op);
    // These commands exist only with extended dynamic state. Without it the three flags simply
    // stay set, because topology, depth and stencil modes then come from the pipeline that
    // prepare_draw has already chosen.
    if (m_extended_dynamic_state) {
        if (m_topology_dirty) {
            m_functions->vkCmdSetPrimitiveTopologyEXT(
                m_command_buffer, topology_of(gfx_pipeline_state_get(state, gfx_state_primitive_type)));
            m_topology_dirty = 0;
        }
        if (m_depth_state_dirty) {
            // Mode 0 switches the depth test off, and writing needs mode 2 together with a depth
            // attachment that is not read-only. Since m_read_only_depth feeds into the result,
            // code that changes it also has to set m_depth_state_dirty, or the old write setting
            // stays in force.
            const uint32_t depth_mode = gfx_pipeline_state_get(state, gfx_state_depth_mode);
            m_functions->vkCmdSetDepthTestEnableEXT(m_command_buffer, depth_mode != 0 ? VK_TRUE : VK_FALSE);
            m_functions->vkCmdSetDepthWriteEnableEXT(
                m_command_buffer, (depth_mode == 2 && !m_read_only_depth) ? VK_TRUE : VK_FALSE);
            m_depth_state_dirty = 0;
        }
        if (m_stencil_state_dirty) {
            m_functions->vkCmdSetStencilTestEnableEXT(m_command_buffer, stencil_mode != 0 ? VK_TRUE : VK_FALSE);
            const gfx_vk_stencil_faces ops = gfx_vk_expand_stencil_mode(stencil_mode);
            // One call covers both faces when their operations agree; otherwise each face is set
            // by itself. With mode 0 the test is off, but the operations are recorded all the
            // same.
            if (stencil_mode == 0 || ops.same_faces) {
                m_functions->vkCmdSetStencilOpEXT(m_command_buffer, VK_STENCIL_FACE_FRONT_AND_BACK, ops.front.failOp,
                    ops.front.passOp, ops.front.depthFailOp, ops.front.compareOp);
            } else {
                m_functions->vkCmdSetStencilOpEXT(m_command_buffer, VK_STENCIL_FACE_FRONT_BIT, ops.front.failOp,
                    ops.front.passOp, ops.front.depthFailOp, ops.front.compareOp);
                m_functions->vkCmdSetStencilOpEXT(m_command_buffer, VK_STENCIL_FACE_BACK_BIT, ops.back.failOp,
                    ops.back.passOp, ops.back.depthFailOp, ops.back.compareOp);
            }
            m_stencil_state_dirty = 0;
        }
    }
    if (m_stencil_values_dirty) {
        // Reference and masks are not needed while stencil is off, so they are not recorded, yet
        // the flag is cleared. That is why encode_state sets it again whenever the stencil mode
        // changes.
        if (stencil_mode != 0) {
            m_functions->vkCmdSetStencilReference(
                m_command_buffer, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(stencil_value(0)));
            m_functions->vkCmdSetStencilCompareMask(
                m_command_buffer, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(stencil_value(1)));
            m_functions->vkCmdSetStencilWriteMask(
                m_command_buffer, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(stencil_value(2)));
        }
        m_stencil_values_dirty = 0;
    }
}

void gfx_vk_command_buffer::bind_descriptors(VkPipelineBindPoint bind_point)
{
    if (m_descriptor_buffers)
        bind_descriptor_buffers(bind_point);
    else
        bind_descriptor_sets_classic(bind_point);
}

void gfx_vk_command_buffer::bind_descriptor_sets_classic(VkPipelineBindPoint bind_point)
{
    // Binds changed sets in as few calls as it can, by widening a range from the first changed set
    // to the last. If sets 1 and 3 changed, set 2 did not and none has dynamic offsets, one call
    // covers sets 1 to 3 and binds set 2 again with the same handle.
    const uint32_t end = uint32_t(std::min<uint64_t>(m_descriptor_set_count, 4));
    VkDescriptorSet sets[4] = {};
    int32_t first = -1;
    int32_t last = -1;
    const uint32_t* offsets = nullptr;
    uint32_t offset_count = 0;

    auto record_range = [&]() {
        if (first == -1)
            return;
        m_functions->vkCmdBindDescriptorSets(m_command_buffer, bind_point, m_bound_layout, uint32_t(first),
            uint32_t(last - first + 1), sets + first, offset_count, offsets);
        gfx_vk_count_descriptor_set_bind();
        first = -1;
        last = -1;
        offsets = nullptr;
        offset_count = 0;
    };

    for (uint32_t index = m_first_regular_set; index < end; ++index) {
        const gfx_vk_descriptor_set_binding* bound = m_bound_sets[index];
        if (!m_set_templates[index] || !bound) {
            // A set the layout does not use still needs a valid set where a range passes over it.
            sets[index] = m_empty_descriptor_set;
            m_recorded_versions[index] = ~0u;
            continue;
        }
        // Stored before the version check, because an unchanged set may still lie inside the range
        // and needs its real handle there.
        sets[index] = bound->set;
        if (bound->version == m_recorded_versions[index])
            continue;
        m_recorded_versions[index] = bound->version;
        if (bound->dynamic_offset_count != 0) {
            // A range carries one set's dynamic offsets: a second set with offsets starts a range of its own.
            if (offset_count != 0)
                record_range();
            offsets = bound->dynamic_offsets;
            offset_count = bound->dynamic_offset_count;
        }
        if (first == -1)
            first = int32_t(index);
        last = int32_t(index);
    }
    record_range();
    m_descriptor_state_dirty = 0;
}

void gfx_vk_command_buffer::bind_descriptor_buffers(VkPipelineBindPoint bind_point)
{
    // First gathers the distinct buffers behind the bound sets and binds them if the list changed,
    // then sets the offset of each set within its buffer. The offsets come second because they
    // refer to buffers by their position in the bound list.
    const uint32_t end = uint32_t(std::min<uint64_t>(m_descriptor_set_count, 4));
    VkDescriptorBufferBindingInfoEXT infos[4] = {};
    uint32_t info_count = 0;
    uint32_t buffer_index[4] = { ~0u, ~0u, ~0u, ~0u };
    for (uint32_t index = 0; index < 4; ++index) {
        const gfx_vk_descriptor_set_binding* bound = m_bound_sets[index];
        if (!bound)
            continue;
        // Sets that live in the same buffer share one binding. With sets 0 and 2 at address A and
        // set 1 at address B, the list becomes A, B and the indices 0, 1, 0, while an empty place
        // keeps all ones.
        uint32_t found = 0;
        while (found < info_count && infos[found].address != bound->descriptor_buffer_address)
            ++found;
        if (found == info_count) {
            infos[found] = m_descriptor_buffer_bindings[0];
            infos[found].address = bound->descriptor_buffer_address;
            ++info_count;
        }
        buffer_index[index] = found;
    }
    // Order counts as well as membership, since the offsets refer to positions. The size is
    // compared first, and the loop stops at the first address that differs. An empty list is never
    // bound, as there is nothing to pass.
    bool changed = info_count != m_descriptor_buffer_binding_count;
    for (uint32_t i = 0; i < info_count && !changed; ++i)
        changed = infos[i].address != m_descriptor_buffer_bindings[i].address;
    const bool rebound = changed && info_count != 0;
    if (rebound) {
        m_functions->vkCmdBindDescriptorBuffersEXT(m_command_buffer, info_count, infos);
        std::copy(infos, infos + info_count, m_descriptor_buffer_bindings);
        m_descriptor_buffer_binding_count = info_count;
    }
    // Binding buffers drops the offsets set for them, and a set whose buffer moved to another binding index needs
    // its offset set again even where the offset itself is the same.
    for (uint32_t index = 0; index < 4; ++index) {
        if (rebound || buffer_index[index] != m_descriptor_buffer_index[index])
            m_descriptor_buffer_dirty[index] = 1;
    }
    std::copy(std::begin(buffer_index), std::end(buffer_index), m_descriptor_buffer_index);

    // Offsets are set for runs of consecutive sets. Unlike the classic ranges, a run does not
    // reach over an unchanged set: if sets 0, 1 and 3 need their offsets, the first call covers 0
    // and 1 and a second one covers 3.
    int32_t first = -1;
    uint32_t run_indices[4] = {};
    VkDeviceSize run_offsets[4] = {};
    uint32_t run_count = 0;
    auto record_run = [&]() {
        if (run_count != 0) {
            m_functions->vkCmdSetDescriptorBufferOffsetsEXT(
                m_command_buffer, bind_point, m_bound_layout, uint32_t(first), run_count, run_indices, run_offsets);
            gfx_vk_count_descriptor_buffer_bind();
        }
        first = -1;
        run_count = 0;
    };
    for (uint32_t index = m_first_regular_set; index < end; ++index) {
        const gfx_vk_descriptor_set_binding* bound = m_bound_sets[index];
        if (!m_set_templates[index] || !bound) {
            record_run();
            continue;
        }
        // An equal offset is not enough to skip the set: the dirty flag says that the command
        // buffer has lost it, or that its buffer now sits at another binding index.
        if (bound->descriptor_buffer_offset == m_descriptor_buffer_offsets[index] && !m_descriptor_buffer_dirty[index])
            continue;
        m_descriptor_buffer_offsets[index] = bound->descriptor_buffer_offset;
        m_descriptor_buffer_dirty[index] = 0;
        if (first == -1)
            first = int32_t(index);
        else if (uint32_t(first) + run_count != index)
            record_run(), first = int32_t(index);
        // Index and offset are stored by position in the run and not by set number, because the
        // call takes the first set and reads both arrays from their start.
        run_indices[run_count] = buffer_index[index];
        run_offsets[run_count] = bound->descriptor_buffer_offset;
        ++run_count;
    }
    record_run();
    m_descriptor_state_dirty = 0;
}

void gfx_vk_command_buffer::apply_viewports()
{
    const gfx_viewport_list& list = viewports();
    // Without viewports there is nothing to record, and the command buffer keeps what was set
    // before. The flag can be cleared because setting a list raises it again.
    if (list.empty()) {
        m_viewport_dirty = 0;
        return;
    }
    boost::container::small_vector<VkViewport, 8> vk_viewports;
    boost::container::small_vector<VkRect2D, 8> vk_scissors;
    const gfx_scissor_list& scissor_list = scissors();
    const bool top_left = m_top_left_origin != 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const gfx_viewport& viewport = list[i];
        vk_viewports.push_back(gfx_vk_flip_viewport(viewport));
        // Vulkan has no switch for the scissor test, so a disabled test is expressed as a scissor
        // that covers the whole viewport.
        if (!scissor_enabled() || scissor_list.empty()) {
            vk_scissors.push_back(clamp_scissor(viewport.x, viewport.y, viewport.width, viewport.height));
        } else {
            // Vulkan wants as many scissors as viewports; a shorter list repeats its last rectangle.
            const gfx_rect2d& scissor = scissor_list[std::min(i, scissor_list.size() - 1)];
            vk_scissors.push_back(gfx_vk_flip_scissor(scissor, viewport, top_left));
        }
    }
    // Where the device supports viewport arrays, a single viewport is recorded twice, so that a
    // shader which picks viewport 1 finds the same area as viewport 0.
    if (vk_viewports.size() == 1 && m_routes_viewports) {
        vk_viewports.push_back(vk_viewports[0]);
        vk_scissors.push_back(vk_scissors[0]);
    }
    m_functions->vkCmdSetViewport(m_command_buffer, 0, uint32_t(vk_viewports.size()), vk_viewports.data());
    m_functions->vkCmdSetScissor(m_command_buffer, 0, uint32_t(vk_scissors.size()), vk_scissors.data());
    m_viewport_dirty = 0;
}

// Draws and dispatches.

uint32_t gfx_vk_command_buffer::view_count() const
{
    // The number of views a direct draw has to cover: the larger of what the draw state service
    // reports and the number of viewports, and at least 1. Direct draws multiply their instance
    // count by it, so 10 instances with 2 viewports are drawn as 20.
    uint32_t views = 1;
    const auto draw_state = UTL_services<gfx_draw_state_services>::get();
    if (draw_state->view_count)
        views = std::max<uint32_t>(views, draw_state->view_count());
    return std::max<uint32_t>(views, uint32_t(std::max<size_t>(viewports().size(), 1)));
}

gfx_vk_draw_checkpoint* gfx_vk_command_buffer::draw_checkpoint(uint32_t kind)
{
    // Returns null unless detailed checkpoints are on, and callers pass that null on to
    // prepare_draw. The record is created through m_checkpoints, so callers fill it in and do not
    // delete it.
    if (!m_checkpoints || m_checkpoint_level < 1)
        return nullptr;
    gfx_vk_draw_checkpoint* checkpoint = m_checkpoints->create<gfx_vk_draw_checkpoint>();
    checkpoint->draw_kind = kind;
    return checkpoint;
}

void gfx_vk_command_buffer::bind_shared_index_buffer(uint64_t buffer, uint64_t offset)
{
    // Shared index buffers hold 32-bit indices and are bound at offset 0, with the place inside
    // the buffer carried by the bias, here offset / 4. The tracked index state is updated too, so
    // that later binds compare against what is really bound.
    if (buffer != m_index_buffer.buffer || m_index_type != gfx_index_32)
        m_functions->vkCmdBindIndexBuffer(m_command_buffer, buffer_handle(buffer), 0, VK_INDEX_TYPE_UINT32);
    m_index_buffer = gfx_memory_ref {};
    m_index_buffer.buffer = buffer;
    m_index_buffer.offset = offset;
    m_index_type = gfx_index_32;
    m_first_index_bias = uint32_t(offset / 4);
}

void gfx_vk_command_buffer::encode_draw(const gfx_cmd_draw_record& record)
{
    // Vulkan has no quads, and fans take the same route: both are drawn as indexed triangles with
    // a generated index pattern. A record with 8 quad vertices asks for the shared buffer of 8 / 4
    // = 2 quads, and a fan of 6 vertices for 6 - 2 = 4 triangles.
    if (record.primitive == gfx_primitive_quads || record.primitive == gfx_primitive_triangle_fan) {
        const bool quads = record.primitive == gfx_primitive_quads;
        const uint32_t index_count
            = quads ? gfx_quad_index_count(record.vertex_count) : gfx_fan_index_count(record.vertex_count);
        if (index_count == 0)
            return;
        gfx_object_handle<gfx_buffer_static> shared = quads
            ? m_vk_device->get_legacy_quads_index_buffer(record.vertex_count / 4)
            : m_vk_device->get_legacy_fan_index_buffer(record.vertex_count - 2);
        // Drawing nothing here would pass for drawn; a device without the shared buffers cannot draw the shape.
        GFX_ASSERT_MSG(shared, "No shared index buffer for %s", quads ? "quads" : "triangle fans");
        const gfx_memory_ref ref = shared->get_memory_ref();
        if (ref.buffer == ~uint64_t(0)) {
            // The shared buffer has no storage yet (made on first use, or again when it grew; its upload lands
            // later): this draw takes the same indices from the recording thread's streaming memory instead of
            // binding a buffer that does not exist.
            gfx_index_buffer_streaming indices(
                static_cast<gfx_buffer_factory*>(m_vk_device), gfx_buffer_usage_index | gfx_buffer_usage_storage);
            uint8_t* host = indices.map(index_count);
            GFX_ASSERT_MSG(host, "No streaming memory for %u %s indices", index_count, quads ? "quad" : "fan");
            const std::vector<uint32_t> pattern
                = quads ? gfx_legacy_quad_indices(index_count) : gfx_legacy_fan_indices(index_count);
            std::memcpy(host, pattern.data(), pattern.size() * sizeof(uint32_t));
            // The memory reference is taken after the data has been copied and unmapped.
            // encode_index_buffer then treats it like any other index data, including the bias
            // that comes from its offset.
            indices.unmap();
            encode_index_buffer(indices.get_memory_ref(), gfx_index_32);
        } else {
            bind_shared_index_buffer(ref.buffer, ref.offset);
        }
        // The generated indices count from 0, so the record's first vertex becomes the vertex
        // offset added to each of them. The index buffer bound for this replaces the caller's, so
        // a later indexed draw has to bind its own again. The checkpoint is made by
        // encode_draw_indexed and therefore shows an indexed draw.
        gfx_cmd_draw_indexed_record indexed;
        indexed.primitive = gfx_primitive_triangles;
        indexed.first_index = 0;
        indexed.index_count = index_count;
        indexed.vertex_offset = record.first_vertex;
        indexed.instance_count = record.instance_count;
        indexed.first_instance = record.first_instance;
        encode_draw_indexed(indexed);
        return;
    }
    gfx_vk_draw_checkpoint* checkpoint = draw_checkpoint(gfx_vk_draw_checkpoint::draw);
    if (checkpoint)
        checkpoint->draw_record = record;
    prepare_draw(record.primitive, checkpoint);
    m_functions->vkCmdDraw(m_command_buffer, record.vertex_count, record.instance_count * view_count(),
        record.first_vertex, record.first_instance);
}

void gfx_vk_command_buffer::encode_draw_indexed(const gfx_cmd_draw_indexed_record& record)
{
    gfx_vk_draw_checkpoint* checkpoint = draw_checkpoint(gfx_vk_draw_checkpoint::draw_indexed);
    if (checkpoint)
        checkpoint->draw_indexed_record = record;
    // The checkpoint is created and filled with the record before this call, and prepare_draw
    // completes it. The draw command itself comes last, once the whole state is recorded.
    prepare_draw(record.primitive, checkpoint);
    // The bias puts back the offset that was left out when the index buffer was bound at 0: first
    // index 6 in 16-bit data at byte 4096 becomes 6 + 2048 = 2054.
    m_functions->vkCmdDrawIndexed(m_command_buffer, record.index_count, record.instance_count * view_count(),
        record.first_index + m_first_index_bias, int32_t(record.vertex_offset), record.first_instance);
}

void gfx_vk_command_buffer::encode_draw_indirect(const gfx_cmd_draw_indirect_record& record)
{
    const bool indexed = record.type == gfx_cmd_draw_indexed_indirect;
    gfx_vk_draw_checkpoint* checkpoint = draw_checkpoint(
        indexed ? gfx_vk_draw_checkpoint::draw_indexed_indirect : gfx_vk_draw_checkpoint::draw_indirect);
    if (checkpoint)
        checkpoint->draw_indirect_record = record;
    prepare_draw(record.primitive, checkpoint);
    // The sizes of Vulkan's argument structures: five 32-bit words for an indexed draw and four
    // for a plain one. The argument data must be packed with exactly this spacing.
    const uint32_t stride = indexed ? 20 : 16;
    // Widened to 64 bits before the multiplication, so a large record number cannot overflow. With
    // arguments at byte 256, indexed record 3 starts at 256 + 3 * 20 = 316.
    const VkDeviceSize offset = record.arguments.offset + uint64_t(record.first_record) * stride;
    if (indexed) {
        m_functions->vkCmdDrawIndexedIndirect(
            m_command_buffer, buffer_handle(record.arguments.buffer), offset, record.record_count, stride);
    } else {
        m_functions->vkCmdDrawIndirect(
            m_command_buffer, buffer_handle(record.arguments.buffer), offset, record.record_count, stride);
    }
}

void gfx_vk_command_buffer::encode_dispatch(const gfx_cmd_dispatch_record& record)
{
    // The compute counterpart of prepare_draw, with its own order: barriers, layout, pipeline,
    // templates, descriptors, then the dispatch. It needs no primitive set, vertex layout or
    // dynamic state.
    flush_barriers();
    gfx_vk_shader_binding* binding = shader_binding();
    if (!binding || !binding->is_compute()) {
        gfx_assert_msg_failed("vk_shader->get_type() == gfx_pipeline_type::compute_pipeline", __FILE__, __LINE__,
            "Can't dispatch with a non compute pipeline shader!");
    }

    uint32_t groups[3] = { record.x, record.y, record.z };
    if (record.type == gfx_cmd_dispatch_threads) {
        uint32_t size[3] = { 1, 1, 1 };
        binding->work_group_size(size);
        for (int i = 0; i < 3; ++i) {
            // Thread counts are rounded up to whole groups: 100 threads in groups of 64 give (100
            // + 63) / 64 = 2 groups. The sum is made in 64 bits so that counts near the 32-bit
            // limit do not wrap, and a reported size of 0 is treated as 1 to avoid dividing by
            // zero.
            const uint32_t group = std::max<uint32_t>(size[i], 1);
            groups[i] = uint32_t((uint64_t(groups[i]) + group - 1) / group);
        }
    }

    // Compute shaders have no variants for vertex input, so -1 stands in for the primitive set,
    // here and when the templates are copied.
    const VkPipelineLayout layout = binding->pipeline_layout(-1);
    if (layout != m_bound_layout) {
        bind_layout(layout);
        m_pipeline_dirty = 1;
    }
    const VkPipeline pipeline = binding->compute_pipeline();
    if (pipeline == VK_NULL_HANDLE)
        gfx_assert_msg_failed("pipeline", __FILE__, __LINE__, "Pipeline must not be nullptr");
    // m_bound_pipeline is shared by graphics and compute, and the dirty flag covers a newly bound
    // shader whose templates were cleared. The templates have to be copied before
    // bind_descriptors, which treats a set without one as unused.
    if (pipeline != m_bound_pipeline || m_pipeline_dirty) {
        m_functions->vkCmdBindPipeline(m_command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        m_bound_pipeline = pipeline;
        m_pipeline_dirty = 0;
        copy_set_templates(*binding, -1);
        forget_bound_descriptor_sets();
    }
    bind_descriptors(VK_PIPELINE_BIND_POINT_COMPUTE);

    if (m_checkpoints && m_checkpoint_level >= 1) {
        auto* checkpoint = m_checkpoints->create<gfx_vk_dispatch_checkpoint>();
        // Holds the group counts after the conversion from threads, the same numbers that go to
        // vkCmdDispatch.
        checkpoint->x = groups[0];
        checkpoint->y = groups[1];
        checkpoint->z = groups[2];
        checkpoint->shader = shader();
        checkpoint->pipeline_layout = reinterpret_cast<const void*>(m_bound_layout);
    }
    m_functions->vkCmdDispatch(m_command_buffer, groups[0], groups[1], groups[2]);
    capture_operation([] {});
}
