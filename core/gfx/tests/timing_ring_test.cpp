// The GPU timing ring: slots handed out to passes and compute regions, busy time merged from overlapping
// intervals, the one-shot timing table, and the ring's turn from collecting to pending to read.

#include "core/gfx/gfx_query.h"
#include "core/gfx/gfx_settings.h"
#include "core/gfx/tests/gfx_recording_commands.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// Inserts each row's intervals in the listed order and checks the length of their union and how
// many separate intervals remain. In "bridging two", [4, 11] joins [0, 5] and [10, 15] into [0,
// 15], so the total is 15 rather than the sum of 17.
TEST(gfx_busy_intervals, merges_what_overlaps_or_touches)
{
    struct interval_case {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> inserts;
        uint64_t total;
        size_t intervals;
    };
    const interval_case cases[] = {
        { "overlapping", { { 10, 20 }, { 15, 30 } }, 20, 1 },
        { "disjoint", { { 0, 5 }, { 10, 15 } }, 10, 2 },
        { "touching", { { 0, 5 }, { 5, 9 } }, 9, 1 },
        { "contained", { { 0, 100 }, { 10, 20 } }, 100, 1 },
        { "bridging two", { { 0, 5 }, { 10, 15 }, { 4, 11 } }, 15, 1 },
        { "inserted out of order", { { 50, 60 }, { 0, 10 }, { 20, 30 } }, 30, 3 },
        { "covering all", { { 5, 6 }, { 8, 9 }, { 0, 100 } }, 100, 1 },
    };
    for (const interval_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_busy_intervals busy;
        for (const auto& [begin, end] : c.inserts)
            busy.insert(begin, end);
        EXPECT_EQ(busy.total(), c.total);
        EXPECT_EQ(busy.size(), c.intervals);
    }
}

// Builds a timestamp query whose results the test supplies itself. The period is nanoseconds per
// tick, so the default of 1 makes ticks and nanoseconds the same number.
gfx_object_handle<gfx_query> make_timestamps(uint32_t count, float period = 1.0f)
{
    gfx_object_handle<gfx_query> query(
        new gfx_recording_query(nullptr, "GFX device query", gfx_query_timestamp, count));
    query->set_timestamp_period(period);
    return query;
}

// What the GPU does for the slots: records them and produces the values.
void produce(gfx_query& query, std::initializer_list<std::pair<uint32_t, uint64_t>> values)
{
    for (const auto& [index, value] : values) {
        // Both steps are needed: mark_written records that a command used the slot, and
        // store_result makes its value available. A reader waits for the second and treats a value
        // without the first as fatal.
        query.mark_written(index);
        query.store_result(index, value);
    }
}

std::string read_file(std::FILE* file)
{
    // A stream open for both writing and reading needs a flush or a reposition between the two.
    // Rewinding also moves back to the start, so the whole table is read. The caller still owns
    // the file and closes it.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char chunk[512];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    return text;
}

TEST(gfx_timing_marks, take_slots_while_they_fit_and_the_entry_collects)
{
    gfx_gpu_timing_entry entry;
    gfx_compute_timing_mark compute;
    gfx_pass_timing_mark pass;
    // An entry without a query has no slots to hand out, so marking is refused rather than fatal.
    EXPECT_FALSE(gfx_timing_mark_compute(entry, "no query", compute));

    entry.query = make_timestamps(8);
    // A compute region takes two slots, begin and end, and a pass takes four. With eight slots,
    // "blur" gets 0 and 1, "scene" gets 2 to 5, and two are left.
    ASSERT_TRUE(gfx_timing_mark_compute(entry, "blur", compute));
    EXPECT_EQ(compute.begin_index, 0u);
    EXPECT_EQ(compute.end_index, 1u);
    EXPECT_EQ(compute.query, entry.query.get());
    ASSERT_TRUE(gfx_timing_mark_pass(entry, "scene", pass));
    EXPECT_EQ(pass.indices[0], 2u);
    EXPECT_EQ(pass.indices[3], 5u);
    EXPECT_EQ(entry.used_count, 6u);
    // Four slots are needed and two remain. The refusal must leave used_count and the list of
    // marks alone, which the next compute mark shows by taking exactly the last two slots.
    EXPECT_FALSE(gfx_timing_mark_pass(entry, "does not fit", pass));
    ASSERT_TRUE(gfx_timing_mark_compute(entry, "fits exactly", compute));
    EXPECT_EQ(entry.used_count, 8u);
    ASSERT_EQ(entry.marks.size(), 3u);
    // Kind 0 identifies a pass. Marks stay in the order they were taken, which is also the order
    // of the printed table.
    EXPECT_EQ(entry.marks[1].kind, 0);
    EXPECT_EQ(entry.marks[1].name, "scene");

    gfx_gpu_timing_entry pending;
    pending.query = make_timestamps(8);
    // A pending entry is waiting for the GPU's values, so it takes no new marks even though its
    // slots are free.
    pending.pending = true;
    EXPECT_FALSE(gfx_timing_mark_compute(pending, "pending", compute));
    EXPECT_EQ(pending.used_count, 0u);
}

TEST(gfx_timing_read, waits_for_every_slot_then_sums_the_busy_time_and_frees_the_slots)
{
    gfx_gpu_timing_entry entry;
    entry.query = make_timestamps(16, 2.0f); // 2 ns per tick
    gfx_compute_timing_mark compute;
    gfx_pass_timing_mark pass;
    ASSERT_TRUE(gfx_timing_mark_compute(entry, "first", compute));
    ASSERT_TRUE(gfx_timing_mark_compute(entry, "second", compute));
    ASSERT_TRUE(gfx_timing_mark_pass(entry, "pass", pass));

    double seconds = -1.0;
    // The slots are 0-1 for "first", 2-3 for "second" and 4-7 for "pass". One missing value is
    // enough to hold back the whole entry, so no partial time is reported.
    produce(*entry.query, { { 0, 1000 }, { 1, 1010 }, { 2, 1005 } });
    EXPECT_FALSE(gfx_timing_read_entry(entry, seconds, nullptr)); // slot 3 and the pass are missing

    // Compute [1000, 1010] and [1005, 1020] overlap: 20 ticks. The pass adds [1100, 1130] and [1120, 1200]:
    // 100 more. A pass whose end precedes its start is skipped.
    produce(*entry.query, { { 3, 1020 }, { 4, 1100 }, { 5, 1130 }, { 6, 1120 }, { 7, 1200 } });
    std::FILE* dump = std::tmpfile();
    ASSERT_NE(dump, nullptr);
    ASSERT_TRUE(gfx_timing_read_entry(entry, seconds, dump));
    // The merged 120 ticks at 2 ns each make 240 ns, given in seconds. The table below prints
    // unscaled ticks: "first" shows 10, although it lasted 20 ns.
    EXPECT_DOUBLE_EQ(seconds, 2.0 * 120 / 1e9);
    const std::string table = read_file(dump);
    std::fclose(dump);
    // The widths are those of the support staff's table: fixed columns of raw tick differences from slot 0.
    EXPECT_EQ(table,
        "  0:               0 ->              10                                     (           10               ns) "
        "first\n"
        "  1:               5 ->              20                                     (           15               ns) "
        "second\n"
        "  2:             100 ->             130,             120 ->             200 (           30/           80 ns) "
        "pass\n");
    for (uint32_t slot = 0; slot < 8; ++slot) {
        // A successful read clears both flags. Otherwise the next use of the slot could pick up
        // the old value before the GPU has written a new one.
        EXPECT_FALSE(entry.query->get_result(slot).available);
        EXPECT_FALSE(entry.query->get_result(slot).written);
    }

    gfx_gpu_timing_entry empty;
    empty.query = make_timestamps(4);
    // With no marks there is nothing to wait for, so the read succeeds at once and sets the time
    // to 0 instead of keeping the previous value.
    EXPECT_TRUE(gfx_timing_read_entry(empty, seconds, nullptr));
    EXPECT_EQ(seconds, 0.0);
}

TEST(gfx_timing_read, broken_results_are_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    double seconds = 0.0;
    gfx_gpu_timing_entry unknown;
    unknown.query = make_timestamps(4);
    gfx_compute_timing_mark compute;
    ASSERT_TRUE(gfx_timing_mark_compute(unknown, "odd", compute));
    // Changed only after a valid mark was taken and before both values are produced, so the read
    // gets past its waiting check and reaches the unknown kind.
    unknown.marks[0].kind = 7;
    produce(*unknown.query, { { 0, 1 }, { 1, 2 } });
    EXPECT_DEATH(gfx_timing_read_entry(unknown, seconds, nullptr), "Unknown pass type");

    // Available but never recorded: the back end lost track of the slot.
    gfx_gpu_timing_entry unwritten;
    unwritten.query = make_timestamps(4);
    ASSERT_TRUE(gfx_timing_mark_compute(unwritten, "lost", compute));
    // Values are stored without mark_written. Since both slots are available the read doesn't
    // report "not ready"; it must stop on the contradiction.
    unwritten.query->store_result(0, 1);
    unwritten.query->store_result(1, 5);
    EXPECT_DEATH(gfx_timing_read_entry(unwritten, seconds, nullptr), "Query needs to have a result to be read");
}

// The ring as the device runs it: marks while recording, pending at the end of the frame, read at a later end of
// frame once the GPU produced the values; "gfx/dump_queries" prints exactly one frame.
TEST(gfx_timing_ring, frames_turn_from_collecting_to_pending_to_read)
{
    gfx_recording_device::setup options;
    // Timing depends on this capability being reported by the device. The ring then has three
    // entries, each with its own query of 2048 slots, as the count below checks.
    options.detected.coarse_timer_avail = true;
    gfx_recording_command_device device(options);
    device.start();
    EXPECT_EQ(device.count_calls("create_query 0 2048 GFX device query"), 3u);

    tunable_var& dump = gfx_get_tunables().dump_queries;
    // The tunables are reached through a global accessor, so the dump request is cleared first to
    // keep an earlier value from printing a table here.
    tunable_set_float(dump, 0.0f);

    // Records a single compute region and returns its record, because the test later needs the
    // query and slot numbers to play the GPU's part.
    auto record_frame = [&]() {
        gfx_object_handle<gfx_command_buffer> buffer = device.create_command_buffer(gfx_work_graphics, "frame");
        buffer->begin();
        gfx_cmd_begin_compute_region_record region;
        buffer->mark_gpu_timer("particles", region);
        buffer->end();
        return region;
    };

    // Taken before recording, since end_frame moves the write index on to the next of the three
    // entries.
    const uint32_t first_entry = device.timing_write_index();
    const gfx_cmd_begin_compute_region_record region = record_frame();
    ASSERT_EQ(region.count, 1u);
    device.end_frame();
    EXPECT_TRUE(device.timing_entry(first_entry).pending);
    EXPECT_EQ(device.timing_write_index(), (first_entry + 1) % 3);

    // Not produced yet: the entry stays pending through the next frame.
    device.end_frame();
    EXPECT_TRUE(device.timing_entry(first_entry).pending);
    // The read index must stay on the unfinished entry, so frames are read in the order they were
    // recorded.
    EXPECT_EQ(device.timing_read_index(), first_entry);

    // Produced, no dump requested: read quietly.
    gfx_query& query = *region.marks[0].query;
    // 800 - 500 = 300 ticks, which the device is expected to report as 300 ns.
    produce(query, { { region.marks[0].begin_index, 500 }, { region.marks[0].end_index, 800 } });
    ::testing::internal::CaptureStdout();
    device.end_frame();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(device.timing_entry(first_entry).pending);
    EXPECT_EQ(device.timing_entry(first_entry).used_count, 0u);
    EXPECT_DOUBLE_EQ(device.last_gpu_frame_seconds(), 300 / 1e9);

    // A dump request prints the next frame read and resets itself; the frame after prints nothing.
    tunable_set_float(dump, 1.0f);
    // The first round has the dump request set and must print; the second finds it already reset
    // and must stay silent.
    for (int frame = 0; frame < 2; ++frame) {
        const uint32_t entry_index = device.timing_write_index();
        const gfx_cmd_begin_compute_region_record marks = record_frame();
        device.end_frame();
        gfx_query& timestamps = *marks.marks[0].query;
        // Values arrive only after the frame's own end_frame, so that call leaves the entry
        // pending and the next one, run under capture, reads it.
        produce(timestamps, { { marks.marks[0].begin_index, 100 }, { marks.marks[0].end_index, 150 } });
        ::testing::internal::CaptureStdout();
        device.end_frame();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(device.timing_entry(entry_index).pending);
        if (frame == 0)
            EXPECT_NE(printed.find("particles"), std::string::npos) << printed;
        else
            EXPECT_EQ(printed, "");
        // Checked in both rounds: the request is used up by the first frame printed and must not
        // come back.
        EXPECT_EQ(dump.get_float(), 0.0f);
    }
}

TEST(gfx_timing_ring, only_root_queue_buffers_get_marks)
{
    gfx_recording_device::setup options;
    options.detected.coarse_timer_avail = true;
    // Gives the device a separate compute queue, so the compute buffer below is not on the root
    // queue.
    options.make_compute_queue = true;
    gfx_recording_command_device device(options);
    device.start();
    gfx_object_handle<gfx_command_buffer> compute = device.create_command_buffer(gfx_work_compute, "compute");
    compute->begin();
    gfx_cmd_begin_compute_region_record region;
    compute->mark_gpu_timer("async work", region);
    // The request is dropped without an error: the record simply holds no marks, and recording
    // carries on.
    EXPECT_EQ(region.count, 0u);
    compute->end();

    gfx_object_handle<gfx_command_buffer> graphics = device.create_command_buffer(gfx_work_graphics, "graphics");
    graphics->begin();
    gfx_render_pass_begin_desc desc;
    graphics->mark_render_pass("scene", desc);
    ASSERT_EQ(desc.timing_marks.count, 1u);
    // The four slots of a pass are consecutive, so the last index is the first plus 3.
    EXPECT_EQ(desc.timing_marks.marks[0].indices[0] + 3, desc.timing_marks.marks[0].indices[3]);
    gfx_rendering_desc rendering;
    graphics->mark_rendering("overlay", rendering);
    EXPECT_EQ(rendering.timing_marks.count, 1u);
    // Marking also names the buffer's current pass, and the later mark replaces "scene".
    EXPECT_EQ(graphics->pass_name(), "overlay");
    graphics->end();
}

}
