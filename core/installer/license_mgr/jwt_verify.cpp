/*
 * Verifies compact RS256 tokens against a JSON key set and reads claims and dates out of them. A
 * full check decodes the token, picks the key whose "kid" matches the token's header, tests the
 * signature and only then weighs the dates; the outcome travels up as a failure_report, which
 * jwt_check_validity turns into a log line and an error code. Issuer and audience are a separate
 * step, run after the signature check by the overload that takes the expected parties. The claim
 * and expiry readers only decode, so they prove nothing about who signed the token. Time comes
 * from a replaceable clock service.
 */
#include "core/installer/license_mgr/jwt_verify.h"

#include "core/debug/debug_log.h"
#include "core/types/UTL_services.h"
#include "core/types/base64.h"

#include <json/reader.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <string_view>
#include <vector>

namespace {

// Dates may be this far off the clock: a machine whose clock runs behind still accepts fresh tokens, and a token
// that has just expired is still good for the request under way.
constexpr int64_t issued_leeway_seconds = 7200;
constexpr int64_t expiry_leeway_seconds = 2;

// The verification failures, with the values and texts their log lines carry.
enum class verify_failure { none, signature, expired, token, unhandled };
// The default kind is none, so an empty report means success. value and text only feed the log
// line; the error code a caller gets depends on kind alone.
struct failure_report {
    verify_failure kind = verify_failure::none;
    int value = 0;
    std::string text;
};

failure_report fail(verify_failure kind, int value, std::string text) { return { kind, value, std::move(text) }; }

struct key_deleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_deleter>;

// Strict parse shared by tokens and key sets: text after the value and repeated keys are errors,
// so a document cannot carry two values for one claim. jsoncpp throws on some input, such as
// nesting beyond its stack limit; the catch turns that into an ordinary false with the reason in
// error.
bool parse_json(std::string_view text, Json::Value& out, std::string& error)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &error);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// After a successful decode_token both Json values are objects, which the isMember calls further
// down rely on. signature holds raw bytes, not base64url text.
struct decoded_token {
    Json::Value header;
    Json::Value payload;
    std::string signing_input; // header.payload as sent
    std::string signature;
};

// Splits and decodes a compact token; error says why not.
bool decode_token(const std::string& token, decoded_token& out, std::string& error)
{
    const size_t first = token.find('.');
    const size_t second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
    // Exactly two dots are required. For "a.b.c" first is 1 and second is 3, so the parts are "a",
    // "b" and "c"; a missing dot or a third one ends here.
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
        error = "invalid token supplied: not three parts";
        return false;
    }
    std::string header_text;
    std::string payload_text;
    if (!base64url_decode(std::string_view(token).substr(0, first), header_text)
        || !base64url_decode(std::string_view(token).substr(first + 1, second - first - 1), payload_text)
        || !base64url_decode(std::string_view(token).substr(second + 1), out.signature)) {
        error = "invalid base64url in token";
        return false;
    }
    if (!parse_json(header_text, out.header, error) || !out.header.isObject()) {
        error = "header is not a JSON object: " + error;
        return false;
    }
    if (!parse_json(payload_text, out.payload, error) || !out.payload.isObject()) {
        error = "payload is not a JSON object: " + error;
        return false;
    }
    // The signature covers the encoded text, so the original characters are kept. Writing the
    // parsed JSON out again could change spacing or order and break verification.
    out.signing_input = token.substr(0, second);
    return true;
}

enum class key_set_result { ok, not_json, bad_shape };

// Yields the "keys" array with each entry known to be an object. Text that does not parse and an
// object without "keys" both give not_json, but the second leaves error empty, which check() uses
// to word its message.
key_set_result parse_key_set(const std::string& text, Json::Value& keys, std::string& error)
{
    Json::Value root;
    if (!parse_json(text, root, error))
        return key_set_result::not_json;
    if (!root.isObject()) {
        error = "key set root is not an object";
        return key_set_result::bad_shape;
    }
    if (!root.isMember("keys"))
        return key_set_result::not_json;
    keys = root["keys"];
    if (!keys.isArray()) {
        error = "\"keys\" is not an array";
        return key_set_result::bad_shape;
    }
    // Callers look up members on each entry, and jsoncpp's isMember fails on a value that is
    // neither an object nor null.
    for (const Json::Value& key : keys) {
        if (!key.isObject()) {
            error = "a key is not an object";
            return key_set_result::bad_shape;
        }
    }
    return key_set_result::ok;
}

// False when the member is absent or not text, leaving out untouched. Testing the type first
// avoids asString converting a number or throwing on an object. The value passed in must be an
// object.
bool text_member(const Json::Value& object, const char* name, std::string& out)
{
    if (!object.isMember(name) || !object[name].isString())
        return false;
    out = object[name].asString();
    return true;
}

// Builds a public key from the base64url "n" and "e" of a key set entry, both big-endian numbers:
// "AQAB" decodes to the bytes 1, 0, 1, which is 65537. Returns null with error set on failure.
key_ptr rsa_key_from_modulus(const std::string& n_text, const std::string& e_text, std::string& error)
{
    std::string n_bytes;
    std::string e_bytes;
    if (!base64url_decode(n_text, n_bytes) || !base64url_decode(e_text, e_bytes) || n_bytes.empty() || e_bytes.empty()) {
        error = "bad \"n\" or \"e\"";
        return nullptr;
    }
    BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n_bytes.data()), static_cast<int>(n_bytes.size()), nullptr);
    BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e_bytes.data()), static_cast<int>(e_bytes.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    // The chain stops at the first step that fails, leaving later pointers null. The numbers must
    // stay alive until OSSL_PARAM_BLD_to_param has run, since the builder only refers to them
    // before that.
    const bool made = n && e && builder && context && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) == 1
        && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) == 1
        && (params = OSSL_PARAM_BLD_to_param(builder)) != nullptr && EVP_PKEY_fromdata_init(context) == 1
        && EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    // Reached on success and failure alike; these OpenSSL free functions accept null, so no step
    // needs its own clean-up. The finished key does not depend on what is freed here.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    EVP_PKEY_CTX_free(context);
    BN_free(n);
    BN_free(e);
    if (!made) {
        EVP_PKEY_free(key);
        error = "the RSA key does not load";
        return nullptr;
    }
    return key_ptr(key);
}

// "x5c" entries are standard base64 of a DER certificate, unlike the base64url used elsewhere in
// the token and key set. The decoder's own result is not looked at: text that decodes badly shows
// up as a certificate that does not load.
key_ptr key_from_certificate(const std::string& base64_der, std::string& error)
{
    std::vector<uint8_t> der;
    base64_decode(base64_der.data(), base64_der.size(), der);
    // d2i_X509 moves the pointer it is given, so it gets a copy rather than the vector's own.
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!certificate) {
        error = "the \"x5c\" certificate does not load";
        return nullptr;
    }
    // X509_get_pubkey hands out its own reference, so the key outlives the certificate freed next.
    key_ptr key(X509_get_pubkey(certificate));
    X509_free(certificate);
    if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
        error = "the \"x5c\" certificate holds no RSA key";
        return nullptr;
    }
    return key;
}

bool integer_claim(const Json::Value& payload, const char* name, int64_t& out)
{
    if (!payload.isMember(name))
        return false;
    const Json::Value& value = payload[name];
    // Only integer literals pass: 1700000000 is taken, 1700000000.0 is not. An unsigned value
    // above INT64_MAX is refused because asInt64 would throw on it.
    if (value.type() != Json::intValue && !(value.type() == Json::uintValue && value.asUInt64() <= INT64_MAX))
        return false;
    out = value.asInt64();
    return true;
}

// A date claim: an integer count of seconds within what a jwt_time_point holds with room to spare, so the
// leeways, a time point made of it and the distance from now to it never overflow (half the clock's range either
// side of 1970: beyond the year 2100 with a nanosecond clock). Wider values are refused, never wrapped.
constexpr int64_t max_date_seconds
    = std::chrono::duration_cast<std::chrono::seconds>(jwt_time_point::duration::max()).count() / 2;

enum class date_claim_result { ok, not_integer, out_of_range };
date_claim_result date_claim(const Json::Value& payload, const char* name, int64_t& out)
{
    if (!integer_claim(payload, name, out))
        return date_claim_result::not_integer;
    // With a 64-bit nanosecond clock the limit is 9223372036 / 2 = 4611686018 seconds, so a date
    // given in milliseconds, such as 1700000000000, is refused.
    if (out < -max_date_seconds || out > max_date_seconds)
        return date_claim_result::out_of_range;
    return date_claim_result::ok;
}

// A clock installed through jwt_clock_services replaces the system clock for both the date checks
// and jwt_seconds_until, which keeps the two consistent.
jwt_time_point clock_now()
{
    const auto services = UTL_services<jwt_clock_services>::get();
    return services->now ? services->now() : std::chrono::system_clock::now();
}

int64_t now_seconds() { return std::chrono::duration_cast<std::chrono::seconds>(clock_now().time_since_epoch()).count(); }

// One RS256 verification with one key: the algorithm, the signature, then the dates.
failure_report verify_with(const decoded_token& token, EVP_PKEY* key)
{
    std::string algorithm;
    // The header's algorithm is only compared, never used to choose one: the digest below is fixed
    // to SHA-256 whatever the token says.
    if (!text_member(token.header, "alg", algorithm) || algorithm != "RS256")
        return fail(verify_failure::token, 1, "wrong algorithm: only RS256 is accepted");
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value on
    // error, so only a comparison with 1 counts as success.
    const bool signed_ok = context && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(token.signature.data()),
               token.signature.size(), reinterpret_cast<const unsigned char*>(token.signing_input.data()),
               token.signing_input.size())
            == 1;
    EVP_MD_CTX_free(context);
    if (!signed_ok)
        return fail(verify_failure::signature, 1, "invalid signature");

    int64_t issued = 0;
    int64_t not_before = 0;
    int64_t expires = 0;
    // The dates are read after the signature, so an altered token is reported as badly signed and
    // not as expired. All three claims are required; a token without "nbf" fails.
    const date_claim_result dates[] = { date_claim(token.payload, "iat", issued),
        date_claim(token.payload, "nbf", not_before), date_claim(token.payload, "exp", expires) };
    // Two passes, so a missing or non-integer claim is reported ahead of an out-of-range one,
    // whichever comes first in the array.
    for (const date_claim_result date : dates) {
        if (date == date_claim_result::not_integer)
            return fail(verify_failure::token, 2, "a date claim is missing or not an integer");
    }
    for (const date_claim_result date : dates) {
        if (date == date_claim_result::out_of_range)
            return fail(verify_failure::token, 2, "a date claim is out of range");
    }
    const int64_t now = now_seconds();
    // Both ends are inclusive. With "iat" and "nbf" at 10000 and "exp" at 13600, the token is
    // accepted from 2800 to 13602. A token from too far in the future gets the same "expired"
    // report as an old one.
    if (now < issued - issued_leeway_seconds || now < not_before - issued_leeway_seconds
        || now > expires + expiry_leeway_seconds)
        return fail(verify_failure::expired, 1, "token expired");
    return {};
}

// Runs the whole check in order and returns the first failure. Anything that goes wrong before a
// key is ready is reported as unhandled; the other kinds come from verify_with.
failure_report check(const std::string& token_text, const std::string& key_set_text)
{
    decoded_token token;
    std::string error;
    if (!decode_token(token_text, token, error))
        return fail(verify_failure::unhandled, 0, error);
    Json::Value keys;
    if (parse_key_set(key_set_text, keys, error) != key_set_result::ok)
        return fail(verify_failure::unhandled, 0, "key set: " + (error.empty() ? std::string("no \"keys\"") : error));
    std::string kid;
    if (!text_member(token.header, "kid", kid))
        return fail(verify_failure::unhandled, 0, "the token has no \"kid\"");
    const Json::Value* key = nullptr;
    // The first entry with the matching "kid" wins and later duplicates are not tried. Entries
    // without a text "kid" are passed over rather than failing the set. key points into keys,
    // which must stay unchanged while it is used.
    for (const Json::Value& candidate : keys) {
        std::string candidate_kid;
        if (text_member(candidate, "kid", candidate_kid) && candidate_kid == kid) {
            key = &candidate;
            break;
        }
    }
    if (!key)
        return fail(verify_failure::unhandled, 0, "no key with the kid " + kid);
    std::string issuer;
    if (!text_member(token.payload, "iss", issuer))
        return fail(verify_failure::unhandled, 0, "the token has no \"iss\"");

    // When this branch is taken the token must verify twice, with the certificate's key here and
    // with "n" and "e" below. A certificate that does not load fails the check instead of falling
    // back to the modulus.
    if (!issuer.empty() && key->isMember("x5c") && (*key)["x5c"].isArray() && !(*key)["x5c"].empty()
        && (*key)["x5c"][0].isString()) {
        const key_ptr certificate_key = key_from_certificate((*key)["x5c"][0].asString(), error);
        if (!certificate_key)
            return fail(verify_failure::unhandled, 0, error);
        const failure_report report = verify_with(token, certificate_key.get());
        if (report.kind != verify_failure::none)
            return report;
    }
    std::string n;
    std::string e;
    if (!text_member(*key, "n", n) || !text_member(*key, "e", e))
        return fail(verify_failure::unhandled, 0, "the key has no \"n\" or \"e\"");
    const key_ptr modulus_key = rsa_key_from_modulus(n, e, error);
    if (!modulus_key)
        return fail(verify_failure::unhandled, 0, error);
    return verify_with(token, modulus_key.get());
}

// "aud" may be a single text or an array of them, and one match is enough. "azp" is consulted
// whenever "aud" gives no match, not just when it is absent.
bool names_client(const Json::Value& payload, const std::string& client_id)
{
    const auto is_client = [&](const Json::Value& value) { return value.isString() && value.asString() == client_id; };
    if (payload.isMember("aud")) {
        const Json::Value& audience = payload["aud"];
        if (is_client(audience))
            return true;
        if (audience.isArray())
            for (const Json::Value& entry : audience)
                if (is_client(entry))
                    return true;
    }
    return payload.isMember("azp") && is_client(payload["azp"]);
}

} // namespace

err_code_t jwt_check_jwks_validity(const std::string& key_set_text)
{
    Json::Value keys;
    std::string error;
    switch (parse_key_set(key_set_text, keys, error)) {
    case key_set_result::ok:
        return err_no_error;
    case key_set_result::not_json:
        return err_app(err_app_jwks_invalid);
    case key_set_result::bad_shape:
        break;
    }
    // Only a wrong shape gets here and is logged; text that is not a key set returns its own code
    // above without a log line.
    debug_log_printf(3, "JWT", "JWKS Check Validity Unhandled Exception: %s", error.c_str());
    return err_app(err_app_jwt_exception);
}

// The separate codes let a caller tell an expired token from one that is badly signed or
// malformed. Only the unhandled kind leaves the switch and reaches the last log line.
err_code_t jwt_check_validity(const std::string& token, const std::string& key_set_text)
{
    const failure_report report = check(token, key_set_text);
    switch (report.kind) {
    case verify_failure::none:
        return err_no_error;
    case verify_failure::signature:
        debug_log_printf(3, "JWT", "JWT Signature Exception: %d %s", report.value, report.text.c_str());
        return err_app(err_app_jwt_signature);
    case verify_failure::expired:
        debug_log_printf(3, "JWT", "JWT Token Expired: %d %s", report.value, report.text.c_str());
        return err_app(err_app_jwt_expired);
    case verify_failure::token:
        debug_log_printf(3, "JWT", "JWT Token Exception: %d %s", report.value, report.text.c_str());
        return err_app(err_app_jwt_verification);
    case verify_failure::unhandled:
        break;
    }
    debug_log_printf(3, "JWT", "JWT Check Validity Unhandled Exception: %s", report.text.c_str());
    return err_app(err_app_jwt_exception);
}

err_code_t jwt_check_validity(
    const std::string& token, const std::string& key_set_text, const jwt_expected_parties& parties)
{
    // The signature has to be settled first, because jwt_check_parties decodes the token again and
    // takes its claims as they stand.
    const err_code_t signed_ok = jwt_check_validity(token, key_set_text);
    if (signed_ok.failed())
        return signed_ok;
    return jwt_check_parties(token, parties);
}

// Compares the claims without verifying the signature, so it is meaningful only for a token
// already known to be genuine. Both mismatches share one error code; the values 3 and 4 in the log
// lines tell them apart, continuing the 1 and 2 used by verify_with.
err_code_t jwt_check_parties(const std::string& token, const jwt_expected_parties& parties)
{
    Json::Value claims;
    if (const err_code_t read = jwt_get_claims(token, claims); read.failed())
        return read;
    std::string issuer;
    if (!text_member(claims, "iss", issuer) || issuer != parties.issuer) {
        debug_log_printf(3, "JWT", "JWT Token Exception: %d %s", 3, "the issuer is not the identity service");
        return err_app(err_app_jwt_verification);
    }
    if (!names_client(claims, parties.client_id)) {
        debug_log_printf(3, "JWT", "JWT Token Exception: %d %s", 4, "the token is not meant for this installer");
        return err_app(err_app_jwt_verification);
    }
    return err_no_error;
}

// On success claims is a JSON object; on failure it is left as it was.
err_code_t jwt_get_claims(const std::string& token, Json::Value& claims)
{
    decoded_token decoded;
    std::string error;
    if (!decode_token(token, decoded, error)) {
        debug_log_printf(3, "JWT", "JWT Get Claims Unhandled Exception: %s", error.c_str());
        return err_app(err_app_jwt_exception);
    }
    claims = decoded.payload;
    return err_no_error;
}

// Reads "exp" without comparing it to the clock, so it also works for a token that has expired. A
// missing claim has its own code, while a malformed one shares the code of an undecodable token.
// expiry is written only on success.
err_code_t jwt_get_expiry(const std::string& token, jwt_time_point& expiry)
{
    decoded_token decoded;
    std::string error;
    if (!decode_token(token, decoded, error)) {
        debug_log_printf(3, "JWT", "JWT Get Claim Value Unhandled Exception: %s", error.c_str());
        return err_app(err_app_jwt_exception);
    }
    if (!decoded.payload.isMember("exp")) {
        debug_log_printf(3, "JWT", "JWT Exp Claim Not Found");
        return err_app(err_app_jwt_claim_missing);
    }
    int64_t seconds = 0;
    switch (date_claim(decoded.payload, "exp", seconds)) {
    case date_claim_result::not_integer:
        debug_log_printf(3, "JWT", "JWT Get Claim Value Unhandled Exception: %s", "\"exp\" is not an integer");
        return err_app(err_app_jwt_exception);
    case date_claim_result::out_of_range:
        debug_log_printf(3, "JWT", "JWT Get Claim Value Unhandled Exception: %s", "\"exp\" is out of range");
        return err_app(err_app_jwt_exception);
    case date_claim_result::ok:
        break;
    }
    // The range check in date_claim keeps this conversion from overflowing the clock's duration.
    expiry = jwt_time_point(std::chrono::seconds(seconds));
    return err_no_error;
}

err_code_t jwt_get_claim_value(const std::string& token, const std::string& name, Json::Value& value)
{
    decoded_token decoded;
    std::string error;
    if (!decode_token(token, decoded, error)) {
        debug_log_printf(3, "JWT", "JWT Get Claim Value Unhandled Exception: %s", error.c_str());
        return err_app(err_app_jwt_exception);
    }
    // A claim present with the value null counts as found, so success does not promise a usable
    // type.
    if (!decoded.payload.isMember(name)) {
        debug_log_printf(3, "JWT", "JWT Claim Not Found: %s", name.c_str());
        return err_app(err_app_jwt_claim_missing);
    }
    value = decoded.payload[name];
    return err_no_error;
}

// Negative once the time has passed. The cast drops fractions toward zero, so 1.9 seconds left
// gives 1 and half a second past gives 0. A float holds every whole second only up to 16777216,
// about 194 days; longer spans are rounded.
float jwt_seconds_until(jwt_time_point when)
{
    const auto difference = when - clock_now();
    return static_cast<float>(std::chrono::duration_cast<std::chrono::seconds>(difference).count());
}
