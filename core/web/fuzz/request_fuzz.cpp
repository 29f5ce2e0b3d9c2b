// A connection's request from any bytes, read and answered as a listener does, a few bytes per receive: no
// request ends the program, every answer is one HTTP/1.1 status line with a status the server gives, whole and
// small whatever ranges the request names, and no more of the request is read than the limits allow.
#include "core/web/cv_web_request.h"
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Small limits, so that inputs of a few hundred bytes reach them.
cv_web_server_limits fuzz_limits()
{
    cv_web_server_limits limits;
    limits.max_header_bytes = 512;
    limits.max_body_bytes = 256;
    return limits;
}

class bytes_stream final : public cv_limited_request_stream {
public:
    bytes_stream(std::string_view input, const cv_web_server_limits& limits)
        : cv_limited_request_stream(limits), m_input(input)
    {
    }

    bool is_readable() const override { return has_buffered() || !m_input.empty(); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 50123;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = "127.0.0.1";
        port = 8086;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    size_t received() const { return m_received; }

protected:
    ssize_t receive(char* buffer, size_t size) override
    {
        // A client's bytes come in pieces: an odd size cuts lines and headers at changing places.
        const size_t n = std::min({ size, m_input.size(), size_t { 61 } });
        std::memcpy(buffer, m_input.data(), n);
        m_input.remove_prefix(n);
        m_received += n;
        return static_cast<ssize_t>(n);
    }

private:
    std::string_view m_input;
    size_t m_received = 0;
};

} // namespace

CORVIDA_FUZZ_TARGET(request)
{
    static const cv_web_server_limits limits = fuzz_limits();
    static cv_web_request_server server(limits);
    bytes_stream stream(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    const bool answered = server.serve(stream);
    std::string& answer = stream.answer();
    if (answered && answer.rfind("HTTP/1.1 ", 0) != 0)
        std::abort();
    // A client that waits for "100 Continue" before its body gets that first.
    static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    if (answer.rfind(go_on, 0) == 0)
        answer.erase(0, go_on.size());
    if (!answer.empty()) {
        // No range is served: an answer is whole (no 206, no 416), so it never grows with the request.
        static const char* const statuses[]
            = { "200 ", "400 ", "404 ", "405 ", "411 ", "413 ", "414 ", "417 ", "431 ", "500 ", "503 " };
        const std::string status = answer.substr(9, 4);
        if (std::none_of(std::begin(statuses), std::end(statuses), [&](const char* s) { return status == s; }))
            std::abort();
        if (answer.size() > 1024)
            std::abort();
    }
    // What was handed to the parser: the headers within their limit, the body within its own (one receive's
    // worth of bytes may wait unread in the buffer).
    if (stream.received() > limits.max_header_bytes + limits.max_body_bytes + 61)
        std::abort();
    return 0;
}
