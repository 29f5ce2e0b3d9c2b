#pragma once
// The two main menus the start-up opens when it does not go straight into an install: one for a machine without
// an installation, one for a machine with one. Each is a wizard of a single step whose screen is the main window's
// title, message and choice buttons; each choice leads into a sub-wizard built together with the menu, whose
// parent step is the menu step, so that Back from the sub-wizard's first step returns to the menu.
//
//   main_menu_brand_new_wizard         "Install a Free Demo" (demo_install_wizard), "Install a Product Purchase"
//                                      (full_install_wizard from the menu)
//   main_menu_existing_install_wizard  run, add or remove scenery, update, update scenery online, second copy
//
// The menus and their sub-wizards live until the process ends: choosing a sub-wizard again resumes it. Main
// thread only, like every wizard.

#include "app/Installer-f/wizards/ins_scenery_wizard.h"
#include "app/Installer-f/ins_common/ins_wizard.h"

#include <memory>
#include <string>
#include <vector>

class add_remove_scenery_wizard;
class demo_install_wizard;
class full_install_wizard;
class main_menu_brand_new_wizard;
class main_menu_existing_install_wizard;
class net_update_wizard;
class run_sim_wizard;

// The hooks every scenery wizard of the program gets: after a successful scenery change, the follow-up is an
// update of the simulator in ins_install_folder whose Back leads to the given parent step.
scenery_wizard_hooks ins_scenery_wizard_hooks();

// The menu of a machine without an installation. Back and Continue are disabled; the settings button shows.
class main_menu_brand_new final : public wizard_func {
public:
    main_menu_brand_new(wizard_container& container, const main_menu_brand_new_wizard& wizard);

    wizard_func* poll(wizard_display_state& state) override;

private:
    const main_menu_brand_new_wizard* m_wizard; // not owned: the wizard owns the step
};

// The menu of a machine with an installation. Entering it reads the known installations afresh; each poll follows
// disc changes (ins_follow_disc_changes), so that a DVD inserted while the menu shows is read.
class main_menu_existing_install final : public wizard_func {
public:
    main_menu_existing_install(wizard_container& container, const main_menu_existing_install_wizard& wizard);

    wizard_func* poll(wizard_display_state& state) override;
    wizard_func* enter() override;

    const std::vector<std::string>& known_installs() const { return m_known; }

private:
    const main_menu_existing_install_wizard* m_wizard; // not owned: the wizard owns the step
    std::vector<std::string> m_known;
};

class main_menu_brand_new_wizard final : public wizard_collection {
public:
    main_menu_brand_new_wizard();
    ~main_menu_brand_new_wizard() override;

    main_menu_brand_new* menu() const { return m_menu; }
    full_install_wizard* full_install() const { return m_full.get(); }
    demo_install_wizard* demo_install() const { return m_demo.get(); }

private:
    main_menu_brand_new* m_menu = nullptr; // owned by the list
    // Destroyed before the menu step that they name as their parent (members go before the base's steps).
    std::unique_ptr<full_install_wizard> m_full;
    std::unique_ptr<demo_install_wizard> m_demo;
};

class main_menu_existing_install_wizard final : public wizard_collection {
public:
    main_menu_existing_install_wizard();
    ~main_menu_existing_install_wizard() override;

    main_menu_existing_install* menu() const { return m_menu; }
    net_update_wizard* update_simulator() const { return m_update_simulator.get(); }
    net_update_wizard* update_scenery() const { return m_update_scenery.get(); }
    run_sim_wizard* run_sim() const { return m_run_sim.get(); }
    add_remove_scenery_wizard* scenery() const { return m_scenery.get(); }
    full_install_wizard* second_copy() const { return m_second_copy.get(); }

private:
    main_menu_existing_install* m_menu = nullptr; // owned by the list
    // Created in this order; destroyed before the menu step, like those of the other menu.
    std::unique_ptr<net_update_wizard> m_update_simulator;
    std::unique_ptr<net_update_wizard> m_update_scenery;
    std::unique_ptr<run_sim_wizard> m_run_sim;
    std::unique_ptr<add_remove_scenery_wizard> m_scenery;
    std::unique_ptr<full_install_wizard> m_second_copy;
};
