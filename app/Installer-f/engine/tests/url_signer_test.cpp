// The URL signer against the stand-in's signing service on loopback: batching and order, the access token read
// for every batch and refreshed once after a 401, the failures of the service, the stop; then a whole
// content-network install through the download driver. The test thread plays the main thread: it runs the
// runloop, where the signer asks the sign-in for a fresh token.

#include "app/Installer-f/engine/ins_download_driver.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/engine/ins_url_signer.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/files/zip_archive.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/signed_urls.h"
#include "core/thread/runloop.h"
#include "core/ui/ktim.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/tests/standin_test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

constexpr int32_t err_signing_transient = static_cast<int32_t>(0x80000007u);
constexpr int32_t err_signing_failed = static_cast<int32_t>(0x80000008u);
constexpr int32_t err_signing_bad_reply = static_cast<int32_t>(0x80000009u);

// The signer sits out its penalty just after it has passed the failed batch on.
bool wait_for_penalty(const ins_url_signer& signer)
{
    return wait_for([&] { return signer.in_penalty(); });
}

std::unique_ptr<ins_req_file> request_for(const std::string& url, int32_t file)
{
    auto r = std::make_unique<ins_req_file>();
    r->url = url;
    r->files = { file };
    return r;
}

// What the sign-in hands out when the signer asks; counts the questions.
struct token_source {
    std::string token;
    int asked = 0;
};

// The signing service, the content network and a runloop for the token refreshes; the token provider is the
// test's token_source.
class signer_fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_http_init(); }

    void SetUp() override
    {
        ASSERT_TRUE(standin.ok());
        runloop_create();
        UTL_http_service_settings s = UTL_http_default_service_settings();
        s.signing_server = standin->https_base();
        s.ca_bundle = shared_test_ca().ca_cert;
        UTL_http_set_service_settings(s);
        token_services.emplace(access_token_services { [this](access_token_callback callback) {
            ++source.asked;
            callback(source.token);
        } });
        ins_set_auth_token(valid_token());
    }

    void TearDown() override
    {
        token_services.reset();
        ins_set_auth_token("");
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        runloop_destroy();
    }

    std::string valid_token() { return standin->identity().issue_access_token(standin_user {}, 600); }
    std::string expired_token() { return standin->identity().issue_access_token(standin_user {}, -60); }
    std::string cdn_url(int i) { return standin->https_base() + "/cdn/files/" + std::to_string(i) + ".txt"; }

    // Pops with the runloop running meanwhile, so that a token refresh can be answered; null when nothing came.
    std::unique_ptr<ins_req_file> pop_pumping(UTL_fifo<ins_req_file>& queue)
    {
        for (int i = 0; i < 2000; ++i) {
            std::unique_ptr<ins_req_file> item;
            if (queue.pop(item, 10))
                return item;
            runloop_run_tasks(16, 100000);
        }
        return nullptr;
    }

    // The replies the signing service gave, in order.
    // The statuses of the signing requests the stand-in has answered, in order.
    std::vector<int> signing_statuses()
    {
        std::vector<int> statuses;
        for (const standin_request_record& r : standin->requests())
            if (r.path == "/v1/sim-download")
                statuses.push_back(r.status);
        return statuses;
    }

    void add_fault(const std::string& json)
    {
        standin_fault fault;
        ASSERT_TRUE(standin_fault_from_json(json, fault).ok());
        ASSERT_TRUE(standin->add_fault(fault).ok());
    }

    temp_folder root;
    log_scope log;
    running_standin standin { root.path() };
    token_source source;
    std::optional<UTL_scoped_services<access_token_services>> token_services;
};

using url_signer_stage = signer_fixture;

} // namespace

TEST_F(url_signer_stage, signs_in_batches_of_at_most_200_and_keeps_the_order)
{
    UTL_fifo<ins_req_file> requests(400), signed_requests(400);
    ins_url_signer signer(&requests, &signed_requests);
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(requests.push(request_for(cdn_url(i), i), 0));
    for (int i = 0; i < 250; ++i) {
        SCOPED_TRACE(i);
        auto r = pop_pumping(signed_requests);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->error.error.ok());
        EXPECT_EQ(r->files, std::vector<int32_t> { i });
        EXPECT_EQ(r->url.rfind(cdn_url(i) + "?", 0), 0u) << r->url;
        EXPECT_NE(r->url.find("Signature="), std::string::npos);
    }
    EXPECT_EQ(signing_statuses(), (std::vector<int> { 200, 200 }));
    std::vector<uint64_t> bodies;
    for (const standin_request_record& r : standin->requests())
        if (r.path == "/v1/sim-download")
            bodies.push_back(r.body_size);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_GT(bodies[0], 3 * bodies[1]); // 200 URLs, then 50
    EXPECT_EQ(source.asked, 0);

    // A lone request is signed once the window has passed without company.
    ASSERT_TRUE(requests.push(request_for(cdn_url(999), 999), 0));
    auto lone = pop_pumping(signed_requests);
    ASSERT_NE(lone, nullptr);
    EXPECT_NE(lone->url.find("Signature="), std::string::npos);
    EXPECT_EQ(log.text().find("Signature="), std::string::npos);
}

TEST_F(url_signer_stage, a_refused_token_is_renewed_once_and_the_batch_then_signed_or_failed)
{
    struct token_case {
        const char* name;
        bool current_valid; // the token stored when the batch is signed
        bool empty_current;
        bool fresh_valid; // what the sign-in hands out when asked
        std::vector<int> want_statuses;
        int32_t want_error;
    };
    const token_case cases[] = {
        { "expired token, fresh one works", false, false, true, { 401, 200 }, 0 },
        { "expired token, fresh one refused too", false, false, false, { 401, 401 }, err_signing_failed },
        { "no token yet, the sign-in has one", false, true, true, { 200 }, 0 },
        { "no token at all", false, true, false, {}, err_signing_failed },
    };
    for (const token_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_requests();
        source = {};
        source.token = c.fresh_valid ? valid_token() : (c.empty_current ? "" : expired_token());
        UTL_fifo<ins_req_file> requests(8), signed_requests(8);
        ins_url_signer signer(&requests, &signed_requests);

        // The token is read for each batch: a first batch with a good one needs no refresh.
        ASSERT_TRUE(requests.push(request_for(cdn_url(1), 1), 0));
        auto first = pop_pumping(signed_requests);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->error.error.ok());
        EXPECT_EQ(source.asked, 0);
        standin->clear_requests();

        ins_set_auth_token(c.empty_current ? "" : expired_token());
        ASSERT_TRUE(requests.push(request_for(cdn_url(2), 2), 0));
        ASSERT_TRUE(requests.push(request_for(cdn_url(3), 3), 0));
        for (int i = 2; i <= 3; ++i) {
            auto r = pop_pumping(signed_requests);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->error.error.code, c.want_error);
            EXPECT_EQ(r->files, std::vector<int32_t> { i });
            if (c.want_error == 0) {
                EXPECT_NE(r->url.find("Signature="), std::string::npos);
            } else {
                EXPECT_EQ(r->url, cdn_url(i)); // left as it was, for the retry
                EXPECT_EQ(r->error.item, cdn_url(i));
                EXPECT_EQ(r->error.stage, ins_task_error::stage_download);
            }
        }
        EXPECT_EQ(source.asked, 1);
        EXPECT_EQ(signing_statuses(), c.want_statuses);
        if (c.want_error != 0) {
            EXPECT_NE(log.text().find("Authorization server failed.  Will wait 30 seconds and retry."),
                std::string::npos);
            EXPECT_TRUE(wait_for_penalty(signer)); // the destructor ends the wait
        }
        ins_set_auth_token(valid_token());
    }
    const std::string text = log.text();
    EXPECT_EQ(text.find("Signature="), std::string::npos);
    EXPECT_EQ(text.find("eyJ"), std::string::npos); // no token, nor any part of one
}

TEST_F(url_signer_stage, a_failing_service_fails_every_request_of_the_batch_and_holds_the_stage)
{
    struct service_case {
        const char* name;
        std::string base;
        const char* fault;
        int32_t want_error;
        bool transient;
    };
    const service_case cases[] = {
        { "service down", "http://127.0.0.1:1", nullptr, err_signing_transient, true },
        { "service answers 503", standin->https_base(), R"({"path": "/v1/sim-download", "kind": "status", "status": 503})",
            err_signing_failed, false },
        { "reply is not the promised JSON", standin->https_base(),
            R"({"path": "/v1/sim-download", "kind": "status", "status": 200})", err_signing_bad_reply, false },
    };
    for (const service_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_faults();
        standin->clear_requests();
        if (c.fault)
            add_fault(c.fault);
        UTL_http_service_settings s = UTL_http_get_service_settings();
        s.signing_server = c.base;
        UTL_http_set_service_settings(s);

        UTL_fifo<ins_req_file> requests(8), signed_requests(8);
        auto signer = std::make_unique<ins_url_signer>(&requests, &signed_requests);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(requests.push(request_for(cdn_url(i), i), 0));
        std::vector<err_code_t> errors;
        for (int i = 0; i < 3; ++i) {
            auto r = pop_pumping(signed_requests);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->files, std::vector<int32_t> { i });
            EXPECT_EQ(r->url, cdn_url(i));
            EXPECT_EQ(r->error.error.code, c.want_error);
            errors.push_back(r->error.error);
        }
        EXPECT_EQ(errors[0].is_transient_network_error(), c.transient);
        EXPECT_EQ(source.asked, 0); // not a token problem

        // Held for the penalty; a stop ends it at once and what follows comes out cancelled, unsigned.
        EXPECT_TRUE(wait_for_penalty(*signer));
        const size_t signing_requests = signing_statuses().size();
        signer->request_stop();
        EXPECT_FALSE(signer->in_penalty());
        ASSERT_TRUE(requests.push(request_for(cdn_url(7), 7), 0));
        auto cancelled = pop_pumping(signed_requests);
        ASSERT_NE(cancelled, nullptr);
        EXPECT_EQ(cancelled->error.error.code, err_cancelled_code);
        EXPECT_EQ(signing_statuses().size(), signing_requests);
        signer.reset();
    }
    EXPECT_NE(log.text().find("Error contacting the authorization server: "), std::string::npos);
}

TEST_F(url_signer_stage, the_end_marker_during_a_batch_still_lets_that_batch_through)
{
    UTL_fifo<ins_req_file> requests(8), signed_requests(8);
    auto signer = std::make_unique<ins_url_signer>(&requests, &signed_requests);
    ASSERT_TRUE(requests.push(request_for(cdn_url(1), 1), 0));
    ASSERT_TRUE(requests.push(request_for(cdn_url(2), 2), 0));
    signer.reset(); // queues the end marker behind them and waits for the worker
    for (int i = 1; i <= 2; ++i) {
        auto r = pop_or_null(signed_requests, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->error.error.ok());
        EXPECT_NE(r->url.find("Signature="), std::string::npos);
    }
    EXPECT_EQ(signing_statuses(), (std::vector<int> { 200 }));
}

namespace {

// A whole install from the content network: a build made by the build fixture under the stand-in's root, its
// manifest read with source mode 3.
class content_network_install : public signer_fixture {
protected:
    void SetUp() override
    {
        signer_fixture::SetUp();
        write_tree(tree.path(),
            { { "Corvida 12.bin", std::string(70000, 'c') }, { "Data/a.dat", std::string(30000, 'a') },
                { "Data/b.dat", "bee" }, { "Docs/read me.txt", "plain text" } });
        standin_build_options options;
        options.root = root.path();
        options.builds = { { 100, tree.path() } };
        options.default_packing = standin_packing::zip_file;
        options.rules = { { "Data/", standin_packing::zip_folder }, { "Docs/", standin_packing::raw } };
        standin_build_result result;
        ASSERT_TRUE(standin_make_builds(options, &result).ok());
        unpacked.write(".keep", "");
        ASSERT_TRUE(
            unzip_file_to_folder(result.folders[0] + "/directory.txt.zip", unpacked.path(), nullptr).ok());
        installer_directory& dir = get_installer_directory();
        std::string error;
        ASSERT_EQ(read_installer_directory(unpacked / "directory.txt", dir, 3, &error), 0) << error;
        dir.source_mode = 3;
        dir.build_base = standin->https_base() + "/cdn/" + standin_build_folder_name(100);
        for (size_t i = 0; i < dir.groups.size(); ++i) {
            ins_file_record& r = dir.file_for_selected_build(i);
            r.install = 1;
            ASSERT_FALSE(FILE_create_dir_tree(FILE_get_dir_part(install.path() + r.path)).is_failure_except_exists());
        }
        ins_take_install_error(run, true);
        get_ktim().update_at(get_ktim().real_time() + 1);
    }

    void TearDown() override
    {
        ins_stop_install_pipeline(run);
        ins_take_install_error(run, true);
        get_installer_directory().clear();
        signer_fixture::TearDown();
    }

    // The driver once per "frame", with the runloop run after it as the shell does.
    int32_t pump_until_settled()
    {
        for (int i = 0; i < 10000; ++i) {
            const int32_t status = ins_pump_downloads(run, request_cursor, completed_cursor);
            runloop_run_tasks(16, 100000);
            if (status != ins_pump_working)
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the driver never settled";
        return -1;
    }

    test_folder tree, unpacked, install;
    ins_install_run run { test_session(install.path()), get_installer_directory() };
    int32_t request_cursor = 0;
    int32_t completed_cursor = 0;
};

} // namespace

TEST_F(content_network_install, installs_through_the_signer_with_one_signing_request)
{
    // The stored token has expired meanwhile: the signer gets a fresh one once and carries on.
    ins_set_auth_token(expired_token());
    source.token = valid_token();

    EXPECT_EQ(pump_until_settled(), ins_pump_done);
    EXPECT_FALSE(run.pipeline.exists());
    EXPECT_EQ(install.read("Corvida 12.bin"), std::string(70000, 'c'));
    EXPECT_EQ(install.read("Data/a.dat"), std::string(30000, 'a'));
    EXPECT_EQ(install.read("Data/b.dat"), "bee");
    EXPECT_EQ(install.read("Docs/read me.txt"), "plain text");
    EXPECT_EQ(source.asked, 1);
    EXPECT_EQ(signing_statuses(), (std::vector<int> { 401, 200 }));

    // Every archive was fetched once, signed, from the content network.
    int fetched = 0;
    for (const standin_request_record& r : standin->requests()) {
        if (r.path.rfind("/cdn/", 0) != 0)
            continue;
        ++fetched;
        EXPECT_EQ(r.status, 200) << r.path;
    }
    EXPECT_EQ(fetched, 3);
    ins_download_stats stats;
    ins_collect_download_stats(run, stats);
    EXPECT_EQ(stats.files, 4);
    EXPECT_EQ(stats.archives, 3);
    EXPECT_EQ(stats.retries, 0);

    const std::string text = log.text();
    EXPECT_EQ(text.find("Error processing"), std::string::npos) << text;
    EXPECT_EQ(text.find("Signature="), std::string::npos);
    EXPECT_EQ(text.find("Expires="), std::string::npos);
}

TEST_F(content_network_install, a_token_the_service_keeps_refusing_fails_the_install_with_the_signing_error)
{
    ins_set_auth_token(expired_token());
    source.token = expired_token();

    EXPECT_EQ(pump_until_settled(), ins_pump_failed);
    const ins_install_error failure = ins_take_install_error(run, true);
    EXPECT_EQ(failure.error.code, err_signing_failed);
    EXPECT_EQ(source.asked, 1);
    EXPECT_EQ(signing_statuses(), (std::vector<int> { 401, 401 }));
    for (const standin_request_record& r : standin->requests())
        EXPECT_NE(r.path.rfind("/cdn/", 0), 0u) << r.path;
    // The stop wakes the signer from its penalty and drains what is still in flight.
    EXPECT_TRUE(ins_stop_install_pipeline(run));
    EXPECT_FALSE(run.pipeline.exists());
    EXPECT_EQ(log.text().find("Expires="), std::string::npos);
}
