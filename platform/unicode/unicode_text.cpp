#include "platform/unicode/unicode_text.h"

#include <glib.h>

std::u32string unicode_code_points(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        // GLib takes a NUL byte inside the length for the end of the text; here it is the character U+0000.
        if (*p == '\0') {
            out += U'\0';
            ++p;
            continue;
        }
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out += U'\uFFFD';
            ++p;
            continue;
        }
        out += static_cast<char32_t>(c);
        p += g_unichar_to_utf8(c, nullptr);
    }
    return out;
}

unicode_role unicode_role_of(char32_t code_point)
{
    switch (g_unichar_type(static_cast<gunichar>(code_point))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
        return unicode_role::mark;
    case G_UNICODE_CONTROL:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
        return unicode_role::line_control;
    case G_UNICODE_FORMAT:
    case G_UNICODE_SURROGATE: // never in well-formed text; shown as nothing
        return unicode_role::hidden;
    default:
        return unicode_role::shown;
    }
}
