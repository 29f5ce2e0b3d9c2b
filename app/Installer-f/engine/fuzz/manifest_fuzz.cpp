// The installation manifest from any bytes, through planning: a manifest that reads holds only paths below the
// installation folder and sizes of real files, the size limits derived from them never fall below the sizes
// (nor wrap around), and planning every scope of it ends without trouble.
#include "app/Installer-f/engine/ins_decompressor.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/engine/ins_url_reader.h"
#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"
#include "tools/testing/fuzz_target.h"

#include <cmath>
#include <cstdlib>

CORVIDA_FUZZ_TARGET(manifest)
{
    // The last byte picks the source mode and the install scope.
    const uint8_t knobs = size > 0 ? data[size - 1] : 0;
    const std::string path = fuzz_write_scratch_file("directory.txt", data, size);
    installer_directory& dir = get_installer_directory();
    std::string error;
    const int32_t result = read_installer_directory(path, dir, 1 + knobs % 3, &error);
    if (result != 0) {
        if (!dir.groups.empty() || (result == 4 && error.empty()))
            std::abort();
        return 0;
    }
    for (const ins_file_group& group : dir.groups) {
        for (const ins_file_record& record : group) {
            if (!ins_manifest_path_problem(record.path).empty())
                std::abort();
            if (!(record.download_kb <= 16.0 * 1024 * 1024 * 1024) || !(record.install_kb <= 16.0 * 1024 * 1024 * 1024 + 4))
                std::abort();
            if (static_cast<double>(ins_entry_size_limit(record.install_kb)) < std::max(0.0, record.install_kb) * 1024.0)
                std::abort();
            if (static_cast<double>(ins_download_size_limit(record.download_kb)) < std::max(0.0, record.download_kb) * 1024.0)
                std::abort();
        }
    }
    ins_install_run run(ins_session {}, dir);
    run.session.scope = ins_make_install_scope((knobs >> 2) & 1, (knobs >> 3) & 1, (knobs >> 4) & 1);
    ins_mark_available_scenery();
    (void)ins_plan_file_actions(run, false);
    ins_update_install_totals(run.session);
    dir.clear();
    return 0;
}
