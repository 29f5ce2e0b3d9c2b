#include "app/Installer-f/wiring/ins_services_wiring.h"

#include "app/Installer-f/engine/ins_install_notices.h"
#include "app/Installer-f/wiring/ins_browser_wiring.h"
#include "app/Installer-f/wiring/ins_shell_wiring.h"
#include "core/CLI/CLI_base.h"
#include "core/analytics/analytics_displays.h"
#include "core/analytics/analytics_recorder.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/http/http_settings.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/installer/signed_urls.h"
#include "core/lang/language.h"
#include "core/thread/runtime_state.h"
#include "core/types/UTL_services.h"
#include "core/types/output_filter.h"
#include "core/ui/app_startup.h"
#include "core/ui/ktim_wait.h"
#include "platform/shell_open.h"

#include <atomic>
#include <string>

namespace {

std::atomic<bool> s_shell_started { false }; // set on the main thread; read by whoever starts a program

// The account's session serves the signed downloads (the content network's addresses are signed for its access
// token), and its refresh schedules wait on the frame timer, which the frames of the run advance.
void install_sign_in_services()
{
    UTL_services<auth_refresh_timer_services>::install(
        { .wait = [](float seconds, uint8_t context) { return ktim_wait(seconds, context); } });
    UTL_services<access_token_services>::install(session_access_token_services(get_license_mgr()));
}

// Programs are started through the platform's launcher; the shutdown that follows a start is the shell's, once it
// runs (the restart from the DVD happens before it does). What the desktop's opener writes goes to the log (to
// standard error before the log is open) through the output filter, never straight to the terminal, and so does
// the note of what its output's budget left out.
void install_launch_services()
{
    UTL_services<shell_open_services>::install(
        { .opener_output = &debug_log_opener_line, .opener_output_left_out = &debug_log_opener_note });
    UTL_services<file_launch_services>::install({
        .shell_open = [](const std::string& path,
                          const std::string& arguments) { return shell_open_utf8(path.c_str(), arguments.c_str()); },
        .app_shutdown =
            [](bool full) {
                if (s_shell_started.load())
                    app_shutdown(full);
            },
    });
}

// The installer-too-old notice sends the user to the newest installer's page in their browser and ends the run.
void install_notice_services()
{
    UTL_services<ins_notice_services>::install({
        .open_in_browser = [](const std::string& url) { (void)shell_open(url.c_str()); },
        .request_app_quit = &request_app_quit,
    });
}

// A product DVD's marker names the languages the disc offers; the drives are the platform layer's.
void install_dvd_services()
{
    UTL_services<dvd_scan_services>::install(
        { .read_language_list = [](const std::string& marker_path) { read_language_list_file(marker_path); } });
}

// Every text that leaves the program passes one filter: it hides what follows the command line's secret words
// wherever they stand, and the user name and password of any address.
void install_output_filter()
{
    UTL_services<output_filter_services>::install({
        .hide_secret_words = &CLI_hide_secret_words,
        .hide_address_credentials = &UTL_http_hide_address_credentials,
    });
}

// The analytics session lists the display's monitors (the programs without a window link no display layer).
void install_analytics_services()
{
    UTL_services<analytics_services>::install({ .list_displays = &analytics_monitor_displays });
}

} // namespace

void ins_install_services(std::string_view command_line)
{
    UTL_http_register_program_secrets(command_line);
    install_output_filter();
    install_analytics_services();
    install_launch_services();
    install_sign_in_services();
    install_notice_services();
    install_dvd_services();
    ins_install_browser_services();
    ins_install_shell_wiring();
}

void ins_note_shell_started() { s_shell_started.store(true); }
