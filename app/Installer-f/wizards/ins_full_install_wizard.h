#pragma once
// full_install_wizard: installs a new, complete copy of the simulator, from the product DVD when its manifest has
// been read, otherwise from the content network for the signed-in account. Its steps, in order:
//
//   dvd_start                  the welcome, only when the wizard is not started from a menu
//   any_identity_login         the account sign-in, only when no DVD manifest was at hand when the wizard was built
//   any_get_install_info_net   the manifest of the final build (passes on by itself for a DVD already read)
//   any_pick_install           the installation's name and folder
//   see_eula                   the licence agreement
//   dvd_scenery_install        the world map: which scenery regions to install
//   any_run_install            the install; a stopped install takes the new folder away again
//   dvd_done_install           the outcome; after a success "Check for Updates" (DVD installs) and "Run Corvida Now"
//
// The wizard owns its steps. Main thread only, like every wizard.

#include "app/Installer-f/wizards/ins_scenery_wizard.h"
#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/installer/ins_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class any_get_install_info_net;
class any_pick_install;
class any_run_install;
class full_install_wizard;
class net_update_wizard;
class see_eula;

// What the creator may hand in.
struct full_install_wizard_hooks {
    // Where the manifest and the files come from, asked when the wizard is built (to decide on the sign-in step)
    // and on every poll of the install-information step. Empty: the DVD while a disc's manifest is read, else the
    // content network.
    std::function<install_method_type()> download_source {};
};

// The welcome. Each poll looks for the product DVD while none has been read, so that the text follows a disc
// that arrives; entering it forgets the destination, which the pick step then chooses afresh.
class dvd_start final : public wizard_func {
public:
    explicit dvd_start(wizard_container& container);

    wizard_func* poll(wizard_display_state& state) override;
    // Reads the known installations afresh and empties ins_install_folder.
    wizard_func* enter() override;

    const std::vector<std::string>& known_installs() const { return m_known; }

private:
    std::vector<std::string> m_known;
};

// The world map of the new installation. Entering it scans the chosen folder to its end and recomputes the
// totals, keeping the regions selected as they are: the choice step selected the preset regions for the new
// folder, and a return to the map keeps what the user selected on it. (The scenery wizard's map, whose enter
// this replaces, selects what the installation holds.) Continue stays disabled while the volume lacks room, and
// a very large download asks first.
class dvd_scenery_install final : public dvd_edit_scenery {
public:
    explicit dvd_scenery_install(wizard_container& container);
    wizard_func* enter() override;
};

// The outcome. Each entry after a success builds a new follow-up update wizard of the installation (the old one
// is deleted); leaving clears the wizard's error and result.
class dvd_done_install final : public wizard_func {
public:
    explicit dvd_done_install(full_install_wizard& wizard);
    ~dvd_done_install() override;

    wizard_func* poll(wizard_display_state& state) override;
    // The support screen when the wizard holds an error, else none.
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    wizard_func* enter() override;
    void leave() override;

    net_update_wizard* follow_up() const { return m_follow_up.get(); }

private:
    std::unique_ptr<net_update_wizard> m_follow_up;
};

class full_install_wizard final : public wizard_collection {
public:
    // parent_step: the menu step that made the wizard, none at start-up. from_menu: 0 begins with the welcome
    // step, 1 without it.
    full_install_wizard(wizard_func* parent_step, int32_t from_menu, full_install_wizard_hooks hooks = {});
    ~full_install_wizard() override;

    install_method_type download_source() const;

    // The steps, for the console and the tests (none where the wizard has no such step).
    dvd_start* start() const { return m_start; }
    wizard_func* sign_in() const { return m_sign_in; }
    any_get_install_info_net* install_info() const { return m_install_info; }
    any_pick_install* pick() const { return m_pick; }
    see_eula* eula() const { return m_eula; }
    dvd_scenery_install* scenery() const { return m_scenery; }
    any_run_install* run_install() const { return m_run; }
    dvd_done_install* done() const { return m_done; }

private:
    full_install_wizard_hooks m_hooks;
    dvd_start* m_start = nullptr; // all owned by the list
    wizard_func* m_sign_in = nullptr;
    any_get_install_info_net* m_install_info = nullptr;
    any_pick_install* m_pick = nullptr;
    see_eula* m_eula = nullptr;
    dvd_scenery_install* m_scenery = nullptr;
    any_run_install* m_run = nullptr;
    dvd_done_install* m_done = nullptr;
};
