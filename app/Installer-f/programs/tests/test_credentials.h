#pragma once
// The user names and passwords the output tests of the programs give them (output_secrets_test.cpp), one of each
// shape that a reading of addresses can get wrong: without a scheme, with a quote, a '#', a '?' or an '@' in the
// password, percent-encoded; and plain ones. Each is a different pair, so that a leak names the way in it took.
// What no way out may hold of one: its password as written, as a client library decodes it and as an address built
// of it would encode it, the "user:password" pair in each spelling, and the user name with the password's first
// character after its colon (a reading that ends the password too early hides only its end). A user name alone is
// no secret.

#include <string>
#include <string_view>
#include <vector>

struct test_credential {
    std::string_view shape; // what makes it hard to read, for the failure messages
    std::string_view scheme; // "http://", or empty for an address without one
    std::string_view user;
    std::string_view password; // as written in the address

    // The address of host ("127.0.0.1:port", with a path when wanted) with the user name and password in it; with
    // another scheme ("https://") when one is given.
    std::string address(std::string_view host, std::string_view other_scheme = {}) const
    {
        return std::string(other_scheme.empty() ? scheme : other_scheme) + std::string(user) + ":"
            + std::string(password) + "@" + std::string(host);
    }

    std::string name() const { return std::string(user) + " (" + std::string(shape) + ")"; }

    // The password with each "%XX" undone, as libcurl reads the user information of an address.
    std::string decoded_password() const
    {
        std::string out;
        for (size_t i = 0; i < password.size(); ++i) {
            const auto hex = [](char c) {
                return c >= '0' && c <= '9' ? c - '0'
                    : c >= 'a' && c <= 'f'  ? c - 'a' + 10
                    : c >= 'A' && c <= 'F'  ? c - 'A' + 10
                                            : -1;
            };
            if (password[i] == '%' && i + 2 < password.size() && hex(password[i + 1]) >= 0
                && hex(password[i + 2]) >= 0) {
                out += static_cast<char>(hex(password[i + 1]) * 16 + hex(password[i + 2]));
                i += 2;
            } else {
                out += password[i];
            }
        }
        return out;
    }

    // The password with every character but letters, digits and "-._~" percent-encoded, as a program that builds
    // an address of it would write it.
    std::string encoded_password() const
    {
        static constexpr std::string_view hex = "0123456789ABCDEF";
        std::string out;
        for (const char c : password) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
                || c == '.' || c == '_' || c == '~';
            if (plain) {
                out += c;
            } else {
                out += '%';
                out += hex[static_cast<unsigned char>(c) >> 4];
                out += hex[static_cast<unsigned char>(c) & 15];
            }
        }
        return out;
    }

    // What no way out may hold.
    std::vector<std::string> secrets() const
    {
        std::vector<std::string> out = { std::string(password), std::string(user) + ":" + std::string(password),
            std::string(user) + ":" + std::string(password.substr(0, 1)) };
        for (const std::string& other : { decoded_password(), encoded_password() }) {
            if (other != password) {
                out.push_back(other);
                out.push_back(std::string(user) + ":" + other);
            }
        }
        return out;
    }
};

namespace test_credentials {

inline constexpr test_credential no_scheme { "no scheme", "", "dave", "Pr0xyPa55" };
inline constexpr test_credential no_scheme_environment { "no scheme", "", "carol", "Tr0ub4dor" };
inline constexpr test_credential no_scheme_preferences { "no scheme", "", "kate", "Pr3fsPa55" };
inline constexpr test_credential quote { "a quote", "http://", "pilot", "O'Brien77" };
inline constexpr test_credential second_quote { "a quote", "http://", "erin", "It'sMe2024" };
inline constexpr test_credential hash { "a '#'", "http://", "gina", "Ha#sh99x" };
inline constexpr test_credential question_mark { "a '?'", "http://", "hank", "Qu?ery77" };
inline constexpr test_credential at_sign { "an '@'", "http://", "ivan", "At@Sign55" };
inline constexpr test_credential percent_encoded { "percent-encoded", "http://", "judy", "p%40ssW0rd" };
inline constexpr test_credential plain_signing { "plain", "http://", "alice", "hunter2xyz" };
inline constexpr test_credential plain_lookup { "plain", "http://", "bob", "swordfish9" };
inline constexpr test_credential plain_window_signing { "plain", "http://", "pilot", "SignPass42" };
// Passwords that a reading which cuts an address at the wrong mark takes apart: an '@' before a '/' (a reading that
// ends a proxy's host at its first '/' and its user information at the first '@' connects to "dor"), a quote and a
// blank (a command line quoted by the element's blanks alone), a ':' before a '#', '?' or '/' (a host read before
// the user information), a blank in a mirror given without a scheme, a password of 250 characters.
inline constexpr test_credential at_then_slash { "an '@' then a '/'", "http://", "oscar", "Tr0ub@dor/2024x" };
inline constexpr test_credential quote_and_blank { "a quote and a blank", "http://", "paul", "Say\"hello world42" };
inline constexpr test_credential colon_hash { "a ':' and a '#'", "https://", "quinn", "Tr0ub:4dor#x9" };
inline constexpr test_credential colon_question_mark { "a ':' and a '?'", "https://", "rita", "Tr0ub:4dor?x9" };
inline constexpr test_credential colon_slash { "a ':' and a '/'", "https://", "sami", "Tr0ub:4dor/x9" };
inline constexpr test_credential mirror_no_scheme { "a blank, no scheme", "", "uma", "open sesame7" };
inline constexpr test_credential blank_colon_at { "a blank, a ':' and an '@', no scheme", "", "walt",
    "open se:same@7" };
// A proxy variable without a scheme while the program's browser runs, and a password that is an ordinary word of the
// addresses the program makes itself.
inline constexpr test_credential no_scheme_browser { "no scheme, the browser's", "", "xena", "open-sesame7" };
inline constexpr test_credential ordinary_word { "an ordinary word", "http://", "vera", "authorize" };
inline constexpr test_credential long_password { "250 characters", "http://", "tina",
    "Lq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Z"
    "w4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7x9Zw4KLq7"
    "x9Zw4KLq7x9Zw4KLq7x9Ze" };

} // namespace test_credentials
