// Generator-driven abuse of the engine's readers: valid files cut, spliced and salted with awkward bytes. Every
// input must end in one of the readers' results without a crash or a sanitizer report; a manifest that reads
// must hold only paths that stay below the installation folder, and its scenery, wherever its bounds lie, may
// mark only tiles of the grid. Damaged numbers never refuse a file.

#include "core/installer/installer_directory.h"
#include "core/installer/scenery_regions.h"
#include "core/installer/server_list.h"
#include "core/installer/tests/reader_test_support.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>
#include <random>

namespace {

const std::string manifest_seed = "I\n1100 Version\nINSTALLER\n"
                                  "DISK 2\n"
                                  "FILE 0 100 0 0 0 0 1.5 1 0123456789abcdef a.txt\n"
                                  "DIR Resources/default data/\n"
                                  "FILE 200 120 3 10 4 10 10.25 4.001 cccc scenery tile.scn\n"
                                  "FILE 66 200 0 0 0 0 2 4 bbbb earth.dat\n"
                                  "DIR \n"
                                  "FILE 0 300 0 0 0 0 1 0 GONE a.txt\n";

const std::string server_list_seed = "I\n1100 Version\nSERVERS\n"
                                     "BETA http://b/x\nFINAL f\nFULL u\n"
                                     "BETA_INSTALLER_WIN a b c\nBETA_VERSION 12\nFINAL_VERSION 11\n"
                                     "SERVER h\n/p/\nL\nMANIFEST f/directory.txt.zip\n"
                                     "BRANCH k\nBRANCH_BUILD_NUMBER 5\nBRANCH_NAME n\nBRANCH_PATH /p\nENDOFLIST\n";

std::string mutate(std::mt19937& engine, const std::string& seed)
{
    static const char raw[] = "\0\r\n \t+-./:\\0123456789FILEDIRDISKSERVERBRANCH..\x1b\x7f\xFF";
    static const std::string salt(raw, sizeof raw - 1);
    std::string text = seed;
    std::uniform_int_distribution<int> edits(1, 6);
    for (int n = edits(engine); n > 0; --n) {
        std::uniform_int_distribution<size_t> at(0, text.size());
        const size_t where = at(engine);
        switch (engine() % 4) {
        case 0: // a salt byte in
            text.insert(where, 1, salt[engine() % salt.size()]);
            break;
        case 1: // a byte out
            if (where < text.size())
                text.erase(where, 1);
            break;
        case 2: // cut short
            text.resize(std::max<size_t>(where, 16));
            break;
        default: { // a piece of the file repeated elsewhere
            const size_t from = engine() % seed.size();
            text.insert(where, seed.substr(from, engine() % 40));
            break;
        }
        }
    }
    return text;
}

} // namespace

TEST(readers_fuzzish, damaged_manifests_never_yield_unsafe_records)
{
    scoped_options none("");
    test_folder folder;
    alert_capture alerts; // a mutation can make a line name a folder
    std::mt19937 engine(20240611);
    int read_ok = 0;
    for (int i = 0; i < 600; ++i) {
        const std::string text = mutate(engine, manifest_seed);
        folder.write("directory.txt", text);
        installer_directory& dir = get_installer_directory();
        std::string error;
        const int32_t result = read_installer_directory(folder / "directory.txt", dir, 1 + i % 3, &error);
        // Only a path or a size beyond any file refuses a manifest (4); its header gives 5.
        ASSERT_TRUE(result == 0 || result == 3 || result == 4 || result == 5) << result;
        if (result == 4) {
            EXPECT_TRUE(error.find("path") != std::string::npos || error.find("larger than any file") != std::string::npos)
                << error;
        }
        if (result != 0) {
            EXPECT_TRUE(dir.groups.empty());
            continue;
        }
        ++read_ok;
        for (const ins_file_group& group : dir.groups) {
            ASSERT_FALSE(group.empty());
            for (const ins_file_record& r : group)
                EXPECT_EQ(ins_manifest_path_problem(r.path), "") << r.path;
        }
        // The tables are fixed arrays: a box walked outside them would show up as an ASan report.
        ins_mark_available_scenery();
    }
    get_installer_directory().clear();
    EXPECT_GT(read_ok, 0) << "the generator should leave some manifests readable";
}

TEST(readers_fuzzish, damaged_server_lists_end_in_a_result)
{
    scoped_options none("");
    test_folder folder;
    std::mt19937 engine(77);
    for (int i = 0; i < 600; ++i) {
        folder.write("server_list_12.txt", mutate(engine, server_list_seed));
        server_list list;
        const int32_t result = parse_server_list(folder / "server_list_12.txt", list);
        // Every list whose header reads is used, however damaged its lines.
        ASSERT_TRUE(result == 0 || result == 3 || result == 5) << result;
        if (result == 0) {
            EXPECT_EQ(list.header_version, 1100);
        }
    }
}
