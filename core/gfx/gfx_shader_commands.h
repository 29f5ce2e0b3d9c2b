#pragma once
// The command-line commands of the shader modules and the pipeline-cache save pass of shutdown.
//
// "shader_module reload all" reopens every module's archive and re-runs the window manager's pipeline builders;
// "shader_module stats" prints each module's pipeline count and the totals to standard output. Each module
// registers its own "shader reload <name>" when it is created (gfx_shader_module.h). The commands reach the
// command line through gfx_shader_command_services; they run on the main thread.
//
// No pipeline cache is read or written in this system: the hardware check clears the capability before any
// module exists, so the save pass finds nothing to save and touches no folder.

#include <string>

// Registers the two module-wide commands through the installed gfx_shader_command_services (nothing when none is
// installed). Start-up calls it once, after installing the record.
void gfx_register_shader_commands();

// "shader_module reload all": every module's archive reopened in list order under the list lock, then the window
// manager's pipeline builders. The modules' own build hooks are not run.
void gfx_reload_all_shader_modules();

// "shader_module stats": "%s: %i pipelines\n" per module, then "Just in time pipelines: %i\nTotal pipelines: %i\n".
std::string gfx_shader_module_stats_text();

// Called once at shutdown, main thread: offers every module whose device keeps a pipeline cache the chance to
// save it. With the capability cleared it writes nothing.
void gfx_save_pipeline_caches();
