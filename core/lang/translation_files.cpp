/*
 * Turns translation files into lookup tables, makes them the current language and records texts
 * that have no translation. For reading, entry_table picks the table for each line, read_entry
 * parses it, and problems collect in a report string that load_translation_file logs. The finished
 * tables are handed to core/types, where translate_string uses them. Recording runs the other way:
 * set_dump_untranslated registers record_untranslated there as a callback, which may arrive from
 * several threads, so its set and file are shared under one lock.
 */
#include "core/lang/translation_files.h"
#include "core/lang/text_lines.h"

#include "core/debug/debug_log.h"
#include "core/debug/tunables.h"
#include "core/files/file_header.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/types/command_line_options.h"
#include "core/types/encoding.h"
#include "core/types/product_info.h"
#include "core/types/str_utils.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace {

// The tunable lives over core/types' variable, so translate_string reads it without reaching up here.
struct test_mode_tunable {
    test_mode_tunable()
    {
        tunable_bind_float(var, translate_test_mode_variable(), "translate/debug_hard_coded_strings", tunable_setting);
    }
    tunable_var var;
};
// Constructed during static initialisation, so the tunable is registered before main runs and its
// variable stays alive for the whole run.
test_mode_tunable s_test_mode;

// An entry with a context reads 'STRING Open%%for_context::menu%%====Ouvrir le menu'; reader and
// recorder share these markers, which is what lets recorded lines be read back.
constexpr std::string_view context_marker = "%%for_context::";
constexpr std::string_view context_end = "%%";
constexpr std::string_view splitter = "====";
constexpr int32_t translation_file_version = 900;

// ---- Recording untranslated texts ----

std::atomic<bool> s_dump_untranslated { false };

// One lock serialises the recorded set and the file, so no key is written twice and lines never interleave.
std::mutex s_record_lock;
std::unordered_set<std::string> s_recorded; // guarded by s_record_lock
FILE* s_untranslated_file = nullptr; // guarded by s_record_lock; open from the first record to the end of the run
// Limits a failing open to one log message, since the open is tried again at each new miss.
bool s_open_failed_logged = false; // guarded by s_record_lock

// Writes one line per text and context until the record is next emptied. The key for Cancel with
// the context button is 'Cancel%%for_context::button%%'.
void record_untranslated(std::string_view text, std::string_view context)
{
    if (!s_dump_untranslated.load(std::memory_order_relaxed))
        return;
    // The markers are written even for the empty context, so every recorded line reads the same way.
    std::string key(text);
    key += context_marker;
    key += context;
    key += context_end;

    // Held from the lookup to the insert; otherwise two threads missing the same text could both
    // find it absent and write it twice.
    std::lock_guard guard(s_record_lock);
    if (s_recorded.count(key))
        return;
    // Opened at the first miss, so a run without gaps creates no file. 'wb' empties an old file
    // once; the handle then stays open and later languages add to the end.
    if (!s_untranslated_file) {
        const std::string path = untranslated_strings_path();
        s_untranslated_file = FILE_fopen(path.c_str(), "wb");
        if (!s_untranslated_file) {
            if (!s_open_failed_logged)
                debug_log_printf(2, "TRN", "Could not create %s; untranslated texts are not recorded.", path.c_str());
            s_open_failed_logged = true;
            // The key is not inserted, so the text can still be recorded if a later open succeeds.
            return;
        }
    }
    // A real line break would end the entry in the middle when the file is read back. The set
    // keeps the unescaped key.
    std::string escaped_key = key;
    str_escape_line_breaks(escaped_key);
    std::string escaped_text(text);
    str_escape_line_breaks(escaped_text);
    std::string line = "STRING ";
    line += escaped_key;
    line += splitter;
    line += escaped_text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), s_untranslated_file);
    // Puts the line where others can read it while the file stays open, and keeps it if the run
    // ends abruptly.
    std::fflush(s_untranslated_file);
    s_recorded.insert(std::move(key));
}

// Each language starts with an empty record, so its own gaps are all written, into the same file.
void forget_recorded()
{
    std::lock_guard guard(s_record_lock);
    // The file stays open, so the next language's lines follow the earlier ones.
    s_recorded.clear();
}

// ---- Reading a translation file ----


// The first invalid position of a UTF-8 text, or npos.
size_t first_invalid_utf8(std::string_view text)
{
    // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        // The lead byte tells how many continuation bytes follow: 0xD0 needs one, while 0xFF or a
        // stray 0x80 to 0xBF cannot start a character.
        size_t follow;
        if (b < 0x80)
            follow = 0;
        else if (b >= 0xC0 && b <= 0xDF)
            follow = 1;
        else if (b >= 0xE0 && b <= 0xEF)
            follow = 2;
        else if (b >= 0xF0 && b <= 0xF7)
            follow = 3;
        else
            return i;
        for (size_t k = 1; k <= follow; ++k) {
            // The length test comes first, so a character cut off by the end of the text is
            // invalid and nothing past the end is read. The position returned is that of the lead
            // byte.
            if (i + k >= n || s[i + k] < 0x80 || s[i + k] > 0xBF)
                return i;
        }
        i += follow + 1;
    }
    return std::string_view::npos;
}

size_t leading_spaces(std::string_view text)
{
    const size_t first = text.find_first_not_of(' ');
    // A text of nothing but spaces counts with its full length, here and in trailing_spaces.
    return first == std::string_view::npos ? text.size() : first;
}

size_t trailing_spaces(std::string_view text)
{
    // For 'Trail ' the last other character is at 4, giving 6 - 1 - 4 = 1.
    const size_t last = text.find_last_not_of(' ');
    return last == std::string_view::npos ? text.size() : text.size() - 1 - last;
}

// One STRING or GENITIVE entry: line is the entry text exactly as it stands in the file.
void read_entry(translation_tables& tables, int table, std::string_view line, std::string& report)
{
    // Leaves the quote open; each message closes it.
    const std::string prefix = "ERROR: language file line '" + std::string(line);
    const size_t split = line.find(splitter);
    if (split == std::string_view::npos) {
        report += prefix + "' missing ==== splitter.\n";
        return;
    }
    // 'Empty right====' has 15 characters and its splitter at 11, so 15 - 11 - 4 = 0 is left. This
    // is the last check that drops a line; the later ones report and carry on.
    if (line.size() - split - splitter.size() < 1) {
        report += prefix + "' missing right side translation.\n";
        return;
    }
    std::string_view english_side = line.substr(0, split);
    std::string translation(line.substr(split + splitter.size()));
    std::string context;
    if (const size_t marker = english_side.find(context_marker); marker != std::string_view::npos) {
        std::string_view rest = english_side.substr(marker + context_marker.size());
        // If the end marker is absent, find gives npos and substr takes the whole rest as the
        // context.
        context = std::string(rest.substr(0, rest.find(context_end)));
        english_side = english_side.substr(0, marker);
    }
    std::string english(english_side);
    // Comes after the splitting, so the stored key has the real line breaks that callers pass to
    // translate_string.
    str_unescape_line_breaks(english);
    str_unescape_line_breaks(translation);

    std::vector<int32_t> english_numbers = placeholder_numbers(english);
    std::vector<int32_t> translated_numbers = placeholder_numbers(translation);
    // Sorted because a translation may put placeholders in another order, but must use each number
    // equally often: {1, 2} against {1} is an error, {1, 2} against {2, 1} is not.
    std::sort(english_numbers.begin(), english_numbers.end());
    std::sort(translated_numbers.begin(), translated_numbers.end());
    if (english_numbers != translated_numbers)
        report += prefix + "' has incorrect translated parameters.\n";
    // Tests the raw line, so bad bytes in the English side or the context are found too.
    if (first_invalid_utf8(line) != std::string_view::npos)
        report += prefix + "' contains invalid UTF8 characters.\n";
    if (leading_spaces(english) != leading_spaces(translation))
        report += prefix + "' does not have the same leading spaces.\n";
    if (trailing_spaces(english) != trailing_spaces(translation))
        report += prefix + "' does not have the same trailing spaces.\n";

    // insert returns the entry already stored under this key, or null if there was none. The
    // strings have been moved from by then, so the message uses only the prefix and that entry.
    if (const translation_tables::entry* first
        = tables.insert(table, std::move(english), std::move(context), std::move(translation))) {
        report += prefix + "' is a second translation of " + first->english.text + std::string(splitter)
            + first->translation + "\n";
    }
}

// The line's keyword and the one blank or tab after it; the rest is the entry. -1 for lines to ignore.
int entry_table(std::string_view& line)
{
    size_t i = 0;
    while (i < line.size() && lang_is_blank(line[i]))
        ++i;
    line.remove_prefix(i);
    for (auto [keyword, table] : { std::pair<std::string_view, int> { "STRING", translation_table_ordinary },
             std::pair<std::string_view, int> { "GENITIVE", translation_table_genitive } }) {
        // The length test guards the index in the next condition. 'STRINGS' fails there, because
        // an S and not a blank follows the keyword.
        if (line.size() > keyword.size() && line.substr(0, keyword.size()) == keyword
            && lang_is_blank(line[keyword.size()])) {
            // Removes exactly one blank; further ones belong to the text, so 'STRING   Padded'
            // leaves two spaces in front.
            line.remove_prefix(keyword.size() + 1);
            return table;
        }
    }
    return -1;
}

void install(std::shared_ptr<const translation_tables> tables)
{
    // Must come first, as the next call asks for the language that these tables bring with them.
    // Null stands for English.
    translate_install_tables(std::move(tables));
    // Case conversion follows the language whose texts are shown.
    set_case_language(translate_current_language());
}

void apply_translate_test_option()
{
    // Only ever switches test mode on; without the option, a value set through the tunable is left
    // alone.
    if (get_command_line_options().has_option("--translate_test"))
        tunable_set_float(s_test_mode.var, 1.0f);
}

} // namespace

std::string untranslated_strings_path() { return get_product_info()->base_folder + "Untranslated Strings.txt"; }

// Installs nothing, so a file can be checked without touching the current language. Returns null
// if the file cannot be opened or its header is refused; line errors only add to the report.
std::shared_ptr<translation_tables> read_translation_file(
    const std::string& name, int32_t language, int32_t plural_rule, std::string& report)
{
    kmap_class file;
    if (name.empty() || !file.open(name)) {
        report += "Could not find translation file: " + name + "; using English.\n";
        return nullptr;
    }
    const int32_t versions[] = { translation_file_version, 0 };
    if (file.check_file(file_header_text, versions, "TRANSLATION", nullptr) == 0) {
        report += "Translation file " + name + " is not version 900 or has a bad header.\n";
        return nullptr;
    }

    auto tables = std::make_shared<translation_tables>(language, plural_rule, true);
    const char* p = file.cursor();
    const char* const end = file.end();
    while (p < end) {
        // The line is a view into the open file, and read_entry copies what it keeps, so the
        // tables outlive the file.
        std::string_view line = lang_take_line(p, end);
        const int table = entry_table(line);
        if (table >= 0)
            read_entry(*tables, table, line, report);
    }

    // Russian and Ukrainian take the genitive only for some counts; the plural must be there for the others.
    if (plural_rule == 2) {
        // Runs after the last line, so a plural may stand anywhere in the file.
        for (const translation_tables::entry* e : tables->entries(translation_table_genitive)) {
            if (!tables->find(translation_table_ordinary, e->english.text, e->english.context)) {
                report += "WARNING: language file line " + e->english.text + std::string(splitter) + e->translation
                    + " is provided in genitive but not plural case.\n";
            }
        }
    }
    return tables;
}

void load_translation_file(int32_t index)
{
    apply_translate_test_option();
    const language_entry* row = get_language_entry(index);
    // An unknown index gives an empty menu name here and an empty file name below, which ends in
    // the 'Could not find' report.
    std::string menu_name = row ? row->menu_name : "";
    if (!menu_name.empty() && menu_name.front() == '|')
        menu_name.erase(0, 1);
    debug_log_write_raw(" ==== CHANGING LANGUAGE TO: " + menu_name + ". ====\n");

    forget_recorded();
    const int32_t plural_rule = row ? row->plural_rule : 1;
    std::string report;
    std::shared_ptr<const translation_tables> tables
        = read_translation_file(row ? row->translation_file : "", index, plural_rule, report);
    if (!report.empty())
        debug_log_write_raw(report);
    if (!tables) {
        // English texts, but counted phrases already follow the new language's rule.
        install(std::make_shared<translation_tables>(translate_current_language(), plural_rule, false));
        return;
    }
    install(std::move(tables));
    // Looked up on each successful load, so the option switches recording back on even if it was
    // turned off in between.
    if (get_command_line_options().has_option("--missing_strings"))
        set_dump_untranslated(true);
}

void clear_translations()
{
    apply_translate_test_option();
    forget_recorded();
    // Leaves the recording switch as it is; only the set of recorded keys is emptied.
    install(nullptr);
}

bool get_dump_untranslated() { return s_dump_untranslated.load(std::memory_order_relaxed); }

void set_dump_untranslated(bool flag)
{
    // Stored before the callback is registered, so the first call already finds it set. When
    // switching off, a thread still inside the callback stops at this flag.
    s_dump_untranslated.store(flag, std::memory_order_relaxed);
    translate_set_untranslated_recorder(flag ? record_untranslated : nullptr);
}

void close_untranslated_strings()
{
    // Keeps a recording thread from writing to the file while it is being closed.
    std::lock_guard guard(s_record_lock);
    if (s_untranslated_file)
        std::fclose(s_untranslated_file);
    // The next miss opens the file anew, which empties it.
    s_untranslated_file = nullptr;
    s_open_failed_logged = false;
    s_recorded.clear(); // the new file must hold every key again
}
