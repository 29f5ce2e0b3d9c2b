#pragma once
// err_code_t: the error value of every fallible operation.
//
// One 32-bit code and an optional detail text. The top four bits of the code are the domain, the low 28 bits
// the value, read back sign-extended so that negative library results (minizip's -100..-105) survive the
// packing. Code 0 means success whatever the detail says. A plain value type: copy it freely, from any thread.
//
// Build values through the named helpers below, one per producer, at the failing call. The texts for the user
// come from error_code_text() and error_to_string() (core/debug/err_text.h).

#include <cstdint>
#include <string>
#include <utility>

enum err_domain : uint32_t {
    err_domain_none = 0,
    err_domain_curl = 1,
    err_domain_http = 2,
    err_domain_os = 3,
    err_domain_errno = 4,
    err_domain_zip = 5,
    err_domain_7zip = 6,
    err_domain_app = 7,
    err_domain_signing = 8,
};

// The program's own codes (domain 7). The two six-digit codes are six digits on purpose.
enum err_app_code : int32_t {
    err_app_zip_open = 20001,
    err_app_zip_short_read = 20002,
    err_app_zip_create = 20003,
    err_app_zip_write = 20004,
    err_app_zip_fork_too_big = 20005,
    err_app_file_open_read = 20006,
    err_app_net_reconnect = 20007,
    err_app_net_bad_state = 20008,
    err_app_net_alloc = 20009,
    err_app_net_write_file = 20010,
    err_app_net_no_server = 20011,
    err_app_zip_bad_fork_header = 20012,
    err_app_corrupt_contents = 20016,
    err_app_too_many_requests = 20017,
    err_app_invalid_json = 20018,
    err_app_jwt_signature = 20019,
    err_app_jwt_verification = 20020,
    err_app_jwt_exception = 20021,
    err_app_jwt_not_found = 20022,
    err_app_jwt_expired = 20023,
    err_app_jwt_claim_missing = 20024,
    err_app_jwt_claim_type = 20025,
    err_app_jwks_invalid = 20026,
    err_app_jwks_not_found = 20027,
    err_app_jwt_sub_invalid = 20028,
    err_app_jwt_mid_invalid = 20029,
    err_app_no_user = 20030,
    err_app_auth_cache_corrupt = 20031,
    err_app_net_fetch = 20035,
    err_app_bad_nonce = 200041,
    err_app_bad_oauth_reply = 200042,
};

struct [[nodiscard]] err_code_t {
    int32_t code = 0;
    std::string message;

    err_code_t() = default;

    // A value of 0 gives success whatever the detail.
    err_code_t(uint32_t domain, int32_t value, std::string detail = {})
    {
        if (value == 0)
            return;
        code = static_cast<int32_t>(((domain & 0xFu) << 28) | (static_cast<uint32_t>(value) & 0x0FFFFFFFu));
        message = std::move(detail);
    }

    bool ok() const { return code == 0; }
    bool failed() const { return code != 0; }
    explicit operator bool() const = delete; // ambiguous: say ok() or failed()

    uint32_t domain() const { return static_cast<uint32_t>(code) >> 28; }

    // The low 28 bits, sign-extended from bit 27.
    int32_t value() const
    {
        uint32_t v = static_cast<uint32_t>(code) & 0x0FFFFFFFu;
        if (v & 0x08000000u)
            v |= 0xF0000000u;
        return static_cast<int32_t>(v);
    }

    bool is(uint32_t want_domain, int32_t want_value) const
    {
        return code != 0 && domain() == want_domain && value() == want_value;
    }

    // The checks callers make of an error's kind; each compares the code only, never the text.
    //
    // A failure other than "already exists" in either numbering (Windows 183, errno 17): whoever wants a folder
    // to be there takes an existing one as success.
    static bool is_failure_except_exists(const err_code_t& error);
    // A network failure that is worth trying again at once: libcurl's 5, 6, 7, 18, 28, 52, 55 and 56 (proxy or
    // host not resolved, no connection, partial file, time-out, empty reply, send or receive failure) and the
    // download-signing service's transient failure (domain 8, value 7).
    static bool is_transient_network_error(const err_code_t& error);
    // HTTP 500, 502, 503 and 504: a server or a gateway in front of it that may recover. 501 is not among them.
    static bool is_gateway_error(const err_code_t& error);

    bool is_failure_except_exists() const { return is_failure_except_exists(*this); }
    bool is_transient_network_error() const { return is_transient_network_error(*this); }
    bool is_gateway_error() const { return is_gateway_error(*this); }

    friend bool operator==(const err_code_t& a, const err_code_t& b) { return a.code == b.code; }
};

inline const err_code_t err_no_error {};

// The error tables use the Microsoft C run-time's errno numbering; Linux agrees up to 34 and differs above
// (ENOTEMPTY is 39 here and 41 there). Maps a Linux errno to that numbering.
int32_t errno_to_crt(int linux_errno);

// Named constructors, one per producer.
// errno_value is the errno of this system; a call known to have failed never yields success, so an errno of 0
// (a library that failed without setting it) reads as an I/O error. A number the Microsoft numbering has no
// place for (131, "Other system error") carries the system's own words in front of the detail.
err_code_t err_from_errno(int errno_value, std::string detail = {});
inline err_code_t err_from_curl(int curl_code, std::string detail = {})
{
    return err_code_t(err_domain_curl, curl_code, std::move(detail));
}
inline err_code_t err_from_http(int status, std::string detail = {})
{
    return err_code_t(err_domain_http, status, std::move(detail));
}
// os_code is a Windows system error number, which the program's checks test on every platform (183: the file
// already exists). A call known to have failed never yields success: 0 reads as ERROR_FUNCTION_FAILED (1627).
inline err_code_t err_from_os(int os_code, std::string detail = {})
{
    return err_code_t(err_domain_os, os_code != 0 ? os_code : 1627, std::move(detail));
}
inline err_code_t err_from_zip(int zip_result, std::string detail = {})
{
    return err_code_t(err_domain_zip, zip_result, std::move(detail));
}
inline err_code_t err_app(err_app_code value, std::string detail = {})
{
    return err_code_t(err_domain_app, value, std::move(detail));
}

// Propagate a failure in one line: TRY_ERR(FILE_delete(path));
#define TRY_ERR(expr)                       \
    do {                                    \
        err_code_t _try_err_value = (expr); \
        if (_try_err_value.failed())        \
            return _try_err_value;          \
    } while (0)
