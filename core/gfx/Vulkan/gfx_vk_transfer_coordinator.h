#pragma once
// gfx_vk_transfer_coordinator: the Vulkan side of gfx_transfer_coordinator. It lets any code record copies,
// fills, blits and layout changes through a gfx_vk_transfer_encoder without owning a command buffer, and decides
// where and when that work runs.
//
// Two channels, each with command pools of its own (the callers' threads never share a pool with it):
// - channel 0, the root (graphics) queue's: work recorded here goes into a "Transfers" command buffer that is
//   submitted before any command buffer submitted through gfx_command_buffer::submit (which calls
//   flush_root_queue first), so later graphics work sees its results in submission order;
// - channel 1, the transfer queue's (the root queue when the device has none): all work recorded between two
//   flushes shares one encoder in one "Transfers" command buffer on that queue. Once it has completed, the images
//   the encoder leaves for the root queue are moved to their final layouts (and, across families, acquired) by one
//   "Transfer acquire" command buffer on the root queue at the next flush; the encoder reports completion only
//   after that one has completed.
//
// Nothing blocks: completion is reported through continuations when the queues retire work. The device flushes
// at the end of each frame, before its queues retire, and while it waits for idle, until has_pending_work is false.
//
// Threads: any thread may call every operation. schedule, flush and flush_root_queue serialise on the coordinator
// lock, so a function handed to schedule runs under it and must not call back into the coordinator; neither may
// a continuation it gives on_complete for the root queue's channel, which runs as the function's recording ends.
// The acquire list has a lock of its own, because the completion of a transfer command buffer appends to it on
// whatever thread retires that command buffer. Completion continuations are attached before their command buffer
// is submitted, so they never run under the coordinator lock.

#include "core/gfx/gfx_device_interfaces.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

class gfx_command_buffer;
class gfx_transfer_buffer;
class gfx_transfer_encoder;
class gfx_vk_command_buffer;
class gfx_vk_command_pool_set;
class gfx_vk_logical_device;
class gfx_vk_queue;
class gfx_vk_transfer_encoder;

// One channel of the coordinator. Its fields other than the acquire list and the pending count are guarded by
// the coordinator lock.
struct gfx_vk_transfer_channel {
    gfx_spin_lock acquire_lock; // guards encoders on the transfer channel
    gfx_vk_queue* queue = nullptr; // the channel's own queue
    gfx_vk_queue* root_queue = nullptr; // transfer channel: where the acquires run
    gfx_vk_command_pool_set* pool_set = nullptr; // on queue; owned by the queue
    gfx_vk_command_pool_set* acquire_pool_set = nullptr; // transfer channel: on root_queue; owned by that queue
    // Root channel: the encoders recorded into the current command buffer. Transfer channel: encoders whose
    // command buffer has completed and which wait for their acquire. Each is owned here until it is finished.
    std::vector<gfx_vk_transfer_encoder*> encoders;
    gfx_vk_transfer_encoder* shared_encoder = nullptr; // transfer channel, owned: the current buffer's encoder
    gfx_object_handle<gfx_vk_command_buffer> current; // "Transfers", null when nothing is being recorded
    std::atomic<int32_t> pending { 0 }; // encoders made and not yet finished
};

class gfx_vk_transfer_coordinator final : public gfx_transfer_coordinator {
public:
    // Channel 0 on the device's graphics queue, channel 1 on its transfer queue. Made when the device comes to
    // life, after its queues exist.
    explicit gfx_vk_transfer_coordinator(gfx_vk_logical_device* device);
    // The device has waited for idle: every channel is flushed and every encoder finished. Encoders that are not
    // (a test that stops early) are destroyed without completing.
    ~gfx_vk_transfer_coordinator() override;

    // A gfx_vk_transfer_buffer (host-visible, mapped staging memory).
    gfx_object_handle<gfx_transfer_buffer> create_transfer_buffer(
        uint32_t usage, uint32_t direction, uint64_t size, std::string_view name) override;
    // Records on the caller's command buffer (which must be recording and owned by the calling thread): its
    // pending barriers first, then the function with a new encoder, the encoder's barriers, and the encoder's
    // recording is complete when this returns. The encoder completes and dies when the command buffer completes.
    void encode(gfx_command_buffer* buffer, const std::function<void(gfx_transfer_encoder&)>& function) override;
    // Records on channel 0 (queue choice 0) or 1 (queue choice 1); any other choice records nothing.
    void schedule(uint32_t queue_choice, const std::function<void(gfx_transfer_encoder&)>& function) override;
    // Submits channel 0, then channel 1, then the acquires of channel 1's completed work.
    void flush() override;
    // Submits channel 0 only (a command buffer's submit, before its own).
    void flush_root_queue() override;
    // True while an encoder of either channel is not finished.
    bool has_pending_work() override;

    gfx_vk_logical_device* vk_device() const { return m_vk_device; }
    const gfx_vk_transfer_channel& channel(uint32_t index) const { return m_channels[index & 1]; }
    // How many "Transfer acquire" command buffers were submitted (tests).
    uint64_t acquire_submissions() const { return m_acquire_submissions.load(std::memory_order_relaxed); }

private:
    void begin_channel(gfx_vk_transfer_channel& channel);
    void submit_channel(uint32_t index);
    void submit_acquires();

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    gfx_spin_lock m_lock; // the coordinator lock
    gfx_vk_transfer_channel m_channels[2];
    std::atomic<uint64_t> m_acquire_submissions { 0 };
};
