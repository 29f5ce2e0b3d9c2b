#include "core/CLI/gui/cli_ui_browser.h"

#include "core/CLI/CLI_session.h"
#include "core/CLI/cli_await.h"
#include "core/CLI/cli_test_report.h"
#include "core/CLI/gui/cli_ui_commands.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* no_browser = "An open browser window";

// The text as a JavaScript string literal: quotes, backslashes, control characters and the two line separators
// that end a line in a script are escaped; every other character stays as it is (UTF-8).
std::string script_string(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80
            && (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// What a script's answer tells the command; shared, because the answer may come after the command has ended.
struct script_answer {
    bool arrived = false;
    std::optional<std::string> value;
};

class cli_browser_click final : public CLI_command {
public:
    cli_browser_click(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words, true)
        , m_text(words.at(2))
    {
    }

    void per_frame() override
    {
        if (!m_answer) {
            auto answer = std::make_shared<script_answer>();
            const std::shared_ptr<const cli_browser_services> services = cli_browser_seam::get();
            const bool started = services->run_script
                && services->run_script(cli_browser_script(m_text, true), [answer](std::optional<std::string> value) {
                       answer->value = std::move(value);
                       answer->arrived = true;
                   });
            if (!started) {
                report(no_browser, "none was open");
                return;
            }
            m_answer = std::move(answer);
            return;
        }
        if (!m_answer->arrived)
            return;
        if (m_answer->value == "clicked")
            m_done = true;
        else if (m_answer->value == "none")
            report("A button or link \"" + m_text + "\" in the browser's page", "it was missing");
        else
            report("A click on \"" + m_text + "\" in the browser's page", "the page could not run it");
    }

    bool is_done() override { return m_done; }

private:
    void report(const std::string& expected, const std::string& found)
    {
        pipe()->printf("%s\n", text().c_str());
        cli_report_expectation(pipe(), expected, found, false, 0, script_file(), script_line());
        m_done = true;
    }

    std::string m_text;
    std::shared_ptr<script_answer> m_answer;
    bool m_done = false;
};

class cli_browser_close final : public CLI_command {
public:
    cli_browser_close(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words, true)
    {
    }

    void per_frame() override
    {
        const std::shared_ptr<const cli_browser_services> services = cli_browser_seam::get();
        if (!services->request_close || !services->request_close()) {
            pipe()->printf("%s\n", text().c_str());
            cli_report_expectation(pipe(), no_browser, "none was open", false, 0, script_file(), script_line());
        }
        m_done = true;
    }

    bool is_done() override { return m_done; }

private:
    bool m_done = false;
};

// Asks the open browser's page again whenever its last answer has come, until it shows the element.
class cli_wait_browser final : public cli_await_predicate {
public:
    cli_wait_browser(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : cli_await_predicate(pipe, words, make_predicate(words.at(2)), cli_timeout_word(words, 3),
            "A button or link \"" + words.at(2) + "\" in the browser's page", "it was missing")
    {
    }

private:
    struct state {
        std::shared_ptr<script_answer> pending;
    };

    static std::function<bool()> make_predicate(const std::string& text)
    {
        return [text, s = std::make_shared<state>()] {
            if (s->pending && !s->pending->arrived)
                return false;
            if (s->pending && s->pending->value == "found")
                return true;
            auto answer = std::make_shared<script_answer>();
            const std::shared_ptr<const cli_browser_services> services = cli_browser_seam::get();
            // No window yet: asked again in the next frame.
            if (services->run_script
                && services->run_script(cli_browser_script(text, false), [answer](std::optional<std::string> value) {
                       answer->value = std::move(value);
                       answer->arrived = true;
                   }))
                s->pending = std::move(answer);
            else
                s->pending.reset();
            return false;
        };
    }
};

CLI_simple_factory<cli_browser_click> g_browser_click_factory;
CLI_simple_factory<cli_wait_browser> g_wait_browser_factory;
CLI_simple_factory<cli_browser_close> g_browser_close_factory;

} // namespace

std::string cli_browser_script(const std::string& text, bool click)
{
    return "(function (wanted) {\n"
           "    var candidates = document.querySelectorAll('button, a, input[type=submit], input[type=button]');\n"
           "    for (var i = 0; i < candidates.length; ++i) {\n"
           "        var element = candidates[i];\n"
           "        var shown = element.tagName === 'INPUT' ? element.value : element.textContent;\n"
           "        if ((shown || '').trim() === wanted) {\n"
        + std::string(click ? "            element.click();\n"
                              "            return 'clicked';\n"
                            : "            return 'found';\n")
        + "        }\n"
          "    }\n"
          "    return 'none';\n"
          "})("
        + script_string(text) + ");";
}

void cli_register_browser_commands()
{
    CLI_register_command("browser click <string>", &g_browser_click_factory,
        "Clicks the button or link with the specified text in the page of the open browser window");
    CLI_register_command("wait browser <string> <float>", &g_wait_browser_factory,
        "Waits until the page of the open browser window shows a button or link with the specified text, failing "
        "after the specified number of seconds");
    CLI_register_command(
        "browser close", &g_browser_close_factory, "Closes the open browser window, as its close box does");
}
