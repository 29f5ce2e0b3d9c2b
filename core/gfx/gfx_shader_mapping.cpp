/*
 * Turns the bytes of a KSV6 mapping file into a gfx_shader_mapping. gfx_shader_mapping_read checks
 * the magic, then ksv_read_body takes the records in file order through one cursor, which keeps
 * the first error. Strings and descriptor sets come first because later records refer to them by
 * index, and these indexes are checked before use. The context influences the result too: its
 * limits decide which buffers become dynamic, and its attribute lists decide which vertex
 * attributes count.
 */
#include "core/gfx/gfx_shader_mapping.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string_view>

// Gives the bytes one element of a binding type takes in a set's data. Zero marks an unknown type,
// which ksv_read_layout reports as an error instead of using it as a size.
uint32_t gfx_binding_type_element_bytes(uint32_t type)
{
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
        return 8;
    case 6:
    case 8:
        return 32;
    default:
        return 0;
    }
}

// Gives the lowest bit of the attribute's four-bit field in the packed vertex components, or -1
// for an unknown name. Three components of a_color, for instance, are stored as 3 << 8, or 0x300.
int gfx_vertex_attribute_shift(std::string_view name)
{
    if (name == "a_vertex")
        return 0;
    if (name == "a_normal")
        return 4;
    if (name == "a_color")
        return 8;
    if (name == "a_texcoord0")
        return 12;
    if (name == "a_texcoord1")
        return 16;
    return -1;
}

namespace {

// A byte cursor that refuses to move past the end. The first failure sticks: later reads answer 0 and change
// nothing, so the parser can check once per record instead of after every field.
class ksv_cursor {
public:
    // The span only refers to the bytes, so they must outlive the cursor.
    explicit ksv_cursor(std::span<const uint8_t> data)
        : m_data(data)
    {
    }

    bool failed() const { return !m_error.empty(); }
    const std::string& error() const { return m_error; }
    size_t offset() const { return m_offset; }
    // The offset moves only after need has succeeded, so it cannot pass the size and this
    // subtraction cannot wrap.
    size_t remaining() const { return m_data.size() - m_offset; }

    // Records the first failure with the offset where it was met.
    bool fail(std::string_view what)
    {
        // A later failure is usually a consequence of the first, so the first message and its
        // offset are kept.
        if (m_error.empty()) {
            char where[48];
            std::snprintf(where, sizeof where, " (at byte %zu of %zu)", m_offset, m_data.size());
            m_error.assign(what);
            m_error += where;
        }
        // The constant false lets a parser report and leave in one statement.
        return false;
    }

    // Checks without moving. Comparing with the bytes left, not adding to the offset, avoids
    // overflow for a huge request. After a failure it refuses even zero bytes.
    bool need(size_t bytes, std::string_view what)
    {
        if (failed())
            return false;
        if (bytes > remaining())
            return fail(std::string("file ends inside ") + std::string(what));
        return true;
    }

    uint8_t u8(std::string_view what) { return static_cast<uint8_t>(read_le(1, what)); }
    uint16_t u16(std::string_view what) { return static_cast<uint16_t>(read_le(2, what)); }
    uint32_t u32(std::string_view what) { return static_cast<uint32_t>(read_le(4, what)); }

    void skip(size_t bytes, std::string_view what)
    {
        if (need(bytes, what))
            m_offset += bytes;
    }

    // Reads a length byte and then that many characters, so a string has at most 255 and no
    // terminator in the file. Length zero is a valid empty string; if the length byte itself is
    // missing, need refuses because the failure sticks.
    std::string counted_string(std::string_view what)
    {
        const uint8_t length = u8(what);
        if (!need(length, what))
            return {};
        std::string text(reinterpret_cast<const char*>(m_data.data() + m_offset), length);
        m_offset += length;
        return text;
    }

private:
    // Builds the value from the lowest byte upwards, so neither host byte order nor alignment
    // matters: bytes 34 12 (hex) give 0x1234.
    uint64_t read_le(size_t bytes, std::string_view what)
    {
        if (!need(bytes, what))
            return 0;
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i)
            value |= uint64_t(m_data[m_offset + i]) << (8 * i);
        m_offset += bytes;
        return value;
    }

    std::span<const uint8_t> m_data;
    size_t m_offset = 0;
    std::string m_error;
};

// The format may use up to two %llu conversions and no other kind, since both numbers are passed
// as unsigned long long. A format that uses only one ignores b. The text is cut at 159 characters.
std::string ksv_text(const char* format, uint64_t a, uint64_t b = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    return text;
}

// Reads one layout in two stages. Each record is checked, perhaps promoted to a dynamic buffer,
// and given its data offset; then the bindings are sorted and the dynamic ones numbered. The
// mapping's strings, sets and push set index must already be filled in.
bool ksv_read_layout(ksv_cursor& cursor, const gfx_shader_mapping& mapping, const gfx_shader_mapping_context& context,
    gfx_descriptor_layout_desc& layout)
{
    const uint8_t binding_count = cursor.u8("a layout's binding count");
    // A binding record is u8 set, binding, bind point, type; u16 name; u8 first element, count, stages: 9 bytes.
    if (!cursor.need(size_t(binding_count) * 9, "a layout's binding records"))
        return false;
    uint32_t promoted_uniform = 0;
    uint32_t promoted_storage = 0;
    layout.bindings.reserve(binding_count);
    for (uint32_t b = 0; b < binding_count; ++b) {
        gfx_binding_desc binding;
        binding.set = cursor.u8("a binding record");
        binding.binding = cursor.u8("a binding record");
        binding.metal_bind_point = cursor.u8("a binding record");
        const uint8_t type = cursor.u8("a binding record");
        const uint16_t name_index = cursor.u16("a binding record");
        binding.first_element = cursor.u8("a binding record");
        binding.count = cursor.u8("a binding record");
        binding.stages = cursor.u8("a binding record");
        // The size check before the loop covers all the reads of the records, so only the values
        // need checking from here on.
        if (name_index >= mapping.strings.size())
            return cursor.fail(ksv_text("binding name index %llu is beyond the string table (%llu strings)", name_index,
                mapping.strings.size()));
        binding.name = mapping.strings[name_index];
        // This check must come before binding.set is used to index the sets and the per-set counts
        // below.
        if (binding.set >= mapping.num_descriptor_sets)
            return cursor.fail(ksv_text(
                "binding of set %llu, but the module has %llu sets", binding.set, mapping.num_descriptor_sets));
        if (type < 1 || type > 8)
            return cursor.fail(ksv_text("Unknown binding type %llu in a binding record", type));
        // Types 5 to 8 are held to the buffer limit and type 2 to the sampler limit; types 1, 3
        // and 4 have no bind point check here.
        if (type >= 5 && binding.metal_bind_point >= k_gfx_max_descriptor_set_buffer_metal_bind_point)
            return cursor.fail(ksv_text("buffer binding at bind point %llu: not below %llu", binding.metal_bind_point,
                k_gfx_max_descriptor_set_buffer_metal_bind_point));
        if (type == 2 && binding.metal_bind_point >= k_gfx_max_descriptor_set_sampler_metal_bind_point)
            return cursor.fail(ksv_text("sampler binding at bind point %llu: not below %llu", binding.metal_bind_point,
                k_gfx_max_descriptor_set_sampler_metal_bind_point));
        const bool push_set = binding.set == mapping.push_set_index;
        // The push set's data is pushed with the draw and holds four elements.
        if (push_set && binding.first_element > 3)
            return cursor.fail(
                ksv_text("push-set binding with first element %llu: not below 4", binding.first_element));
        binding.type = static_cast<gfx_binding_type>(type);

        // Promotion to dynamic buffers, counted per layout, each kind against its own device limit and both
        // against the shared cap.
        const gfx_descriptor_set_desc& set = mapping.sets[binding.set];
        // Push-set bindings stay as they are when push descriptors are in use, and so do those of
        // a set marked no_dynamic.
        const bool may_promote = !(push_set && context.push_descriptors)
            && set.kind != uint32_t(gfx_descriptor_set_kind::no_dynamic)
            && promoted_uniform + promoted_storage < k_gfx_max_dynamic_buffers_per_layout;
        // Slots go out in file order, before the sort, and a binding takes one whatever its
        // element count. With a uniform limit of 2 and room under the shared cap, the first two
        // eligible type 5 bindings become dynamic and a third stays plain.
        if (type == 5 && may_promote && promoted_uniform < context.max_dynamic_uniform_buffers) {
            binding.type = gfx_binding_type::uniform_buffer_dynamic;
            ++promoted_uniform;
        } else if (type == 6 && may_promote && promoted_storage < context.max_dynamic_storage_buffers) {
            binding.type = gfx_binding_type::storage_buffer_dynamic;
            ++promoted_storage;
        }

        if (push_set) {
            binding.data_offset = 8 * binding.first_element;
        } else {
            // Adds up whole chunks until their element counts cover first_element. With two
            // elements of type 1 followed by one of type 6, first element 2 gives 2 * 8 = 16 and
            // first element 3 gives 16 + 32 = 48.
            uint32_t offset = 0;
            uint32_t remaining = binding.first_element;
            for (size_t c = 0; remaining != 0 && c < set.chunks.size(); ++c) {
                const gfx_descriptor_chunk& chunk = set.chunks[c];
                const uint32_t bytes = gfx_binding_type_element_bytes(chunk.binding_type);
                if (bytes == 0)
                    return cursor.fail(ksv_text(
                        "Unknown binding type %llu in the chunks of set %llu", chunk.binding_type, binding.set));
                // Rounds up to a multiple of 8, so 12 would become 16; the element sizes 8 and 32
                // already keep the offset on such a boundary.
                offset = (offset + 7) & ~7u;
                offset += uint32_t(chunk.element_count) * bytes;
                // The minimum stops the unsigned count from wrapping when a chunk holds more
                // elements than are still wanted.
                remaining -= std::min<uint32_t>(remaining, chunk.element_count);
            }
            binding.data_offset = offset;
        }
        // Keeps the highest element end seen in the set: a binding with first element 2 and count
        // 3 raises the count to at least 5.
        layout.element_count[binding.set]
            = std::max(layout.element_count[binding.set], binding.first_element + binding.count);
        layout.bindings.push_back(std::move(binding));
    }
    // Bindings with the same set and number keep their file order because the sort is stable.
    std::stable_sort(
        layout.bindings.begin(), layout.bindings.end(), [](const gfx_binding_desc& a, const gfx_binding_desc& b) {
            return a.set != b.set ? a.set < b.set : a.binding < b.binding;
        });
    // Must follow the sort, so that dynamic indexes rise with the binding number. Each set has its
    // own counter: dynamic buffers at bindings 1 and 4 of a set get 0 and 1, and the next set
    // starts at 0 again.
    for (gfx_binding_desc& binding : layout.bindings) {
        if (binding.type == gfx_binding_type::uniform_buffer_dynamic
            || binding.type == gfx_binding_type::storage_buffer_dynamic)
            binding.dynamic_index = layout.dynamic_buffer_count[binding.set]++;
    }
    return true;
}

// Reads one update template: its set, an entry count, and entries whose length depends on their
// type. The set number is checked here, but the entries are not compared with any layout.
bool ksv_read_template(ksv_cursor& cursor, const gfx_shader_mapping& mapping, gfx_update_template_desc& desc)
{
    desc.valid = 1;
    desc.set = cursor.u8("a template");
    const uint8_t entry_count = cursor.u8("a template");
    if (cursor.failed())
        return false;
    if (desc.set >= mapping.num_descriptor_sets)
        return cursor.fail(
            ksv_text("template of set %llu, but the module has %llu sets", desc.set, mapping.num_descriptor_sets));
    for (uint32_t e = 0; e < entry_count; ++e) {
        gfx_update_template_entry entry;
        entry.binding = cursor.u8("a template entry");
        entry.binding_type = cursor.u8("a template entry");
        // Bytes after the type that carry nothing this layer reads.
        switch (entry.binding_type) {
        // Types 1 and 3 take four bytes in the file, type 4 takes five and other types two. The
        // skips must match these lengths, or the next entry would be read from the wrong place.
        case 1:
        case 3:
            cursor.skip(2, "a template entry");
            break;
        case 4:
            cursor.skip(3, "a template entry");
            break;
        default:
            break;
        }
        // Entries vary in length, so there is no size check for all of them up front; checking
        // here keeps a half-read entry out of the list.
        if (cursor.failed())
            return false;
        desc.entries.push_back(entry);
    }
    return true;
}

// ksv_read_instance stores an attribute only after checking its name index, which lets
// ksv_vertex_components index the string table directly.
struct ksv_attribute {
    uint8_t name_index = 0;
    uint8_t components = 0;
};

// Packs the component counts of the attributes active in one variant, four bits each. Three
// components for a_vertex and two for a_texcoord0 give 0x2003.
bool ksv_vertex_components(ksv_cursor& cursor, const gfx_shader_mapping& mapping,
    const gfx_shader_mapping_context& context, std::span<const ksv_attribute> attributes, uint32_t variant,
    gfx_vertex_components& out)
{
    out = 0;
    for (const ksv_attribute& attribute : attributes) {
        const std::string& name = mapping.strings[attribute.name_index];
        // Ignored names are skipped before the shift lookup, so a name this layer does not know is
        // accepted if the context lists it.
        if (std::find(context.ignored_attributes.begin(), context.ignored_attributes.end(), name)
            != context.ignored_attributes.end())
            continue;
        bool switched_off = false;
        // Bit k of the variant number switches option k on, and with it the option's attributes
        // off: variant 5, binary 101, applies options 0 and 2. The limit of 32 keeps the shift
        // within the width of the number.
        for (size_t k = 0; k < context.attribute_options.size() && k < 32 && !switched_off; ++k) {
            if ((variant >> k) & 1u) {
                const auto& names = context.attribute_options[k].attributes;
                switched_off = std::find(names.begin(), names.end(), name) != names.end();
            }
        }
        if (switched_off)
            continue;
        const int shift = gfx_vertex_attribute_shift(name);
        if (shift < 0)
            return cursor.fail("Unknown attribute name " + name);
        // The field is cleared first so that a repeated attribute replaces the earlier count;
        // merging 3 and 4 would otherwise give 7.
        out = (out & ~(0xFu << shift)) | (uint32_t(attribute.components & 0xF) << shift);
    }
    return true;
}

// Reads one instance: a presence byte, its layout and template indexes, the vertex attributes if
// the module has a vertex stage, and one stage set per variant. The attributes are stored once,
// and the vertex components of each variant are derived from them.
bool ksv_read_instance(ksv_cursor& cursor, const gfx_shader_mapping& mapping, const gfx_shader_mapping_context& context,
    gfx_shader_mapping_instance& instance)
{
    instance.present = cursor.u8("an instance record") != 0;
    // An absent instance consists of the presence byte alone and counts as success; a byte that
    // could not be read does not.
    if (cursor.failed() || !instance.present)
        return !cursor.failed();
    instance.layout_index = cursor.u32("an instance record");
    for (uint16_t& index : instance.template_index)
        index = cursor.u16("an instance record");
    if (cursor.failed())
        return false;
    if (instance.layout_index >= mapping.layouts.size())
        return cursor.fail(ksv_text("instance %llu names layout %llu", instance.index, instance.layout_index)
            + ksv_text(" of %llu", mapping.layouts.size()));
    for (uint16_t index : instance.template_index) {
        // gfx_mapping_no_template marks an unused slot and is exempt from the range check.
        if (index != gfx_mapping_no_template && index >= mapping.templates.size())
            return cursor.fail(ksv_text("instance %llu names template %llu", instance.index, index)
                + ksv_text(" of %llu", mapping.templates.size()));
    }

    boost::container::small_vector<ksv_attribute, 8> attributes;
    // The block exists only when the vertex flag is set; trying to read it for a compute module
    // would consume bytes of the stage records.
    if (mapping.stage_flags & gfx_stage_vertex) {
        const uint8_t attribute_count = cursor.u8("an attribute block");
        if (!cursor.need(size_t(attribute_count) * 4, "an attribute block"))
            return false;
        for (uint32_t a = 0; a < attribute_count; ++a) {
            ksv_attribute attribute;
            attribute.name_index = cursor.u8("an attribute");
            cursor.skip(1, "an attribute");
            attribute.components = cursor.u8("an attribute");
            cursor.skip(1, "an attribute");
            if (attribute.name_index >= mapping.strings.size())
                return cursor.fail(ksv_text("attribute name index %llu is beyond the string table (%llu strings)",
                    attribute.name_index, mapping.strings.size()));
            attributes.push_back(attribute);
        }
    }

    // Each variant takes at least 5 bytes per stage record; refuse a variant count the file cannot hold before
    // reserving room for it.
    const uint32_t records = std::popcount(mapping.stage_flags);
    // Multiplied in 64 bits so that a large variant count cannot wrap to a small need. Four
    // variants with two stages require at least 4 * 2 * 5 = 40 bytes. Compute records are longer,
    // so their extra bytes are checked as they are read.
    if (!cursor.need(uint64_t(mapping.variant_count) * records * 5, "the stage sets of an instance"))
        return false;
    instance.stage_sets.reserve(mapping.variant_count);
    for (uint32_t v = 0; v < mapping.variant_count; ++v) {
        gfx_shader_stage_set stage_set;
        if (mapping.pipeline_type == gfx_pipeline_type::graphics_pipeline
            && !ksv_vertex_components(cursor, mapping, context,
                std::span<const ksv_attribute>(attributes.data(), attributes.size()), v, stage_set.vertex_components))
            return false;
        for (uint32_t r = 0; r < records; ++r) {
            const uint8_t stage = cursor.u8("a stage record");
            const uint32_t index = cursor.u32("a stage record");
            if (cursor.failed())
                return false;
            // Each record names its own stage, so the order within a variant is free and a
            // repeated stage overwrites the earlier index.
            if (stage == gfx_stage_vertex) {
                stage_set.vertex_index = index;
            } else if (stage == gfx_stage_fragment) {
                stage_set.fragment_index = index;
            } else if (stage == gfx_stage_compute) {
                stage_set.shader_index = index;
                // A compute record carries three more 32-bit sizes after the index, 17 bytes in
                // all.
                stage_set.local_size_x = cursor.u32("a compute stage record");
                stage_set.local_size_y = cursor.u32("a compute stage record");
                stage_set.local_size_z = cursor.u32("a compute stage record");
            } else {
                return cursor.fail(ksv_text("Invalid shader stage! (stage record %llu)", stage));
            }
        }
        // Catches a file that ends inside the compute sizes before the incomplete stage set is
        // stored.
        if (cursor.failed())
            return false;
        instance.stage_sets.push_back(stage_set);
    }
    return true;
}

// Reads everything in the fixed order of the file. Before room is made for a list, its count is
// compared with the bytes left, using the smallest size a record can have, so a damaged count
// cannot cause a huge allocation.
bool ksv_read_body(ksv_cursor& cursor, const gfx_shader_mapping_context& context, gfx_shader_mapping& out)
{
    cursor.skip(4, "the magic");
    const uint16_t string_count = cursor.u16("the string count");
    // Even an empty string takes its length byte, so the count itself is the least number of bytes
    // needed.
    if (!cursor.need(string_count, "the string table"))
        return false;
    out.strings.reserve(string_count);
    for (uint32_t s = 0; s < string_count && !cursor.failed(); ++s)
        out.strings.push_back(cursor.counted_string("the string table"));

    out.instance_count = cursor.u32("the instance count");
    out.variant_count = cursor.u32("the variant count");
    out.stage_flags = cursor.u8("the stage flags");
    // Also catches a failure in the string loop, which simply stops.
    if (cursor.failed())
        return false;
    if ((out.stage_flags & ~(gfx_stage_vertex | gfx_stage_fragment | gfx_stage_compute)) != 0)
        return cursor.fail(ksv_text("Invalid shader stage! (stage flags %llu)", out.stage_flags));
    // The vertex flag decides first, so vertex together with compute is a graphics pipeline.
    // Fragment alone, or no flag at all, is refused.
    if (out.stage_flags & gfx_stage_vertex)
        out.pipeline_type = gfx_pipeline_type::graphics_pipeline;
    else if (out.stage_flags & gfx_stage_compute)
        out.pipeline_type = gfx_pipeline_type::compute_pipeline;
    else
        return cursor.fail(ksv_text("Invalid shader stage! (stage flags %llu)", out.stage_flags));
    out.entry_point = cursor.counted_string("the entry point");

    const uint8_t set_count = cursor.u8("the set count");
    if (cursor.failed())
        return false;
    // The set count is limited before the loop because the sets are written by index.
    if (set_count > k_gfx_max_descriptor_sets)
        return cursor.fail(ksv_text("m_num_descriptor_sets <= k_gfx_max_descriptor_sets (%llu sets)", set_count));
    out.num_descriptor_sets = set_count;
    for (uint32_t i = 0; i < set_count; ++i) {
        gfx_descriptor_set_desc& set = out.sets[i];
        set.kind = cursor.u8("a set");
        const uint8_t chunk_count = cursor.u8("a set");
        if (!cursor.need(size_t(chunk_count) * 2, "a set's chunks"))
            return false;
        for (uint32_t c = 0; c < chunk_count; ++c) {
            gfx_descriptor_chunk chunk;
            chunk.binding_type = cursor.u8("a chunk");
            chunk.element_count = cursor.u8("a chunk");
            set.chunks.push_back(chunk);
        }
        // A later set of the same kind wins.
        if (set.kind == uint32_t(gfx_descriptor_set_kind::push))
            out.push_set_index = i;
        else if (set.kind == uint32_t(gfx_descriptor_set_kind::immediate))
            out.immediate_set_index = i;
    }

    const uint32_t layout_count = cursor.u32("the layout count");
    // A layout takes at least one byte, its binding count, so a count above the bytes left is
    // refused before the resize.
    if (!cursor.need(layout_count, "the layouts"))
        return false;
    out.layouts.resize(layout_count);
    for (gfx_descriptor_layout_desc& layout : out.layouts) {
        if (!ksv_read_layout(cursor, out, context, layout))
            return false;
    }

    const uint16_t template_count = cursor.u16("the template count");
    // The shortest template is two bytes, a set number and an entry count of zero.
    if (!cursor.need(size_t(template_count) * 2, "the templates"))
        return false;
    out.templates.resize(template_count);
    for (gfx_update_template_desc& desc : out.templates) {
        if (!ksv_read_template(cursor, out, desc))
            return false;
    }

    if (!cursor.need(out.instance_count, "the instance records"))
        return false;
    out.instances.resize(out.instance_count);
    for (uint32_t i = 0; i < out.instance_count; ++i) {
        // Set before the record is read because the error messages of ksv_read_instance quote it.
        out.instances[i].index = i;
        if (!ksv_read_instance(cursor, out, context, out.instances[i]))
            return false;
    }
    // Leftover bytes mean that the counts and the contents disagree, so the file is refused
    // although all the records were read.
    if (cursor.remaining() != 0)
        return cursor.fail(ksv_text("%llu bytes after the last instance record", cursor.remaining()));
    return true;
}

} // namespace

// Returns true with the mapping in out, or false with a message in error. After a failure out may
// hold the part read so far, so callers must check the result before using it.
bool gfx_shader_mapping_read(std::span<const uint8_t> data, const gfx_shader_mapping_context& context,
    gfx_shader_mapping& out, std::string& error)
{
    // The readers append to lists and keep maxima, so leftovers from an earlier use of out would
    // mix with the new data.
    out = gfx_shader_mapping {};
    error.clear();
    // The size is tested first because the comparison reads four bytes.
    if (data.size() < 4 || !std::equal(data.begin(), data.begin() + 4, gfx_shader_mapping_magic)) {
        error = "not a KSV6 mapping file";
        return false;
    }
    ksv_cursor cursor(data);
    // The cursor is asked as well, so that a failed read which no parser checked still fails the
    // whole file.
    if (ksv_read_body(cursor, context, out) && !cursor.failed())
        return true;
    error = cursor.failed() ? cursor.error() : std::string("damaged mapping file");
    return false;
}
