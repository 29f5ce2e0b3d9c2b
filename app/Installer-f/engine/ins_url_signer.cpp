#include "app/Installer-f/engine/ins_url_signer.h"

#include "app/Installer-f/engine/ins_dvd_reader.h"
#include "app/Installer-f/engine/ins_stage_util.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/analytics/analytics_recorder.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/signed_urls.h"
#include "core/thread/runloop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

// How often a wait on the signing service or the main thread looks at the stop flag.
constexpr int32_t wait_slice_ms = 100;

// The answer of one token refresh. Shared with the runloop task, which may outlive a signer that stopped
// waiting for it.
struct token_refresh {
    std::mutex lock;
    std::condition_variable answered_cv;
    bool answered = false;
    bool got_token = false;
};

// Runs on the main thread: asks the sign-in for the current token and stores it where the signer reads it.
class token_refresh_task final : public UTL_runloop_task {
public:
    explicit token_refresh_task(std::shared_ptr<token_refresh> refresh)
        : m_refresh(std::move(refresh))
    {
    }
    void run() override
    {
        std::shared_ptr<token_refresh> refresh = m_refresh;
        request_access_token([refresh](const std::optional<std::string>& token) {
            const bool got = token.has_value() && !token->empty();
            if (got)
                ins_set_auth_token(*token);
            {
                std::lock_guard<std::mutex> guard(refresh->lock);
                refresh->answered = true;
                refresh->got_token = got;
            }
            refresh->answered_cv.notify_all();
        });
        delete this;
    }
    const char* name() const override { return "ins_url_signer::refresh_token"; }

private:
    std::shared_ptr<token_refresh> m_refresh;
};

} // namespace

ins_url_signer::ins_url_signer(
    UTL_fifo<ins_req_file>* requests, UTL_fifo<ins_req_file>* signed_requests, ins_url_signer_options options)
    : UTL_fifo_processor("signer", requests, signed_requests)
    , m_options(options)
{
    if (m_options.max_batch < 1)
        m_options.max_batch = 1;
    start_workers(1);
}

ins_url_signer::~ins_url_signer()
{
    m_closing.store(1);
    end_workers();
}

float ins_url_signer::work(std::unique_ptr<ins_req_file>&, std::unique_ptr<ins_req_file>&)
{
    UTL_ASSERT(!"the signer runs its own worker loop");
    return 0;
}

void ins_url_signer::fifo_processor_worker()
{
    bool end_met = false;
    while (!end_met) {
        std::vector<std::unique_ptr<ins_req_file>> batch;
        {
            std::unique_ptr<ins_req_file> first;
            input()->pop(first, light_semaphore_infinite);
            if (!first)
                return;
            batch.push_back(std::move(first));
        }
        while (static_cast<int32_t>(batch.size()) < m_options.max_batch) {
            std::unique_ptr<ins_req_file> next;
            if (!input()->pop(next, m_options.batch_window_ms))
                break;
            if (!next) {
                end_met = true;
                break;
            }
            batch.push_back(std::move(next));
        }

        std::vector<std::string> urls;
        urls.reserve(batch.size());
        for (const auto& request : batch)
            urls.push_back(request->url);

        float penalty = 0;
        if (stop_requested()) {
            for (auto& request : batch)
                INS_STAGE_FAIL(request->error, ins_cancelled_error(), UTL_http_url_for_log(request->url),
                    ins_task_error::stage_download);
        } else {
            std::string error_text;
            const int32_t result = sign_urls(urls, error_text);
            if (result == signed_urls_ok) {
                for (size_t i = 0; i < batch.size(); ++i)
                    batch[i]->url = std::move(urls[i]);
            } else if (stop_requested()) {
                // The stop cut the signing short: what failed is the stop's doing, not the service's.
                for (auto& request : batch)
                    INS_STAGE_FAIL(request->error, ins_cancelled_error(), UTL_http_url_for_log(request->url),
                        ins_task_error::stage_download);
            } else {
                // A service that cannot be reached or fails outright is worth knowing about beyond this machine;
                // a refusal or a garbled reply is the request's problem. The recorder is the main thread's.
                if (result == signed_urls_transient || result == signed_urls_failed)
                    analytics_post_exception(
                        "AUTH_SERVER_FAIL", error_text, "ins_url_signer::fifo_processor_worker", __FILE__, __LINE__);
                // The poll has logged the transfer's failure once; the requests carry only its code.
                const err_code_t error = signed_urls_error(result, std::string());
                for (auto& request : batch)
                    INS_STAGE_FAIL(request->error, error, UTL_http_url_for_log(request->url),
                        ins_task_error::stage_download);
                debug_log_printf(3, "INS", "Authorization server failed.  Will wait 30 seconds and retry.");
                penalty = m_options.failure_penalty_seconds;
            }
        }

        for (auto& request : batch)
            output()->push(request, light_semaphore_infinite);
        if (end_met)
            return;
        sit_out_penalty(penalty);
    }
}

int32_t ins_url_signer::sign_urls(std::vector<std::string>& urls, std::string& error_text)
{
    // The token is read for every batch: the sign-in renews it while a long install runs.
    std::string token = ins_auth_token();
    bool asked = false;
    if (token.empty()) {
        // Without a token the service can only refuse; a request with an empty bearer is not worth sending.
        asked = true;
        if (!refresh_token()) {
            error_text = "no access token for the signing service";
            return signed_urls_failed;
        }
        token = ins_auth_token();
    }
    bool unauthorized = false;
    int32_t result = sign_once(token, urls, error_text, unauthorized);
    if (!unauthorized || asked || should_give_up())
        return result;
    // An expired or revoked token: one fresh token, one more try, then the batch fails.
    debug_log_printf(2, "INS", "The signing service refused the access token; asking for a fresh one.");
    if (!refresh_token())
        return result;
    token = ins_auth_token();
    return sign_once(token, urls, error_text, unauthorized);
}

int32_t ins_url_signer::sign_once(
    const std::string& token, std::vector<std::string>& urls, std::string& error_text, bool& unauthorized)
{
    unauthorized = false;
    std::unique_ptr<UTL_http_get_file> request = request_signed_download_urls(token, urls);
    // The transfer's own stall limit ends a dead connection; the slices only let a stop cut it short. The
    // stage's end does not: a batch met by the end marker is still signed and passed on.
    while (!request->wait(wait_slice_ms)) {
        if (stop_requested())
            request->cancel();
    }
    unauthorized = request->get_error().is(err_domain_http, 401);
    int32_t result = signed_urls_running;
    while ((result = poll_signed_download_urls(request, urls, error_text)) == signed_urls_running) { }
    return result;
}

bool ins_url_signer::refresh_token()
{
    // Only the main thread may talk to the sign-in; without its runloop nobody can answer, and while the owner
    // destroys the stage the main thread is waiting for it.
    if (!runloop_exists() || should_give_up())
        return false;
    auto refresh = std::make_shared<token_refresh>();
    runloop_post(new token_refresh_task(refresh));
    std::unique_lock<std::mutex> guard(refresh->lock);
    for (int32_t waited = 0; !refresh->answered && waited < m_options.token_wait_ms; waited += wait_slice_ms) {
        if (should_give_up())
            return false;
        refresh->answered_cv.wait_for(guard, std::chrono::milliseconds(wait_slice_ms));
    }
    return refresh->answered && refresh->got_token;
}

// ---- ins_signed_url_request -------------------------------------------------------------------------------------

struct ins_signed_url_request::token_answer {
    bool answered = false;
    std::optional<std::string> token;
};

ins_signed_url_request::ins_signed_url_request(
    std::string url, const std::function<void(token_answer_callback answer)>& request_token)
    : m_url(std::move(url))
    , m_token(std::make_shared<token_answer>())
{
    // The sign-in answers on the main thread, at once or from the runloop a later frame runs; the answer lands
    // in the shared record, which outlives this object when the answer comes late.
    std::shared_ptr<token_answer> answer = m_token;
    token_answer_callback store = [answer](const std::optional<std::string>& token) {
        answer->answered = true;
        answer->token = token;
    };
    if (request_token)
        request_token(std::move(store));
    else
        request_access_token(std::move(store));
}

ins_signed_url_request::~ins_signed_url_request() = default;

ins_signed_url_request::status ins_signed_url_request::poll()
{
    if (m_status != running)
        return m_status;
    if (!m_request) {
        if (!m_token->answered)
            return running;
        if (!m_token->token || m_token->token->empty())
            return fail(err_app(err_app_no_user), "the content network needs a signed-in account");
        ins_set_auth_token(*m_token->token);
        m_request = request_signed_download_urls(*m_token->token, { m_url });
        return running;
    }
    std::vector<std::string> urls { m_url };
    std::string error_text;
    const int32_t result = poll_signed_download_urls(m_request, urls, error_text);
    if (result == signed_urls_running)
        return running;
    if (result == signed_urls_transient || result == signed_urls_failed)
        analytics_post_exception("AUTH_SERVER_FAIL", error_text, "download_directory::do_work", __FILE__, __LINE__);
    if (result != signed_urls_ok)
        return fail(signed_urls_error(result, error_text),
            "the signing service did not sign " + UTL_http_url_for_log(m_url) + ": "
                + error_to_string(signed_urls_error(result, error_text)));
    m_url = std::move(urls[0]);
    return m_status = done;
}

ins_signed_url_request::status ins_signed_url_request::fail(err_code_t error, std::string text)
{
    debug_log_printf(3, "NET", "%s", text.c_str());
    m_error = std::move(error);
    m_failure_text = std::move(text);
    return m_status = failed;
}
