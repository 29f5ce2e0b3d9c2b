#pragma once
// Queues and the objects that synchronise with the GPU: the device-neutral queue with its in-flight command
// buffers and completion callbacks, usage probes, events and timeline semaphores.
//
// A queue hands each command buffer that begins recording the next generation number and keeps it, with one
// reference, on its in-flight list. The back end marks buffers completed as the GPU finishes them; retirement
// (retire_completed, run by the device's retire on the main thread) takes completed buffers off the front strictly
// in generation order, so a buffer that finished early waits behind one still running, and then completes the
// callbacks registered for every generation up to the new committed one.
//
// Threads: buffers join the in-flight list from any recording thread; callbacks may be registered from any thread;
// retirement runs on one thread at a time. The two lists have a lock each, and no callback runs under either.
// The back end owns its queues; they live as long as the device.

#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/thread/UTL_continuation.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

class gfx_command_buffer;
class gfx_logical_device;

enum gfx_queue_kind : uint32_t {
    gfx_queue_root = 0, // graphics
    gfx_queue_async_compute = 1,
    gfx_queue_transfer = 2,
};

// Kinds of work; a queue's capability mask and the command-buffer kinds use the same bits.
enum gfx_work_bits : uint32_t {
    gfx_work_transfer = 2,
    gfx_work_graphics = 4,
    gfx_work_compute = 8,
};

class gfx_queue {
public:
    explicit gfx_queue(uint32_t kind);
    // Drops the in-flight buffers' references and completes the callbacks still waiting: once the queue is gone
    // nothing could ever retire them, and a waiter that never runs would hold its task (and what it keeps alive)
    // for good.
    virtual ~gfx_queue();
    gfx_queue(const gfx_queue&) = delete;
    gfx_queue& operator=(const gfx_queue&) = delete;

    // Retires the completed buffers at the front of the in-flight list, in generation order, and completes the
    // callbacks of every generation up to the new committed one. One thread at a time (the device's retire).
    virtual void retire_completed();
    // Waits until the queue has drained; the base has nothing to wait for.
    virtual void wait_idle() { }

    // Whether some in-flight buffer is executing on the GPU.
    bool has_pending_work() const;

    // A buffer that begins recording: gives it the next generation (stored in the buffer under the in-flight
    // lock, where retirement reads it) and keeps a reference to it until it is retired.
    void join_in_flight(gfx_command_buffer* buffer);

    // Dispatches the continuation once everything issued on this queue so far has completed and been retired;
    // at once (on its context) when nothing is outstanding. Any thread.
    void run_after_issued_work(UTL_continuation&& continuation);

    uint32_t kind() const { return m_kind; }
    uint32_t capability_mask() const { return m_capability_mask; }
    uint64_t issued_generation() const { return m_issued.load(std::memory_order_acquire); }
    uint64_t committed_generation() const { return m_committed.load(std::memory_order_acquire); }
    // The number of buffers not yet retired (a snapshot).
    size_t in_flight_count() const;
    // The number of generations that still have callbacks waiting (a snapshot).
    size_t pending_completion_count() const;

private:
    struct completion_pair {
        uint64_t generation = 0;
        std::unique_ptr<UTL_continuable> continuable;
    };

    uint32_t m_kind = gfx_queue_root;
    uint32_t m_capability_mask = 0;
    std::atomic<uint64_t> m_issued { 0 };
    std::atomic<uint64_t> m_committed { 0 };

    mutable gfx_spin_lock m_completion_lock; // guards m_completions
    std::vector<completion_pair> m_completions; // at most one per generation, in order of creation

    mutable gfx_spin_lock m_in_flight_lock; // guards m_in_flight and the generation hand-out
    std::deque<gfx_command_buffer*> m_in_flight; // one reference each, in generation order
};

// A usage probe completes (as a UTL_continuable) when its last reference goes: the caller's handle and one
// reference per queue it watches, each dropped when that queue has retired everything issued before the probe
// was made. Await it with gfx_object_awaiter to run code after the GPU is done with a resource.
class gfx_usage_probe : public gfx_resource, public UTL_continuable {
public:
    explicit gfx_usage_probe(gfx_logical_device* device)
        : gfx_resource(device, {})
    {
    }
};

class gfx_usage_probe_actual final : public gfx_usage_probe {
public:
    explicit gfx_usage_probe_actual(gfx_logical_device* device)
        : gfx_usage_probe(device)
    {
    }
    ~gfx_usage_probe_actual() override; // completes the probe
};

// A probe that watches the queues given, or the device's root, async-compute and transfer queues when the list
// is empty (absent queues are skipped). The handle holds the caller's reference. Any thread.
gfx_object_handle<gfx_usage_probe> gfx_create_usage_probe(
    gfx_logical_device* device, std::span<gfx_queue* const> queues);

// A GPU event the host can set, reset and poll (back end).
class gfx_event : public gfx_resource {
public:
    using gfx_resource::gfx_resource;

    virtual void set() = 0;
    virtual void reset() = 0;
    virtual bool is_set() const = 0;
    // Polls until the event is set or timeout_ms milliseconds have passed, yielding the processor between polls;
    // true when it is set. A timeout of 0 looks once more after one yield.
    virtual bool wait(uint32_t timeout_ms);
};

// A timeline semaphore (back end). The base remembers the last value the host signalled.
class gfx_timeline_semaphore : public gfx_resource {
public:
    using gfx_resource::gfx_resource;

    // Records the value; the back end also signals the semaphore to it.
    virtual void set_value(uint64_t value) { m_host_value = value; }
    // Waits until the semaphore reaches the value or the timeout (nanoseconds) passes; true when reached.
    virtual bool wait(uint64_t value, uint64_t timeout_ns) = 0;
    virtual uint64_t get_value() const = 0;

    uint64_t host_value() const { return m_host_value; }

private:
    uint64_t m_host_value = 0;
};
