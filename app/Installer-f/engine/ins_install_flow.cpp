#include "app/Installer-f/engine/ins_install_flow.h"

#include "app/Installer-f/engine/ins_checksum_scan.h"
#include "app/Installer-f/engine/ins_download_driver.h"
#include "app/Installer-f/engine/ins_obsolete.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/engine/ins_url_signer.h"
#include "core/debug/byte_size.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/files/zip_archive.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_session.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/known_installs.h"
#include "core/installer/scenery_regions.h"
#include "core/installer/server_list.h"
#include "core/installer/signed_urls.h"
#include "core/types/command_line_options.h"
#include "platform/file_system.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace {

constexpr const char* server_list_name = "server_list_12.txt";
constexpr const char* manifest_name = "directory.txt";

// A reader's result other than success and "too old" fails the step as an error of the authorisation domain,
// which is where the product keeps the codes of unreadable server data.
err_code_t read_result_error(int32_t result) { return err_code_t(err_domain_signing, result); }

float clamped_percent(float percent) { return std::clamp(percent, 0.0f, 100.0f); }

// Takes "directory.txt" out of the manifest's zip into text. Any other entry, however named, stays in the archive
// in memory: the program has no use for it and it must not land anywhere on disk.
err_code_t unpack_manifest(const std::vector<uint8_t>& zip, std::vector<uint8_t>& text, uint64_t max_bytes)
{
    kmap_class image;
    image.from_memory(zip.data(), zip.size());
    err_code_t error;
    const std::unique_ptr<UTL_zip_archive> archive = UTL_zip_archive::open(image, &error);
    if (!archive)
        return error.failed() ? error : err_app(err_app_zip_open);
    TRY_ERR(archive->read_file(manifest_name, text, max_bytes));
    return err_no_error;
}

} // namespace

// ---- ins_manifest_fetch -------------------------------------------------------------------------------------------

ins_manifest_fetch::ins_manifest_fetch(std::string folder, bool beta, bool staging, ins_manifest_fetch_limits limits,
    int32_t install_method, int32_t server_index, ins_manifest_fetch_hooks hooks)
    : m_folder(std::move(folder))
    , m_beta(beta)
    , m_staging(staging)
    , m_limits(limits)
    , m_install_method(install_method)
    , m_server_index(server_index)
    , m_hooks(std::move(hooks))
{
}

ins_manifest_fetch::~ins_manifest_fetch()
{
    // The reader has taken what it needs from the manifest; a copy left behind would outlive the run.
    if (m_manifest_written)
        (void)FILE_delete(m_folder + manifest_name);
}

ins_manifest_fetch::state ins_manifest_fetch::poll()
{
    switch (m_state) {
    case fetch_start: {
        UTL_http_request request;
        request.url = UTL_http_lookup_base(m_staging) + "/_lookup_12_/" + server_list_name;
        request.max_body_bytes = m_limits.server_list_bytes;
        // Read once this run and gone with its folder: nothing waits for it to reach the disk.
        request.scratch_destination = true;
        m_request = std::make_unique<UTL_http_get_file>(std::move(request), m_folder + server_list_name, false);
        return m_state = fetch_server_list;
    }
    case fetch_server_list:
        return m_request->is_done() ? on_server_list_fetched() : m_state;
    case fetch_sign_manifest:
        switch (m_signing->poll()) {
        case ins_signed_url_request::running:
            return m_state;
        case ins_signed_url_request::done: {
            const std::string url = m_signing->signed_url();
            m_signing.reset();
            return start_manifest_transfer(url);
        }
        case ins_signed_url_request::failed:
            return fail(m_signing->error(), m_signing->failure_text());
        }
        return m_state;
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
    switch (m_state) {
    case fetch_server_list:
        return clamped_percent(m_request->get_percent()) * 0.25f;
    case fetch_sign_manifest:
        return 25.0f;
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
    const std::unique_ptr<UTL_http_get_file> request = std::move(m_request);
    const std::string lookup = UTL_http_lookup_base(m_staging);
    if (!request->succeeded()) {
        report_transfer_failure(*request, "server list", __LINE__);
        return fail(request->get_error(),
            UTL_http_redact_addresses(
                "cannot fetch the server list from " + lookup + ": " + error_to_string(request->get_error())));
    }

    server_list& list = get_server_list();
    std::string text;
    const int32_t parsed = parse_server_list(m_folder + server_list_name, list, &text);
    if (parsed == ins_read_header_rejected)
        return too_old("the server list needs a newer installer");
    if (parsed != ins_read_ok)
        return fail(read_result_error(parsed), "the server list cannot be read: " + text);
    if (get_command_line_options().has_option("--list_branches")) {
        std::string branches = "Found branches:\n";
        for (const branch_entry& branch : list.branches)
            branches += branch.key + ": " + std::to_string(branch.build_number) + "\n";
        print(branches);
    }
    if (m_install_method == install_method_content_network) {
        // The build's files and its manifest lie under the content network's base, reached only through
        // addresses signed for the account.
        std::string base = m_beta ? list.beta : list.full;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        if (base.rfind("https://", 0) != 0 && base.rfind("http://", 0) != 0)
            return fail(err_app(err_app_net_no_server),
                "the server list gives no content-network location for the " + std::string(m_beta ? "beta" : "full")
                    + " build");
        get_installer_directory().clear();
        m_content_base = base;
        m_signing = std::make_unique<ins_signed_url_request>(base + "/directory.txt.zip", m_hooks.request_token);
        return m_state = fetch_sign_manifest;
    }
    const server_entry* server = list.server_at(m_server_index);
    if (!server)
        return fail(err_app(err_app_net_no_server), "the server list names no mirror server");

    // From here until the manifest has been read the directory holds no file records.
    installer_directory& dir = get_installer_directory();
    dir.clear();
    return start_manifest_transfer(server_base_url(*server) + UTL_http_escape_path(list.manifest));
}

ins_manifest_fetch::state ins_manifest_fetch::start_manifest_transfer(std::string url)
{
    // Into memory: only one entry of the archive is wanted, and its size is capped on the way in.
    UTL_http_request manifest;
    manifest.url = std::move(url);
    manifest.max_body_bytes = m_limits.manifest_zip_bytes;
    m_request = std::make_unique<UTL_http_get_file>(std::move(manifest), std::string(), false);
    // A network install: no disc is in use from here on.
    ins_current_disk = -1;
    return m_state = fetch_manifest;
}

ins_manifest_fetch::state ins_manifest_fetch::on_manifest_fetched()
{
    const std::unique_ptr<UTL_http_get_file> request = std::move(m_request);
    if (!request->succeeded()) {
        report_transfer_failure(*request, "directory", __LINE__);
        // A reply that arrived and then could not be unpacked is the archive's fault, not the connection's.
        const bool arrived = request->get_http_status() == 200;
        return fail(request->get_error(),
            UTL_http_redact_addresses(
                std::string(arrived ? "cannot unpack the manifest: " : "cannot fetch the manifest: ")
                + error_to_string(request->get_error())));
    }

    if (m_install_method == install_method_content_network)
        m_manifest_rate = request->get_rate();
    std::vector<uint8_t> manifest;
    {
        std::vector<uint8_t> zip;
        request->take_body(zip);
        if (const err_code_t e = unpack_manifest(zip, manifest, m_limits.manifest.max_text_bytes); e.failed())
            return fail(e, "cannot unpack the manifest: " + error_to_string(e));
    }

    // The records are read from the text in memory, which is what the working copy holds: the reading need not
    // wait for the disk, nor map the copy back in. The copy is written once they are read, not beside the
    // reading: a manifest bad enough to end the program ends it from inside the reading, and the work folder's
    // removal on the way out must not meet a write still going on into it.
    const std::string path = m_folder + manifest_name;
    installer_directory& dir = get_installer_directory();
    std::string text;
    const int32_t mode
        = m_install_method == install_method_content_network ? install_method_content_network : install_method_mirrors;
    const int32_t read = read_installer_directory_text(
        path, manifest.data(), manifest.size(), dir, mode, &text, m_limits.manifest);
    if (read == ins_read_ok) {
        // Removed with the fetch, even when only part of it could be written.
        m_manifest_written = true;
        if (const err_code_t written = FILE_write_scratch_file(path, manifest); written.failed()) {
            // A manifest that could not be stored is not used: the records go as they came.
            dir.clear();
            return fail(written, "cannot unpack the manifest: " + error_to_string(written));
        }
    }
    if (read == ins_read_header_rejected)
        return too_old("the manifest needs a newer installer");
    if (read != ins_read_ok)
        return fail(read_result_error(read), "the manifest cannot be read: " + text);

    // Where the build's files are, relative to a mirror's folder; a full address of the first mirror is taken
    // relative to it.
    const server_list& list = get_server_list();
    if (m_install_method == install_method_content_network) {
        dir.build_base = m_content_base;
    } else {
        const server_entry* server = list.server_at(m_server_index);
        std::string base = m_beta ? list.beta : list.final;
        const std::string mirror = server ? server_base_url(*server) : std::string();
        if (!mirror.empty() && base.rfind(mirror, 0) == 0)
            base.erase(0, mirror.size());
        if (base.empty() || base.find("://") != std::string::npos)
            return fail(err_app(err_app_net_no_server),
                "the server list gives no mirror location for the " + std::string(m_beta ? "beta" : "final")
                    + " build");
        dir.build_base = base;
    }

    if (choose_build() == fetch_failed)
        return m_state;
    ins_current_disk = -1;
    // The content network carries every region of the product: which of them the manifest has is marked anew.
    if (m_install_method == install_method_content_network)
        ins_mark_available_scenery();
    return m_state = fetch_done;
}

ins_manifest_fetch::state ins_manifest_fetch::choose_build()
{
    const command_line_options& options = get_command_line_options();
    const server_list& list = get_server_list();
    installer_directory& dir = get_installer_directory();
    if (options.has_option("--branch")) {
        // Every entry of that name is taken in turn, so the last one wins.
        const std::string name = options.get_value("--branch");
        int32_t matches = 0;
        for (const branch_entry& branch : list.branches) {
            if (branch.key != name)
                continue;
            ++matches;
            dir.selected_build = branch.build_number;
            dir.build_base = branch.name;
        }
        if (matches == 0) {
            print("ERROR: did not find branch head " + name + "\n");
            return fail(err_code_t(err_domain_signing, signed_urls_bad_reply), "no branch is named " + name);
        }
        if (matches > 1) {
            char line[512];
            std::snprintf(line, sizeof line, "WARNING: found %d branches named %s. Using build number %d\n", matches,
                name.c_str(), dir.selected_build);
            print(line);
        }
        return m_state;
    }
    // An explicit build (read_installer_directory applied "--install_numeric", and "--install_name" named the
    // folder) wins over the release choice.
    if (options.has_option("--install_name") || options.has_option("--install_numeric"))
        return m_state;
    const int32_t wanted = m_beta ? list.beta_version : list.final_version;
    if (wanted > dir.latest_build)
        debug_log_printf(2, "SIM",
            m_beta ? "Beta build %d not selected because manifest goes up to %d\n"
                   : "Final build %d not selected because manifest goes up to %d\n",
            wanted, dir.latest_build);
    else if (wanted > 0)
        dir.selected_build = wanted;
    return m_state;
}

void ins_manifest_fetch::report_transfer_failure(const UTL_http_get_file& request, const char* what, int line) const
{
    // The address goes to the log without its query: a signed address's query is its credential.
    const err_code_t error = request.get_error();
    const uint32_t domain = error.domain();
    if (domain == err_domain_errno || domain == err_domain_signing) {
        debug_log_printf(3, "NET", "Error getting %s: %s", what, UTL_http_redact_addresses(error_to_string(error)).c_str());
        debug_log_printf(3, "NET", "Getting URL: %s", UTL_http_url_for_log(request.get_url()).c_str());
        const bool own_place = !request.get_error_file().empty();
        debug_log_printf(3, "NET", "At: %s:%d", own_place ? request.get_error_file().c_str() : __FILE__,
            own_place ? request.get_error_line() : line);
    }
    if ((domain == err_domain_os || domain == err_domain_errno) && !request.get_dest_path().empty())
        debug_log_printf(1, "INS", "Delete %s and re-try", request.get_dest_path().c_str());
}

void ins_manifest_fetch::print(const std::string& text) const
{
    if (m_hooks.console) {
        m_hooks.console(text);
        return;
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

ins_manifest_fetch::state ins_manifest_fetch::fail(err_code_t error, std::string text)
{
    debug_log_printf(3, "NET", "%s", text.c_str());
    m_error = std::move(error);
    m_failure_text = std::move(text);
    return m_state = fetch_failed;
}

ins_manifest_fetch::state ins_manifest_fetch::too_old(std::string text)
{
    debug_log_printf(2, "NET", "%s", text.c_str());
    m_failure_text = std::move(text);
    return m_state = fetch_installer_too_old;
}

// ---- Preparing the folders --------------------------------------------------------------------------------------

err_code_t ins_prepare_install_folders(
    ins_install_run& run, bool record_installation, err_code_t* again, bool* recorded)
{
    const ins_session& session = run.session;
    if (recorded)
        *recorded = false;
    // The folders first, so that the installation is recorded only where it can exist; the deletion can empty
    // folders that planned files need, so they are made again after it.
    if (const err_code_t e = ins_create_install_folders(run); e.failed())
        return e;
    debug_log_printf(1, "DST", "Beginning installation to %s", session.install_folder.c_str());
    if (record_installation) {
        const bool added = register_known_install(session.install_folder);
        if (recorded)
            *recorded = added;
    }
    ins_delete_obsolete_files(run);
    const err_code_t second = ins_create_install_folders(run);
    if (again)
        *again = second;
    return {};
}

// ---- ins_install_flow -----------------------------------------------------------------------------------------------

ins_install_flow::ins_install_flow(ins_install_flow_options options)
    : ins_install_flow(std::move(options), ins_capture_session())
{
}

ins_install_flow::ins_install_flow(ins_install_flow_options options, ins_session session)
    : m_options(std::move(options))
    , m_run(std::move(session), get_installer_directory())
{
    m_run.session.scope = ins_make_install_scope(1, 1, m_options.optional_files ? 1 : 0);
}

ins_install_flow::~ins_install_flow()
{
    if (ins_checksum_scan_running(m_run))
        (void)ins_stop_checksum_scan(m_run);
    (void)ins_stop_install_pipeline(m_run);
}

ins_flow_phase ins_install_flow::poll()
{
    // A phase that ends hands over to the next in the same poll: a frame's wait between the manifest, the scan,
    // the plan and the folders would only lengthen the run. The check comes a poll later, so that it runs on
    // what the frame in between let happen; done and failed end the poll as always.
    while (true) {
        const ins_flow_phase before = m_phase;
        poll_phase();
        if (m_phase == before || m_phase == ins_flow_phase::verify || m_phase == ins_flow_phase::done
            || m_phase == ins_flow_phase::failed)
            return m_phase;
    }
}

void ins_install_flow::poll_phase()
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
}

float ins_install_flow::manifest_progress() const
{
    if (m_fetch)
        return m_fetch->progress();
    return m_phase == ins_flow_phase::manifest ? 0.0f : 100.0f;
}

void ins_install_flow::poll_manifest()
{
    if (!m_fetch) {
        m_fetch = std::make_unique<ins_manifest_fetch>(m_options.work_folder, m_options.beta, m_options.staging,
            ins_manifest_fetch_limits {}, m_options.install_method, m_run.session.server_index);
        // Started while the manifest comes, the pipeline's threads are ready when the download begins.
        ins_prestart_pipeline_threads();
    }
    switch (m_fetch->poll()) {
    case ins_manifest_fetch::fetch_done:
        m_fetch.reset();
        if (!selected_build_in_manifest()) {
            const installer_directory& dir = m_run.manifest;
            m_build_not_in_manifest = true;
            fail(err_app(err_app_net_bad_state),
                "--install_numeric=" + get_command_line_options().get_value("--install_numeric")
                    + " names no build of the manifest, which goes up to build " + std::to_string(dir.latest_build));
            return;
        }
        if (on_manifest_ready)
            on_manifest_ready();
        m_scan_cursor = 0;
        m_phase = ins_flow_phase::scan;
        if (on_scan_started)
            on_scan_started();
        return;
    case ins_manifest_fetch::fetch_failed:
    case ins_manifest_fetch::fetch_installer_too_old:
        fail(m_fetch->error(), m_fetch->failure_text());
        m_fetch.reset();
        return;
    default:
        return;
    }
}

void ins_install_flow::poll_scan(ins_flow_phase next)
{
    const int32_t status = ins_poll_checksum_scan(
        m_run, m_scan_cursor, 0, m_scan_progress, m_phase == ins_flow_phase::verify_scan ? &m_known : nullptr);
    if (status == ins_scan_read_failed) {
        // Passed over as the application's steps do: the file counts as missing and is fetched again. The check's
        // scan counts its own failures, since a file it cannot read is one the install did not repair.
        std::string item;
        const err_code_t error = ins_get_scan_error(m_run, item);
        ++m_read_failures;
        if (on_read_failed)
            on_read_failed(item, error);
        return;
    }
    if (status != ins_scan_finished)
        return;
    m_scan_cursor = 0;
    m_known.clear();
    if (m_phase == ins_flow_phase::scan) {
        m_read_failures = 0;
        // A folder that already holds any file of the build is being updated.
        const installer_directory& dir = m_run.manifest;
        bool existing = false;
        for (size_t i = 0; i < dir.groups.size() && !existing; ++i) {
            const ins_signature& have = dir.file_for_selected_build(i).have_signature;
            existing = !have.empty() && have != "NONE";
        }
        m_update = existing;
    }
    m_phase = next;
}

void ins_install_flow::plan()
{
    if (!ins_plan_file_actions(m_run, true)) {
        fail({}, "the installation was cancelled");
        return;
    }
    if (on_planned)
        on_planned();
    m_phase = ins_flow_phase::prepare;
}

void ins_install_flow::prepare()
{
    if (!enough_free_space())
        return;
    err_code_t again;
    if (const err_code_t e = ins_prepare_install_folders(m_run, m_options.record_installation, &again);
        e.failed() || again.failed()) {
        fail(e.failed() ? e : again, "the installation's folders cannot be made");
        return;
    }

    const installer_directory& dir = m_run.manifest;
    bool any_file = false;
    for (size_t i = 0; i < dir.groups.size() && !any_file; ++i)
        any_file = dir.file_for_selected_build(i).install == 1;
    if (!any_file) {
        start_verify_scan();
        return;
    }
    m_request_cursor = 0;
    m_completed_cursor = 0;
    m_servers_waiting = false;
    m_downloaded = true;
    m_phase = ins_flow_phase::download;
    if (on_download_started)
        on_download_started();
}

void ins_install_flow::poll_download()
{
    const int32_t status = ins_pump_downloads(m_run, m_request_cursor, m_completed_cursor);
    switch (status) {
    case ins_pump_done:
        if (on_download_finished)
            on_download_finished(true);
        start_verify_scan();
        return;
    case ins_pump_failed:
    case ins_pump_change_disc: {
        const ins_install_error failure = ins_take_install_error(m_run, true);
        (void)ins_stop_install_pipeline(m_run);
        if (on_download_finished)
            on_download_finished(false);
        if (status == ins_pump_change_disc)
            fail(err_app(err_app_net_bad_state), "the download failed: the download asked for another disc");
        else
            fail(failure.error,
                UTL_http_redact_addresses("the download failed: " + failure.user_text + " (" + failure.item + ")"));
        return;
    }
    case ins_pump_all_servers_waiting:
        if (!m_servers_waiting && on_all_servers_waiting)
            on_all_servers_waiting();
        m_servers_waiting = true;
        return;
    default:
        m_servers_waiting = false;
        return;
    }
}

void ins_install_flow::start_verify_scan()
{
    // What this run has established needs no second read of its contents: a file written after the decompressor
    // checked its MD5 (the writer marked it matching), and a file the first scan hashed that the plan left
    // alone. The check only makes sure each is still there as a file; deleted files are looked for as usual.
    // A run that wrote and deleted nothing (an installation already up to date) has the first scan's result for
    // every file, taken moments ago: the check plans on it again without a second pass over the folder.
    const installer_directory& dir = m_run.manifest;
    m_known.assign(dir.groups.size(), 0);
    bool changed_anything = m_downloaded;
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        const ins_file_record& r = dir.file_for_selected_build(i);
        const bool written = r.install == 1 && r.matches == 1 && r.have_signature == r.signature;
        const bool untouched = r.install == 0 && r.remove == 0;
        m_known[i] = written || untouched ? 1 : 0;
        changed_anything = changed_anything || !untouched;
    }
    m_scan_cursor = 0;
    if (!changed_anything) {
        m_known.clear();
        m_phase = ins_flow_phase::verify;
        return;
    }
    m_phase = ins_flow_phase::verify_scan;
}

void ins_install_flow::verify()
{
    // Plans again without changing anything: every file must be as the build wants it, except changed files,
    // which the check keeps and counts instead of asking about them again.
    m_kept_files = 0;
    {
        const UTL_scoped_services<ins_plan_services> keep_every_changed_file({ [this](const std::string&, bool) {
            ++m_kept_files;
            return int32_t { ins_modified_keep };
        } });
        (void)ins_plan_file_actions(m_run, true);
    }
    const installer_directory& dir = m_run.manifest;
    bool matches = true;
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        const ins_file_record& r = dir.file_for_selected_build(i);
        if (r.install == 1 || r.remove == 1) {
            if (on_mismatch)
                on_mismatch(r.path);
            matches = false;
        }
    }
    // A file the check cannot read may still be one the build no longer has, which plans no action: the read
    // failure itself is the mismatch.
    if (m_read_failures > 0) {
        fail({},
            "the installation cannot be checked: " + std::to_string(m_read_failures)
                + (m_read_failures == 1 ? " file cannot be read" : " files cannot be read"));
        return;
    }
    if (!matches) {
        fail({}, "the installation does not match build " + std::to_string(dir.selected_build));
        return;
    }
    m_phase = ins_flow_phase::done;
}

bool ins_install_flow::selected_build_in_manifest() const
{
    const command_line_options& options = get_command_line_options();
    if (!options.has_option("--install_numeric"))
        return true;
    // The manifest reader passes over a value that is no number and selects the latest build: that is no more
    // the asked build than one the manifest does not reach.
    const std::string text = options.get_value("--install_numeric");
    int32_t asked = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), asked);
    const installer_directory& dir = m_run.manifest;
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || asked != dir.selected_build)
        return false;
    // A build between two that changed files is one the manifest can still give; before its first build or
    // after its last there is none.
    int32_t earliest = 0;
    for (const ins_file_group& group : dir.groups)
        for (const ins_file_record& record : group)
            if (earliest == 0 || record.build < earliest)
                earliest = record.build;
    return asked > 0 && asked >= earliest && asked <= dir.latest_build;
}

bool ins_install_flow::enough_free_space()
{
    const installer_directory& dir = m_run.manifest;
    uint64_t planned = 0;
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        const ins_file_record& r = dir.file_for_selected_build(i);
        if (r.install == 1)
            planned += static_cast<uint64_t>(r.install_kb * 1024.0);
    }
    if (planned == 0)
        return true;
    // The installation folder may not exist yet; its file system is that of the nearest folder that does.
    std::string folder = m_run.session.install_folder;
    while (!folder.empty() && !FILE_is_dir(folder)) {
        if (folder.back() == '/')
            folder.pop_back();
        const size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    }
    uint64_t available = 0;
    err_code_t e;
    if (m_options.free_space)
        e = m_options.free_space(folder, available);
    else {
        // Asked of the folder itself: the file functions' form asks of the folder that holds a path.
        uint64_t total = 0;
        if (const int failed = platform_free_space(folder.empty() ? std::string(".") : folder, total, available))
            e = err_from_errno(failed, folder);
    }
    if (e.failed()) {
        // Not knowing is no reason to refuse: the writer still stops cleanly on a full disk.
        debug_log_printf(2, "INS", "The free space of %s is unknown: %s", folder.c_str(), error_to_string(e).c_str());
        return true;
    }
    debug_log_printf(1, "INS", "The plan writes %llu bytes; %llu are free in %s",
        static_cast<unsigned long long>(planned), static_cast<unsigned long long>(available), folder.c_str());
    if (planned <= available)
        return true;
    fail(err_from_errno(ENOSPC, folder),
        "not enough free space in " + folder + ": the installation needs " + UTL_format_byte_size(planned) + " ("
            + std::to_string(planned) + " bytes), " + UTL_format_byte_size(available) + " ("
            + std::to_string(available) + " bytes) are free");
    return false;
}

void ins_install_flow::fail(err_code_t error, std::string text)
{
    m_error = std::move(error);
    m_failure_text = std::move(text);
    m_phase = ins_flow_phase::failed;
}
