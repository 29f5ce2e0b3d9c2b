// Shader modules over the sample module the build packs: loading its embedded mapping and archive on the
// recording device, the digest check, instance lookup and its fatal paths, the module's command and its
// unregistration, the module-wide commands and the shutdown save pass, and the module's pipeline builds handed to a
// recording back end.

#include "core/debug/tunables.h"
#include "core/gfx/gfx_shader_commands.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/gfx/tests/gfx_recording_device.h"
#include "core/types/UTL_services.h"
#include "corvida_shader_digests.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>

namespace {

class sample_shader_module final : public gfx_shader_module {
public:
    sample_shader_module(gfx_logical_device* device, const gfx_shader_module_desc& desc)
        : gfx_shader_module(device, desc, gfx_resource_path_prefix(), {})
    {
    }
    // Records each hand-over as the back end would copy it, and holds its continuation until the test completes it.
    void build_graphics_pipeline(gfx_shader_pipeline_desc& request, UTL_continuation&& done) override
    {
        builds.push_back({ { request.rendering_infos.begin(), request.rendering_infos.end() }, request.pipeline_states,
            request.backend_value });
        pending.push_back(std::move(done));
    }
    void build_compute_pipeline(gfx_shader_pipeline_desc&, UTL_continuation&&) override { }
    gfx_shader* get_shader(const gfx_shader_pipeline_desc&, gfx_render_pass*) override { return nullptr; }
    uint64_t get_num_pipelines() const override { return 0; }
    void open_archive() override
    {
        ++reopened;
        gfx_shader_module::open_archive();
    }
    void save_pipeline_cache(const std::string&) override { ++saves; }

    int reopened = 0;
    int saves = 0;
    struct hand_over {
        std::vector<gfx_rendering_pipeline_info> infos;
        std::vector<gfx_graphics_pipeline_desc> states;
        uint32_t backend_value = 0;
    };
    std::vector<hand_over> builds;
    std::vector<UTL_continuation> pending;
};

gfx_shader_module_desc sample_desc()
{
    gfx_shader_module_desc desc;
    desc.name = "sample";
    std::memcpy(desc.expected_mapping_digest, corvida_shader_digests[0].mapping_md5, 16);
    desc.stages = { 1, 2 };
    return desc;
}

// A command line of the test's own: the commands registered through the services record, by id.
struct test_command_line {
    std::map<uint64_t, std::pair<std::string, std::function<void()>>> commands;
    uint64_t next_id = 1;
    std::vector<std::string> events;

    gfx_shader_command_services services()
    {
        return { .register_command =
                     [this](const std::string& syntax, const std::string&, std::function<void()> body) {
                         commands[next_id] = { syntax, std::move(body) };
                         return next_id++;
                     },
            .unregister_command = [this](uint64_t id) { commands.erase(id); },
            .rebuild_window_pipelines = [this] { events.push_back("window pipelines"); } };
    }
    std::function<void()> body(const std::string& syntax) const
    {
        for (const auto& [id, command] : commands)
            if (command.first == syntax)
                return command.second;
        return {};
    }
    bool has(const std::string& syntax) const
    {
        for (const auto& [id, command] : commands)
            if (command.first == syntax)
                return true;
        return false;
    }
};

TEST(shader_module, sample_module_loads_its_mapping_and_archive)
{
    ASSERT_STREQ(corvida_shader_digests[0].module, "sample");
    gfx_recording_device device;
    device.caps().dynamic_uniform_buffers_per_layout = 8;
    sample_shader_module module(&device, sample_desc());

    EXPECT_EQ(module.pipeline_type(), gfx_pipeline_type::graphics_pipeline);
    EXPECT_EQ(module.num_descriptor_sets(), 2u);
    EXPECT_EQ(module.entry_point(), "main");
    EXPECT_EQ(0, std::memcmp(module.mapping_digest(), corvida_shader_digests[0].mapping_md5, 16));
    EXPECT_EQ(module.archive_path(), "RESOURCE:sample.ksa");
    EXPECT_STREQ(module.pipeline_counter().name, "gfx/pipelines/sample/num_pipelines");
    ASSERT_EQ(module.layouts().size(), 1u);
    ASSERT_TRUE(module.layouts()[0]);

    gfx_shader_pipeline_desc request;
    const gfx_shader_instance_desc& instance = module.find_instance(request, 0);
    ASSERT_TRUE(instance.present);
    EXPECT_EQ(instance.layout.get(), module.layouts()[0].get());
    ASSERT_TRUE(instance.templates[0]);
    ASSERT_TRUE(instance.templates[1]);
    EXPECT_FALSE(instance.templates[2]);
    EXPECT_EQ(instance.templates[0]->desc().set, 0u);
    ASSERT_EQ(instance.stage_sets.size(), 1u);

    // The binaries the stage sets name are in the archive, whole.
    for (uint32_t index : { instance.stage_sets[0].vertex_index, instance.stage_sets[0].fragment_index }) {
        const std::vector<uint8_t> spirv = module.find_archive_file("sample_" + std::to_string(index) + ".spv");
        ASSERT_GE(spirv.size(), 20u);
        EXPECT_EQ(spirv.size() % 4, 0u);
        EXPECT_EQ(spirv[0], 0x03);
        EXPECT_EQ(spirv[3], 0x07);
    }

    // The module is on the global list while it lives.
    {
        gfx_shader_module_list_lock lock;
        EXPECT_NE(std::find(lock.modules().begin(), lock.modules().end(), &module), lock.modules().end());
    }
    EXPECT_EQ(gfx_digest_text(std::array<uint8_t, 16> { 0x0A, 0x00, 0xFF }.data()), "a0ff0000000000000");
}

TEST(shader_module, a_destroyed_module_leaves_the_list_and_unregisters_its_command)
{
    test_command_line command_line;
    UTL_scoped_services<gfx_shader_command_services> scoped(command_line.services());
    gfx_recording_device device;
    gfx_register_shader_commands();
    EXPECT_TRUE(command_line.has("shader_module stats"));
    EXPECT_TRUE(command_line.has("shader_module reload all"));
    {
        sample_shader_module module(&device, sample_desc());
        EXPECT_TRUE(command_line.has("shader reload sample"));
        EXPECT_NE(gfx_shader_module_stats_text().find("sample: 0 pipelines\n"), std::string::npos);

        // "shader_module reload all" reopens every archive; the save pass offers nothing while the device keeps
        // no pipeline cache.
        gfx_reload_all_shader_modules();
        EXPECT_EQ(module.reopened, 1);
        gfx_save_pipeline_caches();
        EXPECT_EQ(module.saves, 0);
        device.caps().pipeline_cache_enabled = true;
        gfx_save_pipeline_caches();
        EXPECT_EQ(module.saves, 1);

        // "shader reload sample": the archive again, the window manager's builders, then the module's own hooks
        // with the rebuild group.
        command_line.events.clear();
        // A builder runs at once with the caller's group, and again on each reload with the rebuild group.
        std::vector<UTL_continuation_group*> seen_groups;
        UTL_group_handle callers_group = UTL_continuation_group::create();
        module.add_build_callback(
            [&](UTL_continuation_group* group) {
                seen_groups.push_back(group);
                command_line.events.push_back("module hooks");
            },
            callers_group.get());
        ASSERT_EQ(seen_groups, (std::vector<UTL_continuation_group*> { callers_group.get() }));
        command_line.events.clear();
        command_line.body("shader reload sample")();
        EXPECT_EQ(module.reopened, 2);
        ASSERT_EQ(seen_groups.size(), 2u);
        EXPECT_NE(seen_groups[1], nullptr);
        EXPECT_NE(seen_groups[1], callers_group.get());
        EXPECT_EQ(command_line.events, (std::vector<std::string> { "window pipelines", "module hooks" }));
        EXPECT_EQ(module.rebuild_group(), nullptr);
    }
    EXPECT_FALSE(command_line.has("shader reload sample"));
    EXPECT_EQ(gfx_shader_module_stats_text(), "Just in time pipelines: 0\nTotal pipelines: 0\n");
    {
        gfx_shader_module_list_lock lock;
        EXPECT_TRUE(lock.modules().empty());
    }
}

// A continuation that counts its runs (context 0: at once on the dispatching thread).
struct module_build_done : resume_base {
    module_build_done()
    {
        resume = [](resume_base* self) { ++static_cast<module_build_done*>(self)->runs; };
    }
    int runs = 0;
};

TEST(shader_module, build_pipelines_hands_each_render_target_to_the_back_end_and_waits_for_every_build)
{
    gfx_recording_device device;
    sample_shader_module module(&device, sample_desc());

    gfx_graphics_pipeline_allowed_state allowed;
    allowed.allow_primitive_type(gfx_primitive_triangles);
    allowed.allow_cull_face(gfx_cull_back);
    allowed.allow_blend_mode(gfx_blend_blend);
    allowed.allow_blend_mode(gfx_blend_premultiply);
    allowed.allow_depth_mode(gfx_depth_none);
    allowed.allow_depth_mode(gfx_depth_test);
    allowed.allow_stencil_op(gfx_stencil_none);
    allowed.allow_polygon_mode(gfx_polygon_fill);
    allowed.allow_color_mask(gfx_color_mask_rgba);
    allowed.allow_alpha_mask(gfx_alpha_mask_none);
    allowed.set_vertex_components(0x2003);

    gfx_rendering_pipeline_info color_only;
    color_only.bytes[0] = 10;
    gfx_rendering_pipeline_info with_depth = color_only;
    with_depth.bytes[6] = 3;
    gfx_rendering_pipeline_info other_color = color_only;
    other_color.bytes[0] = 11;

    struct build_case {
        const char* name;
        std::vector<gfx_rendering_pipeline_info> infos;
        gfx_pipeline_filter filter;
        std::vector<gfx_rendering_pipeline_info> want_infos; // one hand-over each
        std::vector<size_t> want_states;
    };
    const gfx_pipeline_filter depth_where_the_target_has_it
        = [](const gfx_graphics_pipeline_desc& desc, const gfx_rendering_pipeline_info& info) {
              const bool tests_depth = gfx_pipeline_state_get(desc.state, gfx_state_depth_mode) == gfx_depth_test;
              return tests_depth == (info.bytes[6] != 0);
          };
    const build_case cases[] = {
        { "no filter: every combination for each target", { color_only, with_depth }, {}, { color_only, with_depth },
            { 4, 4 } },
        { "a filter per target", { color_only, with_depth, other_color }, depth_where_the_target_has_it,
            { color_only, with_depth, other_color }, { 2, 2, 2 } },
        { "a target nothing passes for is skipped", { with_depth, color_only },
            [](const gfx_graphics_pipeline_desc&, const gfx_rendering_pipeline_info& info) {
                return info.bytes[6] == 0;
            },
            { color_only }, { 4 } },
        { "nothing passes at all", { color_only }, [](const auto&, const auto&) { return false; }, {}, {} },
        { "no targets", {}, {}, {}, {} },
    };
    for (const build_case& c : cases) {
        SCOPED_TRACE(c.name);
        module.builds.clear();
        module.pending.clear();
        gfx_shader_pipeline_desc request;
        request.backend_value = 7;
        request.rendering_infos.assign(c.infos.begin(), c.infos.end());
        module_build_done done;
        module.build_pipelines(allowed, request, UTL_continuation(&done, job_system::run_inline), c.filter);

        ASSERT_EQ(module.builds.size(), c.want_infos.size());
        for (size_t i = 0; i < module.builds.size(); ++i) {
            ASSERT_EQ(module.builds[i].infos.size(), 1u);
            EXPECT_EQ(module.builds[i].infos[0], c.want_infos[i]);
            EXPECT_EQ(module.builds[i].states.size(), c.want_states[i]);
            EXPECT_EQ(module.builds[i].backend_value, 7u);
            for (const gfx_graphics_pipeline_desc& state : module.builds[i].states) {
                EXPECT_EQ(state.vertex_components, 0x2003u);
                if (c.filter) {
                    EXPECT_TRUE(c.filter(state, c.want_infos[i]));
                }
            }
        }
        // The request is the caller's again, as it was.
        const std::vector<gfx_rendering_pipeline_info> infos_after(
            request.rendering_infos.begin(), request.rendering_infos.end());
        EXPECT_EQ(infos_after, c.infos);
        EXPECT_TRUE(request.pipeline_states.empty());

        // The continuation runs once, after the last build the back end finishes, whatever their order.
        for (size_t i = module.pending.size(); i-- > 0;) {
            EXPECT_EQ(done.runs, 0);
            module.pending[i].dispatch();
        }
        EXPECT_EQ(done.runs, 1);
    }
}

TEST(shader_module, fatal_paths_end_the_run)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A mapping whose digest differs from the expected one: the damaged-installation alert, type 4.
    EXPECT_EXIT(
        {
            gfx_recording_device device;
            gfx_shader_module_desc desc = sample_desc();
            desc.expected_mapping_digest[5] ^= 1;
            sample_shader_module module(&device, desc);
        },
        testing::ExitedWithCode(1), "Error loading the file:");
    // No embedded mapping at all.
    EXPECT_EXIT(
        {
            gfx_recording_device device;
            gfx_shader_module_desc desc = sample_desc();
            desc.name = "missing";
            sample_shader_module module(&device, desc);
        },
        testing::ExitedWithCode(1), "RESOURCE:missing_mapping.ksv");

    gfx_shader_module_desc switched = sample_desc();
    switched.specializations.push_back({ "BORDER", 2 });
    // A value at or above its switch's count would select another instance: an assertion, not a lookup.
    EXPECT_DEATH(
        {
            gfx_recording_device device;
            sample_shader_module module(&device, switched);
            gfx_shader_pipeline_desc request;
            request.specializations = { 2 };
            (void)module.find_instance(request, 0);
        },
        "Specialization value out of range");
    // Too few values for the module's switches.
    EXPECT_DEATH(
        {
            gfx_recording_device device;
            sample_shader_module module(&device, switched);
            (void)module.find_instance(gfx_shader_pipeline_desc {}, 0);
        },
        "Passed specializations must match");
    // An index beyond the instances (the sample fills only route 0, secondary 0).
    EXPECT_DEATH(
        {
            gfx_recording_device device;
            sample_shader_module module(&device, sample_desc());
            (void)module.find_instance(gfx_shader_pipeline_desc {}, 1);
        },
        "Failed to find instance of shader: sample");
}

} // namespace
