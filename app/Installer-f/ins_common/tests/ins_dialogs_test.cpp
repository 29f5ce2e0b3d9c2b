#include "app/Installer-f/ins_common/ins_dialogs.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_modal.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/types/translate.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

// The button or check box of the dialog's tree showing the label; null when there is none.
gui_basic_button* find_button(gui_widget* widget, const std::string& label)
{
    if (!widget)
        return nullptr;
    if (auto* button = dynamic_cast<gui_basic_button*>(widget); button && button->get_text() == label)
        return button;
    for (gui_widget* child : widget->children())
        if (gui_basic_button* found = find_button(child, label))
            return found;
    return nullptr;
}

// Whether a widget of the tree shows the text.
bool find_text(gui_widget* widget, const std::string& text)
{
    if (!widget)
        return false;
    if (widget->get_text() == text)
        return true;
    for (gui_widget* child : widget->children())
        if (find_text(child, text))
            return true;
    return false;
}

// Clicks the middle of the labelled button of the GUI root (the dialog being run), as the shell delivers a click.
void click(gui_test_host& host, const std::string& label)
{
    gui_widget_controller* dialog = gui_get_root_controller();
    ASSERT_NE(dialog, nullptr);
    gui_basic_button* button = find_button(dialog->root_widget(), label);
    ASSERT_NE(button, nullptr) << label;
    const gui_rect r = button->get_click_rect();
    ASSERT_FALSE(r.is_empty()) << label;
    const float x = static_cast<float>(r.left + r.right) / 2.0f;
    const float y = static_cast<float>(r.bottom + r.top) / 2.0f;
    ASSERT_EQ(gui_mouse_down(gui_mouse_event { x, y, 0, 1, host.now }, 1), 0) << label;
    ASSERT_EQ(gui_mouse_up(gui_mouse_event { x, y, 0, 1, host.now }), 0) << label;
}

// The shell of a modal run: every modal frame lays the dialog out in an 800 x 600 window, then clicks the next
// label of the script, one a frame. A run still going after the script fails the test instead of hanging.
class scripted_clicks {
public:
    scripted_clicks(gui_test_host& host, std::vector<std::string> labels, bool can_show = true)
        : m_host(host)
        , m_labels(std::move(labels))
        , m_services(gui_modal_services {
              .modal_loop_frame = [this](int32_t) { frame(); },
              .can_show_dialogs = [can_show] { return can_show; },
              .quit_requested = [this] { return m_gave_up; },
          })
    {
    }
    int32_t frames() const { return m_frames; }
    // Runs between frames of a dialog (the check box's state as the dialog shows it).
    std::function<void()> on_frame;

private:
    void frame()
    {
        m_host.frame({ 0, 0, 800, 600 }, 1.0 / 60.0);
        if (on_frame)
            on_frame();
        if (m_frames >= static_cast<int32_t>(m_labels.size())) {
            ADD_FAILURE() << "the dialog is still open after the last click";
            m_gave_up = true;
            return;
        }
        click(m_host, m_labels[static_cast<size_t>(m_frames++)]);
    }

    gui_test_host& m_host;
    std::vector<std::string> m_labels;
    int32_t m_frames = 0;
    bool m_gave_up = false;
    UTL_scoped_services<gui_modal_services> m_services;
};

const char* const k_for_all = "Do this for all files in this directory";

} // namespace

TEST(ins_dialogs, the_abort_question_answers_the_button_pressed_and_logs_the_decision)
{
    struct case_row {
        const char* name;
        std::vector<std::string> clicks;
        bool can_show;
        bool abort;
        const char* decision;
    };
    const case_row cases[] = {
        { "abort pressed", { "Abort now" }, true, true, "abort" },
        { "continue pressed", { "Keep going" }, true, false, "continue" },
        { "nobody to ask", {}, false, false, "continue" },
    };
    for (const case_row& c : cases) {
        SCOPED_TRACE(c.name);
        log_scope log;
        gui_test_host host;
        scripted_clicks shell(host, c.clicks, c.can_show);
        EXPECT_EQ(ins_show_abort_alert("Cancel the installation?", "Files are still being written.", "Abort now",
                      "Stops at once.", "Keep going", "Carries on."),
            c.abort);
        EXPECT_EQ(shell.frames(), static_cast<int32_t>(c.clicks.size()));
        const std::string text = log.text();
        const std::string lines[] = { "I/DLG: Displaying alert:\n", "I/DLG: \tCancel the installation?\n",
            "I/DLG: \tFiles are still being written.\n", std::string("I/DLG: \tUser decided to ") + c.decision + ".\n" };
        size_t from = 0;
        for (const std::string& line : lines) {
            const size_t at = text.find(line, from);
            ASSERT_NE(at, std::string::npos) << line << " in\n" << text;
            from = at + line.size();
        }
        EXPECT_EQ(gui_get_root_controller(), nullptr);
    }
}

// The callers translate the question's texts (and put the message together from translated pieces): the dialog
// shows them as given. Looked up again, a translation would be recorded as an untranslated text; with every
// lookup answering X's (the translators' test mode), the button keeps the label it was given.
TEST(ins_dialogs, the_abort_question_shows_its_texts_as_given)
{
    std::atomic_ref<float>(*translate_test_mode_variable()).store(1.0f);
    gui_test_host host;
    std::vector<std::string> shown;
    scripted_clicks shell(host, { "Abort now" });
    shell.on_frame = [&shown] {
        gui_widget_controller* dialog = gui_get_root_controller();
        if (dialog && shown.empty())
            for (const char* label : { "Cancel the installation?", "Keep going", "Carries on.", "Stops at once." })
                if (find_text(dialog->root_widget(), label))
                    shown.emplace_back(label);
    };
    const bool abort = ins_show_abort_alert("Cancel the installation?", "Files are still being written.", "Abort now",
        "Stops at once.", "Keep going", "Carries on.");
    std::atomic_ref<float>(*translate_test_mode_variable()).store(0.0f);
    EXPECT_TRUE(abort);
    EXPECT_EQ(shown,
        (std::vector<std::string> { "Cancel the installation?", "Keep going", "Carries on.", "Stops at once." }));
}

TEST(ins_dialogs, a_changed_file_gets_the_choice_of_the_button_and_the_box)
{
    struct case_row {
        const char* name;
        bool delete_mode;
        std::vector<std::string> clicks;
        int32_t choice;
    };
    const case_row cases[] = {
        { "overwrite", false, { "Overwrite the Old File" }, ins_modified_replace },
        { "delete", true, { "Delete the Old File" }, ins_modified_replace },
        { "keep", false, { "Keep the Old File" }, ins_modified_keep },
        { "cancel", true, { "Cancel the Installation" }, ins_modified_cancel },
        { "overwrite the folder", false, { k_for_all, "Overwrite the Old File" }, ins_modified_replace_folder },
        { "delete the folder", true, { k_for_all, "Delete the Old File" }, ins_modified_replace_folder },
        { "keep the folder", true, { k_for_all, "Keep the Old File" }, ins_modified_keep_folder },
        { "cancel with the box ticked", false, { k_for_all, "Cancel the Installation" }, ins_modified_cancel },
    };
    for (const case_row& c : cases) {
        SCOPED_TRACE(c.name);
        ins_file_modified_for_all() = false;
        gui_test_host host;
        scripted_clicks shell(host, c.clicks);
        EXPECT_EQ(ins_ask_file_modified("/games/corvida/Resources/plugins/my.ini", c.delete_mode), c.choice);
        EXPECT_EQ(gui_get_root_controller(), nullptr);
    }
    ins_file_modified_for_all() = false;
}

TEST(ins_dialogs, the_box_stays_as_the_user_left_it_and_nobody_to_ask_keeps_the_file)
{
    ins_file_modified_for_all() = false;
    gui_test_host host;
    {
        scripted_clicks shell(host, { k_for_all, "Keep the Old File" });
        EXPECT_EQ(ins_ask_file_modified("/games/corvida/a.ini", false), ins_modified_keep_folder);
    }
    EXPECT_TRUE(ins_file_modified_for_all());
    {
        // The next dialog shows the box ticked, and its answer holds for the folder without touching it.
        scripted_clicks shell(host, { "Overwrite the Old File" });
        bool shown_ticked = false;
        shell.on_frame = [&] {
            gui_basic_button* box = find_button(gui_get_root_controller()->root_widget(), k_for_all);
            shown_ticked = box && box->is_checked();
        };
        EXPECT_EQ(ins_ask_file_modified("/games/corvida/b.ini", false), ins_modified_replace_folder);
        EXPECT_TRUE(shown_ticked);
    }
    {
        // No display or an automated run: the planning is told nobody answered (it keeps the file and says so),
        // never "replace".
        scripted_clicks shell(host, {}, false);
        EXPECT_EQ(ins_ask_file_modified("/games/corvida/c.ini", true), ins_modified_unanswered);
        file_modified_dialog dialog("/games/corvida/c.ini", true);
        EXPECT_FALSE(dialog.run_modal());
        EXPECT_EQ(dialog.choice(), ins_file_modified_no_choice);
    }
    ins_file_modified_for_all() = false;
}
