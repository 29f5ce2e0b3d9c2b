/*
 * Gathers start-up findings into one text and a level that raise_level never lowers, then answers
 * from them whether the program may run and what to show.
 */
#include "core/gfx/gfx_startup_status.h"

#include "core/gfx/gfx_settings.h"

void gfx_startup_status::add_message(std::string_view line)
{
    if (message.empty()) {
        message.assign(line);
        return;
    }
    message += '\n';
    message += line;
}

void gfx_startup_status::raise_level(int32_t n)
{
    if (n > level)
        level = n;
}

bool gfx_startup_status::can_run() const { return can_run(gfx_force_run()); }

const std::string& gfx_startup_status::get_message(bool prefer_user) const
{
    return prefer_user && !user_message.empty() ? user_message : message;
}
