#pragma once
// A small HTTP server of a test's own on 127.0.0.1 (a port the kernel picks), for the replies the stand-in
// services can't give; stopped and joined at the end of its scope, also when an assertion fails.

#include "tools/httplib_workers.h"

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

class loopback_server {
public:
    enum class idle_connections { close_at_once, keep };

    // Closing idle connections at once means stopping the server does not wait for a client's connection pool.
    // That is one request per connection, not a keep-alive time-out of 0: with that, a request that reaches a
    // busy machine's server a few milliseconds after its connection would be dropped unanswered.
    explicit loopback_server(idle_connections idle = idle_connections::close_at_once)
    {
        if (idle == idle_connections::close_at_once)
            m_server.set_keep_alive_max_count(1);
        m_server.new_task_queue = [] { return new httplib_workers(8); };
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~loopback_server()
    {
        m_server.stop();
        m_thread.join();
    }
    loopback_server(const loopback_server&) = delete;
    loopback_server& operator=(const loopback_server&) = delete;

    httplib::Server& server() { return m_server; }
    int port() const { return m_port; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};
