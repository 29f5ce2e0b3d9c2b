/*
 * Settles what happens to each manifest group's file through a chain of tests: is it in scope,
 * does the installation still want it, is it on disk, does its signature differ, and may a changed
 * file be touched. The planning pass writes the outcome as flags into the records of the run's
 * manifest, and progress shares and totals are then derived from those flags. The signatures found
 * on disk must be in the records before planning starts. The scope comes from the run's session,
 * not from the program-wide ins_scope.
 */
#include "app/Installer-f/engine/ins_plan.h"

#include "app/Installer-f/engine/ins_install_run.h"
#include "core/debug/debug_log.h"
#include "core/files/paths.h"
#include "core/installer/ins_totals.h"
#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"
#include "core/types/translate.h"

#include <algorithm>
#include <vector>

namespace {

// Scans the record's tile rectangle, both ends included, up to the first selected tile. Inverted
// bounds, or a rectangle wholly off the grid, give no passes and so false, which ins_file_dropped
// takes as unwanted.
bool any_tile_selected(const ins_region_table& selected, const ins_file_record& record)
{
    // The clamping keeps lookups on the grid: with west -2 and east 1, just columns 0 and 1 are
    // tested.
    for (int32_t column = std::max(record.west, 0); column <= std::min(record.east, ins_region_columns - 1); ++column)
        for (int32_t row = std::max(record.south, 0); row <= std::min(record.north, ins_region_rows - 1); ++row)
            if (ins_region_get(selected, column, row) != 0)
                return true;
    return false;
}

bool contains(const std::vector<std::string>& folders, const std::string& folder)
{
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

} // namespace

bool ins_file_dropped(const ins_install_run& run, int32_t group)
{
    const ins_file_record& record = run.manifest.file_for_selected_build(static_cast<size_t>(group));
    return record.signature == "GONE"
        || (record.is_scenery != 0 && !any_tile_selected(run.session.selected_regions, record));
}

ins_install_scope ins_make_install_scope(int32_t sim_files, int32_t scenery_files, int32_t optional)
{
    ins_install_scope scope;
    scope.sim_files = sim_files;
    scope.scenery_files = scenery_files;
    scope.optional_10 = optional;
    scope.optional_20 = optional;
    return scope;
}

void ins_set_install_scope(int32_t sim_files, int32_t scenery_files, int32_t optional)
{
    ins_scope = ins_make_install_scope(sim_files, scenery_files, optional);
}

// Answers from the program-wide scope, which may differ from the session's scope that
// ins_file_in_scope reads for a run.
bool ins_scope_includes_scenery() { return ins_scope.scenery_files != 0; }

bool ins_file_in_scope(const ins_install_run& run, int32_t group)
{
    const ins_install_scope& scope = run.session.scope;
    const ins_file_record& record = run.manifest.file_for_selected_build(static_cast<size_t>(group));
    // The two bits are tested separately, so a record carrying both (0x30) needs both switches on.
    if ((record.optional_kind & 0x10) != 0 && scope.optional_10 == 0)
        return false;
    if ((record.optional_kind & 0x20) != 0 && scope.optional_20 == 0)
        return false;
    if (record.is_scenery != 0 ? scope.scenery_files == 0 : scope.sim_files == 0)
        return false;
    return record.os == run.session.target_os || record.os == 0;
}

bool ins_plan_file_actions(ins_install_run& run, bool ask)
{
    const ins_session& session = run.session;
    installer_directory& dir = run.manifest;
    const size_t groups = dir.groups.size();
    // Per run: folders whose changed files the user chose to replace, or to keep, all at once.
    std::vector<std::string> replace_folders;
    std::vector<std::string> keep_folders;
    // A pass without questions leaves the count alone, so the number from the last pass that asked
    // survives it.
    if (ask)
        run.kept_unasked = 0;

    for (size_t d = 0; d < groups; ++d) {
        ins_file_record& record = dir.file_for_selected_build(d);
        // Cleared before the scope test, so that a record now out of scope does not keep flags
        // from an earlier plan.
        record.install = 0;
        record.remove = 0;
        if (!ins_file_in_scope(run, static_cast<int32_t>(d)))
            continue;

        const std::string full = session.install_folder + record.path;
        const ins_signature& want = record.signature;
        const ins_signature& have = record.have_signature;
        // A scenery file of a region the user no longer wants is treated like a file the build dropped.
        const bool gone = ins_file_dropped(run, static_cast<int32_t>(d));
        const bool exists = have != "NONE";
        // A dropped file must not count as the same: an up-to-date scenery file of a deselected
        // region has the wanted signature, and without the test on gone it would be skipped here
        // instead of removed.
        const bool same = exists && !gone && want == have;

        if (!exists) {
            if (!gone)
                record.install = 1;
            continue;
        }
        if (same)
            continue;

        bool act = true;
        // Without ask, a differing file is planned for replacement or deletion outright. With ask,
        // a file that matches another version in its group is still handled silently.
        if (ask && !ins_group_has_signature(dir.groups[d], have)) {
            // None of the official versions: the user changed this file.
            const std::string folder = FILE_get_dir_part(full);
            // Folders compare as whole strings, so an answer for one folder does not reach its
            // subfolders.
            if (contains(replace_folders, folder)) {
                act = true;
            } else if (contains(keep_folders, folder)) {
                act = false;
            } else {
                debug_log_write_raw("File: " + full + "  sig_want=" + want.str() + "  sig_have=" + have.str() + "\n");
                const auto services = UTL_services<ins_plan_services>::get();
                const int32_t choice
                    = services->ask_file_modified ? services->ask_file_modified(full, gone) : ins_modified_unanswered;
                switch (choice) {
                case ins_modified_replace:
                    act = true;
                    break;
                case ins_modified_keep:
                    act = false;
                    break;
                case ins_modified_replace_folder:
                    act = true;
                    replace_folders.push_back(folder);
                    break;
                case ins_modified_keep_folder:
                    act = false;
                    keep_folders.push_back(folder);
                    break;
                case ins_modified_cancel:
                    // Leaves before the progress shares are computed, so those keep their former
                    // values.
                    return false;
                case ins_modified_unanswered:
                    act = false;
                    ++run.kept_unasked;
                    debug_log_printf(1, "INS", "Kept the changed file %s: nobody could be asked whether to %s it",
                        full.c_str(), gone ? "delete" : "overwrite");
                    break;
                default:
                    act = true;
                    break;
                }
            }
        }
        if (act) {
            if (gone)
                record.remove = 1;
            else
                record.install = 1;
        }
    }

    // The progress bar advances by each file's size on disk; the sum is kept in single precision.
    float total = 0;
    for (size_t d = 0; d < groups; ++d) {
        const ins_file_record& record = dir.file_for_selected_build(d);
        if (record.install == 1)
            total = static_cast<float>(static_cast<double>(total) + record.install_kb);
    }
    // The share is where on the bar a record starts, not its own weight. With installs of 100 and
    // 300 KB around a record that is not installed, the total is 400 and the shares are 0, 0.25
    // and 0.25. With nothing to install the share is 0.5, which also avoids dividing by zero.
    double before = 0;
    for (size_t d = 0; d < groups; ++d) {
        ins_file_record& record = dir.file_for_selected_build(d);
        record.progress_share = total > 0 ? static_cast<float>(before / static_cast<double>(total)) : 0.5f;
        if (record.install == 1)
            before += record.install_kb;
    }
    return true;
}

int32_t ins_changed_files_kept_unasked(const ins_install_run& run) { return run.kept_unasked; }

std::string ins_kept_files_note(const ins_install_run* run)
{
    const int32_t kept = run ? run->kept_unasked : 0;
    if (kept <= 0)
        return {};
    return "\n\n"
        + fill_placeholders_1(translate_plural(kept,
                                  "The installer kept %1:count% file that you changed as it was, because it could "
                                  "not ask you what to do with it.",
                                  "The installer kept %1:count% files that you changed as they were, because it "
                                  "could not ask you what to do with them."),
            std::to_string(kept));
}

void ins_update_install_totals(const ins_session& session)
{
    ins_install_run run(session, get_installer_directory());
    (void)ins_plan_file_actions(run, false);
    const installer_directory& dir = run.manifest;
    ins_install_totals = {};
    for (size_t d = 0; d < dir.groups.size(); ++d) {
        const ins_file_record& record = dir.file_for_selected_build(d);
        if (record.install == 1) {
            ins_install_totals.download_kb += record.download_kb;
            ins_install_totals.install_kb += record.install_kb;
            ++ins_install_totals.install_count;
        }
    }
    for (size_t d = 0; d < dir.groups.size(); ++d)
        if (dir.file_for_selected_build(d).remove == 1)
            ++ins_install_totals.remove_count;
}
