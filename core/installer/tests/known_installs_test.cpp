#include "core/debug/app_settings.h"
#include "core/installer/known_installs.h"
#include "core/installer/tests/reader_test_support.h"
#include "tools/testing/test_folder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Points the local application data folder at a test folder; it and the case rule come back after. The case
// rule starts as the program sets it; tests of a case-blind file system (Windows) set it themselves.
class registry_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : { "XDG_DATA_HOME", "HOME" }) {
            const char* value = std::getenv(name);
            m_saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("XDG_DATA_HOME", (m_folder / "appdata").c_str(), 1);
        std::filesystem::create_directories(m_folder / "appdata");
        m_saved_case = get_app_settings().case_sensitive;
    }
    void TearDown() override
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        get_app_settings().case_sensitive = m_saved_case;
    }

    static void set_case_sensitive(bool on) { get_app_settings().case_sensitive = on ? 1 : 0; }

    // An existing installation folder below the test folder, as an absolute path.
    std::string install(const std::string& name) const
    {
        std::filesystem::create_directories(m_folder / name);
        return m_folder / name;
    }
    std::string registry() const { return m_folder.read("appdata/corvida_install_12.txt"); }
    void set_registry(const std::string& text) const { m_folder.write("appdata/corvida_install_12.txt", text); }

    test_folder m_folder;
    scoped_options m_options { "" };

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
    uint8_t m_saved_case = 0;
};

std::vector<std::string> read_list()
{
    std::vector<std::string> list { "stale entry" };
    read_known_installs(list);
    return list;
}

} // namespace

TEST_F(registry_fixture, lists_existing_folders_sorted_and_keeps_absent_ones_in_the_file)
{
    const std::string b = install("Sims/B Corvida/");
    const std::string a = install("Sims/A Corvida/");
    const std::string unplugged = "/media/usb-drive-not-here/Corvida 12/";
    const std::string text = b + "\r\n" + unplugged + "\n\n" + a + "\n" + b + "\n" + "relative/folder/\n";
    set_registry(text);
    EXPECT_EQ(read_list(), (std::vector<std::string> { a, b }));
    EXPECT_EQ(registry(), text) << "exact duplicates and absent folders alone never rewrite the file";
}

TEST_F(registry_fixture, folders_differing_only_in_case_are_two_installations_here)
{
    // No case rule is set: this is the program's own.
    const std::string upper = install("x/Corvida/");
    const std::string lower = install("x/corvida/");
    ASSERT_LT(upper, lower);
    struct order_case {
        const char* name;
        std::string text;
    };
    const order_case cases[] = {
        { "upper case first", upper + "\n" + lower + "\n" },
        { "lower case first", lower + "\n" + upper + "\n" },
        { "CR LF lines", lower + "\r\n" + upper + "\r\n" },
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        set_registry(c.text);
        EXPECT_EQ(read_list(), (std::vector<std::string> { upper, lower }));
        EXPECT_EQ(registry(), c.text) << "two installations are no duplicate to rewrite";
    }

    // Registering one while the other is listed adds it; registering it again adds nothing.
    set_registry(upper + "\n");
    register_known_install(lower);
    register_known_install(lower);
    EXPECT_EQ(registry(), upper + "\n" + lower + "\n");
    EXPECT_EQ(read_list(), (std::vector<std::string> { upper, lower }));
}

TEST_F(registry_fixture, case_variants_of_one_folder_on_a_case_blind_system)
{
    set_case_sensitive(false);
    const std::string upper = install("Sims/Corvida 12/");
    const std::string lower = install("sims/corvida 12/");
    const std::string unplugged = "/media/not-here/Corvida 12/";
    ASSERT_LT(upper, lower);

    // The form that sorts first comes first: the other line is dropped quietly and the file stays.
    set_registry(upper + "\n" + lower + "\n");
    EXPECT_EQ(read_list(), std::vector<std::string> { upper });
    EXPECT_EQ(registry(), upper + "\n" + lower + "\n");

    // It comes second: it wins, and the file is rewritten with it, keeping the absent folder's line.
    set_registry(lower + "\n" + unplugged + "\n" + upper + "\n");
    EXPECT_EQ(read_list(), std::vector<std::string> { upper });
    EXPECT_EQ(registry(), upper + "\n" + unplugged + "\n");
    EXPECT_EQ(read_list(), std::vector<std::string> { upper }) << "the rewritten file reads the same";

    // A case-aware system keeps both.
    set_case_sensitive(true);
    set_registry(lower + "\n" + upper + "\n");
    EXPECT_EQ(read_list(), (std::vector<std::string> { upper, lower }));
    EXPECT_EQ(registry(), lower + "\n" + upper + "\n");
}

TEST_F(registry_fixture, a_rewrite_that_cannot_happen_leaves_the_file)
{
    set_case_sensitive(false); // only a case-blind system rewrites
    const std::string upper = install("X/Corvida/");
    const std::string lower = install("x/corvida/");
    const std::string text = lower + "\n" + upper + "\n";
    set_registry(text);
    m_folder.make_read_only("appdata/corvida_install_12.txt");
    EXPECT_EQ(read_list(), std::vector<std::string> { upper });
    EXPECT_EQ(registry(), text);
}

TEST_F(registry_fixture, only_letter_case_ever_merges_two_lines)
{
    // Folder names that are not valid UTF-8 lower-case to the same replacement character; they are different
    // folders all the same, and a NUL byte cuts a line down to another folder that does exist.
    set_case_sensitive(false);
    const std::string ff = install("dirs/\xFF");
    const std::string fe = install("dirs/\xFE");
    const std::string usr = install("usr");
    const std::string truncated = usr + std::string("\0 not a folder", 15);
    const std::string text = ff + "\n" + fe + "\n" + truncated + "\n";
    set_registry(text);
    EXPECT_EQ(read_list(), (std::vector<std::string> { fe, ff }));
    EXPECT_EQ(registry(), text) << "no line was a duplicate, so none is removed";

    register_known_install(truncated);
    EXPECT_EQ(registry(), text) << "a path holding a NUL byte is never registered";
}

TEST_F(registry_fixture, long_lines_stay_whole)
{
    set_case_sensitive(false); // a rewrite carries the long line
    std::string deep = "Sims/";
    while (deep.size() < 3000)
        deep += "a very long folder name indeed/";
    const std::string folder = install(deep);
    const std::string upper = install("Q/Corvida/");
    const std::string lower = install("q/corvida/");
    set_registry(folder + "\n" + lower + "\n" + upper + "\n");
    // Compared as truths: a failure would print the long path many times over.
    EXPECT_TRUE(read_list() == (std::vector<std::string> { upper, folder }));
    EXPECT_TRUE(registry() == upper + "\n" + folder + "\n");
}

TEST_F(registry_fixture, registering_appends_only_what_is_new)
{
    const std::string a = install("Sims/Corvida 12/");
    register_known_install(a);
    EXPECT_EQ(registry(), a + "\n") << "a missing file is created";
    register_known_install(a);
    EXPECT_EQ(registry(), a + "\n");

    const std::string other_case = m_folder / "SIMS/Corvida 12/";
    register_known_install(other_case);
    EXPECT_EQ(registry(), a + "\n" + other_case + "\n") << "another capitalisation is logged and still added";

    // A file another program wrote without a final line end gets one before the new line.
    set_registry("/elsewhere/Corvida");
    register_known_install(a);
    EXPECT_EQ(registry(), "/elsewhere/Corvida\n" + a + "\n");

    set_registry(a + "\r\n");
    register_known_install(a);
    EXPECT_EQ(registry(), a + "\r\n") << "CR LF lines match too";

    register_known_install("/two\nlines/");
    register_known_install("");
    EXPECT_EQ(registry(), a + "\r\n");
}

TEST_F(registry_fixture, registering_answers_whether_it_added_the_line)
{
    const std::string a = install("Sims/Corvida 12/");
    EXPECT_TRUE(register_known_install(a));
    EXPECT_FALSE(register_known_install(a));
    EXPECT_FALSE(register_known_install("/two\nlines/"));
    scoped_options off("--no_known_installs");
    EXPECT_FALSE(register_known_install(install("Sims/Other/")));
}

TEST_F(registry_fixture, withdrawing_removes_only_the_folder_s_own_lines_and_keeps_every_other_byte)
{
    const std::string a = install("Sims/Corvida 12/");
    const std::string b = install("Sims/Other/");
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        { "the last line", b + "\n" + a + "\n", b + "\n" },
        { "between others, with CR LF and without a final line end", "/absent/\r\n" + a + "\r\n" + b,
            "/absent/\r\n" + b },
        { "each copy, an empty line kept", a + "\n\n" + b + "\n" + a, "\n" + b + "\n" },
        { "a longer or other-case line is another folder", a + "x\n" + m_folder.path() + "SIMS/Corvida 12/\n",
            a + "x\n" + m_folder.path() + "SIMS/Corvida 12/\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_registry(c.before);
        withdraw_known_install(a);
        EXPECT_EQ(registry(), c.after);
    }

    // The only line goes and the file stays, empty; switched off, nothing is touched.
    set_registry(a + "\n");
    withdraw_known_install(a);
    EXPECT_TRUE(m_folder.exists("appdata/corvida_install_12.txt"));
    EXPECT_EQ(registry(), "");
    set_registry(a + "\n");
    scoped_options off("--no_known_installs");
    withdraw_known_install(a);
    EXPECT_EQ(registry(), a + "\n");
}

TEST_F(registry_fixture, switched_off_by_option_and_without_a_data_folder)
{
    const std::string a = install("Sims/Corvida 12/");
    set_registry(a + "\n");
    {
        scoped_options off("--no_known_installs");
        EXPECT_TRUE(read_list().empty());
        register_known_install(install("Sims/Other/"));
        EXPECT_EQ(registry(), a + "\n");
    }
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    EXPECT_EQ(known_installs_path(), "");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(read_list().empty());
    register_known_install(a);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("WARNING: registration of this ombrane folder failed!\n"), std::string::npos);
    EXPECT_NE(out.find("could not locate the user's preferences folder"), std::string::npos);
}
