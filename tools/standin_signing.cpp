/*
 * Adds an expiry and a keyed signature to URLs, and later checks them. sign_request() takes a
 * client's POST, has the identity object verify its token and calls sign() for each URL in the
 * body. sign() and check() both go through signature_of(), so they agree only while both hand it
 * the same decoded path and the same expiry text. The key is the only state: the constructor sets
 * it and the const methods just read it.
 */
#include "tools/standin_signing.h"

#include "tools/standin_crypto.h"
#include "tools/standin_http.h"
#include "tools/standin_identity.h"

#include <json/json.h>
#include <memory>

namespace {

standin_answer refusal(int status, const char* error, const std::string& message)
{
    Json::Value body(Json::objectValue);
    body["error"] = error;
    body["message"] = message;
    standin_answer a = standin_answer::json(status, standin_compact_json(body));
    // HTTP expects a 401 to name its authentication scheme in this header; the 400 answers go
    // without it.
    if (status == 401)
        a.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return a;
}

bool all_digits(std::string_view s)
{
    // At most 18 digits keeps std::stoll in check() from overflowing, as 999999999999999999 is
    // below the 64-bit limit of about 9.2e18.
    if (s.empty() || s.size() > 18)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

std::string standin_url_decoded_path(std::string_view url)
{
    size_t scheme_end;
    if (url.substr(0, 7) == "http://")
        scheme_end = 7;
    else if (url.substr(0, 8) == "https://")
        scheme_end = 8;
    else
        return {};
    size_t path_start = url.find_first_of("/?#", scheme_end);
    if (path_start == scheme_end)
        return {}; // no host
    if (path_start == std::string_view::npos || url[path_start] != '/')
        return "/";
    size_t path_end = url.find_first_of("?#", path_start);
    return standin_percent_decode(url.substr(path_start, path_end - path_start), false);
}

standin_url_signer::standin_url_signer()
    : m_key(standin_random_bytes(32))
{
}

std::string standin_url_signer::signature_of(std::string_view decoded_path, std::string_view expires) const
{
    std::string data(decoded_path);
    // The separator fixes where the path ends: without it "/a1" with "7" and "/a" with "17" would
    // give the same signature.
    data += '\n';
    data += expires;
    return standin_hmac_sha256_hex(m_key, data);
}

std::string standin_url_signer::sign(std::string_view url, int64_t expires) const
{
    std::string path = standin_url_decoded_path(url);
    if (path.empty())
        return {};
    std::string expires_text = std::to_string(expires);
    std::string signed_url(url.substr(0, url.find('#')));
    signed_url += signed_url.find('?') == std::string::npos ? '?' : '&';
    signed_url += "Expires=" + expires_text + "&Signature=" + signature_of(path, expires_text);
    return signed_url;
}

standin_signature_check standin_url_signer::check(
    std::string_view decoded_path, std::string_view expires_param, std::string_view signature_param, int64_t now) const
{
    if (expires_param.empty() || signature_param.empty())
        return standin_signature_check::missing;
    if (!all_digits(expires_param))
        return standin_signature_check::bad;
    // Computed over the expiry text as received and tested before the time, so expired is reported
    // only for a URL that was signed with this key.
    if (!standin_equal_secret(signature_of(decoded_path, expires_param), signature_param))
        return standin_signature_check::bad;
    // The expiry second itself still counts: 100 is good at now 100 and expired at 101.
    if (std::stoll(std::string(expires_param)) < now)
        return standin_signature_check::expired;
    return standin_signature_check::good;
}

standin_answer standin_url_signer::sign_request(const standin_identity& identity,
    const std::string& authorization_header, const std::string& content_type, const std::string& body,
    int64_t lifetime_seconds) const
{
    const std::string prefix = "Bearer ";
    if (authorization_header.rfind(prefix, 0) != 0)
        return refusal(401, "unauthorized", "an Authorization: Bearer header is required");
    if (identity.verify_access_token(authorization_header.substr(prefix.size()), nullptr).failed())
        return refusal(401, "unauthorized", "the access token was not accepted");
    if (content_type.rfind("application/json", 0) != 0)
        return refusal(400, "bad_request", "the body must be application/json");

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // isObject() has to come before the lookup, which JsonCpp does not allow on an array or a
    // number. A missing "urls" reads as null and fails isArray().
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject()
        || !root["urls"].isArray())
        return refusal(400, "bad_request", "the body must be a JSON object with an array \"urls\"");
    const Json::Value& urls = root["urls"];
    if (urls.empty() || urls.size() > standin_max_urls_per_signing)
        return refusal(400, "bad_request", "\"urls\" must hold 1 to 1000 URLs");

    int64_t expires = standin_unix_now() + lifetime_seconds;
    Json::Value signed_urls(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < urls.size(); ++i) {
        // An entry that is not a string ends up empty like a URL sign() rejects, and one such
        // entry refuses the whole batch.
        std::string signed_url = urls[i].isString() ? sign(urls[i].asString(), expires) : std::string();
        if (signed_url.empty())
            return refusal(400, "bad_request", "URL " + std::to_string(i) + " is not an absolute http(s) URL");
        signed_urls.append(signed_url);
    }
    Json::Value reply(Json::objectValue);
    reply["urls"] = signed_urls;
    return standin_answer::json(200, standin_compact_json(reply));
}
