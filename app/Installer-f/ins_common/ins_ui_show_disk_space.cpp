/*
 * Shows a disk-space text for the install folder: the constructor binds the panel's text to
 * m_summary, and update rewrites that same string, so the layout is built only once.
 */
#include "app/Installer-f/ins_common/ins_ui_show_disk_space.h"

#include "app/Installer-f/ins_common/ins_disk_space.h"
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/installer/ins_state.h"

#include <utility>

ins_ui_show_disk_space::ins_ui_show_disk_space(std::string enough_message, std::string short_message)
    : gui_widget_controller("Support btn")
    , m_enough_message(std::move(enough_message))
    , m_short_message(std::move(short_message))
{
    v11_ui_builder builder(this, false);
    builder.begin_row_spaced(3, 1, 0, 0, 0, 8, 0, "Support btn frame");
    builder.add_bound_text(bind_string(&m_summary), 10);
    builder.end_container();
    builder.finish();
}

void ins_ui_show_disk_space::update()
{
    // The folder is read again on each call, so a changed target shows after the next update.
    m_summary = ins_disk_space_summary(ins_install_folder, m_enough_message, m_short_message);
}
