#include "core/gfx/Vulkan/gfx_vk_startup.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/types/UTL_services.h"
#include "core/types/translate.h"

#include <atomic>
#include <memory>

namespace {

// The started device: made once by gfx_vk_start_device on the main thread, read by any thread afterwards.
std::atomic<gfx_vk_logical_device*> s_startup_device { nullptr };

bool startup_load_runtime()
{
    const auto services = UTL_services<gfx_vk_startup_services>::get();
    if (services->load_runtime)
        return services->load_runtime();
    // volk keeps the loader open once it has found it; asking again only looks it up again.
    return volkInitialize() == VK_SUCCESS;
}

} // namespace

gfx_startup_status gfx_vk_probe_runtime()
{
    gfx_startup_status status;
    if (!startup_load_runtime()) {
        debug_log_printf(3, "GFX/VK", "Failed to find Vulkan runtime.");
        status.raise_level(2);
        status.add_message(translate_string("Failed to find Vulkan runtime."));
        return status;
    }
    status = gfx_vk_get_instance()->m_status;
    return status;
}

gfx_vk_device_start gfx_vk_build_device(gfx_vk_instance& instance)
{
    gfx_vk_device_start start;
    start.status = instance.m_status;
    if (!start.status.can_run() || instance.m_instance == VK_NULL_HANDLE)
        return start;
    gfx_vk_physical_device* physical_device = instance.choose_physical_device();
    if (!physical_device)
        return start;
    auto device = std::make_unique<gfx_vk_logical_device>(physical_device, gfx_vk_device_switches::from_command_line(),
        instance.m_has_debug_utils, instance.m_has_surface_capabilities2);
    // A device whose queues could not be set up logged its reason; it must never become anybody's device.
    if (device->is_complete())
        start.device = std::move(device);
    return start;
}

gfx_startup_status gfx_vk_start_device()
{
    gfx_startup_status status = gfx_vk_probe_runtime();
    gfx_vk_instance* instance = gfx_vk_find_instance();
    // Without a runtime there is no instance to choose a device from, "--force_run" or not.
    if (!instance || !status.can_run() || s_startup_device.load())
        return status;
    gfx_vk_device_start start = gfx_vk_build_device(*instance);
    if (start.device) {
        gfx_vk_logical_device* device = start.device.release();
        s_startup_device.store(device);
        gfx_set_current_device(device);
    }
    return start.status;
}

gfx_vk_logical_device* gfx_vk_started_device() { return s_startup_device.load(); }

void gfx_vk_end_device()
{
    gfx_vk_logical_device* device = s_startup_device.exchange(nullptr);
    if (!device)
        return;
    // The calling thread stops naming the device before it goes.
    device->detach_thread();
    device->wait_idle();
    delete device;
}
