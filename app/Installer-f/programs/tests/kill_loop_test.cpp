// The headless install killed with SIGKILL at random moments, each time followed by a run that must leave the
// installation exactly as the build has it, with no temporary file anywhere; and installations with links
// planted in them, which no run may write through. The program runs as its own process against the stand-in
// services on loopback, as a user would run it.

#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"
#include "tools/tests/standin_test_support.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// Two builds of the same product: 200 changes some files, adds a folder and drops files, in the packings the
// mirrors use. Large enough that a run spends a while writing.
std::map<std::string, std::string> kill_build(int build)
{
    std::map<std::string, std::string> files;
    for (int i = 0; i < 12; ++i) {
        const unsigned seed = static_cast<unsigned>(i + (build == 200 && i % 3 == 0 ? 1000 : 0));
        files["Aircraft/Plane " + std::to_string(i % 4) + "/part" + std::to_string(i) + ".acf"]
            = random_bytes(150000 + 20000 * static_cast<size_t>(i), seed);
        files["Resources/tile" + std::to_string(i) + ".dat"] = random_bytes(400000, seed + 100);
    }
    files["Corvida 12.bin"] = random_bytes(700000, build);
    files["Read Me.txt"] = "read me, build " + std::to_string(build);
    if (build == 100) {
        files["Resources/plugins/old.plugin"] = random_bytes(90000, 77);
        files["Resources/retired.txt"] = "dropped in build 200";
    } else {
        files["Aircraft/Jet/Jet.acf"] = random_bytes(500000, 78);
    }
    return files;
}

const std::set<std::string> kill_standard_folders = { "Output/", "Output/FMS plans/", "Output/logbooks/",
    "Output/preferences/", "Output/replays/", "Output/situations/" };

// Every file of a build with the folders above it, folders with a trailing '/', as test_folder::tree lists.
std::vector<std::string> kill_expected_tree(const std::map<std::string, std::string>& files)
{
    std::set<std::string> tree;
    for (const auto& [path, content] : files) {
        tree.insert(path);
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            tree.insert(path.substr(0, slash + 1));
    }
    return { tree.begin(), tree.end() };
}

// The form of the disk writes' temporary files: "." name "." 12 hex digits ".part".
bool kill_is_temporary(const std::string& path)
{
    const std::string name = fs::path(path).filename().string();
    if (name.size() < 20 || name[0] != '.' || name.compare(name.size() - 5, 5, ".part") != 0)
        return false;
    const std::string digits = name.substr(name.size() - 17, 12);
    return name[name.size() - 18] == '.' && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class kill_loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        builds[100] = kill_build(100);
        builds[200] = kill_build(200);
        write_tree(tree_100.path(), builds[100]);
        write_tree(tree_200.path(), builds[200]);
        standin_build_options options;
        options.root = root.path();
        options.builds = { { 100, tree_100.path() }, { 200, tree_200.path() } };
        options.rules = { { "Aircraft/", standin_packing::zip_folder }, { "Read Me.txt", standin_packing::raw },
            { "Resources/plugins/", standin_packing::raw } };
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

    std::string install_folder() const { return folder / "Corvida 12/"; }

    // Runs the program; a kill_after of more than zero seconds ends it with SIGKILL after that long (timeout then
    // exits with 128 + 9). Gives the exit status, or -1 when the shell did not exit by itself.
    int run_program(double kill_after = 0, const std::string& extra = {})
    {
        std::ostringstream command;
        command << "TMPDIR='" << tmp.path() << "' ";
        if (kill_after > 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3f", kill_after);
            command << "timeout -s KILL " << seconds << " ";
        }
        command << "'" << HEADLESS_INSTALL_PROGRAM << "' --lookup_server=http://" << standin->http_host()
                << " '--install_folder=" << install_folder() << "' --log_folder='" << logs.path()
                << "' --no_known_installs " << extra << " > '" << (logs / "output.txt") << "' 2>&1";
        const int status = std::system(command.str().c_str());
        output = read_whole_file(logs / "output.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The installation's tree without the product's standard folders.
    std::vector<std::string> installed_tree() const
    {
        std::vector<std::string> tree;
        for (const std::string& entry : folder.tree()) {
            const std::string prefix = "Corvida 12/";
            if (entry.rfind(prefix, 0) != 0 || entry.size() == prefix.size())
                continue;
            const std::string relative = entry.substr(prefix.size());
            if (kill_standard_folders.count(relative) == 0)
                tree.push_back(relative);
        }
        return tree;
    }

    // Whether the installation is exactly the build: its tree, every file's bytes, and no temporary file.
    void expect_exactly(int build)
    {
        const std::vector<std::string> tree = installed_tree();
        EXPECT_EQ(tree, kill_expected_tree(builds[build])) << output;
        for (const auto& [path, content] : builds[build])
            EXPECT_TRUE(folder.read("Corvida 12/" + path) == content) << path;
        for (const std::string& entry : folder.tree())
            EXPECT_FALSE(kill_is_temporary(entry)) << entry;
    }

    std::map<int, std::map<std::string, std::string>> builds;
    test_folder folder;
    temp_folder tree_100, tree_200, root, logs, tmp;
    running_standin standin { root.path() };
    std::string output;
};

} // namespace

TEST_F(kill_loop, twenty_kills_over_new_installs_and_updates_each_converge_on_the_next_run)
{
    // How long a whole run takes here, so that the kills fall anywhere in a run on a fast or a loaded machine.
    auto timed_run = [&] {
        const auto start = std::chrono::steady_clock::now();
        const int status = run_program();
        EXPECT_EQ(status, 0) << output;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    serve_build(100);
    const double new_install_seconds = timed_run();
    serve_build(200);
    const double update_seconds = timed_run();
    expect_exactly(200);
    ASSERT_FALSE(HasFailure());

    std::mt19937 random(1612); // the same moments, relative to a run's length, on every machine
    std::uniform_real_distribution<double> moment(0.05, 1.0);
    for (int kill = 0; kill < 20; ++kill) {
        const bool update = kill % 2 == 1;
        const int build = update ? 200 : 100;
        SCOPED_TRACE((update ? "update, kill " : "new install, kill ") + std::to_string(kill));
        if (!update)
            fs::remove_all(install_folder());
        serve_build(build);
        const double after = moment(random) * (update ? update_seconds : new_install_seconds);
        const int killed = run_program(after);
        // A run may finish before its kill (0); timeout reports a kill as 128 + 9.
        EXPECT_TRUE(killed == 128 + SIGKILL || killed == 0) << killed << "\n" << output;

        ASSERT_EQ(run_program(), 0) << output;
        expect_exactly(build);
        ASSERT_FALSE(HasFailure()) << "after a kill at " << after << " s";
    }
}

TEST_F(kill_loop, links_planted_in_the_installation_never_carry_a_write_outside)
{
    serve_build(100);
    ASSERT_EQ(run_program(), 0) << output;

    // A user's folder outside, linked in where a folder of the build belongs, and a file outside linked in where
    // a file of the build is; the user changed the linked file, so the build's replacement would overwrite it.
    temp_folder outside;
    write_tree(outside.path(), { { "Resources/mine.dat", "the user's own" }, { "readme.txt", "the user's notes" } });
    fs::remove_all(install_folder() + "Resources");
    fs::create_directory_symlink(outside / "Resources", install_folder() + "Resources");
    fs::remove(install_folder() + "Read Me.txt");
    fs::create_symlink(outside / "readme.txt", install_folder() + "Read Me.txt");

    serve_build(200);
    EXPECT_NE(run_program({}, "--modified_files=replace"), 0) << output;
    std::vector<std::string> outside_files;
    for (const auto& entry : fs::recursive_directory_iterator(outside.path()))
        outside_files.push_back(fs::relative(entry.path(), outside.path()).string());
    std::sort(outside_files.begin(), outside_files.end());
    EXPECT_EQ(outside_files, (std::vector<std::string> { "Resources", "Resources/mine.dat", "readme.txt" })) << output;
    EXPECT_EQ(read_whole_file(outside / "Resources/mine.dat"), "the user's own");
    EXPECT_EQ(read_whole_file(outside / "readme.txt"), "the user's notes");
    EXPECT_TRUE(fs::is_symlink(install_folder() + "Resources")) << "a link the user made is left in place";

    // Without the linked folder the update goes through: the linked file is replaced by the build's own file,
    // and the file it named keeps the user's notes.
    fs::remove(install_folder() + "Resources");
    ASSERT_EQ(run_program({}, "--modified_files=replace"), 0) << output;
    EXPECT_FALSE(fs::is_symlink(install_folder() + "Read Me.txt"));
    EXPECT_EQ(folder.read("Corvida 12/Read Me.txt"), builds[200].at("Read Me.txt"));
    EXPECT_EQ(read_whole_file(outside / "readme.txt"), "the user's notes");
    expect_exactly(200);
}
