#pragma once
// The role of a code point as GLib's character tables give it: the one mapping from Unicode's general categories to
// unicode_role, used by the build step that writes the program's table (unicode_table_main.cpp) and by the test that
// holds the table to GLib's answer for every code point. The program itself does not link GLib.

#include "platform/unicode/unicode_text.h"

#include <glib.h>

inline unicode_role unicode_glib_role(char32_t code_point)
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
