#pragma once
// The sign-in window's browser as the program makes it: a WebKitGTK window owned by the main window, with the
// browser's data below the installer's private data folder ("Output/browser"), the installer's user agent after
// the engine's, the service options' extra certificate authorities, and its reports delivered as runloop tasks.
// Also how the scripted "browser" commands reach the open sign-in window.

#include "app/Installer-f/ins_sign_in_window.h"
#include "core/CLI/gui/cli_ui_commands.h"

// The engine's process settings; before the display and GTK start.
void ins_prepare_browser_engine();
// owned: the window belongs to and is centred on the program's main window (false: a window of its own, for a
// browser on another display than the main window's).
ins_browser_services ins_web_view_browser_services(bool owned = true);
cli_browser_services ins_cli_browser_services();
