// Shaders and graphics pipelines: the shader key's hash, the pipeline key's reductions and the vertex input of a
// vertex-input word without a device; on lavapipe a pipeline set's tables and its race of two jobs for one key;
// the sample module's shaders built, shared and looked up; and a triangle drawn with a pipeline built from the
// sample shader archive, read back pixel by pixel.
//
// Pool work runs on the test's own thread: the pool has no workers, so the order of build jobs is the queue's and
// a race between two jobs for one key is played out the same way every time.

#include "core/debug/debug_log.h"
#include "core/debug/tunables.h"
#include "core/files/kmap.h"
#include "core/files/zip_archive.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_pipeline.h"
#include "core/gfx/Vulkan/gfx_vk_pipeline_cache.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_shader_module.h"
#include "core/gfx/Vulkan/tests/gfx_vk_sample_draw.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_sampler.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <thread>

namespace {

gfx_graphics_pipeline_desc shader_test_state(uint32_t primitive, uint32_t depth_mode = 0, uint32_t blend = 0)
{
    uint32_t word = 0;
    word = gfx_pipeline_state_set(word, gfx_state_primitive_type, primitive);
    word = gfx_pipeline_state_set(word, gfx_state_depth_mode, depth_mode);
    word = gfx_pipeline_state_set(word, gfx_state_blend_mode, blend);
    word = gfx_pipeline_state_set(word, gfx_state_color_mask, gfx_color_mask_rgba);
    return gfx_graphics_pipeline_desc { word, 0x2403 };
}

gfx_rendering_pipeline_info shader_test_target(gfx_render_surface_format color,
    gfx_render_surface_format depth = gfx_render_surface_format::none, uint32_t samples = 1)
{
    gfx_render_pass_desc desc;
    desc.samples = samples;
    desc.color[0].format = color;
    desc.depth_format = depth;
    return gfx_render_pass_pipeline_info(desc, nullptr);
}

} // namespace

TEST(gfx_vk_shader_key, hash_of_known_keys)
{
    // FNV-1a of the empty input is its basis; of "a" the published value.
    EXPECT_EQ(gfx_vk_fnv1a("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(gfx_vk_fnv1a("a", 1), 0xaf63dc4c8601ec8cull);

    // Instance 0 without constants: the id's eight zero bytes hashed, combined into 0.
    const uint8_t zeros[8] = {};
    EXPECT_EQ(gfx_vk_shader_key_hash_value({ 0, {} }), gfx_vk_fnv1a(zeros, 8) + 0x9e3779b9ull);

    // One constant: its four little-endian bytes combined after the id's.
    const uint8_t id_bytes[8] = { 5, 0, 0, 0, 0, 0, 0, 0 };
    uint64_t h = gfx_vk_fnv1a(id_bytes, 8) + 0x9e3779b9ull;
    const uint8_t value_bytes[4] = { 0x04, 0x03, 0x02, 0x01 };
    h ^= gfx_vk_fnv1a(value_bytes, 4) + 0x9e3779b9ull + (h << 6) + (h >> 2);
    EXPECT_EQ(gfx_vk_shader_key_hash_value({ 5, { 0x01020304 } }), h);
}

TEST(gfx_vk_shader_key, keys_differ_by_id_values_and_their_order)
{
    struct key_case {
        const char* name;
        gfx_vk_shader_key a;
        gfx_vk_shader_key b;
        bool equal;
    };
    const key_case cases[] = {
        { "same", { 3, { 1, 2 } }, { 3, { 1, 2 } }, true },
        { "other id", { 3, { 1, 2 } }, { 4, { 1, 2 } }, false },
        { "other value", { 3, { 1, 2 } }, { 3, { 1, 3 } }, false },
        { "swapped values", { 3, { 1, 2 } }, { 3, { 2, 1 } }, false },
        { "one value more", { 3, { 1 } }, { 3, { 1, 0 } }, false },
        { "id moved into a value", { 0, { 7 } }, { 7, {} }, false },
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(gfx_vk_shader_key_hash_value(c.a) == gfx_vk_shader_key_hash_value(c.b), c.equal);
    }
}

TEST(gfx_vk_pipeline_key, states_that_draw_alike_share_a_key)
{
    using F = gfx_render_surface_format;
    const gfx_rendering_pipeline_info color_only = shader_test_target(F::rgba8);
    const gfx_rendering_pipeline_info with_depth = shader_test_target(F::rgba8, F::depth32f);
    const gfx_rendering_pipeline_info depth_only = shader_test_target(F::none, F::depth32f);

    struct key_case {
        const char* name;
        gfx_graphics_pipeline_desc a;
        gfx_graphics_pipeline_desc b;
        gfx_rendering_pipeline_info target;
        bool dynamic_state;
        bool same;
    };
    const key_case cases[] = {
        { "lines and strips, other depth modes, dynamic state", shader_test_state(1, 1), shader_test_state(2, 2),
            with_depth, true, true },
        { "lines and strips without dynamic state", shader_test_state(1, 1), shader_test_state(2, 1), with_depth, false,
            false },
        { "triangles and fans, dynamic state", shader_test_state(3), shader_test_state(5), color_only, true, true },
        { "points and lines stay apart", shader_test_state(0), shader_test_state(1), color_only, true, false },
        { "depth modes without a depth attachment", shader_test_state(3, 1), shader_test_state(3, 2), color_only, false,
            true },
        { "depth modes with one", shader_test_state(3, 1), shader_test_state(3, 2), with_depth, false, false },
        { "blend modes without colour", shader_test_state(3, 2, 1), shader_test_state(3, 2, 0), depth_only, false,
            true },
        { "blend modes with colour", shader_test_state(3, 0, 1), shader_test_state(3, 0, 0), color_only, false, false },
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        const gfx_graphics_pipeline_desc a = gfx_vk_pipeline_key(c.a, c.target, 0x2403, c.dynamic_state);
        const gfx_graphics_pipeline_desc b = gfx_vk_pipeline_key(c.b, c.target, 0x2403, c.dynamic_state);
        EXPECT_EQ(a == b, c.same);
        EXPECT_EQ(gfx_vk_pipeline_key_hash {}(a) == gfx_vk_pipeline_key_hash {}(b), c.same);
    }
    // A set without vertex input keys every request without vertex components.
    EXPECT_EQ(gfx_vk_pipeline_key(shader_test_state(3), color_only, 0, false).vertex_components, 0u);
    EXPECT_EQ(gfx_vk_pipeline_key(shader_test_state(3), color_only, 0x2403, false).vertex_components, 0x2403u);
}

TEST(gfx_vk_pipeline_key, vertex_input_of_a_vertex_word)
{
    // Position xyz, colour rgba and one texture coordinate pair: the sample module's inputs.
    const gfx_vk_vertex_input sample = gfx_vk_vertex_input_of(0x2403, 0);
    EXPECT_EQ(sample.stride, 36u);
    ASSERT_EQ(sample.attributes.size(), 3u);
    const uint32_t locations[3] = { 0, 2, 6 };
    const uint32_t offsets[3] = { 0, 12, 28 };
    const VkFormat formats[3] = { VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32_SFLOAT };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sample.attributes[i].location, locations[i]);
        EXPECT_EQ(sample.attributes[i].offset, offsets[i]);
        EXPECT_EQ(sample.attributes[i].format, formats[i]);
        EXPECT_EQ(sample.attributes[i].binding, 0u);
    }

    // Two-byte components round each attribute up to four bytes; a_normal and a_texcoord1 at 1 and 7.
    const gfx_vk_vertex_input packed = gfx_vk_vertex_input_of(0x10030, 0x10010);
    EXPECT_EQ(packed.stride, 8u + 4u);
    ASSERT_EQ(packed.attributes.size(), 2u);
    EXPECT_EQ(packed.attributes[0].location, 1u);
    EXPECT_EQ(packed.attributes[0].format, VK_FORMAT_R16G16B16_SNORM);
    EXPECT_EQ(packed.attributes[1].location, 7u);
    EXPECT_EQ(packed.attributes[1].offset, 8u);
    EXPECT_EQ(packed.attributes[1].format, VK_FORMAT_R16_SNORM);

    EXPECT_EQ(gfx_vk_vertex_input_of(0, 0).stride, 0u);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)gfx_vk_vertex_input_of(0x5, 0), "Components out of range");
}

namespace {

// The pool has no workers: build tasks and jobs run when the test's thread drains.
class shader_device_test : public gfx_vk_pool_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_pool_device_test::SetUp();
        // The sample module has no view-routing instances: every request and every pass selects instance 0.
        if (m_device)
            route_no_views();
    }

    std::unique_ptr<gfx_vk_shader_module> make_module()
    {
        return std::unique_ptr<gfx_vk_shader_module>(
            static_cast<gfx_vk_shader_module*>(m_device->create_shader_module(gfx_vk_sample_module_desc())));
    }

    // Runs pool work on this thread until the group is done.
    static void drain(UTL_group_handle&& group) { UTL_drain_until_group_done_and_release(std::move(group)); }
};

// The SPIR-V of the sample module's stage, straight from the embedded archive.
std::vector<uint32_t> sample_spirv(uint32_t index)
{
    kmap_class file;
    EXPECT_NE(file.open("RESOURCE:sample.ksa"), nullptr);
    err_code_t error;
    std::unique_ptr<UTL_zip_archive> archive = UTL_zip_archive::open(file, &error);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(archive && archive->read_file("sample_" + std::to_string(index) + ".spv", bytes).ok());
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// The sample shaders and a pipeline layout for them made without the module, for tests of the pipeline set alone.
class raw_sample_objects {
public:
    explicit raw_sample_objects(VkDevice device)
        : m_device(device)
    {
        for (uint32_t i = 0; i < 2; ++i) {
            const std::vector<uint32_t> words = sample_spirv(i);
            VkShaderModuleCreateInfo info {};
            info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
            info.codeSize = words.size() * 4;
            info.pCode = words.data();
            EXPECT_EQ(vkCreateShaderModule(device, &info, nullptr, &modules[i]), VK_SUCCESS);
        }
        const VkDescriptorSetLayoutBinding bindings[2] = {
            { 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr },
            { 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr },
        };
        for (uint32_t i = 0; i < 2; ++i) {
            VkDescriptorSetLayoutCreateInfo info {};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
            info.bindingCount = 1;
            info.pBindings = &bindings[i];
            EXPECT_EQ(vkCreateDescriptorSetLayout(device, &info, nullptr, &set_layouts[i]), VK_SUCCESS);
        }
        VkPipelineLayoutCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        info.setLayoutCount = 2;
        info.pSetLayouts = set_layouts;
        EXPECT_EQ(vkCreatePipelineLayout(device, &info, nullptr, &layout), VK_SUCCESS);
    }
    ~raw_sample_objects()
    {
        vkDestroyPipelineLayout(m_device, layout, nullptr);
        for (VkDescriptorSetLayout set_layout : set_layouts)
            vkDestroyDescriptorSetLayout(m_device, set_layout, nullptr);
        for (VkShaderModule module : modules)
            vkDestroyShaderModule(m_device, module, nullptr);
    }

    gfx_vk_graphics_primitive_desc primitive(tunable_var* statistic) const
    {
        gfx_vk_graphics_primitive_desc desc;
        desc.num_pipelines = statistic;
        desc.vertex_module = modules[0];
        desc.fragment_module = modules[1];
        desc.fragment_index = 1;
        desc.vertex_word = 0x2403;
        desc.pipeline_layout = layout;
        desc.module_name = "sample";
        return desc;
    }

    VkShaderModule modules[2] = {};
    VkDescriptorSetLayout set_layouts[2] = {};
    VkPipelineLayout layout = VK_NULL_HANDLE;

private:
    VkDevice m_device = VK_NULL_HANDLE;
};

tunable_var& race_statistic()
{
    static tunable_float statistic("test/pipelines/shader_test", 0, 0.0f);
    return statistic.var;
}

std::string read_log()
{
    debug_log_flush_all();
    std::ifstream in(debug_log_path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST_F(shader_device_test, two_jobs_for_one_key_keep_the_first_pipeline_and_a_repeat_queues_nothing)
{
    raw_sample_objects objects(m_device->get_device());
    tunable_var& statistic = race_statistic();
    const float before = statistic.get_float();
    gfx_vk_graphics_pipeline_set set(m_device, objects.primitive(&statistic), VK_NULL_HANDLE);

    using F = gfx_render_surface_format;
    const gfx_rendering_pipeline_info target = shader_test_target(F::rgba8);
    const gfx_graphics_pipeline_desc state = shader_test_state(gfx_primitive_triangles);
    int owner_a = 0;
    int owner_b = 0;

    // Both requests are queued before either job runs, so both jobs build the same key.
    UTL_group_handle group = UTL_continuation_group::create();
    set.queue_builds(&owner_a, std::span(&state, 1), std::span(&target, 1), group.get());
    set.queue_builds(&owner_b, std::span(&state, 1), std::span(&target, 1), group.get());
    EXPECT_EQ(group->reference_count(), 3);
    drain(std::move(group));

    EXPECT_EQ(set.count_pipelines(nullptr), 1u);
    EXPECT_EQ(set.count_pipelines(&owner_a), 1u);
    EXPECT_EQ(set.count_pipelines(&owner_b), 0u);
    EXPECT_EQ(statistic.get_float(), before + 1.0f);
    const VkPipeline built = set.find_pipeline(state, target);
    EXPECT_NE(built, VK_NULL_HANDLE);

    // The same request again, and a target of the same class: nothing to build.
    gfx_rendering_pipeline_info bridge = target;
    bridge.bytes[0] = uint8_t(F::bridge_rgba);
    UTL_group_handle again = UTL_continuation_group::create();
    set.queue_builds(&owner_b, std::span(&state, 1), std::span(&bridge, 1), again.get());
    EXPECT_EQ(again->reference_count(), 1);
    drain(std::move(again));
    EXPECT_EQ(set.count_target_tables(nullptr), 1u);
    EXPECT_EQ(set.find_pipeline(state, bridge), built);

    // Another sample count is another table.
    const gfx_rendering_pipeline_info multisampled = shader_test_target(F::rgba8, F::none, 4);
    UTL_group_handle third = UTL_continuation_group::create();
    set.queue_builds(&owner_b, std::span(&state, 1), std::span(&multisampled, 1), third.get());
    drain(std::move(third));
    EXPECT_EQ(set.count_target_tables(nullptr), 2u);
    EXPECT_EQ(set.count_target_tables(&owner_b), 1u);
    EXPECT_EQ(set.count_pipelines(nullptr), 2u);
}

TEST_F(shader_device_test, a_state_never_built_is_reported_with_what_the_table_has)
{
    test_folder folder;
    debug_log_init(folder.path());
    raw_sample_objects objects(m_device->get_device());
    gfx_vk_graphics_pipeline_set set(m_device, objects.primitive(&race_statistic()), VK_NULL_HANDLE);
    const gfx_rendering_pipeline_info target = shader_test_target(gfx_render_surface_format::rgba8);
    const gfx_graphics_pipeline_desc built = shader_test_state(gfx_primitive_triangles);
    UTL_group_handle group = UTL_continuation_group::create();
    set.queue_builds(nullptr, std::span(&built, 1), std::span(&target, 1), group.get());
    drain(std::move(group));

    const gfx_graphics_pipeline_desc blended = shader_test_state(gfx_primitive_triangles, 0, gfx_blend_blend);
    EXPECT_EQ(set.find_pipeline(blended, target), VK_NULL_HANDLE);
    const std::string log = read_log();
    EXPECT_NE(log.find("Unsupported pipeline: "), std::string::npos);
    EXPECT_NE(log.find("Here's what we DO have:"), std::string::npos);
    EXPECT_NE(log.find("Shader specialization: Entries: . Specs: "), std::string::npos);

    // No table for the target at all.
    const gfx_rendering_pipeline_info other = shader_test_target(gfx_render_surface_format::rgba16f);
    EXPECT_EQ(set.find_pipeline(built, other), VK_NULL_HANDLE);
    EXPECT_NE(read_log().find("The requested pipeline is: "), std::string::npos);
    debug_log_shutdown();
}

TEST_F(shader_device_test, built_on_first_use_a_request_only_declares_and_the_first_lookup_builds)
{
    test_folder folder;
    debug_log_init(folder.path());
    // The program's setting; this fixture's device is shared, so it is put back.
    struct first_use_setting {
        gfx_device_caps& caps;
        explicit first_use_setting(gfx_device_caps& c) : caps(c) { caps.pipelines_on_first_use = true; }
        ~first_use_setting() { caps.pipelines_on_first_use = false; }
    } setting(m_device->caps());
    raw_sample_objects objects(m_device->get_device());
    tunable_var& statistic = race_statistic();
    const float before = statistic.get_float();
    gfx_vk_graphics_pipeline_set set(m_device, objects.primitive(&statistic), VK_NULL_HANDLE);
    const gfx_rendering_pipeline_info target = shader_test_target(gfx_render_surface_format::rgba8);
    const gfx_graphics_pipeline_desc states[]
        = { shader_test_state(gfx_primitive_triangles), shader_test_state(gfx_primitive_triangles, 0, gfx_blend_add) };
    int owner = 0;

    // The request queues no job: its group completes once the caller lets it go.
    UTL_group_handle group = UTL_continuation_group::create();
    set.queue_builds(&owner, states, std::span(&target, 1), group.get());
    EXPECT_EQ(group->reference_count(), 1);
    drain(std::move(group));
    EXPECT_EQ(set.count_pipelines(nullptr), 0u);
    EXPECT_EQ(set.count_target_tables(nullptr), 1u);

    // Lookups of one declared state from several threads at once: one pipeline, the same for all of them.
    std::vector<VkPipeline> found(4, VK_NULL_HANDLE);
    {
        std::vector<std::thread> threads;
        for (size_t t = 0; t < found.size(); ++t)
            threads.emplace_back([&, t] { found[t] = set.find_pipeline(states[0], target); });
        for (std::thread& thread : threads)
            thread.join();
    }
    EXPECT_NE(found[0], VK_NULL_HANDLE);
    EXPECT_EQ(std::count(found.begin(), found.end(), found[0]), 4);
    EXPECT_EQ(set.count_pipelines(nullptr), 1u);
    EXPECT_EQ(set.count_pipelines(&owner), 1u);
    EXPECT_EQ(statistic.get_float(), before + 1.0f);

    // The other declared state gets its own; a state never declared is still reported and answers none.
    const VkPipeline added = set.find_pipeline(states[1], target);
    EXPECT_NE(added, VK_NULL_HANDLE);
    EXPECT_NE(added, found[0]);
    EXPECT_EQ(set.find_pipeline(states[1], target), added);
    const gfx_graphics_pipeline_desc blended = shader_test_state(gfx_primitive_triangles, 0, gfx_blend_blend);
    EXPECT_EQ(set.find_pipeline(blended, target), VK_NULL_HANDLE);
    EXPECT_NE(read_log().find("Unsupported pipeline: "), std::string::npos);
    EXPECT_EQ(set.count_pipelines(nullptr), 2u);
    debug_log_shutdown();
}

namespace {

struct shader_test_done : resume_base {
    shader_test_done()
    {
        resume = [](resume_base* self) { static_cast<shader_test_done*>(self)->runs.fetch_add(1); };
    }
    std::atomic<int> runs { 0 };
};

gfx_render_pass_desc rgba8_pass_desc()
{
    gfx_render_pass_desc desc;
    desc.color[0] = { gfx_render_surface_format::rgba8, gfx_load_clear, gfx_store_store, false, false };
    return desc;
}

} // namespace

TEST_F(shader_device_test, one_shader_per_key_a_miss_for_what_was_never_built_and_none_after_a_reload)
{
    test_folder folder;
    debug_log_init(folder.path());
    std::unique_ptr<gfx_vk_shader_module> module = make_module();
    ASSERT_TRUE(module);
    // The hardware check leaves pipeline caches off: the module has none.
    EXPECT_EQ(module->pipeline_cache(), VK_NULL_HANDLE);

    gfx_object_handle<gfx_render_pass> pass = m_device->create_render_pass(rgba8_pass_desc(), "shader test");
    gfx_shader_pipeline_desc request;
    EXPECT_EQ(module->get_shader(request, pass.get()), nullptr);
    EXPECT_NE(read_log().find("Missing shader for sample"), std::string::npos);

    // Two requests for the same key, and two that differ only in a constant's value.
    const gfx_graphics_pipeline_allowed_state allowed = gfx_vk_sample_triangles_allowed_state();
    shader_test_done done;
    int owner = 0;
    for (const std::vector<uint32_t>& constants : std::vector<std::vector<uint32_t>> { {}, {}, { 7 }, { 8 } }) {
        gfx_shader_pipeline_desc build;
        build.backend_pointer = &owner;
        build.rendering_infos.push_back(pass->pipeline_info());
        build.spec_constants.assign(constants.begin(), constants.end());
        module->build_pipelines(allowed, build, UTL_continuation(&done, job_system::run_inline));
    }
    drain_until([&] { return done.runs.load() == 4; });
    EXPECT_EQ(module->shader_count(), 3u);
    // One pipeline per shader: the repeated request found its pipeline built.
    EXPECT_EQ(module->get_num_pipelines(), 3u);
    EXPECT_EQ(module->get_num_pipelines(&owner), 3u);
    EXPECT_EQ(module->pipeline_counter().get_int(), 3);

    auto* shader = dynamic_cast<gfx_vk_graphics_shader*>(module->get_shader(request, pass.get()));
    ASSERT_NE(shader, nullptr);
    EXPECT_EQ(shader->get_id(), 0x2403u);
    EXPECT_EQ(shader->primitive_set_count(), 1u);
    EXPECT_EQ(shader->primitive_set_vertex_input(0), 0x2403u);
    EXPECT_NE(shader->pipeline_layout(0), VK_NULL_HANDLE);
    EXPECT_NE(shader->set_template(0, 0), nullptr);
    EXPECT_NE(shader->set_template(0, 1), nullptr);
    EXPECT_EQ(shader->set_template(0, 2), nullptr);
    EXPECT_EQ(shader->descriptor_set_count(), 2u);
    gfx_shader_pipeline_desc seven = request;
    seven.spec_constants = { 7 };
    EXPECT_NE(module->get_shader(seven, pass.get()), shader);
    EXPECT_NE(module->get_shader(seven, pass.get()), nullptr);

    // Primitive records with the same modules and vertex-input word share a pipeline set; another word does not.
    const gfx_shader_instance_desc& instance = module->find_instance(request, 0);
    boost::container::small_vector<gfx_vk_graphics_primitive_desc, 8> records(3, shader->primitives()[0]);
    for (gfx_vk_graphics_primitive_desc& record : records)
        record.pipeline_set = nullptr;
    records[2].vertex_word = 0x403;
    gfx_vk_graphics_shader grouped(module.get(), instance, records, 0, VK_NULL_HANDLE);
    ASSERT_EQ(grouped.pipeline_sets().size(), 2u);
    EXPECT_EQ(grouped.primitives()[0].pipeline_set, grouped.primitives()[1].pipeline_set);
    EXPECT_NE(grouped.primitives()[0].pipeline_set, grouped.primitives()[2].pipeline_set);
    EXPECT_EQ(grouped.primitives()[2].pipeline_set->vertex_word(), 0x403u);

    // A reload forgets every shader until the builders run again.
    module->open_archive();
    EXPECT_EQ(module->shader_count(), 0u);
    EXPECT_EQ(module->get_shader(request, pass.get()), nullptr);
    debug_log_shutdown();
}

TEST_F(shader_device_test, a_triangle_from_the_sample_archive_is_drawn_and_read_back)
{
    using F = gfx_render_surface_format;

    // The pass and its 32 x 32 target, cleared to blue.
    const rgba8_target target = make_rgba8_target(32, "triangle");
    ASSERT_TRUE(target.pass && target.framebuffer);

    // The pipelines built for the pass ahead of the draw. Set 0: the transform, a mirror in x. Three vertices:
    // position, green, a texture coordinate in the white column of set 1's texture.
    const float mirror[16] = { -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };
    const gfx_vk_sample_triangle::vertex vertices[3] = {
        { -1, -1, 0, 0, 1, 0, 1, 0.75f, 0.25f },
        { 1, -1, 0, 0, 1, 0, 1, 0.75f, 0.25f },
        { -1, 1, 0, 0, 1, 0, 1, 0.75f, 0.25f },
    };
    gfx_vk_sample_triangle triangle(m_device, target.pass.get(), mirror, vertices);
    ASSERT_TRUE(triangle.valid());

    // Set 1: a 2 x 2 texture whose right column is white, the left black.
    gfx_texture_desc texture_desc;
    texture_desc.format = F::rgba8;
    texture_desc.width = 2;
    texture_desc.height = 2;
    texture_desc.usage = gfx_texture_usage_sampled;
    gfx_object_handle<gfx_texture> texture
        = m_device->create_texture(texture_desc, gfx_sampler_desc {}, "triangle texture", nullptr, false);
    ASSERT_TRUE(texture);
    const uint8_t texels[16] = { 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255 };
    texture->begin_specify(true);
    texture->specify_level(texels, 0, 0, F::rgba8);
    texture->end_specify();
    gfx_vk_wait_for_gpu(
        m_device, "triangle texture", [&] { return pool_run_one(m_pool.get()), texture->is_done(); }, __FILE__,
        __LINE__);

    gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "triangle");
    auto* buffer = static_cast<gfx_vk_command_buffer*>(made.get());
    buffer->begin();
    gfx_vk_sample_triangle::begin_pass(buffer, target.pass.get(), target.framebuffer.get(), 32, "triangle");
    triangle.bind(buffer, texture.get());
    gfx_vk_sample_triangle::draw(buffer);
    EXPECT_NE(buffer->bound_pipeline(), VK_NULL_HANDLE);
    gfx_vk_sample_triangle::end_pass(buffer);

    gfx_object_handle<gfx_transfer_buffer> pixels = read_back(buffer, target.framebuffer->get_attachment(0), 32, 32, 4);
    submit_and_wait(buffer);

    // Rows from the top. The mirrored triangle covers the half below the diagonal from bottom left to top right.
    const gfx_vk_pixel_case cases[] = {
        { "inside, lower right", 24, 24, { 0, 255, 0, 255 } },
        { "inside, near the diagonal", 20, 14, { 0, 255, 0, 255 } },
        { "where the unmirrored triangle would be", 6, 20, { 0, 0, 255, 255 } },
        { "upper left", 8, 8, { 0, 0, 255, 255 } },
    };
    gfx_vk_expect_pixels(pixels.get(), 32, cases);
    made.reset();
}

namespace {

// The working folder moved into a test folder for one scope: the product's cache folder is relative to it.
class scoped_working_folder {
public:
    explicit scoped_working_folder(const std::string& folder)
        : m_saved(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~scoped_working_folder() { std::filesystem::current_path(m_saved); }
    scoped_working_folder(const scoped_working_folder&) = delete;
    scoped_working_folder& operator=(const scoped_working_folder&) = delete;

private:
    std::filesystem::path m_saved;
};

} // namespace

TEST_F(shader_device_test, the_module_cache_file_is_left_alone_while_caches_are_off_and_used_while_on)
{
    test_folder folder;
    scoped_working_folder working(folder.path());
    const std::string planted = "a file the module must not touch";
    const std::string other_device = "Output/shadercache/vulkan/0123456789abcdef0123456789abcdef/";
    folder.write(other_device + "digest/sample.pipeline", "another device's");

    // Off (what the hardware check leaves, and what "--no_shader_cache" asks for): no handle, the file stays.
    ASSERT_FALSE(m_device->caps().pipeline_cache_enabled);
    std::string path;
    {
        std::unique_ptr<gfx_vk_shader_module> module = make_module();
        path = module->pipeline_cache_path();
        EXPECT_EQ(path.rfind("Output/shadercache/vulkan/", 0), 0u) << path;
        EXPECT_EQ(module->pipeline_cache(), VK_NULL_HANDLE);
        folder.write(path, planted);
        module->save_pipeline_cache({});
    }
    {
        std::unique_ptr<gfx_vk_shader_module> module = make_module();
        EXPECT_EQ(module->pipeline_cache(), VK_NULL_HANDLE);
    }
    EXPECT_EQ(folder.read(path), planted);
    EXPECT_EQ(folder.read(other_device + "digest/sample.pipeline"), "another device's");

    // On: the unusable file is read and deleted; a save prepares the folder, sweeping another device's.
    m_device->caps().pipeline_cache_enabled = true;
    std::unique_ptr<gfx_vk_shader_module> module = make_module();
    EXPECT_NE(module->pipeline_cache(), VK_NULL_HANDLE);
    EXPECT_FALSE(folder.exists(path));
    module->save_pipeline_cache({});
    EXPECT_FALSE(folder.exists(other_device));
    const std::string saved = folder.read(path);
    ASSERT_GT(saved.size(), 92u);
    gfx_vk_pipeline_cache_identity identity;
    std::memcpy(identity.archive_digest, module->archive_digest(), 16);
    std::memcpy(identity.mapping_digest, module->mapping_digest(), 16);
    const VkPhysicalDeviceProperties& properties = m_device->vk_physical_device()->properties();
    identity.vendor_id = properties.vendorID;
    identity.device_id = properties.deviceID;
    identity.driver_version = properties.driverVersion;
    std::memcpy(identity.pipeline_cache_uuid, properties.pipelineCacheUUID, VK_UUID_SIZE);
    const std::vector<uint8_t> bytes(saved.begin(), saved.end());
    EXPECT_EQ(gfx_vk_check_pipeline_cache_file(bytes, identity), gfx_vk_pipeline_cache_verdict::accepted);

    // The next module takes the saved file and writes it back unchanged.
    module.reset();
    module = make_module();
    EXPECT_NE(module->pipeline_cache(), VK_NULL_HANDLE);
    EXPECT_EQ(folder.read(path), saved);
}

namespace {

// Sets a flag when dispatched; for threads that are not the main thread and so cannot drain.
struct shader_test_flag : resume_base {
    shader_test_flag()
    {
        resume = [](resume_base* self) { static_cast<shader_test_flag*>(self)->done.store(true); };
    }
    std::atomic<bool> done { false };
};

} // namespace

TEST(gfx_vk_pipeline_threads, requests_from_several_threads_build_each_key_once_while_others_look_up)
{
    gfx_vk_logical_device* device = gfx_vk_test_device();
    ASSERT_NE(device, nullptr);
    runloop_create();
    auto pool = std::make_unique<thread_pool>(3, 0, 1);
    set_thread_pool(pool.get());
    {
        raw_sample_objects objects(device->get_device());
        gfx_vk_graphics_pipeline_set set(device, objects.primitive(&race_statistic()), VK_NULL_HANDLE);
        const gfx_rendering_pipeline_info target = shader_test_target(gfx_render_surface_format::rgba8);
        std::vector<gfx_graphics_pipeline_desc> states;
        // Lines and strips share a key when the device sets the topology at draw time.
        std::vector<gfx_graphics_pipeline_desc> keys;
        for (uint32_t primitive : { gfx_primitive_lines, gfx_primitive_triangles, gfx_primitive_triangle_strip }) {
            for (uint32_t blend : { gfx_blend_none, gfx_blend_blend, gfx_blend_add }) {
                states.push_back(shader_test_state(primitive, 0, blend));
                const gfx_graphics_pipeline_desc key
                    = gfx_vk_pipeline_key(states.back(), target, 0x2403, device->extended_dynamic_state());
                if (std::find(keys.begin(), keys.end(), key) == keys.end())
                    keys.push_back(key);
            }
        }

        // Every thread asks for all states, in its own order, and looks each up once its request is built.
        std::vector<std::thread> threads;
        std::atomic<int> found { 0 };
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                std::vector<gfx_graphics_pipeline_desc> mine = states;
                std::rotate(mine.begin(), mine.begin() + t * 2, mine.end());
                shader_test_flag built;
                {
                    UTL_group_handle group = UTL_continuation_group::create();
                    group->add_continuation(UTL_continuation(&built, job_system::run_inline));
                    set.queue_builds(&threads, mine, std::span(&target, 1), group.get());
                }
                EXPECT_TRUE(wait_for([&] { return built.done.load(); }));
                for (const gfx_graphics_pipeline_desc& state : mine)
                    found.fetch_add(set.find_pipeline(state, target) != VK_NULL_HANDLE ? 1 : 0);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(found.load(), int(4 * states.size()));
        EXPECT_EQ(set.count_pipelines(nullptr), keys.size());
        EXPECT_EQ(set.count_target_tables(nullptr), 1u);
    }
    test_reaper reaper;
    set_thread_pool(nullptr);
    pool.reset();
    runloop_destroy();
}
