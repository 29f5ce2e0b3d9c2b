// The run-install step in a small wizard, driven frame by frame as the main window drives it, against the
// stand-in's mirrors on 127.0.0.1: the files a finished new install leaves, the stop of a new install in the
// install-error dialog and the folder it takes away, Back during an update, the store copy's completion after
// the step is gone; and the texts the step shows for each state of the download.

#include "app/Installer-f/engine/ins_download_driver.h"
#include "app/Installer-f/engine/ins_install_flow.h"
#include "app/Installer-f/ins_common/ins_pick_install_step.h"
#include "app/Installer-f/ins_common/ins_run_install_step.h"
#include "app/Installer-f/ins_common/ins_step_services.h"
#include "app/Installer-f/ins_common/tests/run_install_fixture.h"
#include "core/installer/dvd_scan.h"
#include "core/installer/known_installs.h"
#include "core/installer/scenery_regions.h"
#include "tools/testing/scoped_env.h"

#include <filesystem>
#include <sys/stat.h>
#include <tuple>

namespace rit = run_install_testing;

namespace {

class run_stub_step final : public wizard_func {
public:
    run_stub_step(wizard_container& container, std::string name)
        : wizard_func(container, name, name)
    {
    }
    wizard_func* poll(wizard_display_state&) override { return this; }
};

ins_run_install_texts test_texts()
{
    return { "Stop now?", "Stop", "the install.", "Continue", "the install process.", "Installing", "Insert the DVD",
        "The install failed.", "Stop or go on.", "Stop it", "ends the install.", "Go on", "installs the rest." };
}

// Before, the step, the result step.
class run_wizard final : public wizard_collection {
public:
    run_wizard(bool new_install, int32_t kind)
    {
        before = add_step(std::make_unique<run_stub_step>(*this, "Before"));
        run = add_step(std::make_unique<any_run_install>(*this, new_install, test_texts(), kind));
        result = add_step(std::make_unique<run_stub_step>(*this, "Result"));
        run->set_console([this](const std::string& text) { console += text; });
    }
    wizard_func* before = nullptr;
    any_run_install* run = nullptr;
    wizard_func* result = nullptr;
    std::string console;
};

std::string mode_of(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%03o", st.st_mode & 0777);
    return text;
}

class run_install_step : public rit::run_install_test {
protected:
    bool fetch_manifest()
    {
        ins_manifest_fetch fetch(work.path(), false, false);
        return wait_for([&] {
            rit::next_frame();
            return fetch.poll() >= ins_manifest_fetch::fetch_done;
        }) && fetch.current() == ins_manifest_fetch::fetch_done;
    }

    // The new installation's folder chosen and scanned as the pick-install step does it; nothing is made yet.
    void choose_new_folder()
    {
        install_path = parent.path() + "Corvida 12/";
        ins_install_folder = install_path;
        ASSERT_TRUE(ins_scan_install_location(ins_capture_session()).finished);
    }

    // Runs frames until the step is left or the condition holds.
    bool run_until(wizard_driver& driver, run_wizard& wizard, const std::function<bool()>& condition = {})
    {
        return wait_for([&] {
            rit::next_frame();
            driver.update_frame();
            return driver.current_step() != wizard.run || (condition && condition());
        });
    }

    // The known installations in a folder of the test's own, listing another installation: a test that calls
    // it records what the steps register.
    void use_own_registry()
    {
        env.set("XDG_DATA_HOME", appdata.path().c_str());
        appdata.write(known_installs_file_name, other_installation);
    }
    std::string registry() const { return appdata.read(known_installs_file_name); }

    test_folder work, parent, appdata;
    std::string install_path;
    scoped_env env;
    const std::string other_installation = "/elsewhere/Corvida 12/\n";
};

} // namespace

TEST_F(run_install_step, a_new_install_leaves_exactly_its_preference_files_and_receipt)
{
    ASSERT_TRUE(fetch_manifest());
    choose_new_folder();
    // The build the receipt names is the manifest's selected build.
    get_installer_directory().selected_build = 12345;
    run_wizard wizard(true, 0);
    wizard_driver driver(wizard, {});
    driver.go_to(wizard.run, wizard_leave_forward);
    ASSERT_EQ(driver.current_step(), wizard.run);
    bool saw_progress = false;
    ASSERT_TRUE(run_until(driver, wizard, [&] {
        const wizard_display_state& s = driver.display_state();
        if (driver.current_step() == wizard.run && s.title == "Installing" && s.progress >= 0) {
            saw_progress = true;
            EXPECT_EQ(s.back_step, wizard.before);
            EXPECT_EQ(s.next_step, wizard_step_none);
        }
        return false;
    }));
    EXPECT_TRUE(saw_progress);
    EXPECT_EQ(driver.current_step(), wizard.result);
    EXPECT_TRUE(wizard.get_error().ok()) << wizard.get_error_text();

    expect_installation_matches(install_path);
    EXPECT_EQ(read_whole_file(install_path + "Output/preferences/Corvida Analytics.prf"),
        "I\n10 Version\n_send_analytics 2\n");
    EXPECT_EQ(read_whole_file(install_path + "Output/preferences/Corvida.prf"), "I\n10 Version\n_lang 0\n");
    EXPECT_EQ(read_whole_file(install_path + "Global Scenery/installer_receipt.json"),
        "{\n\t\"version\":1,\n\t\"build_number\":12345\n}\n");
    EXPECT_EQ(mode_of(install_path + "Output/preferences/Corvida Analytics.prf"), "600");

    EXPECT_NE(wizard.console.find("Files: 4\n"), std::string::npos) << wizard.console;
    EXPECT_NE(wizard.console.find("Source: 1\n"), std::string::npos) << wizard.console;
    EXPECT_NE(wizard.console.find("Complete: yes\nFatal Errors: 0\n"), std::string::npos) << wizard.console;
    EXPECT_NE(log.text().find("Beginning installation to " + install_path), std::string::npos);
}

TEST_F(run_install_step, stopping_in_the_error_dialog_takes_away_exactly_the_folder_the_step_made)
{
    // The raw file is gone from both mirrors: an error that no retry mends.
    standin_fault gone;
    gone.kind = standin_fault_kind::status;
    gone.status = 404;
    gone.count = 0;
    add_mirror_fault("Read Me.txt", gone);

    struct stop_case {
        const char* name;
        bool target_changed; // a command chose another folder while the install ran
        bool listed_before; // the known installations named the folder before the install began
        bool removed;
    };
    const stop_case cases[] = {
        { "the folder made for the install", false, false, true },
        { "another folder chosen since", true, false, false },
        { "a folder listed before the install", false, true, true },
    };
    use_own_registry();
    rit::options_scope registering("");
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fetch_manifest());
        choose_new_folder();
        EXPECT_FALSE(parent.exists("Corvida 12"));
        const std::string listed_before = other_installation + (c.listed_before ? install_path + "\n" : "");
        appdata.write(known_installs_file_name, listed_before);
        run_wizard wizard(true, 0);
        rit::dialog_answers stop(ins_abort_command_abort);
        wizard_driver driver(wizard, {});
        driver.go_to(wizard.run, wizard_leave_forward);
        ASSERT_EQ(driver.current_step(), wizard.run);
        ASSERT_TRUE(wizard.run->new_install_folder().holds_folder());
        // Entering the step made the folder; the command changes the choice before the first frame, which may
        // already bring the failure and the stop dialog.
        if (c.target_changed)
            ins_install_folder = parent.path() + "Elsewhere/";
        ASSERT_TRUE(run_until(driver, wizard));
        EXPECT_EQ(stop.shown(), 1);
        EXPECT_EQ(driver.current_step(), wizard.result);
        EXPECT_EQ(wizard.get_error(), err_from_http(404)) << wizard.get_error_text();
        EXPECT_EQ(wizard.get_result(), 2);
        EXPECT_EQ(wizard.run->fatal_error_count(), 1);
        EXPECT_EQ(parent.exists("Corvida 12"), !c.removed);
        // The line goes with the folder, and only a line the install added; a folder that stays stays listed.
        EXPECT_EQ(registry(), c.removed ? listed_before : other_installation + install_path + "\n");
        if (wizard.console.find("Files: ") != std::string::npos) {
            EXPECT_NE(wizard.console.find("Complete: no\nFatal Errors: 1\n"), std::string::npos) << wizard.console;
        }
        EXPECT_FALSE(wizard.run->run()->pipeline.exists());

        // The failed item is an address: the message has no "Path:" paragraph.
        const std::string text = log.text();
        EXPECT_NE(text.find("The install failed.\n\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("Path: "), std::string::npos) << text;
        EXPECT_NE(text.find("Stop or go on."), std::string::npos) << text;

        // Whatever stayed is cleared away for the next case.
        std::error_code ignored;
        std::filesystem::remove_all(parent.path() + "Corvida 12", ignored);
        get_installer_directory().clear();
    }
}

TEST_F(run_install_step, the_progress_is_worked_out_afresh_at_its_own_pace_and_held_in_between)
{
    // The raw file's answer stalls on both mirrors: every other archive arrives while the step runs.
    standin_fault stalled;
    stalled.kind = standin_fault_kind::stall;
    stalled.seconds = standin_fault_max_seconds;
    stalled.count = 0;
    add_mirror_fault("Read Me.txt", stalled);
    ASSERT_TRUE(fetch_manifest());
    choose_new_folder();
    run_wizard wizard(true, 0);
    wizard_driver driver(wizard, {});
    driver.go_to(wizard.run, wizard_leave_forward);
    ASSERT_EQ(driver.current_step(), wizard.run);
    const auto shown = [&driver] {
        const wizard_display_state& s = driver.display_state();
        return std::make_tuple(s.progress, s.detail_text, s.status_text);
    };

    // The first frame shows the progress at once. Frames on the same clock reading hold it, while the archives
    // arrive and the download's own counters move on.
    rit::next_frame();
    driver.update_frame();
    const auto first = shown();
    const ins_pipeline_state& pipeline = wizard.run->run()->pipeline;
    ASSERT_TRUE(wait_for([&] {
        driver.update_frame();
        EXPECT_EQ(shown(), first);
        return pipeline.requests_sent > 1 && pipeline.results_received == pipeline.requests_sent - 1;
    }));
    ASSERT_EQ(driver.current_step(), wizard.run);
    driver.update_frame();
    EXPECT_EQ(shown(), first);

    // Short of the pace the same; past it, the progress of what arrived, held again from then on.
    rit::next_frame(ins_progress_refresh_seconds * 0.9);
    driver.update_frame();
    EXPECT_EQ(shown(), first);
    rit::next_frame(ins_progress_refresh_seconds * 0.2);
    driver.update_frame();
    const auto second = shown();
    EXPECT_GT(std::get<0>(second), std::get<0>(first));
    EXPECT_LT(std::get<0>(second), 1.0f);
    rit::next_frame();
    driver.update_frame();
    EXPECT_EQ(shown(), second);

    // A scripted run stops without asking.
    rit::options_scope scripted("--script=install.txt");
    driver.press_back();
    EXPECT_EQ(driver.current_step(), wizard.before);
}

TEST_F(run_install_step, a_new_install_never_takes_over_a_folder_that_exists)
{
    ASSERT_TRUE(fetch_manifest());
    choose_new_folder();
    // A folder of that name appeared after the choice was checked.
    parent.write("Corvida 12/theirs.txt", "made meanwhile");
    use_own_registry();
    rit::options_scope registering("");
    run_wizard wizard(true, 0);
    wizard_driver driver(wizard, {});
    driver.go_to(wizard.run, wizard_leave_forward);
    // The step goes back at once: nothing is installed into it, nothing of it is removed, nothing is recorded.
    EXPECT_EQ(driver.current_step(), wizard.before);
    EXPECT_FALSE(wizard.run->new_install_folder().holds_folder());
    EXPECT_EQ(parent.tree(), (std::vector<std::string> { "Corvida 12/", "Corvida 12/theirs.txt" }));
    EXPECT_EQ(registry(), other_installation);
    EXPECT_NE(log.text().find("Creating the install folder " + install_path + " failed"), std::string::npos);
}

TEST_F(run_install_step, back_during_an_update_asks_and_a_stop_keeps_the_files)
{
    // An installation that lacks the glider.
    test_folder installation;
    for (const auto& [path, bytes] : rit::build_files())
        if (path.rfind("Aircraft/", 0) != 0)
            installation.write(path, bytes);
    // The glider's archive crawls, so the update is still running when Back is pressed.
    standin_fault slow;
    slow.kind = standin_fault_kind::slow;
    slow.rate = 1000;
    slow.count = 0;
    add_mirror_fault("Aircraft*", slow);
    ASSERT_TRUE(fetch_manifest());
    ins_install_folder = installation.path();
    ASSERT_TRUE(ins_scan_install_location(ins_capture_session()).finished);
    use_own_registry();
    rit::options_scope registering("");

    run_wizard wizard(false, 1);
    wizard_driver driver(wizard, {});
    driver.go_to(wizard.run, wizard_leave_forward);
    ASSERT_TRUE(run_until(driver, wizard, [&] {
        return wizard.run->phase() == any_run_install::run_pumping && wizard.run->run()->pipeline.requests_sent > 0;
    }));
    ASSERT_EQ(driver.current_step(), wizard.run);

    // Nobody can answer the question: the step stays and goes on.
    driver.press_back();
    EXPECT_EQ(driver.current_step(), wizard.run);
    EXPECT_NE(log.text().find("\tCANCEL INSTALLATION IN PROGRESS?\n"), std::string::npos);
    EXPECT_NE(log.text().find("\tStop now?\n"), std::string::npos);

    // A scripted run stops without asking: the update's files stay as they are.
    {
        rit::options_scope scripted("--script=update.txt");
        driver.press_back();
    }
    EXPECT_EQ(driver.current_step(), wizard.before);
    EXPECT_EQ(registry(), other_installation + installation.path() + "\n") << "a stopped update stays listed";
    EXPECT_EQ(wizard.run->phase(), any_run_install::run_start);
    EXPECT_FALSE(wizard.run->run()->pipeline.exists());
    EXPECT_EQ(installation.read("Corvida 12.bin"), rit::build_files().at("Corvida 12.bin"));
    EXPECT_EQ(installation.read("Read Me.txt"), "read me");
    EXPECT_FALSE(installation.exists("Output/preferences/Corvida.prf"));
    EXPECT_FALSE(installation.exists("Global Scenery/installer_receipt.json"));
    EXPECT_TRUE(wizard.console.empty() || wizard.console.find("Complete: no\n") != std::string::npos) << wizard.console;
}

TEST_F(run_install_step, the_store_copy_completion_reaches_the_step_only_while_it_exists)
{
    std::function<void()> pending;
    std::string copied_into;
    UTL_scoped_services<ins_store_copy_services> account({ [&](const std::string& folder, std::function<void()> done) {
        copied_into = folder;
        pending = std::move(done);
        return true;
    } });
    for (const bool destroy_first : { false, true }) {
        SCOPED_TRACE(destroy_first ? "step destroyed first" : "step alive");
        ASSERT_TRUE(fetch_manifest());
        choose_new_folder();
        {
            run_wizard wizard(true, 0);
            wizard_driver driver(wizard, {});
            driver.go_to(wizard.run, wizard_leave_forward);
            ASSERT_TRUE(run_until(driver, wizard, [&] { return static_cast<bool>(pending); }));
            EXPECT_EQ(copied_into, install_path);
            // The step waits for the copy, frame after frame.
            for (int i = 0; i < 3; ++i) {
                rit::next_frame();
                driver.update_frame();
            }
            EXPECT_EQ(driver.current_step(), wizard.run);
            EXPECT_EQ(wizard.run->phase(), any_run_install::run_waiting_store_copy);
            if (!destroy_first) {
                pending();
                driver.update_frame();
                EXPECT_EQ(driver.current_step(), wizard.result);
            }
        }
        // The wizard and its step are gone; a copy that ends now reaches nothing.
        if (destroy_first)
            pending();
        pending = nullptr;
        // A finished install stays, whichever way the step went.
        EXPECT_TRUE(read_whole_file(install_path + "Read Me.txt") == "read me");
        std::error_code ignored;
        std::filesystem::remove_all(install_path, ignored);
        get_installer_directory().clear();
    }
}

TEST(run_install_texts, the_status_follows_the_servers_and_the_retries)
{
    struct text_case {
        const char* name;
        ins_install_progress in;
        float progress;
        const char* detail;
        const char* status;
    };
    const auto rows = [](std::initializer_list<ins_server_rate> list) { return std::vector<ins_server_rate>(list); };
    // The servers' paragraphs start on the line after the summary, each closed by two line feeds.
    const text_case cases[] = {
        { "every server timed out",
            { rows({ { "Mirror A", -1 }, { "Mirror B", -1 } }), 100, 400, 1, 4, 0.5f, "Aircraft/a.acf", 0 }, 0.25f,
            "Installing: Aircraft/a.acf",
            "Unable to download. Please check your internet connection.\nThe installer will try to download again "
            "shortly.\nPress the Back button to cancel installation.\nUnable to download from server Mirror A.\n\n"
            "Unable to download from server Mirror B.\n\n" },
        { "three files wait for a retry", { rows({ { "Mirror A", 50 }, { "Mirror B", 0 } }), 400, 400, 4, 4, 0, "", 3 },
            1.0f, "", "Retrying files due to network errors, this may take up to 10 minutes (3 files remaining)..." },
        { "one server of the content network",
            { rows({ { "Content network", 100.7f } }), 1000, 13100, 2, 4, 0.5f, "b.bin", 0 }, 1000.0f / 13100.0f,
            "Installing: b.bin",
            "About 2 minutes left in the install, downloading at 100 kilobytes/second from 1 download server.\n"
            "Downloading at 100 kilobytes/second from Content network.\n\n" },
        { "the total not known yet", { rows({ { "Mirror A", 0 }, { "Mirror B", 1 } }), 0, 0, 1, 4, 0.375f, "c.txt", 0 },
            0.375f, "Installing: c.txt",
            "About 0 seconds left in the install, downloading at 1 kilobyte/second from 2 download servers.\n"
            "Contacting Mirror A.\n\nDownloading at 1 kilobyte/second from Mirror B.\n\n" },
        { "no rate measured: no division by it", { rows({ { "Mirror A", 0 } }), 10, 400, 1, 4, 0, "c.txt", 0 },
            10.0f / 400.0f, "Installing: c.txt",
            "About 0 seconds left in the install, downloading at 0 kilobytes/second from 1 download server.\n"
            "Contacting Mirror A.\n\n" },
        { "from a DVD", { {}, 0, 0, 4, 4, 0, "", 0 }, 1.0f, "Finishing up...", "Installing files from DVD." },
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        wizard_display_state state;
        ins_describe_install_progress(c.in, state);
        EXPECT_FLOAT_EQ(state.progress, c.progress);
        EXPECT_EQ(state.detail_text, c.detail);
        EXPECT_EQ(state.status_text, c.status);
    }
}

TEST(run_install_texts, the_scenery_receipt_rule_and_the_rate_text)
{
    struct receipt_case {
        const char* name;
        int32_t kind;
        bool content_network;
        int32_t scenery_scope;
        bool selected, installed; // a tile set in the selected and in the installed regions
        bool applies;
    };
    const receipt_case cases[] = {
        { "new install", 0, false, 0, true, true, true },
        { "update from the content network with scenery", 1, true, 1, false, false, true },
        { "update from the content network without scenery", 1, true, 0, false, false, false },
        { "update from the mirrors", 1, false, 1, false, false, false },
        { "scenery change, nothing installed yet", 2, false, 1, true, false, true },
        { "scenery change, nothing selected", 2, false, 1, false, true, true },
        { "scenery change of an installation with scenery", 2, false, 1, true, true, false },
        { "another kind", 3, true, 1, false, false, false },
    };
    const ins_install_scope scope_before = ins_scope;
    for (const receipt_case& c : cases) {
        SCOPED_TRACE(c.name);
        ins_scope.scenery_files = c.scenery_scope;
        ins_selected_regions().fill(0);
        ins_installed_regions().fill(0);
        ins_selected_regions()[40] = c.selected ? 1 : 0;
        ins_installed_regions()[300] = c.installed ? 1 : 0;
        EXPECT_EQ(ins_scenery_receipt_applies(c.kind, c.content_network), c.applies);
    }
    ins_scope = scope_before;
    ins_selected_regions().fill(0);
    ins_installed_regions().fill(0);

    EXPECT_EQ(ins_format_rate(1.9f), "1 kilobyte/second");
    EXPECT_EQ(ins_format_rate(2.0f), "2 kilobytes/second");
    EXPECT_EQ(ins_format_rate(std::nanf("")), "0 kilobytes/second");
    EXPECT_EQ(ins_format_rate(-1.0f), "0 kilobytes/second");
}

TEST(run_install_preferences, the_proxy_is_written_without_its_credentials_for_the_owner_only)
{
    test_folder folder;
    const int32_t permission = ins_analytics_permission;
    const int32_t language = get_app_settings().language.load();
    ins_analytics_permission = 0;
    get_app_settings().language.store(3);
    UTL_http_set_proxy("http://ann:secret@proxy.example:3128");
    ins_write_new_install_preferences(folder.path());
    UTL_http_set_proxy("");
    ins_analytics_permission = permission;
    get_app_settings().language.store(language);

    EXPECT_EQ(folder.read("Output/preferences/Corvida Analytics.prf"),
        "I\n10 Version\n_send_analytics 1\n_proxy_host http://proxy.example:3128\n");
    EXPECT_EQ(mode_of(folder / "Output/preferences/Corvida Analytics.prf"), "600");
    EXPECT_EQ(folder.read("Output/preferences/Corvida.prf"), "I\n10 Version\n_lang 3\n");
}

TEST(run_install_dvd, the_disc_a_file_waits_for_is_found_in_whichever_drive_holds_it)
{
    // Disc 1 in the first drive, with its manifest; a second drive empty for now.
    test_folder drives;
    drives.write("sr0/dvd_version.txt", "I\n1200 Version\nDVD\nVERSION build_1\n");
    drives.write("sr0/build_1/directory.txt.zip",
        to_text(zip_bytes(
            { { "directory.txt", "I\n1100 Version\nINSTALLER\nFILE 8 1 3 10 3 10 1 1 s scenery/a.scn\n" } })));
    drives.write("sr1/.keep", "");
    UTL_scoped_services<dvd_scan_services> drive_list({ .drive_roots = [&] {
        return std::vector<std::string> { drives / "sr0/", drives / "sr1/" };
    } });
    installer_directory& dir = get_installer_directory();
    dir.clear();
    ASSERT_EQ(dir.scan_dvd(), 0);
    ASSERT_EQ(dir.groups.size(), 1u);
    // The file lies on the second disc.
    dir.file_for_selected_build(0).disk = 1;
    ins_pending_dvd_group() = 0;
    const std::string name = ins_remote_file_name(dir, dir.file_for_selected_build(0).path, 0);

    EXPECT_EQ(ins_pending_dvd_number(false), 1);
    EXPECT_FALSE(ins_locate_pending_dvd()) << "no drive holds the file yet";
    drives.write("sr1/" + dir.build_base + "/" + name, "the file");
    EXPECT_TRUE(ins_locate_pending_dvd());
    EXPECT_EQ(ins_current_disk, 1);
    EXPECT_EQ(dir.dvd_root, drives / "sr1/");

    // A group on no disc needs none.
    dir.file_for_selected_build(0).disk = -1;
    EXPECT_TRUE(ins_locate_pending_dvd());
    EXPECT_EQ(ins_current_disk, -1);

    ins_pending_dvd_group() = -1;
    ins_dvd_marker_path().clear();
    ins_current_disk = -2;
    dir.clear();
}
