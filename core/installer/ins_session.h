#pragma once
// ins_session: what one install works on, fixed when it starts. The screens and the commands keep writing the
// program-wide choices (ins_install_folder, ins_target_os, ins_current_disk, ins_server_index, ins_scope and
// the region selection) whenever the user changes them, also while an install runs; the flow that runs an
// install copies them into its session once, at its start, and from then on the run reads only its copy. The
// session is part of the install run that the installer application keeps for each install (with the manifest and
// the engine's state); the planning, the scan, the folder preparation and the download driver (which builds the
// pipeline from it) take that run as an argument; each stage gets the values it needs (the installation folder)
// when it is made and keeps its own copy, so a stage thread never reads a value that another screen can change
// under it.
//
// A plain value: the run that holds it outlives what it builds from it. Tests build sessions directly instead of
// setting the program-wide values.

#include "core/installer/ins_state.h"
#include "core/installer/scenery_regions.h"

#include <cstdint>
#include <string>

struct ins_session {
    std::string install_folder; // ends with a separator; empty: no destination chosen, nothing is written
    int32_t target_os = ins_os_windows; // manifest records apply when their OS code is 0 or this
    // The disc the download may request from: -1 a network install, else the disc in the drive (-2 unknown).
    // The run-install step changes it deliberately, when the user has put in the disc that the download asked
    // for; nothing else does.
    int32_t current_disk = -2;
    int32_t server_index = 0; // index into the server list of the mirror the manifest is taken from
    ins_install_scope scope;
    ins_region_table selected_regions {}; // the scenery tiles whose scenery is installed; the others' is removed
};

// A copy of the program-wide choices as they are now. Main thread, like the screens that write them.
ins_session ins_capture_session();
