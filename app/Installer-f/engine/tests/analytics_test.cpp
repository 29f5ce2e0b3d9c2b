// The installer's analytics against the stand-in lookup server on 127.0.0.1 (HTTPS, trusted through the test
// authority): install events and their upload names, the upload's path, headers and body, the staging server,
// permission and empty installs, a failing server, and the URL signer's report of a failing signing service.
// The test thread plays the main thread: it runs the runloop, where a successful upload ends; a small pool
// stands in for the background queue where the upload resumes.

#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/ins_analytics.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/engine/ins_url_signer.h"
#include "core/debug/debug_log.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/lang/machine_id.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/types/command_line_options.h"
#include "core/types/digest.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"
#include "tools/tests/standin_test_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

// Runs the runloop (when asked) until the condition holds or 20 s pass.
bool wait_until(const std::function<bool()>& condition, bool pump_runloop)
{
    // 4000 rounds with a 5 ms sleep each make up the 20 s. Time spent in the condition or in
    // runloop tasks comes on top, so the limit is a lower bound.
    for (int i = 0; i < 4000; ++i) {
        if (condition())
            return true;
        // The tasks run on the calling thread. A test that passes false can therefore see what is
        // still waiting for the main thread, or prove that nothing needs it.
        if (pump_runloop)
            runloop_run_tasks(15, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checks once more, so that a condition that came true during the last sleep still counts.
    return condition();
}

// The figures are chosen so that the upload's conversions come out exact: 2048 KB is 2.0 MB, 90 s
// is 1.5 minutes, and 512.5 and 12.25 have no rounding error as floats. Comparisons with whole
// literals rely on that.
ins_download_stats three_files()
{
    ins_download_stats stats;
    stats.files = 3;
    stats.archives = 5;
    stats.downloaded_kb = 2048;
    stats.seconds = 90;
    stats.mean_rate = 512.5f;
    stats.rate_deviation = 12.25f;
    stats.retries = 2;
    return stats;
}

// Only the source mode is set, which becomes the event's data source text; the rest of the
// directory keeps its defaults.
installer_directory directory_of_mode(int32_t source_mode)
{
    installer_directory directory;
    directory.source_mode = source_mode;
    return directory;
}

// Points process-wide state at test doubles for each test: service settings, thread pool, runloop,
// network adapters, command line and permission. TearDown puts all of that back, so anything new
// that SetUp changes needs its counterpart there.
class analytics_upload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_http_init(); }

    void SetUp() override
    {
        ASSERT_TRUE(lookup.ok());
        ASSERT_TRUE(staging.ok());
        debug_log_init(logs.path() + "/");
        // The fixture keeps ownership of the pool and registers only a raw pointer, so the
        // registration has to be cleared when the pool goes.
        pool = std::make_unique<thread_pool>(2, 0, 1);
        set_thread_pool(pool.get());
        runloop_create();
        UTL_http_service_settings s = UTL_http_default_service_settings();
        s.lookup_server = lookup->https_base();
        s.staging_server = staging->https_base();
        s.ca_bundle = shared_test_ca().ca_cert;
        UTL_http_set_service_settings(s);
        // One wired adapter with a fixed address makes the machine id, and with it the uploaded
        // user id, the same on any computer. The upload test works out its expected user id from
        // these six bytes.
        machine.emplace(machine_id_services { .list_adapters = [](std::vector<platform_net_adapter>& out) {
            platform_net_adapter adapter;
            adapter.name = "eth0";
            adapter.hardware_address = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
            adapter.interface_type = platform_if_type_ethernet;
            adapter.has_device = true;
            out = { adapter };
            return err_no_error;
        } });
        // Both are process-wide and may hold what another test left. Permission is on by default
        // here; the test of refused uploads turns it off itself.
        get_command_line_options().clear();
        ins_analytics_permission = 1;
    }

    void TearDown() override
    {
        // Every upload ends within its transfer's limits; none may outlive the pool it resumes on.
        EXPECT_TRUE(wait_until([] { return ins_analytics_uploads_in_flight() == 0; }, true));
        // The pool is destroyed while the runloop still exists, because an upload that resumes on
        // a worker may post its last step to the runloop.
        pool.reset();
        set_thread_pool(nullptr);
        runloop_destroy();
        ins_analytics_permission = 0;
        get_command_line_options().clear();
        machine.reset();
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        // Releases the recorder that the signing test hands over; raw pointers to it are invalid
        // from here on.
        set_analytics_recorder(nullptr);
        debug_log_shutdown();
    }

    // One session with one install event, ended: what the installer does at the end of an install.
    void record_one_install(ins_analytics_recorder& recorder, int32_t files = 3)
    {
        recorder.start_session("Corvida Installer", "5.3.0-b1", 0);
        // A count of 0 makes add_install_event record nothing, which is how a test gets a session
        // without an event.
        ins_download_stats stats = three_files();
        stats.files = files;
        recorder.add_install_event(stats, directory_of_mode(1), true, 0, ins_install_update, "Global");
        // Ending the session is what sends it. The tests then wait for zero uploads in flight,
        // which only means something if the upload has been counted by the time this returns.
        recorder.end_session();
    }

    // Counts what reached the server at the analytics path, including requests that an injected
    // fault answered. The list from analytics_uploads() holds only those the route itself handled,
    // so the two can differ.
    static size_t analytics_requests(running_standin& standin)
    {
        size_t count = 0;
        for (const standin_request_record& r : standin->requests())
            count += r.path == "/_lookup_12_/analytics.html" ? 1 : 0;
        return count;
    }

    // Declared before the servers, which are given its path. Members are destroyed in reverse
    // order, so the servers are gone before their folder is removed.
    temp_folder root, logs;
    running_standin lookup { root.path() };
    running_standin staging { root.path() };
    std::unique_ptr<thread_pool> pool;
    // Held in an optional so that SetUp can install the replacement and TearDown can end it at a
    // chosen point, instead of at the fixture's construction and destruction.
    std::optional<UTL_scoped_services<machine_id_services>> machine;
};

} // namespace

// Covers the mixing step behind the auth header: the key is repeated or cut to the length of the
// text, and an empty key is an error because there is nothing to repeat.
TEST(analytics_texts, xor_repeats_the_key_and_refuses_an_empty_one)
{
    struct xor_case {
        const char* name;
        std::string text;
        std::string key;
        std::string want;
    };
    // The first case gives explicit lengths because its result begins with a zero byte, where a
    // plain literal would end: 01^01 is 00, 02^01 is 03, 03^01 is 02. In the second, 0x20 is the
    // bit that separates the cases in ASCII, so 'a' (0x61) becomes 'A' (0x41).
    const xor_case cases[] = {
        { "key as long as the text", std::string("\x01\x02\x03", 3), std::string("\x01\x01\x01", 3),
            std::string("\x00\x03\x02", 3) },
        { "short key repeats", "abcd", std::string("\x20", 1), "ABCD" },
        { "longer key is cut", "ab", "xyz", std::string { 'a' ^ 'x', 'b' ^ 'y' } },
        { "empty text", "", "key", "" },
    };
    for (const xor_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content shows that the output is replaced and not appended to. The empty text
        // depends on it most, since no character is written there.
        std::string out = "stale";
        ASSERT_TRUE(analytics_xor_texts(c.text, c.key, out).ok());
        EXPECT_EQ(out, c.want);
    }
    // On refusal the output must be emptied as well, so that a caller who misses the error does
    // not go on with an old value. The auth value built on top of it keeps the same rule.
    std::string out = "stale";
    const err_code_t refused = analytics_xor_texts("text", "", out);
    EXPECT_TRUE(refused.failed());
    EXPECT_TRUE(out.empty());
    std::string auth = "stale";
    EXPECT_TRUE(ins_analytics_auth_value("0f0e0d0c-0000-4000-8000-000000000000", "", auth).failed());
    EXPECT_TRUE(auth.empty());
}

TEST(analytics_install_events, labels_become_upload_names_with_their_conversions)
{
    // Recording does not depend on permission: the event below is stored although it is off.
    ins_analytics_permission = 0;
    ins_analytics_recorder recorder;
    recorder.add_install_event(three_files(), directory_of_mode(3), true, 1, ins_install_new, "Pro");
    ASSERT_EQ(recorder.install_events().size(), 1u);
    // While stored, an event carries readable labels; finish() turns them into upload names. This
    // reference points into the recorder's own list, which finish() empties, so it must not be
    // used after that call.
    const Json::Value& stored = recorder.install_events()[0];
    EXPECT_EQ(stored["File Count"].asInt(), 3);
    EXPECT_EQ(stored["DL Source"].asString(), "CDN");
    EXPECT_EQ(stored["DL Complete?"].asBool(), true);

    Json::Value document(Json::objectValue);
    // Moves the events into the document and leaves the recorder empty, which is why the same
    // recorder can serve each round of the loop below.
    recorder.finish("", document);
    EXPECT_TRUE(recorder.install_events().empty());
    ASSERT_EQ(document["install_events"].size(), 1u);
    const Json::Value& event = document["install_events"][0];
    // An exact count, so a label that gets through without an upload name, or a new field, fails
    // here. The twelve are the ones checked below.
    EXPECT_EQ(event.getMemberNames().size(), 12u);
    // The type is checked apart from the value, because asInt() and asDouble() convert between
    // numbers silently and would hide a count sent as a real number, or a size sent as an integer.
    EXPECT_EQ(event["file_count"].type(), Json::intValue);
    EXPECT_EQ(event["file_count"].asInt(), 3);
    EXPECT_EQ(event["file_chunk_count"].asInt(), 5);
    EXPECT_EQ(event["total_download_size_mb"].type(), Json::realValue);
    // 2048 KB / 1024 = 2.0 MB.
    EXPECT_DOUBLE_EQ(event["total_download_size_mb"].asDouble(), 2.0);
    EXPECT_EQ(event["download_time_mins"].type(), Json::realValue);
    // 90 s / 60 = 1.5 minutes.
    EXPECT_DOUBLE_EQ(event["download_time_mins"].asDouble(), 1.5);
    EXPECT_DOUBLE_EQ(event["download_rate_kbps"].asDouble(), 512.5);
    EXPECT_DOUBLE_EQ(event["download_rate_deviation_kbps"].asDouble(), 12.25);
    EXPECT_EQ(event["retry_count"].asInt(), 2);
    EXPECT_EQ(event["data_source"].asString(), "CDN");
    EXPECT_EQ(event["product_type"].asString(), "Pro");
    EXPECT_EQ(event["download_complete"].type(), Json::booleanValue);
    EXPECT_TRUE(event["download_complete"].asBool());
    EXPECT_EQ(event["fatal_error_count"].asInt(), 1);
    EXPECT_EQ(event["install_type"].asString(), "New Install");

    // The texts of every source mode, install type and edition; anything unknown is an empty text.
    struct text_case {
        int32_t source_mode;
        int32_t install_type;
        const char* edition;
        const char* want_source;
        const char* want_type;
        const char* want_edition;
    };
    // Mode 3, "Pro" and the CDN text are covered by the event above. The last two rows lie on
    // either side of the known numbers: modes 4 and -1, install types 3 and -1. They must give
    // empty texts and not read outside a table.
    const text_case texts[] = {
        { 0, 1, "Demo", "None", "Update", "Demo" },
        { 1, 2, "Global", "Net", "Add/Remove Scenery", "Global" },
        { 2, 0, "Global Beta", "DVD", "New Install", "Global Beta" },
        { 4, 3, "Ultra", "", "", "" },
        { -1, -1, "", "", "", "" },
    };
    for (const text_case& t : texts) {
        SCOPED_TRACE(t.source_mode);
        recorder.add_install_event(
            three_files(), directory_of_mode(t.source_mode), false, 0, t.install_type, t.edition);
        // With a fresh document each round, index 0 is this round's event.
        Json::Value doc(Json::objectValue);
        recorder.finish("", doc);
        const Json::Value& e = doc["install_events"][0];
        EXPECT_EQ(e["data_source"].asString(), t.want_source);
        EXPECT_EQ(e["install_type"].asString(), t.want_type);
        EXPECT_EQ(e["product_type"].asString(), t.want_edition);
        EXPECT_FALSE(e["download_complete"].asBool());
    }

    // No files, no event; and with no event, finish leaves the document alone.
    ins_download_stats none = three_files();
    none.files = 0;
    recorder.add_install_event(none, directory_of_mode(1), true, 0, ins_install_new);
    EXPECT_TRUE(recorder.install_events().empty());
    Json::Value untouched(Json::objectValue);
    recorder.finish("", untouched);
    EXPECT_FALSE(untouched.isMember("install_events"));
}

// Follows two complete uploads through one recorder, then rebuilds the user id and the auth header
// from the received body, without the engine's own helpers for them.
TEST_F(analytics_upload, two_installs_upload_two_sessions_with_their_own_uuid_and_auth)
{
    ins_analytics_recorder recorder;
    record_one_install(recorder);
    // A 200 reply moves the upload to the main thread, where it ends: until the runloop runs, it is in flight.
    ASSERT_TRUE(wait_until([] { return runloop_pending_count() > 0; }, false));
    // The reply has arrived and its task is queued, but the upload still counts until the main
    // thread has run that task.
    EXPECT_EQ(ins_analytics_uploads_in_flight(), 1);
    ASSERT_TRUE(wait_until([] { return ins_analytics_uploads_in_flight() == 0; }, true));

    // The same recorder starts over, so the second session must bring its own UUID and must not
    // carry the first one's event along.
    record_one_install(recorder);
    ASSERT_TRUE(wait_until([] { return ins_analytics_uploads_in_flight() == 0; }, true));
    ASSERT_TRUE(wait_until([this] { return lookup->analytics_uploads().size() >= 2; }, false));

    const std::vector<standin_analytics_upload> uploads = lookup->analytics_uploads();
    ASSERT_EQ(uploads.size(), 2u);
    std::vector<std::string> uuids;
    for (const standin_analytics_upload& upload : uploads) {
        EXPECT_EQ(upload.status, 200) << upload.reason;
        EXPECT_EQ(upload.content_type, "application/json");
        const Json::Value body = parse_json_text(upload.body);
        EXPECT_NE(upload.body.find("\n"), std::string::npos); // styled, not compact
        const std::string uuid = body["session_uuid"].asString();
        const std::string user_id = body["user_id"].asString();
        uuids.push_back(uuid);
        // The adapter address 02:11:22:33:44:55 is read as one number with the first byte highest,
        // written in decimal and followed by a fixed suffix, so the hashed text is "2272611484757
        // Qzvu".
        EXPECT_EQ(user_id, md5_hex(std::to_string(0x021122334455ull) + " Qzvu"));
        EXPECT_EQ(body["product"].asString(), "Corvida Installer");
        ASSERT_EQ(body["install_events"].size(), 1u);
        EXPECT_EQ(body["install_events"][0]["install_type"].asString(), "Update");
        EXPECT_TRUE(body.isMember("end_timestamp"));

        // The header is the SHA-256 of the UUID XORed with the user id, worked out here on its own.
        std::string mixed = uuid;
        // The user id is an MD5 in hex, 32 characters, while a UUID in its usual form has 36.
        // Characters 32 to 35 are therefore mixed with digits 0 to 3 again.
        for (size_t i = 0; i < mixed.size(); ++i)
            mixed[i] = static_cast<char>(mixed[i] ^ user_id[i % user_id.size()]);
        EXPECT_EQ(upload.header, sha256_hex(mixed));
    }
    // The user id is the same in both sessions, so the headers differ only because the UUIDs do.
    EXPECT_NE(uuids[0], uuids[1]);
    EXPECT_NE(uploads[0].header, uploads[1].header);

    // Goes through all requests, not only the recorded uploads, so a stray request to another path
    // or one without TLS would fail too.
    for (const standin_request_record& r : lookup->requests()) {
        EXPECT_EQ(r.path, "/_lookup_12_/analytics.html");
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.tls);
    }
    EXPECT_EQ(analytics_requests(staging), 0u);
}

TEST_F(analytics_upload, nothing_is_sent_without_permission_or_without_an_installed_file)
{
    struct send_case {
        const char* name;
        int32_t permission;
        int32_t files;
    };
    // Each case takes away one of the two conditions and keeps the other, so neither can hide
    // behind the other.
    const send_case cases[] = { { "permission off", 0, 3 }, { "no files installed", 1, 0 } };
    for (const send_case& c : cases) {
        SCOPED_TRACE(c.name);
        ins_analytics_permission = c.permission;
        ins_analytics_recorder recorder;
        record_one_install(recorder, c.files);
        // Checked at once, without waiting: a session that is not to be sent must never be counted
        // as in flight.
        EXPECT_EQ(ins_analytics_uploads_in_flight(), 0);
    }
    // Anything sent would have been on its way by now; nothing arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(analytics_requests(lookup), 0u);
    EXPECT_EQ(analytics_requests(staging), 0u);
}

TEST_F(analytics_upload, staging_sends_to_the_staging_lookup_server)
{
    // Has to come before the session is recorded, because both the choice of server and the
    // document's cmd_args depend on it.
    get_command_line_options().parse_only("--staging");
    ins_analytics_recorder recorder;
    record_one_install(recorder);
    ASSERT_TRUE(wait_until([] { return ins_analytics_uploads_in_flight() == 0; }, true));
    ASSERT_TRUE(wait_until([this] { return !staging->analytics_uploads().empty(); }, false));
    const std::vector<standin_analytics_upload> uploads = staging->analytics_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].status, 200) << uploads[0].reason;
    EXPECT_EQ(uploads[0].content_type, "application/json");
    // Both servers are up, so these two counts show that the staging server takes the place of the
    // usual one and does not receive a second copy.
    EXPECT_EQ(analytics_requests(staging), 1u);
    EXPECT_EQ(analytics_requests(lookup), 0u);
    // The options went into the document too.
    EXPECT_EQ(parse_json_text(uploads[0].body)["cmd_args"][0].asString(), "--staging");
}

TEST_F(analytics_upload, a_failed_upload_ends_on_the_worker_and_is_not_retried)
{
    standin_fault fault;
    // The fault answers at the analytics path with a 500 before the route is reached.
    ASSERT_TRUE(standin_fault_from_json(
        R"({"path": "/_lookup_12_/analytics.html", "kind": "status", "status": 500, "count": 0})", fault)
                    .ok());
    ASSERT_TRUE(lookup->add_fault(fault).ok());
    ins_analytics_recorder recorder;
    record_one_install(recorder);
    // Without the runloop running: a failed upload does not come back to the main thread.
    ASSERT_TRUE(wait_until([] { return ins_analytics_uploads_in_flight() == 0; }, false));
    // Nothing was left behind for the main thread either, so the upload really ended on the
    // worker.
    EXPECT_EQ(runloop_pending_count(), 0u);
    ASSERT_TRUE(wait_until([this] { return analytics_requests(lookup) >= 1; }, false));
    // Leaves time for a retry to show up; a second request would raise the count below to 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(analytics_requests(lookup), 1u);
    EXPECT_TRUE(lookup->analytics_uploads().empty()); // the fault answered; the route never saw it
}

// Sends one request through a signer for each kind of failure. The request must come back with an
// error in all of them, but only a service that is down or failing is reported; a refusal is an
// answer, not an outage.
TEST_F(analytics_upload, a_failing_signing_service_is_reported_once_per_batch_on_the_main_thread)
{
    auto owned = std::make_unique<ins_analytics_recorder>();
    // Ownership goes to the global recorder slot, where the signer's report will look for it. The
    // raw pointer is only for reading the session here and stays valid until TearDown clears the
    // slot.
    ins_analytics_recorder* recorder = owned.get();
    set_analytics_recorder(std::move(owned));
    recorder->start_session("Corvida Installer", "5.3.0-b1", 0);
    ins_set_auth_token("token-for-the-test");

    struct signer_case {
        const char* name;
        std::string signing_server;
        const char* fault;
        size_t want_reports;
    };
    // Nothing is expected to listen on port 1, so the first case fails while connecting. A 503 is
    // a failure of the service and gives a report; a 403 gives none.
    const signer_case cases[] = {
        { "service down", "http://127.0.0.1:1", nullptr, 1 },
        { "service fails", lookup->https_base(), R"({"path": "/v1/sim-download", "kind": "status", "status": 503})",
            1 },
        { "service refuses", lookup->https_base(), R"({"path": "/v1/sim-download", "kind": "status", "status": 403})",
            0 },
    };
    for (const signer_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fault left from the previous case could otherwise answer in place of the new one.
        lookup->clear_faults();
        if (c.fault) {
            standin_fault fault;
            ASSERT_TRUE(standin_fault_from_json(c.fault, fault).ok());
            ASSERT_TRUE(lookup->add_fault(fault).ok());
        }
        // Changes only the signing server and keeps the fixture's other settings, above all the CA
        // that the HTTPS cases need.
        UTL_http_service_settings s = UTL_http_get_service_settings();
        s.signing_server = c.signing_server;
        UTL_http_set_service_settings(s);
        // All cases share one session, so reports pile up: the count goes from 0 to 1, then to 2,
        // and stays at 2 for the refusal. Each case compares against its own starting count.
        const size_t before = recorder->session()["exceptions"].size();

        // The signer holds pointers to both queues, so they are declared first and the signer is
        // reset before they go out of scope.
        UTL_fifo<ins_req_file> requests(4), signed_requests(4);
        ins_url_signer_options options;
        options.batch_window_ms = 10;
        options.failure_penalty_seconds = 0;
        auto signer = std::make_unique<ins_url_signer>(&requests, &signed_requests, options);
        auto request = std::make_unique<ins_req_file>();
        request->url = lookup->https_base() + "/cdn/files/a.txt";
        ASSERT_TRUE(requests.push(request, 0));
        std::unique_ptr<ins_req_file> done;
        // A request that could not be signed still comes out of the second queue, carrying its
        // error, so whoever waits there is not left hanging.
        ASSERT_TRUE(signed_requests.pop(done, 20000));
        EXPECT_TRUE(done->error.failed());
        signer.reset();

        // Only the main thread touches the recorder: nothing there until the runloop runs.
        EXPECT_EQ(recorder->session()["exceptions"].size(), before);
        // Runs the posted report on this thread, which stands for the main thread.
        runloop_run_tasks(15, 100000);
        const Json::Value& exceptions = recorder->session()["exceptions"];
        ASSERT_EQ(exceptions.size(), before + c.want_reports);
        if (c.want_reports == 0)
            continue;
        // The entry at the old count is the first one this case added.
        const Json::Value& e = exceptions[static_cast<Json::ArrayIndex>(before)];
        EXPECT_EQ(e["key"].asString(), "AUTH_SERVER_FAIL");
        // The function and file names are compared as texts, so renaming either in the signer
        // means changing them here.
        EXPECT_EQ(e["func"].asString(), "ins_url_signer::fifo_processor_worker");
        EXPECT_NE(e["file"].asString().find("ins_url_signer.cpp"), std::string::npos);
        EXPECT_FALSE(e["metadata"].asString().empty());
        EXPECT_FALSE(e["is_fatal"].asBool());
    }
    // The token outlives the fixture, so it is emptied for the tests that follow.
    ins_set_auth_token("");
}

namespace {

// The headless install program run as its own process: a new install of a small build from the stand-in.
class headless_analytics : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two files, which is the file_count the uploaded event must show later.
        write_tree(tree.path(), { { "Corvida 12.bin", random_bytes(20000, 1) }, { "Read Me.txt", "read me" } });
        standin_build_options options;
        options.root = root.path();
        options.builds = { { 100, tree.path() } };
        standin_build_result result;
        ASSERT_TRUE(standin_make_builds(options, &result).ok());
        ASSERT_TRUE(standin_write_server_lists(options, result, 1).ok());
        ASSERT_TRUE(standin.ok());
        const std::string text = read_whole_file(root / "server_list_12_100.txt");
        standin->set_server_list_text(standin_expand_placeholders(text, standin->http_host(), ""));
    }

    // Runs the program through the shell and returns its exit code, or -1 when it did not exit
    // normally, as after a signal. The paths are in single quotes because the install folder has a
    // space in its name, so no path may contain a single quote itself.
    int run_program(const std::string& extra)
    {
        const std::string command = std::string("'") + HEADLESS_INSTALL_PROGRAM + "' --lookup_server=http://"
            + standin->http_host() + " '--install_folder=" + (folder / "Corvida 12") + "' --log_folder='" + logs.path()
            + "' --no_known_installs " + extra + " > '" + (logs / "output.txt") + "' 2>&1";
        const int status = std::system(command.c_str());
        // Both output streams go to this file, so a failed assertion can show what the program
        // printed.
        output = read_whole_file(logs / "output.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    temp_folder tree, root, folder, logs;
    running_standin standin { root.path() };
    std::string output;
};

} // namespace

// Three runs of the real program: without permission, with permission but nothing to install, and
// with permission and a full install. Only the last may upload.
TEST_F(headless_analytics, the_install_uploads_its_session_only_when_allowed)
{
    ASSERT_EQ(run_program(""), 0) << output;
    EXPECT_TRUE(standin->analytics_uploads().empty());

    // Installed already: the second run is an update with nothing to fetch, so it records no event.
    ASSERT_EQ(run_program("--allow_analytics"), 0) << output;
    EXPECT_TRUE(standin->analytics_uploads().empty());

    // Without the folder the next run is a new install again and has files to count.
    std::filesystem::remove_all(folder / "Corvida 12");
    ASSERT_EQ(run_program("--allow_analytics"), 0) << output;
    // The program waits for its upload before it exits; the stand-in records it once its reply went out.
    ASSERT_TRUE(wait_until([this] { return !standin->analytics_uploads().empty(); }, false));
    const std::vector<standin_analytics_upload> uploads = standin->analytics_uploads();
    // Counted over all three runs, so this also rules out a late upload from the first two.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].status, 200) << uploads[0].reason;
    const Json::Value body = parse_json_text(uploads[0].body);
    EXPECT_EQ(body["product"].asString(), "Corvida Installer");
    EXPECT_EQ(body["product_version"].asString(), "5.3.0-b1");
    // The session lists the other options of the command line too, so the flag is searched for and
    // not expected at a fixed place.
    bool allowed_listed = false;
    for (const Json::Value& arg : body["cmd_args"])
        allowed_listed = allowed_listed || arg.asString() == "--allow_analytics";
    EXPECT_TRUE(allowed_listed);
    ASSERT_EQ(body["install_events"].size(), 1u);
    const Json::Value& event = body["install_events"][0];
    EXPECT_EQ(event["file_count"].asInt(), 2);
    EXPECT_EQ(event["install_type"].asString(), "New Install");
    // "Net" is the text of source mode 1.
    EXPECT_EQ(event["data_source"].asString(), "Net");
    EXPECT_TRUE(event["download_complete"].asBool());
    EXPECT_EQ(event["product_type"].asString(), "");
}
