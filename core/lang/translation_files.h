#pragma once
// Translation files: loading a language's embedded translation file into the translation tables of
// core/types/translate.h, returning to English, and recording the texts that lack a translation.
//
// A translation file is a text file with the program's header (version 900, keyword "TRANSLATION"), then
// lines "STRING <english>====<translation>" for ordinary texts and "GENITIVE <english>====<translation>" for
// genitive plural forms. The English side may end with "%%for_context::<context>%%" to translate a text only
// in that context; "\r" and "\n" stand for line breaks on both sides. Every other line is ignored. Problems
// with single lines are reported and most such lines are still loaded; a file that cannot be read leaves the
// texts in English. Everything reported goes to the log as plain lines, for translators.
//
// Loading and clearing run on the main thread (the language choice, core/lang/language.h). The recorder of
// untranslated texts runs on whichever thread translated and serialises itself; it writes each text at most
// once per language into "Untranslated Strings.txt" in the base folder, in the format of a translation file's
// lines, so a translator can fill in the right sides and paste them.

#include "core/types/translate.h"

#include <cstdint>
#include <memory>
#include <string>

// Loads the language at index (1 to 10 have files): its tables replace those in force. "--translate_test"
// switches test mode on first; "--missing_strings" switches recording on after a successful load. A file that
// is missing or has a bad header leaves the texts in English with the new language's plural rule.
void load_translation_file(int32_t index);

// Back to English: no tables, plural rule 1, current language 0. Recording and its file stay as they are.
void clear_translations();

// Reads a translation file (a path or "RESOURCE:" name) into new tables for the language without installing
// them. Every problem is appended to report as the line the log gets. Null, with the reason in report, when the
// file cannot be mapped or its header is wrong.
std::shared_ptr<translation_tables> read_translation_file(
    const std::string& name, int32_t language, int32_t plural_rule, std::string& report);

// Whether untranslated texts are recorded (the preference "_dump_untran_strings", "--missing_strings").
bool get_dump_untranslated();
void set_dump_untranslated(bool flag);

// Closes "Untranslated Strings.txt" if it is open; the next record creates it anew. For the end of a run and
// for tests.
void close_untranslated_strings();

// The file untranslated texts are recorded in: the base folder followed by "Untranslated Strings.txt".
std::string untranslated_strings_path();
