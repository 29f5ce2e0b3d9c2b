#include "app/Installer-f/ins_main.h"

#include "app/Installer-f/ins_shell_wiring.h"
#include "core/debug/debug_log.h"
#include "core/files/prefs_file.h"
#include "core/installer/ins_state.h"
#include "core/ui/app_startup.h"
#include "core/ui/main_loop.h"

int ins_main(const std::string& command_line, const std::string& start_argument)
{
    (void)start_argument;
    ins_install_shell_wiring();
    // Prints and exits for the information options (--version, --help, ...) before anything else starts.
    hl_init(command_line);
    ins_apply_os_option();
    // The language, the beta choice and the proxy; the wizard that reads them comes later.
    prefs_exchange(prefs_kind_installer, false);
    run_app_loop(&app_idle_callback, &app_frame_callback);
    debug_log_printf(0, "INS", "Frames drawn: %llu", static_cast<unsigned long long>(ins_frames_drawn()));
    app_shutdown(true);
    return 0;
}
