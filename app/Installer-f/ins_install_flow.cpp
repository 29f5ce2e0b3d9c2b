/*
 * Carries an installation from the download of the server list to the final check, one small step
 * per poll(). ins_manifest_fetch gets the server list and then the manifest that list names;
 * ins_install_flow runs it as its first phase, then scans the disk, plans, prepares folders,
 * downloads, scans again and verifies. The steps hand over their results through the shared
 * installer directory and server list as well as through members, so the phases depend on their
 * order. Callers keep polling until done or failed, and follow along through the optional on_
 * callbacks.
 */
#include "app/Installer-f/ins_install_flow.h"

#include "app/Installer-f/ins_checksum_scan.h"
#include "app/Installer-f/ins_download_driver.h"
#include "app/Installer-f/ins_obsolete.h"
#include "app/Installer-f/ins_pipeline.h"
#include "app/Installer-f/ins_plan.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/http/UTL_http.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/known_installs.h"
#include "core/installer/server_list.h"
#include "core/types/command_line_options.h"

#include <algorithm>

namespace {

// Used both in the lookup address and as the name of the local file. The manifest's name below is
// the local one only; its name on the mirror comes from the server list. Both are appended
// directly to the work folder, which must therefore end in a separator.
constexpr const char* server_list_name = "server_list_12.txt";
constexpr const char* manifest_name = "directory.txt";

// A reader's result other than success and "too old" fails the step as an error of the authorisation domain,
// which is where the product keeps the codes of unreadable server data.
err_code_t read_result_error(int32_t result) { return err_code_t(err_domain_signing, result); }

// Keeps each download inside its own share of the combined progress, even if a request reports a
// value outside 0 to 100.
float clamped_percent(float percent) { return std::clamp(percent, 0.0f, 100.0f); }

} // namespace

// ---- ins_manifest_fetch -------------------------------------------------------------------------------------------

ins_manifest_fetch::ins_manifest_fetch(std::string folder, bool beta, bool staging)
    : m_folder(std::move(folder))
    , m_beta(beta)
    , m_staging(staging)
{
}

ins_manifest_fetch::~ins_manifest_fetch() = default;

ins_manifest_fetch::state ins_manifest_fetch::poll()
{
    // Starting a request and looking at its result happen in different polls, and a call that
    // finds the request still running returns at once. The three end states return themselves, so
    // further polls change nothing.
    switch (m_state) {
    case fetch_start:
        m_request = std::make_unique<UTL_http_get_file>(
            UTL_http_lookup_base(m_staging) + "/_lookup_12_/" + server_list_name, m_folder + server_list_name, false);
        return m_state = fetch_server_list;
    case fetch_server_list:
        return m_request->is_done() ? on_server_list_fetched() : m_state;
    case fetch_manifest:
        return m_request->is_done() ? on_manifest_fetched() : m_state;
    case fetch_done:
    case fetch_failed:
    case fetch_installer_too_old:
        break;
    }
    return m_state;
}

float ins_manifest_fetch::progress() const
{
    // The server list counts for the first quarter and the manifest for the rest: a server list at
    // 40 percent gives 10, a manifest at 40 percent gives 25 + 30 = 55.
    switch (m_state) {
    case fetch_server_list:
        return clamped_percent(m_request->get_percent()) * 0.25f;
    case fetch_manifest:
        return 25.0f + 0.75f * clamped_percent(m_request->get_percent());
    case fetch_done:
        return 100.0f;
    default:
        return 0.0f;
    }
}

ins_manifest_fetch::state ins_manifest_fetch::on_server_list_fetched()
{
    // Moved into a local so that the finished request is released on every way out, and m_request
    // is free for the manifest's request further down.
    const std::unique_ptr<UTL_http_get_file> request = std::move(m_request);
    const std::string lookup = UTL_http_lookup_base(m_staging);
    if (!request->succeeded())
        return fail(request->get_error(),
            "cannot fetch the server list from " + lookup + ": " + error_to_string(request->get_error()));

    server_list& list = get_server_list();
    std::string text;
    const int32_t parsed = parse_server_list(m_folder + server_list_name, list, &text);
    // A rejected header gets its own end state, so a caller can tell an installer that is too old
    // from a list that is damaged.
    if (parsed == ins_read_header_rejected)
        return too_old("the server list needs a newer installer");
    if (parsed != ins_read_ok)
        return fail(read_result_error(parsed), "the server list cannot be read: " + text);
    // The mirror is picked by the shared ins_server_index. An index without an entry ends the
    // fetch here, before the directory is cleared.
    const server_entry* server = list.server_at(ins_server_index);
    if (!server)
        return fail(err_app(err_app_net_no_server), "the server list names no mirror server");

    // From here until the manifest has been read the directory holds no file records.
    installer_directory& dir = get_installer_directory();
    dir.clear();
    m_request
        = std::make_unique<UTL_http_get_file>(server_base_url(*server) + list.manifest, m_folder + manifest_name, true);
    return m_state = fetch_manifest;
}

ins_manifest_fetch::state ins_manifest_fetch::on_manifest_fetched()
{
    const std::unique_ptr<UTL_http_get_file> request = std::move(m_request);
    if (!request->succeeded()) {
        // A reply that arrived and then could not be unpacked is the archive's fault, not the connection's.
        const bool arrived = request->get_http_status() == 200;
        return fail(request->get_error(),
            std::string(arrived ? "cannot unpack the manifest: " : "cannot fetch the manifest: ")
                + error_to_string(request->get_error()));
    }

    installer_directory& dir = get_installer_directory();
    std::string text;
    const int32_t read = read_installer_directory(m_folder + manifest_name, dir, install_method_mirrors, &text);
    if (read == ins_read_header_rejected)
        return too_old("the manifest needs a newer installer");
    if (read != ins_read_ok)
        return fail(read_result_error(read), "the manifest cannot be read: " + text);

    // Where the build's files are, relative to a mirror's folder; a full address of the first mirror is taken
    // relative to it.
    const server_list& list = get_server_list();
    // Looked up again because the server list is shared and may have changed since the request
    // began. Without a server the mirror text stays empty, and only a location that is already
    // relative gets past the check below.
    const server_entry* server = list.server_at(ins_server_index);
    std::string base = m_beta ? list.beta : list.final;
    const std::string mirror = server ? server_base_url(*server) : std::string();
    // With a mirror of "m/" a location "m/final/" becomes "final/"; one that does not begin with
    // the mirror is left as it is.
    if (!mirror.empty() && base.rfind(mirror, 0) == 0)
        base.erase(0, mirror.size());
    // A "://" still present means a full address on some other server, which cannot be appended to
    // a mirror's folder, so it is refused like an empty location.
    if (base.empty() || base.find("://") != std::string::npos)
        return fail(err_app(err_app_net_no_server),
            "the server list gives no mirror location for the " + std::string(m_beta ? "beta" : "final") + " build");
    dir.build_base = base;

    // An explicit build number (read_installer_directory applied it) wins over the release choice.
    if (!get_command_line_options().has_option("--install_numeric")) {
        // The release's number is taken only if the manifest reaches it. With a manifest up to
        // 500, a wanted 500 is selected; a wanted 501 is logged, and a wanted 0 passes silently,
        // both leaving the selection made while reading the manifest.
        const int32_t wanted = m_beta ? list.beta_version : list.final_version;
        if (wanted > dir.latest_build)
            debug_log_printf(2, "SIM",
                m_beta ? "Beta build %d not selected because manifest goes up to %d\n"
                       : "Final build %d not selected because manifest goes up to %d\n",
                wanted, dir.latest_build);
        else if (wanted > 0)
            dir.selected_build = wanted;
    }
    return m_state = fetch_done;
}

ins_manifest_fetch::state ins_manifest_fetch::fail(err_code_t error, std::string text)
{
    debug_log_printf(3, "NET", "%s", text.c_str());
    m_error = std::move(error);
    m_failure_text = std::move(text);
    return m_state = fetch_failed;
}

// Leaves m_error as it was: the state and the text carry this outcome.
ins_manifest_fetch::state ins_manifest_fetch::too_old(std::string text)
{
    debug_log_printf(2, "NET", "%s", text.c_str());
    m_failure_text = std::move(text);
    return m_state = fetch_installer_too_old;
}

// ---- ins_install_flow -----------------------------------------------------------------------------------------------

ins_install_flow::ins_install_flow(ins_install_flow_options options)
    : m_options(std::move(options))
{
}

// The scan and the pipeline run outside this object and would go on without it, so a flow
// destroyed halfway stops whichever is still active.
ins_install_flow::~ins_install_flow()
{
    if (ins_checksum_scan_running())
        (void)ins_stop_checksum_scan();
    if (ins_get_pipeline_state().exists())
        (void)ins_stop_install_pipeline();
}

// Does one step of the current phase and returns the phase after it, so a change shows in the same
// call. Planning, preparing and verifying each finish within a single call; the other phases may
// need many.
ins_flow_phase ins_install_flow::poll()
{
    switch (m_phase) {
    case ins_flow_phase::manifest:
        poll_manifest();
        break;
    case ins_flow_phase::scan:
        poll_scan(ins_flow_phase::plan);
        break;
    case ins_flow_phase::plan:
        plan();
        break;
    case ins_flow_phase::prepare:
        prepare();
        break;
    case ins_flow_phase::download:
        poll_download();
        break;
    case ins_flow_phase::verify_scan:
        poll_scan(ins_flow_phase::verify);
        break;
    case ins_flow_phase::verify:
        verify();
        break;
    case ins_flow_phase::done:
    case ins_flow_phase::failed:
        break;
    }
    return m_phase;
}

float ins_install_flow::manifest_progress() const
{
    if (m_fetch)
        return m_fetch->progress();
    return m_phase == ins_flow_phase::manifest ? 0.0f : 100.0f;
}

void ins_install_flow::poll_manifest()
{
    if (!m_fetch)
        m_fetch = std::make_unique<ins_manifest_fetch>(m_options.work_folder, m_options.beta, m_options.staging);
    switch (m_fetch->poll()) {
    case ins_manifest_fetch::fetch_done:
        m_fetch.reset();
        // The scope is set before the callback and the scan, so both meet the choice of optional
        // files already in force.
        ins_set_install_scope(1, 1, m_options.optional_files ? 1 : 0);
        if (on_manifest_ready)
            on_manifest_ready();
        m_scan_cursor = 0;
        m_phase = ins_flow_phase::scan;
        if (on_scan_started)
            on_scan_started();
        return;
    case ins_manifest_fetch::fetch_failed:
    case ins_manifest_fetch::fetch_installer_too_old:
        // The error and text are read out of m_fetch, so it can be released only afterwards. Too
        // old and failed end alike here; the text tells them apart.
        fail(m_fetch->error(), m_fetch->failure_text());
        m_fetch.reset();
        return;
    default:
        return;
    }
}

// Serves both scans: next is plan for the first and verify for the second. A file that cannot be
// read is reported and the phase stays, so the following poll carries on with the scan.
void ins_install_flow::poll_scan(ins_flow_phase next)
{
    const int32_t status = ins_poll_checksum_scan(m_scan_cursor, 0, m_scan_progress);
    if (status == ins_scan_read_failed) {
        // Passed over as the application's steps do: the file counts as missing and is fetched again.
        std::string item;
        const err_code_t error = ins_get_scan_error(item);
        if (on_read_failed)
            on_read_failed(item, error);
        return;
    }
    if (status != ins_scan_finished)
        return;
    // Back to the start for the second scan, which uses the same cursor.
    m_scan_cursor = 0;
    // Decided in the first scan only. After the download the files of a fresh installation have
    // signatures too, and the second scan would call it an update. An empty signature or "NONE"
    // counts as no file.
    if (m_phase == ins_flow_phase::scan) {
        // A folder that already holds any file of the build is being updated.
        const installer_directory& dir = get_installer_directory();
        bool existing = false;
        for (size_t i = 0; i < dir.groups.size() && !existing; ++i) {
            const std::string& have = dir.file_for_selected_build(i).have_signature;
            existing = !have.empty() && have != "NONE";
        }
        m_update = existing;
    }
    m_phase = next;
}

void ins_install_flow::plan()
{
    if (!ins_plan_file_actions(true)) {
        fail({}, "the installation was cancelled");
        return;
    }
    if (on_planned)
        on_planned();
    m_phase = ins_flow_phase::prepare;
}

void ins_install_flow::prepare()
{
    // The folders first, so that the installation is recorded only where it can exist; the deletion can empty
    // folders that planned files need, so they are made again after it.
    if (const err_code_t e = ins_create_install_folders(); e.failed()) {
        fail(e, "the installation's folders cannot be made");
        return;
    }
    if (m_options.record_installation)
        register_known_install(ins_install_folder);
    ins_delete_obsolete_files();
    if (const err_code_t e = ins_create_install_folders(); e.failed()) {
        fail(e, "the installation's folders cannot be made");
        return;
    }

    const installer_directory& dir = get_installer_directory();
    bool any_file = false;
    for (size_t i = 0; i < dir.groups.size() && !any_file; ++i)
        any_file = dir.file_for_selected_build(i).install == 1;
    // With nothing to fetch the download phase and its callbacks are skipped, but the installation
    // is still scanned and verified.
    if (!any_file) {
        m_phase = ins_flow_phase::verify_scan;
        return;
    }
    m_request_cursor = 0;
    m_completed_cursor = 0;
    m_servers_waiting = false;
    m_downloaded = true;
    // The phase and the cursors are set before the callback, so a callback that queries the flow
    // sees the download as begun.
    m_phase = ins_flow_phase::download;
    if (on_download_started)
        on_download_started();
}

void ins_install_flow::poll_download()
{
    const int32_t status = ins_pump_downloads(m_request_cursor, ins_current_disk, m_completed_cursor);
    switch (status) {
    case ins_pump_done:
        if (on_download_finished)
            on_download_finished(true);
        m_phase = ins_flow_phase::verify_scan;
        return;
    case ins_pump_failed:
    case ins_pump_change_disc: {
        // Taken before the pipeline is stopped, and in both cases, though its text is used only
        // for a failed download. A request for another disc ends the flow with an error of its
        // own.
        const ins_install_error failure = ins_take_install_error(true);
        (void)ins_stop_install_pipeline();
        if (on_download_finished)
            on_download_finished(false);
        if (status == ins_pump_change_disc)
            fail(err_app(err_app_net_bad_state), "the download failed: the download asked for another disc");
        else
            fail(failure.error, "the download failed: " + failure.user_text + " (" + failure.item + ")");
        return;
    }
    case ins_pump_all_servers_waiting:
        // Reported once per spell of waiting: the flag holds back repeats on later polls, and any
        // ordinary status clears it so that the next spell is reported again.
        if (!m_servers_waiting && on_all_servers_waiting)
            on_all_servers_waiting();
        m_servers_waiting = true;
        return;
    default:
        m_servers_waiting = false;
        return;
    }
}

void ins_install_flow::verify()
{
    // Plans again without changing anything: every file must be as the build wants it, except changed files,
    // which the check keeps and counts instead of asking about them again.
    m_kept_files = 0;
    {
        // The replacement answer lasts until the inner block closes, so it applies to this
        // planning run and not to what follows. The counter was set to zero just before, so
        // m_kept_files covers this run alone.
        const UTL_scoped_services<ins_plan_services> keep_every_changed_file({ [this](const std::string&, bool) {
            ++m_kept_files;
            return int32_t { ins_modified_keep };
        } });
        (void)ins_plan_file_actions(true);
    }
    const installer_directory& dir = get_installer_directory();
    bool matches = true;
    // Goes through all files instead of stopping at the first mismatch, so on_mismatch hears of
    // each one. A file still marked for installing is absent or differs; one marked for removal
    // should be gone.
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        const ins_file_record& r = dir.file_for_selected_build(i);
        if (r.install == 1 || r.remove == 1) {
            if (on_mismatch)
                on_mismatch(r.path);
            matches = false;
        }
    }
    if (!matches) {
        fail({}, "the installation does not match build " + std::to_string(dir.selected_build));
        return;
    }
    m_phase = ins_flow_phase::done;
}

void ins_install_flow::fail(err_code_t error, std::string text)
{
    m_error = std::move(error);
    m_failure_text = std::move(text);
    m_phase = ins_flow_phase::failed;
}
