// What a program we start inherits from us: its standard input, output and error and nothing else, whatever else
// our process holds open without close-on-exec (a library's connections and wake-up pair, as libcurl leaves them).
// The three ways we start programs: one whose output we capture, the desktop's opener, and a program started as a
// program.

#include "platform/process_capture.h"
#include "platform/shell_open.h"
#include "tools/testing/descriptor_listing.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket pair opened as a library would open it, without close-on-exec, for as long as it lives.
class inherited_socket_pair {
public:
    inherited_socket_pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_ends), 0); }
    ~inherited_socket_pair()
    {
        for (int end : m_ends)
            if (end >= 0)
                ::close(end);
    }
    inherited_socket_pair(const inherited_socket_pair&) = delete;
    inherited_socket_pair& operator=(const inherited_socket_pair&) = delete;

private:
    int m_ends[2] = { -1, -1 };
};

} // namespace

TEST(started_descriptors, a_started_program_gets_its_standard_descriptors_and_nothing_else)
{
    test_folder folder;
    descriptor_listing_standin opener(folder / "bin/xdg-open");
    descriptor_listing_standin program(folder / "tools/program");
    scoped_env env;
    env.set("PATH", (folder / "bin:/usr/bin:/bin").c_str());
    const inherited_socket_pair held;

    struct start_case {
        const char* what;
        std::function<bool()> start;
        descriptor_listing_standin& standin;
        bool output_is_ours; // the program writes where we do; otherwise into one pipe of ours
    };
    const start_case cases[] = {
        { "captured", [&] { return platform_run_and_capture({ program.path() }).started(); }, program, false },
        { "opener", [] { return shell_open("https://example.test/") > 32; }, opener, false },
        { "program", [&] { return shell_open_utf8(program.path().c_str()); }, program, true },
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.start());
        const std::map<int, std::string> descriptors = c.standin.started_with();
        if (c.output_is_ours)
            EXPECT_EQ(descriptors,
                (std::map<int, std::string> {
                    { 0, "/dev/null" }, { 1, descriptor_listing_target(1) }, { 2, descriptor_listing_target(2) } }));
        else
            EXPECT_EQ(descriptors, standard_descriptors_into_one_pipe(descriptors));
    }
}
