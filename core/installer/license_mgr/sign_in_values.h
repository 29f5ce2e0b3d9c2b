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

// Logs " <file>(<line>): error <code> - <text>" at error level in category "IDENT" unless the error is success;
// returns the error, so a caller logs and returns in one expression.
err_code_t log_ident_error_at(const err_code_t& error, const char* file, int line);
#define log_ident_error(error) log_ident_error_at((error), __FILE__, __LINE__)
