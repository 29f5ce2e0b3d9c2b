/*
 * Turns a byte budget and a byte usage into a pressure level and passes level changes on.
 * update_budget rebuilds the thresholds when the budget has moved far enough, then runs
 * update_pressure, which feeds thresholds, usage and the present level to
 * gfx_memory_next_pressure; a changed level goes to the back end first and then to the owner. The
 * level stays put until a back end is set and a budget has been read from it. The scope counters
 * are separate from all this: they are thread-local and need no lock.
 */
#include "core/gfx/gfx_memory_controller.h"

#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_reports.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

constexpr uint64_t memory_controller_mib = uint64_t { 1 } << 20;

// Distances in bytes, measured downwards: heavy_margin from the budget to the heavy threshold,
// slight_step from heavy to slight. none_step is used twice, from slight to none and from none to
// negative, and half of it is the hysteresis, so changing it moves three results.
struct memory_budget_row {
    uint64_t minimum_budget;
    uint64_t heavy_margin;
    uint64_t slight_step;
    uint64_t none_step;
};

// Searched in order; the first row whose minimum is at most the budget applies.
constexpr memory_budget_row memory_budget_rows[] = {
    { uint64_t { 6 } << 30, 512 * memory_controller_mib, 256 * memory_controller_mib, 512 * memory_controller_mib },
    { uint64_t { 4 } << 30, 256 * memory_controller_mib, 512 * memory_controller_mib, 256 * memory_controller_mib },
    { 0, 128 * memory_controller_mib, 64 * memory_controller_mib, 128 * memory_controller_mib },
};

uint64_t saturating_subtract(uint64_t value, uint64_t amount) { return value > amount ? value - amount : 0; }

// Every controller gets its own index into each thread's list of scope counters. Indices are never reused, so a
// counter left behind by a destroyed controller is never read by a later one.
std::atomic<uint32_t> memory_controller_next_slot { 0 };
thread_local std::vector<int32_t> memory_controller_scope_counters;

// Grows the calling thread's list on first use, even for a mere read: slot 5 on a fresh thread
// makes six zeroed counters. A later growth moves the list, so use the reference at once and don't
// keep it.
int32_t& memory_controller_scope_counter(uint32_t slot)
{
    if (memory_controller_scope_counters.size() <= slot)
        memory_controller_scope_counters.resize(slot + 1, 0);
    return memory_controller_scope_counters[slot];
}

} // namespace

const char* gfx_memory_pressure_name(int32_t level)
{
    switch (level) {
    case gfx_memory_pressure_negative:
        return "negative_pressure";
    case gfx_memory_pressure_none:
        return "no_pressure";
    case gfx_memory_pressure_slight:
        return "slight_pressure";
    case gfx_memory_pressure_heavy:
        return "heavy_pressure";
    default:
        return "Unknown";
    }
}

// The last row has minimum 0, so the search finds a row for every budget. For 8 GiB (8192 MiB) the
// first row gives heavy 7680, slight 7424, none 6912, negative 6400 and hysteresis 256 MiB.
gfx_memory_thresholds gfx_memory_thresholds_for_budget(uint64_t budget)
{
    const memory_budget_row* row = &memory_budget_rows[0];
    for (const memory_budget_row& candidate : memory_budget_rows) {
        if (candidate.minimum_budget <= budget) {
            row = &candidate;
            break;
        }
    }
    gfx_memory_thresholds thresholds;
    thresholds.heavy = saturating_subtract(budget, row->heavy_margin);
    thresholds.slight = saturating_subtract(thresholds.heavy, row->slight_step);
    thresholds.none = saturating_subtract(thresholds.slight, row->none_step);
    thresholds.negative = saturating_subtract(thresholds.none, row->none_step);
    thresholds.hysteresis = row->none_step / 2;
    return thresholds;
}

// The two outer ranges are decided by usage alone; only between negative and slight does the
// current level count. With the 8 GiB thresholds the edge is 6912 + 256 = 7168 MiB: at 7000 MiB a
// negative level stays negative, while a slight one drops to none. At exactly 7168 both become
// none.
gfx_memory_pressure gfx_memory_next_pressure(
    const gfx_memory_thresholds& thresholds, uint64_t usage, gfx_memory_pressure current)
{
    if (usage <= thresholds.negative)
        return gfx_memory_pressure_negative;
    if (usage > thresholds.slight)
        return usage > thresholds.heavy ? gfx_memory_pressure_heavy : gfx_memory_pressure_slight;
    const uint64_t edge = thresholds.none + thresholds.hysteresis;
    if (current <= gfx_memory_pressure_negative)
        return usage >= edge ? gfx_memory_pressure_none : current;
    if (current >= gfx_memory_pressure_slight)
        return usage <= edge ? gfx_memory_pressure_none : current;
    // Only the level none gets this far, and it holds across the whole middle range.
    return current;
}

gfx_memory_controller::gfx_memory_controller(gfx_logical_device* device)
    : m_device(device)
    , m_scope_slot(memory_controller_next_slot.fetch_add(1))
{
}

gfx_memory_controller::~gfx_memory_controller() = default;

void gfx_memory_controller::update_budget()
{
    std::string budget_line;
    {
        std::lock_guard lock(m_lock);
        if (!m_backend) {
            m_budget_known = false;
            return;
        }
        const uint64_t budget = m_backend->get_device_budget();
        // Absolute difference without unsigned wrap. It is taken from the last budget applied, not
        // the last one read, so slow drift adds up: after 8192 MiB, a reading of 8112 is ignored
        // (80 MiB), but 8052 is applied (140 MiB).
        const uint64_t change = budget > m_last_budget ? budget - m_last_budget : m_last_budget - budget;
        if (m_last_budget == 0 || change >= gfx_memory_budget_change_step) {
            m_thresholds = gfx_memory_thresholds_for_budget(budget);
            m_budget_known = true;
            m_last_budget = budget;
            // The formatter takes a signed size, so a budget above INT64_MAX is clamped rather
            // than shown as negative.
            const int64_t signed_budget = budget > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(budget);
            budget_line = "Device budget changed to " + gfx_format_signed_byte_size(signed_budget)
                + ". Memory thresholds are now: heavy: " + gfx_format_byte_size(m_thresholds.heavy) + ", slight: "
                + gfx_format_byte_size(m_thresholds.slight) + ", none: " + gfx_format_byte_size(m_thresholds.none)
                + ", negative: " + gfx_format_byte_size(m_thresholds.negative)
                + ". Current: " + gfx_format_byte_size(m_backend->get_device_usage()) + "\n";
        }
    }
    if (!budget_line.empty()) {
        std::fputs(budget_line.c_str(), stdout);
        std::fflush(stdout);
    }
    // Must stay outside the block above, because update_pressure takes m_lock itself. It runs even
    // when the budget has not moved, as the usage may have.
    update_pressure();
}

void gfx_memory_controller::update_pressure()
{
    std::lock_guard lock(m_lock);
    if (!m_budget_known || !m_backend)
        return;
    // The usage is read under the controller's lock, so a back end's get_device_usage must not
    // call back into the controller.
    const uint64_t usage = m_backend->get_device_usage();
    const gfx_memory_pressure level = gfx_memory_next_pressure(m_thresholds, usage, m_level);
    if (level == m_level)
        return;
    m_level = level;
    m_backend->set_memory_pressure(level);
    on_memory_pressure_changed(level);
}

// The count belongs to the calling thread, so the guard must be destroyed on the thread that
// entered; ended elsewhere, it would lower that other thread's counter and leave this one raised.
gfx_memory_controller::thread_scope gfx_memory_controller::enter_thread_scope()
{
    ++memory_controller_scope_counter(m_scope_slot);
    return thread_scope(this);
}

void gfx_memory_controller::leave_thread_scope() { --memory_controller_scope_counter(m_scope_slot); }

int32_t gfx_memory_controller::thread_scope_depth() const { return memory_controller_scope_counter(m_scope_slot); }

void gfx_memory_controller::clear_pool(uint32_t pool)
{
    GFX_ASSERT_MSG(m_backend, "clear_pool() before a memory back end is attached");
    m_backend->clear_pool(pool);
}

void gfx_memory_controller::destroy_pool(uint32_t pool)
{
    GFX_ASSERT_MSG(m_backend, "destroy_pool() before a memory back end is attached");
    m_backend->destroy_pool(pool);
}

gfx_memory_pressure gfx_memory_controller::level() const
{
    std::lock_guard lock(m_lock);
    return m_level;
}

bool gfx_memory_controller::budget_known() const
{
    std::lock_guard lock(m_lock);
    return m_budget_known;
}

// Copies the whole set under the lock, so the values come from one budget and never mix two.
gfx_memory_thresholds gfx_memory_controller::thresholds() const
{
    std::lock_guard lock(m_lock);
    return m_thresholds;
}

uint64_t gfx_memory_controller::last_budget() const
{
    std::lock_guard lock(m_lock);
    return m_last_budget;
}

// Stores the pointer only. Budget, thresholds and level keep their values until the next update,
// which is why attach_controller calls update_budget right after this.
void gfx_memory_controller::set_backend(gfx_memory_controller_backend* backend)
{
    std::lock_guard lock(m_lock);
    m_backend = backend;
}

// Any pool but the main one passes here without effect. An override that empties pools keeps the
// refusal only if it calls this version or repeats the test.
void gfx_memory_controller_backend::clear_pool(uint32_t pool)
{
    GFX_ASSERT_MSG(pool != gfx_memory_pool_main, "can't clear the main memory pool");
}

void gfx_memory_controller_backend::destroy_pool(uint32_t pool)
{
    GFX_ASSERT_MSG(pool != gfx_memory_pool_main, "can't clear the main memory pool");
}
