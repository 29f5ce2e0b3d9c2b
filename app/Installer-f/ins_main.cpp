#include "app/Installer-f/ins_main.h"

#include "core/http/UTL_http.h"
#include "core/installer/ins_state.h"
#include "core/types/product_info.h"
#include "core/ui/app_startup.h"

#include <cstdio>

int ins_main(const std::string& command_line, const std::string& start_argument)
{
    (void)start_argument;
    // Prints and exits for the information options (--version, --help, ...) before anything else starts.
    app_startup(command_line, app_startup_options {});
    ins_apply_os_option();

    std::printf("%s\n", get_product_info()->installer_version_string(0).c_str());
    std::printf("The installer's window and install engine are not built yet; try --help.\n");
    app_shutdown(true);
    return 0;
}
