// HTTP response headers from any bytes: the stall clock reads status lines and header ends without trouble, and
// the verbose trace never shows the value of a credential header or a secret it was told about, whatever the
// lines look like.
#include "core/http/http_settings.h"
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdlib>

namespace {

const std::string secret = "\x01s3cr3t-t0ken\x01";

} // namespace

CORVIDA_FUZZ_TARGET(http_headers)
{
    if (size < 1)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text.erase(std::remove(text.begin(), text.end(), '\x01'), text.end());

    UTL_http_stall_clock clock;
    clock.start(0, 1000);
    uint64_t now = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t newline = text.find('\n', pos);
        const size_t end = newline == std::string::npos ? text.size() : newline + 1;
        clock.on_header_line(std::string_view(text).substr(pos, end - pos), ++now);
        (void)clock.stalled(now + 500);
        pos = end;
    }

    // A credential header among the lines, in any letter case the first byte picks.
    static const char* const headers[] = { "Authorization: Bearer ", "proxy-authorization: Basic ", "COOKIE: a=",
        "Set-Cookie: session=" };
    const std::string planted = std::string(headers[data[0] % 4]) + secret + "\r\n";
    const size_t at = text.find('\n');
    const std::string with_header = at == std::string::npos ? planted + text : text.substr(0, at + 1) + planted + text.substr(at + 1);
    const int kind = (data[0] >> 2) % 2 == 0 ? UTL_http_trace_reply_headers : UTL_http_trace_request_headers;
    if (UTL_http_redacted_trace(kind, with_header, {}).find(secret) != std::string::npos)
        std::abort();
    // A secret the trace was told about goes wherever it stands, in notes too.
    const std::string note = text + secret + text;
    if (UTL_http_redacted_trace(UTL_http_trace_note, note, { secret }).find(secret) != std::string::npos)
        std::abort();
    return 0;
}
