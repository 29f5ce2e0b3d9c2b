#pragma once
// Values of the account sign-in that every part of it shares: the PKCE code verifier and its S256 challenge
// (RFC 7636), the OAuth state, the text form of user ids, text members of the identity service's JSON, and the
// IDENT error line.
//
// Free functions; any thread.

#include "core/types/err_code.h"

#include <array>
#include <cstdint>
#include <json/value.h>
#include <optional>
#include <string>
#include <string_view>

// 32 bytes of the operating system's random source in base64url: 43 characters of the verifier alphabet. A
// verifier must not be guessable from its challenge, so no seeded engine makes it.
std::string make_pkce_code_verifier();
// base64url(SHA-256(verifier)) without padding: 43 characters.
std::string make_pkce_code_challenge(const std::string& verifier);
// The "state" of an authorisation request, made like the verifier.
std::string make_oauth_state();

// 8-4-4-4-12 lower-case hexadecimal digits.
std::string uuid_to_string(const std::array<uint8_t, 16>& bytes);
// 32 hexadecimal digits of either case, dashes anywhere, optionally inside braces; none otherwise.
std::optional<std::array<uint8_t, 16>> uuid_from_string(const std::string& text);

// The text of `object`'s member `name`; empty when `object` is no object or the member is missing or no string.
std::string json_text_member(const Json::Value& object, const char* name);

// What a token endpoint's reply body says: the "access_token" and "refresh_token" texts of a grant (empty when
// missing or not texts), and a refusal's "reason_code" (0 when it is no whole number). A body that is no JSON
// object says nothing.
struct token_grant_reply {
    std::string access_token;
    std::string refresh_token;
    int reason_code = 0;
};
token_grant_reply read_token_grant_reply(std::string_view body);

// Logs " <file>(<line>): error <code> - <text>" at error level in category "IDENT" unless the error is success;
// returns the error, so a caller logs and returns in one expression.
err_code_t log_ident_error_at(const err_code_t& error, const char* file, int line);
#define log_ident_error(error) log_ident_error_at((error), __FILE__, __LINE__)
