#pragma once
// Notices of the install engine shown by the installer application: the one for a server list or manifest
// whose format version this installer does not accept, which means a newer installer is needed.
//
// Opening the web browser and ending the main loop belong to the shell, which sits above this module; start-up
// installs them once as one UTL_services record (core/types/UTL_services.h), and tests install theirs with
// UTL_scoped_services<ins_notice_services>. Without them the notice is still shown and nothing else happens.
// Main thread.

#include "core/types/UTL_services.h"

#include <functional>
#include <string>

struct ins_notice_services {
    std::function<void(const std::string& url)> open_in_browser {}; // the user's web browser
    std::function<void()> request_app_quit {}; // end the main loop after the current frame
};

// Shows the installer-too-old alert (demo: the free demo's installer), then opens the page of the newest
// installer on the lookup server (the staging one under "--staging") and requests the end of the main loop.
void ins_alert_installer_too_old(bool demo);
