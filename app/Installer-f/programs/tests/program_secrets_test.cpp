// The programs without a window, started as a user starts them: each one's wiring tells the output filter the
// passwords of its command line and of the proxy variables of its environment before start-up writes anything. A
// password standing where no reading of addresses finds it (in a folder's name) is then hidden in the log's echo of
// the options and on the standard output and error. The runs end at once, on an option they refuse or a report
// they cannot write, before any transfer.

#include "tools/testing/test_folder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

namespace {

struct program_run {
    int status = -1;
    std::string output; // standard output and error
    std::string log;
};

// Runs the program with http_proxy as the only proxy variable; the log goes to log_folder.
program_run run_program(const test_folder& folder, const std::string& program, const std::string& http_proxy,
    const std::string& arguments, const std::string& log_folder)
{
    const std::string command = "env -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u HTTP_PROXY "
                                "TMPDIR='"
        + folder.path() + "' http_proxy='" + http_proxy + "' '" + program + "' " + arguments + " --log_folder='"
        + log_folder + "' > '" + (folder / "output.txt") + "' 2>&1";
    program_run run;
    const int status = std::system(command.c_str());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = folder.read("output.txt");
    for (const auto& entry : std::filesystem::directory_iterator(log_folder))
        if (entry.path().extension() == ".txt")
            run.log += folder.read(entry.path().string().substr(folder.path().size()));
    return run;
}

} // namespace

TEST(program_secrets, the_network_diagnostics_hide_the_passwords_of_their_command_line_and_environment)
{
    test_folder folder;
    std::filesystem::create_directories(folder / "logs");
    const std::string report = folder / "missing/hunter2Nd9/Pr0xyNd55/Tr0ub4dorNd/report.txt";
    const program_run run = run_program(folder, NETWORK_DIAG_PROGRAM, "carol:Tr0ub4dorNd@127.0.0.1:9",
        "--signing_server=http://alice:hunter2Nd9@127.0.0.1:9 --proxy=dave:Pr0xyNd55@127.0.0.1:9 --report='" + report
            + "'",
        folder / "logs");
    const std::string hidden = folder / "missing/{redacted}/{redacted}/{redacted}/report.txt";
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("cannot open " + hidden + " for writing"), std::string::npos) << run.output;
    EXPECT_NE(run.log.find("'--report'='" + hidden + "'"), std::string::npos) << run.log;
    for (const char* password : { "hunter2Nd9", "Pr0xyNd55", "Tr0ub4dorNd" }) {
        EXPECT_EQ(run.output.find(password), std::string::npos) << password << " in\n" << run.output;
        EXPECT_EQ(run.log.find(password), std::string::npos) << password << " in\n" << run.log;
    }
}

TEST(program_secrets, the_headless_install_hides_the_passwords_of_its_command_line_and_environment)
{
    test_folder folder;
    const std::string logs = folder / "logs-Sw0rdHl99-IdUrlHl77-Tr0ub4dorHl";
    std::filesystem::create_directories(logs);
    // No installation folder: the run ends right after start-up. The identity address is read only by a sign-in,
    // which this run never reaches: the wiring alone registers it.
    const program_run run = run_program(folder, HEADLESS_INSTALL_PROGRAM, "http://carol:Tr0ub4dorHl@127.0.0.1:9",
        "--lookup_server=http://bob:Sw0rdHl99@127.0.0.1:9 --identity_url=http://idp:IdUrlHl77@127.0.0.1:9", logs);
    const std::string hidden = folder / "logs-{redacted}-{redacted}-{redacted}";
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Log: " + hidden + "/"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("--install_folder=PATH is needed"), std::string::npos) << run.output;
    EXPECT_NE(run.log.find("'--log_folder'='" + hidden + "'"), std::string::npos) << run.log;
    for (const char* password : { "Sw0rdHl99", "IdUrlHl77", "Tr0ub4dorHl" }) {
        EXPECT_EQ(run.output.find(password), std::string::npos) << password << " in\n" << run.output;
        EXPECT_EQ(run.log.find(password), std::string::npos) << password << " in\n" << run.log;
    }
}
