#pragma once
// run_sim_wizard: the main-menu choice that starts the simulator. Its one step, pick_run_sim, makes sure an
// installation is chosen and then answers the run-sim step value, with which the main window starts the
// simulator from ins_install_folder and ends the installer.
//
// With exactly one known installation the step chooses it and answers run-sim at once, without showing
// anything. When that start fails (the program is missing or the shell refuses it) the installer stays open
// and the step stays current: the step notices the failure on its next poll, reports it once in an alert and
// then waits for the user (Continue tries again, Back returns to the menu), instead of starting the program
// again on every frame. With none or several known installations the user picks one on the destination
// screen, and Continue starts it.
//
// Main thread only.

#include "app/Installer-f/ins_common/ins_wizard.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class pick_run_sim final : public wizard_func {
public:
    pick_run_sim(wizard_container& container, int32_t demo);

    wizard_func* poll(wizard_display_state& state) override;
    // The destination screen over ins_install_folder.
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    // Reads the known installations afresh and forgets an earlier failed start.
    wizard_func* enter() override;
    void leave() override;

    // Whether a start this step asked for failed since its last enter.
    bool start_failed() const { return m_start_failed; }
    const std::vector<std::string>& known_installs() const { return m_known; }

private:
    int32_t m_demo;
    std::vector<std::string> m_known;
    bool m_left = false; // leave ran since the last enter or poll
    bool m_start_failed = false; // latched until the next enter
};

class run_sim_wizard final : public wizard_collection {
public:
    // demo: the menu of a demo installation (the screen's text names the demo).
    run_sim_wizard(wizard_func* parent_step, int32_t demo);

    pick_run_sim* pick() const { return m_pick; }

private:
    pick_run_sim* m_pick = nullptr;
};
