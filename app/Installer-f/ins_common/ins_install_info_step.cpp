#include "app/Installer-f/ins_common/ins_install_info_step.h"

#include "app/Installer-f/engine/ins_install_flow.h"
#include "app/Installer-f/engine/ins_install_notices.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/http/http_settings.h"
#include "core/installer/installer_directory.h"
#include "core/installer/server_list.h"
#include "core/installer/signed_urls.h"
#include "core/types/command_line_options.h"
#include "core/types/str_utils.h"
#include "core/types/translate.h"
#include "platform/special_folders.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>


// The fetch in progress with the folder its downloads land in: a folder of its own, made fresh inside the
// user's private temporary folder (so no other user can read, replace or place anything there beforehand) and
// removed with everything in it when the fetch goes. It is held for as long as the fetch runs, so the start-up
// sweep of another run (ins_sweep_stale_work_folders) leaves it alone while this run lives.
class any_get_install_info_net::download_directory {
public:
    ~download_directory()
    {
        fetch.reset();
        if (!folder.empty()) {
            std::error_code not_removed;
            std::filesystem::remove_all(folder, not_removed);
            if (not_removed)
                debug_log_printf(2, "INS", "The work folder %s stays: %s", folder.c_str(), not_removed.message().c_str());
        }
    }

    std::string folder; // ends with '/'
    platform_folder_hold hold;
    install_method_type method = install_method_mirrors;
    std::unique_ptr<ins_manifest_fetch> fetch;
};

int ins_sweep_stale_work_folders()
{
    std::string temp;
    if (platform_private_temp_folder(temp).failed())
        return 0;
    const int removed
        = platform_remove_stale_unique_folders(temp, ins_install_info_work_prefix, ins_work_folder_min_age_seconds);
    if (removed > 0)
        debug_log_printf(1, "INS", "Removed %d work folders left by earlier runs in %s", removed, temp.c_str());
    return removed;
}

any_get_install_info_net::any_get_install_info_net(wizard_container& container, bool no_beta,
    ins_install_info_texts texts, std::function<install_method_type()> method)
    : wizard_func(container, translate_string("Check Servers"), "Get Installation Info from Internet")
    , m_beta_allowed(!no_beta)
    , m_texts(std::move(texts))
    , m_method(std::move(method))
{
}

any_get_install_info_net::~any_get_install_info_net() = default;

std::string any_get_install_info_net::work_folder() const { return m_worker ? m_worker->folder : std::string(); }

wizard_func* any_get_install_info_net::enter()
{
    const install_method_type method = m_method();
    if ((method == install_method_dvd || method == install_method_content_network)
        && get_installer_directory().source_mode == install_method_dvd)
        return container().next_step(this);
    return this;
}

void any_get_install_info_net::leave()
{
    m_worker.reset();
    m_told_too_old = false;
}

wizard_func* any_get_install_info_net::fail(err_code_t error)
{
    m_worker.reset();
    std::string text = UTL_http_redact_addresses(error_to_string(error));
    container().set_error(std::move(error), std::move(text));
    return container().last_step();
}

wizard_func* any_get_install_info_net::poll(wizard_display_state& state)
{
    state.title = m_texts.title;
    state.back_step = container().previous_step(this);
    state.next_step = wizard_step_none;

    const install_method_type method = m_method();
    if (!m_worker) {
        if (method == install_method_dvd) {
            // enter passes the step over once a disc's manifest is read; without one there is nothing to fetch.
            return fail(err_app(err_app_file_open_read, "no manifest has been read from the product DVD"));
        }
        auto worker = std::make_unique<download_directory>();
        worker->method = method;
        std::string temp;
        if (const err_code_t e = platform_private_temp_folder(temp); e.failed())
            return fail(e);
        std::string folder;
        if (const err_code_t e = platform_make_unique_folder(temp, ins_install_info_work_prefix, folder); e.failed())
            return fail(e);
        worker->folder = folder + "/";
        // Unheld it would look left over to another run's sweep; the fetch does without it rather than fail.
        if (const int e = worker->hold.hold(folder); e != 0)
            debug_log_printf(2, "INS", "The work folder %s is not marked in use: %s", folder.c_str(), std::strerror(e));

        ins_manifest_fetch_hooks hooks;
        hooks.console = m_console;
        // The sign-in answers on the main thread; once this step is gone the answer reaches nothing of it.
        hooks.request_token = [this](std::function<void(const std::optional<std::string>&)> answer) {
            request_access_token(while_alive(std::move(answer)));
        };
        const bool beta = m_beta_allowed && UTL_http_beta_builds();
        const int32_t fetch_method
            = method == install_method_content_network ? install_method_content_network : install_method_mirrors;
        worker->fetch = std::make_unique<ins_manifest_fetch>(worker->folder, beta,
            get_command_line_options().has_option("--staging"), ins_manifest_fetch_limits {}, fetch_method, 0,
            std::move(hooks));
        m_worker = std::move(worker);
    }

    ins_manifest_fetch& fetch = *m_worker->fetch;
    switch (fetch.current()) {
    case ins_manifest_fetch::fetch_start:
    case ins_manifest_fetch::fetch_server_list:
    case ins_manifest_fetch::fetch_sign_manifest:
        state.status_text = m_texts.contacting;
        state.progress = fetch.progress() * 0.01f;
        fetch.poll();
        break;
    case ins_manifest_fetch::fetch_manifest: {
        const float percent = fetch.progress();
        state.detail_text = fill_placeholders_1(m_texts.checking,
            format_number(static_cast<int32_t>(std::isfinite(percent) ? percent : 0.0f), 0, 0, false));
        state.progress = percent * 0.01f;
        // The first mirror names the place, also when the manifest comes from the content network; a list
        // without a mirror leaves nothing to name, and the contacting text stays.
        const std::vector<server_entry>& servers = get_server_list().servers;
        state.status_text = servers.empty() ? m_texts.contacting : fill_placeholders_1(m_texts.server, servers[0].label);
        fetch.poll();
        break;
    }
    case ins_manifest_fetch::fetch_done:
        if (m_worker->method == install_method_content_network)
            ins_manifest_download_rate = fetch.manifest_rate();
        m_worker.reset();
        return container().next_step(this);
    case ins_manifest_fetch::fetch_failed:
        return fail(fetch.error());
    case ins_manifest_fetch::fetch_installer_too_old:
        // The alert ends the program; it is shown once, however many frames remain.
        if (!m_told_too_old) {
            m_told_too_old = true;
            ins_alert_installer_too_old(m_worker->method == install_method_demo);
        }
        break;
    }
    return this;
}
