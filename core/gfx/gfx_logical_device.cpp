/*
 * Brings the process's graphics device up, gives each thread its current device, and does the
 * device work that does not depend on the back end. Start-up runs from gfx_init_device through the
 * starter, which makes a device current, to come_to_life_once, which checks the device and
 * prepares its timing queries and semaphores. After that end_frame drives the regular work: it
 * flushes transfers, advances the frame counter, completes the continuations that are due and
 * steps the timing ring. The frame list, the deferred list and the legacy buffers each have their
 * own lock; continuations and deferred releases run outside those locks.
 */
#include "core/gfx/gfx_logical_device.h"

#include "core/debug/debug_log.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_settings.h"
#include "core/thread/UTL_thread.h"
#include "core/types/translate.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

std::once_flag s_slot_once;
std::atomic<uint32_t> s_current_slot { UTL_tls_invalid };
std::once_flag s_first_device_once;
std::atomic<gfx_logical_device*> s_process_device { nullptr };

std::mutex s_window_classes_lock;
bool s_window_classes_registered = false; // guarded by s_window_classes_lock

// The first caller allocates the slot while call_once holds back any others, so all threads share
// one slot number, under which each thread keeps its own value.
uint32_t current_slot()
{
    std::call_once(s_slot_once, [] { s_current_slot.store(UTL_tls_alloc()); });
    return s_current_slot.load();
}

void set_thread_device(gfx_logical_device* device) { UTL_tls_set(current_slot(), device); }

}

// Reads the slot number without allocating it, so a call made before any device was set finds
// UTL_tls_invalid and gets null.
gfx_logical_device* gfx_get_current_device()
{
    const uint32_t slot = s_current_slot.load();
    if (slot == UTL_tls_invalid)
        return nullptr;
    return static_cast<gfx_logical_device*>(UTL_tls_get(slot));
}

// The once flag stays used up after the first device is destroyed. A device made later becomes
// current only through attach_thread, and gfx_get_process_device goes on returning null.
void gfx_set_current_device(gfx_logical_device* device)
{
    std::call_once(s_first_device_once, [device] {
        s_process_device.store(device);
        set_thread_device(device);
    });
}

gfx_logical_device* gfx_get_process_device() { return s_process_device.load(); }

// The flag is set only after a real registration; a once flag would be spent by a call that came
// before the shell's service. The lock is held across the callback, so a second thread returns
// only when registration is finished, and the callback must not call this function again.
void gfx_register_window_classes_once()
{
    std::lock_guard guard(s_window_classes_lock);
    if (s_window_classes_registered)
        return;
    const auto services = UTL_services<gfx_shell_services>::get();
    // Without the shell there is nothing to register yet; the first call after it is installed does it.
    if (!services->register_window_classes)
        return;
    services->register_window_classes();
    s_window_classes_registered = true;
}

// Both entries look the device up when they are called, on the calling thread, so the record can
// be filled before a device exists. On a thread without a device they give null and an empty
// string.
void gfx_fill_runtime_services(runtime_services& record)
{
    record.current_frame_device = []() -> UTL_frame_device* { return gfx_get_current_device(); };
    record.current_device_description = [] {
        gfx_logical_device* device = gfx_get_current_device();
        return device ? device->get_device_name() : std::string();
    };
}

void gfx_init_device(gfx_device_starter start_device)
{
    gfx_startup_status status;
    if (start_device) {
        status = start_device();
    } else {
        status.raise_level(3);
        status.add_message("No graphics back end is built into this program.");
    }
    // The device is read from this thread's slot, so a good verdict is not enough: the starter
    // must also have made the device current on the thread that called it.
    gfx_logical_device* device = gfx_get_current_device();
    if (!status.can_run() || !device) {
        debug_log_printf(3, "GFX", "Failed to initialize Vulkan");
        debug_log_printf(3, "GFX", "Vulkan layer reported: %s", status.message.c_str());
        if (!status.link.empty())
            debug_log_printf(3, "GFX", "For more information, please visit: %s", status.link.c_str());
        gfx_fatal_alert_exit(translate_string("Corvida failed to initialize Vulkan and can't run.", 0, {}),
            status.get_message(true), translate_string("See the Log.txt file for detailed error information.", 0, {}),
            status.link);
    }
    // Flushed here because the checks in come_to_life_once can end the program.
    debug_log_flush_all();
    device->come_to_life_once();
}

// Both triangles of a quad share the corners v and v + 2. A capacity of 14 holds two whole quads
// and gives 12 indices: 0 1 2 0 2 3, then 4 5 6 4 6 7; the two left over are not filled.
std::vector<uint32_t> gfx_legacy_quad_indices(uint32_t capacity)
{
    std::vector<uint32_t> indices;
    indices.reserve(capacity);
    for (uint32_t i = 0; i < capacity / 6; ++i) {
        const uint32_t v = 4 * i;
        for (uint32_t index : { v, v + 1, v + 2, v, v + 2, v + 3 })
            indices.push_back(index);
    }
    return indices;
}

// Every triangle starts at vertex 0 and shares an edge with the one before it: a capacity of 6
// gives 0 1 2, then 0 2 3.
std::vector<uint32_t> gfx_legacy_fan_indices(uint32_t capacity)
{
    std::vector<uint32_t> indices;
    indices.reserve(capacity);
    for (uint32_t i = 0; i < capacity / 3; ++i)
        for (uint32_t index : { 0u, i + 1, i + 2 })
            indices.push_back(index);
    return indices;
}

void gfx_async_compute_executor::wait_on(gfx_command_buffer* buffer)
{
    // The test for -1 must come before the cast, which would turn -1 into the largest 64-bit
    // value.
    if (m_async_compute_queue && m_compute_wait_value != -1)
        buffer->add_wait(m_compute_semaphore.get(), static_cast<uint64_t>(m_compute_wait_value));
}

// The semaphore needs no null check: come_to_life_once creates both semaphores whenever it sets a
// non-null async-compute queue.
void gfx_async_compute_executor::signal_on(gfx_command_buffer* buffer)
{
    if (!m_async_compute_queue)
        return;
    m_last_graphics_value = static_cast<int64_t>(buffer->add_signal(m_graphics_semaphore.get()));
    m_pending = true;
}

gfx_logical_device::gfx_logical_device(
    gfx_physical_device* physical_device, uint32_t backend_kind, uint32_t diagnostic_bits)
    : m_physical_device(physical_device)
    , m_backend_kind(backend_kind)
{
    // Assigned in the body because the member is inherited, and an initializer list can only name
    // the class's own members and bases.
    m_diagnostic_bits = diagnostic_bits;
    if (physical_device)
        std::printf("Picking device: %s\n", physical_device->get_name().c_str());
    gfx_register_window_classes_once();
}

// Only the calling thread's slot can be cleared here. Any other attached thread must call
// detach_thread first, or it keeps a pointer to a destroyed device.
gfx_logical_device::~gfx_logical_device()
{
    // Objects still waiting in the deferred list stay as they are: their releases would call into the back end,
    // whose part of the device is already gone. The program's device lives until the process ends; a test's
    // device retires its work before it goes.
    if (gfx_get_current_device() == this)
        set_thread_device(nullptr);
    // A failed exchange overwrites its first argument, hence the local copy. The process pointer
    // is cleared only if it names this device, so destroying a second device leaves the first one
    // in place.
    gfx_logical_device* self = this;
    s_process_device.compare_exchange_strong(self, nullptr);
}

// The handles are dropped before the deferred pass, because dropping one may be an object's last
// release and put that object on the deferred list. The pass at the end then picks it up.
void gfx_logical_device::release_base_objects()
{
    for (gfx_gpu_timing_entry& entry : m_timing)
        entry = {};
    {
        std::lock_guard guard(m_legacy_lock);
        m_legacy_quads = {};
        m_legacy_fans = {};
    }
    m_graphics_semaphore = {};
    m_compute_semaphore = {};
    run_deferred_releases();
}

void gfx_logical_device::come_to_life_once()
{
    GFX_ASSERT_MSG(m_has_come_to_life == false, "come_to_life_once() called multiple times!");
    // Set before the work starts, so that a nested call from the back end's come_to_life is caught
    // as well.
    m_has_come_to_life = true;

    gfx_check_hardware_requirements(*this);
    gfx_dump_diagnostics(*this);
    come_to_life();
    debug_log_flush_all();

    GFX_ASSERT_MSG(m_root_queue, "No root queue created for logical device!");
    GFX_ASSERT_MSG(get_transfer_coordinator() != nullptr, "No transfer coordinator created for logical device");

    if (m_caps.coarse_timer_avail) {
        for (gfx_gpu_timing_entry& entry : m_timing) {
            entry.query = create_query(0, 2048, "GFX device query");
            entry.used_count = 0;
            entry.pending = false;
        }
    }

    // wait_on and signal_on test these copies, not the queues above. Without a compute queue the
    // copy is null, both do nothing, and no semaphores are needed.
    m_graphics_queue = m_root_queue;
    m_async_compute_queue = m_compute_queue;
    if (!m_compute_queue)
        return;
    m_graphics_semaphore = create_timeline_semaphore("Async Compute Graphics Semaphore");
    m_compute_semaphore = create_timeline_semaphore("Async Compute Semaphore");
}

void gfx_logical_device::end_frame()
{
    if (m_transfer_coordinator)
        m_transfer_coordinator->flush();

    // Due entries are moved out and completed after the lock is released, because a continuation
    // may call run_after_frame, which takes the same lock.
    std::vector<frame_continuable> due;
    {
        // The counter moves under the list's lock, so a continuation queued for a frame is either run by this
        // pass or sees the new counter and runs at once: none waits a frame longer than asked.
        std::lock_guard guard(m_frame_lock);
        const uint64_t before = m_frame_number.fetch_add(1, std::memory_order_acq_rel);
        // With the counter at 7, a request for frame 8 is listed. The pass that moves 7 to 8 keeps
        // it, since 8 > 7; the next pass has before equal to 8 and runs it.
        auto rest = std::stable_partition(m_after_frame.begin(), m_after_frame.end(),
            [before](const frame_continuable& entry) { return entry.frame_number > before; });
        std::move(rest, m_after_frame.end(), std::back_inserter(due));
        m_after_frame.erase(rest, m_after_frame.end());
    }
    for (frame_continuable& entry : due)
        entry.continuable->complete();
    due.clear();

    if (m_caps.coarse_timer_avail)
        advance_timing_ring();
}

void gfx_logical_device::run_after_frame(uint64_t frame_number, UTL_continuation&& continuation)
{
    {
        std::lock_guard guard(m_frame_lock);
        if (m_frame_number.load(std::memory_order_acquire) < frame_number) {
            auto found = std::find_if(m_after_frame.begin(), m_after_frame.end(),
                [frame_number](const frame_continuable& entry) { return entry.frame_number == frame_number; });
            if (found == m_after_frame.end()) {
                m_after_frame.push_back({ frame_number, std::make_unique<UTL_continuable>() });
                found = m_after_frame.end() - 1;
            }
            // Not complete while listed, so this only appends.
            found->continuable->add_continuation(std::move(continuation));
            return;
        }
    }
    // Reached with the lock already released, so a continuation that runs at once can queue
    // another one.
    continuation.dispatch();
}

void gfx_logical_device::begin_frame_capture(void*)
{
    if (m_transfer_coordinator)
        m_transfer_coordinator->flush();
}

// Goes through the virtual begin_frame_capture, so a back end that overrides that method changes
// this one too.
void gfx_logical_device::clear_frame_capture() { begin_frame_capture(nullptr); }

void gfx_logical_device::attach_thread()
{
    set_thread_device(this);
    // Made now so that the first recording on this thread does not pay for them.
    (void)get_streaming_buffer_allocator(7);
    (void)get_buffer_allocator(5);
    (void)get_buffer_allocator(2);
}

void gfx_logical_device::detach_thread() { set_thread_device(nullptr); }

// Takes over the object's reference without adding one, which is why a count of 1 in
// run_deferred_releases means that only the list holds the object.
void gfx_logical_device::defer_release(gfx_object* object)
{
    std::lock_guard guard(m_deferred_lock);
    m_deferred.push_back(object);
}

void gfx_logical_device::run_deferred_releases()
{
    // The list is emptied under the lock but worked through without it, because a release may call
    // defer_release for further objects. Those wait for the next pass. While this pass runs,
    // deferred_release_count does not include the objects taken.
    std::vector<gfx_object*> taken;
    {
        std::lock_guard guard(m_deferred_lock);
        taken.swap(m_deferred);
    }
    std::vector<gfx_object*> kept;
    for (gfx_object* object : taken) {
        // Exactly 1: only the list holds it. Above 1, work in flight took a reference again; 0, its last release
        // is still handing it over on another thread. Both wait for a later pass.
        if (object->reference_count() == 1)
            object->release();
        else
            kept.push_back(object);
    }
    if (kept.empty())
        return;
    std::lock_guard guard(m_deferred_lock);
    m_deferred.insert(m_deferred.end(), kept.begin(), kept.end());
}

size_t gfx_logical_device::deferred_release_count()
{
    std::lock_guard guard(m_deferred_lock);
    return m_deferred.size();
}

uint8_t gfx_logical_device::map_render_format(uint8_t format) const
{
    if (format == 30)
        return 10;
    if (format == 31)
        return 13;
    return format;
}

// The product is formed in 64 bits so that a huge count reaches the size check instead of
// wrapping: 1000000000 quads need 6000000000 indices, which 32 bits cannot hold.
gfx_object_handle<gfx_buffer_static> gfx_logical_device::get_legacy_quads_index_buffer(uint32_t quad_count)
{
    return get_legacy_index_buffer(m_legacy_quads, uint64_t { 6 } * quad_count, 384, "Legacy Quads buffer", true);
}

gfx_object_handle<gfx_buffer_static> gfx_logical_device::get_legacy_fan_index_buffer(uint32_t triangle_count)
{
    return get_legacy_index_buffer(
        m_legacy_fans, uint64_t { 3 } * triangle_count, 192, "Legacy triangle fan buffer", false);
}

// Grows on demand and never shrinks. A first request for 10 quads needs 60 indices but gets the
// minimum of 384, enough for 64 quads; a later one for 100 quads needs 600 and replaces the
// buffer. Callers still using the old buffer keep it alive through their own handles.
gfx_object_handle<gfx_buffer_static> gfx_logical_device::get_legacy_index_buffer(
    legacy_index_buffer& slot, uint64_t needed, uint32_t minimum, const char* name, bool quads)
{
    std::lock_guard guard(m_legacy_lock);
    if (slot.capacity < needed) {
        // Keeps the size in bytes, four times the index count, within 32 bits.
        GFX_ASSERT_MSG(needed <= std::numeric_limits<uint32_t>::max() / 4, "Legacy index buffer too large");
        const uint32_t capacity = std::max(static_cast<uint32_t>(needed), minimum);
        // Index and storage usage, a plain static buffer.
        gfx_object_handle<gfx_buffer_static> buffer = create_static_buffer(uint64_t { 4 } * capacity, 6, 1, name, 0);
        GFX_ASSERT_MSG(buffer, "Could not create the %s", name);
        const std::vector<uint32_t> indices
            = quads ? gfx_legacy_quad_indices(capacity) : gfx_legacy_fan_indices(capacity);
        fill_index_buffer(buffer.get(), indices);
        slot.buffer = std::move(buffer);
        slot.capacity = capacity;
    }
    return slot.buffer;
}

void gfx_logical_device::on_global_uniform_changed(uint32_t, uint32_t, float, float, float, float) { }

// Reading comes before the hand-over, so an entry handed over now is looked at in a later call at
// the earliest. While results are not available the read index stays put, which keeps the entries
// in order. A frame that used no timestamp slots leaves the write index alone; otherwise it runs
// 0, 1, 2, 0.
void gfx_logical_device::advance_timing_ring()
{
    gfx_gpu_timing_entry& reading = m_timing[m_timing_read];
    if (reading.pending && read_timing_results(reading)) {
        reading.pending = false;
        reading.used_count = 0;
        reading.marks.clear();
        m_timing_read = (m_timing_read + 1) % 3;
    }
    gfx_gpu_timing_entry& writing = m_timing[m_timing_write];
    if (writing.used_count > 0) {
        writing.pending = true;
        m_timing_write = (m_timing_write + 1) % 3;
    }
}
