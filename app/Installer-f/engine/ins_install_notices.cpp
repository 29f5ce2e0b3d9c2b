/*
 * Shows the alert that this installer is too old, then hands the page's address and the quit
 * request to whichever shell callbacks are installed.
 */
#include "app/Installer-f/engine/ins_install_notices.h"

#include "core/debug/alert.h"
#include "core/http/http_settings.h"
#include "core/types/translate.h"

void ins_alert_installer_too_old(bool demo)
{
    // The demo flag changes only this wording; both kinds of installer open the same page.
    const char* notice = demo
        ? "This demo installer is too old to install the current demo. Please download the newest demo installer "
          "from the Orrinth web site."
        : "This installer is too old to install the current version. Please download the newest installer from "
          "the Orrinth web site.";
    VEZARI_alert(translate_string(notice), "", translate_string("Click the button below to get the newest installer."),
        translate_string("[ Download Now ]"), alert_notice, __FILE__, __LINE__);

    const std::string url = ins_lookup_url("/_lookup_12_/new_full_installer_400.html");
    const auto services = UTL_services<ins_notice_services>::get();
    // Each callback is tested by itself, since calling an empty std::function throws; one may be
    // installed without the other.
    if (services->open_in_browser)
        services->open_in_browser(url);
    if (services->request_app_quit)
        services->request_app_quit();
}
