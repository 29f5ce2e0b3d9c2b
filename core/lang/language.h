#pragma once
// The language choice: which of the eleven languages (core/types/translate.h) the program speaks.
//
// The offered languages are every language of the table until an installation DVD narrows them with its
// language list. The chosen language is app_settings' language (negative while none is chosen), which the
// shell saves as the preference "_lang"; the current language is the one whose translation is loaded. At
// start-up the saved preference, overridden by "--lang", is checked against the offered languages, with the
// user's interface language as fallback; a negative result makes the shell ask the user.
//
// Main thread only, except the plain table look-ups (codes, menu names) and get_current_language().

#include <cstdint>
#include <locale>
#include <string>
#include <vector>

// The code of a language ("fr"), empty for an index outside the table.
std::string get_language_code(int32_t index);

// The name for the language menus, in the language's own script ("Français").
std::string get_language_menu_name(int32_t index);

// The offered languages: ascending table order, or the order of the DVD's list after one replaced them.
std::vector<int32_t> get_available_languages();

// Back to every language of the table (the state at start).
void reset_available_languages();

// The index of the loaded language.
int32_t get_current_language();

// The locale of the current language; the eleven are built together on first use and kept for the run.
const std::locale& get_language_locale();

// The offered language that matches the user's interface language, or fallback.
int32_t default_ui_language(int32_t fallback);

// The language to start with, or -1 when the user must choose. Reads "_lang" from the installer preferences.
int32_t choose_language_at_startup();

// Reads a language list file ("LANG <code>" lines). When it names at least one language, those become the
// offered languages; a chosen language that is no longer offered gives way to the user's interface language
// when that is offered, and the new choice is loaded at once. An unreadable file changes nothing.
void read_language_list_file(const std::string& path);

// Loads the chosen language (English: back to the built-in texts). Does nothing while none is chosen.
void apply_language_preference();
