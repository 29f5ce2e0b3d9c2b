#pragma once
// The user's interface language (stand-in for GetUserDefaultUILanguage).
//
// Linux names it in the locale variables: LC_ALL, then LC_MESSAGES, then LANG, the first one set to a non-empty
// value. "C", "POSIX" or none at all mean English, so an automated run in a bare environment never waits for a
// language choice. Read from the environment at every call, so tests can set it; any thread, as long as nobody
// changes the environment meanwhile.

#include <cstdint>
#include <string>
#include <string_view>

// The language part of the locale value: "fr" of "fr_FR.UTF-8@euro", "en" for "C" and "POSIX".
std::string platform_ui_language_code();

// A Windows language identifier: the primary language in the low 10 bits and the default sub-language above
// them; 0 (neutral) for a language the table does not know.
uint16_t platform_user_default_ui_language();

// The Windows primary language number of an ISO 639-1 code ("fr" gives 0x0C), or 0 when unknown.
uint16_t platform_windows_primary_language(std::string_view iso_code);
