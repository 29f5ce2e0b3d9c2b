// The token file and the key-set cache in real temporary folders: round trips, the file modes, damaged and
// foreign files, another machine, a machine without a hardware address, the cache's line scan, and a base
// folder not made yet.
#include "core/installer/license_mgr/token_store.h"
#include "core/lang/machine_id.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

platform_net_adapter adapter(uint8_t last)
{
    platform_net_adapter a;
    a.name = "eth0";
    a.hardware_address = { 0x00, 0x0c, 0x29, 0xab, 0xcd, last };
    a.interface_type = platform_if_type_ethernet;
    a.has_device = true;
    return a;
}

int mode_of(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

class store_fixture : public ::testing::Test {
protected:
    store_fixture()
    {
        m_env.set("XDG_DATA_HOME", (m_folder / "private").c_str());
        set_machine(0xef);
    }
    void set_machine(int last)
    {
        m_machine.reset();
        m_machine = std::make_unique<UTL_scoped_services<machine_id_services>>(machine_id_services {
            .list_adapters =
                [last](std::vector<platform_net_adapter>& out) {
                    out.clear();
                    if (last >= 0)
                        out.push_back(adapter(static_cast<uint8_t>(last)));
                    return err_no_error;
                },
            .may_log = [] { return false; },
        });
    }
    std::string base() const { return m_folder / "base/"; }

    test_folder m_folder;
    scoped_env m_env;
    std::unique_ptr<UTL_scoped_services<machine_id_services>> m_machine;
};

} // namespace

TEST_F(store_fixture, tokens_round_trip_in_private_files)
{
    std::filesystem::create_directories(m_folder / "private");
    std::filesystem::create_directories(base());
    std::string access;
    std::string refresh;
    EXPECT_EQ(token_file_read(base(), access, refresh).value(), err_app_jwt_not_found);
    ASSERT_TRUE(token_file_write(base(), "access.token+/=&%", "refresh-token"));
    ASSERT_TRUE(token_file_write(base(), "access.two", "refresh-two")) << "a second write replaces the file";
    ASSERT_FALSE(token_file_read(base(), access, refresh).failed());
    EXPECT_EQ(access, "access.two");
    EXPECT_EQ(refresh, "refresh-two");
    EXPECT_EQ(mode_of(base() + "store"), 0700);
    EXPECT_EQ(mode_of(base() + "store/ident_token.prf"), 0600);
    EXPECT_EQ(mode_of(m_folder / "private/corvida_ident_store.key"), 0600);
    const std::string text = m_folder.read("base/store/ident_token.prf");
    EXPECT_EQ(text.find("access"), std::string::npos) << "no token in the clear";
    EXPECT_EQ(text.rfind("I\n12 Version\n", 0), 0u);

    EXPECT_FALSE(token_file_delete(base()).failed());
    EXPECT_FALSE(m_folder.exists("base/store/ident_token.prf"));
    EXPECT_FALSE(token_file_delete(base()).failed()) << "nothing to delete is no error";
}

TEST_F(store_fixture, damaged_foreign_and_moved_token_files)
{
    std::filesystem::create_directories(m_folder / "private");
    std::filesystem::create_directories(base());
    ASSERT_TRUE(token_file_write(base(), "A", "R"));
    const std::string good = m_folder.read("base/store/ident_token.prf");
    const size_t first_line = good.find('\n', good.find('\n') + 1) + 1;
    const std::string line1 = good.substr(first_line, good.find('\n', first_line) - first_line);
    const std::string line2 = good.substr(good.find('\n', first_line) + 1, good.size() - good.find('\n', first_line) - 2);
    std::string tampered = line1;
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';

    struct file_case {
        const char* name;
        std::string text;
        int32_t want;
    };
    const file_case cases[] = {
        { "blank lines and CR LF", "I\r\n12 Version\r\n\r\n  " + line1 + "\r\n\r\n" + line2 + "\r\n", 0 },
        { "version 11", "I\n11 Version\n" + line1 + "\n" + line2 + "\n", err_app_jwt_not_found },
        { "version 13", "I\n13 Version\n" + line1 + "\n" + line2 + "\n", err_app_jwt_not_found },
        { "header only", "I\n12 Version\n", err_app_jwt_not_found },
        { "one line", "I\n12 Version\n" + line1 + "\n", err_app_auth_cache_corrupt },
        { "altered line", "I\n12 Version\n" + tampered + "\n" + line2 + "\n", err_app_auth_cache_corrupt },
        { "not a protected line", "I\n12 Version\nplain-token\nplain-refresh\n", err_app_auth_cache_corrupt },
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        m_folder.write("base/store/ident_token.prf", c.text);
        std::string access;
        std::string refresh;
        const err_code_t result = token_file_read(base(), access, refresh);
        EXPECT_EQ(result.failed() ? result.value() : 0, c.want);
        if (c.want == 0) {
            EXPECT_EQ(access, "A");
            EXPECT_EQ(refresh, "R");
        }
    }

    // Another machine, and another user's key: the same file does not restore.
    m_folder.write("base/store/ident_token.prf", good);
    set_machine(0x01);
    std::string access;
    std::string refresh;
    EXPECT_EQ(token_file_read(base(), access, refresh).value(), err_app_auth_cache_corrupt);
    set_machine(0xef);
    EXPECT_FALSE(token_file_read(base(), access, refresh).failed());
    std::filesystem::remove(m_folder / "private/corvida_ident_store.key");
    EXPECT_EQ(token_file_read(base(), access, refresh).value(), err_app_auth_cache_corrupt);
}

TEST_F(store_fixture, a_machine_without_a_hardware_address_still_keeps_tokens)
{
    std::filesystem::create_directories(m_folder / "private");
    std::filesystem::create_directories(base());
    set_machine(-1);
    ASSERT_TRUE(token_file_write(base(), "A", "R"));
    std::string access;
    std::string refresh;
    EXPECT_FALSE(token_file_read(base(), access, refresh).failed());

    // Without a private data folder nothing is written at all.
    std::filesystem::remove_all(m_folder / "private");
    scoped_env no_home;
    no_home.set("XDG_DATA_HOME", nullptr);
    no_home.set("HOME", nullptr);
    EXPECT_FALSE(token_file_write(base(), "A", "R"));
}

TEST_F(store_fixture, the_key_set_cache_takes_the_first_line_that_restores)
{
    std::filesystem::create_directories(m_folder / "private");
    std::filesystem::create_directories(base());
    const std::string keys = R"({"keys": [{"kid": "k1", "kty": "RSA", "n": "AQAB", "e": "AQAB"}]})";
    std::string read;
    EXPECT_EQ(key_set_cache_read(base(), read).value(), err_app_jwks_not_found);
    ASSERT_TRUE(key_set_cache_write(base(), keys));
    ASSERT_FALSE(key_set_cache_read(base(), read).failed());
    EXPECT_EQ(read, keys);

    std::string good_line;
    std::string not_keys;
    ASSERT_TRUE(protect_stored_value(keys, good_line));
    ASSERT_TRUE(protect_stored_value("{}", not_keys));
    m_folder.write("base/store/ajuwtkhs.prf", "I\n12 Version\n1.damaged\n\n\t" + good_line + "\n");
    ASSERT_FALSE(key_set_cache_read(base(), read).failed());
    EXPECT_EQ(read, keys);
    m_folder.write("base/store/ajuwtkhs.prf", "I\n12 Version\n" + not_keys + "\n" + good_line + "\n");
    EXPECT_EQ(key_set_cache_read(base(), read).value(), err_app_jwks_invalid) << "a restored non-key-set ends the scan";
    m_folder.write("base/store/ajuwtkhs.prf", "I\n12 Version\n1.damaged\n");
    EXPECT_EQ(key_set_cache_read(base(), read).value(), err_app_jwks_not_found);
}

TEST_F(store_fixture, the_base_folder_before_an_installation_is_private_and_holds_the_store)
{
    std::filesystem::create_directories(m_folder / "private");
    const std::string folder = sign_in_private_base_folder();
    EXPECT_EQ(folder, m_folder / "private/Corvida Installer/");
    EXPECT_EQ(mode_of(folder), 0700);
    ASSERT_TRUE(token_file_write(folder, "A", "R"));
    EXPECT_EQ(mode_of(folder + "store/" + token_file_name), 0600);
    std::string access;
    std::string refresh;
    ASSERT_FALSE(token_file_read(folder, access, refresh).failed());
    EXPECT_EQ(access, "A");

    // Without a private data folder there is no base folder, never a shared one.
    scoped_env no_home;
    no_home.set("XDG_DATA_HOME", nullptr);
    no_home.set("HOME", nullptr);
    EXPECT_EQ(sign_in_private_base_folder(), "");
}

TEST_F(store_fixture, a_missing_base_folder_is_made_but_no_link_is_taken_for_the_store)
{
    std::filesystem::create_directories(m_folder / "private");
    // An installation without its "Output/" folder yet: the missing levels are made, the store stays private.
    const std::string output = m_folder / "install/Output/";
    ASSERT_TRUE(token_file_write(output, "A", "R"));
    ASSERT_TRUE(key_set_cache_write(output, R"({"keys": [{"kid": "k1", "kty": "RSA", "n": "AQAB", "e": "AQAB"}]})"));
    EXPECT_EQ(mode_of(output + "store"), 0700);
    std::string access;
    std::string refresh;
    ASSERT_FALSE(token_file_read(output, access, refresh).failed());
    EXPECT_EQ(access, "A");

    // A link planted where the store belongs is refused, and nothing is written through it.
    std::filesystem::create_directories(m_folder / "elsewhere");
    std::filesystem::create_directories(m_folder / "other");
    std::filesystem::create_directory_symlink(m_folder / "elsewhere", m_folder / "other/store");
    EXPECT_FALSE(token_file_write(m_folder / "other/", "A", "R"));
    EXPECT_TRUE(std::filesystem::is_empty(m_folder / "elsewhere"));
}
