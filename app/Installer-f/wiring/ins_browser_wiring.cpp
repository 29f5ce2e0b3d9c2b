#include "app/Installer-f/wiring/ins_browser_wiring.h"

#include "core/GUI/gui_floating_window.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/gfx/gfx_window.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/token_store.h"
#include "core/types/product_info.h"
#include "core/ui/wmgr.h"
#include "platform/desktop_module/desktop_module.h"
#include "desktop_gtk/browser_host_factory.h"

namespace {

// "Output/browser" of the installation, or of the private data folder before there is one; empty (the engine's
// own folders) when neither can be had. Never a temporary folder: the engine keeps the account's cookies there.
// The installation counts once its "Output/" folder is there: the folder a new install is to make (or a stopped
// one took away) is never made by the browser.
std::string browser_data_folder()
{
    std::string base = ins_install_folder;
    if (base.empty() || !FILE_is_dir(base + get_product_info()->output_folder))
        base = sign_in_private_base_folder();
    if (base.empty())
        return {};
    return base + get_product_info()->output_folder + "browser";
}

} // namespace

ins_browser_services ins_web_view_browser_services()
{
    return ins_browser_services {
        .create_host = [](const std::string& title, int width, int height) -> std::unique_ptr<browser_host> {
            // The engine comes with the desktop's module, opened the first time a window is wanted; without
            // it the sign-in reports that its browser could not be created.
            const desktop_module_table* desktop = desktop_module();
            if (!desktop)
                return nullptr;
            browser_host_options options;
            if (gfx_window* main = wmgr_main_gfx_window())
                options.owner_window = static_cast<uint64_t>(main->get_native_handle());
            options.title = title;
            options.width = width;
            options.height = height;
            options.data_folder = browser_data_folder();
            options.user_agent_suffix = installer_user_agent();
            options.ca_bundle = UTL_http_get_service_settings().ca_bundle;
            options.post_report
                = [](std::function<void()> report) { sign_in_post(job_system::runloop, std::move(report)); };
            return std::unique_ptr<browser_host>(desktop->create_browser_host(options));
        },
        .block_main_window = [] { return ins_block_main_window(*gui_get_floating_window_mgr()); },
        .prompt_credentials = [](browser_host& host, const std::string& uri) -> std::optional<browser_credentials> {
            std::optional<browser_credentials> entered(std::in_place);
            if (!desktop_prompt_credentials(&host, uri, entered->user, entered->password))
                return std::nullopt;
            return entered;
        },
    };
}

void ins_install_browser_services()
{
    // Now, while this is the only thread: the engine is loaded much later.
    platform_prepare_web_view_environment();
    UTL_services<desktop_module_services>::install({
        .log = [](int level, const char* category, const char* text) { debug_log_printf(level, category, "%s", text); },
    });
    UTL_services<ins_browser_services>::install(ins_web_view_browser_services());
}
