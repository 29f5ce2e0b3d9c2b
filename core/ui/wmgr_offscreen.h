#pragma once
// The offscreen registry: the render passes that shader owners compile their pipelines for, kept by offscreen
// category, and the pipeline builders that compile them.
//
// Render passes arrive under an offscreen category (a bit naming the kind of target: the user interface, video
// annotation, the 3D targets); builders arrive with a mask of the categories they serve. A new pass runs every
// builder whose mask has its category; a new builder runs at once for every pass already registered under its
// categories; after the shader archives are reloaded every builder runs again for every pass. The registry keeps
// one pass per compatibility class (gfx_render_pass::is_compatible), so a builder compiles one set of pipelines
// per class. Entries are never removed; the registry's references keep the passes alive for the run.
//
// The window manager registers its two window passes (categories 1 and 2); the 2D layer registers its builders
// through OGL_shell_services, which start-up fills with wmgr_ogl_shell_services().
//
// Threads: one lock guards both lists. The add operations may be called from any thread and call the builders on
// the calling thread after the lock is released, from copies, so a builder may itself register passes or
// builders. The re-run and the two commands are main-thread operations.

#include "core/OGL/OGL_shell_services.h"
#include "core/gfx/gfx_object.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

class gfx_render_pass;
class UTL_continuation_group;

// The offscreen categories, one bit each.
enum offscreen_category : uint32_t {
    offscreen_ui = 0x1,
    offscreen_annotate_video = 0x2,
    offscreen_gbuffer = 0x4,
    offscreen_shadows = 0x8,
    offscreen_tonemap = 0x10,
    offscreen_cube_3d = 0x20,
    offscreen_unnamed_40 = 0x40,
    offscreen_unnamed_80 = 0x80,
    offscreen_hdr_3d_solid = 0x100,
    offscreen_hdr_3d_zsample = 0x200,
    offscreen_clouds = 0x400,
    offscreen_clouds_categorize = 0x800,
    offscreen_weather_copy = 0x1000,
    offscreen_water_normals = 0x2000,
    offscreen_water_depth = 0x4000,
};

// The names of the set bits in ascending bit order, nothing between them ("uiannotate_video" for 0x3); bits
// without a name add nothing. Bit 0x1000 is "weather_copywater_data".
std::string offscreen_category_name(uint32_t flags);

// One registry of passes and builders. The program uses the process-wide one behind the wmgr_ functions below;
// tests make their own.
class wmgr_offscreen_registry {
public:
    wmgr_offscreen_registry() = default;
    wmgr_offscreen_registry(const wmgr_offscreen_registry&) = delete;
    wmgr_offscreen_registry& operator=(const wmgr_offscreen_registry&) = delete;

    // Registers the passes under the category value. A pass compatible with a registered one is not added; that
    // entry gains the category's bits it lacked, and the builders serving those bits run for the entry's pass.
    // Of passes compatible with each other within one call only the first is kept. The builders whose mask meets
    // the category then run with the new passes. Builders run outside the lock on the calling thread and may put
    // work on the group; this does not wait for it.
    void add_render_passes(uint32_t category, std::span<gfx_render_pass* const> passes, UTL_continuation_group* group);

    // Appends the builder (under its name) and runs it at once, per distinct intersection of an entry's mask with
    // the builder's mask, ascending, with that intersection and the entries' passes in registry order.
    void add_pipeline_builder(
        uint32_t category_mask, OGL_pipeline_builder builder, const std::string& name, UTL_continuation_group* group);

    // Runs every builder again for every registered pass whose mask meets the builder's, with the entry's whole
    // mask and the one pass, and waits for the work they started (the calling thread helps meanwhile). Main
    // thread: after the shader archives are reloaded.
    void rerun_pipeline_builders();

    // The "show render_passes" listing: for each category bit from 0x1 to 0x4000 its name and a colon, then one
    // line "   <pass name> (<description name>)" per entry holding the bit.
    std::string render_passes_text() const;

    // A snapshot of the entries (mask, pass), in registry order.
    struct entry_view {
        uint32_t mask = 0;
        gfx_render_pass* pass = nullptr; // kept alive by the registry
    };
    std::vector<entry_view> entries() const;
    size_t builder_count() const;

private:
    struct pass_entry {
        uint32_t mask = 0;
        gfx_object_handle<gfx_render_pass> pass;
    };
    struct builder_entry {
        uint32_t mask = 0;
        OGL_pipeline_builder builder;
        std::string name;
    };

    mutable std::mutex m_lock; // guards both lists
    std::vector<pass_entry> m_passes;
    std::vector<builder_entry> m_builders;
};

// The process-wide registry.
wmgr_offscreen_registry& wmgr_get_offscreen_registry();

// The process-wide registry's operations.
void wmgr_add_render_passes(uint32_t category, std::span<gfx_render_pass* const> passes, UTL_continuation_group* group);
void wmgr_add_pipeline_builder(
    uint32_t category_mask, OGL_pipeline_builder builder, const std::string& name, UTL_continuation_group* group);
void wmgr_rerun_pipeline_builders();

// The record through which the 2D layer registers its builders here; start-up installs it
// (UTL_services<OGL_shell_services>::install) before the 2D layer initialises.
OGL_shell_services wmgr_ogl_shell_services();

// Registers "show render_passes" and "wmgr force rebuild <int>" through the command-line services record
// (core/types/cmd_line_services.h); does nothing while that record is empty. Start-up, once, after the command
// line's record is installed.
void wmgr_register_commands();

// The bodies of the two commands, on the words of the matched line; what they print is appended to output.
// "wmgr force rebuild <int>" with fewer than four words does nothing; otherwise it prints "Rebuilding <n>" and
// every window rebuilds its framebuffer on its next n frames (n read as atol reads it).
void wmgr_show_render_passes_command(const std::vector<std::string>& words, std::string& output);
void wmgr_force_rebuild_command(const std::vector<std::string>& words, std::string& output);
