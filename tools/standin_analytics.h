#pragma once
// The stand-in lookup server's analytics upload, POST "/_lookup_12_/analytics.html".
//
// Checks what the program sends: "Content-Type: application/json", a JSON object whose "session_uuid" (36
// characters) and "user_id" (32 lower-case hexadecimal digits) are texts, and the header "corvida" holding the
// SHA-256, in lower-case hexadecimal, of the session UUID with each byte XORed with the user id's byte at the
// same index modulo 32. Every upload is recorded, accepted or not, for the tests to read. Free functions;
// any thread.

#include "tools/standin_http.h"

#include <string>
#include <string_view>

struct standin_analytics_upload {
    std::string content_type;
    std::string header; // the "corvida" header as received
    std::string body;
    int status = 0; // what the stand-in answered: 200, or 400/415 with `reason`
    std::string reason;
};

// The "corvida" header value for a session UUID and a user id; user_id must not be empty.
std::string standin_analytics_auth(std::string_view session_uuid, std::string_view user_id);

standin_answer standin_check_analytics(standin_analytics_upload& upload);
