#pragma once
// Managed buffers: static buffers that the device keeps in host memory (the GPU reads them from there) or in
// device memory, moving them by how recently they were bound and used, and their per-device manager.
//
// Binding a buffer makes it hot and, when it lies in host memory, asks the back end to move it to the device.
// The manager's once-per-frame update cools buffers that are no longer bound (hot to warm after half a second
// unbound, warm to cold at once unless the paging arena keeps them) and moves cold ones back to host memory.
// Whoever wins the atomic swap of the state to "in transfer" owns the move; the back end switches the buffer to
// its new location with begin_transfer and then sets the new state.
//
// Releasing the users' last reference does not destroy a managed buffer: it goes to the manager's pending list
// and a later update destroys it once only the manager holds it (a move in flight holds its own reference).
//
// Threads: buffers are created, bound and released on any thread. The manager's lock guards its lists and is
// taken before a buffer's own lock, never after. The buffer's location (four words) is read and written under the
// buffer's lock, so a binder never sees half of the old range and half of the new one. State and heat change only
// by atomic swaps; the time stamps are atomic. The statistics are atomic float additions.

#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_spin_lock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class gfx_managed_buffer_manager;

enum gfx_managed_buffer_state : uint32_t {
    gfx_managed_buffer_host = 0,
    gfx_managed_buffer_device = 1,
    gfx_managed_buffer_in_transfer = 2,
    gfx_managed_buffer_defragmenting = 3, // held by the back end's defragmenter
};

enum gfx_managed_buffer_heat : uint32_t {
    gfx_managed_buffer_hot = 0,
    gfx_managed_buffer_warm = 1,
    gfx_managed_buffer_cold = 2,
};

// The frame clock the managed buffers read: the frame time stamp (last use and bind times) and the real time
// (moves and the update), both in seconds. The shell's frame timer sets both once at the start of each frame.
void gfx_set_frame_times(double frame_time_stamp, double real_time);
double gfx_frame_time_stamp();
double gfx_real_time();

// The statistics ("gfx/managed_buffers/...") are the graphics layer's tunables (gfx_settings.h).

class gfx_managed_buffer : public gfx_buffer_static {
public:
    static constexpr uint64_t large_size = 52428800; // 50 MiB

    gfx_managed_buffer(gfx_logical_device* device, std::string_view name, gfx_managed_buffer_manager* manager,
        gfx_buffer_usage usage, uint64_t size);
    // A buffer still in transfer at the end of its life is fatal: the back end's move would write into freed
    // memory.
    ~gfx_managed_buffer() override;

    // Makes the buffer hot and, from host memory, asks for a move to the device; returns the current location.
    gfx_memory_ref get_memory_ref() override;
    // Warms a cold buffer.
    void mark_used() override;

    gfx_managed_buffer_state get_state() const { return gfx_managed_buffer_state(m_state.load()); }
    gfx_managed_buffer_heat get_heat() const { return gfx_managed_buffer_heat(m_heat.load()); }
    bool is_large() const { return m_large != 0; }
    gfx_managed_buffer_manager* manager() const { return m_manager.load(); }

    // For the back end: the new state once a move has ended (statistics and region follow).
    void set_state(gfx_managed_buffer_state state);
    // For the back end: the state from expected to desired in one step (the defragmenter holds a device-resident
    // buffer in place with it); false, changing nothing, when the state was another.
    bool try_change_state(gfx_managed_buffer_state expected, gfx_managed_buffer_state desired);
    // For the back end: makes ref the current location and returns a probe that completes when the GPU can no
    // longer read the previous one.
    gfx_object_handle<gfx_usage_probe> begin_transfer(const gfx_memory_ref& ref);
    // Asks for a move to device memory; the caller that wins the swap to "in transfer" starts it.
    void request_transfer_to_device(double now);

protected:
    // Called with the state at "in transfer" and the current location. The back end keeps a reference while it
    // works and ends with begin_transfer and set_state.
    virtual void transfer_to_device(const gfx_memory_ref& ref) = 0;
    virtual void transfer_to_host(const gfx_memory_ref& ref) = 0;

    bool on_last_release() override;

private:
    friend class gfx_managed_buffer_manager;

    // Moves the statistics of this buffer from one heat row to another.
    void move_heat_row(uint32_t from, uint32_t to) const;
    // Swaps heat from expected to desired; true when this call made the change.
    bool change_heat(uint32_t expected, uint32_t desired);
    // Under the buffer's lock: records the move time and copies the location.
    gfx_memory_ref begin_move(double now);
    // Under the buffer's lock: the state and the last move time, read together.
    uint32_t read_state_locked(double* last_move_time) const;
    // request_transfer_to_device for a caller that already holds a reference.
    void start_transfer_to_device(double now);
    // The move back to host memory of a device buffer; the caller holds a reference.
    void start_transfer_to_host(double now);

    mutable gfx_spin_lock m_lock; // guards m_current and m_last_move_time
    std::atomic<gfx_managed_buffer_manager*> m_manager { nullptr };
    gfx_memory_ref m_current; // guarded by m_lock
    std::atomic<uint32_t> m_state { gfx_managed_buffer_host };
    std::atomic<uint32_t> m_heat { gfx_managed_buffer_cold };
    double m_last_move_time = 0.0; // guarded by m_lock
    std::atomic<double> m_last_use_time { 0.0 };
    std::atomic<double> m_last_bind_time { 0.0 };
    uint32_t m_large = 0;
};

// One per device; owned by the back end's device, which calls update once per frame.
class gfx_managed_buffer_manager {
public:
    explicit gfx_managed_buffer_manager(gfx_logical_device* device);
    ~gfx_managed_buffer_manager();
    gfx_managed_buffer_manager(const gfx_managed_buffer_manager&) = delete;
    gfx_managed_buffer_manager& operator=(const gfx_managed_buffer_manager&) = delete;

    // Destroys released buffers that only the manager still holds, then cools and moves the others.
    void update();
    // Runs the function with the list of live buffers, under the manager's lock.
    void visit_buffers(const std::function<void(std::span<gfx_managed_buffer* const>)>& function) const;

    gfx_logical_device* device() const { return m_device; }
    uint64_t paging_arena() const { return m_paging_arena; }
    // Bytes of warm buffers that may stay in device memory; 0 unless a back end or a test sets it.
    void set_paging_arena(uint64_t bytes) { m_paging_arena = bytes; }
    size_t pending_count() const;

private:
    friend class gfx_managed_buffer;

    void add(gfx_managed_buffer* buffer);
    void hand_over(gfx_managed_buffer* buffer); // from the list to the pending list

    mutable gfx_spin_lock m_lock; // guards both lists
    std::vector<gfx_managed_buffer*> m_buffers; // in order of creation, removal by swapping with the last
    std::vector<gfx_managed_buffer*> m_pending; // released by their users; one reference each, the manager's
    gfx_logical_device* m_device = nullptr; // not owned
    uint64_t m_paging_arena = 0;
    bool m_infinite_transfers = false;
};
