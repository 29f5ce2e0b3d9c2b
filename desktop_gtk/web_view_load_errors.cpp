/*
 * Translates failures of a page load into the browser_load_error values the host interface uses.
 * One function takes an error's domain name and code and looks the pair up in a constant table;
 * the other takes the fault bits of a refused certificate and picks one error by a fixed priority.
 * They share no state and do not call each other, so the caller chooses by what it holds: a
 * general error or a set of certificate flags. Input that neither recognizes still gets an answer,
 * unknown for the first and tls_untrusted for the second.
 */
#include "desktop_gtk/web_view_load_errors.h"

#include <cstring>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace {

// The domain and the code together form the key. Codes repeat between domains: 1 is
// G_RESOLVER_ERROR_TEMPORARY_FAILURE, SOUP_SESSION_ERROR_ENCODING and G_TLS_ERROR_MISC, and each
// maps to a different error.
struct load_error_row {
    // Held as a function because GLib hands out quark numbers at run time; the table can then be
    // constant data, and the quark is asked for during a lookup.
    GQuark (*domain)();
    int code;
    browser_load_error error;
};

// G_IO_ERROR and the two macros below expand to calls that yield a quark, not to function names,
// so these wrappers give the table something to point at.
GQuark io_error() { return G_IO_ERROR; }
GQuark resolver_error() { return G_RESOLVER_ERROR; }
GQuark tls_error() { return G_TLS_ERROR; }

// Every failure the program tells apart; anything else is unknown.
const load_error_row load_error_table[] = {
    { webkit_network_error_quark, WEBKIT_NETWORK_ERROR_CANCELLED, browser_load_error::cancelled },
    { webkit_network_error_quark, WEBKIT_NETWORK_ERROR_TRANSPORT, browser_load_error::cannot_connect },
    { webkit_network_error_quark, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, browser_load_error::refused_by_policy },
    { webkit_network_error_quark, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, browser_load_error::unknown },
    { webkit_network_error_quark, WEBKIT_NETWORK_ERROR_FAILED, browser_load_error::unknown },
    { webkit_policy_error_quark, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, browser_load_error::refused_by_policy },
    { webkit_policy_error_quark, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, browser_load_error::refused_by_policy },
    { webkit_policy_error_quark, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
        browser_load_error::refused_by_policy },
    { webkit_policy_error_quark, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT,
        browser_load_error::refused_by_policy },
    { webkit_policy_error_quark, WEBKIT_POLICY_ERROR_FAILED, browser_load_error::refused_by_policy },
    { io_error, G_IO_ERROR_CANCELLED, browser_load_error::cancelled },
    { io_error, G_IO_ERROR_TIMED_OUT, browser_load_error::timed_out },
    { io_error, G_IO_ERROR_HOST_NOT_FOUND, browser_load_error::host_not_found },
    { io_error, G_IO_ERROR_CONNECTION_REFUSED, browser_load_error::cannot_connect },
    { io_error, G_IO_ERROR_HOST_UNREACHABLE, browser_load_error::cannot_connect },
    { io_error, G_IO_ERROR_PROXY_FAILED, browser_load_error::cannot_connect },
    { io_error, G_IO_ERROR_PROXY_NOT_ALLOWED, browser_load_error::cannot_connect },
    { io_error, G_IO_ERROR_NETWORK_UNREACHABLE, browser_load_error::disconnected },
    { io_error, G_IO_ERROR_NOT_CONNECTED, browser_load_error::disconnected },
    { io_error, G_IO_ERROR_CONNECTION_CLOSED, browser_load_error::connection_reset },
    { io_error, G_IO_ERROR_PROXY_AUTH_FAILED, browser_load_error::proxy_authentication_required },
    { io_error, G_IO_ERROR_PROXY_NEED_AUTH, browser_load_error::proxy_authentication_required },
    { io_error, G_IO_ERROR_MESSAGE_TOO_LARGE, browser_load_error::invalid_server_response },
    { io_error, G_IO_ERROR_INVALID_DATA, browser_load_error::invalid_server_response },
    { resolver_error, G_RESOLVER_ERROR_NOT_FOUND, browser_load_error::host_not_found },
    { resolver_error, G_RESOLVER_ERROR_TEMPORARY_FAILURE, browser_load_error::host_not_found },
    { soup_session_error_quark, SOUP_SESSION_ERROR_PARSING, browser_load_error::invalid_server_response },
    { soup_session_error_quark, SOUP_SESSION_ERROR_ENCODING, browser_load_error::invalid_server_response },
    { soup_session_error_quark, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, browser_load_error::redirect_failed },
    { soup_session_error_quark, SOUP_SESSION_ERROR_TOO_MANY_RESTARTS, browser_load_error::redirect_failed },
    { soup_session_error_quark, SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION, browser_load_error::redirect_failed },
    { soup_session_error_quark, SOUP_SESSION_ERROR_REDIRECT_BAD_URI, browser_load_error::redirect_failed },
    { tls_error, G_TLS_ERROR_BAD_CERTIFICATE, browser_load_error::tls_untrusted },
    { tls_error, G_TLS_ERROR_CERTIFICATE_REQUIRED, browser_load_error::tls_client_certificate },
    { tls_error, G_TLS_ERROR_NOT_TLS, browser_load_error::invalid_server_response },
    { tls_error, G_TLS_ERROR_HANDSHAKE, browser_load_error::tls_untrusted },
    { tls_error, G_TLS_ERROR_EOF, browser_load_error::connection_aborted },
    { tls_error, G_TLS_ERROR_INAPPROPRIATE_FALLBACK, browser_load_error::connection_aborted },
    { tls_error, G_TLS_ERROR_MISC, browser_load_error::tls_untrusted },
};

} // namespace

// Scans the table from the top and returns the first row that matches, so a second row with the
// same domain and code would have no effect.
browser_load_error web_view_load_error_of(const char* domain, int code)
{
    // strcmp below must not get a null pointer.
    if (!domain)
        return browser_load_error::unknown;
    // The code is compared first, so the quark is fetched and the names compared only for rows
    // whose number already fits.
    for (const load_error_row& row : load_error_table)
        if (row.code == code && std::strcmp(g_quark_to_string(row.domain()), domain) == 0)
            return row.error;
    // Reached for a foreign domain and also for an unlisted code of a known one, such as
    // G_IO_ERROR_FAILED.
    return browser_load_error::unknown;
}

// Several bits may be set at once, but one error comes back, so the order of the tests decides. A
// certificate that is expired (8) and made for another host (2) arrives as 10 and reads as
// tls_bad_identity.
browser_load_error web_view_tls_error_of(uint32_t tls_flags)
{
    if (tls_flags & G_TLS_CERTIFICATE_BAD_IDENTITY)
        return browser_load_error::tls_bad_identity;
    // A certificate that is not valid yet shares the error of one that has run out.
    if (tls_flags & (G_TLS_CERTIFICATE_EXPIRED | G_TLS_CERTIFICATE_NOT_ACTIVATED))
        return browser_load_error::tls_expired;
    if (tls_flags & G_TLS_CERTIFICATE_REVOKED)
        return browser_load_error::tls_revoked;
    // Takes what is left, such as an unknown authority or an insecure algorithm, and also flags of
    // 0.
    return browser_load_error::tls_untrusted;
}
