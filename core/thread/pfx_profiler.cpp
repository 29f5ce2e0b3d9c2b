/*
 * Collects time-stamped events in per-thread buffers found through one shared thread-local index,
 * and keeps a process-wide map of named zone records. A thread needs its buffer from one of the
 * init calls first; an event then passes the recording switch, the buffer lookup and the capacity
 * check before it is stamped. Recording takes no lock because each thread writes only to its own
 * buffer, while the buffer list and the zone map have a lock each. At the end of a frame,
 * frame_swap records its events before it ends the device's frame.
 */
#include "core/thread/pfx_profiler.h"

#include "core/debug/low_memory.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/runtime_services.h"
#include "core/types/command_line_options.h"
#include "platform/perf_counter.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct event_buffer {
    int32_t capacity = 0;
    // Index of the next free slot; it stays within 0 to capacity, and equal to capacity means
    // full.
    int32_t count = 0;
    pfx_event* events = nullptr; // capacity slots, in the same allocation right behind the header
};

std::atomic<uint32_t> s_domain_mask { pfx_domain_all };
std::atomic<uint32_t> s_recording { 0 };
// Invalid until pfx_thread_init_main publishes the index with a release store, which the acquire
// loads in thread_buffer and pfx_thread_init pair with.
std::atomic<uint32_t> s_tls_index { UTL_tls_invalid };

// Every buffer ever allocated, in allocation order. Never destroyed: a thread may start while static destructors
// run, and the buffers stay reachable through it for the life of the process.
struct buffer_list {
    std::mutex lock;
    std::vector<event_buffer*> buffers;
};
buffer_list& all_buffers()
{
    static auto* list = new buffer_list;
    return *list;
}

// The registry's one-word lock, held for one map lookup or insert.
class spin_lock {
public:
    void lock()
    {
        for (;;) {
            // After 101 failed tries the thread yields, so that a preempted holder gets a chance
            // to run and release the word.
            for (int attempt = 0; attempt < 101; ++attempt) {
                // Set afresh for each try, because a failed exchange overwrites it with the value
                // it found; left at 1, the next exchange could succeed on a held lock.
                int32_t expected = 0;
                if (m_word.compare_exchange_weak(expected, 1, std::memory_order_acquire))
                    return;
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            }
            std::this_thread::yield();
        }
    }
    void unlock() { m_word.store(0, std::memory_order_release); }

private:
    std::atomic<int32_t> m_word { 0 };
};

// Names compare by their bytes, then by length (std::string's order); equal names by the category's address.
struct zone_key_less {
    bool operator()(const std::pair<std::string, const char*>& a, const std::pair<std::string, const char*>& b) const
    {
        const int c = a.first.compare(b.first);
        if (c != 0)
            return c < 0;
        // std::less orders pointers to unrelated objects consistently, which the plain operator
        // does not promise and the map depends on.
        return std::less<const char*>()(a.second, b.second);
    }
};

struct zone_registry {
    spin_lock lock;
    // Map nodes do not move when others are inserted, so a record's address stays valid after the
    // lock is released.
    std::map<std::pair<std::string, const char*>, pfx_zone_record, zone_key_less> records;
};
// Lives for the whole run: task objects cache pointers into it.
zone_registry& registry()
{
    static auto* r = new zone_registry;
    return *r;
}
// Builds the registry during static initialization; a registration from an earlier static
// initializer still works, since registry() constructs it on first use.
[[maybe_unused]] const bool s_registry_ready = (registry(), true);

event_buffer* thread_buffer()
{
    const uint32_t index = s_tls_index.load(std::memory_order_acquire);
    if (index == UTL_tls_invalid)
        return nullptr;
    return static_cast<event_buffer*>(UTL_tls_get(index));
}

void allocate_buffer(uint32_t index, int32_t events)
{
    // A negative count would turn into a huge size_t below. Clamped to 0, it gives a valid buffer
    // that is full from the start.
    if (events < 0)
        events = 0;
    // One block holds the header and the slots: with a 16-byte header and 32-byte events, 100
    // events take 16 + 3200 = 3216 bytes.
    const size_t bytes = sizeof(event_buffer) + static_cast<size_t>(events) * sizeof(pfx_event);
    void* block = reserve_backed_malloc(bytes);
    if (!block)
        return; // the thread records nothing
    auto* buffer = new (block) event_buffer;
    buffer->capacity = events;
    buffer->count = 0;
    buffer->events = reinterpret_cast<pfx_event*>(static_cast<char*>(block) + sizeof(event_buffer));
    for (int32_t i = 0; i < events; ++i)
        new (&buffer->events[i]) pfx_event;
    // The thread-local value belongs to the calling thread and needs no lock; only the shared list
    // does.
    UTL_tls_set(index, buffer);
    buffer_list& list = all_buffers();
    std::lock_guard guard(list.lock);
    list.buffers.push_back(buffer);
}

}

// The index is checked and stored in separate steps, which relies on no other thread making this
// call at the same time. A repeated call reuses the index and keeps the existing buffer, whatever
// size it asks for.
void pfx_thread_init_main(int32_t events)
{
    uint32_t index = s_tls_index.load();
    if (index == UTL_tls_invalid) {
        index = UTL_tls_alloc();
        s_tls_index.store(index, std::memory_order_release);
    }
    if (!UTL_tls_get(index))
        allocate_buffer(index, events);
}

void pfx_thread_init(int32_t events)
{
    const uint32_t index = s_tls_index.load(std::memory_order_acquire);
    if (index == UTL_tls_invalid || UTL_tls_get(index))
        return;
    allocate_buffer(index, events);
}

bool pfx_thread_has_buffer() { return thread_buffer() != nullptr; }

uint32_t pfx_parse_domains(std::string_view value)
{
    if (value.empty())
        return pfx_domain_all;
    static constexpr std::pair<std::string_view, uint32_t> names[] = {
        { "misc", pfx_domain_misc },
        { "io", pfx_domain_io },
        { "gfx", pfx_domain_gfx },
        { "atc", pfx_domain_atc },
        { "cvpm", pfx_domain_cvpm },
        { "render", pfx_domain_render },
        { "physics", pfx_domain_physics },
        { "net", pfx_domain_net },
    };
    // Starts empty, so a non-empty value that names no known domain returns 0, while an empty
    // value returns every bit.
    uint32_t mask = 0;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view piece = value.substr(0, comma);
        if (piece == "all")
            mask = pfx_domain_all;
        for (const auto& [name, bit] : names)
            if (piece == name)
                mask |= bit;
        if (comma == std::string_view::npos)
            break;
        // Drops the piece and its comma. "io,,net" yields "io", an empty piece and "net", giving
        // 0x02 | 0x80 = 0x82; after a trailing comma one empty piece is left, which matches
        // nothing and ends the loop.
        value.remove_prefix(comma + 1);
    }
    return mask;
}

void pfx_init_domains(int32_t events)
{
    pfx_thread_init_main(events);
    s_domain_mask.store(pfx_parse_domains(get_command_line_options().get_value("--pfx_domains")));
}

uint32_t pfx_domain_mask() { return s_domain_mask.load(std::memory_order_relaxed); }

bool pfx_recording() { return s_recording.load(std::memory_order_relaxed) != 0; }

void pfx_set_recording(bool on) { s_recording.store(on ? 1u : 0u); }

pfx_event* pfx_record_event(uint8_t kind, uint8_t flag, const char* name, void* object)
{
    if (s_recording.load(std::memory_order_relaxed) == 0)
        return nullptr;
    event_buffer* buffer = thread_buffer();
    // The comparison also turns away a buffer of capacity 0.
    if (!buffer || buffer->count >= buffer->capacity)
        return nullptr;
    pfx_event* slot = &buffer->events[buffer->count++];
    slot->time_stamp = static_cast<int64_t>(platform_perf_counter());
    slot->kind = kind;
    slot->flag = flag;
    // Only the pointer is kept, so the text must outlive every use of the event.
    slot->name = name;
    slot->object = object;
    return slot;
}

pfx_event* pfx_frame_marker() { return pfx_record_event(pfx_kind_frame, 1, "frame", nullptr); }

int32_t pfx_thread_event_count()
{
    event_buffer* buffer = thread_buffer();
    return buffer ? buffer->count : 0;
}

int32_t pfx_thread_event_capacity()
{
    event_buffer* buffer = thread_buffer();
    return buffer ? buffer->capacity : 0;
}

pfx_zone_record* pfx_register_named_counter(const char* name, const char* category, uint32_t number)
{
    zone_registry& r = registry();
    std::lock_guard guard(r.lock);
    auto [it, inserted] = r.records.try_emplace({ std::string(name ? name : ""), category });
    // Filled in while the lock is still held, so another thread that finds the record sees it
    // complete. A null name shares the key of an empty one.
    if (inserted) {
        it->second.number = number;
        it->second.second = 1;
        it->second.name = it->first.first;
    }
    return &it->second;
}

void pfx_counter_init(
    pfx_zone_record& record, uint32_t domain_bit, const char* name, const char* /*category*/, uint32_t number)
{
    // No lock is taken here: the caller must keep other threads from reading the record until the
    // call returns.
    record.number = number;
    record.second = domain_bit;
    record.name = name ? name : "";
}

int64_t pfx_now_ticks() { return static_cast<int64_t>(platform_perf_counter()); }

double pfx_ticks_to_usec(int64_t ticks)
{
    // Multiplying in double keeps fractions and avoids integer overflow: 25 ticks at 10,000,000
    // per second give 2.5 microseconds.
    return static_cast<double>(ticks) * 1000000.0 / static_cast<double>(platform_perf_frequency());
}

void frame_swap()
{
    const auto services = UTL_services<runtime_services>::get();
    if (services->reset_draw_state)
        services->reset_draw_state();
    if (pfx_recording()) {
        pfx_event* begin = pfx_record_event(pfx_kind_begin, 4, "swap", nullptr);
        pfx_event* end = pfx_record_event(pfx_kind_end, 4, "swap", nullptr);
        // Either event may be missing: with one slot left, begin gets it and end is null, so
        // begin->object stays null.
        if (begin)
            begin->object = end;
    }
    pfx_frame_marker();
    // The getter may be unset or may return null; in both cases the frame ends without touching a
    // device.
    if (UTL_frame_device* device = services->current_frame_device ? services->current_frame_device() : nullptr) {
        device->end_frame();
        device->begin_frame_capture(nullptr);
    }
}

// The header fixes the size: a surplus name does not compile, but a missing one leaves an empty
// view at the end, so change the count together with the list.
const std::string_view pfx_shared_zone_names[pfx_shared_zone_name_count] = {
    "airport_manager::per_frame",
    "airport_manager::per_render",
    "atc per frame",
    "atc per frame UI",
    "vbo",
    "wake",
    "frame_dag",
    "APT load",
    "Defragment execute",
    "Defragment process",
    "Defragment retire",
    "Degree Autogen",
    "Degree Beach",
    "Degree Facade",
    "Degree Forest",
    "Degree OBJ",
    "Degree Poly",
    "Frame Boundary",
    "gui begin per frame",
    "gui end per frame",
    "gui per frame",
    "inet_listen",
    "Init Aircraft",
    "REN_airport_load_lights",
    "ATCInitialize",
    "Init Flight",
    "OGL_gbuffer_init",
    "REN_planet_init",
    "REN_init",
    "weather_apply_init",
    "init_world_rendering_all",
    "io_read_terrain",
    "ack_received",
    "decode",
    "OBJ Build",
    "obj_compute_command_geometry",
    "obj_draw_manipulator",
    "OBJ IO",
    "obj_probe_vector",
    "App Update",
    "External Cubemap",
    "Navigator",
    "Grab Panel",
    "Internal Cubemap",
    "Panel",
    "Prep Frame",
    "Reflections",
    "Soundscape",
    "Water",
    "read_tile_file",
    "Region Preload",
    "REN_water_prep_frame",
    "renderGaugeToFBO",
    "2D Instruments",
    "3D Scenery",
    "Airport",
    "Cabin",
    "Clutter",
    "Collector Draw",
    "Collector Sort",
    "CSM",
    "Dome",
    "Tile Terrain",
    "Globe",
    "OpenXR End Frame",
    "OpenXR Wait For Frame",
    "Scene Per Frame",
    "Reflection Water",
    "Terrain",
    "Terrain grid",
    "World Blended",
    "World Solid",
    "sound per frame",
    "Swapchain acquire",
    "Swapchain present",
    "Swapchain resize",
    "Terrain bucket",
    "Terrain plot layer",
    "TEX_obj::do_load",
    "TEX_make_mipmaps",
    "Paging collect",
    "Paging evaluate",
    "Grab textures",
    "Release textures",
    "Upload",
    "gfx_vk_framebuffer_capture::complete()",
    "Water draw",
    "Water update",
    "world update",
    "wxr_region_class::region_per_frame",
};
