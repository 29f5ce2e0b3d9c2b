#include "core/types/err_code.h"

#include <cerrno>
#include <gtest/gtest.h>

// Every check compares codes only: the same number in another domain, or a detail text, changes nothing.
TEST(err_code, kind_checks)
{
    struct kind_case {
        const char* name;
        err_code_t error;
        bool failure_except_exists;
        bool transient;
        bool gateway;
    };
    const kind_case cases[] = {
        { "success", err_no_error, false, false, false },
        { "folder exists (Windows)", err_from_os(183), false, false, false },
        { "file exists (errno)", err_from_errno(EEXIST), false, false, false },
        { "exists, with a detail", err_code_t(err_domain_os, 183, "C:/x"), false, false, false },
        { "access denied", err_from_os(5), true, false, false },
        { "no such file", err_from_errno(ENOENT), true, false, false },
        { "183 in the program's domain", err_code_t(err_domain_app, 183), true, false, false },
        { "proxy not resolved", err_from_curl(5), true, true, false },
        { "host not resolved", err_from_curl(6), true, true, false },
        { "no connection", err_from_curl(7), true, true, false },
        { "partial file", err_from_curl(18), true, true, false },
        { "timed out", err_from_curl(28, "after 60 s"), true, true, false },
        { "empty reply", err_from_curl(52), true, true, false },
        { "send failure", err_from_curl(55), true, true, false },
        { "receive failure", err_from_curl(56), true, true, false },
        { "unsupported protocol", err_from_curl(1), true, false, false },
        { "HTTP error from libcurl", err_from_curl(22), true, false, false },
        { "write refused", err_from_curl(23), true, false, false },
        { "TLS connect error", err_from_curl(35), true, false, false },
        { "cancelled by callback", err_from_curl(42), true, false, false },
        { "peer not verified", err_from_curl(60), true, false, false },
        { "size limit exceeded", err_from_curl(63), true, false, false },
        { "signing service unreachable", err_code_t(err_domain_signing, 7), true, true, false },
        { "signing service failed", err_code_t(err_domain_signing, 8), true, false, false },
        { "28 as an HTTP status", err_from_http(28), true, false, false },
        { "internal server error", err_from_http(500), true, false, true },
        { "not implemented", err_from_http(501), true, false, false },
        { "bad gateway", err_from_http(502), true, false, true },
        { "service unavailable", err_from_http(503), true, false, true },
        { "gateway time-out", err_from_http(504), true, false, true },
        { "HTTP version not supported", err_from_http(505), true, false, false },
        { "not found", err_from_http(404), true, false, false },
        { "503 from libcurl's numbers", err_from_curl(503), true, false, false },
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(err_code_t::is_failure_except_exists(c.error), c.failure_except_exists);
        EXPECT_EQ(err_code_t::is_transient_network_error(c.error), c.transient);
        EXPECT_EQ(err_code_t::is_gateway_error(c.error), c.gateway);
        // The forms called on a value say the same.
        EXPECT_EQ(c.error.is_failure_except_exists(), c.failure_except_exists);
        EXPECT_EQ(c.error.is_transient_network_error(), c.transient);
        EXPECT_EQ(c.error.is_gateway_error(), c.gateway);
    }
}
