// The opt-in validation job ("make test-validation"): the team's GPU tests run again, in this one program, on a
// device started under Khronos' validation layer with "--gfx_validation", and the layer must have nothing to say.
// An error already ends its test through the fatal alert; this environment also fails the run on any warning,
// which the program itself only logs. Needs Debian's vulkan-validationlayers, which the set-up script installs.
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/types/command_line_options.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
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
        UTL_services<gfx_vk_validation_services>::install({});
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
