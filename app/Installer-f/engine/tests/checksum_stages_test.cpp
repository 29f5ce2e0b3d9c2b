/*
 * Checks the two stages that hash files on disk and note the outcome in the manifest records.
 * Requests enter one queue, the reader turns them into data for the calculator, and results come
 * back on a third queue; the signatures themselves are then looked up in the manifest. The fixture
 * covers single outcomes such as matching, changed, missing and unreadable files. The batch test
 * sends forty files as one request and repeats that for each MD5 lane width on offer.
 */
#include "app/Installer-f/engine/ins_checksum_stages.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/types/digest.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>
#include <map>

namespace {

class checksum_test : public ::testing::Test {
protected:
    // The tests refer to files by their position in this list, from 0 for same.txt to 7 for "no
    // folder/x.txt", so a new file belongs at the end. Files 2, 5 and 7 are not written below and
    // stand for the missing ones.
    checksum_test()
        : manifest({ { "same.txt", "wanted" }, { "changed.txt", "wanted" }, { "missing.txt", "wanted" },
                       { "empty.txt", "" }, { "present_only.txt", "wanted" }, { "absent_only.txt", "wanted" },
                       { "unreadable.txt", "wanted" }, { "no folder/x.txt", "wanted" } },
            folder.path())
    {
        folder.write("same.txt", "wanted");
        folder.write("changed.txt", "edited by the user");
        folder.write("empty.txt", "");
        folder.write("present_only.txt", "anything at all");
        folder.write("unreadable.txt/inside", "a folder where a file belongs cannot be read as one");
    }

    // Runs every file through a reader stage and a calculator stage joined by a bounded queue.
    std::map<int32_t, std::unique_ptr<ins_checksum_result>> scan(const std::map<int32_t, int32_t>& exists_only)
    {
        // The queues are declared before the stages that point to them, so they are destroyed
        // after those stages. All eight requests are pushed before the first result is taken; with
        // sixteen places for results the calculator need not wait for that.
        UTL_fifo<ins_checksum_req> requests(4);
        UTL_fifo<ins_checksum_data> data(4);
        UTL_fifo<ins_checksum_result> results(16);
        ins_checksum_reader reader(&requests, &data, 4, manifest.install_folder(), get_installer_directory());
        ins_checksum_calc calc(&data, &results, get_installer_directory());
        const int32_t n = static_cast<int32_t>(get_installer_directory().groups.size());
        for (int32_t i = 0; i < n; ++i) {
            auto q = std::make_unique<ins_checksum_req>();
            q->file_index = i;
            const auto only = exists_only.find(i);
            q->exists_only = only == exists_only.end() ? 0 : only->second;
            EXPECT_TRUE(requests.push(q, 20000));
        }
        std::map<int32_t, std::unique_ptr<ins_checksum_result>> out;
        for (int32_t i = 0; i < n; ++i) {
            // A null result ends the loop early and leaves the map short, which the callers notice
            // by its size or through at().
            auto r = pop_or_null(results);
            if (!r)
                break;
            const int32_t index = r->file_index;
            // Keyed by file index, so the tests do not depend on the order in which results
            // arrive.
            out[index] = std::move(r);
        }
        return out;
    }

    // Members are built in this order, and the manifest's initializer asks folder for its path, so
    // folder must stay ahead of it.
    test_folder folder;
    log_scope log;
    manifest_scope manifest;
};

} // namespace

TEST_F(checksum_test, the_scan_notes_what_it_found_for_every_file)
{
    // Files 4 and 5 ask for an existence check only; the other six go through the full one.
    const auto results = scan({ { 4, 1 }, { 5, 1 } });
    ASSERT_EQ(results.size(), 8u);

    struct expectation {
        int32_t index;
        std::string have;
        int32_t matches;
    };
    // File 1 keeps the digest of what is really on disk, even though it is not the wanted one. An
    // empty file gets the MD5 of zero bytes, which tells it apart from a missing file's NONE. File
    // 6 is left to the next test.
    const expectation want[] = {
        { 0, md5_of("wanted"), 1 }, { 1, md5_of("edited by the user"), 0 }, { 2, "NONE", 0 },
        { 3, "d41d8cd98f00b204e9800998ecf8427e", 1 },
        { 4, md5_of("wanted"), 1 }, // present, and taken for the wanted one without reading
        { 5, "NONE", 0 }, { 7, "NONE", 0 }, // its folder is missing too
    };
    for (const expectation& w : want) {
        SCOPED_TRACE(w.index);
        EXPECT_FALSE(results.at(w.index)->error.failed());
        EXPECT_EQ(manifest.record(w.index).have_signature, w.have);
        EXPECT_EQ(manifest.record(w.index).matches, w.matches);
    }
    EXPECT_EQ(log.text().find("missing.txt"), std::string::npos); // a missing file is not an error
}

TEST_F(checksum_test, a_file_that_cannot_be_read_is_reported_and_counts_as_missing)
{
    // An earlier scan's result must not survive: the planning would take it for what is on disk now.
    manifest.record(6).have_signature = md5_of("an earlier scan's");
    const auto results = scan({});
    const ins_task_error& e = results.at(6)->error;
    EXPECT_TRUE(e.error.is(err_domain_errno, 21)) << e.error.code; // a folder, not a file
    EXPECT_EQ(e.item, folder / "unreadable.txt");
    EXPECT_EQ(e.stage, 3u);
    // The record ends up like that of a missing file; only the error in the result and the log
    // tell the two apart.
    EXPECT_EQ(manifest.record(6).have_signature, "NONE");
    EXPECT_EQ(manifest.record(6).matches, 0);

    const std::string text = log.text();
    EXPECT_NE(text.find("Error checking files (4 - 21): "), std::string::npos) << text;
    EXPECT_NE(text.find("Reading file: " + folder / "unreadable.txt"), std::string::npos);
    EXPECT_NE(text.find("/DVD: At: "), std::string::npos);
}

TEST(checksum_batch_test, files_of_every_size_in_one_batch_are_hashed_side_by_side_each_to_its_own_digest)
{
    // Sizes around a block, and around and past the chunk each file is read in, more files than any processor
    // has lanes, with an unreadable file and a missing one among them: lanes finish and take the next file at
    // different times, and a failure leaves the files beside it alone. Every lane width this processor offers.
    test_folder folder;
    log_scope log;
    const size_t sizes[] = { 0, 1, 63, 64, 65, 127, 128, 4095, 65535, 65536, 65537, 131077, 300000, 1048583 };
    std::vector<test_manifest_file> files;
    for (size_t i = 0; i < 40; ++i) {
        std::string content(sizes[i % std::size(sizes)], '\0');
        // The file number is mixed in so that files of equal size differ. Files 1 and 15 are both
        // one byte long, but hold 7 >> 3 = 0 and 105 >> 3 = 13, so a digest credited to the wrong
        // file shows up.
        for (size_t b = 0; b < content.size(); ++b)
            content[b] = static_cast<char>((b * 131 + i * 7) >> 3);
        files.push_back({ "file " + std::to_string(i), content });
    }
    manifest_scope manifest(files, folder.path());
    for (size_t i = 0; i < files.size(); ++i) {
        if (i == 17)
            folder.write(files[i].path + "/inside", "a folder where a file belongs");
        else if (i != 30)
            folder.write(files[i].path, files[i].content);
    }

    for (size_t width : md5_lane_widths()) {
        SCOPED_TRACE(testing::Message() << width << " lanes");
        md5_force_lane_width(width);
        // Without this, the digests left by the previous width would satisfy the checks even if
        // this width wrote nothing.
        for (size_t i = 0; i < files.size(); ++i)
            manifest.record(static_cast<int32_t>(i)).have_signature = "";
        UTL_fifo<ins_checksum_req> requests(4);
        UTL_fifo<ins_checksum_data> data(4);
        UTL_fifo<ins_checksum_result> results(4);
        ins_checksum_reader reader(&requests, &data, 1, manifest.install_folder(), get_installer_directory());
        ins_checksum_calc calc(&data, &results, get_installer_directory());
        auto request = std::make_unique<ins_checksum_req>();
        // One request carries the whole batch: file 0 in file_index and the other 39 in
        // more_files. One result therefore answers for all of them.
        request->file_index = 0;
        for (int32_t i = 1; i < static_cast<int32_t>(files.size()); ++i)
            request->more_files.push_back(i);
        ASSERT_TRUE(requests.push(request, 20000));
        const auto result = pop_or_null(results);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->more.size(), files.size() - 1);
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(testing::Message() << files[i].path << ", " << files[i].content.size() << " bytes");
            // The result is laid out like the request, with file 0 in the result itself and file
            // 5, for example, in more[4].
            const ins_checksum_result& r = i == 0 ? *result : result->more[i - 1];
            EXPECT_EQ(r.file_index, static_cast<int32_t>(i));
            // Only the folder standing at file 17 is an error. File 30 was not written, and gives
            // NONE without one.
            EXPECT_EQ(r.error.failed(), i == 17);
            const std::string want = i == 17 || i == 30 ? "NONE" : md5_of(files[i].content);
            EXPECT_EQ(manifest.record(static_cast<int32_t>(i)).have_signature, want);
        }
    }
    md5_force_lane_width(0);
}
