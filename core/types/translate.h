#pragma once
// Translated texts and the languages they come in.
//
// Every user-visible text is written in English in the code and passes through translate_string() on its way
// out; texts carry named placeholders such as "%1:progress%" that fill_placeholders() replaces after
// translation, and counted phrases go through translate_plural(). The language table names the eleven
// languages the program speaks; English (index 0) is built in and has no translation file.
//
// The translations in force are one immutable translation_tables snapshot. The language module
// (core/lang) reads a translation file into a new snapshot and installs it with translate_install_tables();
// readers on any thread hold the snapshot they looked up for as long as they use it, so a language change never
// frees a table under a reader. Everything here is callable from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// ---- The language table ----

inline constexpr int language_count = 11;

struct language_entry {
    const char* menu_name; // UTF-8, behind a leading '|' ("|Français")
    const char* code; // "--lang", the analytics and the web pages: "fr"
    const char* translation_file; // embedded resource name, "" for English
    const char* locale; // "fr_FR"
    uint16_t windows_primary_language; // the low 10 bits of the system's language identifier
    int32_t plural_rule; // translate_plural's rule: 0, 1 or 2
};

// The row of a language index, or null outside 0..10.
const language_entry* get_language_entry(int index);

// ---- The translation tables ----

// Table 0 holds ordinary translations ("STRING" lines), table 1 genitive plural forms ("GENITIVE" lines).
inline constexpr int translation_table_ordinary = 0;
inline constexpr int translation_table_genitive = 1;

// One language's translations. Built by one thread, then installed and never changed again.
class translation_tables {
public:
    struct key {
        std::string text; // the English text
        std::string context; // empty for most entries
    };
    struct entry {
        key english;
        std::string translation;
    };

    // language: the index the snapshot stands for; plural_rule: the rule translate_plural uses; loaded: false
    // for the English snapshot and for a language whose file could not be read.
    translation_tables(int32_t language, int32_t plural_rule, bool loaded);
    translation_tables(const translation_tables&) = delete; // entries() points into the tables
    translation_tables& operator=(const translation_tables&) = delete;

    // Adds a translation unless the key is already there; then the stored entry stays and the result points at
    // it (for the loader's report). Null after a successful insert. table 0 or 1.
    const entry* insert(int table, std::string text, std::string context, std::string translation);

    // The translation of (text, context), or null.
    const std::string* find(int table, std::string_view text, std::string_view context) const;

    // The entries of a table in the order they were inserted.
    const std::vector<const entry*>& entries(int table) const { return m_order[table & 1]; }

    int32_t language() const { return m_language; }
    int32_t plural_rule() const { return m_plural_rule; }
    bool loaded() const { return m_loaded; }

private:
    struct key_view {
        std::string_view text;
        std::string_view context;
    };
    struct key_hash {
        using is_transparent = void;
        size_t operator()(const key& k) const { return hash(k.text, k.context); }
        size_t operator()(const key_view& k) const { return hash(k.text, k.context); }
        static size_t hash(std::string_view text, std::string_view context);
    };
    struct key_equal {
        using is_transparent = void;
        template <class A, class B> bool operator()(const A& a, const B& b) const
        {
            return std::string_view(a.text) == std::string_view(b.text)
                && std::string_view(a.context) == std::string_view(b.context);
        }
    };
    using table_map = std::unordered_map<key, entry, key_hash, key_equal>;

    int32_t m_language;
    int32_t m_plural_rule;
    bool m_loaded;
    table_map m_tables[2];
    std::vector<const entry*> m_order[2]; // point into m_tables; node-based, so they stay put
};

// FNV-1a, 64 bits: the key hash is hash(text) XOR 2 * hash(context).
uint64_t fnv1a_64(std::string_view bytes);

// Makes tables the translations in force (null: English, nothing loaded, plural rule 1, language 0). The old
// snapshot lives on until its last reader lets go. The language module calls it on the main thread.
void translate_install_tables(std::shared_ptr<const translation_tables> tables);

// The snapshot in force; null while English is built in and nothing else was ever installed.
std::shared_ptr<const translation_tables> translate_current_tables();

// The index of the loaded language (0 at start), and the plural rule in force.
int32_t translate_current_language();
int32_t translate_current_plural_rule();

// ---- Test mode and the recording of untranslated texts ----

// The storage of the float tunable "translate/debug_hard_coded_strings": non-zero replaces every letter of
// every text by 'X', so texts that bypass translation stand out. The language module registers the tunable
// over this variable; it is read and written atomically (std::atomic_ref).
float* translate_test_mode_variable();
bool translate_test_mode();

// Called by translate_string() for each text it finds no translation for under its context, while a language
// is loaded; null (the default) records nothing. The language module installs its recorder while recording is
// switched on. Runs on whichever thread translated; must serialise itself.
using untranslated_recorder = void (*)(std::string_view text, std::string_view context);
void translate_set_untranslated_recorder(untranslated_recorder recorder);

// ---- Translating ----

// table 0: ordinary texts; 1: genitive forms. Returns the translation, or the text itself. A translation
// without a context serves every context; one with the asked context takes precedence.
std::string translate_string(std::string_view text, int table = 0, std::string_view context = {});

// Which form a count takes under a plural rule.
enum class plural_form { singular, plural, genitive };
plural_form plural_form_for(int32_t rule, int32_t count);

// The singular, plural or genitive form of a counted phrase by the plural rule of the loaded language. The
// singular and plural are translated with the empty context; the genitive is used when one exists under context
// (then translated under it), otherwise the plural stands in for it.
std::string translate_plural(
    int32_t count, std::string_view singular, std::string_view plural, std::string_view context = {});

// Replaces placeholders 1 to count ("%1:name%", ...) by the arguments. The label between ':' and the closing
// '%' only documents the placeholder for translators. Arguments are inserted as they are, never searched for
// placeholders themselves.
std::string fill_placeholders(std::string_view templ, int count, const std::string_view* arguments);
std::string fill_placeholders_1(std::string_view templ, std::string_view a1);
std::string fill_placeholders_2(std::string_view templ, std::string_view a1, std::string_view a2);
std::string fill_placeholders_3(std::string_view templ, std::string_view a1, std::string_view a2, std::string_view a3);
std::string fill_placeholders_4(
    std::string_view templ, std::string_view a1, std::string_view a2, std::string_view a3, std::string_view a4);
std::string fill_placeholders_6(std::string_view templ, std::string_view a1, std::string_view a2, std::string_view a3,
    std::string_view a4, std::string_view a5, std::string_view a6);

// The placeholder numbers of a text in order of appearance: each '%' followed later by a ':' and then a '%',
// with a number of at least 1 right behind the first '%'. The loader compares both sides of a line with it.
std::vector<int32_t> placeholder_numbers(std::string_view text);
