#pragma once
// The disk-space panel of the update's disk-space step and of the scenery wizard: one text with the size of the
// installation folder's volume, its free space, what the install needs (and downloads), and whether it fits. The
// text is worked out afresh every frame, so that room freed elsewhere shows at once. Main thread only.

#include "core/GUI/gui_widget_controller.h"

#include <string>

class ins_ui_show_disk_space final : public gui_widget_controller {
public:
    // The two messages end the text: the first when the volume holds the install, the second when it does not.
    ins_ui_show_disk_space(std::string enough_message, std::string short_message);

    // The summary of the volume of ins_install_folder (ins_disk_space_summary); empty when it cannot be asked.
    void update() override;

    const std::string& summary() const { return m_summary; }

private:
    std::string m_enough_message;
    std::string m_short_message;
    std::string m_summary;
};
