/*
 * Builds the two menu screens and the sub-wizards behind their buttons. Each wizard's constructor
 * creates its menu step first and then hands that step to the sub-wizards as their parent. On a
 * poll the menu step asks its wizard for the sub-wizards and lists a label and a first step for
 * each, so that a choice enters the sub-wizard at its beginning. The polls use the sub-wizard
 * pointers unchecked, so none may run before the wizard's constructor has ended.
 */
#include "app/Installer-f/wizards/ins_main_menu_wizard.h"

#include "app/Installer-f/wizards/ins_demo_install_wizard.h"
#include "app/Installer-f/wizards/ins_full_install_wizard.h"
#include "app/Installer-f/wizards/ins_run_sim_wizard.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/wizards/ins_update_wizard.h"
#include "core/installer/ins_state.h"
#include "core/installer/known_installs.h"
#include "core/types/translate.h"

#include <utility>

scenery_wizard_hooks ins_scenery_wizard_hooks()
{
    return { .make_update_wizard = [](wizard_func* parent_step) -> std::unique_ptr<wizard_collection> {
        // The folder is read when the hook runs, after the user has settled on an installation,
        // and not when the hooks are made. The lambda captures nothing, so the hooks can be copied
        // and kept freely.
        return std::make_unique<net_update_wizard>(
            ins_install_folder, parent_step, net_update_wizard::update_simulator);
    } };
}

namespace {

// What both menus show besides their texts: no Back, no Continue, the settings button.
void fill_menu_frame(wizard_display_state& state)
{
    state.back_step = wizard_step_none;
    state.next_step = wizard_step_none;
    state.settings_allowed = 1;
}

// Labels and steps are paired by their position in the two lists, so both must be pushed together.
// Callers pass the untranslated text.
void add_choice(wizard_display_state& state, const char* label, wizard_container& target)
{
    state.choice_labels.push_back(translate_string(label));
    state.choice_steps.push_back(target.first_step());
}

} // namespace

// ---- No installation yet ----------------------------------------------------------------------------------------

main_menu_brand_new::main_menu_brand_new(wizard_container& container, const main_menu_brand_new_wizard& wizard)
    : wizard_func(container, translate_string("Welcome"), "Main Menu - No Existing Installation")
    , m_wizard(&wizard)
{
}

wizard_func* main_menu_brand_new::poll(wizard_display_state& state)
{
    fill_menu_frame(state);
    state.title = translate_string("Corvida 12 Installer");
    state.status_text = translate_string("Welcome to Corvida 12. This installer will guide you through the process of "
                                         "installing Corvida.")
        + "\n\n" + translate_string("What would you like to install?");
    add_choice(state, "Install a Free Demo of Corvida", *m_wizard->demo_install());
    add_choice(state, "Install an Corvida Product Purchase", *m_wizard->full_install());
    return this;
}

main_menu_brand_new_wizard::main_menu_brand_new_wizard()
{
    // Must come before the sub-wizards: they are given m_menu as their parent step, which is still
    // null until this line has run. The step gets the wizard twice, as its container and as the
    // typed object its poll asks for the sub-wizards.
    m_menu = add_step(std::make_unique<main_menu_brand_new>(*this, *this));
    m_full = std::make_unique<full_install_wizard>(m_menu, 1);
    m_demo = std::make_unique<demo_install_wizard>(m_menu);
}

// Defined here because the header only forward-declares the sub-wizards, and unique_ptr needs the
// complete types to delete them.
main_menu_brand_new_wizard::~main_menu_brand_new_wizard() = default;

// ---- An installation exists -------------------------------------------------------------------------------------

main_menu_existing_install::main_menu_existing_install(
    wizard_container& container, const main_menu_existing_install_wizard& wizard)
    : wizard_func(container, translate_string("Welcome"), "Main Menu - Existing Full Installation")
    , m_wizard(&wizard)
{
}

wizard_func* main_menu_existing_install::enter()
{
    // The list only serves known_installs(): poll offers the same five choices however many
    // installations were found.
    read_known_installs(m_known);
    return this;
}

wizard_func* main_menu_existing_install::poll(wizard_display_state& state)
{
    ins_follow_disc_changes();

    fill_menu_frame(state);
    state.title = translate_string("Corvida 12 Installer/Updater");
    state.status_text
        = translate_string("You already have Corvida 12 installed on this computer. What would you like to do?");
    add_choice(state, "Run Corvida Now", *m_wizard->run_sim());
    add_choice(state, "Add or Remove Scenery", *m_wizard->scenery());
    add_choice(state, "Update Corvida", *m_wizard->update_simulator());
    add_choice(state, "Update Scenery Online", *m_wizard->update_scenery());
    add_choice(state, "Install a Second Copy of Corvida", *m_wizard->second_copy());
    return this;
}

main_menu_existing_install_wizard::main_menu_existing_install_wizard()
{
    m_menu = add_step(std::make_unique<main_menu_existing_install>(*this, *this));
    m_update_simulator = std::make_unique<net_update_wizard>("", m_menu, net_update_wizard::update_simulator);
    m_update_scenery = std::make_unique<net_update_wizard>("", m_menu, net_update_wizard::update_scenery);
    m_run_sim = std::make_unique<run_sim_wizard>(m_menu, 0);
    m_scenery = std::make_unique<add_remove_scenery_wizard>("", 0, m_menu, ins_scenery_wizard_hooks());
    m_second_copy = std::make_unique<full_install_wizard>(m_menu, 1);
}

main_menu_existing_install_wizard::~main_menu_existing_install_wizard() = default;
