#include "app/Installer-f/engine/ins_checksum_scan.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/ins_common/ins_checksum_steps.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "app/Installer-f/ins_common/tests/wizard_test_steps.h"
#include "core/debug/err_text.h"
#include "core/installer/ins_state.h"
#include "core/installer/ins_totals.h"
#include "tools/testing/test_folder.h"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <regex>

namespace {

using wizard_testing::plain_step;

// The update's part around the two steps: a step before, the scan, the disk check, a stand-in for the run-install
// step and the result step.
class update_steps : public wizard_collection {
public:
    update_steps(any_checksum_scope scope, bool checksum_is_last = false)
    {
        before = add_step(std::make_unique<plain_step>(*this, "before"));
        checksum = add_step(std::make_unique<any_checksum>(*this, scope,
            any_checksum_texts {
                "Checking Installed Files", "Scanning %1:folder path% to see what files need updating." }));
        if (checksum_is_last)
            return;
        disk = add_step(std::make_unique<net_check_disk>(*this));
        run = add_step(std::make_unique<plain_step>(*this, "run"));
        result = add_step(std::make_unique<plain_step>(*this, "result"));
    }
    plain_step* before = nullptr;
    any_checksum* checksum = nullptr;
    net_check_disk* disk = nullptr;
    plain_step* run = nullptr;
    plain_step* result = nullptr;
};

class checksum_steps_test : public ::testing::Test {
protected:
    checksum_steps_test()
    {
        ins_install_folder = folder.path();
        ins_set_install_scope(1, 1, 0);
        ins_manifest_download_rate = 0;
        ins_install_totals = {};
    }
    ~checksum_steps_test() override
    {
        ins_install_folder = saved_folder;
        ins_scope = saved_scope;
        ins_manifest_download_rate = 0;
        ins_install_totals = {};
    }

    static wizard_driver drive(wizard_container& wizard) { return wizard_driver(wizard, {}); }

    // Frames until the current step is another than `step`, with a deadline so that a scan that never ends fails
    // the test instead of hanging it. Checks each frame's detail line while the scan runs.
    static bool frames_until_left(wizard_driver& driver, const wizard_func* step, size_t total_files)
    {
        const std::regex detail("Scanning ([0-9]+) of ([0-9]+) files\\.");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            driver.update_frame();
            if (driver.current_step() != step || driver.quit_requested())
                return true;
            std::smatch match;
            const std::string& text = driver.display_state().detail_text;
            EXPECT_TRUE(std::regex_match(text, match, detail)) << text;
            if (!match.empty()) {
                EXPECT_LE(std::stoul(match[1]), total_files);
                EXPECT_EQ(std::stoul(match[2]), total_files);
            }
        }
        return false;
    }

    test_folder folder;
    log_scope log;
    const std::string saved_folder = ins_install_folder;
    const ins_install_scope saved_scope = ins_scope;
};

std::vector<test_manifest_file> numbered_files(int32_t count)
{
    std::vector<test_manifest_file> files;
    for (int32_t i = 0; i < count; ++i)
        files.push_back({ "Resources/f" + std::to_string(i) + ".txt", "content " + std::to_string(i) });
    return files;
}

} // namespace

TEST_F(checksum_steps_test, the_scan_compares_the_installation_with_the_manifest_and_hands_over_to_the_disk_check)
{
    manifest_scope manifest(numbered_files(200), folder.path());
    for (int32_t i = 0; i < 200; ++i)
        if (i % 4 != 0) // every fourth file missing, every fifth changed
            folder.write(
                "Resources/f" + std::to_string(i) + ".txt", i % 5 == 0 ? "edited" : "content " + std::to_string(i));
    update_steps wizard({ 1, 1, 0, 0 });
    wizard_driver driver = drive(wizard);
    driver.go_to(wizard.checksum, wizard_leave_forward);
    ASSERT_EQ(driver.current_step(), wizard.checksum);

    driver.update_frame();
    if (driver.current_step() == wizard.checksum) {
        const wizard_display_state& state = driver.display_state();
        EXPECT_EQ(state.title, "Checking Installed Files");
        EXPECT_EQ(state.status_text, "Scanning " + folder.path() + " to see what files need updating.");
        EXPECT_EQ(state.back_step, wizard.before);
        EXPECT_EQ(state.next_step, wizard_step_none) << "Continue waits for the scan";
        EXPECT_TRUE(wizard.checksum->scan_running());
    }
    ASSERT_TRUE(frames_until_left(driver, wizard.checksum, 200));
    EXPECT_EQ(driver.current_step(), wizard.disk);
    EXPECT_FALSE(wizard.checksum->scan_running());

    for (int32_t i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        const ins_file_record& record = manifest.record(i);
        if (i % 4 == 0)
            EXPECT_EQ(record.have_signature, "NONE");
        else
            EXPECT_EQ(record.matches, i % 5 == 0 ? 0 : 1);
    }
    // The disk check's enter planned the update: the missing and the changed files.
    EXPECT_EQ(ins_install_totals.install_count, 50 + 30);
    EXPECT_EQ(ins_install_totals.remove_count, 0);

    // Back from the disk check, and from the install after it, never lands on the scan.
    driver.update_frame();
    EXPECT_EQ(driver.display_state().back_step, wizard.before);
    driver.go_to(wizard.run, wizard_leave_forward);
    driver.update_frame();
    EXPECT_EQ(driver.display_state().back_step, wizard.disk);
    driver.go_to(wizard.disk, wizard_leave_back);
    driver.update_frame();
    driver.press_back();
    EXPECT_EQ(driver.current_step(), wizard.before);
}

TEST_F(checksum_steps_test, enter_sets_the_scope_and_an_existence_only_scan_takes_present_files_as_wanted)
{
    manifest_scope manifest({ { "a.txt", "wanted a" }, { "b.txt", "wanted b" } }, folder.path());
    folder.write("a.txt", "something else");
    ins_set_install_scope(1, 1, 0);
    update_steps wizard({ 0, 1, 1, 1 }, true);
    wizard_driver driver = drive(wizard);
    driver.go_to(wizard.checksum, wizard_leave_forward);

    EXPECT_EQ(ins_scope.sim_files, 0);
    EXPECT_EQ(ins_scope.scenery_files, 1);
    EXPECT_EQ(ins_scope.optional_10, 1);
    EXPECT_EQ(ins_scope.optional_20, 1);

    // The manifest's files are sim files, out of this scope: the scan passes them over.
    ASSERT_TRUE(frames_until_left(driver, wizard.checksum, 2)); // finished: Continue after the last step quits
    EXPECT_TRUE(driver.quit_requested());
    EXPECT_TRUE(manifest.record(0).have_signature.empty()) << manifest.record(0).have_signature.str();

    // With sim files in scope, a present file counts as the wanted one without being read.
    update_steps sim_wizard({ 1, 1, 0, 1 });
    wizard_driver sim_driver = drive(sim_wizard);
    sim_driver.go_to(sim_wizard.checksum, wizard_leave_forward);
    ASSERT_TRUE(frames_until_left(sim_driver, sim_wizard.checksum, 2));
    EXPECT_EQ(manifest.record(0).matches, 1);
    EXPECT_EQ(manifest.record(1).have_signature, "NONE");
}

TEST_F(checksum_steps_test, a_file_the_scan_cannot_read_fails_the_step_into_the_result_step_with_the_scans_error)
{
    manifest_scope manifest({ { "a.txt", "a" }, { "blocked.txt", "b" }, { "c.txt", "c" } }, folder.path());
    folder.write("a.txt", "a");
    folder.write("blocked.txt/inside", "a folder where the file belongs cannot be read as one");
    update_steps wizard({ 1, 1, 0, 0 });
    wizard_driver driver = drive(wizard);
    driver.go_to(wizard.checksum, wizard_leave_forward);

    ASSERT_TRUE(frames_until_left(driver, wizard.checksum, 3));
    EXPECT_EQ(driver.current_step(), wizard.result);
    ASSERT_NE(wizard.checksum->run(), nullptr);
    EXPECT_FALSE(wizard.checksum->scan_running());
    std::string item;
    const err_code_t error = ins_get_scan_error(*wizard.checksum->run(), item);
    EXPECT_EQ(item, folder / "blocked.txt");
    EXPECT_TRUE(wizard.get_error().failed());
    EXPECT_EQ(wizard.get_error().code, error.code);
    EXPECT_EQ(wizard.get_error_text(), error_to_string(error));
    EXPECT_NE(log.text().find("Scanning the installation failed at " + folder / "blocked.txt"), std::string::npos);
}

TEST_F(checksum_steps_test, a_failed_scan_stays_a_failure_shown_in_the_status_text_and_is_never_polled_again)
{
    // The scan step last in its wizard: the failure leads back to the step itself, which must not take it for a
    // scan still running (nor start another).
    manifest_scope manifest({ { "blocked.txt", "b" }, { "c.txt", "c" } }, folder.path());
    folder.write("blocked.txt/inside", "x");
    folder.write("c.txt", "c");
    update_steps wizard({ 1, 1, 0, 0 }, true);
    wizard_driver driver = drive(wizard);
    driver.go_to(wizard.checksum, wizard_leave_forward);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (wizard.get_error().ok() && std::chrono::steady_clock::now() < deadline)
        driver.update_frame();
    ASSERT_TRUE(wizard.get_error().failed());
    for (int32_t frame = 0; frame < 3; ++frame) {
        driver.update_frame();
        EXPECT_EQ(driver.current_step(), wizard.checksum);
        EXPECT_EQ(driver.display_state().status_text, wizard.get_error_text());
        EXPECT_TRUE(driver.display_state().detail_text.empty());
        EXPECT_FALSE(driver.progress_shown());
        EXPECT_FALSE(driver.continue_enabled());
        EXPECT_FALSE(wizard.checksum->scan_running());
    }

    // Entering again starts a fresh scan.
    driver.press_back();
    EXPECT_EQ(driver.current_step(), wizard.before);
    driver.go_to(wizard.checksum, wizard_leave_forward);
    EXPECT_EQ(wizard.checksum->scanned_count(), 0);
    driver.update_frame();
    EXPECT_GT(wizard.checksum->scanned_count(), 0);
}

TEST_F(checksum_steps_test, leaving_during_the_scan_stops_its_threads_and_the_next_entry_scans_afresh)
{
    manifest_scope manifest(numbered_files(300), folder.path());
    for (int32_t i = 0; i < 300; ++i)
        folder.write("Resources/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    update_steps wizard({ 1, 1, 0, 0 });
    wizard_driver driver = drive(wizard);
    driver.go_to(wizard.checksum, wizard_leave_forward);

    driver.update_frame();
    if (driver.current_step() == wizard.checksum) { // the scan did not finish within its first frame
        EXPECT_TRUE(wizard.checksum->scan_running());
        EXPECT_GT(wizard.checksum->scanned_count(), 0);
        driver.press_back();
        EXPECT_EQ(driver.current_step(), wizard.before);
        EXPECT_FALSE(wizard.checksum->scan_running());
        driver.go_to(wizard.checksum, wizard_leave_forward);
    }
    EXPECT_EQ(wizard.checksum->scanned_count(), 0);
    ASSERT_TRUE(frames_until_left(driver, wizard.checksum, 300));
    EXPECT_EQ(driver.current_step(), wizard.disk);
    for (int32_t i = 0; i < 300; ++i)
        ASSERT_EQ(manifest.record(i).matches, 1) << i;
}

TEST_F(checksum_steps_test, destroying_the_wizard_during_the_scan_stops_it)
{
    manifest_scope manifest(numbered_files(300), folder.path());
    {
        update_steps wizard({ 1, 1, 0, 0 });
        wizard_driver driver = drive(wizard);
        driver.go_to(wizard.checksum, wizard_leave_forward);
        driver.update_frame();
        driver.window_closed(); // quits without leave
    }
    // The wizard owned the scan's run: its stages ended with it (the sanitizers see any thread left behind).
}

TEST_F(checksum_steps_test, the_disk_check_passes_on_shows_the_download_or_refuses_a_drive_too_small)
{
    manifest_scope manifest({ { "a.txt", std::string(3000, 'a') }, { "b.txt", "b" } }, folder.path());
    get_installer_directory().build_base = "12.05";
    folder.write("a.txt", std::string(3000, 'a'));
    folder.write("b.txt", "b");
    for (int32_t i = 0; i < 2; ++i) {
        manifest.record(i).have_signature = manifest.record(i).signature;
        manifest.record(i).matches = 1;
    }
    update_steps wizard({ 1, 1, 0, 0 });
    wizard_driver driver = drive(wizard);

    // Up to date: the step passes on by itself.
    driver.go_to(wizard.disk, wizard_leave_forward);
    driver.update_frame();
    EXPECT_EQ(driver.current_step(), wizard.run);

    // One file to fetch, on a drive with room for it.
    manifest.record(0).have_signature = "NONE";
    manifest.record(0).matches = 0;
    manifest.record(0).download_kb = 2048;
    driver.go_to(wizard.disk, wizard_leave_back);
    EXPECT_EQ(ins_install_totals.install_count, 1);
    driver.update_frame();
    EXPECT_EQ(driver.current_step(), wizard.disk);
    EXPECT_EQ(driver.display_state().title, "Check Disk Space");
    EXPECT_EQ(
        driver.display_state().status_text, "You are about to download 2 MB of compressed data to update to 12.05.");
    EXPECT_EQ(driver.display_state().back_step, wizard.before) << "Back passes over the scan";
    EXPECT_EQ(driver.display_state().next_step, wizard.run);

    // A file larger than any drive: Continue disabled.
    manifest.record(0).install_kb = 1e15;
    driver.go_to(wizard.run, wizard_leave_forward);
    driver.go_to(wizard.disk, wizard_leave_back);
    driver.update_frame();
    EXPECT_FALSE(driver.continue_enabled());
    EXPECT_EQ(driver.display_state().status_text,
        "There is a newer version of Corvida 12 available, but you do not have enough free disk space to download "
        "and install the update.\n\nPlease free some space on your hard drive.");
    EXPECT_FALSE(ins_has_enough_disk_space(folder.path()));
    EXPECT_NE(ins_disk_space_summary(folder.path(), "enough", "short").find("\n\nshort"), std::string::npos);
}

// The boundary of the room check: free space only equal to what the install needs leaves no room and is too
// little, for Continue and for the panel's verdict alike; more free space than the need is enough.
TEST_F(checksum_steps_test, free_space_only_equal_to_the_need_is_too_little_for_continue_and_for_the_panel)
{
    // /proc has exactly 0 bytes free whatever else the machine does: a need of 0 equals it. A real folder has room
    // for 1 kilobyte.
    test_folder roomy;
    manifest_scope manifest({ { "a.txt", "a" } }, roomy.path());
    manifest.record(0).have_signature = "NONE";
    manifest.record(0).matches = 0;
    update_steps wizard({ 1, 1, 0, 0 });
    wizard_driver driver = drive(wizard);
    struct boundary {
        std::string volume;
        double need_kb;
        bool enough;
    };
    for (const boundary& b : { boundary { "/proc/sys/", 0, false }, boundary { roomy.path(), 1, true },
             boundary { "/proc/sys/", 1, false }, boundary { roomy.path(), 0, true } }) {
        SCOPED_TRACE(b.volume + " " + std::to_string(b.need_kb));
        ins_install_folder = b.volume;
        manifest.record(0).install_kb = b.need_kb;
        // Entering the step works the totals out afresh.
        driver.go_to(wizard.before, wizard_leave_back);
        driver.go_to(wizard.disk, wizard_leave_forward);
        ASSERT_EQ(ins_install_totals.install_count, 1);
        ASSERT_EQ(ins_install_totals.install_kb, b.need_kb);
        driver.update_frame();
        EXPECT_EQ(driver.current_step(), wizard.disk);
        EXPECT_EQ(driver.continue_enabled(), b.enough);
        EXPECT_EQ(ins_has_enough_disk_space(b.volume), b.enough);
        const std::string summary = ins_disk_space_summary(b.volume, "enough", "short");
        EXPECT_TRUE(summary.ends_with(b.enough ? "\n\nenough" : "\n\nshort")) << summary;
    }
}

TEST_F(checksum_steps_test, sizes_are_written_in_kilo_mega_or_gigabytes_at_their_limits)
{
    const std::pair<double, const char*> cases[] = {
        { 0, "0 KB" },
        { 1024, "1024 KB" },
        { 1025, "1 MB" },
        { 2048, "2 MB" },
        { 1024000, "1000 MB" },
        { 1024001, "1.0 GB" },
        { 1048576 * 2.5, "2.5 GB" },
        { -3, "0 KB" },
        { std::numeric_limits<double>::quiet_NaN(), "0 KB" },
        { std::numeric_limits<double>::infinity(), "0 KB" },
    };
    for (const auto& [kilobytes, text] : cases)
        EXPECT_EQ(format_size(kilobytes), text) << kilobytes;
}

TEST_F(checksum_steps_test, the_summary_gives_the_download_time_only_for_a_measured_rate)
{
    // /proc is a volume of size 0 with 0 bytes free, whatever else the machine does: exact texts. (A folder's
    // volume is asked about through its parent, which a new installation folder may not have yet.)
    const std::string volume = "/proc/sys/";
    const std::string head = "Disk size: 0 KB\nFree disk space: 0 KB\nDisk space needed to install: ";
    struct summary_case {
        double install_kb;
        double download_kb;
        float rate;
        std::string expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const summary_case cases[] = {
        // No manifest rate measured (mirrors, DVD): no download line, and no division by it.
        { 1, 2048, 0, head + "1 KB\n\nshort" },
        { 1, 2048, -1, head + "1 KB\n\nshort" },
        { 1, 2048, nan, head + "1 KB\n\nshort" },
        { 1, 2048, inf, head + "1 KB\n\nshort" },
        { 1, 2048, 16384, head + "1 KB\nDownload size: 2 MB (2 minutes)\n\nshort" },
        { 1, 1e15, 1e-30f, head + "1 KB\nDownload size: 953674316.4 GB (2147483647 hours)\n\nshort" },
        // Installed size equal to the free space: no room to spare, too little.
        { 0, 0, 1000, head + "0 KB\nDownload size: 0 KB (0 seconds)\n\nshort" },
    };
    manifest_scope manifest({}, volume);
    for (const summary_case& c : cases) {
        SCOPED_TRACE(c.expected);
        ins_install_totals = {};
        ins_install_totals.install_kb = c.install_kb;
        ins_install_totals.download_kb = c.download_kb;
        ins_manifest_download_rate = c.rate;
        EXPECT_EQ(ins_disk_space_summary(volume, "enough", "short"), c.expected);
    }
    EXPECT_FALSE(ins_has_enough_disk_space(volume));
}

TEST_F(checksum_steps_test, a_volume_that_cannot_be_asked_gives_no_summary_and_counts_as_enough)
{
    manifest_scope manifest({ { "a.txt", "a" } }, folder.path());
    ins_install_totals.install_kb = 1e15;
    EXPECT_EQ(ins_disk_space_summary(folder / "missing/deeper/", "enough", "short"), "");
    EXPECT_TRUE(ins_has_enough_disk_space(folder / "missing/deeper/"));
}
