#pragma once
// How often a text holds a part, for tests that read what a program wrote.

#include <cstddef>
#include <string_view>

// The places `text` holds `part` at, overlapping ones included; 0 for an empty part.
inline size_t count_of(std::string_view text, std::string_view part)
{
    if (part.empty())
        return 0;
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
