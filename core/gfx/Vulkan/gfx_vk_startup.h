#pragma once
// The Vulkan back end's start: the one entry through which the graphics device layer brings Vulkan to life.
//
// gfx_vk_start_device finds the Vulkan runtime, builds the process instance (which discovers, checks and ranks
// the devices), builds the logical device on the chosen device when the verdict allows running, and makes it the
// calling thread's current device. Every problem found on the way lands in the returned status, so that all of
// them reach the user together; the graphics device layer decides from the status and the current device whether
// the program may run (gfx_init_device).
//
// Lifetime: the instance and the device live until the process ends; the program never destroys them. Test
// programs and tools that must end clean call gfx_vk_end_device and then gfx_vk_destroy_instance.
//
// Threads: the main thread, once, before any worker thread uses the graphics device.

#include "core/gfx/gfx_startup_status.h"

#include <functional>
#include <memory>

class gfx_vk_instance;
class gfx_vk_logical_device;

// What the start asks of its surroundings. Tests install their own through
// UTL_scoped_services<gfx_vk_startup_services>.
struct gfx_vk_startup_services {
    // Opens the Vulkan runtime and its global entry points; true when it is there. Empty: volk finds the loader.
    std::function<bool()> load_runtime {};
};

// The runtime probe and the instance: level 2 with "Failed to find Vulkan runtime." when the runtime cannot be
// opened (no instance is built then), else a copy of the process instance's status (built on the first call).
gfx_startup_status gfx_vk_probe_runtime();

// The whole start; see above. When the returned status allows running, a current device exists unless the
// logical device could not be completed (the caller then finds none and refuses to run); when it forbids running,
// no device exists.
gfx_startup_status gfx_vk_start_device();

// The device and verdict that a start gives on an instance, without making the device current: the instance's
// status, and a complete device when that status allows running and the chosen device's queues could be set up
// (a device that stopped half-way is destroyed here and never handed out).
struct gfx_vk_device_start {
    gfx_startup_status status;
    std::unique_ptr<gfx_vk_logical_device> device;
};
gfx_vk_device_start gfx_vk_build_device(gfx_vk_instance& instance);

// The device gfx_vk_start_device made current, or null.
gfx_vk_logical_device* gfx_vk_started_device();
// Detaches the calling thread, waits until the started device is idle and destroys it. Test programs and tools
// only, on the thread that started it; nothing may use the device any more (other threads must have detached, and
// the process device that gfx_get_process_device remembers still names it, so nothing may draw after this). The
// start is once per process: a later gfx_vk_start_device builds a device but cannot make it current again.
void gfx_vk_end_device();
