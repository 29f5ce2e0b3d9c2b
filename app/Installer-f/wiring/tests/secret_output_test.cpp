// Every way out of a run that UI scripts drive, with every command of the program registered and the output filter
// the windowed installer installs (ins_services_wiring.cpp; tests/program_wiring_test.cpp checks that each program
// installs it): lines that hold a secret, run from a script and typed by a telnet client, leave it in nothing the
// run writes. The ways out: standard output, standard error, the log file, the alerts, the telnet client, and the
// names of the screenshots the run takes.

#include "core/CLI/CLI_script.h"
#include "core/CLI/tests/cli_telnet_client.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/GUI/cli/tests/cli_ui_fixture.h"
#include "core/GUI/gui_shell.h"
#include "core/GUI/gui_text_field.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/http/http_settings.h"
#include "core/types/output_filter.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/text_count.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace cli_telnet_testing;

namespace {

// What left the run one way or another: standard output and error, the log, the telnet client's transcript and the
// screenshots' names.
struct ways_out {
    const std::string& out;
    const std::string& err;
    const std::string& log;
    const std::string& typed;
    const std::string& names;
};

// No secret of a case shows in any way out, nor in an alert it raised.
void expect_no_way_out_holds(
    const std::vector<std::string>& secrets, const ways_out& ways, const std::vector<captured_alert>& alerts)
{
    for (const std::string& secret : secrets) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(count_of(ways.out, secret), 0u) << "standard output:\n" << ways.out;
        EXPECT_EQ(count_of(ways.err, secret), 0u) << "standard error:\n" << ways.err;
        EXPECT_EQ(count_of(ways.log, secret), 0u) << "log:\n" << ways.log;
        EXPECT_EQ(count_of(ways.typed, secret), 0u) << "telnet client:\n" << ways.typed;
        EXPECT_EQ(count_of(ways.names, secret), 0u) << "screenshots:\n" << ways.names;
        for (const captured_alert& alert : alerts)
            for (const std::string* text : { &alert.title, &alert.message, &alert.detail, &alert.link_text })
                EXPECT_EQ(count_of(*text, secret), 0u) << "alert: " << *text;
    }
}

class secret_output_test : public cli_ui_testing::cli_ui_fixture {
protected:
    secret_output_test() { get_command_line_options().parse_only("--ui_script=suite.txt"); }
    ~secret_output_test() override
    {
        cli_test_name.clear();
        cli_subtest_name.clear();
        cli_current_label.clear();
    }

    int port() const { return CLI_get_telnet_server()->port(); }

    test_folder folder;
    // The screenshots the run takes: one empty file each, under the name the command line gives the window
    // manager's capture.
    test_folder shots;
    UTL_scoped_services<cli_capture_services> captures { empty_screenshots_in(shots) };
    UTL_scoped_services<output_filter_services> filter { output_filter_services {
        .hide_secret_words = &CLI_hide_secret_words,
        .hide_address_credentials = &UTL_http_hide_address_credentials,
    } };
};

// A screen whose text fields can be edited; their texts by widget id.
class field_screen final : public gui_layout_widget_controller {
public:
    using gui_layout_widget_controller::gui_layout_widget_controller;
    void get_text(int32_t id, std::string& out) override { out = texts[id]; }
    bool set_text(int32_t id, const std::string& text) override
    {
        texts[id] = text;
        return true;
    }
    bool can_edit(int32_t) override { return true; }
    std::map<int32_t, std::string> texts;
};

} // namespace

TEST_F(secret_output_test, a_secret_line_or_an_address_leaves_its_secret_in_no_way_out)
{
    struct secret_case {
        const char* name;
        // The lines, one script's (between a test's start and end), typed one by one over telnet.
        std::vector<std::string> lines;
        // What no way out may hold.
        std::vector<std::string> secrets;
    };
    const secret_case cases[] = {
        // A command's text as it is announced, and the text it types.
        { "a proxy address typed into a box", { "type \"http://pilot:Secret@127.0.0.1:3128\"" },
            { "pilot", "Secret" } },
        // Commands that report their own arguments: in their output, their failure messages and alerts, and the
        // names of the screenshots a failed check takes.
        { "an address a check looks for", { "wait text \"http://navigator:Secret2@127.0.0.1:3128/\" 0.1" },
            { "navigator", "Secret2" } },
        { "a secret line a command prints", { "echo \"browser credentials ace S3cretEcho\"" }, { "S3cretEcho" } },
        { "a secret line as a label", { "label \"browser credentials ace S3cretLabel\"", "wait text Nowhere 0.1" },
            { "S3cretLabel" } },
        { "a secret line a check looks for", { "wait text \"browser credentials ace S3cretWait\" 0.1" },
            { "S3cretWait" } },
        { "a secret line as a screenshot's name", { "screenshot \"browser credentials ace S3cretShot\"" },
            { "S3cretShot" } },
        // The command's words joined by characters the reading of secret lines takes for blanks or for nothing:
        // lines that fit no command, quoted by the message that says so.
        { "joined by a no-break space",
            { "echo browser\xc2\xa0"
              "credentials ace S3cretNbsp" },
            { "S3cretNbsp" } },
        { "joined by an ideographic space",
            { "echo browser\xe3\x80\x80"
              "credentials ace S3cretWide" },
            { "S3cretWide" } },
        { "with a zero-width space",
            { "echo browser \xe2\x80\x8b"
              "credentials ace S3cretZero" },
            { "S3cretZero" } },
        { "joined by an escaped tab", { "echo browser\\tcredentials ace S3cretTab" }, { "S3cretTab" } },
    };

    test_folder logs;
    debug_log_init(logs.path());
    CLI_stdout_pipe standard_output;
    std::vector<std::vector<captured_alert>> alerts(std::size(cases));
    std::vector<std::string> typed(std::size(cases)); // what each client received, without the echo of its keys
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const secret_case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The lines as a script, run to its end.
        {
            alert_capture capture;
            std::string script = cli_script_header + "test \"T\"\n";
            for (const std::string& line : c.lines)
                script += line + "\n";
            folder.write("secret.txt", script + "end\n");
            (void)CLI_run_script_file(&standard_output, folder / "secret.txt", cli_script_errors::fatal);
            EXPECT_TRUE(cli_run_scripts_out());
            alerts[i] = capture.alerts();
        }
        // Typed over telnet, each line once the one before has run. The terminal's echo of the keys, up to Enter,
        // is the line editor's; everything after it is what the commands sent.
        telnet_client client(port());
        EXPECT_TRUE(frames_until_received(client, negotiation));
        size_t kept_from = client.received.size();
        int step = 0;
        for (const std::string& line : c.lines) {
            const size_t echo = client.received.size();
            typed[i] += client.received.substr(kept_from, echo - kept_from);
            client.send(line + "\r");
            EXPECT_TRUE(frames_until(client, [&] { return client.received.find("\r\n", echo) != std::string::npos; }));
            kept_from = client.received.find("\r\n", echo) + 2;
            const std::string done = "step" + std::to_string(++step);
            client.send("echo " + done + "\r");
            EXPECT_TRUE(frames_until_received(client, "\r\n" + done + "\r\n")) << client.received;
        }
        typed[i] += client.received.substr(kept_from);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    debug_log_flush_all();
    const std::string log = logs.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    std::string names;
    for (const std::string& name : shots.tree())
        names += name + "\n";

    // The ways out said what they had to, with the secrets hidden.
    const std::string typed_proxy = "Executing:     type http://{redacted}@127.0.0.1:3128";
    EXPECT_NE(out.find(typed_proxy + "\n"), std::string::npos) << out;
    EXPECT_NE(err.find(typed_proxy + "\n"), std::string::npos) << err;
    EXPECT_NE(log.find(typed_proxy + "\n"), std::string::npos) << log;
    EXPECT_NE(typed[0].find(typed_proxy + "\r\n"), std::string::npos) << typed[0];
    EXPECT_NE(out.find("LABEL: browser credentials ********\n"), std::string::npos) << out;
    EXPECT_NE(typed[3].find("Test failed: during \"browser credentials ********\r\n"), std::string::npos) << typed[3];
    ASSERT_FALSE(alerts[3].empty());
    EXPECT_EQ(alerts[3].front().title, "Test failed during \"browser credentials ********");
    EXPECT_NE(names.find("Expected text http{redacted}@127.0.0.13128 in the widget hierarchy.png"), std::string::npos)
        << names;
    EXPECT_NE(names.find("browser credentials ********.png"), std::string::npos) << names;
    // And no way out holds a secret.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_no_way_out_holds(cases[i].secrets, { out, err, log, typed[i], names }, alerts[i]);
    }
}

// What is typed into a field whose text is a credential (a proxy box) is shown hidden by every way out, whatever it
// holds: half an address cut by a tab, a blank in the password, a password without a user name, no password at all.
// The output filter could not read those as addresses, and the field learns its text only when it commits. The
// telnet session's history drops such a line as it drops a secret line, and the widget hierarchy's dump shows the
// field's text hidden. What is typed into any other field is shown as it is, and Up brings its line back.
TEST_F(secret_output_test, a_text_typed_into_a_field_that_holds_a_credential_is_shown_hidden_in_every_way_out)
{
    // Keys reach the focused field as the program's: through the toolkit's input entry.
    shell_gui_scope gui_scope(gui_shell_instance());
    field_screen* screen = add_screen<field_screen>("Settings", { 0, 0, 600, 400 });
    auto* credential = new gui_edit_text(1, screen, 0, screen->root_widget(), false, 0, 300, 0, "", UTL_postcard());
    credential->set_bounds({ 0, 0, 300, 20 });
    credential->set_holds_credential(true);
    auto* ordinary = new gui_edit_text(2, screen, 0, screen->root_widget(), false, 0, 300, 0, "", UTL_postcard());
    ordinary->set_bounds({ 0, 40, 300, 60 });
    host.frame(cli_ui_testing::k_main);
    // Both fields are emptied (a tab moves the rest of a text on to the other one), and the field takes the focus:
    // a field that takes it reads its provider's text.
    const auto empty_and_focus = [&](gui_edit_text* field) {
        if (gui_commander* focused = gui_focus_target(); focused && focused != screen)
            gui_resign_focus(focused);
        screen->texts.clear();
        for (gui_edit_text* each : { field == credential ? ordinary : credential, field }) {
            ASSERT_TRUE(gui_take_focus(each));
            ASSERT_EQ(each->buffer(), "");
        }
    };

    struct typed_case {
        const char* name;
        gui_edit_text* field;
        const char* line;
        // What the field holds once the keys are in (null: not checked; a tab moves the focus on).
        const char* in_field;
        // How the command is announced.
        std::string announced;
        // What no way out may hold.
        std::vector<std::string> secrets;
    };
    const std::string hidden = "type ********";
    const typed_case cases[] = {
        { "a blank in the password", credential, "type \"http://pilot:0pen Ses4me7@127.0.0.1:3128\"",
            "http://pilot:0pen Ses4me7@127.0.0.1:3128", hidden, { "pilot", "0pen", "Ses4me7" } },
        { "a tab in the password", credential, "type \"http://pilot:0penTab\tSes4meTab@127.0.0.1:3128\"", nullptr,
            hidden, { "pilot", "0penTab", "Ses4meTab" } },
        { "a password without a user name, a byte no key types in it", credential,
            "type \"http://:0nlyPass\xc3\xa9w0rd@127.0.0.1:3128\"", "http://:0nlyPassw0rd@127.0.0.1:3128", hidden,
            { "0nlyPass", "w0rd" } },
        { "a proxy without credentials", credential, "type proxy.example:3128", "proxy.example:3128", hidden,
            { "proxy.example" } },
        { "an ordinary field", ordinary, "type \"Ordinary words 42\"", "Ordinary words 42", "type Ordinary words 42",
            {} },
    };

    test_folder logs;
    debug_log_init(logs.path());
    CLI_stdout_pipe standard_output;
    std::vector<std::vector<captured_alert>> alerts(std::size(cases));
    std::vector<std::string> typed(std::size(cases)); // what each client received, without the echo of its keys
    std::vector<std::string> recalled(std::size(cases)); // what it received for the history keys, and after them
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const typed_case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The line as a script, run to its end, with the field focused.
        {
            alert_capture capture;
            empty_and_focus(c.field);
            // The widget hierarchy's dump, when the field holds the whole text.
            folder.write("typed.txt",
                cli_script_header + "test \"T\"\n" + c.line + "\n" + (c.in_field ? "gui show hierarchy\n" : "")
                    + "end\n");
            (void)CLI_run_script_file(&standard_output, folder / "typed.txt", cli_script_errors::fatal);
            EXPECT_TRUE(cli_run_scripts_out());
            if (c.in_field) {
                EXPECT_EQ(c.field->buffer(), c.in_field) << "the keys went into the field";
            }
            alerts[i] = capture.alerts();
        }
        // Typed over telnet into the field emptied and focused again (Tab is the terminal's completion key there),
        // then a line that shows the run is done. The terminal's echo of the keys, up to Enter, is the line
        // editor's; everything after it is what the commands sent.
        empty_and_focus(c.field);
        telnet_client client(port());
        EXPECT_TRUE(frames_until_received(client, negotiation));
        client.send(std::string(c.line) + "\r");
        EXPECT_TRUE(frames_until(
            client, [&] { return client.received.find("\r\n", negotiation.size()) != std::string::npos; }));
        const size_t kept_from = client.received.find("\r\n", negotiation.size()) + 2;
        client.send("echo typed\r");
        EXPECT_TRUE(frames_until_received(client, "\r\ntyped\r\n")) << client.received;
        // Up twice recalls the lines before, as far as the history keeps them; Down twice goes back to the empty
        // line, and a line after shows that the keys were handled.
        const size_t recalled_from = client.received.size();
        client.send("\x1b[A\x1b[A\x1b[B\x1b[Becho recalled\r");
        EXPECT_TRUE(frames_until_received(client, "\r\nrecalled\r\n")) << client.received;
        recalled[i] = client.received.substr(recalled_from);
        typed[i] = client.received.substr(kept_from);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    debug_log_flush_all();
    const std::string log = logs.read("Corvida Installer Log.txt");
    debug_log_shutdown();
    std::string names;
    for (const std::string& name : shots.tree())
        names += name + "\n";

    for (size_t i = 0; i < std::size(cases); ++i) {
        const typed_case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Announced by the script to standard output and the log, by the telnet session to its client, and by both
        // to standard error; the hidden cases all alike.
        const std::string announced = "Executing:     " + c.announced;
        const size_t alike = static_cast<size_t>(std::count_if(std::begin(cases), std::end(cases),
            [&](const typed_case& other) { return other.announced == c.announced; }));
        EXPECT_EQ(count_of(out, announced + "\n"), alike) << out;
        EXPECT_EQ(count_of(err, announced + "\n"), 2 * alike) << err;
        EXPECT_EQ(count_of(log, announced + "\n"), alike) << log;
        EXPECT_EQ(count_of(typed[i], announced + "\r\n"), 1u) << typed[i];
        // Up brings back the line before the last one only when it typed into an ordinary field.
        EXPECT_EQ(count_of(recalled[i], c.line), c.announced == hidden ? 0u : 1u) << recalled[i];
        expect_no_way_out_holds(c.secrets, { out, err, log, typed[i], names }, alerts[i]);
    }
    // Each script run's dump of the widget hierarchy shows the credential field's text hidden, and the ordinary
    // field's text as it is once it was typed.
    const size_t dumps = static_cast<size_t>(
        std::count_if(std::begin(cases), std::end(cases), [](const typed_case& c) { return c.in_field != nullptr; }));
    EXPECT_EQ(count_of(out, "Widget " + std::string(CLI_hidden_word) + " ("), dumps) << out;
    EXPECT_EQ(count_of(out, "Widget Ordinary words 42 ("), 1u) << out;
    // The byte no key types is reported with the text it stood in, hidden as well.
    EXPECT_EQ(count_of(out, "The problematic string was:\n\t********\n"), 1u) << out;
    EXPECT_EQ(count_of(typed[2], "The problematic string was:\r\n\t********\r\n"), 1u) << typed[2];
}
