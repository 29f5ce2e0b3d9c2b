/*
 * Makes the random and derived texts a sign-in sends, and reads back the ids and JSON replies it
 * receives. The verifier and the state come from the same generator but from separate calls, so
 * neither tells anything about the other, while the challenge follows entirely from the verifier.
 * Unusable input to the readers comes back as an empty value or a default reply, so callers test
 * the result. Nothing is kept between calls.
 */
#include "core/installer/license_mgr/sign_in_values.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/types/base64.h"
#include "core/types/digest.h"
#include "platform/random.h"
#include "core/types/str_utils.h"

#include <json/reader.h>
#include <memory>

namespace {

std::string random_token()
{
    std::vector<uint8_t> bytes(32);
    // Without a random source no secret can be made: better no sign-in than a guessable one.
    if (!platform_random_bytes(bytes.data(), bytes.size()))
        VEZARI_alert("The system's random source is not available.", "The account sign-in cannot start.", "", "",
            alert_fatal, __FILE__, __LINE__);
    return base64url_encode(bytes);
}

} // namespace

std::string make_pkce_code_verifier() { return random_token(); }

std::string make_pkce_code_challenge(const std::string& verifier)
{
    // The hash covers the verifier's characters, not the 32 bytes they encode, because the service
    // repeats it over the text it is sent.
    return base64url_encode(sha256_digest(verifier.data(), verifier.size()));
}

std::string make_oauth_state() { return random_token(); }

std::string uuid_to_string(const std::array<uint8_t, 16>& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A dash before bytes 4, 6, 8 and 10 gives groups of 4, 2, 2, 2 and 6 bytes, at two digits
        // a byte.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::optional<std::array<uint8_t, 16>> uuid_from_string(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    std::string_view body(text);
    if (body.front() == '{') {
        if (body.size() < 2 || body.back() != '}')
            return std::nullopt;
        body = body.substr(1, body.size() - 2);
    }
    std::array<uint8_t, 16> bytes {};
    size_t digits = 0;
    for (const char c : body) {
        if (c == '-')
            continue;
        const int value = hex_digit_value(c);
        // Refusing a 33rd digit before the write below keeps the index `digits / 2` within 0 to
        // 15.
        if (value < 0 || digits == 32)
            return std::nullopt;
        // The first digit of a pair sets the high half and the second is merged in: "6f" stores
        // 0x60, then 0x6f.
        bytes[digits / 2] = static_cast<uint8_t>(digits % 2 == 0 ? value << 4 : bytes[digits / 2] | value);
        ++digits;
    }
    // Also refuses "{}" and text made of dashes alone, which pass the loop with no digit.
    if (digits != 32)
        return std::nullopt;
    return bytes;
}

err_code_t log_ident_error_at(const err_code_t& error, const char* file, int line)
{
    if (error.failed())
        debug_log_printf(3, "IDENT", " %s(%d): error %d - %s", file, line, error.code, error_to_string(error).c_str());
    return error;
}

std::string json_text_member(const Json::Value& object, const char* name)
{
    // jsoncpp's lookup by name throws on an array or a text, so the kind is tested first. A
    // missing member reads as null, which is no string.
    if (!object.isObject())
        return {};
    const Json::Value& value = object[name];
    return value.isString() ? value.asString() : std::string();
}

token_grant_reply read_token_grant_reply(std::string_view body)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    token_grant_reply reply;
    // jsoncpp throws on a reply nested deeper than its limit: that is no JSON object either.
    try {
        if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject())
            return reply;
    } catch (const Json::Exception&) {
        return reply;
    }
    reply.access_token = json_text_member(root, "access_token");
    reply.refresh_token = json_text_member(root, "refresh_token");
    // isInt also refuses numbers outside the range of int, so asInt cannot throw here.
    if (root["reason_code"].isInt())
        reply.reason_code = root["reason_code"].asInt();
    return reply;
}
