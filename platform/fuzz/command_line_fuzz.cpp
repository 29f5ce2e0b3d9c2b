// The command line from any arguments (NUL-separated in the input): the text they are joined into always parses,
// and when every argument is a plain option ("--key" or "--key=value", the key without blanks, quotes or '=', the
// value anything, quotes and blanks included) the parser gives back exactly those options, a later value of a key
// winning.
#include "core/types/command_line_options.h"
#include "platform/process_args.h"
#include "tools/testing/fuzz_target.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool plain_option(const std::string& argument, std::string& key, std::string& value)
{
    const size_t equals = argument.find('=');
    key = argument.substr(0, equals);
    value = equals == std::string::npos ? std::string() : argument.substr(equals + 1);
    if (key.empty())
        return false;
    for (const char c : key)
        if (c == '"' || std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

CORVIDA_FUZZ_TARGET(command_line)
{
    std::vector<std::string> arguments { "corvida" };
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    arguments.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());

    const std::string text = platform_command_line_text(static_cast<int>(argv.size()), argv.data());
    command_line_options options;
    options.parse_only(text);

    command_line_options::option_map expected;
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string key;
        std::string value;
        if (arguments[i].empty())
            continue; // an empty argument joins as nothing
        if (!plain_option(arguments[i], key, value))
            return 0;
        expected[key] = value;
    }
    command_line_options::option_map parsed;
    options.get_all(parsed);
    if (parsed != expected)
        std::abort();
    return 0;
}
