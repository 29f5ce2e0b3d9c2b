#include "platform/process_args.h"

#include <cctype>
#include <cstring>

namespace {
bool has_blank(const char* s)
{
    for (; *s; ++s)
        if (std::isspace(static_cast<unsigned char>(*s)))
            return true;
    return false;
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
        // An element with blanks is quoted whole; the parser takes a quoted "--key=value" as key and value.
        if (has_blank(argv[i]) && !std::strchr(argv[i], '"')) {
            text += '"';
            text += argv[i];
            text += '"';
        } else {
            text += argv[i];
        }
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
