#pragma once
// gfx_vk_query: the graphics layer's gfx_query over a VkQueryPool, a fixed number of timestamp or occlusion
// queries that command buffers write and that the device reads back once per frame, without waiting.
//
// A result slot goes free -> written (a timestamp or query was recorded) -> available (its value read back; the
// query is reset on the GPU in the same step) -> free again when the consumer clears it. Writing a slot that is
// still written is a programming error (fatal assertion). A new pool must be reset on the GPU before its first
// use: on the current command buffer when the pool is made outside a pass, else on the transfer coordinator's
// root channel the first time a slot is written, which reaches the queue before the writing command buffer.
//
// Every live query is on one device-wide list. The first root-queue command buffer begun in a frame calls
// gfx_vk_query_collect_all on it (installed as its reset_queries hook): every query reads back what is finished,
// in runs of at most 64 slots per call, and resets the slots it read inside that command buffer.
//
// Threads: the list has one spin lock, taken by creation, destruction and the per-frame read-back. Recording into
// a command buffer follows that buffer's rules (its one recording thread); a query's slots are written by the
// recording threads and read back on the thread that begins the frame's first root-queue buffer, never at once
// for one slot.

#include "core/gfx/gfx_query.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <volk.h>

class gfx_command_buffer;
class gfx_vk_command_buffer;
class gfx_vk_logical_device;

class gfx_vk_query final : public gfx_query {
public:
    static constexpr uint32_t no_index = 0xFFFFFFFFu; // -1: a pass without timing records nothing
    static constexpr uint32_t max_run = 64; // results read back per call

    // kind 0 timestamps (their period taken from the device's limits), 1 occlusion. A failing vkCreateQueryPool is
    // fatal through the result check.
    gfx_vk_query(gfx_vk_logical_device* device, std::string_view name, uint32_t kind, uint32_t count);
    // Leaves the live list; the pool is destroyed once the work submitted before has retired.
    ~gfx_vk_query() override;

    // A timestamp at a stage of the graphics layer's numbering (gfx_vk_pipeline_stage: 0 top of pipe ... 6 bottom
    // of pipe), or at a Vulkan stage (the pass timing uses vertex, fragment and compute stages). The buffer must be
    // in a render pass or a compute pass.
    void write_timestamp(gfx_command_buffer* buffer, uint32_t index, uint32_t stage) override;
    void write_timestamp(gfx_command_buffer* buffer, uint32_t index, VkPipelineStageFlagBits stage);
    // Occlusion queries, precise, inside a render pass.
    void begin_query(gfx_command_buffer* buffer, uint32_t index) override;
    void end_query(gfx_command_buffer* buffer, uint32_t index) override;

    // Reads back every written slot whose value the GPU has produced and resets those slots on the buffer, which
    // must be recording outside any pass. Slots not yet finished stay written for a later call. A failing read is
    // fatal through the result check.
    void collect_results(gfx_vk_command_buffer& buffer);

    VkQueryPool pool() const { return m_pool; }
    bool needs_reset() const { return m_needs_reset; }
    // How many vkGetQueryPoolResults calls this query made (tests).
    uint64_t read_calls() const { return m_read_calls; }

private:
    friend size_t gfx_vk_live_query_count();
    friend void gfx_vk_query_collect_all(gfx_vk_command_buffer& buffer);

    gfx_vk_command_buffer* recording_buffer(gfx_command_buffer* buffer) const;
    void reset_before_first_use(gfx_vk_command_buffer& buffer);
    void check_free(uint32_t index) const;
    // Stores the read values of slots [first, first + count) and resets the available ones on the buffer.
    void store_run(gfx_vk_command_buffer& buffer, uint32_t first, uint32_t count, bool all_available);

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    VkQueryPool m_pool = VK_NULL_HANDLE;
    bool m_needs_reset = true; // until the pool has been reset on a command buffer
    gfx_vk_query* m_next = nullptr; // the live list, under its lock
    uint64_t m_read_calls = 0;
    // One run: a 64-bit value and a 64-bit availability word per slot.
    uint64_t m_readback[max_run * 2] = {};
};

// The per-frame read-back over every live query, on the first root-queue command buffer begun in a frame.
void gfx_vk_query_collect_all(gfx_vk_command_buffer& buffer);
// The number of live queries (a snapshot).
size_t gfx_vk_live_query_count();
