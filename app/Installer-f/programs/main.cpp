// The program entry on Linux: rebuilds the Windows command-line text from argv and hands it to the start-up.
#include "app/Installer-f/programs/ins_main.h"
#include "core/http/argument_passwords.h"
#include "core/ui/app_startup.h"
#include "platform/process_args.h"

#include <string>

int main(int argc, char** argv)
{
    const std::string command_line = platform_command_line_text(argc, argv);
    const std::string start_argument = platform_start_argument(argc, argv);
    // Everything from here on reads the two copies; argv keeps no password for other users to read.
    UTL_http_hide_argument_passwords(argc, argv);
    app_exit(ins_main(command_line, start_argument));
}
