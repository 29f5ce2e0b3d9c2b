#pragma once
// Result checks of the Vulkan back end: the one failure path of every Vulkan call whose result matters.
//
// A call site passes the result together with the call's own source text, the source file and the line, normally
// through GFX_VK_CHECK(call), which writes all three for it. Success costs one comparison. A non-error status
// (VK_NOT_READY, VK_TIMEOUT, VK_INCOMPLETE, ...) is logged and returns to the caller, who goes on. An error never
// returns: a lost device goes to the device-lost report (installed by the crash-report code through
// gfx_vk_check_services), every other error saves the current device's memory report while the device can still
// give one and ends the program with a fatal alert naming the result, the call and its place.
//
// Threads: any thread that makes Vulkan calls. The current device is the calling thread's, so a thread that never
// made the device current gets no memory report.

#include "core/types/UTL_services.h"

#include <functional>
#include <string>
#include <string_view>
#include <volk.h>

class gfx_logical_device;

// What the result check asks of the code built after it. Installed once at start-up (the device-lost report
// fills on_device_lost); tests install their own through UTL_scoped_services<gfx_vk_check_services>.
struct gfx_vk_check_services {
    // The device-lost report: writes what is known about the lost device and ends the program. The device is the
    // calling thread's current one and may be null; the file is already in the form gfx_vk_source_path gives.
    // Should it be empty or return, the check ends the program with its own fatal alert, so a lost device can
    // never be taken for a working one.
    std::function<void(
        gfx_logical_device* device, VkResult result, const char* expression, const char* source_file, int line)>
        on_device_lost {};
};

// The failure path: result is anything but VK_SUCCESS. An error (negative) does not return; a non-error status is
// logged as "Vulkan call (expression) signaled: n (name)" and returns. source_file is the compiler's file name;
// the log and the alert show it as gfx_vk_source_path does.
void gfx_vk_check_result(VkResult result, const char* expression, const char* source_file, int line);

// Does nothing for VK_SUCCESS, else gfx_vk_check_result. Answers the result, so that a caller can act on a
// non-error status (VK_INCOMPLETE, VK_NOT_READY) after it has been logged.
inline VkResult gfx_vk_check(VkResult result, const char* expression, const char* source_file, int line)
{
    if (result != VK_SUCCESS) [[unlikely]]
        gfx_vk_check_result(result, expression, source_file, line);
    return result;
}

// Checks a call with its own source text, file and line: GFX_VK_CHECK(vkQueueSubmit(queue, 1, &submit, fence)).
#define GFX_VK_CHECK(call) gfx_vk_check((call), #call, __FILE__, __LINE__)

// The file as the check reports it: the path below the source tree's root, without its extension
// ("core/gfx/Vulkan/gfx_vk_logical_device"). A path outside the tree keeps its folders and loses its extension.
std::string gfx_vk_source_path(std::string_view source_file);
