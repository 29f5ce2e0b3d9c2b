// The module's log lines go into the program's log. The code of the module logs through debug_log_printf like
// the rest of the program, but the module carries no log of its own: these two calls, linked into the module in
// place of the log's, hand each line to the program through what it lent the module at its entry.

#include "core/debug/debug_log.h"
#include "desktop_gtk/desktop_gtk_module.h"

#include <cstdio>
#include <string>

void debug_log_vprintf(int level, const char* category, const char* format, va_list args)
{
    const desktop_module_host* host = desktop_gtk_module_host();
    if (!host || !host->log || !format)
        return;
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0)
        return;
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    host->log(level, category ? category : "", text.c_str());
}

void debug_log_printf(int level, const char* category, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    debug_log_vprintf(level, category, format, args);
    va_end(args);
}
