#include "core/types/UTL_services.h"
#include "core/types/output_filter.h"
#include "platform/helper_output.h"
#include "platform/process_signals.h"
#include "platform/shell_open.h"
#include "tools/testing/helper_output_notes.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/text_count.h"
#include "tools/testing/wait_for.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A stand-in for the desktop's handler: a real script first on PATH that writes its arguments, one a line
// after their count, to the file named by SHELL_OPEN_RECORD, then renames it into place so that a reader never
// sees half of it.
constexpr const char* recording_script = "#!/bin/sh\n"
                                         "printf '%s\\n' \"$#\" \"$@\" > \"$SHELL_OPEN_RECORD.part\"\n"
                                         "mv \"$SHELL_OPEN_RECORD.part\" \"$SHELL_OPEN_RECORD\"\n";

// xdg-open on a desktop without a browser: it records its arguments as the script above does, writes the note it is
// given in OPENER_NOTE (if any) on its standard output, names what it could not open on its standard error as
// xdg-open does, and fails.
constexpr const char* no_browser_script = "#!/bin/sh\n"
                                          "printf '%s\\n' \"$#\" \"$@\" > \"$SHELL_OPEN_RECORD.part\"\n"
                                          "mv \"$SHELL_OPEN_RECORD.part\" \"$SHELL_OPEN_RECORD\"\n"
                                          "[ -z \"$OPENER_NOTE\" ] || printf '%s\\n' \"$OPENER_NOTE\"\n"
                                          "printf \"xdg-open: no method available for opening '%s'\\n\" \"$1\" >&2\n"
                                          "exit 3\n";

// Where a started process's standard output and error lead, as /proc names them ("pipe:[...]", "/dev/pts/1"):
// the script records them; the same for this process.
constexpr const char* outputs_script = "#!/bin/sh\n"
                                       "out=$(readlink /proc/$$/fd/1)\n"
                                       "err=$(readlink /proc/$$/fd/2)\n"
                                       "printf '%s\\n' \"$out\" \"$err\" > \"$SHELL_OPEN_RECORD.part\"\n"
                                       "mv \"$SHELL_OPEN_RECORD.part\" \"$SHELL_OPEN_RECORD\"\n";

std::string descriptor_target(int descriptor)
{
    char target[4096];
    const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), target, sizeof target);
    return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

// The lines the program's sink receives. Shared with the record that holds the sink, so that a reader thread still
// returning from a call finds it alive.
struct received_lines {
    std::mutex lock;
    std::vector<std::string> lines; // guarded by lock

    std::vector<std::string> taken()
    {
        std::lock_guard guard(lock);
        return lines;
    }
};

// Standard error into a file while it lives.
class standard_error_to_file {
public:
    explicit standard_error_to_file(const std::string& path)
    {
        std::fflush(stderr);
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(file, 0) << path;
        if (file >= 0) {
            ::dup2(file, STDERR_FILENO);
            ::close(file);
        }
    }
    ~standard_error_to_file()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    standard_error_to_file(const standard_error_to_file&) = delete;
    standard_error_to_file& operator=(const standard_error_to_file&) = delete;

private:
    int m_saved = ::dup(STDERR_FILENO);
};

class shell_open_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        install("bin/xdg-open");
        m_env.set("PATH", (m_folder.path() + "bin:/usr/bin:/bin").c_str());
        m_env.set("SHELL_OPEN_RECORD", (m_folder / "record.txt").c_str());
    }

    void install(const std::string& relative, const char* script = recording_script)
    {
        m_folder.write(relative, script);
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
        // An address goes without its user information, read as every address is; a path goes as it is.
        { "http://pilot:XdgLook2026@127.0.0.1:8080/_lookup_12_/page.html",
            "http://127.0.0.1:8080/_lookup_12_/page.html" },
        { "https://jon:sl/ash@example.test/p?q=1#f", "https://example.test/p?q=1#f" },
        { "https://ann@example.test/", "https://example.test/" },
        { "http://127.0.0.1:1/mirror@v2/", "http://127.0.0.1:1/mirror@v2/" },
        { "/tmp/ann:NotAnAddr9@host/file.pdf", "/tmp/ann:NotAnAddr9@host/file.pdf" },
        { "mailto:ann@example.test", "mailto:ann@example.test" },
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

// What xdg-open writes on either output reaches the program's sink, line by line in the order written, through the
// output filter; without a sink it reaches standard error through the output filter, never straight.
TEST_F(shell_open_test, what_the_opener_writes_reaches_the_program_and_leaves_only_through_the_filter)
{
    install("bin/xdg-open", no_browser_script);
    // A password the program knows, as a browser might name the proxy of its environment.
    UTL_output_filter_add_secret("OpenerN0te77");
    m_env.set("OPENER_NOTE", "proxy http://ann:OpenerN0te77@127.0.0.1:3128 in use");
    const char* address = "http://pilot:XdgLook2026@127.0.0.1:9/_lookup_12_/installer_about_analytics.html";
    const std::string complaint
        = "xdg-open: no method available for opening 'http://127.0.0.1:9/_lookup_12_/installer_about_analytics.html'";

    const std::pair<const char*, bool (*)(const char*)> openers[] = {
        { "shell_open", [](const char* path) { return shell_open(path) > 32; } },
        { "shell_open_utf8", [](const char* path) { return shell_open_utf8(path); } },
    };
    for (const auto& [name, open] : openers) {
        SCOPED_TRACE(name);
        const auto received = std::make_shared<received_lines>();
        {
            const UTL_scoped_services<shell_open_services> sink({ .opener_output = [received](std::string_view line) {
                std::lock_guard guard(received->lock);
                received->lines.emplace_back(line);
            } });
            EXPECT_TRUE(open(address));
            EXPECT_TRUE(wait_for([&] { return received->taken().size() >= 2; }));
        }
        EXPECT_EQ(received->taken(),
            (std::vector<std::string> { "proxy http://ann:{redacted}@127.0.0.1:3128 in use", complaint }));
        EXPECT_EQ(recorded(),
            (std::vector<std::string> { "1", "http://127.0.0.1:9/_lookup_12_/installer_about_analytics.html" }));

        std::string written;
        {
            const standard_error_to_file capture(m_folder / "stderr.txt");
            EXPECT_TRUE(open(address));
            EXPECT_TRUE(wait_for([&] {
                written = m_folder.read("stderr.txt");
                return written.find(complaint) != std::string::npos;
            }));
        }
        EXPECT_EQ(written, "proxy http://ann:{redacted}@127.0.0.1:3128 in use\n" + complaint + "\n");
        (void)recorded();
    }
}

// Without a sink the opener's lines reach standard error within the budget the log has, and the notes of what was
// left out go there too, the last one once the opener's output ends: every line is shown or counted.
TEST_F(shell_open_test, without_a_sink_a_flood_of_the_opener_reaches_standard_error_within_the_budget)
{
    const helper_output_fresh_budget budget;
    constexpr size_t written_lines = 20000;
    install("bin/xdg-open",
        ("#!/bin/sh\nawk 'BEGIN { s = sprintf(\"%0999d\", 0); for (i = 0; i < " + std::to_string(written_lines)
            + "; i++) print s }'\n")
            .c_str());
    const std::string line = std::string(999, '0') + "\n";
    std::string written;
    left_out_notes noted;
    {
        const standard_error_to_file capture(m_folder / "stderr.txt");
        EXPECT_GT(shell_open("https://example.test/"), 32);
        EXPECT_TRUE(wait_for([&] {
            written = m_folder.read("stderr.txt");
            noted = read_left_out_notes(written);
            return noted.lines + count_of(written, line) >= written_lines;
        }));
    }
    const size_t shown = count_of(written, line);
    EXPECT_EQ(noted.lines + shown, written_lines);
    EXPECT_EQ(noted.bytes, noted.lines * 999);
    EXPECT_GE(noted.notes, 2u) << "the first line left out is noted at once, the rest at the end";
    EXPECT_GT(shown, 0u);
    EXPECT_LE(written.size(), helper_output_bytes_per_minute + 1024) << shown << " lines shown";
}

// A program started as a program writes where we do; only the opener's output is read by us.
TEST_F(shell_open_test, a_started_program_keeps_our_outputs_and_the_opener_writes_into_a_pipe_of_ours)
{
    install("tools/outputs.sh", outputs_script);
    EXPECT_TRUE(shell_open_utf8((m_folder / "tools/outputs.sh").c_str()));
    EXPECT_EQ(recorded(), (std::vector<std::string> { descriptor_target(1), descriptor_target(2) }));

    install("bin/xdg-open", outputs_script);
    EXPECT_GT(shell_open("https://example.test/"), 32);
    const std::vector<std::string> opener = recorded();
    ASSERT_EQ(opener.size(), 2u);
    EXPECT_EQ(opener[0].rfind("pipe:", 0), 0u) << opener[0];
    EXPECT_EQ(opener[1], opener[0]);
}

// The program's start-up ignores SIGPIPE. A program it starts must not inherit that. The opener keeps it: a browser
// it starts inherits the opener's output, our pipe, and must not die of its writes there once we have gone.
TEST_F(shell_open_test, a_started_program_gets_the_broken_pipe_signal_back_at_its_default)
{
    struct sigaction saved { };
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &saved), 0);
    platform_ignore_broken_pipes();
    // The script, as a program and as the opener, records the mask of the signals it ignores.
    constexpr const char* signals_script
        = "#!/bin/sh\nsed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > \"$SHELL_OPEN_RECORD.part\"\n"
          "mv \"$SHELL_OPEN_RECORD.part\" \"$SHELL_OPEN_RECORD\"\n";
    install("tools/signals.sh", signals_script);
    install("bin/xdg-open", signals_script);
    struct signal_case {
        const char* what;
        bool started;
        std::vector<std::string> lines;
        bool ignored;
    };
    std::vector<signal_case> cases;
    {
        const bool started = shell_open_utf8((m_folder / "tools/signals.sh").c_str());
        cases.push_back({ "a program", started, recorded(), false });
    }
    {
        const bool started = shell_open("https://example.test/") > 32;
        cases.push_back({ "the opener", started, recorded(), true });
    }
    ASSERT_EQ(::sigaction(SIGPIPE, &saved, nullptr), 0);
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.started);
        ASSERT_EQ(c.lines.size(), 1u);
        const unsigned long long ignored = std::stoull(c.lines[0], nullptr, 16);
        EXPECT_EQ((ignored & (1ull << (SIGPIPE - 1))) != 0, c.ignored) << c.lines[0];
    }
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
