#pragma once
// The KSV mapping file of a shader module and the descriptions read from it.
//
// Each shader module ships a mapping beside its KSA archive: the string table, the module's stages, its
// descriptor sets, the descriptor-set layouts and update templates its instances use, the vertex inputs, and for
// every variant of every instance the SPIR-V indices of its stages. Integers are little-endian and unaligned,
// strings are counted. Layout of the file, in order:
//
//   "KSV6" | u16 S, S x (u8 len, bytes) | u32 instances N | u32 variants V | u8 stage flags | u8 len, entry point
//   | u8 set count (<= 4), per set: u8 kind, u8 chunk count C, C x (u8 binding type, u8 element count)
//   | u32 layout count, per layout: u8 binding count B, B x binding record (9 bytes:
//     u8 set, binding, bind point, type; u16 name index; u8 first element, count, stage bits)
//   | u16 template count, per template: u8 set, u8 entry count E, E x (u8 binding, u8 type, type-dependent pad)
//   | N instance records (u8 present; when present: u32 layout, 4 x u16 template or 0xFFFF, the attribute block
//     when the vertex stage exists, V stage sets of one record per stage bit).
//
// gfx_shader_mapping_read checks the whole file against itself before anything uses it: every count against the
// bytes that remain, every index against the table it names, every value against its range. A damaged file gets
// one clear error text and no partly filled result is used; the reader never throws and never reads past the end.
// The shader module turns that error into its fatal alert. Pure function of its inputs; any thread.

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t k_gfx_max_descriptor_sets = 4;
inline constexpr uint32_t k_gfx_max_descriptor_set_buffer_metal_bind_point = 32;
inline constexpr uint32_t k_gfx_max_descriptor_set_sampler_metal_bind_point = 16;
// Buffers of both kinds promoted to dynamic buffers in one layout, at most.
inline constexpr uint32_t k_gfx_max_dynamic_buffers_per_layout = 32;
// The "no such set / index / stage" value of the 32-bit fields below.
inline constexpr uint32_t gfx_mapping_none = 0xFFFFFFFFu;
// The "no template for this set" value of an instance's template indices.
inline constexpr uint16_t gfx_mapping_no_template = 0xFFFFu;

// The binding types of the mapping. 7 and 8 never occur in a file; the reader promotes 5 and 6 to them.
enum class gfx_binding_type : uint32_t {
    combined_image_sampler = 1,
    sampler = 2,
    sampled_image = 3,
    storage_image = 4,
    uniform_buffer = 5,
    storage_buffer = 6,
    uniform_buffer_dynamic = 7,
    storage_buffer_dynamic = 8,
};

// Bytes one element of the type takes in a set's packed data; 0 for a value outside 1-8.
uint32_t gfx_binding_type_element_bytes(uint32_t type);

// Set kinds the layer acts on (the files also use 0, 2 and 4, which need nothing special).
enum class gfx_descriptor_set_kind : uint32_t {
    push = 1, // may be pushed with the draw when the device uses push descriptors
    immediate = 3, // rewritten by the command encoder from the bound resources before each draw
    no_dynamic = 5, // its buffers never become dynamic buffers
};

// Stage bits of a module and of a stage record.
inline constexpr uint8_t gfx_stage_vertex = 1;
inline constexpr uint8_t gfx_stage_fragment = 2;
inline constexpr uint8_t gfx_stage_compute = 4;

// 0 a drawing module, 1 a compute module.
enum class gfx_pipeline_type : uint32_t {
    graphics_pipeline = 0,
    compute_pipeline = 1,
};

// The vertex-layout word: four bits of component count per attribute; "a_vertex" bits 0-3, "a_normal" 4-7,
// "a_color" 8-11, "a_texcoord0" 12-15, "a_texcoord1" 16-19. 0 means no vertex input.
using gfx_vertex_components = uint32_t;
// The bit position of a vertex attribute's field, or -1 for a name outside the five.
int gfx_vertex_attribute_shift(std::string_view name);

struct gfx_descriptor_chunk {
    uint32_t binding_type = 0;
    uint8_t element_count = 0;

    friend bool operator==(const gfx_descriptor_chunk&, const gfx_descriptor_chunk&) = default;
};

// One descriptor set: its kind and its descriptor elements in order, as runs of one binding type.
struct gfx_descriptor_set_desc {
    uint32_t kind = 0;
    std::vector<gfx_descriptor_chunk> chunks;
};

// One binding of a layout.
struct gfx_binding_desc {
    std::string name;
    gfx_binding_type type = gfx_binding_type::combined_image_sampler;
    uint32_t set = 0;
    uint32_t binding = 0;
    uint32_t metal_bind_point = 0;
    uint32_t count = 0; // array size
    uint32_t first_element = 0; // the set's descriptor elements before this binding
    uint32_t data_offset = 0; // byte offset of the binding's data in the set's packed data
    uint32_t dynamic_index = gfx_mapping_none; // position among the set's dynamic buffers
    uint8_t stages = 0;
};

// One descriptor-set layout; the device turns it into a gfx_descriptor_set_layout.
struct gfx_descriptor_layout_desc {
    uint32_t dynamic_buffer_count[k_gfx_max_descriptor_sets] = {};
    uint32_t element_count[k_gfx_max_descriptor_sets] = {}; // largest first element + count of the set's bindings
    std::vector<gfx_binding_desc> bindings; // sorted by (set, binding)
};

struct gfx_update_template_entry {
    uint32_t binding = 0;
    uint32_t binding_type = 0;
};

// One update template: the layout's bindings of one set that the entries name.
struct gfx_update_template_desc {
    uint8_t valid = 1;
    uint32_t set = 0;
    boost::container::small_vector<gfx_update_template_entry, 8> entries;
};

// One variant of an instance. A drawing module fills vertex_index and fragment_index, a compute module
// shader_index and the local sizes; the others stay gfx_mapping_none / 0.
struct gfx_shader_stage_set {
    uint32_t vertex_index = gfx_mapping_none;
    uint32_t fragment_index = gfx_mapping_none;
    uint32_t shader_index = gfx_mapping_none;
    uint32_t local_size_x = 0;
    uint32_t local_size_y = 0;
    uint32_t local_size_z = 0;
    gfx_vertex_components vertex_components = 0;
};

// One instance index as the file gives it; the module resolves the layout and template indices to device objects.
struct gfx_shader_mapping_instance {
    uint32_t index = 0;
    bool present = false;
    uint32_t layout_index = gfx_mapping_none;
    uint16_t template_index[k_gfx_max_descriptor_sets]
        = { gfx_mapping_no_template, gfx_mapping_no_template, gfx_mapping_no_template, gfx_mapping_no_template };
    boost::container::small_vector<gfx_shader_stage_set, 8> stage_sets; // one per variant
};

// A switch of the module description: while bit k of the variant is set, the attributes option k names don't
// count towards the vertex layout.
struct gfx_attribute_option {
    std::string name;
    boost::container::small_vector<std::string, 8> attributes;
};

// What the reading needs of the module description and the device.
struct gfx_shader_mapping_context {
    std::span<const std::string> ignored_attributes {};
    std::span<const gfx_attribute_option> attribute_options {};
    bool push_descriptors = false; // the device pushes the push set's data with the draw
    uint32_t max_dynamic_uniform_buffers = 0; // per layout
    uint32_t max_dynamic_storage_buffers = 0; // per layout
};

// Everything a mapping file holds, checked.
struct gfx_shader_mapping {
    std::vector<std::string> strings;
    uint32_t instance_count = 0;
    uint32_t variant_count = 0;
    uint8_t stage_flags = 0;
    gfx_pipeline_type pipeline_type = gfx_pipeline_type::graphics_pipeline;
    std::string entry_point;
    uint64_t num_descriptor_sets = 0;
    gfx_descriptor_set_desc sets[k_gfx_max_descriptor_sets];
    uint32_t push_set_index = gfx_mapping_none;
    uint32_t immediate_set_index = gfx_mapping_none;
    std::vector<gfx_descriptor_layout_desc> layouts;
    std::vector<gfx_update_template_desc> templates;
    std::vector<gfx_shader_mapping_instance> instances; // one per instance index, index 0 first
};

// The magic the file begins with.
inline constexpr char gfx_shader_mapping_magic[4] = { 'K', 'S', 'V', '6' };

// Reads a whole mapping file, magic included. true with out filled; false with error set to one line naming what
// is wrong and where (byte offset), out then unspecified. Bytes after the last instance record are an error too:
// a file that parses short of its end is not the file it claims to be.
[[nodiscard]] bool gfx_shader_mapping_read(std::span<const uint8_t> data, const gfx_shader_mapping_context& context,
    gfx_shader_mapping& out, std::string& error);
