// The DVD marker file and its language list from any bytes: the scan of a drive whose marker holds them ends in
// one of its results, and the language list leaves an offered language chosen.
#include "core/installer/dvd_scan.h"
#include "core/installer/installer_directory.h"
#include "core/lang/language.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>
#include <filesystem>

CORVIDA_FUZZ_TARGET(dvd)
{
    static const std::string drive = [] {
        const std::string root = fuzz_scratch_folder() + "dvd/";
        std::filesystem::create_directories(root);
        return root;
    }();
    static UTL_scoped_services<dvd_scan_services> services { {
        .drive_roots = [] { return std::vector<std::string> { drive }; },
        .read_language_list = [](const std::string& marker_path) { read_language_list_file(marker_path); },
    } };
    (void)fuzz_write_scratch_file("dvd/dvd_version.txt", data, size);
    installer_directory dir;
    (void)dir.scan_dvd();
    const std::vector<int32_t> offered = get_available_languages();
    if (offered.empty())
        std::abort();
    reset_available_languages();
    return 0;
}
