/*
 * Lets the user name an installation and pick its parent folder, writing both straight into the
 * choice object handed in by the caller. The layout built in the constructor pulls its text
 * through get_text and pushes edits through set_text or execute. A typed name only alters the
 * choice, and update later finds the difference, recomputes the summary and sends the postcard; a
 * picked folder does all of that at once. The choice is held by reference, so these methods test
 * step_alive before they touch it.
 */
#include "app/Installer-f/ins_common/ins_ui_pick_install.h"

#include "app/Installer-f/ins_common/ins_disk_space.h"
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/files/paths.h"
#include "core/types/translate.h"
#include "platform/desktop_module/desktop_module.h"

#include <cstdlib>
#include <memory>
#include <utility>

std::optional<std::string> ins_choose_folder(
    const std::string& title, const std::string& message, const std::string& start_folder)
{
    // The returned C string is released with std::free when this function ends, so the answer has
    // to be a copy of its characters.
    const std::unique_ptr<char, decltype(&std::free)> chosen(
        desktop_choose_folder(title.c_str(), message.c_str(), start_folder.c_str()), &std::free);
    if (!chosen)
        return std::nullopt;
    return std::string(chosen.get());
}

// Members are initialised in declaration order, so m_refused must stay declared before
// m_seen_refused, whose initialiser calls it.
ins_ui_pick_install::ins_ui_pick_install(ins_install_choice& choice, const ins_pick_install_texts& texts,
    UTL_postcard changed, std::function<bool()> refused, ins_folder_picker picker)
    : gui_layout_widget_controller("Installation location picker WC")
    , m_choice(choice)
    , m_seen_parent(choice.parent_folder)
    , m_seen_name(choice.install_name)
    , m_texts(texts)
    , m_changed(std::move(changed))
    , m_refused(std::move(refused))
    , m_seen_refused(m_refused && m_refused())
    , m_picker(std::move(picker))
{
    refresh_summary();
    v11_ui_builder builder(this, false);
    builder.begin_packer("Installation location packer");
    builder.pack_bottom();
    builder.add_bound_text(bind_string(&m_summary), 10);
    builder.pack_fill();
    builder.add_file_name_and_path(translate_string("Installation Name"), install_name_id, parent_folder_id,
        translate_string("Change Destination"), change_destination_id, 1);
    builder.end_container();
    builder.finish();
}

void ins_ui_pick_install::get_text(int32_t id, std::string& out)
{
    // Cleared before the checks, so that an unknown id or a departed step yields an empty text and
    // not the caller's old one.
    out.clear();
    if (!step_alive())
        return;
    if (id == install_name_id)
        out = m_choice.install_name;
    else if (id == parent_folder_id)
        out = m_choice.parent_folder;
    else
        return;
    path_to_native(out);
}

bool ins_ui_pick_install::can_edit(int32_t id) { return id == install_name_id; }

bool ins_ui_pick_install::set_text(int32_t id, const std::string& text)
{
    if (id != install_name_id || !step_alive())
        return false;
    // A '\' or ':' typed into the name becomes a '/', which the step's checks refuse as a name.
    std::string name = text;
    path_from_native(name);
    // No summary or postcard here: the next update finds install_name different from m_seen_name
    // and does both.
    m_choice.install_name = std::move(name);
    return true;
}

void ins_ui_pick_install::execute(int32_t)
{
    if (!step_alive())
        return;
    std::optional<std::string> chosen
        = m_picker(translate_string("Select Destination"), m_texts.picker_message, m_choice.parent_folder);
    // The picker runs the desktop's own loop; the step may have gone meanwhile.
    if (!chosen || !step_alive())
        return;
    m_choice.parent_folder = std::move(*chosen);
    // Recording the pick as seen keeps the next update from reporting it a second time.
    // m_seen_name is left alone, so a name typed just before still counts as a change there.
    m_seen_parent = m_choice.parent_folder;
    refresh_summary();
    m_changed.send();
}

bool ins_ui_pick_install::is_enabled(int32_t) { return true; }

void ins_ui_pick_install::update()
{
    if (!step_alive())
        return;
    // Tested apart from the two strings because the verdict can flip while both stay the same. It
    // only alters the summary, so no postcard is sent for it.
    if (const bool refused = m_refused && m_refused(); refused != m_seen_refused) {
        m_seen_refused = refused;
        refresh_summary();
    }
    if (m_choice.parent_folder == m_seen_parent && m_choice.install_name == m_seen_name)
        return;
    m_seen_parent = m_choice.parent_folder;
    m_seen_name = m_choice.install_name;
    refresh_summary();
    m_changed.send();
}

void ins_ui_pick_install::refresh_summary()
{
    if (!step_alive()) {
        m_summary.clear();
        return;
    }
    // The volume of the folder the installation would go into: the parent's, whether or not the installation
    // folder exists yet.
    std::string parent = m_choice.parent_folder;
    // "/Games" with the name "demo" gives "/Games/demo", and "/Games/" gives the same. An empty
    // parent gets no slash, since that would turn the name into a path at the root.
    if (!parent.empty() && parent.back() != '/')
        parent += '/';
    // A refused location gets no verdict on its space: it is not one the install can go to.
    m_summary = m_seen_refused
        ? ins_disk_space_summary(parent + m_choice.install_name, {}, {})
        : ins_disk_space_summary(parent + m_choice.install_name, m_texts.enough_space, m_texts.short_of_space);
}
