#pragma once
// The recording back end's memory: streaming allocators whose blocks are plain heap memory (host blocks mapped,
// device blocks without a mapping), a buffer factory that keeps one list of them per thread, and managed buffers
// whose moves wait in a queue until the test lets the "GPU" carry them out against separate host and device
// budgets. A memory back end over the paging memory lets a memory controller watch its device usage: while the
// controller reports heavy pressure, moves to device memory wait in the back end's queue until its task serves
// them, as the GPU back end holds back its allocations.
//
// Threads: the factory's lists, the paging queue and the back end's queue are locked; a managed buffer is moved by
// whichever thread calls complete_moves.

#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_device_interfaces.h"
#include "core/gfx/gfx_managed_buffer.h"
#include "core/gfx/gfx_memory_controller_backend.h"
#include "core/gfx/tests/gfx_recording_device.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// A recording device whose queues exist from construction (root always, async compute on request), for the
// memory paths that stamp and probe them without the rest of the device's start-up.
class gfx_recording_memory_device final : public gfx_recording_device {
public:
    explicit gfx_recording_memory_device(bool with_compute_queue)
    {
        m_root_queue = m_queue_for_kind[0];
        if (with_compute_queue)
            m_compute_queue = m_queue_for_kind[1];
    }
};

class gfx_recording_buffer_allocator final : public gfx_buffer_allocator {
public:
    // host: blocks in host memory with a mapping; otherwise device blocks without one.
    gfx_recording_buffer_allocator(gfx_logical_device* device, gfx_buffer_usage usage, bool host = true);

    // Blocks larger than this fail to be created (all ones: none fail).
    std::atomic<uint64_t> m_create_limit { ~uint64_t(0) };
    std::vector<uint64_t> created_sizes() const;
    int destroyed() const { return m_destroyed.load(); }
    uint64_t flushed_bytes() const { return m_flushed.load(); }
    using gfx_buffer_allocator::set_block_size;

protected:
    buffer_allocation* create_block(uint64_t size) override;
    void destroy_block(buffer_allocation* block) override;
    gfx_buffer_allocator_range make_allocation(buffer_allocation* block, uint64_t offset, uint64_t size) override;
    void flush(const gfx_memory_ref& ref, uint64_t size) override;
    buffer_allocation* find_block(const gfx_memory_ref& ref) override;
    bool is_at_block_end(buffer_allocation* block, const gfx_memory_ref& ref) override;

private:
    struct recording_block final : buffer_allocation {
        using buffer_allocation::buffer_allocation;
        std::unique_ptr<uint8_t[]> bytes;
    };

    bool m_host = true;
    std::atomic<uint64_t> m_next_buffer { 1 };
    std::atomic<int> m_destroyed { 0 };
    std::atomic<uint64_t> m_flushed { 0 };
    mutable std::mutex m_sizes_lock;
    std::vector<uint64_t> m_created_sizes; // guarded by m_sizes_lock
};

// A buffer factory with one list of allocators per thread, as the back end keeps them.
class gfx_recording_buffer_factory final : public gfx_buffer_factory {
public:
    explicit gfx_recording_buffer_factory(gfx_logical_device* device)
        : m_device(device)
    {
    }

    gfx_object_handle<gfx_buffer_static> create_static_buffer(
        uint64_t, uint32_t, uint32_t, std::string_view, uint32_t) override
    {
        return {};
    }
    gfx_object_handle<gfx_readback_buffer> create_readback_buffer(uint64_t, std::string_view) override { return {}; }
    gfx_buffer_allocator* get_buffer_allocator(uint32_t usage) override { return find_or_make(usage, true); }
    gfx_buffer_allocator* get_streaming_buffer_allocator(uint32_t usage) override { return find_or_make(usage, false); }

    // The frame advance of the device's end_frame: every allocator of every thread.
    void advance_all();
    size_t allocator_count() const;

private:
    gfx_buffer_allocator* find_or_make(uint32_t usage, bool host);

    gfx_logical_device* m_device = nullptr; // not owned
    mutable std::mutex m_lock;
    // Per thread: the host list and the device list.
    std::map<std::thread::id, std::vector<gfx_object_handle<gfx_recording_buffer_allocator>>> m_lists[2];
};

class gfx_recording_paging_backend;

// Where the paging "GPU" keeps managed buffers: host and device memory with a budget each. A move is queued by
// the buffer and carried out by complete_moves; a move whose target has no room leaves the buffer where it was.
class gfx_recording_paging_memory {
public:
    gfx_recording_paging_memory(uint64_t host_budget, uint64_t device_budget)
    {
        m_budget[gfx_memory_region_host] = host_budget;
        m_budget[gfx_memory_region_device] = device_budget;
    }

    struct move {
        gfx_managed_buffer* buffer = nullptr; // one reference, the move's
        gfx_managed_buffer_state target = gfx_managed_buffer_device;
        gfx_memory_ref from;
    };
    // With a back end attached under heavy pressure, a move to device memory waits in the back end's queue.
    void queue(const move& request);
    // Queues the move for the GPU whatever the pressure (a request the back end has served).
    void queue_for_gpu(const move& request);
    // The back end that watches this memory; null detaches it. It hears of every change of the device usage.
    void attach_backend(gfx_recording_paging_backend* backend) { m_backend.store(backend); }
    uint64_t budget(gfx_memory_region region) const { return m_budget[region]; }
    // Carries out the queued moves; returns their usage probes (switches that happened) in order.
    std::vector<gfx_object_handle<gfx_usage_probe>> complete_moves();
    // Takes host memory for a new buffer; false when the host budget is spent.
    bool take_host(uint64_t size);
    void give_back(gfx_memory_region region, uint64_t size);

    uint64_t used(gfx_memory_region region) const;
    size_t queued() const;
    int refused() const { return m_refused.load(); }
    uint64_t next_buffer_id() { return m_next_id.fetch_add(1); }

private:
    mutable std::mutex m_lock;
    std::vector<move> m_moves; // guarded by m_lock
    uint64_t m_budget[2] = {}; // indexed by gfx_memory_region
    uint64_t m_used[2] = {}; // indexed by gfx_memory_region; guarded by m_lock
    std::atomic<int> m_refused { 0 };
    std::atomic<uint64_t> m_next_id { 100 };
    std::atomic<gfx_recording_paging_backend*> m_backend { nullptr };
};

// The memory back end of the paging memory: its device usage and budget are the paging memory's. Task runs are
// only counted; a test runs the task itself, as the pool would.
class gfx_recording_paging_backend final : public gfx_memory_controller_backend_generic {
public:
    explicit gfx_recording_paging_backend(gfx_recording_paging_memory* memory);
    // Held moves go to the GPU queue, so that no buffer stays in transfer for ever.
    ~gfx_recording_paging_backend() override;

    uint64_t get_device_usage() override { return m_memory->used(gfx_memory_region_device); }
    uint64_t get_device_budget() override { return m_memory->budget(gfx_memory_region_device); }
    uint64_t get_device_memory_size() override { return m_memory->budget(gfx_memory_region_device); }
    bool has_pending_allocations() override { return held() != 0; }
    // Serves the first held move when the device has room for it: the move goes to the GPU queue.
    bool process_pending_allocation(UTL_continuable& completion) override;

    // A move to device memory asked for while the pressure is heavy.
    void hold(const gfx_recording_paging_memory::move& request);
    size_t held() const;
    int submissions() const { return m_submissions.load(); }

protected:
    void submit_task() override { m_submissions.fetch_add(1); }

private:
    struct handover;

    gfx_recording_paging_memory* m_memory = nullptr; // not owned
    mutable std::mutex m_held_lock;
    std::deque<gfx_recording_paging_memory::move> m_held; // guarded by m_held_lock
    std::atomic<int> m_submissions { 0 };
};

class gfx_recording_managed_buffer final : public gfx_managed_buffer {
public:
    gfx_recording_managed_buffer(gfx_logical_device* device, gfx_managed_buffer_manager* manager,
        gfx_recording_paging_memory* memory, std::string_view name, gfx_buffer_usage usage, uint64_t size);
    ~gfx_recording_managed_buffer() override;

    // Takes host memory and makes the first location, as the back end's end_specify does.
    void end_specify() override;
    void provide_storage() override { end_specify(); }
    void* begin_specify() override { return nullptr; }

protected:
    void transfer_to_device(const gfx_memory_ref& ref) override;
    void transfer_to_host(const gfx_memory_ref& ref) override;

private:
    gfx_recording_paging_memory* m_memory = nullptr; // not owned
};
