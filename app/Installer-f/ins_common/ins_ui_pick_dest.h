#pragma once
// The destination screen: which existing installation a wizard works on (an update, a scenery change, a start
// of the simulator). It lists up to ten known installations as radio buttons and offers "Find It", which lets
// the user point at a folder on disk; the choice goes straight into the caller's target folder string (always
// ins_install_folder), which the step showing the screen reads when the user continues.
//
// Every choice passes check_install_location first: a copy under Steam's control is refused, one below
// "Program Files" is accepted with a warning. The chosen folder and the registry's entries are only ever data:
// they are listed and compared, never run or handed to a shell.
//
// Main thread only. The folder picker and the alerts run modal loops while the screen waits.

#include "core/GUI/gui_widget_controller.h"

#include <functional>
#include <string>
#include <vector>

class gui_basic_button;

// Whether the folder holds an installation: among its entries that are folders there is one whose name
// contains "Airfoils", one "Instructions", one "Output" and one "Resources" (case-sensitive substrings; four
// different folders or fewer, other entries do not matter). A missing or empty folder is none. The folder is a
// program path; a missing final '/' is added.
bool ins_folder_is_installation(const std::string& folder);
// The same for ins_install_folder.
bool ins_folder_is_installation();

// Where a step that shows this screen starts: ins_install_folder stays when it is one of the known installations
// (known, as read_known_installs lists them) and is emptied otherwise, so that a folder another flow left there
// (a new installation's name typed and left with Back) is never taken for the user's choice. Logs the change.
void ins_forget_unknown_install_folder(const std::vector<std::string>& known);

// 2 when the path contains "steam", else 1 when it contains "Program Files", else 0 (letter case ignored).
int32_t install_location_class(const std::string& path);

// Whether an installation at the path may be chosen. A path containing "steam" is refused with an alert; one
// containing "Program Files" is accepted after an alert that warns of a write-protected folder; letter case is
// ignored in both.
bool check_install_location(const std::string& path);

// The folder chooser of "Find It": (title, message, start folder) -> the chosen folder in program form ending
// with '/' (the caller releases it with std::free), or null when the user cancels. The desktop's folder chooser
// (desktop_choose_folder, platform/desktop_module) unless a caller gives another.
using ins_folder_chooser = std::function<char*(const char* title, const char* message, const char* start_folder)>;

class ins_ui_pick_dest final : public gui_layout_widget_controller {
public:
    // Widget ids.
    static constexpr int32_t first_row_id = 1; // radio buttons 1 to 10, row i for known installation i - 1
    static constexpr int32_t row_count = 10;
    static constexpr int32_t first_squisher_id = 12; // 12 to 21, around rows 1 to 10
    static constexpr int32_t find_it_id = 23;
    static constexpr int32_t top_text_switcher_id = 24;
    static constexpr int32_t question_switcher_id = 25;
    static constexpr int32_t several_page_id = 26;
    static constexpr int32_t single_page_id = 27;

    // single_text shows when exactly one installation is known, multiple_text otherwise; both come translated.
    // target is the caller's (not owned; it outlives the screen). With exactly one known installation that is
    // neither Steam's nor below "Program Files", and an empty target, the target becomes that installation.
    ins_ui_pick_dest(const std::string& single_text, const std::string& multiple_text, std::string* target,
        ins_folder_chooser chooser = {});

    // Rows: their labels are the known installations in native form, empty past the last one.
    void update() override;

    // Squishers 12 to 21: 1 while their row has an installation. Switchers 24 and 25: page 27 when exactly one
    // installation is known, else 26. Every other id: 0.
    float get_value(int32_t id) override;

    // The row whose installation is the target (1 + its index), or the number of known installations + 1.
    int32_t get_selection(int32_t group_id) override;
    // Row option_id becomes the target when it has an installation other than the target that passes
    // check_install_location ("Set target to %s").
    void set_selection(int32_t group_id, int32_t option_id) override;

    // Rows with an installation can be chosen.
    using gui_widget_controller::is_enabled;
    bool is_enabled(int32_t group_id, int32_t option_id) override;

    // 23: "Find It"; 1 to 10: select that row.
    void execute(int32_t id) override;

    const std::vector<std::string>& known_installs() const { return m_known; }

private:
    // Walks up from the chosen folder to the installation holding it; false (with the alert) when there is none.
    bool find_installation(const std::string& chosen);
    void find_it();
    void select_row(int32_t row);
    void log_if_changed(const std::string& before) const;

    std::string m_no_target; // stands in for a missing target, so that the screen never follows null
    std::string* m_target = nullptr; // not owned
    std::vector<std::string> m_known;
    std::vector<gui_basic_button*> m_rows; // not owned: the widget tree's
    ins_folder_chooser m_chooser;
};
