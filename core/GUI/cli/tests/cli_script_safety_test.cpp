// What a script run and a telnet client make of two kinds of wrong lines, with every command of the program
// registered: a mistyped password line leaves its password in no log, output or client's screen; a line whose
// arguments its command refuses fails the script at that line, as a line that cannot be parsed does.

#include "core/CLI/CLI_script.h"
#include "core/CLI/tests/cli_telnet_client.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/GUI/cli/tests/cli_ui_fixture.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/web_view/browser_page.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/text_count.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace cli_telnet_testing;

namespace {

// A run that UI scripts drive, with the telnet server listening beside them.
class script_safety_test : public cli_ui_testing::cli_ui_fixture {
protected:
    script_safety_test() { get_command_line_options().parse_only("--ui_script=suite.txt"); }
    ~script_safety_test() override
    {
        browser_set_scripted_credentials(std::nullopt);
        cli_test_name.clear();
        cli_subtest_name.clear();
        cli_current_label.clear();
    }

    int port() const { return CLI_get_telnet_server()->port(); }

    test_folder folder;
};

} // namespace

TEST_F(script_safety_test, a_password_line_leaves_its_password_in_no_log_output_alert_or_telnet_client)
{
    // The passwords of the lines below, and the two pieces of one that a line end cuts in two.
    const std::vector<std::string> passwords = { "S3cret", "Zq9k3", "Wx7Jv" };
    const std::string command = "browser credentials pilot S3cret";
    // Keys that take the cursor from the end of the command to the end of its name.
    std::string to_name_end = "\x01";
    for (int i = 0; i < 19; ++i)
        to_name_end += "\x1b[C";
    struct line_case {
        // The script's line (two lines, when the password goes on to the second).
        std::string line;
        // How "Command not found" quotes it in a script; null: the line is the command and runs.
        const char* quoted;
        // What a telnet client types instead of the line and Enter, when it edits it or types two lines; and how
        // the message quotes what it typed, when not as in the script.
        std::string keys = {};
        const char* typed_quoted = nullptr;
        // Typed over telnet, the line does not read as a password line, so the terminal shows it as typed, as any
        // other line; nothing else the client receives holds it.
        bool echoed = false;
        // Typed, the line is the first of two whose second is the rest of the password: how that one is quoted.
        const char* typed_rest = nullptr;
        // Typed, the line runs as another command than the password's: its text.
        const char* typed_runs = nullptr;
        // For scripts only: typed, a line feed inside the password is the client's own Enter, and the command runs
        // with what came before it.
        bool script_only = false;
    };
    const line_case cases[] = {
        { command, nullptr },
        // Lines that name the command but do not parse: everything after its name is hidden.
        { "browser credentials pilot S3cret extra", "browser credentials ********" },
        { "browser \"credentials\" pilot S3cret x", "browser \"credentials\" ********" },
        { "browser credentials pilot \"S3cret two\" extra", "browser credentials ********" },
        { "browser credentials S3cret", "browser credentials ********" },
        // Lines that name no command: their first word only.
        { "Browser credentials pilot S3cret", "Browser" },
        { "browser credential pilot S3cret", "browser" },
        // Mistyped beyond what reads as the command's name: still their first word only, in the banner too.
        { "browser cred pilot S3cret", "browser", {}, nullptr, true },
        { "browsercredentials pilot S3cret", "browsercredentials", {}, nullptr, true },
        // Typed, it is quoted only up to where its '*' began, which is inside its first word.
        { "\"browser credentials pilot S3cret\"", "\"browser credentials ********", {}, "********" },
        // The command typed whole, then edited into a line that is no command before it is entered: a letter of
        // its name taken out, the whole name (the password moves left and stays under the '*'), or the name made
        // another command's: each is quoted only as far as the terminal showed it.
        { command, nullptr, command + "\x01\x1b[C\x7f\r", "rowser" },
        { command, nullptr, command + to_name_end + std::string(19, '\x7f') + "\r", "********" },
        { command, nullptr, command + to_name_end + std::string(11, '\x7f') + "click\r", "browser c ********" },
        // The command after the words of another: a mistyped command, a line run into the one before it (with
        // or without a blank between), an argument; hidden from where its name ends.
        { "click browser credentials pilot S3cret", "click browser credentials ********" },
        { "browser close browser credentials pilot S3cret", "browser close browser credentials ********" },
        { "echo browser credentials pilot S3cret", "echo browser credentials ********" },
        { "echo donebrowser credentials pilot S3cret", "echo donebrowser credentials ********" },
        // The command's words joined by other white space than a blank, or by characters that show nothing: they
        // are its words all the same. Typed, a line of one word is quoted up to where its '*' began, inside it.
        { "browser\xC2\xA0"
          "credentials\xC2\xA0pilot\xC2\xA0S3cret",
            "browser\xC2\xA0"
            "credentials ********",
            {}, "********" },
        { "echo browser credentials\xE2\x80\xAFpilot\xE2\x80\xAFS3cret", "echo browser credentials ********" },
        { "echo browser\xE3\x80\x80"
          "credentials pilot S3cret",
            "echo browser\xE3\x80\x80"
            "credentials ********" },
        { "echo browser\xE2\x80\x8B"
          "credentials\xE2\x80\x8Bpilot S3cret",
            "echo browser\xE2\x80\x8B"
            "credentials ********" },
        { "echo brow\xC2\xADser credentials pilot S3cret", "echo brow\xC2\xADser credentials ********" },
        { "echo browser\xEF\xBB\xBF"
          "credentials pilot S3cret",
            "echo browser\xEF\xBB\xBF"
            "credentials ********" },
        // A tab escaped in the script's way: the word grammar makes it a tab.
        { "click browser\\tcredentials pilot S3cret", "click browser\\tcredentials ********" },
        // A line commented out: a script skips it; typed, it runs as the comment it is, its text hidden the same.
        { "# browser credentials pilot S3cret", nullptr, {}, nullptr, false, nullptr,
            "# browser credentials ********" },
        // A password that is empty, or that a line end cuts short: the line is refused, and the line with the
        // rest of the password is hidden whole: a trailing backslash, an open quote, a missing password, a
        // carriage return inside it, a line feed inside it (a script is refused at the rest, hidden).
        { "browser credentials pilot \"\"", "browser credentials ********" },
        { "browser credentials pilot \\\nZq9k3Wx7Jv", "browser credentials ********",
            "browser credentials pilot \\\r\nZq9k3Wx7Jv\r\n", nullptr, false, "********" },
        { "browser credentials pilot \"Zq9k3\nWx7Jv\"", "browser credentials ********",
            "browser credentials pilot \"Zq9k3\r\nWx7Jv\"\r\n", nullptr, false, "********" },
        { "browser credentials pilot\nZq9k3Wx7Jv", "browser credentials ********",
            "browser credentials pilot\r\nZq9k3Wx7Jv\r\n", nullptr, false, "********" },
        { "browser credentials pilot Zq9k3\rWx7Jv", "browser credentials ********",
            "browser credentials pilot Zq9k3\rWx7Jv\r\n", nullptr, false, "********" },
        { "browser credentials pilot Zq9k3\nWx7Jv", "********", {}, nullptr, false, nullptr, nullptr, true },
        // An escape typed into the password: the byte after it is dropped, and not reported; the rest runs.
        { "browser credentials pilot Zq9k3\x1bWx7Jv", nullptr },
    };

    // The log of the run; standard output and the error stream of the process; the alerts; each client's screen.
    test_folder logs;
    debug_log_init(logs.path());
    CLI_stdout_pipe standard_output;
    std::string clients;
    std::vector<captured_alert> raised;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.line);
        // A script line: refused before the script runs, or run.
        {
            alert_capture alerts;
            folder.write("secret.txt", cli_script_header + c.line + "\n");
            const bool queued = CLI_run_script_file(&standard_output, folder / "secret.txt", cli_script_errors::fatal);
            EXPECT_EQ(queued, c.quoted == nullptr);
            EXPECT_TRUE(cli_run_scripts_out());
            EXPECT_EQ(alerts.alerts().size(), c.quoted ? 1u : 0u);
            if (c.quoted && !alerts.alerts().empty()) {
                EXPECT_EQ(alerts.alerts().front().message, c.quoted);
            }
            raised.insert(raised.end(), alerts.alerts().begin(), alerts.alerts().end());
        }
        if (c.script_only)
            continue;
        // The same line typed over telnet (edited when the case says so), then Up and Enter: a secret line is not
        // kept, so that runs nothing, and the next line runs as usual.
        telnet_client client(port());
        EXPECT_TRUE(frames_until_received(client, negotiation));
        client.send(c.keys.empty() ? c.line + "\r" : c.keys);
        const char* quoted = c.typed_quoted ? c.typed_quoted : c.quoted;
        const std::string ran = c.typed_runs ? c.typed_runs : "browser credentials pilot ********";
        const std::string answer = quoted ? "Command not found: '" + std::string(quoted) + "'.\r\n"
                                          : "Executing:     " + ran + "\r\n";
        EXPECT_TRUE(frames_until_received(client, answer)) << client.received;
        size_t messages = 1;
        if (c.typed_rest) {
            EXPECT_TRUE(frames_until_received(client, "Command not found: '" + std::string(c.typed_rest) + "'.\r\n"))
                << client.received;
            ++messages;
        }
        if (c.echoed) {
            // Its own echo only; and, no secret line, it is kept for Up as any other.
            EXPECT_EQ(count_of(client.received, passwords.front()), 1u) << client.received;
            continue;
        }
        client.send("\x1b[A\recho end\r");
        EXPECT_TRUE(frames_until_received(client, "\r\nend\r\n")) << client.received;
        EXPECT_EQ(
            count_of(client.received, "Command not found") + count_of(client.received, "Executing:     "), messages + 1)
            << "Up brought a line back: " << client.received;
        if (c.typed_rest) {
            EXPECT_NE(client.received.find("\r\necho end\r\n"), std::string::npos) << "the line after the rest shows";
        }
        clients += client.received;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    debug_log_flush_all();
    const std::string log = logs.read("Corvida Installer Log.txt");
    debug_log_shutdown();

    // The run said what it had to: the parse errors in the banner, masked; the command it ran, masked; the escape
    // it did not know, without the byte after it.
    EXPECT_NE(out.find("Couldn't parse the line:\nbrowser credentials ********\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Command not found: 'Browser'.\n"), std::string::npos) << out;
    EXPECT_NE(log.find("Executing:     browser credentials pilot ********"), std::string::npos) << log;
    EXPECT_NE(err.find("Executing:     browser credentials pilot ********"), std::string::npos) << err;
    EXPECT_NE(out.find("UNKNOWN ESCAPE SEQUENCE 27\n"), std::string::npos) << out;
    ASSERT_FALSE(raised.empty());
    EXPECT_EQ(raised.front().title, "Couldn't parse the line:");
    EXPECT_EQ(raised.front().message, "browser credentials ********");
    // And nowhere the password, nor a piece of it.
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        EXPECT_EQ(out.find(password), std::string::npos) << out;
        EXPECT_EQ(err.find(password), std::string::npos) << err;
        EXPECT_EQ(log.find(password), std::string::npos) << log;
        EXPECT_EQ(clients.find(password), std::string::npos) << clients;
        for (const captured_alert& alert : raised) {
            for (const std::string* text : { &alert.title, &alert.message, &alert.detail, &alert.link_text })
                EXPECT_EQ(text->find(password), std::string::npos) << *text;
        }
    }
    EXPECT_EQ(out.find("UNKNOWN ESCAPE SEQUENCE 27 87"), std::string::npos) << "the W after the escape: " << out;
}

// A script without its header: the header check reads its first line, which does not run. When that is a
// password line cut by a carriage return, the line after it is the rest of the password, and no message shows it.
TEST_F(script_safety_test, the_rest_of_a_password_the_header_check_read_is_hidden_too)
{
    CLI_stdout_pipe standard_output;
    alert_capture alerts;
    folder.write("headerless.txt", "browser credentials pilot Zq9k3\rWx7Jv\nquit\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CLI_run_script_file(&standard_output, folder / "headerless.txt", cli_script_errors::fatal));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Command not found: '********'."), std::string::npos) << out;
    EXPECT_EQ(out.find("Wx7Jv"), std::string::npos) << out;
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts().front().message, "********");
}

TEST_F(script_safety_test, a_command_that_refuses_its_arguments_fails_the_script_at_its_line)
{
    // Every command that takes a number, with the words it refuses. Some never reach the command: the line does
    // not parse (inf and 1e999 are no "<float>", a word no "<int>"), and the script fails before it runs. The
    // others are refused by the command when it is made or run, and the script fails there, at its line.
    enum when { parsing, running };
    struct refusal_case {
        const char* line;
        when fails;
    };
    const refusal_case cases[] = {
        { "wait nan", running },
        { "wait -1", running },
        { "wait inf", parsing },
        { "wait 1e999", parsing },
        { "wait soon", parsing },
        { "wait nan sim_time", running },
        { "wait -1 sim_time", running },
        { "wait text \"Ready\" nan", running },
        { "wait text \"Ready\" -1", running },
        { "wait text \"Ready\" inf", parsing },
        { "wait text \"Ready\" 1e999", parsing },
        { "wait text \"Ready\" soon", parsing },
        { "wait ui Main nan", running },
        { "wait ui Main -1", running },
        { "wait ui Main 1e999", parsing },
        { "wait browser Ready nan", running },
        { "wait browser Ready -1", running },
        { "wait browser Ready inf", parsing },
        { "label Here nan", running },
        { "label Here -1", running },
        { "label Here 1e999", parsing },
        { "command some/command nan", running },
        { "command some/command -1", running },
        { "command some/command inf", parsing },
        { "click at 10 10 for nan", running },
        { "click at 10 10 for -1", running },
        { "click at 10 10 for 1e999", parsing },
        { "click at ten 10 for 1", parsing },
        { "click at 1e999 10 for 1", parsing },
        { "press enter -1", running },
        { "press enter 0", running },
        { "press enter 10001", running },
        { "press enter nan", parsing },
        { "press enter 1e999", parsing },
        { "mash keyboard 10001", running },
        { "mash keyboard nan", parsing },
        { "type \"\"", running },
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.line);
        // The line is line 6: three header lines, then the test and a line before it.
        folder.write("suite.txt", cli_script_header + "test T\necho before\n" + c.line + "\necho after\nend\n");
        const std::string path = folder / "suite.txt";
        pipe.text.clear();
        alert_capture alerts;
        testing::internal::CaptureStdout();
        const bool queued = CLI_run_script_file(&pipe, path, cli_script_errors::fatal);
        const bool ran_out = cli_run_scripts_out();
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ran_out) << "the script still runs: " << pipe.text;

        EXPECT_EQ(pipe.text.find("Executing:     echo after"), std::string::npos) << "it went on: " << pipe.text;
        ASSERT_EQ(alerts.alerts().size(), 1u) << pipe.text;
        const captured_alert& alert = alerts.alerts().front();
        EXPECT_EQ(alert.type, alert_error_exit) << "the run ends with a failure status";
        if (c.fails == parsing) {
            EXPECT_FALSE(queued);
            EXPECT_EQ(alert.title, "Couldn't parse the line:");
            EXPECT_EQ(alert.message, c.line);
            EXPECT_EQ(pipe.text.find("before"), std::string::npos) << "nothing of the script ran: " << pipe.text;
            continue;
        }
        EXPECT_TRUE(queued);
        EXPECT_NE(pipe.text.find("Executing:     echo before\nbefore\n"), std::string::npos) << pipe.text;
        // The test report's failure, at the line.
        EXPECT_NE(pipe.text.find("ERROR: "), std::string::npos) << pipe.text;
        EXPECT_NE(pipe.text.find("\nTest failed: expected "), std::string::npos) << pipe.text;
        EXPECT_NE(pipe.text.find("\nTest failed: In file '" + path + "', line 6\n"), std::string::npos) << pipe.text;
        EXPECT_EQ(alert.title, "Couldn't run the line:");
        EXPECT_EQ(alert.detail, "From the file " + path + ", line 6");
        EXPECT_NE(out.find("Couldn't run the line:\n"), std::string::npos) << out;
    }
}

TEST_F(script_safety_test, a_refused_wait_reports_what_it_expected_and_what_it_found)
{
    folder.write("suite.txt", cli_script_header + "test T\nwait text \"Ready\" nan\nend\n");
    alert_capture alerts;
    testing::internal::CaptureStdout();
    const bool queued = CLI_run_script_file(&pipe, folder / "suite.txt", cli_script_errors::fatal);
    const bool ran_out = cli_run_scripts_out();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(queued);
    ASSERT_TRUE(ran_out);
    EXPECT_NE(pipe.text.find("ERROR: 'nan' is not a number of seconds.\nExecuting:     wait text Ready nan\n"
                             "wait text Ready nan\nTest failed: expected a number of seconds, but found 'nan'\n"
                             "Test failed: In file '"
                  + (folder / "suite.txt") + "', line 5\n"),
        std::string::npos)
        << pipe.text;
    EXPECT_NE(out.find("Couldn't run the line:\nwait text Ready nan\n\nExpected a number of seconds, but found 'nan'\n"
                       "From the file "
                  + (folder / "suite.txt") + ", line 5\nCheck your syntax & try again\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(pipe.text.find("Executing:     end"), std::string::npos) << "nothing after the line runs";
}
