/*
 * Reads and raises the process's soft RLIMIT_NOFILE, leaving the hard limit unchanged.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

void platform_raise_descriptor_limit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max)
        return;
    // Going up to rlim_max needs no privilege.
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
}

size_t platform_descriptor_limit()
{
    rlimit files {};
    // RLIM_INFINITY would otherwise read as a huge count.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return 0;
    return static_cast<size_t>(files.rlim_cur);
}
