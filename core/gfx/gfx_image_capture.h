#pragma once
// gfx_image_capture: the device's read-back of rendered images. It copies a rectangle of an image into host
// memory without stalling rendering, through a small ring of capture buffers, each with its own texture, host
// readable transfer buffer, event and host copy. A buffer completes (it is a UTL_continuable) once its host copy
// holds the pixels; its user gives it back with release_buffer. The window manager's screenshots and movie
// frames use it.
//
// When every buffer is taken, capture waits a bounded time for one to come back, driving the device's retirement
// meanwhile; a frame that still finds none is dropped (logged, null answer) rather than hanging the caller.
//
// Threads: capture and release_buffer may run on different threads (the free list has its own lock and count);
// completions run as continuations where the command buffers and transfers complete.

#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_object.h"
#include "core/thread/UTL_continuation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <vector>

struct gfx_rect2d;
class gfx_command_buffer;
class gfx_bindable_image;
class gfx_event;
class gfx_storage_provider;
class gfx_texture;
class gfx_transfer_buffer;

struct gfx_image_capture_desc {
    gfx_render_surface_format format = gfx_render_surface_format::none; // of the images that will be captured
    uint32_t width = 0;
    uint32_t height = 0;
    gfx_render_surface_format target_format = gfx_render_surface_format::none; // none: the same as format
    bool flip_y = false; // the captured rows are stored bottom-up
    bool asynchronous = false; // the read-back runs on the transfer queue after the caller's command buffer
};

// One capture slot. Complete when the host copy holds the captured pixels.
class gfx_image_capture_buffer : public gfx_resource, public UTL_continuable {
public:
    gfx_image_capture_buffer(gfx_logical_device* device, std::string_view name, uint64_t byte_size);
    ~gfx_image_capture_buffer() override;

    // The captured pixels, rows packed in the target format: valid once the buffer is complete.
    const uint8_t* data() const { return m_host_copy.get(); }
    uint64_t byte_size() const { return m_byte_size; }

    gfx_event* event() const { return m_event.get(); }
    gfx_texture* texture() const { return m_texture.get(); }
    gfx_transfer_buffer* readback() const { return m_readback.get(); }

    // Copies the read-back bytes into the host copy and completes the buffer; nothing when already done.
    void finish_host_copy();
    // Back to free: not complete, event reset, done flag clear.
    void make_reusable();

protected:
    friend class gfx_generic_image_capture;

    struct host_free {
        void operator()(uint8_t* bytes) const;
    };

    gfx_object_handle<gfx_event> m_event;
    gfx_object_handle<gfx_texture> m_texture;
    gfx_object_handle<gfx_transfer_buffer> m_readback;
    uint64_t m_byte_size = 0;
    std::unique_ptr<uint8_t, host_free> m_host_copy;
    std::atomic<bool> m_done { false };
};

class gfx_image_capture : public gfx_resource {
public:
    gfx_image_capture(gfx_logical_device* device, std::string_view name, const gfx_image_capture_desc& desc);

    // Captures the rectangle of the image after what the command buffer recorded so far. A counted buffer that
    // completes when the pixels are on the host; null when no buffer came free within the wait limit (the frame
    // is dropped and logged).
    virtual gfx_object_handle<gfx_image_capture_buffer> capture(
        gfx_command_buffer* buffer, gfx_bindable_image* image, const gfx_rect2d& rect)
        = 0;
    // Gives a buffer back after its contents were used.
    virtual void release_buffer(gfx_image_capture_buffer* buffer) = 0;

    const gfx_image_capture_desc& desc() const { return m_desc; }
    // region_size of the target format over width x height.
    uint64_t byte_size() const { return m_byte_size; }

protected:
    gfx_image_capture_desc m_desc;
    uint64_t m_byte_size = 0;
};

// The device-neutral capture: blits through the transfer coordinator and reads back into host memory.
class gfx_generic_image_capture final : public gfx_image_capture {
public:
    // How long capture waits for a free buffer by default before it drops the frame.
    static constexpr std::chrono::milliseconds default_wait_limit { 2000 };
    static constexpr uint32_t max_buffers = 64;

    // A target format whose block is larger than 1 x 1 is fatal. Without a storage provider the device's storage
    // factory gives one, committed before the constructor returns.
    gfx_generic_image_capture(gfx_logical_device* device, std::string_view name, const gfx_image_capture_desc& desc,
        uint32_t buffer_count, gfx_storage_provider* provider);
    ~gfx_generic_image_capture() override;

    gfx_object_handle<gfx_image_capture_buffer> capture(
        gfx_command_buffer* buffer, gfx_bindable_image* image, const gfx_rect2d& rect) override;
    void release_buffer(gfx_image_capture_buffer* buffer) override;

    void set_wait_limit(std::chrono::milliseconds limit) { m_wait_limit = limit; }
    size_t buffer_count() const { return m_all_buffers.size(); }
    // Frames dropped for want of a free buffer.
    uint32_t dropped_frames() const { return m_dropped.load(); }

private:
    gfx_object_handle<gfx_image_capture_buffer> take_free_buffer();
    bool pop_free(gfx_object_handle<gfx_image_capture_buffer>& out);

    std::mutex m_free_lock; // guards m_free
    std::counting_semaphore<max_buffers> m_free_count { 0 };
    std::vector<gfx_image_capture_buffer*> m_free; // not counted: m_all_buffers holds them
    std::vector<gfx_object_handle<gfx_image_capture_buffer>> m_all_buffers;
    std::chrono::milliseconds m_wait_limit = default_wait_limit;
    std::atomic<uint32_t> m_dropped { 0 };
};
