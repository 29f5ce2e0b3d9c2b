// corvida-mkbuild: makes the build folders and server lists that corvida-standin serves, from folder trees.

#include "tools/standin_args.h"
#include "tools/standin_build.h"

#include <cstdio>

namespace {

constexpr const char* usage
    = R"(Usage: corvida-mkbuild --root=DIR --build=NUMBER:TREE [--build=NUMBER:TREE ...] [options]

Makes ROOT/build_NUMBER for every build (oldest first), each with the files of its TREE packed as the rules
say and the manifest directory.txt.zip listing the history of every file up to that build. Also writes
ROOT/server_list_12.txt (naming the last build) and ROOT/server_list_12_NUMBER.txt for each build.
Existing ROOT/build_NUMBER folders are replaced.

  --pack=PREFIX:KIND    files whose path starts with PREFIX are stored as KIND; the first match wins;
                        repeatable
  --default_pack=KIND   the other files (default: file)
                        KIND: raw (as it is), file (zipped alone), folder (zipped with its folder)
  --disk=N              add a "DISK N" line (DVD layouts)
  --mirrors=N           mirror entries in the server lists (default 2)
  --no_server_list      write no server list
  --help                this text
)";

// Matches the whole word and its case. For an unknown word it returns false and leaves out as it
// was.
bool parse_packing(const std::string& text, standin_packing& out)
{
    if (text == "raw")
        out = standin_packing::raw;
    else if (text == "file")
        out = standin_packing::zip_file;
    else if (text == "folder")
        out = standin_packing::zip_folder;
    else
        return false;
    return true;
}

// Returns 2 for a command line mistake, so callers can tell it from the 1 that main returns when
// making the builds fails.
int fail(const std::string& text)
{
    std::fprintf(stderr, "corvida-mkbuild: %s\n", text.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    standin_args args(argc, argv);
    if (args.has("help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    std::vector<std::string> problems
        = args.errors({ "root", "build", "pack", "default_pack", "disk", "mirrors", "no_server_list", "help" });
    // Only the first problem is printed, even when several options are wrong.
    if (!problems.empty())
        return fail(problems.front());

    standin_build_options options;
    auto root = args.last("root");
    if (!root || root->empty())
        return fail("--root is required");
    options.root = *root;
    for (const std::string& spec : args.all("build")) {
        // Splits at the first colon, so the tree path may hold colons of its own: "3:C:/tree"
        // gives build 3 and the tree "C:/tree".
        size_t colon = spec.find(':');
        auto number
            = colon == std::string::npos ? std::nullopt : standin_parse_integer(spec.substr(0, colon), 1, INT32_MAX);
        // The test of number comes first because colon means nothing when none was found. "3:" is
        // refused as well, since no tree follows the colon.
        if (!number || colon + 1 >= spec.size())
            return fail("--build needs NUMBER:TREE, not " + spec);
        options.builds.push_back({ static_cast<int32_t>(*number), spec.substr(colon + 1) });
    }
    if (options.builds.empty())
        return fail("at least one --build is required");
    for (const std::string& rule : args.all("pack")) {
        // Splits at the last colon, the reverse of --build: here the free text comes first and
        // KIND never holds a colon. "a:b:raw" gives the prefix "a:b", and ":raw" passes with an
        // empty prefix.
        size_t colon = rule.rfind(':');
        standin_pack_rule r;
        if (colon == std::string::npos || !parse_packing(rule.substr(colon + 1), r.packing))
            return fail("--pack needs PREFIX:raw, PREFIX:file or PREFIX:folder, not " + rule);
        r.prefix = rule.substr(0, colon);
        // Rules keep their command line order, which matters because the first match wins.
        options.rules.push_back(r);
    }
    // A valid kind is written straight into the options; without the option their own default
    // stands.
    if (auto kind = args.last("default_pack"); kind && !parse_packing(*kind, options.default_packing))
        return fail("--default_pack needs raw, file or folder");
    if (auto disk = args.last("disk")) {
        auto n = standin_parse_integer(*disk, 0, 99);
        if (!n)
            return fail("--disk needs a number from 0 to 99");
        options.disk = static_cast<int32_t>(*n);
    }
    // Keep this value equal to the default named in the usage text.
    long long mirrors = 2;
    if (auto text = args.last("mirrors")) {
        auto n = standin_parse_integer(*text, 0, 100);
        if (!n)
            return fail("--mirrors needs a number from 0 to 100");
        mirrors = *n;
    }

    standin_build_result result;
    err_code_t e = standin_make_builds(options, &result);
    // The server lists need the result of the builds, so a failed build skips them. Reusing e lets
    // the one check below cover both steps.
    if (e.ok() && !args.has("no_server_list"))
        e = standin_write_server_lists(options, result, static_cast<int>(mirrors));
    if (e.failed()) {
        std::fprintf(stderr, "corvida-mkbuild: %s\n", e.message.c_str());
        return 1;
    }
    // folders and records run in parallel: entry i of both belongs to the same build.
    for (size_t i = 0; i < result.folders.size(); ++i)
        std::printf("%s: %zu manifest records\n", result.folders[i].c_str(), result.records[i].size());
    return 0;
}
