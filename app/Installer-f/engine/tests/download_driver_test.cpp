// The download driver over the whole pipeline: a build made by the build fixture, served by the stand-in on
// loopback (or read from a folder standing in for the disc), installed into a real folder while the test moves
// the frame clock. Faults come from the stand-in's fault rules; what is asserted is what a user and a support
// engineer would see: the files written, the log lines, the requests the servers got, the driver's statuses.

#include "app/Installer-f/engine/ins_download_driver.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/files/zip_archive.h"
#include "core/installer/server_list.h"
#include "core/ui/ktim.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/tests/standin_test_support.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <thread>

namespace {

const std::map<std::string, std::string>& build_files()
{
    static const std::map<std::string, std::string> files = {
        { "Corvida 12.bin", random_bytes(70000, 11) },
        { "Data/a.dat", random_bytes(30000, 12) },
        { "Data/b.dat", random_bytes(5000, 13) },
        { "Data/c.dat", "" },
        { "Docs/read me.txt", "plain text, stored as it is" },
        { "Scenery/tile.scn", random_bytes(40000, 14) },
    };
    return files;
}

// The frame clock as the test moves it: always forward, whatever earlier tests in the process did with it.
void move_clock(double seconds)
{
    static double clock = 100000.0;
    clock += seconds;
    get_ktim().update_at(clock);
}
double now() { return get_ktim().real_time(); }

const int32_t all_groups = -1;

class download_driver : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_tree(tree.path(), build_files());
        standin_build_options options;
        options.root = root.path();
        options.builds = { { 100, tree.path() } };
        options.default_packing = standin_packing::zip_file;
        options.rules = { { "Data/", standin_packing::zip_folder }, { "Docs/", standin_packing::raw } };
        standin_build_result result;
        ASSERT_TRUE(standin_make_builds(options, &result).ok());
        build_folder = result.folders[0];

        unpacked.write(".keep", "");
        ASSERT_TRUE(unzip_file_to_folder(build_folder + "/directory.txt.zip", unpacked.path(), nullptr).ok());
        installer_directory& dir = get_installer_directory();
        std::string error;
        ASSERT_EQ(read_installer_directory(unpacked / "directory.txt", dir, 1, &error), 0) << error;
        dir.build_base = standin_build_folder_name(100);
        session = test_session(install.path());
        for (size_t i = 0; i < dir.groups.size(); ++i) {
            ins_file_record& r = dir.file_for_selected_build(i);
            r.install = 1;
            // The planning makes the folders before anything is downloaded.
            ASSERT_FALSE(FILE_create_dir_tree(FILE_get_dir_part(install.path() + r.path)).is_failure_except_exists());
        }
        ASSERT_TRUE(standin.ok());
        use_mirrors(2);
        ins_take_install_error(run, true);
        move_clock(1);
    }

    void TearDown() override
    {
        ins_stop_install_pipeline(run);
        ins_set_pipeline_reader_options(run, {});
        ins_take_install_error(run, true);
        get_installer_directory().clear();
        get_server_list() = {};
    }

    // One frame of the driver for the session, with the disc given in the drive (-1: a download).
    int32_t pump(int32_t disk = -1)
    {
        session.current_disk = disk;
        return ins_pump_downloads(run, request_cursor, completed_cursor);
    }

    void use_mirrors(int count)
    {
        server_list& list = get_server_list();
        list.servers.clear();
        for (int i = 1; i <= count; ++i)
            list.servers.push_back(
                { standin->http_host(), "/mirrors/m" + std::to_string(i) + "/", "Mirror " + std::to_string(i) });
    }

    int32_t group_of(const std::string& path)
    {
        const installer_directory& dir = get_installer_directory();
        for (size_t i = 0; i < dir.groups.size(); ++i)
            if (dir.file_for_selected_build(i).path == path)
                return static_cast<int32_t>(i);
        ADD_FAILURE() << path;
        return 0;
    }

    // Only these files are to install; the rest count as up to date.
    void install_only(const std::vector<std::string>& paths)
    {
        installer_directory& dir = get_installer_directory();
        for (size_t i = 0; i < dir.groups.size(); ++i)
            dir.file_for_selected_build(i).install = 0;
        for (const std::string& path : paths)
            dir.file_for_selected_build(static_cast<size_t>(group_of(path))).install = 1;
    }

    // Requests the stand-in got for a path below the mirrors (any mirror).
    int fetches_of(const std::string& remote)
    {
        int n = 0;
        for (const standin_request_record& rec : standin->requests()) {
            const size_t build = rec.path.find("/" + standin_build_folder_name(100) + "/");
            if (rec.path.rfind("/mirrors/", 0) == 0 && build != std::string::npos
                && rec.path.substr(build + standin_build_folder_name(100).size() + 2) == remote)
                ++n;
        }
        return n;
    }

    // A fault on one archive at mirror m<mirror>, or with an empty remote on every request to any mirror.
    void add_fault(standin_fault_kind kind, const std::string& remote, int count, int status = 503, int mirror = 1)
    {
        standin_fault f;
        f.kind = kind;
        f.path = "/mirrors/*";
        if (!remote.empty())
            f.path = "/mirrors/m" + std::to_string(mirror) + "/" + standin_build_folder_name(100) + "/" + remote;
        f.count = count;
        f.status = status;
        f.at = 100;
        f.seconds = 30;
        ASSERT_TRUE(standin->add_fault(f).ok());
    }

    // Pumps every few milliseconds until a status other than 0 (and, unless wanted, 4) comes. Server retries
    // that wait for their time get it at once: the clock is moved to the front request's retry time, and the
    // back-offs met on the way are noted.
    int32_t pump_until_settled(int32_t disk = -1, bool stop_on_4 = false)
    {
        for (int i = 0; i < 20000; ++i) {
            const int32_t status = pump(disk);
            if (status != ins_pump_working && (status != ins_pump_all_servers_waiting || stop_on_4))
                return status;
            ins_pipeline_state& p = run.pipeline;
            if (!p.retry_list.empty() && p.retry_list.front()->retry.backoff_seconds > 0
                && p.results_received == p.requests_sent) {
                const ins_retry_state& retry = p.retry_list.front()->retry;
                backoffs.push_back(retry.backoff_seconds);
                move_clock(retry.retry_at - now() + 0.01);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "the driver never settled";
        return -1;
    }

    // Makes build 101 of these files beside build 100 and puts it in the directory instead, every file to install.
    void use_build_101(const std::map<std::string, std::string>& files)
    {
        test_folder other_tree, other_unpacked;
        write_tree(other_tree.path(), files);
        standin_build_options options;
        options.root = root.path();
        options.builds = { { 101, other_tree.path() } };
        options.default_packing = standin_packing::zip_file;
        options.rules = { { "Data/", standin_packing::zip_folder }, { "Docs/", standin_packing::raw } };
        standin_build_result result;
        ASSERT_TRUE(standin_make_builds(options, &result).ok());
        other_unpacked.write(".keep", "");
        ASSERT_TRUE(
            unzip_file_to_folder(result.folders[0] + "/directory.txt.zip", other_unpacked.path(), nullptr).ok());
        installer_directory& dir = get_installer_directory();
        dir.clear();
        std::string error;
        ASSERT_EQ(read_installer_directory(other_unpacked / "directory.txt", dir, 1, &error), 0) << error;
        dir.build_base = standin_build_folder_name(101);
        for (size_t i = 0; i < dir.groups.size(); ++i) {
            ins_file_record& r = dir.file_for_selected_build(i);
            r.install = 1;
            ASSERT_FALSE(FILE_create_dir_tree(FILE_get_dir_part(install.path() + r.path)).is_failure_except_exists());
        }
    }

    void expect_installed(const std::vector<std::string>& paths)
    {
        for (const std::string& path : paths)
            EXPECT_EQ(install.read(path), build_files().at(path)) << path;
    }

    temp_folder root;
    test_folder tree, unpacked, install;
    std::string build_folder;
    ins_install_run run { ins_session {}, get_installer_directory() };
    ins_session& session = run.session;
    log_scope log;
    running_standin standin { root.path() };
    int32_t request_cursor = 0;
    int32_t completed_cursor = 0;
    std::vector<float> backoffs;
};

} // namespace

TEST_F(download_driver, installs_a_build_from_two_mirrors_and_keeps_its_statistics)
{
    // Data/b.dat is up to date: the Data archive is still fetched once, for a.dat and c.dat only.
    get_installer_directory().file_for_selected_build(static_cast<size_t>(group_of("Data/b.dat"))).install = 0;

    int32_t status = pump();
    EXPECT_EQ(status, ins_pump_working);
    ASSERT_TRUE(run.pipeline.exists());
    std::vector<ins_server_rate> rows;
    float done = -1, total = -1;
    ins_get_server_rates(run, rows, done, total);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].label, "Mirror 1");
    EXPECT_EQ(rows[1].label, "Mirror 2");
    double want_total = 0;
    for (size_t i = 0; i < get_installer_directory().groups.size(); ++i) {
        const ins_file_record& r = get_installer_directory().file_for_selected_build(i);
        want_total += r.install ? r.download_kb : 0;
    }
    EXPECT_NEAR(total, want_total, 0.01);

    status = pump_until_settled();
    EXPECT_EQ(status, ins_pump_done);
    EXPECT_FALSE(run.pipeline.exists());
    EXPECT_EQ(request_cursor, static_cast<int32_t>(get_installer_directory().groups.size()));
    expect_installed({ "Corvida 12.bin", "Data/a.dat", "Data/c.dat", "Docs/read me.txt", "Scenery/tile.scn" });
    EXPECT_EQ(install.read("Data/b.dat"), "<missing>");
    EXPECT_EQ(fetches_of("Data.zip"), 1);
    EXPECT_EQ(fetches_of("Corvida 12.bin.zip"), 1);
    EXPECT_EQ(fetches_of("Docs/read me.txt"), 1);

    ins_download_stats stats;
    ins_collect_download_stats(run, stats);
    EXPECT_EQ(stats.files, 5);
    EXPECT_EQ(stats.archives, 4);
    EXPECT_EQ(stats.retries, 0);
    EXPECT_NEAR(stats.downloaded_kb, want_total, 0.01);
    EXPECT_TRUE(std::isfinite(stats.mean_rate));
    EXPECT_TRUE(std::isfinite(stats.rate_deviation));
    EXPECT_GE(stats.mean_rate, 0.0f);
    // Torn down: the figures stay as they were, however much later they are read.
    move_clock(500);
    ins_download_stats later;
    ins_collect_download_stats(run, later);
    EXPECT_EQ(later.seconds, stats.seconds);
    EXPECT_EQ(later.files, stats.files);
    EXPECT_EQ(log.text().find("Error processing"), std::string::npos);
}

TEST_F(download_driver, a_missing_file_fails_at_once_and_names_what_failed)
{
    use_mirrors(1);
    install_only({ "Corvida 12.bin" });
    add_fault(standin_fault_kind::status, "Corvida 12.bin.zip", 0, 404);

    EXPECT_EQ(pump_until_settled(), ins_pump_failed);
    EXPECT_EQ(fetches_of("Corvida 12.bin.zip"), 1);
    const ins_install_error failure = ins_take_install_error(run, true);
    EXPECT_EQ(failure.error.code, 0x20000194);
    // As fetched: the blank written as %20.
    EXPECT_NE(failure.item.find("/mirrors/m1/" + standin_build_folder_name(100) + "/Corvida%2012.bin.zip"),
        std::string::npos);
    EXPECT_FALSE(failure.user_text.empty());
    EXPECT_EQ(ins_get_download_failure_level(run), 2);
    EXPECT_TRUE(ins_take_install_error(run, false).error.ok());
    const std::string text = log.text();
    EXPECT_NE(text.find("Error processing " + failure.item + ": "), std::string::npos) << text;
    EXPECT_EQ(install.read("Corvida 12.bin"), "<missing>");
    EXPECT_TRUE(ins_stop_install_pipeline(run));
    EXPECT_FALSE(run.pipeline.exists());
}

TEST_F(download_driver, server_errors_back_off_and_give_up_at_the_ceiling_of_the_files_kind)
{
    struct ceiling_case {
        const char* name;
        bool optional;
        std::vector<float> want_backoffs;
        int32_t want_level;
    };
    const ceiling_case cases[] = {
        { "optional file", true, { 5, 10, 20, 40, 80 }, 1 },
        { "core file", false, { 5, 10, 20, 40, 80, 160, 320 }, 2 },
    };
    use_mirrors(1);
    for (const ceiling_case& c : cases) {
        SCOPED_TRACE(c.name);
        ins_stop_install_pipeline(run);
        standin->clear_faults();
        standin->clear_requests();
        request_cursor = completed_cursor = 0;
        backoffs.clear();
        install_only({ "Scenery/tile.scn" });
        ins_file_record& r
            = get_installer_directory().file_for_selected_build(static_cast<size_t>(group_of("Scenery/tile.scn")));
        r.is_scenery = c.optional ? 1 : 0;
        r.optional_kind = c.optional ? 0x10 : 0;
        add_fault(standin_fault_kind::status, "Scenery/tile.scn.zip", 0, 503);

        EXPECT_EQ(pump_until_settled(), ins_pump_failed);
        EXPECT_EQ(backoffs, c.want_backoffs);
        EXPECT_EQ(fetches_of("Scenery/tile.scn.zip"), static_cast<int>(c.want_backoffs.size()) + 1);
        EXPECT_EQ(ins_get_download_failure_level(run), c.want_level);
        EXPECT_EQ(ins_get_retry_pending_count(run), 0);
        EXPECT_EQ(ins_take_install_error(run, true).error.code, 0x200001F7);
        const std::string text = log.text();
        const std::string kind = c.optional ? "optional file " : "core sim file ";
        EXPECT_NE(text.find("We will retry the " + kind + standin_build_folder_name(100)
                      + "/Scenery/tile.scn.zip after 5xx error (retry: 1)"),
            std::string::npos);
        EXPECT_NE(
            text.find("after 5xx error (retry: " + std::to_string(c.want_backoffs.size()) + ")"), std::string::npos);
        EXPECT_EQ(text.find("after 5xx error (retry: " + std::to_string(c.want_backoffs.size() + 1) + ")"),
            std::string::npos);
    }
}

TEST_F(download_driver, a_server_error_that_clears_up_is_logged_and_the_install_completes)
{
    use_mirrors(1);
    install_only({ "Corvida 12.bin", "Docs/read me.txt" });
    add_fault(standin_fault_kind::status, "Corvida 12.bin.zip", 2, 502);
    add_fault(standin_fault_kind::status, "Docs/read me.txt", 1, 501); // not a gateway error: final at once

    EXPECT_EQ(pump_until_settled(), ins_pump_failed);
    EXPECT_EQ(ins_take_install_error(run, true).error.code, 0x200001F5);
    EXPECT_EQ(ins_get_download_failure_level(run), 2);
    // The step may go on after a failure: the rest still arrives.
    EXPECT_EQ(pump_until_settled(), ins_pump_done);
    EXPECT_EQ(backoffs, (std::vector<float> { 5, 10 }));
    EXPECT_EQ(fetches_of("Corvida 12.bin.zip"), 3);
    EXPECT_EQ(fetches_of("Docs/read me.txt"), 1);
    expect_installed({ "Corvida 12.bin" });
    EXPECT_EQ(install.read("Docs/read me.txt"), "<missing>");
    EXPECT_NE(log.text().find("Download of " + standin_build_folder_name(100)
                  + "/Corvida 12.bin.zip succeeded after 2 retries of HTTP 5xx error"),
        std::string::npos)
        << log.text();
    ins_download_stats stats;
    ins_collect_download_stats(run, stats);
    EXPECT_EQ(stats.retries, 2);
    EXPECT_EQ(stats.files, 1);
}

TEST_F(download_driver, damaged_archives_are_fetched_again_within_the_budget)
{
    use_mirrors(1);
    install_only({ "Corvida 12.bin" });

    // Twice damaged, then clean: installed.
    add_fault(standin_fault_kind::corrupt, "Corvida 12.bin.zip", 2);
    EXPECT_EQ(pump_until_settled(), ins_pump_done);
    expect_installed({ "Corvida 12.bin" });
    EXPECT_EQ(fetches_of("Corvida 12.bin.zip"), 3);
    EXPECT_NE(log.text().find("2 bad DLs out of 2 total DLs."), std::string::npos);

    // Always damaged: five fetched again, the sixth halts.
    ASSERT_TRUE(FILE_delete(install / "Corvida 12.bin").ok());
    get_installer_directory().file_for_selected_build(static_cast<size_t>(group_of("Corvida 12.bin"))).install = 1;
    standin->clear_requests();
    request_cursor = completed_cursor = 0;
    add_fault(standin_fault_kind::corrupt, "Corvida 12.bin.zip", 0);
    EXPECT_EQ(pump_until_settled(), ins_pump_failed);
    EXPECT_EQ(fetches_of("Corvida 12.bin.zip"), 6);
    const std::string text = log.text();
    EXPECT_NE(text.find("We will retry the file to see if we can get a clean download."), std::string::npos);
    EXPECT_NE(text.find("Halting on our 5 bad DL of 6 tickets."), std::string::npos) << text;
    EXPECT_TRUE(ins_is_damaged_download(ins_take_install_error(run, true).error));
    EXPECT_EQ(install.read("Corvida 12.bin"), "<missing>");
}

TEST_F(download_driver, a_transfer_that_breaks_off_times_its_server_out_and_another_mirror_takes_the_file)
{
    struct break_case {
        const char* name;
        standin_fault_kind kind;
        const char* logged;
    };
    const break_case cases[] = {
        { "connection closed", standin_fault_kind::cut, "will time out for 10.000000 seconds" },
        { "stalled transfer", standin_fault_kind::stall, "will time out for 10.000000 seconds" },
    };
    for (const break_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_faults();
        standin->clear_requests();
        request_cursor = completed_cursor = 0;
        install_only({ "Corvida 12.bin" });
        add_fault(c.kind, "", 1); // whichever mirror serves the first request
        // A short stall limit only where a stall is meant: elsewhere it would read a busy machine's slow reply
        // as one. The pipeline is built by the first pump, with these options.
        ins_url_reader_options options;
        if (c.kind == standin_fault_kind::stall)
            options.stall_usec = 1000000;
        ins_set_pipeline_reader_options(run, options);

        EXPECT_EQ(pump_until_settled(), ins_pump_done);
        expect_installed({ "Corvida 12.bin" });
        // Two fetches from different mirrors: the one that failed sat out its time-out. (The stand-in logs a
        // request when its reply ends, which for the stalled one is long after the test.)
        std::set<std::string> mirrors;
        for (const standin_request_record& rec : standin->requests())
            mirrors.insert(rec.path.substr(0, rec.path.find('/', 10)));
        if (c.kind == standin_fault_kind::cut) {
            EXPECT_EQ(fetches_of("Corvida 12.bin.zip"), 2);
            EXPECT_EQ(mirrors.size(), 2u);
        }
        const std::string text = log.text();
        size_t timeouts = 0;
        for (size_t at = text.find(c.logged); at != std::string::npos; at = text.find(c.logged, at + 1))
            ++timeouts;
        EXPECT_EQ(timeouts, static_cast<size_t>(&c - cases) + 1);
        ins_download_stats stats;
        ins_collect_download_stats(run, stats);
        EXPECT_EQ(stats.retries, 1);
        ASSERT_TRUE(FILE_delete(install / "Corvida 12.bin").ok());
    }
}

TEST_F(download_driver, a_mirror_that_breaks_every_transfer_fails_the_file_after_its_budget)
{
    struct broken_case {
        const char* name;
        standin_fault_kind kind;
        int32_t want_code;
    };
    const broken_case cases[] = {
        { "cut on every request", standin_fault_kind::cut, 0x10000012 },
        { "stall on every request", standin_fault_kind::stall, 0x1000001C },
        { "drip on every request", standin_fault_kind::drip, 0x1000001C },
    };
    use_mirrors(1);
    for (const broken_case& c : cases) {
        SCOPED_TRACE(c.name);
        ins_stop_install_pipeline(run);
        standin->clear_faults();
        standin->clear_requests();
        request_cursor = completed_cursor = 0;
        install_only({ "Corvida 12.bin" });
        standin_fault f;
        f.kind = c.kind;
        f.path = "/mirrors/m1/" + standin_build_folder_name(100) + "/Corvida 12.bin.zip";
        f.at = 100;
        f.seconds = c.kind == standin_fault_kind::drip ? 0.05 : 3;
        f.count = 0;
        ASSERT_TRUE(standin->add_fault(f).ok());
        // The server's time-outs would make this a matter of minutes; they are not what is tested here. The
        // short stall limit and rate window only where a stall or a drip is meant.
        ins_url_reader_options options;
        options.server_timeout_scale = 0;
        if (c.kind == standin_fault_kind::stall)
            options.stall_usec = 1000000;
        if (c.kind == standin_fault_kind::drip) {
            options.min_bytes_per_second = 1000;
            options.min_rate_window_seconds = 1;
        }
        ins_set_pipeline_reader_options(run, options);

        EXPECT_EQ(pump_until_settled(), ins_pump_failed);
        EXPECT_EQ(fetches_of("Corvida 12.bin.zip"), ins_transient_retries_per_file + 1);
        const ins_install_error failure = ins_take_install_error(run, true);
        EXPECT_EQ(failure.error.code, c.want_code);
        EXPECT_NE(failure.item.find("Corvida%2012.bin.zip"), std::string::npos) << failure.item;
        EXPECT_EQ(ins_get_download_failure_level(run), 2);
        EXPECT_NE(log.text().find("Giving up on " + failure.item + " after "
                      + std::to_string(ins_transient_retries_per_file + 1) + " transient errors"),
            std::string::npos)
            << log.text();
        EXPECT_EQ(install.read("Corvida 12.bin"), "<missing>");
    }
}

TEST_F(download_driver, transient_failures_of_many_files_end_the_run_at_its_budget)
{
    use_mirrors(1);
    add_fault(standin_fault_kind::cut, "", 0); // every archive, every time
    ins_url_reader_options options;
    options.server_timeout_scale = 0;
    ins_set_pipeline_reader_options(run, options);
    ASSERT_TRUE(ins_build_install_pipeline(run).ok());
    ins_pipeline_state& p = run.pipeline;
    EXPECT_EQ(p.transient_budget_per_file, ins_transient_retries_per_file);
    EXPECT_EQ(p.transient_budget_per_run, ins_transient_retries_per_run_minimum);
    // Four archives at two tries each stay within their own budget; the run's ends first.
    p.transient_budget_per_run = 6;

    EXPECT_EQ(pump_until_settled(), ins_pump_failed);
    EXPECT_EQ(ins_take_install_error(run, true).error.code, 0x10000012);
    EXPECT_NE(log.text().find("transient errors (7 in this install)"), std::string::npos) << log.text();
    ins_download_stats stats;
    ins_collect_download_stats(run, stats);
    EXPECT_EQ(stats.retries, 6);
}

TEST_F(download_driver, thousands_of_mirrors_share_a_few_readers_and_each_of_them_serves)
{
    use_mirrors(3000);
    EXPECT_EQ(pump(), ins_pump_working);
    const ins_pipeline_state& p = run.pipeline;
    ASSERT_EQ(p.readers.size(), ins_max_mirror_readers);
    for (const auto& reader : p.readers)
        EXPECT_EQ(reader->server_count(), 3000u / ins_max_mirror_readers);
    std::vector<ins_server_rate> rows;
    float done = 0, total = 0;
    ins_get_server_rates(run, rows, done, total);
    ASSERT_EQ(rows.size(), ins_max_mirror_readers);
    EXPECT_EQ(rows[0].label, "Mirror 1 +374");
    EXPECT_EQ(rows[7].label, "Mirror 8 +374");

    EXPECT_EQ(pump_until_settled(), ins_pump_done);
    expect_installed(
        { "Corvida 12.bin", "Data/a.dat", "Data/b.dat", "Data/c.dat", "Docs/read me.txt", "Scenery/tile.scn" });

    // Nine mirrors over eight readers: the first reader takes the ninth in turn.
    ins_stop_install_pipeline(run);
    use_mirrors(9);
    standin->clear_requests();
    ASSERT_TRUE(ins_build_install_pipeline(run).ok());
    ASSERT_EQ(run.pipeline.readers.size(), ins_max_mirror_readers);
    EXPECT_EQ(run.pipeline.readers[0]->server_count(), 2u);
    EXPECT_EQ(run.pipeline.readers[1]->server_count(), 1u);
}

TEST_F(download_driver, names_with_reserved_characters_are_installed_from_their_own_addresses)
{
    const std::map<std::string, std::string> files = {
        { "Docs/issue #4.txt", "hash" },
        { "Docs/why?.txt", "question" },
        { "Docs/100% done.txt", "percent" },
        { "Docs/caf\xc3\xa9.txt", "accent" },
        { "Notes #1?.bin", random_bytes(3000, 31) },
        { "Scenery #2/tile%20.scn", random_bytes(4000, 32) },
        { "Data/x #5.dat", random_bytes(2000, 33) },
    };
    use_build_101(files);
    use_mirrors(1);
    EXPECT_EQ(pump_until_settled(), ins_pump_done) << ins_take_install_error(run, false).item;
    for (const auto& [path, content] : files)
        EXPECT_EQ(install.read(path), content) << path;
    std::set<std::string> asked;
    for (const standin_request_record& rec : standin->requests())
        asked.insert(rec.path);
    const std::string base = "/mirrors/m1/" + standin_build_folder_name(101) + "/";
    EXPECT_EQ(asked,
        (std::set<std::string> { base + "Docs/issue #4.txt", base + "Docs/why?.txt", base + "Docs/100% done.txt",
            base + "Docs/caf\xc3\xa9.txt", base + "Notes #1?.bin.zip", base + "Scenery #2/tile%20.scn.zip",
            base + "Data.zip" }));
}

TEST_F(download_driver, a_single_mirror_that_times_out_is_reported_while_the_file_waits)
{
    use_mirrors(1);
    install_only({ "Corvida 12.bin" });
    add_fault(standin_fault_kind::cut, "Corvida 12.bin.zip", 1);
    // The reader hands the failure on and only then sits out its time-out, so the frame that takes the failure
    // in waits until it does: on a busy machine the failure could otherwise overtake it.
    int32_t status = pump(); // builds the pipeline, sends
    if (status == ins_pump_working) {
        ASSERT_EQ(run.pipeline.readers.size(), 1u);
        ASSERT_TRUE(wait_for([this] { return run.pipeline.readers[0]->in_penalty(); }));
        status = pump_until_settled(-1, true);
    }
    EXPECT_EQ(status, ins_pump_all_servers_waiting);
    EXPECT_EQ(ins_take_install_error(run, false).error.code, 0x10000012);
    // Stopping wakes the waiting reader; the queued retry comes back cancelled and is not logged.
    EXPECT_TRUE(ins_stop_install_pipeline(run));
    EXPECT_FALSE(run.pipeline.exists());
    EXPECT_EQ(fetches_of("Corvida 12.bin.zip"), 1);
    EXPECT_EQ(log.text().find("Error processing http"), log.text().rfind("Error processing http"));
}

TEST_F(download_driver, stopping_a_running_install_drains_it_and_drops_waiting_retries)
{
    // Three mirrors take the three archives at once; whichever serves the scenery answers 503.
    use_mirrors(3);
    install_only({ "Corvida 12.bin", "Data/a.dat", "Scenery/tile.scn" });
    for (int mirror = 1; mirror <= 3; ++mirror)
        add_fault(standin_fault_kind::status, "Scenery/tile.scn.zip", 0, 503, mirror);
    standin_fault slow;
    slow.kind = standin_fault_kind::slow;
    slow.path = "/mirrors/*";
    slow.rate = 20000;
    slow.count = 0;
    ASSERT_TRUE(standin->add_fault(slow).ok());

    bool retry_waiting = false;
    for (int i = 0; i < 5000 && !retry_waiting; ++i) {
        EXPECT_EQ(pump(), ins_pump_working);
        retry_waiting = !run.pipeline.retry_list.empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(retry_waiting);
    const size_t fetched_before = standin->requests().size();
    EXPECT_TRUE(ins_stop_install_pipeline(run));
    EXPECT_FALSE(run.pipeline.exists());
    EXPECT_TRUE(run.pipeline.retry_list.empty());
    EXPECT_EQ(fetches_of("Scenery/tile.scn.zip"), 1);
    EXPECT_LE(standin->requests().size(), fetched_before + 2); // at most the transfers under way
    EXPECT_TRUE(ins_stop_install_pipeline(run)); // nothing left to stop

    // Nothing half-written and no temporary file: what is there is whole.
    for (const std::string& entry : install.tree()) {
        if (entry.back() == '/')
            continue;
        ASSERT_TRUE(build_files().count(entry)) << entry;
        EXPECT_EQ(install.read(entry), build_files().at(entry)) << entry;
    }
    ins_download_stats stats;
    ins_collect_download_stats(run, stats);
    EXPECT_EQ(stats.retries, 1);
}

TEST_F(download_driver, a_dvd_install_reads_from_the_disc_and_asks_for_the_next_one)
{
    installer_directory& dir = get_installer_directory();
    dir.source_mode = 2;
    dir.dvd_root = root.path() + "/";
    // Scenery/ is on the second disc.
    for (size_t i = 0; i < dir.groups.size(); ++i) {
        ins_file_record& r = dir.file_for_selected_build(i);
        r.disk = r.path.rfind("Scenery/", 0) == 0 ? 2 : 1;
    }
    // A damaged archive on the disc is read again; with no download reader the driver says so at once.
    const std::string good = read_whole_file(build_folder + "/Corvida 12.bin.zip");
    write_tree(build_folder, { { "Corvida 12.bin.zip", "not a zip" } });

    int32_t status = pump_until_settled(1, true);
    EXPECT_EQ(status, ins_pump_all_servers_waiting);
    EXPECT_TRUE(ins_is_damaged_download(ins_take_install_error(run, true).error));
    // The disc's reader may be reading the file again right now: the good file takes its place in one step, as
    // a disc's files never change under a reader.
    write_tree(build_folder, { { "Corvida 12.bin.zip.new", good } });
    std::filesystem::rename(build_folder + "/Corvida 12.bin.zip.new", build_folder + "/Corvida 12.bin.zip");

    std::vector<ins_server_rate> rows;
    float done = 0, total = 0;
    ins_get_server_rates(run, rows, done, total);
    EXPECT_TRUE(rows.empty());
    EXPECT_GT(total, 0.0f);

    status = pump_until_settled(1);
    EXPECT_EQ(status, ins_pump_change_disc);
    expect_installed({ "Corvida 12.bin", "Data/a.dat", "Data/b.dat", "Data/c.dat", "Docs/read me.txt" });
    EXPECT_EQ(install.read("Scenery/tile.scn"), "<missing>");

    status = pump_until_settled(2);
    EXPECT_EQ(status, ins_pump_done);
    expect_installed({ "Scenery/tile.scn" });
    EXPECT_TRUE(standin->requests().empty());

    // No reader measured a rate: the statistics still hold numbers.
    ins_download_stats stats;
    ins_collect_download_stats(run, stats);
    EXPECT_EQ(stats.mean_rate, 0.0f);
    EXPECT_EQ(stats.rate_deviation, 0.0f);
    EXPECT_EQ(stats.files, 6);
    EXPECT_GE(stats.retries, 1); // the disc may have been read again before the good file was back
}

TEST_F(download_driver, archives_are_named_and_grouped_as_their_packing_says)
{
    installer_directory& dir = get_installer_directory();
    const int32_t data_a = group_of("Data/a.dat");
    EXPECT_EQ(ins_remote_file_name(get_installer_directory(), "Data/a.dat", data_a), "Data.zip");
    EXPECT_EQ(ins_remote_file_name(get_installer_directory(), "Corvida 12.bin", group_of("Corvida 12.bin")),
        "Corvida 12.bin.zip");
    EXPECT_EQ(ins_remote_file_name(get_installer_directory(), "Docs/read me.txt", group_of("Docs/read me.txt")),
        "Docs/read me.txt");
    dir.file_for_selected_build(static_cast<size_t>(data_a)).packing = ins_packing_7zip;
    EXPECT_EQ(ins_remote_file_name(get_installer_directory(), "Data/a.dat", data_a), "Data/a.dat.7z");
    dir.file_for_selected_build(static_cast<size_t>(data_a)).packing = ins_packing_zip_folder;

    // Three files of one zipped folder with an up-to-date one between them: one request.
    dir.file_for_selected_build(static_cast<size_t>(group_of("Data/b.dat"))).install = 0;
    ins_req_file request;
    const int32_t next = ins_collect_archive_files(get_installer_directory(), data_a, request);
    EXPECT_EQ(request.files, (std::vector<int32_t> { data_a, group_of("Data/c.dat") }));
    EXPECT_EQ(next, group_of("Data/c.dat") + 1);

    struct damage_case {
        err_code_t error;
        bool damaged;
    };
    const damage_case damage[] = {
        { err_app(err_app_corrupt_contents), true },
        { err_app(err_app_zip_open), true },
        { err_app(err_app_zip_short_read), true },
        { err_from_zip(-103), true },
        { err_from_http(404), false },
        { err_from_curl(18), false },
        { err_no_error, false },
    };
    for (const damage_case& c : damage)
        EXPECT_EQ(ins_is_damaged_download(c.error), c.damaged) << std::hex << c.error.code;
}

TEST_F(download_driver, a_pipeline_without_a_source_is_refused_instead_of_waiting_forever)
{
    get_server_list().servers.clear();
    EXPECT_EQ(pump(), ins_pump_failed);
    EXPECT_FALSE(run.pipeline.exists());
    EXPECT_TRUE(ins_take_install_error(run, true).error.failed());
    get_installer_directory().source_mode = 7;
    use_mirrors(1);
    EXPECT_EQ(pump(), ins_pump_failed);
    EXPECT_FALSE(run.pipeline.exists());
}

TEST(task_error_log, writes_the_failure_line_and_nothing_for_success_or_a_cancel)
{
    log_scope log;
    ins_task_error none;
    none.log();
    ins_task_error cancelled;
    cancelled.set(err_code_t(err_domain_errno, 105), "http://x/a.zip", 1, "Installer-f/x.cpp", 7);
    cancelled.log();
    ins_task_error failed;
    failed.set(
        err_from_http(404), "https://cdn.example/a.zip?Signature=secret", 1, "Installer-f/ins_url_reader.cpp", 42);
    failed.log();
    const std::string text = log.text();
    EXPECT_NE(text.find("Error processing https://cdn.example/a.zip: "), std::string::npos) << text;
    EXPECT_NE(text.find(" (Installer-f/ins_url_reader.cpp:42)"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("x/a.zip"), std::string::npos);
    EXPECT_EQ(text.find("Error processing"), text.rfind("Error processing"));
}
