/*
 * Answers image, command buffer and event requests with CPU objects. Only textures are logged
 * here, and copies go to a shared helper that is handed this device. Run start before asking for a
 * command buffer, since that needs the root queue.
 */
#include "core/gfx/tests/gfx_recording_image_device.h"

#include "core/gfx/gfx_texture.h"
#include "core/gfx/tests/gfx_recording_commands.h"
#include "core/gfx/tests/gfx_recording_transfer.h"

gfx_recording_image_device::gfx_recording_image_device(const setup& options)
    : gfx_recording_device(options, nullptr)
{
}

gfx_recording_image_device::~gfx_recording_image_device()
{
    // Another device may have been made current since start; then this one leaves the thread as it
    // is.
    if (gfx_get_current_device() == this)
        detach_thread();
}

void gfx_recording_image_device::start()
{
    // Current first, so that code run by come_to_life_once already finds this device through
    // gfx_get_current_device.
    gfx_set_current_device(this);
    come_to_life_once();
}

gfx_object_handle<gfx_texture> gfx_recording_image_device::create_texture(const gfx_texture_desc& desc,
    const gfx_sampler_desc& sampler, std::string_view name, gfx_storage_provider* provider, bool fill_in)
{
    // For the name "a" with a provider and fill_in the line reads "create_texture a provider
    // fill_in". The provider goes no further than this line.
    record("create_texture " + std::string(name) + (provider ? " provider" : "") + (fill_in ? " fill_in" : ""));
    return gfx_object_handle<gfx_texture>(new gfx_recording_texture(this, name, desc, sampler));
}

gfx_object_handle<gfx_texture> gfx_recording_image_device::create_copy_of_texture(
    gfx_texture* source, const gfx_texture_copy_descriptor& copy)
{
    return gfx_create_copy_of_texture(this, source, copy);
}

gfx_object_handle<gfx_image_capture> gfx_recording_image_device::create_image_capture(
    const gfx_image_capture_desc& desc, uint32_t buffer_count, std::string_view name, gfx_storage_provider* provider)
{
    return gfx_object_handle<gfx_image_capture>(
        new gfx_generic_image_capture(this, name, desc, buffer_count, provider));
}

gfx_object_handle<gfx_command_buffer> gfx_recording_image_device::create_command_buffer(uint32_t, std::string_view name)
{
    // Without a root queue the caller gets an empty handle. The kind is ignored: the buffer
    // belongs to the root queue whatever was asked.
    if (!m_root_queue)
        return {};
    return gfx_object_handle<gfx_command_buffer>(new gfx_recording_command_buffer(m_root_queue, this, name));
}

gfx_object_handle<gfx_event> gfx_recording_image_device::create_event(std::string_view name)
{
    return gfx_object_handle<gfx_event>(new gfx_recording_event(this, name));
}
