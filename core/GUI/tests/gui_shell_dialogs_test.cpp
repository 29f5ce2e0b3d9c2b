/*
 * Exercises the alert and language dialogs at two levels. The first cases drive a dialog directly
 * as a widget controller, asking it for texts, values and selections by id and sending it keys and
 * commands. The later ones run it modally through modal_shell, whose callbacks count frames,
 * record state and root changes and let the case act inside a frame. The modal-done flag, the
 * language setting, the GUI root and the translation tables are shared by the whole program, so a
 * case clears or restores what it touches.
 */
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_modal.h"
#include "core/GUI/gui_shell.h"
#include "core/GUI/gui_shell_dialogs.h"
#include "core/GUI/gui_switcher.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/debug/app_settings.h"
#include "core/ui/alert_reporter.h"
#include "core/types/translate.h"
#include "core/ui/app_state.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Walks the tree depth first with a parent before its children, so results come in tree order and
// the cases may index them. The dynamic_cast also matches derived classes, so a search for
// gui_action_button finds the dynamic-text button too.
template <class T> void collect(gui_widget* widget, std::vector<T*>& out)
{
    if (auto* typed = dynamic_cast<T*>(widget))
        out.push_back(typed);
    for (gui_widget* child : widget->children())
        collect(child, out);
}

// Empty for a controller without a root widget. The pointers are borrowed from the controller's
// tree, so use them only while it stands.
template <class T> std::vector<T*> widgets_of(gui_widget_controller& controller)
{
    std::vector<T*> out;
    if (controller.root_widget())
        collect(controller.root_widget(), out);
    return out;
}

// The texts of one alert, kept alive for the length of a case as the reporter keeps them during a run.
struct alert_texts {
    std::string title = "Title";
    std::string message = "Message";
    std::string detail = "Detail";
    std::string fourth;
    std::string location = "(file.cpp:12)";

    // The record holds pointers to this object's strings, not copies, so it must not outlive the
    // alert_texts it came from.
    alert_contents contents(bool with_location = false)
    {
        alert_contents c;
        c.title = &title;
        c.message = &message;
        c.detail = &detail;
        // The fourth text fills one of three slots by its form: a link drives "Learn More", a
        // bracketed label renames the main button, and a plain line is shown as text 5. The other
        // two slots keep their defaults.
        switch (alert_classify_link_text(fourth)) {
        case alert_link_kind::link:
            c.link = &fourth;
            break;
        case alert_link_kind::button_label:
            c.button_label = &fourth;
            break;
        case alert_link_kind::plain:
            c.plain_line = &fourth;
            break;
        }
        if (with_location)
            c.source_location = &location;
        return c;
    }
};

std::string text_of(gui_widget_controller& controller, int32_t id)
{
    // The marker tells a controller that leaves the string alone from one that writes an empty
    // text: the label "[ ]" must give "", an unused id must give "unchanged".
    std::string out = "unchanged";
    controller.get_text(id, out);
    return out;
}

// Opening a link is recorded, never handed to the desktop.
struct link_recorder {
    std::vector<std::string> opened;
    // Declared after opened, so it is destroyed first. The lambda keeps this object's address, so
    // a recorder must stay where it was built.
    UTL_scoped_services<gui_shell_dialog_services> services { gui_shell_dialog_services {
        .open_link = [this](const std::string& link) { opened.push_back(link); } } };
};

// The flag of a fresh key press. The key cases below show that Enter without it is not handled.
constexpr uint32_t k_down = 8;

} // namespace

TEST(gui_shell_dialogs, the_alert_serves_its_texts_by_id_and_leaves_missing_ones_alone)
{
    gui_test_host host;
    vezari_alert_wc dialog;
    EXPECT_EQ(dialog.describe(), "WC:VEZARI alert WC");
    alert_texts texts;
    texts.fourth = "A plain fourth line";
    dialog.set_contents(texts.contents(true));
    // Id 0 is the main button's label and 2 to 6 are the alert's texts from title to location. Id
    // 1 carries a value but no text, and 7 lies past the last text.
    const std::pair<int32_t, const char*> expected[] = {
        { 0, "Understood" },
        { 1, "unchanged" },
        { 2, "Title" },
        { 3, "Message" },
        { 4, "Detail" },
        { 5, "A plain fourth line" },
        { 6, "(file.cpp:12)" },
        { 7, "unchanged" },
    };
    for (const auto& [id, text] : expected)
        EXPECT_EQ(text_of(dialog, id), text) << "id " << id;
    // The fourth text is a plain line here, so there is no link and value 1 stays 0.
    EXPECT_EQ(dialog.get_value(1), 0.0f);

    dialog.reset_contents();
    for (int32_t id = 2; id <= 6; ++id)
        EXPECT_EQ(text_of(dialog, id), "unchanged") << "id " << id;

    // The tree: five texts in the scroll area's column, the dynamic main button on command 0 and "Learn More" in
    // a squisher on value 1.
    auto squishers = widgets_of<gui_squisher>(dialog);
    ASSERT_EQ(squishers.size(), 1u);
    EXPECT_EQ(squishers[0]->id(), 1);
    auto buttons = widgets_of<gui_action_button>(dialog);
    ASSERT_EQ(buttons.size(), 2u);
    // Index 0 is "Learn More" because it comes before the main button in the tree; reordering the
    // layout would swap the two.
    EXPECT_EQ(buttons[0]->id(), 1);
    EXPECT_EQ(buttons[0]->get_text(), "Learn More");
    // The main button has to read its label afresh, since a bracketed fourth text renames it for
    // one alert.
    ASSERT_NE(dynamic_cast<gui_action_button_dynamic_text*>(buttons[1]), nullptr);
    EXPECT_EQ(buttons[1]->id(), 0);
    EXPECT_EQ(buttons[1]->get_text(), "Understood");
    // Without this flag a renamed column would skip all the checks in the loop and the case would
    // still pass.
    bool column_found = false;
    for (gui_row_col* column : widgets_of<gui_row_col>(dialog)) {
        if (column->name() != "Alert texts")
            continue;
        column_found = true;
        EXPECT_EQ(column->gap(), 8);
        ASSERT_EQ(column->child_count(), 5);
        // The column's order follows the text ids: child 0 is the title with id 2, child 4 the
        // source location with id 6.
        for (int32_t i = 0; i < 5; ++i)
            EXPECT_EQ(column->child(i)->id(), i + 2);
    }
    EXPECT_TRUE(column_found);
}

// Value 1 tells whether there is a link and command 1 opens it. Closing by whichever way also
// drops the contents, so each later step sets them again.
TEST(gui_shell_dialogs, learn_more_opens_the_link_and_the_closing_keys_never_do)
{
    gui_test_host host;
    link_recorder links;
    vezari_alert_wc dialog;
    alert_texts texts;
    texts.fourth = "https://example.test/help";

    dialog.set_contents(texts.contents());
    EXPECT_TRUE(dialog.has_link());
    EXPECT_EQ(dialog.get_value(1), 1.0f);
    // The answer does not hang on the id: 42 reports the link just as 1 does.
    EXPECT_EQ(dialog.get_value(42), 1.0f);
    // Cleared first, so that a flag found set afterwards can only come from the command.
    app_set_modal_dialog_done(false);
    dialog.execute(1);
    EXPECT_EQ(links.opened, std::vector<std::string> { "https://example.test/help" });
    EXPECT_TRUE(app_modal_dialog_done());
    EXPECT_FALSE(dialog.has_link());
    EXPECT_EQ(text_of(dialog, 2), "unchanged");

    // The handled column serves three checks: a handled key is consumed, ends the dialog and drops
    // the link, while an unhandled one does none of these.
    struct key_case {
        int32_t key;
        uint32_t flags;
        bool handled;
    };
    const key_case keys[] = {
        { 13, k_down, true },
        { 27, k_down, true },
        { 187, k_down, true },
        { 13, 16, false }, // released
        { 13, 0, false }, // a repeat
        { 32, k_down, false },
    };
    for (const key_case& k : keys) {
        SCOPED_TRACE(k.key);
        // A handled key in the previous round emptied the dialog, so without this the has_link
        // check would see no link to keep.
        dialog.set_contents(texts.contents());
        app_set_modal_dialog_done(false);
        // Codes below 128 are passed as the character too: 13 goes in as (13, 13), but 187 as (0,
        // 187).
        EXPECT_EQ(dialog.handle_key(k.key < 128 ? k.key : 0, k.key, k.flags), k.handled);
        EXPECT_EQ(app_modal_dialog_done(), k.handled);
        EXPECT_EQ(dialog.has_link(), !k.handled);
    }
    // The main button (command 0) closes without opening either.
    dialog.set_contents(texts.contents());
    dialog.execute(0);
    // Still the single link opened by command 1 above, so neither the keys nor the main button
    // added one.
    EXPECT_EQ(links.opened.size(), 1u);
    app_set_modal_dialog_done(false);
}

// Each round sets a fourth text, reads the main button's label, then closes and expects the
// default label again, so no label can leak into the next round.
TEST(gui_shell_dialogs, a_bracketed_label_names_the_main_button_until_the_dialog_closes)
{
    gui_test_host host;
    vezari_alert_wc dialog;
    alert_texts texts;
    // Longer than the 199 bytes a label keeps, so 51 of the 250 are cut.
    const std::string long_label(250, 'x');
    // The brackets and the spaces inside them are dropped. In the two-byte case 198 y's plus the
    // character make 200 bytes, one over the limit; the character goes whole and 198 bytes remain.
    // Text after the closing bracket means it is no label, so the default stays.
    const struct {
        std::string fourth;
        std::string label;
    } cases[] = {
        { "[ Retry ]", "Retry" },
        { "[ ]", "" },
        { "[ " + long_label + " ]", std::string(199, 'x') },
        // Cut before a two-byte character that would straddle the limit.
        { "[ " + std::string(198, 'y') + "\xc3\xa9 ]", std::string(198, 'y') },
        { "[ Retry ] later", "Understood" },
    };
    for (const auto& c : cases) {
        // Only the first 20 bytes, so a failure with a long label stays readable.
        SCOPED_TRACE(c.fourth.substr(0, 20));
        texts.fourth = c.fourth;
        dialog.set_contents(texts.contents());
        EXPECT_EQ(text_of(dialog, 0), c.label);
        dialog.execute(0);
        EXPECT_EQ(text_of(dialog, 0), "Understood");
    }
    app_set_modal_dialog_done(false);
}

// The first column takes the extra language when the number is odd: 11 split into 6 and 5, 1 into
// 1 and 0.
TEST(gui_shell_dialogs, the_language_dialog_splits_its_languages_into_two_columns)
{
    const struct {
        std::vector<int32_t> languages;
        int32_t first;
        int32_t second;
    } cases[] = {
        { { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, 6, 5 },
        { { 4 }, 1, 0 },
        { { 0, 1 }, 1, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languages.size());
        gui_test_host host;
        vezari_language_wc dialog(c.languages);
        EXPECT_EQ(dialog.describe(), "WC:VEZARI language WC");
        std::vector<gui_row_col*> columns;
        for (gui_row_col* column : widgets_of<gui_row_col>(dialog))
            if (column->name() == "Languages radio column")
                columns.push_back(column);
        // Both columns are there even when the second has no radio button, as with the single
        // language.
        ASSERT_EQ(columns.size(), 2u);
        EXPECT_EQ(columns[0]->child_count(), c.first);
        EXPECT_EQ(columns[1]->child_count(), c.second);
        EXPECT_EQ(columns[0]->gap(), 4);
        auto radios = widgets_of<gui_radio_button>(dialog);
        ASSERT_EQ(radios.size(), c.languages.size());
        // Tree order runs down the first column and then the second, so with 11 languages radio 6
        // is the top of the second column. A radio's id is the language number, not its position:
        // the list { 4 } gives one radio with id 4.
        for (size_t i = 0; i < radios.size(); ++i) {
            EXPECT_EQ(radios[i]->id(), c.languages[i]);
            EXPECT_EQ(radios[i]->group_id(), 0);
            EXPECT_EQ(radios[i]->focus_image(), "focus_res_radio.png");
        }
        // Starts as "x" to show that the dialog writes an empty text rather than leaving the
        // string alone.
        std::string text = "x";
        dialog.get_text(0, text);
        EXPECT_EQ(text, "");
    }
}

TEST(gui_shell_dialogs, a_radio_click_chooses_the_language_at_once_clamped_to_the_table)
{
    gui_test_host host;
    const int32_t saved = get_app_settings().language.load();
    vezari_language_wc dialog({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 });
    auto radios = widgets_of<gui_radio_button>(dialog);
    ASSERT_EQ(radios.size(), 11u);
    // Stored after the dialog was built: the radio buttons must follow the setting itself, not a
    // copy taken at construction.
    get_app_settings().language.store(0);
    EXPECT_TRUE(radios[0]->is_checked());
    // The click reaches the setting at once, before any command closes the dialog.
    radios[3]->activate();
    EXPECT_EQ(get_app_settings().language.load(), 3);
    EXPECT_EQ(dialog.get_selection(0), 3);
    EXPECT_TRUE(radios[3]->is_checked());
    EXPECT_FALSE(radios[0]->is_checked());
    // With languages 0 to 10, 14 is held to 10 and -3, below, to 0.
    dialog.set_selection(0, 14);
    EXPECT_EQ(get_app_settings().language.load(), 10);
    dialog.set_selection(0, -3);
    EXPECT_EQ(get_app_settings().language.load(), 0);
    app_set_modal_dialog_done(false);
    dialog.execute(7);
    EXPECT_TRUE(app_modal_dialog_done());
    app_set_modal_dialog_done(false);
    get_app_settings().language.store(saved);
}

// ---- Modal runs ----

namespace {

// The shell as a modal run sees it: frames counted, the UI state kept here, the main window's frame open or not,
// each frame running the toolkit's passes as the real modal frame does. What happens in a frame is the test's.
struct modal_shell {
    gui_test_host& host;
    int32_t frames = 0;
    int32_t state = 0;
    std::vector<std::pair<int32_t, int32_t>> state_changes; // (state, focus mode)
    // The run asks this before it shows anything; false makes it answer without a frame.
    bool can_show = true;
    bool frame_open = false;
    // Counts requests, not frames actually closed: a run with no open frame still adds one here
    // but none to resumes.
    int32_t suspends = 0;
    int32_t resumes = 0;
    int32_t script_turns = 0;
    bool nested_frame = false; // a frame begun while the main window's was open
    // Set by a case's on_frame; the run reads it through quit_requested.
    bool quit = false;
    // The run told the shell it is up (true) and over (false), and every frame and script turn came while it was.
    std::vector<bool> run_changes;
    int32_t turns_outside_the_run = 0;
    std::vector<gui_widget_controller*> roots; // the GUI root during each frame
    // Filled together with roots, so the same index means the same frame.
    std::vector<int32_t> root_modes;
    // Called last in each frame with a number counted from 1; a case uses it to press keys, click
    // or ask to quit.
    std::function<void(int32_t frame)> on_frame;
    // Declared last, so the callbacks are in place only while the fields they use are alive. They
    // hold this object's address, so a shell must not be copied or moved.
    UTL_scoped_services<gui_modal_services> services;

    explicit modal_shell(gui_test_host& h)
        : host(h)
        , services(gui_modal_services {
              .modal_loop_frame =
                  [this](int32_t pump) {
                      EXPECT_EQ(pump, 1);
                      // Stays true once set, so one bad frame among many still shows at the end.
                      nested_frame = nested_frame || frame_open;
                      turns_outside_the_run += running() ? 0 : 1;
                      ++frames;
                      // Recorded before the passes and on_frame, which may change the root.
                      roots.push_back(gui_get_root_controller());
                      root_modes.push_back(gui_root_controller_mode());
                      host.frame(gui_rect { 0, 0, 800, 600 }, 1.0 / 60.0);
                      if (on_frame)
                          on_frame(frames);
                      // A run that never ends fails here instead of hanging.
                      ASSERT_LT(frames, 100);
                  },
              .can_show_dialogs = [this] { return can_show; },
              .ui_state = [this] { return state; },
              .set_ui_state =
                  [this](int32_t s, int32_t focus) {
                      state = s;
                      state_changes.emplace_back(s, focus);
                  },
              .suspend_open_frame =
                  [this] {
                      ++suspends;
                      // Closes the frame and tells whether one was open in a single step. The run
                      // resumes a frame only when the answer was true.
                      return std::exchange(frame_open, false);
                  },
              .resume_frame =
                  [this] {
                      ++resumes;
                      frame_open = true;
                  },
              .command_line_per_frame =
                  [this] {
                      ++script_turns;
                      turns_outside_the_run += running() ? 0 : 1;
                  },
              .quit_requested = [this] { return quit; },
              .modal_run = [this](bool up) { run_changes.push_back(up); },
          })
    {
    }
    // True between the run's "up" and "over" notices, and false before the first one.
    bool running() const { return !run_changes.empty() && run_changes.back(); }
};

// A root to find again afterwards: the cases compare the GUI root with its address once the run is
// over.
class previous_root : public gui_widget_controller {
public:
    previous_root() : gui_widget_controller("previous root") { }
};

// Declare it after the shell, so that the dialogs are torn down while the shell's callbacks still
// stand.
struct dialogs_scope {
    dialogs_scope() { create_alert_dialogs(); }
    ~dialogs_scope()
    {
        // The root goes first, because some cases end with a dialog still as root, and the reset
        // must not leave it pointing at one.
        gui_set_root_controller(nullptr, 0);
        gui_shell_dialogs_reset_for_tests();
        app_set_modal_dialog_done(false);
    }
};

} // namespace

TEST(gui_shell_dialogs, an_alert_runs_modal_frames_until_enter_and_puts_the_old_screen_back)
{
    gui_test_host host;
    link_recorder links;
    modal_shell shell(host);
    dialogs_scope dialogs;
    previous_root before;
    gui_set_root_controller(&before, 0);
    shell.state = 0;
    shell.frame_open = true; // raised from inside the main window's frame
    // The key is dispatched from inside the third frame, so it travels through the GUI root as it
    // would from the keyboard.
    shell.on_frame = [](int32_t frame) {
        if (frame == 3) {
            EXPECT_TRUE(gui_dispatch_key(13, 13, k_down));
        }
    };
    alert_texts texts;
    texts.fourth = "https://example.test/";
    // Through the shell's GUI interface, as the alert reporter calls it.
    EXPECT_TRUE(gui_shell_instance().run_alert_dialog(texts.contents(), alert_notice));

    // The run checks for the end after each frame: Enter comes in frame 3 and no fourth frame is
    // begun.
    EXPECT_EQ(shell.frames, 3);
    EXPECT_EQ(shell.script_turns, 3);
    // A close request or a script's command arriving meanwhile is the alert's (the shell drops it).
    EXPECT_EQ(shell.run_changes, (std::vector<bool> { true, false }));
    EXPECT_EQ(shell.turns_outside_the_run, 0);
    EXPECT_FALSE(shell.nested_frame);
    EXPECT_EQ(shell.suspends, 1);
    EXPECT_EQ(shell.resumes, 1);
    EXPECT_TRUE(shell.frame_open);
    // The dialog is root in mode 1 for every frame, not just for the first.
    for (size_t i = 0; i < shell.roots.size(); ++i) {
        EXPECT_EQ(shell.roots[i], gui_alert_dialog());
        EXPECT_EQ(shell.root_modes[i], 1);
    }
    // The run sets state 994 while it is up, then puts back the state it found, here 0.
    const std::vector<std::pair<int32_t, int32_t>> states { { 994, 0 }, { 0, 0 } };
    EXPECT_EQ(shell.state_changes, states);
    EXPECT_EQ(gui_get_root_controller(), &before);
    EXPECT_EQ(gui_root_controller_mode(), 0);
    // The run clears the flag it ended on, or the next one would end too early.
    EXPECT_FALSE(app_modal_dialog_done());
    EXPECT_TRUE(links.opened.empty());
    EXPECT_FALSE(gui_alert_dialog()->has_link());
}

// With alert_error_exit the dialog stays root and the state stays 994, since there is no screen to
// go back to. The "over" notice is still sent.
TEST(gui_shell_dialogs, an_alert_that_ends_the_run_restores_nothing)
{
    gui_test_host host;
    modal_shell shell(host);
    dialogs_scope dialogs;
    previous_root before;
    gui_set_root_controller(&before, 0);
    shell.on_frame = [](int32_t) { gui_alert_dialog()->execute(0); };
    alert_texts texts;
    EXPECT_TRUE(gui_run_alert_dialog(texts.contents(), alert_error_exit));
    EXPECT_EQ(shell.frames, 1);
    EXPECT_EQ(shell.state, 994);
    EXPECT_EQ(gui_get_root_controller(), gui_alert_dialog());
    EXPECT_EQ(shell.run_changes, (std::vector<bool> { true, false })) << "the run is over even so";
    EXPECT_EQ(shell.suspends, 1);
    EXPECT_EQ(shell.resumes, 0); // no frame was open
}

// The dialogs are built at start-up in English; the chosen language loads afterwards. An alert then shows its
// title and buttons in that language, as it shows its texts.
TEST(gui_shell_dialogs, an_alert_after_a_change_of_language_has_its_title_and_buttons_in_that_language)
{
    gui_test_host host;
    modal_shell shell(host);
    dialogs_scope dialogs;
    previous_root before;
    gui_set_root_controller(&before, 0);
    auto german = std::make_shared<translation_tables>(2, 1, true);
    german->insert(0, "BE ADVISED", "", "HINWEIS");
    german->insert(0, "Understood", "", "Verstanden");
    german->insert(0, "Learn More", "", "Mehr erfahren");
    translate_install_tables(german);
    std::vector<std::string> shown;
    // Texts are gathered while the alert is up, which is when they must be in the chosen language.
    // Command 0 then ends the run in its first frame.
    shell.on_frame = [&shown](int32_t) {
        std::vector<gui_basic_button*> buttons = widgets_of<gui_basic_button>(*gui_alert_dialog());
        for (gui_basic_button* b : buttons)
            shown.push_back(b->get_text());
        // The title is not a button, so every widget is searched. Both spellings are collected, so
        // that an untranslated title shows up in the list instead of just being absent.
        std::vector<gui_widget*> all = widgets_of<gui_widget>(*gui_alert_dialog());
        for (gui_widget* w : all)
            if (w->get_text() == "HINWEIS" || w->get_text() == "BE ADVISED")
                shown.push_back(w->get_text());
        gui_alert_dialog()->execute(0);
    };
    alert_texts texts;
    texts.fourth = "https://example.test/";
    EXPECT_TRUE(gui_run_alert_dialog(texts.contents(), alert_notice));
    // The tables are shared by the whole program; taking them out also sets up the English alert
    // below.
    translate_install_tables(nullptr);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "HINWEIS"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Verstanden"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Mehr erfahren"), shown.end());
    EXPECT_EQ(std::find(shown.begin(), shown.end(), "BE ADVISED"), shown.end());

    // Back in English, the next alert is English again.
    shown.clear();
    EXPECT_TRUE(gui_run_alert_dialog(texts.contents(), alert_notice));
    EXPECT_NE(std::find(shown.begin(), shown.end(), "BE ADVISED"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Understood"), shown.end());
}

TEST(gui_shell_dialogs, a_call_deferred_while_an_alert_is_up_runs_in_the_dialog_s_own_turn)
{
    // The shell holds deferred calls back in every modal frame; a scripted click releases its button through one,
    // so the dialog's turn runs them, or no script could answer an alert.
    gui_test_host host;
    modal_shell shell(host);
    dialogs_scope dialogs;
    shell.on_frame = [&shell](int32_t frame) {
        if (frame == 1)
            gui_defer_call([] { gui_alert_dialog()->execute(0); });
        // Keeps a failing case from running on: if the deferred call is never reached the run ends
        // at frame 5, and the check for one frame fails.
        shell.quit = frame == 5; // ends a run the call never reached
    };
    alert_texts texts;
    // Holds deferred calls back as the shell does in a modal frame. It must be paired with the
    // resume below, before later cases defer anything.
    gui_suspend_deferred();
    const bool shown = gui_run_alert_dialog(texts.contents(), alert_notice);
    gui_resume_deferred();
    EXPECT_TRUE(shown);
    // The call was deferred in frame 1 and ran in the dialog's turn after it, so no second frame
    // was needed.
    EXPECT_EQ(shell.frames, 1);
}

TEST(gui_shell_dialogs, a_dialog_that_cannot_be_shown_answers_at_once)
{
    // Each row takes away one of the three things a run needs: built dialogs, permission to show
    // them, and a modal frame. The outcome must be the same for all.
    const struct {
        const char* name;
        bool built;
        bool can_show;
        bool modal_frame;
    } cases[] = {
        { "no dialogs yet", false, true, true },
        { "no display or an automated run", true, false, true },
        { "no modal frame", true, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gui_test_host host;
        int32_t frames = 0;
        // An empty function stands for a shell without a modal frame; the other rows count frames,
        // and the count must stay 0.
        UTL_scoped_services<gui_modal_services> services(gui_modal_services {
            .modal_loop_frame = c.modal_frame ? std::function<void(int32_t)>([&frames](int32_t) { ++frames; })
                                              : std::function<void(int32_t)>(),
            .can_show_dialogs = [&c] { return c.can_show; },
        });
        if (c.built)
            create_alert_dialogs();
        previous_root before;
        gui_set_root_controller(&before, 0);
        alert_texts texts;
        EXPECT_FALSE(gui_run_alert_dialog(texts.contents(), alert_notice));
        const int32_t saved = get_app_settings().language.load();
        // A known value, so a picker that changed the language without being shown would be
        // noticed.
        get_app_settings().language.store(0);
        run_language_picker();
        EXPECT_EQ(get_app_settings().language.load(), 0);
        get_app_settings().language.store(saved);
        EXPECT_EQ(frames, 0);
        EXPECT_EQ(gui_get_root_controller(), &before);
        // In the first row no dialog was built. In the others the refused alert must not have left
        // its texts behind.
        if (gui_alert_dialog()) {
            EXPECT_EQ(text_of(*gui_alert_dialog(), 2), "unchanged");
        }
        // Done by hand, as there is no dialogs_scope here: the root is cleared before the local
        // controller goes, and the next row must start without dialogs.
        gui_set_root_controller(nullptr, 0);
        gui_shell_dialogs_reset_for_tests();
    }
}

TEST(gui_shell_dialogs, a_quit_request_ends_the_run_as_the_main_button_does)
{
    gui_test_host host;
    link_recorder links;
    modal_shell shell(host);
    dialogs_scope dialogs;
    // False in frame 1 and true in frame 2, so the run must draw both and stop there.
    shell.on_frame = [&shell](int32_t frame) { shell.quit = frame == 2; };
    alert_texts texts;
    texts.fourth = "https://example.test/";
    EXPECT_TRUE(gui_run_alert_dialog(texts.contents(), alert_notice));
    EXPECT_EQ(shell.frames, 2);
    // A quit closes the alert as command 0 does: the link is dropped, not opened.
    EXPECT_TRUE(links.opened.empty());
    EXPECT_FALSE(gui_alert_dialog()->has_link());
    EXPECT_EQ(text_of(*gui_alert_dialog(), 2), "unchanged");
    const std::vector<std::pair<int32_t, int32_t>> states { { 994, 0 }, { 0, 0 } };
    EXPECT_EQ(shell.state_changes, states);
}

TEST(gui_shell_dialogs, the_language_picker_keeps_the_clicked_language_after_set_language)
{
    gui_test_host host;
    modal_shell shell(host);
    dialogs_scope dialogs;
    const int32_t saved = get_app_settings().language.load();
    get_app_settings().language.store(0);
    // A state other than 0, so the check below shows that the run puts back the state it found and
    // not a fixed one.
    shell.state = -1;
    // The click and the close come in separate frames, so the language has to outlast a whole turn
    // of the run. Radio index 2 is language 2.
    shell.on_frame = [](int32_t frame) {
        auto radios = widgets_of<gui_radio_button>(*gui_language_dialog());
        if (frame == 1)
            radios[2]->activate();
        if (frame == 2)
            gui_language_dialog()->execute(1);
    };
    run_language_picker();
    EXPECT_EQ(shell.frames, 2);
    EXPECT_EQ(get_app_settings().language.load(), 2);
    const std::vector<std::pair<int32_t, int32_t>> states { { 994, 0 }, { -1, 0 } };
    EXPECT_EQ(shell.state_changes, states);
    // Start-up had no GUI root: none is put back (the shell's change to state -1 clears the root).
    EXPECT_EQ(gui_get_root_controller(), gui_language_dialog());
    get_app_settings().language.store(saved);
}
