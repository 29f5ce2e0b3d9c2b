/*
 * Checks the language table look-ups, the start-up choice, list files and the switch between
 * loaded translations. The tests work on process-wide state, so the fixture resets it before and
 * after each one and points the preferences at a temporary folder. System languages are simulated
 * through environment variables, and results are read from return values, the stored setting,
 * translated texts and the log.
 */
#include "core/debug/app_settings.h"
#include "core/files/prefs_file.h"
#include "core/lang/language.h"
#include "core/lang/tests/lang_test_support.h"
#include "core/types/command_line_options.h"
#include "core/types/encoding.h"
#include "core/types/translate.h"

#include <gtest/gtest.h>

namespace {

class language : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_language_state();
        // The installer preferences live in the local application data folder.
        m_env.set("XDG_DATA_HOME", m_folder.path().c_str());
    }
    void TearDown() override { reset_language_state(); }

    // Stores the value through the same io_int call and key that start-up uses to read it back.
    void save_lang_preference(int32_t value)
    {
        prefs_file prefs(get_installer_prefs_path(), prefs_file::mode_write);
        prefs.io_int(value, "_lang");
    }

    lang_temp_folder m_folder;
    scoped_env m_env;
};

} // namespace

TEST_F(language, codes_and_menu_names)
{
    EXPECT_EQ(get_language_code(9), "uk");
    // The table ends at index 10, so 11 is the first index past it.
    EXPECT_EQ(get_language_code(11), "");
    EXPECT_EQ(get_language_menu_name(8), "中文");
    EXPECT_EQ(get_language_menu_name(1), "Français");
    EXPECT_EQ(get_language_menu_name(-1), "");
    EXPECT_EQ(get_available_languages(), (std::vector<int32_t> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }));
}

TEST_F(language, start_up_choice)
{
    struct choice_case {
        const char* name;
        const char* ui_language;
        int32_t saved; // -100: no preference file
        const char* option; // null: no "--lang"
        int32_t want;
        bool warns;
    };
    // The warning depends on the candidate, not on whether a file was saved: the Dutch system
    // yields -1, which is not on offer, so it warns too. The saved 42 is rejected in favour of the
    // German system's index 2.
    const choice_case cases[] = {
        { "the option wins over the preference", "en_US.UTF-8", 2, "uk", 9, false },
        { "an unknown code leaves the preference", "en_US.UTF-8", 2, "xx", 2, false },
        { "the preference alone", "fr_FR.UTF-8", 4, nullptr, 4, false },
        { "nothing saved, a French system", "fr_FR.UTF-8", -100, nullptr, 1, false },
        { "nothing saved, a Dutch system", "nl_NL.UTF-8", -100, nullptr, -1, true },
        { "C means English", "C", -100, nullptr, 0, false },
        { "a saved index out of range", "de_DE.UTF-8", 42, nullptr, 2, true },
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the "--lang" option of the previous case, which would otherwise win in the cases
        // without one.
        reset_language_state();
        scoped_ui_language ui(c.ui_language);
        // A preference left by the previous case would count as saved in the cases marked -100.
        std::remove(get_installer_prefs_path().c_str());
        if (c.saved != -100)
            save_lang_preference(c.saved);
        if (c.option)
            get_command_line_options().parse_only(std::string("--lang=") + c.option);
        // The log has to be open before the choice is made, as the warning is written during that
        // call.
        log_capture log;
        EXPECT_EQ(choose_language_at_startup(), c.want);
        const bool warned = log.text().find("W/TRN: Resetting language selection to ") != std::string::npos;
        EXPECT_EQ(warned, c.warns);
        // A negative fallback has no language code, so the message carries a fixed phrase in its
        // place.
        if (c.want < 0) {
            EXPECT_NE(log.text().find("Resetting language selection to force user selection"), std::string::npos);
        }
    }
}

TEST_F(language, default_ui_language_follows_the_offered_languages)
{
    {
        scoped_ui_language ui("ko_KR.UTF-8");
        EXPECT_EQ(default_ui_language(-1), 10);
    }
    {
        scoped_ui_language ui("sv_SE.UTF-8");
        log_capture log;
        // Swedish is not in the table, so the argument comes back unchanged; 7 rather than -1
        // shows that it is the caller's value.
        EXPECT_EQ(default_ui_language(7), 7);
        EXPECT_NE(log.text().find("D/TRN: Unable to determine default language."), std::string::npos);
    }
    // One language on offer is the answer whatever the system speaks.
    const std::string list = m_folder.write("one.txt", "LANG ja\n");
    // Choosing the listed language beforehand makes the reader return early, so no translation is
    // loaded on the way.
    get_app_settings().language.store(7);
    read_language_list_file(list);
    scoped_ui_language ui("fr_FR.UTF-8");
    // French is no longer on offer, yet the result is 7 and not the fallback, because a list of
    // one is answered without asking the system.
    EXPECT_EQ(default_ui_language(-1), 7);
}

TEST_F(language, language_list_lines)
{
    struct list_case {
        const char* name;
        const char* text;
        std::vector<int32_t> want;
    };
    const std::vector<int32_t> all { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 };
    // The repeated codes must come back as 10, 0, 10: the reader neither sorts nor removes
    // duplicates. Cases that name nothing expect the full table, and "LANG de" without a line end
    // checks that the last line still counts.
    const list_case cases[] = {
        { "blanks and tabs around the keyword", " \tLANG  \tfr\r\n", { 1 } },
        { "a trailing blank names nothing", "LANG fr \n", all },
        { "LANGUAGE is another word", "LANGUAGE fr\n", all },
        { "file order, codes repeated", "I\n900 Version\nLANG ko\nLANG en\nLANG ko\n", { 10, 0, 10 } },
        { "unknown codes are skipped", "LANG xx\nLANG de", { 2 } },
        { "case matters", "lang fr\nLANG FR\n", all },
    };
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a case that names nothing would keep the list of the case before it and
        // not the full table.
        reset_language_state();
        get_app_settings().language.store(0);
        read_language_list_file(m_folder.write("list.txt", c.text));
        EXPECT_EQ(get_available_languages(), c.want);
    }
    reset_language_state();
    // The path is inside the test's own folder, where nothing of that name was written, so opening
    // fails and the offer must stay whole.
    read_language_list_file(m_folder.path() + "no such file");
    EXPECT_EQ(get_available_languages(), all);
}

TEST_F(language, a_dvd_list_moves_the_choice_to_the_system_language)
{
    const std::string list = m_folder.write("dvd.txt", "LANG en\nLANG de\n");
    {
        // Spanish is chosen and loaded; the DVD offers English and German; the system speaks German.
        scoped_ui_language ui("de_DE.UTF-8");
        get_app_settings().language.store(5);
        apply_language_preference();
        // Proves that Spanish was really loaded, so the German text further down can only come
        // from the switch.
        EXPECT_EQ(translate_string("Cancel"), "Cancelar");
        read_language_list_file(list);
        EXPECT_EQ(get_available_languages(), (std::vector<int32_t> { 0, 2 }));
        // Setting, loaded language and text are checked separately, because the reader stores the
        // choice and loads the translation in two steps.
        EXPECT_EQ(get_app_settings().language.load(), 2);
        EXPECT_EQ(get_current_language(), 2);
        EXPECT_EQ(translate_string("Cancel"), "Abbrechen");
    }
    {
        // The system speaks neither: Spanish stays chosen and loaded.
        reset_language_state();
        // French is not in the list, so the look-up gives -1 and the reader must leave both the
        // setting and the tables alone.
        scoped_ui_language ui("fr_FR.UTF-8");
        get_app_settings().language.store(5);
        apply_language_preference();
        read_language_list_file(list);
        EXPECT_EQ(get_available_languages(), (std::vector<int32_t> { 0, 2 }));
        EXPECT_EQ(get_app_settings().language.load(), 5);
        EXPECT_EQ(translate_string("Cancel"), "Cancelar");
    }
    {
        // The system speaks English: the switch goes back to the built-in texts.
        reset_language_state();
        // Only the primary language is compared, so the British variant matches the plain "en"
        // entry.
        scoped_ui_language ui("en_GB.UTF-8");
        get_app_settings().language.store(5);
        apply_language_preference();
        read_language_list_file(list);
        EXPECT_EQ(get_app_settings().language.load(), 0);
        EXPECT_EQ(get_current_language(), 0);
        EXPECT_EQ(translate_string("Cancel"), "Cancel");
    }
}

TEST_F(language, applying_the_preference)
{
    // The reset already loaded index 0; a negative setting must leave it there.
    get_app_settings().language.store(-1);
    apply_language_preference();
    EXPECT_EQ(get_current_language(), 0);

    get_app_settings().language.store(3);
    apply_language_preference();
    EXPECT_EQ(get_current_language(), 3);
    EXPECT_EQ(translate_string("Cancel"), "Отменить");
    EXPECT_EQ(get_language_locale().name(), make_language_locale(3).name());

    // Going back to 0 after Russian shows that the loaded tables are dropped and that the locale
    // follows the language in both directions.
    get_app_settings().language.store(0);
    apply_language_preference();
    EXPECT_EQ(get_current_language(), 0);
    EXPECT_EQ(translate_string("Cancel"), "Cancel");
    EXPECT_EQ(get_language_locale().name(), make_language_locale(0).name());
}

// The install and update questions put a button beside a note that ends its sentence ("Cancel" + "the install."):
// in Russian the two must read as one sentence.
TEST_F(language, russian_buttons_and_their_notes_read_as_one_sentence)
{
    get_app_settings().language.store(3);
    apply_language_preference();
    // Stops here when Russian did not load, since each pair below would then fail for the same
    // uninteresting reason.
    ASSERT_EQ(get_current_language(), 3);

    struct pair_case {
        const char* button;
        const char* note;
        const char* reads;
    };
    // The pairs share translations: "the install." follows both "Cancel" and "Continue", so its
    // Russian text must suit either verb. Changing one button or note can therefore break several
    // sentences.
    const pair_case cases[] = {
        { "Cancel", "the installation and delete partial installation.",
            "Отменить установку и удалить уже установленные файлы." },
        { "Cancel", "the demo installation and delete partial installation.",
            "Отменить установку демоверсии и удалить уже установленные файлы." },
        { "Cancel", "the install.", "Отменить установку." },
        { "Cancel", "the update.", "Отменить обновление." },
        { "Continue", "the installation process.", "Продолжить установку." },
        { "Continue", "the demo installation process.", "Продолжить установку демоверсии." },
        { "Continue", "the install.", "Продолжить установку." },
        { "Continue", "the update process.", "Продолжить обновление." },
        { "Stop", "the update.", "Остановить обновление." },
    };
    // Button and note are translated separately and joined by one blank, so neither text may bring
    // its own blank at the seam.
    for (const pair_case& c : cases)
        EXPECT_EQ(translate_string(c.button) + " " + translate_string(c.note), c.reads) << c.button << " " << c.note;
}
