#pragma once
// A lookup server of a test's own on 127.0.0.1 (a port the kernel picks) that answers every request 500, as a server
// failing an update check does, and keeps each connection open for a second for the client's next request, so that
// libcurl keeps it in its pool. A source file of its own: the HTTP library's names clash with the X headers' macros
// of the window tests.

#include <memory>
#include <string>

class loopback_server;

class failing_lookup_server {
public:
    failing_lookup_server();
    ~failing_lookup_server();
    failing_lookup_server(const failing_lookup_server&) = delete;
    failing_lookup_server& operator=(const failing_lookup_server&) = delete;

    // "http://127.0.0.1:port", as the lookup server's setting names it.
    std::string base() const;

private:
    std::unique_ptr<loopback_server> m_server;
};
