#pragma once
// Signed download URLs: files on the content network are fetched only through short-lived signed URLs, which
// the download-signing service hands out for the plain URLs and the signed-in account's access token.
//
// request_signed_download_urls queues the signing request (a UTL_http_get_file, run on the downloader thread);
// poll_signed_download_urls is called on the same thread until it returns a non-zero code (the manifest step
// once per frame, the URL signer stage once after waiting for the request). The caller owns the request; the
// poll destroys it when it returns anything but signed_urls_running. A reply that is not what the service
// promises is a "bad reply", never an exception on the caller's thread.
//
// The access token comes from the account session through request_access_token, which the sign-in installs.

#include "core/http/UTL_http.h"
#include "core/types/UTL_services.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The poll's results. The values are kept by the callers' retry rules and the analytics.
enum signed_urls_status : int32_t {
    signed_urls_running = 0, // not done yet: call again later
    signed_urls_ok = 1, // every URL was replaced by its signed form
    signed_urls_refused = 2, // the service refused (HTTP 400 or 403)
    signed_urls_transient = 7, // a transient network failure; error text set
    signed_urls_failed = 8, // any other failure of the request; error text set
    signed_urls_bad_reply = 9, // empty, not JSON, not {"urls": [strings]}, or another number of URLs
};

// POST "<signing service>/v1/sim-download" with "Content-Type: application/json", "Authorization: Bearer
// <token>" and {"urls": [...]} in the order given. The error dump and options go to the request unchanged.
// The request is already queued when this returns.
std::unique_ptr<UTL_http_get_file> request_signed_download_urls(const std::string& access_token,
    const std::vector<std::string>& urls, std::shared_ptr<UTL_http_error_dump> error_dump = {},
    const UTL_http_options* options = nullptr);

// Clears error_text; returns signed_urls_running while the request runs. Otherwise resets request and returns
// the outcome; on signed_urls_ok URL i of urls was replaced by signed URL i, on every other code urls is
// unchanged. A null request is a failure (signed_urls_failed).
int32_t poll_signed_download_urls(
    std::unique_ptr<UTL_http_get_file>& request, std::vector<std::string>& urls, std::string& error_text);

// The signing service's reply read into the signed URLs: ok when it is a JSON object whose "urls" is an array of
// exactly count strings, which out then holds; otherwise out holds nothing of use.
enum class signed_urls_reply { ok, not_json, wrong_shape };
signed_urls_reply read_signed_urls_reply(const std::string& body, size_t count, std::vector<std::string>& out);

// The error of a poll result for the pipeline records: domain 8 with the code (0x80000007 for the transient
// failure, which err_code_t::is_transient_network_error recognises); success for signed_urls_ok.
err_code_t signed_urls_error(int32_t status, const std::string& error_text);

// ---- Access token ---------------------------------------------------------------------------------------------

// Hands the account's current access token to the callback on the main thread; nullopt when nobody is signed in
// or no token is there. Main thread.
using access_token_callback = std::function<void(const std::optional<std::string>& token)>;
void request_access_token(access_token_callback callback);

// Where request_access_token gets its token: the account sign-in, which is built after this module, as one
// UTL_services record (core/types/UTL_services.h) that the program installs once (the sign-in session's,
// session_access_token_services); tests install theirs with UTL_scoped_services<access_token_services>. Without
// one every request gets nullopt. Main thread.
struct access_token_services {
    std::function<void(access_token_callback callback)> request_token {};
};
