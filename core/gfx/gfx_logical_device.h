#pragma once
// gfx_logical_device: the graphics device, one per process. Every other part of the graphics layer creates its
// objects through its factory interfaces, reaches the queues and the memory controller through it, and ends each
// frame through it. The only concrete device of the program is the back end's, which derives from this class and
// implements its pure operations; the tests derive a recording device.
//
// Lifetime: the back end's device start makes it and makes it current on the main thread (gfx_set_current_device),
// gfx_init_device brings it to life once, and it lives until the process ends.
//
// Threads: the device is current per thread. The main thread makes it current at start-up; any other drawing
// thread attaches (attach_thread) before it records and detaches when it stops. end_frame and come_to_life_once
// are for the main thread; the legacy index buffers, run_after_frame, defer_release and run_deferred_releases
// may be called from any thread. The frame counter is read without a lock.
//
// Index:
//   current device and start-up: gfx_get_current_device, gfx_set_current_device, gfx_init_device
//   the device: construction, come to life, frames, threads, deferred releases, legacy index buffers
//   the back end's part: the pure operations at the end of the class

#include "core/gfx/gfx_device_capabilities.h"
#include "core/gfx/gfx_device_interfaces.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/gfx/gfx_startup_status.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/runtime_services.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

class gfx_logical_device;
class gfx_queue;

// The calling thread's device, or null (before the first gfx_set_current_device, and on threads without one).
gfx_logical_device* gfx_get_current_device();
// Only the first call has an effect: it remembers the device for the process and makes it current on the calling
// thread. The back end's device start calls it once with the started device.
void gfx_set_current_device(gfx_logical_device* device);
// The device the first gfx_set_current_device remembered, or null.
gfx_logical_device* gfx_get_process_device();

// The indices of the shared legacy buffers for a capacity (in indices): six per quad (4i, 4i+1, 4i+2, 4i, 4i+2,
// 4i+3) and three per fan triangle (0, i+1, i+2), for every whole group that fits.
std::vector<uint32_t> gfx_legacy_quad_indices(uint32_t capacity);
std::vector<uint32_t> gfx_legacy_fan_indices(uint32_t capacity);

// The back end's device start: returns its verdict and, when it succeeded, has made the new device current.
using gfx_device_starter = gfx_startup_status (*)();

// Start-up (main thread, once): runs the device start, refuses to go on when the verdict forbids running or no
// device became current (logging the reasons and ending the program through gfx_fatal_alert_exit, with a failure
// exit status), and otherwise brings the device to life.
void gfx_init_device(gfx_device_starter start_device);

// Registers the shell's window classes the first time it is called (through gfx_shell_services); the device
// constructor does the same under the same flag. Any thread.
void gfx_register_window_classes_once();

// Fills the graphics layer's members of the runtime's service record (the current device as the runtime sees it,
// and the GPU's name). Start-up installs the record.
void gfx_fill_runtime_services(runtime_services& record);

// The data of the async-compute executor: which queues and semaphores the root queue's work synchronises with
// the async-compute queue's.
class gfx_async_compute_executor {
public:
    virtual ~gfx_async_compute_executor() = default;

    // With an async-compute queue and a compute value set: the command buffer waits for the compute side.
    void wait_on(gfx_command_buffer* buffer);
    // With an async-compute queue: the command buffer signals the graphics side's next value.
    void signal_on(gfx_command_buffer* buffer);

    gfx_queue* m_async_compute_queue = nullptr; // null when there is none
    gfx_queue* m_graphics_queue = nullptr;
    gfx_object_handle<gfx_timeline_semaphore> m_graphics_semaphore;
    gfx_object_handle<gfx_timeline_semaphore> m_compute_semaphore;
    int64_t m_compute_wait_value = -1; // -1: nothing to wait for
    int64_t m_last_graphics_value = 0;
    bool m_pending = false;
};

// One mark of the GPU timing ring: a compute region (two timestamp slots) or a pass (four).
struct gfx_gpu_timing_mark {
    std::string name;
    uint8_t kind = 0; // 1 compute region, 0 pass
    uint32_t slots[4] = {};
};

// One entry of the GPU timing ring: collecting marks (at the write index), then pending, then read and cleared.
struct gfx_gpu_timing_entry {
    gfx_object_handle<gfx_query> query; // 2048 timestamps, named "GFX device query"
    uint32_t used_count = 0; // timestamp slots handed out
    std::vector<gfx_gpu_timing_mark> marks;
    bool pending = false;
};

class gfx_logical_device : public gfx_descriptor_set_factory,
                           public gfx_depth_probe_factory,
                           public gfx_render_pass_factory,
                           public gfx_framebuffer_factory,
                           public gfx_image_capture_factory,
                           public gfx_event_factory,
                           public gfx_texture_factory,
                           public gfx_sampler_factory,
                           public gfx_buffer_factory,
                           public gfx_storage_factory,
                           public gfx_pipeline_factory,
                           public gfx_shader_module_factory,
                           public gfx_window_factory,
                           public gfx_query_factory,
                           public gfx_command_buffer_factory,
                           public gfx_timeline_semaphore_factory,
                           public gfx_device_capabilities,
                           public gfx_device_diagnostics,
                           public gfx_perf_report_factory,
                           public gfx_async_compute_executor,
                           public gfx_frame_capture_factory,
                           public UTL_frame_device {
public:
    static constexpr uint32_t backend_vulkan = 0;
    static constexpr uint32_t backend_metal = 1; // no back end of this kind exists

    // Sets the capability defaults, the diagnostic bits and the back-end kind, builds the timing ring, prints the
    // chosen device's name when one is given, and registers the window classes once. The physical device is the
    // back end's and outlives the device.
    gfx_logical_device(gfx_physical_device* physical_device, uint32_t backend_kind, uint32_t diagnostic_bits);
    ~gfx_logical_device() override;
    gfx_logical_device(const gfx_logical_device&) = delete;
    gfx_logical_device& operator=(const gfx_logical_device&) = delete;

    // Start-up, once (a second call is fatal): the hardware check, the diagnostics, the back end's come_to_life,
    // then the root queue and transfer coordinator must exist; builds the timing queries and the async-compute
    // semaphores when the device has what they need. Main thread.
    void come_to_life_once();
    bool has_come_to_life() const { return m_has_come_to_life; }

    // Frames. end_frame flushes the transfer coordinator, advances the frame counter, runs the continuations
    // queued for frames up to the counter's old value and advances the timing ring (main thread, once per
    // frame; the back end's override does its own frame work first).
    void end_frame() override;
    // Runs the continuation at the first end_frame whose counter value before the increment is at least
    // frame_number, or at once (on its own context) when the counter is already there. Any thread.
    void run_after_frame(uint64_t frame_number, UTL_continuation&& continuation);
    uint64_t get_frame_number() const { return m_frame_number.load(std::memory_order_acquire); }
    // This system never makes a frame capture: both flush the transfer coordinator and nothing more.
    void begin_frame_capture(void* capture) override;
    virtual void clear_frame_capture();

    // Threads: attach makes the device current on the calling thread and makes its buffer allocators exist;
    // detach clears the calling thread's current device.
    virtual void attach_thread();
    virtual void detach_thread();

    // Deferred destruction. An object that still owns GPU storage hands itself here from its on_last_release
    // (then answers false); run_deferred_releases, part of the back end's retire_completed, releases every listed
    // object that only the list still holds and keeps the others for a later pass. Any thread.
    void defer_release(gfx_object* object);
    void run_deferred_releases();
    size_t deferred_release_count();

    virtual void set_memory_controller(gfx_memory_controller* controller) { m_memory_controller = controller; }
    virtual gfx_memory_controller* get_memory_controller() const { return m_memory_controller; }

    // 30 (bridge_rgba) to 10 (rgba8), 31 (bridge_srgba) to 13 (srgba8), every other value to itself.
    virtual uint8_t map_render_format(uint8_t format) const;

    // The shared index buffers that draw quads and triangle fans as triangle lists: a new reference to a buffer
    // holding at least the indices for the count asked for. Any drawing thread; the buffers are swapped and read
    // under the device's lock.
    gfx_object_handle<gfx_buffer_static> get_legacy_quads_index_buffer(uint32_t quad_count);
    gfx_object_handle<gfx_buffer_static> get_legacy_fan_index_buffer(uint32_t triangle_count);

    virtual void save_validation_cache() { }
    virtual void on_global_uniform_changed(
        uint32_t component_count, uint32_t index, float x, float y, float z, float w);

    gfx_physical_device* get_physical_device() const { return m_physical_device; }
    uint32_t get_backend_kind() const { return m_backend_kind; }
    gfx_queue* get_root_queue() const { return m_root_queue; }
    gfx_queue* get_async_compute_queue() const { return m_compute_queue; }
    gfx_queue* get_transfer_queue() const { return m_transfer_queue; }
    gfx_transfer_coordinator* get_transfer_coordinator() const { return m_transfer_coordinator; }

    // The GPU timing ring (three entries; see the timing marks of the command buffers).
    gfx_gpu_timing_entry& timing_entry(uint32_t index) { return m_timing[index % 3]; }
    uint32_t timing_write_index() const { return m_timing_write; }
    uint32_t timing_read_index() const { return m_timing_read; }
    double last_gpu_frame_seconds() const { return m_last_gpu_seconds; }

    // The back end's part.
    virtual std::string get_device_name() const = 0;
    virtual std::string get_backend_name() const = 0; // "vulkan"
    // Flushes the transfer coordinator, retires every queue and runs the deferred releases.
    void retire_completed() override = 0;
    virtual bool is_idle() = 0;
    virtual void wait_idle() = 0;
    virtual void save_memory_report() = 0;
    virtual uint8_t get_depth_format() const = 0;
    virtual uint8_t get_depth_stencil_format() const = 0;
    virtual uint8_t get_window_surface_format() const = 0;
    // The root, async-compute and transfer queues (any may be null except the root queue once alive).
    virtual void get_queues(gfx_queue** root, gfx_queue** async_compute, gfx_queue** transfer) = 0;

protected:
    // The back end's own start: attaches the calling thread and creates the root queue, the transfer coordinator
    // and what else it needs.
    virtual void come_to_life() = 0;

    // Writes the indices into a new legacy index buffer before the device hands it out; the back end knows how
    // its static buffers take their contents.
    virtual void fill_index_buffer(gfx_buffer_static* buffer, std::span<const uint32_t> indices) = 0;

    // The ring step of end_frame: reads the pending entry when its results are there, then hands the collecting
    // entry over to be read.
    void advance_timing_ring();
    // Reads an entry's timestamps; false while they are not available yet.
    bool read_timing_results(gfx_gpu_timing_entry& entry);
    // Drops the objects the base holds on the back end's behalf (timing queries, legacy index buffers, the
    // async-compute semaphores) and releases the deferred list, so that a back end that tears its device down
    // (tests and tools; the program never does) can do so while its own part still stands.
    void release_base_objects();

    bool m_has_come_to_life = false;
    // Owned by the back end; the root queue must exist once the device is alive.
    gfx_queue* m_root_queue = nullptr;
    gfx_queue* m_compute_queue = nullptr;
    gfx_queue* m_transfer_queue = nullptr;
    gfx_transfer_coordinator* m_transfer_coordinator = nullptr; // owned by the back end

private:
    struct frame_continuable {
        uint64_t frame_number = 0;
        std::unique_ptr<UTL_continuable> continuable;
    };
    struct legacy_index_buffer {
        gfx_object_handle<gfx_buffer_static> buffer;
        uint32_t capacity = 0; // in indices
    };

    gfx_object_handle<gfx_buffer_static> get_legacy_index_buffer(
        legacy_index_buffer& slot, uint64_t needed, uint32_t minimum, const char* name, bool quads);

    std::atomic<uint64_t> m_frame_number { 0 };
    gfx_physical_device* m_physical_device = nullptr; // not owned
    uint32_t m_backend_kind = backend_vulkan;

    gfx_spin_lock m_frame_lock; // guards m_after_frame
    std::vector<frame_continuable> m_after_frame; // at most one entry per frame number

    gfx_spin_lock m_deferred_lock; // guards m_deferred
    std::vector<gfx_object*> m_deferred; // each holds the one reference its object handed over

    // Any drawing thread may grow a legacy buffer while another reads it: both happen under this lock.
    std::mutex m_legacy_lock;
    legacy_index_buffer m_legacy_quads;
    legacy_index_buffer m_legacy_fans;

    gfx_memory_controller* m_memory_controller = nullptr; // not owned

    gfx_gpu_timing_entry m_timing[3];
    uint32_t m_timing_write = 0;
    uint32_t m_timing_read = 0;
    double m_last_gpu_seconds = 0.0;
};
