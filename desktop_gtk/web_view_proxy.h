#pragma once
// The proxies the web view's engine is given. Left to itself, the engine's network process asks the desktop's
// proxy resolver, which reads the proxy variables of the environment by rules of its own (HTTP_PROXY for any page,
// no scheme taken for a scheme of its own) and writes a value it cannot read, password and all, to the process's
// standard error, which the engine's processes share with the program. So the program reads the variables
// itself, the way its own transfers (libcurl) read them, and hands the engine each proxy as an address the engine
// reads: the desktop's resolver is never asked.

#include <functional>
#include <string>
#include <vector>

// A proxy as the engine takes it, for the pages of one scheme.
struct web_view_proxy {
    // The variable it was read from ("https_proxy"); empty when none applies to the scheme.
    std::string variable;
    // "scheme://[user[:password]@]host:port" with the user name and password percent-encoded; empty when the
    // variable holds nothing the engine can use (then `problem` says why, and the scheme's pages are refused).
    std::string uri;
    // The proxy's host and port without its credentials, for the log.
    std::string place;
    std::string problem;
};

struct web_view_proxies {
    web_view_proxy http;
    web_view_proxy https;
    // What no_proxy lists: hosts, domains and address ranges reached without a proxy. Not used when every host
    // is (`direct_everywhere`).
    std::vector<std::string> ignore_hosts;
    bool direct_everywhere = false; // no_proxy is "*"
    // Whether any proxy variable is set, one that libcurl never reads (HTTP_PROXY) included. Without one there is
    // nothing in the environment for the desktop's resolver to misread: the engine keeps the desktop's own proxy
    // settings then.
    bool any_variable = false;
};

// Reads the proxy variables through `variable` (getenv: null or empty for a variable that is not set) as libcurl
// does for the program's transfers: "http_proxy" for http pages (the upper-case name never: a web server's
// request headers may set it), "https_proxy", else "HTTPS_PROXY", for https pages, and for a scheme without its
// own "all_proxy", else "ALL_PROXY"; "no_proxy", else "NO_PROXY", for the hosts reached directly. A value without
// a scheme is an http proxy; without a port, port 1080 (443 for an https proxy). Its user information runs to the
// last '@' (a proxy has no path, so a password may hold '/', '#' or '@'), the user name to its first ':'; both
// are taken percent-decoded, as libcurl takes them.
web_view_proxies web_view_proxies_of(const std::function<const char*(const char* name)>& variable);

// The same for the process's environment.
web_view_proxies web_view_environment_proxies();

// The address given to the engine for a scheme whose proxy cannot be used: a loopback port no server can
// listen on, so the pages of that scheme fail to connect, as the program's own transfers fail with that
// proxy, instead of going around it.
inline constexpr const char* web_view_refusing_proxy = "http://127.0.0.1:0";
