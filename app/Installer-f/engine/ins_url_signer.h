#pragma once
// ins_url_signer: the stage between the request queue and the content network's URL reader. Content-network
// files can only be fetched through signed, short-lived URLs, so the signer gathers requests into batches (up to
// 200, closed after a second without a new request), has each batch signed with one request to the signing
// service, writes the signed URLs back into the requests and passes them on in the order they came.
//
// The account's access token is read afresh for every batch (ins_auth_token), since the sign-in may
// renew it while a long install runs. When the service answers 401 (the token has expired or was revoked), or
// no token is there, the signer asks the main thread once for a fresh one (request_access_token, through the
// runloop) and signs the batch again with it; only then does the batch fail.
//
// A failed batch never loses a request: each one leaves with the failure in its error (domain 8, the poll's
// code) and the download driver decides about retries; the signer then waits 30 seconds before it calls the
// service again. After a stop request every batch leaves cancelled without a signing request.
//
// One worker thread. Owned by the install pipeline (main thread), which may ask it to stop while it runs.

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_work_items.h"
#include "core/types/err_code.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ins_url_signer_options {
    int32_t max_batch = 200; // requests per signing request
    int32_t batch_window_ms = 1000; // the batch stays open while requests come at most this far apart
    float failure_penalty_seconds = 30; // the wait after a failed batch; a stop ends it early
    int32_t token_wait_ms = 30000; // how long a token refresh may take on the main thread
};

class ins_url_signer final : public UTL_fifo_processor<ins_req_file, ins_req_file> {
public:
    ins_url_signer(UTL_fifo<ins_req_file>* requests, UTL_fifo<ins_req_file>* signed_requests,
        ins_url_signer_options options = {});
    ~ins_url_signer() override;

protected:
    // The signer runs its own batching loop; the one-item step is never used.
    float work(std::unique_ptr<ins_req_file>& in, std::unique_ptr<ins_req_file>& out) override;
    void fifo_processor_worker() override;

private:
    // Signs urls in place; returns the poll's code (signed_urls_status) and fills error_text for 7 and 8.
    int32_t sign_urls(std::vector<std::string>& urls, std::string& error_text);
    // One signing request with the token; unauthorized is set when the service answered 401.
    int32_t sign_once(
        const std::string& token, std::vector<std::string>& urls, std::string& error_text, bool& unauthorized);
    // Asks the main thread for the account's current token and waits for it; false without one.
    bool refresh_token();
    bool should_give_up() const { return stop_requested() || m_closing.load() != 0; }

    ins_url_signer_options m_options;
    std::atomic<int32_t> m_closing { 0 }; // set by the destructor, whose thread cannot answer a token refresh
};

// One content-network address signed for a step that polls once per frame (the manifest fetch): the account's
// access token is asked of the sign-in (request_access_token, answered on the main thread) and kept where the
// pipeline's signer reads it (ins_auth_token), then the signing service signs the address. Main thread; the
// object may be destroyed at any time, also while the sign-in or the service has not answered.
class UTL_http_get_file;

class ins_signed_url_request {
public:
    enum status : int32_t { running = 0, done = 1, failed = 2 };

    // The token is asked through request_token when given, else through request_access_token.
    using token_answer_callback = std::function<void(const std::optional<std::string>& token)>;
    explicit ins_signed_url_request(
        std::string url, const std::function<void(token_answer_callback answer)>& request_token = {});
    ~ins_signed_url_request();
    ins_signed_url_request(const ins_signed_url_request&) = delete;
    ins_signed_url_request& operator=(const ins_signed_url_request&) = delete;

    // One frame's work. Once done or failed it stays there.
    status poll();

    // Once done: the signed address (it carries its signature; log it only through UTL_http_url_for_log).
    const std::string& signed_url() const { return m_url; }
    // Once failed: why, as an error (20030 without a signed-in account, else the signing service's domain-8
    // code) and a sentence.
    const err_code_t& error() const { return m_error; }
    const std::string& failure_text() const { return m_failure_text; }

private:
    struct token_answer;

    status fail(err_code_t error, std::string text);

    std::string m_url;
    status m_status = running;
    std::shared_ptr<token_answer> m_token; // shared with the sign-in's answer, which may come after we are gone
    std::unique_ptr<UTL_http_get_file> m_request;
    err_code_t m_error;
    std::string m_failure_text;
};
