/*
 * Checks what is on screen, either in one step or repeatedly until it appears. The waits hand
 * cli_await_predicate a condition that repeats the whole lookup on each call, so no widget is held
 * between frames. The expectations look once and report an expected and a found state. Screens are
 * resolved from name to controller to holding window before the window manager is asked about
 * them. The text commands settle in announcing() whether their words may be shown, so that has to
 * run before their reports are made.
 */
#include "core/GUI/cli/cli_ui_waits.h"

#include "core/CLI/CLI_base.h"
#include "core/CLI/cli_test_report.h"
#include "core/GUI/cli/cli_widget_lookup.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"

#include <cstdio>

namespace {

using command_body = void (*)(CLI_output_pipe*, const std::vector<std::string>&);

// Lets a command that finishes within one call be a plain function instead of a class.
void register_body(const char* syntax, const char* help, command_body body)
{
    CLI_register_command(syntax, new CLI_callable_command_factory<command_body>(body), help);
}

// One factory serves every syntax of its command class; the object built from the words works out
// which form was typed.
CLI_simple_factory<cli_wait_screen> g_wait_screen_factory;
CLI_simple_factory<cli_wait_text> g_wait_text_factory;
CLI_simple_factory<cli_expect_text> g_expect_text_factory;

// The floating window manager that holds the screens' windows: the GUI root. A screen window is only ever found
// under it (cli_screen_window).
gui_floating_window_mgr* window_manager() { return dynamic_cast<gui_floating_window_mgr*>(gui_get_root_controller()); }

// Where a screen stands: "not in WC hierarchy", "visible" or "hidden".
const char* screen_state(gui_widget_controller* window)
{
    if (!window)
        return "not in WC hierarchy";
    // The manager needs no null check here: cli_screen_window returns a window only when the GUI
    // root is the window manager, so a non-null window implies a manager. A controller obtained
    // another way would not carry that guarantee.
    return window_manager()->is_window_visible(window) ? "visible" : "hidden";
}

// The description a passed text check names: the first match's, after its controller's name.
std::string describe_match(const gui_widget* widget)
{
    // A widget "OK" owned by a controller "Options" gives "Options->OK"; without a controller the
    // description stands alone.
    std::string place = widget->describe();
    if (const gui_widget_controller* controller = widget->find_controller())
        place = controller->name() + "->" + place;
    return place;
}

} // namespace

// The predicate keeps its own copy of the name because it runs again after this constructor has
// returned. Index 3 is passed for the timeout even when the line has only three words, 0 to 2, so
// the optional seconds are left to cli_timeout_word.
cli_wait_screen::cli_wait_screen(CLI_output_pipe* pipe, const std::vector<std::string>& words)
    : cli_await_predicate(
        pipe, words, [name = words[2]] { return !cli_find_controllers_by_name(name).empty(); },
        cli_timeout_word(pipe, words, 3), "Screen " + cli_quote(words[2]) + " visible", "it was missing")
{
}

// The base class is constructed before m_sought exists, so the predicate copies the text from the
// words instead of reading the member. That copy also keeps the search on the real text after the
// messages have switched to the hidden form.
cli_wait_text::cli_wait_text(CLI_output_pipe* pipe, const std::vector<std::string>& words)
    : cli_await_predicate(
        pipe, words, [text = words[2]] { return !get_widgets_by_text(text, {}).empty(); },
        cli_timeout_word(pipe, words, 3), "text " + cli_quote(words[2]) + " in the widget hierarchy", "it was missing")
    , m_sought({ words[2] })
{
}

void cli_wait_text::announcing()
{
    // When nothing has to be hidden, the expected text built by the constructor stays as it is.
    if (!m_sought.settle())
        return;
    hide_words_after({ "wait", "text" });
    // The constructor put the raw text into this message before anything was settled, so it has to
    // be rebuilt here or the failure report would still show it.
    m_expected_text = "text " + m_sought.quoted(0) + " in the widget hierarchy";
}

void cli_expect_ui(CLI_output_pipe* pipe, const std::vector<std::string>& words)
{
    const std::string& name = words[2];
    const bool want_visible = words.size() == 3 || words[3] == "visible";
    const std::string state = screen_state(cli_screen_window(name));
    // Hidden means anything but visible: for an unknown name the state is "not in WC hierarchy",
    // so "expect ui <string> hidden" succeeds and the visible form fails.
    const bool succeeded = want_visible ? state == "visible" : state != "visible";
    cli_report_callable_expectation(pipe, words, cli_quote(name) + (want_visible ? " visible" : " hidden"),
        cli_quote(name) + " " + state, succeeded, 0);
}

void cli_expect_ui_popped_out(CLI_output_pipe* pipe, const std::vector<std::string>& words)
{
    const std::string& name = words[2];
    gui_widget_controller* window = cli_screen_window(name);
    gui_floating_window_mgr* manager = window_manager();
    bool succeeded = false;
    std::string found;
    // The window is tested first because the manager may be null when there is no window; the
    // order of these conditions protects the calls.
    if (window && manager->is_window_visible(window) && manager->is_window_popped_out(window)) {
        succeeded = true;
        found = cli_quote(name) + " popped out";
    } else if (window && manager->is_window_visible(window)) {
        found = cli_quote(name) + " visible, but not popped out";
    } else {
        // Covers both a name without a window and a window that exists but is hidden.
        found = cli_quote(name) + " not visible";
    }
    cli_report_callable_expectation(pipe, words, cli_quote(name) + " popped out", found, succeeded, 0);
}

namespace {

// The texts of "expect text": the text (word 2), then the scope after "in" when the line has one.
std::vector<std::string> expect_text_texts(const std::vector<std::string>& words)
{
    // An empty scope is the whole tree: it names nothing.
    if (words.size() >= 5 && words[words.size() - 2] == "in" && !words.back().empty())
        return { words[2], words.back() };
    // Lines of fewer than five words end here, which keeps a sought text "in" from being taken for
    // the keyword: in "expect text in hidden" the second word from the end is the text itself.
    return { words[2] };
}

} // namespace

// Word 3 is stored unchecked, so "expect text OK in Options" has the state word "in". per_frame
// reads any word other than hidden, enabled and disabled as plain presence, which makes this form
// and the three-word form mean visible.
cli_expect_text::cli_expect_text(CLI_output_pipe* pipe, const std::vector<std::string>& words)
    : CLI_command(pipe, words, true)
    , m_state_word(words.size() > 3 ? words[3] : std::string())
    , m_sought(expect_text_texts(words))
{
}

void cli_expect_text::announcing()
{
    if (m_sought.settle())
        hide_words_after({ "expect", "text" });
}

void cli_expect_text::per_frame()
{
    // Enabled and disabled also want the text present; a missing text fails them before any button
    // state is looked at.
    const bool want_present = m_state_word != "hidden";
    const bool check_state = m_state_word == "enabled" || m_state_word == "disabled";
    const bool want_enabled = m_state_word == "enabled";
    const bool scoped = m_sought.count() == 2;

    const cli_widget_list matches = get_widgets_by_text(m_sought.text(0), scoped ? m_sought.text(1) : std::string());
    std::string place = scoped ? m_sought.shown(1) : std::string("widget hierarchy");
    bool succeeded = false;
    // True when the outcome agrees with the wish: matches found (empty is false) and presence
    // wanted, or no matches and absence wanted. The other two combinations leave succeeded false.
    if (matches.empty() != want_present) {
        const auto* button = matches.empty() ? nullptr : dynamic_cast<const gui_basic_button*>(matches.front());
        // Only a button has a state to check; any other first match passes on its presence.
        succeeded = !(check_state && button && button->is_enabled() != want_enabled);
        // The place is narrowed to the actual widget only on success. A failure, or a text that is
        // rightly absent, keeps naming the scope or the whole hierarchy that was searched.
        if (succeeded && !matches.empty())
            place = describe_match(matches.front());
        if (succeeded && place.empty())
            place = "unnamed widget";
    }
    // The match count and addresses go to standard output, not to the command's pipe. For a failed
    // "hidden" they show how many widgets still matched; for a failed state check the first
    // address is the button that was tested.
    if (!succeeded) {
        std::printf("Found %zu matching widgets\n", matches.size());
        for (const gui_widget* match : matches)
            std::printf("%p\n", static_cast<const void*>(match));
        std::fflush(stdout);
    }
    // For a button found in the wrong state this still reads as found, so the mismatch shows in
    // the " and enabled" or " and disabled" added to the expected text.
    const std::string found = m_sought.quoted(0) + (matches.empty() ? " not" : "") + " in " + place;
    std::string expected = m_sought.quoted(0) + (want_present ? " visible" : " hidden");
    if (check_state)
        expected += want_enabled ? " and enabled" : " and disabled";
    pipe()->printf("%s\n", text().c_str());
    cli_report_expectation(pipe(), expected, found, succeeded, 0, script_file(), script_line());
}

// Success is silent: a report is made only when no visible window was found, whether the name is
// unknown or its window is hidden.
void cli_pop_out(CLI_output_pipe* pipe, const std::vector<std::string>& words)
{
    const std::string& name = words[1];
    gui_widget_controller* window = cli_screen_window(name);
    gui_floating_window_mgr* manager = window_manager();
    if (window && manager->is_window_visible(window)) {
        manager->set_window_positioning_mode(window, gui_window_mode_popped_out, -1);
        return;
    }
    cli_report_callable_expectation(
        pipe, words, cli_quote(name) + " visible", cli_quote(name) + " missing from the widget hierarchy", false, 0);
}

void cli_register_wait_and_expect_commands()
{
    // The forms with and without seconds are separate syntaxes for the same class, told apart
    // later by the presence of word 3.
    CLI_register_command("wait ui <string>", &g_wait_screen_factory,
        "Waits indefinitely for a screen with the given debug name to exist in the widget hierarchy");
    CLI_register_command("wait ui <string> <float>", &g_wait_screen_factory,
        "Waits up to the specified amount of time (in seconds) for a screen with the given debug name to exist in "
        "the widget hierarchy");
    CLI_register_command("wait text <string>", &g_wait_text_factory,
        "Waits indefinitely for the given text to exist in the widget hierarchy");
    CLI_register_command("wait text <string> <float>", &g_wait_text_factory,
        "Waits up to the specified amount of time (in seconds) for the given text to exist in the widget hierarchy");

    register_body("expect ui <string>", "ALIAS expect ui <string> visible", cli_expect_ui);
    register_body("expect ui <string> visible",
        "Fails if there is no visible widget controller with the specified debug name", cli_expect_ui);
    register_body("expect ui <string> hidden",
        "Succeeds if there is no visible widget controller in the hierarchy with the specified debug name",
        cli_expect_ui);
    register_body("expect ui <string> popped_out",
        "Succeeds if there is a popout window that has a widget controller with the specified debug name",
        cli_expect_ui_popped_out);

    struct form {
        const char* syntax;
        const char* help;
    };
    // The literal words of these syntaxes are what cli_expect_text compares against, at word 3 and
    // second from the end, so a changed keyword or word position has to be changed there as well.
    static constexpr form text_forms[] = {
        { "expect text <string> visible", "Fails if the specified text is not found in the widget hierarchy" },
        { "expect text <string> visible in <string>",
            "Fails if the specified text is not found in a named widget or controller" },
        { "expect text <string> enabled",
            "Fails if the specified text is not found as an enabled widget in the widget hierarchy" },
        { "expect text <string> enabled in <string>",
            "Fails if the specified text is not found as an enabled widget in a named widget or controller" },
        { "expect text <string> disabled",
            "Fails if the specified text is not found as a disabled widget in the widget hierarchy" },
        { "expect text <string> disabled in <string>",
            "Fails if the specified text is not found as a disabled widget in a named widget or controller" },
        { "expect text <string>", "Shorthand for 'expect text visible'" },
        { "expect text <string> in <string>", "Shorthand for 'expect text visible in <widget>'" },
        { "expect text <string> hidden", "Succeeds if the specified text is not found in the widget hierarchy" },
        { "expect text <string> hidden in <string>",
            "Succeeds if the specified text is not found in the named widget or controller" },
    };
    for (const form& each : text_forms)
        CLI_register_command(each.syntax, &g_expect_text_factory, each.help);
}

void cli_register_pop_out_command()
{
    register_body("pop_out <string>", "Pops out the specified window, if supported", cli_pop_out);
}
