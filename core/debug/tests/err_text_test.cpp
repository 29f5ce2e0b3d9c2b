/*
 * Tests the words for error codes together with the functions that build the codes. A table covers
 * chosen values of each domain, and a sweep covers the Linux errno range. The remaining cases
 * check how details are joined on and how zero is treated. err_from_errno() converts the system's
 * number to the program's own numbering, whereas a code built with err_domain_errno directly
 * already uses that numbering.
 */
#include "core/debug/err_text.h"

#include <cerrno>
#include <gtest/gtest.h>

TEST(err_text, texts_by_domain)
{
    struct text_case {
        const char* name;
        err_code_t error;
        const char* want;
    };
    // A value without words falls back to its two numbers: -1 from the zip library is in domain 5
    // and gives "Error 5:-1". An HTTP status differs, as 302 keeps its sentence with empty
    // brackets. The gap at 35 is in the program's numbering; Linux's own 35 is converted first and
    // does get words. For 7-Zip the mask drops the top four bits of the result, so 0x80004005 is
    // stored as 0x4005.
    const text_case cases[] = {
        { "success", err_no_error, "" },
        { "zip crc", err_from_zip(-105), "zip CRC error" },
        { "zip unlisted", err_from_zip(-1), "Error 5:-1" },
        { "errno reworded", err_code_t(err_domain_errno, 28),
            "No space left on device. Perhaps your hard drive is full" },
        { "errno cancelled has no text", err_code_t(err_domain_errno, 105), "Error 4:105" },
        { "errno gap", err_code_t(err_domain_errno, 35), "Error 4:35" },
        { "Linux ENOTEMPTY", err_from_errno(ENOTEMPTY), "Directory not empty" },
        { "Linux ENOLCK", err_from_errno(ENOLCK), "No locks available" },
        // Every number the file layer can meet has its words.
        { "Linux ELOOP", err_from_errno(ELOOP), "Too many levels of symbolic links" },
        { "Linux ETXTBSY", err_from_errno(ETXTBSY), "Text file busy. Perhaps the file is a program that is running" },
        { "Linux EOVERFLOW", err_from_errno(EOVERFLOW), "Value too large to be stored in data type" },
        { "Linux EOPNOTSUPP", err_from_errno(EOPNOTSUPP), "Operation not supported" },
        { "Linux ETIMEDOUT", err_from_errno(ETIMEDOUT), "Operation timed out" },
        { "Linux ENOTCONN", err_from_errno(ENOTCONN),
            "Not connected. Perhaps a network drive or mounted file system went away" },
        { "Linux ENOMEDIUM", err_from_errno(ENOMEDIUM), "Device not configured" },
        { "Linux ESTALE", err_from_errno(ESTALE), "Input/output error" },
        { "Linux ENOKEY, outside the numbering", err_from_errno(ENOKEY), "Other system error" },
        { "app", err_app(err_app_corrupt_contents), "The downloaded file has corrupt contents" },
        { "app six digits", err_app(err_app_bad_nonce), "Unexpected nonce value received" },
        { "app unlisted", err_code_t(err_domain_app, 20013), "Error 7:20013" },
        { "app unlisted 2", err_code_t(err_domain_app, 20036), "Error 7:20036" },
        { "7-Zip E_FAIL", err_code_t(err_domain_7zip, 0x80004005 & 0x0FFFFFFF), "7-Zip failure" },
        { "signing 7", err_code_t(err_domain_signing, 7), "The authentication server could not be reached" },
        { "signing unlisted", err_code_t(err_domain_signing, 3), "Error 8:3" },
        { "http 404", err_from_http(404), "HTTP Error 404 (File Not Found)" },
        { "http 200", err_from_http(200), "HTTP Error 200 (OK)" },
        { "http without text", err_from_http(302), "HTTP Error 302 ()" },
        { "curl", err_from_curl(28), "Timeout was reached" },
        { "os", err_from_os(183), "Cannot create a file when that file already exists." },
        { "os unknown", err_from_os(99999), "Error 3:99999" },
        { "domain 0 non-zero",
            [] {
                // Writes the raw code without a domain, so 12 reads as domain 0, value 12. The
                // lambda makes the two steps one expression that fits in the table.
                err_code_t e;
                e.code = 12;
                return e;
            }(),
            "Error 0:12" },
        { "domain 9", err_code_t(9, 4), "Error 9:4" },
        { "domain 15 negative", err_code_t(15, -3), "Error 15:-3" },
    };
    for (const text_case& c : cases) {
        // Names the row in a failure message, since all rows share one comparison.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_code_text(c.error), c.want);
    }
}

TEST(err_text, every_errno_the_numbering_gives_has_words)
{
    // Linux's error numbers end at 133. The loop also meets numbers without a place in the
    // numbering, which pass because "Other system error" does not begin with "Error ".
    for (int e = 1; e < 134; ++e) {
        const err_code_t error = err_from_errno(e, "/some/path");
        // Compares the converted value and not e: ECANCELED is 125 on Linux and becomes 105 here.
        if (error.value() == 105) // ECANCELED: also the program's own "cancelled", never shown as a failure
            continue;
        SCOPED_TRACE(e);
        EXPECT_EQ(error_code_text(error).rfind("Error ", 0), std::string::npos) << error_code_text(error);
        // Searches for the path anywhere in the detail, because the system's words may stand in
        // front of it.
        EXPECT_NE(error.message.find("/some/path"), std::string::npos);
    }
    // A number without a place in the numbering keeps the system's words with the detail.
    EXPECT_EQ(err_from_errno(ENOKEY, "/a/b").message, "Required key not available: /a/b");
}

TEST(err_text, details_follow_the_code_text)
{
    // The separator " : " appears only when there is a detail, as the next line shows.
    EXPECT_EQ(error_to_string(err_from_zip(-103, "a.zip")), "Bad zip file : a.zip");
    EXPECT_EQ(error_to_string(err_from_zip(-103)), "Bad zip file");
    // A success that carries a text still shows the text.
    err_code_t odd;
    // Set directly on the member, because the constructor drops the detail when the value is zero,
    // as checked below.
    odd.message = "detail";
    EXPECT_EQ(error_code_text(odd), "");
    EXPECT_EQ(error_to_string(odd), " : detail");
    // A value of zero is success whatever the detail.
    const err_code_t zero(err_domain_app, 0, "ignored");
    EXPECT_TRUE(zero.ok());
    EXPECT_TRUE(zero.message.empty());
}

// Zero is the value that reads as success, so both conversions must replace a 0 they are given
// with some failing value.
TEST(err_text, a_failed_call_never_reads_as_success)
{
    // A call that failed without setting errno or the last error.
    EXPECT_TRUE(err_from_errno(0).failed());
    EXPECT_TRUE(err_from_os(0).failed());
    // The replacement value must also have words of its own and not the "Error 3:..." fallback.
    EXPECT_EQ(error_code_text(err_from_os(0)), "Function failed during execution.");
}
