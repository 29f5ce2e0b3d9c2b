#include "core/OGL/OGL_memory_controller.h"

#include "core/TEX/tman.h"
#include "core/debug/debug_log.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_reports.h"

#include <cstdio>
#include <utility>

namespace {

// The device's memory diagnostics bit: with it the device answers create_memory_report.
constexpr uint32_t OGL_memory_diagnostics_bit = 1u;

} // namespace

OGL_memory_controller::OGL_memory_controller(gfx_logical_device* device, std::string report_folder)
    : gfx_memory_controller(device)
    , m_report_folder(std::move(report_folder))
{
    if (device)
        device->set_memory_controller(this);
}

OGL_memory_controller::~OGL_memory_controller()
{
    if (device() && device()->get_memory_controller() == this)
        device()->set_memory_controller(nullptr);
}

void OGL_memory_controller::on_memory_pressure_changed(gfx_memory_pressure level)
{
    std::printf("Memory pressure changed to %s\n", gfx_memory_pressure_name(level));
    std::fflush(stdout);
    switch (level) {
    case gfx_memory_pressure_negative:
        debug_log_printf(1, "MEM", "Entered negative memory pressure state");
        break;
    case gfx_memory_pressure_none:
        debug_log_printf(1, "MEM", "Entered regular memory pressure state");
        break;
    case gfx_memory_pressure_heavy:
        debug_log_printf(2, "MEM", "Entered heavy memory pressure state");
        break;
    default:
        // Slight pressure is normal running near the budget: not worth a log line.
        return;
    }
    // A heavy level often comes shortly before an out-of-memory end; the line must be on disk by then.
    debug_log_flush_all();
}

gfx_object_handle<gfx_perf_report_container> OGL_memory_controller::create_perf_report()
{
    gfx_logical_device* owner = device();
    if (!owner)
        return {};
    gfx_object_handle<gfx_perf_report_container> container = owner->create_perf_report(m_report_folder);
    if (!container) {
        // A device without a report factory of its own still gets its report written: an out-of-memory end is
        // exactly when it is needed.
        container = gfx_create_perf_report_container(m_report_folder);
    }
    if (owner->diagnostic_bits() & OGL_memory_diagnostics_bit) {
        if (gfx_object_handle<gfx_perf_report> memory = owner->create_memory_report())
            container->add_report(std::move(memory));
    }
    container->add_report(gfx_create_memory_resource_perf_report());
    container->add_report(tman_create_perf_report());
    return container;
}
