// The install-information step in a small wizard, driven frame by frame as the main window drives it, against
// the stand-in's lookup server, mirrors, signing service and content network on 127.0.0.1: what it shows while
// it fetches, where it goes when done or failed, the build it chooses, its console lines and log lines, where
// its downloads land, and that a token that comes after the step is gone reaches nothing.

#include "app/Installer-f/ins_common/ins_install_info_step.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "app/Installer-f/ins_common/tests/run_install_fixture.h"
#include "core/debug/err_text.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/installer_directory.h"
#include "core/installer/server_list.h"
#include "core/installer/signed_urls.h"
#include "core/types/command_line_options.h"
#include "core/ui/ktim.h"
#include "platform/special_folders.h"
#include "tools/standin_build.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/tests/standin_test_support.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

namespace {

const std::map<std::string, std::string> info_build_files = {
    { "Corvida 12.bin", random_bytes(3000, 51) },
    { "Read Me.txt", "read me" },
};

// Its poll answers with itself, so the wizard stays on a stub once it gets there. That lets a test
// read where the install-information step sent the wizard, without a later frame moving it on.
class stub_step final : public wizard_func {
public:
    stub_step(wizard_container& container, std::string name)
        : wizard_func(container, name, name)
    {
    }
    wizard_func* poll(wizard_display_state&) override { return this; }
};

// Welcome, the step, the next step, the result step.
class info_wizard final : public wizard_collection {
public:
    // The order of the add_step calls is the order of the wizard: Welcome is steps()[0], which the
    // tests expect as the back step. Success is expected to lead to Next, and failure to Result.
    info_wizard(bool no_beta, install_method_type method)
    {
        add_step(std::make_unique<stub_step>(*this, "Welcome"));
        info = add_step(std::make_unique<any_get_install_info_net>(*this, no_beta,
            ins_install_info_texts { "Install info", "Contacting", "Server %1:server name%", "Checking %1:progress%%" },
            [method] { return method; }));
        next = add_step(std::make_unique<stub_step>(*this, "Next"));
        result = add_step(std::make_unique<stub_step>(*this, "Result"));
    }
    // Plain pointers into steps the collection was given to own. They are good for as long as the
    // wizard lives, so nothing may use them after its block ends.
    any_get_install_info_net* info = nullptr;
    wizard_func* next = nullptr;
    wizard_func* result = nullptr;
};

using run_install_testing::options_scope;

// The frame clock, always forward.
void info_step_frame() { run_install_testing::next_frame(); }

class install_info_step : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, not once per test.
    static void SetUpTestSuite() { UTL_http_init(); }

    void SetUp() override
    {
        standin_build_result result;
        ASSERT_TRUE(standin_make_single_build(tree.path(), info_build_files, root.path(), {}, result).ok());
        ASSERT_TRUE(standin.ok());

        // Starts from the defaults and replaces just the addresses and the certificate bundle. The
        // signing address is https, so the bundle has to name the test's own authority for the
        // connection to be accepted.
        UTL_http_service_settings settings = UTL_http_default_service_settings();
        settings.lookup_server = standin->http_base();
        settings.signing_server = standin->https_base();
        settings.ca_bundle = shared_test_ca().ca_cert;
        UTL_http_set_service_settings(settings);
        // The private temporary folder below a folder of the test's own.
        env.set("TMPDIR", temp.path().c_str());
        // For user id 1000 this ends in "corvida-1000/". The tests that list the temporary folder
        // expect to find this per-user folder still there after the work folder inside it has
        // gone.
        temp_root = temp.path() + "corvida-" + std::to_string(::getuid()) + "/";
    }

    void TearDown() override
    {
        // The service settings, the directory, the server list, the disk number and the token are
        // program-wide, so whatever one test leaves in them would be seen by the next.
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        UTL_http_set_beta_builds(false);
        get_installer_directory().clear();
        get_installer_directory().selected_build = 0;
        get_server_list() = {};
        // A value the step does not end with: the mirror test wants -1 afterwards, which therefore
        // cannot be left over from an earlier test.
        ins_current_disk = -2;
        ins_set_auth_token("");
    }

    // A list with two mirrors whose every fetch waits 30 s before an answer: a fetch the test can catch running.
    void serve_the_list_slowly()
    {
        standin->set_server_list_text(server_list(100, 100, 2));
        standin_fault slow;
        slow.path = "/_lookup_12_/server_list_12.txt";
        slow.kind = standin_fault_kind::delay;
        slow.seconds = 30;
        // Zero sets no limit here: the fault meets every fetch of the list, so a retry or a second
        // mirror does not get round the delay.
        slow.count = 0;
        // A fatal failure returns from this helper alone, not from the test that called it.
        // Callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(standin->add_fault(slow).ok());
    }

    // Both folders hold build 100 whatever version numbers are passed. A list can thus announce
    // beta 300 while the manifest behind it goes up to 100, which is what the release-choice cases
    // rely on.
    std::string server_list(int32_t final_version, int32_t beta_version, int mirrors, const std::string& extra = {})
    {
        standin_server_list_spec spec;
        spec.final_folder = standin_build_folder_name(100);
        spec.beta_folder = spec.final_folder;
        spec.final_version = final_version;
        spec.beta_version = beta_version;
        spec.mirrors = mirrors;
        std::string text = standin_server_list_text(spec);
        // The extra lines must stand before the end mark to be part of the list. The mark has to
        // be present even when extra is empty: insert throws std::out_of_range when find has
        // returned npos.
        text.insert(text.find("ENDOFLIST"), extra);
        return text;
    }

    // Enters the step from the welcome step and runs frames until the step has moved on; the display states of
    // the frames are kept.
    bool run(wizard_driver& driver, info_wizard& wizard)
    {
        driver.go_to(wizard.info, wizard_leave_forward);
        // The result is false if the step has not moved on in the time wait_for allows, so callers
        // assert it before they look at the current step.
        return wait_for([&] {
            info_step_frame();
            driver.update_frame();
            // The frame in which the step moves on is left out, because the display state then
            // belongs to another step.
            if (driver.current_step() == wizard.info)
                frames.push_back(driver.display_state());
            return driver.current_step() != wizard.info;
        });
    }

    // Stays empty unless a test hands the step a console function that appends to it.
    std::string console;
    std::vector<wizard_display_state> frames;
    scoped_env env;
    test_folder temp;
    std::string temp_root;
    temp_folder tree, root;
    log_scope log;
    // Declared after root because its initializer reads root.path(). Members are destroyed in
    // reverse order, so the server also stops before the folder it serves is removed.
    running_standin standin { root.path() };
};

} // namespace

TEST_F(install_info_step, mirrors_fill_the_display_and_the_manifest_lands_in_a_private_folder)
{
    // A name another user could have placed in the shared temporary folder stays untouched.
    temp.write("server_list_12.txt", "planted");
    standin->set_server_list_text(server_list(100, 100, 2));
    info_wizard wizard(true, install_method_mirrors);
    wizard_driver driver(wizard, {});
    // The work folder can be seen just while a fetch runs, so this test has its own frame loop in
    // place of run() and notes the folder on the way.
    std::vector<std::string> folders;
    driver.go_to(wizard.info, wizard_leave_forward);
    ASSERT_TRUE(wait_for([&] {
        info_step_frame();
        driver.update_frame();
        if (wizard.info->fetching())
            folders.push_back(wizard.info->work_folder());
        if (driver.current_step() == wizard.info)
            frames.push_back(driver.display_state());
        return driver.current_step() != wizard.info;
    }));
    EXPECT_EQ(driver.current_step(), wizard.next) << wizard.get_error_text();

    ASSERT_FALSE(folders.empty());
    // rfind with position 0 can match at the very start alone, which makes it a prefix test. The
    // rest of the name differs from run to run and is not compared.
    EXPECT_EQ(folders.front().rfind(temp_root + "install-info-", 0), 0u) << folders.front();
    // An exact listing: the work folder seen above must be gone by the time the step has moved on,
    // leaving the per-user folder and the planted file.
    EXPECT_EQ(temp.tree(), (std::vector<std::string> { "corvida-" + std::to_string(::getuid()) + "/", "server_list_12.txt" }));
    EXPECT_EQ(temp.read("server_list_12.txt"), "planted");

    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().title, "Install info");
    EXPECT_EQ(frames.front().status_text, "Contacting");
    EXPECT_EQ(frames.front().back_step, wizard.steps()[0].get());
    EXPECT_EQ(frames.front().next_step, wizard_step_none);
    // A loop whose condition is not met checks nothing, so the flag proves that at least one frame
    // named the mirror.
    bool saw_server = false;
    for (const wizard_display_state& f : frames) {
        EXPECT_GE(f.progress, 0.0f);
        EXPECT_LE(f.progress, 1.0f);
        if (f.status_text == "Server Stand-in mirror 1") {
            saw_server = true;
            EXPECT_EQ(f.detail_text.rfind("Checking ", 0), 0u) << f.detail_text;
            // The list takes the first quarter of the bar. The mirror is named once the manifest
            // is being fetched, so progress has reached 0.25 by then.
            EXPECT_GE(f.progress, 0.25f);
        }
    }
    EXPECT_TRUE(saw_server);

    const installer_directory& dir = get_installer_directory();
    EXPECT_EQ(dir.groups.size(), info_build_files.size());
    EXPECT_EQ(dir.selected_build, 100);
    // Mirrors give mode 1; the content network test below expects 3.
    EXPECT_EQ(dir.source_mode, 1);
    EXPECT_EQ(ins_current_disk, -1);
}

TEST_F(install_info_step, branches_and_release_choices)
{
    // The name foo stands twice, for builds 150 and 200, with bar between them. Asking for foo
    // must settle on one build, 200, and say so on the console, while listing the branches shows
    // both in the order of the list.
    const std::string branches = "BRANCH foo\nBRANCH_BUILD_NUMBER 150\nBRANCH_NAME foo_150\n"
                                 "BRANCH bar\nBRANCH_BUILD_NUMBER 120\nBRANCH_NAME bar_120\n"
                                 "BRANCH foo\nBRANCH_BUILD_NUMBER 200\nBRANCH_NAME foo_200\n";
    // One row is one run of the step. The console text is compared exactly, so an empty
    // want_console demands silence; an empty want_log skips the log check, and want_error_text is
    // read for failing rows alone.
    struct choice_case {
        const char* name;
        std::string options;
        // A beta needs both switches in its favour. With get_beta set and beta 100 against final
        // 90, no_beta false gives build 100, while no_beta true gives 90.
        bool no_beta;
        bool get_beta;
        int32_t final_version, beta_version;
        bool fails;
        int32_t want_build;
        std::string want_base;
        std::string want_console;
        std::string want_log; // a line the log holds
        std::string want_error_text;
    };
    const std::string build = standin_build_folder_name(100);
    const std::string beta_base = build; // BETA, a full address on the first mirror, taken relative to it
    // The manifest goes up to build 100. A beta of 300 or a final of 101 is above that, so it is
    // logged and build 100 is used instead; a version equal to 100 is accepted. A branch is not
    // held to this limit: foo gives 200. With --install_name the build stays at 100 although the
    // list offers 90.
    const choice_case cases[] = {
        { "two branches named foo", "--branch=foo", true, false, 100, 100, false, 200, "foo_200",
            "WARNING: found 2 branches named foo. Using build number 200\n", "", "" },
        { "one branch", "--branch=bar", true, false, 100, 100, false, 120, "bar_120", "", "", "" },
        { "no such branch", "--branch=nope", true, false, 100, 100, true, 0, "",
            "ERROR: did not find branch head nope\n", "",
            "There was a problem processing data from the authentication server" },
        { "the branch list", "--list_branches", true, false, 100, 100, false, 100, build,
            "Found branches:\nfoo: 150\nbar: 120\nfoo: 200\n", "", "" },
        { "beta above the manifest", "", false, true, 100, 300, false, 100, beta_base, "",
            "Beta build 300 not selected because manifest goes up to 100", "" },
        { "beta equal to the manifest", "", false, true, 90, 100, false, 100, beta_base, "", "", "" },
        { "betas asked for in a new install", "", true, true, 90, 100, false, 90, build, "", "", "" },
        { "final above the manifest", "", true, false, 101, 100, false, 100, build, "",
            "Final build 101 not selected because manifest goes up to 100", "" },
        { "--install_name keeps the reader's choice", "--install_name=" + build, true, false, 90, 90, false, 100,
            build, "", "", "" },
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.name);
        options_scope options(c.options);
        UTL_http_set_beta_builds(c.get_beta);
        standin->set_server_list_text(server_list(c.final_version, c.beta_version, 2, branches));
        // Both belong to the fixture and would otherwise carry text and frames over from the
        // previous row.
        console.clear();
        frames.clear();
        info_wizard wizard(c.no_beta, install_method_mirrors);
        wizard.info->set_console([this](const std::string& text) { console += text; });
        wizard_driver driver(wizard, {});
        ASSERT_TRUE(run(driver, wizard));
        EXPECT_EQ(console, c.want_console);
        // The log is not emptied between rows, so a wanted line has to be one that no earlier row
        // writes; the build numbers 300 and 101 see to that.
        if (!c.want_log.empty()) {
            EXPECT_NE(log.text().find(c.want_log), std::string::npos);
        }
        if (c.fails) {
            EXPECT_EQ(driver.current_step(), wizard.result);
            EXPECT_EQ(wizard.get_error().code, err_code_t(err_domain_signing, 9).code);
            EXPECT_EQ(wizard.get_error_text(), c.want_error_text);
            // A failed row has chosen no build, so the checks on the directory do not apply to it.
            continue;
        }
        ASSERT_EQ(driver.current_step(), wizard.next) << wizard.get_error_text();
        EXPECT_EQ(get_installer_directory().selected_build, c.want_build);
        EXPECT_EQ(get_installer_directory().build_base, c.want_base);
    }
}

TEST_F(install_info_step, nothing_to_fetch_from_fails_at_once_with_a_clear_error)
{
    struct empty_case {
        const char* name;
        install_method_type method;
        int mirrors;
        err_code_t want_error;
        const char* want_text;
    };
    // The last two rows offer two mirrors, so their failure comes from the method and not from an
    // empty list. A null text means that the error code alone is compared.
    const empty_case cases[] = {
        { "no mirror in the list", install_method_mirrors, 0, err_app(err_app_net_no_server),
            "Could not find the server over the network" },
        { "no account for the content network", install_method_content_network, 2, err_app(err_app_no_user),
            "There is no logged in user" },
        { "no disc read", install_method_dvd, 2, err_app(err_app_file_open_read), nullptr },
    };
    for (const empty_case& c : cases) {
        SCOPED_TRACE(c.name);
        standin->set_server_list_text(server_list(100, 100, c.mirrors));
        // Nobody is signed in: the sign-in answers without a token.
        UTL_scoped_services<access_token_services> no_account(
            { [](access_token_callback answer) { answer(std::nullopt); } });
        info_wizard wizard(true, c.method);
        wizard_driver driver(wizard, {});
        ASSERT_TRUE(run(driver, wizard));
        EXPECT_EQ(driver.current_step(), wizard.result);
        EXPECT_EQ(wizard.get_error().code, c.want_error.code) << wizard.get_error_text();
        if (c.want_text) {
            EXPECT_EQ(wizard.get_error_text(), c.want_text);
        }
        // The failure comes before a manifest has been read, so the directory must have no groups.
        EXPECT_TRUE(get_installer_directory().groups.empty());
    }
}

TEST_F(install_info_step, the_content_network_signs_the_manifest_and_logs_its_address_without_the_signature)
{
    // With no mirrors in the list, the manifest can come from the content network alone.
    standin->set_server_list_text(server_list(100, 100, 0));
    const std::string token = standin->identity().issue_access_token(standin_user {}, 600);
    UTL_scoped_services<access_token_services> account({ [&](access_token_callback answer) { answer(token); } });
    {
        info_wizard wizard(true, install_method_content_network);
        wizard_driver driver(wizard, {});
        ASSERT_TRUE(run(driver, wizard));
        ASSERT_EQ(driver.current_step(), wizard.next) << wizard.get_error_text();
        EXPECT_EQ(get_installer_directory().source_mode, 3);
        EXPECT_EQ(get_installer_directory().groups.size(), info_build_files.size());
        EXPECT_GT(ins_manifest_download_rate, 0.0f);
        // No mirror to name: the contacting text stays while the manifest comes.
        for (const wizard_display_state& f : frames)
            EXPECT_EQ(f.status_text, "Contacting");
    }

    // The signed manifest fails on the content network: its address is logged, its signature is not.
    standin_fault fault;
    // The path of the manifest itself: the list still arrives and signing still takes place, so
    // the failing request is one whose address carries a signature.
    fault.path = "/cdn/" + standin_build_folder_name(100) + "/directory.txt.zip";
    fault.kind = standin_fault_kind::status;
    fault.status = 404;
    fault.count = 0;
    ASSERT_TRUE(standin->add_fault(fault).ok());
    info_wizard wizard(true, install_method_content_network);
    wizard_driver driver(wizard, {});
    ASSERT_TRUE(run(driver, wizard));
    EXPECT_EQ(driver.current_step(), wizard.result);
    const std::string text = log.text();
    // Everything after the question mark is replaced by {redacted}. The address is looked for
    // first, because the absence of a signature would prove nothing if the address had not been
    // logged at all.
    EXPECT_NE(text.find("directory.txt.zip?{redacted}"), std::string::npos) << text;
    EXPECT_EQ(text.find("Signature="), std::string::npos) << "the signature reached the log";
}

TEST_F(install_info_step, a_token_that_comes_after_the_step_is_gone_reaches_nothing)
{
    standin->set_server_list_text(server_list(100, 100, 2));
    // Keeps the step's callback instead of answering it, so the test decides when the token
    // arrives. It is declared outside the block in order to outlive the wizard.
    access_token_callback pending;
    UTL_scoped_services<access_token_services> account(
        { [&](access_token_callback answer) { pending = std::move(answer); } });
    {
        info_wizard wizard(true, install_method_content_network);
        wizard_driver driver(wizard, {});
        driver.go_to(wizard.info, wizard_leave_forward);
        ASSERT_TRUE(wait_for([&] {
            info_step_frame();
            driver.update_frame();
            // An empty callback converts to false, so this turns true in the frame in which the
            // step has asked for the token.
            return static_cast<bool>(pending);
        }));
        // The frame after the question: the step waits for the token.
        info_step_frame();
        driver.update_frame();
        EXPECT_EQ(driver.display_state().status_text, "Contacting");
        // The list is done and the manifest has not begun, so the bar rests at the end of its
        // first quarter.
        EXPECT_FLOAT_EQ(driver.display_state().progress, 0.25f);
    }
    // The wizard, its step and the fetch are destroyed; the sign-in answers now.
    pending(std::string("late token"));
    // The answer must not store the token program-wide once the step that asked has gone. Reaching
    // this line also shows that the callback could be called without its step.
    EXPECT_EQ(ins_auth_token(), "");
}

TEST_F(install_info_step, going_back_while_the_list_downloads_drops_the_fetch_and_its_folder)
{
    ASSERT_NO_FATAL_FAILURE(serve_the_list_slowly());
    info_wizard wizard(true, install_method_mirrors);
    wizard_driver driver(wizard, {});
    driver.go_to(wizard.info, wizard_leave_forward);
    // One frame is enough to start the fetch. The list is held back for 30 seconds, so the fetch
    // is still running when the back button is pressed.
    info_step_frame();
    driver.update_frame();
    ASSERT_TRUE(wizard.info->fetching());
    info_step_frame();
    driver.update_frame();
    driver.press_back();
    EXPECT_EQ(driver.current_step(), wizard.steps()[0].get());
    EXPECT_FALSE(wizard.info->fetching());
    EXPECT_EQ(temp.tree(), (std::vector<std::string> { "corvida-" + std::to_string(::getuid()) + "/" }));
    // The answer was still being held back, so nothing of the list may have reached the
    // program-wide copy.
    EXPECT_TRUE(get_server_list().servers.empty());
}

TEST_F(install_info_step, the_start_up_sweep_removes_only_stale_work_folders_no_run_holds)
{
    namespace fs = std::filesystem;
    std::string private_temp;
    ASSERT_TRUE(platform_private_temp_folder(private_temp).ok());
    const fs::path base = private_temp;
    const fs::path outside = temp.path() + "outside";
    fs::create_directories(outside);
    { std::ofstream(outside / "keep.txt") << "not ours"; }
    // Old enough to count as stale, so age alone does not protect the entries that are given this
    // time below.
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);

    // Left by a killed run: a folder with a manifest and a link out of it.
    fs::create_directories(base / "install-info-Ab3xYz");
    { std::ofstream(base / "install-info-Ab3xYz/directory.txt") << "manifest"; }
    fs::create_symlink(outside / "keep.txt", base / "install-info-Ab3xYz/link");
    // Kept: one just made, one a living run holds, names of other making, a link and a file named like ours.
    fs::create_directories(base / "install-info-Fresh1");
    fs::create_directories(base / "install-info-Held12");
    // Optional so that the hold can be let go in the middle of the test, standing in for the end
    // of the run that had it.
    std::optional<platform_folder_hold> hold(std::in_place);
    ASSERT_EQ(hold->hold((base / "install-info-Held12").string()), 0);
    // A work folder's name is the prefix and six characters, such as Ab3xYz. "short" has five and
    // "Ab3xYz7" has seven, so neither is taken for one, however old it is.
    fs::create_directories(base / "install-info-short");
    fs::create_directories(base / "install-info-Ab3xYz7");
    fs::create_directories(base / "headless-Ab3xYz");
    fs::create_symlink(outside, base / "install-info-Link12");
    { std::ofstream(base / "install-info-File12") << "a file"; }
    // Ages are set last because making an entry inside a folder renews that folder's time. Fresh1
    // is left out since being new is what should save it, and Link12 because setting its time
    // would change the folder it points to.
    for (const char* name : { "install-info-Ab3xYz", "install-info-Held12", "install-info-short",
             "install-info-Ab3xYz7", "headless-Ab3xYz", "install-info-File12" })
        fs::last_write_time(base / name, long_ago);

    EXPECT_EQ(ins_sweep_stale_work_folders(), 1);
    EXPECT_FALSE(fs::exists(base / "install-info-Ab3xYz"));
    for (const char* name : { "install-info-Fresh1", "install-info-Held12", "install-info-short",
             "install-info-Ab3xYz7", "headless-Ab3xYz", "install-info-File12" })
        EXPECT_TRUE(fs::exists(base / name)) << name;
    EXPECT_TRUE(fs::is_symlink(base / "install-info-Link12"));
    // The removed folder held a link to this file: the sweep must delete the link and leave what
    // it points to.
    EXPECT_EQ(read_whole_file((outside / "keep.txt").string()), "not ours");
    EXPECT_NE(log.text().find("Removed 1 work folders left by earlier runs in " + private_temp), std::string::npos);

    // Once its run has ended (killed or not, the system lets go of the hold), the held one goes at the next start.
    hold.reset();
    // The folder kept its old time, so letting go of the hold is the one thing that has changed
    // since the first sweep.
    EXPECT_EQ(ins_sweep_stale_work_folders(), 1);
    EXPECT_FALSE(fs::exists(base / "install-info-Held12"));
}

TEST_F(install_info_step, a_running_fetchs_work_folder_is_held_and_outlives_another_runs_sweep)
{
    namespace fs = std::filesystem;
    ASSERT_NO_FATAL_FAILURE(serve_the_list_slowly());
    info_wizard wizard(true, install_method_mirrors);
    wizard_driver driver(wizard, {});
    driver.go_to(wizard.info, wizard_leave_forward);
    info_step_frame();
    driver.update_frame();
    ASSERT_TRUE(wizard.info->fetching());
    // Copied now, because the path is needed again after going back has ended the fetch.
    const std::string folder = wizard.info->work_folder();
    // The path ends in a slash, so parent_path() strips just that: "/t/install-info-Ab3xYz/" gives
    // "/t/install-info-Ab3xYz", whose filename is the folder's own name. The prefix must be the
    // one the sweep looks for, or the folder would survive for the wrong reason.
    ASSERT_EQ(fs::path(folder).parent_path().filename().string().rfind(ins_install_info_work_prefix, 0), 0u) << folder;
    // Takes away the protection of being new, so that the hold alone can keep the folder.
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(2));

    // The sweep runs in the same process as the fetch, so the hold has to count against it there
    // too.
    EXPECT_EQ(ins_sweep_stale_work_folders(), 0);
    EXPECT_TRUE(fs::is_directory(folder));
    // Going back ends the fetch, which removes its own folder and leaves nothing for a later
    // sweep.
    driver.press_back();
    EXPECT_FALSE(fs::exists(folder));
}
