// The start of the Vulkan back end: a missing runtime builds nothing, the verdict decides whether a device is
// built ("--force_run" lifts level 2, never level 3), and on lavapipe the start leaves a complete device current.
#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_startup.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/types/command_line_options.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// These tests start the Vulkan back end under chosen command lines and check the returned level
// and message against the log, the instance and the current device. startup_command_line puts its
// text into the process-wide options for one scope, so it has to be alive while the start or the
// device build runs. startup_suite opens the log in the test's folder before the body and shuts it
// down afterwards. The two middle tests construct an instance themselves and pass it to
// gfx_vk_build_device; the first and last go through gfx_vk_start_device.
class startup_command_line {
public:
    explicit startup_command_line(const std::string& text)
    {
        get_command_line_options().clear();
        get_command_line_options().parse_only(text);
    }
    // Leaves the options empty; what they held before the constructor is not put back.
    ~startup_command_line() { get_command_line_options().clear(); }
};

class startup_suite : public testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("DISPLAY", nullptr); // headless: the start needs no window
        debug_log_init(m_log.path());
    }
    // Runs before the members are destroyed, so the log is shut down while m_log still exists.
    void TearDown() override { debug_log_shutdown(); }

    std::string log() const { return m_log.read("Corvida Installer Log.txt"); }

    test_folder m_log;
    scoped_env m_env;
};

} // namespace

TEST_F(startup_suite, without_a_runtime_nothing_is_built_even_when_forced)
{
    UTL_scoped_services<gfx_vk_startup_services> no_runtime({ .load_runtime = [] { return false; } });
    // Compared with later rather than with null, because an instance may already exist in this
    // process.
    gfx_vk_instance* const instance_before = gfx_vk_find_instance();
    // Level 2 is the level "--force_run" can lift, yet the second pass must end like the first:
    // without a runtime there is nothing to build a device on.
    for (const char* command_line : { "", "--force_run" }) {
        SCOPED_TRACE(command_line);
        startup_command_line options(command_line);
        const gfx_startup_status status = gfx_vk_start_device();
        EXPECT_EQ(status.level, 2);
        EXPECT_EQ(status.message, "Failed to find Vulkan runtime.");
        EXPECT_EQ(gfx_vk_find_instance(), instance_before);
        EXPECT_EQ(gfx_vk_started_device(), nullptr);
        EXPECT_EQ(gfx_get_current_device(), nullptr);
    }
    EXPECT_NE(log().find("E/GFX/VK: Failed to find Vulkan runtime.\n"), std::string::npos) << log();
}

TEST_F(startup_suite, a_loader_without_a_driver_is_refused_and_builds_no_device_even_when_forced)
{
    // This test constructs the instance directly, so it loads the Vulkan entry points itself
    // first.
    ASSERT_EQ(volkInitialize(), VK_SUCCESS);
    scoped_env env;
    // The Vulkan loader takes its driver list from this variable. The path names a file the test
    // does not create, so vkCreateInstance finds no driver; it must be set before the instance is
    // constructed.
    env.set("VK_ICD_FILENAMES", (m_log.path() + "no_driver.json").c_str());
    startup_command_line options("--force_run");
    gfx_vk_instance instance;
    EXPECT_EQ(instance.m_instance, VK_NULL_HANDLE);
    EXPECT_EQ(instance.m_status.level, 3);
    EXPECT_EQ(instance.m_status.message,
        "Failed to initialize Vulkan. Make sure you have an up to date and Vulkan capable graphics driver.");
    EXPECT_NE(log().find("E/GFX/VK: Failed to create Vulkan instance, vkCreateInstance() reported "
                         "VK_ERROR_INCOMPATIBLE_DRIVER\n"),
        std::string::npos)
        << log();
    const gfx_vk_device_start start = gfx_vk_build_device(instance);
    EXPECT_EQ(start.device, nullptr);
    EXPECT_EQ(start.status.level, 3);
}

TEST_F(startup_suite, the_verdict_decides_whether_a_device_is_built_and_force_run_lifts_only_level_2)
{
    ASSERT_EQ(volkInitialize(), VK_SUCCESS);
    gfx_vk_instance instance;
    ASSERT_NE(instance.m_instance, VK_NULL_HANDLE) << instance.m_status.message;
    ASSERT_TRUE(instance.m_status.can_run(false)) << instance.m_status.message;
    // The machine's own verdict, kept so that each row can start from it.
    const gfx_startup_status found = instance.m_status;
    const struct {
        int32_t level;
        const char* command_line;
        bool built;
    } cases[] = {
        { 0, "", true },
        { 2, "", false },
        { 2, "--force_run", true },
        { 3, "--force_run", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " " + c.command_line);
        startup_command_line options(c.command_line);
        // Without this reset the level and the "Driver too old" line of one row would still be in
        // m_status for the next.
        instance.m_status = found;
        if (c.level > 0) {
            instance.m_status.raise_level(c.level);
            instance.m_status.add_message("Driver too old");
        }
        gfx_vk_device_start start = gfx_vk_build_device(instance);
        EXPECT_EQ(start.device != nullptr, c.built);
        // The lines of a forced start still reach the caller, which logs them.
        EXPECT_EQ(start.status.level, instance.m_status.level);
        EXPECT_EQ(start.status.message, instance.m_status.message);
        if (start.device) {
            EXPECT_TRUE(start.device->is_complete());
            EXPECT_NE(start.device->graphics_queue(), nullptr);
            // Lets submitted work finish before start goes out of scope at the end of the row.
            start.device->wait_idle();
        }
    }
}

TEST_F(startup_suite, on_lavapipe_the_start_leaves_a_complete_device_current_on_the_calling_thread)
{
    const gfx_startup_status status = gfx_vk_start_device();
    ASSERT_TRUE(status.can_run(false)) << status.message << "\n" << log();
    gfx_vk_logical_device* device = gfx_vk_started_device();
    ASSERT_NE(device, nullptr) << log();
    EXPECT_TRUE(device->is_complete());
    EXPECT_EQ(gfx_get_current_device(), device);
    // A second probe answers the same instance's verdict.
    gfx_vk_instance* instance = gfx_vk_find_instance();
    const gfx_startup_status again = gfx_vk_probe_runtime();
    EXPECT_EQ(gfx_vk_find_instance(), instance);
    EXPECT_EQ(again.level, status.level);
    EXPECT_EQ(again.message, status.message);
    // The device goes first: Vulkan requires a device to be destroyed before the instance it came
    // from.
    gfx_vk_end_device();
    gfx_vk_destroy_instance();
}
