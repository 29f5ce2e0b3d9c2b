/*
 * Lists the known installations as radio rows and writes the user's choice into one target string.
 * The constructor reads the list and builds the widgets once; afterwards update, get_value,
 * get_selection and is_enabled derive their answers from m_known and *m_target, so a changed list
 * or target needs no rebuild. Choices come in through execute, either as a row number or as Find
 * It, which climbs from the picked folder to an installation, checks its location, registers it
 * and rereads the list. The free functions above the class hold the tests for what counts as an
 * installation and where one may lie.
 */
#include "app/Installer-f/ins_common/ins_ui_pick_dest.h"

#include "core/GUI/gui_button.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/files/dir_tree.h"
#include "core/files/paths.h"
#include "core/installer/ins_state.h"
#include "core/installer/known_installs.h"
#include "core/types/str_utils.h"
#include "core/types/translate.h"
#include "platform/desktop_module/desktop_module.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// The radio buttons form one group; each row's option is its row number.
constexpr int32_t row_group = 0;

constexpr int32_t text_style = 10;
constexpr int32_t radio_style = 3;

// The folder above path, in program form ending with '/'. A root ("/", or a drive root of two or three
// characters with a colon second) is its own parent; a path with no separator left has an empty parent.
std::string parent_folder(const std::string& path)
{
    // The size test comes first so that path[1] exists when it is read.
    if (path == "/" || ((path.size() == 2 || path.size() == 3) && path[1] == ':'))
        return path;
    // Without dropping the final '/', rfind would find that one and the path would be its own
    // parent. "/a/b/" becomes "/a/b", its last '/' is at 2, and the result is "/a/".
    std::string trimmed = path;
    if (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos)
        return {};
    return trimmed.substr(0, slash + 1);
}

void notice(
    const std::string& title, const std::string& message, const std::string& detail, const std::string& link_text)
{
    VEZARI_alert(title, message, detail, link_text, alert_notice, __FILE__, __LINE__);
}

} // namespace

bool ins_folder_is_installation(const std::string& folder)
{
    if (folder.empty())
        return false;
    std::string listed = folder;
    if (listed.back() != '/')
        listed += '/';
    std::vector<std::string> names;
    std::vector<int32_t> kinds;
    if (FILE_get_directory(listed, list_all, names, kinds) <= 0)
        return false;
    bool airfoils = false, instructions = false, output = false, resources = false;
    // Flags are only ever raised, so the order of the entries does not matter, and one folder may
    // raise several.
    for (size_t i = 0; i < names.size() && i < kinds.size(); ++i) {
        if (kinds[i] != file_kind_folder)
            continue;
        const std::string& name = names[i];
        airfoils = airfoils || name.find("Airfoils") != std::string::npos;
        instructions = instructions || name.find("Instructions") != std::string::npos;
        output = output || name.find("Output") != std::string::npos;
        resources = resources || name.find("Resources") != std::string::npos;
    }
    return airfoils && instructions && output && resources;
}

bool ins_folder_is_installation() { return ins_folder_is_installation(ins_install_folder); }

void ins_forget_unknown_install_folder(const std::vector<std::string>& known)
{
    // The comparison is of exact text: the same folder in another letter case, or without its
    // final '/', counts as unknown.
    if (ins_install_folder.empty() || std::find(known.begin(), known.end(), ins_install_folder) != known.end())
        return;
    debug_log_printf(1, "DST", "Starting from no installation rather than %s", ins_install_folder.c_str());
    ins_install_folder.clear();
}

int32_t install_location_class(const std::string& path)
{
    // Tested before "Program Files" because Steam's usual Windows folder lies below it:
    // "C:/Program Files (x86)/Steam/" must give 2, not 1.
    if (str_contains_nocase_cstr(path, "steam"))
        return 2;
    if (str_contains_nocase_cstr(path, "Program Files"))
        return 1;
    return 0;
}

bool check_install_location(const std::string& path)
{
    // Same tests in the same order as install_location_class, which answers without alerts; keep
    // the two in step. Returning here also spares the user the second alert for a path that
    // matches both.
    if (str_contains_nocase_cstr(path, "steam")) {
        notice(translate_string("The copy of Corvida you selected appears to have been created by Steam."),
            translate_string("Only Steam's built-in updater can be used on this copy of the simulator."), {}, {});
        return false;
    }
    if (str_contains_nocase_cstr(path, "Program Files")) {
        notice(translate_string("The path you selected may be protected by the operating system against writing."),
            translate_string("This may cause problems when updating."),
            translate_string("We recommend installing Corvida only in locations that are user-writable (like your "
                             "desktop or documents folder)."),
            {});
    }
    return true;
}

ins_ui_pick_dest::ins_ui_pick_dest(
    const std::string& single_text, const std::string& multiple_text, std::string* target, ins_folder_chooser chooser)
    : gui_layout_widget_controller("Net pick dest WC")
    , m_target(target ? target : &m_no_target)
    , m_chooser(chooser ? std::move(chooser) : ins_folder_chooser(desktop_choose_folder))
{
    // Must come before the preselection and the first callbacks, which all work on m_known.
    read_known_installs(m_known);
    // The one installation there is becomes the choice, unless the user should see a warning about it first.
    if (m_known.size() == 1 && m_target->empty() && !m_known[0].empty() && install_location_class(m_known[0]) == 0) {
        *m_target = m_known[0];
        debug_log_printf(1, "DST", "Set initial target to %s", m_target->c_str());
    }

    v11_ui_builder builder(this, false);
    builder.begin_packer("Pick destination container");

    builder.pack_top();
    builder.add_vertical_space(8);
    // The switcher asks get_value for its id and is answered with the id of the page to show.
    builder.begin_switcher(top_text_switcher_id);
    builder.add_label(single_text, text_style);
    builder.set_last_widget_id(single_page_id);
    builder.begin_vertical(3, 3, "Instructions for multiple installs");
    // Set before the labels are added, so that the id lands on the column and not on a label
    // inside it.
    builder.set_last_widget_id(several_page_id);
    builder.add_label(
        translate_string("You have more than one copy of Corvida 12 installed on this computer."), text_style);
    builder.add_vertical_space(8);
    builder.add_label(multiple_text, text_style);
    builder.end_container();
    builder.end_container();
    builder.add_vertical_space(8);

    builder.pack_bottom();
    builder.begin_vertical(3, 3, "Find other install");
    builder.add_vertical_space(50);
    // The pages stand in the opposite order to those of the top switcher; they are told apart by
    // id, so one answer from get_value serves both.
    builder.begin_switcher(question_switcher_id);
    builder.add_label(
        translate_string("Is the copy of Corvida 12 you\u2019re looking for missing from this list?"), text_style);
    builder.set_last_widget_id(several_page_id);
    builder.add_label(
        translate_string("Are you looking for a different copy of Corvida 12 on your computer?"), text_style);
    builder.set_last_widget_id(single_page_id);
    builder.end_container();
    builder.add_vertical_space(8);
    builder.begin_row_spaced(0, 3, 0, 8, 0, 0, 0, "Radio btn packer");
    builder.add_minor_button(translate_string("Find It"), find_it_id, 15.0f, 20.0f);
    builder.end_container();
    builder.end_container();

    builder.pack_fill();
    builder.begin_vertical_scroller();
    builder.begin_vertical(3, 3, "Installations available");
    // All ten rows are made now, whatever the list holds, so an installation found later has a row
    // waiting. Row 1 gets squisher 12 and row 10 gets 21; labels stay empty until update fills
    // them, with row r at m_rows[r - 1].
    for (int32_t row = 1; row <= row_count; ++row) {
        builder.begin_squisher(first_squisher_id - 1 + row);
        builder.begin_row_spaced(0, 3, 0, 8, 0, 0, 0, "Radio btn packer");
        m_rows.push_back(builder.add_radio_button({}, row, row_group, radio_style, "focus_res_radio.png"));
        builder.end_container();
        builder.end_container();
    }
    // These close the column, the scroller and the packer begun at the top.
    builder.end_container();
    builder.end_container();
    builder.end_container();
    builder.finish();
}

void ins_ui_pick_dest::update()
{
    // Rewriting every label lets a list reread by Find It show up. The conversion works on a copy,
    // since m_known must keep the program form that is compared with *m_target.
    for (size_t i = 0; i < m_rows.size(); ++i) {
        std::string label;
        if (i < m_known.size()) {
            label = m_known[i];
            path_to_native(label);
        }
        if (m_rows[i])
            (void)m_rows[i]->set_label(label);
    }
}

float ins_ui_pick_dest::get_value(int32_t id)
{
    // Squisher 14 stands for index 2, so it answers 1 once three installations are known.
    if (id >= first_squisher_id && id < first_squisher_id + row_count)
        return static_cast<size_t>(id - first_squisher_id) < m_known.size() ? 1.0f : 0.0f;
    if (id == top_text_switcher_id || id == question_switcher_id)
        return static_cast<float>(m_known.size() == 1 ? single_page_id : several_page_id);
    return 0.0f;
}

int32_t ins_ui_pick_dest::get_selection(int32_t)
{
    for (size_t i = 0; i < m_known.size(); ++i)
        if (m_known[i] == *m_target)
            return static_cast<int32_t>(i) + 1;
    // No match: with three known this is 4, a row without an installation, so none of the listed
    // ones appears chosen.
    return static_cast<int32_t>(m_known.size()) + 1;
}

// Option numbers equal the row commands, so a click takes the same path, with its checks and
// logging, as a command.
void ins_ui_pick_dest::set_selection(int32_t, int32_t option_id) { execute(option_id); }

bool ins_ui_pick_dest::is_enabled(int32_t, int32_t option_id)
{
    return option_id >= first_row_id && static_cast<size_t>(option_id - first_row_id) < m_known.size();
}

void ins_ui_pick_dest::execute(int32_t id)
{
    // A copy, because the calls below write through m_target; a choice that was refused and put
    // back therefore logs nothing.
    const std::string before = *m_target;
    if (id == find_it_id)
        find_it();
    else if (id >= first_row_id && id < first_row_id + row_count)
        select_row(id);
    log_if_changed(before);
}

void ins_ui_pick_dest::select_row(int32_t row)
{
    const size_t index = static_cast<size_t>(row - first_row_id);
    // Leaving early for the current target keeps a second click on it from raising the location
    // warning again.
    if (index >= m_known.size() || m_known[index] == *m_target)
        return;
    if (check_install_location(m_known[index]))
        *m_target = m_known[index];
}

void ins_ui_pick_dest::find_it()
{
    // find_installation uses *m_target as its working variable, so each failure below must put
    // this value back.
    const std::string before = *m_target;
    const std::string title = translate_string("Select Corvida 12");
    const std::string message = translate_string("Select Your Copy of Corvida 12.");
    std::unique_ptr<char, decltype(&std::free)> chosen(
        m_chooser(title.c_str(), message.c_str(), before.c_str()), &std::free);
    if (!chosen)
        return;
    if (!find_installation(chosen.get())) {
        *m_target = before;
        return;
    }
    // Checked after the climb, so the installation's own folder is judged and not the subfolder
    // the user picked.
    if (!check_install_location(*m_target)) {
        *m_target = before;
        return;
    }
    // Registering precedes rereading, so that the new list can include this installation.
    register_known_install(*m_target);
    read_known_installs(m_known);
}

bool ins_ui_pick_dest::find_installation(const std::string& chosen)
{
    *m_target = chosen;
    // Picking "/sim/Resources/plugins/" tries that, then "/sim/Resources/", then stops at "/sim/"
    // if it holds the four folders. Each parent is shorter, or equal at a root, so the loop ends.
    while (!ins_folder_is_installation(*m_target)) {
        const std::string parent = parent_folder(*m_target);
        if (parent.empty() || parent == *m_target) {
            // Shows the folder as picked, since *m_target has by now climbed to the last one
            // tried.
            notice(translate_string("You selected the folder path:"), chosen,
                translate_string("But it does not appear to be an installed copy of Corvida 12."),
                translate_string("Please be sure to select the folder that contains the Corvida application."));
            return false;
        }
        *m_target = parent;
    }
    return true;
}

void ins_ui_pick_dest::log_if_changed(const std::string& before) const
{
    if (*m_target != before)
        debug_log_printf(1, "DST", "Set target to %s", m_target->c_str());
}
