#include "platform/process_signals.h"
#include "platform/shell_open.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A stand-in for the desktop's handler: a real script first on PATH that writes its arguments, one a line
// after their count, to the file named by SHELL_OPEN_RECORD, then renames it into place so that a reader never
// sees half of it.
constexpr const char* recording_script = "#!/bin/sh\n"
                                         "printf '%s\\n' \"$#\" \"$@\" > \"$SHELL_OPEN_RECORD.part\"\n"
                                         "mv \"$SHELL_OPEN_RECORD.part\" \"$SHELL_OPEN_RECORD\"\n";

class shell_open_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        install("bin/xdg-open");
        m_env.set("PATH", (m_folder.path() + "bin:/usr/bin:/bin").c_str());
        m_env.set("SHELL_OPEN_RECORD", (m_folder / "record.txt").c_str());
    }

    void install(const std::string& relative)
    {
        m_folder.write(relative, recording_script);
        ASSERT_EQ(::chmod((m_folder / relative).c_str(), 0755), 0);
    }

    // The arguments the last started script received.
    std::vector<std::string> recorded()
    {
        std::vector<std::string> lines;
        if (!wait_for([&] { return m_folder.exists("record.txt"); }))
            return lines;
        const std::string text = m_folder.read("record.txt");
        ::unlink((m_folder / "record.txt").c_str());
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    test_folder m_folder;
    scoped_env m_env;
};

} // namespace

TEST_F(shell_open_test, documents_and_addresses_reach_xdg_open_as_one_argument)
{
    const std::pair<const char*, const char*> cases[] = {
        { "https://example.test/a?b=1&c=2;$(touch pwned)", "https://example.test/a?b=1&c=2;$(touch pwned)" },
        { "/tmp/folder with blanks/it's \"quoted\"`id`.pdf", "/tmp/folder with blanks/it's \"quoted\"`id`.pdf" },
        { "-rf", "./-rf" }, // never an option of xdg-open's
    };
    for (const auto& [given, want] : cases) {
        SCOPED_TRACE(given);
        EXPECT_GT(shell_open(given), 32);
        EXPECT_EQ(recorded(), (std::vector<std::string> { "1", want }));
        EXPECT_TRUE(shell_open_utf8(given, "ignored for documents"));
        EXPECT_EQ(recorded(), (std::vector<std::string> { "1", want }));
    }
    EXPECT_FALSE(m_folder.exists("pwned"));
}

TEST_F(shell_open_test, a_program_starts_itself_with_its_parameters)
{
    install("tools/run me.sh");
    EXPECT_TRUE(shell_open_utf8((m_folder / "tools/run me.sh").c_str(), "--go \"two words\" say\\\"hi\\\" ;rm"));
    EXPECT_EQ(recorded(), (std::vector<std::string> { "4", "--go", "two words", "say\"hi\"", ";rm" }));
    EXPECT_TRUE(shell_open_utf8((m_folder / "tools/run me.sh").c_str()));
    EXPECT_EQ(recorded(), (std::vector<std::string> { "0" }));
    // shell_open opens, never runs: the program goes to the handler.
    EXPECT_GT(shell_open((m_folder / "tools/run me.sh").c_str()), 32);
    EXPECT_EQ(recorded(), (std::vector<std::string> { "1", m_folder / "tools/run me.sh" }));
}

TEST_F(shell_open_test, a_started_program_gets_the_broken_pipe_signal_back_at_its_default)
{
    // The program's start-up ignores SIGPIPE; what it starts must not inherit that.
    struct sigaction saved { };
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &saved), 0);
    platform_ignore_broken_pipes();
    // The script records the mask of the signals it ignores.
    m_folder.write("tools/signals.sh",
        "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > \"$SHELL_OPEN_RECORD.part\"\n"
        "mv \"$SHELL_OPEN_RECORD.part\" \"$SHELL_OPEN_RECORD\"\n");
    ASSERT_EQ(::chmod((m_folder / "tools/signals.sh").c_str(), 0755), 0);
    const bool started = shell_open_utf8((m_folder / "tools/signals.sh").c_str());
    const std::vector<std::string> lines = recorded();
    ASSERT_EQ(::sigaction(SIGPIPE, &saved, nullptr), 0);
    ASSERT_TRUE(started);
    ASSERT_EQ(lines.size(), 1u);
    const unsigned long long ignored = std::stoull(lines[0], nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << lines[0];
}

TEST_F(shell_open_test, without_a_handler_nothing_starts)
{
    m_env.set("PATH", (m_folder.path() + "empty").c_str());
    EXPECT_EQ(shell_open("https://example.test/"), 31);
    EXPECT_FALSE(shell_open_utf8("https://example.test/"));
    EXPECT_FALSE(shell_open_utf8(""));
    EXPECT_EQ(shell_open(""), 2);
}

TEST(shell_parameters, split_like_a_command_line_without_a_shell)
{
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        { "", {} },
        { "  a   b\tc ", { "a", "b", "c" } },
        { "\"\"", { "" } },
        { "x\"y z\"w", { "xy zw" } },
        { "$HOME `id` a;b", { "$HOME", "`id`", "a;b" } },
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(shell_split_parameters(text), want) << text;
    EXPECT_TRUE(shell_split_parameters(nullptr).empty());
}
