#pragma once
// The identity service's JSON Web Tokens and key set: whether a key-set text is usable, whether an access token
// is signed (RS256 only) by a key of the set and within its time claims, and the payload, one claim or the expiry
// of a token read without verifying it.
//
// Free functions without state; any thread. Every failure is a value (domain 7 codes 20019 to 20026) and is
// logged in category "JWT" as the sign-in support staff know the lines; no exception leaves them.

#include "core/types/err_code.h"

#include <chrono>
#include <functional>
#include <json/value.h>
#include <string>

using jwt_time_point = std::chrono::system_clock::time_point;

// 20026 when the text is not JSON or has no "keys" member; 20021 when "keys" is not an array of objects.
[[nodiscard]] err_code_t jwt_check_jwks_validity(const std::string& key_set_text);

// The token's signature by the key named by its "kid" (with the certificate's key too when the key has an
// "x5c" and the token an issuer), its algorithm (RS256 only) and its dates: "iat" and "nbf" may lie up to two
// hours ahead, "exp" may have passed by up to two seconds. 20019 bad signature, 20023 a date check failed, 20020
// another algorithm or a date missing or out of range (jwt_get_expiry), 20021 anything malformed or a key not in
// the set.
[[nodiscard]] err_code_t jwt_check_validity(const std::string& token, const std::string& key_set_text);

// Who a token must come from and be for. The sign-in session accepts a token only when its "iss" is the
// configured identity service and its "aud" (a text or an array of texts) or its "azp" names the installer's
// client id.
struct jwt_expected_parties {
    std::string issuer;
    std::string client_id;
};
// jwt_check_validity, then the parties: 20020 when either does not match.
[[nodiscard]] err_code_t jwt_check_validity(
    const std::string& token, const std::string& key_set_text, const jwt_expected_parties& parties);
// The parties alone, read from the payload without verifying it (for a token whose signature a check has already
// verified, such as an expired one): 20020 when either does not match, 20021 when the token is malformed.
[[nodiscard]] err_code_t jwt_check_parties(const std::string& token, const jwt_expected_parties& parties);

// The payload, not verified. 20021 when the token is malformed.
[[nodiscard]] err_code_t jwt_get_claims(const std::string& token, Json::Value& claims);
// The "exp" claim, not verified. 20024 when absent, 20021 when malformed, not an integer or outside the range of
// dates the checks take (about ±146 years around 1970 with a nanosecond clock).
[[nodiscard]] err_code_t jwt_get_expiry(const std::string& token, jwt_time_point& expiry);
// One claim of the payload, whatever its type, not verified. 20024 when absent, 20021 when malformed.
[[nodiscard]] err_code_t jwt_get_claim_value(const std::string& token, const std::string& name, Json::Value& value);

// Whole seconds from now until the time point, truncated toward zero; negative when it has passed.
float jwt_seconds_until(jwt_time_point when);

// The clock the checks read, as one UTL_services record (core/types/UTL_services.h); empty: the system clock.
// Tests install a fixed one.
struct jwt_clock_services {
    std::function<jwt_time_point()> now {};
};
