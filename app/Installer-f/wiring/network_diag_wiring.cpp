#include "app/Installer-f/wiring/headless_wiring.h"
#include "core/debug/debug_log.h"
#include "core/http/http_settings.h"
#include "core/thread/runtime_services.h"
#include "core/types/UTL_services.h"
#include "core/types/output_filter.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/ktim.h"
#include "core/ui/worker_threads.h"

void network_diag_install_services(std::string_view command_line)
{
    // The passwords of the command line's addresses and of the environment's proxies, hidden wherever they stand.
    UTL_http_register_program_secrets(command_line);
    // Every text that leaves the program passes one filter. Without a command line there are no secret words: it
    // hides the user name and password of any address (a proxy's, a server's).
    UTL_services<output_filter_services>::install({ .hide_address_credentials = &UTL_http_hide_address_credentials });
    // The shell's members alone: the program has no device, window or dialog to add theirs.
    UTL_services<runtime_services>::install(shell_runtime_record());
    UTL_services<alert_reporter_services>::install(shell_alert_record());
    UTL_services<ktim_services>::install(shell_ktim_services());
    UTL_services<debug_log_services>::install(shell_debug_log_services());
}
