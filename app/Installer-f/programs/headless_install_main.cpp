// corvida-headless-install: an install or update run the way the installer application's steps run it, with
// no window. It fetches the server list from the lookup server, reads the manifest of the chosen build from
// the first mirror, scans the installation, plans, makes the folders, records the installation, deletes what
// the build no longer uses and downloads the rest through the install pipeline, one frame at a time. It
// prints what it adds, changes and deletes, the progress and the statistics, and exits 0 only when a scan
// after the install finds the installation matching the build (apart from changed files the user keeps). An
// option it cannot use ends it with 2 before anything is changed; a plan larger than the free space of the
// installation's file system ends it before anything is downloaded.
//
// From the mirror servers, or with "--content_network" from the content network, whose files are fetched only
// through addresses signed for a signed-in account. The account sign-in then runs without its window: the
// session restores an account signed in by an earlier run, or the program prints the identity service's sign-in
// address for the user to open in a browser and receives the browser's redirect on its loopback listener. The
// download steps ask the session for the access token as the application's do.
//
// It records an analytics session as the application does: opened at start-up, given the install event at the
// end and closed. Only with "--allow_analytics" (the user's permission) is the session uploaded to the lookup
// server; the program then gives the upload a few seconds to land before it exits.
//
// The work is the install flow's (ins_install_flow.h); this program parses its options, starts the shell, polls
// the flow once per frame and prints what it reports, as the output filter lets it leave (its credentials hidden).
// The fetched files go into a folder of their own inside the user's private temporary folder, removed on every way
// out that runs the shutdown: success, failure, a fatal alert, SIGINT, SIGTERM and SIGHUP.

#include "app/Installer-f/engine/ins_analytics.h"
#include "app/Installer-f/engine/ins_download_driver.h"
#include "app/Installer-f/engine/ins_install_flow.h"
#include "app/Installer-f/engine/ins_install_statistics.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/wiring/headless_wiring.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/http/UTL_http.h"
#include "core/http/argument_passwords.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/sign_in_attempt.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/license_mgr/token_grants.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/installer/signed_urls.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_startup.h"
#include "core/ui/ktim.h"
#include "core/ui/ktim_wait.h"
#include "core/ui/worker_threads.h"
#include "core/web/cv_web_server.h"
#include "platform/process_args.h"
#include "platform/special_folders.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* usage_text
    = "corvida-headless-install: installs or updates Corvida 12 from the mirror servers (or the content\n"
      "network) without a window.\n"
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
      "  --log_folder=PATH        where the log goes (the private temporary folder unless given)\n"
      "  --no_known_installs      do not record the installation\n"
      "  --allow_analytics        upload the run's analytics session to the lookup server at the end\n"
      "  --staging                upload it to the staging lookup server (--staging_server=URL) instead\n"
      "  --content_network        install from the content network; needs an account: the program prints the\n"
      "                           sign-in address to open in a browser (unless an earlier run signed in)\n"
      "  --identity_server=URL    the identity service of the sign-in\n"
      "  --signing_server=URL     the download-signing service\n"
      "  --web_server_port=N      the loopback listener's fixed port (8086 unless given)\n"
      "  --sign_in_wait=SECONDS   how long to wait for the browser's sign-in (600 unless given)\n"
      "  --debug_license_mgr      the sign-in's debug lines in the log\n";

// Frames of the polls: short, since nothing is drawn and each wait for a fetch or for the scan's last results
// costs up to a frame, but never a busy spin.
constexpr auto frame_sleep = std::chrono::microseconds(500);

// How long an analytics upload may take before the program exits without waiting for it.
constexpr auto analytics_grace = std::chrono::seconds(5);

// Set by SIGINT, SIGTERM or SIGHUP (a closed terminal, a dropped remote session); the frame loop ends the run through
// the shutdown, which removes the work folder.
volatile std::sig_atomic_t s_stop_signal = 0;

void on_stop_signal(int signal_number) { s_stop_signal = signal_number; }

void next_frame()
{
    std::this_thread::sleep_for(frame_sleep);
    get_ktim().update();
    (void)app_run_runloop_slice();
    // A worker's alert waits for the main thread, the worker parked meanwhile; one that ends the run must end it
    // here, with its failure status, rather than leave the run to finish as if nothing had happened.
    show_queued_alerts(true);
}

// The exit status of a run refused for its options, before it changed anything.
constexpr int bad_option_status = 2;

// Failure texts may carry an address from the server list or the command line, which may carry credentials or
// a signature: what is printed never does.
int fail(const std::string& what, int status = 1)
{
    UTL_filtered_fprintf(stderr, "corvida-headless-install: %s\n", UTL_http_redact_addresses(what).c_str());
    return status;
}

// The end of a run a stop signal cut short, whichever wait it came in: one line with the signal's word (Ctrl+C's
// "interrupted", any other "terminated") and what it left undone, and 128 + N, as a shell reports a program the
// signal ended. A script tells a stopped run from a failed one by the status alone.
int stopped(const std::string& undone)
{
    const int number = s_stop_signal;
    std::fflush(stdout);
    fail(std::string(number == SIGINT ? "interrupted" : "terminated") + "; " + undone);
    return 128 + number;
}

// Why the options with fixed values cannot be used, or empty. A value the program did not understand must not
// turn into a default that installs something else: "--os=lin" would install another system's files.
std::string option_problem(const command_line_options& options)
{
    const auto one_of = [&options](const char* key, std::initializer_list<const char*> values) -> std::string {
        if (!options.has_option(key))
            return {};
        const std::string value = options.get_value(key);
        std::string allowed;
        for (const char* v : values) {
            if (value == v)
                return {};
            allowed += allowed.empty() ? v : std::string(", ") + v;
        }
        return std::string(key) + "=" + value + " is not one of " + allowed;
    };
    if (std::string problem = one_of("--os", { "ALL", "APL", "VUR", "LIN" }); !problem.empty())
        return problem;
    if (std::string problem = one_of("--modified_files", { "keep", "replace", "cancel" }); !problem.empty())
        return problem;
    if (options.has_option("--sign_in_wait")) {
        const std::string text = options.get_value("--sign_in_wait");
        int32_t seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds <= 0)
            return "--sign_in_wait=" + text + " is not a number of seconds";
    }
    // The services' addresses and the certificate file, checked as the start of the run takes them (which
    // applies them again, the same).
    if (const err_code_t e = UTL_http_apply_service_options(options); e.failed())
        return e.message;
    if (options.has_option("--install_numeric")) {
        const std::string text = options.get_value("--install_numeric");
        int32_t build = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), build);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || build <= 0)
            return "--install_numeric=" + text + " is not a build number";
    }
    return {};
}

// The answer of "--modified_files" to every changed file. Without the option nobody answers: the planning keeps
// the file and logs it, as the windowed installer does where it cannot ask.
ins_file_modified_handler modified_handler(const std::string& answer)
{
    int32_t choice = ins_modified_unanswered;
    if (answer == "keep")
        choice = ins_modified_keep;
    else if (answer == "replace")
        choice = ins_modified_replace;
    else if (answer == "cancel")
        choice = ins_modified_cancel;
    return [choice](const std::string& path, bool delete_mode) {
        UTL_filtered_fprintf(stdout, "  changed by the user: %s (%s)\n", path.c_str(),
            choice == ins_modified_unanswered   ? "kept, not asked"
                : choice == ins_modified_keep   ? "kept"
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
            UTL_filtered_fprintf(stdout, "  added:   %s\n", r.path.c_str());
            ++added;
        } else if (r.install == 1) {
            UTL_filtered_fprintf(stdout, "  changed: %s\n", r.path.c_str());
            ++changed;
        } else if (r.remove == 1) {
            UTL_filtered_fprintf(stdout, "  deleted: %s\n", r.path.c_str());
            ++deleted;
        }
    }
    UTL_filtered_fprintf(stdout, "Plan: %d added, %d changed, %d deleted, %zu in the manifest.\n", added, changed,
        deleted, dir.groups.size());
}

// Lets a started upload land: successful uploads end on the runloop, which the frames run.
void wait_for_analytics_uploads()
{
    const auto deadline = std::chrono::steady_clock::now() + analytics_grace;
    while (ins_analytics_uploads_in_flight() > 0 && std::chrono::steady_clock::now() < deadline && !s_stop_signal)
        next_frame();
    if (ins_analytics_uploads_in_flight() > 0)
        UTL_filtered_fprintf(stdout, "The analytics upload did not finish in time; exiting without it.\n");
}

// The download's progress, once a second while it runs.
class progress_printer {
public:
    void frame(const ins_install_run& run)
    {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_last < std::chrono::seconds(1))
            return;
        std::vector<ins_server_rate> rows;
        float done = 0, total = 0;
        ins_get_server_rates(run, rows, done, total);
        UTL_filtered_fprintf(stdout, "  %.0f of %.0f KiB\n", done, total);
        m_last = now;
    }

private:
    std::chrono::steady_clock::time_point m_last = std::chrono::steady_clock::now();
};

// ---- The account sign-in ------------------------------------------------------------------------------------

// The sign-in step's part: what the session reports.
class headless_session_delegate final : public cv_license_mgr_delegate {
public:
    void on_session_started(std::optional<cv_license_mgr_user> user) override
    {
        started = true;
        restored_user = std::move(user);
    }
    void on_user_accepted(std::optional<cv_license_mgr_user> user) override { accepted_user = std::move(user); }
    void on_refresh_failed() override
    {
        UTL_filtered_fprintf(stdout, "The stored sign-in could not be renewed; signing in again.\n");
    }
    void on_user_logged_out() override { }
    void on_session_ended() override { ended = true; }

    bool started = false;
    bool ended = false;
    std::optional<cv_license_mgr_user> restored_user;
    std::optional<cv_license_mgr_user> accepted_user;
};

std::string sign_in_failure_text(const cv_license_mgr_result& result)
{
    std::string text = std::string("the sign-in failed (") + cv_license_mgr_result_kind_name(result.kind) + ")";
    if (result.error && result.error->failed())
        text += ": " + error_to_string(*result.error);
    return text;
}

// Starts the session and waits for its start; signs in through the browser when no earlier sign-in is stored.
// Empty on success, else why not.
std::string sign_in(headless_session_delegate& delegate, const command_line_options& options)
{
    if (UTL_http_get_service_settings().identity_server.empty())
        return "--content_network needs --identity_server=URL";
    cv_web_server_start();
    // The answers in flight are sent before the process ends. Stopping a stopped server does nothing.
    app_add_shutdown_task(&cv_web_server_stop);
    if (cv_web_server_dynamic_port() == 0)
        return "the loopback listener for the sign-in could not be started";
    const std::string base = sign_in_private_base_folder();
    if (base.empty())
        return "there is no private data folder for the account's store";

    cv_license_mgr& session = get_license_mgr();
    start_sign_in_session(session, base, &delegate);
    while (!delegate.started && !s_stop_signal)
        next_frame();
    if (s_stop_signal)
        return "stopped by a signal"; // answered by the caller
    if (delegate.restored_user) {
        UTL_filtered_fprintf(
            stdout, "Signed in as %s (from an earlier sign-in).\n", delegate.restored_user->name.c_str());
        return {};
    }

    // Where the program would open its sign-in window, the user opens the address in a browser of their own.
    const UTL_scoped_services<cv_license_mgr_sign_in_services> page(
        { .show_authorize_page = [](const std::string& url) {
            UTL_filtered_fprintf(stdout, "To sign in, open this address in a browser:\n");
            UTL_filtered_fprintf_own(url, stdout, "  %s\n", url.c_str());
        } });
    std::optional<cv_license_mgr_result> outcome;
    sign_in_attempt attempt(session, [&outcome](cv_license_mgr_result result) {
        if (result.error && result.error->is(err_domain_app, err_app_bad_nonce)) {
            UTL_filtered_fprintf(stdout, "A sign-in redirect that belongs to no sign-in of ours was refused.\n");
            return;
        }
        outcome = std::move(result);
    });
    int32_t wait_seconds = 600;
    if (options.has_option("--sign_in_wait"))
        wait_seconds = std::stoi(options.get_value("--sign_in_wait"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    while (!outcome && !s_stop_signal && std::chrono::steady_clock::now() < deadline)
        next_frame();
    if (s_stop_signal)
        return "stopped by a signal"; // answered by the caller
    if (!outcome)
        return "nobody signed in within " + std::to_string(wait_seconds) + " seconds";
    if (outcome->kind != cv_license_mgr_result_kind::ok)
        return sign_in_failure_text(*outcome);
    // The acceptance's report follows the exchange's result on the runloop.
    while (!delegate.accepted_user && !s_stop_signal)
        next_frame();
    if (s_stop_signal)
        return "stopped by a signal"; // answered by the caller
    if (delegate.accepted_user)
        UTL_filtered_fprintf(stdout, "Signed in as %s.\n", delegate.accepted_user->name.c_str());
    return {};
}

// A new installation keeps the account's store, as the application's install step does.
void copy_store(const std::string& install_folder)
{
    cv_license_mgr& session = get_license_mgr();
    if (!session.is_running())
        return;
    std::optional<cv_license_mgr_result> copied;
    copy_store_to_install(session, install_folder,
        context_callback<cv_license_mgr_result>(
            job_system::runloop, [&copied](cv_license_mgr_result result) { copied = std::move(result); }));
    while (!copied && !s_stop_signal)
        next_frame();
    if (copied && copied->kind == cv_license_mgr_result_kind::failed)
        UTL_filtered_fprintf(stdout, "The account's store was not copied into the installation: %s\n",
            error_to_string(copied->error.value_or(err_no_error)).c_str());
}

void end_session(headless_session_delegate& delegate)
{
    cv_license_mgr& session = get_license_mgr();
    if (!session.is_running())
        return;
    end_sign_in_session(session);
    // Its end runs on a worker and then on the runloop; a signal does not cut it short, since the shutdown that
    // follows must not find the session's tasks still queued.
    while (!delegate.ended)
        next_frame();
}

// The installation folder of the options: absolute, ending with a separator; empty when none is given.
std::string install_folder_option(const command_line_options& options)
{
    std::string folder = options.get_value("--install_folder");
    if (folder.empty())
        return folder;
    std::error_code ignored;
    folder = fs::absolute(fs::path(folder), ignored).lexically_normal().string();
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// Makes the run's work folder, removed at shutdown. Empty on success, else why not.
std::string make_work_folder(std::string& work)
{
    // The fetched server list and manifest must be nobody else's to read or replace, and each run has its own.
    std::string temp;
    if (const err_code_t e = platform_private_temp_folder(temp); e.failed())
        return "cannot use the temporary folder: " + error_to_string(e);
    if (const err_code_t e = platform_make_unique_folder(temp, "headless-", work); e.failed())
        return error_to_string(e);
    app_add_shutdown_task([work] {
        std::error_code not_removed;
        fs::remove_all(work, not_removed);
        if (not_removed)
            debug_log_printf(2, "INS", "The work folder %s stays: %s", work.c_str(), not_removed.message().c_str());
    });
    return {};
}

void start_analytics_session(const command_line_options& options)
{
    // The upload needs the HTTP client, a pool worker to resume on and the runloop to end on.
    ins_analytics_permission = options.has_option("--allow_analytics") ? 1 : 0;
    set_analytics_recorder(std::make_unique<ins_analytics_recorder>());
    get_analytics_recorder()->start_session(ins_analytics_product, ins_analytics_version, 0);
}

ins_install_flow_options flow_options_for(
    const command_line_options& options, const std::string& work, bool content_network)
{
    ins_install_flow_options flow_options;
    flow_options.work_folder = work + "/";
    flow_options.install_method = content_network ? install_method_content_network : install_method_mirrors;
    flow_options.beta = options.has_option("--beta");
    flow_options.optional_files = options.has_option("--optional");
    flow_options.record_installation = !options.has_option("--no_known_installs");
    return flow_options;
}

// Prints what the flow reports as it goes; the reports hold the flow and the folder, which outlive them.
void print_flow_reports(ins_install_flow& flow, const std::string& folder)
{
    flow.on_manifest_ready = [&folder] {
        const installer_directory& dir = get_installer_directory();
        // A signed base carries its signature in the query.
        UTL_filtered_fprintf(stdout, "Installing build %d (%s) into %s\n", dir.selected_build,
            UTL_http_url_for_log(dir.build_base).c_str(), folder.c_str());
    };
    flow.on_scan_started = [] { UTL_filtered_fprintf(stdout, "Scanning the installation...\n"); };
    flow.on_read_failed = [](const std::string& item, const err_code_t& e) {
        UTL_filtered_fprintf(stdout, "  cannot read %s: %s\n", item.c_str(), error_to_string(e).c_str());
    };
    flow.on_planned = [] { print_plan(); };
    flow.on_download_started = [] { UTL_filtered_fprintf(stdout, "Downloading...\n"); };
    flow.on_all_servers_waiting = [&flow] {
        UTL_filtered_fprintf(stdout, "  every server is timed out; %d files wait for a retry\n",
            ins_get_retry_pending_count(flow.run()));
    };
    flow.on_download_finished = [&flow](bool completed) {
        if (completed)
            UTL_filtered_fprintf(stdout, "%s", ins_install_statistics_text(flow.run(), true, 0).c_str());
        ins_record_install_event(
            flow.run(), completed, completed ? 0 : 1, flow.is_update() ? ins_install_update : ins_install_new);
    };
    flow.on_mismatch = [](const std::string& path) {
        UTL_filtered_fprintf(stdout, "  not as the build wants it: %s\n", path.c_str());
    };
}

// The last line of a run whose installation matches the build.
void print_match(const ins_install_flow& flow)
{
    const installer_directory& dir = get_installer_directory();
    UTL_filtered_fprintf(stdout, "The installation matches build %d", dir.selected_build);
    if (flow.kept_files() > 0)
        UTL_filtered_fprintf(stdout, ", apart from %d changed file%s kept as asked", flow.kept_files(),
            flow.kept_files() == 1 ? "" : "s");
    UTL_filtered_fprintf(stdout, ".\n");
}

int run(const command_line_options& options, headless_session_delegate& delegate)
{
    if (!debug_log_path().empty())
        UTL_filtered_fprintf(stdout, "Log: %s\n", debug_log_path().c_str());
    ins_apply_os_option();
    if (const err_code_t e = UTL_http_apply_service_options(options); e.failed())
        return fail(error_to_string(e));
    if (!options.has_option("--lookup_server"))
        return fail("--lookup_server=URL is needed");
    const std::string folder = install_folder_option(options);
    if (folder.empty())
        return fail("--install_folder=PATH is needed");
    ins_install_folder = folder;
    ins_current_disk = -1;

    std::string work;
    if (const std::string problem = make_work_folder(work); !problem.empty())
        return fail(problem);
    start_analytics_session(options);

    const bool content_network = options.has_option("--content_network");
    if (content_network) {
        const std::string problem = sign_in(delegate, options);
        // A signal outranks whatever the sign-in came to, and is answered as it is during the install.
        if (s_stop_signal)
            return stopped("nothing was installed");
        if (!problem.empty())
            return fail(problem);
    }

    ins_install_flow flow(flow_options_for(options, work, content_network));
    const UTL_scoped_services<ins_plan_services> answers({ modified_handler(options.get_value("--modified_files")) });
    print_flow_reports(flow, folder);

    progress_printer progress;
    ins_flow_phase phase = ins_flow_phase::manifest;
    while ((phase = flow.poll()) != ins_flow_phase::done && phase != ins_flow_phase::failed) {
        if (s_stop_signal)
            return stopped("the installation is not complete");
        if (phase == ins_flow_phase::download)
            progress.frame(flow.run());
        next_frame();
    }
    if (flow.downloaded())
        wait_for_analytics_uploads();
    if (phase == ins_flow_phase::failed)
        return fail(flow.failure_text(), flow.build_not_in_manifest() ? bad_option_status : 1);

    if (content_network && !flow.is_update())
        copy_store(folder);
    print_match(flow);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Whoever reads the output through a pipe sees each line as it happens, the progress included.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string command_line = platform_command_line_text(argc, argv);
    // Everything from here on reads the copy; argv keeps no password for other users to read.
    UTL_http_hide_argument_passwords(argc, argv);
    {
        // Refused before the start-up, so that a mistyped option leaves no log and no folder behind. The usage
        // comes first all the same.
        command_line_options options;
        options.parse_only(command_line);
        if (!options.has_option("--help") && !options.has_option("-h")) {
            if (const std::string problem = option_problem(options); !problem.empty())
                return fail(problem + "; see --help", bad_option_status);
        }
    }
    // The records through which the layers below call up, each built whole and installed once before start-up.
    headless_install_services(command_line);

    app_startup_options startup;
    startup.usage_text = usage_text;
    startup.log_place = app_log_place::temporary_folder;
    startup.log_folder_option = true;
    app_startup(command_line, startup);
    // Discarded unsent at shutdown, after the program's own tidying (tasks run newest first).
    std::signal(SIGINT, &on_stop_signal);
    std::signal(SIGTERM, &on_stop_signal);
    std::signal(SIGHUP, &on_stop_signal);

    headless_session_delegate delegate;
    const int status = run(get_command_line_options(), delegate);
    end_session(delegate);
    // The last frame's alerts: the shutdown below no longer shows any.
    show_queued_alerts(true);
    std::fflush(stdout);
    // The downloader thread is never stopped and the pool's workers are parked, not joined: the process ends in
    // app_exit rather than through static destructors running under them.
    app_shutdown(true);
    app_exit(status);
}
