// The install flow's steps against the stand-in services on 127.0.0.1, polled the way a frame loop polls them:
// the server list and the manifest through the HTTP client, and the whole flow from an empty folder to the
// check. The headless install's own tests cover installs and updates end to end; these look at what only the
// steps show: that a poll never waits, how each failure of the fetch is told apart, and that the check and the
// teardown do their part.

#include "app/Installer-f/engine/ins_checksum_scan.h"
#include "app/Installer-f/engine/ins_install_flow.h"
#include "app/Installer-f/engine/ins_pipeline.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "core/debug/err_text.h"
#include "core/http/UTL_http.h"
#include "core/installer/ins_state.h"
#include "core/installer/installer_directory.h"
#include "core/installer/server_list.h"
#include "core/ui/ktim.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/tests/standin_test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <set>

namespace {

const std::map<std::string, std::string> build_files = {
    { "Corvida 12.bin", random_bytes(50000, 21) },
    { "Aircraft/Glider/Glider.acf", random_bytes(80000, 22) },
    { "Aircraft/Glider/livery.txt", "livery" },
    { "Read Me.txt", "read me" },
};

// The frame clock, always forward, as a frame loop moves it.
void next_frame()
{
    static double clock = 200000.0;
    clock += 0.02;
    get_ktim().update_at(clock);
}

class install_flow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_http_init(); }

    void SetUp() override
    {
        standin_build_result result;
        const std::vector<standin_pack_rule> rules {
            { "Aircraft/", standin_packing::zip_folder }, { "Read Me.txt", standin_packing::raw }
        };
        ASSERT_TRUE(standin_make_single_build(tree.path(), build_files, root.path(), rules, result).ok());
        ASSERT_TRUE(standin.ok());

        UTL_http_service_settings settings = UTL_http_default_service_settings();
        settings.lookup_server = standin->http_base();
        UTL_http_set_service_settings(settings);
        work.write(".keep", "");
    }

    void TearDown() override
    {
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        get_installer_directory().clear();
        get_server_list() = {};
        // The program-wide choices, as a test that plays the screens may have left them.
        ins_install_folder.clear();
        ins_current_disk = -2;
        ins_server_index = 0;
        ins_target_os = ins_os_windows;
    }

    void add_fault(const std::string& path, standin_fault_kind kind, int status = 503, double seconds = 0)
    {
        standin_fault fault;
        fault.path = path;
        fault.kind = kind;
        fault.status = status;
        fault.seconds = seconds;
        fault.count = 0;
        ASSERT_TRUE(standin->add_fault(fault).ok());
    }

    // Polls until the fetch has ended; false when it never does.
    bool run(ins_manifest_fetch& fetch)
    {
        return wait_for([&] {
            next_frame();
            const int32_t state = fetch.poll();
            return state >= ins_manifest_fetch::fetch_done;
        });
    }

    // Polls the flow a frame at a time until it ends; every phase a poll returned goes into phases when given.
    bool run(ins_install_flow& flow, std::set<ins_flow_phase>* phases = nullptr)
    {
        return wait_for([&] {
            next_frame();
            const ins_flow_phase phase = flow.poll();
            if (phases)
                phases->insert(phase);
            return phase == ins_flow_phase::done || phase == ins_flow_phase::failed;
        });
    }

    static std::string mirror_path(int mirror, const std::string& file)
    {
        return "/mirrors/m" + std::to_string(mirror) + "/" + standin_build_folder_name(100) + "/" + file;
    }
    static std::string manifest_path() { return mirror_path(1, "directory.txt.zip"); }

    // An install into the test's folder from the mirrors, the first one for the manifest.
    ins_session session() const
    {
        ins_session into;
        into.install_folder = install.path();
        into.current_disk = -1;
        into.server_index = 0;
        return into;
    }

    ins_install_flow_options flow_options() const
    {
        ins_install_flow_options options;
        options.work_folder = work.path();
        options.record_installation = false;
        return options;
    }

    test_folder work, install;
    temp_folder tree, root;
    running_standin standin { root.path() };
};

} // namespace

TEST_F(install_flow, the_fetch_reads_the_server_list_and_the_manifest_into_its_folder)
{
    ins_manifest_fetch fetch(work.path(), false, false);
    EXPECT_EQ(fetch.progress(), 0.0f);
    ASSERT_TRUE(run(fetch));
    ASSERT_EQ(fetch.current(), ins_manifest_fetch::fetch_done) << fetch.failure_text();
    EXPECT_EQ(fetch.progress(), 100.0f);
    EXPECT_TRUE(fetch.error().ok());

    const installer_directory& dir = get_installer_directory();
    EXPECT_EQ(dir.selected_build, 100);
    EXPECT_EQ(dir.build_base, standin_build_folder_name(100));
    EXPECT_EQ(dir.groups.size(), build_files.size());
    EXPECT_EQ(get_server_list().servers.size(), 2u);
    EXPECT_NE(work.read("server_list_12.txt"), "<missing>");
    EXPECT_NE(work.read("directory.txt"), "<missing>");

    // Through the HTTP client's downloader, one request each, nothing else.
    std::vector<std::string> paths;
    for (const standin_request_record& r : standin->requests())
        paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string> { "/_lookup_12_/server_list_12.txt", manifest_path() }));
}

TEST_F(install_flow, each_failure_of_the_fetch_is_told_apart)
{
    struct fetch_case {
        const char* name;
        std::function<void()> spoil;
        int32_t want_state;
        err_code_t want_error;
        const char* want_text; // the failure text begins with it
    };
    const fetch_case cases[] = {
        { "the lookup server has no list",
            [this] { add_fault("/_lookup_12_/server_list_12.txt", standin_fault_kind::status, 404); },
            ins_manifest_fetch::fetch_failed, err_from_http(404),
            "cannot fetch the server list from http://127.0.0.1:" },
        { "a list of another format",
            [this] { standin->set_server_list_text("I\n1000 Version\nSERVERS\nENDOFLIST\n"); },
            ins_manifest_fetch::fetch_installer_too_old, err_no_error, "the server list needs a newer installer" },
        { "a list without a mirror",
            [this] {
                standin_server_list_spec spec;
                spec.final_folder = standin_build_folder_name(100);
                spec.final_version = 100;
                spec.mirrors = 0;
                standin->set_server_list_text(standin_server_list_text(spec));
            },
            ins_manifest_fetch::fetch_failed, err_app(err_app_net_no_server),
            "the server list names no mirror server" },
        { "the mirror is down", [this] { add_fault(manifest_path(), standin_fault_kind::status, 503); },
            ins_manifest_fetch::fetch_failed, err_from_http(503), "cannot fetch the manifest: " },
        { "the manifest arrives damaged", [this] { add_fault(manifest_path(), standin_fault_kind::corrupt); },
            ins_manifest_fetch::fetch_failed, err_no_error, "cannot unpack the manifest: " },
    };
    for (const fetch_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->clear_faults();
        standin->set_server_list_text("");
        c.spoil();
        ins_manifest_fetch fetch(work.path(), false, false);
        ASSERT_TRUE(run(fetch));
        EXPECT_EQ(fetch.current(), c.want_state) << fetch.failure_text();
        EXPECT_EQ(fetch.failure_text().rfind(c.want_text, 0), 0u) << fetch.failure_text();
        if (c.want_error.failed()) {
            EXPECT_EQ(fetch.error(), c.want_error) << error_to_string(fetch.error());
        } else if (c.want_state == ins_manifest_fetch::fetch_failed) {
            EXPECT_TRUE(fetch.error().failed()) << "a damaged archive still names the zip error";
        }
    }
}

TEST_F(install_flow, a_poll_never_waits_for_the_server_and_destroying_the_fetch_cancels_it)
{
    // The server list would take five minutes: a poll that waited would trip the reaper.
    add_fault("/_lookup_12_/server_list_12.txt", standin_fault_kind::delay, 200, standin_fault_max_seconds);
    test_reaper reaper(60);
    {
        ins_manifest_fetch fetch(work.path(), false, false);
        for (int frame = 0; frame < 50; ++frame) {
            next_frame();
            EXPECT_EQ(fetch.poll(), ins_manifest_fetch::fetch_server_list);
        }
    } // cancelled here, long before the reply
    EXPECT_EQ(work.read("server_list_12.txt"), "<missing>");
}

TEST_F(install_flow, the_whole_flow_installs_and_calls_back_in_order)
{
    std::vector<std::string> events;
    ins_install_flow flow(flow_options(), session());
    flow.on_manifest_ready
        = [&] { events.push_back("manifest " + std::to_string(get_installer_directory().selected_build)); };
    flow.on_scan_started = [&] { events.push_back("scan"); };
    flow.on_planned = [&] { events.push_back("planned"); };
    flow.on_download_started = [&] { events.push_back("download"); };
    flow.on_download_finished = [&](bool completed) { events.push_back(completed ? "finished" : "failed"); };
    flow.on_mismatch = [&](const std::string& path) { events.push_back("mismatch " + path); };
    flow.on_read_failed = [&](const std::string& path, const err_code_t&) { events.push_back("unreadable " + path); };
    ASSERT_TRUE(run(flow));
    ASSERT_EQ(flow.phase(), ins_flow_phase::done) << flow.failure_text();
    EXPECT_EQ(events, (std::vector<std::string> { "manifest 100", "scan", "planned", "download", "finished" }));
    EXPECT_FALSE(flow.is_update());
    EXPECT_TRUE(flow.downloaded());
    EXPECT_EQ(flow.kept_files(), 0);
    for (const auto& [path, content] : build_files)
        EXPECT_TRUE(install.read(path) == content) << path;
    EXPECT_FALSE(flow.run().pipeline.exists());

    // Run again over the finished installation: an update with nothing to fetch.
    ins_install_flow again(flow_options(), session());
    ASSERT_TRUE(run(again));
    ASSERT_EQ(again.phase(), ins_flow_phase::done) << again.failure_text();
    EXPECT_TRUE(again.is_update());
    EXPECT_FALSE(again.downloaded());
}

TEST_F(install_flow, an_up_to_date_installation_is_checked_on_the_first_scan_alone)
{
    ins_install_flow first(flow_options(), session());
    ASSERT_TRUE(run(first));
    ASSERT_EQ(first.phase(), ins_flow_phase::done) << first.failure_text();

    // Nothing to fetch and nothing to delete: the check plans on what the scan found moments before, and the
    // folder is not read a second time.
    ins_install_flow again(flow_options(), session());
    std::set<ins_flow_phase> phases;
    ASSERT_TRUE(run(again, &phases));
    ASSERT_EQ(again.phase(), ins_flow_phase::done) << again.failure_text();
    EXPECT_EQ(phases.count(ins_flow_phase::verify_scan), 0u);
    EXPECT_EQ(phases.count(ins_flow_phase::verify), 1u);
    EXPECT_FALSE(again.downloaded());
    EXPECT_FALSE(ins_checksum_scan_running(again.run()));
}

TEST_F(install_flow, the_plan_and_the_folders_follow_the_scan_in_the_same_poll)
{
    ins_install_flow first(flow_options(), session());
    ASSERT_TRUE(run(first));
    ASSERT_EQ(first.phase(), ins_flow_phase::done) << first.failure_text();

    // No frame passes between the end of the scan and the check: the plan and the folders are never what a
    // poll returns, and each callback still sees the flow in its own phase.
    ins_install_flow again(flow_options(), session());
    std::set<ins_flow_phase> phases;
    std::optional<ins_flow_phase> planned_in;
    again.on_planned = [&] { planned_in = again.phase(); };
    ASSERT_TRUE(run(again, &phases));
    ASSERT_EQ(again.phase(), ins_flow_phase::done) << again.failure_text();
    EXPECT_EQ(phases.count(ins_flow_phase::plan), 0u);
    EXPECT_EQ(phases.count(ins_flow_phase::prepare), 0u);
    EXPECT_EQ(phases.count(ins_flow_phase::verify), 1u);
    EXPECT_EQ(planned_in, ins_flow_phase::plan);
}

TEST_F(install_flow, the_check_finds_a_file_lost_after_the_download)
{
    ins_install_flow flow(flow_options(), session());
    std::vector<std::string> mismatches;
    flow.on_download_finished = [&](bool) { std::filesystem::remove(install / "Read Me.txt"); };
    flow.on_mismatch = [&](const std::string& path) { mismatches.push_back(path); };
    ASSERT_TRUE(run(flow));
    EXPECT_EQ(flow.phase(), ins_flow_phase::failed);
    EXPECT_EQ(flow.failure_text(), "the installation does not match build 100");
    EXPECT_EQ(mismatches, (std::vector<std::string> { "Read Me.txt" }));
}

TEST_F(install_flow, changed_files_are_asked_about_once_and_kept_by_the_check)
{
    install.write("Read Me.txt", "my own notes");
    int asked = 0;
    const UTL_scoped_services<ins_plan_services> answers({ [&](const std::string&, bool) {
        ++asked;
        return int32_t { ins_modified_keep };
    } });
    ins_install_flow flow(flow_options(), session());
    ASSERT_TRUE(run(flow));
    ASSERT_EQ(flow.phase(), ins_flow_phase::done) << flow.failure_text();
    EXPECT_EQ(asked, 1) << "the check keeps changed files without asking again";
    EXPECT_EQ(flow.kept_files(), 1);
    EXPECT_EQ(install.read("Read Me.txt"), "my own notes");
    EXPECT_TRUE(flow.is_update());

    // Cancelled at the question: nothing is made or fetched.
    std::filesystem::remove_all(install / "Aircraft");
    const UTL_scoped_services<ins_plan_services> cancel(
        { [](const std::string&, bool) { return int32_t { ins_modified_cancel }; } });
    standin->clear_requests();
    ins_install_flow cancelled(flow_options(), session());
    ASSERT_TRUE(run(cancelled));
    EXPECT_EQ(cancelled.phase(), ins_flow_phase::failed);
    EXPECT_EQ(cancelled.failure_text(), "the installation was cancelled");
    EXPECT_FALSE(install.exists("Aircraft"));
    for (const standin_request_record& r : standin->requests())
        EXPECT_EQ(r.path.find(".acf"), std::string::npos) << r.path;
}

TEST_F(install_flow, a_download_that_fails_for_good_ends_the_flow_with_its_error)
{
    // Gone from both mirrors; the manifest still comes through.
    add_fault(mirror_path(1, "Read Me.txt"), standin_fault_kind::status, 404);
    add_fault(mirror_path(2, "Read Me.txt"), standin_fault_kind::status, 404);
    ins_install_flow flow(flow_options(), session());
    std::vector<bool> finished;
    flow.on_download_finished = [&](bool completed) { finished.push_back(completed); };
    ASSERT_TRUE(run(flow));
    EXPECT_EQ(flow.phase(), ins_flow_phase::failed);
    EXPECT_EQ(finished, std::vector<bool> { false });
    EXPECT_EQ(flow.error(), err_from_http(404)) << error_to_string(flow.error());
    EXPECT_EQ(flow.failure_text().rfind("the download failed: ", 0), 0u) << flow.failure_text();
    EXPECT_NE(flow.failure_text().find("Read%20Me.txt"), std::string::npos) << flow.failure_text();
    EXPECT_FALSE(flow.run().pipeline.exists());
}

TEST_F(install_flow, destroying_the_flow_mid_download_stops_the_pipeline)
{
    // The folder's archive crawls from both mirrors.
    for (int mirror : { 1, 2 }) {
        standin_fault slow;
        slow.path = mirror_path(mirror, "Aircraft*");
        slow.kind = standin_fault_kind::slow;
        slow.rate = 1000;
        slow.count = 0;
        ASSERT_TRUE(standin->add_fault(slow).ok());
    }
    test_reaper reaper(60);
    {
        ins_install_flow flow(flow_options(), session());
        bool downloading = false;
        flow.on_download_started = [&] { downloading = true; };
        ASSERT_TRUE(wait_for([&] {
            next_frame();
            return flow.poll() == ins_flow_phase::download && downloading && flow.run().pipeline.exists()
                && flow.run().pipeline.requests_sent > 0;
        }));
    }
    // The flow owned the run and its pipeline: the stages ended with it (the sanitizers see any thread left).
    EXPECT_FALSE(install.read("Aircraft/Glider/Glider.acf") == build_files.at("Aircraft/Glider/Glider.acf"));
}

TEST_F(install_flow, a_file_the_check_cannot_read_fails_the_flow)
{
    // After the download a folder takes the place of a file: the check's scan cannot read it.
    ins_install_flow flow(flow_options(), session());
    std::vector<std::string> unreadable;
    flow.on_download_finished = [&](bool) {
        std::filesystem::remove(install / "Read Me.txt");
        install.write("Read Me.txt/inside", "a folder now");
    };
    flow.on_read_failed = [&](const std::string& path, const err_code_t&) { unreadable.push_back(path); };
    ASSERT_TRUE(run(flow));
    EXPECT_EQ(flow.phase(), ins_flow_phase::failed);
    EXPECT_EQ(flow.failure_text(), "the installation cannot be checked: 1 file cannot be read");
    EXPECT_EQ(unreadable, std::vector<std::string> { install / "Read Me.txt" });
}

TEST_F(install_flow, the_plan_is_checked_against_the_free_space_before_anything_changes)
{
    ins_install_flow_options options = flow_options();
    std::string asked_folder;
    uint64_t free_bytes = 1000;
    options.free_space = [&](const std::string& folder, uint64_t& available) {
        asked_folder = folder;
        available = free_bytes;
        return err_code_t {};
    };
    // The installation folder does not exist yet: the file system is that of the folder that will hold it.
    ins_session into_new = session();
    into_new.install_folder = install / "new/Corvida 12/";
    {
        ins_install_flow flow(options, into_new);
        bool downloading = false;
        flow.on_download_started = [&] { downloading = true; };
        ASSERT_TRUE(run(flow));
        EXPECT_EQ(flow.phase(), ins_flow_phase::failed);
        EXPECT_EQ(asked_folder, install.path());
        const std::string want = "not enough free space in " + install.path() + ": the installation needs ";
        EXPECT_EQ(flow.failure_text().rfind(want, 0), 0u) << flow.failure_text();
        EXPECT_NE(flow.failure_text().find("(1000 bytes) are free"), std::string::npos) << flow.failure_text();
        EXPECT_TRUE(flow.error().is(err_domain_errno, ENOSPC)) << error_to_string(flow.error());
        EXPECT_FALSE(downloading);
        EXPECT_FALSE(install.exists("new"));
    }

    // With room enough the same plan goes ahead.
    free_bytes = uint64_t { 1 } << 40;
    ins_install_flow flow(options, into_new);
    ASSERT_TRUE(run(flow));
    ASSERT_EQ(flow.phase(), ins_flow_phase::done) << flow.failure_text();
    EXPECT_TRUE(install.read("new/Corvida 12/Read Me.txt") == build_files.at("Read Me.txt"));
}

TEST_F(install_flow, choices_a_screen_changes_while_an_install_runs_are_for_the_next_install)
{
    // The destination and the rest as the screens left them; the flow takes its copy when it is made.
    ins_install_folder = install.path();
    ins_current_disk = -1;
    ins_server_index = 0;
    ins_target_os = ins_os_windows;
    test_folder elsewhere;
    ins_install_flow flow(flow_options());
    EXPECT_EQ(flow.session().install_folder, install.path());

    // Another screen changes every choice: at once, at each step, and once more while the stages run (in the
    // first frame that leaves the download under way, which every download longer than one frame has). Each
    // change would send this install's files, folders or deletions somewhere else if anything of it read the
    // choices as it went.
    int changes = 0;
    const auto change_choices = [&] {
        ins_install_folder = elsewhere / ("destination " + std::to_string(++changes) + "/");
        ins_server_index = 7; // no server of the list
        ins_target_os = ins_os_mac;
        ins_current_disk = 2;
    };
    change_choices();
    flow.on_manifest_ready = change_choices;
    flow.on_scan_started = change_choices;
    flow.on_planned = change_choices;
    flow.on_download_started = change_choices;
    flow.on_download_finished = [&](bool) { change_choices(); };
    bool changed_while_stages_ran = false;
    ASSERT_TRUE(wait_for([&] {
        next_frame();
        const ins_flow_phase phase = flow.poll();
        if (!changed_while_stages_ran && phase == ins_flow_phase::download && flow.run().pipeline.exists()
            && flow.run().pipeline.requests_sent > 0) {
            change_choices();
            changed_while_stages_ran = true;
        }
        return phase == ins_flow_phase::done || phase == ins_flow_phase::failed;
    }));
    ASSERT_EQ(flow.phase(), ins_flow_phase::done) << flow.failure_text();
    EXPECT_EQ(changes, changed_while_stages_ran ? 7 : 6);
    for (const auto& [path, content] : build_files)
        EXPECT_TRUE(install.read(path) == content) << path;
    EXPECT_TRUE(elsewhere.tree().empty());
    EXPECT_EQ(flow.session().install_folder, install.path());
    EXPECT_EQ(flow.session().target_os, ins_os_windows);

    // The next install works on what the screens chose last.
    const ins_install_flow next(flow_options());
    EXPECT_EQ(next.session().install_folder, elsewhere / ("destination " + std::to_string(changes) + "/"));
    EXPECT_EQ(next.session().server_index, 7);
    EXPECT_EQ(next.session().target_os, ins_os_mac);
}
