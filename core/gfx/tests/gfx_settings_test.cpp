/*
 * Checks the graphics settings against lists written out here: the registered tunables, the
 * command line switches, a debug action and the pass counters. Tunables and actions are found by
 * walking linked lists; no test registers anything, so the lists must be filled already. A switch
 * is tested by parsing a command line into the shared options and calling the function that reads
 * it. Options and counters outlive a single test, so the tests clear the former and compare the
 * latter with an earlier value.
 */
#include "core/gfx/gfx_settings.h"
#include "core/gfx/tests/gfx_recording_device.h"
#include "core/types/command_line_options.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Looks in one kind's list only, so a tunable registered under another kind comes back as null,
// and the caller's test fails on the wrong kind as well as on a missing name.
const tunable_var* find_tunable(int32_t kind, const char* name)
{
    for (const tunable_var* record = tunable_list_head(kind); record; record = record->next)
        if (std::strcmp(record->name, name) == 0)
            return record;
    return nullptr;
}

struct settings_suite : ::testing::Test {
    // The switch test leaves its last command line parsed, and the options are shared by the
    // process, so they are emptied here before another test can read them.
    void TearDown() override { get_command_line_options().clear(); }
};

}

TEST_F(settings_suite, every_setting_and_statistic_is_registered_before_main_under_its_kind_and_default)
{
    struct tunable_case {
        const char* name;
        int32_t kind;
        float default_value;
    };
    const tunable_case cases[] = {
        { "gfx/pipelines/total_jit_pipelines", 0, 0.0f },
        { "gfx/pipelines/total_pipelines", 0, 0.0f },
        { "perf/kill_counters", 5, 0.0f },
        { "gfx/stat/num_compute_passes", 2, 0.0f },
        { "gfx/stat/num_render_passes", 2, 0.0f },
        { "gfx/disable_async_compute", 5, 0.0f },
        { "gfx/dump_queries", 5, 0.0f },
        { "gfx/managed_buffers/agp/bytes", 2, 0.0f },
        { "gfx/managed_buffers/agp/count", 2, 0.0f },
        { "gfx/managed_buffers/cold/bytes", 0, 0.0f },
        { "gfx/managed_buffers/count", 0, 0.0f },
        { "gfx/managed_buffers/max_movement_bytes", 5, 104857600.0f },
        { "gfx/managed_buffers/max_movement_count", 5, 40.0f },
        { "gfx/managed_buffers/paging_arena_bytes", 0, 0.0f },
        { "gfx/managed_buffers/paging_enabled", 0, 1.0f },
        { "gfx/managed_buffers/warm/count", 0, 0.0f },
        { "textures/good_minify", 5, 1.0f },
    };
    for (const tunable_case& c : cases) {
        SCOPED_TRACE(c.name);
        const tunable_var* record = find_tunable(c.kind, c.name);
        // This has to be an ASSERT, because the next line dereferences the record.
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->get_float(), c.default_value);
    }
    // The record the layer's code reaches is the registered one.
    EXPECT_EQ(find_tunable(2, "gfx/stat/num_render_passes"), &gfx_get_tunables().num_render_passes);

    // 27 names in all, each once.
    std::set<std::string> names;
    // The set drops repeated names while rows counts every record, so the two totals together show
    // that nothing is registered twice: one duplicate would give 27 names but 28 rows. A new
    // tunable under "gfx/" means raising both numbers.
    size_t rows = 0;
    for (int32_t kind = 0; kind < tunable_kind_count; ++kind)
        for (const tunable_var* record = tunable_list_head(kind); record; record = record->next)
            if (std::strncmp(record->name, "gfx/", 4) == 0 || std::strcmp(record->name, "perf/kill_counters") == 0
                || std::strcmp(record->name, "textures/good_minify") == 0) {
                names.insert(record->name);
                ++rows;
            }
    EXPECT_EQ(names.size(), 27u);
    EXPECT_EQ(rows, 27u);
}

TEST_F(settings_suite, every_switch_the_layer_reads_is_in_the_one_table_and_read_through_it)
{
    struct switch_case {
        const char* command_line;
        gfx_switch id;
        bool (*reader)();
        bool want;
    };
    // The last column is what the reader returns, not whether the switch is present. Readers
    // ending in "allowed" are inverted: "--gfx_no_managed_buffers" wants false and an empty
    // command line wants true. "--gfx_frame_capture_extra" wants false because a longer word that
    // merely starts with a switch's name must not turn it on.
    const switch_case cases[] = {
        { "--gfx_frame_capture", gfx_switch::frame_capture, &gfx_frame_capture_requested, true },
        { "", gfx_switch::frame_capture, &gfx_frame_capture_requested, false },
        { "--gfx_no_managed_buffers", gfx_switch::no_managed_buffers, &gfx_managed_buffers_allowed, false },
        { "", gfx_switch::no_managed_buffers, &gfx_managed_buffers_allowed, true },
        { "--gfx_agp_infinite_transfers", gfx_switch::agp_infinite_transfers, &gfx_agp_infinite_transfers, true },
        { "--gfx_validation=VK_LAYER_A,VK_LAYER_B", gfx_switch::validation, &gfx_validation_requested, true },
        { "--gfx_printf", gfx_switch::printf, &gfx_printf_requested, true },
        { "--gfx_no_async_compute", gfx_switch::no_async_compute, &gfx_async_compute_allowed, false },
        { "--gfx_frame_capture_extra", gfx_switch::frame_capture, &gfx_frame_capture_requested, false },
        { "--force_run", gfx_switch::force_run, &gfx_force_run, true },
    };
    for (const switch_case& c : cases) {
        SCOPED_TRACE(c.command_line);
        get_command_line_options().parse_only(c.command_line);
        EXPECT_EQ(c.reader(), c.want);
        get_command_line_options().clear();
    }

    // The quotes hold a value with a space together and are not part of the result.
    get_command_line_options().parse_only("--device=\"Radeon 7\" --gfx_validation=VK_LAYER_A");
    EXPECT_EQ(gfx_get_device_option(), "Radeon 7");
    EXPECT_EQ(gfx_switch_value(gfx_switch::validation), "VK_LAYER_A");

    std::set<std::string> names;
    uint32_t index = 0;
    for (const gfx_switch_info& row : gfx_switches()) {
        EXPECT_EQ(static_cast<uint32_t>(row.id), index++) << row.name; // the table follows the enumeration
        EXPECT_EQ(std::strncmp(row.name, "--", 2), 0) << row.name;
        EXPECT_GT(std::strlen(row.effect), 0u) << row.name;
        names.insert(row.name);
    }
    // A set holds a name at most once, so this shows that each switch is present, not that the
    // table is free of repeats.
    for (const char* name : { "--force_run", "--device", "--gfx_validation", "--gfx_printf", "--gfx_no_async_compute",
             "--gfx_frame_capture", "--gfx_no_managed_buffers", "--gfx_agp_infinite_transfers" })
        EXPECT_EQ(names.count(name), 1u) << name;
}

TEST_F(settings_suite, the_memory_debug_action_asks_the_current_device_for_its_report)
{
    debug_action_node* action = nullptr;
    // The loop does not stop at a match, so the last action with this name would be the one used.
    for (debug_action_node* node = debug_action_list_head(); node; node = node->next)
        if (std::strcmp(node->name, "Dump GFX memory data") == 0)
            action = node;
    ASSERT_NE(action, nullptr);
    gfx_recording_device device;
    // A thread of its own starts with no device attached, whatever the main thread has current.
    // The action runs twice, but only the run between attach and detach may reach the device,
    // hence the single call expected below. The join makes sure both runs are over before the
    // count is read.
    std::thread([&] {
        action->action(); // no current device: nothing happens
        device.attach_thread();
        action->action();
        device.detach_thread();
    }).join();
    EXPECT_EQ(device.count_calls("save_memory_report"), 1u);
}

TEST_F(settings_suite, pass_counters_count_every_pass_from_every_drawing_thread)
{
    tunable_var& counter = gfx_get_tunables().num_compute_passes;
    // The counter is shared by the whole process, so the test measures the increase and does not
    // assume a start at 0.
    const float before = counter.get_float();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                gfx_count(counter);
        });
    for (std::thread& t : threads)
        t.join();
    // Four threads of 1000 counts add 4000, and one lost update would make the sum smaller. A
    // float holds whole numbers exactly up to 16777216, so the exact comparison is sound for small
    // totals.
    EXPECT_EQ(counter.get_float(), before + 4000.0f);
}
