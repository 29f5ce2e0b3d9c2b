#pragma once
// How a listener reads and answers a connection's one request, apart from the socket it comes on: the stream that
// holds the request to the listener's size limits and takes the answer in memory, and the server with the redirect
// route and its refusals. The listeners hand each request to the server in a stream of their own, which ends where
// the bytes their reader gathered end, and send the answer themselves; anything else that holds a request's bytes
// can be served the same way.

#include "core/web/cv_web_server.h"

#include <cstddef>
#include <httplib.h>
#include <string>
#include <string_view>

// A request read within the limits, and its answer. The library reads the request line and the headers one byte at
// a time, so the end of the head (after the request line, the first line that is "\r\n" alone) is seen here
// exactly, no byte of the body is handed out as header, and the head is kept as it came. A request that goes
// beyond a limit reads as an error (over_limit), and the library gives up on it.
//
// The library is given the head without its "Range" lines: the route's answers are small and always whole (HTTP
// lets a server ignore a range), and the library would otherwise cut every answer, refusals too, into as many
// parts as the client names, so that an answer grew with the request.
//
// What the library writes is kept in memory (answer()), whole, and never waits on anything: whoever serves the
// stream sends it.
class cv_limited_request_stream : public httplib::Stream {
public:
    explicit cv_limited_request_stream(const cv_web_server_limits& limits) : m_limits(limits) { }

    ssize_t read(char* ptr, size_t size) final;
    bool is_writable() const final { return true; }
    ssize_t write(const char* ptr, size_t size) final;

    bool over_limit() const { return m_over_limit; }
    // The head went beyond its limit before it ended; in its request line when no line end came.
    bool head_over_limit() const { return m_over_limit && !m_headers_done; }
    bool request_line_over_limit() const { return head_over_limit() && m_line_start == 0; }
    // The head's bytes received so far: the request line and the header lines exactly as they came.
    std::string_view head() const { return m_head; }
    // What has been written: the whole answer once the request has been served.
    std::string& answer() { return m_answer; }

protected:
    // More of the connection's bytes into buffer: how many, 0 at its end, -1 when it failed or timed out.
    virtual ssize_t receive(char* buffer, size_t size) = 0;
    // Whether bytes received are still to be handed out.
    bool has_buffered() const { return m_begin < m_end || m_given < m_give.size(); }

private:
    // How the library is given the head line being read.
    enum class line_handling {
        given, // byte by byte as it comes
        held, // not yet: its first bytes may still be the name of a range
        dropped, // not at all: a "Range" line
    };

    // Keeps a byte of the head, notes the head's end, and passes the byte on to the library or holds it back.
    void note_header_byte(char c);
    // The bytes of a held line go to the library after all.
    void give_held_line();

    const cv_web_server_limits m_limits;
    char m_buffer[4096];
    size_t m_begin = 0;
    size_t m_end = 0;
    size_t m_body_bytes = 0;
    std::string m_head;
    size_t m_line_start = 0; // where the head's current line begins; 0 while it is the request line
    line_handling m_line = line_handling::given;
    std::string m_give; // head bytes for the library, from m_given on
    size_t m_given = 0;
    bool m_headers_done = false;
    bool m_over_limit = false;
    std::string m_answer;
};

// The library's server with the listener's route ("/login/redirect": GET, with HEAD, and the CORS preflight), the
// refusals of a request from its head before any of its body is read, and the CORS headers of every answer. The
// refusals go by the head as it came, not as the library reads it (the library decodes percent signs in header
// values, drops empty ones and skips lines it cannot read): a body of unknown length, a length that is not one
// plain number or is beyond the limit, framing that contradicts itself or header lines read one way only, and
// every method the route does not serve.
class cv_web_request_server : public httplib::Server {
public:
    // Keeps a copy of the limits.
    explicit cv_web_request_server(const cv_web_server_limits& limits);

    // Reads one request from the stream and answers it there (stream.answer()); the connection closes after it.
    // True when there is an answer. A head beyond its limit is answered 431 (414 when its request line is), not
    // as the library answers it.
    bool serve(cv_limited_request_stream& stream);

protected:
    const cv_web_server_limits m_limits;
};
