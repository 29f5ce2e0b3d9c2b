#pragma once
// The installer's start-up decisions, each a function of what it reads: the scripted start the simulator asks
// for, whether the one known installation needs the upgrade to a full one, and which wizard the installer opens
// first, with the line the log keeps of that choice. ins_main (ins_main.cpp) applies them in its start-up order;
// apart from the upgrade probe's folder listing they touch nothing outside their arguments.
//
// Main thread only (the wizards).

#include "app/Installer-f/ins_common/ins_wizard.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The scripted start: the simulator starts the installer with one argument, optional prefixes written straight
// one after another and before the installation's path, in this order:
//
//   "SCN"  add or remove scenery          "UPG"  the same, turning a demo into a full installation
//   "SCU"  update the scenery             "BTA"  offer beta builds
//
// Each prefix is tested once, in that order, and taken off only while more than three characters remain; the
// first test that finds three or fewer ends the prefix tests (so "BTA" too). The rest is the path as it stands,
// blanks included: a folder when it ends with "/", otherwise the simulator's program file inside the folder.
struct ins_start_request {
    // The installation's folder (with its trailing separator); empty for a start without an argument.
    std::string path;
    bool scenery = false; // "SCN" or "UPG"
    bool scenery_update = false; // "SCU"
    bool upgrade = false; // "UPG"
    // The beta choice a scripted start sets: on with "BTA", off without it; none for a start without an
    // argument, which keeps the preference.
    std::optional<bool> get_beta;
    // The simulator's program file named by the path; empty when the path named a folder (the program keeps its
    // usual name).
    std::string sim_executable;

    bool scripted() const { return !path.empty(); }
};

ins_start_request ins_parse_start_argument(std::string_view argument);

// The folder below an installation whose entries tell a full installation from a demo.
inline constexpr const char* ins_upgrade_probe_folder = "Resources/bitmaps/Earth Orbit Textures/";
// A full installation holds at least this many entries there.
inline constexpr int32_t ins_upgrade_probe_entries = 50;

// True when exactly one installation is known and its probe folder lists fewer than ins_upgrade_probe_entries
// entries (a missing or unreadable folder lists none). With none or several known it is false.
bool ins_single_install_needs_upgrade(const std::vector<std::string>& known_installs);

// The wizards the installer may open first.
enum class ins_start_wizard : int32_t {
    update_scenery, // net_update_wizard over the path, scenery from the content network
    add_remove_scenery, // add_remove_scenery_wizard over the path, upgrade as chosen
    update_simulator, // net_update_wizard over the path, the simulator from the mirror servers
    full_install, // full_install_wizard from its welcome (the product DVD's start)
    main_menu_existing_install, // main_menu_existing_install_wizard
    main_menu_brand_new, // main_menu_brand_new_wizard
};

// What start-up knows when it chooses the first wizard.
struct ins_start_facts {
    ins_start_request request;
    // An unscripted start with the product DVD's manifest read (a scripted start never looks for the DVD).
    bool with_dvd = false;
    std::vector<std::string> known_installs;
    // ins_single_install_needs_upgrade of known_installs.
    bool needs_upgrade = false;
};

struct ins_wizard_choice {
    ins_start_wizard wizard = ins_start_wizard::main_menu_brand_new;
    // The wizard's installation; empty where the wizard lets the user pick one.
    std::string path;
    int32_t upgrade = 0;
    // The "INS" line the choice is logged with.
    std::string log_line;
};

// The decision: a scripted start opens what its prefixes ask for, over its path (scenery update before scenery
// change before the simulator's update); an unscripted one opens, with the product DVD, the full install when no
// installation is known, otherwise the scenery wizard's upgrade of the one installation that needs it, otherwise
// the main menu of an existing installation; without the DVD the same, with the new machine's main menu in
// place of the full install.
ins_wizard_choice ins_choose_start_wizard(const ins_start_facts& facts);

// Builds the chosen wizard: no parent step, the scenery wizard with the shared follow-up hooks
// (ins_scenery_wizard_hooks).
std::unique_ptr<wizard_collection> ins_create_start_wizard(const ins_wizard_choice& choice);
