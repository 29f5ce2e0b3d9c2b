/*
 * Feeds hand-made decoded records to a disk writer stage and compares what comes out with the
 * files on disk, the manifest's records and the log. A record goes in through one queue, the
 * stage's worker writes its entries below the install folder, and a result with a status per entry
 * comes back through a second queue. The stage marks the process-wide manifest that the test's
 * manifest scope has filled, so that scope must exist before the stage does. Failures are expected
 * inside the result, per record or per entry, and the disk is then checked for files that should
 * not be there.
 */
#include "app/Installer-f/engine/ins_hd_writer.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/files/file_ops.h"
#include "tools/testing/test_folder.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

// Takes the record over and returns its result, or null if an end marker comes out. The stage is
// declared after the queues, so it is destroyed first and its worker never outlives the queues it
// uses. The queue has four slots for one record, so the push succeeds without waiting; the pop
// then waits until the result is there.
std::unique_ptr<ins_file_result> write_through(std::unique_ptr<ins_decoded_file> d, const std::string& install_folder)
{
    UTL_fifo<ins_decoded_file> in(4);
    UTL_fifo<ins_file_result> out(4);
    ins_hd_writer stage(&in, &out, install_folder, get_installer_directory());
    EXPECT_TRUE(in.push(d, 0));
    return pop_or_null(out);
}

// The error stays at its default; a test that wants a failed entry sets it afterwards.
ins_decoded_entry entry(int32_t index, const std::string& content)
{
    ins_decoded_entry e;
    e.file_index = index;
    e.data = to_bytes(content);
    return e;
}

class hd_writer_test : public ::testing::Test {
protected:
    hd_writer_test()
        : manifest({ { "Aircraft/a.txt", "new a" }, { "Aircraft/b.txt", "new b" }, { "Aircraft/c.txt", "new c" },
                       { "Missing folder/d.txt", "new d" } },
            folder.path())
    {
        // This also makes the Aircraft folder, so a.txt and c.txt have a place to go. Nothing
        // makes "Missing folder", which is why writing d.txt must fail.
        folder.write("Aircraft/b.txt", "old b");
    }
    std::unique_ptr<ins_file_result> write_through(std::unique_ptr<ins_decoded_file> d)
    {
        // The leading :: is needed: without it the name finds this one-argument member and the
        // call does not compile. The install folder is read at each call, so a test may change the
        // session between two records.
        return ::write_through(std::move(d), manifest.install_folder());
    }
    // Declared first because the manifest is built from its path. Members are destroyed in
    // reverse, so the manifest is put back and the log closed while the folder still exists.
    test_folder folder;
    log_scope log;
    manifest_scope manifest;
};

} // namespace

TEST_F(hd_writer_test, verified_entries_are_written_and_marked_up_to_date)
{
    auto d = std::make_unique<ins_decoded_file>();
    d->files = { 0, 1, 2 };
    // Not the default, so the check on the result shows that the retry state travels through the
    // stage.
    d->retry.retry_count = 2;
    for (int32_t i = 0; i < 3; ++i)
        d->entries.push_back(entry(i, "new " + std::string(1, static_cast<char>('a' + i))));

    // A program that has the old file open (as a running program has its image) keeps reading the old bytes:
    // the new file replaces the name, not the contents under it.
    std::ifstream running(folder / "Aircraft/b.txt", std::ios::binary);
    auto r = write_through(std::move(d));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->files, (std::vector<int32_t> { 0, 1, 2 }));
    EXPECT_EQ(r->retry.retry_count, 2);
    ASSERT_EQ(r->statuses.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r->statuses[static_cast<size_t>(i)].file_index, i);
        EXPECT_FALSE(r->statuses[static_cast<size_t>(i)].error.failed());
        // The stage updates the manifest itself: a written file counts as matching and its
        // signature on disk becomes the wanted one.
        EXPECT_EQ(manifest.record(i).matches, 1);
        EXPECT_EQ(manifest.record(i).have_signature, manifest.record(i).signature);
    }
    EXPECT_EQ(folder.read("Aircraft/a.txt"), "new a");
    EXPECT_EQ(folder.read("Aircraft/b.txt"), "new b");
    std::ostringstream old;
    old << running.rdbuf();
    EXPECT_EQ(old.str(), "old b");
    // Nothing but the files themselves: no temporary left behind.
    EXPECT_EQ(folder.tree(),
        (std::vector<std::string> { "Aircraft/", "Aircraft/a.txt", "Aircraft/b.txt", "Aircraft/c.txt" }));
}

TEST_F(hd_writer_test, a_failed_write_is_reported_per_file_and_the_others_are_still_written)
{
    folder.make_read_only("Aircraft/b.txt");
    auto d = std::make_unique<ins_decoded_file>();
    d->files = { 0, 1, 3 };
    // Index 3 gives 'a' + 3 = 'd', so "new d". Index 2 is left out, so c.txt must not appear in
    // the tree at the end.
    for (int32_t i : { 0, 1, 3 })
        d->entries.push_back(entry(i, "new " + std::string(1, static_cast<char>('a' + i))));
    auto r = write_through(std::move(d));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->statuses.size(), 3u);
    EXPECT_FALSE(r->statuses[0].error.failed());

    const ins_task_error& read_only = r->statuses[1].error;
    EXPECT_TRUE(read_only.error.is(err_domain_errno, 13)) << read_only.error.code;
    EXPECT_EQ(read_only.item, "Aircraft/b.txt");
    EXPECT_EQ(read_only.stage, 3u);
    EXPECT_EQ(folder.read("Aircraft/b.txt"), "old b");
    EXPECT_EQ(manifest.record(1).matches, 0);

    // Statuses follow the order of the entries, not the file indexes: position 2 holds file 3.
    const ins_task_error& no_folder = r->statuses[2].error;
    EXPECT_TRUE(no_folder.error.is(err_domain_errno, 2)) << no_folder.error.code;
    EXPECT_EQ(no_folder.item, "Missing folder/d.txt");

    EXPECT_EQ(folder.read("Aircraft/a.txt"), "new a");
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string(61, '-')), std::string::npos);
    EXPECT_NE(text.find("Error writing to disk (4 - 13): "), std::string::npos);
    EXPECT_NE(text.find("Writing file: Aircraft/b.txt"), std::string::npos);
    EXPECT_NE(text.find("At: "), std::string::npos);
    // The missing folder was not created on the way, and neither failed write left a temporary
    // file.
    EXPECT_EQ(folder.tree(), (std::vector<std::string> { "Aircraft/", "Aircraft/a.txt", "Aircraft/b.txt" }));
}

TEST_F(hd_writer_test, a_batch_is_written_once_no_other_record_is_on_its_way_without_waiting_out_its_window)
{
    // A window far longer than the test may run: only the count can end these batches.
    constexpr uint64_t ten_minutes_usec = 600ull * 1000 * 1000;
    UTL_fifo<ins_decoded_file> in(4);
    UTL_fifo<ins_file_result> out(4);
    // Built here instead of through the helper, because the test needs the long window and must
    // announce records before it pushes them.
    ins_hd_writer stage(&in, &out, manifest.install_folder(), get_installer_directory(), ten_minutes_usec);
    const auto record = [](int32_t index) {
        auto d = std::make_unique<ins_decoded_file>();
        d->files = { index };
        d->entries.push_back(entry(index, "new " + std::string(1, static_cast<char>('a' + index))));
        return d;
    };
    // As the driver counts: three requests announced, one of them not sent after all (its queue was full).
    stage.expect_records(3);
    // The count is now 3 - 1 = 2, and the two pushes below use it up. If the -1 were ignored, the
    // stage would go on waiting for a third record and the pop would give up after its 60 seconds.
    stage.expect_records(-1);
    ASSERT_TRUE(in.push(record(0), 0));
    ASSERT_TRUE(in.push(record(1), 0));
    // Guards against a hang only: the results come as soon as the second record is in.
    constexpr int32_t guard_ms = 60000;
    // Even when both records are written as one batch, each gets its own result, in the order
    // pushed.
    for (int32_t index : { 0, 1 }) {
        SCOPED_TRACE(index);
        const std::unique_ptr<ins_file_result> r = pop_or_null(out, guard_ms);
        ASSERT_NE(r, nullptr) << "the batch waited for a record that nobody sent";
        EXPECT_EQ(r->files, std::vector<int32_t> { index });
    }
    EXPECT_EQ(folder.read("Aircraft/a.txt"), "new a");
    EXPECT_EQ(folder.read("Aircraft/b.txt"), "new b");

    // A later request starts the count again.
    stage.expect_records(1);
    // The same stage takes this one, which shows that its worker goes on after a finished batch:
    // the count rises from 0 to 1 and this record brings it back to 0.
    ASSERT_TRUE(in.push(record(2), 0));
    const std::unique_ptr<ins_file_result> r = pop_or_null(out, guard_ms);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(folder.read("Aircraft/c.txt"), "new c");
}

TEST_F(hd_writer_test, failed_records_and_entries_write_nothing)
{
    auto d = std::make_unique<ins_decoded_file>();
    d->files = { 0 };
    d->entries.push_back(entry(0, ""));
    // An error on the whole record: it is passed on unchanged and its entry gets no status.
    d->error.set(err_from_http(404), "http://m/a.zip", 1, "x.cpp", 1);
    auto r = write_through(std::move(d));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->error.error.is(err_domain_http, 404));
    EXPECT_TRUE(r->statuses.empty());

    d = std::make_unique<ins_decoded_file>();
    d->files = { 1 };
    d->entries.push_back(entry(1, ""));
    // An error on one entry: the record itself is fine, so the entry gets a status that carries
    // this error and its item, and the old file stays.
    d->entries[0].error.set(err_app(err_app_corrupt_contents), "Aircraft/b.txt-0123", 2, "y.cpp", 2);
    r = write_through(std::move(d));
    ASSERT_EQ(r->statuses.size(), 1u);
    EXPECT_EQ(r->statuses[0].error.error.code, 0x70004E30);
    EXPECT_EQ(r->statuses[0].error.item, "Aircraft/b.txt-0123");
    EXPECT_EQ(folder.read("Aircraft/b.txt"), "old b");
    EXPECT_EQ(manifest.record(1).matches, 0);

    // Without an installation folder nothing lands in the working folder.
    manifest.session().install_folder.clear();
    // The previous record was moved away and d is null, so each case needs a new one.
    d = std::make_unique<ins_decoded_file>();
    d->files = { 0 };
    d->entries.push_back(entry(0, "new a"));
    r = write_through(std::move(d));
    ASSERT_EQ(r->statuses.size(), 1u);
    EXPECT_TRUE(r->statuses[0].error.error.is(err_domain_errno, 2));
    // A relative path, looked up in the process's working folder, where a write without an install
    // folder in front would end up.
    EXPECT_FALSE(FILE_is_file("Aircraft/a.txt"));
}

TEST(hd_writer_links, a_link_in_the_installation_never_carries_a_write_outside)
{
    // Aircraft is a link to a folder outside, Resources/b.txt a link to a file outside.
    test_folder folder;
    log_scope log;
    // The slash at the end matters: the link paths below are made by plain concatenation.
    const std::string install = folder / "Corvida 12/";
    manifest_scope manifest({ { "Aircraft/a.txt", "new a" }, { "Resources/b.txt", "new b" } }, install);
    folder.write("outside/a.txt", "not the installer's");
    folder.write("outside/b.txt", "not the installer's either");
    // Makes the install folder and Resources, which must exist before the links can be created in
    // them.
    folder.write("Corvida 12/Resources/kept.txt", "kept");
    std::filesystem::create_directory_symlink(folder / "outside", install + "Aircraft");
    std::filesystem::create_symlink(folder / "outside/b.txt", install + "Resources/b.txt");

    auto d = std::make_unique<ins_decoded_file>();
    d->files = { 0, 1 };
    d->entries.push_back(entry(0, "new a"));
    d->entries.push_back(entry(1, "new b"));
    auto r = write_through(std::move(d), manifest.install_folder());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->statuses.size(), 2u);

    // The write through the linked folder fails as a link, reported like any write failure.
    const ins_task_error& through_link = r->statuses[0].error;
    // The number of ELOOP differs between platforms (40 on Linux, 62 on macOS), so it is converted
    // instead of written out as 13 and 2 are above.
    EXPECT_TRUE(through_link.error.is(err_domain_errno, errno_to_crt(ELOOP))) << through_link.error.code;
    EXPECT_EQ(through_link.item, "Aircraft/a.txt");
    EXPECT_EQ(through_link.stage, 3u);
    EXPECT_EQ(manifest.record(0).matches, 0);
    // The linked file is replaced by the installer's file; what it named keeps its bytes.
    EXPECT_FALSE(r->statuses[1].error.failed());
    // Checked as well as the contents, since reading through a link that was still there would
    // also show "new b" if the write had followed it.
    EXPECT_FALSE(std::filesystem::is_symlink(install + "Resources/b.txt"));
    EXPECT_EQ(folder.read("Corvida 12/Resources/b.txt"), "new b");

    EXPECT_EQ(folder.read("outside/a.txt"), "not the installer's");
    EXPECT_EQ(folder.read("outside/b.txt"), "not the installer's either");
    size_t outside = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(folder / "outside"))
        ++outside;
    EXPECT_EQ(outside, 2u) << "nothing new, not even a temporary file, lands outside";
}
