#include "app/Installer-f/ins_common/ins_step_services.h"

#include "core/debug/debug_log.h"
#include "core/files/kmap.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"
#include "core/types/translate.h"
#include "core/ui/device_events.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// What a rescan saw of the product DVD. The build folder and the manifest version count only while the
// manifest is a disc's: a network manifest's folder is no news about the drives.
struct dvd_state {
    bool disc_manifest = false; // the manifest was read from a DVD (source mode 2)
    std::string root;
    std::string folder;
    int32_t version = 0;

    static dvd_state of(const installer_directory& dir)
    {
        dvd_state state;
        state.disc_manifest = dir.source_mode == 2;
        state.root = dir.dvd_root;
        if (state.disc_manifest) {
            state.folder = dir.build_base;
            state.version = dir.header_version;
        }
        return state;
    }
};

dvd_state& last_rescan_state()
{
    static dvd_state state;
    return state;
}

// The scan's results (installer_directory::scan_dvd).
constexpr int32_t scan_product_dvd = 0;
constexpr int32_t scan_unreadable_manifest = 5;
constexpr int32_t scan_no_drive = 6;
constexpr int32_t scan_old_marker = 7;
constexpr int32_t scan_bad_marker = 8;

std::string counted_text(int32_t count, const char* singular, const char* plural)
{
    return fill_placeholders_1(translate_plural(count, singular, plural), std::to_string(count));
}

} // namespace

std::string format_duration(float seconds)
{
    // Rates of 0 and clocks gone wrong reach here as NaN, infinities or negative times; converting those to an
    // integer is undefined, so they are brought into range first.
    const double x = std::isnan(seconds) || seconds < 0 ? 0.0 : static_cast<double>(seconds);
    if (x < 120)
        return counted_text(static_cast<int32_t>(x), "%1:seconds% second", "%1:seconds% seconds");
    if (x < 7200)
        return counted_text(static_cast<int32_t>(x / 60), "%1:minutes% minute", "%1:minutes% minutes");
    constexpr int32_t most = std::numeric_limits<int32_t>::max();
    const double hours = x / 3600;
    const int32_t count = hours >= static_cast<double>(most) ? most : static_cast<int32_t>(hours);
    return counted_text(count, "%1:hours% hour", "%1:hours% hours");
}

std::string ins_format_rate(float kilobytes_per_second)
{
    // A rate that is not a number, or below 0 (a server sitting out a time-out), reads as 0; one beyond an
    // int32_t as the largest count it holds.
    const double x = std::isnan(kilobytes_per_second) || kilobytes_per_second < 0
        ? 0.0
        : static_cast<double>(kilobytes_per_second);
    constexpr int32_t most = std::numeric_limits<int32_t>::max();
    const int32_t count = x >= static_cast<double>(most) ? most : static_cast<int32_t>(x);
    return counted_text(count, "%1:rate% kilobyte/second", "%1:rate% kilobytes/second");
}

bool ins_scenery_receipt_applies(int32_t install_type, bool from_content_network)
{
    switch (install_type) {
    case 0:
        return true;
    case 1:
        return ins_scope.scenery_files != 0 && from_content_network;
    case 2: {
        const auto any_set = [](const ins_region_table& table) {
            for (const int32_t tile : table)
                if (tile != 0)
                    return true;
            return false;
        };
        return !(any_set(ins_selected_regions()) && any_set(ins_installed_regions()));
    }
    default:
        return false;
    }
}

std::string& ins_dvd_marker_path()
{
    static std::string path;
    return path;
}

bool ins_dvd_has_file(const std::string& drive_root)
{
    // The marker path is built from the manifest's folder and file names: it may only name a file on the disc.
    const std::string& marker = ins_dvd_marker_path();
    if (drive_root.empty() || !ins_manifest_path_problem(marker).empty())
        return false;
    kmap_class file;
    return file.open(drive_root + marker) != nullptr;
}

std::string ins_find_dvd_with_file(const std::string& relative_path)
{
    ins_dvd_marker_path() = relative_path;
    return find_dvd_drive(ins_dvd_has_file);
}

void ins_rescan_dvd()
{
    installer_directory& dir = get_installer_directory();
    const dvd_state before = last_rescan_state();
    const int32_t result = dir.scan_dvd();
    const dvd_state after = dvd_state::of(dir);
    last_rescan_state() = after;

    switch (result) {
    case scan_no_drive:
        if (before.disc_manifest != after.disc_manifest)
            debug_log_printf(1, "DVD", "No Corvida DVD found");
        break;
    case scan_unreadable_manifest:
    case scan_old_marker:
    case scan_bad_marker:
        if (before.disc_manifest != after.disc_manifest || before.root != after.root || before.version != after.version)
            debug_log_printf(1, "DVD", "Found a non-Corvida DVD at path %s", after.root.c_str());
        break;
    case scan_product_dvd:
        ins_current_disk = 0;
        ins_mark_available_scenery();
        if (before.disc_manifest != after.disc_manifest || before.root != after.root || before.folder != after.folder
            || before.version != after.version)
            debug_log_printf(1, "DVD", "Found Corvida DVD at path %s: %s, version %d", after.root.c_str(),
                after.folder.c_str(), after.version);
        break;
    default:
        break;
    }
}

void ins_follow_disc_changes()
{
    installer_directory& dir = get_installer_directory();
    if (app_media_arrived_flag().exchange(0) != 0) {
        // A disc read before may be gone: the scan reads only what the manifest lacks, so forget it all.
        dir.clear();
        ins_rescan_dvd();
    } else if (dir.source_mode == 0)
        ins_rescan_dvd();
}

void ins_forget_dvd_state() { last_rescan_state() = {}; }
