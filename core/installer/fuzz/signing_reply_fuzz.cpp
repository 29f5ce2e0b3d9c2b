// The signing service's reply from any bytes: either exactly the number of signed URLs asked for, or a bad
// reply; jsoncpp's exceptions never escape.
#include "core/installer/signed_urls.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(signing_reply)
{
    // The first byte is how many URLs were asked for.
    if (size == 0)
        return 0;
    const size_t count = data[0] % 8;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> urls;
    if (read_signed_urls_reply(body, count, urls) == signed_urls_reply::ok && urls.size() != count)
        std::abort();
    return 0;
}
