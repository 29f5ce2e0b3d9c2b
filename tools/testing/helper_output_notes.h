#pragma once
// The notes of what the budget of the programs' output left out (platform/helper_output.h), as a test reads them from
// a log or from standard error: "Opener output left out: N lines, M bytes ...".

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// The notes in a text, and the counts they name, summed.
struct left_out_notes {
    size_t notes = 0;
    size_t lines = 0;
    size_t bytes = 0;
};

inline left_out_notes read_left_out_notes(std::string_view text)
{
    constexpr std::string_view lead = "Opener output left out: ";
    left_out_notes sum;
    for (size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1)) {
        const std::string counts(text.substr(at + lead.size(), 64));
        size_t lines = 0;
        size_t bytes = 0;
        if (std::sscanf(counts.c_str(), "%zu lines, %zu bytes", &lines, &bytes) == 2) {
            ++sum.notes;
            sum.lines += lines;
            sum.bytes += bytes;
        }
    }
    return sum;
}
