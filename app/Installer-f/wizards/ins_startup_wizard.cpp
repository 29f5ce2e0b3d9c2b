// The first wizard built: kept apart from the decisions (ins_startup.cpp), which need none of the wizards.
#include "app/Installer-f/wizards/ins_full_install_wizard.h"
#include "app/Installer-f/wizards/ins_main_menu_wizard.h"
#include "app/Installer-f/wizards/ins_scenery_wizard.h"
#include "app/Installer-f/wizards/ins_startup.h"
#include "app/Installer-f/wizards/ins_update_wizard.h"

// Only the update and scenery wizards take the chosen path, and only the scenery wizard takes the
// upgrade flag; for the other choices both fields go unread. The caller owns the wizard that comes
// back.
std::unique_ptr<wizard_collection> ins_create_start_wizard(const ins_wizard_choice& choice)
{
    switch (choice.wizard) {
    case ins_start_wizard::update_scenery:
        return std::make_unique<net_update_wizard>(choice.path, nullptr, net_update_wizard::update_scenery);
    case ins_start_wizard::add_remove_scenery:
        return std::make_unique<add_remove_scenery_wizard>(
            choice.path, choice.upgrade, nullptr, ins_scenery_wizard_hooks());
    case ins_start_wizard::update_simulator:
        return std::make_unique<net_update_wizard>(choice.path, nullptr, net_update_wizard::update_simulator);
    case ins_start_wizard::full_install:
        // From its welcome, the DVD's start step.
        return std::make_unique<full_install_wizard>(nullptr, 0);
    case ins_start_wizard::main_menu_existing_install:
        return std::make_unique<main_menu_existing_install_wizard>();
    case ins_start_wizard::main_menu_brand_new:
        break;
    }
    // Reached through the break for main_menu_brand_new and also by a value outside the
    // enumeration, so every call returns a wizard and never null. A new enumerator without its own
    // case would end here too.
    return std::make_unique<main_menu_brand_new_wizard>();
}
