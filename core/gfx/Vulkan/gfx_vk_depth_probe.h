#pragma once
// gfx_vk_depth_probe: finds what lies under a screen position by reading the depth buffer at that pixel back to
// the CPU and unprojecting it.
//
// A request is made while the thread's current command buffer records the render pass whose depth is wanted: it
// takes a record of the probe's ring and hands the command buffer the pixel (gfx_vk_depth_probe_request, kept by
// the command buffer; a later request replaces an earlier one). When the pass has ended, the pass code calls
// gfx_vk_depth_probe_end_pass, which records a copy of a 4 x 4 block of depths around the pixel into the record's
// small host-visible buffer. The answer is read once the GPU has run the command buffer.
//
// A record stays tied to its command buffer until that command buffer has completed: a new request never takes a
// record whose command buffer may still write it (it takes the next free one, and the ring grows by one record
// when none is free), so a late copy can never land in a record that already answers a newer request.
//
// The block is placed so that it lies inside the image (near an edge it is moved inward) and the depth is read at
// the pixel's own place within the block as copied, whatever the depth format's texel size. A pixel outside the
// image gets no answer.
//
// Multisampled depth must be resolved into a single-sampled image first; that needs a render pass and a shader of
// the graphics layer that come later, so the resolve is a seam (gfx_vk_depth_probe_services) and, while it is
// empty, a probe of a multisampled pass gets no answer instead of a wrong one.
//
// Threads: one probe is used from one thread at a time (requests and reads use the calling thread's current
// command buffer); the reads retire the device's work and so run on the main thread.

#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_query.h"
#include "core/types/UTL_services.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <volk.h>

class gfx_command_buffer;

// The longest a read waits for the probe's copy to execute before the device is taken for lost: the bound of every
// wait of the CPU for the GPU (gfx_vk_gpu_wait_limit_usec).
inline constexpr uint64_t gfx_vk_probe_wait_limit_usec = 5'000'000;
class gfx_vk_command_buffer;
class gfx_vk_image;
class gfx_vk_logical_device;

// The image row a window y reads: y itself when the pass renders with its origin at the top (the render pass's
// y-flip), otherwise counted from the bottom of the viewport (height - 1 - y).
[[nodiscard]] int32_t gfx_vk_probe_row(int32_t y, int32_t viewport_height, bool top_left_origin);

// Where the copy of the 4 x 4 block around a pixel starts along one axis: the pixel rounded down to a multiple of
// 4, moved inward so the block lies inside an image of that size (0 for images smaller than 4).
[[nodiscard]] int32_t gfx_vk_probe_copy_origin(int32_t pixel, uint32_t size);

// The depth of one texel of a block copied out of an image of the format: 16-bit and 24-bit normalised depths as
// fractions of their maximum, 32-bit floats as they are. The block is 4 texels a row. False for a format whose
// depth it cannot read.
[[nodiscard]] bool gfx_vk_probe_decode_depth(
    VkFormat format, const void* block, uint32_t column, uint32_t row, float& depth);

// The object-space point under a window position at a depth: ndc = (2 (x - vx) / vw - 1, 2 (y - vy) / vh - 1,
// 2 depth - 1, 1), then inverse(transform) x ndc divided by its w. The transform is 4 x 4, column-major (the
// projection times the model-view). False, with the output untouched, when the transform cannot be inverted, the
// viewport is empty or w is 0.
[[nodiscard]] bool gfx_vk_unproject(
    float window_x, float window_y, float depth, const float transform[16], const int32_t viewport[4], float out[3]);

// One record of the ring.
struct gfx_vk_depth_probe_record {
    enum state_t : uint32_t { state_free = 1, state_requested = 2, state_copy_recorded = 3 };

    float transform[16] = {};
    int32_t viewport[4] = {}; // x, y, width, height at request time
    int32_t window_x = 0; // the request, in window pixels
    int32_t window_y = 0;
    bool reversed_depth = false; // the stored depth d reads as 1 - d
    // Set when the copy is recorded: the image pixel, the copy's origin in the image and the copied format.
    int32_t pixel_x = 0;
    int32_t pixel_y = 0;
    int32_t copy_x = 0;
    int32_t copy_y = 0;
    VkFormat copy_format = VK_FORMAT_UNDEFINED;
    std::unique_ptr<gfx_vk_buffer> buffer; // 64 bytes, host-visible: the block, 4 texels a row
    gfx_object_handle<gfx_command_buffer> command_buffer; // the buffer that holds or held the request
    uint32_t state = state_free;
    uint64_t sequence = 0; // order of requests, for the latest answer
};

// What the probe asks of code built after it. Installed once at start-up; tests install their own through
// UTL_scoped_services<gfx_vk_depth_probe_services>.
struct gfx_vk_depth_probe_services {
    // Whether the calling thread's 2D state renders with reversed depth; empty: the device's reversed-depth
    // capability.
    std::function<bool()> reversed_depth {};
    // Records the resolve of the multisampled depth image's 4 x 4 block at (x, y) of the image into a
    // single-sampled image whose block starts at its origin, and answers that image; null when it cannot. Empty:
    // multisampled probes get no answer.
    std::function<gfx_vk_image*(gfx_vk_command_buffer* buffer, gfx_vk_image* depth, int32_t x, int32_t y)>
        resolve_multisampled {};
};

// The end of a render pass: when the command buffer holds a probe request, takes it and records its copy out of
// the pass's depth image (resolved first when multisampled). Does nothing without a request; a request without a
// depth image gets no answer. Called by the pass code once the pass has ended, outside it.
void gfx_vk_depth_probe_end_pass(gfx_vk_command_buffer* buffer, gfx_vk_image* depth_image);

class gfx_vk_depth_probe final : public gfx_depth_probe {
public:
    // ring_size records (at least one), each with its 64-byte buffer. depth_format is the graphics layer's format
    // of the depth buffers the probe reads (kept; the copy reads each image's own format).
    gfx_vk_depth_probe(gfx_vk_logical_device* device, uint32_t ring_size, uint32_t depth_format);
    // The records' buffers go to deferred destruction, so a command buffer still copying into one finishes first;
    // a request still held by a recording command buffer is taken back.
    ~gfx_vk_depth_probe() override;

    // The graphics layer's request: see request.
    void request_probe(int32_t x, int32_t y, const float transform[16]) override;
    // The latest answer that has arrived: retires the device's completed work once (no waiting), then answers the
    // newest record whose copy has executed, or, when no new one has, the last answer given. False while no answer
    // has ever arrived.
    bool read_probe(float position[3]) override;

    // Takes a record for a request at (x, y) in window pixels of the current command buffer's pass and hands the
    // pixel to that command buffer; answers the record's ring index. Without a current command buffer the request
    // gets no answer.
    uint32_t request(int32_t x, int32_t y, const float transform[16]);
    // Waits until the record's copy has executed (retiring the device's work meanwhile, bounded by
    // gfx_vk_gpu_wait_limit_usec, past which the device is reported lost), then unprojects and frees the record.
    // False at once when the record has no copy recorded (free, not yet at the end of its pass, or no answer).
    bool wait_probe(uint32_t ring_index, float position[3], uint64_t limit_usec = gfx_vk_probe_wait_limit_usec);

    // Records the copy of the block around image pixel (x, y) into the record's buffer: a whole-image transition
    // to TRANSFER_SRC_OPTIMAL keeping the contents, the copy, a barrier for the host's read, the transition back.
    // A pixel outside the image frees the record instead.
    void copy_depth_block(
        gfx_vk_command_buffer* buffer, int32_t x, int32_t y, gfx_vk_image* image, uint32_t record_index);

    size_t record_count() const { return m_records.size(); }
    const gfx_vk_depth_probe_record& record(uint32_t index) const { return *m_records[index]; }
    uint32_t depth_format() const { return second_parameter(); }

private:
    // True when a new request may take the record: free, or its command buffer can no longer write it.
    bool record_reusable(const gfx_vk_depth_probe_record& record) const;
    uint32_t take_record();
    void add_record();
    void free_record(gfx_vk_depth_probe_record& record);
    // The depth in the record's block, reversed when asked, unprojected into position; frees the record.
    bool answer(gfx_vk_depth_probe_record& record, float position[3]);

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    // Command buffers name records by index; each record lives in its own allocation so growing keeps them.
    std::vector<std::unique_ptr<gfx_vk_depth_probe_record>> m_records;
    uint32_t m_next_index = 0;
    uint64_t m_next_sequence = 1;
    uint64_t m_answered_sequence = 0; // the newest request answered so far
    bool m_has_answer = false;
    float m_last_answer[3] = {};
};
