// The opt-in validation job ("make test-validation"): the team's GPU tests run again, in this one program, on a
// device started under Khronos' validation layer with "--gfx_validation", and the layer must have nothing to say.
// An error already ends its test through the fatal alert; this environment also fails the run on any warning,
// which the program itself only logs. Needs Debian's vulkan-validationlayers, which the set-up script installs.
//
// Beyond the team's tests: every shader module the program ships is loaded, each of its SPIR-V binaries made into a
// Vulkan shader module and each compute binary into a pipeline; and the program itself runs under the layer for a
// few frames and a screenshot, so that what only the whole program does is heard too.
#include "core/files/kmap.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_shader_module.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_shader_mapping.h"
#include "core/thread/UTL_continuation.h"
#include "core/types/command_line_options.h"
#include "corvida_shader_digests.h"
#include "platform/process_capture.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The messages of the whole run; the layer calls from whichever thread made the Vulkan call.
struct validation_messages {
    std::mutex lock;
    std::vector<std::string> lines; // guarded by lock
};

validation_messages& messages()
{
    static validation_messages m;
    return m;
}

class validation_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        UTL_services<gfx_vk_validation_services>::install({ .on_message
            = [](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT, const std::string& line) {
                  std::lock_guard guard(messages().lock);
                  messages().lines.push_back(line);
              } });
        // The device starts now, before any test can change the command line: the layers are chosen once, when the
        // instance is made. Sparse memory is asked for as the device tests ask for it, so that its paths run under
        // the layer too.
        get_command_line_options().clear();
        get_command_line_options().parse_only("--gfx_validation --gfx_want_sparse_memory");
        (void)gfx_vk_test_device(gfx_vk_test_device_stage::started);
        get_command_line_options().clear();
    }

    void TearDown() override
    {
        // Ended here, whatever order the environments run in, so that what the layer says about the device's
        // and the instance's destruction (objects left alive) is heard too.
        gfx_vk_test_device_end();
        std::lock_guard guard(messages().lock);
        for (const std::string& line : messages().lines)
            ADD_FAILURE() << line;
        (void)UTL_services<gfx_vk_validation_services>::exchange(nullptr);
    }
};

[[maybe_unused]] ::testing::Environment* const s_validation_environment
    = ::testing::AddGlobalTestEnvironment(new validation_environment);

} // namespace

TEST(gfx_vk_validation, the_device_runs_under_the_validation_layer)
{
    gfx_vk_instance* instance = gfx_vk_find_instance();
    ASSERT_NE(instance, nullptr) << "the device did not start: " << gfx_vk_test_device_status().message;
    ASSERT_TRUE(instance->has_layer("VK_LAYER_KHRONOS_validation"))
        << "the validation layer is not installed: install vulkan-validationlayers (make setup does)";
    EXPECT_NE(instance->m_messenger, VK_NULL_HANDLE);
    gfx_vk_logical_device* device = gfx_vk_test_device();
    ASSERT_NE(device, nullptr);
    device->wait_idle();
}

namespace {

// The mapping of a shipped module, read the way the module reads it.
bool read_shipped_mapping(const std::string& name, gfx_shader_mapping& mapping, std::string& error)
{
    kmap_class file;
    const char* bytes = file.open("RESOURCE:" + name + "_mapping.ksv");
    if (!bytes) {
        error = "the mapping is not embedded";
        return false;
    }
    return gfx_shader_mapping_read(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes), file.size()), {}, mapping, error);
}

class gfx_vk_validation_modules : public gfx_vk_pool_device_test { };

} // namespace

TEST_F(gfx_vk_validation_modules, every_shipped_shader_module_loads_and_its_compute_binaries_make_pipelines)
{
    size_t drawing_modules = 0;
    size_t compute_modules = 0;
    for (const corvida_shader_digest& shipped : corvida_shader_digests) {
        SCOPED_TRACE(shipped.module);
        gfx_shader_mapping mapping;
        std::string error;
        ASSERT_TRUE(read_shipped_mapping(shipped.module, mapping, error)) << error;
        const bool compute = mapping.pipeline_type == gfx_pipeline_type::compute_pipeline;

        // One switch that counts the instances, so that a request can name each instance of a compute module;
        // drawing modules are not asked for shaders here (the program's run below draws with them).
        gfx_shader_module_desc desc;
        desc.name = shipped.module;
        std::memcpy(desc.expected_mapping_digest, shipped.mapping_md5, 16);
        desc.stages = { compute ? gfx_stage_compute : gfx_stage_vertex };
        if (!compute)
            desc.stages.push_back(gfx_stage_fragment);
        else
            desc.specializations = { { "INSTANCE", mapping.instance_count } };
        std::unique_ptr<gfx_vk_shader_module> module(
            static_cast<gfx_vk_shader_module*>(m_device->create_shader_module(desc)));
        ASSERT_TRUE(module);
        ASSERT_EQ(module->instances().size(), mapping.instance_count);

        // Every binary an instance uses, once; for compute binaries the first instance that uses it.
        std::map<uint32_t, uint32_t> compute_binaries;
        for (const gfx_shader_instance_desc& instance : module->instances()) {
            if (!instance.present)
                continue;
            for (const gfx_shader_stage_set& set : instance.stage_sets) {
                for (const uint32_t index : { set.vertex_index, set.fragment_index }) {
                    if (index != gfx_mapping_none)
                        EXPECT_NE(module->get_spirv_module(index), VkShaderModule(VK_NULL_HANDLE)) << index;
                }
                if (set.shader_index != gfx_mapping_none)
                    compute_binaries.emplace(set.shader_index, instance.index);
            }
        }
        if (!compute) {
            ++drawing_modules;
            continue;
        }
        ++compute_modules;
        ASSERT_FALSE(compute_binaries.empty());
        UTL_group_handle group = UTL_continuation_group::create();
        std::vector<gfx_shader_pipeline_desc> requests;
        for (const auto& [binary, instance] : compute_binaries) {
            gfx_shader_pipeline_desc& request = requests.emplace_back();
            request.specializations = { instance };
            module->build_compute_pipeline(request, group->make_continuation());
        }
        UTL_drain_until_group_done_and_release(std::move(group));
        for (const gfx_shader_pipeline_desc& request : requests) {
            gfx_shader* shader = module->get_shader(request, nullptr);
            ASSERT_NE(shader, nullptr) << "instance " << request.specializations[0];
            EXPECT_NE(static_cast<gfx_vk_shader*>(shader)->compute_pipeline(), VkPipeline(VK_NULL_HANDLE))
                << "instance " << request.specializations[0];
        }
    }
    EXPECT_GT(drawing_modules, 0u);
    EXPECT_GT(compute_modules, 0u);
}

// The installer run as a user's script runs it, with no display (a headless surface) and the layer on. Failures are
// allowed to go on, so that the run reports everything the layer says instead of ending at its first error.
TEST(gfx_vk_validation_program, the_program_draws_frames_and_takes_a_screenshot_with_nothing_reported)
{
    test_folder folder;
    folder.write("home/Desktop/.keep", "");
    folder.write("data/.keep", "");
    folder.write("tmp/.keep", "");
    const std::string shot = folder / "shot";
    folder.write("script.txt", "I\n1000 Version\nCLI_SCRIPT\nwait 0.2\nscreenshot " + shot + "\nquit\n");

    platform_captured_run run;
    {
        scoped_env env;
        env.set("HOME", (folder / "home").c_str());
        env.set("XDG_DESKTOP_DIR", (folder / "home/Desktop").c_str());
        env.set("XDG_DATA_HOME", (folder / "data").c_str());
        env.set("TMPDIR", (folder / "tmp").c_str());
        env.set("DISPLAY", nullptr);
        env.set("WAYLAND_DISPLAY", nullptr);
        env.set("LANG", "C");
        env.set("LC_ALL", "C");
        run = platform_run_and_capture({ CORVIDA_INSTALLER_PROGRAM, "--telnet_port=0", "--no_web_server",
            "--gfx_validation", "--gfx_failure_is_an_option", "--script=" + (folder / "script.txt") });
    }
    ASSERT_TRUE(run.started()) << run.start_error.message;
    EXPECT_TRUE(run.exited) << "signal " << run.signal << "\n" << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Enabling Vulkan layers:\n\tVK_LAYER_KHRONOS_validation\n"), std::string::npos)
        << "the run did not start under the validation layer:\n"
        << run.output;
    EXPECT_EQ(run.output.find("Vulkan ("), std::string::npos) << run.output;

    const std::string log = folder.read("home/Desktop/Corvida Installer Log.txt");
    EXPECT_NE(log.find("Frames drawn: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Vulkan ("), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("Clean exit from threads.\n")) << log;
    struct stat info { };
    ASSERT_EQ(::stat((shot + ".png").c_str(), &info), 0) << "no screenshot";
    EXPECT_GT(info.st_size, 0);
}
