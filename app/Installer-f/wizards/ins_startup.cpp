#include "app/Installer-f/wizards/ins_startup.h"

#include "core/files/dir_tree.h"
#include "core/files/paths.h"

namespace {

// Takes the prefix off the front of text when it is there and more than three characters remain.
bool take_prefix(std::string_view& text, std::string_view prefix)
{
    if (text.size() <= prefix.size() || !text.starts_with(prefix))
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

ins_start_request ins_parse_start_argument(std::string_view argument)
{
    ins_start_request request;
    if (argument.empty())
        return request;
    std::string_view text = argument;
    // Each test runs once, in this order. Taking a prefix off only shortens the text, so the first test that
    // finds three characters or fewer left leaves every later one nothing to take either.
    request.scenery = take_prefix(text, "SCN");
    request.scenery_update = take_prefix(text, "SCU");
    if (take_prefix(text, "UPG")) {
        request.scenery = true;
        request.upgrade = true;
    }
    // A scripted start offers betas only when it asks for them.
    request.get_beta = take_prefix(text, "BTA");

    request.path = std::string(text);
    // Only "/" marks a folder: anything else names the simulator's program file inside one.
    if (!request.path.empty() && request.path.back() != '/') {
        path_file_name(request.path, request.sim_executable);
        request.path = FILE_get_dir_part(request.path);
    }
    return request;
}

bool ins_single_install_needs_upgrade(const std::vector<std::string>& known_installs)
{
    if (known_installs.size() != 1)
        return false;
    std::string folder = known_installs.front();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    std::vector<std::string> names;
    std::vector<int32_t> kinds;
    return FILE_get_directory(folder + ins_upgrade_probe_folder, list_all, names, kinds) < ins_upgrade_probe_entries;
}

ins_wizard_choice ins_choose_start_wizard(const ins_start_facts& facts)
{
    const ins_start_request& request = facts.request;
    if (request.scripted()) {
        if (request.scenery_update)
            return { ins_start_wizard::update_scenery, request.path, 0, "Scripted start as: scenery update\n" };
        if (request.scenery)
            return { ins_start_wizard::add_remove_scenery, request.path, request.upgrade ? 1 : 0,
                "Scripted start as: scenery add/remove\n" };
        return { ins_start_wizard::update_simulator, request.path, 0, "Scripted start as: sim update\n" };
    }
    const bool none_known = facts.known_installs.empty();
    const std::string upgrade_path
        = facts.needs_upgrade && facts.known_installs.size() == 1 ? facts.known_installs.front() : std::string();
    if (facts.with_dvd) {
        if (none_known)
            return { ins_start_wizard::full_install, {}, 0,
                "Unscripted start as: full DVD install - user has DVD and no installs.\n" };
        if (!upgrade_path.empty())
            return { ins_start_wizard::add_remove_scenery, upgrade_path, 1,
                "Unscripted start as: add remove/scenery - user needs to upgrade has a DVD\n" };
        return { ins_start_wizard::main_menu_existing_install, {}, 0,
            "Unscripted start as: main menu for user with a DVD.\n" };
    }
    if (none_known)
        return { ins_start_wizard::main_menu_brand_new, {}, 0,
            "Unscripted start as: brand new install (no DVD, no installs\n" };
    if (!upgrade_path.empty())
        return { ins_start_wizard::add_remove_scenery, upgrade_path, 1,
            "Unscripted start as: add remove/scenery - user needs to upgrade and has no DVD\n" };
    return { ins_start_wizard::main_menu_existing_install, {}, 0, "Unscripted start as: existing install main menu" };
}
