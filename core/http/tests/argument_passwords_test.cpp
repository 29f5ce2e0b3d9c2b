#include "core/http/argument_passwords.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The arguments as the system lays them out for a new process: one block of memory, each argument ended by a NUL,
// argv pointing into it. The block is what /proc/PID/cmdline shows.
class argument_block {
public:
    explicit argument_block(const std::vector<std::string>& arguments)
    {
        for (const std::string& argument : arguments)
            m_bytes.append(argument).push_back('\0');
        for (size_t at = 0; at < m_bytes.size(); at = m_bytes.find('\0', at) + 1)
            m_argv.push_back(m_bytes.data() + at);
        m_argv.push_back(nullptr);
    }

    int argc() const { return static_cast<int>(m_argv.size()) - 1; }
    char** argv() { return m_argv.data(); }
    const std::string& bytes() const { return m_bytes; }

private:
    std::string m_bytes;
    std::vector<char*> m_argv;
};

std::string block_of(const std::vector<std::string>& arguments) { return argument_block(arguments).bytes(); }

struct argument_case {
    const char* name;
    std::string given;
    std::string shown; // the argument once its password is hidden
};

const argument_case argument_cases[] = {
    { "a scheme, a user name and a password", "--lookup_server=http://pilot:A1b2c3@127.0.0.1:8080",
        "--lookup_server=http://pilot:******@127.0.0.1:8080" },
    { "a scheme and a user name alone", "--signing_server=https://pilot@127.0.0.1:8443/v1",
        "--signing_server=https://pilot@127.0.0.1:8443/v1" },
    { "a proxy without a scheme", "--proxy=dave:Pr0xyPa55@127.0.0.1:3128", "--proxy=dave:*********@127.0.0.1:3128" },
    { "a ':' in the password", "--identity_server=https://quinn:Tr0ub:4dor@127.0.0.1:8443",
        "--identity_server=https://quinn:**********@127.0.0.1:8443" },
    { "an '@' in a proxy's password", "--proxy=http://ivan:At@Sign55@127.0.0.1:3128",
        "--proxy=http://ivan:*********@127.0.0.1:3128" },
    { "an '@' in a service's password", "--lookup_server=http://ivan:At@Sign55@127.0.0.1:8080/m/",
        "--lookup_server=http://ivan:*********@127.0.0.1:8080/m/" },
    { "a percent-encoded '@' in the password", "--signing_server=http://judy:p%40ssW0rd@127.0.0.1:8080",
        "--signing_server=http://judy:**********@127.0.0.1:8080" },
    // One argument to the program, which sends the password whole; a reading that ends a word at a blank misses it.
    { "a blank in the password", "--pref:_proxy_host=http://paul:open sesame7@127.0.0.1:3128",
        "--pref:_proxy_host=http://paul:************@127.0.0.1:3128" },
    { "an '@' in the user name", "--proxy=http://ann@corp:Pw0rd@127.0.0.1:3128",
        "--proxy=http://ann@corp:*****@127.0.0.1:3128" },
    { "a server without a scheme", "--server=uma:Sesame7@127.0.0.1:8080/mirrors/m1/",
        "--server=uma:*******@127.0.0.1:8080/mirrors/m1/" },
    { "an '@' in the path alone", "--lookup_server=http://127.0.0.1:8080/pkg@2/",
        "--lookup_server=http://127.0.0.1:8080/pkg@2/" },
    { "an empty password", "--lookup_server=http://pilot:@127.0.0.1:8080",
        "--lookup_server=http://pilot:@127.0.0.1:8080" },
    { "an option without a value", "--content_network", "--content_network" },
    { "a folder", "--install_folder=/home/ann/Corvida 12/", "--install_folder=/home/ann/Corvida 12/" },
    { "a plain word", "SCNBTA/home/ann/Corvida 12/", "SCNBTA/home/ann/Corvida 12/" },
    // The option parser reads no plain word as an option's value.
    { "an address as a plain word", "http://pilot:Pw0rd@127.0.0.1:8080", "http://pilot:Pw0rd@127.0.0.1:8080" },
};

} // namespace

// Each argument alone, then all of them in one command line: the block holds no password afterwards, and every other
// byte of it, the NULs between the arguments included, is what it was.
TEST(argument_passwords, every_password_is_overwritten_in_place_and_nothing_else)
{
    std::vector<std::string> given = { "corvida-headless-install" };
    std::vector<std::string> shown = given;
    for (const argument_case& c : argument_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.given.size(), c.shown.size());
        argument_block block({ "corvida-installer", c.given });
        UTL_http_hide_argument_passwords(block.argc(), block.argv());
        EXPECT_EQ(block.bytes(), block_of({ "corvida-installer", c.shown }));
        given.push_back(c.given);
        shown.push_back(c.shown);
    }
    argument_block all(given);
    UTL_http_hide_argument_passwords(all.argc(), all.argv());
    EXPECT_EQ(all.bytes(), block_of(shown));
}
