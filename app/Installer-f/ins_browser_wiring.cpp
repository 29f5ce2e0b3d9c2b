/*
 * Connects the sign-in code to the platform's web view through two sets of callbacks: one builds
 * browser hosts, the other runs a script in the open sign-in window or asks it to close. The
 * callbacks hold no window or settings; they look these up on each call.
 */
#include "app/Installer-f/ins_browser_wiring.h"

#include "core/gfx/gfx_window.h"
#include "core/http/http_settings.h"
#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/thread/job_system.h"
#include "core/types/product_info.h"
#include "core/ui/wmgr.h"
#include "platform/web_view/browser_host_factory.h"

void ins_prepare_browser_engine() { platform_prepare_web_view_environment(); }

ins_browser_services ins_web_view_browser_services(bool owned)
{
    // The callback outlives this call, so it captures the flag by value.
    return {
        .create_host =
            [owned](const std::string& title, int width, int height) {
                browser_host_options options;
                // When not owned, or while there is no main window, owner_window keeps its
                // default.
                gfx_window* main = owned ? wmgr_main_gfx_window() : nullptr;
                if (main)
                    options.owner_window = static_cast<uint64_t>(main->get_native_handle());
                options.title = title;
                options.width = width;
                options.height = height;
                // The browser keeps its cookies and cache with the installer's private data, never in the
                // working folder; without that folder the engine's own defaults apply.
                if (const std::string base = sign_in_private_base_folder(); !base.empty())
                    options.data_folder = base + get_product_info()->output_folder + "browser";
                options.user_agent_suffix = installer_user_agent();
                options.ca_bundle = UTL_http_get_service_settings().ca_bundle;
                // Reports go through sign_in_post to the runloop instead of being called directly
                // here.
                options.post_report
                    = [](std::function<void()> report) { sign_in_post(job_system::runloop, std::move(report)); };
                return platform_create_browser_host(options);
            },
    };
}

cli_browser_services ins_cli_browser_services()
{
    return {
        .run_script =
            [](const std::string& script, std::function<void(std::optional<std::string>)> done) {
                // False means done was dropped uncalled, so the caller must answer for itself;
                // true only means the script was handed over.
                ins_sign_in_window* window = ins_sign_in_window::open_window();
                if (!window || !window->host())
                    return false;
                window->host()->evaluate_script_for_value(script, std::move(done));
                return true;
            },
        .request_close =
            [] {
                ins_sign_in_window* window = ins_sign_in_window::open_window();
                // Unlike run_script, this needs no host, so a window without one can still be
                // asked to close.
                if (!window)
                    return false;
                window->close_requested();
                return true;
            },
    };
}
