/*
 * Installs the full product from the disc or from the content network, as a chain of steps put
 * together once in the constructor. The way in and the download source decide whether a welcome
 * and a sign-in step are part of it. The steps share the global ins_install_folder, which the
 * welcome clears, the map step scans and the outcome step hands to an update wizard. They also
 * share the container's error, which decides what the outcome step shows and is cleared when that
 * step is left.
 */
#include "app/Installer-f/wizards/ins_full_install_wizard.h"

#include "app/Installer-f/ins_common/ins_checksum_steps.h"
#include "app/Installer-f/ins_common/ins_disk_space.h"
#include "app/Installer-f/ins_common/ins_eula_step.h"
#include "app/Installer-f/ins_common/ins_identity_login_step.h"
#include "app/Installer-f/ins_common/ins_install_info_step.h"
#include "app/Installer-f/ins_common/ins_pick_install_step.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_run_install_step.h"
#include "app/Installer-f/wizards/ins_scenery_wizard.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/ins_common/ins_ui_get_support.h"
#include "app/Installer-f/wizards/ins_update_wizard.h"
#include "app/Installer-f/ins_common/ins_world_map.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/installer/installer_directory.h"
#include "core/installer/known_installs.h"
#include "core/types/translate.h"

#include <utility>

// ---- The welcome --------------------------------------------------------------------------------------------

dvd_start::dvd_start(wizard_container& container)
    : wizard_func(container, translate_string("Welcome"), "Main Menu - DVD")
{
}

// Starts each visit afresh: the list of known installs is read again for poll(), and a folder
// chosen on an earlier pass is forgotten. A wizard built without this step does not get that
// clearing here.
wizard_func* dvd_start::enter()
{
    read_known_installs(m_known);
    ins_install_folder.clear();
    return this;
}

wizard_func* dvd_start::poll(wizard_display_state& state)
{
    // Follow the drives every frame, so that the text names a disc that arrives.
    ins_follow_disc_changes();

    state.title = translate_string("Corvida 12 Installer/Updater");
    state.back_step = container().previous_step(this);
    state.settings_allowed = 1;
    const installer_directory& dir = get_installer_directory();
    // The directory's own build name is used when an install is known or when a disc with a read
    // header is present. With no known install, a disc root whose header_version is still 0 gives
    // the general text; once the version is set, a later frame shows the name.
    if (!m_known.empty() || (!dir.dvd_root.empty() && dir.header_version != 0))
        state.status_text = fill_placeholders_1(translate_string("Welcome to the Corvida 12 Installer. This installer "
                                                                 "will guide you through the process of installing "
                                                                 "%1:install name%."),
            dir.build_base);
    else
        state.status_text = translate_string("Welcome to the Corvida 12 Installer. This installer will guide you "
                                             "through the process of installing Corvida 12.");
    // The neighbours are asked of the container, not named, because the step that follows depends
    // on the source: the sign-in for the content network, the install information for a disc.
    state.next_step = container().next_step(this);
    return this;
}

// ---- The world map -------------------------------------------------------------------------------------------

dvd_scenery_install::dvd_scenery_install(wizard_container& container)
    : dvd_edit_scenery(container,
          map_texts {
              .short_name = translate_string("Select Scenery"),
              .log_name = "DVD Scenery Selection",
              .status = translate_string(
                  "Click on the world map to select the scenery you would like to install. You can use this "
                  "installer to add or remove scenery later. If you fly into an area with no scenery installed, you "
                  "will see only ocean."),
              .enough_space
              = translate_string("You have enough free disk space to install Corvida 12 with the selected scenery."),
              .short_of_space = translate_string(
                  "You do not have enough free disk space to install Corvida 12 with the selected scenery; change the "
                  "install location to another hard drive or select less scenery."),
          })
{
}

// Needs ins_install_folder to be chosen already, which is why the map comes after the pick step in
// the chain.
wizard_func* dvd_scenery_install::enter()
{
    // Blocks the frame until the chosen folder has been scanned to its end; a new folder is done at once.
    const ins_location_scan scan = ins_scan_install_location(ins_capture_session());
    // An unfinished scan is only logged, with the item it stopped at; the user still gets to the
    // map.
    if (!scan.finished)
        debug_log_printf(3, "INS", "Scanning the install path %s failed at %s: %s\n", ins_install_folder.c_str(),
            scan.item.c_str(), error_to_string(scan.error).c_str());
    // Runs after the scan whether or not it finished, so the totals are brought up to date on each
    // entry.
    ins_update_install_totals(ins_capture_session());
    return this;
}

// ---- The outcome -------------------------------------------------------------------------------------------------

dvd_done_install::dvd_done_install(full_install_wizard& wizard)
    : wizard_func(wizard, translate_string("Finish"), "DVD Installation Complete")
{
}

// Defined here, where the include above makes net_update_wizard a complete type for the
// destruction of m_follow_up.
dvd_done_install::~dvd_done_install() = default;

// Prepares the update wizard that poll() may offer. It is made on entry and not in the
// constructor, because the install folder is settled only by then.
wizard_func* dvd_done_install::enter()
{
    // After a failure nothing is prepared, and poll() offers no follow-up on that path.
    if (container().get_error().failed())
        return this;
    // Destroys the wizard of an earlier visit before the next one is built. The assignment below
    // would do it only after construction, so two would exist for a moment.
    m_follow_up.reset();
    debug_log_printf(1, "DST", "Beginning update of %s", ins_install_folder.c_str());
    m_follow_up = std::make_unique<net_update_wizard>(
        ins_install_folder, container().first_step(), net_update_wizard::update_simulator);
    return this;
}

void dvd_done_install::leave()
{
    // Back leads to the first step, so this same wizard can be run a second time; neither the
    // error nor the result of this pass may reach it.
    container().set_error(err_no_error, std::string());
    container().set_result(0);
}

std::unique_ptr<gui_widget_controller> dvd_done_install::build_screen_body()
{
    // Null on success, where the text and the choices are enough; the test matches the one in
    // poll().
    if (!container().get_error().failed())
        return nullptr;
    return std::make_unique<ins_ui_get_support>();
}

wizard_func* dvd_done_install::poll(wizard_display_state& state)
{
    // Back starts the wizard over instead of returning to the install that has just ended. That is
    // the welcome when there is one, otherwise the sign-in or the install information.
    state.back_step = container().first_step();
    state.next_step = wizard_step_quit;
    state.title = translate_string("Finished Installing Corvida");

    const err_code_t error = container().get_error();
    if (!error.failed()) {
        // The cast holds because the constructor accepts only a full_install_wizard as container;
        // keep it that way if this step is reused.
        state.status_text = translate_string("Installation was successful.")
            + ins_kept_files_note(static_cast<full_install_wizard&>(container()).run_install()->run());
        // The follow-up is built after a successful install from either source but offered only
        // for a disc. The test reads source_mode itself, so a download_source hook has no
        // influence on it. The pointer is checked because its first step is taken below.
        if (get_installer_directory().source_mode == install_method_dvd && m_follow_up) {
            state.choice_labels.push_back(translate_string("Check for Updates"));
            state.choice_steps.push_back(m_follow_up->first_step());
        }
        // Labels and steps pair up by position. After a disc install this choice is usually at
        // index 1, behind the update; otherwise it is at index 0.
        state.choice_labels.push_back(translate_string("Run Corvida Now"));
        state.choice_steps.push_back(wizard_step_run_sim);
        return this;
    }

    // The opening sentence and the technical text are common to all failures; only the advice
    // between them changes with the kind of error.
    state.status_text = translate_string("There was a problem installing Corvida 12.") + " "
        + (error.is_transient_network_error()
                ? translate_string("Please check your internet connection and try again, or contact Orrinth tech "
                                   "support for help.")
                : translate_string("Please try the installer again later or contact Orrinth tech support for help."))
        + "\n\n"
        + fill_placeholders_1(
            translate_string("(The technical problem was: %1:cryptic error message%.)"), container().get_error_text());
    return this;
}

// ---- The wizard ------------------------------------------------------------------------------------------------

full_install_wizard::full_install_wizard(wizard_func* parent_step, int32_t from_menu, full_install_wizard_hooks hooks)
    : wizard_collection(parent_step)
    , m_hooks(std::move(hooks))
{
    // Only a from_menu of 0 gets the welcome. With 0 and a disc the chain is welcome, install
    // information, pick, licence, scenery, install, outcome; with 1 and the content network the
    // sign-in takes the first place instead of the welcome.
    if (from_menu == 0)
        m_start = add_step(std::make_unique<dvd_start>(*this));

    // Without a disc's manifest the files come from the content network, which needs the account.
    if (download_source() == install_method_content_network)
        m_sign_in = add_step(std::make_unique<any_identity_login>(*this, identity_login_new_install));

    // A new install never takes a beta build.
    m_install_info = add_step(std::make_unique<any_get_install_info_net>(*this, true,
        ins_install_info_texts {
            translate_string("Authorizing Digital Download"),
            translate_string("Contacting the authorization server to get information about your product."),
            translate_string("Downloading patch info from %1:server name%."),
            translate_string("Downloading product information... %1:progress%% done checking."),
        },
        [this] { return download_source(); }));

    // The space is checked on the map, once the scenery is chosen.
    m_pick = add_step(std::make_unique<any_pick_install>(*this, ins_pick_install_kind::full,
        ins_pick_install_texts {
            "Corvida 12",
            translate_string("Please pick a name for your Corvida 12 installation."),
            translate_string("Pick a folder to install Corvida 12 into."),
            translate_string("You have enough free disk space to install Corvida 12 at this location."),
            translate_string("You do not have enough free disk space to install Corvida 12 at this location.  You "
                             "can install to a different location, or save disk space by installing only some of "
                             "the global scenery."),
        }));

    m_eula = add_step(std::make_unique<see_eula>(*this));
    // Must follow the pick step, since entering it scans the folder chosen there.
    m_scenery = add_step(std::make_unique<dvd_scenery_install>(*this));

    // Comes after the map so that the scenery is settled before the install starts.
    m_run = add_step(std::make_unique<any_run_install>(*this, true,
        ins_new_install_run_texts(
            translate_string("Are you sure you want to cancel the installation?  This will delete the partially "
                             "installed copy of Corvida 12."),
            translate_string("the installation and delete partial installation."),
            translate_string("the installation process."), translate_string("Installing Corvida"),
            translate_string("Installing Scenery: Please Change DVDs")),
        0));

    // Stays last: on success it asks the wizard for the install step's run to write its note.
    m_done = add_step(std::make_unique<dvd_done_install>(*this));
}

full_install_wizard::~full_install_wizard() = default;

// Asked in the constructor, to decide on the sign-in step, and again later by the install
// information step. The chain is not rebuilt in between, so the answer should stay the same for
// the wizard's life: a change from disc to content network would leave it without a sign-in.
install_method_type full_install_wizard::download_source() const
{
    // A hook, when set, decides alone and its answer is passed on unchanged.
    if (m_hooks.download_source)
        return m_hooks.download_source();
    // Whatever is not the disc counts as the content network, so a source_mode of
    // install_method_demo would also give install_method_content_network.
    return get_installer_directory().source_mode == install_method_dvd ? install_method_dvd
                                                                       : install_method_content_network;
}
