/*
 * Turns the result of a check into text on the command's pipe and, for a failure, into
 * consequences for the run. Failed expectations and refused arguments take the same first steps:
 * failure line, script place, flush, observer. Then failure_is_the_runs decides whether anything
 * more happens. Past it, a failed expectation raises a notice and moves the script session on to a
 * later test, while refused arguments empty that session's queue and raise the alert that ends the
 * run. The label and the test names are shared state read at the moment of the report.
 */
#include "core/CLI/cli_test_report.h"

#include "core/CLI/CLI_script.h"
#include "core/CLI/CLI_session.h"
#include "core/CLI/CLI_telnet.h"
#include "core/debug/alert.h"
#include "core/types/UTL_services.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"

#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

namespace {

// Holds one observer at a time, so setting another replaces it. It is called before
// failure_is_the_runs is asked, and therefore also hears of failures that stay with a telnet
// client.
CLI_expectation_reporter g_observer = nullptr;

// Whether a failure ends the test it belongs to: only in runs that scripts drive, and never for a line a client
// typed on a telnet connection (that one goes back to the client, which carries on).
bool failure_is_the_runs(CLI_output_pipe* pipe)
{
    const command_line_options& options = get_command_line_options();
    if (!options.has_option("--script") && !options.has_option("--ui_script"))
        return false;
    // A telnet connection is itself an output pipe, so the pipe's dynamic type tells where the
    // command was typed and no flag has to be passed along.
    return dynamic_cast<CLI_telnet_connection*>(pipe) == nullptr;
}

// Exactly 0 seconds means that no wait is mentioned; a wait of 2.5 adds "after 2.5 seconds", and
// one of 0.04 still adds "after 0.0 seconds".
void print_failure_lines(CLI_output_pipe* pipe, const std::string& expected, const std::string& found, double seconds)
{
    const std::string& label = cli_current_label;
    if (label.empty()) {
        if (seconds == 0)
            pipe->printf("Test failed: expected %s, but found %s\n", expected.c_str(), found.c_str());
        else
            pipe->printf("Test failed: expected %s, but found %s after %.1f seconds\n", expected.c_str(), found.c_str(),
                seconds);
    } else if (seconds == 0) {
        pipe->printf(
            "Test failed: during \"%s\", expected %s, but found %s\n", label.c_str(), expected.c_str(), found.c_str());
    } else {
        pipe->printf("Test failed: during \"%s\", expected %s, but found %s after %.1f seconds.\n", label.c_str(),
            expected.c_str(), found.c_str(), seconds);
    }
}

void raise_alert(const std::string& expected, const std::string& found)
{
    const std::string title
        = cli_current_label.empty() ? "Test failed!" : "Test failed during \"" + cli_current_label + "\"!";
    // Stays empty outside a test, and a subtest is named only beneath its test, as in "In test: a
    // > b".
    std::string where;
    if (!cli_test_name.empty()) {
        where = "In test: " + cli_test_name;
        if (!cli_subtest_name.empty())
            where += " > " + cli_subtest_name;
    }
    VEZARI_alert(
        title, "Expected " + expected, "But found " + found, where, alert_notice, "core/CLI/CLI_testing", __LINE__);
}

// The script session takes a screenshot of what the failure left on screen, then goes on at the next test.
void skip_to_next_test(CLI_output_pipe* pipe, const std::string& expected)
{
    CLI_session* script = CLI_script_session();
    if (!script || get_command_line_options().has_option("--dont_skip_tests"))
        return;
    std::vector<std::unique_ptr<CLI_command>> first;
    first.push_back(CLI_make_screenshot_command(pipe, cli_expectation_screenshot_name(expected)));
    // The hook is optional and is called only where one is set. It runs before skip_to, so the
    // session has not yet been handed the new screenshot command.
    if (const auto capture = UTL_services<cli_capture_services>::get(); capture->finish_captures)
        capture->finish_captures();
    // "end" and "quit" are stops as well as the next test: without them a failure in the last test
    // would drop the script's own closing lines.
    script->skip_to({ "test", "subtest", "end", "quit" }, std::move(first));
}

} // namespace

void CLI_set_expectation_reporter(CLI_expectation_reporter reporter) { g_observer = reporter; }

std::string cli_quote(const std::string& text) { return "\"" + text + "\""; }

std::string cli_expectation_screenshot_name(const std::string& expected)
{
    static constexpr std::string_view unfit = "/\\<>:\"|?*~";
    // The expectation quotes what the command looked for, which may be a secret line or an address: the name is
    // made of it as the output filter lets it leave, before the characters it cannot hold go.
    std::string name = UTL_filtered_output("Expected " + expected);
    // An expected text of "a/b", quotes included, gives the name Expected ab when the filter
    // changes nothing. Different expectations can therefore share one name.
    std::erase_if(name, [](char c) { return unfit.find(c) != std::string_view::npos; });
    return name;
}

void cli_report_expectation(CLI_output_pipe* pipe, const std::string& expected, const std::string& found,
    bool succeeded, double seconds, const std::string& file, int line)
{
    if (succeeded) {
        pipe->printf("Test succeeded: found %s\n", found.c_str());
        return;
    }
    print_failure_lines(pipe, expected, found, seconds);
    if (line > 0)
        pipe->printf("Test failed: In file '%s', line %d\n", file.c_str(), line);
    pipe->flush();
    if (g_observer)
        g_observer(expected, found, seconds, file, line);
    if (!failure_is_the_runs(pipe))
        return;
    // The alert comes before the skip, while the label and test names are still those of the
    // failed check.
    raise_alert(expected, found);
    skip_to_next_test(pipe, expected);
}

void cli_report_refused_arguments(CLI_output_pipe* pipe, const std::string& command_text, const std::string& expected,
    const std::string& found, const std::string& file, int line)
{
    pipe->printf("%s\n", command_text.c_str());
    // A refusal involves no waiting, so 0 is passed and the line names no seconds.
    print_failure_lines(pipe, expected, found, 0);
    if (line > 0)
        pipe->printf("Test failed: In file '%s', line %d\n", file.c_str(), line);
    // The alert further down can end the run, so whatever the pipe still holds has to go out
    // first.
    pipe->flush();
    if (g_observer)
        g_observer(expected, found, 0, file, line);
    // A refusal typed by a telnet client, or met in a run without scripts, ends here with the
    // queue and the program left alone.
    if (!failure_is_the_runs(pipe))
        return;
    // Nothing after the line runs: the run stops where the script went wrong.
    if (CLI_session* script = CLI_script_session())
        script->drop_waiting();
    // snprintf cuts the text at 1023 characters, so a very long path loses the end of the place
    // instead of overrunning the buffer.
    char place[1024];
    std::snprintf(place, sizeof place, "From the file %s, line %d", file.c_str(), line);
    static constexpr const char* rule
        = "+-------------------------------------------------------------------------------\n";
    // Fixed text goes out by plain printf, while the parts that come from the script go through
    // the filtered call, since they may hold something secret. Both write to stdout, which keeps
    // the banner in order.
    std::printf("\n\n\n%s", rule);
    UTL_filtered_fprintf(stdout, "Couldn't run the line:\n%s\n\n", command_text.c_str());
    UTL_filtered_fprintf(stdout, "Expected %s, but found %s\n", expected.c_str(), found.c_str());
    UTL_filtered_fprintf(stdout, "%s\n", place);
    std::printf("Check your syntax & try again\n");
    std::printf("%s\n", rule);
    std::fflush(stdout);
    VEZARI_alert("Couldn't run the line:", command_text, place, "Check your syntax & try again", alert_error_exit,
        __FILE__, __LINE__);
}

void cli_report_callable_expectation(CLI_output_pipe* pipe, const std::vector<std::string>& words,
    const std::string& expected, const std::string& found, bool succeeded, double seconds)
{
    std::string text;
    for (const std::string& word : words) {
        // The blank depends on the text so far, not on the word's position: the words "find" and
        // "a b" echo as find a b, without their quotes, and an empty first word leaves no leading
        // blank.
        if (!text.empty())
            text += ' ';
        text += word;
    }
    pipe->printf("%s\n", text.c_str());
    cli_report_expectation(pipe, expected, found, succeeded, seconds, cli_current_script_file, cli_current_script_line);
}
