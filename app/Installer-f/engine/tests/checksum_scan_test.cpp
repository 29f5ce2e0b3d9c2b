/*
 * Drives the checksum scan by polling it and checks what it leaves in the manifest's records: the
 * signature found on disk, or "NONE", and whether it matches the wanted one. Each test writes
 * files to a temporary folder, builds a manifest of the wanted contents and calls
 * ins_poll_checksum_scan, mostly through run_scan, until it reports the end. The caller holds the
 * cursor and hands it back on each call, while the scan's progress and its error belong to the
 * run. A read failure is a status of its own, after which polling goes on.
 */
#include "app/Installer-f/engine/ins_checksum_scan.h"
#include "app/Installer-f/engine/ins_install_run.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "tools/testing/test_folder.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

// What a polled scan amounted to. If finished is still false, the deadline passed first, so tests
// assert it before they look at the records.
struct scan_outcome {
    int32_t calls = 0;
    int32_t read_failures = 0;
    bool finished = false;
};

// Polls as a frame loop would, with a deadline so that a broken scan fails instead of hanging.
scan_outcome run_scan(ins_install_run& run, int32_t exists_only = 0, const std::vector<uint8_t>* known = nullptr)
{
    scan_outcome outcome;
    // Starts at 0 for a new scan and is then moved on by the scan alone; resetting it between
    // calls would lose the place in the manifest.
    int32_t cursor = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Starts out of range, so a call that does not set the progress fails the check below.
        float progress = -1;
        const int32_t status = ins_poll_checksum_scan(run, cursor, exists_only, progress, known);
        ++outcome.calls;
        EXPECT_GE(progress, 0.0f);
        EXPECT_LE(progress, 1.0f);
        // Each failure comes out of one call, so counting the statuses counts the files that could
        // not be read. The loop goes on, as the scan does.
        if (status == ins_scan_read_failed)
            ++outcome.read_failures;
        if (status == ins_scan_finished) {
            outcome.finished = true;
            break;
        }
    }
    // Holds after a finished scan; a scan that ran into the deadline fails here as well.
    EXPECT_FALSE(ins_checksum_scan_running(run));
    return outcome;
}

class checksum_scan_test : public ::testing::Test {
protected:
    test_folder folder;
    log_scope log;
};

} // namespace

TEST_F(checksum_scan_test, a_real_folder_is_compared_with_the_manifest)
{
    // One file for each outcome: unchanged, changed, missing, belonging to another system, and
    // edited by the user. extra.txt is on disk only.
    manifest_scope manifest({ { "same.txt", "v2" }, { "Aircraft/changed.acf", "v2" }, { "Aircraft/missing.acf", "v2" },
                                { "mac_only.dylib", "mac" }, { "user.prf", "shipped" } },
        folder.path());
    folder.write("same.txt", "v2");
    folder.write("Aircraft/changed.acf", "v1");
    folder.write("mac_only.dylib", "edited");
    folder.write("user.prf", "edited by the user");
    folder.write("extra.txt", "not in the manifest");
    manifest.record(3).os = ins_os_mac;
    // A text no hash can produce, so any write to this record would show.
    manifest.record(3).have_signature = "not scanned";

    const scan_outcome outcome = run_scan(manifest.run());
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.read_failures, 0);

    EXPECT_EQ(manifest.record(0).have_signature, md5_of("v2"));
    EXPECT_EQ(manifest.record(0).matches, 1);
    EXPECT_EQ(manifest.record(1).have_signature, md5_of("v1"));
    EXPECT_EQ(manifest.record(1).matches, 0);
    EXPECT_EQ(manifest.record(2).have_signature, "NONE");
    EXPECT_EQ(manifest.record(3).have_signature, "not scanned"); // another system's file is left alone
    // The signature is that of the contents on disk, not of what was shipped; this is how a user's
    // edit can be told apart later.
    EXPECT_EQ(manifest.record(4).have_signature, md5_of("edited by the user"));
    EXPECT_NE(log.text().find("Filesystem scan took "), std::string::npos);
    // The scan goes by the manifest and not by the folder's contents, so an unlisted file is
    // neither recorded nor touched.
    EXPECT_EQ(folder.read("extra.txt"), "not in the manifest");
}

TEST_F(checksum_scan_test, a_missing_installation_folder_marks_every_file_missing_at_once)
{
    manifest_scope manifest({ { "a.txt", "a" }, { "b.txt", "b" } }, folder / "not there/");
    // "NONE" as the wanted signature means that the file should not exist.
    manifest.record(1).signature = "NONE";
    int32_t cursor = 0;
    float progress = 0;
    EXPECT_EQ(ins_poll_checksum_scan(manifest.run(), cursor, 0, progress), ins_scan_finished);
    // Nothing was queued: the records were filled in directly, all in one call.
    EXPECT_EQ(cursor, 0);
    EXPECT_FALSE(ins_checksum_scan_running(manifest.run()));
    EXPECT_EQ(manifest.record(0).have_signature, "NONE");
    EXPECT_EQ(manifest.record(0).matches, 0);
    EXPECT_EQ(manifest.record(1).matches, 1); // wanted absent, and absent it is
    // Looking for the folder must not create it.
    EXPECT_FALSE(folder.exists("not there"));
}

TEST_F(checksum_scan_test, an_empty_manifest_finishes_on_the_first_call)
{
    manifest_scope manifest({}, folder.path());
    int32_t cursor = 0;
    float progress = -1;
    EXPECT_EQ(ins_poll_checksum_scan(manifest.run(), cursor, 0, progress), ins_scan_finished);
    // A share of zero files has to come out as 0 and not as a division by zero; the -1 above shows
    // that it was really set.
    EXPECT_EQ(progress, 0.0f);
    EXPECT_NE(log.text().find("Filesystem scan took "), std::string::npos);
}

// 3000 files are more than the 2048 that the first call is sure to queue, so the scan has to keep
// its place in the manifest and go on from there.
TEST_F(checksum_scan_test, more_files_than_the_queues_hold_are_fed_over_several_calls)
{
    std::vector<test_manifest_file> files;
    for (int32_t i = 0; i < 3000; ++i) {
        files.push_back({ "f/" + std::to_string(i), std::to_string(i) });
        if (i % 3 != 0) // every third one missing
            folder.write("f/" + std::to_string(i), std::to_string(i));
    }
    manifest_scope manifest(files, folder.path());

    // The first call queues at least a queue's worth (readers may free slots meanwhile); later calls the rest.
    int32_t cursor = 0;
    float progress = 0;
    const int32_t first = ins_poll_checksum_scan(manifest.run(), cursor, 0, progress);
    EXPECT_GE(cursor, 2048);
    EXPECT_TRUE(first == ins_scan_running || first == ins_scan_finished);
    (void)ins_stop_checksum_scan(manifest.run());

    // Starts again from the beginning after the stop, which also shows that a stopped run can be
    // scanned anew.
    const scan_outcome outcome = run_scan(manifest.run());
    ASSERT_TRUE(outcome.finished);
    for (int32_t i = 0; i < 3000; ++i) {
        SCOPED_TRACE(i);
        // An assertion and not an expectation, so a broken scan reports the first wrong record
        // instead of thousands.
        ASSERT_EQ(manifest.record(i).matches, i % 3 != 0 ? 1 : 0);
    }
}

// A stop does not drop what is already queued. Each record is then either complete or untouched,
// and the cursor marks the border between the two.
TEST_F(checksum_scan_test, stopping_waits_until_every_queued_file_is_hashed)
{
    std::vector<test_manifest_file> files;
    for (int32_t i = 0; i < 2500; ++i) {
        files.push_back({ std::to_string(i), "x" });
        folder.write(std::to_string(i), "x");
    }
    manifest_scope manifest(files, folder.path());
    for (int32_t i = 0; i < 2500; ++i)
        manifest.record(i).have_signature = "unset";

    int32_t cursor = 0;
    float progress = 0;
    // Small files may all be hashed within the first call; otherwise the stop waits for the queued ones.
    const int32_t first = ins_poll_checksum_scan(manifest.run(), cursor, 0, progress);
    EXPECT_TRUE(first == ins_scan_running || first == ins_scan_finished);
    EXPECT_TRUE(ins_stop_checksum_scan(manifest.run()));
    EXPECT_FALSE(ins_checksum_scan_running(manifest.run()));
    for (int32_t i = 0; i < 2500; ++i) {
        SCOPED_TRACE(i);
        // For example, with the cursor at 2048, records 0 to 2047 hold the hash and 2048 to 2499
        // still say "unset".
        ASSERT_EQ(manifest.record(i).have_signature, i < cursor ? md5_of("x") : "unset");
    }
    EXPECT_TRUE(ins_stop_checksum_scan(manifest.run())); // nothing running: nothing to do
}

TEST_F(checksum_scan_test, two_runs_scan_at_once_each_into_its_own_manifest_and_error)
{
    // Run one works on the program's manifest and this folder; run two on a manifest of its own, a copy, over
    // another folder where one file was changed and one cannot be read. Polled in turns, neither sees the other.
    manifest_scope manifest({ { "a.txt", "a" }, { "blocked.txt", "b" }, { "c.txt", "c" } }, folder.path());
    folder.write("a.txt", "a");
    folder.write("blocked.txt", "b");
    folder.write("c.txt", "c");
    test_folder other_folder;
    other_folder.write("a.txt", "changed");
    other_folder.write("blocked.txt/inside", "a folder where the file belongs cannot be read as one");
    other_folder.write("c.txt", "c");
    // Copied before either scan begins, so both manifests start from the same records and later
    // differences come from the scans.
    installer_directory other_manifest = get_installer_directory();
    // The run writes its results into other_manifest, which is read again below, so that object
    // has to outlive the run.
    ins_install_run other(test_session(other_folder.path()), other_manifest);

    // Each run needs its own cursor and status; only the progress value is shared, and nothing
    // reads it.
    int32_t cursor = 0, other_cursor = 0;
    int32_t status = ins_scan_running, other_status = ins_scan_running;
    int32_t other_failures = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((status != ins_scan_finished || other_status != ins_scan_finished)
        && std::chrono::steady_clock::now() < deadline) {
        float progress = 0;
        if (status != ins_scan_finished)
            status = ins_poll_checksum_scan(manifest.run(), cursor, 0, progress);
        EXPECT_NE(status, ins_scan_read_failed);
        if (other_status != ins_scan_finished)
            other_status = ins_poll_checksum_scan(other, other_cursor, 0, progress);
        // A failure is counted once, because the status is replaced by the next call's in the
        // following round.
        if (other_status == ins_scan_read_failed)
            ++other_failures;
    }
    ASSERT_EQ(status, ins_scan_finished);
    ASSERT_EQ(other_status, ins_scan_finished);
    EXPECT_FALSE(ins_checksum_scan_running(manifest.run()));
    EXPECT_FALSE(ins_checksum_scan_running(other));

    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(manifest.record(i).matches, 1) << i;
    EXPECT_EQ(other_manifest.file_for_selected_build(0).have_signature, md5_of("changed"));
    EXPECT_EQ(other_manifest.file_for_selected_build(1).have_signature, "NONE");
    EXPECT_EQ(other_manifest.file_for_selected_build(2).matches, 1);

    EXPECT_EQ(other_failures, 1);
    std::string item;
    EXPECT_TRUE(ins_get_scan_error(other, item).failed());
    EXPECT_EQ(item, other_folder / "blocked.txt");
    // The query overwrites the item, so the path from the other run must be gone and not left in
    // place.
    EXPECT_TRUE(ins_get_scan_error(manifest.run(), item).ok());
    EXPECT_EQ(item, "");
}

TEST_F(checksum_scan_test, a_read_failure_is_reported_and_the_scan_goes_on)
{
    manifest_scope manifest({ { "a.txt", "a" }, { "blocked.txt", "b" }, { "c.txt", "c" } }, folder.path());
    folder.write("a.txt", "a");
    // A folder in the file's place fails to open as a file whatever the user's rights, whereas
    // removed read permission would not stop an administrator account.
    folder.write("blocked.txt/inside", "a folder where the file belongs cannot be read as one");
    folder.write("c.txt", "c");

    const scan_outcome outcome = run_scan(manifest.run());
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.read_failures, 1);
    std::string item;
    const err_code_t error = ins_get_scan_error(manifest.run(), item);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(item, folder / "blocked.txt");
    EXPECT_EQ(manifest.record(0).matches, 1);
    EXPECT_EQ(manifest.record(2).matches, 1);
    // Not taken for a file the user changed: the planning fetches it again instead of keeping it.
    EXPECT_EQ(manifest.record(1).have_signature, "NONE");
    // Planning works from the records the scan has just filled in, so it has to come after the
    // scan.
    EXPECT_TRUE(ins_plan_file_actions(manifest.run(), true));
    EXPECT_EQ(manifest.record(1).install, 1);
    EXPECT_EQ(manifest.record(0).install, 0);
}

// The folder is empty and the scan only looks for existence, so a record in scope turns to "NONE"
// and one out of scope keeps its sentinel text.
TEST_F(checksum_scan_test, the_scope_decides_which_files_are_scanned)
{
    manifest_scope manifest({ { "sim.txt", "s" }, { "Scenery/tile.scn", "t" }, { "extras.txt", "o" } }, folder.path());
    manifest.record(1).is_scenery = 1;
    manifest.record(2).optional_kind = 0x10;
    for (int32_t i = 0; i < 3; ++i)
        manifest.record(i).have_signature = "not scanned";

    // Only the second argument is set, and only the scenery file is scanned.
    manifest.session().scope = ins_make_install_scope(0, 1, 0);
    ASSERT_TRUE(run_scan(manifest.run(), 1).finished);
    EXPECT_EQ(manifest.record(0).have_signature, "not scanned");
    EXPECT_EQ(manifest.record(1).have_signature, "NONE");
    EXPECT_EQ(manifest.record(2).have_signature, "not scanned");

    // The opposite choice scans the other two. Record 1 is not checked again, because the first
    // scan already left "NONE" there and it could not tell the difference.
    manifest.session().scope = ins_make_install_scope(1, 0, 1);
    ASSERT_TRUE(run_scan(manifest.run(), 1).finished);
    EXPECT_EQ(manifest.record(0).have_signature, "NONE");
    EXPECT_EQ(manifest.record(2).have_signature, "NONE");
}

TEST_F(checksum_scan_test, files_whose_records_are_known_are_only_looked_for_not_hashed_again)
{
    manifest_scope manifest({ { "written.dat", "as checked" }, { "kept.txt", "shipped" }, { "gone.dat", "g" },
                                { "now a folder.dat", "f" }, { "unknown.dat", "u" } },
        folder.path());
    // What an install established: the writer marked written.dat matching after the decompressor's check, and
    // the first scan found the user's own kept.txt.
    manifest.record(0).have_signature = md5_of("as checked");
    manifest.record(0).matches = 1;
    manifest.record(1).have_signature = md5_of("edited by the user");
    // Records 2 and 3 start with proper signatures, so the "NONE" expected of them later can only
    // come from this scan.
    manifest.record(2).have_signature = md5_of("g");
    manifest.record(3).have_signature = md5_of("f");
    // On disk since then: contents the records do not describe, so a hash would show it; one file gone, one
    // turned into a folder. The file not known is hashed as ever.
    folder.write("written.dat", "different bytes");
    folder.write("kept.txt", "edited again");
    folder.write("now a folder.dat/inside", "x");
    folder.write("unknown.dat", "not u");
    // One entry per record, in the manifest's order; 0 asks for the usual hash.
    const std::vector<uint8_t> known = { 1, 1, 1, 1, 0 };

    const scan_outcome outcome = run_scan(manifest.run(), 0, &known);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(manifest.record(0).have_signature, md5_of("as checked")) << "not hashed again";
    EXPECT_EQ(manifest.record(0).matches, 1);
    // The file now holds "edited again", so the older signature shows that its contents were not
    // read.
    EXPECT_EQ(manifest.record(1).have_signature, md5_of("edited by the user"));
    EXPECT_EQ(manifest.record(1).matches, 0);
    EXPECT_EQ(manifest.record(2).have_signature, "NONE") << "a known file that is gone is missing";
    EXPECT_EQ(outcome.read_failures, 1) << "a known file that cannot be read as one is a read failure";
    std::string item;
    (void)ins_get_scan_error(manifest.run(), item);
    EXPECT_EQ(item, folder / "now a folder.dat");
    EXPECT_EQ(manifest.record(3).have_signature, "NONE");
    EXPECT_EQ(manifest.record(4).have_signature, md5_of("not u"));
}

TEST_F(checksum_scan_test, small_files_in_one_batch_each_get_their_outcome_and_every_failure_is_reported)
{
    // Three unreadable files among small ones: they travel in one item, and each failure comes out of a call
    // of its own.
    std::vector<test_manifest_file> files;
    for (int32_t i = 0; i < 10; ++i)
        files.push_back({ "f" + std::to_string(i), std::to_string(i) });
    manifest_scope manifest(files, folder.path());
    for (int32_t i = 0; i < 10; ++i) {
        // 2, 5 and 9 become folders and cannot be read; 7 is not written at all.
        if (i == 2 || i == 5 || i == 9)
            folder.write("f" + std::to_string(i) + "/inside", "a folder");
        else if (i != 7)
            folder.write("f" + std::to_string(i), std::to_string(i));
    }
    const scan_outcome outcome = run_scan(manifest.run());
    ASSERT_TRUE(outcome.finished);
    // The missing file 7 is not among them: absence is a normal result, not a failure.
    EXPECT_EQ(outcome.read_failures, 3);
    for (int32_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const bool readable = i != 2 && i != 5 && i != 9 && i != 7;
        // Unreadable and missing files end up with the same record, so only the failure count
        // above tells them apart. The readable neighbours must keep their own results even though
        // they share a batch.
        EXPECT_EQ(manifest.record(i).have_signature, readable ? md5_of(std::to_string(i)) : "NONE");
        EXPECT_EQ(manifest.record(i).matches, readable ? 1 : 0);
    }
}
