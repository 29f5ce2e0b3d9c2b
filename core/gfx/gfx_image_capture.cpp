/*
 * Copies rectangles of rendered images to host memory through a fixed set of reusable buffers. A
 * capture takes a free buffer, blits the rectangle into its texture, copies the texture to its
 * transfer buffer, and lets a continuation move the bytes to the host copy and complete the
 * buffer. The last copy is either recorded in the caller's command buffer or scheduled on the
 * transfer queue afterwards. release_buffer then resets the buffer and puts it back. The free list
 * and the semaphore move together: a buffer is listed before its permit is released, so whoever
 * holds a permit finds an entry.
 */
#include "core/gfx/gfx_image_capture.h"

#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"

#include <cstdlib>
#include <cstring>
#include <string>

// The host copy comes from a malloc-style allocation, so it must go back through free and not
// through delete.
void gfx_image_capture_buffer::host_free::operator()(uint8_t* bytes) const { std::free(bytes); }

// A size of 0 still allocates one byte, because malloc may answer null for 0 and the assertion
// would take that for a lack of memory.
gfx_image_capture_buffer::gfx_image_capture_buffer(
    gfx_logical_device* device, std::string_view name, uint64_t byte_size)
    : gfx_resource(device, name)
    , m_byte_size(byte_size)
    , m_host_copy(static_cast<uint8_t*>(reserve_backed_malloc(byte_size ? byte_size : 1)))
{
    GFX_ASSERT_MSG(m_host_copy != nullptr, "Image capture %s: no memory for a host copy of %llu bytes",
        this->name().c_str(), static_cast<unsigned long long>(byte_size));
}

gfx_image_capture_buffer::~gfx_image_capture_buffer() = default;

void gfx_image_capture_buffer::finish_host_copy()
{
    // The in-band path and a late event can both arrive here; only the first copies and completes.
    if (m_done.exchange(true))
        return;
    // The bytes must be in place before complete(), which tells waiters that data() can be read. A
    // caller that returned early above cannot assume this copy has finished; only completion says
    // so.
    std::memcpy(m_host_copy.get(), m_readback->get_mapped_pointer(0), m_byte_size);
    complete();
}

// The done flag is cleared last, so a late finish_host_copy that arrives during the reset is still
// ignored.
void gfx_image_capture_buffer::make_reusable()
{
    reset();
    if (m_event)
        m_event->reset();
    m_done.store(false);
}

gfx_image_capture::gfx_image_capture(
    gfx_logical_device* device, std::string_view name, const gfx_image_capture_desc& desc)
    : gfx_resource(device, name)
    , m_desc(desc)
{
    if (m_desc.target_format == gfx_render_surface_format::none)
        m_desc.target_format = m_desc.format;
    const gfx_format_info& info = device->get_format_info(m_desc.target_format);
    // The pixels are handed out as plain packed rows, so a target such as rgba_bc1 with its 4 x 4
    // blocks is refused.
    if (info.block_width != 1 || info.block_height != 1)
        GFX_ABORT("Block size of the target format must be 1");
    m_byte_size = info.region_size(m_desc.width, m_desc.height);
}

gfx_generic_image_capture::gfx_generic_image_capture(gfx_logical_device* device, std::string_view name,
    const gfx_image_capture_desc& desc, uint32_t buffer_count, gfx_storage_provider* provider)
    : gfx_image_capture(device, name, desc)
{
    // The upper bound is also the semaphore's maximum, which the releases below must not exceed.
    // With no buffers at all, each capture would wait out its limit and drop the frame.
    GFX_ASSERT_MSG(buffer_count >= 1 && buffer_count <= max_buffers, "Image capture %s: %u buffers",
        this->name().c_str(), buffer_count);
    gfx_transfer_coordinator* coordinator = device->get_transfer_coordinator();
    GFX_ASSERT(coordinator != nullptr);

    // Stays empty when the caller passes a provider; that one is not committed here.
    gfx_object_handle<gfx_storage_provider> own_provider;
    if (!provider) {
        own_provider = device->create_storage_provider();
        provider = own_provider.get();
    }

    gfx_texture_desc texture;
    texture.type = texture_2d;
    texture.format = m_desc.target_format;
    texture.width = m_desc.width;
    texture.height = m_desc.height;
    // The texture is written by the blit and read by the copy to the transfer buffer, hence both
    // copy usages.
    texture.usage = gfx_texture_usage_sampled | gfx_texture_usage_copy_source | gfx_texture_usage_copy_destination;
    if (!device->caps().capture_without_render_target)
        texture.usage |= gfx_texture_usage_render_target;

    const std::string buffer_name(this->name());
    for (uint32_t index = 0; index < buffer_count; ++index) {
        gfx_object_handle<gfx_image_capture_buffer> buffer(
            new gfx_image_capture_buffer(device, buffer_name, m_byte_size));
        buffer->m_texture = device->create_texture(texture, gfx_sampler_desc {}, buffer_name, provider, false);
        buffer->m_readback = coordinator->create_transfer_buffer(0, gfx_transfer_download, m_byte_size, buffer_name);
        buffer->m_event = device->create_event(buffer_name);
        GFX_ASSERT_MSG(buffer->m_texture && buffer->m_readback, "Image capture %s: buffer %u could not be made",
            buffer_name.c_str(), index);
        {
            std::lock_guard guard(m_free_lock);
            m_free.push_back(buffer.get());
        }
        m_free_count.release();
        // This handle keeps the buffer alive for the plain pointer already placed in m_free.
        m_all_buffers.push_back(std::move(buffer));
    }
    if (own_provider)
        own_provider->commit();
}

gfx_generic_image_capture::~gfx_generic_image_capture() = default;

// Needs a permit from m_free_count, which is what guarantees a non-empty list. It always answers
// true so that it can be chained after the acquire in a condition.
bool gfx_generic_image_capture::pop_free(gfx_object_handle<gfx_image_capture_buffer>& out)
{
    std::lock_guard guard(m_free_lock);
    GFX_ASSERT(!m_free.empty());
    // Adds a count for the caller, as the list holds plain pointers and the count in m_all_buffers
    // must stay.
    out = gfx_object_handle<gfx_image_capture_buffer>::retain(m_free.back());
    m_free.pop_back();
    return true;
}

gfx_object_handle<gfx_image_capture_buffer> gfx_generic_image_capture::take_free_buffer()
{
    gfx_object_handle<gfx_image_capture_buffer> taken;
    if (m_free_count.try_acquire() && pop_free(taken))
        return taken;
    // Buffers come back when their users are done, which may need finished GPU work retired first: drive the
    // retirement while waiting, but only for a bounded time. A user that never gives its buffer back must cost
    // frames, not hang the thread that renders them.
    const auto deadline = std::chrono::steady_clock::now() + m_wait_limit;
    for (;;) {
        device()->retire_completed();
        // The short wait paces the loop, yet wakes as soon as a buffer is released. The deadline
        // is tested afterwards, so even a limit of 0 gets one retirement and one attempt.
        if (m_free_count.try_acquire_for(std::chrono::milliseconds(1)) && pop_free(taken))
            return taken;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    m_dropped.fetch_add(1);
    debug_log_printf(2, "GFX", "Image capture %s: no free buffer after %lld ms, frame dropped\n", name().c_str(),
        static_cast<long long>(m_wait_limit.count()));
    return {};
}

// Returns as soon as the work is recorded, before the pixels exist on the host; the caller has to
// wait for the buffer to complete before reading data().
gfx_object_handle<gfx_image_capture_buffer> gfx_generic_image_capture::capture(
    gfx_command_buffer* command_buffer, gfx_bindable_image* image, const gfx_rect2d& rect)
{
    gfx_object_handle<gfx_image_capture_buffer> buffer = take_free_buffer();
    if (!buffer)
        return {};
    gfx_transfer_coordinator* coordinator = device()->get_transfer_coordinator();

    gfx_image_blit_region blit;
    blit.source_x = rect.x;
    blit.source_y = rect.y;
    blit.source_width = rect.width;
    blit.source_height = rect.height;
    blit.flip = m_desc.flip_y ? 1 : 0;
    gfx_buffer_image_region readback_region;
    readback_region.width = m_desc.width;
    readback_region.height = m_desc.height;

    gfx_texture* texture = buffer->texture();
    const gfx_memory_ref readback_ref = buffer->readback()->get_memory_ref();
    const bool asynchronous = m_desc.asynchronous;
    coordinator->encode(command_buffer, [&](gfx_transfer_encoder& encoder) {
        encoder.retain(image);
        encoder.retain(texture);
        encoder.blit_image(image, texture, { &blit, 1 }, 1);
        // The asynchronous path records only the blit here and leaves the copy to the transfer
        // queue.
        if (!asynchronous) {
            encoder.copy_image_to_buffer(texture, readback_ref, { &readback_region, 1 });
            if (buffer->event())
                encoder.set_event(buffer->event());
        }
    });

    // The continuation needs its own count, since the caller may drop the returned handle before
    // the command buffer completes.
    gfx_object_handle<gfx_image_capture_buffer> held = buffer;
    if (!asynchronous) {
        command_buffer->add_continuation(
            gfx_make_function_continuation([held]() mutable { held->finish_host_copy(); }));
    } else {
        // The region and the memory reference are captured by value because capture has returned
        // by the time this runs. The coordinator is a plain pointer and must outlive the pending
        // command buffer.
        command_buffer->add_continuation(
            gfx_make_function_continuation([held, coordinator, readback_region, readback_ref]() mutable {
                coordinator->schedule(gfx_transfer_transfer_queue, [&](gfx_transfer_encoder& encoder) {
                    encoder.retain(held.get());
                    encoder.copy_image_to_buffer(held->texture(), readback_ref, { &readback_region, 1 });
                    gfx_object_handle<gfx_image_capture_buffer> finished = held;
                    encoder.add_continuation(gfx_make_function_continuation([finished]() mutable {
                        // No set_event was encoded on this path, so the host sets the event, and
                        // does so before completion so that waiters find it set.
                        if (finished->event())
                            finished->event()->set();
                        finished->finish_host_copy();
                    }));
                });
            }));
    }
    return buffer;
}

// Call it once per capture, after completion and after the last read of data(). A second call
// would list the buffer twice and let two captures share it. The reset comes before the push
// because another thread may take the buffer as soon as it is listed and counted.
void gfx_generic_image_capture::release_buffer(gfx_image_capture_buffer* buffer)
{
    buffer->make_reusable();
    {
        std::lock_guard guard(m_free_lock);
        m_free.push_back(buffer);
    }
    m_free_count.release();
}
