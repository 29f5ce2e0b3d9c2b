#pragma once
// How a listener reads and answers a connection's one request, apart from the socket it comes on: the stream that
// holds the request to the listener's size limits, and the server with the redirect route and its refusals. The
// listeners wrap each accepted socket in a stream of their own; anything else that holds a request's bytes can be
// served the same way.

#include "core/web/cv_web_server.h"

#include <cstddef>
#include <httplib.h>

// A request read within the limits. The library reads the request line and the headers one byte at a time, so
// the end of the headers (an empty line) is seen here exactly and no byte of the body is handed out as header. A
// request that goes beyond a limit reads as an error (over_limit), and the library gives up on it.
class cv_limited_request_stream : public httplib::Stream {
public:
    explicit cv_limited_request_stream(const cv_web_server_limits& limits) : m_limits(limits) { }

    ssize_t read(char* ptr, size_t size) final;

    bool over_limit() const { return m_over_limit; }

protected:
    // More of the connection's bytes into buffer: how many, 0 at its end, -1 when it failed or timed out.
    virtual ssize_t receive(char* buffer, size_t size) = 0;
    // Whether bytes received are still to be handed out.
    bool has_buffered() const { return m_begin < m_end; }

private:
    // Follows "\r\n\r\n", the end of the headers (a request without headers ends its line with the same).
    void note_header_byte(char c);

    const cv_web_server_limits m_limits;
    char m_buffer[4096];
    size_t m_begin = 0;
    size_t m_end = 0;
    size_t m_header_bytes = 0;
    size_t m_body_bytes = 0;
    int m_matched = 0;
    bool m_headers_done = false;
    bool m_over_limit = false;
};

// The library's server with the listener's route ("/login/redirect": GET and the CORS preflight), the refusals of
// a request from its headers (a body of unknown length, or longer than the limit) and the CORS headers of every
// answer.
class cv_web_request_server : public httplib::Server {
public:
    // Keeps a copy of the limits.
    explicit cv_web_request_server(const cv_web_server_limits& limits);

    // Reads one request from the stream and answers it there; the connection closes after it. True when an
    // answer was written.
    bool serve(httplib::Stream& stream);

protected:
    const cv_web_server_limits m_limits;
};
