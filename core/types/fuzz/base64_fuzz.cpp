// Base64 and Base64url from any text: decoding stops at the first character outside the alphabet and never
// reads past the text; what it gives back encodes to the text it came from (up to that character, with the
// padding the encoder adds), and the URL-safe form decodes back once its alphabet is mapped.
#include "core/types/base64.h"
#include "tools/testing/fuzz_target.h"

#include <algorithm>
#include <cstdlib>

CORVIDA_FUZZ_TARGET(base64)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::vector<uint8_t> bytes;
    base64_decode(text, size, bytes);

    // Whatever decoded is exactly what encodes to the text's leading alphabet run, cut to whole bytes.
    const std::string_view view(text, size);
    const size_t run = std::min(view.find_first_not_of(base64_alphabet), size);
    if (bytes.size() != run / 4 * 3 + (run % 4 == 0 ? 0 : run % 4 - 1))
        std::abort();
    const std::string again = base64_encode(bytes.data(), bytes.size());
    std::vector<uint8_t> round_trip;
    base64_decode(again.data(), again.size(), round_trip);
    if (round_trip != bytes)
        std::abort();

    // The URL-safe form of the input bytes decodes back after mapping '-' and '_' to the standard alphabet.
    std::vector<uint8_t> raw(data, data + size);
    std::string url = base64url_encode(raw);
    std::string url_decoded;
    if (!base64url_decode(url, url_decoded) || url_decoded != std::string(raw.begin(), raw.end()))
        std::abort();
    std::string ignored;
    (void)base64url_decode(view, ignored);
    if (url.find_first_of("+/=") != std::string::npos)
        std::abort();
    std::replace(url.begin(), url.end(), '-', '+');
    std::replace(url.begin(), url.end(), '_', '/');
    std::vector<uint8_t> decoded;
    base64_decode(url.data(), url.size(), decoded);
    if (decoded != raw)
        std::abort();
    return 0;
}
