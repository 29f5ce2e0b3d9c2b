#pragma once
// OGL_memory_controller: the application's memory controller of the graphics device. It reports memory-pressure
// changes (standard output and the log) and gathers the memory report: the device's own memory reports when the
// device offers memory diagnostics, the memory-resource report and the texture manager's "Textures" report.
//
// Ownership: the start-up path makes one right after the graphics device and keeps it for the life of the
// process; it registers itself with the device on construction and takes itself out again if it is destroyed
// while still registered, so the device never keeps a dangling controller.
//
// Threads: on_memory_pressure_changed runs on whichever thread moved the level, under the base's lock (it calls
// nothing of the controller); create_perf_report may be called from any thread (the debug action on the main
// thread, the out-of-memory path on a pool worker).

#include "core/gfx/gfx_memory_controller.h"

#include <string>
#include <string_view>

class gfx_logical_device;
class gfx_perf_report_container;

class OGL_memory_controller final : public gfx_memory_controller {
public:
    // report_folder: where memory-report zips go; empty stands for the product's diagnostic-reports folder.
    explicit OGL_memory_controller(gfx_logical_device* device, std::string report_folder = {});
    ~OGL_memory_controller() override;

    // Prints "Memory pressure changed to <level name>" and logs entering the negative, regular and heavy states
    // (category "MEM"), flushing the logs after a log line.
    void on_memory_pressure_changed(gfx_memory_pressure level) override;
    // A new container from the device's report factory, with the reports described above, each prepared as it is
    // added. Null only without a device.
    gfx_object_handle<gfx_perf_report_container> create_perf_report() override;

private:
    std::string m_report_folder;
};
