// The whole install without a window, end to end: the headless install program run as its own process
// against the stand-in services on loopback, installing and updating builds made by the build fixture in a
// real folder. What is checked is what a user sees: the files in the installation and the exit status.

#include "tools/standin_build.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/zip_test_support.h"
#include "tools/testing/wait_for.h"
#include "tools/tests/standin_test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A file's text, or empty while it does not exist yet.
std::string text_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

    std::string install_folder() const
    {
        return install_override.empty() ? folder / "Games/Corvida 12/" : install_override;
    }

    // The program's command line, run by the shell with the test's own temporary folder as TMPDIR; the
    // program's private temporary folder is made inside it.
    std::string command_line(const std::string& extra, bool log_folder = true)
    {
        std::ostringstream command;
        command << "'" << HEADLESS_INSTALL_PROGRAM << "' '--lookup_server="
                << (lookup_override.empty() ? "http://" + standin->http_host() : lookup_override)
                << "' '--install_folder=" << install_folder() << "'";
        if (log_folder)
            command << " --log_folder='" << logs.path() << "'";
        command << " --no_known_installs " << extra << " > '" << (logs / "output.txt") << "' 2>&1";
        return command.str();
    }

    // Runs the program; kill_after_seconds > 0 ends it with SIGKILL after that long. Returns the exit status.
    int run_program(const std::string& extra = {}, int kill_after_seconds = 0, bool log_folder = true)
    {
        std::string command = command_line(extra, log_folder);
        if (kill_after_seconds > 0)
            command = "timeout -s KILL " + std::to_string(kill_after_seconds) + " " + command;
        command = "TMPDIR='" + tmp.path() + "' " + launch_prefix + command;
        const int status = std::system(command.c_str());
        output = read_whole_file(logs / "output.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string private_temp() const { return tmp / ("corvida-" + std::to_string(::geteuid())); }

    // What the runs left in the program's private temporary folder.
    std::vector<std::string> left_in_private_temp() const
    {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(private_temp(), ignored))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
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

    std::string log_text() const { return read_whole_file(logs / "Corvida Installer Log.txt"); }

    test_folder folder;
    temp_folder tree_100, tree_200, root, logs, tmp;
    running_standin standin { root.path() };
    std::string output;
    std::string install_override; // an installation folder other than the usual one
    std::string lookup_override; // a lookup address other than the stand-in's plain one
    std::string launch_prefix; // before the program on its command line: more of its environment, or a tracer
};

// A small file system of its own for the duration of a test; only root may mount one.
class scoped_tmpfs {
public:
    scoped_tmpfs(const std::string& where, const std::string& size)
        : m_where(where)
    {
        if (::geteuid() != 0) {
            m_why_not = "mounting a file system needs root";
            return;
        }
        const std::string data = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, data.c_str()) != 0)
            m_why_not = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
    ~scoped_tmpfs()
    {
        if (m_why_not.empty())
            ::umount2(m_where.c_str(), MNT_DETACH);
    }
    scoped_tmpfs(const scoped_tmpfs&) = delete;
    scoped_tmpfs& operator=(const scoped_tmpfs&) = delete;

    // Empty when mounted.
    const std::string& why_not() const { return m_why_not; }

private:
    std::string m_where;
    std::string m_why_not;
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
    // The fetched server list and manifest went with the run's work folder; the private folder stays, private.
    EXPECT_EQ(left_in_private_temp(), std::vector<std::string> {});
    EXPECT_EQ(fs::status(private_temp()).permissions(), fs::perms::owner_all);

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
    EXPECT_EQ(left_in_private_temp(), std::vector<std::string> {});
}

TEST_F(headless_install, changed_files_the_user_keeps_stay_as_they_are)
{
    serve_build(100);
    ASSERT_EQ(run_program(), 0) << output;
    folder.write("Games/Corvida 12/Read Me.txt", "my own notes");
    folder.write("Games/Corvida 12/Resources/retired.txt", "my own edits");
    folder.write("Games/Corvida 12/Resources/mine.txt", "added by the user");

    serve_build(200);
    // Without an answer on the command line nobody is asked: the changed files stay, and the output and the log
    // name each one.
    ASSERT_EQ(run_program(), 0) << output;
    EXPECT_EQ(folder.read("Games/Corvida 12/Read Me.txt"), "my own notes");
    EXPECT_EQ(folder.read("Games/Corvida 12/Resources/retired.txt"), "my own edits");
    EXPECT_NE(output.find("  changed by the user: " + install_folder() + "Read Me.txt (kept, not asked)"),
        std::string::npos)
        << output;
    const std::string log = log_text();
    EXPECT_NE(log.find("Kept the changed file " + install_folder()
                  + "Read Me.txt: nobody could be asked whether to overwrite it\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Kept the changed file " + install_folder()
                  + "Resources/retired.txt: nobody could be asked whether to delete it\n"),
        std::string::npos)
        << log;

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
    const standin_fault slow = crawling_mirrors_fault();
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
    command << "TMPDIR='" << tmp.path() << "' '" << HEADLESS_INSTALL_PROGRAM
            << "' --lookup_server=http://127.0.0.1:1 --install_folder='" << install_folder() << "' --log_folder='"
            << logs.path() << "' > '" << (logs / "out2.txt") << "' 2>&1";
    EXPECT_NE(std::system(command.str().c_str()), 0);
    EXPECT_NE(read_whole_file(logs / "out2.txt").find("cannot fetch the server list"), std::string::npos);
    EXPECT_FALSE(fs::exists(install_folder()));
    EXPECT_EQ(left_in_private_temp(), std::vector<std::string> {}) << "the failed run's work folder went too";

    // Usage goes out before anything starts: no log, no temporary folder.
    fs::remove(logs / "Corvida Installer Log.txt");
    fs::remove_all(private_temp());
    ASSERT_EQ(run_program("--help"), 0) << output;
    EXPECT_EQ(output.rfind("corvida-headless-install: installs or updates", 0), 0u) << output;
    EXPECT_FALSE(fs::exists(private_temp()));
    EXPECT_FALSE(fs::exists(logs / "Corvida Installer Log.txt"));
}

// Every shared object the dynamic loader opened in the runs traced to `trace` (LD_DEBUG=files writes one file per
// process, <trace>.<pid>): the names it was asked for, at start and by dlopen alike.
std::set<std::string> loaded_objects(const fs::path& trace)
{
    std::set<std::string> objects;
    for (const auto& entry : fs::directory_iterator(trace.parent_path())) {
        if (entry.path().filename().string().rfind(trace.filename().string() + ".", 0) != 0)
            continue;
        std::istringstream lines(read_whole_file(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find("file=");
            if (at != std::string::npos)
                objects.insert(line.substr(at + 5, line.find_first_of(" \t[;", at + 5) - (at + 5)));
        }
    }
    return objects;
}

TEST_F(headless_install, an_install_loads_no_window_system_or_graphics_library)
{
    // The program draws nothing: neither at start nor later in a whole install does the loader open the X11
    // client, the keyboard and cursor libraries, GLib, GTK or the Vulkan loader, which a server may not have.
    temp_folder traces;
    const fs::path trace = traces / "loader";
    launch_prefix = "LD_DEBUG=files LD_DEBUG_OUTPUT='" + trace.string() + "' ";
    serve_build(100);
    ASSERT_EQ(run_program(), 0) << output;
    expect_build(build_100);
    ASSERT_EQ(run_program("--help"), 0) << output;

    const std::set<std::string> objects = loaded_objects(trace);
    // The trace is read: the libraries the install does use are in it.
    EXPECT_TRUE(
        std::any_of(objects.begin(), objects.end(), [](const std::string& o) { return o.rfind("libssl.so", 0) == 0; }));
    for (const char* library : { "libX11.so", "libxcb.so", "libxkbcommon.so", "libXcursor.so", "libXrandr.so",
             "libglib-2.0.so", "libgtk-3.so", "libvulkan.so" }) {
        for (const std::string& object : objects)
            EXPECT_NE(fs::path(object).filename().string().rfind(library, 0), 0u) << object << " was loaded";
    }
}

TEST_F(headless_install, a_run_reads_the_system_description_once)
{
    // The processor list, the online processors and the memory are read once a run, however many processors the
    // machine has and whichever part asks (the processor description, the log header, the worker threads).
    ASSERT_EQ(std::system("strace -V > /dev/null 2>&1"), 0) << "strace is missing: make setup installs it";
    temp_folder traces;
    const std::string trace = traces / "opens";
    launch_prefix = "strace -f -qq -e trace=open,openat -o '" + trace + "' ";
    serve_build(100);
    ASSERT_EQ(run_program(), 0) << output;
    expect_build(build_100);

    const std::string opens = read_whole_file(trace);
    ASSERT_NE(opens.find("openat("), std::string::npos) << "the trace holds the run's opens";
    for (const char* file : { "\"/proc/cpuinfo\"", "\"/sys/devices/system/cpu/online\"", "\"/proc/meminfo\"" }) {
        size_t count = 0;
        for (size_t at = opens.find(file); at != std::string::npos; at = opens.find(file, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << file;
    }
}

TEST_F(headless_install, the_work_folder_goes_whichever_way_the_run_ends)
{
    serve_build(100);

    // A download that fails for good: one file is gone from both mirrors.
    standin_fault gone;
    gone.kind = standin_fault_kind::status;
    gone.status = 404;
    gone.count = 0;
    for (int mirror : { 1, 2 }) {
        gone.path = "/mirrors/m" + std::to_string(mirror) + "/" + standin_build_folder_name(100) + "/Read Me.txt";
        ASSERT_TRUE(standin->add_fault(gone).ok());
    }
    EXPECT_EQ(run_program(), 1) << output;
    EXPECT_NE(output.find("the download failed: "), std::string::npos) << output;
    EXPECT_EQ(left_in_private_temp(), std::vector<std::string> {});
    standin->clear_faults();

    // Stopped by SIGTERM in the middle of a crawling download.
    const standin_fault slow = crawling_mirrors_fault();
    ASSERT_TRUE(standin->add_fault(slow).ok());
    // The script's shell writes its process id and becomes the program, so the signal reaches the program.
    const std::string pid_file = logs / "pid";
    fs::remove(logs / "output.txt");
    std::ofstream(logs / "run.sh") << "echo $$ > '" << pid_file << "'\nexport TMPDIR='" << tmp.path() << "'\nexec "
                                   << command_line({}) << "\n";
    int status = -1;
    std::thread program([&] { status = std::system(("sh '" + (logs / "run.sh") + "'").c_str()); });
    const bool downloading
        = wait_for([&] { return text_of(logs / "output.txt").find("Downloading...") != std::string::npos; },
            std::chrono::seconds(60));
    const std::vector<std::string> while_running = left_in_private_temp();
    const std::string pid_text = text_of(pid_file);
    if (downloading && !pid_text.empty())
        ::kill(static_cast<pid_t>(std::stol(pid_text)), SIGTERM);
    program.join();
    output = read_whole_file(logs / "output.txt");
    ASSERT_TRUE(downloading) << output;
    ASSERT_EQ(while_running.size(), 1u) << "the run's own work folder, with the server list and the manifest";
    EXPECT_EQ(while_running[0].rfind("headless-", 0), 0u) << while_running[0];
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << output;
    EXPECT_NE(output.find("terminated; the installation is not complete"), std::string::npos) << output;
    EXPECT_EQ(left_in_private_temp(), std::vector<std::string> {});
    standin->clear_faults();

    // Without --log_folder the log is the one thing that stays, in the private folder.
    ASSERT_EQ(run_program({}, 0, false), 0) << output;
    const std::string log_path = private_temp() + "/Corvida Installer Log.txt";
    EXPECT_NE(output.find("Log: " + log_path + "\n"), std::string::npos) << output;
    EXPECT_EQ(left_in_private_temp(), std::vector<std::string> { "Corvida Installer Log.txt" });
}

TEST_F(headless_install, a_temporary_folder_someone_else_placed_is_refused)
{
    serve_build(100);
    // A link where the private folder belongs, pointing at a folder an attacker could read.
    temp_folder elsewhere;
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), private_temp().c_str()), 0);
    EXPECT_EQ(run_program(), 1) << output;
    EXPECT_NE(output.find("cannot use the temporary folder: "), std::string::npos) << output;
    EXPECT_NE(output.find("symbolic link"), std::string::npos) << output;
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing goes through the link";
    EXPECT_FALSE(fs::exists(install_folder()));
}

TEST_F(headless_install, a_folder_where_a_file_belongs_is_no_success)
{
    serve_build(100);
    ASSERT_EQ(run_program(), 0) << output;

    // A folder of the user's where the build has a file: it cannot be read as the file, and it cannot be replaced
    // by it. The run reports it and fails; the folder and what is in it stay.
    fs::remove(install_folder() + "Resources/kept.txt");
    folder.write("Games/Corvida 12/Resources/kept.txt/mine.txt", "the user's own");
    EXPECT_EQ(run_program(), 1) << output;
    EXPECT_NE(output.find("cannot read " + install_folder() + "Resources/kept.txt"), std::string::npos) << output;
    EXPECT_EQ(output.find("The installation matches"), std::string::npos) << output;
    EXPECT_EQ(folder.read("Games/Corvida 12/Resources/kept.txt/mine.txt"), "the user's own");
}

TEST_F(headless_install, an_installation_folder_nobody_may_read_is_no_success)
{
    // The kernel lets root read it all the same; the test above makes a read error that holds for root too.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads a folder of mode 000";
    serve_build(100);
    ASSERT_EQ(run_program(), 0) << output;
    ASSERT_EQ(::chmod(install_folder().c_str(), 0), 0);
    const int status = run_program();
    ASSERT_EQ(::chmod(install_folder().c_str(), 0755), 0);
    EXPECT_NE(status, 0) << output;
    EXPECT_NE(output.find("cannot read "), std::string::npos) << output;
    EXPECT_EQ(output.find("The installation matches"), std::string::npos) << output;
}

TEST_F(headless_install, an_option_it_cannot_use_ends_the_run_with_2_before_anything_changes)
{
    serve_build(100);
    struct option_case {
        const char* option;
        const char* said; // what the output names
        bool before_start; // refused before the log is opened
    };
    const option_case cases[] = {
        { "--os=lin", "--os=lin is not one of ALL, APL, VUR, LIN", true },
        { "--modified_files=Replace", "--modified_files=Replace is not one of keep, replace, cancel", true },
        { "--install_numeric=abc", "--install_numeric=abc is not a build number", true },
        { "--install_numeric=-5", "--install_numeric=-5 is not a build number", true },
        { "--install_numeric=", "--install_numeric= is not a build number", true },
        { "--lookup_server=notaurl", "--lookup_server needs an http:// or https:// address", true },
        { "--signing_server=ftp://x", "--signing_server needs an http:// or https:// address", true },
        { "--ca_bundle=", "--ca_bundle needs a file", true },
        // Known only once the manifest is read, still before the installation is touched.
        { "--install_numeric=999", "--install_numeric=999 names no build of the manifest, which goes up to build 100",
            false },
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.option);
        fs::remove(logs / "Corvida Installer Log.txt");
        EXPECT_EQ(run_program(std::string("'") + c.option + "'"), 2) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(install_folder()));
        EXPECT_EQ(left_in_private_temp(), std::vector<std::string> {});
        EXPECT_EQ(fs::exists(logs / "Corvida Installer Log.txt"), !c.before_start);
    }
    // The values it knows are taken as they are.
    ASSERT_EQ(run_program("--os=VUR --modified_files=replace --install_numeric=100"), 0) << output;
    expect_build(build_100);
}

TEST_F(headless_install, a_manifest_path_naming_a_folder_ends_the_run_with_a_failure_status)
{
    serve_build(100);
    // The last file of the manifest becomes a folder name: the alert that says so ends the run.
    const std::string manifest_zip = root / (standin_build_folder_name(100) + "/directory.txt.zip");
    std::string manifest;
    ASSERT_TRUE(standin_read_zip_entry(manifest_zip, "directory.txt", manifest).ok());
    while (!manifest.empty() && (manifest.back() == '\n' || manifest.back() == '\r'))
        manifest.pop_back();
    ASSERT_EQ(manifest.substr(manifest.rfind('\n') + 1, 5), "FILE ") << manifest;
    ASSERT_TRUE(make_test_zip(manifest_zip, { { "directory.txt", manifest + "/\n" } }));

    EXPECT_EQ(run_program(), 1) << output;
    EXPECT_NE(output.find("found a path that has no file"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(install_folder()));
    EXPECT_EQ(left_in_private_temp(), std::vector<std::string> {}) << "the shutdown ran on the alert's way out";
}

TEST_F(headless_install, addresses_are_shown_without_credentials_or_query_and_the_log_is_private)
{
    serve_build(100);
    // A lookup address with a user, a password and a token, which does not serve the list.
    lookup_override = "http://ann:secretpw@" + standin->http_host() + "/nowhere?token=secrettoken";
    EXPECT_EQ(run_program(), 1) << output;
    EXPECT_NE(output.find("cannot fetch the server list from http://{redacted}@"), std::string::npos) << output;
    for (const std::string& text : { output, log_text() }) {
        EXPECT_EQ(text.find("secretpw"), std::string::npos) << text;
        EXPECT_EQ(text.find("secrettoken"), std::string::npos) << text;
    }
    lookup_override.clear();

    // A signed location of the build: its query is never shown, whatever becomes of the run. (Addresses made
    // from it escape the '?', which makes the rest a part of the path instead: no query of those to hide.)
    const std::string list = read_whole_file(root / "server_list_12_100.txt");
    const std::string final_line = "FINAL " + standin_build_folder_name(100);
    ASSERT_NE(list.find(final_line + "\n"), std::string::npos) << list;
    std::string signed_list = list;
    signed_list.replace(signed_list.find(final_line + "\n"), final_line.size(), final_line + "?Signature=secretsig");
    standin->set_server_list_text(standin_expand_placeholders(signed_list, standin->http_host(), ""));
    (void)run_program();
    EXPECT_NE(output.find("Installing build 100 (" + standin_build_folder_name(100) + "?{redacted})"),
        std::string::npos)
        << output;
    EXPECT_EQ(output.find("Signature=secretsig"), std::string::npos) << output;
    EXPECT_EQ(log_text().find("Signature=secretsig"), std::string::npos) << log_text();

    // The log is its owner's alone; a link planted under its name leads nowhere.
    serve_build(100);
    fs::remove_all(install_folder());
    ASSERT_EQ(run_program(), 0) << output;
    struct stat st { };
    ASSERT_EQ(::lstat((logs / "Corvida Installer Log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    temp_folder elsewhere;
    write_tree(elsewhere.path(), { { "victim.txt", "not a log" } });
    fs::remove(logs / "Corvida Installer Log.txt");
    fs::create_symlink(elsewhere / "victim.txt", logs / "Corvida Installer Log.txt");
    EXPECT_EQ(run_program(), 0) << output;
    EXPECT_EQ(read_whole_file(elsewhere / "victim.txt"), "not a log");
    EXPECT_TRUE(fs::is_symlink(logs / "Corvida Installer Log.txt"));
    EXPECT_NE(output.find("is not written"), std::string::npos) << output;
}

TEST_F(headless_install, a_plan_larger_than_the_free_space_is_refused_before_the_download)
{
    serve_build(100);
    // The build holds about 370 KB; the file system has 128 KiB.
    temp_folder mount_point;
    const scoped_tmpfs small(mount_point.path(), "128k");
    if (!small.why_not().empty())
        GTEST_SKIP() << small.why_not();
    install_override = mount_point / "Corvida 12/";
    EXPECT_EQ(run_program(), 1) << output;
    EXPECT_NE(output.find("not enough free space in " + mount_point.path() + "/: the installation needs "),
        std::string::npos)
        << output;
    EXPECT_NE(output.find(" bytes) are free"), std::string::npos) << output;
    EXPECT_EQ(output.find("Downloading..."), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(install_override)) << "nothing was made";
}
