/*
 * Carries out the planned install and, for a new installation, takes its folder away again if the
 * install does not finish. enter builds the run, plans the file actions and makes the folders;
 * poll then steps through the phases, with pump driving the downloads frame by frame until they
 * are done, need another disc or fail. complete, install_error and leave end the run, and m_phase
 * tells leave whether the pipeline must still be stopped and statistics are still owed. The
 * pending disc group and the drive to eject are program-wide state, not members of the step.
 */
#include "app/Installer-f/ins_common/ins_run_install_step.h"

#include "app/Installer-f/ins_common/ins_dialogs.h"
#include "app/Installer-f/engine/ins_download_driver.h"
#include "app/Installer-f/engine/ins_install_flow.h"
#include "app/Installer-f/engine/ins_install_statistics.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_header.h"
#include "core/files/file_ops.h"
#include "core/http/http_settings.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/known_installs.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/thread/job_system.h"
#include "core/types/UTL_services.h"
#include "core/types/command_line_options.h"
#include "core/types/translate.h"
#include "core/ui/device_events.h"
#include "core/ui/ktim.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

// The drive the last disc was found in, for the next eject; empty: the manifest's DVD root.
std::string& dvd_drive_to_eject()
{
    static std::string root;
    return root;
}

bool is_address(const std::string& path) { return path.rfind("http:", 0) == 0 || path.rfind("https:", 0) == 0; }

// Makes base + relative and every folder on the way, one at a time and never through a link; existing folders
// are fine.
err_code_t make_folders_beneath(const std::string& base, const std::string& relative)
{
    // For "Output/preferences" the first search finds the slash at index 6 and makes "Output"; the
    // second finds none, and substr(0, npos) gives the whole path as the last folder.
    size_t end = 0;
    while (end != std::string::npos) {
        end = relative.find('/', end + 1);
        const err_code_t e = FILE_create_dir_beneath(base, relative.substr(0, end));
        if (e.is_failure_except_exists())
            return e;
    }
    return {};
}

// Writes one preference file of a new installation: the program's text header (version 10, no free text) and
// the lines.
void write_preference_file(const std::string& path, const std::string& lines, bool owner_only)
{
    k_std::ofstream file;
    // Asked for before the open, so that it already applies when the file is made.
    if (owner_only)
        file.make_private();
    if (!file.ouf_open(path, file_header_text, 10, file_header_no_free_text))
        return; // ouf_open has told the user
    file << lines;
    file.close();
}

} // namespace

any_run_install::any_run_install(
    wizard_container& container, bool new_install, ins_run_install_texts texts, int32_t install_kind)
    : wizard_func(container, translate_string("Install"), "Run Install")
    , m_new_install(new_install)
    , m_texts(std::move(texts))
    , m_install_kind(install_kind)
{
}

any_run_install::~any_run_install()
{
    // Covers a step destroyed while its pipeline runs. After leave the phase is run_start and
    // nothing is left to stop.
    if (m_phase == run_pumping && m_run)
        (void)ins_stop_install_pipeline(*m_run);
}

wizard_func* any_run_install::enter()
{
    // A step can be entered again after Back, so the counters, cursor, phase and cached progress
    // of an earlier run are reset. m_current_file stays at -1 until the folders are ready.
    m_fatal_errors = 0;
    m_request_cursor = 0;
    m_current_file = -1;
    m_phase = run_start;
    m_waiting_for_dvd = false;
    m_shown = {};
    ins_pending_dvd_group() = -1;
    m_run = std::make_unique<ins_install_run>(ins_capture_session(), get_installer_directory());
    // With source mode 2 the disc already in use is remembered, so that the first request for
    // another disc can eject it.
    if (m_run->manifest.source_mode == 2)
        dvd_drive_to_eject() = m_run->manifest.dvd_root;

    // Planning comes before the new folder is made, so a failure here leaves no folder to remove.
    if (!ins_plan_file_actions(*m_run, true))
        return container().previous_step(this);
    if (m_new_install && !make_new_install_folder())
        return container().previous_step(this);
    // Cleared first, because ins_prepare_install_folders reports through it and
    // remove_new_install_folder reads it even when the preparation fails.
    m_recorded = false;
    if (const err_code_t e = ins_prepare_install_folders(*m_run, true, nullptr, &m_recorded); e.failed()) {
        debug_log_printf(3, "INS", "The installation's folders cannot be made in %s: %s",
            m_run->session.install_folder.c_str(), error_to_string(e).c_str());
        if (m_new_install)
            remove_new_install_folder();
        return container().previous_step(this);
    }
    m_current_file = 0;
    return this;
}

bool any_run_install::make_new_install_folder()
{
    const std::string& folder = m_run->session.install_folder;
    // A stop whose removal failed left the folder remembered: the install goes on in it.
    if (m_new_folder.holds_folder() && m_new_folder.path() == folder)
        return true;
    if (const err_code_t e = m_new_folder.create(folder); e.failed()) {
        debug_log_printf(
            3, "INS", "Creating the install folder %s failed: %s\n", folder.c_str(), error_to_string(e).c_str());
        return false;
    }
    debug_log_printf(1, "DST", "Created the new installation folder %s", folder.c_str());
    return true;
}

void any_run_install::leave()
{
    // Remembered before the phase is reset below. The pipeline is stopped before the folder is
    // removed, so that its stages are not still working in there. When install_error has already
    // ended the run, the phase is run_start and neither the stop nor the report happens twice.
    const bool pumping = m_phase == run_pumping && m_run;
    if (pumping)
        (void)ins_stop_install_pipeline(*m_run);
    // Whatever ends the step before the install finished takes the new installation away again.
    if (m_new_install && m_new_folder.holds_folder())
        remove_new_install_folder();
    if (pumping)
        record_statistics(false);
    m_phase = run_start;
    m_waiting_for_dvd = false;
}

int32_t any_run_install::can_leave(wizard_leave_reason)
{
    // The reason for leaving is ignored: the same question is asked for Back, Cancel or any other,
    // except when is_automated(11) holds, where no answer is waited for.
    if (get_command_line_options().is_automated(11))
        return 1;
    return ins_show_abort_alert(translate_string("CANCEL INSTALLATION IN PROGRESS?"), m_texts.stop_question,
               m_texts.stop_label, m_texts.stop_note, m_texts.continue_label, m_texts.continue_note)
        ? 1
        : 0;
}

wizard_func* any_run_install::poll(wizard_display_state& state)
{
    state.title = m_texts.title_installing;
    state.back_step = container().previous_step(this);
    state.next_step = wizard_step_none;
    switch (m_phase) {
    case run_start:
        m_phase = run_pumping;
        return pump(state);
    case run_pumping:
        if (!m_waiting_for_dvd)
            return pump(state);
        state.title = m_texts.title_dvd;
        // Disks count from 0 in the manifest and from 1 on screen, so disk 1 is shown as DVD
        // number 2. The number is asked for with false, as this runs every frame of the wait and
        // must not eject the disc just inserted.
        state.status_text = fill_placeholders_1(
            translate_string("Please insert DVD number %1:disk number%, then wait a few moments for the DVD to be "
                             "recognized by your computer."),
            std::to_string(ins_pending_dvd_number(false) + 1));
        // The exchange reads and clears the flag in one step, so the drives are searched once per
        // arrival and not on every frame. After a wrong disc the wait goes on until the next
        // arrival.
        if (app_media_arrived_flag().exchange(0) != 0 && ins_locate_pending_dvd()) {
            m_waiting_for_dvd = false;
            // The run works on the session captured in enter, so the global disc number has to be
            // carried over to it.
            m_run->session.current_disk = ins_current_disk;
        }
        return this;
    case run_waiting_store_copy:
        return this;
    case run_finished:
        m_phase = run_start;
        return container().next_step(this);
    }
    return this;
}

wizard_func* any_run_install::pump(wizard_display_state& state)
{
    switch (ins_pump_downloads(*m_run, m_request_cursor, m_current_file)) {
    case ins_pump_done:
        return complete();
    case ins_pump_change_disc:
        // The group is stored first, since ins_pending_dvd_number and the later search work out
        // the disc from it. Clearing m_shown makes the first progress display after the wait a
        // fresh one instead of a repeat of the text from before it.
        ins_pending_dvd_group() = m_request_cursor;
        m_waiting_for_dvd = true;
        m_shown = {};
        (void)ins_pending_dvd_number(true);
        return this;
    case ins_pump_failed:
        return install_error();
    default:
        show_progress(state);
        return this;
    }
}

void any_run_install::show_progress(wizard_display_state& state)
{
    const double now = get_ktim().real_time();
    // The downloads are pumped every frame, but rates and texts are rebuilt only after
    // ins_progress_refresh_seconds; until then the cached values are handed out. A clock reading
    // earlier than the cached time also forces a rebuild, as the negative difference would
    // otherwise keep the old display up.
    if (m_shown.valid && now >= m_shown.time && now - m_shown.time < ins_progress_refresh_seconds) {
        state.progress = m_shown.progress;
        state.detail_text = m_shown.detail_text;
        state.status_text = m_shown.status_text;
        return;
    }
    const installer_directory& dir = m_run->manifest;
    ins_install_progress progress;
    progress.groups = static_cast<int32_t>(dir.groups.size());
    progress.current_file = m_current_file;
    // Both -1 and the group count are valid values of m_current_file, before the first file and
    // past the last, and neither has a record to look up.
    if (m_current_file >= 0 && m_current_file < progress.groups) {
        const ins_file_record& record = dir.file_for_selected_build(static_cast<size_t>(m_current_file));
        progress.current_share = record.progress_share;
        progress.current_path = record.path;
    }
    ins_get_server_rates(*m_run, progress.rows, progress.done, progress.total);
    if (m_current_file == progress.groups)
        progress.retry_count = ins_get_retry_pending_count(*m_run);
    ins_describe_install_progress(progress, state);
    m_shown.valid = true;
    m_shown.time = now;
    m_shown.progress = state.progress;
    m_shown.detail_text = state.detail_text;
    m_shown.status_text = state.status_text;
}

void ins_describe_install_progress(const ins_install_progress& in, wizard_display_state& state)
{
    const int32_t i = in.current_file;
    const int32_t groups = in.groups;
    if (i < 0)
        state.progress = 0;
    else if (i >= groups)
        state.progress = 1;
    else
        state.progress = in.current_share;
    const std::vector<ins_server_rate>& rows = in.rows;
    const float done = in.done;
    const float total = in.total;
    // A known total replaces the value taken from the file's position: 30 done of 120 shows 0.25,
    // whichever file is current.
    if (total > 0)
        state.progress = done / total;

    // Retries count only once i has passed the last file; with 5 groups, a count given at file 3
    // is ignored. While retrying, detail_text is left as the caller set it.
    const int32_t retry_count = i == groups ? in.retry_count : 0;
    const bool retrying = retry_count > 0;
    if (i >= 0 && i < groups)
        state.detail_text = fill_placeholders_1(translate_string("Installing: %1:file%"), in.current_path);
    else if (!retrying)
        state.detail_text = translate_string("Finishing up...");

    // The time left at the rate of the servers that are not timed out; none known without a measured rate.
    float rate_sum = 0;
    // False without rows, so that an install from disc is not reported as a lost connection. A
    // single row at rate 0, a server still being contacted, also makes it false; a negative rate
    // marks a server as timed out.
    bool all_timed_out = !rows.empty();
    for (const ins_server_rate& row : rows) {
        if (row.rate >= 0)
            rate_sum += row.rate;
        if (!(row.rate < 0))
            all_timed_out = false;
    }
    float seconds_left = 0;
    // With 100 of 700 done and rows at 20, 10 and -1, the sum is 30 and 600 / 30 gives 20 seconds.
    // Without a usable rate the time stays 0, which also avoids a division by zero.
    if (done < total && rate_sum > 0 && std::isfinite(rate_sum)) {
        seconds_left = (total - done) / rate_sum;
        if (!std::isfinite(seconds_left))
            seconds_left = 0;
    }

    std::string status;
    if (rows.empty()) {
        status = translate_string("Installing files from DVD.");
    } else if (all_timed_out) {
        // Tested before retrying, so that with all servers timed out the user reads about the
        // connection and not about a retry count.
        status = translate_string("Unable to download. Please check your internet connection.") + "\n"
            + translate_string("The installer will try to download again shortly.") + "\n"
            + translate_string("Press the Back button to cancel installation.");
    } else if (retrying) {
        status = fill_placeholders_1(
            translate_plural(retry_count,
                "Retrying files due to network errors, this may take up to 10 minutes (%1:count% file remaining)...",
                "Retrying files due to network errors, this may take up to 10 minutes (%1:count% files remaining)..."),
            std::to_string(retry_count));
    } else {
        const int32_t servers = static_cast<int32_t>(rows.size());
        status = fill_placeholders_3(
            translate_plural(servers,
                "About %1:time% left in the install, downloading at %2:rate% from %3:number% download server.",
                "About %1:time% left in the install, downloading at %2:rate% from %3:number% download servers."),
            format_duration(seconds_left), ins_format_rate(rate_sum), std::to_string(servers));
    }
    // The server lines also follow the message that all servers timed out, unless files are being
    // retried.
    if (!retrying && !rows.empty()) {
        // One paragraph per server, each closed by a blank line; the first starts on the line after the
        // summary, with no blank line between them.
        status += '\n';
        for (const ins_server_rate& row : rows) {
            if (row.rate > 0)
                status += fill_placeholders_2(
                    translate_string("Downloading at %1:rate% from %2:server%."), ins_format_rate(row.rate), row.label);
            else if (row.rate < 0)
                status
                    += fill_placeholders_1(translate_string("Unable to download from server %1:server%."), row.label);
            else
                status += fill_placeholders_1(translate_string("Contacting %1:server%."), row.label);
            status += "\n\n";
        }
    }
    state.status_text = std::move(status);
}

wizard_func* any_run_install::complete()
{
    // Leaving run_pumping first keeps leave from stopping the pipeline and reporting a finished
    // install as incomplete.
    m_phase = run_finished;
    // The installation is there to stay: nothing of this step takes it away from now on.
    m_new_folder.forget();
    if (m_install_kind == 0) {
        const std::function<void()> done = while_alive([this] {
            if (m_phase == run_waiting_store_copy)
                m_phase = run_finished;
        });
        const auto services = UTL_services<ins_store_copy_services>::get();
        bool copying = false;
        // A copy_store service takes precedence over the license manager, and its return value
        // says whether there is a copy to wait for. Without the service, a copy starts only if the
        // manager is running and has credentials; otherwise the step moves on at the next poll.
        if (services->copy_store) {
            copying = services->copy_store(m_run->session.install_folder, done);
        } else {
            cv_license_mgr& session = get_license_mgr();
            if (session.is_running() && session.has_credentials()) {
                copying = true;
                copy_store_to_install(session, m_run->session.install_folder,
                    context_callback<cv_license_mgr_result>(
                        job_system::runloop, [done](const cv_license_mgr_result&) { done(); }));
            }
        }
        if (copying)
            m_phase = run_waiting_store_copy;
    }
    if (m_new_install)
        ins_write_new_install_preferences(m_run->session.install_folder);
    const installer_directory& dir = m_run->manifest;
    if (ins_scenery_receipt_applies(m_install_kind, dir.source_mode == install_method_content_network))
        write_scenery_receipt();
    // The install is reported as complete even while the store copy is still under way.
    record_statistics(true);
    return this;
}

void any_run_install::write_scenery_receipt() const
{
    const std::string& folder = m_run->session.install_folder;
    const std::string relative = "Global Scenery/installer_receipt.json";
    const int32_t build = m_run->manifest.selected_build;
    // The receipt is written only if its folder could be made. Either failure ends in the log line
    // below and does not fail the install.
    err_code_t e = make_folders_beneath(folder, "Global Scenery");
    if (!e.failed()) {
        debug_log_printf(0, "INS", "Writing scenery receipt for %d\n", build);
        const std::string text = "{\n\t\"version\":1,\n\t\"build_number\":" + std::to_string(build) + "\n}\n";
        e = FILE_write_file_beneath(folder, relative, std::vector<uint8_t>(text.begin(), text.end()));
    }
    if (e.failed())
        debug_log_printf(3, "INS", "Could not write scenery receipt at '%s'\n", (folder + relative).c_str());
}

wizard_func* any_run_install::install_error()
{
    // Counts the errors the user continues from as well, since the statistics report the number
    // for the whole run.
    ++m_fatal_errors;
    const bool stop = ins_show_install_error_dialog(ins_take_install_error(*m_run, false), m_texts.error_heading,
        m_texts.error_options, m_texts.error_stop_label, m_texts.error_stop_note, m_texts.error_continue_label,
        m_texts.error_continue_note);
    const ins_install_error error = ins_take_install_error(*m_run, true);
    // Set before the answer is acted on, so the wizard holds the error and the failure level even
    // when the user continues.
    container().set_error(error.error, error.user_text);
    container().set_result(ins_get_download_failure_level(*m_run));
    if (!stop)
        return this;
    // Back at run_start, so that a following leave neither stops the pipeline nor records
    // statistics again. As in leave, the stop comes before the removal.
    m_phase = run_start;
    (void)ins_stop_install_pipeline(*m_run);
    if (m_new_install)
        remove_new_install_folder();
    record_statistics(false);
    return container().next_step(this);
}

void any_run_install::remove_new_install_folder()
{
    const std::string& folder = m_run->session.install_folder;
    err_code_t error;
    const ins_folder_removal removal = m_new_folder.remove_with_contents(ins_install_folder, &error);
    if (removal == ins_folder_removal::removed) {
        // The installation never came to be: the updater must not be sent to a folder that is gone.
        if (m_recorded)
            withdraw_known_install(folder);
        // Cleared only after a successful removal. When the removal fails the flag stays set, so
        // that a later attempt, such as the one in leave, can still withdraw the known install.
        m_recorded = false;
    } else if (removal == ins_folder_removal::failed) {
        debug_log_printf(3, "INS", "Recursive delete on %s failed: %s", folder.c_str(), error_to_string(error).c_str());
    } else {
        debug_log_printf(
            2, "INS", "The new installation in %s stays (%s)", folder.c_str(), ins_folder_removal_name(removal));
    }
}

void any_run_install::record_statistics(bool complete)
{
    if (!m_run)
        return; // never entered: no install to report
    const std::string text = ins_install_statistics_text(*m_run, complete, m_fatal_errors);
    if (!text.empty()) {
        if (m_console) {
            m_console(text);
        } else {
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
        }
    }
    // Recorded even when the statistics text is empty and nothing was printed.
    ins_record_install_event(*m_run, complete, m_fatal_errors, m_install_kind);
}

// ---- Files, the install-error dialog and the DVD wait
// ------------------------------------------------------------------

void ins_write_new_install_preferences(const std::string& folder)
{
    // The folder must end with '/', as the file names below are appended to it directly. If the
    // preferences folder cannot be made, neither file is written and the caller is not told.
    if (const err_code_t e = make_folders_beneath(folder, "Output/preferences"); e.failed()) {
        debug_log_printf(
            3, "INS", "Could not make the preferences folder in %s: %s", folder.c_str(), error_to_string(e).c_str());
        return;
    }
    // The stored value is shifted by one: a permission of 0 is written as 1, and -1 as 0.
    std::string analytics = "_send_analytics " + std::to_string(ins_analytics_permission + 1) + "\n";
    // The proxy as the user can read it: the preference file never holds a proxy's user name and password.
    if (const std::string proxy = UTL_http_proxy_for_display(UTL_http_get_proxy()); !proxy.empty())
        analytics += "_proxy_host " + proxy + "\n";
    write_preference_file(folder + "Output/preferences/Corvida Analytics.prf", analytics, true);
    write_preference_file(folder + "Output/preferences/Corvida.prf",
        "_lang " + std::to_string(get_app_settings().language.load()) + "\n", false);
}

bool ins_show_install_error_dialog(const ins_install_error& error, const std::string& heading,
    const std::string& options, const std::string& stop_label, const std::string& stop_note,
    const std::string& continue_label, const std::string& continue_note)
{
    std::string message;
    // An empty item or a web address gets the layout without a path line, since there is no file
    // on disk to point the user to.
    if (error.item.empty() || is_address(error.item))
        message = fill_placeholders_3(
            "%1:general error%\n\n%2:specific error%.\n\n%3:options%", heading, error.user_text, options);
    else
        message = fill_placeholders_4(translate_string("%1:general error%\n\nPath: %2:path%\n\nThe technical problem "
                                                       "was: %3:specific error%.\n\n%4:options%"),
            heading, error.item, error.user_text, options);
    return ins_show_abort_alert(translate_string("CANCEL INSTALLATION IN PROGRESS?"), message, stop_label, stop_note,
        continue_label, continue_note);
}

int32_t& ins_pending_dvd_group()
{
    static int32_t group = -1;
    return group;
}

int32_t ins_pending_dvd_number(bool eject)
{
    const installer_directory& dir = get_installer_directory();
    const int32_t group = ins_pending_dvd_group();
    // Ejecting comes before the range check, so it happens even without a pending group. Clearing
    // the drive keeps a second request from ejecting again until enter or ins_locate_pending_dvd
    // names a drive.
    if (eject) {
        std::string& drive = dvd_drive_to_eject();
        if (!drive.empty()) {
            if (const err_code_t e = FILE_eject_disc(drive); e.failed())
                debug_log_printf(
                    2, "DVD", "Could not eject the disc in %s: %s", drive.c_str(), error_to_string(e).c_str());
            drive.clear();
        }
    }
    if (group < 0 || group >= static_cast<int32_t>(dir.groups.size()))
        return -1;
    return dir.file_for_selected_build(static_cast<size_t>(group)).disk;
}

bool ins_locate_pending_dvd()
{
    installer_directory& dir = get_installer_directory();
    const int32_t group = ins_pending_dvd_group();
    const int32_t disk = ins_pending_dvd_number(false);
    // Without a valid pending group there is no disc to look for, so the wait ends at once.
    if (disk == -1) {
        ins_current_disk = -1;
        return true;
    }
    const std::string name
        = ins_remote_file_name(dir, dir.file_for_selected_build(static_cast<size_t>(group)).path, group);
    ins_dvd_marker_path() = dir.build_base + "/" + name;
    const std::string root = find_dvd_drive(ins_dvd_has_file);
    // The drive found is tested again for the pending group's own file. If it is missing there,
    // the current disc, the DVD root and the drive to eject keep their values and the caller goes
    // on waiting.
    if (root.empty() || !FILE_is_file(root + dir.build_base + "/" + name))
        return false;
    ins_current_disk = disk;
    dir.dvd_root = root;
    dvd_drive_to_eject() = root;
    return true;
}

ins_run_install_texts ins_new_install_run_texts(
    std::string stop_question, std::string stop_note, std::string continue_note, std::string title_installing,
    std::string title_dvd)
{
    const std::string install_note = translate_string("the install.");
    // The values reach the fields by position, so their order must follow the struct. install_note
    // fills two fields and is therefore copied, not moved like the parameters.
    return ins_run_install_texts {
        std::move(stop_question),
        translate_string("Cancel"),
        std::move(stop_note),
        translate_string("Continue"),
        std::move(continue_note),
        std::move(title_installing),
        std::move(title_dvd),
        translate_string("An error occurred during installation:"),
        translate_string("You can continue with the installation and attempt to repair the damaged files later, "
                         "or you can cancel the installation."),
        translate_string("Cancel"),
        install_note,
        translate_string("Continue"),
        install_note,
    };
}
