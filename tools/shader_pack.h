#pragma once
// The build step that packs a shader module: the SPIR-V binaries glslc made go into the module's KSA archive
// (a zip of "<name>_<i>.spv" entries), and a KSV mapping file is written from what the binaries declare
// (their stages, descriptor bindings, vertex inputs and compute local sizes), so the mapping always agrees with
// the code it describes. Used by the corvida-shaderpack program at build time and by the tests that check the
// reader against real output.

#include <cstdint>
#include <string>
#include <vector>

// What one SPIR-V binary declares.
struct shader_pack_binding {
    std::string name;
    uint32_t set = 0;
    uint32_t binding = 0;
    uint32_t type = 0; // the mapping's binding type, 1-6
    uint32_t count = 1; // array size
};

struct shader_pack_attribute {
    std::string name;
    uint32_t location = 0;
    uint32_t components = 0;
};

struct shader_pack_reflection {
    uint8_t stage = 0; // 1 vertex, 2 fragment, 4 compute
    uint32_t local_size[3] = { 1, 1, 1 };
    std::vector<shader_pack_binding> bindings;
    std::vector<shader_pack_attribute> attributes; // vertex inputs, by location
};

// Reads the declarations of a SPIR-V binary. false with error set when the words are not valid SPIR-V or declare
// something the mapping cannot express.
[[nodiscard]] bool shader_pack_reflect(
    const std::vector<uint32_t>& words, shader_pack_reflection& out, std::string& error);

// One instance index of the module and the SPIR-V indices of its variants: variants x stages indices, variant 0
// first, each variant's stages in the order of the binaries.
struct shader_pack_instance {
    uint32_t index = 0;
    std::vector<uint32_t> spirv_indices;
};

struct shader_pack_module {
    std::string name; // lower case
    uint32_t instance_count = 0; // instance indices; those not listed are empty
    uint32_t variant_count = 1;
    std::vector<std::vector<uint32_t>> spirv; // the binaries, by SPIR-V index
    std::vector<shader_pack_instance> instances;
};

// The mapping file of the module. false with error set when the binaries don't fit together (stages that differ
// between instances, more than four sets, an index out of range).
[[nodiscard]] bool shader_pack_write_mapping(
    const shader_pack_module& module, std::vector<uint8_t>& out, std::string& error);

// The KSA archive of the module, written to path with fixed entry times so equal inputs give equal bytes.
[[nodiscard]] bool shader_pack_write_archive(
    const shader_pack_module& module, const std::string& path, std::string& error);
