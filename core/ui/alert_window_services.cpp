/*
 * Points two alert reporter hooks at windowing functions, leaving the record's other members
 * untouched.
 */
#include "core/ui/shell_hooks.h"
#include "core/ui/wmgr_frame.h"

void window_alert_members(alert_reporter_services& record)
{
    record.show_message_box = &alert_system_message_box;
    record.frame_open = &wmgr_frame_open;
}
