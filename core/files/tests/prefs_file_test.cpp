#include "core/debug/app_settings.h"
#include "core/files/prefs_file.h"
#include "core/types/command_line_options.h"
#include "tools/testing/test_folder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The command line is process-wide: each test that sets it puts it back.
struct scoped_command_line {
    explicit scoped_command_line(const char* text) { get_command_line_options().parse_only(text); }
    ~scoped_command_line() { get_command_line_options().clear(); }
};

// The installer preferences go to the local application data folder, pointed at a test folder.
struct scoped_data_home {
    explicit scoped_data_home(const std::string& folder)
    {
        const char* old = std::getenv("XDG_DATA_HOME");
        m_had = old != nullptr;
        if (old)
            m_old = old;
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    }
    ~scoped_data_home()
    {
        if (m_had)
            ::setenv("XDG_DATA_HOME", m_old.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    bool m_had = false;
    std::string m_old;
};

struct fake_settings {
    int32_t language = 2;
    int language_loads = 0;
    int32_t beta = 0;
    std::string proxy;
    int proxy_sets = 0;
};

// The screen preferences live below the working folder while the base folder is empty: each test that writes
// them works in its own folder and puts the old one back.
struct scoped_working_folder {
    explicit scoped_working_folder(const std::string& folder)
        : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~scoped_working_folder()
    {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }
    std::filesystem::path m_previous;
};

prefs_bindings bind(fake_settings& s)
{
    prefs_bindings b;
    b.get_language = [&s] { return s.language; };
    b.set_language = [&s](int32_t v) { s.language = v; };
    b.apply_language_preference = [&s] { ++s.language_loads; };
    b.get_beta = [&s] { return s.beta; };
    b.set_beta = [&s](int32_t v) { s.beta = v; };
    b.get_proxy = [&s] { return s.proxy; };
    b.set_proxy = [&s](const std::string& v) {
        s.proxy = v;
        ++s.proxy_sets;
    };
    return b;
}

} // namespace

TEST(prefs_file, write_then_read_with_groups_and_enums)
{
    test_folder folder;
    const prefs_file::enum_name usages[] = { { "windowed", 0 }, { "full_screen", 1 }, { "", 2 } };
    {
        prefs_file out(folder / "Window.PRF", prefs_file::mode_write);
        int32_t monitor = 3;
        out.io_int(monitor, "num_monitors");
        out.push_group("monitor");
        out.push_group("0");
        out.io_int(monitor, "m_monitor");
        int32_t usage = 1;
        out.io_enum(usage, usages, 3, "m_usage");
        usage = 2; // a pair without a name writes nothing
        out.io_enum(usage, usages, 3, "m_other");
        out.pop_group();
        out.pop_group();
        std::string title = "a value with  blanks ";
        out.io_string(title, "title");
        std::string injected = "one\n_lang 9";
        out.io_string(injected, "note");
    }
    EXPECT_EQ(folder.read("Window.prf"),
        "I\n10 Version\n"
        "num_monitors 3\n"
        "monitor/0/m_monitor 3\n"
        "monitor/0/m_usage full_screen\n"
        "title a value with  blanks \n"
        "note one\n");

    prefs_file in(folder / "Window.prf", prefs_file::mode_read);
    int32_t monitor = 0;
    in.push_group("monitor");
    in.push_group("0");
    EXPECT_TRUE(in.io_int(monitor, "m_monitor"));
    EXPECT_EQ(monitor, 3);
    int32_t usage = 0;
    EXPECT_TRUE(in.io_enum(usage, usages, 3, "m_usage"));
    EXPECT_EQ(usage, 1);
    in.pop_group();
    in.pop_group();
    std::string title;
    EXPECT_TRUE(in.io_string(title, "title"));
    EXPECT_EQ(title, "a value with  blanks ");
    int32_t missing = 77;
    EXPECT_FALSE(in.io_int(missing, "m_monitor")); // outside the group the key is another one
    EXPECT_EQ(missing, 77);
    EXPECT_EQ(in.values().count("_lang"), 0u);
}

TEST(prefs_file, reader_tolerance)
{
    test_folder folder;
    folder.write("loose.prf",
        "\xEF\xBB\xBF"
        "I\r\n10 Version\r\n\r\n"
        "UNSAFE\r\n"
        "AUTO_UPDATE 1\r\n"
        "  _lang   4  \r\n"
        "\r\n"
        "_get_beta 0\r\n"
        "_get_beta 1\r\n"
        "empty\r\n"
        "number 12abc\r\n"
        "huge 99999999999\r\n");
    prefs_file in(folder / "loose.prf", prefs_file::mode_read);
    EXPECT_EQ(in.values(),
        (std::map<std::string, std::string> {
            { "_lang", "4  " },
            { "_get_beta", "1" },
            { "empty", "" },
            { "number", "12abc" },
            { "huge", "99999999999" },
        }));
    int32_t value = -1;
    EXPECT_TRUE(in.io_int(value, "_lang"));
    EXPECT_EQ(value, 4);
    EXPECT_TRUE(in.io_int(value, "number"));
    EXPECT_EQ(value, 12);
    EXPECT_TRUE(in.io_int(value, "huge"));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(in.io_int(value, "empty"));
    EXPECT_EQ(value, 0);

    folder.write("old.prf", "I\n9 Version\n_lang 4\n");
    prefs_file old(folder / "old.prf", prefs_file::mode_read);
    EXPECT_TRUE(old.values().empty());
    prefs_file absent(folder / "absent.prf", prefs_file::mode_read);
    EXPECT_TRUE(absent.values().empty());
}

TEST(prefs_file, installer_preferences_exchange)
{
    test_folder folder;
    scoped_data_home home(folder.path());
    EXPECT_EQ(get_installer_prefs_path(), folder / "Corvida Installer.prf");
    fake_settings s;
    const UTL_scoped_services<prefs_bindings> bindings(bind(s));

    struct lang_case {
        const char* name;
        const char* file_value;
        int32_t want;
        int want_loads;
    };
    const lang_case cases[] = {
        { "clamped high", "42", 10, 1 },
        { "clamped low", "-3", 0, 1 },
        { "same as now", "2", 2, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s = fake_settings {};
        folder.write("Corvida Installer.prf", std::string("I\n10 Version\n_lang ") + c.file_value + "\n");
        prefs_exchange(prefs_kind_installer, false, false);
        EXPECT_EQ(s.language, c.want);
        EXPECT_EQ(s.language_loads, c.want_loads);
        EXPECT_EQ(s.proxy_sets, 1); // the proxy is stored back after every exchange
        EXPECT_EQ(s.proxy, "");
    }

    s = fake_settings {};
    s.language = 5;
    s.beta = 1;
    prefs_exchange(prefs_kind_installer, true, false);
    EXPECT_EQ(folder.read("Corvida Installer.prf"), "I\n10 Version\n_lang 5\n_get_beta 1\n"); // no empty proxy
    s.proxy = "proxy.example:3128";
    prefs_exchange(prefs_kind_installer, true, false);
    s = fake_settings {};
    s.proxy = "kept when absent";
    prefs_exchange(prefs_kind_installer, false, false);
    EXPECT_EQ(s.language, 5);
    EXPECT_EQ(s.beta, 1);
    EXPECT_EQ(s.proxy, "proxy.example:3128");

    {
        // "--lang" wins over the file, but the next write still stores the current language.
        scoped_command_line options("--lang=de --pref:_get_beta=0");
        s = fake_settings {};
        s.beta = 1;
        prefs_exchange(prefs_kind_installer, false, false);
        EXPECT_EQ(s.language, 2);
        EXPECT_EQ(s.beta, 0);
        prefs_exchange(prefs_kind_installer, true, false);
    }
    EXPECT_EQ(
        folder.read("Corvida Installer.prf"), "I\n10 Version\n_lang 2\n_get_beta 0\n_proxy_host proxy.example:3128\n");
}

TEST(prefs_file, the_unsafe_line_is_written_only_when_asked_for)
{
    test_folder folder;
    scoped_working_folder here(folder.path());
    const UTL_scoped_services<prefs_bindings> no_bindings({});
    struct unsafe_case {
        const char* name;
        void (*save)();
        int kind; // whose file to read back
        const char* want;
    };
    const unsafe_case cases[] = {
        { "two arguments", [] { prefs_exchange(prefs_kind_screen_res, true); }, prefs_kind_screen_res,
            "I\n10 Version\n_use_vsync1 0\n_prefs_found 1\n" },
        { "asked for", [] { prefs_exchange(prefs_kind_screen_res, true, true); }, prefs_kind_screen_res,
            "I\n10 Version\nUNSAFE\n_use_vsync1 0\n_prefs_found 1\n" },
        { "asked for in vain", [] { prefs_exchange(prefs_kind_calibration, true, true); }, prefs_kind_calibration,
            "I\n10 Version\n" },
    };
    std::filesystem::create_directories(folder / get_preferences_folder());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder / prefs_path_for_kind(c.kind));
        c.save();
        EXPECT_EQ(folder.read(prefs_path_for_kind(c.kind)), c.want);
    }
}

TEST(prefs_file, language_defaults_to_app_settings)
{
    test_folder folder;
    scoped_data_home home(folder.path());
    const UTL_scoped_services<prefs_bindings> no_bindings({});
    const int32_t before = get_app_settings().language.load();
    folder.write("Corvida Installer.prf", "I\n10 Version\n_lang 7\n");
    prefs_exchange(prefs_kind_installer, false, false);
    EXPECT_EQ(get_app_settings().language.load(), 7);
    get_app_settings().language.store(before);
}

TEST(prefs_file, a_failed_save_keeps_the_old_file)
{
    test_folder folder;
    scoped_data_home home(folder.path());
    folder.write("Corvida Installer.prf", "I\n10 Version\n_lang 4\n");
    folder.make_read_only("Corvida Installer.prf");
    fake_settings s;
    const UTL_scoped_services<prefs_bindings> bindings(bind(s));
    alert_capture alerts;
    prefs_exchange(prefs_kind_installer, true, false);
    EXPECT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(folder.read("Corvida Installer.prf"), "I\n10 Version\n_lang 4\n");
}

TEST(prefs_file, a_saved_file_is_private_to_its_owner)
{
    // The installer preferences may hold a proxy's user name and password: nobody else may read them, neither a
    // new file nor one an older version left readable to all.
    test_folder folder;
    scoped_data_home home(folder.path());
    fake_settings s;
    s.proxy = "http://ann:secret@proxy.example:3128";
    const UTL_scoped_services<prefs_bindings> bindings(bind(s));
    const auto mode_of = [&](const char* name) {
        return std::filesystem::status(folder / name).permissions() & std::filesystem::perms::all;
    };
    const std::string saved = "I\n10 Version\n_lang 2\n_get_beta 0\n_proxy_host http://ann:secret@proxy.example:3128\n";
    prefs_exchange(prefs_kind_installer, true, false);
    EXPECT_EQ(folder.read("Corvida Installer.prf"), saved);
    EXPECT_EQ(
        mode_of("Corvida Installer.prf"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    folder.write("Corvida Installer.prf", "I\n10 Version\n_lang 4\n");
    std::filesystem::permissions(folder / "Corvida Installer.prf",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read
            | std::filesystem::perms::others_read);
    prefs_exchange(prefs_kind_installer, true, false);
    EXPECT_EQ(folder.read("Corvida Installer.prf"), saved);
    EXPECT_EQ(
        mode_of("Corvida Installer.prf"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(folder.tree(), std::vector<std::string> { "Corvida Installer.prf" }); // no temporary file left
}
