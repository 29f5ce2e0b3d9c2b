/*
 * Exercises translation lookup, plural choice, placeholder filling and the language table. The
 * fixture tests fill a translation_tables through insert() and hand it to
 * translate_install_tables(); translate_string() and translate_plural() then read that snapshot.
 * The snapshot, the recorder of misses and the test-mode value belong to the whole process, so the
 * fixture resets them after each test. The plain tests call functions that use none of the three.
 */
#include "core/types/encoding.h"
#include "core/types/translate.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Installs a snapshot for one test and puts English back afterwards.
class translate_fixture : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT has left the test early, so no state leaks into the next one.
    void TearDown() override
    {
        translate_install_tables(nullptr);
        translate_set_untranslated_recorder(nullptr);
        // translate_test_mode() reads this plain float through an atomic_ref, so writes go through
        // one as well.
        std::atomic_ref<float>(*translate_test_mode_variable()).store(0.0f);
    }

    static std::shared_ptr<translation_tables> french()
    {
        // Language 1 with plural rule 0. The last argument marks the tables as loaded; with false,
        // translate_string() would return its input without a lookup.
        auto t = std::make_shared<translation_tables>(1, 0, true);
        // insert() returns null for a new key and the existing entry for a taken one, so each null
        // shows that the row went in.
        EXPECT_EQ(t->insert(0, "Open", "", "Ouvrir"), nullptr);
        EXPECT_EQ(t->insert(0, "Open", "menu", "Ouvrir le menu"), nullptr);
        EXPECT_EQ(t->insert(0, "Save", "dialog", "Enregistrer"), nullptr);
        EXPECT_EQ(t->insert(1, "Open", "", "Ouvert (genitive)"), nullptr);
        return t;
    }
};

struct recorded_miss {
    std::string text;
    std::string context;
};
// The recorder is a bare function with nowhere to keep results, so they gather here, and a test
// must clear the list before it counts.
std::vector<recorded_miss> s_misses;
void remember_miss(std::string_view text, std::string_view context)
{
    // Copied, because the views may point at text that is gone once the call is over.
    s_misses.push_back({ std::string(text), std::string(context) });
}

} // namespace

TEST_F(translate_fixture, nothing_loaded_gives_the_text_back)
{
    EXPECT_EQ(translate_string("Cancel"), "Cancel");
    EXPECT_EQ(translate_string("Cancel", 1, "menu"), "Cancel");
    // With no snapshot the language falls back to 0 and the plural rule to 1, the values of the
    // English row.
    EXPECT_EQ(translate_current_language(), 0);
    EXPECT_EQ(translate_current_plural_rule(), 1);
    // A snapshot of a language whose file could not be read translates nothing either.
    translate_install_tables(std::make_shared<translation_tables>(0, 2, false));
    EXPECT_EQ(translate_string("Cancel"), "Cancel");
    // The plural rule is taken from the snapshot even when it is not loaded; only the lookups are
    // skipped.
    EXPECT_EQ(translate_current_plural_rule(), 2);
}

TEST_F(translate_fixture, context_lookup_order_and_recording_of_misses)
{
    translate_install_tables(french());
    s_misses.clear();
    translate_set_untranslated_recorder(remember_miss);

    EXPECT_EQ(translate_string("Open"), "Ouvrir");
    EXPECT_EQ(translate_string("Open", 0, "menu"), "Ouvrir le menu"); // the context's own translation wins
    EXPECT_EQ(translate_string("Open", 0, "toolbar"), "Ouvrir"); // a context-free one serves every context
    EXPECT_EQ(translate_string("Save"), "Save"); // a context-bound one serves only its context
    EXPECT_EQ(translate_string("Save", 0, "dialog"), "Enregistrer");
    EXPECT_EQ(translate_string("Open", 1), "Ouvert (genitive)");
    // This misses twice, under the asked context and then without one, but is recorded once: the
    // recorder runs between the two lookups.
    EXPECT_EQ(translate_string("Close", 1), "Close");

    // Recorded: every miss under the asked context, even when the context-free translation then serves.
    ASSERT_EQ(s_misses.size(), 3u);
    EXPECT_EQ(s_misses[0].text, "Open");
    EXPECT_EQ(s_misses[0].context, "toolbar");
    EXPECT_EQ(s_misses[1].text, "Save");
    EXPECT_EQ(s_misses[1].context, "");
    EXPECT_EQ(s_misses[2].text, "Close");
}

TEST_F(translate_fixture, a_second_translation_keeps_the_first)
{
    auto t = std::make_shared<translation_tables>(2, 1, true);
    EXPECT_EQ(t->insert(0, "Next", "", "Weiter"), nullptr);
    // A duplicate key is refused: the new text is dropped and the entry already there comes back,
    // so a caller can report the clash.
    const translation_tables::entry* first = t->insert(0, "Next", "", "Nächste");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->translation, "Weiter");
    EXPECT_EQ(t->insert(0, "Next", "wizard", "Weiter so"), nullptr); // another context is another key
    EXPECT_EQ(t->entries(0).size(), 2u);
    EXPECT_EQ(*t->find(0, "Next", ""), "Weiter");
}

TEST_F(translate_fixture, test_mode_x_es_out_everything_but_the_structure)
{
    translate_install_tables(french());
    std::atomic_ref<float>(*translate_test_mode_variable()).store(1.0f);
    // The '%' and ':' are kept, and so is the character right after each '%': the 1, and the blank
    // after the closing one. "progress" turns into eight X.
    EXPECT_EQ(translate_string("%1:progress% done"), "%1:XXXXXXXX% XXXX");
    EXPECT_EQ(translate_string("Open"), "XXXX"); // no lookup in test mode
    EXPECT_EQ(translate_string("a-b|{c}"), "X-X|{X}");
    // One X per character, and a character behind '%' survives whole.
    EXPECT_EQ(translate_string("Zurück %é"), "XXXXXX %é");
}

TEST(translate, fill_placeholders_cases)
{
    // Only the number picks the argument; the label up to the closing '%' is for human readers and
    // vanishes with it.
    EXPECT_EQ(fill_placeholders_2("HTTP Error %1:cryptic error number% (%2:explanation%)", "404", "File Not Found"),
        "HTTP Error 404 (File Not Found)");

    struct fill_case {
        const char* name;
        const char* templ;
        const char* want;
    };
    // In "50% of %1:file%" the first '%' also finds a colon and a '%' behind it, but no digits
    // follow it, so its number is 0. The scan then moves on by a single character and still meets
    // the real placeholder. In "100% sure" no colon follows, which ends the scan at once.
    const fill_case one_argument[] = {
        { "number beyond the count stays", "left %2:size% here", "left %2:size% here" },
        { "percent without a colon", "100% sure", "100% sure" },
        { "argument with a placeholder is not expanded", "<%1:x%>", "<%1:y%>" },
        { "same number, different labels", "%1:a% and %1:b%", "%1:y% and %1:y%" },
        { "zero is no placeholder", "%0:x% %1:x%", "%0:x% %1:y%" },
        { "a plain percent before a placeholder", "50% of %1:file%", "50% of %1:y%" },
        { "leading blanks and sign like atoi", "% +1:x%", "%1:y%" },
        { "unterminated", "%1:open", "%1:open" },
    };
    for (const fill_case& c : one_argument) {
        SCOPED_TRACE(c.name);
        // The argument itself looks like a placeholder. Filling resumes behind the inserted text;
        // if it resumed at its start, it would replace the same text for ever.
        EXPECT_EQ(fill_placeholders_1(c.templ, "%1:y%"), c.want);
    }
    EXPECT_EQ(fill_placeholders_6("%6:f%%5:e%%4:d%%3:c%%2:b%%1:a%", "1", "2", "3", "4", "5", "6"), "654321");
    EXPECT_EQ(fill_placeholders_3("%3:c% %1:a%", "a", "b", "c"), "c a");
    EXPECT_EQ(fill_placeholders_4("%4:d%", "", "", "", "d"), "d");
    // A huge number must neither overflow nor match.
    EXPECT_EQ(fill_placeholders_1("%99999999999999999999:x%", "y"), "%99999999999999999999:x%");

    // Numbers come in text order with repeats kept, so two texts can be compared by them. The last
    // '%' has no colon behind it and adds nothing.
    EXPECT_EQ(placeholder_numbers("%2:b% then %1:a% and %2:b% at 100%"), (std::vector<int32_t> { 2, 1, 2 }));
    EXPECT_TRUE(placeholder_numbers("no placeholders: 5% off").empty());
}

TEST(translate, plural_forms_by_rule)
{
    using pf = plural_form;
    struct plural_case {
        int32_t rule;
        int32_t count;
        pf want;
    };
    // Rule 2 looks at the last digit and the last two: 111 ends in 1 but also in 11, so it is
    // plural, while 122 ends in 22 and is genitive. In C++ the remainder keeps the sign, so -1 %
    // 10 is -1 and matches neither form. Rule 0 tests only for less than 2, which makes -3
    // singular.
    const plural_case cases[] = {
        // Russian and Ukrainian.
        { 2, 1, pf::singular },
        { 2, 2, pf::genitive },
        { 2, 5, pf::plural },
        { 2, 11, pf::plural },
        { 2, 12, pf::plural },
        { 2, 14, pf::plural },
        { 2, 21, pf::singular },
        { 2, 22, pf::genitive },
        { 2, 31, pf::singular },
        { 2, 101, pf::singular },
        { 2, 111, pf::plural },
        { 2, 112, pf::plural },
        { 2, 122, pf::genitive },
        { 2, 0, pf::plural },
        { 2, -1, pf::plural },
        { 2, -2, pf::plural },
        // French.
        { 0, 0, pf::singular },
        { 0, 1, pf::singular },
        { 0, -3, pf::singular },
        { 0, 2, pf::plural },
        // English and the others.
        { 1, 1, pf::singular },
        { 1, 0, pf::plural },
        { 1, 21, pf::plural },
        { 1, -1, pf::plural },
    };
    for (const plural_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << " count " << c.count);
        EXPECT_EQ(plural_form_for(c.rule, c.count), c.want);
    }
}

TEST_F(translate_fixture, translate_plural_falls_back_from_genitive_to_plural)
{
    // Genitive texts are stored in table 1 under the English plural, so "%1:n% files" is a key in
    // both tables.
    auto t = std::make_shared<translation_tables>(3, 2, true);
    (void)t->insert(0, "%1:n% file", "", "%1:n% файл");
    (void)t->insert(0, "%1:n% files", "", "%1:n% файлов");
    (void)t->insert(1, "%1:n% files", "", "%1:n% файла");
    (void)t->insert(0, "%1:n% disks", "", "%1:n% дисков");
    (void)t->insert(1, "%1:n% disks", "free", "%1:n% диска");
    // Install only after the last insert(): readers use a snapshot without a lock, so it must not
    // change any more.
    translate_install_tables(t);

    EXPECT_EQ(translate_plural(21, "%1:n% file", "%1:n% files"), "%1:n% файл");
    EXPECT_EQ(translate_plural(3, "%1:n% file", "%1:n% files"), "%1:n% файла");
    EXPECT_EQ(translate_plural(7, "%1:n% file", "%1:n% files"), "%1:n% файлов");
    // No genitive entry: the ordinary plural.
    EXPECT_EQ(translate_plural(3, "%1:n% disk", "%1:n% disks"), "%1:n% дисков");
    // The context decides whether a genitive exists; none does under "size".
    EXPECT_EQ(translate_plural(3, "%1:n% file", "%1:n% files", "size"), "%1:n% файлов");
    // A genitive that exists only under a context is the one given for that context.
    EXPECT_EQ(translate_plural(4, "%1:n% disk", "%1:n% disks", "free"), "%1:n% диска");
    // Without a context the genitive stored under "free" is not found, so the ordinary plural is
    // used.
    EXPECT_EQ(translate_plural(4, "%1:n% disk", "%1:n% disks"), "%1:n% дисков");

    translate_install_tables(nullptr);
    // With no snapshot rule 1 applies, and the English texts come back as given.
    EXPECT_EQ(translate_plural(1, "%1:n% file", "%1:n% files"), "%1:n% file");
    EXPECT_EQ(translate_plural(0, "%1:n% file", "%1:n% files"), "%1:n% files");
}

TEST(translate, language_table)
{
    // The order matters: a language's number is its index in the table, so a row moved or put in
    // between would change what the numbers mean.
    const char* codes[] = { "en", "fr", "de", "ru", "it", "es", "pt", "ja", "zh", "uk", "ko" };
    for (int i = 0; i < language_count; ++i) {
        const language_entry* row = get_language_entry(i);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->code, codes[i]);
        EXPECT_EQ(row->menu_name[0], '|');
        // Only row 0, English, has no translation file, since the texts in the code are already
        // English.
        EXPECT_EQ(row->translation_file[0] == '\0', i == 0);
        EXPECT_EQ(language_locale_name(i), std::string(row->locale) + ".UTF-8");
    }
    EXPECT_EQ(get_language_entry(-1), nullptr);
    EXPECT_EQ(get_language_entry(language_count), nullptr);
    EXPECT_STREQ(get_language_entry(8)->menu_name, "|中文");
    EXPECT_EQ(get_language_entry(3)->plural_rule, 2);
    EXPECT_EQ(get_language_entry(9)->windows_primary_language, 0x22);

    // An empty input returns the FNV-1a starting value untouched. One byte shows the order of the
    // steps: xor first, then multiply.
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
}
