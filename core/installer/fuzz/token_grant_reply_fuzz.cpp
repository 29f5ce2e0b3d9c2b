// The identity service's token endpoint replies from any bytes: a grant's tokens are texts of the reply, a
// refusal's reason is a whole number of it, and the line that logs a reply shows no token it holds.
#include "core/http/http_settings.h"
#include "core/installer/license_mgr/sign_in_values.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>
#include <utility>

CORVIDA_FUZZ_TARGET(token_grant_reply)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const token_grant_reply reply = read_token_grant_reply(body);
    // The log's text with each redaction as a quote, which no token read from its member's literal text holds, so
    // that a token such as "redacted}" is not found in the marker itself.
    std::string shown = UTL_http_redact(body);
    const std::string marker = "{redacted}";
    for (size_t at = shown.find(marker); at != std::string::npos; at = shown.find(marker, at + 1))
        shown.replace(at, marker.size(), "\"");
    // A token that stands in the reply as its member, spelled as the service spells it, and nowhere else never
    // reaches the log.
    const std::pair<const char*, const std::string*> members[]
        = { { "access_token", &reply.access_token }, { "refresh_token", &reply.refresh_token } };
    for (const auto& [name, token] : members) {
        const std::string member = std::string("\"") + name + "\":\"" + *token + "\"";
        if (token->size() >= 8 && body.find(member) != std::string::npos && body.find(*token) == body.rfind(*token)
            && shown.find(*token) != std::string::npos)
            std::abort();
    }
    return 0;
}
