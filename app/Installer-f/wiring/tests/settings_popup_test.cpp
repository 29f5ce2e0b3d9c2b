// The installer's settings popup as the main window shows it: a popup on the floating-window desktop in a real
// window, its widgets found by their texts, clicked and typed into through XTest. The diagnostics window it opens
// is pointed at closed ports on 127.0.0.1 and taken away at once, so its run never leaves this machine.

#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "app/Installer-f/windows/ins_ui_settings.h"
#include "app/Installer-f/windows/ui_window_network_diag.h"
#include "app/Installer-f/wiring/ins_gui_wiring.h"
#include "app/Installer-f/wiring/tests/step_screen_fixture.h"
#include "core/CLI/CLI_script.h"
#include "core/CLI/CLI_telnet.h"
#include "core/CLI/tests/cli_telnet_client.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/GUI/cli/cli_ui_commands.h"
#include "core/GUI/cli/cli_widget_lookup.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_popup.h"
#include "core/GUI/gui_text_field.h"
#include "core/debug/app_settings.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/lang/language.h"
#include "core/types/output_filter.h"
#include "core/types/translate.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/text_count.h"

#include <filesystem>
#include <ostream>

namespace {

using namespace step_screen_testing;
using namespace cli_telnet_testing;

TEST(settings_popup_columns, the_languages_fill_three_columns_of_ceil_n_over_3)
{
    struct split_case {
        size_t count;
        std::array<size_t, 3> sizes;
    };
    for (const split_case& c : { split_case { 11, { 4, 4, 3 } }, split_case { 10, { 4, 4, 2 } },
             split_case { 1, { 1, 0, 0 } }, split_case { 0, { 0, 0, 0 } }, split_case { 3, { 1, 1, 1 } } }) {
        const std::array<ins_language_column, 3> columns = ins_language_columns(c.count);
        size_t next = 0;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(columns[i].end - columns[i].begin, c.sizes[i]) << c.count << " languages, column " << i;
            if (columns[i].end > columns[i].begin) {
                EXPECT_EQ(columns[i].begin, next) << c.count << " languages: the columns follow each other";
                next = columns[i].end;
            }
        }
        EXPECT_EQ(next, c.count);
    }
}

// A proxy typed into the settings' proxy host box, the text of it a script names the box by, and the texts of it
// nothing the run writes may hold. A '/' of the password is dropped from a screenshot's name; the '/' in a date
// reads as the start of a path to the output filter.
struct typed_proxy {
    const char* name;
    const char* proxy;
    const char* named;
    std::vector<std::string> secrets;
    const char* case_name; // the test case's
};
const typed_proxy typed_proxies[] = {
    { "a '/' in the password", "http://pilot:12/25/1990@127.0.0.1:3128", "12/25/1990",
        { "pilot", "12/25/1990", "25/1990", "12251990" }, "slash_in_the_password" },
    { "an '@' in the user name, no scheme", "pilot@corp.example:Winter2026@127.0.0.1:3128", "Winter2026",
        { "pilot", "corp.example", "Winter2026" }, "at_sign_in_the_user_name_no_scheme" },
    { "typed as far as its password", "http://pilot:Hunter2Pilot77", "Hunter2Pilot77", { "pilot", "Hunter2Pilot77" },
        "typed_as_far_as_its_password" },
};

void PrintTo(const typed_proxy& c, std::ostream* out) { *out << c.name; }

// Tells when a controller is deleted (the toolkit deletes a popup after the frame it closed in).
struct deletion_watch final : gui_controller_observer {
    bool deleted = false;
    void controller_activated(gui_widget_controller*) override { }
    void controller_deactivated(gui_widget_controller*) override { }
    void controller_about_to_be_deleted(gui_widget_controller*) override { deleted = true; }
};

class settings_popup_test : public step_screen_test {
protected:
    // The main window's size: the popup covers it.
    settings_popup_test()
    {
        m_window_width = 900;
        m_window_height = 600;
    }

    void SetUp() override
    {
        step_screen_test::SetUp();
        if (HasFatalFailure())
            return;
        // The desktop's windows are placed over the real main window.
        m_os.emplace(ins_os_window_record());
        m_saved_target = ins_target_os;
        m_saved_language = get_app_settings().language.load();
        m_saved_proxy = UTL_http_get_proxy();
        // The diagnostics run's servers: closed ports here. Its report goes to a desktop of the test's own.
        UTL_http_service_settings s = UTL_http_default_service_settings();
        s.lookup_server = "http://127.0.0.1:9";
        s.signing_server = "http://127.0.0.1:9";
        UTL_http_set_service_settings(s);
        std::filesystem::create_directories(m_folder / "Desktop");
        m_env.set("XDG_DESKTOP_DIR", (m_folder / "Desktop").c_str());
        m_env.set("TMPDIR", m_folder.path().c_str());
        // As in the program: the floating-window manager is the GUI root.
        gui_shell_instance().set_root_controller(gui_get_floating_window_mgr(), 0);
    }

    void TearDown() override
    {
        if (m_window) {
            close_every_window();
            frame();
        }
        m_os.reset();
        ins_target_os = m_saved_target;
        get_app_settings().language.store(m_saved_language);
        UTL_http_set_proxy(m_saved_proxy);
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        step_screen_test::TearDown();
    }

    // The popup, shown as the main window shows it (600 x 380, growing only, to its content's width and height),
    // with frames until it is laid out. The fixture's font is larger than the program's, so the content needs more
    // than 380 units here.
    ins_ui_settings* open_popup()
    {
        ins_ui_settings* popup = ins_show_settings_popup();
        popup->add_observer(&m_popup_watch);
        for (int i = 0; i < 3; ++i)
            frame();
        const gui_rect shown = rect_of(popup);
        EXPECT_GE(shown.height(), 380);
        EXPECT_GE(shown.width(), 600);
        EXPECT_EQ(shown.height(), popup->root_widget()->cached_height(shown.width())) << "as tall as its content";
        EXPECT_LE(shown.top, m_window_height) << "on the main window";
        EXPECT_GE(shown.bottom, 0) << "on the main window";
        return popup;
    }

    // The popups on the desktop of the class, front first.
    template <class T> static std::vector<T*> windows_of()
    {
        std::vector<T*> out;
        for (gui_floating_window_controller* record : gui_get_floating_window_mgr()->desktop()->windows())
            if (auto* popup = dynamic_cast<T*>(record->content()))
                out.push_back(popup);
        return out;
    }

    static gui_rect rect_of(gui_widget_controller* window)
    {
        gui_rect rect {};
        gui_get_floating_window_mgr()->get_window_rect(window, rect);
        return rect;
    }

    // The widget with the text in the popup; fails the test when there is none.
    gui_widget* widget(gui_widget_controller* popup, std::string_view text) const
    {
        gui_widget* found = find_text(text, popup->root_widget());
        EXPECT_NE(found, nullptr) << "no widget shows \"" << text << "\"";
        return found;
    }

    // A script run as the program runs one: its failures raise alerts and take screenshots (empty files named as
    // the window manager's capture names them), its output passes the program's filter on its way to standard
    // output and the log, and the command line asks the user-interface commands whether a word names a credential
    // field. Its telnet server takes a free port.
    struct scripted_run {
        scripted_run()
        {
            CLI_init();
            standard_output.emplace();
        }

        // The names of the screenshots taken, one a line.
        std::string screenshot_names() const
        {
            std::string names;
            for (const std::string& name : shots.tree())
                names += name + "\n";
            return names;
        }

        cli_scope scope { "--ui_script" };
        UTL_scoped_services<CLI_init_services> init { CLI_init_services {
            .register_ui_test_commands = &CLI_register_ui_test_commands } };
        UTL_scoped_services<CLI_credential_services> credentials { CLI_credential_services {
            .names_credential = &cli_text_names_credential } };
        UTL_scoped_services<output_filter_services> filter { output_filter_services {
            .hide_secret_words = &CLI_hide_secret_words,
            .hide_address_credentials = &UTL_http_hide_address_credentials,
        } };
        test_folder shots;
        UTL_scoped_services<cli_capture_services> captures { empty_screenshots_in(shots) };
        std::optional<CLI_stdout_pipe> standard_output;
    };

    // Runs the lines as a script file, inside a test of their own, with frames until the script is done; false when
    // the file is refused (a line that is no command). A script moves on a frame at a time (a key every other frame,
    // its waits on the frame clock), so the frames are what is bounded: a busy machine makes each slower, never more
    // of them. A click and a typed proxy take about 200.
    bool run_script(scripted_run& run, const std::string& lines)
    {
        m_folder.write("typed.txt", cli_script_header + "test \"T\"\n" + lines + "end\n");
        if (!CLI_run_script_file(&*run.standard_output, m_folder / "typed.txt", cli_script_errors::fatal))
            return false;
        constexpr int frame_limit = 1000;
        int frames = 0;
        do {
            CLI_per_frame();
            frame();
        } while (CLI_script_session()->busy() && ++frames < frame_limit);
        EXPECT_FALSE(CLI_script_session()->busy()) << "the script still runs after " << frame_limit << " frames";
        return true;
    }

    // The settings popup opened with no proxy set; its proxy host box, found by its label.
    gui_edit_text* open_proxy_box()
    {
        UTL_http_set_proxy("");
        open_popup();
        const cli_widget_list labelled = get_widgets_by_text("Network proxy host text_box", {});
        EXPECT_EQ(labelled.size(), 1u);
        auto* box = labelled.empty() ? nullptr : dynamic_cast<gui_edit_text*>(labelled.front());
        EXPECT_NE(box, nullptr);
        return box;
    }

    // The settings popup opened with the proxy typed into its box by a script (not committed: the box has not
    // told the output filter the proxy's password yet); the box.
    gui_edit_text* type_proxy(scripted_run& run, const std::string& proxy)
    {
        gui_edit_text* box = open_proxy_box();
        EXPECT_TRUE(run_script(run, "click \"Network proxy host text_box\"\ntype \"" + proxy + "\"\n"));
        return box;
    }

    // Takes every window off the desktop: the popup and whatever it opened.
    static void close_every_window()
    {
        gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
        while (!manager->desktop()->windows().empty())
            manager->remove_window(manager->desktop()->windows().front()->content(), 1);
    }

    // Shown: it and its containers have room, and no container clips it away (a switcher's other pages).
    static bool visible(const gui_widget* widget)
    {
        gui_rect rect {};
        return widget && shown_on_screen(widget) && widget->get_visible_rect(rect);
    }

    std::optional<UTL_scoped_services<gui_os_window_services>> m_os;
    deletion_watch m_popup_watch;
    test_folder m_folder;
    scoped_env m_env;
    int32_t m_saved_target = ins_os_windows;
    int32_t m_saved_language = 0;
    std::string m_saved_proxy;
};

// A case for each typed proxy: each types it into the box (a key every other frame) in a popup of its own.
class settings_popup_proxy_test : public settings_popup_test, public ::testing::WithParamInterface<typed_proxy> { };

TEST_F(settings_popup_test, choices_take_effect_at_once_and_escape_closes)
{
    ins_target_os = ins_os_all;
    const int32_t active = get_current_language();
    get_app_settings().language.store(active);
    UTL_http_set_proxy("proxy.example:3128");

    ins_ui_settings* popup = open_popup();
    ASSERT_EQ(windows_of<ins_ui_settings>().size(), 1u);
    EXPECT_EQ(popup->get_title(), "INSTALLER SETTINGS");
    EXPECT_FALSE(popup->can_cancel());
    for (const char* text : { "INSTALLER SETTINGS", "Done", "Operating system to download Corvida for",
             "This can be useful if you want to install Corvida on this computer and copy the entire Corvida folder "
             "to another computer (maybe one without a disc drive or internet access).",
             "Network proxy host", "Network diagnostics", "proxy.example:3128" })
        EXPECT_TRUE(visible(widget(popup, text))) << text;

    // The operating systems: every system selects no item; an item sets its target; another index nothing.
    EXPECT_EQ(popup->get_dropdown_selection(ins_settings_os_dropdown_id), -1);
    std::vector<std::string> items;
    popup->get_dropdown_items(ins_settings_os_dropdown_id, items);
    EXPECT_EQ(items, (std::vector<std::string> { "Windows", "macOS", "Linux" }));
    struct os_case {
        int32_t item;
        int32_t target;
    };
    for (const os_case& c : { os_case { 0, ins_os_windows }, os_case { 1, ins_os_mac }, os_case { 2, ins_os_linux },
             os_case { 3, ins_os_linux }, os_case { -1, ins_os_linux } }) {
        popup->select_item(ins_settings_os_dropdown_id, c.item);
        EXPECT_EQ(ins_target_os, c.target) << "item " << c.item;
    }
    EXPECT_EQ(popup->get_dropdown_selection(ins_settings_os_dropdown_id), 2);
    std::string text;
    popup->item_text(ins_settings_os_dropdown_id, 3, text);
    EXPECT_EQ(text, "");

    // Every offered language in three columns of ceil(n / 3), in order.
    const std::vector<int32_t> languages = get_available_languages();
    ASSERT_GE(languages.size(), 2u);
    const std::array<ins_language_column, 3> columns = ins_language_columns(languages.size());
    gui_widget* first = widget(popup, get_language_menu_name(languages[0]));
    ASSERT_NE(first, nullptr);
    const std::vector<gui_widget*>& shown_columns = first->parent()->parent()->children();
    ASSERT_EQ(shown_columns.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(shown_columns[c]->children().size(), columns[c].end - columns[c].begin) << "column " << c;
        for (size_t i = columns[c].begin; i < columns[c].end; ++i)
            EXPECT_EQ(
                shown_columns[c]->children()[i - columns[c].begin]->get_text(), get_language_menu_name(languages[i]));
    }

    // The restart note: only while the chosen language is not the loaded one, from the moment it is chosen.
    gui_widget* note = widget(popup, "Restart the installer to apply changes.");
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(visible(note));
    screenshot("settings");
    const int32_t other = languages[0] == active ? languages[1] : languages[0];
    click_widget(widget(popup, get_language_menu_name(other)));
    EXPECT_EQ(get_app_settings().language.load(), other);
    EXPECT_EQ(get_current_language(), active) << "the interface language changes only after a restart";
    EXPECT_TRUE(visible(note));
    click_widget(widget(popup, get_language_menu_name(active)));
    EXPECT_EQ(get_app_settings().language.load(), active);
    EXPECT_FALSE(visible(note));
    // Values outside the languages are clamped.
    popup->set_selection(ins_settings_language_group_id, 40);
    EXPECT_EQ(get_app_settings().language.load(), language_count - 1);
    popup->set_selection(ins_settings_language_group_id, 0);
    EXPECT_EQ(get_app_settings().language.load(), 0);
    get_app_settings().language.store(active);

    // Clearing the proxy box clears the proxy host.
    click_widget(widget(popup, "proxy.example:3128"));
    play_key(m_display.peer(), XK_a, true);
    play_key(m_display.peer(), XK_BackSpace);
    play_key(m_display.peer(), XK_Return);
    ASSERT_TRUE(frames_until([] { return UTL_http_get_proxy().empty(); })) << UTL_http_get_proxy();

    // A proxy with credentials is written to the log without them.
    {
        log_scope log;
        EXPECT_TRUE(popup->set_text(ins_settings_proxy_box_id, "http://ann:s3cret@proxy.example:3128"));
        const std::string logged = log.text();
        EXPECT_EQ(UTL_http_get_proxy(), "http://ann:s3cret@proxy.example:3128");
        EXPECT_NE(logged.find("http://proxy.example:3128"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("ann"), std::string::npos) << logged;
    }

    play_key(m_display.peer(), XK_Escape);
    ASSERT_TRUE(frames_until([&] { return m_popup_watch.deleted; })) << "Escape closes the popup";
    EXPECT_TRUE(windows_of<ins_ui_settings>().empty());
}

// The proxy box tells the output filter the password of the proxy it sets, once the edit is done, and never a
// beginning of one: the password typed key by key is hidden wherever it stands afterwards, what stood in the box
// while it was typed is not registered.
TEST_F(settings_popup_test, a_proxy_password_typed_into_the_box_is_hidden_by_value_once_the_edit_is_done)
{
    UTL_http_set_proxy("fay:@127.0.0.1:3128");
    ins_ui_settings* popup = open_popup();
    click_widget(widget(popup, "fay:@127.0.0.1:3128"));
    play_key(m_display.peer(), XK_Home);
    for (int i = 0; i < 4; ++i)
        play_key(m_display.peer(), XK_Right);
    for (const char c : std::string("typedproxypw"))
        play_key(m_display.peer(), static_cast<KeySym>(c));
    play_key(m_display.peer(), XK_Return);
    ASSERT_TRUE(frames_until([] { return UTL_http_get_proxy() == "fay:typedproxypw@127.0.0.1:3128"; }))
        << UTL_http_get_proxy();
    EXPECT_EQ(UTL_filtered_output("the password typedproxypw."), "the password {redacted}.");
    EXPECT_EQ(UTL_filtered_output("as fay:typedproxypw"), "as {redacted}");
    // (A line that ends inside the password hides that beginning; these stand inside one.)
    EXPECT_EQ(UTL_filtered_output("typedprox typedproxyp."), "typedprox typedproxyp.");

    // Set as the box sets it on leaving it.
    EXPECT_TRUE(popup->set_text(ins_settings_proxy_box_id, "http://gus:B0xPr0xy77@proxy.example:3128"));
    EXPECT_EQ(UTL_filtered_output("B0xPr0xy77"), "{redacted}");
}

// The proxy box holds a credential: what a script types into it is shown hidden (secret_output_test.cpp shows each
// way out). The log line of a committed proxy shows it without its user information, and nothing of a text that
// does not read as a proxy address: Tab commits the box wherever it falls in what is typed, so the text may be the
// beginning of an address cut inside its password.
TEST_F(settings_popup_test, the_proxy_box_holds_a_credential_and_its_log_line_shows_only_a_readable_address)
{
    UTL_http_set_proxy("http://pilot:");
    ins_ui_settings* popup = open_popup();
    auto* box = dynamic_cast<gui_edit_text*>(widget(popup, "http://pilot:"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->holds_credential());

    // The beginning of a password typed after the user name, then Tab.
    {
        log_scope log;
        click_widget(box);
        play_key(m_display.peer(), XK_End);
        for (const char c : std::string("0pentab"))
            play_key(m_display.peer(), static_cast<KeySym>(c));
        play_key(m_display.peer(), XK_Tab);
        ASSERT_TRUE(frames_until([] { return UTL_http_get_proxy() == "http://pilot:0pentab"; }))
            << UTL_http_get_proxy();
        const std::string logged = log.text();
        EXPECT_NE(logged.find("Proxy host set to a text that does not read as a proxy address (not shown)"),
            std::string::npos)
            << logged;
        EXPECT_EQ(logged.find("0pentab"), std::string::npos) << logged;
    }

    struct logged_case {
        const char* proxy;
        const char* shown; // null: not shown
    };
    const logged_case cases[] = {
        { "http://pilot:0pen", nullptr },
        { "pilot:0pen", nullptr },
        { "http://pilot:0pen Ses4me7@127.0.0.1:3128", "http://127.0.0.1:3128" },
        { "http://:0nlyPassw0rd@127.0.0.1:3128/", "http://127.0.0.1:3128/" },
        { "http://pilot:0pen@127.0.0.1:3128/a/path", "http://127.0.0.1:3128/a/path" },
        { "http://pilot:0pen/x", nullptr },
        { "http://pilot:0pen\tSes4me7@127.0.0.1:3128", "http://127.0.0.1:3128" },
        { "http://pilot:p@ss@127.0.0.1:3128 x", nullptr },
        { "proxy.example:3128", "proxy.example:3128" },
        { "proxy.example", "proxy.example" },
        { "socks5://[::1]:1080", "socks5://[::1]:1080" },
        { "[::1", nullptr },
        { "proxy.example:", nullptr },
        { "", "" },
    };
    for (const logged_case& c : cases) {
        SCOPED_TRACE(c.proxy);
        log_scope log;
        EXPECT_TRUE(popup->set_text(ins_settings_proxy_box_id, c.proxy));
        EXPECT_EQ(UTL_http_get_proxy(), c.proxy);
        const std::string logged = log.text();
        const std::string expected = c.shown
            ? "Proxy host set to \"" + std::string(c.shown) + "\""
            : std::string("Proxy host set to a text that does not read as a proxy address (not shown)");
        EXPECT_NE(logged.find(expected), std::string::npos) << logged;
        for (const char* secret : { "pilot", "0pen", "Ses4me7", "0nlyPassw0rd", "p@ss" })
            EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    }
}

// The last row of the popup keeps its room above the separator and the "Done" button: the separator is drawn
// below "Network diagnostics", never through it (beside the button, each of its pixel rows shows the popup's
// plain background), and a click on any of its pixel rows reaches it.
TEST_F(settings_popup_test, network_diagnostics_lies_above_the_separator_and_takes_clicks_on_every_row)
{
    ins_ui_settings* popup = open_popup();
    gui_widget* diagnostics = widget(popup, "Network diagnostics");
    ASSERT_NE(diagnostics, nullptr);
    const gui_rect button = bounds_of(diagnostics);
    const gui_rect window = rect_of(popup);
    ASSERT_GT(button.height(), 0);
    ASSERT_LT(button.right + 40, window.right);

    const picture shot = screenshot("diagnostics_row");
    // The popup's background just above the button, in the gap between the rows.
    const rgb background = shot.at(button.right + 8, button.top + 3);
    int32_t crossed = 0;
    for (int32_t y = button.bottom; y < button.top; ++y) {
        for (int32_t x = button.right + 8; x < window.right - 24; x += 2) {
            const rgb c = shot.at(x, y);
            if (c.r != background.r || c.g != background.g || c.b != background.b) {
                ++crossed;
                ADD_FAILURE() << "something is drawn beside the button at (" << x << ", " << y << "): " << c.r << " "
                              << c.g << " " << c.b << "; the background is " << background.r << " " << background.g
                              << " " << background.b;
                break;
            }
        }
        if (crossed > 3)
            break;
    }

    // Every pixel row of the button takes the click: each one asks for the confirmation.
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    const int32_t x = (button.left + button.right) / 2;
    for (int32_t y = button.bottom; y < button.top; ++y) {
        click(x, y);
        for (int i = 0; i < 3; ++i)
            frame();
        const std::vector<confirmation_popup_widget_controller*> asked
            = windows_of<confirmation_popup_widget_controller>();
        EXPECT_EQ(asked.size(), 1u) << "a click at row " << y - button.bottom << " of " << button.height();
        for (confirmation_popup_widget_controller* question : asked)
            manager->remove_window(question, true);
        frame();
    }
    EXPECT_EQ(windows_of<ins_ui_settings>().size(), 1u);
}

TEST_F(settings_popup_test, network_diagnostics_opens_its_window_only_when_the_user_starts_it)
{
    ins_ui_settings* popup = open_popup();
    gui_widget* diagnostics = widget(popup, "Network diagnostics");
    ASSERT_NE(diagnostics, nullptr);

    // Asked first; Cancel opens nothing.
    click_widget(diagnostics);
    std::vector<confirmation_popup_widget_controller*> asked = windows_of<confirmation_popup_widget_controller>();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]->get_title(), "COLLECT DIAGNOSTIC DATA?");
    EXPECT_EQ(asked[0]->message(),
        "Do you want to collect network diagnostic data? This will connect to Corvida servers and record information "
        "about any errors encountered. This process may take a few minutes depending on your network.\nThe results "
        "will be stored in \"Corvida Network Diagnostics.txt\" file on your desktop.");
    EXPECT_EQ(asked[0]->get_accept_label(), "Start");
    EXPECT_EQ(asked[0]->get_cancel_label(), "Cancel");
    EXPECT_EQ(rect_of(asked[0]).height(), 300);
    EXPECT_GE(rect_of(asked[0]).width(), 450);
    gui_widget* cancel = widget(asked[0], "Cancel");
    ASSERT_NE(cancel, nullptr);
    click_widget(cancel);
    EXPECT_TRUE(windows_of<confirmation_popup_widget_controller>().empty());
    EXPECT_TRUE(windows_of<ui_window_network_diag>().empty());
    EXPECT_EQ(windows_of<ins_ui_settings>().size(), 1u);

    // Start: the diagnostics window, 500 x 240 over the main window. Its run is stopped at once.
    click_widget(diagnostics);
    asked = windows_of<confirmation_popup_widget_controller>();
    ASSERT_EQ(asked.size(), 1u);
    gui_widget* start = widget(asked[0], "Start");
    ASSERT_NE(start, nullptr);
    const gui_rect r = bounds_of(start);
    click(static_cast<int32_t>((r.left + r.right) / 2), static_cast<int32_t>((r.bottom + r.top) / 2));
    ASSERT_TRUE(frames_until([] { return !windows_of<ui_window_network_diag>().empty(); }));
    ui_window_network_diag* window = windows_of<ui_window_network_diag>()[0];
    EXPECT_EQ(rect_of(window).height(), 240);
    EXPECT_GE(rect_of(window).width(), 500);
    EXPECT_EQ(window->report_path(), m_folder / "Desktop/" + ui_network_diag_report_name);
    gui_get_floating_window_mgr()->remove_window(window, true);
    frame();
    EXPECT_TRUE(windows_of<ui_window_network_diag>().empty());
    EXPECT_TRUE(windows_of<confirmation_popup_widget_controller>().empty());
    EXPECT_EQ(windows_of<ins_ui_settings>().size(), 1u) << "the settings stay open";
}

// A UI script types a proxy into the box, then names the box where several widgets match ("click "Network"" finds the
// heading, the diagnostics button and the box by its label) and by the text it holds, with a wait that finds it and
// one that times out while the box is in the tree but not shown: what the run writes holds nothing of the proxy's
// user name and password, and quotes the box as the hidden word. The output filter alone would not do: the box
// commits (and registers the password) only once the edit is done, a password without its '@' reads as no address,
// and the '/' of a date in the password reads as the start of a path.
TEST_P(settings_popup_proxy_test, a_script_that_names_the_proxy_box_quotes_it_hidden)
{
    scripted_run run;
    const std::string hidden = CLI_hidden_word;
    {
        const typed_proxy& c = GetParam();
        SCOPED_TRACE(c.name);
        gui_edit_text* box = open_proxy_box();
        ASSERT_NE(box, nullptr);
        std::string out;
        std::string logged;
        std::vector<captured_alert> raised;
        {
            log_scope log;
            alert_capture alerts;
            testing::internal::CaptureStdout();
            const std::string named = std::string("\"") + c.proxy + "\"";
            EXPECT_TRUE(run_script(run,
                "click \"Network proxy host text_box\"\ntype " + named + "\nclick \"Network\"\nwait text " + named
                    + " 0.2\n"));
            ASSERT_EQ(box->get_text(), c.proxy);
            // Left in the tree, no longer shown.
            box->set_alpha(0.0f);
            EXPECT_TRUE(run_script(run, "wait text " + named + " 0.2\n"));
            out = testing::internal::GetCapturedStdout();
            logged = log.text();
            raised = alerts.alerts();
        }
        // The box among the candidates of the click, and the waits that name it, quoted hidden.
        for (const std::string* way : { &out, &logged }) {
            EXPECT_EQ(count_of(*way, "NOTICE: \t" + hidden + "\n"), 1u) << *way;
            EXPECT_EQ(count_of(*way, "Executing:     wait text " + hidden + "\n"), 2u) << *way;
        }
        const std::string failed = "Test failed: expected text \"" + hidden
            + "\" in the widget hierarchy, but found it was missing after 0.2 seconds\n";
        EXPECT_EQ(count_of(out, failed), 1u) << out;
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].message, "Expected text \"" + hidden + "\" in the widget hierarchy");
        const std::string names = run.screenshot_names();
        for (const std::string& secret : c.secrets) {
            SCOPED_TRACE(secret);
            EXPECT_EQ(count_of(out, secret), 0u) << "standard output:\n" << out;
            EXPECT_EQ(count_of(logged, secret), 0u) << "log:\n" << logged;
            EXPECT_EQ(count_of(names, secret), 0u) << "screenshots:\n" << names;
            for (const std::string* text : { &raised[0].title, &raised[0].message, &raised[0].detail })
                EXPECT_EQ(count_of(*text, secret), 0u) << "alert: " << *text;
        }
        close_every_window();
        frame();
    }
}

// Every command that looks for a text among the widgets (each form of "expect text", its scope, "check",
// "uncheck"), and lines that are no command, naming the proxy box by the password typed into it: run from a script
// and typed by a telnet client, each quotes the words hidden wherever it shows them (its announcement, its report,
// its alert, the name of its screenshot, "Command not found"), and nothing the run writes holds the password.
// Matching still reads the password itself: the box is found. A command that names another text shows it.
TEST_P(settings_popup_proxy_test, every_command_that_names_the_proxy_box_by_its_password_quotes_it_hidden)
{
    const std::string hidden = CLI_hidden_word;
    struct command_row {
        std::string line;
        // What "Executing:" shows of the line, or, for a line that is no command, what "Command not found" quotes.
        std::string shown;
        bool refused = false;
    };
    const auto rows_naming = [&](const std::string& named) {
        const std::string quoted = "\"" + named + "\"";
        std::vector<command_row> rows;
        for (const char* scope : { "", " in \"INSTALLER SETTINGS\"" })
            for (const char* state : { "", " visible", " enabled", " disabled", " hidden" })
                rows.push_back({ "expect text " + quoted + state + scope, "expect text " + hidden });
        rows.push_back({ "expect text Done hidden in " + quoted, "expect text " + hidden });
        rows.push_back({ "check " + quoted, "check " + hidden });
        rows.push_back({ "uncheck " + quoted, "uncheck " + hidden });
        rows.push_back({ "click " + quoted + " extra", "click " + hidden, true });
        rows.push_back({ quoted + " extra", hidden, true });
        rows.push_back({ "expect text \"Network proxy host\"", "expect text Network proxy host" });
        return rows;
    };
    // What a telnet client is told of a line it typed: once it has come, the line has done all it writes.
    const auto answers = [](const std::string& received) {
        return count_of(received, "Test succeeded: found ") + count_of(received, "Test failed: ")
            + count_of(received, "Command not found: ");
    };
    scripted_run run;
    {
        const typed_proxy& c = GetParam();
        SCOPED_TRACE(c.name);
        gui_edit_text* box = type_proxy(run, c.proxy);
        ASSERT_NE(box, nullptr);
        ASSERT_EQ(box->get_text(), c.proxy);
        const std::vector<command_row> rows = rows_naming(c.named);
        std::string out;
        std::string err;
        std::string logged;
        std::string transcript;
        std::vector<captured_alert> raised;
        {
            log_scope log;
            alert_capture alerts;
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            for (const command_row& row : rows)
                EXPECT_EQ(run_script(run, row.line + "\n"), !row.refused) << row.line;
            telnet_client client(CLI_get_telnet_server()->port());
            const auto frames_until_answers = [&](size_t count) {
                return wait_for([&] {
                    CLI_per_frame();
                    frame();
                    client.drain();
                    return answers(client.received) >= count;
                });
            };
            for (const command_row& row : rows) {
                const size_t before = answers(client.received);
                client.send(row.line + "\r");
                EXPECT_TRUE(frames_until_answers(before + 1)) << row.line << "\n" << client.received;
            }
            transcript = client.received;
            out = testing::internal::GetCapturedStdout();
            err = testing::internal::GetCapturedStderr();
            logged = log.text();
            raised = alerts.alerts();
        }
        // Each line quoted as the rows say, in the script's output and the client's, and each command announced on
        // standard error and in the log too.
        for (const command_row& row : rows) {
            SCOPED_TRACE(row.line);
            const size_t with_shown = static_cast<size_t>(std::count_if(
                rows.begin(), rows.end(), [&](const command_row& other) { return other.shown == row.shown; }));
            if (row.refused) {
                EXPECT_EQ(count_of(out, "Command not found: '" + row.shown + "'.\n"), 1u) << out;
                EXPECT_EQ(count_of(transcript, "Command not found: '" + row.shown + "'.\r\n"), 1u) << transcript;
                continue;
            }
            EXPECT_EQ(count_of(out, "Executing:     " + row.shown + "\n"), with_shown) << out;
            EXPECT_EQ(count_of(logged, "Executing:     " + row.shown + "\n"), with_shown) << logged;
            EXPECT_EQ(count_of(err, "Executing:     " + row.shown + "\n"), 2 * with_shown) << err;
            EXPECT_EQ(count_of(transcript, "Executing:     " + row.shown + "\r\n"), with_shown) << transcript;
        }
        // The box is what the password found, shown hidden; the other text as it stands.
        const std::string found_box = "Test succeeded: found \"" + hidden + "\" in INSTALLER SETTINGS->";
        EXPECT_EQ(count_of(out, found_box), 8u) << out;
        EXPECT_EQ(count_of(transcript, found_box), 8u) << transcript;
        EXPECT_EQ(count_of(out, "Test succeeded: found \"" + hidden + "\" not in " + hidden + "\n"), 1u) << out;
        EXPECT_EQ(count_of(out, "Test succeeded: found \"Network proxy host\" in INSTALLER SETTINGS->"), 1u) << out;
        EXPECT_EQ(count_of(transcript, "Test succeeded: found \"Network proxy host\" in "), 1u) << transcript;
        // The script's failures raise alerts; a client's go back to it alone.
        std::vector<std::string> messages;
        for (const captured_alert& alert : raised)
            messages.push_back(alert.message);
        EXPECT_EQ(messages,
            (std::vector<std::string> { "Expected \"" + hidden + "\" hidden", "Expected \"" + hidden + "\" hidden",
                "Expected checkbox with text \"" + hidden + "\"", "Expected checkbox with text \"" + hidden + "\"",
                "click " + hidden, hidden }));
        const std::string names = run.screenshot_names();
        EXPECT_NE(names.find("Expected checkbox with text .png"), std::string::npos) << names;
        // The client's own typing comes back to it as it types: that echo aside, it holds none of the password.
        for (const command_row& row : rows) {
            const size_t echo = transcript.find(row.line);
            ASSERT_NE(echo, std::string::npos) << row.line;
            transcript.erase(echo, row.line.size());
        }
        for (const std::string& secret : c.secrets) {
            SCOPED_TRACE(secret);
            EXPECT_EQ(count_of(out, secret), 0u) << "standard output:\n" << out;
            EXPECT_EQ(count_of(err, secret), 0u) << "standard error:\n" << err;
            EXPECT_EQ(count_of(logged, secret), 0u) << "log:\n" << logged;
            EXPECT_EQ(count_of(transcript, secret), 0u) << "telnet:\n" << transcript;
            EXPECT_EQ(count_of(names, secret), 0u) << "screenshots:\n" << names;
            for (const captured_alert& alert : raised)
                for (const std::string* text : { &alert.title, &alert.message, &alert.detail })
                    EXPECT_EQ(count_of(*text, secret), 0u) << "alert: " << *text;
        }
        close_every_window();
        frame();
    }
}

INSTANTIATE_TEST_SUITE_P(typed_proxies, settings_popup_proxy_test, ::testing::ValuesIn(typed_proxies),
    [](const ::testing::TestParamInfo<typed_proxy>& info) { return std::string(info.param.case_name); });

} // namespace
