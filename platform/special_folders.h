#pragma once
// Where the well-known folders of the user's session are on Linux.
//
// desktop: $XDG_DESKTOP_DIR, else $HOME/Desktop; local application data: $XDG_DATA_HOME, else
// $HOME/.local/share; temporary: $TMPDIR, else /tmp. Read from the environment at every call, so tests can
// point them at temporary folders. Each answer is an absolute path without a trailing '/', or empty when the
// environment gives none (no HOME, or a relative value, which the XDG rules say to ignore). Any thread, as long
// as nobody changes the environment meanwhile.

#include <string>

std::string platform_desktop_folder();
std::string platform_local_data_folder();
std::string platform_temp_folder();
