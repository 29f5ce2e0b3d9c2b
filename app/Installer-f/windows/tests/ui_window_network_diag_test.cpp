// The diagnostics window run as the program runs it: shown as a popup on the floating-window desktop, polled by
// the GUI's frames until the run against the loopback stand-in ends, then the message and the desktop's viewer.
// The desktop folder and xdg-open are the test's own (XDG_DESKTOP_DIR, and a recording xdg-open first on PATH),
// changed only while none of the run's threads is busy.

#include "app/Installer-f/engine/tests/diag_test_support.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "app/Installer-f/windows/ui_window_network_diag.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_popup.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/files/paths.h"
#include "core/http/UTL_http.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/installer/server_list.h"
#include "core/types/translate.h"
#include "platform/file_system.h"
#include "tools/testing/descriptor_listing.h"
#include "tools/testing/scoped_env.h"
#include "tools/tests/standin_test_support.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr gui_rect k_main { 0, 0, 1280, 768 };

// Whether this process holds the report open: the file at its place, or the new one written beside it under its
// temporary name until the run is done.
bool process_has_open(const std::string& path)
{
    const fs::path folder = fs::canonical(fs::path(path).parent_path());
    const std::string name = fs::path(path).filename();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == folder
            && (target.filename() == name || platform_is_temporary_name(target.filename(), name)))
            return true;
    }
    return false;
}

// Tells when the window is deleted (the toolkit deletes it after it closed).
struct deletion_watch final : gui_controller_observer {
    bool deleted = false;
    void controller_activated(gui_widget_controller*) override { }
    void controller_deactivated(gui_widget_controller*) override { }
    void controller_about_to_be_deleted(gui_widget_controller*) override { deleted = true; }
};

class ui_window_network_diag_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_http_init(); }

    void SetUp() override
    {
        reset_records();
        write_tree(m_root.path(), { { "build_200/directory.txt.zip", "manifest stand-in" } });
        ASSERT_TRUE(m_standin.ok());
        m_standin->set_server_list_text("I\n1100 Version\nSERVERS\nFINAL build_200\nFINAL_VERSION 200\n"
                                        "MANIFEST build_200/directory.txt.zip\nSERVER "
            + m_standin->http_host() + "\n/mirrors/m1/\nStand-in mirror 1\nENDOFLIST\n");
        UTL_http_service_settings s = UTL_http_default_service_settings();
        s.lookup_server = m_standin->http_base();
        s.signing_server = m_standin->service_base();
        s.ca_bundle = shared_test_ca().ca_cert;
        UTL_http_set_service_settings(s);

        // Tools that answer at once, and an xdg-open that records what it was asked to open.
        const std::string tools = m_work / "tools";
        for (const char* tool : { "ping", "traceroute" })
            write_executable(tools + "/" + tool, std::string("#!/bin/sh\nprintf '") + tool + " reply for %s\\n' \"$*\"\n");
        write_executable(m_work / "bin/xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (m_work / "opened.part") + "'\nmv '" + (m_work / "opened.part")
                + "' '" + (m_work / "opened") + "'\n");
        m_options.ping_command = { tools + "/ping", "-c", "1" };
        m_options.traceroute_command = { tools + "/traceroute", "-n" };
        m_options.download_folder = m_work.path() + "/";

        fs::create_directories(m_desktop);
        m_env.set("XDG_DESKTOP_DIR", m_desktop.c_str());
        const char* path = std::getenv("PATH");
        m_env.set("PATH", ((m_work / "bin") + ":" + (path ? path : "/usr/bin:/bin")).c_str());
        gui_set_root_controller(gui_get_floating_window_mgr(), 0);
    }

    void TearDown() override
    {
        // Every window the runs left (the messages) goes, and the records with it.
        gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
        while (!manager->desktop()->windows().empty())
            manager->remove_window(manager->desktop()->windows().front()->content(), 1);
        m_host.frame(k_main);
        gui_set_root_controller(nullptr, 0);
        reset_records();
    }

    static void reset_records()
    {
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        get_server_list() = server_list {};
        ins_server_index = 0;
    }

    // Shows a window and runs frames until the toolkit deleted it, with every caption seen under the bar.
    void run_window(std::set<std::string>* captions = nullptr)
    {
        auto* window = new ui_window_network_diag(m_options);
        window->show_popup(400, 200, gui_window_layer_modal);
        deletion_watch watch;
        window->add_observer(&watch);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!watch.deleted) {
            if (captions) {
                std::string caption;
                window->get_text(0, caption);
                captions->insert(caption);
            }
            m_host.frame(k_main, 1.0 / 60.0);
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "the run did not finish";
                delete window;
                return;
            }
            if (!watch.deleted)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The message popups on the desktop, front first.
    static std::vector<modal_popup_widget_controller*> messages()
    {
        std::vector<modal_popup_widget_controller*> out;
        for (gui_floating_window_controller* record : gui_get_floating_window_mgr()->desktop()->windows())
            if (auto* popup = dynamic_cast<modal_popup_widget_controller*>(record->content()))
                out.push_back(popup);
        return out;
    }

    // What the recording xdg-open was asked to open, one line a call; empty when it did not run.
    std::string opened() const
    {
        const std::string path = m_work / "opened";
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(path) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return fs::exists(path) ? read_whole_file(path) : std::string();
    }

    gui_test_host m_host;
    temp_folder m_root;
    temp_folder m_work;
    std::string m_desktop = m_work / "Desktop";
    running_standin m_standin { m_root.path() };
    network_diag_options m_options;
    scoped_env m_env;
};

} // namespace

TEST_F(ui_window_network_diag_test, the_run_ends_in_a_report_on_the_desktop_a_message_naming_it_and_the_viewer)
{
    const std::string report = m_desktop + "/" + ui_network_diag_report_name;
    write_tree(m_desktop, { { ui_network_diag_report_name, "an earlier run's report\n" } });

    std::set<std::string> captions;
    run_window(&captions);

    for (const char* caption : { "Connecting to Corvida auth server", "Getting server list",
             "Downloading from a random server" })
        EXPECT_EQ(captions.count(caption), 1u) << caption;
    EXPECT_TRUE(std::any_of(captions.begin(), captions.end(),
        [](const std::string& c) { return c.rfind("Running ping command", 0) == 0; }));

    const std::string text = read_whole_file(report);
    EXPECT_EQ(text.find("an earlier run's report"), std::string::npos) << "a new run overwrites the report";
    EXPECT_EQ(count_of(text, "Network diagnostics log for "), 1u);
    EXPECT_EQ(count_of(text, "Network diagnostics complete"), 1u);
    EXPECT_NE(text.find("ping reply for -c 1 127.0.0.1"), std::string::npos);

    const std::vector<modal_popup_widget_controller*> shown = messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->get_title(), "NETWORK DIAGNOSTIC DATA HAS BEEN COLLECTED");
    EXPECT_EQ(shown[0]->message(), "Diagnostic report has been saved to:\n" + report);
    EXPECT_EQ(shown[0]->get_accept_label(), "OK");
    gui_rect rect {};
    gui_get_floating_window_mgr()->get_window_rect(shown[0], rect);
    EXPECT_EQ(rect.height(), 300);
    EXPECT_GE(rect.width(), 450);
    EXPECT_EQ(opened(), report + "\n");
}

// The commands run, and the viewer starts, while libcurl holds its wake-up pair (and what connections it keeps) and
// the report is open for writing: each gets its standard input, output and error and nothing else, so that none
// can write into the report around the output filter or hold a socket of ours after we have gone. What the
// commands print still reaches the report.
TEST_F(ui_window_network_diag_test, the_commands_and_the_viewer_get_only_their_standard_descriptors)
{
    descriptor_listing_standin ping(m_work / "listing/ping", "printf 'ping reply for %s\\n' \"$*\"\n");
    descriptor_listing_standin traceroute(
        m_work / "listing/traceroute", "printf 'traceroute reply for %s\\n' \"$*\"\n");
    descriptor_listing_standin viewer(m_work / "bin/xdg-open");
    m_options.ping_command = { ping.path(), "-c", "1" };
    m_options.traceroute_command = { traceroute.path(), "-n" };

    run_window();

    const std::string text = read_whole_file(m_desktop + "/" + ui_network_diag_report_name);
    EXPECT_NE(text.find("ping reply for -c 1 127.0.0.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("traceroute reply for -n 127.0.0.1\n"), std::string::npos) << text;
    const std::pair<const char*, descriptor_listing_standin*> started[]
        = { { "ping", &ping }, { "traceroute", &traceroute }, { "xdg-open", &viewer } };
    for (const auto& [name, standin] : started) {
        SCOPED_TRACE(name);
        const std::map<int, std::string> descriptors = standin->started_with();
        EXPECT_EQ(descriptors, standard_descriptors_into_one_pipe(descriptors));
    }
}

TEST_F(ui_window_network_diag_test, a_report_that_cannot_be_created_is_logged_and_nothing_is_shown_or_opened)
{
    // A folder where the report would go.
    fs::create_directories(m_desktop + "/" + ui_network_diag_report_name);
    log_scope log;
    run_window();
    const std::string text = log.text();
    EXPECT_NE(text.find("E/INS: Cannot open " + m_desktop + "/" + ui_network_diag_report_name + " for writing\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("W/INS: Network diagnostics file not created, cannot be opened\n"), std::string::npos) << text;
    EXPECT_TRUE(messages().empty());
    EXPECT_FALSE(fs::exists(m_work / "opened"));
}

TEST_F(ui_window_network_diag_test, a_window_deleted_while_the_run_goes_on_closes_its_report)
{
    auto* window = new ui_window_network_diag(m_options);
    window->show_popup(400, 200, gui_window_layer_modal);
    for (int frame = 0; frame < 3; ++frame)
        m_host.frame(k_main, 1.0 / 60.0);
    const std::string report = window->report_path();
    ASSERT_TRUE(process_has_open(report));
    delete window;
    EXPECT_FALSE(process_has_open(report));
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(fs::is_empty(m_desktop)) << "an unfinished report leaves nothing behind";
}

// The window's name is its title on screen, and the user reads it in the installer's language; the window keeps
// its name.
TEST_F(ui_window_network_diag_test, its_title_is_in_the_users_language)
{
    auto german = std::make_shared<translation_tables>(2, 1, true);
    german->insert(0, "Network Diagnostics window", "", "Netzwerkdiagnose");
    translate_install_tables(german);
    std::string title;
    {
        ui_window_network_diag window(m_options);
        window.get_text(gui_popup_title_id, title);
        EXPECT_EQ(window.name(), "Network Diagnostics window");
    }
    translate_install_tables(nullptr);
    EXPECT_EQ(title, "Netzwerkdiagnose");
}

TEST_F(ui_window_network_diag_test, a_link_at_the_reports_place_is_replaced_and_what_it_names_is_untouched)
{
    const std::string report = m_desktop + "/" + ui_network_diag_report_name;
    write_tree(m_work.path(), { { "precious.txt", "not the report's\n" } });
    fs::create_symlink(m_work / "precious.txt", report);

    run_window();

    EXPECT_EQ(read_whole_file(m_work / "precious.txt"), "not the report's\n");
    ASSERT_FALSE(fs::is_symlink(report));
    EXPECT_NE(read_whole_file(report).find("Network diagnostics complete"), std::string::npos);
    EXPECT_EQ(fs::status(report).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_desktop), fs::directory_iterator {}), 1)
        << "no temporary file is left beside the report";
    EXPECT_EQ(opened(), report + "\n");
}

TEST_F(ui_window_network_diag_test, without_a_desktop_folder_the_report_goes_to_the_temporary_folder)
{
    // Set while none of the run's threads is busy: no run has started yet.
    fs::create_directories(m_work / "tmp");
    m_env.set("TMPDIR", (m_work / "tmp").c_str());
    m_env.set("XDG_DESKTOP_DIR", (m_work / "never made").c_str());
    std::string temp;
    get_special_folder(special_folder_temp, temp);
    ASSERT_EQ(temp.rfind(m_work / "tmp/", 0), 0u) << temp;

    auto* window = new ui_window_network_diag(m_options);
    EXPECT_EQ(window->report_path(), temp + ui_network_diag_report_name);
    EXPECT_TRUE(process_has_open(window->report_path()));
    delete window;
    EXPECT_FALSE(fs::exists(m_work / "never made"));
}
