#include "app/Installer-f/engine/ins_dvd_reader.h"
#include "app/Installer-f/engine/ins_stage_util.h"
#include "app/Installer-f/engine/ins_url_reader.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/http/http_settings.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/tests/loopback_server.h"
#include "tools/tests/standin_test_support.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>

namespace {

const std::string small_content(3000, 'x');
const std::string big_content(200000, 'y');

// The reader hands its failure on first and then sits out the time-out: wait for the second.
bool wait_for_penalty(const ins_url_reader& reader)
{
    return wait_for([&] { return reader.in_penalty(); });
}

class reader_test : public ::testing::Test {
protected:
    reader_test()
        : manifest({ { "build/a b.bin", small_content }, { "build/data.bin", big_content } }, install.path())
    {
        write_tree(root.path(), { { "build/a b.bin", small_content }, { "build/data.bin", big_content } });
    }

    std::string mirror() { return standin->http_base() + "/mirrors/m1/"; }

    static std::unique_ptr<ins_req_file> request(const std::string& url, std::vector<int32_t> files)
    {
        auto r = std::make_unique<ins_req_file>();
        r->url = url;
        r->files = std::move(files);
        r->retry.retry_count = 4;
        r->retry.first_url = url;
        return r;
    }

    // One request through a fresh reader of the mirror.
    std::unique_ptr<ins_encoded_file> fetch(
        const std::string& url, std::vector<int32_t> files, ins_url_reader_options options = {})
    {
        UTL_fifo<ins_req_file> in(4);
        UTL_fifo<ins_encoded_file> out(4);
        ins_url_reader reader(&in, &out, mirror(), get_installer_directory(), options);
        EXPECT_TRUE(in.push(request(url, std::move(files)), 0));
        return pop_or_null(out);
    }

    test_folder install;
    temp_folder root;
    log_scope log;
    manifest_scope manifest;
    running_standin standin { root.path() };
};

} // namespace

TEST_F(reader_test, fetches_from_a_mirror_with_blanks_escaped_and_full_urls_as_given)
{
    ASSERT_TRUE(standin.ok());
    UTL_fifo<ins_req_file> in(4);
    UTL_fifo<ins_encoded_file> out(4);
    ins_url_reader reader(&in, &out, mirror(), get_installer_directory());
    EXPECT_EQ(reader.current_rate(), 0.0f);

    ASSERT_TRUE(in.push(request("build/a b.bin", { 0 }), 0));
    auto e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->error.failed()) << e->error.error.code;
    EXPECT_EQ(to_text(e->data), small_content);
    EXPECT_EQ(e->url, mirror() + "build/a%20b.bin");
    EXPECT_EQ(e->files, std::vector<int32_t> { 0 });
    EXPECT_EQ(e->retry.retry_count, 4);
    EXPECT_EQ(e->retry.first_url, "build/a b.bin");

    // A full URL (even in capitals) is fetched as it is, without the mirror's base.
    const std::string full = "HTTP://" + standin->http_host() + "/mirrors/m2/build/a%20b.bin";
    ASSERT_TRUE(in.push(request(full, { 0 }), 0));
    e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(to_text(e->data), small_content);

    const auto requests = standin->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/mirrors/m1/build/a b.bin");
    EXPECT_EQ(requests[1].path, "/mirrors/m2/build/a b.bin");
    EXPECT_EQ(requests[0].header("User-Agent").rfind("Corvida Installer 5.3.0-b1-", 0), 0u);
    EXPECT_GT(reader.current_rate(), 0.0f);
    EXPECT_NEAR(reader.total_kilobytes(), 6.0f, 0.01f);
}

TEST_F(reader_test, failures_carry_their_error_and_only_transient_ones_time_the_server_out)
{
    ASSERT_TRUE(standin.ok());
    struct failure_case {
        const char* name;
        const char* url;
        std::vector<int32_t> files;
        std::optional<standin_fault> fault;
        int32_t want_code;
        bool transient;
    };
    auto fault = [](standin_fault_kind kind) {
        standin_fault f;
        f.path = "/mirrors/*";
        f.kind = kind;
        return f;
    };
    standin_fault cut = fault(standin_fault_kind::cut);
    cut.at = 1000;
    standin_fault longer = fault(standin_fault_kind::wrong_length);
    longer.delta = 500;
    standin_fault unavailable = fault(standin_fault_kind::status);
    unavailable.status = 503;
    standin_fault stall = fault(standin_fault_kind::stall);
    stall.at = 100;
    stall.seconds = 60;
    standin_fault drip = fault(standin_fault_kind::drip);
    drip.seconds = 0.05; // far below the minimum rate, yet never silent for as long as the stall limit
    const failure_case cases[] = {
        { "missing file", "build/none.bin", { 0 }, {}, 0x20000194, false },
        { "server error", "build/a b.bin", { 0 }, unavailable, 0x200001F7, false },
        { "connection closed mid-body", "build/data.bin", { 1 }, cut, 0x10000012, true },
        { "reply shorter than announced", "build/data.bin", { 1 }, longer, 0x10000012, true },
        { "stalled transfer", "build/data.bin", { 1 }, stall, 0x1000001C, true },
        { "dripping server", "build/data.bin", { 1 }, drip, 0x1000001C, true },
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_faults();
        if (c.fault) {
            ASSERT_TRUE(standin->add_fault(*c.fault).ok());
        }
        // Only the transfer that is meant to stall waits for a short stall limit: elsewhere a short one would
        // read a busy machine's slow reply as a stall.
        ins_url_reader_options options;
        if (c.fault && c.fault->kind == standin_fault_kind::stall)
            options.stall_usec = 1000000;
        if (c.fault && c.fault->kind == standin_fault_kind::drip) {
            options.min_bytes_per_second = 1000;
            options.min_rate_window_seconds = 1;
        }
        UTL_fifo<ins_req_file> in(4);
        UTL_fifo<ins_encoded_file> out(4);
        ins_url_reader reader(&in, &out, mirror(), get_installer_directory(), options);
        ASSERT_TRUE(in.push(request(c.url, c.files), 0));
        auto e = pop_or_null(out);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->error.error.code, c.want_code);
        EXPECT_TRUE(e->data.empty());
        EXPECT_EQ(e->error.stage, 1u);
        EXPECT_EQ(e->files, c.files);
        EXPECT_EQ(e->error.item.rfind(mirror() + "build/", 0), 0u);
        EXPECT_EQ(e->error.error.is_transient_network_error(), c.transient);
        if (c.transient) {
            EXPECT_TRUE(wait_for_penalty(reader)); // the stop in the destructor lets it go at once
        }
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("Server " + mirror() + " hit error"), std::string::npos);
    EXPECT_NE(text.find("will time out for 10.000000 seconds.  Error count is now 1."), std::string::npos);
}

TEST_F(reader_test, names_with_reserved_characters_are_fetched_from_their_own_address)
{
    // Each a name of its own on the server; escaped as blanks only, '#' and '?' would end the path early and
    // '%' would start an escape.
    const std::string names[] = { "build/issue #4.bin", "build/why?.bin", "build/100%25.bin", "build/50% off.bin",
        "build/caf\xc3\xa9 #1?x=%.bin", "build/dir #2/a+b&c=d.bin" };
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < std::size(names); ++i)
        files[names[i]] = "contents " + std::to_string(i);
    write_tree(root.path(), files);
    ASSERT_TRUE(standin.ok());

    UTL_fifo<ins_req_file> in(8);
    UTL_fifo<ins_encoded_file> out(8);
    ins_url_reader reader(&in, &out, mirror(), get_installer_directory());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(in.push(request(name, { 0 }), 0));
        auto e = pop_or_null(out);
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(e->error.failed()) << e->error.error.code;
        EXPECT_EQ(to_text(e->data), files[name]);
    }
    std::vector<std::string> paths;
    for (const standin_request_record& r : standin->requests())
        paths.push_back(r.path);
    std::vector<std::string> want;
    for (const std::string& name : names)
        want.push_back("/mirrors/m1/" + name);
    EXPECT_EQ(paths, want);
}

TEST_F(reader_test, a_reader_of_several_mirrors_takes_them_in_turn_and_passes_over_one_that_is_timed_out)
{
    ASSERT_TRUE(standin.ok());
    std::vector<std::string> bases;
    for (const char* name : { "m1", "m2", "m3" })
        bases.push_back(standin->http_base() + "/mirrors/" + name + "/");
    UTL_fifo<ins_req_file> in(8);
    UTL_fifo<ins_encoded_file> out(8);
    ins_url_reader reader(&in, &out, bases, get_installer_directory());
    EXPECT_EQ(reader.server_count(), 3u);
    EXPECT_EQ(reader.base_url(), bases[0]);

    auto fetch_next = [&](const char* url) {
        EXPECT_TRUE(in.push(request(url, { 0 }), 0));
        auto e = pop_or_null(out);
        EXPECT_NE(e, nullptr);
        return e ? e->error.error : err_app(err_app_net_fetch);
    };
    auto mirrors_asked = [&] {
        std::vector<std::string> asked;
        for (const standin_request_record& r : standin->requests())
            asked.push_back(r.path.substr(9, 2));
        standin->clear_requests();
        return asked;
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(fetch_next("build/a b.bin").ok());
    EXPECT_EQ(mirrors_asked(), (std::vector<std::string> { "m1", "m2", "m3", "m1" }));

    // m3 breaks its transfers: it sits out its time-out while the others take the work, and the reader itself
    // never waits, since a server of its own is free.
    standin_fault cut;
    cut.path = "/mirrors/m3/*";
    cut.kind = standin_fault_kind::cut;
    cut.at = 10;
    cut.count = 0;
    ASSERT_TRUE(standin->add_fault(cut).ok());
    EXPECT_TRUE(fetch_next("build/a b.bin").ok()); // m2
    EXPECT_TRUE(fetch_next("build/a b.bin").is_transient_network_error()); // m3
    EXPECT_FALSE(reader.in_penalty());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(fetch_next("build/a b.bin").ok());
    EXPECT_EQ(mirrors_asked(), (std::vector<std::string> { "m2", "m3", "m1", "m2", "m1" }));

    // With every server timed out the reader sits out until the first of them is free again.
    cut.path = "/mirrors/*";
    ASSERT_TRUE(standin->add_fault(cut).ok());
    EXPECT_TRUE(fetch_next("build/data.bin").is_transient_network_error());
    EXPECT_TRUE(fetch_next("build/data.bin").is_transient_network_error());
    EXPECT_TRUE(wait_for_penalty(reader)); // the stop in the destructor lets it go at once
}

TEST_F(reader_test, a_reply_larger_than_its_record_is_cut_off_only_past_twice_its_size_and_a_mebibyte)
{
    // Record 0 is 3000 bytes: 2 x 3000 + 1 MiB may come, one byte more may not, whether the server announces
    // the length (refused before the body) or sends it in chunks (cut off as it arrives).
    const size_t limit = 2 * 3000 + 1024 * 1024;
    struct size_case {
        const char* name;
        size_t bytes; // 0: without end, until the client hangs up
        bool announced;
        bool accepted;
    };
    const size_case cases[] = {
        { "a good archive far larger than its record", 400000, true, true },
        { "exactly the limit, announced", limit, true, true },
        { "one byte over, announced", limit + 1, true, false },
        { "exactly the limit, in chunks", limit, false, true },
        { "one byte over, in chunks", limit + 1, false, false },
        { "without end", 0, false, false },
    };
    std::mutex lock;
    size_case serving = cases[0];
    loopback_server server;
    server.server().Get("/archive.zip", [&](const httplib::Request&, httplib::Response& res) {
        size_case c;
        {
            std::lock_guard<std::mutex> guard(lock);
            c = serving;
        }
        if (c.announced) {
            res.set_content(std::string(c.bytes, 'z'), "application/zip");
            return;
        }
        res.set_chunked_content_provider("application/zip", [c](size_t offset, httplib::DataSink& sink) {
            const size_t left = c.bytes == 0 ? size_t(16384) : c.bytes - offset;
            if (left == 0) {
                sink.done();
                return true;
            }
            const std::string block(std::min<size_t>(left, 16384), 'z');
            return sink.write(block.data(), block.size()); // false once the client has hung up
        });
    });
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(lock);
            serving = c;
        }
        auto e = fetch(server.base() + "/archive.zip", { 0 });
        ASSERT_NE(e, nullptr);
        if (c.accepted) {
            EXPECT_TRUE(e->error.error.ok()) << e->error.error.code;
            EXPECT_EQ(e->data.size(), c.bytes);
        } else {
            // Damaged, as the driver sees it: fetched again within the bad-download budget.
            EXPECT_EQ(e->error.error.code, 0x70004E30);
            EXPECT_TRUE(e->data.empty());
        }
    }
}

TEST_F(reader_test, a_stop_cancels_the_running_transfer_and_everything_after_it)
{
    ASSERT_TRUE(standin.ok());
    standin_fault slow;
    slow.path = "/mirrors/*";
    slow.kind = standin_fault_kind::slow;
    slow.rate = 10000; // 20 seconds for the file
    ASSERT_TRUE(standin->add_fault(slow).ok());

    UTL_fifo<ins_req_file> in(4);
    UTL_fifo<ins_encoded_file> out(4);
    ins_url_reader reader(&in, &out, mirror(), get_installer_directory());
    ASSERT_TRUE(in.push(request("build/data.bin", { 1 }), 0));
    // The stand-in records a request before its body goes out: then the transfer is under way.
    ASSERT_TRUE(wait_for([&] { return standin->requests().size() == 1; }));
    reader.request_stop();
    ASSERT_TRUE(in.push(request("build/a b.bin", { 0 }), 0));

    for (int i = 0; i < 2; ++i) {
        auto e = pop_or_null(out);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->error.error.code, err_cancelled_code);
        EXPECT_TRUE(e->data.empty());
    }
    EXPECT_EQ(standin->requests().size(), 1u); // nothing was fetched after the stop
}

TEST_F(reader_test, a_stop_releases_a_reader_that_sits_out_a_time_out)
{
    ASSERT_TRUE(standin.ok());
    standin_fault cut;
    cut.path = "/mirrors/*";
    cut.kind = standin_fault_kind::cut;
    cut.at = 10;
    ASSERT_TRUE(standin->add_fault(cut).ok());

    UTL_fifo<ins_req_file> in(4);
    UTL_fifo<ins_encoded_file> out(4);
    ins_url_reader reader(&in, &out, mirror(), get_installer_directory());
    ASSERT_TRUE(in.push(request("build/data.bin", { 1 }), 0));
    auto e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error.error.code, 0x10000012);
    ASSERT_TRUE(wait_for_penalty(reader));

    reader.request_stop();
    EXPECT_FALSE(reader.in_penalty());
    ASSERT_TRUE(in.push(request("build/a b.bin", { 0 }), 0));
    e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error.error.code, err_cancelled_code);
}

TEST_F(reader_test, content_network_urls_are_verified_and_never_logged_with_their_signature)
{
    ASSERT_TRUE(standin.ok());
    UTL_http_service_settings settings = UTL_http_default_service_settings();
    settings.ca_bundle = shared_test_ca().ca_cert;
    UTL_http_set_service_settings(settings);

    UTL_fifo<ins_req_file> in(4);
    UTL_fifo<ins_encoded_file> out(4);
    ins_url_reader reader(&in, &out, "", get_installer_directory());
    const std::string plain = standin->https_base() + "/cdn/build/a%20b.bin";
    ASSERT_TRUE(in.push(request(standin->sign_url(plain, 3600), { 0 }), 0));
    auto e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->error.failed()) << e->error.error.code;
    EXPECT_EQ(to_text(e->data), small_content);
    EXPECT_EQ(e->url, plain + "?{redacted}");

    ASSERT_TRUE(in.push(request(standin->sign_url(plain, -60), { 0 }), 0)); // expired
    e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error.error.code, 0x20000193);
    EXPECT_EQ(e->error.item, plain + "?{redacted}");

    standin_fault cut;
    cut.path = "/cdn/*";
    cut.kind = standin_fault_kind::cut;
    ASSERT_TRUE(standin->add_fault(cut).ok());
    ASSERT_TRUE(in.push(request(standin->sign_url(plain, 3600), { 0 }), 0));
    e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->error.error.is_transient_network_error());
    const std::string text = log.text();
    EXPECT_NE(text.find("Server " + standin->https_base() + " hit error"), std::string::npos) << text;
    EXPECT_EQ(text.find("Signature"), std::string::npos);
    EXPECT_EQ(text.find("Expires"), std::string::npos);

    UTL_http_set_service_settings(UTL_http_default_service_settings());
}

TEST_F(reader_test, a_stand_in_with_a_request_delay_holds_back_every_answer_on_a_kept_alive_connection)
{
    // A distant server, as the benchmarks play one: every answer waits, also on the reader's open connection.
    EXPECT_EQ(standin_config().request_delay_ms, 0) << "answers at once unless asked";
    running_standin distant(root.path(), [](standin_config& c) { c.request_delay_ms = 150; });
    ASSERT_TRUE(distant.ok());
    UTL_fifo<ins_req_file> in(4);
    UTL_fifo<ins_encoded_file> out(4);
    ins_url_reader reader(&in, &out, distant->http_base() + "/mirrors/m1/", get_installer_directory());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(in.push(request("build/data.bin", { 1 }), 0));
        auto e = pop_or_null(out);
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(e->error.failed()) << e->error.error.code;
        EXPECT_EQ(to_text(e->data), big_content);
    }
    // The delay is a wait the stand-in makes: three answers cannot come sooner than three delays.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(distant->requests().size(), 3u);
}

TEST_F(reader_test, several_transfers_at_once_deliver_every_request_and_count_each_byte_once)
{
    running_standin distant(root.path(), [](standin_config& c) { c.request_delay_ms = 30; });
    ASSERT_TRUE(distant.ok());
    constexpr int requests = 12;
    UTL_fifo<ins_req_file> in(requests);
    UTL_fifo<ins_encoded_file> out(requests);
    ins_url_reader_options options;
    options.transfers = 4;
    ins_url_reader reader(&in, &out, distant->http_base() + "/mirrors/m1/", get_installer_directory(), options);
    for (int i = 0; i < requests; ++i)
        ASSERT_TRUE(in.push(request(i % 2 ? "build/data.bin" : "build/a b.bin", { i % 2 }), 0));
    for (int i = 0; i < requests; ++i) {
        auto e = pop_or_null(out);
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(e->error.failed()) << e->error.error.code;
        EXPECT_EQ(to_text(e->data), e->files == std::vector<int32_t> { 1 } ? big_content : small_content);
    }
    EXPECT_NEAR(reader.total_kilobytes(), requests / 2 * (big_content.size() + small_content.size()) / 1000.0f, 0.5f);
    EXPECT_GT(reader.current_rate(), 0.0f);
}

TEST_F(reader_test, a_download_lands_in_a_pooled_buffer_also_when_its_length_comes_before_its_body)
{
    ASSERT_TRUE(standin.ok());
    // The headers come alone and the body a moment later: libcurl reports the announced length to the progress
    // callback in between, and the buffer must still be the pool's, memory already touched.
    standin_fault late_body;
    late_body.path = "/mirrors/*";
    late_body.kind = standin_fault_kind::stall;
    late_body.at = 0;
    late_body.seconds = 0.1;
    ASSERT_TRUE(standin->add_fault(late_body).ok());
    ins_buffer_pool& pool = ins_download_buffers();
    while (pool.take().capacity() > 0) { } // what earlier tests left idle
    std::vector<uint8_t> pooled;
    pooled.reserve(1 << 20);
    const uint8_t* const place = pooled.data();
    pool.give(std::move(pooled));

    auto e = fetch("build/data.bin", { 1 });
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->error.failed()) << e->error.error.code;
    EXPECT_EQ(to_text(e->data), big_content);
    EXPECT_EQ(e->data.data(), place) << "the download went into fresh memory instead of the pool's buffer";
    pool.give(std::move(e->data));
}

TEST(transfer_totals, rates_with_several_transfers_are_the_readers_own_not_those_of_clustered_ends)
{
    // Four transfers of 100 kB each, answered after a 60 ms round trip and ending a microsecond apart, three
    // times over: the reader takes in 400 kB every 60 ms of busy time, 6,667 kB/s.
    const auto run = [](ins_transfer_totals& totals) {
        uint64_t now = 1000000;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 4; ++i)
                totals.begin(now);
            now += 60000;
            for (int i = 0; i < 4; ++i)
                totals.received(100000);
            for (int i = 0; i < 4; ++i)
                totals.end(now + static_cast<uint64_t>(i), 100000, 100000);
            now += 4;
        }
    };
    ins_transfer_totals several(true);
    run(several);
    EXPECT_NEAR(several.total_kilobytes(), 1200.0f, 0.01f);
    EXPECT_NEAR(several.total_seconds(), 0.180009f, 1e-6f);
    EXPECT_EQ(several.sampler().statistics().n, 3.0f) << "one sample per round: the clustered ends add none";
    EXPECT_NEAR(several.sampler().statistics().mean, 400.0f / 0.06f, 5.0f);
    EXPECT_NEAR(several.sampler().recent_rate(), 400.0f / 0.06f, 5.0f);

    // One transfer at a time keeps a sample at each end: each rate is that transfer's.
    ins_transfer_totals one(false);
    uint64_t now = 1000000;
    for (const uint64_t usec : { 100000u, 50000u }) {
        one.begin(now);
        one.received(100000);
        now += usec;
        one.end(now, 100000, 100000);
    }
    EXPECT_EQ(one.sampler().statistics().n, 2.0f);
    EXPECT_NEAR(one.sampler().statistics().mean, (1000.0f + 2000.0f) / 2, 0.5f);

    // A failed transfer's bytes leave the totals at its end: only what was kept counts.
    ins_transfer_totals failing(true);
    failing.begin(0);
    failing.received(5000);
    EXPECT_EQ(failing.total_kilobytes(), 0.0f) << "totals move at transfer ends";
    failing.end(10000, 0, 5000);
    EXPECT_EQ(failing.total_kilobytes(), 0.0f);
}

TEST(buffer_pool, hands_out_the_smallest_buffer_that_fits_and_keeps_the_largest_within_its_limit)
{
    constexpr size_t kib = 1024;
    ins_buffer_pool pool(1000 * kib);
    const auto give = [&](size_t capacity) {
        std::vector<uint8_t> b;
        b.reserve(capacity);
        b.push_back(1);
        pool.give(std::move(b));
    };
    EXPECT_EQ(pool.take().capacity(), 0u) << "an empty pool has nothing to give";
    const std::vector<uint8_t> fresh = pool.take(100 * kib);
    EXPECT_GE(fresh.capacity(), 100 * kib);
    EXPECT_EQ(fresh.capacity() % (256 * kib), 0u) << "new buffers are rounded up to share sizes";

    give(300 * kib);
    give(500 * kib);
    give(200 * kib);
    EXPECT_EQ(pool.idle_bytes(), 1000 * kib);
    give(2000 * kib); // larger than the whole limit: freed
    EXPECT_EQ(pool.idle_bytes(), 1000 * kib);
    give(100 * kib); // the smallest of all: freed
    EXPECT_EQ(pool.idle_bytes(), 1000 * kib);
    give(400 * kib); // makes room by freeing the 200 and 300 KiB buffers
    EXPECT_EQ(pool.idle_bytes(), 900 * kib);

    struct step {
        size_t at_least;
        size_t expected_capacity; // 0: a new buffer
    };
    const step steps[] = { { 450 * kib, 500 * kib }, { 1, 400 * kib }, { 450 * kib, 0 } };
    for (const step& s : steps) {
        SCOPED_TRACE(s.at_least);
        const std::vector<uint8_t> b = pool.take(s.at_least);
        EXPECT_TRUE(b.empty());
        if (s.expected_capacity != 0)
            EXPECT_EQ(b.capacity(), s.expected_capacity);
        else
            EXPECT_GE(b.capacity(), s.at_least);
    }
    EXPECT_EQ(pool.idle_bytes(), 0u);
}

TEST(buffer_pool, sizes_new_buffers_by_the_largest_request_so_that_any_buffer_serves_any_later_download)
{
    constexpr size_t kib = 1024;
    ins_buffer_pool pool(16384 * kib); // buffers of up to 2 MiB are sized by the largest request
    const auto idle = [&](std::vector<uint8_t>&& b) { pool.give(std::move(b)); };

    // Small downloads first, then larger ones: the old buffers cannot hold the new size and go when a request
    // finds none larger; the new ones are all of the largest size, and every later download, small or large,
    // lands in one of them.
    std::vector<uint8_t> small = pool.take(100 * kib);
    EXPECT_EQ(small.capacity(), 256 * kib);
    std::vector<uint8_t> small_too = pool.take(100 * kib);
    idle(std::move(small));
    std::vector<uint8_t> large = pool.take(1000 * kib);
    EXPECT_EQ(large.capacity(), 1024 * kib);
    EXPECT_EQ(pool.idle_bytes(), 0u) << "an idle buffer too small for the request is freed, not kept beside it";
    idle(std::move(small_too));
    EXPECT_EQ(pool.idle_bytes(), 256 * kib);

    std::vector<uint8_t> next = pool.take(300 * kib);
    EXPECT_EQ(next.capacity(), 1024 * kib) << "a new buffer has the largest request's size whatever it is for";
    EXPECT_EQ(pool.idle_bytes(), 0u);
    const uint8_t* const places[] = { large.data(), next.data() };
    idle(std::move(large));
    idle(std::move(next));
    EXPECT_EQ(pool.idle_bytes(), 2048 * kib);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<uint8_t>> out;
        for (const size_t at_least : { 5 * kib, 1000 * kib }) {
            out.push_back(pool.take(at_least));
            EXPECT_TRUE(out.back().data() == places[0] || out.back().data() == places[1]) << at_least;
            EXPECT_TRUE(out.back().empty());
        }
        for (std::vector<uint8_t>& b : out)
            idle(std::move(b));
        EXPECT_EQ(pool.idle_bytes(), 2048 * kib);
    }

    // A request past the size the pool keeps several of gets a buffer of its own size and leaves the others be.
    std::vector<uint8_t> huge = pool.take(4096 * kib);
    EXPECT_GE(huge.capacity(), 4096 * kib);
    EXPECT_LT(huge.capacity(), 6144 * kib) << "its own size, rounded up to whole huge pages";
    EXPECT_EQ(pool.idle_bytes(), 2048 * kib);
    EXPECT_EQ(pool.take(20 * kib).capacity(), 1024 * kib);
    huge = {};

    // The end of an install frees what is idle and forgets the sizes.
    EXPECT_EQ(pool.idle_bytes(), 1024 * kib);
    pool.release_idle();
    EXPECT_EQ(pool.idle_bytes(), 0u);
    EXPECT_EQ(pool.take(100 * kib).capacity(), 256 * kib);
}

namespace {

// The huge pages backing the mapping that holds address, in KiB, as the system reports them.
size_t huge_kib_at(const void* address)
{
    std::ifstream maps("/proc/self/smaps");
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        unsigned long begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
            inside = begin <= at && at < end;
            continue;
        }
        size_t kib = 0;
        if (inside && std::sscanf(line.c_str(), "AnonHugePages: %zu kB", &kib) == 1)
            return kib;
    }
    return 0;
}

} // namespace

TEST(buffer_pool, a_large_buffer_lands_on_huge_pages_where_the_system_gives_them_and_keeps_every_byte)
{
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(setting, modes);
    if (modes.empty() || modes.find("[never]") != std::string::npos)
        GTEST_SKIP() << "this system gives no huge pages";

    // A download of 3.5 MiB into a fresh buffer: at least one whole huge page of it, whatever the allocator.
    ins_buffer_pool pool(64u << 20);
    std::vector<uint8_t> buffer = pool.take(3584000);
    ASSERT_GE(buffer.capacity(), 3584000u);
    std::string body(3584000, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 131) >> 7);
    buffer.insert(buffer.end(), body.begin(), body.end());
    EXPECT_GE(huge_kib_at(buffer.data() + buffer.size() / 2), 2048u);
    EXPECT_EQ(to_text(buffer), body);
    const uint8_t* const place = buffer.data();
    pool.give(std::move(buffer));
    std::vector<uint8_t> again = pool.take(3584000);
    EXPECT_EQ(again.data(), place) << "given back, the buffer serves the next download";
    pool.give(std::move(again));
}

TEST(server_timeout, grows_with_repeated_errors_and_starts_again_after_a_quiet_spell)
{
    ins_server_timeout timeout;
    const err_code_t e = err_from_curl(28);
    struct step {
        double now;
        float want;
    };
    // Ends: 10, 90, 200 (quiet spell of 301 s after it), ...
    const step steps[] = { { 0, 10 }, { 20, 70 }, { 391, 10 }, { 400, 70 }, { 410, 130 }, { 420, 190 }, { 430, 250 },
        { 440, 310 }, { 450, 310 } };
    for (const step& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(timeout.on_transient_error(s.now, "http://m/", e), s.want);
        EXPECT_DOUBLE_EQ(timeout.timeout_end(), s.now + s.want);
    }
}

TEST(rate_sampler, rates_come_from_consecutive_samples_of_the_last_twenty)
{
    ins_rate_sampler sampler;
    EXPECT_EQ(sampler.recent_rate(), -1.0f);
    sampler.add_sample(0, 0);
    sampler.add_sample(0, 50); // same time: no rate, dropped
    EXPECT_EQ(sampler.sample_count(), 1);
    EXPECT_EQ(sampler.recent_rate(), -1.0f);
    sampler.add_sample(2, 100); // 50 kB/s
    EXPECT_FLOAT_EQ(sampler.recent_rate(), 50.0f);
    sampler.add_sample(3, 200); // 100 kB/s
    EXPECT_FLOAT_EQ(sampler.recent_rate(), 75.0f);
    EXPECT_FLOAT_EQ(sampler.statistics().n, 2.0f);
    EXPECT_FLOAT_EQ(sampler.statistics().mean, 75.0f);
    EXPECT_FLOAT_EQ(sampler.statistics().m2, 1250.0f);

    // Twenty-five more at 10 kB/s: only the last nineteen rates count.
    float t = 3, kb = 200;
    for (int i = 0; i < 25; ++i)
        sampler.add_sample(t += 1, kb += 10);
    EXPECT_FLOAT_EQ(sampler.recent_rate(), 10.0f);
    EXPECT_EQ(sampler.sample_count(), 28);
}

TEST(download_sizes, a_zipped_folder_counts_its_whole_archive)
{
    test_folder folder;
    manifest_scope manifest({ { "a/x.txt", std::string(2048, 'x'), ins_packing_zip_folder },
                                { "a/y.txt", std::string(2048, 'y'), ins_packing_zip_folder },
                                { "b/z.txt", std::string(1024, 'z'), ins_packing_zip_file },
                                { "a/w.txt", std::string(4096, 'w'), ins_packing_zip_folder } },
        folder.path());
    ins_download_sizes sizes(get_installer_directory());
    EXPECT_DOUBLE_EQ(sizes.expected_kb({ 2 }), 1.0);
    // One file of the folder asked for, the archive of all three comes.
    EXPECT_DOUBLE_EQ(sizes.expected_kb({ 0 }), 8.0);
    EXPECT_DOUBLE_EQ(sizes.expected_kb({ 0, 1, 3 }), 8.0);
    EXPECT_EQ(ins_download_size_limit(8.0), 2u * 8192u + 1048576u);
}

TEST(dvd_reader, reads_files_whole_and_reports_what_it_cannot_read)
{
    test_folder disc;
    log_scope log;
    disc.write("BUILD/a.zip", "archive bytes");
    UTL_fifo<ins_req_file> in(4);
    UTL_fifo<ins_encoded_file> out(4);
    ins_dvd_reader reader(&in, &out);

    auto q = std::make_unique<ins_req_file>();
    q->url = disc / "BUILD/a.zip";
    q->files = { 5 };
    ASSERT_TRUE(in.push(q, 0));
    auto e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(e->error.failed());
    EXPECT_EQ(to_text(e->data), "archive bytes");
    EXPECT_EQ(e->url, disc / "BUILD/a.zip");
    EXPECT_EQ(e->files, std::vector<int32_t> { 5 });

    q = std::make_unique<ins_req_file>();
    q->url = disc / "BUILD/missing.zip";
    q->files = { 6 };
    ASSERT_TRUE(in.push(q, 0));
    e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->error.error.is(err_domain_errno, 2));
    EXPECT_EQ(e->error.stage, 0u);
    EXPECT_EQ(e->error.item, disc / "BUILD/missing.zip");
    EXPECT_EQ(e->files, std::vector<int32_t> { 6 });
    const std::string text = log.text();
    EXPECT_NE(text.find("Error reading DVD (4 - 2): "), std::string::npos);
    EXPECT_NE(text.find("Reading file: " + disc / "BUILD/missing.zip"), std::string::npos);

    reader.request_stop();
    q = std::make_unique<ins_req_file>();
    q->url = disc / "BUILD/a.zip";
    q->files = { 5 };
    ASSERT_TRUE(in.push(q, 0));
    e = pop_or_null(out);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->error.error.code, err_cancelled_code);
    EXPECT_EQ(e->error.stage, 0u);
    EXPECT_TRUE(e->files.empty());
}
