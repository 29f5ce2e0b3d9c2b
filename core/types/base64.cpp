/*
 * Turns bytes into Base64 text and back. Both directions rest on the one alphabet in the header:
 * encoding indexes it directly, decoding uses a reverse table built from it at compile time. The
 * URL-safe pair wraps the standard pair, translating two characters and dropping or refusing the
 * padding, so the bit shifting exists once for each direction.
 */
#include "core/types/base64.h"

#include <array>

namespace {

// 0xFF marks a character outside the standard alphabet.
constexpr std::array<uint8_t, 256> decode_table = [] {
    // With 256 entries, every unsigned char is a valid index; the casts to unsigned char keep a
    // negative char from indexing before the table.
    std::array<uint8_t, 256> t {};
    for (auto& v : t)
        v = 0xFF;
    for (size_t i = 0; i < base64_alphabet.size(); ++i)
        t[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<uint8_t>(i);
    return t;
}();

} // namespace

std::string base64_encode(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint8_t b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
        out.push_back(base64_alphabet[b0 >> 2]);
        out.push_back(base64_alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(base64_alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)]);
        out.push_back(base64_alphabet[b2 & 0x3F]);
    }
    // One or two bytes are left over, and the missing bits count as zero. The single byte 0x4D
    // gives the values 19 and 16, hence "TQ==".
    const size_t rest = length - i;
    if (rest > 0) {
        const uint8_t b0 = p[i];
        const uint8_t b1 = rest > 1 ? p[i + 1] : 0;
        out.push_back(base64_alphabet[b0 >> 2]);
        out.push_back(base64_alphabet[((b0 & 3) << 4) | (b1 >> 4)]);
        out.push_back(rest > 1 ? base64_alphabet[(b1 & 0x0F) << 2] : '=');
        out.push_back('=');
    }
    return out;
}

std::string base64url_encode(const std::vector<uint8_t>& bytes)
{
    std::string text = base64_encode(bytes.data(), bytes.size());
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '+')
            out.push_back('-');
        else if (c == '/')
            out.push_back('_');
        else if (c != '=')
            out.push_back(c);
    }
    return out;
}

void base64_decode(const char* text, size_t length, std::vector<uint8_t>& out)
{
    // A null text leaves out as it was, like an empty one.
    if (!text)
        return;
    uint8_t group[4];
    size_t filled = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t v = decode_table[static_cast<unsigned char>(text[i])];
        if (v == 0xFF)
            break;
        group[filled++] = v;
        if (filled == 4) {
            // The casts drop the bits that the shifts push above the low eight. "TWFu" has the
            // values 19, 22, 5 and 46 and gives 77, 97 and 110, the bytes of "Man".
            out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
            out.push_back(static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2)));
            out.push_back(static_cast<uint8_t>((group[2] << 6) | group[3]));
            filled = 0;
        }
    }
    // An incomplete group still yields its whole bytes: two characters carry 12 bits, enough for
    // one byte, and three carry 18, enough for two. The spare bits are dropped without a check.
    if (filled >= 2)
        out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
    if (filled == 3)
        out.push_back(static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2)));
}

bool base64url_decode(std::string_view text, std::string& out)
{
    std::string standard;
    standard.reserve(text.size());
    for (const char c : text) {
        // '+' and '/' are refused explicitly, because the alphabet search would accept them. Every
        // character has to be checked here, since base64_decode would stop silently at a bad one
        // and return a shortened result.
        if (c == '-')
            standard += '+';
        else if (c == '_')
            standard += '/';
        else if (c != '+' && c != '/' && base64_alphabet.find(c) != std::string_view::npos)
            standard += c;
        else
            return false;
    }
    // One character left over holds 6 bits, too few for a byte.
    if (standard.size() % 4 == 1)
        return false;
    std::vector<uint8_t> bytes;
    base64_decode(standard.data(), standard.size(), bytes);
    // Replaces the content of out, where base64_decode appends; nothing before this line touches
    // it, which keeps it unchanged on failure.
    out.assign(bytes.begin(), bytes.end());
    return true;
}
