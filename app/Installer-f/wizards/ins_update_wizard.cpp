/*
 * Builds the web update as a chain of steps and implements its welcome, its choice of
 * installation, its outcome and the welcome screen's body. The steps share the global
 * ins_install_folder: the welcome sets or clears it on each poll, the pick step lets the user
 * change it, and the outcome reports on it. The wizard's type decides whether a sign-in is added,
 * where the files come from and which files are checked. A failure travels as the container's
 * error, which the outcome step shows and then clears when it is left.
 */
#include "app/Installer-f/wizards/ins_update_wizard.h"

#include "app/Installer-f/ins_common/ins_checksum_steps.h"
#include "app/Installer-f/ins_common/ins_identity_login_step.h"
#include "app/Installer-f/ins_common/ins_install_info_step.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_run_install_step.h"
#include "app/Installer-f/ins_common/ins_ui_get_support.h"
#include "app/Installer-f/ins_common/ins_ui_pick_dest.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/debug/debug_log.h"
#include "core/files/paths.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/ins_totals.h"
#include "core/installer/known_installs.h"
#include "core/types/translate.h"
#include "platform/shell_open.h"

#include <algorithm>

namespace {

constexpr int32_t k_warning_style = 10;

// The strings are matched to the members of ins_install_info_texts by position, so their order
// must follow that type. They are translated when the wizard is built, not when they are shown.
ins_install_info_texts update_info_texts()
{
    return {
        translate_string("Search for Updates"),
        translate_string("Contacting the Orrinth web site to find an update server."),
        translate_string("Downloading patch info from %1:server name%."),
        translate_string("Checking the internet for the latest version of Corvida 12. %1:progress%% done checking."),
    };
}

// Thirteen strings matched by position. The empty seventh one holds its place: dropping it would
// move the error heading and all the texts after it up by one member.
ins_run_install_texts update_run_texts()
{
    return {
        translate_string("Are you sure you want to stop the update? Corvida 12 will not be usable until the update "
                         "is finished. You can resume the update later."),
        translate_string("Stop"),
        translate_string("the update."),
        translate_string("Continue"),
        translate_string("the update process."),
        translate_string("Updating"),
        std::string(),
        translate_string("An error occurred during update:"),
        translate_string("You can continue with the update and attempt to repair the damaged files later, or you can "
                         "stop the update and try again later."),
        translate_string("Cancel"),
        translate_string("the update."),
        translate_string("Continue"),
        translate_string("the update."),
    };
}

} // namespace

// ---- The wizard -------------------------------------------------------------------------------------------------

net_update_wizard::net_update_wizard(std::string path, wizard_func* parent, install_type type)
    : wizard_collection(parent)
    , m_path(std::move(path))
    , m_type(type)
{
    // A local copy, so that the source callback below can capture it by value; the step holds that
    // callback after this constructor has returned.
    const bool scenery_only = m_type == update_scenery;

    // The wizard is passed twice, once as the container and once as the net_update_wizard whose
    // path the welcome reads. A wizard given a path gets no pick step, since the welcome writes
    // that path into ins_install_folder.
    m_start = add_step(std::make_unique<net_start>(*this, *this));
    if (m_path.empty())
        m_pick_dest = add_step(std::make_unique<net_pick_dest>(*this));
    // The content network signs its addresses for an account: the sign-in comes before the manifest. Its store
    // lives in the installation's "Output/" folder.
    if (scenery_only)
        m_sign_in = add_step(std::make_unique<any_identity_login>(*this, identity_login_update));
    m_install_info = add_step(std::make_unique<any_get_install_info_net>(*this, false, update_info_texts(),
        [scenery_only] { return scenery_only ? install_method_content_network : install_method_mirrors; }));
    // With exists_only at 0 the scan looks further than whether a file is there, as an update must
    // find outdated files too. A simulator update scans with sim_files 1, a scenery update with 0;
    // scenery and optional files are covered by both.
    m_checksum = add_step(std::make_unique<any_checksum>(*this,
        any_checksum_scope {
            .sim_files = scenery_only ? 0 : 1, .scenery_files = 1, .optional_files = 1, .exists_only = 0 },
        any_checksum_texts { translate_string("Checking Installed Files"),
            translate_string("Scanning %1:folder path% to see what files need updating.") }));
    m_check_disk = add_step(std::make_unique<net_check_disk>(*this));
    // A stopped update never takes the installation away: the update resumes when it runs again.
    m_run_install = add_step(std::make_unique<any_run_install>(*this, false, update_run_texts(), 1));
    // The outcome step takes a pointer to the run step for its note on kept files, so the run step
    // has to be added first.
    m_done = add_step(std::make_unique<net_done>(*this, m_run_install));
}

net_update_wizard::~net_update_wizard() = default;

// ---- Welcome ----------------------------------------------------------------------------------------------------

net_start::net_start(wizard_container& container, const net_update_wizard& wizard)
    : wizard_func(container, translate_string("Welcome"), "Main Menu - Web Update")
    , m_wizard(&wizard)
{
}

// Reads the known installations once per entry, so that poll can consult the list on each call
// without reading it again. A reader set in m_read_known takes the place of read_known_installs.
wizard_func* net_start::enter()
{
    if (m_read_known)
        m_read_known(m_known);
    else
        read_known_installs(m_known);
    return this;
}

wizard_func* net_start::poll(wizard_display_state& state)
{
    // Kept for the comparison below: poll runs repeatedly, and the selection is logged only when
    // it changes.
    const std::string before = ins_install_folder;
    if (!m_wizard->path().empty()) {
        ins_install_folder = m_wizard->path();
    } else if (m_known.size() == 1 && install_location_class(m_known.front()) == 0) {
        // A sole installation is taken only when its location class is 0. With any other class, or
        // with several known, the current folder stays if it is on the list: with A and B known, A
        // is kept but C is cleared.
        ins_install_folder = m_known.front();
    } else if (std::find(m_known.begin(), m_known.end(), ins_install_folder) == m_known.end()) {
        // The pick step starts from a known installation or from none, never from a folder the user did not
        // choose in this wizard.
        ins_install_folder.clear();
    }
    if (ins_install_folder != before)
        debug_log_printf(1, "DST", "Updater selected installation %s", ins_install_folder.c_str());

    state.title = translate_string("Corvida 12 Web Updater");
    state.status_text = translate_string("This installer will guide you through the process of updating your copy "
                                         "of Corvida 12 to the latest version.");
    state.settings_allowed = 1;
    state.back_step = container().previous_step(this);
    state.next_step = container().next_step(this);
    return this;
}

std::unique_ptr<gui_widget_controller> net_start::build_screen_body() { return std::make_unique<ins_ui_net_start>(); }

// ---- Which installation -------------------------------------------------------------------------------------------

net_pick_dest::net_pick_dest(wizard_container& container)
    : wizard_func(container, translate_string("Pick Destination"), "Choose Copy of Corvida to Update")
{
}

wizard_func* net_pick_dest::poll(wizard_display_state& state)
{
    state.title = translate_string("Pick Destination");
    state.settings_allowed = 1;
    state.back_step = container().previous_step(this);
    // Continue has no step to go to until a folder is chosen; a later poll sees the choice and
    // offers the next step.
    state.next_step = ins_install_folder.empty() ? wizard_step_none : container().next_step(this);
    return this;
}

std::unique_ptr<gui_widget_controller> net_pick_dest::build_screen_body()
{
    // The picker gets the address of ins_install_folder, so a selection lands directly in the
    // variable that poll tests and the later steps read.
    return std::make_unique<ins_ui_pick_dest>(
        translate_string("The installer found the following copy of Corvida 12 to update."),
        translate_string("Please select which copy of Corvida 12 you would like to update."), &ins_install_folder);
}

// ---- The outcome --------------------------------------------------------------------------------------------------

net_done::net_done(wizard_container& container, const any_run_install* run_step)
    : wizard_func(container, translate_string("Finish"), "Update Complete")
    , m_run_step(run_step)
{
}

wizard_func* net_done::poll(wizard_display_state& state)
{
    // Back goes to the step that opened this wizard, not to the previous one, which would lead
    // into the finished run again.
    state.back_step = container().parent_step();
    state.next_step = wizard_step_quit;
    state.title = translate_string("Finished Web Update");

    // The conversion works in place, so it is done on a copy and the shared folder keeps its own
    // separators.
    std::string native = ins_install_folder;
    path_to_native(native);

    const err_code_t error = container().get_error();
    if (error.ok()) {
        // Removals count as a change as well: 0 installed and 3 removed reads "Finished updating",
        // and only 0 and 0 reads "already up to date".
        const bool changed = ins_install_totals.install_count > 0 || ins_install_totals.remove_count > 0;
        state.status_text = fill_placeholders_1(changed
                ? translate_string("Finished updating %1:install path%.")
                : translate_string("This copy of Corvida (%1:install path%) is already up to date."),
            native);
        state.status_text += ins_kept_files_note(m_run_step ? m_run_step->run() : nullptr);
        // Labels and steps are parallel lists, so each label needs its step pushed at the same
        // position.
        state.choice_labels.push_back(translate_string("Fly Corvida Now"));
        state.choice_steps.push_back(wizard_step_run_sim);
    } else {
        // The message has three parts: the failure, advice that mentions the internet connection
        // only for a transient network error, and the container's error text.
        state.status_text = translate_string("There was a problem updating Corvida.") + " "
            + (error.is_transient_network_error()
                    ? translate_string("Please check your internet connection and try again, or contact Orrinth "
                                       "tech support for help.")
                    : translate_string("Please try the updater again later or contact Orrinth tech support for "
                                       "help."))
            + "\n\n"
            + fill_placeholders_1(translate_string("(The technical problem was: %1:cryptic error message%.)"),
                container().get_error_text());
    }
    return this;
}

std::unique_ptr<gui_widget_controller> net_done::build_screen_body()
{
    if (container().get_error().ok())
        return nullptr;
    return std::make_unique<ins_ui_get_support>();
}

// Resets the error only on leaving, because poll and build_screen_body both read it while the
// outcome is shown. Left in place, it would still be there for whichever step reads the
// container's error next.
void net_done::leave() { container().set_error(err_code_t {}, std::string()); }

// ---- The welcome screen -------------------------------------------------------------------------------------------

ins_ui_net_start::ins_ui_net_start()
    : gui_layout_widget_controller("Net start WC")
{
    // The check box reads and writes the beta-builds setting itself, so a tick counts at once.
    auto beta = std::make_unique<int_2_way_binding_provider>(
        this, gui_binding_source<int32_t>::getter([] { return UTL_http_beta_builds() ? 1 : 0; }),
        [](int32_t value) { UTL_http_set_beta_builds(value != 0); }, gui_binding_source<int32_t>::constant(0),
        gui_binding_source<int32_t>::constant(1), gui_binding_source<bool>::constant(true));
    // The plain pointer is taken before the move below empties beta; the check box and
    // m_beta_choice use it while the controller owns the binding.
    int_2_way_binding_provider* beta_binding = beta.get();
    m_beta_choice = beta_binding;
    add_owned_binding(std::move(beta));

    v11_ui_builder builder(this, false);
    builder.begin_packer("Net start outer container");
    builder.pack_bottom();
    builder.begin_vertical(3, 3, "Betas container");
    builder.begin_packer("Warning and more info btn");
    // The button is packed to the right first, and the fill then gives the remaining width to the
    // check box and its warning.
    builder.pack_right();
    builder.add_tertiary_button(translate_string("Learn More"), learn_more_id, 15, 12);
    builder.pack_fill();
    builder.begin_vertical(3, 3, "Beta choice");
    builder.add_checkbox_frame(translate_string("Check for new betas as well as updates"), beta_binding,
        translate_string("If you check this, the latest beta version will be installed when available. Beta "
                         "versions include the latest features but may contain bugs."),
        0, -1);
    builder.add_vertical_space(8);
    builder.add_label(
        translate_string("Leave this off unless you understand the risks of using Corvida betas!"), k_warning_style);
    // These close the beta choice, the packer with the button and the betas container, innermost
    // first; the outer packer stays open until finish().
    builder.end_container();
    builder.end_container();
    builder.end_container();
    builder.finish();
}

// The command id is ignored because "Learn More" is the only button built here. The result of
// opening the page is dropped, so a failure shows nothing on this screen.
void ins_ui_net_start::execute(int32_t) { (void)shell_open(ins_lookup_url(ins_betas_page).c_str()); }

bool ins_ui_net_start::is_enabled(int32_t) { return true; }
