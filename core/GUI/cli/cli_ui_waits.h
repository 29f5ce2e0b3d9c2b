#pragma once
// The user-interface test commands that wait for and check what is on screen.
//
// Screens are named by their controller's name (its debug name); texts are found as cli_widget_lookup.h finds
// them. "wait ui <name> [<seconds>]" waits until a controller of that name exists anywhere in the controller
// tree, shown or not; "wait text <text> [<seconds>]" until a visible widget shows the text. Without seconds a wait
// holds its session until the condition comes; with them it fails once more than that has passed (cli_await.h).
//
// The expectations run in one step and report through the test report (cli_test_report.h):
//   "expect ui <name> [visible|hidden]": the screen's window is visible (or not: hidden, or no such screen);
//   "expect ui <name> popped_out": the screen's window is visible and popped out into a window of its own;
//   "expect text <text> [visible|enabled|disabled|hidden] [in <scope>]": the text is shown (hidden: is not), a
//   scope limiting the search to widgets whose description or controller name contains it; enabled and disabled
//   also want the first match, when it is a button, in that state.
// "pop_out <name>" pops the screen's visible window out into a window of its own.
//
// Main thread only, inside the command line's per-frame step.

#include "core/CLI/cli_await.h"
#include "core/GUI/cli/cli_widget_lookup.h"

#include <string>
#include <vector>

class CLI_output_pipe;

// "wait ui <string> [<float>]".
class cli_wait_screen final : public cli_await_predicate {
public:
    cli_wait_screen(CLI_output_pipe* pipe, const std::vector<std::string>& words);
};

// "wait text <string> [<float>]". A text that names a field holding a credential when the wait is announced is
// shown hidden in its announcement and its failure report (cli_sought_texts).
class cli_wait_text final : public cli_await_predicate {
public:
    cli_wait_text(CLI_output_pipe* pipe, const std::vector<std::string>& words);
    void announcing() override;

private:
    cli_sought_texts m_sought;
};

// "expect text <string> [visible|enabled|disabled|hidden] [in <string>]", in one step. A text or scope that names a
// field holding a credential is shown hidden, both of them, wherever the command shows them (cli_sought_texts).
class cli_expect_text final : public CLI_command {
public:
    cli_expect_text(CLI_output_pipe* pipe, const std::vector<std::string>& words);
    void announcing() override;
    void per_frame() override;
    bool is_done() override { return true; }

private:
    std::string m_state_word; // visible, enabled, disabled, hidden or empty
    cli_sought_texts m_sought; // the text, then the scope (empty for the whole tree)
};

// The bodies of the one-step commands.
void cli_expect_ui(CLI_output_pipe* pipe, const std::vector<std::string>& words);
void cli_expect_ui_popped_out(CLI_output_pipe* pipe, const std::vector<std::string>& words);
void cli_pop_out(CLI_output_pipe* pipe, const std::vector<std::string>& words);

// Registers the waits and the expectations, in that order (CLI_register_ui_test_commands).
void cli_register_wait_and_expect_commands();
// Registers "pop_out <string>" (CLI_register_ui_test_commands).
void cli_register_pop_out_command();
