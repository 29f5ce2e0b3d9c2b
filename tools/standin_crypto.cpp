/*
 * Turns bytes into digests, text encodings and random values by way of OpenSSL, and keeps nothing
 * between calls. The digest and random helpers work on raw bytes held in a std::string, which
 * standin_hex or base64_with then turn into text. Failures take two forms: a libcrypto call that
 * fails prints a line to stderr and ends the process, so a caller never goes on with a missing
 * digest or with bytes that are not random, while undecodable base64url text comes back as
 * nullopt.
 */
#include "tools/standin_crypto.h"

#include "core/types/str_utils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

std::string digest(const EVP_MD* md, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &out_size, md, nullptr) != 1) {
        std::fprintf(stderr, "standin: digest failed\n");
        std::abort();
    }
    // The length is passed explicitly because digest bytes may contain zeros, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<const char*>(out), out_size);
}

constexpr char base64_standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char base64_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64_with(const char* alphabet, std::string_view data, bool pad)
{
    std::string out;
    // Counts whole groups of three bytes, rounded up, at four characters each: 4 bytes give (4 +
    // 2) / 3 * 4 = 8. Without padding this is an upper bound.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the higher
        // bits of v. "Man" is 0x4D616E, which splits into 19, 22, 5 and 46 and so gives "TWFu".
        uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8)
            | static_cast<uint8_t>(data[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 1) {
        // One byte left over fills two characters, the second with four zero bits at its end: "M"
        // becomes "TQ", or "TQ==" when padded.
        uint32_t v = static_cast<uint8_t>(data[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        // Two bytes left over fill three characters, the last with two zero bits at its end: "Ma"
        // becomes "TWE", or "TWE=" when padded.
        uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
            out += '=';
    }
    return out;
}

} // namespace

std::string standin_md5_hex(std::string_view data) { return standin_hex(digest(EVP_md5(), data)); }

std::string standin_sha256_hex(std::string_view data) { return standin_hex(digest(EVP_sha256(), data)); }

std::string standin_sha256_raw(std::string_view data) { return digest(EVP_sha256(), data); }

std::string standin_hmac_sha256_hex(std::string_view key, std::string_view data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_size = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &out_size)) {
        std::fprintf(stderr, "standin: HMAC failed\n");
        std::abort();
    }
    return standin_hex(std::string_view(reinterpret_cast<const char*>(out), out_size));
}

std::string standin_base64url_encode(std::string_view data) { return base64_with(base64_url, data, false); }

std::optional<std::string> standin_base64url_decode(std::string_view text)
{
    // A last group of two or three characters still carries one or two bytes, but a single
    // character holds 6 bits, less than a byte, so no encoder produces that length.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        // acc is not cleared between characters: old bits drop out at the top, which is well
        // defined for an unsigned type, and the mask below picks the current byte. For "TQ" acc
        // becomes 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 is 77, the letter M.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string standin_base64_encode(std::string_view data) { return base64_with(base64_standard, data, true); }

std::string standin_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<uint8_t>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string standin_random_bytes(size_t count)
{
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        std::fprintf(stderr, "standin: no random bytes available\n");
        std::abort();
    }
    return out;
}

std::string standin_random_hex(size_t byte_count) { return standin_hex(standin_random_bytes(byte_count)); }

std::string standin_random_uuid()
{
    std::string b = standin_random_bytes(16);
    // The upper half of byte 6 holds the UUID version and the top two bits of byte 8 the variant,
    // so the 13th hex digit is 4 and the 17th is 8, 9, a or b. The other 122 bits stay random.
    b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3F) | 0x80);
    std::string h = standin_hex(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool standin_equal_secret(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    // Empty views may carry a null pointer, so they are settled before CRYPTO_memcmp is reached.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string standin_percent_decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Two characters must follow the '%': "%41" has size 3, so 0 + 2 < 3 holds and gives "A",
        // while "%4" falls through and is copied unchanged.
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_digit_value(text[i + 1]);
            int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the loop's own increment steps past the '%'.
                i += 2;
                continue;
            }
        }
        out += (c == '+' && plus_is_space) ? ' ' : c;
    }
    return out;
}

std::string standin_percent_encode(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // The unsigned copy keeps b >> 4 between 0 and 15 for bytes above 0x7F too: 0xC3 becomes
        // "%C3".
        auto b = static_cast<uint8_t>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.'
            || b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

int64_t standin_unix_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
