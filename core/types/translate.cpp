#include "core/types/translate.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <shared_mutex>

namespace {

// Menu names are stored behind a bar, as the menus take them; get_language_menu_name() shows them without.
constexpr language_entry s_languages[language_count] = {
    { "|English", "en", "", "en_US", 0x09, 1 },
    { "|Français", "fr", "RESOURCE:French.txt", "fr_FR", 0x0C, 0 },
    { "|Deutsch", "de", "RESOURCE:German.txt", "de_DE", 0x07, 1 },
    { "|Русский", "ru", "RESOURCE:Russian.txt", "ru_RU", 0x19, 2 },
    { "|Italiano", "it", "RESOURCE:Italian.txt", "it_IT", 0x10, 1 },
    { "|Español", "es", "RESOURCE:Spanish.txt", "es_ES", 0x0A, 1 },
    { "|Português", "pt", "RESOURCE:Portuguese.txt", "pt_PT", 0x16, 1 },
    { "|日本語", "ja", "RESOURCE:Japanese.txt", "ja_JP", 0x11, 1 },
    { "|中文", "zh", "RESOURCE:Chinese.txt", "zh_CN", 0x04, 1 },
    { "|Українською", "uk", "RESOURCE:Ukrainian.txt", "uk_UA", 0x22, 2 },
    { "|한국어", "ko", "RESOURCE:Korean.txt", "ko_KR", 0x12, 1 },
};

// Readers copy the snapshot pointer, use the snapshot and drop it; the main thread swaps in a new one. The
// shared pointer keeps an old snapshot alive until its last reader is done with it. The lock covers only the
// copy of the pointer, never a lookup; readers share it. (std::atomic<std::shared_ptr> would do the same, but
// libstdc++ 12 guards it with a lock bit the thread sanitizer cannot see.)
std::shared_mutex s_current_lock;
std::shared_ptr<const translation_tables> s_current; // guarded by s_current_lock

constinit float s_test_mode = 0.0f; // the tunable's storage
constinit std::atomic<untranslated_recorder> s_recorder { nullptr };

// The C library's atoi, without its overflow: optional white space and sign, then digits; anything else gives
// 0; the value saturates at the int32 limits.
int32_t leading_int(std::string_view text, size_t at)
{
    size_t i = at;
    while (i < text.size()
        && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\v' || text[i] == '\f'
            || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i++] - '0');
        if (value > INT32_MAX)
            value = int64_t(INT32_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Where the next placeholder candidate begins at or after pos: its '%', the closing '%' and its number. False
// when no further '%' has a ':' and a '%' behind it, so nothing later can be a placeholder either.
struct placeholder_at {
    size_t open;
    size_t close;
    int32_t number;
};
bool next_placeholder(std::string_view text, size_t pos, placeholder_at& out)
{
    const size_t open = text.find('%', pos);
    if (open == std::string_view::npos)
        return false;
    const size_t colon = text.find(':', open);
    if (colon == std::string_view::npos)
        return false;
    const size_t close = text.find('%', colon);
    if (close == std::string_view::npos)
        return false;
    out = { open, close, leading_int(text, open + 1) };
    return true;
}

// Every character becomes 'X' except the few that hold a text's structure together, and the character right
// behind a '%', which keeps placeholder numbers (and "%%" markers) readable. A character is a whole UTF-8
// sequence, so a word keeps its length on screen.
std::string x_out(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool after_percent = false;
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0xC0) {
            while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
                ++length;
        }
        const char c = text[i];
        const bool keep
            = after_percent || c == '%' || c == '-' || c == ':' || c == '|' || c == '{' || c == '}' || c == ' ';
        if (keep)
            out.append(text.substr(i, length));
        else
            out.push_back('X');
        after_percent = c == '%';
        i += length;
    }
    return out;
}

} // namespace

const language_entry* get_language_entry(int index)
{
    if (index < 0 || index >= language_count)
        return nullptr;
    return &s_languages[index];
}

uint64_t fnv1a_64(std::string_view bytes)
{
    uint64_t h = 14695981039346656037ull;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

size_t translation_tables::key_hash::hash(std::string_view text, std::string_view context)
{
    return static_cast<size_t>(fnv1a_64(text) ^ (2 * fnv1a_64(context)));
}

translation_tables::translation_tables(int32_t language, int32_t plural_rule, bool loaded)
    : m_language(language)
    , m_plural_rule(plural_rule)
    , m_loaded(loaded)
{
}

const translation_tables::entry* translation_tables::insert(
    int table, std::string text, std::string context, std::string translation)
{
    table_map& map = m_tables[table & 1];
    if (auto found = map.find(key_view { text, context }); found != map.end())
        return &found->second;
    key k { std::move(text), std::move(context) };
    entry e { k, std::move(translation) };
    auto [it, inserted] = map.emplace(std::move(k), std::move(e));
    m_order[table & 1].push_back(&it->second);
    return nullptr;
}

const std::string* translation_tables::find(int table, std::string_view text, std::string_view context) const
{
    const table_map& map = m_tables[table & 1];
    auto found = map.find(key_view { text, context });
    return found == map.end() ? nullptr : &found->second.translation;
}

void translate_install_tables(std::shared_ptr<const translation_tables> tables)
{
    {
        std::unique_lock guard(s_current_lock);
        s_current.swap(tables);
    }
    // The old snapshot, now in tables, goes when its last reader lets go: here, or on a reader's thread.
}

std::shared_ptr<const translation_tables> translate_current_tables()
{
    std::shared_lock guard(s_current_lock);
    return s_current;
}

int32_t translate_current_language()
{
    const auto tables = translate_current_tables();
    return tables ? tables->language() : 0;
}

int32_t translate_current_plural_rule()
{
    const auto tables = translate_current_tables();
    return tables ? tables->plural_rule() : 1;
}

float* translate_test_mode_variable() { return &s_test_mode; }

bool translate_test_mode() { return std::atomic_ref<float>(s_test_mode).load(std::memory_order_relaxed) != 0.0f; }

void translate_set_untranslated_recorder(untranslated_recorder recorder)
{
    s_recorder.store(recorder, std::memory_order_release);
}

std::string translate_string(std::string_view text, int table, std::string_view context)
{
    if (translate_test_mode())
        return x_out(text);
    const auto tables = translate_current_tables();
    if (!tables || !tables->loaded())
        return std::string(text);
    if (const std::string* found = tables->find(table, text, context))
        return *found;
    if (untranslated_recorder record = s_recorder.load(std::memory_order_acquire))
        record(text, context);
    if (const std::string* found = tables->find(table, text, {}))
        return *found;
    return std::string(text);
}

plural_form plural_form_for(int32_t rule, int32_t count)
{
    switch (rule) {
    case 0:
        // French counts zero as one.
        return count < 2 ? plural_form::singular : plural_form::plural;
    case 2: {
        // Russian and Ukrainian: 1, 21, 31, 101 ... take the singular (but 11, 111 ... do not); 2-4, 22-24 ...
        // take the genitive form (but 12-14 do not). The remainders are signed, so negative counts fall through
        // to the plural.
        const int32_t last = count % 10;
        const int32_t last_two = count % 100;
        if (last == 1 && last_two != 11)
            return plural_form::singular;
        if (last >= 2 && last <= 4 && (last_two < 10 || last_two > 20))
            return plural_form::genitive;
        return plural_form::plural;
    }
    default:
        return count == 1 ? plural_form::singular : plural_form::plural;
    }
}

std::string translate_plural(
    int32_t count, std::string_view singular, std::string_view plural, std::string_view context)
{
    switch (plural_form_for(translate_current_plural_rule(), count)) {
    case plural_form::singular:
        return translate_string(singular, translation_table_ordinary, {});
    case plural_form::genitive: {
        const auto tables = translate_current_tables();
        // The genitive is looked up under the context it was found under: a genitive that exists only for that
        // context would otherwise be missed and the English text shown.
        const bool has_genitive
            = tables && tables->loaded() && tables->find(translation_table_genitive, plural, context) != nullptr;
        if (has_genitive)
            return translate_string(plural, translation_table_genitive, context);
        return translate_string(plural, translation_table_ordinary, {});
    }
    case plural_form::plural:
        break;
    }
    return translate_string(plural, translation_table_ordinary, {});
}

std::string fill_placeholders(std::string_view templ, int count, const std::string_view* arguments)
{
    std::string result(templ);
    size_t pos = 0;
    placeholder_at at;
    while (next_placeholder(result, pos, at)) {
        pos = at.open + 1;
        if (at.number < 1 || at.number > count)
            continue;
        const std::string_view argument = arguments[at.number - 1];
        result.replace(at.open, at.close + 1 - at.open, argument);
        pos = at.open + argument.size();
    }
    return result;
}

std::vector<int32_t> placeholder_numbers(std::string_view text)
{
    std::vector<int32_t> numbers;
    size_t pos = 0;
    placeholder_at at;
    while (next_placeholder(text, pos, at)) {
        if (at.number < 1) {
            pos = at.open + 1;
            continue;
        }
        numbers.push_back(at.number);
        pos = at.close + 1;
    }
    return numbers;
}

std::string fill_placeholders_1(std::string_view t, std::string_view a1)
{
    const std::string_view args[] = { a1 };
    return fill_placeholders(t, 1, args);
}
std::string fill_placeholders_2(std::string_view t, std::string_view a1, std::string_view a2)
{
    const std::string_view args[] = { a1, a2 };
    return fill_placeholders(t, 2, args);
}
std::string fill_placeholders_3(std::string_view t, std::string_view a1, std::string_view a2, std::string_view a3)
{
    const std::string_view args[] = { a1, a2, a3 };
    return fill_placeholders(t, 3, args);
}
std::string fill_placeholders_4(
    std::string_view t, std::string_view a1, std::string_view a2, std::string_view a3, std::string_view a4)
{
    const std::string_view args[] = { a1, a2, a3, a4 };
    return fill_placeholders(t, 4, args);
}
std::string fill_placeholders_6(std::string_view t, std::string_view a1, std::string_view a2, std::string_view a3,
    std::string_view a4, std::string_view a5, std::string_view a6)
{
    const std::string_view args[] = { a1, a2, a3, a4, a5, a6 };
    return fill_placeholders(t, 6, args);
}
