#include "app/Installer-f/ins_common/ins_disk_space.h"

#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "core/files/file_ops.h"
#include "core/installer/ins_session.h"
#include "core/installer/ins_state.h"
#include "core/installer/ins_totals.h"
#include "core/types/translate.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

// The program-wide choices, for the installation at path.
ins_session session_for(const std::string& path)
{
    ins_session session = ins_capture_session();
    session.install_folder = path;
    return session;
}

// Totals still at 0 are those of no plan yet (or of a new manifest): plan once more before showing them.
void refresh_totals_if_empty(const std::string& path)
{
    if (ins_install_totals.install_kb == 0)
        ins_update_install_totals(session_for(path));
}

struct volume_space {
    double total_kb = 0;
    double free_kb = 0;
};

// The volume holding path, in kilobytes of 1000 bytes; false when the system cannot say.
bool query_volume(const std::string& path, volume_space& space)
{
    uint64_t total = 0;
    uint64_t available = 0;
    if (FILE_get_free_space(path, &total, &available).failed())
        return false;
    space.total_kb = static_cast<double>(total / 1000);
    space.free_kb = static_cast<double>(available / 1000);
    return true;
}

// The download time's text, or nothing when no time can be given: no measured rate, or sizes that make no
// sense. Never divides by 0 and never hands the duration text a value a float cannot hold.
bool download_time_text(double download_kb, float rate_bytes_per_second, std::string& text)
{
    if (!std::isfinite(rate_bytes_per_second) || rate_bytes_per_second <= 0)
        return false;
    const double seconds = download_kb * 1000.0 / static_cast<double>(rate_bytes_per_second);
    if (!std::isfinite(seconds) || seconds < 0)
        return false;
    constexpr double longest = std::numeric_limits<float>::max();
    text = format_duration(static_cast<float>(seconds < longest ? seconds : longest));
    return true;
}

} // namespace

std::string format_size(double kilobytes)
{
    const double kb = std::isfinite(kilobytes) && kilobytes > 0 ? kilobytes : 0.0;
    char text[64];
    if (kb > 1024000)
        std::snprintf(text, sizeof text, "%.1f GB", kb / 1048576);
    else if (kb > 1024)
        std::snprintf(text, sizeof text, "%.0f MB", kb / 1024);
    else
        std::snprintf(text, sizeof text, "%.0f KB", kb);
    return text;
}

bool ins_has_enough_disk_space(const std::string& path)
{
    refresh_totals_if_empty(path);
    volume_space space;
    if (!query_volume(path, space))
        return true; // the system cannot say: let the install find out
    // Free space only equal to the need leaves no room at all: too little, as the panel says.
    return ins_install_totals.install_kb < space.free_kb;
}

std::string ins_disk_space_summary(
    const std::string& path, const std::string& enough_message, const std::string& short_message)
{
    refresh_totals_if_empty(path);
    volume_space space;
    if (!query_volume(path, space))
        return {};

    const double installed_kb = ins_install_totals.install_kb;
    const double download_kb = ins_install_totals.download_kb;
    const std::string& status = installed_kb < space.free_kb ? enough_message : short_message;

    std::string summary;
    std::string time;
    if (download_time_text(download_kb, ins_manifest_download_rate, time))
        summary = fill_placeholders_6(
            translate_string("Disk size: %1:total disk space%\nFree disk space: %2:free disk space%\nDisk space "
                             "needed to install: %3:required disk space%\nDownload size: %4:download size% "
                             "(%5:download time%)\n\n%6:status message%"),
            format_size(space.total_kb), format_size(space.free_kb), format_size(installed_kb),
            format_size(download_kb), time, status);
    else
        summary = fill_placeholders_4(
            translate_string("Disk size: %1:total disk space%\nFree disk space: %2:free disk space%\nDisk space "
                             "needed to install: %3:required disk space%\n\n%4:status message%"),
            format_size(space.total_kb), format_size(space.free_kb), format_size(installed_kb), status);
    // Without a message the sizes end the text, with no empty lines after them.
    if (status.empty())
        while (!summary.empty() && summary.back() == '\n')
            summary.pop_back();
    return summary;
}
