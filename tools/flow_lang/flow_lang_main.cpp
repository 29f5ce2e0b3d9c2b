// corvida-flow-lang: turns a UI script written against the English texts (app/Installer-f/tests/ui_flows) into
// the same script for another language, through that language's translation file as the program embeds it
// (tools/flow_lang/flow_lang.h says which texts change and how). scripts/ui_flow.sh runs it before a flow in another
// language.
//
//   corvida-flow-lang --lang=<code> [--file=<translation file> | --resources=<folder>] <script> <translated script>
//   corvida-flow-lang --index=<code>
//
// The translation file is the one embedded in this program, another file (--file), or the language's file in a
// folder of resources (--resources: a source tree's resources/, as an installer built from it embeds them). The
// first form writes the translated script and lists on the standard error stream what the translation file's
// reader reported and the script's texts the file does not know (they stay as written: product names, paths,
// widget names, texts still untranslated). The second prints the language's index in the language table (the
// value of its "_lang" preference). Exit status 0 on success; 1 with a message otherwise (an unknown code, a
// file that cannot be read or written).

#include "core/lang/translation_files.h"
#include "core/types/translate.h"
#include "tools/flow_lang/flow_lang.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

int32_t language_of(std::string_view code)
{
    for (int32_t i = 0; i < language_count; ++i)
        if (const language_entry* row = get_language_entry(i); row && code == row->code)
            return i;
    return -1;
}

int usage()
{
    std::fprintf(stderr,
        "usage: corvida-flow-lang --lang=<code> [--file=<translation file> | --resources=<folder>] <script> "
        "<translated script>\n"
        "       corvida-flow-lang --index=<code>\n");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string code;
    std::string file;
    std::string resources;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--index=")) {
            const int32_t index = language_of(arg.substr(8));
            if (index < 0) {
                std::fprintf(stderr, "corvida-flow-lang: no language has the code %s\n", argv[i] + 8);
                return 1;
            }
            std::printf("%d\n", index);
            return 0;
        }
        if (arg.starts_with("--lang="))
            code = arg.substr(7);
        else if (arg.starts_with("--file="))
            file = arg.substr(7);
        else if (arg.starts_with("--resources="))
            resources = arg.substr(12);
        else if (arg.starts_with("--"))
            return usage();
        else
            paths.emplace_back(arg);
    }
    if (code.empty() || paths.size() != 2)
        return usage();
    const int32_t index = language_of(code);
    if (index <= 0) {
        std::fprintf(stderr, "corvida-flow-lang: no translated language has the code %s\n", code.c_str());
        return 1;
    }
    const language_entry* row = get_language_entry(index);
    if (file.empty() && !resources.empty())
        file = resources + "/" + std::string(std::string_view(row->translation_file).substr(9)); // after "RESOURCE:"
    if (file.empty())
        file = row->translation_file;

    std::string report;
    const auto tables = read_translation_file(file, index, row->plural_rule, report);
    if (!report.empty())
        std::fprintf(stderr, "corvida-flow-lang: %s says:\n%s", file.c_str(), report.c_str());
    if (!tables)
        return 1;

    std::ifstream in(paths[0], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "corvida-flow-lang: cannot read %s\n", paths[0].c_str());
        return 1;
    }
    const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> unknown;
    const std::string translated = flow_translate_script(script, flow_text_translator(*tables), unknown);
    std::ofstream out(paths[1], std::ios::binary | std::ios::trunc);
    out << translated;
    out.close();
    if (!out) {
        std::fprintf(stderr, "corvida-flow-lang: cannot write %s\n", paths[1].c_str());
        return 1;
    }
    for (const std::string& text : unknown)
        std::fprintf(stderr, "corvida-flow-lang: kept as written (not in %s): %s\n", file.c_str(), text.c_str());
    return 0;
}
