#include "app/Installer-f/wizards/ins_run_sim_wizard.h"

#include "app/Installer-f/ins_common/ins_ui_pick_dest.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/installer/ins_state.h"
#include "core/installer/known_installs.h"
#include "core/types/translate.h"

pick_run_sim::pick_run_sim(wizard_container& container, int32_t demo)
    : wizard_func(container, translate_string("Run Corvida"), "Run Corvida")
    , m_demo(demo)
{
}

wizard_func* pick_run_sim::enter()
{
    read_known_installs(m_known);
    ins_forget_unknown_install_folder(m_known);
    m_left = false;
    m_start_failed = false;
    return this;
}

void pick_run_sim::leave() { m_left = true; }

wizard_func* pick_run_sim::poll(wizard_display_state& state)
{
    state.title = translate_string("Run Corvida");
    state.back_step = container().previous_step(this);
    state.next_step = container().next_step(this);

    // Polled after its leave without an enter in between: the step was left only to start the simulator (any
    // other move makes another step current), and the installer is still here, so the start failed. Said once
    // per attempt; after it only the user's Continue tries again.
    if (m_left) {
        m_left = false;
        m_start_failed = true;
        const std::string program = ins_install_folder + ins_sim_executable;
        debug_log_printf(2, "INS", "Could not start the simulator at %s", program.c_str());
        VEZARI_alert(translate_string("The installer could not start Corvida."),
            translate_string("Make sure the installation is complete, or run the installer again to repair it."),
            program, std::string(), alert_notice, __FILE__, __LINE__);
    }
    if (m_known.size() == 1 && !m_start_failed) {
        if (ins_install_folder != m_known.front())
            ins_install_folder = m_known.front();
        return wizard_step_run_sim;
    }
    state.next_step = ins_install_folder.empty() ? wizard_step_none : wizard_step_run_sim;
    return this;
}

std::unique_ptr<gui_widget_controller> pick_run_sim::build_screen_body()
{
    const std::string text = m_demo != 0
        ? translate_string("Please pick which copy of the Corvida 12 demo you would like to run.")
        : translate_string("Please pick which copy of Corvida 12 you would like to run.");
    return std::make_unique<ins_ui_pick_dest>(text, text, &ins_install_folder);
}

run_sim_wizard::run_sim_wizard(wizard_func* parent_step, int32_t demo)
    : wizard_collection(parent_step)
{
    m_pick = add_step(std::make_unique<pick_run_sim>(*this, demo));
}
