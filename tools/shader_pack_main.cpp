// corvida-shaderpack: packs one shader module at build time.
//
//   corvida-shaderpack --name <module> --out <folder> [--instances <N>] [--variants <V>]
//       [--instance <index>:<spv index>,<spv index>,...]... <file_0.spv> <file_1.spv> ...
//
// The binaries become <module>_<i>.spv in <folder>/<MODULE>.KSA, in the order given; the mapping goes to
// <folder>/<MODULE>_MAPPING.KSV. Without --instance, each run of binaries that covers the module's stages once
// is one instance, numbered from 0. Exit status 0 on success, 1 with a message on standard error otherwise.

#include "tools/shader_pack.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Takes the file as little-endian words on any host and refuses a size that is not a multiple of
// four. An empty file succeeds with no words; the reflection rejects it later.
bool read_words(const std::string& path, std::vector<uint32_t>& words)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() % 4 != 0)
        return false;
    words.resize(bytes.size() / 4);
    // The inner cast to uint8_t prevents sign extension, which would set the upper bits for bytes
    // from 0x80 on. The bytes 03 02 23 07 give 0x07230203.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = uint32_t(uint8_t(bytes[4 * i])) | uint32_t(uint8_t(bytes[4 * i + 1])) << 8
            | uint32_t(uint8_t(bytes[4 * i + 2])) << 16 | uint32_t(uint8_t(bytes[4 * i + 3])) << 24;
    return true;
}

// Nine digits are at most 999999999, which fits 32 bits, so the conversion can neither overflow
// nor throw. Signs, spaces and empty text are refused.
bool parse_number(const std::string& text, uint32_t& out)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    out = uint32_t(std::stoul(text));
    return true;
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "corvida-shaderpack: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    shader_pack_module module;
    std::string out_folder;
    bool instances_given = false;
    bool instance_count_given = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option at the end of the line without its value matches none of the branches that
        // need one and is reported as unknown.
        const bool has_value = i + 1 < argc;
        if (arg == "--name" && has_value) {
            module.name = argv[++i];
        } else if (arg == "--out" && has_value) {
            out_folder = argv[++i];
        } else if (arg == "--instances" && has_value) {
            if (!parse_number(argv[++i], module.instance_count))
                return fail("bad --instances");
            instance_count_given = true;
        } else if (arg == "--variants" && has_value) {
            if (!parse_number(argv[++i], module.variant_count) || module.variant_count == 0)
                return fail("bad --variants");
        } else if (arg == "--instance" && has_value) {
            const std::string spec = argv[++i];
            const size_t colon = spec.find(':');
            shader_pack_instance instance;
            if (colon == std::string::npos || !parse_number(spec.substr(0, colon), instance.index))
                return fail("bad --instance " + spec);
            size_t at = colon + 1;
            // "2:4,5" gives index 2 with the binaries 4 and 5. The bound includes spec.size() so
            // that the empty piece after "2:" or "2:4," is still parsed and refused; after the
            // last piece, at is one past the size and the loop ends.
            while (at <= spec.size()) {
                const size_t comma = std::min(spec.find(',', at), spec.size());
                uint32_t index = 0;
                if (!parse_number(spec.substr(at, comma - at), index))
                    return fail("bad --instance " + spec);
                instance.spirv_indices.push_back(index);
                at = comma + 1;
            }
            module.instances.push_back(instance);
            instances_given = true;
        } else if (arg.rfind("--", 0) == 0) {
            return fail("unknown option " + arg);
        } else {
            files.push_back(arg);
        }
    }
    if (module.name.empty() || out_folder.empty() || files.empty())
        return fail("usage: --name <module> --out <folder> [options] <spv files>");
    // The name becomes part of the archive entries and, in upper case, of the output file names,
    // so path separators must not get in.
    for (char c : module.name)
        if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_')
            return fail("module names are lower case letters, digits and '_'");

    // The order on the command line sets the SPIR-V indices that --instance refers to.
    for (const std::string& file : files) {
        module.spirv.emplace_back();
        if (!read_words(file, module.spirv.back()))
            return fail("cannot read SPIR-V binary " + file);
    }
    if (!instances_given) {
        // Runs of binaries, one stage each, until a stage repeats.
        shader_pack_instance instance;
        uint8_t seen = 0;
        for (uint32_t i = 0; i < module.spirv.size(); ++i) {
            shader_pack_reflection r;
            std::string error;
            if (!shader_pack_reflect(module.spirv[i], r, error))
                return fail(files[i] + ": " + error);
            // With vertex, fragment, vertex, fragment, the third binary closes instance 0 as {0,
            // 1} and starts instance 1. Each run is a single variant, so with --variants above 1
            // the instances must be given explicitly or the mapping writer refuses them.
            if (seen & r.stage) {
                module.instances.push_back(instance);
                // The finished instance is already in the list, so the list's size is the next
                // index.
                instance = shader_pack_instance { uint32_t(module.instances.size()), {} };
                seen = 0;
            }
            seen |= r.stage;
            instance.spirv_indices.push_back(i);
        }
        // No repeated stage closes the last run, so it is added here. It is never empty, because
        // at least one file is required.
        module.instances.push_back(instance);
    }
    // The highest index plus one: instances 0 and 3 give a count of 4, and the mapping marks 1 and
    // 2 as empty.
    if (!instance_count_given)
        for (const shader_pack_instance& instance : module.instances)
            module.instance_count = std::max(module.instance_count, instance.index + 1);

    std::string upper = module.name;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    std::vector<uint8_t> mapping;
    std::string error;
    // Done before any output is opened, so binaries that don't fit together leave existing files
    // untouched.
    if (!shader_pack_write_mapping(module, mapping, error))
        return fail(error);
    const std::string mapping_path = out_folder + "/" + upper + "_MAPPING.KSV";
    {
        std::ofstream out(mapping_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(mapping.data()), std::streamsize(mapping.size()));
        // A failed open or write leaves the stream in an error state that flush keeps, so this one
        // test covers all three steps.
        if (!out.flush())
            return fail("cannot write " + mapping_path);
    }
    const std::string archive_path = out_folder + "/" + upper + ".KSA";
    // The result is ignored because there may be no earlier archive to remove.
    std::remove(archive_path.c_str());
    if (!shader_pack_write_archive(module, archive_path, error))
        return fail(error);
    return 0;
}
