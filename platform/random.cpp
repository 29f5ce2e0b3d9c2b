/*
 * Fills a buffer by repeated getrandom calls, since one call may deliver fewer bytes than asked or
 * be interrupted.
 */
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

bool platform_random_bytes(void* buffer, size_t size)
{
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
