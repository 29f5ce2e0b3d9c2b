// Log redaction from any text with a secret planted in it: whatever surrounds it, malformed JSON, repeated keys,
// stray escapes and percent signs included, the secret never survives, whether its key is plain, percent-encoded,
// escaped or inside JSON strings; and addresses lose their credentials and queries.
#include "core/http/http_settings.h"
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Bytes the fuzzer's text never holds (they are taken out of it), so the secret can only come from the plant.
const std::string planted_secret = "\x01Q7SECRETz9\x01";

} // namespace

CORVIDA_FUZZ_TARGET(redaction)
{
    if (size < 2)
        return 0;
    // The first byte picks the form of the plant, the second where it goes.
    static const char* const forms[]
        = { R"("access_token": "@")", R"("refresh_token":"@")", R"("id_token" :"@")", R"("password":"@")",
              R"("code":"@")", "access_token=@", "client_secret=@&", "code_verifier=@", "token=@", "password=@",
              // Keys as a peer reads them: percent-encoded, escaped, and inside JSON strings one and two deep.
              "pass%77ord=@", "client%5Fsecret+=@&", R"("pass\u0077ord":"@")", R"({\"password\":\"@\"})",
              R"("a=1&%70assword=@",)", R"({\"a\":\"{\\\"token\\\":\\\"@\\\"}\"})" };
    std::string form = forms[data[0] % (sizeof forms / sizeof forms[0])];
    form.replace(form.find('@'), 1, planted_secret);
    std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    text.erase(std::remove(text.begin(), text.end(), '\x01'), text.end());
    const size_t at = std::min<size_t>(data[1], text.size());
    const std::string before = text.substr(0, at);
    text.insert(at, form);

    if (UTL_http_redact(text).find(planted_secret) != std::string::npos)
        std::abort();

    // An address with credentials and a query keeps neither.
    const std::string address = "https://ann:" + planted_secret + "@h/p?sig=" + planted_secret;
    const std::string line = before + " " + address + " ";
    if (UTL_http_redact_addresses(line).find(planted_secret) != std::string::npos)
        std::abort();
    if (UTL_http_url_for_log(address).find(planted_secret) != std::string::npos)
        std::abort();
    return 0;
}
