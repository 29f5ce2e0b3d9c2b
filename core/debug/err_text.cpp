/*
 * Turns an error code into a text a user can read. The domain part of the code picks the source of
 * the text: a table here, the curl library or the operating system. The value part then picks the
 * text within that source. Table texts go through translation, while the curl and system texts are
 * returned as they come. A failure that finds no text mostly ends as its bare domain and value, so
 * it can still be told apart. error_to_string builds on this and appends the message the error
 * carries.
 */
#include "core/debug/err_text.h"

#include "core/types/translate.h"
#include "platform/os_error_text.h"

#include <cstdio>
#include <curl/curl.h>
#include <string_view>

namespace {

// One row of a table. The value is a number within one domain, not the whole code, and the same
// number recurs across tables: 2 is "No such file or directory" for errno but a refused request
// for signing. A row therefore means something only after the domain has chosen its table.
struct code_text {
    int32_t value;
    const char* text;
};

// Application codes (domain 7). The two six-digit codes are six digits on purpose.
constexpr code_text app_texts[] = {
    { 20001, "Unable to open a .zip file. It may be missing or damaged" },
    { 20002, "Unable to read from a .zip file (short-read error). It may be missing or damaged" },
    { 20003, "Unable to create a .zip file" },
    { 20004, "Unable to write to a .zip file. It may be missing or damaged" },
    { 20005,
        "Corvida cannot compress a .zip file because its source file resource fork is more than 2 GB. The "
        "source file is probably damaged" },
    { 20006, "Corvida could not open a file to read from it" },
    { 20007, "Unable to connect to the network due to an internal reconnect error" },
    { 20008, "Unable to connect to the network due to a bad state error" },
    { 20009, "Could not allocate a connection to the network" },
    { 20010, "Could not write the incoming file to disk" },
    { 20011, "Could not find the server over the network" },
    { 20012, "Part of the downloaded .zip file is corrupted. The resource fork header is bad" },
    { 20016, "The downloaded file has corrupt contents" },
    { 20017, "Too many HTTP requests in progress" },
    { 20018, "Invalid JSON file" },
    { 20019, "JWT signature verification failed" },
    { 20020, "JWT token verification failed" },
    { 20021, "JWT unhandled exception" },
    { 20022, "JWT not found" },
    { 20023, "JWT has expired" },
    { 20024, "JWT claim could not be found in payload" },
    { 20025, "JWT claim has invalid type" },
    { 20026, "JWKS json is not valid" },
    { 20027, "JWKS not found" },
    { 20028, "JWT sub claim is invalid" },
    { 20029, "JWT mid claim is invalid" },
    { 20030, "There is no logged in user" },
    { 20031, "AUTH cache on disk is corrupted" },
    { 20035, "An error occurred while fetching data from the network" },
    { 200041, "Unexpected nonce value received" },
    { 200042, "Malformed OAuth2 response" },
};

// C run-time errno texts (domain 4) in the Microsoft numbering; four are reworded for users.
constexpr code_text errno_texts[] = {
    { 1, "Operation not permitted. Perhaps you do not have access to a directory or file system" },
    { 2, "No such file or directory" },
    { 3, "No such process" },
    { 4, "Interrupted system call" },
    { 5, "Input/output error" },
    { 6, "Device not configured" },
    { 7, "Argument list too long" },
    { 8, "Exec format error" },
    { 9, "Bad file descriptor" },
    { 10, "No child processes" },
    { 11, "Resource temporarily unavailable" },
    { 12, "Out of memory" },
    { 13, "Permission denied. Perhaps you do not have access to a directory or file system" },
    { 14, "Bad address" },
    { 16, "Device busy" },
    { 17, "File exists" },
    { 18, "Cross-device link" },
    { 19, "Operation not supported by device" },
    { 20, "Not a directory" },
    { 21, "Is a directory" },
    { 22, "Invalid argument" },
    { 23, "Too many open files in system" },
    { 24, "Too many open files" },
    { 25, "Inappropriate ioctl for device" },
    { 27, "File too large" },
    { 28, "No space left on device. Perhaps your hard drive is full" },
    { 29, "Illegal seek" },
    { 30, "The destination file system is read-only" },
    { 31, "Too many links" },
    { 32, "Broken pipe" },
    { 33, "Numerical argument out of domain" },
    { 34, "Result too large" },
    { 36, "Resource deadlock avoided" },
    { 38, "File name too long" },
    { 39, "No locks available" },
    { 40, "Function not implemented" },
    { 41, "Directory not empty" },
    { 42, "Wide character encoding error" },
    // The POSIX supplement of that numbering: every number errno_to_crt gives has a text, so a failure of the
    // file layer (a link refused by O_NOFOLLOW, a program file in use, a network file system gone away) never
    // reads as a bare number. 105 stays without one: it is also the program's own "cancelled", which nobody
    // is shown as a failure.
    { 100, "Address already in use" },
    { 101, "Cannot assign requested address" },
    { 102, "Address family not supported by protocol" },
    { 103, "Operation already in progress" },
    { 104, "Bad message" },
    { 106, "Software caused connection abort" },
    { 107, "Connection refused" },
    { 108, "Connection reset by peer" },
    { 109, "Destination address required" },
    { 110, "No route to host" },
    { 111, "Identifier removed" },
    { 112, "Operation now in progress" },
    { 113, "Socket is already connected" },
    { 114, "Too many levels of symbolic links" },
    { 115, "Message too long" },
    { 116, "Network is down" },
    { 117, "Network dropped connection on reset" },
    { 118, "Network is unreachable" },
    { 119, "No buffer space available" },
    { 120, "No data available" },
    { 121, "Link has been severed" },
    { 122, "No message of desired type" },
    { 123, "Protocol not available" },
    { 124, "Out of streams resources" },
    { 125, "Device not a stream" },
    { 126, "Not connected. Perhaps a network drive or mounted file system went away" },
    { 127, "State not recoverable" },
    { 128, "Socket operation on non-socket" },
    { 129, "Operation not supported" },
    { 130, "Operation not supported" },
    { 131, "Other system error" },
    { 132, "Value too large to be stored in data type" },
    { 133, "Previous owner died" },
    { 134, "Protocol error" },
    { 135, "Protocol not supported" },
    { 136, "Protocol wrong type for socket" },
    { 137, "Timer expired" },
    { 138, "Operation timed out" },
    { 139, "Text file busy. Perhaps the file is a program that is running" },
    { 140, "Operation would block" },
};

// These values are negative, so a row matches only if the value reaches the lookup with its sign.
// -103 finds "Bad zip file"; 103 finds nothing here.
constexpr code_text zip_texts[] = {
    { -100, "End of zip archive" },
    { -102, "zlib Param error" },
    { -103, "Bad zip file" },
    { -104, "zlib internal error" },
    { -105, "zip CRC error" },
};

// The last four are the low 28 bits of E_NOTIMPL, E_FAIL, E_OUTOFMEMORY and E_INVALIDARG.
constexpr code_text sevenzip_texts[] = {
    { 1, "7-Zip data error" },
    { 3, "7-Zip CRC error" },
    { 6, "7-Zip archive error" },
    { 0x4001, "7-Zip unimplemented operation" },
    { 0x4005, "7-Zip failure" },
    { 0x7000E, "7-Zip is out of memory" },
    { 0x70057, "7-Zip internal invalid argument" },
};

// What the URL signer reports about the download-signing service.
constexpr code_text signing_texts[] = {
    { 2, "The authentication server refused the request" },
    { 7, "The authentication server could not be reached" },
    { 8, "There was a problem with the authentication server" },
    { 9, "There was a problem processing data from the authentication server" },
};

// The reason phrases of the HTTP standard, except that 404 reads "File Not Found".
constexpr code_text http_texts[] = {
    { 200, "OK" },
    { 301, "Moved Permanently" },
    { 400, "Bad Request" },
    { 401, "Unauthorized" },
    { 403, "Forbidden" },
    { 404, "File Not Found" },
    { 405, "Method Not Allowed" },
    { 408, "Request Timeout" },
    { 410, "Gone" },
    { 426, "Upgrade Required" },
    { 429, "Too Many Requests" },
    { 500, "Internal Server Error" },
    { 502, "Bad Gateway" },
    { 503, "Service Unavailable" },
    { 504, "Gateway Timeout" },
};

// Scans the rows in order, so a table needs no sorting, but of two rows with the same value only
// the first would ever be found. Taking the array by reference lets the compiler deduce its
// length. The result points to a string literal and stays valid for the whole run; null means the
// value is not listed.
template <size_t N> const char* find_text(const code_text (&table)[N], int32_t value)
{
    for (const code_text& row : table)
        if (row.value == value)
            return row.text;
    return nullptr;
}

// Shows the numbers alone: value 20013 in domain 7 gives "Error 7:20013". The longest result, with
// a ten-digit domain and -2147483648, has 28 characters, so the buffer never cuts it.
std::string fallback(uint32_t domain, int32_t value)
{
    char text[48];
    std::snprintf(text, sizeof text, "Error %u:%d", domain, value);
    return text;
}

// Takes the result of find_text directly, null included, and uses domain and value only in that
// case. The English text in the row is what translate_string receives, so rewording a row also
// changes the text it is asked to translate.
std::string translated_or_fallback(const char* text, uint32_t domain, int32_t value)
{
    return text ? translate_string(text, 0, {}) : fallback(domain, value);
}

}

std::string error_code_text(const err_code_t& error)
{
    // A zero code means no error and gives an empty text instead of a numbered one. The test is on
    // the whole code, not on value().
    if (error.code == 0)
        return {};
    const uint32_t domain = error.domain();
    const int32_t value = error.value();
    switch (domain) {
    case err_domain_signing:
        return translated_or_fallback(find_text(signing_texts, value), domain, value);
    case err_domain_app:
        return translated_or_fallback(find_text(app_texts, value), domain, value);
    // A 7-Zip result code is matched by its low 28 bits: E_OUTOFMEMORY, 0x8007000E, is looked up
    // as 0x7000E and reads "7-Zip is out of memory".
    case err_domain_7zip:
        return translated_or_fallback(find_text(sevenzip_texts, value), domain, value);
    case err_domain_zip:
        return translated_or_fallback(find_text(zip_texts, value), domain, value);
    // The value must already be in the Microsoft numbering. A raw Linux ELOOP, 40, would read
    // "Function not implemented" here; its row is 114.
    case err_domain_errno:
        return translated_or_fallback(find_text(errno_texts, value), domain, value);
    case err_domain_http: {
        const char* reason = find_text(http_texts, value);
        const std::string explanation = reason ? translate_string(reason, 0, {}) : std::string();
        // The template is translated before the number and the reason go in, so one translation
        // serves all statuses. In English, 404 gives "HTTP Error 404 (File Not Found)". An
        // unlisted status does not use the fallback: it keeps its number and has an empty
        // explanation.
        return fill_placeholders_2(translate_string("HTTP Error %1:cryptic error number% (%2:explanation%)", 0, {}),
            std::to_string(value), explanation);
    }
    case err_domain_curl:
        // No null check or fallback is needed, because curl returns a generic text for codes it
        // does not know.
        return curl_easy_strerror(static_cast<CURLcode>(value));
    case err_domain_os: {
        // The system's own text, not passed through the translation.
        std::string text = platform_os_error_text(value);
        // An empty system text would leave the user with nothing, so the numbers stand in for it.
        return text.empty() ? fallback(domain, value) : text;
    }
    default:
        return fallback(domain, value);
    }
}

// The message follows the code's text untranslated. In English, errno value 2 with the message
// "a.zip" gives "No such file or directory : a.zip".
std::string error_to_string(const err_code_t& error)
{
    // Without a message the separator is left out too, so the text does not end in " : ".
    if (error.message.empty())
        return error_code_text(error);
    return error_code_text(error) + " : " + error.message;
}
