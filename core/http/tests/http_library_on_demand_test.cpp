// A program over the HTTP client that does not link libcurl: starting the client opens nothing, and the first
// transfer opens libcurl on the downloader thread and completes. The later ones reuse what the first made.
#include "core/http/UTL_http.h"
#include "tools/testing/mapped_libraries.h"
#include "tools/tests/loopback_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <string>

TEST(http_library_on_demand, the_client_starts_without_libcurl_and_the_first_transfer_opens_it)
{
    UTL_http_init();
    EXPECT_FALSE(library_is_mapped("/libcurl")) << "starting the client opened libcurl";

    loopback_server server;
    int served = 0;
    server.server().Get("/page.txt", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        res.set_content("page " + std::to_string(served), "text/plain");
    });
    for (int i = 1; i <= 3; ++i) {
        UTL_http_get_file request(server.base() + "/page.txt", "", false);
        ASSERT_TRUE(request.wait(20000));
        EXPECT_TRUE(request.succeeded()) << request.get_error().message;
        EXPECT_EQ(request.get_body_text(), "page " + std::to_string(i));
        EXPECT_TRUE(library_is_mapped("/libcurl"));
    }
}
