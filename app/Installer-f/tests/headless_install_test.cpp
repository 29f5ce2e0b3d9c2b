// The whole install without a window, end to end: the headless install program run as its own process
// against the stand-in services on loopback, installing and updating builds made by the build fixture in a
// real folder. What is checked is what a user sees: the files in the installation and the exit status.

#include "core/files/tests/test_folder.h"
#include "tools/standin_build.h"
#include "tools/tests/standin_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Build 200 changes two files, adds one in a new folder and drops two, one of them alone in its folder.
const std::map<std::string, std::string> build_100 = {
    { "Corvida 12.bin", random_bytes(60000, 1) },
    { "Aircraft/Glider/Glider.acf", random_bytes(300000, 2) },
    { "Aircraft/Glider/livery.txt", "unchanged livery" },
    { "Read Me.txt", "read me, build 100" },
    { "Resources/plugins/old_plugin.plugin", "an old plugin" },
    { "Resources/retired.txt", "dropped in build 200" },
    { "Resources/kept.txt", "in both builds" },
};
const std::map<std::string, std::string> build_200 = {
    { "Corvida 12.bin", random_bytes(60000, 3) },
    { "Aircraft/Glider/Glider.acf", random_bytes(300000, 2) },
    { "Aircraft/Glider/livery.txt", "unchanged livery" },
    { "Aircraft/Jet/Jet.acf", random_bytes(50000, 4) },
    { "Read Me.txt", "read me, build 200" },
    { "Resources/kept.txt", "in both builds" },
};

const std::vector<std::string> standard_folders = { "Output/", "Output/FMS plans/", "Output/logbooks/",
    "Output/preferences/", "Output/replays/", "Output/situations/" };

class headless_install : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_tree(tree_100.path(), build_100);
        write_tree(tree_200.path(), build_200);
        standin_build_options options;
        options.root = root.path();
        options.builds = { { 100, tree_100.path() }, { 200, tree_200.path() } };
        options.rules = { { "Aircraft/", standin_packing::zip_folder }, { "Read Me.txt", standin_packing::raw } };
        standin_build_result result;
        ASSERT_TRUE(standin_make_builds(options, &result).ok());
        ASSERT_TRUE(standin_write_server_lists(options, result, 2).ok());
        ASSERT_TRUE(standin.ok());
    }

    void serve_build(int build)
    {
        const std::string text = read_whole_file(root / ("server_list_12_" + std::to_string(build) + ".txt"));
        standin->set_server_list_text(standin_expand_placeholders(text, standin->http_host(), ""));
    }

    std::string install_folder() const { return folder / "Games/Corvida 12/"; }

    // Runs the program; kill_after_seconds > 0 ends it with SIGKILL after that long. Returns the exit status.
    int run_program(const std::string& extra = {}, int kill_after_seconds = 0)
    {
        std::ostringstream command;
        if (kill_after_seconds > 0)
            command << "timeout -s KILL " << kill_after_seconds << " ";
        command << "'" << HEADLESS_INSTALL_PROGRAM << "' --lookup_server=http://" << standin->http_host()
                << " '--install_folder=" << install_folder() << "' --log_folder='" << logs.path()
                << "' --no_known_installs " << extra << " > '" << (logs / "output.txt") << "' 2>&1";
        const int status = std::system(command.str().c_str());
        output = read_whole_file(logs / "output.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The installation's tree, without the product's standard folders.
    std::vector<std::string> installed_tree() const
    {
        std::vector<std::string> tree;
        for (const std::string& entry : folder.tree()) {
            const std::string prefix = "Games/Corvida 12/";
            if (entry.rfind(prefix, 0) != 0 || entry.size() == prefix.size())
                continue;
            const std::string relative = entry.substr(prefix.size());
            if (std::find(standard_folders.begin(), standard_folders.end(), relative) == standard_folders.end())
                tree.push_back(relative);
        }
        return tree;
    }

    void expect_build(const std::map<std::string, std::string>& files)
    {
        for (const auto& [path, content] : files)
            EXPECT_TRUE(folder.read("Games/Corvida 12/" + path) == content) << path;
    }

    test_folder folder;
    temp_folder tree_100, tree_200, root, logs;
    running_standin standin { root.path() };
    std::string output;
};

} // namespace

TEST_F(headless_install, a_new_install_then_an_update)
{
    serve_build(100);
    ASSERT_EQ(run_program(), 0) << output; // the installation folder and its parent do not exist yet
    expect_build(build_100);
    EXPECT_NE(output.find("Plan: 7 added, 0 changed, 0 deleted"), std::string::npos) << output;
    EXPECT_NE(output.find("Files: 7\n"), std::string::npos) << output;
    EXPECT_NE(output.find("The installation matches build 100."), std::string::npos) << output;
    for (const std::string& standard : standard_folders)
        EXPECT_TRUE(fs::is_directory(install_folder() + standard)) << standard;

    serve_build(200);
    ASSERT_EQ(run_program(), 0) << output;
    expect_build(build_200);
    EXPECT_NE(output.find("Plan: 1 added, 2 changed, 2 deleted"), std::string::npos) << output;
    EXPECT_NE(output.find("  deleted: Resources/plugins/old_plugin.plugin"), std::string::npos) << output;
    // The emptied folder went; the others and the installation folder stay.
    EXPECT_EQ(installed_tree(),
        (std::vector<std::string> { "Aircraft/", "Aircraft/Glider/", "Aircraft/Glider/Glider.acf",
            "Aircraft/Glider/livery.txt", "Aircraft/Jet/", "Aircraft/Jet/Jet.acf", "Corvida 12.bin", "Read Me.txt",
            "Resources/", "Resources/kept.txt" }));

    // Nothing left to do: a run over a current installation changes nothing.
    ASSERT_EQ(run_program(), 0) << output;
    EXPECT_NE(output.find("Plan: 0 added, 0 changed, 0 deleted"), std::string::npos) << output;
}

TEST_F(headless_install, changed_files_the_user_keeps_stay_as_they_are)
{
    serve_build(100);
    ASSERT_EQ(run_program(), 0) << output;
    folder.write("Games/Corvida 12/Read Me.txt", "my own notes");
    folder.write("Games/Corvida 12/Resources/retired.txt", "my own edits");
    folder.write("Games/Corvida 12/Resources/mine.txt", "added by the user");

    serve_build(200);
    ASSERT_EQ(run_program("--modified_files=keep"), 0) << output;
    EXPECT_EQ(folder.read("Games/Corvida 12/Read Me.txt"), "my own notes");
    EXPECT_EQ(folder.read("Games/Corvida 12/Resources/retired.txt"), "my own edits");
    EXPECT_EQ(folder.read("Games/Corvida 12/Resources/mine.txt"), "added by the user");
    EXPECT_NE(output.find("apart from 2 changed files kept as asked"), std::string::npos) << output;
    EXPECT_EQ(folder.read("Games/Corvida 12/Corvida 12.bin"), build_200.at("Corvida 12.bin"));

    // Answered otherwise, the build wins.
    ASSERT_EQ(run_program("--modified_files=replace"), 0) << output;
    EXPECT_EQ(folder.read("Games/Corvida 12/Read Me.txt"), build_200.at("Read Me.txt"));
    EXPECT_FALSE(folder.exists("Games/Corvida 12/Resources/retired.txt"));
    EXPECT_EQ(folder.read("Games/Corvida 12/Resources/mine.txt"), "added by the user");
}

TEST_F(headless_install, an_interrupted_install_converges_when_run_again)
{
    serve_build(100);
    // Every transfer crawls, so the big archive is still on its way when the program is killed.
    standin_fault slow;
    slow.path = "/mirrors/*";
    slow.kind = standin_fault_kind::slow;
    slow.rate = 20000;
    slow.count = 0;
    ASSERT_TRUE(standin->add_fault(slow).ok());
    EXPECT_NE(run_program({}, 3), 0);
    EXPECT_FALSE(
        folder.read("Games/Corvida 12/Aircraft/Glider/Glider.acf") == build_100.at("Aircraft/Glider/Glider.acf"));

    standin->clear_faults();
    ASSERT_EQ(run_program(), 0) << output;
    expect_build(build_100);
    // No temporary file of the killed run is left behind.
    EXPECT_EQ(installed_tree(),
        (std::vector<std::string> { "Aircraft/", "Aircraft/Glider/", "Aircraft/Glider/Glider.acf",
            "Aircraft/Glider/livery.txt", "Corvida 12.bin", "Read Me.txt", "Resources/", "Resources/kept.txt",
            "Resources/plugins/", "Resources/plugins/old_plugin.plugin", "Resources/retired.txt" }));
}

TEST_F(headless_install, bad_options_and_unreachable_servers_fail_clearly)
{
    EXPECT_NE(run_program("--lookup_server=not-a-url"), 0);
    EXPECT_NE(output.find("--lookup_server"), std::string::npos) << output;

    std::ostringstream command;
    command << "'" << HEADLESS_INSTALL_PROGRAM << "' --lookup_server=http://127.0.0.1:1 --install_folder='"
            << install_folder() << "' --log_folder='" << logs.path() << "' > '" << (logs / "out2.txt") << "' 2>&1";
    EXPECT_NE(std::system(command.str().c_str()), 0);
    EXPECT_NE(read_whole_file(logs / "out2.txt").find("cannot fetch the server list"), std::string::npos);
    EXPECT_FALSE(fs::exists(install_folder()));
}
