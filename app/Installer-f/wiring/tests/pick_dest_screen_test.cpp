// The destination screen: the installation check on real folders, the location check's alerts, and the screen in
// a real window over a known-installations registry in the test's folder: the initial choice, the rows, the
// texts, clicks on rows and "Find It" with a chooser that answers like the user (the desktop's chooser starts
// GTK once per process on one display, and each window test has an X server of its own).

#include "app/Installer-f/ins_common/ins_ui_pick_dest.h"
#include "app/Installer-f/wiring/tests/desktop_chooser_stand_in.h"
#include "app/Installer-f/wiring/tests/step_screen_fixture.h"
#include "core/debug/debug_log.h"
#include "core/installer/ins_state.h"
#include "tools/testing/test_folder.h"

#include <cstring>
#include <filesystem>
#include <optional>

namespace {

// The four folders that make an installation, below folder (a path ending with '/').
void make_installation(const std::string& folder)
{
    for (const char* name : { "Airfoils", "Instructions", "Output", "Resources" })
        std::filesystem::create_directories(folder + name);
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

} // namespace

TEST(pick_dest_checks, an_installation_has_folders_named_with_all_four_words)
{
    test_folder folder;
    struct row {
        std::vector<std::string> folders;
        std::vector<std::string> files;
        bool installation;
    };
    const std::vector<row> table = {
        { { "Airfoils", "Instructions", "Output", "Resources" }, {}, true },
        { { "Airfoils", "Instructions", "Output" }, {}, false },
        { { "Airfoils", "Instructions", "Output" }, { "Resources" }, false }, // a file, not a folder
        { { "Old Airfoils", "Instructions", "Output logs", "My Resources", "Other" }, { "x.txt" }, true },
        { { "airfoils", "Instructions", "Output", "Resources" }, {}, false }, // letter case counts
        { {}, {}, false },
    };
    for (size_t i = 0; i < table.size(); ++i) {
        const std::string base = folder / ("case" + std::to_string(i) + "/");
        std::filesystem::create_directories(base);
        for (const std::string& name : table[i].folders)
            std::filesystem::create_directories(base + name);
        for (const std::string& name : table[i].files)
            folder.write("case" + std::to_string(i) + "/" + name, "");
        EXPECT_EQ(ins_folder_is_installation(base), table[i].installation) << i;
        // Without its final separator the folder is the same folder.
        EXPECT_EQ(ins_folder_is_installation(base.substr(0, base.size() - 1)), table[i].installation) << i;
    }
    EXPECT_FALSE(ins_folder_is_installation(folder / "missing/"));
    EXPECT_FALSE(ins_folder_is_installation(""));

    const std::string saved = ins_install_folder;
    ins_install_folder = folder / "case0/";
    EXPECT_TRUE(ins_folder_is_installation());
    ins_install_folder = folder / "case1/";
    EXPECT_FALSE(ins_folder_is_installation());
    ins_install_folder = saved;
}

TEST(pick_dest_checks, steam_copies_are_refused_and_program_files_is_accepted_with_a_warning)
{
    struct row {
        const char* path;
        int32_t location_class;
        bool accepted;
        const char* alert_title;
    };
    const row table[] = {
        { "/home/a/Corvida 12/", 0, true, nullptr },
        { "/home/a/SteamLibrary/steamapps/common/Corvida 12/", 2, false,
            "The copy of Corvida you selected appears to have been created by Steam." },
        { "/home/a/STEAM/Corvida 12/", 2, false,
            "The copy of Corvida you selected appears to have been created by Steam." },
        { "/mnt/c/Program Files/Steam/Corvida 12/", 2, false,
            "The copy of Corvida you selected appears to have been created by Steam." },
        { "/mnt/c/program files/Corvida 12/", 1, true,
            "The path you selected may be protected by the operating system against writing." },
    };
    for (const row& r : table) {
        EXPECT_EQ(install_location_class(r.path), r.location_class) << r.path;
        alert_capture alerts;
        EXPECT_EQ(check_install_location(r.path), r.accepted) << r.path;
        if (!r.alert_title) {
            EXPECT_TRUE(alerts.alerts().empty()) << r.path;
            continue;
        }
        ASSERT_EQ(alerts.alerts().size(), 1u) << r.path;
        const captured_alert& alert = alerts.alerts()[0];
        EXPECT_EQ(alert.title, r.alert_title);
        EXPECT_EQ(alert.type, 1u);
        if (r.location_class == 2) {
            EXPECT_EQ(alert.message, "Only Steam's built-in updater can be used on this copy of the simulator.");
            EXPECT_EQ(alert.detail, "");
        } else {
            EXPECT_EQ(alert.message, "This may cause problems when updating.");
            EXPECT_EQ(alert.detail,
                "We recommend installing Corvida only in locations that are user-writable (like your desktop or "
                "documents folder).");
        }
        EXPECT_EQ(alert.link_text, "");
    }
}

namespace {

using namespace step_screen_testing;

constexpr const char* single_text = "The installer found the following copy of Corvida 12 to update.";
constexpr const char* multiple_text = "Please select which copy of Corvida 12 you would like to update.";
constexpr const char* several_intro = "You have more than one copy of Corvida 12 installed on this computer.";
constexpr const char* single_question = "Are you looking for a different copy of Corvida 12 on your computer?";
constexpr const char* several_question = "Is the copy of Corvida 12 you\u2019re looking for missing from this list?";

// The registry of known installations and the log live in the test's folder; ins_install_folder starts empty
// and comes back after.
class pick_dest_screen_test : public step_screen_test {
protected:
    void SetUp() override
    {
        step_screen_test::SetUp();
        if (HasFatalFailure())
            return;
        std::filesystem::create_directories(m_folder / "appdata");
        m_data_env.set("XDG_DATA_HOME", (m_folder / "appdata").c_str());
        std::filesystem::create_directories(m_folder / "logs");
        debug_log_init(m_folder / "logs/");
        m_saved_target = ins_install_folder;
        ins_install_folder.clear();
    }

    void TearDown() override
    {
        step_screen_test::TearDown();
        debug_log_shutdown();
        ins_install_folder = m_saved_target;
    }

    // An installation below the test's folder; its path ends with '/'.
    std::string installation(const std::string& relative) const
    {
        const std::string path = m_folder / relative;
        make_installation(path);
        return path;
    }

    void set_registry(const std::vector<std::string>& folders) const
    {
        std::string text;
        for (const std::string& folder : folders)
            text += folder + "\n";
        m_folder.write("appdata/corvida_install_12.txt", text);
    }

    std::string registry() const { return m_folder.read("appdata/corvida_install_12.txt"); }

    std::string log() const
    {
        debug_log_flush_all();
        return m_folder.read("logs/Corvida Installer Log.txt");
    }

    // The screen over ins_install_folder, with the chooser answering m_pick (null: the user cancels).
    ins_ui_pick_dest* show_screen()
    {
        return show(std::make_unique<ins_ui_pick_dest>(single_text, multiple_text, &ins_install_folder,
            [this](const char* title, const char* message, const char* start) -> char* {
                m_chooser_calls.push_back(std::string(title) + "|" + message + "|" + start);
                return m_pick ? strdup(m_pick->c_str()) : nullptr;
            }));
    }

    bool row_shown(int32_t row) { return shown_on_screen(screen()->find_widget(row)); }
    // The row has room in the list (it may be scrolled out of view): its squisher lets it through.
    bool row_in_list(int32_t row) { return bounds_of(screen()->find_widget(11 + row)).height() > 0; }

    test_folder m_folder;
    scoped_env m_data_env;
    std::optional<std::string> m_pick;
    std::vector<std::string> m_chooser_calls;

private:
    std::string m_saved_target;
};

TEST_F(pick_dest_screen_test, one_installation_is_chosen_unless_it_needs_a_warning_and_ten_rows_at_most)
{
    // One ordinary installation and no target yet: it is the target, and the texts for one copy show.
    const std::string one = installation("Sims/Corvida 12/");
    set_registry({ one });
    {
        alert_capture alerts;
        // The desktop's chooser, which answers at once as a cancel here (no display is named).
        show(std::make_unique<ins_ui_pick_dest>(single_text, multiple_text, &ins_install_folder));
        EXPECT_EQ(screen()->describe(), "WC:Net pick dest WC");
        EXPECT_EQ(ins_install_folder, one);
        EXPECT_EQ(count_of(log(), "DST: Set initial target to " + one + "\n"), 1u) << log();
        EXPECT_TRUE(shown_on_screen(find_text(single_text)));
        EXPECT_TRUE(shown_on_screen(find_text(single_question)));
        EXPECT_FALSE(shown_on_screen(find_text(several_intro)));
        EXPECT_FALSE(shown_on_screen(find_text(several_question)));
        gui_widget* row = find_text(one);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row, screen()->find_widget(1));
        EXPECT_TRUE(row_shown(1));
        EXPECT_FALSE(row_in_list(2));

        // The row that already is the target, and a cancelled chooser: nothing changes, nothing is logged.
        click_widget(row);
        gui_widget* find_it = find_text("Find It");
        ASSERT_NE(find_it, nullptr);
        click_widget(find_it);
        EXPECT_EQ(ins_install_folder, one);
        EXPECT_EQ(count_of(log(), "Set target to"), 0u) << log();
        EXPECT_TRUE(alerts.alerts().empty());

        // With a display, the desktop's chooser is asked with the title on its window, the message above its
        // folders and the target to start in; cancelled there, nothing changes.
        desktop_chooser_testing::desktop_chooser_stand_in desktop;
        click_widget(find_it);
        ASSERT_EQ(desktop.calls().size(), 1u);
        EXPECT_EQ(desktop.calls()[0].title, "Select Corvida 12");
        EXPECT_EQ(desktop.calls()[0].message, "Select Your Copy of Corvida 12.");
        EXPECT_EQ(desktop.calls()[0].start, one);
        EXPECT_EQ(ins_install_folder, one);
    }

    // One installation below "Program Files": no choice is made for the user.
    ins_install_folder.clear();
    const std::string protected_copy = installation("C/Program Files/Corvida 12/");
    set_registry({ protected_copy });
    {
        alert_capture alerts;
        show_screen();
        EXPECT_EQ(ins_install_folder, "");
        EXPECT_TRUE(alerts.alerts().empty()) << "the warning waits until the user picks the copy";
        EXPECT_TRUE(shown_on_screen(find_text(single_text)));
        EXPECT_TRUE(row_shown(1));
    }

    // None known: the texts for several copies, and no row.
    set_registry({});
    show_screen();
    EXPECT_TRUE(shown_on_screen(find_text(several_intro)));
    EXPECT_TRUE(shown_on_screen(find_text(multiple_text)));
    EXPECT_TRUE(shown_on_screen(find_text(several_question)));
    EXPECT_FALSE(shown_on_screen(find_text(single_text)));
    for (int32_t row = 1; row <= 10; ++row)
        EXPECT_FALSE(row_in_list(row)) << row;
    EXPECT_TRUE(shown_on_screen(find_text("Find It")));

    // Eleven known: the first ten have rows; the target stays empty.
    std::vector<std::string> eleven;
    for (char c = 'a'; c < 'a' + 11; ++c)
        eleven.push_back(installation(std::string("many/") + c + "/"));
    set_registry(eleven);
    ins_ui_pick_dest* many = show_screen();
    EXPECT_EQ(many->known_installs().size(), 11u);
    EXPECT_EQ(ins_install_folder, "");
    for (int32_t row = 1; row <= 10; ++row) {
        EXPECT_EQ(screen()->find_widget(row)->get_text(), eleven[size_t(row - 1)]) << row;
        EXPECT_TRUE(row_in_list(row)) << row;
    }
    EXPECT_TRUE(row_shown(1));
    EXPECT_EQ(find_text(eleven[10]), nullptr);
}

TEST_F(pick_dest_screen_test, rows_and_find_it_choose_an_installation_that_passes_the_checks)
{
    const std::string plain = installation("A/Corvida 12/");
    const std::string protected_copy = installation("P/Program Files/Corvida 12/");
    const std::string steam = installation("S/SteamLibrary/common/Corvida 12/");
    set_registry({ steam, plain, protected_copy });
    alert_capture alerts;
    show_screen();
    EXPECT_EQ(ins_install_folder, "");
    EXPECT_TRUE(shown_on_screen(find_text(several_intro)));
    EXPECT_TRUE(shown_on_screen(find_text(multiple_text)));
    EXPECT_TRUE(shown_on_screen(find_text(several_question)));
    EXPECT_FALSE(shown_on_screen(find_text(single_question)));
    for (int32_t row = 1; row <= 3; ++row)
        EXPECT_TRUE(row_shown(row)) << row;
    EXPECT_FALSE(row_in_list(4));
    screenshot("three_installations");

    // Steam's copy is refused; the one below "Program Files" is taken with a warning; then the plain one.
    click_widget(find_text(steam));
    EXPECT_EQ(ins_install_folder, "");
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0].title, "The copy of Corvida you selected appears to have been created by Steam.");
    click_widget(find_text(protected_copy));
    EXPECT_EQ(ins_install_folder, protected_copy);
    ASSERT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(
        alerts.alerts()[1].title, "The path you selected may be protected by the operating system against writing.");
    click_widget(find_text(plain));
    EXPECT_EQ(ins_install_folder, plain);
    EXPECT_EQ(count_of(log(), "DST: Set target to " + protected_copy + "\n"), 1u) << log();
    EXPECT_EQ(count_of(log(), "DST: Set target to " + plain + "\n"), 1u) << log();
    EXPECT_EQ(count_of(log(), "Set target to"), 2u) << log();

    // A folder inside another installation: the walk up finds it, it becomes the target and a known installation
    // with a row of its own.
    // Its name is only data: no format, no shell.
    const std::string other = installation("B/Corvida 12 %s%n $(touch x) 'q'/");
    std::filesystem::create_directories(other + "Resources/plugins");
    gui_widget* find_it = find_text("Find It");
    ASSERT_NE(find_it, nullptr);
    m_pick = other + "Resources/plugins/";
    click_widget(find_it);
    ASSERT_EQ(m_chooser_calls.size(), 1u);
    EXPECT_EQ(m_chooser_calls[0], "Select Corvida 12|Select Your Copy of Corvida 12.|" + plain);
    EXPECT_EQ(ins_install_folder, other);
    EXPECT_EQ(count_of(log(), "DST: Set target to " + other + "\n"), 1u) << log();
    EXPECT_EQ(registry(), steam + "\n" + plain + "\n" + protected_copy + "\n" + other + "\n");
    frame();
    ASSERT_NE(find_text(other), nullptr);
    EXPECT_TRUE(shown_on_screen(find_text(other)));
    EXPECT_TRUE(row_shown(4));
    EXPECT_EQ(find_text(other), screen()->find_widget(2)) << "rows follow the registry's sorted order";
    EXPECT_EQ(alerts.alerts().size(), 2u);

    // A folder with no installation above it, and the root: the alert names the chosen folder, the target stays.
    const std::string stray = m_folder / "stray/folder/";
    std::filesystem::create_directories(stray);
    for (const std::string& chosen : { stray, std::string("/") }) {
        m_pick = chosen;
        const size_t before = alerts.alerts().size();
        click_widget(find_it);
        EXPECT_EQ(ins_install_folder, other);
        ASSERT_EQ(alerts.alerts().size(), before + 1) << chosen;
        const captured_alert& alert = alerts.alerts().back();
        EXPECT_EQ(alert.title, "You selected the folder path:");
        EXPECT_EQ(alert.message, chosen);
        EXPECT_EQ(alert.detail, "But it does not appear to be an installed copy of Corvida 12.");
        EXPECT_EQ(alert.link_text, "Please be sure to select the folder that contains the Corvida application.");
    }

    // An installation in a Steam library, found from its Output folder: refused, not registered.
    const std::string steam_other = installation("S/steamapps/common/Corvida 12/");
    m_pick = steam_other + "Output/";
    click_widget(find_it);
    EXPECT_EQ(ins_install_folder, other);
    ASSERT_EQ(alerts.alerts().size(), 5u);
    EXPECT_EQ(alerts.alerts()[4].title, "The copy of Corvida you selected appears to have been created by Steam.");
    EXPECT_EQ(count_of(registry(), steam_other), 0u);
    EXPECT_EQ(count_of(log(), "Set target to"), 3u) << log();
}

} // namespace
