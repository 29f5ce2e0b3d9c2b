#include "app/Installer-f/wiring/headless_wiring.h"

#include "core/debug/debug_log.h"
#include "core/http/http_settings.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/signed_urls.h"
#include "core/thread/runtime_services.h"
#include "core/types/UTL_services.h"
#include "core/types/output_filter.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/ktim.h"
#include "core/ui/ktim_wait.h"
#include "core/ui/worker_threads.h"

namespace {

// The shell's members alone: these programs have no device, window or dialog to add theirs.
void install_shell_services()
{
    // Every text that leaves the program passes one filter. Without a command line there are no secret words: it
    // hides the user name and password of any address.
    UTL_services<output_filter_services>::install({ .hide_address_credentials = &UTL_http_hide_address_credentials });
    UTL_services<runtime_services>::install(shell_runtime_record());
    UTL_services<alert_reporter_services>::install(shell_alert_record());
    UTL_services<ktim_services>::install(shell_ktim_services());
    UTL_services<debug_log_services>::install(shell_debug_log_services());
}

} // namespace

void headless_install_services(std::string_view command_line)
{
    UTL_http_register_program_secrets(command_line);
    install_shell_services();
    // The sign-in's refresh schedules wait on the frame timer, which the frames of the run advance.
    UTL_services<auth_refresh_timer_services>::install(
        { .wait = [](float seconds, uint8_t context) { return ktim_wait(seconds, context); } });
    // The content network's addresses are signed for the account's access token; nobody is signed in unless the
    // run signs in (--content_network), and then every request gets nothing.
    UTL_services<access_token_services>::install(session_access_token_services(get_license_mgr()));
}
