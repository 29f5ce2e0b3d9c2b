// The program entry on Linux: rebuilds the Windows command-line text from argv and hands it to the start-up.
#include "app/Installer-f/programs/ins_main.h"
#include "core/ui/app_startup.h"
#include "platform/process_args.h"

int main(int argc, char** argv)
{
    app_exit(ins_main(platform_command_line_text(argc, argv), platform_start_argument(argc, argv)));
}
