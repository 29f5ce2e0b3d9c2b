#pragma once
// The shell's two dialogs, which exist for the whole run once start-up has built them (create_alert_dialogs):
// the alert dialog, through which the alert reporter (core/ui/alert_reporter.h) shows an alert and waits for the
// user, and the language dialog, which start-up shows when no interface language has been chosen yet
// (run_language_picker). Both are built with the skinned builder and reused: the alert dialog takes an alert's
// texts before its run (set_contents) and lets go of them when it closes (reset_contents).
//
// A run is modal: the caller does not return to the main loop until the dialog is done. It switches the UI
// state to the modal dialog's (994, the main loop's frame callback then skips the runloop tasks), makes the
// dialog the GUI root on top of the old one (mode 1), and draws modal frames (gui_modal_loop_frame with the
// message pump) until a dialog command sets the modal-dialog-done flag (core/ui/app_state.h); then the old UI
// state and GUI root come back. Everything it needs of the shell comes through gui_modal_services
// (gui_modal.h), with these rules:
// - a run that cannot be shown (no display, no modal frame, an automated run) draws nothing and answers at once:
//   the alert dialog reports that it was not shown, so that the reporter prints the alert instead, and the
//   language picker keeps the language start-up chose;
// - an open frame of the main window is ended before the run and begun again after it, so that no frame is
//   begun inside another;
// - the run's frames and turns lie inside the shell's modal run (gui_modal_run_scope): a close request or a
//   command meanwhile is the dialog's, and is dropped;
// - a quit request ends the run as its dialog's default does (the alert closes without opening its link).
//
// Main thread only.

#include "core/GUI/gui_widget_controller.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct alert_contents;

// What the alert dialog's "Learn More" does with its link. Empty member: the desktop's handler (shell_open,
// platform/shell_open.h); the result is ignored either way.
struct gui_shell_dialog_services {
    std::function<void(const std::string& link)> open_link {};
};

// The alert dialog. Text ids: 0 the main button's label, 2 title, 3 message, 4 detail, 5 plain line, 6 source
// location; a text the alert does not have (and any other id) leaves the caller's string as it was.
class vezari_alert_wc final : public gui_layout_widget_controller {
public:
    // The longest label of the main button, in bytes; longer ones are cut (never inside a UTF-8 character).
    static constexpr size_t label_limit = 199;

    // Builds the dialog: a centred window 70 per cent wide titled "BE ADVISED" (translated) with the main button
    // (command 0, caption text 0) and "Learn More" (command 1), shown only while the alert has a link; in a
    // vertical scroll area a column of the five texts 2 to 6.
    vezari_alert_wc();

    // Keeps references to the contents' texts (valid while the alert runs). A button label "[ label ]" becomes
    // the main button's caption.
    void set_contents(const alert_contents& contents);
    // Forgets the texts; the main button reads "Understood" (translated) again.
    void reset_contents();
    bool has_link() const { return m_link != nullptr; }
    const std::string& label() const { return m_label; }

    void get_text(int32_t id, std::string& out) override;
    // 1 while the alert has a link, else 0, for every id (the squisher of "Learn More" reads id 1).
    float get_value(int32_t id) override;
    // Id 1 with a link opens the link; any id then closes the dialog (the texts forgotten, the run done).
    void execute(int32_t id) override;
    // Enter, Escape and the second Enter code (187) going down close the dialog without opening the link.
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;

private:
    const std::string* m_title = nullptr; // not owned; the alert's texts
    const std::string* m_message = nullptr;
    const std::string* m_detail = nullptr;
    const std::string* m_plain_line = nullptr;
    const std::string* m_source_location = nullptr;
    const std::string* m_link = nullptr;
    std::string m_label;
};

// The language dialog: one radio button per offered language (group 0, the option value is the language's
// index), in two columns, the first holding the first half rounded up; "Set Language" (command 1) ends the run.
class vezari_language_wc final : public gui_layout_widget_controller {
public:
    // The offered languages (get_available_languages, core/lang/language.h) in their order.
    explicit vezari_language_wc(const std::vector<int32_t>& languages);

    void get_text(int32_t id, std::string& out) override;
    // The chosen language (app_settings' language).
    int32_t get_selection(int32_t group_id) override;
    // Chooses the language at once, its index clamped to 0..10.
    void set_selection(int32_t group_id, int32_t option_id) override;
    // Any command ends the run.
    void execute(int32_t id) override;
};

// Builds both dialogs, once (start-up, after the graphics and the GUI exist). The language dialog offers the
// languages offered now.
void create_alert_dialogs();
// The dialogs; null before create_alert_dialogs. The alert dialog is built anew when an alert comes after a change
// of language, so that its title and buttons are in the language of the texts it shows.
vezari_alert_wc* gui_alert_dialog();
vezari_language_wc* gui_language_dialog();

// Runs the alert dialog for the contents until the user closes it. Type 4 (the run ends after the alert)
// restores neither the UI state nor the GUI root. False when the dialog was not shown: not built yet or no
// dialog can be shown now.
bool gui_run_alert_dialog(const alert_contents& contents, uint32_t type);
// Runs the language dialog until "Set Language"; the language chosen by the radio buttons stays chosen. Returns
// at once, leaving the language as it is, when no dialog can be shown.
void run_language_picker();

// Whether the restoring of a modal run puts the old UI state and GUI root back.
enum class gui_modal_restore : int32_t { restore, keep };
// The modal run of any dialog controller, as described above; false when it could not be shown. The caller
// makes sure something in the dialog ends the run (sets the modal-dialog-done flag).
bool gui_run_modal_dialog(gui_widget_controller* dialog, gui_modal_restore restore);

// Deletes both dialogs (tests, between cases: the program never does).
void gui_shell_dialogs_reset_for_tests();
