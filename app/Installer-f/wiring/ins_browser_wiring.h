#pragma once
// The program's browser windows on the embedded web view (desktop_gtk), whose engine comes with the
// desktop's module (platform/desktop_module/desktop_module.h), opened when the first window is wanted: fills
// ins_browser_services at start-up. Each window belongs to the main window (centred on it, which takes no input
// while it is open), keeps its engine data in "Output/browser" of the installation folder (of the installer's
// private data folder while the installation has no "Output/" folder), sends the installer's user agent after
// the engine's, trusts the authorities of "--ca_bundle" besides the system's, and reports through the program's
// runloop. A page's password prompt is the desktop module's, over the browser window.
//
// Main thread only.

#include "app/Installer-f/ins_common/ins_sign_in_window.h"

// The services on the web view (tests install them for a while).
ins_browser_services ins_web_view_browser_services();
// Sets what the web view needs of the process's environment and installs the services, with the log of the
// desktop's module; once, at start-up, before the first window or dialog.
void ins_install_browser_services();
