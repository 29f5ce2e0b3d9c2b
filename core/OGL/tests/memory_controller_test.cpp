// The application's memory controller on the recording device: what a pressure change prints and logs, its
// registration with the device, and which reports a memory report holds, read back from the zip it makes. On the
// CPU Vulkan device: a memory report holds the device's own reports.

#include "core/OGL/OGL_memory_controller.h"
#include "core/debug/debug_log.h"
#include "core/files/kmap.h"
#include "core/files/zip_archive.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_memory_controller_backend.h"
#include "core/gfx/gfx_reports.h"
#include "core/gfx/tests/gfx_recording_device.h"
#include "tools/testing/test_folder.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// A small report standing in for the device's own memory report, so that its presence shows in the zip.
class ogl_test_device_report final : public gfx_perf_report {
public:
    ogl_test_device_report()
        : gfx_perf_report("Memory", "csv")
    {
    }

protected:
    void write_contents() override { write_data("heap,bytes\n", 11); }
};

// The recording device with a report factory: containers in the folder the controller asks for, and a device
// memory report counted as it is made.
class ogl_report_device final : public gfx_recording_device {
public:
    explicit ogl_report_device(uint32_t diagnostic_bits)
        : gfx_recording_device(make_setup(diagnostic_bits), nullptr)
    {
    }
    gfx_object_handle<gfx_perf_report_container> create_perf_report(std::string_view folder) override
    {
        record("create_perf_report " + std::string(folder));
        return gfx_create_perf_report_container(folder);
    }
    gfx_object_handle<gfx_perf_report> create_memory_report() override
    {
        record("create_memory_report");
        return gfx_object_handle<gfx_perf_report>(new ogl_test_device_report);
    }

private:
    static setup make_setup(uint32_t bits)
    {
        setup options;
        options.diagnostic_bits = bits;
        return options;
    }
};

std::vector<std::string> ogl_report_names(gfx_perf_report_container* container)
{
    std::vector<std::string> names;
    for (const gfx_perf_report_handle& report : container->reports())
        names.push_back(report->name());
    return names;
}

std::vector<std::string> ogl_zip_entries(const std::string& path)
{
    std::vector<std::string> names;
    kmap_class file(path);
    std::unique_ptr<UTL_zip_archive> archive = UTL_zip_archive::open(file);
    EXPECT_TRUE(archive) << path;
    if (archive) {
        for (const zip_entry& entry : archive->entries())
            names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(OGL_memory_controller, pressure_changes_are_printed_and_the_entered_states_logged)
{
    const struct {
        int32_t level;
        const char* printed;
        const char* logged; // null: no log line
    } cases[] = {
        { 0, "Memory pressure changed to negative_pressure\n", "I/MEM: Entered negative memory pressure state" },
        { 1, "Memory pressure changed to no_pressure\n", "I/MEM: Entered regular memory pressure state" },
        { 2, "Memory pressure changed to slight_pressure\n", nullptr },
        { 3, "Memory pressure changed to heavy_pressure\n", "W/MEM: Entered heavy memory pressure state" },
        { 9, "Memory pressure changed to Unknown\n", nullptr },
    };
    gfx_recording_device device;
    OGL_memory_controller controller(&device);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        test_folder folder;
        debug_log_init(folder.path());
        testing::internal::CaptureStdout();
        controller.on_memory_pressure_changed(gfx_memory_pressure(c.level));
        const std::string printed = testing::internal::GetCapturedStdout();
        // Read without flushing first: the controller has flushed the log itself.
        const std::string log = folder.read("Corvida Installer Log.txt");
        debug_log_shutdown();
        EXPECT_EQ(printed, c.printed);
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("/MEM:"), std::string::npos) << log;
        }
    }
}

// A memory back end whose usage the test moves; its pool task is never queued (nothing waits for memory here).
class ogl_test_backend final : public gfx_memory_controller_backend_generic {
public:
    std::atomic<uint64_t> usage { 0 };
    uint64_t get_device_usage() override { return usage.load(); }
    uint64_t get_device_budget() override { return uint64_t { 8 } << 30; }
    uint64_t get_device_memory_size() override { return uint64_t { 8 } << 30; }
    bool has_pending_allocations() override { return false; }
    bool process_pending_allocation(UTL_continuable&) override { return false; }

protected:
    void submit_task() override { }
};

TEST(OGL_memory_controller, the_base_delivers_level_changes_from_the_back_end)
{
    gfx_recording_device device;
    OGL_memory_controller controller(&device);
    ogl_test_backend backend;
    testing::internal::CaptureStdout();
    backend.attach_controller(&controller); // the first budget: usage 0 is negative pressure, no change
    backend.usage = uint64_t { 8 } << 30; // above the heavy threshold
    backend.update_pressure();
    backend.usage = 0;
    backend.update_pressure();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Memory pressure changed to heavy_pressure\nMemory pressure changed to negative_pressure\n"),
        std::string::npos)
        << printed;
    EXPECT_EQ(controller.level(), gfx_memory_pressure_negative);
    backend.attach_controller(nullptr);
}

TEST(OGL_memory_controller, registers_with_its_device_and_leaves_no_dangling_controller)
{
    gfx_recording_device device;
    {
        OGL_memory_controller first(&device);
        EXPECT_EQ(device.get_memory_controller(), &first);
        {
            OGL_memory_controller second(&device);
            EXPECT_EQ(device.get_memory_controller(), &second);
        }
        EXPECT_EQ(device.get_memory_controller(), nullptr);
        device.set_memory_controller(&first);
    }
    EXPECT_EQ(device.get_memory_controller(), nullptr);
    {
        auto first = std::make_unique<OGL_memory_controller>(&device);
        OGL_memory_controller second(&device);
        first.reset(); // an older controller going does not take the newer one out
        EXPECT_EQ(device.get_memory_controller(), &second);
    }
}

TEST(OGL_memory_controller, memory_reports_hold_the_device_report_only_with_memory_diagnostics)
{
    const struct {
        uint32_t diagnostic_bits;
        std::vector<std::string> reports;
        std::vector<std::string> entries; // of the zip, sorted
    } cases[] = {
        { 0, { "Resources", "Textures" }, { "Resources.csv", "Textures.csv" } },
        { 2, { "Resources", "Textures" }, { "Resources.csv", "Textures.csv" } },
        { 1, { "Memory", "Resources", "Textures" }, { "Memory.csv", "Resources.csv", "Textures.csv" } },
        { 3, { "Memory", "Resources", "Textures" }, { "Memory.csv", "Resources.csv", "Textures.csv" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostic_bits);
        test_folder folder;
        ogl_report_device device(c.diagnostic_bits);
        OGL_memory_controller controller(&device, folder / "reports");
        gfx_object_handle<gfx_perf_report_container> container = controller.create_perf_report();
        ASSERT_TRUE(container);
        EXPECT_EQ(device.count_calls("create_perf_report " + (folder / "reports")), 1u);
        EXPECT_EQ(device.count_calls("create_memory_report"), (c.diagnostic_bits & 1u) ? 1u : 0u);
        EXPECT_EQ(ogl_report_names(container.get()), c.reports);
        EXPECT_EQ(container->folder(), folder / "reports");

        std::string path;
        ASSERT_FALSE(gfx_write_report_zip(container.get(), "Memory", path).failed()) << path;
        EXPECT_EQ(ogl_zip_entries(path), c.entries);
    }
}

TEST(OGL_memory_controller, a_device_without_a_report_factory_still_gets_its_report)
{
    test_folder folder;
    gfx_recording_device device; // its factory answers no container
    OGL_memory_controller controller(&device, folder / "reports");
    gfx_object_handle<gfx_perf_report_container> container = controller.create_perf_report();
    ASSERT_TRUE(container);
    EXPECT_EQ(ogl_report_names(container.get()), (std::vector<std::string> { "Resources", "Textures" }));
    EXPECT_EQ(container->folder(), folder / "reports");

    OGL_memory_controller orphan(nullptr);
    EXPECT_FALSE(orphan.create_perf_report());
}

using OGL_memory_controller_on_gpu = gfx_vk_device_test;

TEST_F(OGL_memory_controller_on_gpu, memory_reports_hold_the_device_reports)
{
    gfx_logical_device* device = gfx_get_current_device(); // the test device is current on this thread
    ASSERT_NE(device, nullptr);
    ASSERT_NE(device->diagnostic_bits() & 1u, 0u) << "the CPU device reports its memory";
    test_folder folder;
    const std::string reports = folder / "reports";
    OGL_memory_controller controller(device, reports);
    EXPECT_EQ(device->get_memory_controller(), &controller);
    // Registering links the controller with the device's memory back end, which hands it its budget at once.
    EXPECT_NE(controller.backend(), nullptr);
    EXPECT_TRUE(controller.budget_known());
    gfx_object_handle<gfx_perf_report_container> container = controller.create_perf_report();
    ASSERT_TRUE(container);
    EXPECT_EQ(ogl_report_names(container.get()), (std::vector<std::string> { "Memory", "Resources", "Textures" }));

    std::string path;
    ASSERT_FALSE(gfx_write_report_zip(container.get(), {}, path).failed()) << path;
    EXPECT_EQ(ogl_zip_entries(path),
        (std::vector<std::string> {
            "Memory/budget.csv", "Memory/memory_report.json", "Resources.csv", "Textures.csv" }));
}

} // namespace
