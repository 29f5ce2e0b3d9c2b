/*
 * Lets command lines act on the page of an open browser window: click an element, wait for text,
 * close the window and answer a password prompt. Clicking and waiting build a JavaScript
 * expression, hand it to the evaluate service of cli_browser_seam and pick up the answer in a
 * later look at shared state, with one question open at a time. An answer without a value means
 * that the page was lost, and the question is put again. A missing service counts as no open
 * window and is reported as a failed check. The factories serve the commands only after
 * cli_register_browser_commands has run.
 */
#include "core/GUI/cli/cli_ui_browser.h"

#include "core/CLI/CLI_base.h"
#include "core/CLI/cli_test_report.h"
#include "core/types/str_utils.h"
#include "core/web_view/browser_page.h"

#include <algorithm>

namespace {

constexpr const char* no_browser = "no browser window is open";

CLI_simple_factory<cli_browser_click> g_browser_click_factory;
CLI_simple_factory<cli_wait_browser> g_wait_browser_factory;
CLI_simple_factory<cli_browser_credentials> g_browser_credentials_factory;

// The presence of the evaluate service stands for an open window, so this has to be asked anew
// each time and not remembered.
bool browser_open() { return static_cast<bool>(cli_browser_seam::get()->evaluate); }

// The words as the command's echo shows them: the password replaced.
std::vector<std::string> shown_words(const std::vector<std::string>& words)
{
    std::vector<std::string> shown = words;
    // Only the form with a user and a password has four words: "browser credentials user1 pw" has
    // its last word replaced, while "browser credentials cancel" has three and stays as it is.
    if (shown.size() == 4)
        shown[3] = cli_hidden_password;
    return shown;
}

void wipe(std::string& secret)
{
    // Overwritten first, because clear() on its own resets the length and leaves the characters in
    // the buffer.
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

} // namespace

// The script clicks the first match in document order and answers "clicked", or "missing" if there
// is none. An input is matched by its value, other elements by their visible text, trimmed and
// compared whole: "Log in" matches " Log in " but not "Log in now". The wanted text is not
// trimmed, so one with outer spaces matches nothing.
std::string cli_browser_click_script(const std::string& text)
{
    return "(function(wanted) {\n"
           "    var nodes = document.querySelectorAll('button, a, input, [role=\"button\"]');\n"
           "    for (var i = 0; i < nodes.length; ++i) {\n"
           "        var node = nodes[i];\n"
           "        if (node.tagName === 'INPUT' && node.type === 'hidden') continue;\n"
           "        var label = node.tagName === 'INPUT' ? node.value : node.innerText;\n"
           "        if (String(label || '').trim() === wanted) { node.click(); return 'clicked'; }\n"
           "    }\n"
           "    return 'missing';\n"
           "})("
        + str_js_string_literal(text) + ")";
}

// The double negation and String() give the text "true" or "false" even while the page has no body
// yet, and the wait compares with exactly "true". The search is case-sensitive and finds parts of
// words.
std::string cli_browser_text_script(const std::string& text)
{
    return "String(!!(document.body && document.body.innerText.indexOf(" + str_js_string_literal(text) + ") >= 0))";
}

cli_browser_click::cli_browser_click(CLI_output_pipe* pipe, const std::vector<std::string>& words)
    : CLI_command(pipe, words, true)
    , m_text(words[2])
{
}

// Prints the command's own line ahead of the report, so the failure can be read next to what
// caused it, and ends the command.
void cli_browser_click::fail(const std::string& expected, const std::string& found)
{
    pipe()->printf("%s\n", text().c_str());
    cli_report_expectation(pipe(), expected, found, false, 0, script_file(), script_line());
    m_done = true;
}

// Each frame takes one step: wait for an open question, judge an answer that has come, or ask. A
// click sent in one frame is therefore usually judged in a later one. No time limit is kept here.
void cli_browser_click::per_frame()
{
    const std::string expected = cli_quote(m_text) + " in the browser window's page";
    const auto services = cli_browser_seam::get();
    // Checked ahead of the pending question, so that a window closed in the meantime fails the
    // click and does not leave it waiting for an answer.
    if (!services->evaluate) {
        fail(expected, no_browser);
        return;
    }
    if (m_answer->pending)
        return;
    // Two levels of optional: the outer one says that an answer came, the inner one whether the
    // page gave a value. The outer one is reset before judging, so an answer without a value falls
    // through to the next question.
    if (m_answer->value) {
        const std::optional<std::string> value = *m_answer->value;
        m_answer->value.reset();
        if (value && *value == "clicked") {
            m_done = true;
            return;
        }
        if (value) {
            fail(expected, "it was missing");
            return;
        }
        // The page went away under the script (a load replaced it): asked again of the page that follows.
    }
    // Set before the call, because evaluate may answer from within it. Set afterwards, it would
    // overwrite the callback's false and the click would wait on. The callback holds a copy of
    // m_answer and not this, so a late answer does not need the command.
    m_answer->pending = true;
    services->evaluate(cli_browser_click_script(m_text), [answer = m_answer](std::optional<std::string> value) {
        answer->pending = false;
        answer->value = std::move(value);
    });
}

// The probe is made here and passed on, because the predicate given to the base class already
// needs it, before any member of this class exists.
cli_wait_browser::cli_wait_browser(CLI_output_pipe* pipe, const std::vector<std::string>& words)
    : cli_wait_browser(pipe, words, std::make_shared<probe>())
{
}

cli_wait_browser::cli_wait_browser(
    CLI_output_pipe* pipe, const std::vector<std::string>& words, std::shared_ptr<probe> state)
    : cli_await_predicate(
        pipe, words,
        [state, script = cli_browser_text_script(words[2])] {
            // One question at a time; an answer lost with its page is asked again of the next.
            if (!state->found && !state->pending) {
                // Without the service no question is asked and the predicate stays false; is_done
                // deals with that case before it gets here.
                if (const auto services = cli_browser_seam::get(); services->evaluate) {
                    state->pending = true;
                    services->evaluate(script, [state](std::optional<std::string> value) {
                        state->pending = false;
                        // Once found, the text stays found, even if the page changes afterwards.
                        // An answer without a value only clears pending, so the next look asks
                        // again.
                        state->found = state->found || (value && *value == "true");
                    });
                }
            }
            return state->found;
        },
        cli_timeout_word(pipe, words, 3), "text " + cli_quote(words[2]) + " in the browser window's page",
        "it was missing")
{
}

bool cli_wait_browser::is_done()
{
    if (!m_valid)
        return true;
    // Comes before the base class's check: with no window the predicate cannot come true, and a
    // wait without a time-out would not end.
    if (!browser_open()) {
        pipe()->printf("%s\n", text().c_str());
        cli_report_expectation(pipe(), m_expected_text, no_browser, false, 0, script_file(), script_line());
        return true;
    }
    return cli_await_predicate::is_done();
}

void cli_browser_close(CLI_output_pipe* pipe, const std::vector<std::string>& words)
{
    const auto services = cli_browser_seam::get();
    if (!services->close) {
        cli_report_callable_expectation(pipe, words, "a browser window to close", no_browser, false, 0);
        return;
    }
    services->close();
}

// The base class gets the words with the password replaced, so the text it echoes does not contain
// it. The real words are read only in the body, and the three-word cancel form leaves m_cancel at
// its initial value.
cli_browser_credentials::cli_browser_credentials(CLI_output_pipe* pipe, const std::vector<std::string>& words)
    : CLI_command(pipe, shown_words(words), true)
{
    if (words.size() == 4) {
        m_cancel = false;
        m_user = words[2];
        m_password = words[3];
    }
}

cli_browser_credentials::~cli_browser_credentials()
{
    // Also covers a command that is destroyed before its frame ran, when both strings still hold
    // what was typed.
    wipe(m_user);
    wipe(m_password);
}

void cli_browser_credentials::per_frame()
{
    if (m_cancel) {
        browser_set_scripted_credentials(std::nullopt);
        return;
    }
    // Built with a value from the start, since an empty optional means cancel: even an empty user
    // name and password have to arrive as an answer.
    std::optional<browser_credentials> answer(std::in_place);
    answer->user = m_user;
    answer->password = m_password;
    browser_set_scripted_credentials(answer);
    // Wiped only after the hand-over, as the call needs the password. Both this local copy and the
    // member are cleared here, and the user name waits for the destructor.
    wipe(answer->password);
    wipe(m_password);
}

void cli_register_browser_commands()
{
    using command_body = void (*)(CLI_output_pipe*, const std::vector<std::string>&);
    CLI_register_command("browser click <string>", &g_browser_click_factory,
        "Clicks the button, link or input showing the given text or value in the open browser window's page");
    CLI_register_command("wait browser <string>", &g_wait_browser_factory,
        "Waits indefinitely for the given text to be in the open browser window's page");
    // Shares its factory with the form above; the time-out is read from index 3, which only this
    // form has.
    CLI_register_command("wait browser <string> <float>", &g_wait_browser_factory,
        "Waits up to the specified amount of time (in seconds) for the given text to be in the open browser "
        "window's page");
    CLI_register_command("browser close", new CLI_callable_command_factory<command_body>(cli_browser_close),
        "Closes the open browser window, as its close box does");
    CLI_register_command("browser credentials <string:user> <string:password>", &g_browser_credentials_factory,
        "Answers the next password prompt of the site the browser window opened on with the user name and "
        "password (never shown)");
    // Shares its factory with the form above, and the number of words tells the constructor which
    // of the two was typed.
    CLI_register_command("browser credentials cancel", &g_browser_credentials_factory,
        "Answers the next password prompt of the site the browser window opened on with a cancel");
    // A line that is no command, a mistyped "browser credentials" line among them, is quoted in messages: never
    // with what stands where the password goes.
    CLI_register_secret_words("browser credentials", 1);
}
