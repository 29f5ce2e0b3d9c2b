#include "core/gfx/Vulkan/gfx_vk_check.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/types/translate.h"

#include <cstdlib>
#include <string>

namespace {

// This file's own path names the root of the source tree, as the compiler spells it for every file of the build
// (absolute, or relative to the build folder when the compiler cache rewrites paths).
constexpr std::string_view check_own_path = __FILE__;
constexpr std::string_view check_own_tail = "core/gfx/Vulkan/gfx_vk_check.cpp";

std::string_view check_source_root()
{
    if (check_own_path.size() >= check_own_tail.size()
        && check_own_path.substr(check_own_path.size() - check_own_tail.size()) == check_own_tail)
        return check_own_path.substr(0, check_own_path.size() - check_own_tail.size());
    return {};
}

// The alert that ends the program on a failed call. The alert reporter does not return from a fatal alert; the
// abort stands behind a reporter that does, so a failed call can never go on as if it had worked.
[[noreturn]] void check_fatal_alert(VkResult result, const char* expression, const char* source_file, int line)
{
    VEZARI_alert(translate_string("Encountered critical Vulkan error!"), gfx_vk_result_name(result),
        expression ? expression : "", translate_string("Please report this to Orrinth."), alert_fatal,
        source_file ? source_file : "", static_cast<uint32_t>(line));
    std::abort();
}

} // namespace

std::string gfx_vk_source_path(std::string_view source_file)
{
    std::string_view path = source_file;
    const std::string_view root = check_source_root();
    if (!root.empty() && path.size() > root.size() && path.substr(0, root.size()) == root)
        path.remove_prefix(root.size());
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
        path = path.substr(0, dot);
    return std::string(path);
}

void gfx_vk_check_result(VkResult result, const char* expression, const char* source_file, int line)
{
    if (result == VK_SUCCESS)
        return;
    const char* expression_text = expression ? expression : "";
    const std::string file = gfx_vk_source_path(source_file ? source_file : "");

    if (result > 0) {
        debug_log_printf(3, "GFX/VK", "Vulkan call (%s) signaled: %d (%s)\n", expression_text, static_cast<int>(result),
            gfx_vk_result_name(result));
        debug_log_flush_all();
        return;
    }

    const std::string line_text = std::to_string(line);
    debug_log_printf(3, "GFX/VK", "Encountered Vulkan error %s. Expression: %s. %s:%s", gfx_vk_result_name(result),
        expression_text, file.c_str(), line_text.c_str());
    debug_log_flush_all();
    // The renderer that failed must not draw the alert that reports it.
    gfx_window_ready_clear();
    gfx_logical_device* device = gfx_get_current_device();

    if (result == VK_ERROR_DEVICE_LOST) {
        const auto services = UTL_services<gfx_vk_check_services>::get();
        if (services->on_device_lost)
            services->on_device_lost(device, result, expression_text, file.c_str(), line);
        // No report is installed, or it came back: the device is gone all the same. Its memory report is not
        // asked for, since a lost device cannot give one.
        check_fatal_alert(result, expression_text, source_file, line);
    }

    if (device) {
        device->save_memory_report();
        debug_log_flush_all();
    }
    check_fatal_alert(result, expression_text, source_file, line);
}
