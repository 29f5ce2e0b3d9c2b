#include "platform/process_args.h"

#include "core/types/command_line_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
std::string rebuilt(std::vector<const char*> args)
{
    args.insert(args.begin(), "corvida-installer");
    return platform_command_line_text(static_cast<int>(args.size()), args.data());
}
}

TEST(process_args, elements_with_blanks_become_one_token_for_the_parser)
{
    const std::string text = rebuilt({ "--lang=de", "--install_folder=/tmp/my games/Corvida 12/", "--testing" });
    EXPECT_EQ(text, "--lang=de \"--install_folder=/tmp/my games/Corvida 12/\" --testing");

    command_line_options options;
    options.parse_only(text);
    EXPECT_EQ(options.get_value("--lang"), "de");
    EXPECT_EQ(options.get_value("--install_folder"), "/tmp/my games/Corvida 12/");
    EXPECT_TRUE(options.has_option("--testing"));
}

TEST(process_args, start_argument_is_the_single_plain_argument)
{
    const char* one[] = { "prog", "SCNBTA/home/ann/Corvida 12/" };
    EXPECT_EQ(platform_start_argument(2, one), "SCNBTA/home/ann/Corvida 12/");
    const char* option[] = { "prog", "--testing" };
    EXPECT_EQ(platform_start_argument(2, option), "");
    const char* none[] = { "prog" };
    EXPECT_EQ(platform_start_argument(1, none), "");
    // Options beside it, before or after, are left out.
    const char* with_options[] = { "prog", "--no_web_server", "SCU/home/ann/Corvida 12/", "--ui_script=/tmp/s.txt" };
    EXPECT_EQ(platform_start_argument(4, with_options), "SCU/home/ann/Corvida 12/");
    const char* two_words[] = { "prog", "SCN/home/ann/my", "games/" };
    EXPECT_EQ(platform_start_argument(3, two_words), "SCN/home/ann/my games/");
    EXPECT_EQ(rebuilt({}), "");
}

TEST(process_args, every_option_reads_back_whole_whatever_its_value_holds)
{
    const char* values[] = { "plain", "two words", "Say\"hello world42", "\"quoted words\"", "\"", "a\"b",
        "ends with a quote \"", "\"\"", "tab\there", "=\"x y\"", "" };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        const std::string element = std::string("--proxy=") + value;
        const std::string text = rebuilt({ "--lang=de", element.c_str(), "--testing" });
        command_line_options options;
        options.parse_only(text);
        EXPECT_EQ(options.get_value("--proxy"), value) << text;
        command_line_options::option_map all;
        options.get_all(all);
        EXPECT_EQ(all.size(), 3u) << text;
        EXPECT_EQ(options.get_value("--lang"), "de");
        EXPECT_TRUE(options.has_option("--testing"));
    }
}
