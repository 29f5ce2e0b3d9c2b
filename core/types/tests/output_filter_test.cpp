// The output filter's own rules, with members that stand for the layers' (the command line's secret words and the
// HTTP layer's addresses are tested with their own members where those live): each line of a text passes every
// member in turn, a secret hides only the rest of its own line, line ends stay, and text leaves as it is while no
// filter is installed, but for the secrets registered by value, which are hidden wherever they stand.

#include "core/types/output_filter.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

// Hides what follows the word "secret" on a line.
bool hide_after_secret(std::string_view line, std::string& hidden)
{
    const size_t at = line.find("secret ");
    if (at == std::string_view::npos)
        return false;
    hidden = std::string(line.substr(0, at)) + "secret ********";
    return true;
}

// Hides the letters between "//" and '@'.
bool hide_credentials(std::string_view line, std::string& hidden)
{
    const size_t begin = line.find("//");
    const size_t at = line.find('@');
    if (begin == std::string_view::npos || at == std::string_view::npos || at < begin)
        return false;
    hidden = std::string(line.substr(0, begin + 2)) + "{redacted}" + std::string(line.substr(at));
    return true;
}

} // namespace

TEST(output_filter, each_line_passes_every_member_and_a_secret_hides_only_the_rest_of_its_line)
{
    UTL_scoped_services<output_filter_services> filter(
        { .hide_secret_words = &hide_after_secret, .hide_address_credentials = &hide_credentials });
    struct filter_case {
        const char* name;
        std::string text;
        const char* want; // null: nothing hidden
    };
    const filter_case cases[] = {
        { "nothing to hide", "plain line\nand another\n", nullptr },
        { "empty", "", nullptr },
        { "one line", "say secret pw1 and more", "say secret ********" },
        { "the lines after a secret show", "first\nsay secret pw1\nlast secret? no\n",
            "first\nsay secret ********\nlast secret? no\n" },
        { "a carriage return before the line feed stays", "say secret pw1\r\nnext\r\n",
            "say secret ********\r\nnext\r\n" },
        { "a carriage return inside a line is the line's", "say secret pw1\rpw2\n", "say secret ********\n" },
        { "both kinds on one line", "at http://ann:pw2@host secret pw1", "at http://{redacted}@host secret ********" },
        { "an address on the last line, no line end", "a\nb http://ann:pw2@host", "a\nb http://{redacted}@host" },
    };
    for (const filter_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string filtered = "untouched";
        const bool hid = UTL_filter_output(c.text, filtered);
        EXPECT_EQ(hid, c.want != nullptr);
        EXPECT_EQ(filtered, c.want ? c.want : "untouched");
        EXPECT_EQ(UTL_filtered_output(c.text), c.want ? c.want : c.text);
    }

    // A stream gets the text formatted whole, then filtered.
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    const int written = UTL_filtered_fprintf(stream, "%s %s\n%s\n", "say", "secret pw1", "next");
    std::rewind(stream);
    char read[128] = {};
    const size_t n = std::fread(read, 1, sizeof read - 1, stream);
    std::fclose(stream);
    EXPECT_EQ(std::string(read, n), "say secret ********\nnext\n");
    EXPECT_EQ(written, static_cast<int>(n));
}

TEST(output_filter, text_leaves_as_it_is_while_no_filter_is_installed)
{
    UTL_scoped_services<output_filter_services> none({});
    std::string filtered = "untouched";
    EXPECT_FALSE(UTL_filter_output("say secret pw1 at http://ann:pw2@host\n", filtered));
    EXPECT_EQ(filtered, "untouched");
}

// The registry is the process's: each test registers values of its own, which no other test spells.
TEST(output_filter, a_registered_secret_is_hidden_wherever_it_stands_without_any_record)
{
    UTL_scoped_services<output_filter_services> none({});
    UTL_output_filter_add_secret("Tr0ub4dorX");
    UTL_output_filter_add_secret("carol:Tr0ub4dorX");
    UTL_output_filter_add_secret("Zq9w"); // shorter than the registry takes
    UTL_output_filter_add_secret("redacted"); // spelt inside the marker too
    UTL_output_filter_add_secret("first line\nsecond part");
    struct registry_case {
        const char* name;
        std::string text;
        const char* want; // null: nothing hidden
    };
    const registry_case cases[] = {
        { "alone", "Tr0ub4dorX", "{redacted}" },
        { "inside a word, twice", "xTr0ub4dorXyTr0ub4dorXz", "x{redacted}y{redacted}z" },
        { "a secret that holds another goes whole", "proxy carol:Tr0ub4dorX@h", "proxy {redacted}@h" },
        { "quoted", "type \"Tr0ub4dorX\" and 'Tr0ub4dorX'", "type \"{redacted}\" and '{redacted}'" },
        { "on one line of several, line ends kept", "a\r\nb Tr0ub4dorX\r\nc\n", "a\r\nb {redacted}\r\nc\n" },
        { "too short to hide everywhere", "Zq9w is a word", nullptr },
        { "a marker stays one marker", "{redacted} and redacted", "{redacted} and {redacted}" },
        { "a value with a line end is hidden line by line", "see second part", "see {redacted}" },
        { "nothing registered in it", "carol:Tr0ub4dor", nullptr },
    };
    for (const registry_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string filtered = "untouched";
        EXPECT_EQ(UTL_filter_output(c.text, filtered), c.want != nullptr);
        EXPECT_EQ(filtered, c.want ? c.want : "untouched");
    }

    // The members hide first, the registry what they left.
    UTL_scoped_services<output_filter_services> filter(
        { .hide_secret_words = &hide_after_secret, .hide_address_credentials = &hide_credentials });
    EXPECT_EQ(UTL_filtered_output("Tr0ub4dorX at http://ann:pw2@host secret pw1"),
        "{redacted} at http://{redacted}@host secret ********");

    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    UTL_filtered_fprintf(stream, "%s=%s\n", "password", "Tr0ub4dorX");
    std::rewind(stream);
    char read[64] = {};
    const size_t n = std::fread(read, 1, sizeof read - 1, stream);
    std::fclose(stream);
    EXPECT_EQ(std::string(read, n), "password={redacted}\n");
}
