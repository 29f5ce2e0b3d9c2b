/*
 * Reads the user's language from the locale environment variables and turns it into a Windows
 * language identifier. The identifier function chains the other two: environment to lower-case
 * code, code to table row, row to number. Nothing is cached, and a code without a row ends as 0.
 */
#include "platform/system_language.h"

#include <cstdlib>

namespace {

// The code is the unique key; several codes may share a number, as hr, sr and bs do.
struct iso_to_windows {
    const char* iso;
    uint16_t primary;
};

// Windows numbers its primary languages in its own order (LANG_* of winnt.h).
constexpr iso_to_windows s_languages[] = {
    { "ar", 0x01 },
    { "bg", 0x02 },
    { "ca", 0x03 },
    { "zh", 0x04 },
    { "cs", 0x05 },
    { "da", 0x06 },
    { "de", 0x07 },
    { "el", 0x08 },
    { "en", 0x09 },
    { "es", 0x0A },
    { "fi", 0x0B },
    { "fr", 0x0C },
    { "he", 0x0D },
    { "hu", 0x0E },
    { "is", 0x0F },
    { "it", 0x10 },
    { "ja", 0x11 },
    { "ko", 0x12 },
    { "nl", 0x13 },
    { "nb", 0x14 },
    { "nn", 0x14 },
    { "no", 0x14 },
    { "pl", 0x15 },
    { "pt", 0x16 },
    { "rm", 0x17 },
    { "ro", 0x18 },
    { "ru", 0x19 },
    { "hr", 0x1A },
    { "sr", 0x1A },
    { "bs", 0x1A },
    { "sk", 0x1B },
    { "sq", 0x1C },
    { "sv", 0x1D },
    { "th", 0x1E },
    { "tr", 0x1F },
    { "ur", 0x20 },
    { "id", 0x21 },
    { "uk", 0x22 },
    { "be", 0x23 },
    { "sl", 0x24 },
    { "et", 0x25 },
    { "lv", 0x26 },
    { "lt", 0x27 },
    { "fa", 0x29 },
    { "vi", 0x2A },
};

constexpr uint16_t sublang_default = 0x01;

} // namespace

std::string platform_ui_language_code()
{
    const char* value = nullptr;
    // An empty variable counts as unset, so LC_ALL="" still lets LANG decide.
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        const char* v = std::getenv(name);
        if (v && *v) {
            value = v;
            break;
        }
    }
    if (!value)
        return "en";
    std::string_view locale(value);
    // The cut comes before the comparison so that "C.UTF-8" also counts as "C"; without a
    // separator the whole value stays.
    locale = locale.substr(0, locale.find_first_of("_.@"));
    if (locale == "C" || locale == "POSIX" || locale.empty())
        return "en";
    std::string code;
    for (char c : locale)
        code.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return code;
}

uint16_t platform_windows_primary_language(std::string_view iso_code)
{
    for (const iso_to_windows& row : s_languages) {
        // The match is exact, so "FR" finds nothing.
        if (iso_code == row.iso)
            return row.primary;
    }
    return 0;
}

uint16_t platform_user_default_ui_language()
{
    const uint16_t primary = platform_windows_primary_language(platform_ui_language_code());
    if (primary == 0)
        return 0;
    // For "fr": (1 << 10) | 0x0C = 0x040C.
    return static_cast<uint16_t>((sublang_default << 10) | primary);
}
