/*
 * Keeps the one product record in a file-local pointer that get_product_info() fills on demand and
 * delete_product_info() empties. The record's texts are constants, some of them joined from
 * others, and the installer's banner and user agent are built beside it. The pointer has no lock,
 * so building and deleting must not run alongside any other use of it.
 */
#include "core/types/product_info.h"

#include <memory>

namespace {

// Main thread only: the first call comes at start-up before any other thread exists.
std::unique_ptr<product_info> s_product;

std::unique_ptr<product_info> build_product_info()
{
    auto p = std::make_unique<product_info>();
    p->name = "Corvida";
    p->base_folder = "";
    p->numeric_version = 124008;
    p->version_full = "12.4.0-r1-9195b878";
    p->version_short = "12.4.0-r1";
    p->version_plain = "12.4.0";
    // The three joined texts copy name and the version fields as they stand now, so those must be
    // assigned first.
    p->name_version_full = p->name + " " + p->version_full;
    p->name_version_short = p->name + " " + p->version_short;
    p->name_version_plain = p->name + " " + p->version_plain;
    p->commit_hash = "e8e6bd4b004191947527af7c557cc19b059655a9";
    p->branch = "HEAD";

    p->aircraft_folder = "Aircraft/";
    p->weapons_folder = "Weapons/";
    p->output_folder = "Output/";
    p->screenshots_folder = "Output/screenshots/";
    p->custom_data_folder = "Custom Data/";
    p->resource_prefix_1 = "RESOURCE:";
    p->resource_prefix_2 = "RESOURCE:";
    p->resource_prefix_3 = "RESOURCE:";
    p->sounds_folder = "Resources/sounds/";
    p->default_data_folder = "Resources/default data/";
    p->joystick_configs_folder = "Resources/joystick configs/";
    p->keyboard_presets_folder = "Resources/keyboard presets/";
    p->situations_folder = "Output/situations/";
    p->replays_folder = "Output/replays/";
    p->fdr_files_folder = "Output/FDR files/";
    p->fms_plans_folder = "Output/FMS plans/";
    p->logbooks_folder = "Output/logbooks/";
    p->preferences_folder = "Output/preferences/";
    p->shader_cache_folder = "Output/shadercache/";
    p->diagnostic_reports_folder = "Output/diagnostic reports/";
    p->store_folder = "Output/store/";
    p->log_archive_folder = "Output/Log Archive/";
    p->interactions_folder = "Output/interactions/";
    return p;
}

} // namespace

const product_info* get_product_info()
{
    if (!s_product)
        s_product = build_product_info();
    return s_product.get();
}

void delete_product_info()
{
    // Every pointer get_product_info() gave out dangles from here on; a second call finds the
    // pointer empty and does nothing.
    s_product.reset();
}

std::string installer_banner()
{
    return std::string("Corvida") + installer_name_suffix + " " + installer_version_text;
}

std::string product_info::installer_version_string(int short_form) const
{
    if (short_form != 0)
        return installer_banner();
    return installer_banner() + " (" + commit_hash + ")";
}

const std::string& installer_user_agent()
{
    // The text is a copy of its own, so it outlives delete_product_info(). The first call may
    // build the record and so falls under the same main-thread rule.
    static const std::string agent = [] {
        const product_info* p = get_product_info();
        if (!p)
            return std::string("Corvida Installer");
        std::string text = p->name + installer_name_suffix;
        if (!p->version_short.empty())
            text += "/" + p->version_short;
        return text;
    }();
    return agent;
}
