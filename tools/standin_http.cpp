/*
 * Builds the answer records that services return, and holds the form, HTML and JSON text helpers
 * they need. Everything works on values passed in and returned, and sends nothing itself.
 */
#include "tools/standin_http.h"

#include "tools/standin_crypto.h"

#include <json/json.h>

namespace {
standin_answer answer_of(int status, const char* content_type, std::string body)
{
    standin_answer a;
    a.status = status;
    a.content_type = content_type;
    a.body = std::move(body);
    return a;
}
}

standin_answer standin_answer::text(int status, std::string body)
{
    return answer_of(status, "text/plain", std::move(body));
}

standin_answer standin_answer::json(int status, std::string body)
{
    return answer_of(status, "application/json", std::move(body));
}

standin_answer standin_answer::html(int status, std::string body)
{
    return answer_of(status, "text/html; charset=utf-8", std::move(body));
}

standin_answer standin_answer::redirect(std::string location)
{
    // The body stays empty; the Location header carries the whole answer.
    standin_answer a;
    a.status = 302;
    a.headers.emplace_back("Location", std::move(location));
    return a;
}

std::map<std::string, std::string> standin_parse_form(const std::string& text)
{
    std::map<std::string, std::string> out;
    size_t start = 0;
    // The "<=" lets start reach the end once, for an empty text or after a trailing '&'; the empty
    // pair found there is skipped, and end + 1 then ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            // Splitting comes before decoding, so an escaped separator stays data: "a=1%262" gives
            // the value "1&2". A pair without '=' becomes a name with an empty value.
            std::string name = standin_percent_decode(pair.substr(0, eq), true);
            std::string value
                = eq == std::string::npos ? std::string() : standin_percent_decode(pair.substr(eq + 1), true);
            // emplace leaves an existing entry alone, so "a=1&a=2" keeps "1".
            out.emplace(std::move(name), std::move(value));
        }
        start = end + 1;
    }
    return out;
}

std::string standin_html_escape(const std::string& text)
{
    // Reads the input and appends to a separate string, so the '&' of an entity just written is
    // not escaped again. Both kinds of quote are replaced, which lets the result stand in a quoted
    // attribute.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string standin_compact_json(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}
