// The windowed installer as a user starts it, on the test's own X server against the stand-in services on loopback,
// with its web services given with a user name and password and a UI script that types a proxy address with
// credentials into the settings' proxy box and reports a label and a check that hold a password line: no secret
// reaches its standard output, its standard error, its log, the alerts it prints or the names of the screenshots it
// takes. The program installs the output filter at its start; this is the run that shows it does.

#include "tools/testing/loopback_port.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/text_count.h"
#include "tools/testing/xvfb_display.h"
#include "tools/tests/standin_test_support.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// An address of the stand-in's with a user name and password in it.
std::string with_credentials(const std::string& address, const std::string& password)
{
    const size_t host = address.find("://") + 3;
    return address.substr(0, host) + "pilot:" + password + "@" + address.substr(host);
}

} // namespace

TEST(installer_secret_output, the_credentials_of_its_services_and_of_a_typed_proxy_and_a_password_line_stay_hidden)
{
    xvfb_display xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    temp_folder root;
    running_standin standin(root.path());
    ASSERT_TRUE(standin.ok());
    test_folder folder;
    test_folder logs;
    test_folder shots;

    struct secret_case {
        const char* name;
        const char* secret;
    };
    // Each password of the run, and where it comes from.
    const secret_case cases[] = {
        { "the lookup server's password (--lookup_server)", "SecretLookup" },
        { "the identity server's password (--identity_server)", "SecretIdentity" },
        { "the signing server's password (--signing_server)", "SecretSigning" },
        { "the proxy's password, typed into the settings' proxy box", "SecretProxy" },
        { "a proxy password with a blank, typed into the box", "0pen Ses4me7" },
        { "the first word of that password", "0pen" },
        { "the second word of that password", "Ses4me7" },
        { "a password line as a label", "S3cretLabel" },
        { "a password line a check looks for", "S3cretWait" },
        { "the user name of every address", "pilot" },
    };
    folder.write("ui.txt",
        "I\n1000 Version\nCLI_SCRIPT\n"
        "test \"secrets\"\n"
        "wait text \"What would you like to install?\" 60\n"
        "click \"button_settings_gray\"\n"
        "wait text \"INSTALLER SETTINGS\" 30\n"
        "click \"Network proxy host text_box\"\n"
        "type \"http://pilot:SecretProxy@127.0.0.1:3128\"\n"
        "press enter\n"
        "click \"Network proxy host text_box\"\n"
        "press select_all\n"
        "type \"http://pilot:0pen Ses4me7@127.0.0.1:3128\"\n"
        "press enter\n"
        "click \"Done\"\n"
        "wait text \"What would you like to install?\" 30\n"
        "label \"browser credentials ace S3cretLabel\"\n"
        "wait text \"browser credentials ace S3cretWait\" 1\n"
        "end\n"
        "quit\n");
    const std::string command = "cd '" + shots.path() + "' && env DISPLAY='" + xvfb.name() + "' HOME='" + folder.path()
        + "' XDG_DATA_HOME='" + (folder / "data") + "' XDG_CONFIG_HOME='" + (folder / "config") + "' XDG_CACHE_HOME='"
        + (folder / "cache") + "' XDG_DESKTOP_DIR='" + logs.path() + "' TMPDIR='" + (folder / "tmp")
        + "' GSETTINGS_BACKEND=memory GIO_USE_VFS=local NO_AT_BRIDGE=1 "
        + "DBUS_SESSION_BUS_ADDRESS=disabled: timeout -s KILL 240 '" + CORVIDA_INSTALLER_PROGRAM
        + "' --telnet_port=0 --lookup_server=" + with_credentials("http://" + standin->http_host(), "SecretLookup")
        + " --identity_server=" + with_credentials(standin->https_base(), "SecretIdentity")
        + " --signing_server=" + with_credentials(standin->https_base(), "SecretSigning") + " --ca_bundle='"
        + shared_test_ca().ca_cert + "' --web_server_port=" + std::to_string(free_loopback_port())
        + " --no_known_installs --ui_script='" + (folder / "ui.txt") + "' 2>'" + (folder / "stderr.txt") + "'";
    folder.write("tmp/.keep", "");
    FILE* program = ::popen(command.c_str(), "r");
    ASSERT_NE(program, nullptr);
    std::string out;
    char buffer[4096];
    for (size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, program)) > 0;)
        out.append(buffer, n);
    const int status = ::pclose(program);
    const std::string err = folder.read("stderr.txt");
    const std::string log = logs.read("Corvida Installer Log.txt");
    std::string names;
    for (const std::string& name : shots.tree())
        names += name + "\n";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << err;

    // The run did what the script asked, and said so with the secrets hidden.
    // What is typed into the proxy box is shown hidden whatever it holds; the box's log line shows the proxy
    // without its user information.
    const std::string typed_proxy = "Executing:     type ********\n";
    EXPECT_EQ(count_of(out, typed_proxy), 2u) << out;
    EXPECT_EQ(count_of(err, typed_proxy), 2u) << err;
    EXPECT_EQ(count_of(log, typed_proxy), 2u) << log;
    EXPECT_EQ(count_of(log, "Proxy host set to \"http://127.0.0.1:3128\""), 2u) << log;
    EXPECT_NE(log.find("Services: lookup http://{redacted}@" + standin->http_host() + ", identity https://{redacted}@"),
        std::string::npos)
        << log;
    EXPECT_NE(out.find("LABEL: browser credentials ********\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Test failed: during \"browser credentials ********\n"), std::string::npos) << out;
    EXPECT_NE(names.find("Expected text browser credentials "), std::string::npos) << names;
    for (const secret_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(out.find(c.secret), std::string::npos) << "standard output:\n" << out;
        EXPECT_EQ(err.find(c.secret), std::string::npos) << "standard error:\n" << err;
        EXPECT_EQ(log.find(c.secret), std::string::npos) << "log:\n" << log;
        EXPECT_EQ(names.find(c.secret), std::string::npos) << "screenshots:\n" << names;
    }
}
