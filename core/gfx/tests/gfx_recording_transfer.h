#pragma once
// The recording back end's transfers and images: a coordinator with two batches, an encoder that logs each call
// and carries it out on CPU memory when its work "executes", host-memory transfer buffers, and textures whose
// levels are byte arrays. A buffer range's buffer word is the host address of the buffer's byte 0 here (as the
// recording buffers make theirs), so an encoder reaches any recording buffer's bytes through its reference.
//
// Execution: work given to encode executes when the caller's command buffer completes; work given to schedule
// executes at the flush that submits its batch. Until then the copies have not happened, as on a GPU.
//
// Threads: the coordinator's batches are under its spin lock; the log under its own mutex.

#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_device_interfaces.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A host-memory staging buffer.
class gfx_recording_transfer_buffer final : public gfx_transfer_buffer {
public:
    gfx_recording_transfer_buffer(gfx_logical_device* device, std::string_view name, gfx_buffer_usage usage,
        gfx_transfer_direction direction, uint64_t size);

    std::vector<uint8_t> m_bytes;
};

// A texture whose image is one byte array per image layer and level, in its format, rows packed. It has storage
// from construction; end_specify copies the staged regions in and completes the texture.
class gfx_recording_texture final : public gfx_texture {
public:
    gfx_recording_texture(gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc,
        const gfx_sampler_desc& sampler);

    bool has_storage() const override { return true; }
    void end_specify() override;
    uint8_t* get_upload_pointer(const gfx_format_info& info, uint32_t layer, uint32_t level, uint64_t layer_byte_size,
        uint64_t& offset) override;

    // The bytes of a level of an image layer, and its extent.
    std::vector<uint8_t>& level_bytes(uint32_t image_layer, uint32_t level);
    uint32_t level_width(uint32_t level) const;
    uint32_t level_height(uint32_t level) const;
    uint32_t bytes_per_texel() const;

    std::vector<uint8_t> m_staging; // made on the first get_upload_pointer
    int m_uploads = 0;

private:
    std::vector<std::vector<uint8_t>> m_levels; // [image layer * levels + level]
    uint32_t m_level_count = 1;
};

// Logs every call ("copy_buffer 16", "blit_image src -> dst flip 1") and queues its CPU work for execution.
class gfx_recording_transfer_encoder final : public gfx_transfer_encoder {
public:
    explicit gfx_recording_transfer_encoder(std::function<void(std::string)> log)
        : m_log(std::move(log))
    {
    }

    void fill_buffer(const gfx_memory_ref& destination, uint8_t value) override;
    void copy_buffer(const gfx_memory_ref& source, const gfx_memory_ref& destination, uint64_t size) override;
    void copy_buffer_to_image(const gfx_memory_ref& source, gfx_bindable_image* destination,
        std::span<const gfx_buffer_image_region> regions) override;
    void copy_image_to_buffer(gfx_bindable_image* source, const gfx_memory_ref& destination,
        std::span<const gfx_buffer_image_region> regions) override;
    void copy_image_to_image(gfx_bindable_image* source, gfx_bindable_image* destination,
        std::span<const gfx_image_copy_region> regions) override;
    void blit_image(gfx_bindable_image* source, gfx_bindable_image* destination,
        std::span<const gfx_image_blit_region> regions, uint32_t filter) override;
    void set_event(gfx_event* event) override;

    // Carries out the queued work in recording order.
    void execute();

private:
    // Copies the regions' rows between the image and host memory when the work runs.
    void copy_rows(gfx_bindable_image* image, const gfx_memory_ref& memory,
        std::span<const gfx_buffer_image_region> regions, bool to_image);
    std::function<void(std::string)> m_log;
    std::vector<std::function<void()>> m_work;
};

class gfx_recording_transfer_coordinator final : public gfx_transfer_coordinator {
public:
    using gfx_transfer_coordinator::gfx_transfer_coordinator;
    ~gfx_recording_transfer_coordinator() override;

    gfx_object_handle<gfx_transfer_buffer> create_transfer_buffer(
        uint32_t usage, uint32_t direction, uint64_t size, std::string_view name) override;
    void encode(gfx_command_buffer* buffer, const std::function<void(gfx_transfer_encoder&)>& function) override;
    void schedule(uint32_t queue_choice, const std::function<void(gfx_transfer_encoder&)>& function) override;
    void flush() override;
    void flush_root_queue() override;
    bool has_pending_work() override;

    // The log of every call, and of every submission ("submit Transfers root 2": the batch and its encoders).
    std::vector<std::string> log() const;
    void add_log(std::string line) const;

    std::atomic<int> m_submits { 0 }; // calls of flush

private:
    struct batch {
        std::vector<std::unique_ptr<gfx_recording_transfer_encoder>> encoders;
    };
    // Takes the batch out under the lock; executes and destroys it after.
    void submit(batch& taken, const char* queue_name);

    std::mutex m_lock; // guards both batches; the scheduled functions run under it
    batch m_batches[2]; // root, transfer
    mutable std::mutex m_log_lock;
    mutable std::vector<std::string> m_log;
};
