#pragma once
// The test report: how every check of the command line tells its result.
//
// A passed check prints "Test succeeded: found ..." to the command's pipe and nothing else happens. A failed one
// prints one failure line (naming the current label and the seconds waited when there are any), the script
// place when the command came from a script file, and flushes the pipe. Then, in a run driven by scripts
// ("--script" or "--ui_script"), a failure of a command that was not typed on a telnet connection is the run's
// business: it raises an alert (a notice, which such runs print and never wait on), and while the shared script
// session exists and "--dont_skip_tests" is not given, the script session takes a screenshot named from the
// expectation and drops its lines up to the next "test", "subtest", "end" or "quit". A failure typed on a telnet
// connection, or in a run that scripts do not drive, is only told to its session, which goes on: a client at the
// keyboard sees the lines where it typed, and no modal alert stops the program under it.
//
// Main thread only, inside the command line's per-frame step; no locks.

#include <string>
#include <vector>

class CLI_output_pipe;

// The text between two double-quote characters.
std::string cli_quote(const std::string& text);

// Tells the result of one check on the pipe (see above). file and line name the command's script place; a line
// of 0 (a typed command) prints no place.
void cli_report_expectation(CLI_output_pipe* pipe, const std::string& expected, const std::string& found,
    bool succeeded, double seconds, const std::string& file, int line);

// For commands that run in one step as plain functions: echoes the words (one blank between two), then reports
// with the script place of the command whose step is running.
void cli_report_callable_expectation(CLI_output_pipe* pipe, const std::vector<std::string>& words,
    const std::string& expected, const std::string& found, bool succeeded, double seconds);

// Tells that a command refused its arguments (CLI_refuse_arguments; the session calls this after the command's
// step): the command's text, the failure line (expected against found) and the script place, as a failed check
// tells them, and the pipe is flushed. Then, when the failure is the run's (as above), the script itself is wrong,
// as when one of its lines cannot be parsed: the script session drops every line still waiting, the banner
// "Couldn't run the line:" goes to standard output and an alert of the kind that ends the run short, with a
// failure status, names the line and its place.
void cli_report_refused_arguments(CLI_output_pipe* pipe, const std::string& command_text, const std::string& expected,
    const std::string& found, const std::string& file, int line);

// The name of the screenshot a failed expectation takes: "Expected " and the expected text as the output filter
// lets it leave (core/types/output_filter.h), without the characters a file name cannot hold ('/', '\', '<', '>',
// ':', '"', '|', '?', '*', '~').
std::string cli_expectation_screenshot_name(const std::string& expected);

// Sees every failed check once it has been reported (the tests of the commands that check); null removes it.
using CLI_expectation_reporter = void (*)(const std::string& expected, const std::string& found, double seconds,
    const std::string& script_file, int script_line);
void CLI_set_expectation_reporter(CLI_expectation_reporter reporter);
