#include "app/Installer-f/wiring/tests/failing_lookup_server.h"

#include "tools/tests/loopback_server.h"

failing_lookup_server::failing_lookup_server()
    : m_server(std::make_unique<loopback_server>(loopback_server::idle_connections::keep))
{
    // An idle connection is closed after a second: the server's end waits for its connections, and the test's use
    // of the kept one comes within moments of the request.
    m_server->server().set_keep_alive_timeout(1);
    m_server->server().Get(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
}

failing_lookup_server::~failing_lookup_server() = default;

std::string failing_lookup_server::base() const { return m_server->base(); }
