/*
 * Pairs render passes with the pipeline builders that serve their category bits, whichever of the
 * two arrives first. Adding either one changes its list and reads the other under a single hold of
 * the lock, so for a pass and a builder added at the same time, the later of the two calls sees
 * both and runs the builder. The builder calls follow after the lock is released, on copies that
 * hold raw pass pointers, which stay valid because the registry holds a reference to each pass.
 * The wmgr_ functions forward to one process-wide registry, and the two commands print its passes
 * or set rebuild counts on the windows.
 */
#include "core/ui/wmgr_offscreen.h"

#include "core/gfx/gfx_render_pass.h"
#include "core/thread/UTL_continuation.h"
#include "core/types/UTL_services.h"
#include "core/types/cmd_line_services.h"
#include "core/ui/wmgr.h"

#include <boost/container/small_vector.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// The list of passes handed to a builder: room for eight before it allocates.
using pass_list = boost::container::small_vector<gfx_render_pass*, 8>;

struct category_name {
    uint32_t bit;
    const char* name;
};

// Both text functions walk this table from top to bottom, so its order is the order of their
// output. A bit that has no row here shows up in neither of them.
constexpr category_name category_names[] = {
    { 0x1, "ui" },
    { 0x2, "annotate_video" },
    { 0x4, "gbuffer" },
    { 0x8, "shadows" },
    { 0x10, "tonemap" },
    { 0x20, "cube_3d" },
    { 0x40, "" },
    { 0x80, "" },
    { 0x100, "hdr_3d_solid" },
    { 0x200, "hdr_3d_zsample" },
    { 0x400, "clouds" },
    { 0x800, "clouds_categorize" },
    { 0x1000, "weather_copywater_data" },
    { 0x2000, "water_normals" },
    { 0x4000, "water_depth" },
};

// The span borrows the list's storage, so it holds only while the list lives and does not grow.
std::span<gfx_render_pass* const> as_span(const pass_list& passes) { return { passes.data(), passes.size() }; }

} // namespace

// For example, 0x5 gives "uigbuffer"; 0 gives an empty string.
std::string offscreen_category_name(uint32_t flags)
{
    std::string text;
    for (const category_name& entry : category_names) {
        if (flags & entry.bit)
            text += entry.name;
    }
    return text;
}

void wmgr_offscreen_registry::add_render_passes(
    uint32_t category, std::span<gfx_render_pass* const> passes, UTL_continuation_group* group)
{
    // Remembers which bits an existing entry gained, so that builders run for those bits alone and
    // not again for the ones it already had.
    struct extension {
        uint32_t bits;
        gfx_render_pass* pass; // kept alive by the registry
    };
    pass_list added;
    std::vector<extension> extensions;
    std::vector<builder_entry> builders;
    {
        std::lock_guard guard(m_lock);
        for (gfx_render_pass* pass : passes) {
            if (!pass)
                continue;
            bool registered = false;
            for (pass_entry& entry : m_passes) {
                if (!entry.pass->is_compatible(*pass))
                    continue;
                registered = true;
                // With an entry mask of 0x1 and a category of 0x3, bits is 0x2 and the mask
                // becomes 0x3. A second compatible pass in the same call then finds bits 0 and
                // causes no further run.
                const uint32_t bits = category & ~entry.mask;
                if (bits != 0) {
                    entry.mask |= bits;
                    extensions.push_back({ bits, entry.pass.get() });
                }
                break;
            }
            if (registered)
                continue;
            bool duplicate = false;
            // New passes join m_passes only after this loop, so the search above cannot find them;
            // passes of the same call have to be compared here.
            for (gfx_render_pass* other : added) {
                if (other->is_compatible(*pass)) {
                    duplicate = true;
                    break;
                }
            }
            if (!duplicate)
                added.push_back(pass);
        }
        for (gfx_render_pass* pass : added)
            m_passes.push_back({ category, gfx_object_handle<gfx_render_pass>::retain(pass) });
        // Copied in the same locked section that added the passes: a builder registered later
        // finds them in its own scan, so no pair is missed or run twice.
        builders = m_builders;
    }

    // Builders may register passes or builders themselves: they run on the copies, outside the lock.
    for (const builder_entry& builder : builders) {
        // When every pass matched an existing entry, added is empty and the builder is not called
        // with an empty span.
        if (!added.empty() && (category & builder.mask) != 0)
            builder.builder(category, as_span(added), group);
        for (const extension& extended : extensions) {
            if ((extended.bits & builder.mask) != 0) {
                // The builder gets the registered pass, not the compatible one the caller handed
                // in. The array lives only for this call, so work put on the group must copy the
                // pointer and not keep the span.
                gfx_render_pass* const one[] = { extended.pass };
                builder.builder(extended.bits, one, group);
            }
        }
    }
}

void wmgr_offscreen_registry::add_pipeline_builder(
    uint32_t category_mask, OGL_pipeline_builder builder, const std::string& name, UTL_continuation_group* group)
{
    std::map<uint32_t, pass_list> by_category;
    {
        std::lock_guard guard(m_lock);
        // Stores a copy, which leaves the parameter usable for the calls after the lock is
        // released.
        m_builders.push_back({ category_mask, builder, name });
        for (const pass_entry& entry : m_passes) {
            // With a builder mask of 0x3, entries with masks 0x1, 0x5 and 0x2 give the keys 0x1,
            // 0x1 and 0x2: one call with two passes, then one with a single pass.
            const uint32_t key = entry.mask & category_mask;
            if (key != 0)
                by_category[key].push_back(entry.pass.get());
        }
    }
    for (const auto& [key, list] : by_category)
        builder(key, as_span(list), group);
}

void wmgr_offscreen_registry::rerun_pipeline_builders()
{
    // Another thread may register a pass or a builder meanwhile: work on copies taken under the lock, so that no
    // list grows (and moves) under the loop.
    std::vector<entry_view> passes = entries();
    std::vector<builder_entry> builders;
    {
        std::lock_guard guard(m_lock);
        builders = m_builders;
    }
    // This group belongs to the re-run alone, so the wait at the end covers just the work the
    // builders put on it here.
    UTL_group_handle group = UTL_continuation_group::create();
    for (const entry_view& entry : passes) {
        for (const builder_entry& builder : builders) {
            if ((entry.mask & builder.mask) == 0)
                continue;
            gfx_render_pass* const one[] = { entry.pass };
            // Passes the entry's whole mask, not the intersection: an entry with 0x5 and a builder
            // with 0x1 gives 0x5 here, where add_pipeline_builder would give 0x1.
            builder.builder(entry.mask, one, group.get());
        }
    }
    UTL_drain_until_group_done_and_release(std::move(group));
}

std::string wmgr_offscreen_registry::render_passes_text() const
{
    const std::vector<entry_view> passes = entries();
    std::string text;
    for (const category_name& category : category_names) {
        text += category.name;
        text += ":\n";
        // An entry with several bits is listed once under each of them.
        for (const entry_view& entry : passes) {
            if ((entry.mask & category.bit) == 0)
                continue;
            text += "   ";
            text += entry.pass->name();
            text += " (";
            text += gfx_render_pass_desc_name(entry.pass->desc());
            text += ")\n";
        }
    }
    return text;
}

// The views take no reference of their own, so they must not outlive the registry. A mask is the
// value at the time of the copy and may gain bits in the registry afterwards.
std::vector<wmgr_offscreen_registry::entry_view> wmgr_offscreen_registry::entries() const
{
    std::lock_guard guard(m_lock);
    std::vector<entry_view> list;
    list.reserve(m_passes.size());
    for (const pass_entry& entry : m_passes)
        list.push_back({ entry.mask, entry.pass.get() });
    return list;
}

size_t wmgr_offscreen_registry::builder_count() const
{
    std::lock_guard guard(m_lock);
    return m_builders.size();
}

// The first call creates the registry; if several threads make that call at once, the language
// lets one construct it while the others wait.
wmgr_offscreen_registry& wmgr_get_offscreen_registry()
{
    // Never destroyed: its passes must outlive every pipeline built for them, up to the end of the process.
    static wmgr_offscreen_registry* registry = new wmgr_offscreen_registry;
    return *registry;
}

void wmgr_add_render_passes(uint32_t category, std::span<gfx_render_pass* const> passes, UTL_continuation_group* group)
{
    wmgr_get_offscreen_registry().add_render_passes(category, passes, group);
}

void wmgr_add_pipeline_builder(
    uint32_t category_mask, OGL_pipeline_builder builder, const std::string& name, UTL_continuation_group* group)
{
    wmgr_get_offscreen_registry().add_pipeline_builder(category_mask, std::move(builder), name, group);
}

void wmgr_rerun_pipeline_builders() { wmgr_get_offscreen_registry().rerun_pipeline_builders(); }

// The lambda captures nothing and looks up the registry when called, so the record can be built
// before the registry exists.
OGL_shell_services wmgr_ogl_shell_services()
{
    return OGL_shell_services { .add_pipeline_builder = [](uint32_t category_mask, OGL_pipeline_builder builder,
                                                            const std::string& name, UTL_continuation_group* group) {
        wmgr_add_pipeline_builder(category_mask, std::move(builder), name, group);
    } };
}

void wmgr_show_render_passes_command(const std::vector<std::string>&, std::string& output)
{
    output += wmgr_get_offscreen_registry().render_passes_text();
}

void wmgr_force_rebuild_command(const std::vector<std::string>& words, std::string& output)
{
    if (words.size() < 4)
        return;
    // The words "wmgr", "force" and "rebuild" take indices 0 to 2, so the number is at 3. Text
    // without a leading number gives 0, which is still printed and stored, replacing any count a
    // window had left.
    const auto count = static_cast<int32_t>(std::atol(words[3].c_str()));
    char line[64];
    std::snprintf(line, sizeof line, "Rebuilding %i\n", count);
    output += line;
    for (int32_t i = 0; i < wmgr_window_count(); ++i)
        wmgr_get_window(i)->m_forced_rebuilds = count;
}

void wmgr_register_commands()
{
    const auto services = UTL_services<command_line_services>::get();
    if (!services->register_command)
        return;
    (void)services->register_command("show render_passes", "show all render_pass objects registered to the window mgr.",
        &wmgr_show_render_passes_command);
    (void)services->register_command(
        "wmgr force rebuild <int>", "Re-build window resources for consecutive frames", &wmgr_force_rebuild_command);
}
