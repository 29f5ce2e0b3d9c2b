#pragma once
// The plain request and answer records that the stand-in's services work on, so that each service is a
// function of its inputs and the HTTP library stays in the server's source. Value types; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Json {
class Value;
}

struct standin_answer {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // extra header lines, in order
    // When not empty the body is this file's content, streamed; `body` is then unused.
    std::string file_path;
    uint64_t file_size = 0;

    static standin_answer text(int status, std::string body);
    static standin_answer json(int status, std::string body);
    static standin_answer html(int status, std::string body);
    static standin_answer redirect(std::string location);
};

// name=value pairs joined by '&', percent-decoded with '+' as a blank; the first value of a name wins.
std::map<std::string, std::string> standin_parse_form(const std::string& text);

std::string standin_html_escape(const std::string& text);

// The value as one line of JSON, as the services answer.
std::string standin_compact_json(const Json::Value& value);
