#pragma once
// The memory controller: watches device memory in use against the budget the driver grants, turns the two into
// one of four pressure levels, and tells both sides when the level changes: the memory back end (which then holds
// back or releases allocations) and the controller's owner (the 2D layer, which can lower its own demand).
//
// The back end is the half that talks to the GPU memory allocator. Its interface is here so that every user of the
// controller compiles without the back end's details; the device-neutral part that runs the pending-allocation
// task is gfx_memory_controller_backend_generic (gfx_memory_controller_backend.h).
//
// Threads: any thread may update the budget and the pressure. The controller's lock guards the budget, the
// thresholds and the level; it is held while the back end's set_memory_pressure and the owner's
// on_memory_pressure_changed run, so that two threads never deliver level changes out of order, and so neither may
// call back into the controller. Log lines and the budget line on standard output are written after the lock is
// released.

#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"

#include <cstdint>
#include <string>

class gfx_logical_device;
class gfx_memory_controller_backend;
class gfx_perf_report_container;

// Signed on purpose: the owner may compare levels with "less than".
enum gfx_memory_pressure : int32_t {
    gfx_memory_pressure_negative = 0, // much room
    gfx_memory_pressure_none = 1,
    gfx_memory_pressure_slight = 2,
    gfx_memory_pressure_heavy = 3,
};

// "negative_pressure", "no_pressure", "slight_pressure", "heavy_pressure"; "Unknown" for any other value.
const char* gfx_memory_pressure_name(int32_t level);

// The thresholds a budget gives, in bytes. Each step is subtracted with saturation at zero: a budget smaller than
// the table's margins gives zero thresholds (every usage above zero is heavy pressure) instead of wrapping round
// to huge values that would hide the pressure.
struct gfx_memory_thresholds {
    uint64_t negative = 0;
    uint64_t none = 0;
    uint64_t slight = 0;
    uint64_t heavy = 0;
    uint64_t hysteresis = 0;

    friend bool operator==(const gfx_memory_thresholds&, const gfx_memory_thresholds&) = default;
};

// The table's row for the budget: from 6 GiB heavy margin 512 MiB, slight step 256 MiB, none step 512 MiB; from
// 4 GiB 256, 512 and 256 MiB; below that 128, 64 and 128 MiB. The hysteresis is half the none step.
gfx_memory_thresholds gfx_memory_thresholds_for_budget(uint64_t budget);

// The level that follows the current one at this usage. At most negative: negative; above heavy: heavy; above
// slight: slight; in between, the level leaves negative only at none + hysteresis or more, and leaves slight or
// heavy only at none + hysteresis or less, so that it does not flicker at the edge.
gfx_memory_pressure gfx_memory_next_pressure(
    const gfx_memory_thresholds& thresholds, uint64_t usage, gfx_memory_pressure current);

// The budget moves the thresholds only when it changes by this much, so drivers that report slightly different
// budgets each frame do not churn the levels.
inline constexpr uint64_t gfx_memory_budget_change_step = uint64_t { 128 } << 20;

class gfx_memory_controller {
public:
    // The thread-local nesting counter of enter_thread_scope is this controller's own.
    explicit gfx_memory_controller(gfx_logical_device* device);
    virtual ~gfx_memory_controller();
    gfx_memory_controller(const gfx_memory_controller&) = delete;
    gfx_memory_controller& operator=(const gfx_memory_controller&) = delete;

    // Called under the controller's lock whenever the level changes; must not call back into the controller.
    virtual void on_memory_pressure_changed(gfx_memory_pressure level) = 0;
    // The reports a memory report holds (the caller owns the container). Any thread.
    virtual gfx_object_handle<gfx_perf_report_container> create_perf_report() = 0;

    // Reads the budget from the back end and, when it is the first or moved by gfx_memory_budget_change_step or
    // more, recomputes the thresholds and prints them; then updates the pressure. Without a back end the budget
    // becomes unknown and nothing else happens. Any thread.
    void update_budget();
    // Reads the usage and moves the level (see gfx_memory_next_pressure); nothing while the budget is unknown.
    // Any thread.
    void update_pressure();

    // Marks the calling thread as working on the controller's behalf (loading textures for it) while the guard
    // lives. Scopes nest.
    class thread_scope {
    public:
        explicit thread_scope(gfx_memory_controller* controller)
            : m_controller(controller)
        {
        }
        thread_scope(thread_scope&& other) noexcept
            : m_controller(other.m_controller)
        {
            other.m_controller = nullptr;
        }
        thread_scope(const thread_scope&) = delete;
        thread_scope& operator=(const thread_scope&) = delete;
        thread_scope& operator=(thread_scope&&) = delete;
        ~thread_scope()
        {
            if (m_controller)
                m_controller->leave_thread_scope();
        }

    private:
        gfx_memory_controller* m_controller;
    };
    [[nodiscard]] thread_scope enter_thread_scope();
    void leave_thread_scope();
    // How deep the calling thread is inside this controller's scopes.
    int32_t thread_scope_depth() const;

    // Forwarded to the back end (pool: a gfx_memory_pool value); the main pool is fatal ("can't clear the main memory
    // pool").
    void clear_pool(uint32_t pool);
    void destroy_pool(uint32_t pool);

    gfx_logical_device* device() const { return m_device; }
    gfx_memory_controller_backend* backend() const { return m_backend; }
    // Snapshots: another thread may change them at any time.
    gfx_memory_pressure level() const;
    bool budget_known() const;
    gfx_memory_thresholds thresholds() const;
    uint64_t last_budget() const;

private:
    friend class gfx_memory_controller_backend_generic; // links itself in attach_controller
    void set_backend(gfx_memory_controller_backend* backend);

    gfx_logical_device* m_device = nullptr; // not owned; lives as long as the controller
    gfx_memory_controller_backend* m_backend = nullptr; // not owned; null until attached
    gfx_memory_pressure m_level = gfx_memory_pressure_negative;
    mutable gfx_spin_lock m_lock;
    bool m_budget_known = false;
    gfx_memory_thresholds m_thresholds;
    uint64_t m_last_budget = 0;
    uint32_t m_scope_slot = 0; // this controller's index into the calling thread's scope counters
};

// The GPU side of the controller. The Vulkan back end implements it (through the generic part).
class gfx_memory_controller_backend {
public:
    virtual ~gfx_memory_controller_backend() = default;

    // Device memory in use, the budget the driver grants, and the device's total memory, in bytes. Any thread.
    virtual uint64_t get_device_usage() = 0;
    virtual uint64_t get_device_budget() = 0;
    virtual uint64_t get_device_memory_size() = 0;
    // Empties a memory pool, or empties and removes it. The base only refuses the main pool (fatal).
    virtual void clear_pool(uint32_t pool);
    virtual void destroy_pool(uint32_t pool);
    // The controller's new level; called under the controller's lock.
    virtual void set_memory_pressure(gfx_memory_pressure level) = 0;
};
