/*
 * Carries out the commands that act on all shader modules at once, and the shutdown pass over
 * their pipeline caches. Each pass walks the module list while holding its lock. The links to the
 * command line and the window manager are optional callbacks, tested before they are called.
 */
#include "core/gfx/gfx_shader_commands.h"

#include "core/debug/tunables.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_settings.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/types/UTL_services.h"

#include <cstdio>

void gfx_register_shader_commands()
{
    const auto services = UTL_services<gfx_shader_command_services>::get();
    if (!services->register_command)
        return;
    (void)services->register_command(
        "shader_module reload all", "Reload all pixel shaders.", [] { gfx_reload_all_shader_modules(); });
    (void)services->register_command("shader_module stats", "Dump shader module stats.",
        [] { std::fputs(gfx_shader_module_stats_text().c_str(), stdout); });
}

void gfx_reload_all_shader_modules()
{
    {
        // The inner scope releases the list lock before the window pipelines are rebuilt, so that
        // callback runs without it.
        gfx_shader_module_list_lock lock;
        for (gfx_shader_module* module : lock.modules())
            module->open_archive();
    }
    const auto services = UTL_services<gfx_shader_command_services>::get();
    if (services->rebuild_window_pipelines)
        services->rebuild_window_pipelines();
}

std::string gfx_shader_module_stats_text()
{
    std::string text;
    char line[320];
    // Summed from the modules' own counters, not read from the total_pipelines tunable; the
    // just-in-time figure does come from its tunable.
    int64_t total = 0;
    {
        gfx_shader_module_list_lock lock;
        for (gfx_shader_module* module : lock.modules()) {
            const int count = module->pipeline_counter().get_int();
            // snprintf bounds the line to the buffer, so at most 319 characters of it are kept.
            std::snprintf(line, sizeof line, "%s: %i pipelines\n", module->name().c_str(), count);
            text += line;
            total += count;
        }
    }
    std::snprintf(line, sizeof line, "Just in time pipelines: %i\nTotal pipelines: %i\n",
        gfx_get_tunables().total_jit_pipelines.get_int(), int(total));
    return text + line;
}

void gfx_save_pipeline_caches()
{
    gfx_shader_module_list_lock lock;
    for (gfx_shader_module* module : lock.modules()) {
        // The device pointer is tested first because its capabilities are read through it.
        gfx_logical_device* device = module->device();
        if (!device || !device->caps().pipeline_cache_enabled)
            continue;
        // Unreachable in this system (the capability is cleared before any module exists); a back end that
        // keeps caches decides the folder.
        module->save_pipeline_cache({});
    }
}
