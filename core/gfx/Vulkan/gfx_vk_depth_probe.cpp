/*
 * Reads the depth under a window position back from the GPU and turns it into a 3D point. A
 * request snapshots the viewport, transform and depth direction into a ring record and leaves the
 * pixel with the current command buffer; the end of the pass picks that up and records the copy.
 * From there wait_probe blocks for one given record, while read_probe polls them all and remembers
 * its last answer. The two stages and the readers meet in the record's state, which goes from free
 * to requested to copy recorded and back to free, and in the retained command buffer, whose run
 * state tells when the block may be read.
 */
#include "core/gfx/Vulkan/gfx_vk_depth_probe.h"

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_fatal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// wait_probe's default limit is a literal in the header; changing either constant alone stops the
// build here.
static_assert(gfx_vk_probe_wait_limit_usec == gfx_vk_gpu_wait_limit_usec);

namespace {

constexpr uint32_t k_block_size = 4;
constexpr uint64_t k_record_buffer_bytes = 64; // 4 x 4 texels of at most 4 bytes

// Relies on the order of the run states: gfx_run_completed and whatever compares above it count as
// finished. Null counts as unfinished, so callers that treat a missing command buffer differently
// test for it first.
bool command_buffer_finished(const gfx_command_buffer* buffer)
{
    return buffer && buffer->get_state() >= gfx_run_completed;
}

} // namespace

int32_t gfx_vk_probe_row(int32_t y, int32_t viewport_height, bool top_left_origin)
{
    // With a viewport 600 high, window y 0 reads row 599 when the origin is at the bottom. A zero
    // height gives a negative row, which copy_depth_block rejects.
    return top_left_origin ? y : viewport_height - 1 - y;
}

int32_t gfx_vk_probe_copy_origin(int32_t pixel, uint32_t size)
{
    // The second modulo keeps the remainder in 0..3 for negative pixels too: -1 rounds down to -4,
    // which the clamp below turns into 0.
    const int32_t rounded = pixel - (pixel % int32_t(k_block_size) + int32_t(k_block_size)) % int32_t(k_block_size);
    const int32_t last = int32_t(size) - int32_t(k_block_size);
    // Pixel 13 in an image 15 wide rounds to 12, but the last block that fits starts at 11, so the
    // copy starts there and the pixel is column 2 of the block. For a size of 3 the last start is
    // -1, and the outer max brings it to 0.
    return std::max(0, std::min(rounded, last));
}

bool gfx_vk_probe_decode_depth(VkFormat format, const void* block, uint32_t column, uint32_t row, float& depth)
{
    // The caller passes differences cast to unsigned, so a negative one arrives as a huge value
    // and is refused here as well. On false, depth is left as it was.
    if (column >= k_block_size || row >= k_block_size)
        return false;
    // Column 1 of row 2 is texel 9: byte 18 for the 16-bit formats, byte 36 for the 32-bit ones.
    const uint32_t texel = row * k_block_size + column;
    const auto* bytes = static_cast<const uint8_t*>(block);
    switch (format) {
    case VK_FORMAT_D16_UNORM:
    // A copy of the depth aspect alone leaves the stencil out, so this format also takes 2 bytes a
    // texel in the buffer.
    case VK_FORMAT_D16_UNORM_S8_UINT: {
        uint16_t value = 0;
        std::memcpy(&value, bytes + texel * 2, sizeof(value));
        depth = float(value) / 65535.0f;
        return true;
    }
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D24_UNORM_S8_UINT: {
        uint32_t value = 0;
        std::memcpy(&value, bytes + texel * 4, sizeof(value));
        // Depth sits in the low 24 bits and the top 8 are not defined by the copy, so they must be
        // masked off before the division.
        depth = float(value & 0xFFFFFFu) / 16777215.0f;
        return true;
    }
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
    // A colour format is accepted because the source may hold depth as plain floats;
    // copy_depth_block then copies its colour aspect.
    case VK_FORMAT_R32_SFLOAT:
        std::memcpy(&depth, bytes + texel * 4, sizeof(depth));
        return true;
    default:
        return false;
    }
}

bool gfx_vk_unproject(
    float window_x, float window_y, float depth, const float transform[16], const int32_t viewport[4], float out[3])
{
    // The transform is already projection x modelview: unproject it with an identity projection.
    static constexpr float identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    return gfx_unproject_plain(window_x, window_y, depth, transform, identity, viewport, out);
}

void gfx_vk_depth_probe_end_pass(gfx_vk_command_buffer* buffer, gfx_vk_image* depth_image)
{
    if (!buffer || !buffer->depth_probe_request().probe)
        return;
    // Taking the request, rather than just looking at it, keeps a later pass of the same command
    // buffer from copying into the record again.
    const gfx_vk_depth_probe_request request = buffer->take_depth_probe_request();
    auto* probe = static_cast<gfx_vk_depth_probe*>(request.probe);
    // The row was already flipped for the pass's origin in request, so it must not be flipped
    // again here.
    probe->copy_depth_block(buffer, request.x, request.row, depth_image, request.record_index);
}

gfx_vk_depth_probe::gfx_vk_depth_probe(gfx_vk_logical_device* device, uint32_t ring_size, uint32_t depth_format)
    : gfx_depth_probe(device, ring_size, depth_format)
    , m_vk_device(device)
{
    // At least one record must exist, since take_record divides by the ring's size.
    const uint32_t count = std::max(1u, ring_size);
    for (uint32_t i = 0; i < count; ++i)
        add_record();
}

gfx_vk_depth_probe::~gfx_vk_depth_probe()
{
    for (auto& record : m_records) {
        // A command buffer still recording its pass must not end it with a request naming this probe.
        auto* buffer = static_cast<gfx_vk_command_buffer*>(record->command_buffer.get());
        if (buffer && buffer->depth_probe_request().probe == this)
            (void)buffer->take_depth_probe_request();
    }
}

void gfx_vk_depth_probe::add_record()
{
    auto record = std::make_unique<gfx_vk_depth_probe_record>();
    record->buffer = gfx_vk_buffer::create(m_vk_device, "depth probe", k_record_buffer_bytes,
        VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx_vk_memory_usage_gpu_to_cpu);
    GFX_ASSERT_MSG(record->buffer->mapped() != nullptr, "The depth probe's buffer is not host-visible");
    m_records.push_back(std::move(record));
}

bool gfx_vk_depth_probe::record_reusable(const gfx_vk_depth_probe_record& record) const
{
    // A request made without a current command buffer leaves a record that is not free but has no
    // command buffer; nothing can write it, so it may be taken.
    if (record.state == gfx_vk_depth_probe_record::state_free || !record.command_buffer)
        return true;
    // A finished record may be taken even if its answer was not read yet, so a ring that is small
    // compared with the delay between reads loses answers.
    return command_buffer_finished(record.command_buffer.get());
}

uint32_t gfx_vk_depth_probe::take_record()
{
    const uint32_t count = uint32_t(m_records.size());
    // The search starts after the record taken last and wraps: with 3 records and m_next_index 2
    // it looks at 2, 0, 1.
    for (uint32_t step = 0; step < count; ++step) {
        const uint32_t index = (m_next_index + step) % count;
        if (record_reusable(*m_records[index])) {
            m_next_index = (index + 1) % count;
            return index;
        }
    }
    // Every record may still be written by a command buffer in flight: one more record, never a shared one.
    add_record();
    m_next_index = 0;
    // count was read before the ring grew, so it is the index of the new last record.
    return count;
}

void gfx_vk_depth_probe::free_record(gfx_vk_depth_probe_record& record)
{
    // Drops the reference that kept the command buffer alive for polling. The other fields keep
    // old values until the next request and copy overwrite them.
    record.command_buffer.reset();
    record.state = gfx_vk_depth_probe_record::state_free;
}

void gfx_vk_depth_probe::request_probe(int32_t x, int32_t y, const float transform[16])
{
    (void)request(x, y, transform);
}

uint32_t gfx_vk_depth_probe::request(int32_t x, int32_t y, const float transform[16])
{
    const uint32_t index = take_record();
    gfx_vk_depth_probe_record& record = *m_records[index];
    free_record(record);

    auto* buffer = static_cast<gfx_vk_command_buffer*>(m_vk_device->get_current_command_buffer());
    if (buffer && !buffer->viewports().empty()) {
        // Viewport and transform are copied because the answer is worked out much later, when the
        // command buffer's own state may have changed.
        const gfx_viewport& viewport = buffer->viewports().front();
        record.viewport[0] = viewport.x;
        record.viewport[1] = viewport.y;
        record.viewport[2] = int32_t(viewport.width);
        record.viewport[3] = int32_t(viewport.height);
    } else {
        std::fill(std::begin(record.viewport), std::end(record.viewport), 0);
    }
    std::copy(transform, transform + 16, record.transform);
    record.window_x = x;
    record.window_y = y;
    const std::shared_ptr<const gfx_vk_depth_probe_services> services
        = UTL_services<gfx_vk_depth_probe_services>::get();
    record.reversed_depth = services->reversed_depth ? services->reversed_depth()
                                                     : gfx_2d_reversed_depth(m_vk_device->caps().has_reverse_z);
    record.state = gfx_vk_depth_probe_record::state_requested;
    // Numbers start at 1 while m_answered_sequence starts at 0, so the first request already
    // counts as newer than the last answer.
    record.sequence = m_next_sequence++;

    if (!buffer)
        return index;
    // One request per command buffer: an earlier one of this probe that the buffer still holds is dropped.
    const gfx_vk_depth_probe_request previous = buffer->depth_probe_request();
    // The new record is excluded, as it has just been filled in. Freeing the replaced one lets it
    // be reused at once instead of after the command buffer completes.
    if (previous.probe == this && previous.record_index != index && previous.record_index < m_records.size())
        free_record(*m_records[previous.record_index]);

    gfx_vk_depth_probe_request handed;
    handed.probe = this;
    handed.record_index = index;
    handed.x = x;
    handed.row = gfx_vk_probe_row(y, record.viewport[3], buffer->top_left_origin());
    buffer->set_depth_probe_request(handed);
    // The reference keeps the command buffer alive so that its state can still be asked after the
    // caller lets go of it.
    record.command_buffer = gfx_object_handle<gfx_command_buffer>::retain(buffer);
    return index;
}

void gfx_vk_depth_probe::copy_depth_block(
    gfx_vk_command_buffer* buffer, int32_t x, int32_t y, gfx_vk_image* image, uint32_t record_index)
{
    GFX_ASSERT(record_index < m_records.size());
    gfx_vk_depth_probe_record& record = *m_records[record_index];
    if (!image) {
        free_record(record);
        return;
    }

    gfx_vk_image* source = image;
    int32_t pixel_x = x;
    int32_t pixel_y = y;
    // Vulkan copies to a buffer only from single-sampled images.
    if (image->desc().samples > 1) {
        const std::shared_ptr<const gfx_vk_depth_probe_services> services
            = UTL_services<gfx_vk_depth_probe_services>::get();
        source = services->resolve_multisampled ? services->resolve_multisampled(buffer, image, x, y) : nullptr;
        if (!source) {
            free_record(record);
            return;
        }
        // The resolved block starts at the image's origin.
        pixel_x -= gfx_vk_probe_copy_origin(x, image->extent().width);
        // Pixel 13 lies in the block starting at 12, so it becomes 1 in the resolved image. The
        // origin is computed from the multisampled image's size, which decides where the block was
        // placed.
        pixel_y -= gfx_vk_probe_copy_origin(y, image->extent().height);
    }

    const VkExtent3D extent = source->extent();
    // The signs are tested before the casts, and both tests come before gfx_vk_probe_copy_origin,
    // which would otherwise clamp an outside pixel to an edge block.
    if (pixel_x < 0 || pixel_y < 0 || uint32_t(pixel_x) >= extent.width || uint32_t(pixel_y) >= extent.height) {
        free_record(record);
        return;
    }
    record.pixel_x = pixel_x;
    record.pixel_y = pixel_y;
    record.copy_x = gfx_vk_probe_copy_origin(pixel_x, extent.width);
    record.copy_y = gfx_vk_probe_copy_origin(pixel_y, extent.height);
    // Taken from the source actually copied, since a resolved image may have another format than
    // the pass's depth image.
    record.copy_format = gfx_vk_format_of(source->format());

    const VkImageLayout previous = source->layout();
    gfx_vk_image_transition to_source;
    to_source.old_layout = previous;
    to_source.new_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    to_source.extra_destination_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
    if (previous != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
        source->transition(buffer, to_source, false);
    // The transition must be in the command buffer before the copy, which names
    // TRANSFER_SRC_OPTIMAL as the image's layout.
    buffer->flush_barriers();

    VkBufferImageCopy region {};
    region.bufferOffset = 0;
    // Rows of the buffer stay 4 texels apart even when an image narrower than 4 gives a shorter row.
    region.bufferRowLength = k_block_size;
    region.bufferImageHeight = k_block_size;
    const VkImageAspectFlags aspects = source->aspect_mask();
    // A buffer copy region may name just one aspect of a depth-stencil image, and the decoder
    // expects depth alone.
    region.imageSubresource.aspectMask
        = (aspects & VK_IMAGE_ASPECT_DEPTH_BIT) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    region.imageSubresource.mipLevel = 0;
    region.imageSubresource.baseArrayLayer = 0;
    region.imageSubresource.layerCount = 1;
    region.imageOffset = { record.copy_x, record.copy_y, 0 };
    // A 2 x 3 image copies 2 x 3 texels; with the row length fixed at 4, column 1 of row 2 is
    // still texel 9.
    region.imageExtent = { std::min(k_block_size, extent.width), std::min(k_block_size, extent.height), 1 };
    buffer->functions().vkCmdCopyImageToBuffer(buffer->vk_command_buffer(), source->image(),
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, record.buffer->get_buffer(), 1, &region);

    // The host reads the block once the command buffer has completed: the copy's writes must reach it.
    buffer->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_HOST_READ_BIT);
    // Vulkan does not allow a transition into UNDEFINED, so an image that came in that layout
    // stays in TRANSFER_SRC_OPTIMAL.
    if (previous != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL && previous != VK_IMAGE_LAYOUT_UNDEFINED) {
        gfx_vk_image_transition back;
        back.old_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        back.new_layout = previous;
        back.extra_source_stages = VK_PIPELINE_STAGE_TRANSFER_BIT;
        source->transition(buffer, back, false);
    }
    buffer->flush_barriers();

    // A direct call without a request has no command buffer set yet; without one the record would
    // look reusable while the GPU may still write it, and wait_probe would refuse it.
    if (!record.command_buffer)
        record.command_buffer = gfx_object_handle<gfx_command_buffer>::retain(buffer);
    record.state = gfx_vk_depth_probe_record::state_copy_recorded;
}

bool gfx_vk_depth_probe::answer(gfx_vk_depth_probe_record& record, float position[3])
{
    // Host memory that is not coherent may show stale bytes until it is invalidated, and this must
    // follow the command buffer's completion.
    record.buffer->invalidate();
    float depth = 0.0f;
    const bool decoded = gfx_vk_probe_decode_depth(record.copy_format, record.buffer->mapped(),
        uint32_t(record.pixel_x - record.copy_x), uint32_t(record.pixel_y - record.copy_y), depth);
    bool answered = false;
    if (decoded) {
        // Undone before unprojecting, which expects the usual direction: a stored 0.25 becomes
        // 0.75.
        if (record.reversed_depth)
            depth = 1.0f - depth;
        // The transform is already projection x model-view: it goes through as the projection.
        static constexpr float identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
        answered = gfx_2d_unproject(float(record.window_x), float(record.window_y), depth, identity,
            record.transform, record.viewport, position);
    }
    // Freed whether or not the unprojection worked, so a record answers at most once and a second
    // wait_probe on it returns false.
    free_record(record);
    return answered;
}

bool gfx_vk_depth_probe::wait_probe(uint32_t ring_index, float position[3], uint64_t limit_usec)
{
    if (ring_index >= m_records.size())
        return false;
    gfx_vk_depth_probe_record& record = *m_records[ring_index];
    if (record.state != gfx_vk_depth_probe_record::state_copy_recorded || !record.command_buffer)
        return false;
    // The plain pointer stays valid during the wait because the record holds a reference until
    // answer frees it.
    gfx_command_buffer* buffer = record.command_buffer.get();
    gfx_vk_wait_for_gpu(
        m_vk_device, "depth probe", [buffer] { return command_buffer_finished(buffer); }, __FILE__, __LINE__,
        limit_usec);
    // This leaves m_last_answer and m_answered_sequence alone, so read_probe does not learn of a
    // point fetched here.
    return answer(record, position);
}

bool gfx_vk_depth_probe::read_probe(float position[3])
{
    const auto copied = [](const std::unique_ptr<gfx_vk_depth_probe_record>& record) {
        return record->state == gfx_vk_depth_probe_record::state_copy_recorded;
    };
    // Without a recorded copy there is nothing to gain from retiring work, so polling an idle
    // probe skips it.
    if (std::any_of(m_records.begin(), m_records.end(), copied))
        m_vk_device->retire_completed();

    gfx_vk_depth_probe_record* newest = nullptr;
    for (auto& record : m_records) {
        if (!copied(record) || !command_buffer_finished(record->command_buffer.get()))
            continue;
        // Command buffers may finish out of order: if request 7 was answered and request 5
        // completes afterwards, 5 is dropped so the answer does not go back in time.
        if (record->sequence <= m_answered_sequence) {
            free_record(*record);
            continue;
        }
        if (newest && newest->sequence > record->sequence) {
            free_record(*record); // an older answer that a newer one supersedes
            continue;
        }
        if (newest)
            free_record(*newest);
        newest = record.get();
    }
    if (newest) {
        const uint64_t sequence = newest->sequence;
        // A local array keeps the last good answer intact when decoding or unprojecting fails; the
        // caller then gets that earlier point again.
        float answered[3];
        if (answer(*newest, answered)) {
            std::copy(answered, answered + 3, m_last_answer);
            m_has_answer = true;
            m_answered_sequence = sequence;
        }
    }
    if (!m_has_answer)
        return false;
    std::copy(m_last_answer, m_last_answer + 3, position);
    return true;
}
