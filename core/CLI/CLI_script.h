#pragma once
// Command scripts, the test context and the built-in and test-setup commands of the command line.
//
// A script is a text file with the program's text header (version 1000, keyword "CLI_SCRIPT"), then one command
// line per line; "#" starts a comment, "_line_ N" numbers the next line N and "_file_ NAME" names the file that
// later lines came from, so that a tool assembling scripts from several sources keeps their places in failure
// messages. A whole script is queued in one go into the shared script session before any of its lines runs.
//
// Scripts are read only from regular files: a FIFO, a device or a folder in a script's place is refused like a
// missing file, never waited on.
//
// Scripts from the program's command line ("--script", "--ui_script") are the run itself: an unreadable one or a
// bad line stops the program. A script started with "script <path>" from a telnet session only prints the error
// to that session and ends the command.
//
// Main thread only.

#include "core/CLI/CLI_session.h"
#include "core/types/UTL_services.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The test context that failure reports quote.
extern std::string cli_test_name;
extern std::string cli_subtest_name;
extern std::string cli_current_label;

// What the commands ask of the window manager's capture (movies and screenshots). Installed by the program's
// wiring; until then the commands say the feature is not available, and tests install their own. (The widget
// toolkit registers its own debugging commands.)
struct cli_capture_services {
    std::function<bool()> capture_active {};
    // The main window's bounds: left, bottom, right, top; false without a window.
    std::function<bool(float& left, float& bottom, float& right, float& top)> main_window_bounds {};
    // Starts a movie of the given size; an empty name is the recorder's default.
    std::function<void(const std::string& name, int width, int height)> start_recording {};
    // Ends the capture; the command waits (helping queued work) until none is active.
    std::function<void()> stop_capture {};
    // Runs queued work while the command waits for the capture to end.
    std::function<void()> help_queued_work {};
    // Takes the screenshots of the program's windows under a name without extension (the writer adds it): the
    // files it will write, or none with the reason in error. done(path, written, reason) runs once for each of
    // them, on any thread, when the file is written or has failed.
    std::function<std::vector<std::string>(const std::string& name,
        std::function<void(const std::string& path, bool written, const std::string& reason)> done, std::string& error)>
        take_screenshot {};
    // True while any screenshot is being taken; a screenshot command waits for those before it.
    std::function<bool()> screenshot_in_progress {};
    // Completes every pending capture of every window and waits for them (the test report, before the
    // screenshot of a failed check).
    std::function<void()> finish_captures {};
    // Prints "LABEL: <label>" on standard output and shows the label in big letters for the seconds (0: until
    // the toolkit's next timer check), taking down the banner of an earlier label at once. Without it the label
    // line is printed all the same.
    std::function<void(const std::string& label, double seconds)> show_label {};
};

// The body of "script <string>": queues the script at words[1] into the shared script session; its commands print
// to pipe while pipe lives.
void CLI_run_script(CLI_output_pipe* pipe, const std::vector<std::string>& words);
// Queues the scripts named in the text, separated by "&&" (the value of "--ui_script"), printing to standard
// output.
void CLI_queue_scripts(const std::string& text);
// The shared script session (null before the first script).
CLI_session* CLI_script_session();

// The command of the line "screenshot <name>", made by the program itself (the test report takes one when a
// check fails): no script place; the name's folders are made at once.
std::unique_ptr<CLI_command> CLI_make_screenshot_command(CLI_output_pipe* pipe, const std::string& name);

// Drops the shared script session with its unfinished commands (CLI_shutdown).
void CLI_script_shutdown();

// The commands registered by CLI_init (CLI_register_builtins also registers the static records and opens the
// registry).
void CLI_register_test_setup_commands();

// How a script run ends on an unreadable file or a bad line: fatal alerts in runs from the command line, a
// message to the session for scripts started in a session. Exposed for the tests of both paths.
enum class cli_script_errors { fatal, report };
bool CLI_run_script_file(CLI_output_pipe* pipe, const std::string& path, cli_script_errors errors);
