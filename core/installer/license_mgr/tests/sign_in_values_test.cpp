/*
 * Checks the random values of a sign-in by drawing many of them, the code challenge against a
 * known pair, and user ids by reading several spellings and writing them back in one form.
 */
#include "core/installer/license_mgr/sign_in_values.h"

#include <gtest/gtest.h>
#include <set>

TEST(sign_in_values, pkce_values_are_random_and_follow_the_rfc)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string verifier = make_pkce_code_verifier();
        EXPECT_EQ(verifier.size(), 43u);
        EXPECT_EQ(verifier.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos);
        seen.insert(verifier);
        seen.insert(make_oauth_state());
    }
    // Each of the 64 rounds adds a verifier and a state, 128 values; a single repeat would leave
    // the set smaller.
    EXPECT_EQ(seen.size(), 128u) << "no two values alike";
    // RFC 7636, appendix B.
    EXPECT_EQ(make_pkce_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
        "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(sign_in_values, user_ids_read_in_every_written_form)
{
    const std::string canonical = "6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41";
    struct id_case {
        const char* text;
        bool ok;
    };
    // Dashes may stand anywhere, even doubled, but there must be exactly 32 hex digits, and an
    // opening brace needs its closing one.
    const id_case cases[] = {
        { "6f1d2c8a-3b47-4e59-a0c2-9d8e7f6a5b41", true },
        { "{6F1D2C8A3B474E59A0C29D8E7F6A5B41}", true },
        { "6f-1d2c8a3b474e59a0c29d8e7f6a5b4--1", true },
        { "6f1d2c8a3b474e59a0c29d8e7f6a5b4", false }, // 31 digits
        { "6f1d2c8a3b474e59a0c29d8e7f6a5b411", false }, // 33
        { "{6f1d2c8a3b474e59a0c29d8e7f6a5b41", false },
        { "6f1d2c8a3b474e59a0c29d8e7f6a5b4g", false },
        { "", false },
        { "{}", false },
    };
    for (const id_case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto bytes = uuid_from_string(c.text);
        // Ends the test on a mismatch, so an empty result is not dereferenced below.
        ASSERT_EQ(bytes.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(uuid_to_string(*bytes), canonical);
        }
    }
}
