#pragma once
// A forward proxy of a test's own on 127.0.0.1 (a port the kernel picks), for the programs that reach the stand-in
// services through a proxy setting or the proxy variables of the environment: plain HTTP requests in the absolute
// form are passed on to their host, CONNECT opens a tunnel (HTTPS), as a real proxy does. It records the user name
// and password each request brought in its Proxy-Authorization header, so that a test knows a credential really
// reached the client library and went out to the proxy. Only loopback targets are served; anything else is
// answered 502.
//
// One thread accepts, one thread serves each connection; the destructor ends every connection and joins every
// thread, also when an assertion failed. The recorded credentials and requests may be read from any thread.

#include <memory>
#include <string>
#include <vector>

class forward_proxy {
public:
    forward_proxy();
    ~forward_proxy();
    forward_proxy(const forward_proxy&) = delete;
    forward_proxy& operator=(const forward_proxy&) = delete;

    // Whether it listens; otherwise the test cannot go on.
    bool running() const;
    int port() const;
    // "127.0.0.1:port", the proxy's place as a proxy setting names it.
    std::string host() const;

    // The "user:password" of every request that carried Basic credentials, decoded, in the order they came.
    std::vector<std::string> credentials() const;
    // The method and target of every request it was sent ("GET http://127.0.0.1:8080/page", "CONNECT
    // 127.0.0.1:8443"), in the order they came.
    std::vector<std::string> requests() const;

    // From now on a request that does not bring these credentials ("user:password") is answered 407 with a
    // Basic challenge, as a proxy that requires them answers, and passed on no further.
    void require_credentials(const std::string& user_and_password);

private:
    std::unique_ptr<struct forward_proxy_state> m_state;
};
