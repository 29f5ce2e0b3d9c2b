// The KSV mapping reader: the mapping of the sample module that the build writes from its SPIR-V, the reader's
// rules on hand-made files (promotion, offsets, attribute switches, compute modules), a table of damaged files
// that must each get one clear error, and truncated and mutated copies of the real mapping fed to the fuzz entry.

#include "core/files/kmap.h"
#include "core/files/resources.h"
#include "core/files/zip_archive.h"
#include "core/gfx/gfx_shader_mapping.h"
#include "core/types/digest.h"
#include "corvida_shader_digests.h"
#include "tools/shader_pack.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>

// The definition is in shader_mapping_fuzz.cpp and must be linked into this test. Both sides need
// C linkage, or the linker would not match the names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Copies the embedded resource into a vector. A missing one is recorded with EXPECT, as ASSERT
// cannot be used in a function that returns a value, and gives an empty vector, so callers must
// check for empty before going on.
std::vector<uint8_t> mapping_resource(const char* name)
{
    uint32_t size = 0;
    const uint8_t* data = resource_load(name, size);
    EXPECT_NE(data, nullptr) << name;
    return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

// Writes mapping files field by field, the way the format table lists them.
struct ksv_builder {
    // Each builder starts with the magic, so one used only to assemble a fragment has four bytes
    // to drop before its bytes are appended elsewhere.
    std::vector<uint8_t> bytes = magic();

    static std::vector<uint8_t> magic()
    {
        std::vector<uint8_t> start(4);
        std::memcpy(start.data(), gfx_shader_mapping_magic, 4);
        return start;
    }

    ksv_builder& u8(uint32_t v)
    {
        bytes.push_back(uint8_t(v));
        return *this;
    }
    // Low byte first: u16(0x0102) writes 02 01, because u8 keeps only the low eight bits of what
    // it gets. u32 writes its low half before its high half in the same way.
    ksv_builder& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    ksv_builder& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    // One length byte, then the characters without a terminator. The length byte wraps above 255
    // while all characters are still written, so names must stay shorter than 256.
    ksv_builder& text(const std::string& s)
    {
        u8(uint32_t(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // A u16 count, then each text. Later fields name a string by its position here, counted from
    // 0.
    ksv_builder& strings(std::initializer_list<const char*> list)
    {
        u16(uint32_t(list.size()));
        for (const char* s : list)
            text(s);
        return *this;
    }
    // u8 set, binding, bind point, type; u16 name; u8 first element, count, stages.
    ksv_builder& binding(uint32_t set, uint32_t number, uint32_t bind_point, uint32_t type, uint32_t name,
        uint32_t first, uint32_t count)
    {
        // Nine bytes per binding. The stages byte is 3 for each binding built here, the compute
        // file's included.
        return u8(set).u8(number).u8(bind_point).u8(type).u16(name).u8(first).u8(count).u8(3);
    }
    // Four u16 slots are written whatever the number of sets; the compute file without any set has
    // them too.
    ksv_builder& no_templates() { return u16(0xFFFF).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF); }
};

bool read_mapping(const std::vector<uint8_t>& bytes, gfx_shader_mapping& out, std::string& error,
    const gfx_shader_mapping_context& context = {})
{
    return gfx_shader_mapping_read(std::span<const uint8_t>(bytes), context, out, error);
}

TEST(shader_mapping, sample_module_round_trips_through_the_build)
{
    const std::vector<uint8_t> bytes = mapping_resource("SAMPLE_MAPPING.KSV");
    ASSERT_FALSE(bytes.empty());

    // The generated digest table describes the embedded file.
    md5_context md5;
    md5_init(md5);
    md5_update(md5, bytes.data(), bytes.size());
    md5_final(md5);
    // The digest check reads row 0 of the table, so the test stops here if another module stands
    // there.
    ASSERT_EQ(std::string(corvida_shader_digests[0].module), "sample");
    EXPECT_EQ(0, std::memcmp(md5.digest, corvida_shader_digests[0].mapping_md5, 16));

    gfx_shader_mapping mapping;
    std::string error;
    gfx_shader_mapping_context context;
    // With room for eight dynamic uniform buffers the sample's one uniform buffer is promoted, so
    // transform is expected below as uniform_buffer_dynamic with index 0.
    context.max_dynamic_uniform_buffers = 8;
    ASSERT_TRUE(read_mapping(bytes, mapping, error, context)) << error;
    EXPECT_EQ(mapping.stage_flags, gfx_stage_vertex | gfx_stage_fragment);
    EXPECT_EQ(mapping.pipeline_type, gfx_pipeline_type::graphics_pipeline);
    EXPECT_EQ(mapping.entry_point, "main");
    EXPECT_EQ(mapping.num_descriptor_sets, 2u);
    ASSERT_EQ(mapping.instances.size(), 1u);
    const gfx_shader_mapping_instance& instance = mapping.instances[0];
    ASSERT_TRUE(instance.present);
    ASSERT_EQ(instance.stage_sets.size(), 1u);
    EXPECT_EQ(instance.stage_sets[0].vertex_index, 0u);
    EXPECT_EQ(instance.stage_sets[0].fragment_index, 1u);
    // a_vertex vec3, a_color vec4, a_texcoord0 vec2.
    EXPECT_EQ(instance.stage_sets[0].vertex_components, 0x2403u);

    ASSERT_LT(instance.layout_index, mapping.layouts.size());
    const gfx_descriptor_layout_desc& layout = mapping.layouts[instance.layout_index];
    ASSERT_EQ(layout.bindings.size(), 2u);
    EXPECT_EQ(layout.bindings[0].name, "transform");
    EXPECT_EQ(layout.bindings[0].set, 0u);
    EXPECT_EQ(layout.bindings[0].type, gfx_binding_type::uniform_buffer_dynamic);
    EXPECT_EQ(layout.bindings[0].dynamic_index, 0u);
    EXPECT_EQ(layout.bindings[0].stages, gfx_stage_vertex);
    EXPECT_EQ(layout.bindings[1].name, "u_texture");
    EXPECT_EQ(layout.bindings[1].set, 1u);
    EXPECT_EQ(layout.bindings[1].type, gfx_binding_type::combined_image_sampler);
    EXPECT_EQ(layout.bindings[1].stages, gfx_stage_fragment);
    for (uint32_t set = 0; set < 2; ++set) {
        // The marker for no template must be ruled out first, since it is no index into templates.
        // at() then rejects an index past the end, and the template found must belong to the same
        // set.
        ASSERT_NE(instance.template_index[set], gfx_mapping_no_template);
        EXPECT_EQ(mapping.templates.at(instance.template_index[set]).set, set);
    }

    // The archive holds the binaries the stage sets name, and they declare what the mapping says.
    kmap_class file;
    ASSERT_NE(file.open("RESOURCE:sample.ksa"), nullptr);
    err_code_t zip_error;
    auto archive = UTL_zip_archive::open(file, &zip_error);
    ASSERT_TRUE(archive) << zip_error.message;
    const uint8_t expected_stage[] = { gfx_stage_vertex, gfx_stage_fragment };
    for (uint32_t index : { instance.stage_sets[0].vertex_index, instance.stage_sets[0].fragment_index }) {
        std::vector<uint8_t> entry;
        ASSERT_TRUE(archive->read_file("sample_" + std::to_string(index) + ".spv", entry).ok());
        // words holds size / 4 elements while memcpy copies the full size, so a size that is no
        // multiple of 4 would write past the end.
        ASSERT_EQ(entry.size() % 4, 0u);
        std::vector<uint32_t> words(entry.size() / 4);
        std::memcpy(words.data(), entry.data(), entry.size());
        shader_pack_reflection reflection;
        ASSERT_TRUE(shader_pack_reflect(words, reflection, error)) << error;
        EXPECT_EQ(reflection.stage, expected_stage[index]);
    }
}

TEST(shader_mapping, reader_rules_on_hand_made_files)
{
    // Strings: 0 a_vertex, 1 a_color, 2 buf. One set of kind 0 whose chunks are (6,1),(4,12); a push set.
    auto drawing = [](uint32_t variants, std::vector<uint8_t> instance_tail) {
        ksv_builder b;
        b.strings({ "a_vertex", "a_color", "buf" }).u32(2).u32(variants).u8(3).text("main");
        b.u8(2).u8(0).u8(2).u8(6).u8(1).u8(4).u8(12).u8(1).u8(0);
        b.u32(1).u8(4);
        // Type 5 reads back as a uniform buffer and type 6 as a storage buffer. The first elements
        // are 0, 13 and 14 in set 0, and 2 in the push set.
        b.binding(0, 0, 0, 5, 2, 0, 1).binding(0, 1, 1, 5, 2, 13, 1).binding(0, 2, 2, 5, 2, 14, 1);
        b.binding(1, 0, 3, 6, 2, 2, 1);
        b.u16(0);
        b.u8(0); // instance 0 absent: one byte
        b.u8(1).u32(0).no_templates();
        // The tail completes instance 1: its attribute records, then one vertex and fragment pair
        // for each variant.
        b.bytes.insert(b.bytes.end(), instance_tail.begin(), instance_tail.end());
        return b.bytes;
    };
    ksv_builder attributes;
    // Two attribute records of a u16 name, a component count and a zero byte: a_vertex with 3,
    // a_color with 4. Each variant then gives stage 1 (vertex) and stage 2 (fragment), each
    // followed by its u32 binary index.
    attributes.u8(2).u8(0).u8(0).u8(3).u8(0).u8(1).u8(0).u8(4).u8(0);
    attributes.u8(1).u32(10).u8(2).u32(11); // variant 0
    attributes.u8(1).u32(12).u8(2).u32(13); // variant 1
    // Drops the magic that the builder put in front, as drawing has already written one.
    std::vector<uint8_t> tail(attributes.bytes.begin() + 4, attributes.bytes.end());

    // Variant 0 keeps a_color and variant 1 switches it off, so vertex_components goes from 0x403
    // to 0x3.
    const gfx_attribute_option options[] = { { "NO_COLOR", { "a_color" } } };
    gfx_shader_mapping_context context;
    context.attribute_options = options;
    context.max_dynamic_uniform_buffers = 2;
    context.max_dynamic_storage_buffers = 4;
    gfx_shader_mapping mapping;
    std::string error;
    ASSERT_TRUE(read_mapping(drawing(2, tail), mapping, error, context)) << error;

    ASSERT_EQ(mapping.instances.size(), 2u);
    EXPECT_FALSE(mapping.instances[0].present);
    EXPECT_TRUE(mapping.instances[0].stage_sets.empty());
    EXPECT_EQ(mapping.push_set_index, 1u);
    const auto& sets = mapping.instances[1].stage_sets;
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].vertex_components, 0x403u);
    EXPECT_EQ(sets[1].vertex_components, 0x3u);
    EXPECT_EQ(sets[1].vertex_index, 12u);
    EXPECT_EQ(sets[1].fragment_index, 13u);

    const gfx_descriptor_layout_desc& layout = mapping.layouts.at(0);
    ASSERT_EQ(layout.bindings.size(), 4u);
    // Three uniform buffers with a device limit of 2: promoted, promoted, left.
    EXPECT_EQ(layout.bindings[0].type, gfx_binding_type::uniform_buffer_dynamic);
    EXPECT_EQ(layout.bindings[1].type, gfx_binding_type::uniform_buffer_dynamic);
    EXPECT_EQ(layout.bindings[2].type, gfx_binding_type::uniform_buffer);
    EXPECT_EQ(layout.bindings[0].dynamic_index, 0u);
    EXPECT_EQ(layout.bindings[1].dynamic_index, 1u);
    EXPECT_EQ(layout.bindings[2].dynamic_index, gfx_mapping_none);
    // align8(32 x 1) + 8 x 12 for first element 13 behind chunks (6,1),(4,12).
    EXPECT_EQ(layout.bindings[1].data_offset, 128u);
    EXPECT_EQ(layout.dynamic_buffer_count[0], 2u);
    // The last binding of set 0 starts at element 14 and has 1 element, which gives 15.
    EXPECT_EQ(layout.element_count[0], 15u);
    // The push set's offset is 8 per element; with push descriptors its buffers stay plain.
    EXPECT_EQ(layout.bindings[3].data_offset, 16u);
    EXPECT_EQ(layout.bindings[3].type, gfx_binding_type::storage_buffer_dynamic);
    // The same file is read again into the same mapping, so the new result must replace the
    // earlier one. layout and sets refer to the earlier tables and are not used after this point.
    context.push_descriptors = true;
    ASSERT_TRUE(read_mapping(drawing(2, tail), mapping, error, context)) << error;
    EXPECT_EQ(mapping.layouts[0].bindings[3].type, gfx_binding_type::storage_buffer);

    // A compute module: no attribute block, components 0, local sizes read.
    ksv_builder compute;
    compute.strings({}).u32(1).u32(1).u8(4).text("main").u8(0).u32(1).u8(0).u16(0);
    // The stage record is stage 4 (compute), binary 7, then the local size 8 x 4 x 1.
    compute.u8(1).u32(0).no_templates().u8(4).u32(7).u32(8).u32(4).u32(1);
    ASSERT_TRUE(read_mapping(compute.bytes, mapping, error)) << error;
    EXPECT_EQ(mapping.pipeline_type, gfx_pipeline_type::compute_pipeline);
    const gfx_shader_stage_set& stage = mapping.instances[0].stage_sets.at(0);
    EXPECT_EQ(stage.shader_index, 7u);
    EXPECT_EQ(stage.local_size_x, 8u);
    EXPECT_EQ(stage.local_size_y, 4u);
    EXPECT_EQ(stage.local_size_z, 1u);
    EXPECT_EQ(stage.vertex_components, 0u);
}

TEST(shader_mapping, damaged_files_get_one_clear_error)
{
    // A valid compute module of one instance with one layout of one binding and one template, then damaged.
    auto make = [](auto&& damage) {
        ksv_builder b;
        b.strings({ "buf" }).u32(1).u32(1).u8(4).text("main");
        b.u8(1).u8(0).u8(1).u8(6).u8(1);
        b.u32(1).u8(1).binding(0, 0, 0, 6, 0, 0, 1);
        b.u16(1).u8(0).u8(1).u8(6).u8(0);
        b.u8(1).u32(0).u16(0).u16(0xFFFF).u16(0xFFFF).u16(0xFFFF).u8(4).u32(0).u32(1).u32(1).u32(1);
        damage(b.bytes);
        return b.bytes;
    };
    gfx_shader_mapping mapping;
    std::string error;
    // The untouched file must pass first; otherwise a refusal below could come from the file
    // itself and not from the damage.
    ASSERT_TRUE(read_mapping(make([](auto&) {}), mapping, error)) << error;

    // Offsets into the file above.
    constexpr size_t strings_at = 4, instances_at = 10, variants_at = 14, flags_at = 18, set_count_at = 24;
    // A binding takes 9 bytes, so 34 + 9 = 43 is the template count, and its 2 bytes plus 4 of
    // template lead to 49. Within the instance, the present byte, a u32 layout index and four u16
    // slots put the stage record at instance_at + 13.
    constexpr size_t layout_count_at = 29, binding_at = 34, template_count_at = 43, instance_at = 49;
    struct damage_case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* want;
    };
    // Several cases raise a count through one of its higher bytes: the instance count becomes
    // 0x7F000001, about 2.1 billion, and must be refused for lack of data.
    const damage_case cases[] = {
        { "wrong magic", [](auto& b) { b[3] = '5'; }, "not a KSV6" },
        { "string count beyond the data", [](auto& b) { b[strings_at] = 0xFF; }, "file ends inside" },
        { "instance count beyond the data", [](auto& b) { b[instances_at + 3] = 0x7F; }, "file ends inside" },
        { "variant count beyond the data", [](auto& b) { b[variants_at + 3] = 0x40; }, "file ends inside" },
        { "no known stage", [](auto& b) { b[flags_at] = 2; }, "Invalid shader stage!" },
        { "unknown stage bits", [](auto& b) { b[flags_at] = 0x84; }, "Invalid shader stage!" },
        { "five sets", [](auto& b) { b[set_count_at] = 5; }, "m_num_descriptor_sets <= k_gfx_max_descriptor_sets" },
        { "layout count beyond the data", [](auto& b) { b[layout_count_at + 2] = 0x10; }, "file ends inside" },
        { "binding of a set the module lacks", [](auto& b) { b[binding_at] = 3; }, "sets" },
        { "binding type 9", [](auto& b) { b[binding_at + 3] = 9; }, "Unknown binding type" },
        { "buffer bind point 32", [](auto& b) { b[binding_at + 2] = 32; }, "bind point 32" },
        { "name beyond the string table", [](auto& b) { b[binding_at + 4] = 1; }, "string table" },
        { "template of a missing set", [](auto& b) { b[template_count_at + 2] = 2; }, "template of set 2" },
        { "layout index beyond the layouts", [](auto& b) { b[instance_at + 1] = 1; }, "names layout 1" },
        { "template index beyond the templates", [](auto& b) { b[instance_at + 5] = 1; }, "names template 1" },
        { "stage record of no stage", [](auto& b) { b[instance_at + 13] = 8; }, "Invalid shader stage!" },
        { "cut inside the last record", [](auto& b) { b.pop_back(); }, "file ends inside" },
        { "bytes after the end", [](auto& b) { b.push_back(0); }, "after the last instance" },
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, text left from the previous case could satisfy the search.
        error.clear();
        EXPECT_FALSE(read_mapping(make(c.damage), mapping, error));
        EXPECT_NE(error.find(c.want), std::string::npos) << error;
    }

    // An attribute the layer does not know is an error, not an exception.
    ksv_builder unknown;
    // a_tangent is string 0 and the only attribute, with 3 components. The rest follows the layout
    // accepted above, so the name alone should cause the refusal.
    unknown.strings({ "a_tangent" }).u32(1).u32(1).u8(3).text("main").u8(0).u32(1).u8(0).u16(0);
    unknown.u8(1).u32(0).no_templates().u8(1).u8(0).u8(0).u8(3).u8(0).u8(1).u32(0).u8(2).u32(1);
    EXPECT_FALSE(read_mapping(unknown.bytes, mapping, error));
    EXPECT_NE(error.find("Unknown attribute name a_tangent"), std::string::npos) << error;
}

TEST(shader_mapping, fuzz_entry_survives_truncated_and_mutated_mappings)
{
    const std::vector<uint8_t> real = mapping_resource("SAMPLE_MAPPING.KSV");
    ASSERT_FALSE(real.empty());
    // Tries each prefix, from empty to the full file. The entry takes its device limits from the
    // last byte it is given, so each cut can change those too. A broken rule calls abort, which
    // ends the whole test program and not just this expectation.
    for (size_t length = 0; length <= real.size(); ++length)
        EXPECT_EQ(LLVMFuzzerTestOneInput(real.data(), length), 0);
    // The fixed seed repeats the same damage on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 engine(20261214);
    std::uniform_int_distribution<size_t> position(0, real.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> copy = real;
        const int edits = 1 + round % 4;
        for (int e = 0; e < edits; ++e)
            copy[position(engine)] = uint8_t(byte(engine));
        // Every fifth round is also cut, to between 0 and size - 1 bytes. This comes after the
        // edits, so some of them may be cut off again.
        if (round % 5 == 0)
            copy.resize(position(engine));
        EXPECT_EQ(LLVMFuzzerTestOneInput(copy.data(), copy.size()), 0);
    }
}

} // namespace

namespace {

// Reads whole 32-bit words in the host's byte order. A file that does not open gives an empty
// vector, and one to three spare bytes at the end are dropped.
std::vector<uint32_t> read_spirv(const char* path)
{
    std::vector<uint32_t> words;
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return words;
    uint32_t word = 0;
    while (std::fread(&word, 4, 1, file) == 1)
        words.push_back(word);
    std::fclose(file);
    return words;
}

TEST(shader_mapping, the_packing_tool_maps_a_compute_module_with_variants)
{
    const std::vector<uint32_t> compute = read_spirv(GFX_PACK_FIXTURE);
    ASSERT_FALSE(compute.empty());
    shader_pack_reflection reflection;
    std::string error;
    ASSERT_TRUE(shader_pack_reflect(compute, reflection, error)) << error;
    EXPECT_EQ(reflection.stage, gfx_stage_compute);
    EXPECT_EQ(reflection.local_size[0], 8u);
    EXPECT_EQ(reflection.local_size[1], 4u);
    EXPECT_EQ(reflection.local_size[2], 1u);

    // Four instance indices, two of them present, two variants each; the binaries are the same stage repeated.
    shader_pack_module module;
    module.name = "pack";
    module.instance_count = 4;
    module.variant_count = 2;
    module.spirv = { compute, compute, compute };
    // Each entry is an instance index and its binary indices into spirv, one per variant as
    // compute has a single stage. Instance 3 uses binary 2 for variant 0 and binary 0 for variant
    // 1; indices 0 and 2 are not listed and must read back as absent.
    module.instances = { { 1, { 0, 1 } }, { 3, { 2, 0 } } };
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(shader_pack_write_mapping(module, bytes, error)) << error;

    gfx_shader_mapping mapping;
    gfx_shader_mapping_context context;
    // One dynamic storage buffer is allowed, enough to promote weights to storage_buffer_dynamic.
    context.max_dynamic_storage_buffers = 1;
    ASSERT_TRUE(read_mapping(bytes, mapping, error, context)) << error;
    EXPECT_EQ(mapping.pipeline_type, gfx_pipeline_type::compute_pipeline);
    ASSERT_EQ(mapping.instances.size(), 4u);
    EXPECT_FALSE(mapping.instances[0].present);
    EXPECT_FALSE(mapping.instances[2].present);
    ASSERT_TRUE(mapping.instances[3].present);
    ASSERT_EQ(mapping.instances[3].stage_sets.size(), 2u);
    EXPECT_EQ(mapping.instances[3].stage_sets[0].shader_index, 2u);
    EXPECT_EQ(mapping.instances[3].stage_sets[1].shader_index, 0u);
    EXPECT_EQ(mapping.instances[3].stage_sets[1].local_size_x, 8u);
    EXPECT_EQ(mapping.instances[3].stage_sets[1].vertex_components, 0u);
    // Both present instances share one layout of the three bindings, in binding order.
    EXPECT_EQ(mapping.layouts.size(), 1u);
    const std::vector<gfx_binding_desc>& bindings = mapping.layouts.at(0).bindings;
    ASSERT_EQ(bindings.size(), 3u);
    EXPECT_EQ(bindings[0].type, gfx_binding_type::storage_image);
    EXPECT_EQ(bindings[1].type, gfx_binding_type::combined_image_sampler);
    EXPECT_EQ(bindings[2].type, gfx_binding_type::storage_buffer_dynamic);
    EXPECT_EQ(bindings[2].name, "weights");
    EXPECT_EQ(bindings[2].first_element, 2u);
    // Elements 0 and 1 are 8 bytes each.
    EXPECT_EQ(bindings[2].data_offset, 16u);

    // An instance names variants x stages binaries; one too many is refused.
    module.instances = { { 0, { 0, 1 } } };
    // One variant of one stage allows 1 binary, but the instance lists 2.
    module.variant_count = 1;
    EXPECT_FALSE(shader_pack_write_mapping(module, bytes, error));
}

} // namespace
