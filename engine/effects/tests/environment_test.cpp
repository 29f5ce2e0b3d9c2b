// The environment block over the recording back end's streaming buffers, and the render options.

#include "core/debug/tunables.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/tests/gfx_recording_memory.h"
#include "core/thread/runtime_services.h"
#include "core/types/UTL_services.h"
#include "engine/effects/environment.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// Walks the linked list of one kind and compares names by content. An unknown name records a
// failure and hands back a shared dummy, so the caller always gets a usable reference and the test
// runs on.
tunable_var& find_tunable(const char* name, int32_t kind)
{
    for (tunable_var* var = tunable_list_head(kind); var; var = var->next)
        if (std::string(var->name) == name)
            return *var;
    ADD_FAILURE() << "no tunable " << name;
    static tunable_var none;
    return none;
}

// Members are built in this order and destroyed in reverse: the factory keeps to a device that
// already exists, and the service that counts into dirty_marks goes before the counter does.
struct environment_fixture : testing::Test {
    gfx_recording_memory_device device { false };
    gfx_recording_buffer_factory factory { &device };
    int dirty_marks = 0;
    UTL_scoped_services<environment_services> services { { .mark_uniforms_dirty = [this] { ++dirty_marks; } } };
    // The thread that builds the fixture counts as the main one; is_main_thread compares whichever
    // thread asks with it.
    const std::thread::id main_id = std::this_thread::get_id();
    UTL_scoped_services<runtime_services> runtime { { .show_queued_alerts = {},
        .is_main_thread = [this] { return std::this_thread::get_id() == main_id; },
        .last_frame_seconds = {},
        .current_frame_device = {},
        .current_device_description = {},
        .reset_draw_state = {} } };

    void SetUp() override { environment_create_ubo_on(&factory); }
    void TearDown() override
    {
        // The buffer goes here because the factory and device it was created on die with the
        // fixture, after TearDown. The scale is a process-wide setting, so a test's 2.0 must not
        // carry over into the next test.
        environment_destroy_ubo();
        tunable_set_float(find_tunable("photometric/light_storage_scale", tunable_setting), 1.0f);
    }

    static std::vector<float> block_values()
    {
        // The fill value makes a word that environment_block_values skips show up as 123 instead
        // of passing for a written 0.
        std::vector<float> words(environment_block_words, 123.0f);
        environment_block_values(words.data());
        return words;
    }
};

TEST_F(environment_fixture, a_write_fills_the_block_counts_and_marks_uniforms)
{
    tunable_var& writes = find_tunable("ubo/num_write/environment", tunable_per_frame);
    // The counter outlives a single test, so the checks compare with its reading at the start and
    // not with fixed totals.
    const float before = writes.get_float();
    // With a scale of 2, words 10 and 11 are expected as 2 and 0.5. A scale of 1 would make both 1
    // and hide a swap of the two.
    tunable_set_float(find_tunable("photometric/light_storage_scale", tunable_setting), 2.0f);

    // The first get writes the block, since nothing was mapped yet.
    gfx_constant_buffer_streaming* ubo = environment_get_ubo();
    ASSERT_TRUE(ubo->is_valid());
    EXPECT_EQ(writes.get_float(), before + 1);
    EXPECT_EQ(dirty_marks, 1);
    EXPECT_EQ(ubo->get_memory_ref().size, environment_block_bytes);
    const std::vector<float> words = block_values();
    // Words 15-19 carry nothing and are written as 0: a reused allocation must not hand the shaders stale bytes.
    const std::vector<float> want = { 0, 0, 0, 1.5e-05f, 0, 0, 1, 1000, 0, 0, 2.0f, 0.5f, -1, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(words, want);

    // A valid block is not written again by a get; an explicit update writes exactly once more.
    (void)environment_get_ubo();
    EXPECT_EQ(writes.get_float(), before + 1);
    environment_update_ubo();
    EXPECT_EQ(writes.get_float(), before + 2);
    EXPECT_EQ(dirty_marks, 2);
}

TEST_F(environment_fixture, an_expired_block_is_rewritten_into_a_fresh_allocation)
{
    tunable_var& writes = find_tunable("ubo/num_write/environment", tunable_per_frame);
    environment_update_ubo();
    const float after_first = writes.get_float();
    // Expires the allocation just written, so the next get has to write again.
    factory.advance_all();
    EXPECT_FALSE(environment_get_ubo() == nullptr);
    // The get above did the rewrite and this one finds that copy still valid, which is why two
    // gets add only one write.
    EXPECT_TRUE(environment_get_ubo()->is_valid());
    EXPECT_EQ(writes.get_float(), after_first + 1);
}

TEST_F(environment_fixture, a_write_from_another_thread_is_fatal)
{
    // This style runs the death test in a freshly started copy of the program instead of a bare
    // fork, which suits a statement that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread writer([] { environment_update_ubo(); });
            writer.join();
        },
        "main thread only");
}

TEST(render_options, defaults_follow_the_device_and_the_texture_option)
{
    struct aniso_case {
        int32_t bucket;
        float max_anisotropy;
        int32_t want;
    } cases[] = { { 2, 16.0f, 16 }, { 1, 16.0f, 4 }, { 2, 8.0f, 8 } };
    // Bucket 2 gets 16, bucket 1 gets 4 although its device could do 16, and bucket 2 on a device
    // limited to 8 gets 8.
    for (const aniso_case& c : cases) {
        gfx_recording_memory_device device { false };
        device.caps().bucket = c.bucket;
        device.caps().max_anisotropy = c.max_anisotropy;
        zire_class record;
        // Differs from the member's initial 5, so both a reset and a rewrite would be noticed.
        record.tex_res = 3;
        render_settings_set_defaults(record, device);
        EXPECT_EQ(record.aniso_filter, c.want) << c.bucket << " " << c.max_anisotropy;
        EXPECT_EQ(record.tex_res, 3);
        // A new record holds 0 here, so the 2 can only come from the call; the same goes for the
        // LOD ratio and the detail textures.
        EXPECT_EQ(record.default_view, 2);
        EXPECT_EQ(record.LOD_bias_rat, 1.0f);
        EXPECT_EQ(record.draw_cars_05, 0);
        EXPECT_EQ(record.draw_HDR, 0);
        EXPECT_EQ(record.use_detail_textures, 1);
    }
    // The "zire/" settings are the global record's fields.
    tunable_set_int(find_tunable("zire/draw_HDR", tunable_setting), 1);
    EXPECT_EQ(render_options().draw_HDR, 1);
    // The record is shared by the whole process, so the switch is put back.
    render_options().draw_HDR = 0;

    // "-3" and "9" are clamped to the ends of the range, "3" passes unchanged and "x" reads as 0.
    const std::string values[] = { "-3", "9", "3", "x" };
    const int32_t levels[] = { 0, 5, 3, 0 };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(render_tex_res_level(&values[i]), levels[i]) << values[i];
    EXPECT_EQ(render_tex_res_level(nullptr), 5);
}

} // namespace
