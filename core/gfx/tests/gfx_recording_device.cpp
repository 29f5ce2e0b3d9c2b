/*
 * Stands in for a GPU device by logging calls as text lines and keeping buffers in ordinary
 * memory. The constructor builds the queues and the buffer factory, but the queues are published
 * to the device only in come_to_life, according to the set-up options. From then on
 * retire_completed drives the clean-up, and the log, guarded by its own lock, can be read while
 * other threads add to it.
 */
#include "core/gfx/tests/gfx_recording_device.h"

#include "core/gfx/gfx_queue.h"
#include "core/gfx/tests/gfx_recording_memory.h"

#include <cstring>

gfx_recording_buffer::gfx_recording_buffer(
    gfx_logical_device* device, std::string_view name, uint64_t size, uint32_t usage, std::atomic<int>* destroyed)
    : gfx_buffer_static(device, name)
    , m_bytes(size)
    , m_usage(usage)
    , m_destroyed(destroyed)
{
}

gfx_recording_buffer::~gfx_recording_buffer()
{
    // The counter is optional; when given, it has to outlive the buffer.
    if (m_destroyed)
        m_destroyed->fetch_add(1);
}

gfx_recording_device::gfx_recording_device(gfx_physical_device* physical_device)
    : gfx_recording_device(setup {}, physical_device)
{
}

gfx_recording_device::gfx_recording_device(const setup& options, gfx_physical_device* physical_device)
    : gfx_logical_device(physical_device, backend_vulkan, options.diagnostic_bits)
    , m_setup(options)
{
    for (uint32_t kind = 0; kind < 3; ++kind) {
        // These own the queues, while m_queue_for_kind holds plain pointers to them. All three
        // exist whatever the options say.
        m_own_queues[kind] = std::make_unique<gfx_queue>(kind);
        m_queue_for_kind[kind] = m_own_queues[kind].get();
    }
    m_buffer_factory = std::make_unique<gfx_recording_buffer_factory>(this);
}

gfx_recording_device::~gfx_recording_device()
{
    // Whatever is still deferred goes now, while the recording part of the device still exists.
    run_deferred_releases();
    // The allocators' blocks are memory resources of this device: they go while it is still whole.
    m_buffer_factory.reset();
    // A second pass, for releases deferred while the factory was being torn down.
    run_deferred_releases();
}

std::vector<std::string> gfx_recording_device::calls() const
{
    std::lock_guard guard(m_log_lock);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // recording.
    return m_calls;
}

void gfx_recording_device::record(std::string line) const
{
    std::lock_guard guard(m_log_lock);
    m_calls.push_back(std::move(line));
}

size_t gfx_recording_device::count_calls(std::string_view prefix) const
{
    std::lock_guard guard(m_log_lock);
    size_t n = 0;
    for (const std::string& line : m_calls)
        if (std::string_view(line).starts_with(prefix))
            ++n;
    return n;
}

void gfx_recording_device::retire_completed()
{
    record("retire_completed");
    // The flush comes before the queues retire, and the deferred releases run last, so objects let
    // go by the earlier steps can be destroyed in this same call.
    if (m_transfer_coordinator)
        m_transfer_coordinator->flush();
    for (gfx_queue* queue : { m_root_queue, m_compute_queue, m_transfer_queue })
        if (queue)
            queue->retire_completed();
    run_deferred_releases();
}

void gfx_recording_device::get_queues(gfx_queue** root, gfx_queue** async_compute, gfx_queue** transfer)
{
    // Each out pointer may be null, so a caller can ask for just the queues it wants.
    if (root)
        *root = m_root_queue;
    if (async_compute)
        *async_compute = m_compute_queue;
    if (transfer)
        *transfer = m_transfer_queue;
}

void gfx_recording_device::detect_capabilities()
{
    record("detect_capabilities");
    m_caps = m_setup.detected;
}

gfx_startup_status gfx_recording_device::get_driver_info() const
{
    gfx_physical_device* physical = get_physical_device();
    // Without a physical device the answer is a default status.
    return physical ? physical->get_driver_info() : gfx_startup_status {};
}

void gfx_recording_device::get_memory_usage(uint64_t out[4]) const
{
    for (int i = 0; i < 4; ++i)
        out[i] = m_setup.memory_usage[i];
}

gfx_object_handle<gfx_event> gfx_recording_device::create_event(std::string_view name)
{
    record("create_event " + std::string(name));
    // The request is logged but no event is made, so callers of this base device get an empty
    // handle. The same holds for queries and timeline semaphores below; the command device
    // overrides all three with working objects.
    return {};
}

gfx_object_handle<gfx_buffer_static> gfx_recording_device::create_static_buffer(
    uint64_t size, uint32_t usage, uint32_t second_value, std::string_view name, uint32_t kind)
{
    // The fields are size, usage, second value, name and kind, in that order. The second value and
    // the kind go into the log only; the buffer does not keep them.
    record("create_static_buffer " + std::to_string(size) + " " + std::to_string(usage) + " "
        + std::to_string(second_value) + " " + std::string(name) + " " + std::to_string(kind));
    return gfx_object_handle<gfx_buffer_static>(
        new gfx_recording_buffer(this, name, size, usage, &m_buffers_destroyed));
}

gfx_buffer_allocator* gfx_recording_device::get_buffer_allocator(uint32_t usage)
{
    record("get_buffer_allocator " + std::to_string(usage));
    return m_buffer_factory->get_buffer_allocator(usage);
}

gfx_buffer_allocator* gfx_recording_device::get_streaming_buffer_allocator(uint32_t usage)
{
    record("get_streaming_buffer_allocator " + std::to_string(usage));
    return m_buffer_factory->get_streaming_buffer_allocator(usage);
}

gfx_object_handle<gfx_query> gfx_recording_device::create_query(uint32_t kind, uint32_t count, std::string_view name)
{
    record("create_query " + std::to_string(kind) + " " + std::to_string(count) + " " + std::string(name));
    return {};
}

gfx_object_handle<gfx_timeline_semaphore> gfx_recording_device::create_timeline_semaphore(std::string_view name)
{
    record("create_timeline_semaphore " + std::string(name));
    return {};
}

void gfx_recording_device::come_to_life()
{
    record("come_to_life");
    attach_thread();
    // Kinds 0, 1 and 2 are the root, compute and transfer queues. One that is not asked for is not
    // published here, although its object exists.
    if (m_setup.make_root_queue)
        m_root_queue = m_queue_for_kind[0];
    if (m_setup.make_compute_queue)
        m_compute_queue = m_queue_for_kind[1];
    if (m_setup.make_transfer_queue)
        m_transfer_queue = m_queue_for_kind[2];
    if (m_setup.make_transfer_coordinator)
        m_transfer_coordinator = &m_coordinator;
}

void gfx_recording_device::fill_index_buffer(gfx_buffer_static* buffer, std::span<const uint32_t> indices)
{
    // Unchecked cast: the buffer must be one that this device's create_static_buffer made, or
    // another recording buffer.
    auto* recording = static_cast<gfx_recording_buffer*>(buffer);
    const size_t bytes = indices.size() * sizeof(uint32_t);
    // Grows when needed but never shrinks. Twelve indices need 48 bytes, so a 40-byte buffer
    // becomes 48, while a 100-byte one stays at 100 and keeps its old bytes after the first 48.
    if (recording->m_bytes.size() < bytes)
        recording->m_bytes.resize(bytes);
    std::memcpy(recording->m_bytes.data(), indices.data(), bytes);
}
