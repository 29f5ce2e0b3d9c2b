/*
 * Moves buffers between host and device memory according to how recently they were bound or used.
 * Each buffer has a state, which tells where it is, and a heat: binding makes it hot and requests
 * a transfer to the device, while marking it used turns cold into warm. The manager's update cools
 * idle buffers and starts transfers, holding warm ones to an arena size and a movement limit.
 * States and heats change by compare-exchange, and only the thread that wins updates the
 * statistics. The last release hands a buffer to its manager, and a later update drops it.
 */
#include "core/gfx/gfx_managed_buffer.h"

#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_settings.h"

#include <algorithm>
#include <mutex>

namespace {

std::atomic<double> s_frame_time_stamp { 0.0 };
std::atomic<double> s_real_time { 0.0 };

// Statistics are read by inspectors on other threads while buffers change them on any thread.
void stat_add(tunable_var& record, float amount)
{
    // Relaxed order is enough, because no other data is published through these numbers.
    std::atomic_ref<float>(record.value).fetch_add(amount, std::memory_order_relaxed);
}

// A sign of 1 enters a buffer in the row and -1 takes it out, so both calls must pass the same
// size. Sizes pass through float, which makes large byte totals approximate.
void stat_row(tunable_var& count, tunable_var& bytes, float sign, uint64_t size)
{
    stat_add(count, sign);
    stat_add(bytes, sign * static_cast<float>(size));
}

void heat_row(uint32_t heat, float sign, uint64_t size)
{
    gfx_tunables& t = gfx_get_tunables();
    switch (heat) {
    case gfx_managed_buffer_hot:
        stat_row(t.hot_count, t.hot_bytes, sign, size);
        break;
    case gfx_managed_buffer_warm:
        stat_row(t.warm_count, t.warm_bytes, sign, size);
        break;
    default:
        stat_row(t.cold_count, t.cold_bytes, sign, size);
        break;
    }
}

// Only the host and device states have a row; a buffer in transfer or held by the defragmenter is in neither.
void state_row(uint32_t state, float sign, uint64_t size)
{
    gfx_tunables& t = gfx_get_tunables();
    if (state == gfx_managed_buffer_host)
        stat_row(t.host_count, t.host_bytes, sign, size);
    else if (state == gfx_managed_buffer_device)
        stat_row(t.device_count, t.device_bytes, sign, size);
}

// With paging off, heat and statistics carry on and only the transfers are left out. The
// start_transfer functions do not test this themselves; their callers must.
bool paging_enabled() { return gfx_get_tunables().paging_enabled.get_float() != 0.0f; }

} // namespace

// Both values must be on one time scale: update subtracts bind and use times, taken from the frame
// time stamp, from the real time.
void gfx_set_frame_times(double frame_time_stamp, double real_time)
{
    s_frame_time_stamp.store(frame_time_stamp, std::memory_order_relaxed);
    s_real_time.store(real_time, std::memory_order_relaxed);
}

double gfx_frame_time_stamp() { return s_frame_time_stamp.load(std::memory_order_relaxed); }
double gfx_real_time() { return s_real_time.load(std::memory_order_relaxed); }

// A new buffer is entered in the host and cold rows, and every later change has to move it from
// there. A size equal to large_size already counts as large.
gfx_managed_buffer::gfx_managed_buffer(gfx_logical_device* device, std::string_view name,
    gfx_managed_buffer_manager* manager, gfx_buffer_usage usage, uint64_t size)
    : gfx_buffer_static(device, name, nullptr, gfx_memory_region_host, usage, size)
    , m_manager(manager)
    , m_large(size > large_size - 1 ? 1 : 0)
{
    stat_add(gfx_get_tunables().managed_count, 1.0f);
    state_row(gfx_managed_buffer_host, 1.0f, size);
    heat_row(gfx_managed_buffer_cold, 1.0f, size);
    // Comes last, because an update on another thread may visit the buffer as soon as it is
    // listed.
    if (manager)
        manager->add(this);
}

// Takes the buffer out of the rows it is in at this moment. A buffer in transfer ends the program,
// since the transfer would finish on an object that no longer exists.
gfx_managed_buffer::~gfx_managed_buffer()
{
    const uint32_t state = m_state.load();
    if (state == gfx_managed_buffer_in_transfer)
        GFX_ABORT("Managed buffer is in transfer state at the end of its life");
    state_row(state, -1.0f, size());
    heat_row(m_heat.load(), -1.0f, size());
    stat_add(gfx_get_tunables().managed_count, -1.0f);
}

void gfx_managed_buffer::move_heat_row(uint32_t from, uint32_t to) const
{
    heat_row(from, -1.0f, size());
    heat_row(to, 1.0f, size());
}

// Makes one attempt and returns false if the heat is not the expected one. Only the caller that
// succeeds moves the rows, so two racing threads cannot count one change twice.
bool gfx_managed_buffer::change_heat(uint32_t expected, uint32_t desired)
{
    if (!m_heat.compare_exchange_strong(expected, desired))
        return false;
    move_heat_row(expected, desired);
    return true;
}

gfx_memory_ref gfx_managed_buffer::get_memory_ref()
{
    // Stored before the heat is raised: an update that saw a hot buffer with an old bind time
    // would cool it again.
    m_last_bind_time.store(gfx_frame_time_stamp());
    uint32_t heat = m_heat.load();
    while (heat != gfx_managed_buffer_hot) {
        if (m_heat.compare_exchange_weak(heat, gfx_managed_buffer_hot)) {
            move_heat_row(heat, gfx_managed_buffer_hot);
            break;
        }
    }
    // Counts every bind that finds the buffer in host memory. The first such bind normally starts
    // the transfer; with paging off the buffer stays where it is and each further bind is counted
    // again.
    if (m_state.load() == gfx_managed_buffer_host) {
        gfx_tunables& t = gfx_get_tunables();
        stat_row(t.agp_count, t.agp_bytes, 1.0f, size());
        request_transfer_to_device(gfx_real_time());
    }
    // The back end may switch the location at any moment; a binder takes the old range or the new one whole,
    // never words of both. Either stays valid until the switch's usage probe completes.
    std::lock_guard hold(m_lock);
    return m_current;
}

// Only cold turns to warm; a warm or hot buffer keeps its heat and just gets a new use time. No
// transfer starts here: update does that when it finds the buffer warm, recently used and still on
// the host.
void gfx_managed_buffer::mark_used()
{
    m_last_use_time.store(gfx_frame_time_stamp());
    (void)change_heat(gfx_managed_buffer_cold, gfx_managed_buffer_warm);
}

gfx_memory_ref gfx_managed_buffer::begin_move(double now)
{
    std::lock_guard hold(m_lock);
    m_last_move_time = now;
    return m_current;
}

uint32_t gfx_managed_buffer::read_state_locked(double* last_move_time) const
{
    std::lock_guard hold(m_lock);
    if (last_move_time)
        *last_move_time = m_last_move_time;
    return m_state.load();
}

// The extra reference keeps the buffer alive while the transfer is being started, even if another
// thread drops its own meanwhile. The caller must hold a reference on entry.
void gfx_managed_buffer::request_transfer_to_device(double now)
{
    if (!paging_enabled())
        return;
    add_reference();
    start_transfer_to_device(now);
    release();
}

// The exchange admits one mover: a buffer already in transfer, on the device or held by the
// defragmenter is left alone. The buffer leaves the host row here and is in no state row until
// try_change_state or set_state gives it a new state.
void gfx_managed_buffer::start_transfer_to_device(double now)
{
    uint32_t expected = gfx_managed_buffer_host;
    if (!m_state.compare_exchange_strong(expected, gfx_managed_buffer_in_transfer))
        return;
    state_row(gfx_managed_buffer_host, -1.0f, size());
    transfer_to_device(begin_move(now));
}

void gfx_managed_buffer::start_transfer_to_host(double now)
{
    uint32_t expected = gfx_managed_buffer_device;
    if (!m_state.compare_exchange_strong(expected, gfx_managed_buffer_in_transfer))
        return;
    state_row(gfx_managed_buffer_device, -1.0f, size());
    transfer_to_host(begin_move(now));
}

// The exchange works on a copy, so expected still names the row to leave. Equal states count as
// failure. The region changes only on arrival at host or device; during a transfer it keeps its
// last value.
bool gfx_managed_buffer::try_change_state(gfx_managed_buffer_state expected, gfx_managed_buffer_state desired)
{
    uint32_t old = expected;
    if (expected == desired || !m_state.compare_exchange_strong(old, desired))
        return false;
    state_row(expected, -1.0f, size());
    if (desired == gfx_managed_buffer_host)
        set_region(gfx_memory_region_host);
    else if (desired == gfx_managed_buffer_device)
        set_region(gfx_memory_region_device);
    state_row(desired, 1.0f, size());
    return true;
}

// Unlike try_change_state this accepts whatever state it finds, retrying until the exchange
// succeeds. Setting the present state again changes nothing, so the rows stay balanced.
void gfx_managed_buffer::set_state(gfx_managed_buffer_state state)
{
    uint32_t old = m_state.load();
    do {
        if (old == state)
            return;
    } while (!m_state.compare_exchange_weak(old, state));
    state_row(old, -1.0f, size());
    if (state == gfx_managed_buffer_host)
        set_region(gfx_memory_region_host);
    else if (state == gfx_managed_buffer_device)
        set_region(gfx_memory_region_device);
    state_row(state, 1.0f, size());
}

// The probe is created after the switch. A binder may take the old range until the moment
// m_current changes, and a probe made earlier would not cover that use.
gfx_object_handle<gfx_usage_probe> gfx_managed_buffer::begin_transfer(const gfx_memory_ref& ref)
{
    {
        std::lock_guard hold(m_lock);
        m_current = ref;
    }
    return gfx_create_usage_probe(device(), {});
}

// Runs twice for a buffer with a manager. The first time the exchange yields the manager, which
// takes the buffer over, and false keeps it alive; when the manager releases it, the pointer is
// null and true lets it be destroyed.
bool gfx_managed_buffer::on_last_release()
{
    if (!gfx_buffer_static::on_last_release())
        return false;
    gfx_managed_buffer_manager* manager = m_manager.exchange(nullptr);
    if (!manager)
        return true;
    manager->hand_over(this);
    return false;
}

gfx_managed_buffer_manager::gfx_managed_buffer_manager(gfx_logical_device* device)
    : m_device(device)
    , m_infinite_transfers(gfx_agp_infinite_transfers())
{
    GFX_ASSERT(device);
}

// Buffers still in m_buffers point back to this manager and hand themselves over on their last
// release, so they must be released before it is destroyed.
gfx_managed_buffer_manager::~gfx_managed_buffer_manager()
{
    // The device is going: the released buffers only the manager still holds go with it.
    std::vector<gfx_managed_buffer*> pending;
    {
        std::lock_guard hold(m_lock);
        pending.swap(m_pending);
    }
    for (gfx_managed_buffer* buffer : pending)
        buffer->release();
}

void gfx_managed_buffer_manager::add(gfx_managed_buffer* buffer)
{
    std::lock_guard hold(m_lock);
    m_buffers.push_back(buffer);
}

// Both lists change under one lock hold, so a managed buffer is in one of them and not in both.
// The last entry fills the gap, so m_buffers keeps no particular order.
void gfx_managed_buffer_manager::hand_over(gfx_managed_buffer* buffer)
{
    std::lock_guard hold(m_lock);
    m_pending.push_back(buffer);
    auto it = std::find(m_buffers.begin(), m_buffers.end(), buffer);
    GFX_ASSERT(it != m_buffers.end());
    *it = m_buffers.back();
    m_buffers.pop_back();
}

size_t gfx_managed_buffer_manager::pending_count() const
{
    std::lock_guard hold(m_lock);
    return m_pending.size();
}

// The function runs under the manager's lock. It must not create a managed buffer here or drop a
// last reference, both of which take that lock, and the span is valid only during the call.
void gfx_managed_buffer_manager::visit_buffers(
    const std::function<void(std::span<gfx_managed_buffer* const>)>& function) const
{
    std::lock_guard hold(m_lock);
    function(m_buffers);
}

void gfx_managed_buffer_manager::update()
{
    gfx_tunables& t = gfx_get_tunables();
    const double now = gfx_real_time();
    const bool paging = paging_enabled();
    const float max_movement = t.max_movement_bytes.get_float();
    // References taken here are dropped after the lock: dropping one may be a buffer's last release, which
    // hands the buffer to this manager under the same lock.
    std::vector<gfx_managed_buffer*> to_release;

    std::unique_lock hold(m_lock);
    // A pending buffer goes once its count is 1, the manager's own reference. With any other count
    // it stays for a later pass.
    std::erase_if(m_pending, [&](gfx_managed_buffer* buffer) {
        if (buffer->reference_count() != 1)
            return false;
        to_release.push_back(buffer);
        return true;
    });
    // Cleared on each pass, so the missed rows describe the latest update only.
    tunable_set_float(t.missed_count, 0.0f);
    tunable_set_float(t.missed_bytes, 0.0f);
    uint64_t arena_used = 0;
    uint64_t moved_count = 0;
    uint64_t moved_bytes = 0;

    for (gfx_managed_buffer* buffer : m_buffers) {
        // A buffer whose users are releasing it right now waits on this lock to join the pending list: leave it.
        if (!buffer->try_add_reference())
            continue;
        // Recorded before any of the exits below, so each reference taken is dropped after the
        // loop.
        to_release.push_back(buffer);
        const uint64_t size = buffer->size();
        const uint32_t heat = buffer->m_heat.load();
        double last_move = 0.0;
        bool cool = false;
        if (heat == gfx_managed_buffer_hot) {
            const uint32_t state = buffer->read_state_locked(&last_move);
            if (now - last_move <= 0.5)
                continue;
            const bool bound = now - buffer->m_last_bind_time.load() <= 0.5;
            // Relies on host being 0 and device 1: the state equals the flag when the buffer is
            // already where it belongs. Higher values mean it is in transfer or with the
            // defragmenter. A buffer on the device last bound 0.7 ago gives 1 against 0 and goes
            // on to be cooled.
            if (state == uint32_t(bound) || state > gfx_managed_buffer_device)
                continue;
            if (bound) {
                if (paging)
                    buffer->start_transfer_to_device(now);
            } else {
                (void)buffer->change_heat(gfx_managed_buffer_hot, gfx_managed_buffer_warm);
            }
            continue;
        }
        if (heat != gfx_managed_buffer_warm)
            continue;
        const uint32_t state = buffer->read_state_locked(&last_move);
        const bool used = now - buffer->m_last_use_time.load() <= 1.0;
        // True when no move is wanted now: moved too recently, already in the right place, or
        // busy. Such a buffer only has to fit in the arena to stay warm. Hot buffers never get
        // here and do not count against the arena.
        bool arena_check = now - last_move <= 1.0 || state == uint32_t(used) || state > gfx_managed_buffer_device;
        if (!arena_check) {
            if (used) {
                // With an arena of 1000 and 900 taken, a buffer of 200 is counted as missed and
                // turns cold. It can try again once it is marked used or bound.
                if (arena_used + size > m_paging_arena) {
                    stat_row(t.missed_count, t.missed_bytes, 1.0f, size);
                    // Needs moved_count above 0, so a buffer larger than the whole limit can still
                    // go first. With a limit of 1000 and two buffers of 700, the first moves and
                    // the second would make 1400, so it stays warm and waits for a later pass.
                    cool = true;
                } else if (static_cast<float>(moved_bytes + size) > max_movement && moved_count != 0
                    && !m_infinite_transfers) {
                    continue;
                } else {
                    if (paging)
                        buffer->start_transfer_to_device(now);
                    moved_count += 1;
                    moved_bytes += size;
                    arena_used += size;
                    continue;
                }
            } else {
                cool = true;
            }
        }
        if (!cool) {
            if (arena_used + size <= m_paging_arena) {
                arena_used += size;
                continue;
            }
        }
        // A buffer bound meanwhile is hot again and stays where it is.
        if (!buffer->change_heat(gfx_managed_buffer_warm, gfx_managed_buffer_cold))
            continue;
        // Does nothing for a buffer that is not on the device, such as one that missed the arena
        // while on the host.
        if (paging)
            buffer->start_transfer_to_host(now);
    }
    hold.unlock();
    for (gfx_managed_buffer* buffer : to_release)
        buffer->release();
}
