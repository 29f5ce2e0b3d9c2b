#include "core/http/argument_passwords.h"

#include "core/http/http_settings.h"

#include <cstring>
#include <string_view>

void UTL_http_hide_argument_passwords(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        char* argument = argv[i];
        // Only an option has a value: the option parser (core/types/command_line_options.h) reads an argument
        // without '=' as a name alone, so a value given as the next argument ("--proxy" "URL") is never read as one.
        if (!argument || argument[0] != '-')
            continue;
        const std::string_view text(argument);
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = text.substr(0, equals);
        const std::string_view value = text.substr(equals + 1);
        // The reading that hands the client library its user name and password, not the log's word by word one:
        // a password holding a blank is one argument here, and it is the whole of it that the program sends.
        const auto kind
            = UTL_http_option_names_proxy(name) ? UTL_http_address_kind::proxy : UTL_http_address_kind::service;
        size_t begin = 0;
        size_t end = 0;
        if (!UTL_http_find_userinfo(value, kind, begin, end))
            continue;
        // The password follows the user information's first ':'; without one there is only a user name.
        const size_t colon = value.substr(begin, end - begin).find(':');
        if (colon == std::string_view::npos)
            continue;
        // '*' rather than blanks: tools that show the arguments joined by blanks (ps) would show a blanked password
        // as words of their own, and a line copied from there would no longer give the option in one piece.
        char* password = argument + equals + 1 + begin + colon + 1;
        std::memset(password, '*', end - (begin + colon + 1));
    }
}
