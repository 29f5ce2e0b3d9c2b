/*
 * Holds the key names and text matchers of the test commands, with the lookups over them. A key
 * name is found by binary search in a table sorted once on first use. A text is picked by running
 * the matchers in array order over all candidates, so that order is the ranking. The matchers
 * share one signature, and each ignores the arguments it has no use for.
 */
#include "core/types/cli_tables.h"

#include "core/types/str_utils.h"

#include <algorithm>
#include <array>

namespace {

bool match_equal(std::string_view candidate, std::string_view wanted, std::string_view) { return candidate == wanted; }

bool match_equal_nocase(std::string_view candidate, std::string_view wanted, std::string_view)
{
    // Of two texts of equal length, one can contain the other only by being equal to it, so the
    // search doubles as a comparison.
    return candidate.size() == wanted.size() && str_contains_nocase(candidate, wanted);
}

bool match_prefix(std::string_view candidate, std::string_view wanted, std::string_view)
{
    return candidate.starts_with(wanted);
}

bool match_prefix_lowercase(std::string_view candidate, std::string_view, std::string_view wanted_lower)
{
    // Only the candidate is lowered here; the wanted text arrives already lowered, so that it is
    // converted once per pick and not once per candidate.
    return to_lowercase(candidate).starts_with(wanted_lower);
}

bool match_contains(std::string_view candidate, std::string_view wanted, std::string_view)
{
    return candidate.find(wanted) != std::string_view::npos;
}

bool match_contains_nocase(std::string_view candidate, std::string_view wanted, std::string_view)
{
    return str_contains_nocase(candidate, wanted);
}

constexpr std::array<cli_text_matcher, 6> text_matchers
    = { match_equal, match_equal_nocase, match_prefix, match_prefix_lowercase, match_contains, match_contains_nocase };

} // namespace

const std::vector<cli_key_name>& cli_key_names()
{
    static const std::vector<cli_key_name> names = [] {
        std::vector<cli_key_name> v = {
            { "enter", 13, 0 },
            { "return", 13, 0 },
            { "tab", 9, 0 },
            { "escape", 27, 0 },
            { "backspace", 8, 0 },
            { "left", 28, 0 },
            { "right", 29, 0 },
            { "up", 30, 0 },
            { "down", 31, 0 },
            { "select_all", 'A', cvpm_ControlFlag },
            { "copy", 'C', cvpm_ControlFlag },
            { "cut", 'X', cvpm_ControlFlag },
            { "paste", 'V', cvpm_ControlFlag },
        };
        // cli_find_key_name searches by halves and needs this order; with the sort here, entries
        // may be added above in any place.
        std::sort(v.begin(), v.end(), [](const cli_key_name& a, const cli_key_name& b) { return a.name < b.name; });
        return v;
    }();
    return names;
}

// The pointer refers to the static table, so it stays valid and must not be freed.
const cli_key_name* cli_find_key_name(std::string_view name)
{
    const std::vector<cli_key_name>& names = cli_key_names();
    auto it = std::lower_bound(
        names.begin(), names.end(), name, [](const cli_key_name& entry, std::string_view n) { return entry.name < n; });
    // lower_bound gives the first name not less than the wanted one: "esc" lands on "escape",
    // which the equality test turns into null.
    return it != names.end() && it->name == name ? &*it : nullptr;
}

std::span<const cli_text_matcher> cli_text_matchers() { return text_matchers; }

int cli_pick_text_match(std::span<const std::string_view> candidates, std::string_view wanted)
{
    const std::string wanted_lower = to_lowercase(wanted);
    // The matchers form the outer loop so that strictness beats position: for "Open" among "Open
    // file" and "Open", the result is 1, although a prefix match exists at 0. An empty wanted text
    // picks an empty candidate if there is one, otherwise index 0, as every text begins with it.
    for (cli_text_matcher matcher : text_matchers) {
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (matcher(candidates[i], wanted, wanted_lower))
                return static_cast<int>(i);
        }
    }
    return -1;
}
