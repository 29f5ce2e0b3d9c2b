// A program that opens the browser host's window on the display of its environment, loads one page and ends,
// for the tests that read everything a run of the engine writes: its own output, its log, and what the engine's
// processes, which share its standard output and error, write there.
//
//     web_view_proxy_probe URL DATA_FOLDER LOG_FOLDER [CA_BUNDLE]
//
// Prints "loaded" when the page came in, "failed N" (the load error's number) when it did not, and ends 0; 2 for
// wrong arguments, 3 when the host could not start or the load never ended.

#include "core/debug/debug_log.h"
#include "desktop_gtk/browser_host_factory.h"
#include "tools/testing/wait_for.h"

#include <cstdio>
#include <glib.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct probe_events final : browser_host_events {
    void on_host_ready(bool is_healthy, const std::optional<std::string>&) override
    {
        ready = true;
        healthy = is_healthy;
    }
    void on_load_started(uint64_t) override { }
    void on_load_finished(uint64_t) override { outcome = "loaded"; }
    void on_load_failed(uint64_t, browser_load_error why) override
    {
        outcome = "failed " + std::to_string(static_cast<int>(why));
    }
    void on_web_message(const std::string&, const std::string&, bool) override { }
    void on_authenticate(const std::string&, std::shared_ptr<browser_auth_request> request) override
    {
        request->cancel();
    }
    void on_close_requested() override { }
    void on_page_process_ended(browser_page_process_end) override { outcome = "page process ended"; }

    bool ready = false;
    bool healthy = false;
    std::string outcome;
};

bool pump_until(const std::function<bool()>& condition)
{
    return wait_for(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) { }
            return condition();
        },
        std::chrono::seconds(60));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    debug_log_init(argv[3]);
    browser_host_options options;
    options.title = "Proxy probe";
    options.data_folder = argv[2];
    if (argc > 4)
        options.ca_bundle = argv[4];
    probe_events events;
    std::unique_ptr<browser_host> host = platform_create_browser_host(options);
    host->set_events(&events);
    int status = 3;
    if (pump_until([&] { return events.ready; }) && events.healthy) {
        host->navigate(argv[1], {});
        if (pump_until([&] { return !events.outcome.empty(); })) {
            std::printf("%s\n", events.outcome.c_str());
            status = 0;
        }
    }
    host->close();
    host.reset();
    std::fflush(stdout);
    debug_log_shutdown();
    // The engine's threads still run: the process ends without static destructors racing them.
    _exit(status);
}
