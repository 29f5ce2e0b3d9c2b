#include "platform/process_args.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace {
bool has_blank(const char* s)
{
    for (; *s; ++s)
        if (std::isspace(static_cast<unsigned char>(*s)))
            return true;
    return false;
}

// An element as one token the parser reads back whole: quoted, each quote inside it doubled. "--key=value" is quoted
// whole, or after its '=' when the value begins with a quote (a quote right after a quoted key's '=' would open
// the value instead).
void append_quoted(std::string& text, std::string_view element)
{
    const size_t equals = element.find('=');
    const bool value_quoted = equals != std::string_view::npos && equals + 1 < element.size()
        && element[equals + 1] == '"'
        && element.substr(0, equals).find_first_of("\" \t\n\v\f\r") == std::string_view::npos;
    size_t from = 0;
    if (value_quoted) {
        from = equals + 1;
        text.append(element.substr(0, from));
    }
    text += '"';
    for (const char c : element.substr(from)) {
        text += c;
        if (c == '"')
            text += '"';
    }
    text += '"';
}
}

std::string platform_command_line_text(int argc, const char* const* argv)
{
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i])
            continue;
        if (!text.empty())
            text += ' ';
        // An element with blanks, or with quotes in its value, is quoted; the parser takes a quoted "--key=value" as
        // key and value. (A quote in a word without a value is read as it stands.)
        const char* equals = std::strchr(argv[i], '=');
        if (has_blank(argv[i]) || (equals && std::strchr(equals, '"')))
            append_quoted(text, argv[i]);
        else
            text += argv[i];
    }
    return text;
}

std::string platform_start_argument(int argc, const char* const* argv)
{
    std::string argument;
    for (int i = 1; i < argc; ++i) {
        // Options are never part of it.
        if (!argv[i] || argv[i][0] == '-')
            continue;
        if (!argument.empty())
            argument += ' ';
        argument += argv[i];
    }
    return argument;
}
