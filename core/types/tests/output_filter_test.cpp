// The output filter's own rules, with members that stand for the layers' (the command line's secret words and the
// HTTP layer's addresses are tested with their own members where those live): every member and every registered
// value reads each line of a text as it came, a secret hides only the rest of its own line, line ends stay, and text
// leaves as it is while no filter is installed, but for the secrets registered by value, which are hidden wherever
// they stand.

#include "core/types/output_filter.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Hides what follows the word "secret" on a line.
bool hide_after_secret(std::string_view line, std::vector<output_filter_place>& places)
{
    const size_t at = line.find("secret ");
    if (at == std::string_view::npos)
        return false;
    places.push_back({ at + 6, line.size(), " ********" });
    return true;
}

// Hides the letters between "//" and the first '@' after it.
bool hide_credentials(std::string_view line, std::vector<output_filter_place>& places)
{
    const size_t begin = line.find("//");
    const size_t at = line.find('@');
    if (begin == std::string_view::npos || at == std::string_view::npos || at < begin)
        return false;
    places.push_back({ begin + 2, at, "{redacted}" });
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
        { "nothing registered in it", "carol:Tr0ub4dor.", nullptr },
    };
    for (const registry_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string filtered = "untouched";
        EXPECT_EQ(UTL_filter_output(c.text, filtered), c.want != nullptr);
        EXPECT_EQ(filtered, c.want ? c.want : "untouched");
    }

    // With the members, each hides its own.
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

// Every member and every registered value reads the line as it came, and what they find is hidden at once: one's
// mask never cuts another's secret apart and leaves a piece of it to show.
TEST(output_filter, members_and_registered_values_read_the_line_as_it_came)
{
    UTL_scoped_services<output_filter_services> filter(
        { .hide_secret_words = &hide_after_secret, .hide_address_credentials = &hide_credentials });
    // A proxy's password with an '@' and a '/', registered with its user name as the proxy reading takes them (to
    // the last '@'); the member stands for a reading that ends the user information at the first '@'.
    UTL_output_filter_add_secret("Tr0ub@dor/2024x");
    UTL_output_filter_add_secret("pilot:Tr0ub@dor/2024x");
    UTL_output_filter_add_secret("Zebra-secret pw1");
    UTL_output_filter_add_secret("Quokka77");
    struct merge_case {
        const char* name;
        std::string line;
        const char* want;
    };
    const merge_case cases[] = {
        { "the address mask ends inside a registered password",
            "* Uses proxy env variable https_proxy == 'http://pilot:Tr0ub@dor/2024x@127.0.0.1:3128'",
            "* Uses proxy env variable https_proxy == 'http://{redacted}@127.0.0.1:3128'" },
        { "the secret words' mask begins inside a registered value", "user Zebra-secret pw1 then more",
            "user {redacted}" },
        { "a registered value inside the secret words' mask", "say secret Quokka77", "say secret ********" },
        { "both masks and a value between them", "http://ann:pw2@h Quokka77 secret pw1",
            "http://{redacted}@h {redacted} secret ********" },
        { "a value inside an address's mask", "http://Quokka77ann@h", "http://{redacted}@h" },
    };
    for (const merge_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UTL_filtered_output(c.line), c.want);
        EXPECT_EQ(UTL_filtered_output(c.line + "\r\nnext\n"), c.want + std::string("\r\nnext\n"));
    }

    // How the places of one line are merged: in the order they begin, the run showing what its first place shows.
    struct place_case {
        const char* name;
        std::vector<output_filter_place> places;
        const char* want;
    };
    const std::string line = "0123456789";
    const place_case place_cases[] = {
        { "none", {}, "0123456789" },
        { "apart, in any order", { { 6, 8, "<b>" }, { 1, 3, "<a>" } }, "0<a>345<b>89" },
        { "overlapping", { { 4, 7, "<b>" }, { 2, 5, "<a>" } }, "01<a>789" },
        { "touching", { { 2, 4, "<a>" }, { 4, 6, "<b>" } }, "01<a>6789" },
        { "one inside another", { { 3, 4, "<b>" }, { 2, 9, "<a>" } }, "01<a>9" },
        { "the same start: the longer shows", { { 2, 4, "<b>" }, { 2, 6, "<a>" } }, "01<a>6789" },
        { "to the end", { { 7, 10, "<a>" } }, "0123456<a>" },
        { "reading as it shows already", { { 2, 4, "23" } }, "0123456789" },
    };
    for (const place_case& c : place_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UTL_output_filter_hide_places(line, c.places), c.want);
    }
}

// Another library cuts its messages to its buffer's size: a line that ends inside a registered value, with its first
// eight bytes or more, hides that beginning too.
TEST(output_filter, a_line_that_ends_inside_a_registered_value_hides_its_beginning)
{
    UTL_scoped_services<output_filter_services> none({});
    const std::string value = "pilot:" + std::string(240, 'k') + "-Cut9Tail";
    UTL_output_filter_add_secret(value);
    UTL_output_filter_add_secret("Mayfly42");
    struct cut_case {
        const char* name;
        std::string text;
        const char* want; // null: nothing hidden
    };
    const std::string message = "Unsupported proxy syntax in 'http://";
    const cut_case cases[] = {
        { "cut where the message was", message + value.substr(0, 219),
            "Unsupported proxy syntax in 'http://{redacted}" },
        { "its first eight bytes", message + value.substr(0, 8), "Unsupported proxy syntax in 'http://{redacted}" },
        { "seven bytes are a word", message + value.substr(0, 7), nullptr },
        { "all but its last byte", "x" + value.substr(0, value.size() - 1), "x{redacted}" },
        { "a line end after it", "a " + value.substr(0, 30) + "\r\nnext\n", "a {redacted}\r\nnext\n" },
        { "a beginning that does not end the line", value.substr(0, 30) + "'", nullptr },
        { "a value of eight bytes is whole or nothing", "it was Mayfly4", nullptr },
        { "after a marker", "{redacted}" + value.substr(0, 12), "{redacted}{redacted}" },
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string filtered = "untouched";
        EXPECT_EQ(UTL_filter_output(c.text, filtered), c.want != nullptr);
        EXPECT_EQ(filtered, c.want ? c.want : "untouched");
    }
}

// The sign-in address the program makes and prints for the user to open holds no password; an ordinary word of it
// (a path, a parameter's name) used as a password leaves it whole where the program says the text is its own.
// Nothing else is spared: the same word elsewhere, a value that reaches beyond the text, a text that is not the
// program's exactly, and what the members find inside it.
TEST(output_filter, a_text_the_program_made_itself_is_not_cut_by_a_registered_value)
{
    UTL_scoped_services<output_filter_services> filter({ .hide_address_credentials = &hide_credentials });
    UTL_output_filter_add_secret("authorize");
    UTL_output_filter_add_secret("client_id");
    const std::string address
        = "https://127.0.0.1:8443/oauth2/authorize?client_id=corvida&scope=sim&response_type=code&iap=0";
    struct own_case {
        const char* name;
        std::string text;
        std::string own;
        std::string want;
    };
    const own_case cases[] = {
        { "the address as it is printed", "  " + address + "\n", address, "  " + address + "\n" },
        { "without saying it is the program's", "  " + address + "\n", "",
            "  https://127.0.0.1:8443/oauth2/{redacted}?{redacted}=corvida&scope=sim&response_type=code&iap=0\n" },
        { "the word elsewhere on the line", address + " authorize", address, address + " {redacted}" },
        { "a value reaching beyond the text", "https://127.0.0.1:8443/oauth2/author" + std::string("ize"),
            "https://127.0.0.1:8443/oauth2/author", "https://127.0.0.1:8443/oauth2/{redacted}" },
        { "a text that is not the program's exactly", address + "&x=1",
            "https://127.0.0.1:8443/oauth2/authorize?client_id=corvida&scope=sim&response_type=code&iap=1",
            "https://127.0.0.1:8443/oauth2/{redacted}?{redacted}=corvida&scope=sim&response_type=code&iap=0&x=1" },
        { "a user information inside it", "https://ann:pw@id.example/oauth2/authorize",
            "https://ann:pw@id.example/oauth2/authorize", "https://{redacted}@id.example/oauth2/authorize" },
    };
    for (const own_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string filtered = c.text;
        UTL_filter_output(c.text, filtered, c.own);
        EXPECT_EQ(filtered, c.want);
    }

    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    UTL_filtered_fprintf_own(address, stream, "  %s\n", address.c_str());
    UTL_filtered_fprintf(stream, "  %s\n", address.c_str());
    std::rewind(stream);
    char read[512] = {};
    const size_t n = std::fread(read, 1, sizeof read - 1, stream);
    std::fclose(stream);
    EXPECT_EQ(std::string(read, n),
        "  " + address
            + "\n  https://127.0.0.1:8443/oauth2/{redacted}?{redacted}=corvida&scope=sim&response_type=code"
              "&iap=0\n");
}
