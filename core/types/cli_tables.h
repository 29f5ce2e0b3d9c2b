#pragma once
// The two constant tables of the test-automation commands: the key names that the special-key command turns
// into a key code with modifier flags, and the text matchers that the click-by-text commands try in order,
// from the strictest comparison to the loosest. Both are built on first use and never change afterwards;
// any thread may read them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The Control modifier of a key event, bit 2 of the key flags; the shell's key bindings (core/ui) use this one too.
inline constexpr int32_t cvpm_ControlFlag = 4;

struct cli_key_name {
    std::string name;
    int32_t key; // a character code: the arrows are 28 to 31 (left, right, up, down)
    int32_t flags; // modifier flags, such as cvpm_ControlFlag
};

// Sorted by name in ascending byte order.
const std::vector<cli_key_name>& cli_key_names();

// The entry named exactly name, or null.
const cli_key_name* cli_find_key_name(std::string_view name);

// candidate: a text shown on screen; wanted: the text a command looks for; wanted_lower: to_lowercase(wanted).
using cli_text_matcher = bool (*)(std::string_view candidate, std::string_view wanted, std::string_view wanted_lower);

// The six matchers, strictest first: equal; equal ignoring case; begins with; begins with after lower-casing
// both; contains; contains ignoring case. Case-insensitive matchers other than the fourth are ASCII only.
std::span<const cli_text_matcher> cli_text_matchers();

// The candidate the click-by-text commands pick: the first candidate that the strictest accepting matcher
// accepts, so an exact match anywhere wins over a looser one. -1 when no matcher accepts any candidate.
int cli_pick_text_match(std::span<const std::string_view> candidates, std::string_view wanted);
