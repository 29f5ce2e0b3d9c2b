/*
 * Runs two wizard steps that the container polls once per frame. The scan step is a small state
 * machine: enter puts it in idle, the first poll creates a run and moves it to scanning, and later
 * polls advance one cursor until the scan finishes or fails. Each poll fills the display state and
 * answers with the step to show next, so returning this means staying. The disk-space step works
 * out the install totals in its enter and its polls read them, so enter has to come first.
 */
#include "app/Installer-f/ins_common/ins_checksum_steps.h"

#include "app/Installer-f/engine/ins_checksum_scan.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_ui_show_disk_space.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/paths.h"
#include "core/installer/ins_state.h"
#include "core/installer/ins_totals.h"
#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"
#include "core/types/translate.h"

#include <utility>

// ---- The scan of the installation --------------------------------------------------------------------------------

any_checksum::any_checksum(wizard_container& container, any_checksum_scope scope, any_checksum_texts texts)
    : wizard_func(container, translate_string("Scan Existing Files"), "Scan Existing Files")
    , m_scope(scope)
    , m_texts(std::move(texts))
{
}

any_checksum::~any_checksum() { stop_scan(); }

// Goes back to idle without stopping anything, so a scan of an earlier entry must already have
// been ended by leave: stop_scan acts only while the state is scanning.
wizard_func* any_checksum::enter()
{
    m_scanned = 0;
    m_state = scan_state::idle;
    m_failure.clear();
    // Set before any poll, because the first poll captures the session the whole scan then works
    // with.
    ins_set_install_scope(m_scope.sim_files, m_scope.scenery_files, m_scope.optional_files);
    return this;
}

void any_checksum::leave()
{
    // Must run before the state changes below, as it does nothing outside the scanning state.
    stop_scan();
    if (m_state == scan_state::scanning)
        m_state = scan_state::idle;
}

// Leaving is allowed even in the middle of a scan, since leave shuts the stages down.
int32_t any_checksum::can_leave(wizard_leave_reason) { return 1; }

int32_t any_checksum::skip_on_back() { return 1; }

wizard_func* any_checksum::poll(wizard_display_state& state)
{
    state.title = m_texts.title;
    state.back_step = container().previous_step(this);
    // No next step is offered while scanning; the step moves on through poll's return value
    // instead.
    state.next_step = wizard_step_none;

    switch (m_state) {
    case scan_state::failed:
        // The scan is over: show why, and go where the failure leads (stay when that is this step).
        state.status_text = m_failure;
        return container().last_step();
    case scan_state::finished:
        return container().next_step(this);
    case scan_state::idle:
        // A fresh scan of the installation and scope as they are now.
        m_run = std::make_unique<ins_install_run>(ins_capture_session(), get_installer_directory());
        // After a leave in mid-scan the state is idle but the old cursor is still here; a cursor
        // of 0 is what marks a new scan.
        m_scanned = 0;
        m_state = scan_state::scanning;
        // Leaves the switch rather than the method, so the first step of the scan runs in this
        // same poll.
        break;
    case scan_state::scanning:
        break;
    }

    // A copy, so that converting it for display leaves the session's own folder as it was.
    std::string folder = m_run->session.install_folder;
    path_to_native(folder);
    state.status_text = fill_placeholders_1(m_texts.scanning, folder);

    float progress = 0;
    const int32_t status = ins_poll_checksum_scan(*m_run, m_scanned, m_scope.exists_only, progress);
    if (status == ins_scan_running) {
        // The count is of files queued, not yet hashed: with the cursor at 150 and 600 groups the
        // line reads "Scanning 150 of 600 files."
        const size_t total = m_run->manifest.groups.size();
        state.detail_text = fill_placeholders_2(translate_string("Scanning %1:number% of %2:total% files."),
            std::to_string(m_scanned), std::to_string(total));
        state.progress = progress;
        return this;
    }
    if (status == ins_scan_finished) {
        m_state = scan_state::finished; // the engine has removed its stages
        return container().next_step(this);
    }
    // Any status other than running or finished ends the step, so one unreadable file is enough.
    return fail(state);
}

wizard_func* any_checksum::fail(wizard_display_state& state)
{
    std::string item;
    err_code_t error = ins_get_scan_error(*m_run, item);
    if (error.ok()) // a failure without a recorded error still ends the scan as one
        error = err_app(err_app_file_open_read, item);
    m_failure = error_to_string(error);
    debug_log_printf(3, "INS", "Scanning the installation failed at %s: %s\n", item.c_str(), m_failure.c_str());
    // Stopped while the state is still scanning; with failed set first, stop_scan would skip its
    // work and leave the stages running.
    stop_scan();
    m_state = scan_state::failed;
    container().set_error(error, m_failure);

    state.status_text = m_failure;
    state.detail_text.clear();
    state.progress = -1.0f;
    return container().last_step();
}

// Keeps m_run, so run() still gives the session and the error afterwards. A finished scan needs no
// stop, because its stages are already gone.
void any_checksum::stop_scan()
{
    if (m_state == scan_state::scanning && m_run)
        (void)ins_stop_checksum_scan(*m_run);
}

// ---- The disk space of the update ------------------------------------------------------------------------------

net_check_disk::net_check_disk(wizard_container& container)
    : wizard_func(container, translate_string("Check Disk Space"), "Check Disk Space for Update")
{
}

std::string net_check_disk::enough_space_message()
{
    return translate_string("You have enough free disk space to update Corvida 12.");
}

std::string net_check_disk::short_space_message()
{
    return translate_string("You do not have enough free disk space to update Corvida 12.");
}

std::unique_ptr<gui_widget_controller> net_check_disk::build_screen_body()
{
    return std::make_unique<ins_ui_show_disk_space>(enough_space_message(), short_space_message());
}

wizard_func* net_check_disk::enter()
{
    ins_refresh_disk_space_totals();
    return this;
}

wizard_func* net_check_disk::poll(wizard_display_state& state)
{
    state.title = translate_string("Check Disk Space");
    state.back_step = container().previous_step(this);
    state.next_step = container().next_step(this);

    // Nothing to fetch and nothing to remove: the update passes on by itself.
    if (ins_install_totals.install_count == 0 && ins_install_totals.remove_count == 0)
        return state.next_step;

    // Asked on every poll, so space freed while the screen is open is noticed without entering the
    // step again. The call may also recompute totals that are still 0, which is why it comes
    // before download_kb is read.
    if (ins_has_enough_disk_space(ins_install_folder)) {
        state.status_text = fill_placeholders_2(
            translate_string(
                "You are about to download %1:download size% of compressed data to update to %2:install name%."),
            format_size(static_cast<float>(ins_install_totals.download_kb)), get_installer_directory().build_base);
    } else {
        state.next_step = wizard_step_none;
        state.status_text = translate_string("There is a newer version of Corvida 12 available, but you do not have "
                                             "enough free disk space to download and install the update.")
            + "\n\n" + translate_string("Please free some space on your hard drive.");
    }
    return this;
}

void ins_refresh_disk_space_totals()
{
    // The scenery tables are refilled first, so that the totals are not worked out while the
    // tables still describe an earlier state of the folder.
    ins_scan_installed_scenery(0, ins_install_folder);
    ins_update_install_totals(ins_capture_session());
}
