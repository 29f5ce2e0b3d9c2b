#pragma once
// Translated texts. Every user-visible text is written in English in the code and passes through
// translate_string() on its way out; texts carry named placeholders such as "%1:progress%" that
// fill_placeholders() replaces after translation. Callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

// table 0: ordinary texts; 1: genitive forms. Returns the translation, or the text itself.
std::string translate_string(std::string_view text, int table = 0, std::string_view context = {});

// Replaces placeholders 1 to count ("%1:name%", ...) by the arguments.
std::string fill_placeholders(std::string_view templ, int count, const std::string_view* arguments);
std::string fill_placeholders_1(std::string_view templ, std::string_view a1);
std::string fill_placeholders_2(std::string_view templ, std::string_view a1, std::string_view a2);
std::string fill_placeholders_3(std::string_view templ, std::string_view a1, std::string_view a2,
    std::string_view a3);
std::string fill_placeholders_4(std::string_view templ, std::string_view a1, std::string_view a2,
    std::string_view a3, std::string_view a4);
std::string fill_placeholders_6(std::string_view templ, std::string_view a1, std::string_view a2,
    std::string_view a3, std::string_view a4, std::string_view a5, std::string_view a6);
