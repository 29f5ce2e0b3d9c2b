#include "core/GUI/cli/cli_ui_commands.h"

#include "core/CLI/CLI_session.h"
#include "core/GUI/cli/cli_ui_browser.h"
#include "core/GUI/cli/cli_ui_dumps.h"
#include "core/GUI/cli/cli_ui_waits.h"
#include "core/GUI/cli/cli_widget_lookup.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/gui_widget.h"
#include "core/thread/UTL_thread.h"
#include "core/types/cli_tables.h"
#include "core/types/str_utils.h"
#include "core/ui/cmnd_registry.h"
#include "core/ui/ktim.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char* nothing_to_click = "ERROR: Failed to find anything we could click on\n";
constexpr const char* gone_before_press = "ERROR: The widget to click on went away before it could be pressed\n";
constexpr const char* gone_before_release = "ERROR: The pressed widget went away before it could be released\n";

// ---- Clicks by text ---------------------------------------------------------------------------------------------

// What a click's deferred release tells its command: whether it found the widget gone. Shared, because the
// release may run after the command has ended.
struct cli_release_state {
    bool skipped = false;
};

// The click state machine of the commands that click what shows a text (word 1). Phases: 0 find the candidates;
// 1 press the first candidate that takes the press; 2 hold for a frame; 3 queue the release; 4 idle; 5 wait for
// running transitions; 6 idle; 7 done. A text that names a field holding a credential is shown hidden
// (cli_sought_texts).
class cli_click : public CLI_command {
public:
    cli_click(CLI_output_pipe* pipe, const std::vector<std::string>& words, int click_count, bool quiet)
        : CLI_command(pipe, words, true)
        , m_command_word(words.at(0))
        , m_sought({ words.at(1) })
        , m_click_count(click_count)
        , m_quiet(quiet)
    {
    }

    void announcing() override
    {
        if (m_sought.settle())
            hide_words_after({ m_command_word });
    }

    void per_frame() override
    {
        if (m_release && m_release->skipped) {
            pipe()->printf("%s", gone_before_release);
            m_release.reset();
            m_phase = 7;
            return;
        }
        switch (m_phase) {
        case 0:
            find_targets(m_candidates);
            m_phase = 1;
            break;
        case 1:
            press_next_candidate();
            break;
        case 2:
            m_phase = 3;
            break;
        case 3:
            if (!cli_widget_is_live(m_target)) {
                pipe()->printf("%s", gone_before_release);
                m_target = nullptr;
                m_phase = 7;
                break;
            }
            up_click(m_target);
            m_target = nullptr;
            m_phase = 4;
            break;
        case 4:
            m_phase = 5;
            break;
        case 5: {
            // Animated page changes are allowed to finish.
            cli_widget_list running;
            cli_collect_running_transitions(cli_root_widget(), running);
            m_awaiting_transitions = !running.empty();
            if (running.empty())
                m_phase = 6;
            break;
        }
        case 6:
            m_phase = 7;
            break;
        default:
            break;
        }
    }

    bool is_done() override { return m_phase == 7; }
    // Every phase but the wait for an animation takes just the next frame.
    bool acting() const override { return !m_awaiting_transitions; }

protected:
    // Fills the candidates, best first.
    virtual void find_targets(cli_widget_list_base& candidates) = 0;

    // Where to press inside the widget: the centre of its bounds.
    virtual void target_point(gui_widget* widget, double& x, double& y)
    {
        double left = 0, bottom = 0, right = 0, top = 0;
        widget->get_bounds_as_double(left, bottom, right, top);
        x = (left + right) / 2;
        y = (bottom + top) / 2;
    }

    // The press goes to the widget itself, not through the toolkit's hit test: a double click is one press with
    // click count 2.
    virtual gui_mouse_response down_click(gui_widget* widget)
    {
        target_point(widget, m_x, m_y);
        return widget->mouse_down(static_cast<float>(m_x), static_cast<float>(m_y), 0, m_click_count);
    }

    // The release reaches the widget after the frame has been drawn, and only when it is still in the tree then.
    virtual void up_click(gui_widget* widget)
    {
        auto state = std::make_shared<cli_release_state>();
        m_release = state;
        const float x = static_cast<float>(m_x);
        const float y = static_cast<float>(m_y);
        gui_defer_call([widget, x, y, state] {
            if (!cli_widget_is_live(widget)) {
                state->skipped = true;
                return;
            }
            widget->click_up(x, y, 0);
        });
    }

    // Prints the command's line and reports the failed expectation.
    void report_missing(const std::string& expected)
    {
        pipe()->printf("%s\n", text().c_str());
        cli_report_expectation(pipe(), expected, "it was missing", false, 0, script_file(), script_line());
    }

    bool quiet() const { return m_quiet; }
    const cli_sought_texts& sought() const { return m_sought; }

private:
    void press_next_candidate()
    {
        // Candidates held since an earlier frame may have gone with their screen.
        const size_t held = m_candidates.size();
        m_candidates.erase(std::remove_if(m_candidates.begin(), m_candidates.end(),
                               [](gui_widget* widget) { return !cli_widget_is_live(widget); }),
            m_candidates.end());
        if (m_candidates.empty()) {
            if (held > 0)
                pipe()->printf("%s", gone_before_press);
            else if (!m_quiet)
                pipe()->printf("%s", nothing_to_click);
            m_phase = 7;
            return;
        }
        m_target = m_candidates.front();
        m_candidates.erase(m_candidates.begin());
        if (down_click(m_target) != gui_mouse_response::yes()) {
            // The next candidate is tried in the next frame.
            m_target = nullptr;
            return;
        }
        // A press may rebuild the screen: nothing below reads a widget that is not in the tree any more.
        if (!cli_widget_is_live(m_target)) {
            pipe()->printf("%s", gone_before_release);
            m_target = nullptr;
            m_candidates.clear();
            m_phase = 7;
            return;
        }
        // Any of them may be a field that holds a credential, found by its label ("click "Network"" finds the
        // proxy box's): each is quoted as messages may quote it.
        if (!m_candidates.empty() && !m_target->get_text().empty()) {
            pipe()->printf("NOTICE: Skipping clicking on widgets with text:\n");
            for (gui_widget* other : m_candidates)
                if (cli_widget_is_live(other))
                    pipe()->printf("NOTICE: \t%.200s\n", other->text_for_messages().c_str());
            pipe()->printf(
                "NOTICE: In favor of widget with text:\nNOTICE: \t%s\n", m_target->text_for_messages().c_str());
        }
        m_candidates.clear();
        m_phase = 2;
    }

    std::string m_command_word;
    cli_sought_texts m_sought;
    cli_widget_list m_candidates;
    gui_widget* m_target = nullptr; // not owned; checked against the live tree before each use
    double m_x = 0;
    double m_y = 0;
    int m_phase = 0;
    int m_click_count = 1;
    bool m_quiet = false;
    bool m_awaiting_transitions = false; // phase 5 found an animation running
    std::shared_ptr<cli_release_state> m_release;
};

// Clicks what shows the text (word 2); a window frame, which shows its window's title, never counts.
class cli_click_text : public cli_click {
public:
    cli_click_text(
        CLI_output_pipe* pipe, const std::vector<std::string>& words, int click_count = 1, bool quiet = false)
        : cli_click(pipe, words, click_count, quiet)
    {
    }

protected:
    void find_targets(cli_widget_list_base& candidates) override
    {
        get_widgets_by_text(sought().text(0), {}, candidates);
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                             [](gui_widget* widget) { return dynamic_cast<gui_floating_window_frame*>(widget); }),
            candidates.end());
        if (candidates.empty() && !quiet())
            report_missing("Text " + sought().quoted(0) + " in the widget hierarchy");
    }

    // The centre of the best matching item of a menu or list, else the centre of the widget.
    void target_point(gui_widget* widget, double& x, double& y) override
    {
        const std::vector<gui_text_target> targets = widget->get_text_targets();
        if (!targets.empty()) {
            const std::string& text = sought().text(0);
            const std::string lowered = to_lowercase(text);
            for (cli_text_matcher matcher : cli_text_matchers()) {
                for (const gui_text_target& target : targets) {
                    if (matcher(target.text, text, lowered)) {
                        x = (static_cast<double>(target.rect.left) + target.rect.right) / 2;
                        y = (static_cast<double>(target.rect.bottom) + target.rect.top) / 2;
                        return;
                    }
                }
            }
        }
        cli_click::target_point(widget, x, y);
    }
};

class cli_click_text_if_exists final : public cli_click_text {
public:
    cli_click_text_if_exists(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : cli_click_text(pipe, words, 1, true)
    {
    }
};

class cli_double_click_text_factory final : public CLI_command_factory {
public:
    void create(std::vector<std::unique_ptr<CLI_command>>& out, CLI_output_pipe* pipe,
        const std::vector<std::string>& words) override
    {
        out.push_back(std::make_unique<cli_click_text>(pipe, words, 2));
    }
};

// "check" or "uncheck" (word 1) the check box whose text contains word 2: only a box not yet in the wanted state
// is pressed; when every such box is, nothing happens.
class cli_checkbox final : public cli_click {
public:
    cli_checkbox(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : cli_click(pipe, words, 1, true)
        , m_wanted(words.at(0) == "check")
    {
    }

protected:
    void find_targets(cli_widget_list_base& candidates) override
    {
        cli_collect_checkboxes(cli_root_widget(), sought().text(0), candidates);
        if (candidates.empty()) {
            report_missing("checkbox with text " + sought().quoted(0));
            return;
        }
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                             [this](gui_widget* widget) {
                                 return static_cast<gui_toggle_button*>(widget)->is_checked() == m_wanted;
                             }),
            candidates.end());
    }

private:
    bool m_wanted = true;
};

// ---- Press and hold at a point ----------------------------------------------------------------------------------

// Through the toolkit's mouse entry (overlay widget, hit test, gestures, double clicks), as a user's press: down
// in the first frame, dragged at the same point every frame after, up in the first frame in which the hold time
// of wall time has passed.
class cli_click_raw final : public CLI_command {
public:
    cli_click_raw(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words, true)
        , m_x(std::atof(words.at(2).c_str()))
        , m_y(std::atof(words.at(3).c_str()))
    {
        m_valid = CLI_parse_seconds(pipe, words.at(5), m_hold);
    }

    void per_frame() override
    {
        if (!m_valid)
            return;
        const double now = get_ktim().real_time();
        if (m_release < 0) {
            m_release = now + m_hold;
            (void)gui_mouse_down(event(now), 1);
        } else {
            (void)gui_mouse_drag(event(now));
        }
    }

    bool is_done() override
    {
        if (!m_valid)
            return true;
        const double now = get_ktim().real_time();
        if (now <= m_release)
            return false;
        (void)gui_mouse_up(event(now));
        return true;
    }

private:
    gui_mouse_event event(double now) const
    {
        return gui_mouse_event {
            .x = static_cast<float>(m_x), .y = static_cast<float>(m_y), .button = 0, .click_count = 1, .time = now
        };
    }

    double m_x = 0;
    double m_y = 0;
    double m_hold = 0;
    double m_release = -1;
    bool m_valid = false;
};

// ---- Keys -------------------------------------------------------------------------------------------------------

struct cli_key_event {
    int character = 0;
    int key = 0;
    int flags = 0;
};
using cli_key_list = boost::container::small_vector<cli_key_event, 8>;

// The typing state machine, five frames per key: 0 press; 1 idle; 2 release; 3 idle; 4 next key or done (5).
class cli_keyboard : public CLI_command {
public:
    cli_keyboard(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words, true)
    {
    }

    void per_frame() override
    {
        switch (m_phase) {
        case 0:
            if (m_cursor >= m_keys.size()) {
                CLI_refuse_arguments(
                    pipe(), "There is no key to send; nothing was typed.", "a key to send", "nothing to type");
                m_phase = 5;
                break;
            }
            send_key(m_keys[m_cursor], false);
            m_phase = 1;
            break;
        case 2:
            send_key(m_keys[m_cursor], true);
            m_phase = 3;
            break;
        case 4:
            ++m_cursor;
            m_phase = m_cursor >= m_keys.size() ? 5 : 0;
            break;
        case 1:
        case 3:
            ++m_phase;
            break;
        default:
            break;
        }
    }

    bool is_done() override { return m_phase == 5; }
    // Each key's frames are the next frames.
    bool acting() const override { return true; }

protected:
    // The application's key entry: the focused widget first, then the key bindings.
    virtual void send_key(const cli_key_event& event, bool release)
    {
        get_key_bindings().handle_key(
            event.character, event.key, static_cast<uint32_t>(event.flags) | (release ? cvpm_UpFlag : cvpm_DownFlag));
    }

    // The key that types the character, with Shift when it needs it; false for a character no key types.
    static bool key_for(int character, cli_key_event& out, int extra_flags)
    {
        uint8_t key = 0;
        bool shift = false;
        if (!ascii_to_virtual_key(character, &key, &shift))
            return false;
        out = cli_key_event { character, key, (shift ? static_cast<int>(cvpm_ShiftFlag) : 0) | extra_flags };
        return true;
    }

    cli_key_list m_keys;

private:
    size_t m_cursor = 0;
    int m_phase = 0;
};

// Types word 2 byte by byte; bytes no key types (line feeds, anything outside ASCII) are skipped with a message.
// Typed into a field that holds a credential, the text is hidden wherever the command shows it ("type ********"),
// whatever it holds: it need not read as an address the output filter knows (half of one, a blank or a tab in it),
// and the field learns what it is only when it commits.
class cli_type final : public cli_keyboard {
public:
    cli_type(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : cli_keyboard(pipe, words)
        , m_command_word(words.at(0))
    {
        const std::string& text = words.at(1);
        for (const char byte : text) {
            cli_key_event event;
            if (key_for(static_cast<signed char>(byte), event, 0))
                m_keys.push_back(event);
            else
                m_skipped_in = text;
        }
    }

    // The focus target now is where the first key goes: the session announces the command in the frame of its
    // first step, right before it.
    void announcing() override
    {
        const bool hidden = typing_into_credential();
        if (hidden)
            hide_words_after({ m_command_word });
        if (!m_skipped_in.empty()) {
            pipe()->printf("ERROR: Found one or more non-ASCII characters to type; these will be skipped!\n");
            pipe()->printf("The problematic string was:\n\t%s\n", hidden ? CLI_hidden_word : m_skipped_in.c_str());
        }
    }

private:
    // The keys go to a text field whose text is a credential (gui_edit_text::holds_credential).
    static bool typing_into_credential()
    {
        const auto* field = dynamic_cast<const gui_edit_text*>(gui_focus_target());
        return field && field->holds_credential();
    }

    std::string m_command_word;
    std::string m_skipped_in; // the text, when some of its bytes are skipped
};

// A number of keys asked for on the command line, within what one command sends.
bool key_count_allowed(CLI_output_pipe* pipe, int count)
{
    if (count <= cli_max_generated_keys)
        return true;
    CLI_refuse_arguments(pipe,
        string_printf("%d keys were asked for; one command sends at most %d.", count, cli_max_generated_keys),
        string_printf("at most %d keys", cli_max_generated_keys), string_printf("%d keys", count));
    return false;
}

// "press <name> [<int>]": the named key or shortcut, once or the given number of times (a count that is not a
// decimal integer counts as once; one of 0 or less sends nothing, refused as a key list with nothing to send).
class cli_special_key final : public cli_keyboard {
public:
    cli_special_key(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : cli_keyboard(pipe, words)
    {
        int count = 1;
        if (words.size() == 3 && str_is_int(words[2]))
            count = cli_parse_int(words[2]);
        const cli_key_name* entry = nullptr;
        for (const cli_key_name& each : cli_key_names())
            if (str_equal_nocase(each.name, words.at(1)))
                entry = &each;
        cli_key_event event;
        if (!entry || !key_for(entry->key, event, 0) || !key_count_allowed(pipe, count))
            return;
        event.flags = entry->flags;
        for (int i = 0; i < count; ++i)
            m_keys.push_back(event);
    }
};

// A uniform integer in [0, bound) from the calling thread's engine, by rejection.
uint32_t random_below(uint32_t bound)
{
    std::mt19937& engine = thread_random_engine();
    const uint64_t range = uint64_t(engine.max()) - engine.min() + 1;
    const uint64_t limit = range - range % bound;
    for (;;) {
        const uint64_t drawn = uint64_t(engine()) - engine.min();
        if (drawn < limit)
            return static_cast<uint32_t>(drawn % bound);
    }
}

// "mash keyboard [<int>]": random printable ASCII, of the given length or of 4 to 50 characters.
class cli_mash_keyboard final : public cli_keyboard {
public:
    static constexpr int shortest = 4;
    static constexpr int longest = 50;

    cli_mash_keyboard(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : cli_keyboard(pipe, words)
    {
        int length = words.size() == 3 ? cli_parse_int(words[2]) : 0;
        if (length <= 0)
            length = shortest + static_cast<int>(random_below(longest - shortest + 1));
        if (!key_count_allowed(pipe, length))
            return;
        std::string typed;
        for (int i = 0; i < length; ++i) {
            const int character = 32 + static_cast<int>(random_below(95));
            cli_key_event event;
            if (key_for(character, event, 0)) {
                m_keys.push_back(event);
                typed += static_cast<char>(character);
            }
        }
        pipe->printf("Randomly generated string of length %d: ", length);
        for (const char c : typed)
            pipe->printf("%c", c);
        pipe->printf("\n");
    }
};

// ---- Registration -----------------------------------------------------------------------------------------------

CLI_simple_factory<cli_click_text> g_click_factory;
CLI_simple_factory<cli_click_text_if_exists> g_click_if_exists_factory;
cli_double_click_text_factory g_double_click_factory;
CLI_simple_factory<cli_click_raw> g_click_raw_factory;
CLI_simple_factory<cli_checkbox> g_checkbox_factory;
CLI_simple_factory<cli_type> g_type_factory;
CLI_simple_factory<cli_mash_keyboard> g_mash_factory;
CLI_simple_factory<cli_special_key> g_special_key_factory;

constexpr const char* help_fallback = "; if no UI element matches, we fall back to searching the help (a.k.a. "
                                      "hover/mouseover/popover) text";

void register_pointer_and_typing_commands()
{
    CLI_register_command("click <string>", &g_click_factory,
        std::string("Clicks the UI element with the specified text") + help_fallback);
    CLI_register_command("click_if_exists <string>", &g_click_if_exists_factory,
        std::string("Clicks the UI element with the specified text if it exists") + help_fallback
            + ". If we then still don't find the widget, no error is raised");
    CLI_register_command("double_click <string>", &g_double_click_factory,
        std::string("Double-clicks the UI element with the specified text") + help_fallback);
    CLI_register_command("click at <int> <int> for <float>", &g_click_raw_factory,
        "Clicks the UI at a given location for a given amount of time.");
    CLI_register_command("check <string>", &g_checkbox_factory,
        "Checks the checkbox with the specified text if and only if that box was previously un-checked");
    CLI_register_command("uncheck <string>", &g_checkbox_factory,
        "Un-checks the checkbox with the specified text if and only if that box was previously checked");
    CLI_register_command(
        "type <string>", &g_type_factory, "Simulates typing the indicated text, one keypress every other frame");
    CLI_register_command("mash keyboard", &g_mash_factory,
        string_printf("Simulates typing a random string of ASCII characters, between %d and %d characters long "
                      "(inclusive)",
            cli_mash_keyboard::shortest, cli_mash_keyboard::longest));
    CLI_register_command("mash keyboard <int>", &g_mash_factory,
        "Simulates typing a random string of a fixed number of ASCII characters");
}

void register_special_key_commands()
{
    for (const cli_key_name& key : cli_key_names()) {
        CLI_register_command("press " + key.name, &g_special_key_factory,
            string_printf("Simulates pressing the %s key/shortcut", key.name.c_str()));
        CLI_register_command("press " + key.name + " <int>", &g_special_key_factory,
            string_printf("Simulates pressing the %s key/shortcut a number of times", key.name.c_str()));
    }
}

} // namespace

int cli_parse_int(std::string_view word)
{
    if (word.empty() || !(std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '+' || word[0] == '-'))
        return INT_MIN;
    const std::string text(word);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + text.size() || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return INT_MIN;
    return static_cast<int>(value);
}

void CLI_register_ui_test_commands()
{
    cli_register_wait_and_expect_commands();
    register_pointer_and_typing_commands();
    cli_register_pop_out_command();
    register_special_key_commands();
    cli_register_dump_commands();
    cli_register_browser_commands();
}
