/*
 * Changes which scenery an installation holds, as a chain of steps that the wizard's constructor
 * puts together: settle on the folder, sign in if needed, get the manifest, scan the folder,
 * choose on the map, install, report. The steps pass little to each other directly. The folder
 * travels in ins_install_folder, the amounts in ins_install_totals and a failure in the
 * container's error. The first step must therefore set the folder before the scan and the map use
 * it, and the last step clears the error when it is left.
 */
#include "app/Installer-f/wizards/ins_scenery_wizard.h"

#include "app/Installer-f/ins_common/ins_checksum_steps.h"
#include "app/Installer-f/ins_common/ins_dialogs.h"
#include "app/Installer-f/ins_common/ins_disk_space.h"
#include "app/Installer-f/ins_common/ins_identity_login_step.h"
#include "app/Installer-f/ins_common/ins_install_info_step.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/ins_common/ins_ui_get_support.h"
#include "app/Installer-f/ins_common/ins_ui_pick_dest.h"
#include "app/Installer-f/ins_common/ins_world_map.h"
#include "core/debug/debug_log.h"
#include "core/installer/ins_totals.h"
#include "core/installer/installer_directory.h"
#include "core/installer/known_installs.h"
#include "core/installer/server_list.h"
#include "core/types/translate.h"

#include <utility>

// ---- The welcome --------------------------------------------------------------------------------------------

add_remove_scenery_standalone_start::add_remove_scenery_standalone_start(
    add_remove_scenery_wizard& wizard, int32_t upgrade)
    : wizard_func(wizard, translate_string("Welcome"), "Main Menu - Add or Remove Scenery")
    , m_wizard(wizard)
    , m_upgrade(upgrade)
{
}

wizard_func* add_remove_scenery_standalone_start::poll(wizard_display_state& state)
{
    // A wizard built with a fixed path has no pick step, so the destination is set here. Doing it
    // on each poll puts the folder back if something else changed the global while the welcome
    // shows.
    if (!m_wizard.path().empty()) {
        ins_install_folder = m_wizard.path();
        debug_log_printf(1, "DST", "Adding/removing scenery for %s", m_wizard.path().c_str());
    }
    state.title = translate_string("Corvida 12 Installer");
    state.settings_allowed = 1;
    state.status_text = translate_string("Welcome to the Corvida 12 Installer/Updater.") + " "
        + (m_upgrade != 0 ? translate_string("This installer will guide you through the process of upgrading your "
                                             "Corvida 12 demo to a full installation of Corvida.")
                          : translate_string("This installer will guide you through the process of adding and "
                                             "removing scenery."));
    state.back_step = container().previous_step(this);
    state.next_step = container().next_step(this);
    return this;
}

// ---- The choice of the installation ----------------------------------------------------------------------------

dvd_pick_scenery::dvd_pick_scenery(wizard_container& container)
    : wizard_func(container, translate_string("Select an Corvida Installation"),
        "Select an Installation to Add or Remove Scenery")
{
}

wizard_func* dvd_pick_scenery::enter()
{
    // The server list is global, so emptying it here keeps entries from an earlier pass out of
    // this one.
    get_server_list() = {};
    // The list has to be read before the next call, which judges the current folder against it.
    read_known_installs(m_known);
    ins_forget_unknown_install_folder(m_known);
    return this;
}

wizard_func* dvd_pick_scenery::poll(wizard_display_state& state)
{
    state.title = translate_string("Select an Corvida Installation to Add or Remove Scenery");
    state.back_step = container().previous_step(this);
    state.next_step = container().next_step(this);
    // A single known installation is chosen for the user, but unlike in pick_run_sim the step
    // still waits for Continue. The comparison limits the assignment and the log line to the poll
    // that changes the folder. With none or several known, the folder stays as it is.
    if (m_known.size() == 1 && ins_install_folder != m_known.front()) {
        ins_install_folder = m_known.front();
        debug_log_printf(1, "DST", "Defaulting to adding/removing scenery for %s", ins_install_folder.c_str());
    }
    // Tested after the default above, so a single installation enables Continue in the same poll.
    // With several, Continue stays disabled until a folder has been picked.
    if (ins_install_folder.empty())
        state.next_step = wizard_step_none;
    return this;
}

std::unique_ptr<gui_widget_controller> dvd_pick_scenery::build_screen_body()
{
    // The screen gets the address of the global that poll tests, so both work on the same folder
    // and no result has to be copied back.
    return std::make_unique<ins_ui_pick_dest>(
        translate_string("The installer found the following copy of Corvida 12 to add scenery to."),
        translate_string("Please select the copy of Corvida you would like to add scenery to."), &ins_install_folder);
}

// ---- The world map -------------------------------------------------------------------------------------------

dvd_edit_scenery::dvd_edit_scenery(wizard_container& container)
    : dvd_edit_scenery(container,
          map_texts {
              .short_name = translate_string("Select New Scenery"),
              .log_name = "Select Scenery to Add or Remove",
              .status = translate_string(
                  "Click on the world map to select the scenery you would like to install. Scenery that you deselect "
                  "will be removed; scenery that you select will be installed. If you fly into an area with no "
                  "scenery installed, you will see only ocean."),
              .enough_space = translate_string("You have enough free disk space to install this scenery."),
              .short_of_space = translate_string("You do not have enough free disk space to install this scenery."),
          })
{
}

// The base class is initialised first and reads short_name and log_name; only then are the texts
// moved into m_texts. Derived maps use this constructor to show their own wording with the same
// behaviour.
dvd_edit_scenery::dvd_edit_scenery(wizard_container& container, map_texts texts)
    : wizard_func(container, texts.short_name, texts.log_name)
    , m_texts(std::move(texts))
{
}

// Runs on each entry, also on a return from a later step, so that the map does not start from
// totals worked out on an earlier visit.
wizard_func* dvd_edit_scenery::enter()
{
    ins_refresh_disk_space_totals();
    return this;
}

wizard_func* dvd_edit_scenery::poll(wizard_display_state& state)
{
    state.status_text = m_texts.status;
    state.title = translate_string("Select Scenery");
    state.back_step = container().previous_step(this);
    state.next_step = container().next_step(this);
    // The same test as the disk-space panel under the map, so that the panel's verdict and Continue agree.
    if (!ins_has_enough_disk_space(ins_install_folder))
        state.next_step = wizard_step_none;
    return this;
}

std::unique_ptr<gui_widget_controller> dvd_edit_scenery::build_screen_body()
{
    return std::make_unique<ins_ui_scenery_picker>(m_texts.enough_space, m_texts.short_of_space);
}

// Only a move forward may raise the question; going back or leaving for another reason is allowed
// at once. A result of 1 lets the move happen, 0 keeps the map open.
int32_t dvd_edit_scenery::can_leave(wizard_leave_reason reason)
{
    return reason == wizard_leave_forward ? confirm_large_scenery_install() : 1;
}

// Returns 1 to go on and 0 when the user would rather change the selection. Installs from another
// source than the content network are never questioned, because the limit concerns the download.
int32_t confirm_large_scenery_install()
{
    // The limit is 30 * 1024 * 1024 = 31457280 KB, that is 30 GB. The test below lets smaller
    // downloads pass, so exactly 31457280 KB already asks and 31457279 KB does not.
    constexpr double large_download_kb = 30.0 * 1024 * 1024;
    if (get_installer_directory().source_mode != install_method_content_network
        || large_download_kb > ins_install_totals.download_kb)
        return 1;
    // A rate of zero or less gives a duration of 0 instead of a division by zero. For example,
    // 31457280 KB at a rate of 5000000 gives about 6291 seconds, roughly an hour and three
    // quarters.
    const float seconds = ins_manifest_download_rate > 0
        ? static_cast<float>(ins_install_totals.download_kb * 1000.0 / ins_manifest_download_rate)
        : 0.0f;
    // The time is derived from the download size but the disk space from the installed size, which
    // are separate totals.
    const std::string message = translate_string("You have selected a very large amount of scenery to install.")
        + "\n\n"
        + fill_placeholders_2(translate_string("This will take approximately %1:time% to complete, and it will "
                                               "consume %2:disk space% on your hard drive."),
            format_duration(seconds), format_size(ins_install_totals.install_kb));
    // True stands for the first button, "Change Scenery", so the answer is turned round for the
    // caller: true becomes 0 and keeps the user on the map.
    const bool change = ins_show_abort_alert(translate_string("LONG INSTALLATION TIME EXPECTED"), message,
        translate_string("Change Scenery"), translate_string("To select less scenery for a faster installation."),
        translate_string("Continue Install"),
        translate_string("To keep your current scenery selection (and corresponding long installation time)."));
    return change ? 0 : 1;
}

// ---- The outcome -------------------------------------------------------------------------------------------------

dvd_done_scenery::dvd_done_scenery(add_remove_scenery_wizard& wizard, int32_t upgrade)
    : wizard_func(wizard, upgrade != 0 ? translate_string("Upgrade Demo") : translate_string("Finish"),
        upgrade != 0 ? "Scenery Installation Complete - Upgrade Your Demo" : "Scenery Installation Complete")
    , m_wizard(wizard)
    , m_upgrade(upgrade)
{
}

dvd_done_scenery::~dvd_done_scenery() = default;

wizard_func* dvd_done_scenery::enter()
{
    // After a failure no follow-up is built. One from an earlier success may still be held, which
    // does no harm because poll offers it only when there is no error.
    if (container().get_error().failed())
        return this;
    // The old follow-up is dropped even if the hook is empty, so the button cannot lead to an
    // update made for an earlier run. The new one gets this wizard's own parent step, so Back from
    // the update skips this outcome screen.
    m_follow_up.reset();
    if (m_wizard.hooks().make_update_wizard)
        m_follow_up = m_wizard.hooks().make_update_wizard(container().parent_step());
    // Returning another step from enter redirects the user: after a demo upgrade the update starts
    // at once, without this screen. If the upgrade failed or no hook was given, the step stays
    // current and reports the outcome itself.
    if (m_upgrade != 0 && m_follow_up)
        return m_follow_up->first_step();
    return this;
}

// enter, poll and build_screen_body all judge success by the container's error. Clearing it here
// keeps an old failure from being taken for the result of the next run.
void dvd_done_scenery::leave() { container().set_error(err_no_error, std::string()); }

std::unique_ptr<gui_widget_controller> dvd_done_scenery::build_screen_body()
{
    if (!container().get_error().failed())
        return nullptr;
    return std::make_unique<ins_ui_get_support>();
}

wizard_func* dvd_done_scenery::poll(wizard_display_state& state)
{
    state.title = translate_string("Finished Adding/Removing Scenery");
    state.next_step = wizard_step_quit;
    // Back leads to the step that opened the wizard and not to the install step, so a finished
    // install is not entered again.
    state.back_step = container().parent_step();

    const err_code_t error = container().get_error();
    // The two flags choose the wording on both the success and the failure path. With 4 regions
    // counted for install and 2 for removal, for instance, the second branch speaks of both; with
    // neither, the last branch falls back on "updated".
    const bool added = ins_install_totals.install_count > 0;
    const bool removed = ins_install_totals.remove_count > 0;
    if (!error.failed()) {
        if (added && !removed)
            state.status_text = translate_string("New scenery has been installed to match your choices on the map.");
        else if (added)
            state.status_text = translate_string("Scenery has been added/removed to match your choices on the map.");
        else if (removed)
            state.status_text = translate_string("Scenery has been removed to match your choices on the map.");
        else
            state.status_text = translate_string("Your scenery has been updated to match your choices on the map.");
        // The note is appended without a separator, so it has to bring its own spacing.
        state.status_text += ins_kept_files_note(m_wizard.run_step() ? m_wizard.run_step()->run() : nullptr);
        // Without a follow-up, "Run Corvida Now" is the only choice. Each label needs its step
        // pushed at the same position in the other list.
        if (m_follow_up) {
            state.choice_labels.push_back(translate_string("Check for Updates"));
            state.choice_steps.push_back(m_follow_up->first_step());
        }
        state.choice_labels.push_back(translate_string("Run Corvida Now"));
        state.choice_steps.push_back(wizard_step_run_sim);
        return this;
    }

    // From here on the run has failed. No choice buttons are added, so the user can only quit or
    // go back, beside the support screen from build_screen_body.
    if (added && !removed)
        state.status_text = translate_string("There were errors while installing your scenery.");
    else if (added)
        state.status_text = translate_string("There were errors while adding and removing your scenery.");
    else if (removed)
        state.status_text = translate_string("There were errors while removing your scenery.");
    else
        state.status_text = translate_string("There were errors while updating your scenery.");
    state.status_text += " ";
    // Only an error that may pass by itself, such as a dropped connection, earns the advice to
    // check the connection and try again.
    state.status_text += error.is_transient_network_error()
        ? translate_string("Some of your scenery may not be usable. Please check your internet connection and try "
                           "again, or contact Orrinth tech support for help.")
        : translate_string("Some of your scenery may not be usable. Please try the installer again later or contact "
                           "Orrinth tech support for help.");
    state.status_text += "\n\n"
        + fill_placeholders_1(
            translate_string("(The technical problem was: %1:cryptic error message%.)"), container().get_error_text());
    return this;
}

// ---- The wizard ------------------------------------------------------------------------------------------------

add_remove_scenery_wizard::add_remove_scenery_wizard(
    std::string path, int32_t upgrade, wizard_func* parent_step, scenery_wizard_hooks hooks)
    : wizard_collection(parent_step)
    , m_path(std::move(path))
    , m_hooks(std::move(hooks))
{
    // The first step depends on whether the folder is known already: with a path the welcome sets
    // it, without one the user picks it. Either way ins_install_folder is filled before the later
    // steps need it.
    if (!m_path.empty())
        add_step(std::make_unique<add_remove_scenery_standalone_start>(*this, upgrade));
    else
        add_step(std::make_unique<dvd_pick_scenery>(*this));

    // Decided once, while the wizard is built. A disc read later does not remove the sign-in step,
    // although the manifest step below may then use the disc.
    if (download_source() == install_method_content_network)
        m_sign_in = add_step(std::make_unique<any_identity_login>(*this, identity_login_scenery));

    // The source is passed as a callback and not as a value, so the step can ask again and follow
    // a disc that arrives after the wizard was built.
    add_step(std::make_unique<any_get_install_info_net>(*this, true,
        ins_install_info_texts {
            translate_string("Authorizing Digital Download"),
            translate_string("Contacting the authorization server to get information about your product."),
            translate_string("Downloading patch info from %1:server name%."),
            translate_string("Downloading product information... %1:progress%% done checking."),
        },
        [this] { return download_source(); }));

    // Has to follow the manifest step and precede the map, which starts from the scenery found in
    // the folder. The scope leaves the simulator's files out and takes in scenery and optional
    // files.
    add_step(std::make_unique<any_checksum>(*this,
        any_checksum_scope { .sim_files = 0, .scenery_files = 1, .optional_files = 1, .exists_only = 1 },
        any_checksum_texts {
            translate_string("Scanning Corvida for Installed Scenery"),
            translate_string("Scanning %1:install folder% to see what scenery you already have installed.") + "\n\n"
                + translate_string("Note: The installer will only check for the scenery that comes with Corvida.") + " "
                + translate_string("This scan will not show any custom scenery add-ons that you have installed."),
        }));

    m_edit = add_step(std::make_unique<dvd_edit_scenery>(*this));

    const std::string stop_note = translate_string("the scenery install.");
    // The texts are matched to their fields by position and are all strings, so two swapped
    // entries would still compile. stop_note serves four times, for the Stop and Continue buttons
    // of both the stop question and the error question.
    m_run = add_step(std::make_unique<any_run_install>(*this, false,
        ins_run_install_texts {
            translate_string(
                "Are you sure you want to stop scenery installation? You can add or remove more scenery later."),
            translate_string("Stop"),
            stop_note,
            translate_string("Continue"),
            stop_note,
            translate_string("Installing New Scenery"),
            translate_string("Installing Scenery: Please Change DVDs"),
            translate_string("An error occurred during scenery installation:"),
            translate_string("You can continue with the installation and attempt to reinstall the damaged files "
                             "later, or you can stop the installation."),
            translate_string("Stop"),
            stop_note,
            translate_string("Continue"),
            stop_note,
        },
        2));

    // Comes last because it reports on the step before it, through run_step() and the container's
    // error.
    m_done = add_step(std::make_unique<dvd_done_scenery>(*this, upgrade));
}

add_remove_scenery_wizard::~add_remove_scenery_wizard() = default;

// A source given by the creator wins over the checks below. The constructor calls this, so m_hooks
// must be initialised before its body runs.
install_method_type add_remove_scenery_wizard::download_source() const
{
    if (m_hooks.download_source)
        return m_hooks.download_source();
    // A disc's manifest read already: the scenery comes from the disc, without signing in.
    const installer_directory& dir = get_installer_directory();
    // Both conditions are needed: DVD mode with no disc root yet still answers the content
    // network, and so adds the sign-in step when the wizard is built in that state.
    if (dir.source_mode == install_method_dvd && !dir.dvd_root.empty())
        return install_method_dvd;
    return install_method_content_network;
}
