/*
 * Builds a panel holding a single button whose press reaches execute, which opens the support page
 * in the system's web browser; execute ignores the command id because no other button could send
 * one, and the button is enabled at all times.
 */
#include "app/Installer-f/ins_common/ins_ui_get_support.h"

#include "core/GUI/gui_v11_builder.h"
#include "core/http/http_settings.h"
#include "core/types/translate.h"
#include "platform/shell_open.h"

ins_ui_get_support::ins_ui_get_support()
    : gui_widget_controller("Support btn")
{
    v11_ui_builder builder(this, false);
    builder.begin_row_spaced(0, 0, 0, 8, 0, 8, 0, "Support btn frame");
    builder.add_minor_button(translate_string("Contact Support"), 0, 15.0f, 20.0f);
    // The help text stays in English in every language.
    builder.set_last_help_text("Click here to go to a web page with contact information for Customer Support.");
    builder.end_container();
    builder.finish();
}

void ins_ui_get_support::execute(int32_t)
{
    (void)shell_open(ins_lookup_url(ins_support_page).c_str());
}

bool ins_ui_get_support::is_enabled(int32_t) { return true; }
