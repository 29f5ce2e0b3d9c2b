// corvida-headless-install: an install or update run the way the installer application's steps run it, with
// no window. It fetches the server list from the lookup server, reads the manifest of the chosen build from
// the first mirror, scans the installation, plans, makes the folders, records the installation, deletes what
// the build no longer uses and downloads the rest through the install pipeline, one frame at a time. It
// prints what it adds, changes and deletes, the progress and the statistics, and exits 0 only when a scan
// after the install finds the installation matching the build (apart from changed files the user keeps).
//
// Mirror downloads only: the content network needs the account sign-in, which has no headless form yet.
//
// It records an analytics session as the application does: opened at start-up, given the install event at the
// end and closed. Only with "--allow_analytics" (the user's permission) is the session uploaded to the lookup
// server; the program then gives the upload a few seconds to land before it exits.

#include "app/Installer-f/ins_analytics.h"
#include "app/Installer-f/ins_checksum_scan.h"
#include "app/Installer-f/ins_download_driver.h"
#include "app/Installer-f/ins_obsolete.h"
#include "app/Installer-f/ins_pipeline.h"
#include "app/Installer-f/ins_plan.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"
#include "core/files/zip_archive.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/known_installs.h"
#include "core/installer/server_list.h"
#include "core/thread/runloop.h"
#include "core/types/command_line_options.h"
#include "core/types/product_info.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_state.h"
#include "core/ui/ktim.h"
#include "core/ui/worker_threads.h"
#include "platform/process_args.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* usage_text
    = "corvida-headless-install: installs or updates Corvida 12 from the mirror servers without a window.\n"
      "\n"
      "  --lookup_server=URL      the lookup server that gives the server list\n"
      "  --install_folder=PATH    the installation folder (made when missing)\n"
      "  --beta                   the beta build instead of the final one\n"
      "  --install_numeric=N      this build of the manifest\n"
      "  --os=ALL|APL|VUR|LIN     whose system's files to install (VUR unless given)\n"
      "  --ca_bundle=FILE         certificate authorities to trust for HTTPS\n"
      "  --optional               the optional files too\n"
      "  --modified_files=keep|replace|cancel\n"
      "                           what to do with installed files the user changed (keep unless given)\n"
      "  --log_folder=PATH        where the log goes (the temporary folder unless given)\n"
      "  --no_known_installs      do not record the installation\n"
      "  --allow_analytics        upload the run's analytics session to the lookup server at the end\n"
      "  --staging                upload it to the staging lookup server (--staging_server=URL) instead\n";

// Frames of the polls: short, since nothing is drawn, but never a busy spin.
constexpr auto frame_sleep = std::chrono::milliseconds(2);

// How long an analytics upload may take before the program exits without waiting for it.
constexpr auto analytics_grace = std::chrono::seconds(5);

constexpr const char* analytics_product = "Corvida Installer";
constexpr const char* analytics_version = "5.3.0-b1";

void next_frame()
{
    std::this_thread::sleep_for(frame_sleep);
    get_ktim().update();
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "corvida-headless-install: %s\n", what.c_str());
    return 1;
}

size_t append_to_vector(char* data, size_t size, size_t count, void* user)
{
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), data, data + size * count);
    return size * count;
}

// One GET into a file, blocking: the tool has no frame to keep alive while the small files come in.
err_code_t fetch_to_file(const std::string& url, const std::string& path)
{
    CURL* curl = curl_easy_init();
    if (!curl)
        return err_from_curl(CURLE_FAILED_INIT, url);
    std::vector<uint8_t> body;
    err_code_t result = UTL_http_apply_settings(curl, {});
    if (result.ok()) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_vector);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK)
            result = err_from_curl(code, UTL_http_url_for_log(url));
        else if (status != 200)
            result = err_from_http(static_cast<int>(status), UTL_http_url_for_log(url));
    }
    curl_easy_cleanup(curl);
    if (result.failed())
        return result;
    return FILE_write_whole_file(path, body);
}

std::string make_work_folder()
{
    std::random_device random;
    const fs::path folder = fs::temp_directory_path() / ("corvida-headless-" + std::to_string(random()));
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder.string() + "/";
}

// The manifest's server list, then the manifest of the wanted build, from the first mirror.
bool read_manifest(const std::string& work, bool beta, std::string& error)
{
    const std::string list_path = work + "server_list_12.txt";
    const std::string lookup = UTL_http_lookup_base(false);
    if (const err_code_t e = fetch_to_file(lookup + "/_lookup_12_/server_list_12.txt", list_path); e.failed()) {
        error = "cannot fetch the server list from " + lookup + ": " + error_to_string(e);
        return false;
    }
    server_list& list = get_server_list();
    std::string text;
    const int32_t parsed = parse_server_list(list_path, list, &text);
    if (parsed == ins_read_header_rejected) {
        error = "the server list needs a newer installer";
        return false;
    }
    if (parsed != ins_read_ok) {
        error = "the server list cannot be read: " + text;
        return false;
    }
    const server_entry* server = list.server_at(ins_server_index);
    if (!server) {
        error = "the server list names no mirror server";
        return false;
    }

    const std::string zip_path = work + "directory.txt.zip";
    const std::string manifest_url = server_base_url(*server) + list.manifest;
    if (const err_code_t e = fetch_to_file(manifest_url, zip_path); e.failed()) {
        error = "cannot fetch the manifest: " + error_to_string(e);
        return false;
    }
    if (const err_code_t e = unzip_file_to_folder(zip_path, work, nullptr); e.failed()) {
        error = "cannot unpack the manifest: " + error_to_string(e);
        return false;
    }
    installer_directory& dir = get_installer_directory();
    const int32_t read = read_installer_directory(work + "directory.txt", dir, install_method_mirrors, &text);
    if (read != ins_read_ok) {
        error = read == ins_read_header_rejected ? "the manifest needs a newer installer"
                                                 : "the manifest cannot be read: " + text;
        return false;
    }

    // Where the build's files are, relative to a mirror's folder; a full address of the first mirror is
    // taken relative to it.
    std::string base = beta ? list.beta : list.final;
    const std::string mirror = server_base_url(*server);
    if (base.rfind(mirror, 0) == 0)
        base.erase(0, mirror.size());
    if (base.empty() || base.find("://") != std::string::npos) {
        error = "the server list gives no mirror location for the " + std::string(beta ? "beta" : "final") + " build";
        return false;
    }
    dir.build_base = base;

    // An explicit build number (read_installer_directory applied it) wins over the release choice.
    if (!get_command_line_options().has_option("--install_numeric")) {
        const int32_t wanted = beta ? list.beta_version : list.final_version;
        if (wanted > dir.latest_build)
            debug_log_printf(1, "INS",
                beta ? "Beta build %d not selected because manifest goes up to %d\n"
                     : "Final build %d not selected because manifest goes up to %d\n",
                wanted, dir.latest_build);
        else if (wanted > 0)
            dir.selected_build = wanted;
    }
    return true;
}

// Runs the scan to its end; read failures are printed and passed over, as the application's steps do.
void run_scan()
{
    int32_t cursor = 0;
    float progress = 0;
    int32_t status = ins_scan_running;
    while ((status = ins_poll_checksum_scan(cursor, 0, progress)) != ins_scan_finished) {
        if (status == ins_scan_read_failed) {
            std::string item;
            const err_code_t e = ins_get_scan_error(item);
            std::printf("  cannot read %s: %s\n", item.c_str(), error_to_string(e).c_str());
        }
        next_frame();
    }
}

ins_file_modified_handler modified_handler(const std::string& answer, int32_t& asked)
{
    int32_t choice = ins_modified_keep;
    if (answer == "replace")
        choice = ins_modified_replace;
    else if (answer == "cancel")
        choice = ins_modified_cancel;
    return [choice, &asked](const std::string& path, bool delete_mode) {
        ++asked;
        std::printf("  changed by the user: %s (%s)\n", path.c_str(),
            choice == ins_modified_keep         ? "kept"
                : choice == ins_modified_cancel ? "cancel"
                : delete_mode                   ? "deleted"
                                                : "replaced");
        return choice;
    };
}

void print_plan()
{
    const installer_directory& dir = get_installer_directory();
    int32_t added = 0, changed = 0, deleted = 0;
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        const ins_file_record& r = dir.file_for_selected_build(i);
        if (r.install == 1 && r.have_signature == "NONE") {
            std::printf("  added:   %s\n", r.path.c_str());
            ++added;
        } else if (r.install == 1) {
            std::printf("  changed: %s\n", r.path.c_str());
            ++changed;
        } else if (r.remove == 1) {
            std::printf("  deleted: %s\n", r.path.c_str());
            ++deleted;
        }
    }
    std::printf(
        "Plan: %d added, %d changed, %d deleted, %zu in the manifest.\n", added, changed, deleted, dir.groups.size());
}

bool run_downloads(std::string& error)
{
    int32_t request_cursor = 0;
    int32_t completed_cursor = 0;
    auto last_report = std::chrono::steady_clock::now();
    bool waiting_reported = false;
    while (true) {
        const int32_t status = ins_pump_downloads(request_cursor, ins_current_disk, completed_cursor);
        if (status == ins_pump_done)
            return true;
        if (status == ins_pump_failed || status == ins_pump_change_disc) {
            const ins_install_error_record failure = ins_take_install_error(true);
            error = status == ins_pump_change_disc ? "the download asked for another disc"
                                                   : failure.user_text + " (" + failure.item + ")";
            (void)ins_stop_install_pipeline();
            return false;
        }
        if (status == ins_pump_all_servers_waiting && !waiting_reported) {
            std::printf("  every server is timed out; %d files wait for a retry\n", ins_get_retry_pending_count());
            waiting_reported = true;
        } else if (status == ins_pump_working) {
            waiting_reported = false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report > std::chrono::seconds(1)) {
            std::vector<ins_server_rate> rows;
            float done = 0, total = 0;
            ins_get_server_rates(rows, done, total);
            std::printf("  %.0f of %.0f KiB\n", done, total);
            last_report = now;
        }
        next_frame();
    }
}

void print_statistics()
{
    ins_download_stats stats;
    ins_collect_download_stats(stats);
    std::printf("Files: %d\n", stats.files);
    std::printf("Chunks: %d\n", stats.archives);
    std::printf("Total kbytes: %f\n", stats.downloaded_kb);
    std::printf("DL Time: %f\n", stats.seconds);
    std::printf("DL Rate: %f\n", stats.mean_rate);
    std::printf("DL deviation: %f\n", stats.rate_deviation);
    std::printf("Retries: %d\n", stats.retries);
    std::printf("Source: %d\n", get_installer_directory().source_mode);
    std::printf("Complete: %s\n", "true");
    std::printf("Fatal Errors: %d\n", 0);
}

// Scans again and plans without changing anything: every file must be as the build wants it, except changed
// files the user keeps.
bool installation_matches(int32_t& kept)
{
    run_scan();
    kept = 0;
    (void)ins_set_file_modified_handler([&kept](const std::string&, bool) {
        ++kept;
        return int32_t { ins_modified_keep };
    });
    (void)ins_plan_file_actions(true);
    const installer_directory& dir = get_installer_directory();
    bool matches = true;
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        const ins_file_record& r = dir.file_for_selected_build(i);
        if (r.install == 1 || r.remove == 1) {
            std::printf("  not as the build wants it: %s\n", r.path.c_str());
            matches = false;
        }
    }
    return matches;
}

ins_analytics_recorder* recorder() { return static_cast<ins_analytics_recorder*>(get_analytics_recorder()); }

// The end of an install for the analytics: its event, the session closed (and uploaded when allowed), a new
// session opened as the application does after every install.
void record_install(bool completed, int32_t fatal_errors, int32_t install_type)
{
    ins_download_stats stats;
    ins_collect_download_stats(stats);
    recorder()->add_install_event(stats, get_installer_directory(), completed, fatal_errors, install_type);
    recorder()->end_session();
    recorder()->start_session(analytics_product, analytics_version, 0);
}

// Lets a started upload land: successful uploads end on the runloop, which only this thread runs.
void wait_for_analytics_uploads()
{
    const auto deadline = std::chrono::steady_clock::now() + analytics_grace;
    while (ins_analytics_uploads_in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
        runloop_run_tasks(15, 5000);
        std::this_thread::sleep_for(frame_sleep);
    }
    if (ins_analytics_uploads_in_flight() > 0)
        std::printf("The analytics upload did not finish in time; exiting without it.\n");
}

int run(const command_line_options& options)
{
    if (options.has_option("--help") || options.has_option("-h")) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    ins_apply_os_option();
    if (const err_code_t e = UTL_http_apply_service_options(options); e.failed())
        return fail(error_to_string(e));
    if (!options.has_option("--lookup_server"))
        return fail("--lookup_server=URL is needed");
    std::string folder = options.get_value("--install_folder");
    if (folder.empty())
        return fail("--install_folder=PATH is needed");
    std::error_code ignored;
    folder = fs::absolute(fs::path(folder), ignored).lexically_normal().string();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    ins_install_folder = folder;
    ins_current_disk = -1;

    const std::string work = make_work_folder();
    const std::string log_folder = options.has_option("--log_folder") ? options.get_value("--log_folder") + "/" : work;
    debug_log_init(log_folder);
    std::printf("Log: %s\n", debug_log_path().c_str());

    // The upload needs the HTTP client, a pool worker to resume on and the runloop to end on.
    app_record_main_thread();
    alert_queues_create();
    start_worker_threads();
    UTL_http_init();
    ins_analytics_permission = options.has_option("--allow_analytics") ? 1 : 0;
    set_analytics_recorder(std::make_unique<ins_analytics_recorder>());
    recorder()->start_session(analytics_product, analytics_version, 0);

    std::string error;
    const bool beta = options.has_option("--beta");
    if (!read_manifest(work, beta, error))
        return fail(error);
    installer_directory& dir = get_installer_directory();
    std::printf("Installing build %d (%s) into %s\n", dir.selected_build, dir.build_base.c_str(), folder.c_str());

    ins_set_install_scope(1, 1, options.has_option("--optional") ? 1 : 0);
    std::printf("Scanning the installation...\n");
    run_scan();
    // A folder that already holds any file of the build is being updated.
    bool existing = false;
    for (size_t i = 0; i < dir.groups.size() && !existing; ++i) {
        const std::string& have = dir.file_for_selected_build(i).have_signature;
        existing = !have.empty() && have != "NONE";
    }
    const int32_t install_type = existing ? ins_install_update : ins_install_new;

    int32_t asked = 0;
    (void)ins_set_file_modified_handler(modified_handler(options.get_value("--modified_files"), asked));
    if (!ins_plan_file_actions(true))
        return fail("the installation was cancelled");
    print_plan();

    if (ins_create_install_folders().failed())
        return fail("the installation's folders cannot be made");
    if (!options.has_option("--no_known_installs"))
        register_known_install(ins_install_folder);
    ins_delete_obsolete_files();
    if (ins_create_install_folders().failed())
        return fail("the installation's folders cannot be made");

    bool any_file = false;
    for (size_t i = 0; i < dir.groups.size(); ++i)
        any_file = any_file || dir.file_for_selected_build(i).install == 1;
    if (any_file) {
        std::printf("Downloading...\n");
        if (!run_downloads(error)) {
            record_install(false, 1, install_type);
            wait_for_analytics_uploads();
            return fail("the download failed: " + error);
        }
        print_statistics();
        record_install(true, 0, install_type);
        wait_for_analytics_uploads();
    }

    int32_t kept = 0;
    if (!installation_matches(kept))
        return fail("the installation does not match build " + std::to_string(dir.selected_build));
    std::printf("The installation matches build %d", dir.selected_build);
    if (kept > 0)
        std::printf(", apart from %d changed file%s kept as asked", kept, kept == 1 ? "" : "s");
    std::printf(".\n");
    debug_log_flush_all();
    // The work folder may hold the log; only the fetched files go.
    std::error_code cleanup;
    for (const char* name : { "server_list_12.txt", "directory.txt.zip", "directory.txt" })
        fs::remove(work + name, cleanup);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    get_product_info();
    command_line_options& options = get_command_line_options();
    options.parse_only(platform_command_line_text(argc, argv));
    const int status = run(options);
    std::fflush(stdout);
    std::fflush(stderr);
    // The downloader thread is never stopped and the pool's workers are never joined: end the process here
    // rather than let static destructors run under them. The recorder goes without ending its open session.
    if (shell_thread_pool()) {
        set_analytics_recorder(nullptr);
        stop_worker_threads();
        debug_log_shutdown();
        std::_Exit(status);
    }
    return status;
}
