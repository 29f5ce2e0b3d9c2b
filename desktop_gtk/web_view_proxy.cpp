#include "desktop_gtk/web_view_proxy.h"

#include "core/types/str_utils.h"

#include <algorithm>
#include <cstdlib>
#include <glib.h>
#include <string_view>

namespace {

const char* set_variable(const std::function<const char*(const char*)>& variable, const char* name)
{
    const char* value = variable(name);
    return value && *value ? value : nullptr; // set but empty counts as not set, as libcurl counts it
}

// Everything but the unreserved characters percent-encoded.
std::string percent_encoded(const std::string& text)
{
    gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string out = escaped ? escaped : "";
    g_free(escaped);
    return out;
}

// The engine's name of the proxy scheme libcurl reads (libcurl takes "socks" for SOCKS4, and its "socks5h" lets
// the proxy resolve the host, which the engine's SOCKS5 always does); null for a scheme libcurl refuses.
const char* engine_scheme(std::string scheme)
{
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    static const std::pair<const char*, const char*> known[]
        = { { "http", "http" }, { "https", "https" }, { "socks", "socks4" }, { "socks4", "socks4" },
              { "socks4a", "socks4a" }, { "socks5", "socks5" }, { "socks5h", "socks5" } };
    for (const auto& [curl, engine] : known)
        if (scheme == curl)
            return engine;
    return nullptr;
}

// A host name, an IPv4 address or an IPv6 address in brackets, then ':' and a port: nothing the engine's own
// reading of an address could refuse (it would then fall back to the desktop's resolver).
bool is_host_and_port(std::string_view place)
{
    const size_t colon = place.rfind(':');
    const std::string_view host = place.substr(0, colon);
    const std::string_view port = place.substr(colon + 1);
    if (host.empty() || port.empty() || port.size() > 5
        || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' && std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
            return g_ascii_isxdigit(c) || c == ':' || c == '.';
        });
    return std::all_of(
        host.begin(), host.end(), [](char c) { return g_ascii_isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

web_view_proxy read_proxy(const char* name, std::string_view value)
{
    web_view_proxy proxy;
    proxy.variable = name;
    std::string scheme = "http";
    std::string_view rest = value;
    if (const size_t marker = value.find("://"); marker != std::string_view::npos) {
        scheme = std::string(value.substr(0, marker));
        rest = value.substr(marker + 3);
    }
    const char* engine = engine_scheme(scheme);
    if (!engine) {
        // Named only when it reads as a scheme: what stands before "://" may be a piece of a password.
        const bool plain = scheme.size() <= 10
            && std::all_of(scheme.begin(), scheme.end(), [](char c) { return g_ascii_isalnum(c) != 0; });
        proxy.problem = plain ? "its scheme \"" + scheme + "\" is not one of a proxy" : "it has no scheme of a proxy";
        return proxy;
    }
    std::string_view userinfo;
    bool has_userinfo = false;
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
        userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        has_userinfo = true;
    }
    // A path after the host means nothing to a proxy.
    std::string place(rest.substr(0, rest.find_first_of("/?#")));
    if (place.empty()) {
        proxy.problem = "it names no host";
        return proxy;
    }
    const size_t bracket = place.rfind(']');
    const size_t colon = place.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        place += std::string(engine) == "https" ? ":443" : ":1080";
    std::string uri = std::string(engine) + "://";
    if (has_userinfo) {
        const size_t split = userinfo.find(':');
        uri += percent_encoded(str_percent_decoded(userinfo.substr(0, split)));
        if (split != std::string_view::npos)
            uri += ":" + percent_encoded(str_percent_decoded(userinfo.substr(split + 1)));
        uri += "@";
    }
    uri += place;
    proxy.place = place;
    if (!is_host_and_port(place) || !g_uri_is_valid(uri.c_str(), G_URI_FLAGS_HAS_PASSWORD, nullptr)) {
        proxy.problem = "its host and port \"" + place + "\" are no address";
        return proxy;
    }
    proxy.uri = std::move(uri);
    return proxy;
}

} // namespace

web_view_proxies web_view_proxies_of(const std::function<const char*(const char* name)>& variable)
{
    web_view_proxies proxies;
    const auto first_set = [&](std::initializer_list<const char*> names) -> std::pair<const char*, const char*> {
        for (const char* name : names)
            if (const char* value = set_variable(variable, name))
                return { name, value };
        return { nullptr, nullptr };
    };
    const auto read = [&](std::initializer_list<const char*> names) {
        const auto [name, value] = first_set(names);
        return name ? read_proxy(name, value) : web_view_proxy {};
    };
    for (const char* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
        proxies.any_variable = proxies.any_variable || set_variable(variable, name) != nullptr;
    proxies.http = read({ "http_proxy", "all_proxy", "ALL_PROXY" });
    proxies.https = read({ "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" });

    // "*" alone: every host directly. Otherwise hosts, domains (with or without a leading '.', which match the
    // domain and every host in it, in the engine's reading as in libcurl's) and addresses or ranges, separated
    // by commas or blanks.
    const char* no_proxy = first_set({ "no_proxy", "NO_PROXY" }).second;
    if (no_proxy && std::string_view(no_proxy) == "*") {
        proxies.direct_everywhere = true;
    } else if (no_proxy) {
        const std::string_view list = no_proxy;
        for (size_t at = 0; at < list.size();) {
            const size_t end = std::min(list.find_first_of(", \t", at), list.size());
            const std::string_view entry = list.substr(at, end - at);
            at = end + 1;
            if (!entry.empty() && entry != "*") // a "*" among others matches no host in libcurl's reading
                proxies.ignore_hosts.emplace_back(entry);
        }
    }
    return proxies;
}

web_view_proxies web_view_environment_proxies()
{
    return web_view_proxies_of([](const char* name) { return std::getenv(name); });
}
