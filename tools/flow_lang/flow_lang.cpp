#include "tools/flow_lang/flow_lang.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

namespace {

// ---- Templates ----

// The placeholder at text[at] (a '%'), as fill_placeholders finds it: a ':' after it, a '%' after that, and a
// number of at least 1 right behind the first '%'. The number, with end set behind the closing '%'; 0 if none.
int32_t placeholder_at(std::string_view text, size_t at, size_t& end)
{
    const size_t colon = text.find(':', at + 1);
    if (colon == std::string_view::npos)
        return 0;
    const size_t close = text.find('%', colon + 1);
    if (close == std::string_view::npos)
        return 0;
    const std::string digits(text.substr(at + 1, colon - at - 1));
    const long number = std::strtol(digits.c_str(), nullptr, 10);
    if (number < 1 || number > 1000)
        return 0;
    end = close + 1;
    return static_cast<int32_t>(number);
}

// What a script text showed of a template: the value of each placeholder it shows in full.
using values = std::map<int32_t, std::string>;

bool is_word_char(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Whether a piece of an English literal starts and ends where words do, so that "Start" is not taken for a
// piece of "Starting".
bool at_word_edges(std::string_view literal, size_t from, size_t to)
{
    const bool starts = from == 0 || !is_word_char(static_cast<unsigned char>(literal[from - 1]))
        || !is_word_char(static_cast<unsigned char>(literal[from]));
    const bool ends = to >= literal.size() || to == from || !is_word_char(static_cast<unsigned char>(literal[to]))
        || !is_word_char(static_cast<unsigned char>(literal[to - 1]));
    return starts && ends;
}

bool remember(values& known, int32_t number, std::string_view value)
{
    const auto [it, added] = known.emplace(number, std::string(value));
    return added || it->second == value;
}

// Whether rest, the script text from a placeholder of parts[k] on, continues the template: the placeholder's
// value, then the next literal in full (and on from there), or cut off inside that literal. whole: the text must
// end exactly with the template. A value the text ends inside is not known.
bool match_from_placeholder(
    std::string_view rest, const std::vector<flow_template_part>& parts, size_t k, bool whole, values& known)
{
    const flow_template_part& here = parts[k];
    const flow_template_part& next = parts[k + 1];
    for (size_t length = 0; length <= rest.size(); ++length) {
        const std::string_view value = rest.substr(0, length);
        const std::string_view after = rest.substr(length);
        values trial = known;
        if (next.number == 0 && after == next.literal) {
            if (remember(trial, here.number, value)) {
                known = std::move(trial);
                return true;
            }
            continue;
        }
        if (after.size() > next.literal.size() && after.starts_with(next.literal) && next.number != 0) {
            if (remember(trial, here.number, value)
                && match_from_placeholder(after.substr(next.literal.size()), parts, k + 1, whole, trial)) {
                known = std::move(trial);
                return true;
            }
            continue;
        }
        if (whole)
            continue;
        // Cut off: inside the next literal (the value is whole), or inside this value (it is not known).
        if (!after.empty() && after.size() < next.literal.size() + (next.number != 0 ? 1 : 0)
            && next.literal.starts_with(after) && at_word_edges(next.literal, 0, after.size())) {
            if (remember(trial, here.number, value)) {
                known = std::move(trial);
                return true;
            }
        }
        if (after.empty()) // the text ends inside the value
            return true;
    }
    return false;
}

std::string trimmed(std::string_view text)
{
    size_t from = 0;
    size_t to = text.size();
    while (from < to && (text[from] == ' ' || text[from] == '\n'))
        ++from;
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\n'))
        --to;
    return std::string(text.substr(from, to - from));
}

// The translation with the known values filled in; when a placeholder's value is not known, the longest of the
// runs between such placeholders (what is sure to stand on screen).
std::string fill_known(std::string_view translation, const values& known)
{
    std::vector<std::string> runs(1);
    size_t at = 0;
    while (at < translation.size()) {
        size_t end = 0;
        const int32_t number = translation[at] == '%' ? placeholder_at(translation, at, end) : 0;
        if (number == 0) {
            runs.back() += translation[at++];
            continue;
        }
        if (const auto it = known.find(number); it != known.end())
            runs.back() += it->second;
        else
            runs.emplace_back();
        at = end;
    }
    if (runs.size() == 1)
        return runs.front();
    std::string best;
    for (const std::string& run : runs) {
        std::string t = trimmed(run);
        if (t.size() > best.size())
            best = std::move(t);
    }
    return best;
}

// ---- Script words ----

// The words of a script line as the script reader splits them (blanks between words, quotes group, a backslash
// takes the next character, \n \r \t standing for their control characters), each with where it stands.
struct word {
    std::string text;
    size_t from = 0;
    size_t to = 0;
};

std::vector<word> split_words(std::string_view line)
{
    enum class mode { between, plain, quoted, escape };
    std::vector<word> words;
    mode m = mode::between;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        const bool blank = c == ' ' || c == '\t';
        switch (m) {
        case mode::between:
            if (blank)
                break;
            words.push_back({ {}, i, i });
            m = c == '\\' ? mode::escape : c == '"' ? mode::quoted : mode::plain;
            if (m == mode::plain)
                words.back().text += c;
            break;
        case mode::plain:
            if (blank)
                m = mode::between;
            else if (c == '\\')
                m = mode::escape;
            else if (c == '"')
                m = mode::quoted;
            else
                words.back().text += c;
            break;
        case mode::quoted:
            if (c == '"')
                m = mode::plain;
            else
                words.back().text += c;
            break;
        case mode::escape:
            words.back().text += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
            m = mode::plain;
            break;
        }
        if (!words.empty() && m != mode::between)
            words.back().to = i + 1;
    }
    return words;
}

// The index of the word that holds a text looked for on screen, or 0 for a line that looks for none.
size_t text_word(const std::vector<word>& words)
{
    if (words.size() >= 3 && (words[0].text == "wait" || words[0].text == "expect") && words[1].text == "text")
        return 2;
    static const std::set<std::string> by_text = { "click", "click_if_exists", "double_click", "check", "uncheck" };
    if (words.size() >= 2 && by_text.contains(words[0].text) && !(words[0].text == "click" && words[1].text == "at"))
        return 1;
    return 0;
}

// Whether a text holds a letter (of any script: a byte of a multi-byte character counts).
bool has_letter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return std::isalpha(b) || b >= 0x80;
    });
}

} // namespace

std::vector<flow_template_part> flow_split_template(std::string_view text)
{
    std::vector<flow_template_part> parts(1);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = 0;
        const int32_t number = text[at] == '%' ? placeholder_at(text, at, end) : 0;
        if (number == 0) {
            parts.back().literal += text[at++];
            continue;
        }
        parts.back().number = number;
        parts.emplace_back();
        at = end;
    }
    return parts;
}

flow_text_translator::flow_text_translator(const translation_tables& tables)
    : m_plural_rule(tables.plural_rule())
{
    for (const translation_tables::entry* e : tables.entries(0)) {
        const std::string* genitive = tables.find(1, e->english.text, e->english.context);
        m_entries.push_back({ flow_split_template(e->english.text), e->translation, genitive ? *genitive : "",
            !e->english.context.empty() });
    }
}

std::string flow_text_translator::translate(std::string_view wanted, bool& found, int depth) const
{
    found = false;
    if (wanted.empty())
        return {};
    // The values a filled template shows, in the language: those that are texts of the file themselves.
    const auto translated_values = [this, depth](values known) {
        if (depth < 3)
            for (auto& [number, value] : known) {
                bool value_found = false;
                std::string text = translate(value, value_found, depth + 1);
                if (value_found)
                    value = std::move(text);
            }
        return known;
    };
    // The forms a filled template may take on screen: under a genitive rule, the genitive where the count the
    // text shows (its one placeholder of digits) takes it; both while the count is not shown.
    const auto forms = [this](const entry& e, const values& known) -> std::vector<const std::string*> {
        if (m_plural_rule != 2 || e.genitive.empty())
            return { &e.translation };
        const std::string* count = nullptr;
        for (const auto& [number, value] : known) {
            if (value.empty() || value.size() > 9 || !std::all_of(value.begin(), value.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c));
                }))
                continue;
            if (count)
                return { &e.translation, &e.genitive };
            count = &value;
        }
        if (!count)
            return { &e.translation, &e.genitive };
        const auto n = static_cast<int32_t>(std::strtol(count->c_str(), nullptr, 10));
        return { plural_form_for(m_plural_rule, n) == plural_form::genitive ? &e.genitive : &e.translation };
    };

    // A whole text, then a whole filled template (the one with the most literal text wins), then a piece.
    std::optional<std::string> whole;
    size_t whole_literal = 0;
    bool whole_ambiguous = false;
    std::set<std::string> pieces;
    const std::string* in_context = nullptr; // a whole text translated under a context only
    for (const entry& e : m_entries) {
        const auto& parts = e.parts;
        if (parts.size() == 1 && parts[0].literal == wanted) {
            if (e.in_context) {
                in_context = in_context ? in_context : &e.translation;
                continue;
            }
            found = true;
            return e.translation;
        }
        size_t literal = 0;
        bool worded = false;
        for (const flow_template_part& p : parts) {
            literal += p.literal.size();
            worded = worded || has_letter(p.literal);
        }
        if (parts.size() > 1 && worded && wanted.starts_with(parts[0].literal)) {
            values known;
            if (match_from_placeholder(wanted.substr(parts[0].literal.size()), parts, 0, true, known)) {
                const auto shown = forms(e, known);
                const values in_language = translated_values(known);
                if (shown.size() != 1) { // no count to choose the form by: what the forms share
                    for (const std::string* form : shown)
                        pieces.insert(fill_known(*form, in_language));
                    continue;
                }
                std::string text = fill_known(*shown.front(), in_language);
                if (!whole || literal > whole_literal) {
                    whole = std::move(text);
                    whole_literal = literal;
                    whole_ambiguous = false;
                } else if (literal == whole_literal && text != *whole) {
                    whole_ambiguous = true;
                }
                continue;
            }
        }
        // A piece: it begins inside one of the literals. (A value is never a piece.)
        for (size_t k = 0; k < parts.size() && depth == 0; ++k) {
            const std::string& lit = parts[k].literal;
            for (size_t from = lit.find(wanted.substr(0, 1)); from != std::string::npos && from < lit.size();
                 from = lit.find(wanted.substr(0, 1), from + 1)) {
                const std::string_view tail = std::string_view(lit).substr(from);
                values known;
                bool piece = false;
                if (wanted.size() <= tail.size()) {
                    piece = tail.starts_with(wanted) && at_word_edges(lit, from, from + wanted.size());
                } else if (parts[k].number != 0 && wanted.starts_with(tail) && at_word_edges(lit, from, from)) {
                    piece = match_from_placeholder(wanted.substr(tail.size()), parts, k, false, known);
                }
                if (piece)
                    for (const std::string* form : forms(e, known))
                        pieces.insert(fill_known(*form, translated_values(known)));
            }
        }
    }
    if (in_context) {
        found = true;
        return *in_context;
    }
    if (whole && !whole_ambiguous) {
        found = true;
        return *whole;
    }
    // Of several pieces, one that every other holds stands on screen whichever text is shown.
    pieces.erase(std::string());
    if (depth > 0 || pieces.empty() || !has_letter(wanted))
        return std::string(wanted);
    const std::string& shortest = *std::min_element(
        pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    if (std::all_of(pieces.begin(), pieces.end(),
            [&shortest](const std::string& piece) { return piece.find(shortest) != std::string::npos; })) {
        found = true;
        return shortest;
    }
    // Otherwise the beginning or the end they share (the longer), when it is a good part of them (not a word they
    // happen to begin with).
    size_t prefix = shortest.size();
    size_t suffix = shortest.size();
    for (const std::string& piece : pieces) {
        prefix = std::min(prefix,
            static_cast<size_t>(
                std::mismatch(shortest.begin(),
                    shortest.begin() + static_cast<std::ptrdiff_t>(std::min(prefix, piece.size())), piece.begin())
                    .first
                - shortest.begin()));
        size_t same = 0;
        while (same < suffix && same < piece.size()
            && shortest[shortest.size() - 1 - same] == piece[piece.size() - 1 - same])
            ++same;
        suffix = same;
    }
    // Whole characters only.
    const auto continuation = [&shortest](size_t at) {
        return at < shortest.size() && (static_cast<unsigned char>(shortest[at]) & 0xC0) == 0x80;
    };
    while (prefix > 0 && continuation(prefix))
        --prefix;
    while (suffix > 0 && continuation(shortest.size() - suffix))
        --suffix;
    std::string shared = prefix >= suffix ? trimmed(std::string_view(shortest).substr(0, prefix))
                                          : trimmed(std::string_view(shortest).substr(shortest.size() - suffix));
    if (shared.size() < std::max<size_t>(8, shortest.size() / 3) || !has_letter(shared))
        return std::string(wanted);
    found = true;
    return shared;
}

std::string flow_quote_word(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\n' || c == '\r' || c == '\t' || c == '\\') {
            out += '"';
            out += '\\';
            out += c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : c;
            out += '"';
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string flow_translate_script(
    std::string_view script, const flow_text_translator& translator, std::vector<std::string>& unknown)
{
    std::string out;
    size_t at = 0;
    while (at < script.size()) {
        size_t end = script.find('\n', at);
        if (end == std::string_view::npos)
            end = script.size();
        std::string line(script.substr(at, end - at));
        at = end < script.size() ? end + 1 : end;
        const std::string_view body = std::string_view(line).substr(
            line.find_first_not_of(" \t") == std::string::npos ? line.size() : line.find_first_not_of(" \t"));
        if (!body.starts_with('#')) {
            const std::vector<word> words = split_words(line);
            if (const size_t i = text_word(words); i != 0) {
                bool found = false;
                const std::string translated = translator.translate(words[i].text, found);
                if (found) {
                    line = line.substr(0, words[i].from) + flow_quote_word(translated) + line.substr(words[i].to);
                } else if (has_letter(words[i].text)
                    && std::find(unknown.begin(), unknown.end(), words[i].text) == unknown.end()) {
                    unknown.push_back(words[i].text);
                }
            }
        }
        out += line;
        if (end < script.size())
            out += '\n';
    }
    return out;
}
