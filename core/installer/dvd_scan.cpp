/*
 * Finds the drive whose disc carries the marker file, reads the marker for the build folder and
 * the remaining text lines, then unpacks that folder's zipped manifest into the temporary folder
 * and hands it to the manifest reader. The drive search takes its test as a function, and the
 * marker test reads a name shared through dvd_marker_name(), so that name must be set before
 * searching. The scan keeps its progress in dvd_root and build_base: whichever is already filled
 * decides where the next call starts or stops.
 */
#include "core/installer/dvd_scan.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_header.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/files/paths.h"
#include "core/files/zip_archive.h"
#include "core/installer/installer_directory.h"
#include "core/types/translate.h"
#include "platform/optical_drives.h"

namespace {

// The scan's result codes beyond the manifest reader's.
constexpr int32_t dvd_nothing_read = 1;
// These share one int32_t with the manifest reader's results, which the scan returns unchanged, so
// a new code must not collide with either set.
constexpr int32_t dvd_no_drive = 6;
constexpr int32_t dvd_old_marker = 7;
// Covers a marker that cannot be opened, one whose header matches no listed version, and one
// naming a refused folder.
constexpr int32_t dvd_bad_marker = 8;

} // namespace

std::string& dvd_marker_name()
{
    static std::string name;
    return name;
}

std::vector<std::string> ins_dvd_drive_roots()
{
    // An unset drive_roots function selects the platform's list; one that is set replaces it
    // entirely, even when it returns no drives.
    const auto services = UTL_services<dvd_scan_services>::get();
    return services->drive_roots ? services->drive_roots() : platform_optical_drive_roots();
}

std::string find_dvd_drive(const std::function<bool(const std::string& root)>& test)
{
    for (const std::string& root : ins_dvd_drive_roots())
        if (test(root))
            return root;
    return {};
}

bool dvd_root_has_marker(const std::string& root)
{
    kmap_class marker;
    return marker.open(root + dvd_marker_name()) != nullptr;
}

int32_t installer_directory::scan_dvd()
{
    if (dvd_root.empty()) {
        dvd_marker_name() = dvd_marker_file_name;
        dvd_root = find_dvd_drive(dvd_root_has_marker);
        // dvd_root stays empty here, so the next call searches the drives again.
        if (dvd_root.empty())
            return dvd_no_drive;
    }
    if (!build_base.empty())
        return dvd_nothing_read;

    const std::string marker_path = dvd_root + dvd_marker_file_name;
    std::string folder;
    {
        // The inner block ends this object's life before the language reader opens the same file.
        kmap_class marker;
        if (!marker.open(marker_path))
            return dvd_bad_marker;
        static const int32_t versions[] = { 1000, 1100, 1200, 0 };
        const int32_t version = marker.check_file(file_header_text, versions, "DVD", nullptr);
        if (version == 0)
            return dvd_bad_marker;
        // Versions 1000 and 1100 are listed above just so that they can be told apart from an
        // unknown header: 1100 gives dvd_old_marker, 1200 reads on, and an unlisted one gives
        // dvd_bad_marker.
        if (version == 1000 || version == 1100)
            return dvd_old_marker;
        // A marker without a VERSION line leaves build_base empty, so the next device change reads it again.
        dvd_lines.clear();
        while (marker.has_more()) {
            if (marker.match_token("VERSION", true)) {
                marker.get_rest_of_line(&folder);
            } else {
                std::string line;
                marker.get_rest_of_line(&line);
                if (!line.empty())
                    dvd_lines.push_back(std::move(line));
            }
        }
    }
    // Runs before the folder is checked, so a marker without a VERSION line still supplies its
    // languages.
    if (const auto services = UTL_services<dvd_scan_services>::get(); services->read_language_list)
        services->read_language_list(marker_path);
    if (folder.empty())
        return dvd_nothing_read;

    // The folder comes from the disc and becomes part of a path we read and unpack from: it must stay on it.
    std::string checked = folder;
    // One trailing slash is tolerated: "build/" is checked as "build".
    if (checked.back() == '/')
        checked.pop_back();
    const std::string problem = ins_manifest_path_problem(checked);
    if (!problem.empty()) {
        debug_log_printf(3, "DVD", "The DVD at %s names an unusable build folder \"%s\": %s", dvd_root.c_str(),
            folder.c_str(), problem.c_str());
        return dvd_bad_marker;
    }
    // Set only after the check has passed, so a refused name never reaches the archive path.
    build_base = folder;

    std::string temp;
    get_special_folder(special_folder_temp, temp);
    // With an empty folder the delete and the later read would act on a bare "directory.txt" in
    // the current directory.
    if (temp.empty()) {
        debug_log_printf(3, "DVD", "The DVD's manifest cannot be read: the user's temporary folder is refused.\n");
        return ins_read_cannot_open;
    }
    const std::string archive = dvd_root + build_base + "/directory.txt.zip";
    // A manifest left in the temporary folder by an earlier fetch must not pass for the disc's own when the
    // disc's archive lacks one.
    (void)FILE_delete(temp + "directory.txt");
    const err_code_t unzipped = unzip_file_to_folder(archive, temp, nullptr);
    if (unzipped.failed()) {
        VEZARI_alert(translate_string("The DVD scan failed because the installer cannot extract a file. Please report "
                                      "this to Corvida technical support via the support page of the Corvida web "
                                      "site, and include the information below."),
            fill_placeholders_1(translate_string("Error: %1:message%."), error_to_string(unzipped)),
            fill_placeholders_1(translate_string("Compressed File: %1:file%."), archive),
            fill_placeholders_1(translate_string("Destination Path: %1:file%."), temp), alert_error_exit,
            "UTL_installer", __LINE__);
        return ins_read_cannot_open;
    }
    return read_installer_directory(temp + "directory.txt", *this, 2);
}
