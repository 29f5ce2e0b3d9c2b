/*
 * Fills a version record from uname, splitting the release text into up to three numbers and
 * stopping where the dotted digits end.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

void platform_parse_release(std::string_view release, int& major, int& minor, int& build)
{
    int* parts[] = { &major, &minor, &build };
    for (int* p : parts)
        *p = 0;
    size_t i = 0;
    for (int* p : parts) {
        if (i >= release.size() || release[i] < '0' || release[i] > '9')
            return;
        int value = 0;
        // Digits are taken only while value is below 100000000, so it peaks at 999999999 and
        // cannot overflow int; a digit left over is no dot and ends the parse.
        while (i < release.size() && release[i] >= '0' && release[i] <= '9' && value < 100000000)
            value = value * 10 + (release[i++] - '0');
        *p = value;
        if (i >= release.size() || release[i] != '.')
            return;
        ++i;
    }
}

bool platform_get_os_version(platform_os_version& out)
{
    out = platform_os_version();
    utsname names {};
    if (uname(&names) != 0)
        return false;
    out.system = names.sysname;
    out.release = names.release;
    out.machine = names.machine;
    platform_parse_release(out.release, out.major, out.minor, out.build);
    return true;
}
