/*
 * Feeds whole command-line texts to the parser and checks what the queries then answer. Text is
 * cut at blanks outside quotes, and a token at its first '=' into key and value. The queries for
 * automated runs and for information texts build on those pairs. The command listing is shared
 * state outside the options object, so the test that fills it also empties it.
 */
#include "core/types/command_line_options.h"

#include <gtest/gtest.h>

namespace {
command_line_options parsed(std::string_view text)
{
    command_line_options options;
    options.parse_only(text);
    return options;
}
}

TEST(command_line_options, quote_grammar)
{
    struct parse_case {
        const char* name;
        std::string_view text;
        std::string key;
        std::string value;
    };
    // A quote may open at the value or at the start of the token; either way blanks up to the
    // closing quote belong to the token. In "--a=b=c" only the first '=' separates, which leaves
    // "b=c". A quoted token without '=' loses its opening quote but keeps the closing one in the
    // key, and callers that look such a key up depend on that.
    const parse_case cases[] = {
        { "later value wins", "--lang=de --lang=fr", "--lang", "fr" },
        { "quoted value", "--name=\"two words\" --x", "--name", "two words" },
        { "whole token quoted", "\"--name=two words\" --x", "--name", "two words" },
        { "flag alone", "--flag", "--flag", "" },
        { "value keeps later equals", "--a=b=c", "--a", "b=c" },
        { "quoted key keeps closing quote", "\"--a\" --b", "--a\"", "" },
        { "unclosed quote runs to the end", "--p=\"open value --q=1", "--p", "open value --q=1" },
        { "plain argument is a key", "SCNBTA/games/corvida/", "SCNBTA/games/corvida/", "" },
        { "tabs are blanks", "\t--t=1\t--u", "--t", "1" },
        { "empty value", "--v= --w", "--v", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        command_line_options options = parsed(c.text);
        EXPECT_TRUE(options.has_option(c.key));
        EXPECT_EQ(options.get_value(c.key), c.value);
    }
}

TEST(command_line_options, keys_are_exact)
{
    command_line_options options = parsed("--lang=de -h");
    EXPECT_TRUE(options.has_option("--lang"));
    // The dashes are part of the key, and case counts.
    EXPECT_FALSE(options.has_option("-lang"));
    EXPECT_FALSE(options.has_option("--LANG"));
    EXPECT_TRUE(options.has_option("-h"));
    // A missing key and a flag without a value both read as empty text; only has_option() tells
    // them apart.
    EXPECT_EQ(options.get_value("--missing"), "");

    // The old entry must go: get_all() replaces the map's content and does not merge into it, so 2
    // is "--lang" and "-h".
    command_line_options::option_map all { { "stale", "x" } };
    options.get_all(all);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at("--lang"), "de");
}

TEST(command_line_options, lone_quote_and_blank_text_give_no_key)
{
    command_line_options::option_map all;
    parsed("\"").get_all(all);
    EXPECT_TRUE(all.empty());
    parsed("   \t ").get_all(all);
    EXPECT_TRUE(all.empty());
    parsed("").get_all(all);
    EXPECT_TRUE(all.empty());
}

TEST(command_line_options, automated_kinds)
{
    struct automated_case {
        const char* text;
        bool kind9, kind10, kind11, without_prefs;
    };
    // With --ui_script present, kinds 9 and 11 answer no even though --script is there too, while
    // kind 10 still answers yes. --prefs changes only the last column.
    const automated_case cases[] = {
        { "", false, false, false, false },
        { "--testing", false, false, false, false },
        { "--script=a.txt", true, true, true, true },
        { "--ui_script=a --script=b", false, true, false, true },
        { "--fps_test=1", true, true, true, true },
        { "--qa_script=x --prefs", true, true, true, false },
        { "--make_previews", true, true, true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        command_line_options options = parsed(c.text);
        EXPECT_EQ(options.is_automated(9), c.kind9);
        EXPECT_EQ(options.is_automated(10), c.kind10);
        EXPECT_EQ(options.is_automated(11), c.kind11);
        EXPECT_EQ(options.is_automated_without_prefs(), c.without_prefs);
    }
}

TEST(command_line_options, info_options_in_order)
{
    std::string text;
    EXPECT_FALSE(parsed("--lang=de").info_option_text(text));
    // The order on the command line does not decide: --version is answered although --help stands
    // first.
    EXPECT_TRUE(parsed("--help --version").info_option_text(text));
    EXPECT_EQ(text, "Corvida Installer 5.3.0-b1\n");
    EXPECT_TRUE(parsed("--fps_test=2 --load_smo=x --version_numeric").info_option_text(text));
    EXPECT_EQ(text, "53000\n");
    EXPECT_FALSE(parsed("--fps_test=2 --load_smo=x").info_option_text(text));
    EXPECT_TRUE(parsed("-h").info_option_text(text));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("Usage: Corvida [options...]\n\n", 0), 0u);
    for (const char* option : { "--safe_mode=[GFX|PLG|SCN|ART|UI]", "--qa_script=<file>", "--pref:<key>=<value>",
             "OPTIONS FOR IMPROVING REPRODUCIBILITY", "WINDOWING OPTIONS" })
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

TEST(command_line_options, cmnds_lists_through_the_registry)
{
    set_command_listing({
        [] { return std::vector<std::pair<std::string, std::string>> { { "quit", "Quit the program" } }; },
        [](std::string_view filter) {
            // Names come back only for an empty filter, so the "quit" and "wait" lines expected
            // below also show that a bare --cmnds passes an empty one.
            return filter.empty() ? std::vector<std::string> { "quit", "wait" } : std::vector<std::string> {};
        },
    });
    std::string text;
    EXPECT_TRUE(parsed("--cmnds=all --version").info_option_text(text));
    // The name is padded to 50 columns, 4 letters and 46 blanks, before the blank and the
    // description. --cmnds also wins over --version.
    EXPECT_EQ(text, std::string("quit") + std::string(46, ' ') + " Quit the program\n");
    EXPECT_TRUE(parsed("--cmnds").info_option_text(text));
    EXPECT_EQ(text, "quit\nwait\n");
    // Takes the two lambdas out of the registry, so that later tests do not see this listing.
    set_command_listing({});
}
