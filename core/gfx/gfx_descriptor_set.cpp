/*
 * Decides which bindings a template writes and when a streaming set has to be written again. The
 * selection runs once, when a template is built from a layout; later update_if_stale picks a
 * template by set index and lets it compare or write the data. The native work is left to the
 * template's virtual matches and update.
 */
#include "core/gfx/gfx_descriptor_set.h"

#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"

#include <algorithm>

// Without a device the set has no root queue. The data pointer is stored as given and the block is
// not copied.
gfx_descriptor_set_static::gfx_descriptor_set_static(gfx_logical_device* device, const void* data, uint32_t count)
    : gfx_descriptor_set(device ? device->get_root_queue() : nullptr, true)
    , gfx_resource(device, std::string_view {})
    , m_data(data)
    , m_count(count)
{
}

gfx_descriptor_set_streaming::gfx_descriptor_set_streaming(gfx_logical_device* device, gfx_queue* root_queue)
    : gfx_descriptor_set(root_queue, false)
    , m_device(device)
{
}

void gfx_descriptor_set_streaming::update_if_stale(
    gfx_command_buffer* buffer, gfx_descriptor_template_span templates, const void* data, uint32_t set_index)
{
    GFX_ASSERT(buffer != nullptr);
    // The index is tested before templates is subscripted with it, so the order of the two
    // conditions matters.
    GFX_ASSERT_MSG(set_index < k_gfx_max_descriptor_sets && templates[set_index],
        "No update template for descriptor set %u", set_index);
    gfx_descriptor_set_update_template* update = templates[set_index].get();
    const uint64_t generation = buffer->generation();
    // A set last written at generation 7 is rewritten for a buffer of generation 8 without calling
    // matches; a second call at 8 rewrites only if matches reports a difference.
    if (m_generation < generation || !update->matches(*this, data)) {
        update->update(*this, data);
        m_generation = generation;
    }
}

gfx_descriptor_set_layout::gfx_descriptor_set_layout(gfx_shader_module* module, const gfx_descriptor_layout_desc& desc)
    : gfx_object(std::string_view {})
    , m_desc(desc)
    , m_module(module)
{
}

std::vector<gfx_binding_desc> gfx_select_template_bindings(
    const gfx_descriptor_layout_desc& layout, const gfx_update_template_desc& desc)
{
    std::vector<gfx_binding_desc> selected;
    for (const gfx_binding_desc& binding : layout.bindings) {
        if (binding.set != desc.set)
            continue;
        // Looping over the layout and only searching the entries fixes order and uniqueness:
        // layout bindings 0, 1, 2 with entries 2, 0, 2 select 0, 2. Entries naming a binding the
        // layout lacks are ignored.
        const bool named = std::any_of(desc.entries.begin(), desc.entries.end(),
            [&](const gfx_update_template_entry& entry) { return entry.binding == binding.binding; });
        if (named)
            selected.push_back(binding);
    }
    return selected;
}

// A null layout yields an empty binding list.
gfx_descriptor_set_update_template::gfx_descriptor_set_update_template(
    gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc)
    : gfx_object(std::string_view {})
    , m_layout(gfx_object_handle<gfx_descriptor_set_layout>::retain(layout))
    , m_desc(desc)
    , m_bindings(layout ? gfx_select_template_bindings(layout->desc(), desc) : std::vector<gfx_binding_desc> {})
{
}
