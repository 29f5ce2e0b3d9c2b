/*
 * Implements descriptor writes as byte copies and supplies the recording device's factories for
 * layouts, templates, samplers and render passes. An update stores a snapshot of the selected data
 * per set and points the set at it; a later match compares a fresh snapshot with that one, which
 * tells whether a write is needed. Both take the template's lock around the stored contents.
 */
#include "core/gfx/tests/gfx_recording_descriptors.h"

#include <cstring>

std::vector<uint8_t> gfx_recording_update_template::snapshot(const void* data) const
{
    std::vector<uint8_t> bytes;
    const auto* block = static_cast<const uint8_t*>(data);
    for (const gfx_binding_desc& binding : bindings()) {
        // The ranges are joined in binding order without gaps. For 16-byte elements, a count of 2
        // and offset 32, bytes 32 to 63 are taken; bytes outside the selected ranges never affect
        // a match.
        const size_t size = size_t(gfx_binding_type_element_bytes(uint32_t(binding.type))) * binding.count;
        bytes.insert(bytes.end(), block + binding.data_offset, block + binding.data_offset + size);
    }
    return bytes;
}

bool gfx_recording_update_template::matches(gfx_descriptor_set& set, const void* data)
{
    const std::vector<uint8_t> wanted = snapshot(data);
    std::lock_guard guard(m_lock);
    const auto found = m_contents.find(&set);
    // Equal bytes are not enough: the set must still point at this template's entry, so a set
    // whose m_native was since pointed elsewhere does not match.
    return found != m_contents.end() && set.m_native == &found->second && found->second == wanted;
}

void gfx_recording_update_template::update(gfx_descriptor_set& set, const void* data)
{
    std::vector<uint8_t> written = snapshot(data);
    {
        std::lock_guard guard(m_lock);
        std::vector<uint8_t>& contents = m_contents[&set];
        contents = std::move(written);
        // The address stays valid when other sets are added, because std::map does not move its
        // elements. Rewriting the same set reuses the same vector object.
        set.m_native = &contents;
        m_last_written_bindings.clear();
        for (const gfx_binding_desc& binding : bindings())
            m_last_written_bindings.push_back(binding.binding);
    }
    m_writes.fetch_add(1);
}

gfx_object_handle<gfx_sampler> gfx_recording_create_sampler(
    gfx_logical_device* device, gfx_sampler_cache& cache, const gfx_sampler_desc& desc, std::atomic<int>& created)
{
    return cache.find_or_create(desc, [&] {
        // Counted inside the creation callback, so a request the cache answers with an existing
        // sampler adds nothing.
        created.fetch_add(1);
        return gfx_object_handle<gfx_sampler>(new gfx_sampler(device, desc));
    });
}

// The recording device's render-pass, descriptor and sampler factories.

#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/tests/gfx_recording_device.h"

gfx_object_handle<gfx_descriptor_set_layout> gfx_recording_device::create_descriptor_set_layout(
    gfx_shader_module* module, const gfx_descriptor_layout_desc& desc)
{
    return gfx_object_handle<gfx_descriptor_set_layout>(new gfx_descriptor_set_layout(module, desc));
}

gfx_object_handle<gfx_descriptor_set_update_template> gfx_recording_device::create_descriptor_set_update_template(
    gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc)
{
    return gfx_object_handle<gfx_descriptor_set_update_template>(new gfx_recording_update_template(layout, desc));
}

gfx_object_handle<gfx_sampler> gfx_recording_device::create_sampler(const gfx_sampler_desc& desc)
{
    return gfx_recording_create_sampler(this, m_sampler_cache, desc, m_samplers_created);
}

gfx_object_handle<gfx_render_pass> gfx_recording_device::create_render_pass(
    const gfx_render_pass_desc& desc, std::string_view name)
{
    return gfx_object_handle<gfx_render_pass>(new gfx_render_pass(this, desc, name));
}
