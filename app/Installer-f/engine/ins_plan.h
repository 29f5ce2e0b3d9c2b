#pragma once
// The planning of file actions: from the install run's session (its scope, target system and selected scenery
// regions, core/installer/ins_session.h), the wanted signatures of the run's manifest and what the checksum scan
// found, it marks every manifest record to install,
// to remove, or neither, gives each record its share of the progress bar, and sums up the install totals
// (core/installer/ins_totals.h).
//
// A file the user changed (on disk, but none of the manifest's versions) may be put to the user. The question
// goes through ins_plan_services, one UTL_services record (core/types/UTL_services.h): the windowed installer
// installs its file-modified dialog at start-up (ins_gui_wiring.h); tests and the headless install answer through
// a UTL_scoped_services<ins_plan_services> while they plan. When nobody can answer (no handler, a dialog that
// could not be shown or was left unanswered, the headless install without an answer on its command line) the
// changed file is kept, since replacing or deleting it loses the user's work; the log names each such file and
// the done screens say how many there were (ins_changed_files_kept_unasked, a count the run keeps).
//
// Main thread only, while no pipeline and no scan run.

#include "core/installer/ins_session.h"
#include "core/types/UTL_services.h"

#include <cstdint>
#include <functional>
#include <string>

struct ins_install_run;

// Answers to a changed file, as the file-modified dialog gives them.
enum ins_modified_choice : int32_t {
    ins_modified_replace = 0, // overwrite, or delete when the build no longer has the file
    ins_modified_keep = 1,
    ins_modified_replace_folder = 2, // this one and every later changed file in the same folder
    ins_modified_keep_folder = 3,
    ins_modified_cancel = 4, // cancel the installation
    ins_modified_unanswered = 5, // nobody could answer: the file is kept, and the log and the done screen say so
};

// Asked with the file's full path and whether the planned action is a deletion (true) or an overwrite.
using ins_file_modified_handler = std::function<int32_t(const std::string& full_path, bool delete_mode)>;

struct ins_plan_services {
    ins_file_modified_handler ask_file_modified {}; // empty: nobody can answer (ins_modified_unanswered)
};

// The program-wide scope the wizard chose (ins_scope), which the next install copies into its session.
// optional switches both optional kinds (0x10 and 0x20). Initially sim and scenery on, the optional kinds off.
void ins_set_install_scope(int32_t sim_files, int32_t scenery_files, int32_t optional);
bool ins_scope_includes_scenery();

// The scope of the steps: sim and scenery files, and the optional kinds when optional is not 0.
ins_install_scope ins_make_install_scope(int32_t sim_files, int32_t scenery_files, int32_t optional);

// Whether group i's record in the run's manifest (for the selected build) is in the run session's scope and
// meant for its target system.
bool ins_file_in_scope(const ins_install_run& run, int32_t group);

// Whether the run's installation must not have group i's file (for the selected build): the build dropped it,
// or it is the scenery of regions the user no longer wants. Says nothing of the file's scope.
bool ins_file_dropped(const ins_install_run& run, int32_t group);

// Marks every record's install and remove flags and its progress_share for the run's installation. ask:
// changed files may be put to the user through the handler. False only when the user cancelled the
// installation; the groups not reached keep their flags from before, the one being asked about has both
// flags 0.
bool ins_plan_file_actions(ins_install_run& run, bool ask);

// The changed files that the run's latest planning with questions kept because nobody could answer; 0 until one
// ran.
int32_t ins_changed_files_kept_unasked(const ins_install_run& run);

// What a done screen adds to its message when the install run kept changed files unasked ("" when it kept none,
// or without a run): a blank line, then how many files the installer kept as the user left them, and that it
// could not ask about them.
std::string ins_kept_files_note(const ins_install_run* run);

// Plans without questions, in a run of its own over the program's manifest, and fills ins_install_totals. A
// screen that shows the totals of the choices as they stand passes ins_capture_session().
void ins_update_install_totals(const ins_session& session);
