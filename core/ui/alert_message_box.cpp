#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"
#include "core/ui/shell_hooks.h"
#include "platform/desktop_module/desktop_module.h"

void alert_system_message_box(const char* text)
{
    // An automated run never waits for a user: a script cannot close a dialog of the desktop's. GTK belongs to
    // the main thread, which is the only thread until start-up has made the alert queues; after that another
    // thread never shows anything itself, and should one get here it prints.
    const bool automated = get_command_line_options().is_automated(10);
    const bool main_thread = is_main_thread() || !alert_queues_ready();
    if (automated || !main_thread || !desktop_message_box("Ombrane Message", text ? text : ""))
        alert_print_console_box(text ? text : "");
}
