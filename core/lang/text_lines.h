#pragma once
// Line walking shared by the readers of the language files (translation files, language lists): a line ends at
// CR, LF or NUL, and empty lines between are skipped.

#include <string_view>

inline bool lang_is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool lang_is_line_end(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// The line at p (without its line end); p moves past it and every line end after it.
inline std::string_view lang_take_line(const char*& p, const char* end)
{
    const char* line_end = p;
    while (line_end < end && !lang_is_line_end(*line_end))
        ++line_end;
    std::string_view line(p, static_cast<size_t>(line_end - p));
    p = line_end;
    while (p < end && lang_is_line_end(*p))
        ++p;
    return line;
}
