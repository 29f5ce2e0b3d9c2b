#pragma once
// Tests of what the programs we start write (platform/helper_output.h): a fresh budget while a test floods it, and
// the notes of what it left out ("Opener output left out: N lines, M bytes ..."), read from a log or standard error.

#include "platform/helper_output.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

// The process's budget as at its start while it lives, and again at its end, so that a flood neither finds the
// budget spent by an earlier test nor leaves it spent for a later one. Only while no program writes to us.
class fresh_helper_output_budget {
public:
    fresh_helper_output_budget() { helper_output_process_budget().reset(); }
    ~fresh_helper_output_budget() { helper_output_process_budget().reset(); }
    fresh_helper_output_budget(const fresh_helper_output_budget&) = delete;
    fresh_helper_output_budget& operator=(const fresh_helper_output_budget&) = delete;
};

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
