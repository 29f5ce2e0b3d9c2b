#pragma once
// The screen of the installation choice step: the name of the new installation folder in a text box, the parent
// folder it goes into below it with a button that opens the desktop's folder picker, and the disk-space summary
// of the parent's volume at the bottom.
//
// The screen edits the step's choice in place. Every frame it compares the choice with the copies it last saw;
// after a change (typed, picked, or set by the "set_installer_destination" command) it works out the summary
// again and sends its postcard, which tells the step to check the choice on its next poll. Once the step is gone
// (its postcard then reaches nobody) the screen leaves the choice alone. Main thread only.

#include "app/Installer-f/ins_common/ins_install_choice_policy.h"
#include "app/Installer-f/ins_common/ins_pick_install_step.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/thread/UTL_broadcaster.h"

#include <functional>
#include <optional>
#include <string>

// Asks the user for a folder: the picker's title, its message, the folder it opens on (program form). Answers
// the chosen folder in program form ending with '/', or nothing when the user cancelled.
using ins_folder_picker = std::function<std::optional<std::string>(
    const std::string& title, const std::string& message, const std::string& start_folder)>;

// The desktop's folder picker (desktop_choose_folder): the title on its window, the message above its folders.
std::optional<std::string> ins_choose_folder(
    const std::string& title, const std::string& message, const std::string& start_folder);

class ins_ui_pick_install final : public gui_layout_widget_controller {
public:
    // Widget ids.
    static constexpr int32_t install_name_id = 0; // the text box
    static constexpr int32_t parent_folder_id = 1; // the text below it
    static constexpr int32_t change_destination_id = 2; // the button

    // choice: the step's, edited in place; changed: the postcard to the step; refused: whether the step turns the
    // location down now (none: never). The picker is the desktop's unless another is given.
    ins_ui_pick_install(ins_install_choice& choice, const ins_pick_install_texts& texts, UTL_postcard changed,
        std::function<bool()> refused = {}, ins_folder_picker picker = ins_choose_folder);

    // Id 0: the install name; id 1: the parent folder; both in native form.
    void get_text(int32_t id, std::string& out) override;
    // Only the install name is edited; it is stored in program form.
    bool can_edit(int32_t id) override;
    bool set_text(int32_t id, const std::string& text) override;
    // The button: the folder picker, opened on the parent folder; a chosen folder becomes the parent folder.
    void execute(int32_t id) override;
    bool is_enabled(int32_t id) override;
    // Notices a changed choice: copies it, works out the summary again and tells the step. A change of the step's
    // verdict on the location works out the summary again.
    void update() override;

    // The disk-space summary of the candidate path's volume, with the step's two disk-space messages; while the
    // step refuses the location, the sizes alone (the status line says why it cannot be installed there).
    const std::string& summary() const { return m_summary; }

private:
    bool step_alive() const { return !m_changed.is_empty(); }
    void refresh_summary();

    ins_install_choice& m_choice;
    std::string m_seen_parent;
    std::string m_seen_name;
    std::string m_summary;
    ins_pick_install_texts m_texts;
    UTL_postcard m_changed;
    std::function<bool()> m_refused;
    bool m_seen_refused = false;
    ins_folder_picker m_picker;
};
