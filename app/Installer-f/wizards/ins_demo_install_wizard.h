#pragma once
// demo_install_wizard: installs the free demo of the simulator from the mirror servers, without an account. Its
// steps, in order:
//
//   see_eula                   the licence agreement
//   any_get_install_info_net   the server list and the demo's manifest
//   any_pick_install           the installation's name and folder; Continue waits for room on the volume
//   any_run_install            the install; a stopped install takes the new folder away again
//   demo_done                  the outcome: "Fly Corvida 12 Now", or the failure with the support button
//
// The wizard owns its steps. Main thread only, like every wizard.

#include "app/Installer-f/ins_common/ins_wizard.h"

#include <memory>

class any_get_install_info_net;
class any_pick_install;
class any_run_install;
class see_eula;

// The outcome. Back is disabled; leaving clears the wizard's error.
class demo_done final : public wizard_func {
public:
    // run_step: the install whose outcome the step shows (not owned; the wizard owns both).
    demo_done(wizard_container& container, const any_run_install* run_step);

    wizard_func* poll(wizard_display_state& state) override;
    // The support screen when the wizard holds an error, else none.
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    void leave() override;

private:
    const any_run_install* m_run_step; // not owned
};

class demo_install_wizard final : public wizard_collection {
public:
    // parent_step: the menu step that made the wizard (Back from the first step returns there).
    explicit demo_install_wizard(wizard_func* parent_step);
    ~demo_install_wizard() override;

    see_eula* eula() const { return m_eula; }
    any_get_install_info_net* install_info() const { return m_install_info; }
    any_pick_install* pick() const { return m_pick; }
    any_run_install* run_install() const { return m_run; }
    demo_done* done() const { return m_done; }

private:
    see_eula* m_eula = nullptr; // all owned by the list
    any_get_install_info_net* m_install_info = nullptr;
    any_pick_install* m_pick = nullptr;
    any_run_install* m_run = nullptr;
    demo_done* m_done = nullptr;
};
