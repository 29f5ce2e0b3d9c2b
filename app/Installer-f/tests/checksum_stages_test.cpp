#include "app/Installer-f/ins_checksum_stages.h"
#include "app/Installer-f/tests/engine_test_support.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>
#include <map>

namespace {

class checksum_test : public ::testing::Test {
protected:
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
        UTL_fifo<ins_checksum_req> requests(4);
        UTL_fifo<ins_checksum_data> data(4);
        UTL_fifo<ins_checksum_result> results(16);
        ins_checksum_reader reader(&requests, &data, 4, manifest.install_folder());
        ins_checksum_calc calc(&data, &results);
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
            auto r = pop_or_null(results);
            if (!r)
                break;
            const int32_t index = r->file_index;
            out[index] = std::move(r);
        }
        return out;
    }

    test_folder folder;
    log_scope log;
    manifest_scope manifest;
};

} // namespace

TEST_F(checksum_test, the_scan_notes_what_it_found_for_every_file)
{
    const auto results = scan({ { 4, 1 }, { 5, 1 } });
    ASSERT_EQ(results.size(), 8u);

    struct expectation {
        int32_t index;
        std::string have;
        int32_t matches;
    };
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
    EXPECT_EQ(manifest.record(6).have_signature, "NONE");
    EXPECT_EQ(manifest.record(6).matches, 0);

    const std::string text = log.text();
    EXPECT_NE(text.find("Error checking files (4 - 21): "), std::string::npos) << text;
    EXPECT_NE(text.find("Reading file: " + folder / "unreadable.txt"), std::string::npos);
    EXPECT_NE(text.find("/DVD: At: "), std::string::npos);
}
