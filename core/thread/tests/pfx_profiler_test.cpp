/*
 * Checks the profiler from option parsing through zone registration and event recording to the
 * events that frame_swap emits. The domain mask and the recording switch are shared by the whole
 * process, while an event buffer belongs to the thread that initialised it. A test that records
 * therefore gives its thread a buffer first, and turns recording on just for the stretch it
 * measures.
 */
#include "core/thread/pfx_profiler.h"
#include "core/thread/runtime_services.h"
#include "core/types/command_line_options.h"
#include "job_test_support.h"
#include "platform/perf_counter.h"

TEST(pfx_profiler, domain_option_values_select_their_bits)
{
    struct domain_case {
        const char* value;
        uint32_t mask;
    };
    // Known names add their bits: "render,physics" gives 0x20 | 0x40 = 0x60. Case matters, so
    // "Render" selects nothing. Empty and unknown entries add no bits, so "io,,net,bogus" keeps
    // the two bits of io and net, 0x82. The name all sets the whole mask whatever stands beside
    // it.
    const domain_case cases[] = {
        { "render,physics", 0x60 },
        { "misc,all", 0xFFFFFFFFu },
        { "", 0xFFFFFFFFu },
        { "Render", 0 },
        { "io,,net,bogus", 0x82 },
        { "gfx,atc,cvpm", 0x1C },
    };
    for (const domain_case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(pfx_parse_domains(c.value), c.mask);
    }

    command_line_options& options = get_command_line_options();
    options.parse_only("--pfx_domains=render,physics");
    pfx_init_domains(64);
    EXPECT_EQ(pfx_domain_mask(), 0x60u);
    EXPECT_TRUE(pfx_domain_enabled(pfx_domain_render));
    EXPECT_FALSE(pfx_domain_enabled(pfx_domain_gfx));
    options.clear(); // the option absent
    pfx_init_domains(64);
    EXPECT_EQ(pfx_domain_mask(), 0xFFFFFFFFu);
    options.clear();
}

TEST(pfx_profiler, named_zones_are_found_by_name_and_category_object)
{
    static const char pool[] = "pool";
    static const char runloop[] = "runloop";
    pfx_zone_record* a = pfx_register_named_counter("Video Compression", pool, 7);
    // A repeat with the same name and category returns the existing record, and its 9 is ignored.
    pfx_zone_record* b = pfx_register_named_counter("Video Compression", pool, 9);
    pfx_zone_record* c = pfx_register_named_counter("Video Compression", runloop, 1);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->number, 7u); // kept from the first registration
    EXPECT_EQ(a->second, 1u);
    EXPECT_EQ(a->name, "Video Compression");

    pfx_zone_record descriptor;
    pfx_counter_init(descriptor, pfx_domain_gfx, "Resource Pool Maintenance", "gfx", 3);
    EXPECT_EQ(descriptor.number, 3u);
    EXPECT_EQ(descriptor.second, pfx_domain_gfx);
    EXPECT_EQ(descriptor.name, "Resource Pool Maintenance");
}

TEST(pfx_profiler, events_are_recorded_only_while_recording_and_a_full_buffer_is_never_overwritten)
{
    pfx_thread_init_main(8192);
    // A new thread starts without a buffer, so it can take one of exactly four events whatever
    // size the main thread has.
    std::thread([] {
        pfx_thread_init(4);
        ASSERT_TRUE(pfx_thread_has_buffer());
        EXPECT_EQ(pfx_record_event(pfx_kind_begin, 2, "off", nullptr), nullptr);
        pfx_set_recording(true);
        int marker = 0;
        for (int i = 0; i < 4; ++i) {
            pfx_event* e = pfx_record_event(pfx_kind_begin, 6, "zone", &marker);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->kind, pfx_kind_begin);
            EXPECT_EQ(e->flag, 6);
            EXPECT_EQ(e->object, &marker);
            EXPECT_GT(e->time_stamp, 0);
        }
        // The fifth event finds all four slots used: the caller gets null and the count stays at
        // 4.
        EXPECT_EQ(pfx_record_event(pfx_kind_end, 6, "zone", nullptr), nullptr);
        EXPECT_EQ(pfx_frame_marker(), nullptr);
        EXPECT_EQ(pfx_thread_event_count(), 4);
        EXPECT_EQ(pfx_thread_event_capacity(), 4);
        pfx_set_recording(false);
    }).join();
    std::thread([] { EXPECT_FALSE(pfx_thread_has_buffer()); }).join(); // no buffer until initialised
    EXPECT_DOUBLE_EQ(pfx_ticks_to_usec(static_cast<int64_t>(platform_perf_frequency())), 1000000.0);
}

namespace {

// Logs the device calls in order, so the comparison in the test also fails on an unexpected call
// such as retire_completed.
struct recording_device final : UTL_frame_device {
    void retire_completed() override { calls.push_back("retire"); }
    void end_frame() override { calls.push_back("end_frame"); }
    void begin_frame_capture(void* capture) override
    {
        calls.push_back(capture ? "capture" : "begin_frame_capture(none)");
    }
    std::vector<std::string> calls;
};
}

TEST(pfx_profiler, frame_swap_resets_the_drawing_marks_the_frame_and_ends_the_device_frame)
{
    pfx_thread_init_main(8192);
    frame_swap(); // no device, no 2D layer, not recording: nothing to do, nothing fails

    recording_device device;
    int resets = 0;
    int32_t before = 0;
    int32_t after = 0;
    {
        UTL_scoped_services<runtime_services> services({
            .current_frame_device = [&]() -> UTL_frame_device* { return &device; },
            .reset_draw_state = [&] { ++resets; },
        });
        pfx_set_recording(true);
        // Read after recording starts and just before the swap, so the difference counts only what
        // frame_swap records.
        before = pfx_thread_event_count();
        frame_swap();
        after = pfx_thread_event_count();
        pfx_set_recording(false);
    }
    frame_swap(); // the guard has put the empty record back: neither the device nor the reset is reached

    // Three swaps ran, but only the middle one had the services installed.
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(device.calls, (std::vector<std::string> { "end_frame", "begin_frame_capture(none)" }));
    EXPECT_EQ(after, before + 3); // swap begin, swap end, frame
}

TEST(pfx_profiler, the_shared_region_names_are_all_there)
{
    // Comparing the first and last entries ties the count to the real end of the table.
    EXPECT_EQ(pfx_shared_zone_names[0], "airport_manager::per_frame");
    EXPECT_EQ(pfx_shared_zone_names[pfx_shared_zone_name_count - 1], "wxr_region_class::region_per_frame");
}
