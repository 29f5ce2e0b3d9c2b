// The diagnostics' hosts from any text: the host of an address, and whether a text may be handed to ping or
// traceroute. An accepted host is never option-like and holds nothing but letters, digits and the separators
// of a name or an address literal, so the command reads it as one host whatever it is.
#include "app/Installer-f/engine/network_diag.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

namespace {

void check_acceptable(std::string_view text)
{
    if (!network_diag_host_is_acceptable(text))
        return;
    // A name holds at most 253 characters, the root's dot after them aside.
    if (text.empty() || text.front() == '-' || text.size() > (text.back() == '.' ? 254 : 253))
        std::abort();
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == ':' || c == '%';
        if (!allowed)
            std::abort();
    }
}

} // namespace

CORVIDA_FUZZ_TARGET(diag_host)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_acceptable(text);
    const std::string host = network_diag_host_of(text);
    if (host.size() > text.size())
        std::abort();
    check_acceptable(host);
    return 0;
}
