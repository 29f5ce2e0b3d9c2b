#pragma once
// product_info: which product this program serves and which build of it, plus the product's standard folders
// relative to an installation. One record for the process, built on first use (on the main thread, before any
// other thread exists) and never changed; readers keep a pointer and never copy it.

#include <cstdint>
#include <string>

struct product_info {
    std::string name;
    std::string base_folder; // put in front of relative paths; empty, so they stay relative to the working folder
    int32_t numeric_version = 0;
    std::string version_full;
    std::string version_short;
    std::string version_plain;
    std::string name_version_full;
    std::string name_version_short;
    std::string name_version_plain;
    std::string commit_hash;
    std::string branch;

    // Folders relative to an installation; each ends with '/', except the three resource prefixes.
    std::string aircraft_folder;
    std::string weapons_folder;
    std::string output_folder;
    std::string screenshots_folder;
    std::string custom_data_folder;
    std::string resource_prefix_1;
    std::string resource_prefix_2;
    std::string resource_prefix_3;
    std::string sounds_folder;
    std::string default_data_folder;
    std::string joystick_configs_folder;
    std::string keyboard_presets_folder;
    std::string situations_folder;
    std::string replays_folder;
    std::string fdr_files_folder;
    std::string fms_plans_folder;
    std::string logbooks_folder;
    std::string preferences_folder;
    std::string shader_cache_folder;
    std::string diagnostic_reports_folder;
    std::string store_folder;
    std::string log_archive_folder;
    std::string interactions_folder;

    // short_form non-zero: the banner alone; zero: the banner and the commit hash in parentheses.
    std::string installer_version_string(int short_form) const;
};

// The installer's own identity, beside the record.
inline constexpr const char* installer_name_suffix = " Installer";
inline constexpr const char* installer_version_text = "5.3.0-b1";
inline constexpr int32_t installer_version_number = 53000;

// The one record; built by the first call.
const product_info* get_product_info();

// Deletes the record during the orderly shutdown; a later get_product_info() builds it again.
void delete_product_info();

// "Corvida Installer 5.3.0-b1".
std::string installer_banner();

// The user agent of the account and web-view requests: the installer's name, a slash and version_short.
// Computed once and kept for the run.
const std::string& installer_user_agent();
