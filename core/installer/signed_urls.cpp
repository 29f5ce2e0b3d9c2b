/*
 * Exchanges plain download URLs for signed ones in two steps: a POST that carries the list as
 * JSON, and a poll that, once the request is done, consumes it and turns its outcome into a status
 * code. Replies are matched by position alone, so the poll needs the same list, in the same order,
 * that the request was built from. Tokens come from the installed access_token_services record,
 * and the callback is answered even when that record has no source.
 */
#include "core/installer/signed_urls.h"

#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"

#include <json/json.h>
#include <memory>

// jsoncpp throws on some malformed input and on member access of the wrong type; none of that may reach the
// caller's thread.
signed_urls_reply read_signed_urls_reply(const std::string& body, size_t count, std::vector<std::string>& out)
{
    if (body.empty())
        return signed_urls_reply::not_json;
    Json::Value root;
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors))
            return signed_urls_reply::not_json;
        if (!root.isObject() || !root.isMember("urls"))
            return signed_urls_reply::wrong_shape;
        const Json::Value& urls = root["urls"];
        // The count has to match because the poll swaps the whole list: two URLs in answer to
        // three would leave one file without its URL.
        if (!urls.isArray() || urls.size() != count)
            return signed_urls_reply::wrong_shape;
        out.clear();
        out.reserve(count);
        for (Json::ArrayIndex i = 0; i < urls.size(); ++i) {
            // Strings in front of a wrong element are already in out at this point. The poll
            // passes a local vector, so its caller's list stays untouched.
            if (!urls[i].isString())
                return signed_urls_reply::wrong_shape;
            out.push_back(urls[i].asString());
        }
    } catch (...) {
        return signed_urls_reply::not_json;
    }
    return signed_urls_reply::ok;
}

std::unique_ptr<UTL_http_get_file> request_signed_download_urls(const std::string& access_token,
    const std::vector<std::string>& urls, std::shared_ptr<UTL_http_error_dump> error_dump,
    const UTL_http_options* options)
{
    Json::Value root(Json::objectValue);
    Json::Value& list = root["urls"];
    // Assigning an array first makes an empty input go out as [] instead of null.
    list = Json::Value(Json::arrayValue);
    for (const std::string& url : urls)
        list.append(url);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "\t";
    const std::string body = Json::writeString(writer, root);

    const std::vector<std::string> headers
        = { "Content-Type: application/json", "Authorization: Bearer " + access_token };
    const std::string url = UTL_http_get_service_settings().signing_server + "/v1/sim-download";
    return std::make_unique<UTL_http_get_file>(url, &body, headers, std::move(error_dump), options);
}

int32_t poll_signed_download_urls(
    std::unique_ptr<UTL_http_get_file>& request, std::vector<std::string>& urls, std::string& error_text)
{
    error_text.clear();
    if (!request) {
        error_text = "No signing request";
        return signed_urls_failed;
    }
    if (!request->is_done())
        return signed_urls_running;

    if (request->succeeded()) {
        // The text is taken out before reset destroys the request; the error path below does the
        // same with its error.
        const std::string body = request->get_body_text();
        request.reset();
        std::vector<std::string> signed_urls;
        switch (read_signed_urls_reply(body, urls.size(), signed_urls)) {
        case signed_urls_reply::not_json:
            debug_log_printf(3, "NET", "Unable to parse server JSON response.");
            return signed_urls_bad_reply;
        case signed_urls_reply::wrong_shape:
            return signed_urls_bad_reply;
        case signed_urls_reply::ok:
            break;
        }
        urls.swap(signed_urls);
        return signed_urls_ok;
    }

    const err_code_t error = request->get_error();
    request.reset();
    const std::string text = error_to_string(error);
    debug_log_printf(3, "NET", "Error contacting the authorization server: %s", text.c_str());
    // These two return with error_text still empty. Any other failure, a 404 for example, fills
    // error_text before the transient test picks the code.
    if (error.is(err_domain_http, 400) || error.is(err_domain_http, 403))
        return signed_urls_refused;
    error_text = text;
    return error.is_transient_network_error() ? signed_urls_transient : signed_urls_failed;
}

err_code_t signed_urls_error(int32_t status, const std::string& error_text)
{
    if (status == signed_urls_ok || status == signed_urls_running)
        return err_no_error;
    return err_code_t(err_domain_signing, status, error_text);
}

void request_access_token(access_token_callback callback)
{
    if (!callback)
        return;
    const auto services = UTL_services<access_token_services>::get();
    if (!services->request_token) {
        // Runs inside this call, so the caller must be ready for the answer before
        // request_access_token returns.
        callback(std::nullopt);
        return;
    }
    services->request_token(std::move(callback));
}
