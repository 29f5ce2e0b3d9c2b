/*
 * Installs the demo through a fixed chain of steps and reports the outcome at its end. The
 * constructor builds the whole chain at once; the order of the add_step calls is the order in
 * which the user meets the steps. The steps share the container's error: the last step reads it to
 * choose between the success text and the failure text with the support screen, and clears it on
 * leaving. That last step also holds a pointer to the install step, so the install step has to be
 * added first.
 */
#include "app/Installer-f/wizards/ins_demo_install_wizard.h"

#include "app/Installer-f/ins_common/ins_eula_step.h"
#include "app/Installer-f/ins_common/ins_install_info_step.h"
#include "app/Installer-f/ins_common/ins_pick_install_step.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_run_install_step.h"
#include "app/Installer-f/ins_common/ins_ui_get_support.h"
#include "core/files/paths.h"
#include "core/installer/ins_state.h"
#include "core/types/translate.h"

#include <string>

// ---- The outcome -------------------------------------------------------------------------------------------------

demo_done::demo_done(wizard_container& container, const any_run_install* run_step)
    : wizard_func(container, translate_string("Finish"), "Finished Demo Installation")
    , m_run_step(run_step)
{
}

// The error is the only thing that tells success from failure here, so one left behind would make
// a later visit show the old failure.
void demo_done::leave() { container().set_error(err_no_error, std::string()); }

std::unique_ptr<gui_widget_controller> demo_done::build_screen_body()
{
    // Same test as in poll(), so the support screen and the failure text appear together. On
    // success there is no body, only the text and the choice.
    if (!container().get_error().failed())
        return nullptr;
    return std::make_unique<ins_ui_get_support>();
}

wizard_func* demo_done::poll(wizard_display_state& state)
{
    // Set before the error is looked at, so these hold for success and failure alike.
    state.back_step = wizard_step_none;
    state.next_step = wizard_step_quit;
    state.title = translate_string("Finished Web Demo Install");

    const err_code_t error = container().get_error();
    if (!error.failed()) {
        // Works on a copy, because path_to_native rewrites its argument in place and
        // ins_install_folder has to keep its form for other users.
        std::string folder = ins_install_folder;
        path_to_native(folder);
        state.status_text = fill_placeholders_1(
            translate_string("The Corvida 12 Demo has finished installing at: %1:file path%."), folder);
        // Without a run step the note is asked for with a null run. It is appended directly, with
        // no separator added here.
        state.status_text += ins_kept_files_note(m_run_step ? m_run_step->run() : nullptr);
        // choice_labels and choice_steps are parallel lists: each label needs its step pushed at
        // the same position.
        state.choice_labels.push_back(translate_string("Fly Corvida 12 Now"));
        state.choice_steps.push_back(wizard_step_run_sim);
        return this;
    }

    // Only the advice depends on the kind of error: a transient network error sends the user to
    // the connection, any other to a later try. The technical text follows in both cases.
    state.status_text = (error.is_transient_network_error()
                                ? translate_string("There was a problem installing the Corvida 12 Demo. Please check "
                                                   "your internet connection and try again, or contact Orrinth tech "
                                                   "support for help.")
                                : translate_string("There was a problem installing the Corvida 12 Demo. Please try the "
                                                   "demo installer again later or contact Orrinth tech support for "
                                                   "help."))
        + "\n\n"
        + fill_placeholders_1(
            translate_string("(The technical problem was: %1:cryptic error message%.)"), container().get_error_text());
    return this;
}

// ---- The wizard ------------------------------------------------------------------------------------------------

demo_install_wizard::demo_install_wizard(wizard_func* parent_step)
    : wizard_collection(parent_step)
{
    m_eula = add_step(std::make_unique<see_eula>(*this));

    m_install_info = add_step(std::make_unique<any_get_install_info_net>(*this, true,
        ins_install_info_texts {
            translate_string("Check Servers"),
            translate_string("Contacting the Orrinth web site to find a demo server."),
            translate_string("Downloading demo information from %1:server name%."),
            translate_string("Checking the net for the latest version of Corvida 12 right now, and I am "
                             "%1:progress%% done checking."),
        },
        [] { return install_method_demo; }));

    m_pick = add_step(std::make_unique<any_pick_install>(*this, ins_pick_install_kind::demo,
        ins_pick_install_texts {
            "Corvida 12",
            translate_string("Please pick a name for your Corvida 12 Demo installation. "),
            translate_string("Pick a folder to install the Corvida 12 Demo into."),
            translate_string("You have enough free disk space to install the Corvida 12 Demo at this location."),
            translate_string("You do not have enough free disk space to install the Corvida 12 Demo at this "
                             "location. You can change the install location to a drive with more free disk space."),
        }));

    m_run = add_step(std::make_unique<any_run_install>(*this, true,
        ins_new_install_run_texts(
            translate_string("Are you sure you want to cancel the installation? This will delete the partially "
                             "installed copy of the Corvida 12 Demo."),
            translate_string("the demo installation and delete partial installation."),
            translate_string("the demo installation process."), translate_string("Installing Corvida 12 Demo"),
            std::string()),
        0));

    // Has to stay below the install step: m_run is passed by value, so an earlier call would hand
    // over the null it starts with.
    m_done = add_step(std::make_unique<demo_done>(*this, m_run));
}

// Deletes none of the step pointers, since the list owns the steps.
demo_install_wizard::~demo_install_wizard() = default;
