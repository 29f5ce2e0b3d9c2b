#pragma once
// Copies between buffers and images, recorded through a gfx_transfer_encoder. Callers never make an encoder: they
// hand a function to the device's gfx_transfer_coordinator (gfx_device_interfaces.h), which calls it with one,
// either on a command buffer the caller names (encode) or on one of the coordinator's own transfer command
// buffers, submitted at its next flush (schedule).
//
// An encoder goes through: recording (the caller's function runs), recorded (its completion object is complete,
// so on_complete continuations have run), executed (the encoder itself, a UTL_continuable, is complete), then
// destroyed, which releases what it retained. An encoder is used by one thread at a time, the one running the
// function; the back end implements the copies.

#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_object.h"
#include "core/thread/UTL_continuation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class gfx_bindable_image;
class gfx_event;

// A copy between a buffer range and one layer of one level of an image. Rows are tightly packed in the buffer.
struct gfx_buffer_image_region {
    uint64_t buffer_offset = 0; // relative to the range's buffer
    uint32_t level = 0;
    uint32_t layer = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth = 1;
};

struct gfx_image_copy_region {
    int32_t source_x = 0;
    int32_t source_y = 0;
    int32_t source_z = 0;
    uint32_t source_level = 0;
    uint32_t source_layer = 0;
    int32_t destination_x = 0;
    int32_t destination_y = 0;
    int32_t destination_z = 0;
    uint32_t destination_level = 0;
    uint32_t destination_layer = 0;
    uint32_t layer_count = 1;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t depth = 1;
};

// A scaled copy. The destination area runs from the destination offset to the far corner of the destination
// level; with flip set its rows are reversed.
struct gfx_image_blit_region {
    int32_t source_x = 0;
    int32_t source_y = 0;
    int32_t source_z = 0;
    uint32_t source_width = 1;
    uint32_t source_height = 1;
    uint32_t source_depth = 1;
    uint32_t source_level = 0;
    uint32_t source_layer = 0;
    int32_t destination_x = 0;
    int32_t destination_y = 0;
    int32_t destination_z = 0;
    uint32_t destination_level = 0;
    uint32_t destination_layer = 0;
    uint32_t layer_count = 1;
    uint32_t flip = 0;
};

// The destination box of a blit in corner form: x0..x1, y0..y1, z0..z1 (exclusive ends; y0 > y1 when flipped).
struct gfx_blit_box {
    int32_t x0 = 0, y0 = 0, z0 = 0;
    int32_t x1 = 0, y1 = 0, z1 = 0;
};

// Where a blit region writes into a destination level of the given extent (each at least 1).
[[nodiscard]] gfx_blit_box gfx_blit_destination_box(
    const gfx_image_blit_region& region, uint32_t level_width, uint32_t level_height, uint32_t level_depth);

class gfx_transfer_encoder : public UTL_continuable {
public:
    gfx_transfer_encoder();
    // Releases every retained object, then drops the completion object.
    ~gfx_transfer_encoder() override;

    virtual void fill_buffer(const gfx_memory_ref& destination, uint8_t value) = 0;
    virtual void copy_buffer(const gfx_memory_ref& source, const gfx_memory_ref& destination, uint64_t size) = 0;
    virtual void copy_buffer_to_image(
        const gfx_memory_ref& source, gfx_bindable_image* destination, std::span<const gfx_buffer_image_region> regions)
        = 0;
    virtual void copy_image_to_buffer(
        gfx_bindable_image* source, const gfx_memory_ref& destination, std::span<const gfx_buffer_image_region> regions)
        = 0;
    virtual void copy_image_to_image(
        gfx_bindable_image* source, gfx_bindable_image* destination, std::span<const gfx_image_copy_region> regions)
        = 0;
    // filter: 0 nearest, any other value linear.
    virtual void blit_image(gfx_bindable_image* source, gfx_bindable_image* destination,
        std::span<const gfx_image_blit_region> regions, uint32_t filter)
        = 0;
    // Signals the event once the transfers recorded before it have executed.
    virtual void set_event(gfx_event* event) = 0;

    // Keeps the object alive until the encoder is destroyed, that is until its transfers have executed.
    void retain(gfx_object* object);
    // Runs the continuation once the recording has ended (at once when it already has).
    void on_complete(UTL_continuation&& continuation);

    // The back end: the caller's function has returned.
    void finish_recording() { m_completion->complete(); }
    bool recording_finished() const { return m_completion->is_done(); }

private:
    std::unique_ptr<UTL_continuable> m_completion;
    std::vector<gfx_object*> m_retained; // one reference each
};

// The work a caller hands to the coordinator.
using gfx_transfer_function = std::function<void(gfx_transfer_encoder&)>;

enum gfx_transfer_queue_choice : uint32_t { gfx_transfer_root_queue = 0, gfx_transfer_transfer_queue = 1 };

// A continuation that runs a function once, on its context, and then frees itself. For the transfer paths that
// wait on command buffers and textures without a coroutine of their own.
[[nodiscard]] UTL_continuation gfx_make_function_continuation(
    std::function<void()> work, uint8_t context = job_system::run_inline);
