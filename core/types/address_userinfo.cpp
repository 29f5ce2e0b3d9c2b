/*
 * Finds the "user:password@" part of an address and cuts it out. The removal asks the finder for a
 * range, and the finder starts from the end of the scheme and then decides which '@' closes the
 * range. Nothing is decoded or validated, and no state is kept between calls.
 */
#include "core/types/address_userinfo.h"

#include <algorithm>
#include <cstddef>

namespace {

// Whether the text is a host with or without a port: no ':' outside an IPv6 address's brackets, or only digits
// after the last one.
bool is_host_and_port(std::string_view authority)
{
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    // In "[::1]" the last ':' lies before the ']', so it belongs to the address and no port
    // follows. In "[::1]:80" it lies after, and "80" is checked.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
        return true;
    // An empty port passes, since all_of is true for an empty range: "host:" counts as host and
    // port.
    return std::all_of(authority.begin() + static_cast<std::ptrdiff_t>(colon) + 1, authority.end(),
        [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

size_t UTL_http_userinfo_start(std::string_view address)
{
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (address.empty() || !is_letter(address[0]))
        return 0;
    for (size_t i = 1; i < address.size(); ++i) {
        const char c = address[i];
        // The first ':' settles it: "ann:pw@host" has no "//" after it, so the result is 0 and
        // "ann" is read as a user, not a scheme.
        if (c == ':')
            return address.substr(i, 3) == "://" ? i + 3 : 0;
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

bool UTL_http_find_userinfo(std::string_view address, UTL_http_address_kind kind, size_t& begin, size_t& end)
{
    begin = UTL_http_userinfo_start(address);
    const size_t last_at = address.rfind('@');
    if (last_at == std::string_view::npos || last_at < begin)
        return false;
    // end is written before the last test, so begin and end have a meaning for the caller only
    // when the result is true.
    end = last_at;
    if (kind == UTL_http_address_kind::proxy)
        return true;
    const size_t path = address.find_first_of("/?#", begin);
    if (path == std::string_view::npos || path > last_at)
        return true;
    if (const size_t host_at = address.substr(0, path).rfind('@');
        host_at != std::string_view::npos && host_at >= begin) {
        end = host_at;
        return true;
    }
    // The mark was the password's unless a host and port stand before it.
    return !is_host_and_port(address.substr(begin, path - begin));
}

std::string UTL_http_address_without_userinfo(std::string_view address, UTL_http_address_kind kind)
{
    size_t begin = 0;
    size_t end = 0;
    if (!UTL_http_find_userinfo(address, kind, begin, end))
        return std::string(address);
    return std::string(address.substr(0, begin)) + std::string(address.substr(end + 1));
}
