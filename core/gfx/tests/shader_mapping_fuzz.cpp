// Fuzz entry point of the KSV mapping reader, in the libFuzzer form: build this file alone with
// -fsanitize=fuzzer,address against corvida_gfx to fuzz it, and the mapping tests call it with damaged copies of
// the real mappings. Any input must end in a result or an error: no crash, no read past the data, no exception,
// and a result that passes must hold only indices that point inside its own tables.

#include "core/gfx/gfx_shader_mapping.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the device limits and the description rules, so the promotion and the attribute
    // switches are explored too.
    const uint8_t knobs = size > 0 ? data[size - 1] : 0;
    static const std::string ignored[] = { "a_texcoord1" };
    static const gfx_attribute_option options[] = { { "NO_COLOR", { "a_color" } }, { "NO_NORMAL", { "a_normal" } } };
    gfx_shader_mapping_context context;
    context.push_descriptors = (knobs & 1) != 0;
    context.max_dynamic_uniform_buffers = (knobs >> 1) & 3;
    context.max_dynamic_storage_buffers = (knobs >> 3) & 3;
    if (knobs & 0x20)
        context.ignored_attributes = ignored;
    if (knobs & 0x40)
        context.attribute_options = options;

    gfx_shader_mapping mapping;
    std::string error;
    if (!gfx_shader_mapping_read(std::span<const uint8_t>(data, size), context, mapping, error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    if (mapping.num_descriptor_sets > k_gfx_max_descriptor_sets || mapping.instances.size() != mapping.instance_count)
        std::abort();
    for (const gfx_descriptor_layout_desc& layout : mapping.layouts)
        for (const gfx_binding_desc& binding : layout.bindings)
            if (binding.set >= mapping.num_descriptor_sets)
                std::abort();
    for (const gfx_shader_mapping_instance& instance : mapping.instances) {
        if (!instance.present)
            continue;
        if (instance.layout_index >= mapping.layouts.size() || instance.stage_sets.size() != mapping.variant_count)
            std::abort();
        for (uint16_t t : instance.template_index)
            if (t != gfx_mapping_no_template && t >= mapping.templates.size())
                std::abort();
    }
    return 0;
}
