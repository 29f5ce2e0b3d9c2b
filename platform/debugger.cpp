/*
 * Scans the process's own status text line by line up to the tracer entry; failure to open it
 * counts as untraced.
 */
#include "platform/debugger.h"

#include <cstdio>
#include <cstring>

bool platform_debugger_present()
{
    // /proc/self/status names the tracing process; 0 when none.
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return false;
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            int pid = 0;
            // %d skips the tab after the colon.
            traced = std::sscanf(line + 10, "%d", &pid) == 1 && pid != 0;
            break;
        }
    }
    std::fclose(status);
    return traced;
}
