// A UI script turned into another language's through a real translation file, read by the program's own reader.

#include "core/lang/translation_files.h"
#include "core/types/translate.h"
#include "tools/flow_lang/flow_lang.h"
#include "tools/testing/test_folder.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* header = "I\n900 Version\nTRANSLATION\n";

// A German file and a Russian one (plural rule 2, with genitive forms).
const char* const german = "STRING Open%%for_context::menu%%====Öffnen (Menü)\n"
                           "STRING Open====Öffnen\n"
                           "STRING Close%%for_context::window%%====Schließen\n"
                           "STRING Continue====Weiter\n"
                           "STRING Start====Starten\n"
                           "STRING Installing Corvida 12 Demo====Corvida 12 Demo wird installiert\n"
                           "STRING What would you like to install?====Was möchten Sie installieren?\n"
                           "STRING Are you sure you want to cancel the installation? This will delete the partially "
                           "installed copy of Corvida 12.====Möchten Sie die Installation wirklich abbrechen? Die "
                           "teilweise installierte Kopie von Corvida 12 wird gelöscht.\n"
                           "STRING The Corvida 12 Demo has finished installing at: %1:file path%.====Die Corvida 12 "
                           "Demo wurde hier installiert: %1:file path%.\n"
                           "STRING You are about to download %1:download size% of compressed data to update to "
                           "%2:install name%.====Sie laden %1:download size% komprimierte Daten, um auf "
                           "%2:install name% zu aktualisieren.\n"
                           "STRING Disk space needed to install: %1:size%====Benötigter Speicherplatz: %1:size%\n"
                           "STRING Finished updating %1:path%.====Aktualisierung von %1:path% abgeschlossen.\n"
                           "STRING Finished %1:what%.====%1:what% abgeschlossen.\n"
                           "STRING Say \"%1:name%\"\\nnow====Sag \"%1:name%\"\\njetzt\n"
                           "STRING Install Corvida 12====Corvida 12 installieren\n"
                           "STRING Corvida 12 Installer====Corvida 12 Installationsprogramm\n"
                           "STRING %1:a%%2:b%====%2:b%%1:a%\n"
                           "STRING (The technical problem was: %1:cryptic error message%.)====(Das technische Problem "
                           "war: %1:cryptic error message%.)\n"
                           "STRING HTTP Error %1:cryptic error number% (%2:explanation%)====HTTP-Fehler "
                           "%1:cryptic error number% (%2:explanation%)\n"
                           "STRING Service Unavailable====Dienst nicht verfügbar\n"
                           "STRING Kept %1:count% file, as it could not ask you.====%1:count% Datei behalten, ohne "
                           "Rückfrage.\n"
                           "STRING Kept %1:count% files, as it could not ask you.====%1:count% Dateien behalten, ohne "
                           "Rückfrage.\n"
                           "STRING Left the %1:count% file as it was.====Die %1:count% Datei blieb, wie sie war.\n"
                           "STRING Left the %1:count% files as they were.====Die %1:count% Dateien blieben, wie sie "
                           "waren.\n";

const char* const russian = "STRING %1:count% files remaining====осталось %1:count% файлов\n"
                            "GENITIVE %1:count% files remaining====осталось %1:count% файла\n"
                            "STRING About %1:time% left, from %2:number% servers.====Осталось %1:time%, серверов: "
                            "%2:number%.\n"
                            "GENITIVE About %1:time% left, from %2:number% servers.====Осталось %1:time%, из "
                            "%2:number% серверов.\n";

class flow_lang : public ::testing::Test {
protected:
    flow_text_translator translator(const std::string& body, int32_t rule)
    {
        m_folder.write("lang.txt", header + body);
        std::string report;
        m_tables = read_translation_file(m_folder / "lang.txt", 2, rule, report);
        EXPECT_EQ(report, "");
        return flow_text_translator(*m_tables);
    }
    test_folder m_folder;
    std::shared_ptr<translation_tables> m_tables;
};

} // namespace

TEST_F(flow_lang, texts_become_what_the_language_shows)
{
    const flow_text_translator t = translator(german, 1);
    struct row {
        const char* wanted;
        const char* shown; // what the script looks for instead
        bool found;
    };
    const row rows[] = {
        // Whole texts.
        { "Continue", "Weiter", true },
        { "What would you like to install?", "Was möchten Sie installieren?", true },
        // A context-free translation before one under a context; one under a context when there is no other.
        { "Open", "Öffnen", true },
        { "Close", "Schließen", true },
        // Filled templates, refilled; the one with the most literal text wins over a looser one.
        { "The Corvida 12 Demo has finished installing at: /home/x/Corvida 12 demo/.",
            "Die Corvida 12 Demo wurde hier installiert: /home/x/Corvida 12 demo/.", true },
        { "Disk space needed to install: 12 KB", "Benötigter Speicherplatz: 12 KB", true },
        { "Finished updating /x/.", "Aktualisierung von /x/ abgeschlossen.", true },
        { "Finished the scenery.", "the scenery abgeschlossen.", true },
        // Values that are texts of the file themselves, filled templates included, are translated in turn.
        { "(The technical problem was: HTTP Error 503 (Service Unavailable).)",
            "(Das technische Problem war: HTTP-Fehler 503 (Dienst nicht verfügbar).)", true },
        { "Finished Continue.", "Weiter abgeschlossen.", true },
        // Pieces: of a whole text, the whole translation; of a template, the longest run of the translation that
        // the values the piece shows make sure of.
        { "This will delete the partially installed copy of Corvida 12.",
            "Möchten Sie die Installation wirklich abbrechen? Die teilweise installierte Kopie von Corvida 12 wird "
            "gelöscht.",
            true },
        { "of compressed data to update to build_200.", "komprimierte Daten, um auf build_200 zu aktualisieren.",
            true },
        { "You are about to download", "komprimierte Daten, um auf", true },
        // A piece must stand on word edges, and pieces that several texts hold stay as written.
        { "Star", "Star", false },
        { "Corvida 12", "Corvida 12", false },
        // Of pieces that differ, the end they share, if it is a good part of them; not a word they begin with.
        { "as it could not ask you", "behalten, ohne Rückfrage.", true },
        { "Left the", "Left the", false },
        // Unknown texts: product names, paths, widget names.
        { "Deutsch", "Deutsch", false },
        { "@INSTALL@Read Me.txt", "@INSTALL@Read Me.txt", false },
        { "button_settings_gray", "button_settings_gray", false },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.wanted);
        bool found = false;
        EXPECT_EQ(t.translate(r.wanted, found), r.shown);
        EXPECT_EQ(found, r.found);
    }
}

TEST_F(flow_lang, counts_take_the_form_of_the_language_rule)
{
    const flow_text_translator t = translator(russian, 2);
    struct row {
        const char* wanted;
        const char* shown;
    };
    const row rows[] = {
        { "2 files remaining", "осталось 2 файла" },
        { "22 files remaining", "осталось 22 файла" },
        { "5 files remaining", "осталось 5 файлов" },
        { "12 files remaining", "осталось 12 файлов" },
        { "112 files remaining", "осталось 112 файлов" },
        { "files remaining", "осталось" },
        // The count is the placeholder of digits, wherever it stands.
        { "About 5 minutes left, from 2 servers.", "Осталось 5 minutes, из 2 серверов." },
        { "About 5 minutes left, from 5 servers.", "Осталось 5 minutes, серверов: 5." },
        // No count shown: what both forms show, all of one or the beginning they share.
        { "About 5 minutes left", "Осталось 5 minutes," },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.wanted);
        bool found = false;
        EXPECT_EQ(t.translate(r.wanted, found), r.shown);
        EXPECT_TRUE(found);
    }
}

TEST_F(flow_lang, a_script_changes_only_the_texts_it_looks_for)
{
    const flow_text_translator t = translator(german, 1);
    const std::string script = "I\n1000 Version\nCLI_SCRIPT\n"
                               "# Continue is a comment\n"
                               "test \"Continue\"\n"
                               "wait text \"What would you like to install?\" 60\n"
                               "expect text \"Continue\" enabled\n"
                               "expect text \"Installing Corvida 12 Demo\" hidden\n"
                               "  click \"Continue\"\n"
                               "click_if_exists Continue\n"
                               "check \"Start\"\n"
                               "click at 10 20 for 0\n"
                               "type \"Continue\"\n"
                               "screenshot \"@SHOTS@/Continue\"\n"
                               "click \"Deutsch\"\n"
                               "expect text \"Say \"\\\"\"Bob\"\\\"\"\"\\n\"now\"\n"
                               "quit";
    std::vector<std::string> unknown;
    EXPECT_EQ(flow_translate_script(script, t, unknown),
        "I\n1000 Version\nCLI_SCRIPT\n"
        "# Continue is a comment\n"
        "test \"Continue\"\n"
        "wait text \"Was möchten Sie installieren?\" 60\n"
        "expect text \"Weiter\" enabled\n"
        "expect text \"Corvida 12 Demo wird installiert\" hidden\n"
        "  click \"Weiter\"\n"
        "click_if_exists \"Weiter\"\n"
        "check \"Starten\"\n"
        "click at 10 20 for 0\n"
        "type \"Continue\"\n"
        "screenshot \"@SHOTS@/Continue\"\n"
        "click \"Deutsch\"\n"
        "expect text \"Sag \"\\\"\"Bob\"\\\"\"\"\\n\"jetzt\"\n"
        "quit");
    EXPECT_EQ(unknown, std::vector<std::string> { "Deutsch" });
}
