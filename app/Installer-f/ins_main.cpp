#include "app/Installer-f/ins_main.h"

#include "core/installer/ins_state.h"
#include "core/types/command_line_options.h"
#include "core/types/product_info.h"

#include <cstdio>

int ins_main(const std::string& command_line, const std::string& start_argument)
{
    (void)start_argument;
    get_product_info();
    // Prints and exits for the information options (--version, --help, ...).
    get_command_line_options().parse(command_line);
    ins_apply_os_option();

    std::printf("%s\n", get_product_info()->installer_version_string(0).c_str());
    std::printf("The installer's window and install engine are not built yet; try --help.\n");
    return 0;
}
