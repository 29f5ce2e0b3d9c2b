#pragma once
// The user-interface test commands for the program's browser window (the account sign-in's window):
//   "browser click <string>": clicks, through a script in the page, the first button, link or input (hidden
//   ones aside) whose text or value is the string; it fails when the page has none;
//   "wait browser <string> [<float>]": waits until the page's text contains the string; with seconds it fails
//   once more than that has passed (cli_await.h);
//   "browser close": asks the window to close, as its close box does;
//   "browser credentials <string> <string>": answers the next password prompt of a browser page with the user
//   name and password, given in advance (the prompt itself is never shown in a test run); the password is shown
//   nowhere, the command's echo included;
//   "browser credentials cancel": answers the next password prompt with a cancel.
//   The answer waits for the prompt, with or without a window open; a later one replaces it. It is only for the
//   site the window opened on (the sign-in's own service): a prompt of any other site, a frame's of another
//   origin among them, is cancelled and logged, and the answer goes on waiting (browser_page.h).
// The commands reach the open window only through cli_browser_services, which the window fills while it is
// open. With no window open each of them fails at once through the test report ("no browser window is open").
//
// Main thread only, inside the command line's per-frame step.

#include "core/CLI/CLI_base.h"
#include "core/CLI/cli_await.h"
#include "core/types/UTL_services.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct cli_browser_services {
    // Runs a script in the open window's page and hands its value back later on the main thread: a string as it
    // is, another value as JSON text, none when the script failed or the page went away first. Empty while no
    // window is open.
    std::function<void(const std::string& script, std::function<void(std::optional<std::string> value)> answer)>
        evaluate {};
    // Asks the open window to close, as its close box does. Empty while no window is open.
    std::function<void()> close {};
};
using cli_browser_seam = UTL_services<cli_browser_services>;

// The script that clicks what shows text in a page; its value is "clicked" or "missing".
std::string cli_browser_click_script(const std::string& text);
// The script whose value is "true" when the page's text contains text, else "false".
std::string cli_browser_text_script(const std::string& text);

// "browser click <string>".
class cli_browser_click final : public CLI_command {
public:
    cli_browser_click(CLI_output_pipe* pipe, const std::vector<std::string>& words);
    void per_frame() override;
    bool is_done() override { return m_done; }

private:
    struct answer_box {
        bool pending = false;
        std::optional<std::optional<std::string>> value;
    };
    void fail(const std::string& expected, const std::string& found);

    std::string m_text;
    std::shared_ptr<answer_box> m_answer = std::make_shared<answer_box>();
    bool m_done = false;
};

// "wait browser <string> [<float>]".
class cli_wait_browser final : public cli_await_predicate {
public:
    cli_wait_browser(CLI_output_pipe* pipe, const std::vector<std::string>& words);
    bool is_done() override;

private:
    struct probe {
        bool pending = false;
        bool found = false;
    };
    explicit cli_wait_browser(
        CLI_output_pipe* pipe, const std::vector<std::string>& words, std::shared_ptr<probe> state);
};

// "browser close".
void cli_browser_close(CLI_output_pipe* pipe, const std::vector<std::string>& words);

// The text that stands for a password in a command's echo.
inline constexpr const char* cli_hidden_password = CLI_hidden_word;

// "browser credentials <string> <string>" and "browser credentials cancel". Its echo (text()) shows the user
// name, and the hidden-password mark in place of the password.
class cli_browser_credentials final : public CLI_command {
public:
    cli_browser_credentials(CLI_output_pipe* pipe, const std::vector<std::string>& words);
    ~cli_browser_credentials() override;
    void per_frame() override;
    bool is_done() override { return true; }

private:
    bool m_cancel = true;
    std::string m_user;
    std::string m_password;
};

// Registers the commands (CLI_register_ui_test_commands).
void cli_register_browser_commands();
