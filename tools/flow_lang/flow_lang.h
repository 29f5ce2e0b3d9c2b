#pragma once
// A UI script written against the English texts, turned into the same script for another language: every text
// the script looks for on screen ("wait text", "expect text", "click", "check", "uncheck") becomes the text
// that language shows, found through the language's translation file. Part of corvida-flow-lang, which
// scripts/ui_flow.sh runs before a flow in another language; nothing of the program links it.
//
// A script text is one of three things:
// - a whole English text of the file: its translation;
// - a template of the file with its placeholders filled ("Finished updating /x/." for "Finished updating
//   %1:path%."): the translation with the same values filled in (each value translated in turn when it is
//   itself a text of the file), in the genitive form where the language's plural rule asks for it for the count
//   the text shows;
// - a piece of one text or filled template (the screen matchers find a text inside a longer one): the piece of
//   the translation that is sure to stand on screen, that is the translation with the values the piece shows
//   filled in, cut at the placeholders whose values it does not show, its longest part.
// Texts typed by the user, paths, widget names and texts the file does not know (product names, untranslated
// texts) stay as they are; so does a piece that several different texts hold.

#include "core/types/translate.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A text split at its placeholders (as fill_placeholders finds them): each part is the literal text before a
// placeholder and that placeholder's number; the last part holds the tail and the number 0.
struct flow_template_part {
    std::string literal;
    int32_t number = 0;
};
std::vector<flow_template_part> flow_split_template(std::string_view text);

class flow_text_translator {
public:
    // The tables of one language as read_translation_file gives them (their plural rule included).
    explicit flow_text_translator(const translation_tables& tables);

    // What the language shows for a text the script looks for; found false (and the text returned as given)
    // when the file does not know it.
    std::string translate(std::string_view wanted, bool& found) const { return translate(wanted, found, 0); }

private:
    // depth: how deep inside the values of other texts the text stands (a value is itself a translated text when
    // it is a whole text or filled template of the file: "(The problem was: HTTP Error 503 (Not Found).)"; never a
    // piece).
    std::string translate(std::string_view wanted, bool& found, int depth) const;

    struct entry {
        std::vector<flow_template_part> parts; // the English text split at its placeholders
        std::string translation;
        std::string genitive; // the genitive translation, empty when the file has none
        bool in_context = false; // translates the text only under a context
    };

    std::vector<entry> m_entries;
    int32_t m_plural_rule = 1;
};

// The script with every text it looks for translated. Each text the translator does not know is added to
// unknown (once); every other line is copied unchanged.
std::string flow_translate_script(
    std::string_view script, const flow_text_translator& translator, std::vector<std::string>& unknown);

// A script word written back so that the script reader reads it as the given text: in quotes, with the
// characters quotes cannot hold (a quote, a line break) written as escapes between quoted runs.
std::string flow_quote_word(std::string_view text);
