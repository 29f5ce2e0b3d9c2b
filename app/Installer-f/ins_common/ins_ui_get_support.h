#pragma once
// The screen that ends a wizard which failed: one button, "Contact Support", that opens the support page of the
// lookup server in the system's web browser. The wizards' final steps show it when their collection reports an
// error. Main thread only.

#include "core/GUI/gui_widget_controller.h"

// The support page, below the lookup server (ins_lookup_url).
inline constexpr const char* ins_support_page = "/_lookup_12_/installer_support_400.html";

class ins_ui_get_support final : public gui_widget_controller {
public:
    ins_ui_get_support();

    // Any command opens the support page; a browser that cannot be started is not reported.
    void execute(int32_t id) override;
    bool is_enabled(int32_t id) override;
};
