/*
 * Checks both Base64 forms against known texts: the padded standard one, whose decoder takes what
 * it can and stops, and the unpadded URL one, whose decoder refuses the whole text on a fault.
 */
#include "core/types/base64.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string decode_text(const std::string& text)
{
    std::vector<uint8_t> out;
    base64_decode(text.data(), text.size(), out);
    return std::string(out.begin(), out.end());
}

} // namespace

TEST(base64, encode_pads_to_groups_of_four)
{
    EXPECT_EQ(base64_encode("abc", 3), "YWJj");
    EXPECT_EQ(base64_encode("ab", 2), "YWI=");
    EXPECT_EQ(base64_encode("a", 1), "YQ==");
    EXPECT_EQ(base64_encode(nullptr, 0), "");
    EXPECT_EQ(base64_encode("foobar", 6), "Zm9vYmFy");
    const uint8_t high[] = { 0xFB, 0xFF };
    // The 16 bits of 0xFB 0xFF split into the six-bit values 62, 63 and 60, so one input reaches
    // both characters in which the two alphabets differ.
    EXPECT_EQ(base64_encode(high, 2), "+/8=");
    EXPECT_EQ(base64url_encode({ 0xFB, 0xFF }), "-_8");
}

TEST(base64, decode_stops_at_the_first_foreign_character)
{
    struct decode_case {
        const char* text;
        const char* want;
    };
    // An incomplete last group yields its whole bytes: three characters carry 18 bits and give two
    // bytes, two characters give one, a single one gives none.
    const decode_case cases[] = {
        { "YWJj", "abc" },
        { "YWI=", "ab" },
        { "YWI", "ab" },
        { "YW", "a" },
        { "Y", "" },
        { "YWJj\nYWJj", "abc" },
        { "=YWJj", "" },
        { "YWJj YWJj", "abc" },
        { "-_8", "" },
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_text(c.text), c.want);
    }
    // Appends to what the vector holds.
    std::vector<uint8_t> out = { 'x' };
    base64_decode("YQ==", 4, out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "xa");
}

TEST(base64, every_byte_value_round_trips)
{
    std::vector<uint8_t> bytes;
    for (int length = 0; length < 300; ++length) {
        SCOPED_TRACE(length);
        const std::string text = base64_encode(bytes.data(), bytes.size());
        EXPECT_EQ(text.size() % 4, 0u);
        std::vector<uint8_t> back;
        base64_decode(text.data(), text.size(), back);
        EXPECT_EQ(back, bytes);
        // 37 is odd, so 256 successive lengths give 256 different values modulo 256; the last
        // round encodes 299 bytes.
        bytes.push_back(static_cast<uint8_t>(length * 37 + 11));
    }
}

TEST(base64, url_form_decodes_strictly)
{
    std::string out = "unchanged";
    ASSERT_TRUE(base64url_decode("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8-_w", out));
    EXPECT_EQ(static_cast<unsigned char>(out.back()), 0xFF);
    EXPECT_EQ(out.size(), 34u);
    // A length of 1 modulo 4, as in "a" and "abcde", leaves six bits over, too few for a byte.
    // After a refusal the output must still hold its old content.
    for (const char* bad : { "ab+c", "ab/c", "abc=", "ab c", "a", "abcde" }) {
        out = "unchanged";
        EXPECT_FALSE(base64url_decode(bad, out)) << bad;
        EXPECT_EQ(out, "unchanged");
    }
    EXPECT_TRUE(base64url_decode("", out));
    EXPECT_EQ(out, "");
}
