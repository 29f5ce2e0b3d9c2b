// The licence agreement step in a wizard, driven as the main window drives it, with its screen in a real window:
// Continue follows the agreement box as it is clicked, the agreement survives the screen being rebuilt, the
// analytics box is the user's choice that becomes the permission only on Continue, "Learn More" hands the analytics
// page to the desktop's opener (a recording xdg-open first on PATH) without the password a lookup server's address
// may hold, what the opener says reaches the log through the output filter, and a translation reaches the agreement
// sentences (bullet kept) but never the navigation-data provider's terms.

#include "app/Installer-f/ins_common/ins_eula_step.h"
#include "app/Installer-f/ins_common/ins_eula_text.h"
#include "app/Installer-f/wiring/tests/step_screen_fixture.h"
#include "tools/testing/recording_opener.h"
#include "core/GUI/gui_button.h"
#include "core/debug/debug_log.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/types/UTL_services.h"
#include "core/types/output_filter.h"
#include "core/types/translate.h"
#include "platform/helper_output.h"
#include "platform/shell_open.h"
#include "tools/testing/helper_output_notes.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/text_count.h"
#include "tools/testing/wait_for.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace step_screen_testing;


class eula_wizard final : public wizard_collection {
public:
    eula_wizard()
    {
        before = add_step(std::make_unique<plain_step>(*this, "before"));
        eula = add_step(std::make_unique<see_eula>(*this));
        after = add_step(std::make_unique<plain_step>(*this, "after"));
    }
    wizard_func* before;
    see_eula* eula;
    wizard_func* after;
};

class eula_step_test : public step_screen_test {
protected:
    void SetUp() override
    {
        step_screen_test::SetUp();
        if (HasFatalFailure())
            return;
        UTL_http_service_settings s = UTL_http_default_service_settings();
        s.lookup_server = "http://127.0.0.1:9";
        UTL_http_set_service_settings(s);
        m_saved_permission = ins_analytics_permission;
    }

    void TearDown() override
    {
        translate_install_tables(nullptr);
        UTL_http_set_service_settings(UTL_http_default_service_settings());
        ins_analytics_permission = m_saved_permission;
        step_screen_test::TearDown();
    }

    // What xdg-open was asked to open, once it has run.
    std::string opened() { return m_opener.opened(); }

    gui_toggle_button* find_box(std::string_view label)
    {
        gui_toggle_button* box = dynamic_cast<gui_toggle_button*>(find_text(label));
        EXPECT_NE(box, nullptr) << label;
        if (box) {
            EXPECT_TRUE(shown_on_screen(box)) << label;
        }
        return box;
    }

    // Opens the log in `logs`, shows the licence screen and clicks its "Learn More".
    void click_learn_more_logging_to(const test_folder& logs)
    {
        debug_log_init(logs.path());
        show(std::make_unique<ins_ui_eula>(&m_accepted, &m_analytics));
        gui_widget* learn_more = find_text("Learn More");
        ASSERT_NE(learn_more, nullptr);
        click_widget(learn_more);
    }

    // Waits until the log in `logs` reads as `done` wants, with its text in `log` however the wait ends.
    static bool wait_for_log(const test_folder& logs, std::string& log, const std::function<bool()>& done)
    {
        return wait_for([&] {
            log = logs.read("Corvida Installer Log.txt");
            return done();
        });
    }

    recording_opener m_opener;
    int32_t m_saved_permission = 0;
    bool m_accepted = false;
    int32_t m_analytics = 1;
    // Outlives the screens the fixture still holds in its TearDown: they point at the step's agreement flag.
    std::optional<eula_wizard> m_wizard;
};

TEST_F(eula_step_test, agreement_gates_continue_and_the_analytics_choice_takes_effect_on_continue)
{
    // The user's permission as it stands ("no"): building the step leaves it alone.
    ins_analytics_permission = 0;
    m_wizard.emplace();
    EXPECT_EQ(ins_analytics_permission, 0) << "building the step changes no permission";
    EXPECT_EQ(m_wizard->eula->analytics_choice(), 1);
    EXPECT_EQ(m_wizard->eula->short_name(), "License");
    EXPECT_EQ(m_wizard->eula->log_name(), "EULA");

    wizard_driver_hooks hooks;
    hooks.on_screen_body = [this](std::unique_ptr<gui_widget_controller> body) {
        if (body)
            show(std::move(body));
    };
    wizard_driver driver(*m_wizard, std::move(hooks));
    driver.update_frame();
    driver.press_continue();
    ASSERT_EQ(driver.current_step(), m_wizard->eula);
    ASSERT_NE(screen(), nullptr);
    EXPECT_EQ(screen()->describe(), "WC:EULA WC");
    driver.update_frame();
    EXPECT_EQ(driver.display_state().title, "End User License Agreement");
    EXPECT_EQ(driver.display_state().back_step, m_wizard->before);
    EXPECT_FALSE(driver.continue_enabled());

    for (const char* text : { "\u2022 You agree to not make copies of Corvida.",
             "\u2022 You agree to not distribute the artwork from Corvida, or any derivative thereof, without "
             "permission from Orrinth.",
             "Additional Terms for Jeppesen Data", "1. ACKNOWLEDGEMENTS", "Read, understood and agreed to.",
             "Help make Corvida better by allowing Corvida to send us information about how you use it. We do not "
             "collect personally identifying information." })
        EXPECT_NE(find_text(text), nullptr) << text;
    EXPECT_NE(find_text(std::string("\u2022 ") + ins_eula_non_commercial_use), nullptr);
    EXPECT_NE(find_text(ins_eula_data_terms_introduction), nullptr);
    for (const char* paragraph : ins_eula_data_terms_acknowledgements)
        EXPECT_NE(find_text(paragraph), nullptr) << paragraph;
    for (const char* section : ins_eula_data_terms_sections)
        EXPECT_NE(find_text(section), nullptr) << section;

    // Continue follows the agreement box, both ways.
    gui_toggle_button* agree = find_box("I agree to the terms of the EULA");
    ASSERT_NE(agree, nullptr);
    EXPECT_FALSE(agree->is_checked());
    click_widget(agree);
    EXPECT_TRUE(m_wizard->eula->accepted());
    driver.update_frame();
    EXPECT_EQ(driver.display_state().next_step, m_wizard->after);
    click_widget(agree);
    EXPECT_FALSE(m_wizard->eula->accepted());
    driver.update_frame();
    EXPECT_FALSE(driver.continue_enabled());

    // The analytics box starts ticked, whatever the permission; its clicks are the step's choice, not yet the
    // permission.
    gui_toggle_button* analytics = find_box("Send diagnostic and usage data to Orrinth");
    ASSERT_NE(analytics, nullptr);
    EXPECT_TRUE(analytics->is_checked());
    EXPECT_EQ(analytics->help_text(),
        "If you check this, Corvida will send usage data to Orrinth so we can learn how you use Corvida and make it "
        "better.");
    ins_analytics_permission = 1;
    click_widget(analytics);
    EXPECT_FALSE(analytics->is_checked());
    EXPECT_EQ(m_wizard->eula->analytics_choice(), 0);
    EXPECT_EQ(ins_analytics_permission, 1);
    click_widget(analytics);
    EXPECT_TRUE(analytics->is_checked());
    EXPECT_EQ(m_wizard->eula->analytics_choice(), 1);
    ins_analytics_permission = 0;

    // "Learn More" opens the analytics page of the lookup server.
    gui_widget* learn_more = find_text("Learn More");
    ASSERT_NE(learn_more, nullptr);
    EXPECT_TRUE(shown_on_screen(learn_more));
    EXPECT_EQ(learn_more->help_text(), "Click to learn more about how Orrinth collects diagnostic information");
    click_widget(agree);
    screenshot("eula");
    click_widget(learn_more);
    EXPECT_EQ(opened(), "http://127.0.0.1:9/_lookup_12_/installer_about_analytics.html\n");

    // Back leaves the choice untaken; Continue takes it.
    driver.update_frame();
    driver.press_back();
    ASSERT_EQ(driver.current_step(), m_wizard->before);
    EXPECT_EQ(ins_analytics_permission, 0) << "Back takes no analytics choice";
    driver.update_frame();
    driver.press_continue();
    ASSERT_EQ(driver.current_step(), m_wizard->eula);
    driver.update_frame();
    driver.press_continue();
    ASSERT_EQ(driver.current_step(), m_wizard->after);
    EXPECT_EQ(ins_analytics_permission, 1) << "Continue takes the ticked box";

    // Back again: the screen is built anew, the agreement and the analytics box as the user left them; an
    // unticked box given with Continue withdraws the permission.
    driver.update_frame();
    driver.press_back();
    ASSERT_EQ(driver.current_step(), m_wizard->eula);
    agree = find_box("I agree to the terms of the EULA");
    ASSERT_NE(agree, nullptr);
    EXPECT_TRUE(agree->is_checked());
    analytics = find_box("Send diagnostic and usage data to Orrinth");
    ASSERT_NE(analytics, nullptr);
    EXPECT_TRUE(analytics->is_checked());
    click_widget(analytics);
    EXPECT_EQ(ins_analytics_permission, 1);
    driver.update_frame();
    EXPECT_EQ(driver.display_state().next_step, m_wizard->after);
    EXPECT_TRUE(driver.handle_key(13)); // Enter is Continue
    ASSERT_EQ(driver.current_step(), m_wizard->after);
    EXPECT_EQ(ins_analytics_permission, 0) << "Continue takes the unticked box";
    driver.update_frame();
    driver.press_back();
    ASSERT_EQ(driver.current_step(), m_wizard->eula);

    // Values set through the box's id are rounded half away from zero; one that is not a number changes nothing.
    struct rounding_case {
        float value;
        int32_t stored;
    };
    for (const rounding_case c : { rounding_case { 0.49f, 0 }, { 0.5f, 1 }, { -0.5f, -1 }, { 1.5f, 2 }, { 2.0f, 2 },
             { std::numeric_limits<float>::quiet_NaN(), 2 }, { 1e20f, 2147483647 }, { 0.0f, 0 } }) {
        screen()->set_value(ins_ui_eula::analytics_box_id, c.value);
        EXPECT_EQ(m_wizard->eula->analytics_choice(), c.stored) << c.value;
    }
}

// The lookup server given with a user name and password, on a desktop without a browser: "Learn More" hands the
// opener the page without them, and the opener's complaint reaches the log as the installer's wiring sends it there
// (ins_services_wiring.cpp), through the program's output filter. Neither the opener's command line, the log nor
// standard error holds the password.
TEST_F(eula_step_test, learn_more_hands_the_opener_no_password_and_its_complaint_reaches_the_log)
{
    recording_opener opener(recording_opener_kind::without_browser);
    UTL_http_service_settings s = UTL_http_default_service_settings();
    s.lookup_server = "http://pilot:XdgLook2026@127.0.0.1:9";
    UTL_http_register_address_secrets(s.lookup_server); // as the program registers its command line's addresses
    UTL_http_set_service_settings(s);
    const UTL_scoped_services<output_filter_services> filter(
        { .hide_address_credentials = &UTL_http_hide_address_credentials });
    const UTL_scoped_services<shell_open_services> opener_lines({ .opener_output = &debug_log_opener_line });
    test_folder logs;
    debug_log_init(logs.path());

    show(std::make_unique<ins_ui_eula>(&m_accepted, &m_analytics));
    gui_widget* learn_more = find_text("Learn More");
    ASSERT_NE(learn_more, nullptr);
    testing::internal::CaptureStderr();
    click_widget(learn_more);
    const std::string opened = opener.opened();
    std::string log;
    const bool logged = wait_for([&] {
        log = logs.read("Corvida Installer Log.txt");
        return log.find("no method available") != std::string::npos;
    });
    const std::string err = testing::internal::GetCapturedStderr();
    debug_log_shutdown();

    const std::string page = "http://127.0.0.1:9/_lookup_12_/installer_about_analytics.html";
    EXPECT_EQ(opened, page + "\n");
    EXPECT_TRUE(logged) << log;
    EXPECT_NE(log.find("Opener: xdg-open: no method available for opening '" + page + "'\n"), std::string::npos) << log;
    for (const std::string& text : { opened, log, err })
        EXPECT_EQ(count_of(text, "XdgLook2026"), 0u) << text;
}

// An opener (or the browser it left running) that writes without end, in lines of 1,000 bytes or without a line
// end: the log takes a minute's budget of its lines and counts the rest, noted at once and again when the output
// ends, so that every line is in the log or in a count; the screen answers its clicks meanwhile.
TEST_F(eula_step_test, learn_more_with_an_opener_that_floods_its_output_costs_the_log_a_bounded_amount)
{
    const UTL_scoped_services<shell_open_services> opener_lines(
        { .opener_output = &debug_log_opener_line, .opener_output_left_out = &debug_log_opener_note });
    constexpr size_t flood_bytes = 20 * 1024 * 1024;
    struct flood_case {
        const char* what;
        std::string writes; // shell commands
        size_t lines; // lines written
        size_t line_bytes; // of each, without its line end
        size_t beyond_hold; // bytes dropped beyond the hold bound
    };
    const flood_case cases[] = {
        { "lines of 1,000 bytes",
            "awk 'BEGIN { s = sprintf(\"%0999d\", 0); for (i = 0; i < " + std::to_string(flood_bytes / 1000)
                + "; i++) print s }'",
            flood_bytes / 1000, 999, 0 },
        { "no line end", "head -c " + std::to_string(flood_bytes) + " /dev/zero | tr '\\0' 0", 1, flood_bytes,
            flood_bytes - helper_output_hold_bytes },
    };
    for (const flood_case& c : cases) {
        SCOPED_TRACE(c.what);
        const helper_output_fresh_budget budget;
        test_folder logs;
        // The opener holds its output open, as a browser would, until the test lets it end.
        recording_opener opener(
            recording_opener_kind::quiet, c.writes + "\nwhile [ ! -e '" + logs.path() + "go' ]; do sleep 0.05; done");
        ASSERT_NO_FATAL_FAILURE(click_learn_more_logging_to(logs));
        EXPECT_EQ(opener.opened(), "http://127.0.0.1:9/_lookup_12_/installer_about_analytics.html\n");
        std::string log;
        EXPECT_TRUE(wait_for_log(logs, log, [&] { return read_left_out_notes(log).notes > 0; }))
            << "what is first left out is noted at once, while the opener runs";
        gui_toggle_button* agree = find_box("I agree to the terms of the EULA");
        ASSERT_NE(agree, nullptr);
        const bool agreed = m_accepted;
        click_widget(agree);
        EXPECT_NE(m_accepted, agreed) << "the screen answers while the opener floods";

        logs.write("go", "");
        left_out_notes noted;
        size_t kept = 0;
        const bool ended = wait_for_log(logs, log, [&] {
            noted = read_left_out_notes(log);
            kept = count_of(log, "I/SYS: Opener: 0000000000");
            return noted.lines + kept == c.lines && noted.bytes == noted.lines * c.line_bytes + c.beyond_hold;
        });
        debug_log_shutdown();
        EXPECT_TRUE(ended) << kept << " lines kept, " << noted.lines << " lines and " << noted.bytes
                           << " bytes noted left out in " << noted.notes << " notes";
        EXPECT_GT(kept, 0u);
        EXPECT_LE(log.size(), helper_output_bytes_per_minute + 1024);
    }
}

// A line of the opener that names the environment's proxy with its password around 16 KiB into it, in one write or
// in several with pauses between them: the line is filtered whole before anything cuts it, so no piece of the
// password reaches the log or standard error, however the line came.
TEST_F(eula_step_test, learn_more_with_an_opener_line_that_names_the_proxy_past_the_cut_shows_no_piece_of_its_password)
{
    const std::string password = "Qv7Zk2Wp9Jr4Tn";
    const std::string proxy = "http://envu:" + password + "@127.0.0.1:9";
    scoped_env environment;
    environment.set("https_proxy", proxy.c_str());
    UTL_http_register_environment_proxy_secrets(); // as the program's wiring registers them
    const UTL_scoped_services<output_filter_services> filter(
        { .hide_address_credentials = &UTL_http_hide_address_credentials });
    const UTL_scoped_services<shell_open_services> opener_lines(
        { .opener_output = &debug_log_opener_line, .opener_output_left_out = &debug_log_opener_note });
    const helper_output_fresh_budget budget;
    struct line_case {
        size_t k; // the line: 16,384 - k bytes of text, then "proxy=" and the proxy's address
        std::vector<size_t> pieces_at; // where the writes after the first begin
    };
    const line_case cases[] = { { 18, {} }, { 21, {} }, { 25, {} }, { 39, {} }, { 21, { 8000, 16384 } } };
    for (const line_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << ", " << c.pieces_at.size() + 1 << " writes");
        test_folder logs;
        const std::string line = std::string(16384 - c.k, 'x') + "proxy=" + proxy + "\n";
        size_t from = 0;
        for (size_t i = 0; i <= c.pieces_at.size(); ++i) {
            const size_t to = i < c.pieces_at.size() ? c.pieces_at[i] : line.size();
            logs.write("pieces/" + std::to_string(i), line.substr(from, to - from));
            from = to;
        }
        recording_opener opener(recording_opener_kind::quiet,
            "for piece in '" + logs.path() + "pieces/'*; do cat \"$piece\"; sleep 0.1; done\necho 'end of output'");
        testing::internal::CaptureStderr();
        click_learn_more_logging_to(logs);
        (void)opener.opened();
        std::string log;
        EXPECT_TRUE(wait_for_log(logs, log, [&] { return log.find("Opener: end of output\n") != std::string::npos; }));
        const std::string err = testing::internal::GetCapturedStderr();
        debug_log_shutdown();

        EXPECT_EQ(count_of(log, "Opener: xxxxxxxxxx"), 1u) << "the line is in the log, cut";
        for (size_t at = 0; at + 4 <= password.size(); ++at)
            for (const std::string& text : { log, err })
                EXPECT_EQ(count_of(text, password.substr(at, 4)), 0u) << password.substr(at, 4) << " in " << text;
    }
}

TEST_F(eula_step_test, translation_keeps_the_bullet_and_leaves_the_provider_terms_in_english)
{
    auto tables = std::make_shared<translation_tables>(2, 1, true);
    const std::string copies = "Vous acceptez de ne pas copier Corvida.";
    tables->insert(translation_table_ordinary, "You agree to not make copies of Corvida.", "", copies);
    tables->insert(translation_table_ordinary, "Additional Terms for Jeppesen Data", "", "Conditions additionnelles");
    tables->insert(translation_table_ordinary, "Read, understood and agreed to.", "", "Lu et approuv\u00e9.");
    tables->insert(translation_table_ordinary, ins_eula_data_terms_sections[0], "", "2. PROPRI\u00c9T\u00c9.");
    translate_install_tables(tables);

    EXPECT_EQ(ins_eula_bullet("You agree to not make copies of Corvida."), "\u2022 " + copies);
    show(std::make_unique<ins_ui_eula>(&m_accepted, &m_analytics));
    EXPECT_NE(find_text("\u2022 " + copies), nullptr);
    EXPECT_NE(find_text("Conditions additionnelles"), nullptr);
    EXPECT_NE(find_text("Read, understood and agreed to."), nullptr);
    EXPECT_NE(find_text(ins_eula_data_terms_sections[0]), nullptr);
    EXPECT_EQ(find_text("Lu et approuv\u00e9."), nullptr);
}

} // namespace
