#include "core/ui/app_startup.h"

#include "core/analytics/analytics_recorder.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/debug/processor_info.h"
#include "core/files/paths.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/pfx_profiler.h"
#include "core/types/command_line_options.h"
#include "core/types/product_info.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/app_state.h"
#include "core/ui/worker_threads.h"
#include "platform/special_folders.h"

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
    case app_log_place::desktop: {
        std::string folder;
        get_special_folder(special_folder_desktop, folder);
        return folder;
    }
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

void short_shutdown_after_alert() { app_shutdown(false); }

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
    if (key == "--proxy" && value.find("://") == std::string::npos) {
        const size_t at = value.rfind('@', value.find_first_of("/?#"));
        return at == std::string::npos ? value : value.replace(0, at, "{redacted}");
    }
    return UTL_http_redact_addresses(value);
}

} // namespace

void app_startup(std::string_view command_line, const app_startup_options& options)
{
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

    const std::string log_folder = log_folder_for(options);
    if (!log_folder.empty()) {
        debug_log_init(log_folder);
        debug_log_write_header();
        debug_log_write_raw(app_command_line_echo());
    }

    app_record_main_thread();
    // From here on alerts of other threads wait for the main thread instead of being shown where they happen.
    alert_queues_create();

    // The layers below call up into the shell through these; they are in place before any worker can call.
    UTL_services<runtime_services>::install(shell_runtime_services());
    alert_reporter_services alerts = shell_alert_reporter_services();
    alerts.shutdown = &short_shutdown_after_alert;
    UTL_services<alert_reporter_services>::install(std::move(alerts));
    UTL_services<ktim_services>::install(shell_ktim_services());

    pfx_init_domains(main_thread_profiler_events);
    UTL_set_thread_name("Main Thread");
    start_worker_threads();
    // The downloader thread; requests may be queued from here on.
    UTL_http_init();
    app_store_ui_state(-1);
}

void app_add_shutdown_task(std::function<void()> task)
{
    if (task)
        shutdown_tasks().push_back(std::move(task));
}

void app_shutdown(bool full)
{
    (void)full; // both forms are the same until preferences, captures and caches are saved at the end
    app_set_shutting_down();

    std::vector<std::function<void()>> tasks;
    tasks.swap(shutdown_tasks());
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it)
        (*it)();

    // The recorder goes without sending what it holds: an upload is the program's decision, made before.
    set_analytics_recorder(nullptr);
    if (alert_queues_ready())
        stop_worker_threads();
    debug_log_flush_all();
    debug_log_shutdown();
    delete_product_info();
}

void app_exit(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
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
