/*
 * Checks the reading, installing and recording of translations. Handwritten files in a temporary
 * folder go through read_translation_file, and both the exact report text and the entries found
 * afterwards are compared; the shipped files are read the same way and then held against each
 * other. The later tests use load_translation_file and clear_translations, which change the
 * process-wide language state that translate_string reads, so the fixture resets that state around
 * each test. Those tests also rely on the shipped texts and on the language numbers 1 for French
 * and 2 for German.
 */
#include "core/debug/tunables.h"
#include "core/lang/tests/lang_test_support.h"
#include "core/lang/translation_files.h"
#include "core/types/command_line_options.h"
#include "core/types/encoding.h"
#include "core/types/translate.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <utility>

namespace {

// Goes in front of handwritten entries, because the reader refuses a file without it before
// looking at a single line.
constexpr const char* header = "I\n900 Version\nTRANSLATION\n";

// TearDown also runs after a failed ASSERT, so a test that stops halfway is still followed by a
// reset and cannot pass its language on to the next one.
class translation_files : public ::testing::Test {
protected:
    void SetUp() override { reset_language_state(); }
    void TearDown() override { reset_language_state(); }

    // The language number 3 has no effect on parsing; it only comes back from language(). The
    // report is appended to, so a caller that reads twice has to clear it in between.
    std::shared_ptr<translation_tables> read(const std::string& body, int32_t rule, std::string& report)
    {
        return read_translation_file(m_folder.write("lang.txt", header + body), 3, rule, report);
    }

    lang_temp_folder m_folder;
};

} // namespace

TEST_F(translation_files, every_line_problem_is_reported_and_most_lines_still_load)
{
    // Apart from the valid 'files' pair and the first Cancel, each line breaks exactly one rule,
    // which keeps the expected report to one message per line. The plural of '%1:n% files' stands
    // after its genitive on purpose: the pairing is checked once the whole file is read, so the
    // order must not matter.
    const std::string body = "STRING Cancel====Отмена\n"
                             "STRING Broken line\n"
                             "STRING Empty right====\n"
                             "STRING %1:n% of %2:m%====%1:n% из\n"
                             "STRING Bad \xFF byte====x\n"
                             "STRING  Lead====Lead\n"
                             "STRING Trail ====Trail\n"
                             "STRING Cancel====Другое\n"
                             "GENITIVE %1:n% files====%1:n% файла\n"
                             "GENITIVE %1:n% disks====%1:n% диска\n"
                             "STRING %1:n% files====%1:n% файлов\n";
    std::string report;
    // Rule 2 is the one that switches on the check for genitives without a plural.
    auto tables = read(body, 2, report);
    ASSERT_NE(tables, nullptr);
    // Line errors come in file order and the genitive warning last. The quoted text starts after
    // the keyword and one blank, so 'STRING  Lead' with two blanks is reported as ' Lead'.
    EXPECT_EQ(report,
        "ERROR: language file line 'Broken line' missing ==== splitter.\n"
        "ERROR: language file line 'Empty right====' missing right side translation.\n"
        "ERROR: language file line '%1:n% of %2:m%====%1:n% из' has incorrect translated parameters.\n"
        "ERROR: language file line 'Bad \xFF byte====x' contains invalid UTF8 characters.\n"
        "ERROR: language file line ' Lead====Lead' does not have the same leading spaces.\n"
        "ERROR: language file line 'Trail ====Trail' does not have the same trailing spaces.\n"
        "ERROR: language file line 'Cancel====Другое' is a second translation of Cancel====Отмена\n"
        "WARNING: language file line %1:n% disks====%1:n% диска is provided in genitive but not plural case.\n");

    // The second translation of Cancel is reported but does not replace the first.
    EXPECT_EQ(*tables->find(0, "Cancel", ""), "Отмена");
    // Only a missing splitter or an empty right side drops a line; the entries with wrong
    // parameters, bytes or blanks below are reported and still found.
    EXPECT_EQ(tables->find(0, "Broken line", ""), nullptr);
    EXPECT_EQ(tables->find(0, "Empty right", ""), nullptr);
    EXPECT_NE(tables->find(0, "%1:n% of %2:m%", ""), nullptr);
    EXPECT_NE(tables->find(0, "Bad \xFF byte", ""), nullptr);
    EXPECT_NE(tables->find(0, " Lead", ""), nullptr);
    EXPECT_NE(tables->find(0, "Trail ", ""), nullptr);
    // Table 1 holds the genitives. The same English text has another translation in table 0, so
    // this also shows that the two tables do not mix.
    EXPECT_EQ(*tables->find(1, "%1:n% files", ""), "%1:n% файла");

    // Only the languages with a genitive rule miss the plural.
    report.clear();
    // The line errors are reported again under rule 1, so the test looks for the missing warning
    // and not for an empty report.
    ASSERT_NE(read(body, 1, report), nullptr);
    EXPECT_EQ(report.find("WARNING"), std::string::npos);
}

TEST_F(translation_files, line_format)
{
    // Mixes entries that must load with lines that must be skipped silently. Line ends vary as
    // well: LF, CR LF, a lone CR after 'a====b====c', and none at all after the last entry.
    const std::string body = "   STRING\tTabbed====Tab\n"
                             "STRINGS Nope====x\n"
                             "string lower====x\n"
                             "STRING\n"
                             "# a translator's note\n"
                             "\n"
                             "STRING Open%%for_context::menu%%====Ouvrir le menu\n"
                             "STRING Open====Ouvrir\n"
                             "STRING Two\\nlines\\r====Deux\\nlignes\\r\n"
                             "STRING   Padded====  Rembourré\r\n"
                             "STRING a====b====c\r"
                             "STRING Unclosed%%for_context::ctx====Sans fin";
    std::string report;
    auto tables = read(body, 0, report);
    ASSERT_NE(tables, nullptr);
    // Lines without a proper keyword are ignored, not reported, which lets translators keep notes
    // in the file.
    EXPECT_EQ(report, "");
    EXPECT_EQ(*tables->find(0, "Tabbed", ""), "Tab");
    EXPECT_EQ(tables->find(0, "Nope", ""), nullptr);
    EXPECT_EQ(tables->find(0, "lower", ""), nullptr);
    // Text and context form the key together, so the two Open entries are not duplicates of each
    // other.
    EXPECT_EQ(*tables->find(0, "Open", "menu"), "Ouvrir le menu");
    EXPECT_EQ(*tables->find(0, "Open", ""), "Ouvrir");
    // The file holds a backslash and a letter; the lookup uses real line breaks, because that is
    // what the program passes in.
    EXPECT_EQ(*tables->find(0, "Two\nlines\r", ""), "Deux\nlignes\r");
    EXPECT_EQ(*tables->find(0, "  Padded", ""), "  Rembourré"); // only one blank belongs to the keyword
    EXPECT_EQ(*tables->find(0, "a", ""), "b====c"); // the first splitter counts
    // Without a closing %% the context runs up to the splitter.
    EXPECT_EQ(*tables->find(0, "Unclosed", "ctx"), "Sans fin");
    // Twelve lines less the five ignored ones (STRINGS, string, the bare STRING, the note and the
    // empty line) leave seven entries.
    EXPECT_EQ(tables->entries(0).size(), 7u);
    EXPECT_EQ(tables->language(), 3);
    EXPECT_TRUE(tables->loaded());
}

TEST_F(translation_files, unreadable_files_leave_english)
{
    struct file_case {
        const char* name;
        const char* bytes; // null: no file at all
        // Follows the path in the message; the part before the path is chosen in the loop.
        const char* want_suffix;
    };
    // An empty file counts as one that could not be found, while a file with content but a wrong
    // header gets the version message. 'TRANSLATIONS' shows that the keyword must match as a
    // whole, not just at its start.
    const file_case cases[] = {
        { "missing", nullptr, "; using English.\n" },
        { "empty", "", "; using English.\n" },
        { "old version", "I\n800 Version\nTRANSLATION\nSTRING a====b\n", " is not version 900 or has a bad header.\n" },
        { "no keyword", "I\n900 Version\nSTRING a====b\n", " is not version 900 or has a bad header.\n" },
        { "other keyword", "I\n900 Version\nTRANSLATIONS\n", " is not version 900 or has a bad header.\n" },
        { "bad byte order", "Q\n900 Version\nTRANSLATION\n", " is not version 900 or has a bad header.\n" },
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.bytes ? m_folder.write(c.name, c.bytes) : m_folder.path() + c.name;
        std::string report;
        EXPECT_EQ(read_translation_file(path, 1, 0, report), nullptr);
        // Only a file with at least one byte gets as far as the header check.
        const std::string want_prefix
            = c.bytes && std::strlen(c.bytes) > 0 ? "Translation file " : "Could not find translation file: ";
        EXPECT_EQ(report, want_prefix + path + c.want_suffix);
    }
}

TEST_F(translation_files, every_shipped_file_reads_cleanly)
{
    // Starts at 1 because number 0 is English, which has no translations to read.
    for (int i = 1; i < language_count; ++i) {
        const language_entry* row = get_language_entry(i);
        SCOPED_TRACE(row->translation_file);
        std::string report;
        auto tables = read_translation_file(row->translation_file, i, row->plural_rule, report);
        ASSERT_NE(tables, nullptr);
        EXPECT_EQ(report, "");
        const std::string* cancel = tables->find(0, "Cancel", "");
        ASSERT_NE(cancel, nullptr);
        // Catches a file whose entries were left as copies of the English text.
        EXPECT_NE(*cancel, "Cancel");
    }
}

// Every language translates the same texts: a text that one language's UI flow shows (and so its file holds)
// is in every file. The reader's report being empty already says that each entry keeps its placeholders and
// its blanks, and that every genitive form has its plural; Russian and Ukrainian give the same plural forms a
// genitive.
TEST_F(translation_files, every_shipped_file_translates_the_same_texts)
{
    using key_set = std::set<std::pair<std::string, std::string>>;
    // Leaves out the translations and ignores file order, so two languages compare equal when they
    // cover the same texts in the same contexts.
    const auto keys = [](const translation_tables& tables, int table) {
        key_set out;
        for (const translation_tables::entry* e : tables.entries(table))
            out.emplace(e->english.text, e->english.context);
        return out;
    };
    // Returns an empty string for equal sets. Comparing that with "" makes a failure print the
    // texts concerned instead of two whole sets.
    const auto differences = [](const key_set& have, const key_set& want) {
        std::string out;
        for (const auto& k : want)
            if (!have.contains(k))
                out += "  missing: " + k.first + (k.second.empty() ? "" : " (context " + k.second + ")") + "\n";
        for (const auto& k : have)
            if (!want.contains(k))
                out += "  extra: " + k.first + (k.second.empty() ? "" : " (context " + k.second + ")") + "\n";
        return out;
    };

    // The first language read is the yardstick for the rest; if each file equals it, they all
    // equal one another.
    std::shared_ptr<translation_tables> first;
    std::string first_name;
    // Genitives need their own yardstick, since the first language need not have any.
    std::shared_ptr<translation_tables> first_genitive;
    std::string first_genitive_name;
    for (int i = 1; i < language_count; ++i) {
        const language_entry* row = get_language_entry(i);
        SCOPED_TRACE(row->translation_file);
        std::string report;
        auto tables = read_translation_file(row->translation_file, i, row->plural_rule, report);
        ASSERT_NE(tables, nullptr);
        EXPECT_EQ(report, "");
        if (!first) {
            first = tables;
            first_name = row->translation_file;
        } else {
            EXPECT_EQ(differences(keys(*tables, 0), keys(*first, 0)), "") << "against " << first_name;
        }
        if (row->plural_rule == 2) {
            // Two empty sets would compare equal, so an empty genitive table has to be caught
            // separately.
            EXPECT_FALSE(keys(*tables, 1).empty()) << "no genitive forms";
            if (!first_genitive) {
                first_genitive = tables;
                first_genitive_name = row->translation_file;
            } else {
                EXPECT_EQ(differences(keys(*tables, 1), keys(*first_genitive, 1)), "")
                    << "genitive forms against " << first_genitive_name;
            }
        }
    }
    // Fails if no language with rule 2 was met, in which case the genitive comparison above would
    // have passed without checking anything.
    EXPECT_NE(first_genitive_name, "");
}

TEST_F(translation_files, loading_and_clearing_a_language)
{
    // Has to exist before the first load, whose log line is checked below.
    log_capture log;
    load_translation_file(1);
    EXPECT_EQ(translate_string("Cancel"), "Annuler");
    // A text without a translation comes back unchanged.
    EXPECT_EQ(translate_string("Not in the file"), "Not in the file");
    EXPECT_EQ(get_language_entry(translate_current_language())->code, std::string("fr"));
    EXPECT_EQ(translate_current_plural_rule(), 0);
    // Case conversion must switch together with the texts.
    EXPECT_EQ(case_language(), 1);
    EXPECT_NE(log.text().find(" ==== CHANGING LANGUAGE TO: Français. ====\n"), std::string::npos);

    // Switches directly, without clearing first: the new tables replace the old ones.
    load_translation_file(2);
    EXPECT_EQ(translate_string("Cancel"), "Abbrechen");
    EXPECT_EQ(translate_current_language(), 2);

    clear_translations();
    EXPECT_EQ(translate_string("Cancel"), "Cancel");
    EXPECT_EQ(translate_current_language(), 0);
    // English counts by rule 1, unlike French with rule 0 above.
    EXPECT_EQ(translate_current_plural_rule(), 1);
    EXPECT_EQ(case_language(), 0);

    // A language without a file: English texts, the log says so.
    load_translation_file(language_count);
    EXPECT_EQ(translate_string("Cancel"), "Cancel");
    // The file name is empty, hence nothing between the colon and the semicolon.
    EXPECT_NE(log.text().find("Could not find translation file: ; using English.\n"), std::string::npos);
}

TEST_F(translation_files, recording_untranslated_texts)
{
    lang_temp_folder work;
    // Declared after the folder, so it is destroyed first and the working folder is left before
    // the temporary folder goes.
    scoped_working_folder in(work.path());
    set_dump_untranslated(true);

    // English translates nothing, so nothing is missing.
    EXPECT_EQ(translate_string("Anything"), "Anything");

    load_translation_file(2);
    // A thousand misses of one text must give a single line in the file.
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(translate_string("Not yet translated"), "Not yet translated");
    EXPECT_EQ(translate_string("Two\nlines"), "Two\nlines");
    EXPECT_EQ(translate_string("Cancel"), "Abbrechen");
    // The context-free translation serves, but the context's own is missing.
    EXPECT_EQ(translate_string("Cancel", 0, "button"), "Abbrechen");
    EXPECT_EQ(translate_string("Cancel", 0, "button"), "Abbrechen");
    // The right side repeats the English text, even for Cancel, where the German word was shown.
    // Line breaks are written as escapes and the context markers appear even when the context is
    // empty.
    const std::string german = "STRING Not yet translated%%for_context::%%====Not yet translated\n"
                               "STRING Two\\nlines%%for_context::%%====Two\\nlines\n"
                               "STRING Cancel%%for_context::button%%====Cancel\n";
    // The file is still open for writing here; this works because each line is flushed.
    EXPECT_EQ(work.read("Untranslated Strings.txt"), german);

    // A new language records its own gaps into the same file.
    load_translation_file(1);
    // This text was already recorded under German and is written again, because a language switch
    // empties the set of recorded keys.
    EXPECT_EQ(translate_string("Not yet translated"), "Not yet translated");
    const std::string recorded = work.read("Untranslated Strings.txt");
    EXPECT_EQ(recorded, german + "STRING Not yet translated%%for_context::%%====Not yet translated\n");

    // The recorded lines are translation file lines.
    std::string report;
    auto tables = read_translation_file(work.write("back.txt", header + recorded), 1, 0, report);
    ASSERT_NE(tables, nullptr);
    // 'Not yet translated' now stands in the file twice, so the report does contain a 'second
    // translation' error. Only the messages about a missing splitter or right side must be absent.
    EXPECT_EQ(report.find("missing"), std::string::npos);
    EXPECT_EQ(*tables->find(0, "Two\nlines", ""), "Two\nlines");
    EXPECT_EQ(*tables->find(0, "Cancel", "button"), "Cancel");

    set_dump_untranslated(false);
    EXPECT_EQ(translate_string("Off again"), "Off again");
    // The untranslated text just requested must not have reached the file.
    EXPECT_EQ(work.read("Untranslated Strings.txt"), recorded);
}

TEST_F(translation_files, options_switch_on_test_mode_and_recording)
{
    // Neither option acts until the next load or clear, which is when they are looked up.
    get_command_line_options().parse_only("--missing_strings --translate_test");
    load_translation_file(2);
    EXPECT_TRUE(get_dump_untranslated());
    EXPECT_TRUE(translate_test_mode());
    // Letters become X one for one, eight for 'progress' and four for 'done', while the number,
    // colon and percent signs of the placeholder survive.
    EXPECT_EQ(translate_string("%1:progress% done"), "%1:XXXXXXXX% XXXX");

    // The switch is the registered tunable, so inspection tools see and change it.
    tunable_var* found = nullptr;
    for (tunable_var* v = tunable_list_head(tunable_setting); v; v = v->next) {
        if (std::strcmp(v->name, "translate/debug_hard_coded_strings") == 0)
            found = v;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->get_float(), 1.0f);
    tunable_set_float(*found, 0.0f);
    // Reads the changed value at once, because the tunable is bound to the very variable that
    // translate_test_mode reads.
    EXPECT_FALSE(translate_test_mode());

    // Clearing honours the option too.
    clear_translations();
    // The tunable was just set to 0; clearing applies the option again and puts it back to 1.
    EXPECT_TRUE(translate_test_mode());
}
