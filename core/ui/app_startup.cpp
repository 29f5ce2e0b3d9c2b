#include "core/ui/app_startup.h"

#include "core/analytics/analytics_recorder.h"
#include "core/debug/alert.h"
#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/debug/processor_info.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/files/prefs_file.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/lang/language.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/pfx_profiler.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/types/product_info.h"
#include "core/types/translate.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_state.h"
#include "core/ui/cmnd_registry.h"
#include "core/ui/device_events.h"
#include "core/ui/shell_gui.h"
#include "core/ui/worker_threads.h"
#include "platform/descriptor_limit.h"
#include "platform/process_signals.h"
#include "platform/sockets.h"
#include "platform/special_folders.h"
#include "platform/threads.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The main thread's own profiler buffer; the workers get theirs when they start.
constexpr int32_t main_thread_profiler_events = 8192;

// Main thread only, from start-up to shutdown.
std::vector<std::function<void()>>& shutdown_tasks()
{
    static auto* tasks = new std::vector<std::function<void()>>();
    return *tasks;
}

bool is_help_option(const command_line_options& options)
{
    return options.has_option("--help") || options.has_option("-h");
}

std::string log_folder_for(const app_startup_options& options)
{
    const command_line_options& map = get_command_line_options();
    if (options.log_folder_option && map.has_option("--log_folder")) {
        std::string folder = map.get_value("--log_folder");
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        return folder;
    }
    switch (options.log_place) {
    case app_log_place::desktop:
        return app_desktop_log_folder();
    case app_log_place::temporary_folder: {
        // Not get_special_folder: its fallback for a refused folder is the root, and the log is no reason to
        // write there.
        const std::string folder = platform_temp_folder();
        return folder.empty() ? std::string() : folder + "/";
    }
    case app_log_place::none:
        break;
    }
    return {};
}

// Set by shutdown when what the program printed could not all be written; app_exit then fails the run.
bool s_output_lost = false;

// A reader of the standard output that went away (the end of a pipe closed early) makes the writes fail with
// EPIPE, SIGPIPE being ignored. The run goes on, since the work is not the console's; the loss is logged here,
// while the log is open, and the exit status says it.
void note_lost_output()
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return;
    s_output_lost = true;
    debug_log_printf(2, "SYS", "The standard output could not be written: what the program printed there is lost");
}

// The folder of the installer preferences, the known installations and the account's tokens, made when a fresh
// account has none yet (as the XDG rules ask of a program that writes there), so that none of them fails to be
// written for a missing folder. A folder that cannot be made is logged; the writes then say what failed.
void prepare_local_data_folder()
{
    std::string folder;
    if (const err_code_t made = platform_make_local_data_folder(folder); made.failed())
        debug_log_printf(2, "SYS", "No folder for the preferences: %s", made.message.c_str());
}

// The front of both start-ups: the alert reporter, the option map, the low-memory reserve, the processor-cache
// probe, and the log with its header and the option echo.
void open_log(const std::string& log_folder)
{
    if (log_folder.empty())
        return;
    debug_log_init(log_folder);
    debug_log_write_header();
    debug_log_write_raw(app_command_line_echo());
}

// The main thread and its queues, in place before any worker can call. The records through which the layers
// below call up into the shell were installed by the program before start-up.
void record_main_thread_and_queues()
{
    app_record_main_thread();
    // From here on alerts of other threads wait for the main thread instead of being shown where they happen.
    alert_queues_create();
}

// "--lock_main_thread" pins the main thread to the first processor (and says what it had before); otherwise the
// main thread joins the processors of the largest L3 cache when the probe chose some.
void place_main_thread(const command_line_options& map)
{
    if (map.has_option("--lock_main_thread")) {
        uint64_t previous = 0;
        if (platform_set_current_thread_affinity(1, &previous) == 0)
            debug_log_raw_printf("Thread affinity was %" PRIu32 " is now 1.\n", static_cast<uint32_t>(previous));
        return;
    }
    if (const uint64_t mask = get_l3_affinity_mask(); mask != 0)
        (void)platform_set_current_thread_affinity(mask, nullptr);
}

template <class F, class... Args> void run_step(const F& step, Args&&... args)
{
    if (step)
        step(std::forward<Args>(args)...);
}

// The loading screen's two start-up frames count through this.
float s_init_progress_counter = 0.0f;

void init_progress_step(const app_startup_services& services, const char* text)
{
    const float fraction = app_init_progress_fraction(s_init_progress_counter);
    s_init_progress_counter += 1.0f;
    run_step(services.show_init_progress, translate_string(text), fraction);
}

constexpr const char* log_file_name = "Corvida Installer Log.txt";

// Set by hl_init: the windowed program, whose full shutdown writes the installer preferences. Main thread.
bool s_windowed_start = false;

bool names_a_secret(std::string_view key)
{
    for (std::string_view word : { "password", "token", "secret" })
        if (key.find(word) != std::string_view::npos)
            return true;
    return false;
}

// The log is read by support staff and attached to reports: an option that carries a credential shows without
// it. Addresses lose their "user:password@"; a proxy may give one without a scheme.
std::string value_for_log(std::string_view key, std::string value)
{
    if (names_a_secret(key))
        return value.empty() ? value : "{redacted}";
    return UTL_http_redact_addresses(UTL_http_option_value_without_userinfo(key, value));
}

} // namespace

void app_startup(std::string_view command_line, const app_startup_options& options)
{
    platform_ignore_broken_pipes();
    // The loopback listener's watch is sized by the descriptors the process may hold.
    platform_raise_descriptor_limit();
    alert_reporter_install();
    // The product identity is built before anything can ask for it from another thread.
    get_product_info();

    command_line_options& map = get_command_line_options();
    if (options.usage_text.empty()) {
        map.parse(command_line);
    } else {
        map.parse_only(command_line);
        if (is_help_option(map)) {
            std::fwrite(options.usage_text.data(), 1, options.usage_text.size(), stdout);
            std::fflush(stdout);
            std::exit(0);
        }
    }

    low_memory_reserve_init();
    l3_cache_affinity_probe();
    open_log(log_folder_for(options));
    record_main_thread_and_queues();

    pfx_init_domains(main_thread_profiler_events);
    UTL_set_thread_name("Main Thread");
    start_worker_threads();
    // The downloader thread; requests may be queued from here on.
    UTL_http_init();
    app_store_ui_state(ui_state::not_entered);
}

void hl_init(std::string_view command_line)
{
    const std::shared_ptr<const app_startup_services> record = UTL_services<app_startup_services>::get();
    const app_startup_services& services = *record;
    s_windowed_start = true;

    platform_ignore_broken_pipes();
    // The loopback listener's watch is sized by the descriptors the process may hold.
    platform_raise_descriptor_limit();
    // SIGTERM, SIGINT and SIGHUP end the windowed program through its loop, whichever thread they land on.
    platform_catch_stop_signals();
    alert_reporter_install();
    get_product_info();
    // Information options ("--version", "--help", ...) print and end the program here.
    command_line_options& map = get_command_line_options();
    map.parse(command_line);
    low_memory_reserve_init();
    // Missing drives and files raise no system dialogs here, so there is no error mode to set.
    l3_cache_affinity_probe();
    open_log(app_desktop_log_folder());
    place_main_thread(map);
    record_main_thread_and_queues();
    // X reports the resolution per screen and the window layer reads it: there is no process-wide DPI mode.
    run_step(services.apply_texture_resolution);
    get_app_settings().language.store(choose_language_at_startup());
    const bool sockets_ready = net_init();
    const bool command_line_runs = services.command_line_allowed && services.command_line_allowed();
    if (command_line_runs)
        run_step(services.start_command_line);
    pfx_init_domains(main_thread_profiler_events);

    // The monitors, the device and the windows.
    run_step(services.open_display);
    run_step(services.apply_monitor_bounds);
    run_step(services.start_graphics_device);
    run_step(services.create_2d_memory_controller);
    // Discs arriving and devices changing reach the program through the message pump's looks at the mount table.
    set_platform_callbacks(app_platform_callbacks());
    app_watch_devices();
    run_step(services.create_windows);

    run_step(services.open_startup_commands);
    run_step(services.bind_2d_draw_context);
    run_step(services.reset_render_settings);
    UTL_set_thread_name("Main Thread");
    start_worker_threads();

    // The modules queue their shader builds and loads on one group; the main thread helps until all are done.
    UTL_group_handle group = UTL_continuation_group::create();
    run_step(services.initialise_modules, group.get());
    UTL_drain_until_group_done_and_release(std::move(group));
    run_step(services.initialise_environment);
    run_step(services.close_startup_commands);

    shell_gui_get().set_root_controller(nullptr, 0);
    app_store_ui_state(ui_state::not_entered);
    run_step(services.create_alert_dialogs);
    get_app_settings().alert_dialogs_ready.store(true);
    if (get_app_settings().language.load() < 0) {
        get_app_settings().language.store(0);
        run_step(services.run_language_picker);
    }
    if (!sockets_ready)
        VEZARI_alert("Corvida could not initialize network services, probably because you are not connected to any "
                     "network.",
            "You can still fly, but you will not be able to use multiplayer or other network features.", "", "",
            alert_notice_3, __FILE__, __LINE__);
    // libcurl, the proxy lock and the downloader thread.
    UTL_http_init();
    prepare_local_data_folder();
    prefs_exchange(prefs_kind_folder, false);
    apply_language_preference();
    init_progress_step(services, "Will initialize plugins.");
    get_key_bindings().exchange(0, "");
    init_progress_step(services, "Starting application.");
    run_step(services.release_startup_commands);
}

std::string app_desktop_log_folder()
{
    // The log's own path decides its folder, so a desktop named with an odd tail still holds the log itself.
    const auto folder_of_log = [](const std::string& folder) {
        const std::string path = folder + (folder.ends_with('/') ? "" : "/") + log_file_name;
        return path.substr(0, path.rfind('/') + 1);
    };
    const auto usable
        = [](const std::string& folder) { return !folder.empty() && folder != "/" && FILE_is_dir(folder); };
    if (const std::string desktop = platform_desktop_folder(); usable(desktop))
        return folder_of_log(desktop);
    // A server or a fresh account has no desktop folder: the log goes where its user still finds it, and never to
    // the root, where it would either fail or be written for everyone.
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/' && usable(home))
        return folder_of_log(home);
    if (const std::string temporary = platform_temp_folder(); usable(temporary))
        return folder_of_log(temporary);
    return {};
}

float app_init_progress_fraction(float counter) { return std::clamp(counter / 18.0f, 0.02f, 0.9f); }

void app_add_shutdown_task(std::function<void()> task)
{
    if (task)
        shutdown_tasks().push_back(std::move(task));
}

void app_shutdown(bool full)
{
    const std::shared_ptr<const app_startup_services> record = UTL_services<app_startup_services>::get();
    const app_startup_services& services = *record;
    if (full)
        run_step(services.save_graphics_caches);
    app_set_shutting_down();
    if (full) {
        run_step(services.finish_captures);
        // Only the windowed program keeps installer preferences; the headless tools share this shutdown.
        const command_line_options& options = get_command_line_options();
        if (s_windowed_start && !options.is_automated_without_prefs() && !options.has_option("--no_prefs")
            && !options.has_option("--no_save_prefs")) {
            // The folder may have gone since start-up.
            prepare_local_data_folder();
            prefs_exchange(prefs_kind_installer, true);
        }
    }

    std::vector<std::function<void()>> tasks;
    tasks.swap(shutdown_tasks());
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it)
        (*it)();

    run_step(services.unregister_window_class);
    if (full && services.command_line_allowed && services.command_line_allowed())
        run_step(services.stop_command_line);
    net_cleanup();
    // The recorder goes without sending what it holds: an upload is the program's decision, made before.
    set_analytics_recorder(nullptr);
    note_lost_output();
    if (alert_queues_ready())
        stop_worker_threads();
    debug_log_flush_all();
    debug_log_shutdown();
    delete_product_info();
}

void app_exit(int status)
{
    const bool output_lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || s_output_lost;
    std::fflush(stderr);
    std::_Exit(output_lost && status == 0 ? 1 : status);
}

std::string app_command_line_echo()
{
    command_line_options::option_map all;
    get_command_line_options().get_all(all);
    if (all.empty())
        return {};
    const std::string dashes(67, '-');
    std::string out = dashes + "\nApplication was launched with the following command line options...\n";
    for (const auto& [key, value] : all) {
        out += "\t'" + key;
        if (!value.empty())
            out += "'='" + value_for_log(key, value);
        out += "'\n";
    }
    out += dashes + "\n\n";
    return out;
}
