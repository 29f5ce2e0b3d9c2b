// The offscreen registry with real render passes of the lavapipe device: which passes are kept, which builders
// run with which category and passes, the re-run after a shader reload, and the listing of the registry.

#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"
#include "core/ui/wmgr_offscreen.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One builder call: the category and the names of the passes.
struct build_call {
    uint32_t category = 0;
    std::vector<std::string> passes;
    friend bool operator==(const build_call&, const build_call&) = default;
};

// The test framework prints values with this when a comparison fails. The category comes out in
// decimal, and names that contain spaces run together: a call for 0x1 with "depth a" and "wide"
// prints as {1: depth a wide}.
std::ostream& operator<<(std::ostream& out, const build_call& call)
{
    out << "{" << call.category << ":";
    for (const std::string& name : call.passes)
        out << " " << name;
    return out << "}";
}

// A builder that appends each call to a list.
OGL_pipeline_builder recording_builder(std::vector<build_call>& calls)
{
    // The returned function keeps a reference to the vector, not a copy, so the list must still
    // exist whenever the registry runs the builder. The group argument is ignored: this builder
    // does all its work before it returns and leaves nothing to wait for.
    return [&calls](uint32_t category, std::span<gfx_render_pass* const> passes, UTL_continuation_group*) {
        // Names are stored instead of pointers so that the tests can write expected calls as plain
        // literals.
        build_call call { category, {} };
        for (gfx_render_pass* pass : passes)
            call.passes.push_back(pass->name());
        calls.push_back(call);
    };
}

class wmgr_offscreen_test : public gfx_vk_pool_device_test {
protected:
    // A one-colour pass; passes of equal formats (whatever their load operations) can share pipelines.
    gfx_render_pass* pass(const char* name, gfx_render_surface_format colour,
        gfx_render_surface_format depth = gfx_render_surface_format::none, uint32_t load_op = gfx_load_clear)
    {
        gfx_render_pass_desc desc;
        desc.color[0].format = colour;
        desc.color[0].load_op = load_op;
        desc.color[0].store_op = gfx_store_store;
        desc.depth_format = depth;
        // The vector may move its handles as it grows, but the pointer returned below refers to
        // the pass itself, so pointers from earlier calls stay valid.
        m_passes.push_back(m_device->create_render_pass(desc, name));
        return m_passes.back().get();
    }

    void register_passes(uint32_t category, std::initializer_list<gfx_render_pass*> passes)
    {
        // The registry takes a span, which a braced list does not convert to here, so the pointers
        // are first copied into a vector that lives through the call.
        const std::vector<gfx_render_pass*> list(passes);
        m_registry.add_render_passes(category, list, nullptr);
    }

    // The masks come in the registry's own order, so comparing the whole list also checks that an
    // extended entry keeps its place and new ones go to the end.
    std::vector<uint32_t> masks() const
    {
        std::vector<uint32_t> list;
        for (const auto& entry : m_registry.entries())
            list.push_back(entry.mask);
        return list;
    }

    // The registry is given raw pointers, and these handles keep the passes alive behind them.
    // Members are destroyed in reverse order, so the registry, declared after the handles, goes
    // first.
    std::vector<gfx_object_handle<gfx_render_pass>> m_passes;
    wmgr_offscreen_registry m_registry;
};

TEST_F(wmgr_offscreen_test, category_names_run_together_in_bit_order)
{
    struct name_case {
        uint32_t flags;
        const char* want;
    };
    // 0x4001 sets bits 0 and 14, so "ui" and "water_depth" are joined with no separator. 0x1000 is
    // a single bit whose one name is "weather_copywater_data". Bits 6 and 7 have no name, and bit
    // 15 lies past the last named one, so those flags give an empty string, as zero does.
    const name_case cases[] = {
        { 0x1, "ui" },
        { 0x3, "uiannotate_video" },
        { 0x1000, "weather_copywater_data" },
        { 0x4001, "uiwater_depth" },
        { 0xC0, "" },
        { 0x8000, "" },
        { 0, "" },
    };
    for (const name_case& c : cases)
        EXPECT_EQ(offscreen_category_name(c.flags), c.want) << c.flags;
}

TEST_F(wmgr_offscreen_test, compatible_passes_extend_an_entry_instead_of_adding_one)
{
    std::vector<build_call> ui_calls;
    std::vector<build_call> annotate_calls;
    m_registry.add_pipeline_builder(0x1, recording_builder(ui_calls), "ui builder", nullptr);
    m_registry.add_pipeline_builder(0x2, recording_builder(annotate_calls), "annotate builder", nullptr);
    EXPECT_TRUE(ui_calls.empty()) << "no pass yet: nothing to build";

    // This pass loads its colour while the ui pass below clears it. With equal formats that
    // difference does not make them incompatible, which the merge below depends on.
    gfx_render_pass* annotate
        = pass("annotate", gfx_render_surface_format::rgba8, gfx_render_surface_format::none, gfx_load_load);
    gfx_render_pass* ui = pass("ui", gfx_render_surface_format::rgba8);
    register_passes(0x2, { annotate });
    EXPECT_EQ(annotate_calls, (std::vector<build_call> { { 0x2, { "annotate" } } }));

    // The ui pass is compatible with the registered one: the entry gains bit 1, the ui builders build for it.
    register_passes(0x1, { ui });
    EXPECT_EQ(masks(), (std::vector<uint32_t> { 0x3 }));
    // The builder is handed the pass already in the registry, "annotate", and not the ui pass that
    // was offered, because the offered one is not kept.
    EXPECT_EQ(ui_calls, (std::vector<build_call> { { 0x1, { "annotate" } } }));
    EXPECT_EQ(annotate_calls.size(), 1u);

    // Again under the same category: nothing changes, nobody builds.
    register_passes(0x1, { ui });
    // The entry's mask is already 0x3, so 0x3 brings no missing bit, even though the call names
    // two categories.
    register_passes(0x3, { annotate });
    EXPECT_EQ(masks(), (std::vector<uint32_t> { 0x3 }));
    EXPECT_EQ(ui_calls.size(), 1u);
    EXPECT_EQ(annotate_calls.size(), 1u);

    // Of two compatible passes in one call the first is kept; an incompatible one beside them is new.
    gfx_render_pass* depth_a = pass("depth a", gfx_render_surface_format::rgba8, gfx_render_surface_format::depth32f);
    gfx_render_pass* depth_b
        = pass("depth b", gfx_render_surface_format::rgba8, gfx_render_surface_format::depth32f, gfx_load_dont_care);
    gfx_render_pass* wide = pass("wide", gfx_render_surface_format::rgba16f);
    register_passes(0x1, { depth_a, depth_b, wide });
    EXPECT_EQ(masks(), (std::vector<uint32_t> { 0x3, 0x1, 0x1 }));
    ASSERT_EQ(ui_calls.size(), 2u);
    // Both new passes reach the builder in one call, in the order they were registered, and "depth
    // b" is absent because "depth a" stands for it.
    EXPECT_EQ(ui_calls[1], (build_call { 0x1, { "depth a", "wide" } }));

    // A category with bits an entry lacks: the new passes under the whole category, the extension under the
    // missing bits only.
    std::vector<build_call> both_calls;
    m_registry.add_pipeline_builder(0x6, recording_builder(both_calls), "both", nullptr);
    // Adding the builder has already run it for the 0x3 entry, which shares bit 0x2 with 0x6. That
    // call is dropped so that the list holds just what the next registration causes.
    both_calls.clear();
    gfx_render_pass* half
        = pass("half", gfx_render_surface_format::rgba16f, gfx_render_surface_format::none, gfx_load_load);
    gfx_render_pass* small = pass("small", gfx_render_surface_format::r8);
    register_passes(0x6, { half, small });
    EXPECT_EQ(masks(), (std::vector<uint32_t> { 0x3, 0x1, 0x7, 0x6 }));
    // "half" matches "wide", whose mask 0x1 lacks both bits of 0x6, so the mask becomes 0x7 and
    // the builder runs for 0x6. "small" matches nothing and is new. The call for new passes comes
    // before the one for the extended entry.
    EXPECT_EQ(both_calls, (std::vector<build_call> { { 0x6, { "small" } }, { 0x6, { "wide" } } }));
}

TEST_F(wmgr_offscreen_test, a_new_builder_runs_once_per_shared_category_for_the_passes_already_there)
{
    register_passes(0x1, { pass("ui", gfx_render_surface_format::rgba8) });
    register_passes(0x2, { pass("annotate", gfx_render_surface_format::rgba16f) });
    register_passes(0x4, { pass("gbuffer", gfx_render_surface_format::rgba8, gfx_render_surface_format::depth32f) });
    register_passes(0x100, { pass("solid a", gfx_render_surface_format::r8) });
    register_passes(0x101, { pass("solid b", gfx_render_surface_format::rg8) });

    std::vector<build_call> calls;
    // 0x313 has bits 0, 1, 4, 8 and 9. The gbuffer pass under 0x4 shares none of them and is
    // skipped. "solid b" shares both bits of its 0x101, so it gets a call of its own instead of
    // joining "solid a" under 0x100.
    m_registry.add_pipeline_builder(0x313, recording_builder(calls), "font shader", nullptr);
    EXPECT_EQ(calls,
        (std::vector<build_call> {
            { 0x1, { "ui" } }, { 0x2, { "annotate" } }, { 0x100, { "solid a" } }, { 0x101, { "solid b" } } }));
    EXPECT_EQ(m_registry.builder_count(), 1u);
}

// Hands one member of the group to the pool: the re-run must wait until it has run.
class group_member_task : public UTL_pool_task {
public:
    group_member_task(UTL_continuation&& continuation, int& done)
        : m_continuation(std::move(continuation))
        , m_done(done)
    {
    }
    bool run() override
    {
        // The count must go up before the dispatch: once the continuation is dispatched, the
        // waiting re-run may return and the test may read the counter.
        ++m_done;
        m_continuation.dispatch();
        return true;
    }
    const char* name() const override { return "wmgr test build"; }

private:
    UTL_continuation m_continuation;
    // Refers to a local of the test, so the task has to run before that test body ends.
    int& m_done;
};

TEST_F(wmgr_offscreen_test, the_rerun_builds_every_pass_again_with_its_whole_mask_and_waits_for_the_work)
{
    register_passes(0x3, { pass("window", gfx_render_surface_format::rgba8) });
    register_passes(0x4, { pass("gbuffer", gfx_render_surface_format::rgba16f) });

    std::vector<build_call> calls;
    int started = 0;
    int finished = 0;
    thread_pool* pool = m_pool.get();
    m_registry.add_pipeline_builder(
        0x1,
        [&](uint32_t category, std::span<gfx_render_pass* const> passes, UTL_continuation_group* group) {
            recording_builder(calls)(category, passes, group);
            // The group is null when the builder is first added, because the registration below
            // passes none, so that build starts no task. This is why the test later expects one
            // started task and not two.
            if (group) {
                ++started;
                UTL_pool_task::submit(pool, new group_member_task(group->make_continuation(), finished));
            }
        },
        "ui", nullptr);
    std::vector<build_call> all_calls;
    m_registry.add_pipeline_builder(0x7, recording_builder(all_calls), "all", nullptr);
    // Both builders have already run once on being added. Clearing the lists leaves just the calls
    // of the re-run to compare.
    calls.clear();
    all_calls.clear();

    m_registry.rerun_pipeline_builders();
    // The builder asked for 0x1 and the window pass has 0x3: on being added it would get the
    // shared 0x1, but the re-run passes 0x3. The gbuffer pass under 0x4 shares no bit with this
    // builder and is left out.
    EXPECT_EQ(calls, (std::vector<build_call> { { 0x3, { "window" } } })) << "the whole mask, not the intersection";
    EXPECT_EQ(all_calls, (std::vector<build_call> { { 0x3, { "window" } }, { 0x4, { "gbuffer" } } }));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1) << "the re-run returned before the work it started had run";
}

TEST_F(wmgr_offscreen_test, a_builder_may_register_passes_and_builders_while_the_rerun_walks_the_lists)
{
    const gfx_render_surface_format formats[] = { gfx_render_surface_format::r8, gfx_render_surface_format::rg8,
        gfx_render_surface_format::rgba8, gfx_render_surface_format::rgba16f };
    // Four different formats make four separate entries, all under 0x1, so the re-run has four
    // passes to walk.
    for (int i = 0; i < 4; ++i)
        register_passes(0x1, { pass(("pass " + std::to_string(i)).c_str(), formats[i]) });
    std::vector<build_call> late_calls;
    int runs = 0;
    m_registry.add_pipeline_builder(
        0x1,
        [&](uint32_t, std::span<gfx_render_pass* const>, UTL_continuation_group*) {
            // Enough new entries that both lists move to new storage while the re-run is inside them.
            if (++runs <= 4)
                return; // the builder's own first build
            for (int i = 0; i < 8; ++i)
                m_registry.add_pipeline_builder(0x8, recording_builder(late_calls), "late", nullptr);
            // Category 0x8 shares no bit with the growing builder's 0x1, so this registration does
            // not call that builder again from inside itself.
            register_passes(
                0x8, { pass(("late " + std::to_string(runs)).c_str(), gfx_render_surface_format::rgba32f) });
        },
        "growing", nullptr);
    ASSERT_EQ(runs, 1) << "one call for the one shared category";
    // Moves the counter to the guard's limit, so that the next call makes it 5 and each call of
    // the re-run registers more instead of returning early.
    runs = 4;

    m_registry.rerun_pipeline_builders();
    EXPECT_EQ(runs, 8) << "the re-run walks the four passes it saw when it began";
    // The four calls each add eight late builders to the one growing builder: 1 + 4 x 8 = 33.
    EXPECT_EQ(m_registry.builder_count(), 1u + 4u * 8u);
    // The first late pass adds a fifth entry. The other three have the same format and category,
    // so they change nothing.
    EXPECT_EQ(m_registry.entries().size(), 5u) << "the late passes are compatible with each other";
}

TEST_F(wmgr_offscreen_test, the_listing_names_every_category_and_the_passes_under_each)
{
    gfx_render_pass* direct = pass("direct", gfx_render_surface_format::bgra8, gfx_render_surface_format::depth32f);
    gfx_render_pass* annotate = pass("annotate", gfx_render_surface_format::bgra8);
    register_passes(0x1, { direct });
    register_passes(0x2, { annotate });
    // This pass has the same format as "annotate" and no depth, so it only adds bit 0x4 to that
    // entry. The listing therefore shows "annotate" under gbuffer, and the name "again" never
    // appears.
    register_passes(0x4, { pass("again", gfx_render_surface_format::bgra8) });

    const std::string d = "   direct (" + gfx_render_pass_desc_name(direct->desc()) + ")\n";
    const std::string a = "   annotate (" + gfx_render_pass_desc_name(annotate->desc()) + ")\n";
    // A heading is printed for each of bits 0 to 14, also where no pass is registered. Bits 6 and
    // 7 have no name, so their headings are bare colons.
    EXPECT_EQ(m_registry.render_passes_text(),
        "ui:\n" + d + "annotate_video:\n" + a + "gbuffer:\n" + a
            + "shadows:\ntonemap:\ncube_3d:\n:\n:\nhdr_3d_solid:\nhdr_3d_zsample:\nclouds:\nclouds_categorize:\n"
              "weather_copywater_data:\nwater_normals:\nwater_depth:\n");
}

} // namespace
