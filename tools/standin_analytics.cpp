/*
 * Judges one analytics upload and produces the answer for it. The checks run from the content type
 * through the JSON shape and the field formats to the header, and the first one that fails decides
 * the status and reason, which go into the upload as well as the answer. The header comes last
 * because its expected value is computed from both fields.
 */
#include "tools/standin_analytics.h"

#include "tools/standin_crypto.h"

#include <json/json.h>
#include <memory>

namespace {

bool is_lower_hex(const std::string& s)
{
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

std::string standin_analytics_auth(std::string_view session_uuid, std::string_view user_id)
{
    std::string mixed(session_uuid);
    // Guards the modulo below, which would divide by zero.
    if (user_id.empty())
        return {};
    // With a 32-digit id, bytes 32 to 35 of a 36-character UUID meet id bytes 0 to 3 again.
    for (size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = static_cast<char>(mixed[i] ^ user_id[i % user_id.size()]);
    return standin_sha256_hex(mixed);
}

standin_answer standin_check_analytics(standin_analytics_upload& upload)
{
    auto refuse = [&](int status, const std::string& reason) {
        upload.status = status;
        upload.reason = reason;
        return standin_answer::text(status, reason + "\n");
    };
    // A prefix test, so "application/json; charset=utf-8" passes too.
    if (upload.content_type.rfind("application/json", 0) != 0)
        return refuse(415, "the body must be application/json");
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const std::string& body = upload.body;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject())
        return refuse(400, "the body is not a JSON object");
    // A missing member reads as null and fails here like a number would.
    if (!root["session_uuid"].isString() || !root["user_id"].isString())
        return refuse(400, "session_uuid and user_id must be texts");
    std::string session_uuid = root["session_uuid"].asString();
    std::string user_id = root["user_id"].asString();
    if (session_uuid.size() != 36)
        return refuse(400, "session_uuid must have 36 characters");
    if (user_id.size() != 32 || !is_lower_hex(user_id))
        return refuse(400, "user_id must be 32 lower-case hexadecimal digits");
    if (!standin_equal_secret(upload.header, standin_analytics_auth(session_uuid, user_id)))
        return refuse(400, "the corvida header does not match the session");
    upload.status = 200;
    return standin_answer::text(200, "OK\n");
}
