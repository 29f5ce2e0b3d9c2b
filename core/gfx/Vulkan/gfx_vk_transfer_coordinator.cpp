/*
 * Batches transfer work into command buffers of its own and tracks each encoder from creation to
 * deletion. schedule opens a channel's command buffer on first use and records into it under
 * m_lock; flush or flush_root_queue passes it to submit_channel, which attaches a completion
 * continuation and submits. For channel 0 that continuation finishes the encoders; for channel 1
 * it only queues the encoder for submit_acquires, whose own buffer finishes it. encode bypasses
 * the channels and ties one encoder to the caller's buffer. The pending counters rise in schedule
 * and fall only after finish_encoders has run.
 */
#include "core/gfx/Vulkan/gfx_vk_transfer_coordinator.h"

#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_pool.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_transfer.h"

#include <mutex>
#include <utility>

namespace {

// Pool size hints of the coordinator's sets and the flag that marks them as the coordinator's.
constexpr uint32_t k_root_channel_pool_hint = 5;
constexpr uint32_t k_transfer_channel_pool_hint = 3;
constexpr uint8_t k_coordinator_pool_flag = 1;

// The set registers itself with its queue, which owns it from then on and deletes it with itself.
gfx_vk_command_pool_set* make_pool_set(gfx_vk_queue* queue, uint32_t size_hint)
{
    return new gfx_vk_command_pool_set(queue, size_hint, k_coordinator_pool_flag);
}

// Completes each encoder (its waiters run) and destroys it, which releases what it retained.
void finish_encoders(const std::vector<gfx_vk_transfer_encoder*>& encoders)
{
    for (gfx_vk_transfer_encoder* encoder : encoders) {
        // Encoders from encode and channel 0 ended their recording right after their function ran;
        // the shared transfer encoder stays open across schedule calls and is ended here.
        if (!encoder->recording_finished())
            encoder->finish_recording();
        encoder->complete();
        delete encoder;
    }
}

} // namespace

gfx_vk_transfer_coordinator::gfx_vk_transfer_coordinator(gfx_vk_logical_device* device)
    : gfx_transfer_coordinator(device)
    , m_vk_device(device)
{
    GFX_ASSERT(device && device->graphics_queue());
    gfx_vk_queue* root = device->graphics_queue();
    // Without a transfer queue both channels run on the graphics queue, still with separate pool
    // sets, so the rest of the code needs no special case.
    gfx_vk_queue* transfer = device->transfer_queue() ? device->transfer_queue() : root;

    gfx_vk_transfer_channel& root_channel = m_channels[0];
    root_channel.queue = root;
    root_channel.root_queue = root;
    root_channel.pool_set = make_pool_set(root, k_root_channel_pool_hint);

    gfx_vk_transfer_channel& transfer_channel = m_channels[1];
    transfer_channel.queue = transfer;
    transfer_channel.root_queue = root;
    transfer_channel.pool_set = make_pool_set(transfer, k_transfer_channel_pool_hint);
    // Only channel 1 gets an acquire set: channel 0 already records on the root queue and has
    // nothing to hand over.
    transfer_channel.acquire_pool_set = make_pool_set(root, k_transfer_channel_pool_hint);
}

// The pool sets are not deleted here because their queues own them.
gfx_vk_transfer_coordinator::~gfx_vk_transfer_coordinator()
{
    for (gfx_vk_transfer_channel& channel : m_channels) {
        if (channel.current) {
            // Recorded but never submitted: end it so its pool entry is not left recording.
            channel.current->pop_debug_label();
            channel.current->end();
            channel.current.reset();
        }
        for (gfx_vk_transfer_encoder* encoder : channel.encoders)
            delete encoder;
        channel.encoders.clear();
        delete std::exchange(channel.shared_encoder, nullptr);
    }
}

gfx_object_handle<gfx_transfer_buffer> gfx_vk_transfer_coordinator::create_transfer_buffer(
    uint32_t usage, uint32_t direction, uint64_t size, std::string_view name)
{
    // Any direction other than download becomes an upload.
    const auto transfer_direction = direction == gfx_transfer_download ? gfx_transfer_download : gfx_transfer_upload;
    return gfx_object_handle<gfx_transfer_buffer>(
        new gfx_vk_transfer_buffer(m_vk_device, name, usage, transfer_direction, size));
}

void gfx_vk_transfer_coordinator::encode(
    gfx_command_buffer* buffer, const std::function<void(gfx_transfer_encoder&)>& function)
{
    auto* vk_buffer = static_cast<gfx_vk_command_buffer*>(buffer);
    GFX_ASSERT_MSG(
        vk_buffer && vk_buffer->get_state() == gfx_run_recording, "encode needs a command buffer that is recording");
    vk_buffer->flush_barriers();

    auto* encoder = new gfx_vk_transfer_encoder(vk_buffer);
    function(*encoder);
    encoder->flush();
    encoder->finish_recording();
    // Ownership of the encoder passes to the continuation, so it lives until the GPU work it
    // recorded has completed. This path leaves the pending counters alone, so has_pending_work
    // does not see it.
    vk_buffer->add_continuation(gfx_make_function_continuation([encoder] { finish_encoders({ encoder }); }));
}

// Opens the channel's command buffer lazily, so a flush without scheduled work submits nothing.
// The caller holds m_lock; the label pushed here is popped by submit_channel or the destructor.
void gfx_vk_transfer_coordinator::begin_channel(gfx_vk_transfer_channel& channel)
{
    if (channel.current)
        return;
    channel.current
        = gfx_object_handle<gfx_vk_command_buffer>(new gfx_vk_command_buffer(channel.pool_set, "Transfers"));
    channel.current->begin();
    channel.current->push_debug_label("Transfers");
}

void gfx_vk_transfer_coordinator::schedule(
    uint32_t queue_choice, const std::function<void(gfx_transfer_encoder&)>& function)
{
    if (queue_choice > 1)
        return;
    std::lock_guard guard(m_lock);
    gfx_vk_transfer_channel& channel = m_channels[queue_choice];
    begin_channel(channel);
    if (queue_choice == 0) {
        // Channel 0 counts one per call: three schedule calls give pending 3, and the submission's
        // continuation takes 3 off again.
        channel.pending.fetch_add(1, std::memory_order_acq_rel);
        auto* encoder = new gfx_vk_transfer_encoder(channel.current.get());
        function(*encoder);
        encoder->flush();
        encoder->finish_recording();
        channel.encoders.push_back(encoder);
        return;
    }
    if (!channel.shared_encoder) {
        channel.shared_encoder = new gfx_vk_transfer_encoder(channel.current.get());
        // Counted once per shared encoder, not per call: three schedule calls between two flushes
        // raise pending by 1.
        channel.pending.fetch_add(1, std::memory_order_acq_rel);
    }
    function(*channel.shared_encoder);
    channel.shared_encoder->flush();
}

void gfx_vk_transfer_coordinator::submit_channel(uint32_t index)
{
    gfx_vk_transfer_channel& channel = m_channels[index];
    if (!channel.current)
        return;
    // Moving the handle out leaves current null, so the next schedule starts a fresh command
    // buffer.
    gfx_object_handle<gfx_vk_command_buffer> buffer = std::move(channel.current);
    buffer->pop_debug_label();

    if (index == 0) {
        std::vector<gfx_vk_transfer_encoder*> encoders = std::move(channel.encoders);
        channel.encoders.clear();
        // Taken before the vector moves into the lambda, which leaves the local one empty.
        const int32_t count = int32_t(encoders.size());
        // Attached before the submission, so it can never run here, under the coordinator lock.
        buffer->add_continuation(gfx_make_function_continuation([encoders = std::move(encoders), &channel, count] {
            finish_encoders(encoders);
            channel.pending.fetch_sub(count, std::memory_order_acq_rel);
        }));
    } else {
        gfx_vk_transfer_encoder* encoder = std::exchange(channel.shared_encoder, nullptr);
        if (encoder) {
            // Across queue families the transfer queue gives the images up before the root queue takes them.
            encoder->record_releases(channel.root_queue);
            // pending stays raised here: the encoder still waits for its acquire, and
            // has_pending_work must stay true so that a further flush records it.
            buffer->add_continuation(gfx_make_function_continuation([encoder, &channel] {
                std::lock_guard guard(channel.acquire_lock);
                channel.encoders.push_back(encoder);
            }));
        }
    }
    buffer->end();
    buffer->submit_internal();
}

void gfx_vk_transfer_coordinator::submit_acquires()
{
    gfx_vk_transfer_channel& channel = m_channels[1];
    std::vector<gfx_vk_transfer_encoder*> encoders;
    {
        std::lock_guard guard(channel.acquire_lock);
        if (channel.encoders.empty())
            return;
        // Swapping under the lock keeps it short: completions can append new encoders while these
        // are being recorded, and those wait for the next flush.
        encoders.swap(channel.encoders);
    }
    gfx_object_handle<gfx_vk_command_buffer> buffer(
        new gfx_vk_command_buffer(channel.acquire_pool_set, "Transfer acquire"));
    buffer->begin();
    buffer->push_debug_label("Transfer acquire");
    for (gfx_vk_transfer_encoder* encoder : encoders)
        encoder->record_acquires(buffer.get());
    buffer->pop_debug_label();
    const int32_t count = int32_t(encoders.size());
    buffer->add_continuation(gfx_make_function_continuation([encoders = std::move(encoders), &channel, count] {
        finish_encoders(encoders);
        channel.pending.fetch_sub(count, std::memory_order_acq_rel);
    }));
    buffer->end();
    buffer->submit_internal();
    m_acquire_submissions.fetch_add(1, std::memory_order_relaxed);
}

void gfx_vk_transfer_coordinator::flush()
{
    std::lock_guard guard(m_lock);
    submit_channel(0);
    submit_channel(1);
    // Picks up only encoders whose transfer buffer has already retired, so work submitted just
    // above usually gets its acquire in a later flush.
    submit_acquires();
}

void gfx_vk_transfer_coordinator::flush_root_queue()
{
    std::lock_guard guard(m_lock);
    submit_channel(0);
}

// Takes no lock. Work that is scheduled but not yet submitted counts too, and the acquire loads
// pair with the decrements made after the encoders were finished.
bool gfx_vk_transfer_coordinator::has_pending_work()
{
    return m_channels[0].pending.load(std::memory_order_acquire) != 0
        || m_channels[1].pending.load(std::memory_order_acquire) != 0;
}
