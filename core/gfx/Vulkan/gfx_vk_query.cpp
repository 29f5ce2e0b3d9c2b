/*
 * Records timestamp and occlusion queries into command buffers and reads finished values back
 * without waiting for the GPU. A write makes sure the pool has had its first reset, records the
 * Vulkan command and marks the slot written; the read-back later looks for written slots, stores
 * the values that are available and resets exactly those slots. The slot flags in the base class
 * therefore steer both sides. All live queries hang on one intrusive list, whose lock is held for
 * the whole read-back walk, so a query cannot leave the list in the middle of it.
 */
#include "core/gfx/Vulkan/gfx_vk_query.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/gfx_fatal.h"

#include <mutex>

namespace {

// The device-wide list of live queries. Its head and the lock live for the whole process: queries may be
// destroyed by threads that outlive static destruction.
struct query_list {
    gfx_spin_lock lock; // guards head and every m_next
    gfx_vk_query* head = nullptr;
};

// Initialising a function-local static is thread-safe, and since only the pointer is static,
// nothing is torn down at exit.
query_list& live_queries()
{
    static query_list* list = new query_list;
    return *list;
}

}

gfx_vk_query::gfx_vk_query(gfx_vk_logical_device* device, std::string_view name, uint32_t kind, uint32_t count)
    : gfx_query(device, name, kind, count)
    , m_vk_device(device)
{
    VkQueryPoolCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = kind == gfx_query_occlusion ? VK_QUERY_TYPE_OCCLUSION : VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = count;
    // timestampPeriod is the number of nanoseconds per tick; occlusion results count samples and
    // need no such scale.
    if (kind != gfx_query_occlusion)
        set_timestamp_period(device->vk_physical_device()->properties().limits.timestampPeriod);
    gfx_vk_check(vkCreateQueryPool(device->get_device(), &info, g_vk_allocation_callbacks, &m_pool),
        "vkCreateQueryPool(device->get_device(), &info, g_vk_allocation_callbacks, &m_pool)", __FILE__, __LINE__);
    gfx_vk_set_debug_name(device->get_device(), device->debug_names(), VK_OBJECT_TYPE_QUERY_POOL, m_pool, name);

    {
        // Linked only once m_pool is set, since a read-back on another thread can reach this query
        // as soon as the lock is released. It finds no written slot yet and passes over it.
        query_list& list = live_queries();
        std::lock_guard guard(list.lock);
        m_next = list.head;
        list.head = this;
    }

    // A buffer that is recording outside any pass can take the reset now; otherwise the first write asks the
    // transfer coordinator for it.
    if (gfx_command_buffer* current = device->get_current_command_buffer()) {
        auto* buffer = dynamic_cast<gfx_vk_command_buffer*>(current);
        // Vulkan forbids vkCmdResetQueryPool inside a render pass. When any of these tests fails,
        // m_needs_reset stays true and the first write deals with it.
        if (buffer && buffer->get_state() == gfx_run_recording && !buffer->in_render_pass()
            && !buffer->in_compute_region()) {
            buffer->functions().vkCmdResetQueryPool(buffer->vk_command_buffer(), m_pool, 0, count);
            m_needs_reset = false;
        }
    }
}

gfx_vk_query::~gfx_vk_query()
{
    {
        query_list& list = live_queries();
        std::lock_guard guard(list.lock);
        // Walking the links rather than the nodes removes the head and a middle entry alike: in A
        // -> B -> C with this being B, link is the address of A's m_next, which then points to C.
        for (gfx_vk_query** link = &list.head; *link; link = &(*link)->m_next) {
            if (*link == this) {
                *link = m_next;
                break;
            }
        }
    }
    // Command buffers still in flight may write the pool (and the coordinator's pending reset names it): it goes
    // once the work submitted so far has retired, not at once.
    if (m_pool != VK_NULL_HANDLE) {
        // The handles are copied for the lambda because this object is gone by the time it runs.
        const VkDevice device = m_vk_device->get_device();
        const VkQueryPool pool = m_pool;
        gfx_vk_defer_destroy(
            m_vk_device, [device, pool] { vkDestroyQueryPool(device, pool, g_vk_allocation_callbacks); });
    }
}

gfx_vk_command_buffer* gfx_vk_query::recording_buffer(gfx_command_buffer* buffer) const
{
    auto* vk_buffer = dynamic_cast<gfx_vk_command_buffer*>(buffer);
    GFX_ASSERT_MSG(vk_buffer, "Query %s recorded into a command buffer of another back end", name().c_str());
    return vk_buffer;
}

// A slot is reset only when its value is read back, and Vulkan requires a reset before it is
// written again, so recording into an unread slot would be invalid as well as lose the value.
void gfx_vk_query::check_free(uint32_t index) const
{
    if (get_result(index).written) {
        gfx_assert_msg_failed(
            "!m_results[index].written", __FILE__, __LINE__, "Query can't have unread results (%i)", int(index));
    }
}

void gfx_vk_query::reset_before_first_use(gfx_vk_command_buffer& buffer)
{
    if (!m_needs_reset)
        return;
    // The one reset covers every slot, so the flag is cleared before anything is recorded or
    // scheduled and later writes do not ask again; a second full reset could wipe values already
    // written.
    m_needs_reset = false;
    const VkQueryPool pool = m_pool;
    const uint32_t slots = count();
    // The reset cannot go into a pass; the coordinator's root channel reaches the queue before this buffer does.
    if (gfx_transfer_coordinator* coordinator = m_vk_device->get_transfer_coordinator()) {
        // Pool and slot count are captured by value, so the callback does not need this object to
        // be alive when it runs.
        coordinator->schedule(0, [pool, slots](gfx_transfer_encoder& encoder) {
            gfx_vk_command_buffer* target = static_cast<gfx_vk_transfer_encoder&>(encoder).command_buffer();
            target->functions().vkCmdResetQueryPool(target->vk_command_buffer(), pool, 0, slots);
        });
        return;
    }
    // A device without a coordinator (one that has not come to life) records the reset here, which is only
    // valid outside a render pass.
    GFX_ASSERT_MSG(
        !buffer.in_render_pass(), "Query %s needs its reset, but there is no transfer coordinator", name().c_str());
    buffer.functions().vkCmdResetQueryPool(buffer.vk_command_buffer(), pool, 0, slots);
}

void gfx_vk_query::write_timestamp(gfx_command_buffer* buffer, uint32_t index, uint32_t stage)
{
    if (index == no_index)
        return;
    write_timestamp(buffer, index, static_cast<VkPipelineStageFlagBits>(gfx_vk_pipeline_stage(stage)));
}

void gfx_vk_query::write_timestamp(gfx_command_buffer* buffer, uint32_t index, VkPipelineStageFlagBits stage)
{
    if (index == no_index)
        return;
    check_free(index);
    gfx_vk_command_buffer* tcommand_buffer = recording_buffer(buffer);
    if (!(tcommand_buffer->in_render_pass() || tcommand_buffer->in_compute_region())) {
        gfx_assert_msg_failed("tcommand_buffer->in_render_pass() || tcommand_buffer->in_compute_pass()", __FILE__,
            __LINE__, "Command buffer must be in either compute or render pass");
    }
    // Has to precede the write, as a slot of a new pool is undefined until it is reset.
    reset_before_first_use(*tcommand_buffer);
    tcommand_buffer->functions().vkCmdWriteTimestamp(tcommand_buffer->vk_command_buffer(), stage, m_pool, index);
    // Written means recorded, not executed: from here on the read-back polls the slot until the
    // GPU has produced the value.
    mark_written(index);
}

void gfx_vk_query::begin_query(gfx_command_buffer* buffer, uint32_t index)
{
    if (index == no_index)
        return;
    if (get_result(index).written) {
        gfx_assert_msg_failed("!m_results[index].written", __FILE__, __LINE__, "Query can't have unread results");
    }
    gfx_vk_command_buffer* tcommand_buffer = recording_buffer(buffer);
    if (!tcommand_buffer->in_render_pass()) {
        gfx_assert_msg_failed(
            "tcommand_buffer->in_render_pass()", __FILE__, __LINE__, "Command buffer must be in a render pass");
    }
    reset_before_first_use(*tcommand_buffer);
    // Without the precise bit the driver may answer any non-zero number when samples passed,
    // instead of their exact count.
    tcommand_buffer->functions().vkCmdBeginQuery(
        tcommand_buffer->vk_command_buffer(), m_pool, index, VK_QUERY_CONTROL_PRECISE_BIT);
    // Marked at the begin although the value exists only after the end has executed; until then
    // the read-back finds the slot unavailable and leaves it.
    mark_written(index);
}

// Leaves the slot flags alone, since begin_query has already marked the slot. The index must be
// the one that was begun.
void gfx_vk_query::end_query(gfx_command_buffer* buffer, uint32_t index)
{
    if (index == no_index)
        return;
    gfx_vk_command_buffer* tcommand_buffer = recording_buffer(buffer);
    if (!tcommand_buffer->in_render_pass()) {
        gfx_assert_msg_failed(
            "tcommand_buffer->in_render_pass()", __FILE__, __LINE__, "Command buffer must be in a render pass");
    }
    tcommand_buffer->functions().vkCmdEndQuery(tcommand_buffer->vk_command_buffer(), m_pool, index);
}

// Joins neighbouring available slots into one reset command. With first 10, count 5 and only the
// third slot unfinished, it resets 10 and 11 when it meets slot 12, then 13 and 14 after the loop.
void gfx_vk_query::store_run(gfx_vk_command_buffer& buffer, uint32_t first, uint32_t count, bool all_available)
{
    const gfx_vk_command_functions& functions = buffer.functions();
    uint32_t reset_first = 0;
    uint32_t reset_count = 0;
    const auto flush_reset = [&] {
        if (reset_count > 0)
            functions.vkCmdResetQueryPool(buffer.vk_command_buffer(), m_pool, reset_first, reset_count);
        reset_count = 0;
    };
    for (uint32_t i = 0; i < count; ++i) {
        // Each slot takes two words, value then availability. The buffer is filled from its start
        // on every read, so i indexes it while first + i names the slot.
        const bool available = all_available || m_readback[i * 2 + 1] != 0;
        if (!available) {
            // An unfinished slot must stay out of the reset, which would discard its coming value,
            // so the range gathered so far is closed here.
            flush_reset();
            continue;
        }
        store_result(first + i, m_readback[i * 2]);
        if (reset_count == 0)
            reset_first = first + i;
        ++reset_count;
    }
    flush_reset();
}

void gfx_vk_query::collect_results(gfx_vk_command_buffer& buffer)
{
    const uint32_t slots = count();
    uint32_t index = 0;
    while (index < slots) {
        // A slot already read back waits for its consumer; its query was reset when it was read.
        const result& slot = get_result(index);
        if (!slot.written || slot.available) {
            ++index;
            continue;
        }
        const uint32_t first = index;
        uint32_t run = 0;
        // A run stops at a slot that is free or already read, or at max_run, which is all
        // m_readback can hold: 100 pending slots are read as 64 and then 36.
        while (index < slots && run < max_run && get_result(index).written && !get_result(index).available) {
            ++run;
            ++index;
        }
        ++m_read_calls;
        // No wait flag is given, so the call returns at once; the stride of 16 bytes matches the
        // value and availability pair.
        const VkResult result
            = vkGetQueryPoolResults(m_vk_device->get_device(), m_pool, first, run, sizeof(uint64_t) * 2 * run,
                m_readback, sizeof(uint64_t) * 2, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
        // Success means every slot of the run is available. VK_NOT_READY means at least one is
        // not, but the availability words are still filled in and tell which values can be taken.
        if (result == VK_SUCCESS)
            store_run(buffer, first, run, true);
        else if (result == VK_NOT_READY)
            store_run(buffer, first, run, false);
        else
            gfx_vk_check(result, "result", __FILE__, __LINE__);
    }
}

void gfx_vk_query_collect_all(gfx_vk_command_buffer& buffer)
{
    query_list& list = live_queries();
    // Held across the Vulkan calls, so creating or destroying a query elsewhere waits until the
    // walk ends, and nothing inside the walk may do either.
    std::lock_guard guard(list.lock);
    for (gfx_vk_query* query = list.head; query; query = query->m_next)
        query->collect_results(buffer);
}

size_t gfx_vk_live_query_count()
{
    query_list& list = live_queries();
    std::lock_guard guard(list.lock);
    size_t n = 0;
    for (gfx_vk_query* query = list.head; query; query = query->m_next)
        ++n;
    return n;
}

// Callers get the base type, so the overload taking a Vulkan stage and collect_results are out of
// reach without a cast.
gfx_object_handle<gfx_query> gfx_vk_logical_device::create_query(uint32_t kind, uint32_t count, std::string_view name)
{
    return gfx_object_handle<gfx_query>(new gfx_vk_query(this, name, kind, count));
}
