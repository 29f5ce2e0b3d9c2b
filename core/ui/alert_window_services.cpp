#include "core/ui/shell_hooks.h"
#include "core/ui/wmgr_frame.h"

alert_reporter_services shell_window_alert_services()
{
    alert_reporter_services services = *UTL_services<alert_reporter_services>::get();
    services.show_message_box = &alert_system_message_box;
    services.frame_open = &wmgr_frame_open;
    return services;
}
