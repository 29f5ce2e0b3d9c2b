/*
 * Keeps the list of languages on offer and settles which one the program speaks. The list is
 * filled from the language table on first use and can be replaced by a list file, which may also
 * move the current choice to the user's interface language. Start-up selection starts from the
 * system's language, lets a saved value replace it, then a command line code, and checks the
 * result against the list. Selection only returns an index; texts change when that index is
 * applied, either from the stored preference or right after a list file moved the choice.
 */
#include "core/lang/language.h"
#include "core/lang/text_lines.h"

#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/files/kmap.h"
#include "core/files/prefs_file.h"
#include "core/lang/translation_files.h"
#include "core/types/command_line_options.h"
#include "core/types/encoding.h"
#include "core/types/str_utils.h"
#include "core/types/translate.h"
#include "platform/system_language.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

namespace {

std::vector<int32_t> s_offered; // main thread; empty until first use

const std::vector<int32_t>& offered()
{
    // Empty means "not built yet", so a reset only has to clear the vector and the next caller
    // fills it again.
    if (s_offered.empty()) {
        // Index 0 goes in without a look at its translation file, because its texts are built in;
        // the list is therefore never empty on return.
        s_offered.push_back(0);
        for (int32_t i = 1; i < language_count; ++i) {
            if (get_language_entry(i)->translation_file[0] != '\0')
                s_offered.push_back(i);
        }
    }
    return s_offered;
}

bool is_offered(int32_t index)
{
    const std::vector<int32_t>& list = offered();
    return std::find(list.begin(), list.end(), index) != list.end();
}

void apply_language(int32_t index)
{
    // Index 0 has no tables to load, so dropping the loaded ones is the whole switch.
    if (index == 0)
        clear_translations();
    else
        load_translation_file(index);
}


} // namespace

std::string get_language_code(int32_t index)
{
    const language_entry* row = get_language_entry(index);
    return row ? row->code : "";
}

std::string get_language_menu_name(int32_t index)
{
    const language_entry* row = get_language_entry(index);
    return row ? str_replace_all_copy(row->menu_name, "|", "") : "";
}

std::vector<int32_t> get_available_languages() { return offered(); }

void reset_available_languages() { s_offered.clear(); }

int32_t get_current_language() { return translate_current_language(); }

const std::locale& get_language_locale()
{
    static std::once_flag built;
    static std::array<std::locale, language_count> locales;
    std::call_once(built, [] {
        for (int i = 0; i < language_count; ++i)
            locales[static_cast<size_t>(i)] = make_language_locale(i);
    });
    const int32_t current = get_current_language();
    // An index outside the table gets the locale of index 0 instead of reading past the array.
    return locales[static_cast<size_t>(current >= 0 && current < language_count ? current : 0)];
}

int32_t default_ui_language(int32_t fallback)
{
    const std::vector<int32_t>& list = offered();
    if (list.empty()) {
        debug_log_printf(3, "TRN", "No translatable languages found.");
        return fallback;
    }
    if (list.size() == 1)
        return list.front();
    // The low ten bits of a Windows language identifier hold the primary language, the rest the
    // regional variant: 0x0407 and 0x0C07 both give 7, so German matches whatever the country.
    const int primary = platform_user_default_ui_language() & 0x3FF;
    for (int32_t index : list) {
        if (get_language_entry(index)->windows_primary_language == primary)
            return index;
    }
    debug_log_printf(0, "TRN", "Unable to determine default language. May need to prompt the user to select.");
    return fallback;
}

int32_t choose_language_at_startup()
{
    prefs_file prefs(get_installer_prefs_path(), prefs_file::mode_read);
    const int32_t fallback = default_ui_language(-1);
    int32_t candidate = fallback;
    int32_t saved = 0;
    // The saved value is taken unchecked here; an index such as 42 is caught by the test against
    // the offered list below.
    if (prefs.io_int(saved, "_lang"))
        candidate = saved;
    const command_line_options& options = get_command_line_options();
    if (options.has_option("--lang")) {
        const std::string wanted = options.get_value("--lang");
        // A code that matches no entry leaves the candidate as it was, so a mistyped option does
        // not cancel the saved preference.
        for (int32_t i = 0; i < language_count; ++i) {
            if (wanted == get_language_entry(i)->code)
                candidate = i;
        }
    }
    // A candidate of -1 is in no list either, so the warning below also appears when nothing was
    // saved and the system's language has no match.
    if (is_offered(candidate))
        return candidate;
    debug_log_printf(2, "TRN", "Resetting language selection to %s",
        fallback < 0 ? "force user selection" : get_language_code(fallback).c_str());
    return fallback;
}

void read_language_list_file(const std::string& path)
{
    kmap_class file;
    if (!file.open(path))
        return;
    std::vector<int32_t> named;
    const char* p = file.begin();
    const char* const end = file.end();
    while (p < end) {
        std::string_view line = lang_take_line(p, end);

        while (!line.empty() && lang_is_blank(line.front()))
            line.remove_prefix(1);
        // The length test comes first so that line[4] exists. "LANGUAGE fr" is dropped because its
        // fifth character is not a blank.
        if (line.size() < 5 || line.substr(0, 4) != "LANG" || !lang_is_blank(line[4]))
            continue;
        line.remove_prefix(5);
        while (!line.empty() && lang_is_blank(line.front()))
            line.remove_prefix(1);
        // Byte for byte: a trailing blank makes the code match nothing.
        for (int32_t i = 0; i < language_count; ++i) {
            if (line == get_language_entry(i)->code)
                named.push_back(i);
        }
    }
    // A file without a single known code keeps the present offer, which is how the list stays
    // non-empty.
    if (named.empty())
        return;
    // The new list must be in place before the checks below, since both of them read it through
    // offered().
    s_offered = std::move(named);

    app_settings& settings = get_app_settings();
    const int32_t chosen = settings.language.load();
    // A negative choice is not in the list either, so a list file can also make the first choice.
    if (is_offered(chosen))
        return;
    const int32_t d = default_ui_language(-1);
    // Without a match for the system's language the old choice stays stored and loaded, although
    // it is no longer offered.
    if (d >= 0 && d != chosen) {
        settings.language.store(d);
        apply_language(d);
    }
}

void apply_language_preference()
{
    const int32_t chosen = get_app_settings().language.load();
    // Out-of-range values stop here and leave the loaded texts as they are.
    if (chosen < 0 || chosen >= language_count)
        return;
    apply_language(chosen);
}
