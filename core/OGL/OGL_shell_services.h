#pragma once
// What the 2D layer asks of the window manager, which is built after it: pipeline builders that run for every
// render pass of their offscreen categories, now and whenever such a pass is created. The legacy shaders and the
// font shader register theirs at start-up.
//
// One record (UTL_services<OGL_shell_services>), installed once by the shell's start-up on the main thread before
// the module initialisers run; tests install their own through UTL_scoped_services. While the member is empty the
// builders are not kept: no pipeline is prepared ahead, and draws build what they need when they first need it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

class gfx_render_pass;
class UTL_continuation_group;

// A pipeline builder: (offscreen category, the render passes of that category, continuation group). It requests
// its pipelines for each pass on the group and returns; it may run again for the same passes.
using OGL_pipeline_builder
    = std::function<void(uint32_t category, std::span<gfx_render_pass* const> passes, UTL_continuation_group* group)>;

struct OGL_shell_services {
    // (offscreen category mask, builder, name, group): registers the builder for every category in the mask and
    // runs it at once for the render passes that already exist.
    std::function<void(
        uint32_t category_mask, OGL_pipeline_builder builder, const std::string& name, UTL_continuation_group* group)>
        add_pipeline_builder {};
};

// Registers through the installed record; false (nothing kept) while the shell has installed none.
bool OGL_add_pipeline_builder(
    uint32_t category_mask, OGL_pipeline_builder builder, const std::string& name, UTL_continuation_group* group);
