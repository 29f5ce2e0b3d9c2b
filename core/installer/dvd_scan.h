#pragma once
// Finding the product DVD: the optical drive whose disc holds the marker file "dvd_version.txt" in its root.
// installer_directory::scan_dvd (core/installer/installer_directory.h) uses this to read the disc's
// description and its zipped manifest; the program entry uses the drive search alone to learn whether it runs
// from a DVD.
//
// The drives come from the platform layer (mounted disc file systems, in the system's order); tests put a
// list of their own in their place through dvd_scan_services. Main thread only.

#include "core/types/UTL_services.h"

#include <functional>
#include <string>
#include <vector>

inline constexpr const char* dvd_marker_file_name = "dvd_version.txt";

// The file name the drive test looks for; scan_dvd sets it to "dvd_version.txt" before it searches.
std::string& dvd_marker_name();

// The roots of the drives holding a disc, each ending with '/'.
std::vector<std::string> ins_dvd_drive_roots();

// The root of the first drive whose test answers true, or empty when none does.
std::string find_dvd_drive(const std::function<bool(const std::string& root)>& test);

// True when root + dvd_marker_name() can be opened and mapped (an empty file cannot).
bool dvd_root_has_marker(const std::string& root);

// What the scan asks of the modules around it, as one UTL_services record (core/types/UTL_services.h): installed
// once by start-up; tests install theirs with UTL_scoped_services<dvd_scan_services>.
struct dvd_scan_services {
    // The roots of the drives holding a disc, in place of the system's; empty: the platform layer's list.
    std::function<std::vector<std::string>()> drive_roots {};
    // The language module's reader of the disc's language list, which reads the marker file again for its "LANG"
    // lines; empty: the scan reads no language list.
    std::function<void(const std::string& marker_path)> read_language_list {};
};
