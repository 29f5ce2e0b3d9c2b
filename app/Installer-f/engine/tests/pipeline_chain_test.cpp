// A small install chain end to end: two mirror readers on one request queue, the decompressor and the disk
// writer, joined by bounded queues, fetching a build made by the build fixture from the stand-in on loopback.

#include "app/Installer-f/engine/ins_decompressor.h"
#include "app/Installer-f/engine/ins_hd_writer.h"
#include "app/Installer-f/engine/ins_url_reader.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/files/zip_archive.h"
#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"
#include "tools/tests/standin_test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

const std::map<std::string, std::string>& chain_build_files()
{
    static const std::map<std::string, std::string> files = {
        { "Corvida 12.bin", random_bytes(70000, 1) },
        { "Data/a.dat", random_bytes(30000, 2) },
        { "Data/b.dat", random_bytes(1, 3) },
        { "Data/c.dat", "" },
        { "Docs/read me.txt", "plain text, stored as it is" },
        { "Aircraft/Jet/jet.acf", random_bytes(120000, 4) },
        { "Aircraft/Jet/liveries/blue.png", random_bytes(9000, 5) },
    };
    return files;
}

// The archive a file comes in at its source, as the download driver names it.
std::string remote_name(const ins_file_record& r)
{
    switch (r.packing) {
    case ins_packing_zip_folder: {
        const std::string folder = FILE_get_dir_part(r.path);
        return folder.substr(0, folder.size() - 1) + ".zip";
    }
    case ins_packing_zip_file:
        return r.path + ".zip";
    default:
        return r.path;
    }
}

class pipeline_chain : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_tree(tree.path(), chain_build_files());
        standin_build_options options;
        options.root = root.path();
        options.builds = { { 100, tree.path() } };
        options.default_packing = standin_packing::zip_file;
        options.rules = { { "Data/", standin_packing::zip_folder }, { "Docs/", standin_packing::raw },
            { "Aircraft/Jet/liveries/", standin_packing::zip_folder } };
        standin_build_result result;
        ASSERT_TRUE(standin_make_builds(options, &result).ok());

        unpacked.write(".keep", "");
        ASSERT_TRUE(unzip_file_to_folder(result.folders[0] + "/directory.txt.zip", unpacked.path(), nullptr).ok());
        installer_directory& dir = get_installer_directory();
        std::string error;
        ASSERT_EQ(read_installer_directory(unpacked / "directory.txt", dir, 1, &error), 0) << error;
        for (size_t i = 0; i < dir.groups.size(); ++i) {
            ins_file_record& r = dir.file_for_selected_build(i);
            r.install = 1;
            // The planning makes the folders before anything is downloaded.
            const std::string folder = FILE_get_dir_part(install.path() + r.path);
            ASSERT_FALSE(FILE_create_dir_tree(folder).is_failure_except_exists()) << folder;
        }
        ASSERT_TRUE(standin.ok());
    }

    void TearDown() override
    {
        end_chain();
        get_installer_directory().clear();
    }

    void start_chain()
    {
        for (const char* mirror : { "m1", "m2" })
            readers.push_back(std::make_unique<ins_url_reader>(
                &requests, &downloaded, standin->http_base() + "/mirrors/" + mirror + "/", get_installer_directory()));
        decompressor
            = std::make_unique<ins_decompressor>(&downloaded, &decoded, install.path(), get_installer_directory());
        writer = std::make_unique<ins_hd_writer>(&decoded, &results, install.path(), get_installer_directory());
    }

    // First to last, with the readers' markers queued together since they share their input.
    void end_chain()
    {
        for (auto& reader : readers) {
            for (size_t i = 0; i < reader->worker_count(); ++i)
                requests.push(std::unique_ptr<ins_req_file>(), light_semaphore_infinite);
            reader->set_markers_sent();
        }
        while (!readers.empty())
            readers.pop_back();
        decompressor.reset();
        writer.reset();
    }

    // One request per archive: consecutive files of a zipped folder share theirs. Returns the requests sent.
    int feed()
    {
        installer_directory& dir = get_installer_directory();
        int sent = 0;
        for (size_t i = 0; i < dir.groups.size();) {
            const ins_file_record& r = dir.file_for_selected_build(i);
            auto q = std::make_unique<ins_req_file>();
            q->url = "build_100/" + remote_name(r);
            size_t j = i;
            do {
                q->files.push_back(static_cast<int32_t>(j++));
            } while (r.packing == ins_packing_zip_folder && j < dir.groups.size()
                && dir.file_for_selected_build(j).packing == ins_packing_zip_folder
                && FILE_get_dir_part(dir.file_for_selected_build(j).path) == FILE_get_dir_part(r.path));
            EXPECT_TRUE(requests.push(q, 0));
            ++sent;
            i = j;
        }
        return sent;
    }

    std::vector<std::unique_ptr<ins_file_result>> drain(int count)
    {
        std::vector<std::unique_ptr<ins_file_result>> out;
        for (int i = 0; i < count; ++i) {
            auto r = pop_or_null(results);
            if (!r)
                break;
            out.push_back(std::move(r));
        }
        return out;
    }

    temp_folder root;
    test_folder tree, unpacked, install;
    log_scope log;
    running_standin standin { root.path() };
    UTL_fifo<ins_req_file> requests { 400 };
    UTL_fifo<ins_encoded_file> downloaded { 400 };
    UTL_fifo<ins_decoded_file> decoded { 32 };
    UTL_fifo<ins_file_result> results { 32 };
    std::vector<std::unique_ptr<ins_url_reader>> readers;
    std::unique_ptr<ins_decompressor> decompressor;
    std::unique_ptr<ins_hd_writer> writer;
};

} // namespace

TEST_F(pipeline_chain, installs_a_build_from_two_mirrors)
{
    start_chain();
    const int sent = feed();
    EXPECT_EQ(sent, 5); // three single archives, two folder archives
    const auto got = drain(sent);
    ASSERT_EQ(static_cast<int>(got.size()), sent);
    size_t statuses = 0;
    for (const auto& r : got) {
        EXPECT_FALSE(r->error.failed()) << r->error.item << " " << r->error.error.code;
        for (const ins_file_status& s : r->statuses)
            EXPECT_FALSE(s.error.failed()) << s.error.item;
        statuses += r->statuses.size();
    }
    EXPECT_EQ(statuses, chain_build_files().size());
    for (const auto& [path, content] : chain_build_files())
        EXPECT_EQ(install.read(path), content) << path;
    const installer_directory& dir = get_installer_directory();
    for (size_t i = 0; i < dir.groups.size(); ++i)
        EXPECT_EQ(dir.file_for_selected_build(i).matches, 1) << i;

    // Both mirrors took part or at least were asked; every archive was fetched once.
    int fetched = 0;
    for (const standin_request_record& rec : standin->requests())
        fetched += rec.path.rfind("/mirrors/", 0) == 0 ? 1 : 0;
    EXPECT_EQ(fetched, sent);
}

TEST_F(pipeline_chain, a_damaged_archive_comes_back_as_such_and_writes_nothing)
{
    // Whichever mirror serves them, the folder archive of Data/ and the raw file under Docs/ arrive spoiled.
    for (const char* mirror : { "m1", "m2" }) {
        standin_fault corrupt;
        corrupt.kind = standin_fault_kind::corrupt;
        corrupt.path = std::string("/mirrors/") + mirror + "/build_100/Data.zip";
        corrupt.at = 40;
        ASSERT_TRUE(standin->add_fault(corrupt).ok());
        corrupt.path = std::string("/mirrors/") + mirror + "/build_100/Docs/read me.txt";
        corrupt.at = 3;
        ASSERT_TRUE(standin->add_fault(corrupt).ok());
    }

    start_chain();
    const int sent = feed();
    const auto got = drain(sent);
    ASSERT_EQ(static_cast<int>(got.size()), sent);
    int damaged = 0;
    for (const auto& r : got) {
        const ins_file_record& first
            = get_installer_directory().file_for_selected_build(static_cast<size_t>(r->files[0]));
        const bool is_damaged_one = first.path.rfind("Data/", 0) == 0 || first.path.rfind("Docs/", 0) == 0;
        bool any_failure = r->error.failed();
        for (const ins_file_status& s : r->statuses)
            any_failure = any_failure || s.error.failed();
        EXPECT_EQ(any_failure, is_damaged_one) << first.path;
        if (!is_damaged_one)
            continue;
        ++damaged;
        // Either the archive as a whole (a zip that no longer reads) or the file's checksum: both are damage
        // the driver fetches again.
        const int32_t code = r->error.failed() ? r->error.error.code : r->statuses[0].error.error.code;
        EXPECT_TRUE((code >> 28) == err_domain_zip || code == 0x70004E30 || code == 0x70004E21 || code == 0x70004E22)
            << std::hex << code;
    }
    EXPECT_EQ(damaged, 2);
    EXPECT_EQ(install.read("Docs/read me.txt"), "<missing>");
    EXPECT_EQ(install.read("Data/a.dat"), "<missing>");
    EXPECT_EQ(install.read("Corvida 12.bin"), chain_build_files().at("Corvida 12.bin"));
}

TEST_F(pipeline_chain, stopping_a_running_chain_drains_every_request_and_ends_cleanly)
{
    const standin_fault slow = crawling_mirrors_fault();
    ASSERT_TRUE(standin->add_fault(slow).ok());

    start_chain();
    const int sent = feed();
    // Both readers are mid-transfer once the stand-in has taken a crawling request from each.
    ASSERT_TRUE(wait_for([&] { return standin->requests().size() >= readers.size(); }));
    for (auto& reader : readers)
        reader->request_stop();
    const auto got = drain(sent);
    ASSERT_EQ(static_cast<int>(got.size()), sent);
    int cancelled = 0;
    for (const auto& r : got)
        cancelled += r->error.error.code == err_cancelled_code ? 1 : 0;
    EXPECT_GE(cancelled, sent - 2); // at most the two running transfers could have finished
    end_chain();

    // Whatever was not written is simply absent: no half file and no temporary left behind.
    for (const std::string& entry : install.tree()) {
        if (entry.back() == '/')
            continue;
        EXPECT_TRUE(chain_build_files().count(entry)) << entry;
        EXPECT_EQ(install.read(entry), chain_build_files().at(entry)) << entry;
    }
}
