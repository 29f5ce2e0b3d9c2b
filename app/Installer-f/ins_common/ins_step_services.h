#pragma once
// Small services the installer's wizard steps share: the time text of the progress and disk-space texts, and
// the search for the product DVD in the optical drives with the rescan that logs what changed on them.
//
// The DVD services work on the process-wide manifest (get_installer_directory, core/installer) and set the number
// of the disc in the drive (ins_current_disk, core/installer/ins_state.h). The drives are those of the engine's
// drive list (core/installer/dvd_scan.h), which tests replace through dvd_scan_services. Main thread only.

#include <cstdint>
#include <string>

// The user-facing text of a duration: below 120 seconds the whole seconds ("1 second", "59 seconds"), below
// 7200 seconds the whole minutes ("2 minutes", "119 minutes"), otherwise the whole hours ("2 hours"); counts are
// truncated, never rounded, and the texts pass through translate_plural. A value that is not a number or is
// below 0 reads as 0 seconds; hours beyond what an int32_t holds read as the largest count it holds.
std::string format_duration(float seconds);

// A transfer rate as the progress texts write it: the whole kilobytes per second, truncated, in the plural
// choice of "%1:rate% kilobyte/second" and "%1:rate% kilobytes/second". A rate that is not a number or below 0
// reads as 0.
std::string ins_format_rate(float kilobytes_per_second);

// Whether a finished install writes the scenery receipt ("Global Scenery/installer_receipt.json"):
// install_type 0 (new or demo install) always; 1 (update) when the install scope (ins_scope) takes scenery files
// and the manifest came from the content network; 2 (scenery change) unless some selected region tile and some
// installed region tile are both set; any other type never.
bool ins_scenery_receipt_applies(int32_t install_type, bool from_content_network);

// The relative path the drive test looks for below a drive's root. ins_find_dvd_with_file sets it; so does the
// run-install step before it searches for the disc a file group waits on.
std::string& ins_dvd_marker_path();

// The drive test: true when drive_root + ins_dvd_marker_path() can be opened and mapped with content. An empty
// root, and a marker path that is not a plain relative path inside the drive (absolute, with "..", "\" or a
// drive prefix), never pass.
bool ins_dvd_has_file(const std::string& drive_root);

// Stores relative_path as the marker path and answers the root (ending with '/') of the first drive, in the
// drive list's order, that holds it; empty when none does.
std::string ins_find_dvd_with_file(const std::string& relative_path);

// Scans the drives for the product DVD into the process-wide manifest (installer_directory::scan_dvd) and logs,
// under "DVD", what changed since the previous rescan:
// - "No Corvida DVD found" when the manifest held a disc's manifest then and holds none now;
// - "Found a non-Corvida DVD at path %s" for a disc that is not a product DVD or cannot be read;
// - "Found Corvida DVD at path %s: %s, version %d" (root, build folder, manifest version) for a product DVD, which
//   also sets the disc in the drive to 0 and marks the manifest's scenery regions available.
// A scan that finds the same as the previous one logs nothing, so callers may rescan every frame.
//
// The scan reads only what the manifest does not hold yet: a caller that wants the drives read afresh (a disc was
// inserted or removed) empties the manifest first (installer_directory::clear).
void ins_rescan_dvd();

// What the DVD welcome and the existing-installation menu do every frame to follow the optical drives: when the
// shell reports that a medium arrived (app_media_arrived_flag), takes the report, empties the manifest and
// rescans; otherwise rescans while the manifest holds nothing yet (source mode 0), so that a disc inserted
// before the report is found too. Finding no disc is not an error.
void ins_follow_disc_changes();

// Forgets what the previous rescan found, so that the next one logs its findings as new. For tests and a
// restart of the wizards.
void ins_forget_dvd_state();
