/*
 * Pins the tables that turn text into input: key names with their codes and flags, and the text
 * matchers with the pick that uses them. The pick asks the matchers from strictest to loosest and
 * returns the index of the candidate found, or -1. Lower-casing goes through to_lowercase(), so
 * results can depend on the case language.
 */
#include "core/types/cli_tables.h"
#include "core/types/encoding.h"
#include "core/types/str_utils.h"

#include <algorithm>
#include <gtest/gtest.h>

TEST(cli_tables, key_names_sorted_and_found)
{
    const std::vector<cli_key_name>& names = cli_key_names();
    ASSERT_EQ(names.size(), 13u);
    EXPECT_TRUE(std::is_sorted(
        names.begin(), names.end(), [](const cli_key_name& a, const cli_key_name& b) { return a.name < b.name; }));
    const char* order[] = { "backspace", "copy", "cut", "down", "enter", "escape", "left", "paste", "return", "right",
        "select_all", "tab", "up" };
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i].name, order[i]);

    struct key_case {
        const char* name;
        int32_t key, flags;
    };
    // Two names may share a key, as enter and return do; select_all and paste are a letter plus
    // the control flag.
    const key_case cases[] = {
        { "enter", 13, 0 },
        { "return", 13, 0 },
        { "left", 28, 0 },
        { "right", 29, 0 },
        { "up", 30, 0 },
        { "down", 31, 0 },
        { "select_all", 'A', cvpm_ControlFlag },
        { "paste", 'V', cvpm_ControlFlag },
        { "backspace", 8, 0 },
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        const cli_key_name* k = cli_find_key_name(c.name);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->key, c.key);
        EXPECT_EQ(k->flags, c.flags);
    }
    // Lookup is exact in case. The empty text sorts before the first name and "zzz" after the
    // last, so both ends of the table are tried.
    EXPECT_EQ(cli_find_key_name("Enter"), nullptr);
    EXPECT_EQ(cli_find_key_name(""), nullptr);
    EXPECT_EQ(cli_find_key_name("zzz"), nullptr);
}

TEST(cli_tables, matchers_in_order_of_strictness)
{
    const auto matchers = cli_text_matchers();
    ASSERT_EQ(matchers.size(), 6u);
    // Which matchers accept each candidate for the wanted text "Install".
    struct matcher_case {
        const char* candidate;
        bool want[6];
    };
    // The rows fit three pairs, equal, prefix and substring, each exact first and then ignoring
    // case. The order is a ranking, not a nesting: matcher 2 accepts "install", which matcher 3
    // rejects.
    const matcher_case cases[] = {
        { "Install", { true, true, true, true, true, true } },
        { "install", { false, true, false, true, false, true } },
        { "Install Later", { false, false, true, true, true, true } },
        { "install later", { false, false, false, true, false, true } },
        { "Reinstall", { false, false, false, false, false, true } },
        { "Uninstall Install", { false, false, false, false, true, true } },
        { "Other", { false, false, false, false, false, false } },
    };
    const std::string wanted = "Install";
    const std::string wanted_lower = to_lowercase(wanted);
    for (const matcher_case& c : cases) {
        SCOPED_TRACE(c.candidate);
        for (size_t m = 0; m < matchers.size(); ++m)
            EXPECT_EQ(matchers[m](c.candidate, wanted, wanted_lower), c.want[m]) << "matcher " << m + 1;
    }
}

TEST(cli_tables, pick_prefers_the_strictest_match)
{
    set_case_language(-1);
    const std::string_view later_and_lower[] = { "Install Later", "install" };
    // Trying all matchers on one candidate before the next would give 0 here, because matcher 3
    // accepts "Install Later".
    EXPECT_EQ(cli_pick_text_match(later_and_lower, "Install"), 1); // matcher 2 before matcher 3
    const std::string_view only_later[] = { "Install Later" };
    EXPECT_EQ(cli_pick_text_match(only_later, "later"), 0); // only the last matcher finds it
    const std::string_view none[] = { "Cancel" };
    EXPECT_EQ(cli_pick_text_match(none, "Install"), -1);
    // Matcher 4 lower-cases beyond ASCII.
    const std::string_view accented[] = { "\xC3\x89TAPE suivante" };
    // The first letter is C3 89 as a capital and C3 A9 as a small letter; folding ASCII alone
    // would leave them different and the result would be -1.
    EXPECT_EQ(cli_pick_text_match(accented, "\xC3\xA9tape"), 0);
}
