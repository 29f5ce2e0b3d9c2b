#pragma once
// A recording device that also makes images: recording textures, image captures over them, command buffers for
// its queues and events the tests can look at. Textures have storage from their creation; a storage provider,
// when given, only records the texture (the recording device makes none itself).
//
// Threads: as the recording device.

#include "core/gfx/gfx_image_capture.h"
#include "core/gfx/tests/gfx_recording_device.h"

class gfx_recording_image_device final : public gfx_recording_device {
public:
    explicit gfx_recording_image_device(const setup& options = {});
    ~gfx_recording_image_device() override;

    // Brings the device to life as start-up does.
    void start();

    gfx_object_handle<gfx_texture> create_texture(const gfx_texture_desc& desc, const gfx_sampler_desc& sampler,
        std::string_view name, gfx_storage_provider* provider, bool fill_in) override;
    gfx_object_handle<gfx_texture> create_copy_of_texture(
        gfx_texture* source, const gfx_texture_copy_descriptor& copy) override;
    gfx_object_handle<gfx_image_capture> create_image_capture(const gfx_image_capture_desc& desc, uint32_t buffer_count,
        std::string_view name, gfx_storage_provider* provider) override;
    gfx_object_handle<gfx_command_buffer> create_command_buffer(uint32_t kind, std::string_view name) override;
    gfx_object_handle<gfx_event> create_event(std::string_view name) override;
};
