/*
 * Reads what SPIR-V binaries declare and turns it into a binary mapping, and stores the same
 * binaries in a zip archive. Reflection walks the instruction stream once to fill tables keyed by
 * result id, then resolves the variables against them. The mapping writer reflects every binary,
 * checks that the instances agree on their stages, merges bindings into shared layouts and only
 * then writes bytes. The archive writer works on its own, but both number the binaries by their
 * place in the module's spirv list, so that order ties the mapping to the archive entries.
 */
#include "tools/shader_pack.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <map>
#include <memory>
#include <minizip/zip.h>
#include <set>

namespace {

// SPIR-V numbers this reflection needs (SPIR-V 1.x).
constexpr uint32_t spv_magic = 0x07230203;
constexpr uint32_t op_name = 5;
constexpr uint32_t op_entry_point = 15;
constexpr uint32_t op_execution_mode = 16;
constexpr uint32_t op_type_int = 21;
constexpr uint32_t op_type_float = 22;
constexpr uint32_t op_type_vector = 23;
constexpr uint32_t op_type_image = 25;
constexpr uint32_t op_type_sampler = 26;
constexpr uint32_t op_type_sampled_image = 27;
constexpr uint32_t op_type_array = 28;
constexpr uint32_t op_type_runtime_array = 29;
constexpr uint32_t op_type_struct = 30;
constexpr uint32_t op_type_pointer = 32;
constexpr uint32_t op_constant = 43;
constexpr uint32_t op_variable = 59;
constexpr uint32_t op_decorate = 71;
constexpr uint32_t decoration_block = 2;
constexpr uint32_t decoration_buffer_block = 3;
constexpr uint32_t decoration_builtin = 11;
constexpr uint32_t decoration_location = 30;
constexpr uint32_t decoration_binding = 33;
constexpr uint32_t decoration_descriptor_set = 34;
constexpr uint32_t storage_uniform_constant = 0;
constexpr uint32_t storage_input = 1;
constexpr uint32_t storage_uniform = 2;
constexpr uint32_t storage_storage_buffer = 12;
constexpr uint32_t execution_mode_local_size = 17;
constexpr uint32_t op_execution_mode_id = 331;
constexpr uint32_t execution_mode_local_size_id = 38;

// One recorded type declaration. The operand positions used below are: pointer {storage class,
// pointee}, array {element type, id of the length constant}, vector {component type, count}; an
// image has its "sampled" word at position 5.
struct spv_type {
    uint32_t op = 0;
    std::vector<uint32_t> operands; // the words after the result id
};

// Minus one means the decoration is absent, since 0 is a valid location, binding and set. The
// 64-bit fields hold that marker beside the full range of a 32-bit operand.
struct spv_decorations {
    bool block = false;
    bool buffer_block = false;
    bool builtin = false;
    int64_t location = -1;
    int64_t binding = -1;
    int64_t set = -1;
};

// Unpacks a SPIR-V literal string, four characters a word with the lowest byte first: 0x6E69616D
// gives "main". It stops at the zero byte or after count words, so an unterminated string cannot
// read past its instruction.
std::string spv_string(const uint32_t* words, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b) {
            const char c = static_cast<char>((words[i] >> (8 * b)) & 0xFF);
            if (c == 0)
                return text;
            text.push_back(c);
        }
    return text;
}

} // namespace

// Works in two passes because ids may be used before they are defined: names and decorations come
// ahead of the types and variables they refer to. On failure out may be partly filled, so use it
// only when this returns true.
bool shader_pack_reflect(const std::vector<uint32_t>& words, shader_pack_reflection& out, std::string& error)
{
    out = shader_pack_reflection {};
    // The module header is five words long and instructions start at word 5. A binary in the other
    // byte order fails the magic test too.
    if (words.size() < 5 || words[0] != spv_magic) {
        error = "not a SPIR-V binary (magic)";
        return false;
    }
    std::map<uint32_t, std::string> names;
    std::map<uint32_t, spv_type> types;
    std::map<uint32_t, uint32_t> constants;
    std::map<uint32_t, spv_decorations> decorations;
    struct variable {
        uint32_t pointer_type = 0;
        uint32_t id = 0;
        uint32_t storage = 0;
    };
    std::vector<variable> variables;
    // All bits set means that no entry point has been seen; 0 cannot serve, as it is the vertex
    // model.
    uint32_t execution_model = ~0u;
    // Newer SPIR-V gives the local size as constant ids, defined further down the module.
    uint32_t local_size_ids[3] = {};
    bool local_size_by_id = false;
    for (size_t at = 5; at < words.size();) {
        // The first word of an instruction holds its length in the upper half, counting itself,
        // and its opcode in the lower: 0x0004003B is a variable (59) of 4 words.
        const uint32_t count = words[at] >> 16;
        const uint32_t op = words[at] & 0xFFFF;
        // A length of 0 would keep the loop on the same word forever, and one that is too long
        // would read beyond the vector. The cases below still check count, because an instruction
        // may fit the module and yet be shorter than the operands they read.
        if (count == 0 || at + count > words.size()) {
            error = "SPIR-V instruction runs past the end";
            return false;
        }
        const uint32_t* w = &words[at];
        switch (op) {
        case op_name:
            if (count >= 3)
                names[w[1]] = spv_string(w + 2, count - 2);
            break;
        case op_entry_point:
            if (count >= 3) {
                // The reflection has room for a single stage, so a second entry point is refused
                // rather than replacing the first.
                if (execution_model != ~0u) {
                    error = "more than one entry point";
                    return false;
                }
                execution_model = w[1];
            }
            break;
        case op_execution_mode:
            if (count >= 6 && w[2] == execution_mode_local_size) {
                out.local_size[0] = w[3];
                out.local_size[1] = w[4];
                out.local_size[2] = w[5];
            }
            break;
        case op_execution_mode_id:
            if (count >= 6 && w[2] == execution_mode_local_size_id) {
                local_size_by_id = true;
                for (int k = 0; k < 3; ++k)
                    local_size_ids[k] = w[3 + k];
            }
            break;
        case op_type_int:
        case op_type_float:
        case op_type_vector:
        case op_type_image:
        case op_type_sampler:
        case op_type_sampled_image:
        case op_type_array:
        case op_type_runtime_array:
        case op_type_struct:
            // w[1] is the result id and becomes the key; the words from w[2] on are kept as
            // operands.
            if (count >= 2)
                types[w[1]] = spv_type { op, std::vector<uint32_t>(w + 2, w + count) };
            break;
        case op_type_pointer:
            // Both operands are stored explicitly, so later code can read operands[1] of a pointer
            // without checking its length.
            if (count >= 4)
                types[w[1]] = spv_type { op, { w[2], w[3] } };
            break;
        case op_constant:
            // Here w[1] is the type and w[2] the result id, unlike in the type instructions. Only
            // the first value word is kept, which is enough for 32-bit array lengths and local
            // sizes.
            if (count >= 4)
                constants[w[2]] = w[3];
            break;
        case op_variable:
            if (count >= 4)
                variables.push_back({ w[1], w[2], w[3] });
            break;
        case op_decorate:
            if (count >= 3) {
                spv_decorations& d = decorations[w[1]];
                // Decorations such as Block carry no operand and are three words long, so w[3] may
                // lie outside the instruction.
                const uint32_t value = count >= 4 ? w[3] : 0;
                switch (w[2]) {
                case decoration_block:
                    d.block = true;
                    break;
                case decoration_buffer_block:
                    d.buffer_block = true;
                    break;
                case decoration_builtin:
                    d.builtin = true;
                    break;
                case decoration_location:
                    d.location = value;
                    break;
                case decoration_binding:
                    d.binding = value;
                    break;
                case decoration_descriptor_set:
                    d.set = value;
                    break;
                default:
                    break;
                }
            }
            break;
        default:
            break;
        }
        at += count;
    }
    // Has to wait until the whole module is read, since the constants follow the execution modes.
    // Specialization constants have another opcode, are not in the table and therefore end in the
    // error.
    if (local_size_by_id) {
        for (int k = 0; k < 3; ++k) {
            const auto constant = constants.find(local_size_ids[k]);
            if (constant == constants.end()) {
                error = "local size given by an id that is no constant";
                return false;
            }
            out.local_size[k] = constant->second;
        }
    }
    // Turns the SPIR-V execution model into a bit, so that stages can be combined: vertex 0
    // becomes 1, fragment 4 becomes 2 and compute 5 becomes 4.
    switch (execution_model) {
    case 0:
        out.stage = 1;
        break;
    case 4:
        out.stage = 2;
        break;
    case 5:
        out.stage = 4;
        break;
    default:
        error = "no vertex, fragment or compute entry point";
        return false;
    }

    for (const variable& v : variables) {
        const auto pointer = types.find(v.pointer_type);
        if (pointer == types.end() || pointer->second.op != op_type_pointer) {
            error = "variable without a pointer type";
            return false;
        }
        uint32_t type_id = pointer->second.operands[1];
        // Indexing adds an entry with everything absent for an undecorated variable. The reference
        // stays valid when the struct case below adds another entry, because std::map does not
        // move its elements.
        const spv_decorations& d = decorations[v.id];
        std::string name = names.count(v.id) ? names[v.id] : std::string();
        // Only vertex inputs become attributes. Inputs of other stages go on to the storage class
        // test below and are skipped there.
        if (v.storage == storage_input && out.stage == 1) {
            // Built-in inputs such as the vertex index are not fed from a vertex buffer and have
            // no location.
            if (d.builtin || d.location < 0)
                continue;
            const auto type = types.find(type_id);
            uint32_t components = 1;
            // A vector's second operand is its component count, so a vec3 gives 3 and a plain
            // float keeps 1.
            if (type != types.end() && type->second.op == op_type_vector)
                components = type->second.operands.at(1);
            if (name.empty()) {
                error = "vertex input at location " + std::to_string(d.location) + " has no name";
                return false;
            }
            out.attributes.push_back({ name, uint32_t(d.location), components });
            continue;
        }
        // Outputs, push constants and private variables take no descriptor, so they are passed
        // over without an error.
        if (v.storage != storage_uniform_constant && v.storage != storage_uniform
            && v.storage != storage_storage_buffer)
            continue;
        if (d.set < 0 || d.binding < 0) {
            error = "resource \"" + name + "\" without a set and binding";
            return false;
        }
        shader_pack_binding binding;
        binding.set = uint32_t(d.set);
        binding.binding = uint32_t(d.binding);
        auto type = types.find(type_id);
        // Peels off one array level: an array of 8 sampled images becomes a count of 8 with the
        // image as its type. A length that is not in the constant table counts as 1. Nested and
        // runtime arrays reach the default case below and are refused.
        if (type != types.end() && type->second.op == op_type_array) {
            const auto length = constants.find(type->second.operands.at(1));
            binding.count = length == constants.end() ? 1 : length->second;
            type_id = type->second.operands.at(0);
            type = types.find(type_id);
        }
        if (type == types.end()) {
            error = "resource \"" + name + "\" of an unknown type";
            return false;
        }
        switch (type->second.op) {
        case op_type_sampled_image:
            binding.type = 1;
            break;
        case op_type_sampler:
            binding.type = 2;
            break;
        case op_type_image:
            // The sixth image operand is 2 for an image used without a sampler, that is a storage
            // image, which becomes type 4; other images become type 3.
            binding.type = type->second.operands.at(5) == 2 ? 4 : 3;
            break;
        case op_type_struct: {
            const spv_decorations& td = decorations[type_id];
            // Storage buffers come in two forms: their own storage class, or in older SPIR-V the
            // uniform class with a BufferBlock decoration on the struct. Both give 6, and a plain
            // uniform block gives 5.
            binding.type = (v.storage == storage_storage_buffer || td.buffer_block) ? 6 : 5;
            // An anonymous block takes the name of its type.
            if (name.empty() && names.count(type_id))
                name = names[type_id];
            break;
        }
        default:
            error = "resource \"" + name + "\" of a type the mapping cannot express";
            return false;
        }
        if (name.empty()) {
            error
                = "resource at set " + std::to_string(d.set) + " binding " + std::to_string(d.binding) + " has no name";
            return false;
        }
        binding.name = name;
        out.bindings.push_back(binding);
    }
    std::sort(out.attributes.begin(), out.attributes.end(),
        [](const shader_pack_attribute& a, const shader_pack_attribute& b) { return a.location < b.location; });
    return true;
}

namespace {

// Collects the mapping's bytes, with the low byte of larger numbers first: u16(0x1234) appends 34
// 12. u8 keeps only the low eight bits, so a caller must check any value that could exceed 255.
class ksv_writer {
public:
    void u8(uint32_t v) { m_out.push_back(uint8_t(v)); }
    void u16(uint32_t v)
    {
        u8(v);
        u8(v >> 8);
    }
    void u32(uint32_t v)
    {
        u16(v);
        u16(v >> 16);
    }
    // The length takes one byte, so the text must not be longer than 255 bytes. No zero byte is
    // added at the end.
    void text(const std::string& s)
    {
        u8(uint32_t(s.size()));
        m_out.insert(m_out.end(), s.begin(), s.end());
    }
    std::vector<uint8_t>& bytes() { return m_out; }

private:
    std::vector<uint8_t> m_out;
};

// A binding together with the stages that use it, as an OR of the stage bits: 3 means both vertex
// and fragment.
struct merged_binding {
    shader_pack_binding binding;
    uint8_t stages = 0;
};

} // namespace

// Everything is built in a local writer and out is assigned only at the end, so a failed check at
// any point leaves out unchanged. That is why some limits can be tested after earlier bytes have
// been written.
bool shader_pack_write_mapping(const shader_pack_module& module, std::vector<uint8_t>& out, std::string& error)
{
    std::vector<shader_pack_reflection> reflections(module.spirv.size());
    for (size_t i = 0; i < module.spirv.size(); ++i)
        if (!shader_pack_reflect(module.spirv[i], reflections[i], error)) {
            error = module.name + "_" + std::to_string(i) + ".spv: " + error;
            return false;
        }

    // The module's stages are those of its first instance; every variant of every instance must repeat them.
    uint8_t stage_flags = 0;
    std::vector<uint8_t> stage_order;
    if (!module.instances.empty()) {
        const auto& first = module.instances.front().spirv_indices;
        // Reads stages until one repeats: binaries of vertex, fragment, vertex, fragment stop at
        // the third and give the order {1, 2}. The rest are further variants, whose stages are
        // checked instance by instance below.
        for (uint32_t index : first) {
            if (index >= reflections.size()) {
                error = "SPIR-V index " + std::to_string(index) + " out of range";
                return false;
            }
            const uint8_t stage = reflections[index].stage;
            if (stage_flags & stage)
                break;
            stage_flags |= stage;
            stage_order.push_back(stage);
        }
    }
    const size_t stages = stage_order.size();
    // The flags that pass are 1, 3 and 4, so compute cannot be mixed with other stages and
    // fragment needs vertex. A module without instances stops here with 0, which also keeps the
    // division by stages below from being by zero.
    if (stage_flags == 0 || ((stage_flags & 4) && stage_flags != 4) || ((stage_flags & 1) == 0 && stage_flags != 4)) {
        error = "a module is a vertex + fragment pair or one compute stage";
        return false;
    }

    std::vector<std::string> strings;
    // Returns the position of a name and appends it when it is new. All names must be entered
    // before the string table is written; the calls after that only look them up, and a name added
    // then would be missing from the file.
    auto string_index = [&strings](const std::string& s) {
        const auto at = std::find(strings.begin(), strings.end(), s);
        if (at != strings.end())
            return uint32_t(at - strings.begin());
        strings.push_back(s);
        return uint32_t(strings.size() - 1);
    };

    // One layout per distinct set of bindings; the instances share them.
    std::vector<std::vector<merged_binding>> layouts;
    // Indexed by position in module.instances, not by the instance's own index, which may have
    // gaps.
    std::vector<uint32_t> instance_layout(module.instances.size());
    uint32_t set_count = 0;
    for (size_t n = 0; n < module.instances.size(); ++n) {
        const shader_pack_instance& instance = module.instances[n];
        // An instance must list exactly one binary per stage and variant: 2 stages and 3 variants
        // need 6 indices.
        if (instance.index >= module.instance_count || instance.spirv_indices.size() != stages * module.variant_count) {
            error = "instance " + std::to_string(instance.index) + " does not fit the module";
            return false;
        }
        std::map<std::pair<uint32_t, uint32_t>, merged_binding> merged;
        for (size_t k = 0; k < instance.spirv_indices.size(); ++k) {
            const uint32_t index = instance.spirv_indices[k];
            // The remainder gives the place within a variant: with two stages, k = 3 must match
            // stage_order[1]. The range test comes first because the index is used to read
            // reflections.
            if (index >= reflections.size() || reflections[index].stage != stage_order[k % stages]) {
                error = "instance " + std::to_string(instance.index) + ": stages out of order";
                return false;
            }
            for (const shader_pack_binding& b : reflections[index].bindings) {
                // Four is a fixed limit: the running offsets and the template slots of a layout
                // below are arrays of four, indexed by set.
                if (b.set >= 4) {
                    error = "binding \"" + b.name + "\" in set " + std::to_string(b.set) + "; at most 4 sets";
                    return false;
                }
                // A binding used by several stages or variants is one entry that gathers their
                // stage bits; its other details come from the shader read last.
                merged_binding& m = merged[{ b.set, b.binding }];
                m.binding = b;
                m.stages |= reflections[index].stage;
                set_count = std::max(set_count, b.set + 1);
            }
        }
        // Copying out of the map leaves the layout sorted by set and binding, so two layouts can
        // be compared position by position.
        std::vector<merged_binding> layout;
        for (auto& [key, m] : merged)
            layout.push_back(m);
        auto same = [&layout](const std::vector<merged_binding>& other) {
            return other.size() == layout.size()
                && std::equal(layout.begin(), layout.end(), other.begin(), [](const auto& a, const auto& b) {
                       return a.binding.set == b.binding.set && a.binding.binding == b.binding.binding
                           && a.binding.type == b.binding.type && a.binding.count == b.binding.count
                           && a.binding.name == b.binding.name && a.stages == b.stages;
                   });
        };
        // When nothing matches, the distance to the end equals the index that the push below gives
        // the new layout.
        const auto found = std::find_if(layouts.begin(), layouts.end(), same);
        instance_layout[n] = uint32_t(found - layouts.begin());
        if (found == layouts.end())
            layouts.push_back(layout);
    }

    // Each set's elements: the union of every layout's bindings of that set, in binding order, one chunk each.
    std::map<std::pair<uint32_t, uint32_t>, shader_pack_binding> set_elements;
    for (const auto& layout : layouts)
        for (const merged_binding& m : layout)
            set_elements[{ m.binding.set, m.binding.binding }] = m.binding;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> first_element;
    uint32_t running[4] = {};
    // Assigns the first element of each binding within its set by adding up array sizes: counts of
    // 1, 4 and 1 in one set start at 0, 1 and 5. The map's order makes this follow the binding
    // numbers.
    for (const auto& [key, b] : set_elements) {
        first_element[key] = running[key.first];
        running[key.first] += b.count;
    }

    // Fixes the string order: binding names in layout order, then vertex input names. This has to
    // be finished before the count is written.
    for (const auto& layout : layouts)
        for (const merged_binding& m : layout)
            string_index(m.binding.name);
    for (const shader_pack_instance& instance : module.instances)
        for (const shader_pack_attribute& a : reflections[instance.spirv_indices.front()].attributes)
            if (reflections[instance.spirv_indices.front()].stage == 1)
                string_index(a.name);
    if (strings.size() > 0xFFFF) {
        error = "too many names";
        return false;
    }

    ksv_writer w;
    for (char c : std::string("KSV6"))
        w.u8(uint8_t(c));
    w.u16(uint32_t(strings.size()));
    for (const std::string& s : strings) {
        if (s.size() > 255) {
            error = "name longer than 255 bytes: " + s;
            return false;
        }
        w.text(s);
    }
    w.u32(module.instance_count);
    w.u32(module.variant_count);
    w.u8(stage_flags);
    w.text("main");

    w.u8(set_count);
    // Sets are written by position, so an unused set below the highest one still gets an entry,
    // with no chunks.
    for (uint32_t set = 0; set < set_count; ++set) {
        std::vector<const shader_pack_binding*> chunks;
        for (const auto& [key, b] : set_elements)
            if (key.first == set)
                chunks.push_back(&b);
        w.u8(0); // kind: nothing special
        w.u8(uint32_t(chunks.size()));
        for (const shader_pack_binding* b : chunks) {
            w.u8(b->type);
            w.u8(b->count);
        }
    }

    // Bind points number the buffers and the samplers of a layout apart, in (set, binding) order.
    w.u32(uint32_t(layouts.size()));
    for (const auto& layout : layouts) {
        w.u8(uint32_t(layout.size()));
        uint32_t buffers = 0;
        uint32_t samplers = 0;
        for (const merged_binding& m : layout) {
            const shader_pack_binding& b = m.binding;
            uint32_t bind_point = 0;
            // Uniform and storage buffers share one counter and samplers have their own: a uniform
            // buffer, a sampler and a storage buffer get 0, 0 and 1. Image types keep 0.
            if (b.type == 5 || b.type == 6)
                bind_point = buffers++;
            else if (b.type == 2)
                bind_point = samplers++;
            // Tested after counting, so 32 buffers and 16 samplers still pass. Array size and
            // first element must each fit the single byte they are written as.
            if (buffers > 32 || samplers > 16 || b.count > 255 || first_element[{ b.set, b.binding }] > 255) {
                error = "too many bindings in one layout";
                return false;
            }
            w.u8(b.set);
            w.u8(b.binding);
            w.u8(bind_point);
            w.u8(b.type);
            w.u16(string_index(b.name));
            w.u8(first_element[{ b.set, b.binding }]);
            w.u8(b.count);
            w.u8(m.stages);
        }
    }

    // One template per (layout, set) that has bindings.
    std::vector<std::array<uint32_t, 4>> layout_templates(layouts.size(), { 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF });
    // The templates go to a buffer of their own because their count comes first in the file and is
    // known only after the loop.
    ksv_writer templates;
    uint32_t template_count = 0;
    for (size_t l = 0; l < layouts.size(); ++l)
        for (uint32_t set = 0; set < set_count; ++set) {
            std::vector<const shader_pack_binding*> entries;
            for (const merged_binding& m : layouts[l])
                if (m.binding.set == set)
                    entries.push_back(&m.binding);
            if (entries.empty())
                continue;
            templates.u8(set);
            templates.u8(uint32_t(entries.size()));
            for (const shader_pack_binding* b : entries) {
                templates.u8(b->binding);
                templates.u8(b->type);
                // The zero bytes make an entry 4 bytes long for types 1 and 3, 5 for type 4 and 2
                // for the others.
                const int pad = (b->type == 1 || b->type == 3) ? 2 : b->type == 4 ? 3 : 0;
                for (int p = 0; p < pad; ++p)
                    templates.u8(0);
            }
            // A template's number is its position in the buffer, so it must go up exactly once for
            // each template written.
            layout_templates[l][set] = template_count++;
        }
    w.u16(template_count);
    w.bytes().insert(w.bytes().end(), templates.bytes().begin(), templates.bytes().end());

    // Lets the loop below go through the indices in order, whatever order the instances were given
    // in, and catches duplicates.
    std::map<uint32_t, size_t> by_index;
    for (size_t n = 0; n < module.instances.size(); ++n)
        if (!by_index.emplace(module.instances[n].index, n).second) {
            error = "instance " + std::to_string(module.instances[n].index) + " given twice";
            return false;
        }
    for (uint32_t i = 0; i < module.instance_count; ++i) {
        const auto found = by_index.find(i);
        // An index without an instance is written as a single 0 byte, which keeps the later
        // instances at their own positions.
        if (found == by_index.end()) {
            w.u8(0);
            continue;
        }
        const shader_pack_instance& instance = module.instances[found->second];
        w.u8(1);
        w.u32(instance_layout[found->second]);
        // All four slots are written even when the module uses fewer sets; the unused ones hold
        // 0xFFFF.
        for (uint32_t set = 0; set < 4; ++set)
            w.u16(layout_templates[instance_layout[found->second]][set]);
        // The attribute list, with its count, is present only when the module has a vertex stage,
        // so a compute instance goes straight on to its binaries.
        if (stage_flags & 1) {
            const auto& attributes = reflections[instance.spirv_indices.front()].attributes;
            w.u8(uint32_t(attributes.size()));
            for (const shader_pack_attribute& a : attributes) {
                w.u8(string_index(a.name));
                w.u8(a.location);
                w.u8(a.components);
                w.u8(0);
            }
        }
        // Each binary takes 5 bytes, its stage and its index; a compute binary adds its three
        // local sizes and takes 17.
        for (size_t k = 0; k < instance.spirv_indices.size(); ++k) {
            const uint32_t index = instance.spirv_indices[k];
            const shader_pack_reflection& r = reflections[index];
            w.u8(r.stage);
            w.u32(index);
            if (r.stage == 4)
                for (uint32_t size : r.local_size)
                    w.u32(size);
        }
    }
    out = std::move(w.bytes());
    return true;
}

// Entry names carry the SPIR-V index that the mapping stores, so the binaries must be in the same
// order for both writers.
bool shader_pack_write_archive(const shader_pack_module& module, const std::string& path, std::string& error)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) {
        error = "cannot create " + path;
        return false;
    }
    bool ok = true;
    // Stops at the first entry that fails, so error names that entry.
    for (size_t i = 0; i < module.spirv.size() && ok; ++i) {
        const std::string entry = module.name + "_" + std::to_string(i) + ".spv";
        zip_fileinfo info {};
        // A fixed date keeps the archive of equal binaries byte for byte equal between builds.
        info.tmz_date.tm_year = 2020;
        info.tmz_date.tm_mday = 1;
        ok = zipOpenNewFileInZip64(
                 zip, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0)
                == ZIP_OK
            && zipWriteInFileInZip(zip, module.spirv[i].data(), unsigned(module.spirv[i].size() * 4)) == ZIP_OK
            && zipCloseFileInZip(zip) == ZIP_OK;
        if (!ok)
            error = "cannot write " + entry + " into " + path;
    }
    // zipClose stands first in the condition so that it runs after a failed entry too and releases
    // the handle. The ok test then keeps the earlier message.
    if (zipClose(zip, nullptr) != ZIP_OK && ok) {
        error = "cannot finish " + path;
        ok = false;
    }
    return ok;
}
