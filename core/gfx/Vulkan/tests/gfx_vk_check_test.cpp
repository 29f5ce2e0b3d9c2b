// The result check: non-error statuses are logged and return, errors end the program with the call's own text and
// place, a lost device goes to the device-lost report alone, and the memory report is saved only when the failing
// thread has a device. The fatal paths run in forked children that write into a log the test reads back.
#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/tests/gfx_recording_device.h"
#include "tools/testing/test_folder.h"

#include <cctype>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// The file that debug_log_init creates in the folder it is given; the tests open it by this name
// after the log is closed or the child has ended.
constexpr const char* check_log_name = "Corvida Installer Log.txt";

// A device whose memory report leaves a line in the log, so that a forked child's call shows in the parent.
class check_reporting_device final : public gfx_recording_device {
public:
    void save_memory_report() override { debug_log_printf(1, "TEST", "memory report saved"); }
};

// Makes the device current on the calling thread whatever an earlier test of the program made current.
void make_current(gfx_logical_device* device) { device->gfx_logical_device::attach_thread(); }

// Ties the log to a block. The tests close that block before they read the file, so the reading
// sees a log that has been shut down.
struct check_log_scope {
    explicit check_log_scope(const test_folder& folder) { debug_log_init(folder.path()); }
    ~check_log_scope() { debug_log_shutdown(); }
};

} // namespace

// The line carries the text of the checked expression, the number and the name of the status. The
// status is also handed back to the caller, and no alert is raised.
TEST(gfx_vk_check, non_error_statuses_are_logged_with_their_call_and_return)
{
    const struct {
        VkResult result;
        const char* line;
    } cases[] = {
        { VK_NOT_READY, "Vulkan call (enumerate_devices(devices)) signaled: 1 (VK_NOT_READY)" },
        { VK_TIMEOUT, "Vulkan call (enumerate_devices(devices)) signaled: 2 (VK_TIMEOUT)" },
        { VK_INCOMPLETE, "Vulkan call (enumerate_devices(devices)) signaled: 5 (VK_INCOMPLETE)" },
        { VK_SUBOPTIMAL_KHR, "Vulkan call (enumerate_devices(devices)) signaled: 1000001003 (VK_SUBOPTIMAL_KHR)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test_folder folder;
        alert_capture alerts;
        {
            check_log_scope log(folder);
            // The macro puts its argument into the log as source text, so the names of this lambda
            // and of the variable devices are part of the expected line. Renaming either breaks
            // the test.
            const auto enumerate_devices = [&](int) { return c.result; };
            const int devices = 0;
            EXPECT_EQ(GFX_VK_CHECK(enumerate_devices(devices)), c.result);
        }
        const std::string log = folder.read(check_log_name);
        EXPECT_NE(log.find(std::string("E/GFX/VK: ") + c.line), std::string::npos) << log;
        EXPECT_TRUE(alerts.alerts().empty());
    }
}

// The success path returns the value and writes nothing that mentions Vulkan.
TEST(gfx_vk_check, success_costs_nothing_and_leaves_no_line)
{
    test_folder folder;
    {
        check_log_scope log(folder);
        EXPECT_EQ(GFX_VK_CHECK(VK_SUCCESS), VK_SUCCESS);
    }
    EXPECT_EQ(folder.read(check_log_name).find("Vulkan"), std::string::npos);
}

// Each error runs in a child process that is expected to die; the parent then reads the log the
// child left in the folder.
TEST(gfx_vk_check, errors_end_the_program_with_the_call_text_place_and_result_name)
{
    // The fast style forks at the statement, so the child writes into the very folder the parent
    // reads. The threadsafe style would start the test again in a new process, from the top.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Running out of memory gives exactly the alert every other error gives.
    const VkResult errors[] = { VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY,
        VK_ERROR_INITIALIZATION_FAILED, static_cast<VkResult>(-12345) };
    // Parallel to errors by index. The last value, -12345, is no known result and must come out
    // under the fallback name.
    const char* names[] = { "VK_ERROR_OUT_OF_HOST_MEMORY", "VK_ERROR_OUT_OF_DEVICE_MEMORY",
        "VK_ERROR_INITIALIZATION_FAILED", "Unhandled VkResult" };
    for (size_t i = 0; i < std::size(errors); ++i) {
        SCOPED_TRACE(names[i]);
        test_folder folder;
        // The empty pattern accepts whatever the child prints; the proof lies in the log. The
        // child first detaches a device that an earlier test may have left current, since a
        // current device would add a memory report.
        EXPECT_DEATH(
            {
                debug_log_init(folder.path());
                if (gfx_logical_device* current = gfx_get_current_device())
                    current->gfx_logical_device::detach_thread();
                const auto vkAllocateMemory = [&](int, int) { return errors[i]; };
                (void)GFX_VK_CHECK(vkAllocateMemory(1, 2));
            },
            "");
        const std::string log = folder.read(check_log_name);
        // Ends with the colon before the line number, which is left out so that edits to the test
        // do not break it; only a digit is required to follow.
        const std::string head = std::string("E/GFX/VK: Encountered Vulkan error ") + names[i]
            + ". Expression: vkAllocateMemory(1, 2). core/gfx/Vulkan/tests/gfx_vk_check_test:";
        const size_t at = log.find(head);
        ASSERT_NE(at, std::string::npos) << log;
        // isdigit is undefined for negative values, hence the cast from char. The assertion before
        // it guarantees that the position is valid.
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[at + head.size()]))) << log; // the line
        EXPECT_NE(log.find("Encountered critical Vulkan error!"), std::string::npos) << log;
        EXPECT_NE(log.find("Please report this to Orrinth."), std::string::npos) << log;
        // No current device on this thread: no memory report.
        EXPECT_EQ(log.find("memory report saved"), std::string::npos) << log;
    }
}

// The order is read from the positions of the two texts in the log. The report has to come first
// because the alert path ends the program.
TEST(gfx_vk_check, an_error_saves_the_current_devices_memory_report_before_the_alert)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    test_folder folder;
    EXPECT_DEATH(
        {
            debug_log_init(folder.path());
            make_current(new check_reporting_device);
            (void)GFX_VK_CHECK(VK_ERROR_OUT_OF_DEVICE_MEMORY);
        },
        "");
    const std::string log = folder.read(check_log_name);
    const size_t report = log.find("memory report saved");
    const size_t alert = log.find("Encountered critical Vulkan error!");
    ASSERT_NE(report, std::string::npos) << log;
    ASSERT_NE(alert, std::string::npos) << log;
    EXPECT_LT(report, alert) << log;
}

// The service gets the device, the result and the call, and neither the memory report nor the
// critical alert may appear. Exit code 3 shows that the process ended inside the service.
TEST(gfx_vk_check, a_lost_device_goes_to_the_device_lost_report_alone)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    test_folder folder;
    EXPECT_EXIT(
        {
            debug_log_init(folder.path());
            make_current(new check_reporting_device);
            UTL_services<gfx_vk_check_services>::install({ .on_device_lost
                = [](gfx_logical_device* device, VkResult result, const char* expression, const char* file, int) {
                      // Written in full so the parent can compare every argument but the line
                      // number. VK_ERROR_DEVICE_LOST prints as -4.
                      debug_log_printf(1, "TEST", "lost report: %s %d %s %s", device ? "device" : "none",
                          static_cast<int>(result), expression, file);
                      // _exit skips the normal shutdown of the program, so lines still held in
                      // memory would be lost without the flush.
                      debug_log_flush_all();
                      _exit(3);
                  } });
            const auto vkQueueSubmit = [](int, int) { return VK_ERROR_DEVICE_LOST; };
            (void)GFX_VK_CHECK(vkQueueSubmit(1, 2));
        },
        testing::ExitedWithCode(3), "");
    const std::string log = folder.read(check_log_name);
    // The ordinary error line is still written for a lost device; what is left out is what follows
    // it for other errors.
    EXPECT_NE(log.find("Encountered Vulkan error VK_ERROR_DEVICE_LOST. Expression: vkQueueSubmit(1, 2). "
                       "core/gfx/Vulkan/tests/gfx_vk_check_test:"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("lost report: device -4 vkQueueSubmit(1, 2) core/gfx/Vulkan/tests/gfx_vk_check_test\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("memory report saved"), std::string::npos) << log;
    EXPECT_EQ(log.find("Encountered critical Vulkan error!"), std::string::npos) << log;
}

// A service may be empty or may return. In both cases the check has to go on to the critical
// alert, so that no caller continues with a lost device.
TEST(gfx_vk_check, a_lost_device_without_a_report_or_whose_report_returns_still_ends_the_program)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    // The first round installs services without a handler, the second a handler that does nothing
    // and returns.
    for (const bool with_report : { false, true }) {
        SCOPED_TRACE(with_report);
        test_folder folder;
        EXPECT_DEATH(
            {
                debug_log_init(folder.path());
                gfx_vk_check_services services;
                if (with_report)
                    services.on_device_lost = [](gfx_logical_device*, VkResult, const char*, const char*, int) {};
                UTL_services<gfx_vk_check_services>::install(std::move(services));
                (void)GFX_VK_CHECK(static_cast<VkResult>(VK_ERROR_DEVICE_LOST));
            },
            "");
        const std::string log = folder.read(check_log_name);
        EXPECT_NE(log.find("Encountered critical Vulkan error!"), std::string::npos) << log;
        EXPECT_NE(log.find("VK_ERROR_DEVICE_LOST"), std::string::npos) << log;
    }
}

// A path inside the source tree loses the tree's prefix, one outside keeps its directories, and
// both lose the extension. The dot in folder.d belongs to a directory, so nothing is cut there,
// and an empty path stays empty.
TEST(gfx_vk_check, source_files_are_reported_below_the_tree_without_extension)
{
    const struct {
        std::string file;
        const char* want;
    } cases[] = {
        { __FILE__, "core/gfx/Vulkan/tests/gfx_vk_check_test" },
        { "/elsewhere/lib/thing.cpp", "/elsewhere/lib/thing" },
        { "folder.d/file", "folder.d/file" },
        { "plain", "plain" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(gfx_vk_source_path(c.file), c.want);
    }
}
