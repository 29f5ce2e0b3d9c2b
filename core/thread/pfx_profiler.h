#pragma once
// The in-process event profiler: performance counters, per-thread event buffers, profiler domains, named zones
// and the end-of-frame step.
//
// Every thread the shell starts owns a fixed-size buffer of time-stamped events; code regions belong to domains
// that "--pfx_domains" selects; task classes register named zones once and cache them. Recording is governed by
// one process-wide switch that is off at start, and nothing in the program turns it on, so every recording call
// costs one atomic load and returns none. (Tools and tests may switch it on with pfx_set_recording.)
//
// Threads: pfx_init_domains runs on the main thread in start-up before any other thread starts; every other call
// may come from any thread. Event buffers are per thread and never freed; the zone registry is shared under a
// spin lock and its records are never removed.

#include <cstdint>
#include <string>
#include <string_view>

// Domain bits and their names in "--pfx_domains".
enum pfx_domain : uint32_t {
    pfx_domain_misc = 0x01,
    pfx_domain_io = 0x02,
    pfx_domain_gfx = 0x04,
    pfx_domain_atc = 0x08,
    pfx_domain_cvpm = 0x10, // the simulator's plug-in interface
    pfx_domain_render = 0x20,
    pfx_domain_physics = 0x40,
    pfx_domain_net = 0x80,
    pfx_domain_all = 0xFFFFFFFFu,
};

// Event kinds.
enum pfx_event_kind : uint8_t {
    pfx_kind_frame = 1,
    pfx_kind_begin = 2,
    pfx_kind_end = 3,
};

struct pfx_event {
    int64_t time_stamp = 0; // performance counter ticks
    uint8_t kind = 0;
    uint8_t flag = 0;
    void* object = nullptr; // a begin event: its end event once recorded; otherwise the object concerned
    const char* name = nullptr; // constant text
};

// A named zone, or a static zone descriptor of a profiled region.
struct pfx_zone_record {
    uint32_t number = 0;
    uint32_t second = 0; // 1 for registered zones; the domain bit for static descriptors
    std::string name;
};

// Start-up (main thread, before other threads): the thread-local slot and the main thread's buffer of `events`
// slots, then the domain mask from "--pfx_domains".
void pfx_init_domains(int32_t events);
void pfx_thread_init_main(int32_t events);
// The buffer of another thread; does nothing before pfx_thread_init_main has made the thread-local slot, or
// when the thread already has one. A buffer that cannot be allocated leaves the thread without one.
void pfx_thread_init(int32_t events);
bool pfx_thread_has_buffer();

// The mask "--pfx_domains" gives: all bits when the value is empty; otherwise the OR of the named domains
// (exact, case-sensitive names; "all" for every bit; unknown and empty pieces ignored).
uint32_t pfx_parse_domains(std::string_view value);
uint32_t pfx_domain_mask();
inline bool pfx_domain_enabled(uint32_t domain_bit) { return (pfx_domain_mask() & domain_bit) != 0; }

// The recording switch; off for the whole run of the program.
bool pfx_recording();
void pfx_set_recording(bool on);

// Takes the calling thread's next event slot and stamps it; none while recording is off, without a buffer, or
// when the buffer is full (a full buffer is never overwritten).
pfx_event* pfx_record_event(uint8_t kind, uint8_t flag, const char* name, void* object);
// A frame marker (kind 1, flag 1, "frame").
pfx_event* pfx_frame_marker();
// The events the calling thread has recorded (count) and its capacity; 0 without a buffer.
int32_t pfx_thread_event_count();
int32_t pfx_thread_event_capacity();

// Finds or creates the zone record for (name, category). Names compare by their text, categories by the address
// of their text, so the same name under "pool" and under "runloop" gives two records. number is stored on
// creation only.
pfx_zone_record* pfx_register_named_counter(const char* name, const char* category, uint32_t number = 1);

// Fills a static zone descriptor (the category is not stored).
void pfx_counter_init(pfx_zone_record& record, uint32_t domain_bit, const char* name, const char* category,
    uint32_t number);

// Performance counter ticks in microseconds.
double pfx_ticks_to_usec(int64_t ticks);
int64_t pfx_now_ticks();

// The end of every frame (the shell's frame callback and the modal frames call it on the main thread): resets the
// thread's 2D drawing colour, records the swap and the frame marker, and ends the graphics frame on the thread's
// current device. The reset and the device come through runtime_services (core/thread/runtime_services.h); each
// step is skipped while its member is empty.
void frame_swap();

// Names of profiled regions shared with the simulator's profiling code; this program enters none of them.
inline constexpr int pfx_shared_zone_name_count = 90;
extern const std::string_view pfx_shared_zone_names[pfx_shared_zone_name_count];
