#pragma once
// The two preparations between the planning and the download: deleting the files the build no longer uses
// (or that belong to deselected scenery) with the folders this empties, and creating every folder a planned
// file will be written into, since the disk writer creates none.
//
// Deletion stays inside the installation folder: a record whose path could leave it, or whose path runs
// through a symbolic link below it, is not deleted (logged instead); a link at the file's own place is removed
// as a link, never the file it names; and the installation folder itself is never removed. Every step below the
// installation folder reaches its file through folders opened without following links, so a link swapped in
// after the check changes nothing. Folder creation below the installation folder follows no link either: a link
// where a folder of the build belongs fails like a file in its place.
//
// Both work on the install run's installation folder (its session's install_folder), scope and manifest. Main
// thread only, while no pipeline and no scan run.

#include "core/types/err_code.h"

#include <string>

struct ins_install_run;

// First removes the temporary files that an interrupted run left beside the manifest's files (plain files named
// "." + a manifest file's name + "." + 12 hex digits + ".part" in that file's folder; nothing else). Then deletes
// every record's file whose remove flag is 1 (read-only ones made writable first), then every folder between
// those files and the installation folder that is left empty. Failures are logged only. Each such record is
// marked missing afterwards (have_signature "NONE", matches 0), deleted or not.
void ins_delete_obsolete_files(ins_install_run& run);

// Creates the installation folder with its parents, the folders of every planned file in scope, and the
// product's standard folders. Returns the first failure among the first two (after its alert); failures with
// the standard folders are shown but not returned.
[[nodiscard]] err_code_t ins_create_install_folders(const ins_install_run& run);

// The alert for a folder that cannot be created (type 1: shown, the caller continues); install_folder is the
// installation folder it was made for.
void ins_alert_folder_failure(const std::string& install_folder, const std::string& folder, const err_code_t& failure);
