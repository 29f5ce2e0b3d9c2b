#include "core/CLI/CLI_base.h"

#include "core/CLI/CLI_cmnd.h"
#include "core/CLI/CLI_script.h"
#include "core/CLI/CLI_session.h"
#include "core/CLI/CLI_telnet.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/types/command_line_options.h"
#include "core/types/encoding.h"
#include "core/types/output_filter.h"
#include "platform/unicode/unicode_text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <vector>

namespace {

struct cli_state {
    std::vector<CLI_command_record> records;
    // Every factory ever registered. The registry owns them and never destroys them (commands of a session that
    // outlives shutdown may still be made from them); this list keeps them reachable after shutdown empties the
    // records.
    std::set<CLI_command_factory*> factories;
    std::map<std::string, CLI_token_handler*> handlers; // not owned
    struct secret_words {
        std::vector<std::string> prefix;
        size_t shown_after = 0;
    };
    std::vector<secret_words> secrets;
    // The output filter reads the secret prefixes from any thread (CLI_hide_secret_words); the main thread changes
    // them only under this lock. The main thread's own readers need none: nobody else writes. A plain lock, not a
    // shared one: readers that come one after another (every line the threads log) would keep the writer of a
    // reader-first lock waiting.
    std::mutex secrets_lock;
    bool registry_open = false;

    // The tick walks the set in address order. When the object at a walk's position dies, the position moves
    // on first and the walk is told not to step again. A tick can run inside another (an alert that a command
    // opened runs the command line in its own frames): each keeps a walk of its own.
    struct walk {
        std::set<CLI_object*>::iterator position;
        bool current_destroyed = false;
    };
    std::set<CLI_object*> objects;
    std::vector<walk*> walks; // innermost last
};

cli_state& state()
{
    // Never destroyed: static records unlink and objects die during exit, after static destructors ran.
    static cli_state* s = new cli_state;
    return *s;
}

class int_token_handler final : public CLI_simple_token_handler {
public:
    bool accept(const std::string&, const std::string& word) override
    {
        if (word.empty())
            return false;
        // Values out of range are words of the type all the same; commands check their own ranges.
        char* end = nullptr;
        (void)std::strtol(word.c_str(), &end, 0);
        return end == word.c_str() + word.size();
    }
};

class float_token_handler final : public CLI_simple_token_handler {
public:
    bool accept(const std::string&, const std::string& word) override
    {
        double value = 0;
        return CLI_read_float(word, value) && !std::isinf(value);
    }
};

class string_token_handler final : public CLI_simple_token_handler {
public:
    bool accept(const std::string&, const std::string&) override { return true; }
};

int_token_handler g_int_handler;
float_token_handler g_float_handler;
string_token_handler g_string_handler;

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

bool CLI_read_float(const std::string& word, double& value)
{
    value = 0;
    if (word.empty())
        return false;
    char* end = nullptr;
    value = std::strtod(word.c_str(), &end);
    return end == word.c_str() + word.size();
}

void CLI_simple_token_handler::complete(
    const std::string& type_name, const std::string& partial, std::vector<std::string>& candidates)
{
    candidates.clear();
    if (accept(type_name, partial))
        candidates.push_back(partial);
}

// ---- Objects ------------------------------------------------------------------------------------------------

CLI_object::CLI_object() { state().objects.insert(this); }

CLI_object::~CLI_object()
{
    cli_state& s = state();
    const auto it = s.objects.find(this);
    if (it == s.objects.end())
        return; // the set was emptied at shutdown
    for (cli_state::walk* walk : s.walks) {
        if (walk->position == it) {
            walk->position = std::next(it);
            walk->current_destroyed = true;
        }
    }
    s.objects.erase(it);
}

void CLI_register_base::register_if_open()
{
    if (state().registry_open)
        register_now();
}

// ---- Registry -----------------------------------------------------------------------------------------------

bool CLI_allowed()
{
    const command_line_options& options = get_command_line_options();
    return options.has_option("--testing") || options.has_option("--script") || options.has_option("--ui_script");
}

void CLI_register_command(const std::string& syntax, CLI_command_factory* factory, const std::string& help)
{
    CLI_command_record record;
    CLI_tokenize_line(syntax, record.words);
    record.help = help;
    record.factory = factory;
    state().factories.insert(factory);
    state().records.push_back(std::move(record));
}

void CLI_register_secret_words(const std::string& prefix, size_t shown_after)
{
    cli_state::secret_words secret;
    CLI_tokenize_line(prefix, secret.prefix);
    secret.shown_after = shown_after;
    cli_state& s = state();
    const std::lock_guard guard(s.secrets_lock);
    s.secrets.push_back(std::move(secret));
}

namespace {

bool begins_with(const std::vector<std::string>& words, const cli_state::secret_words& secret)
{
    return words.size() >= secret.prefix.size()
        && std::equal(secret.prefix.begin(), secret.prefix.end(), words.begin());
}

// The words joined by blanks with the secret ones hidden, when they begin with a secret prefix (the words of a
// secret command, which show all of them when it has no secret words); nothing otherwise.
std::optional<std::string> secret_command_words(const std::vector<std::string>& words)
{
    for (const cli_state::secret_words& secret : state().secrets) {
        if (!begins_with(words, secret))
            continue;
        const size_t shown = secret.prefix.size() + secret.shown_after;
        std::string quoted;
        for (size_t i = 0; i < words.size(); ++i) {
            if (i > 0)
                quoted += ' ';
            quoted += i < shown ? words[i] : std::string(CLI_hidden_word);
        }
        return quoted;
    }
    return std::nullopt;
}

} // namespace

void CLI_register_command_secrets(const std::vector<std::string>& words)
{
    for (const cli_state::secret_words& secret : state().secrets) {
        if (!begins_with(words, secret))
            continue;
        const size_t shown = secret.prefix.size() + secret.shown_after;
        for (size_t i = shown; i < words.size(); ++i)
            UTL_output_filter_add_secret(words[i]);
        if (secret.shown_after > 0 && shown < words.size())
            UTL_output_filter_add_secret(words[shown - 1] + ":" + words[shown]);
        return;
    }
}

std::string CLI_words_for_messages(const std::vector<std::string>& words)
{
    if (std::optional<std::string> quoted = secret_command_words(words))
        return std::move(*quoted);
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    // Another command may still hold a password line among its words ("#" and a line commented out).
    return CLI_line_for_messages(text);
}

namespace {

// Reads the word at or after pos by the word grammar (CLI_base.h): its first byte (npos when only blanks are left) and
// the word, whose reading stops once it is longer than limit (too_long then). pos ends behind what was read.
size_t read_word(std::string_view text, size_t& pos, std::string& word, size_t limit, bool& too_long)
{
    word.clear();
    too_long = false;
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    if (pos == text.size())
        return std::string_view::npos;
    const size_t start = pos;
    bool quoted = false;
    while (pos < text.size()) {
        const char c = text[pos];
        if (!quoted && is_space(c))
            break;
        ++pos;
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                word += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '\\') {
            if (pos < text.size()) {
                const char e = text[pos++];
                word += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            }
        } else {
            word += c;
        }
        if (word.size() > limit) {
            too_long = true;
            break;
        }
    }
    return start;
}

} // namespace

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t allowed_slips(std::string_view wanted) { return wanted.size() <= 3 ? 0 : wanted.size() <= 7 ? 1 : 2; }

// The fewest slips (letters added, dropped or changed, neighbours swapped) that make `wanted` of the word, or, with
// any_start, of some end of it.
size_t loose_distance(std::string_view word, std::string_view wanted, bool any_start)
{
    const size_t n = word.size();
    const size_t m = wanted.size();
    // Row by row; the words are short (a long one is cut to its end first).
    std::vector<size_t> before(m + 1), previous(m + 1), row(m + 1);
    for (size_t j = 0; j <= m; ++j)
        previous[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        row[0] = any_start ? 0 : i;
        for (size_t j = 1; j <= m; ++j) {
            const size_t changed = previous[j - 1] + (lower(word[i - 1]) == lower(wanted[j - 1]) ? 0 : 1);
            row[j] = std::min({ previous[j] + 1, row[j - 1] + 1, changed });
            if (i > 1 && j > 1 && lower(word[i - 1]) == lower(wanted[j - 2])
                && lower(word[i - 2]) == lower(wanted[j - 1]))
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, row);
    }
    return previous[m];
}

// The longest word a secret prefix's word may be typed as.
size_t longest_loose_word()
{
    size_t longest = 0;
    for (const cli_state::secret_words& secret : state().secrets)
        for (const std::string& word : secret.prefix)
            longest = std::max(longest, word.size() + allowed_slips(word));
    return longest;
}

// The most words a secret prefix has.
size_t longest_prefix()
{
    size_t longest = 0;
    for (const cli_state::secret_words& secret : state().secrets)
        longest = std::max(longest, secret.prefix.size());
    return longest;
}

} // namespace

bool CLI_loose_word_matches(std::string_view word, std::string_view wanted)
{
    const size_t slips = allowed_slips(wanted);
    const size_t n = word.size();
    const size_t m = wanted.size();
    // A word longer or shorter than the wanted one by more than the slips never gets to the count.
    if ((n > m ? n - m : m - n) > slips)
        return false;
    return loose_distance(word, wanted, false) <= slips;
}

namespace {

// What one character of a line read loosely is.
enum class loose_kind {
    letter, // a letter of a word: any character that is neither of the below, and bytes that are no UTF-8
    quoting, // a double quote, or a backslash made literal by the one before it: begins a word, adds no letter
    backslash, // makes the next character literal; begins no word by itself
    blank, // white space, or a backslash's t, n or r
    invisible, // shows nothing: a format or default-ignorable character
    cut, // the first bytes of a character that the line's end cuts short: more of the line may still complete it
};

struct loose_char {
    loose_kind kind = loose_kind::letter;
    size_t length = 1;
};

// Reads the character at pos. escaped: the character before it was a backslash that makes it literal; it says so
// of the next one afterwards.
loose_char read_loose_char(std::string_view line, size_t pos, bool& escaped)
{
    const std::string_view rest = line.substr(pos);
    size_t length = 0;
    char32_t c = 0;
    if (!utf8_read_well_formed(rest, length, c)) {
        const unsigned char lead = static_cast<unsigned char>(rest.front());
        if (length == rest.size() && lead >= 0xC2 && lead <= 0xF4)
            return { loose_kind::cut, length };
        escaped = false;
        return { loose_kind::letter, length };
    }
    const bool literal = escaped;
    escaped = false;
    if (literal && (c == U't' || c == U'n' || c == U'r'))
        return { loose_kind::blank, length };
    if (!literal && c == U'\\') {
        escaped = true;
        return { loose_kind::backslash, length };
    }
    if (c == U'"' || c == U'\\')
        return { loose_kind::quoting, length };
    switch (unicode_spacing_of(c)) {
    case unicode_spacing::blank:
        return { loose_kind::blank, length };
    case unicode_spacing::invisible:
        return { loose_kind::invisible, length };
    case unicode_spacing::word:
        break;
    }
    return { loose_kind::letter, length };
}

// The end of the text without the blanks (an escaped tab among them) and the characters that show nothing at its
// end.
size_t end_of_shown_text(std::string_view text)
{
    size_t end = 0;
    size_t backslash_end = 0; // behind a backslash whose next character is still to be read
    bool escaped = false;
    for (size_t pos = 0; pos < text.size();) {
        const loose_char c = read_loose_char(text, pos, escaped);
        pos += c.length;
        if (c.kind == loose_kind::backslash) {
            backslash_end = pos;
            continue;
        }
        if (c.kind != loose_kind::blank && c.kind != loose_kind::invisible)
            end = pos;
        backslash_end = 0;
    }
    return std::max(end, backslash_end);
}

} // namespace

// The line is read as words between blanks, and the words seen last are kept, as many as the longest prefix has,
// each only as far as a prefix word can be typed (its beginning, and its end for a first word run into the word
// before it). Where a word begins after words that are a secret prefix, the secret words begin.
std::optional<size_t> CLI_secret_scan::prefix_ending(const reading& words, bool with_word) const
{
    const std::vector<loose_word>& before = words.before;
    const size_t count = before.size() + (with_word ? 1 : 0);
    const auto word_at = [&](size_t i) -> const loose_word& { return i < before.size() ? before[i] : words.word; };
    for (const cli_state::secret_words& secret : state().secrets) {
        const size_t k = secret.prefix.size();
        if (k == 0 || count < k)
            continue;
        bool fits = true;
        for (size_t i = 0; i < k && fits; ++i) {
            const loose_word& word = word_at(count - k + i);
            const std::string& wanted = secret.prefix[i];
            const size_t slips = allowed_slips(wanted);
            if (i == 0) {
                // The prefix's first word may end a longer word: only its last letters count.
                const size_t keep = std::min(word.tail.size(), wanted.size() + slips);
                fits = loose_distance(std::string_view(word.tail).substr(word.tail.size() - keep), wanted, true)
                    <= slips;
            } else {
                fits = word.length == word.head.size() && CLI_loose_word_matches(word.head, wanted);
            }
        }
        if (fits)
            return secret.shown_after;
    }
    return std::nullopt;
}

size_t CLI_secret_scan::advance(std::string_view line)
{
    if (m_found != std::string_view::npos)
        return m_found;
    const size_t longest_word = longest_loose_word();
    const size_t words_kept = longest_prefix();
    while (m_pos < line.size()) {
        bool escaped = m_escaped;
        const loose_char c = read_loose_char(line, m_pos, escaped);
        // A word begins here in a reading that is between words: after a secret prefix, the secret words begin.
        // So they do with a backslash there, whatever it makes of the next character, and with a character not
        // whole yet, whatever it turns out to be.
        if (c.kind != loose_kind::blank && c.kind != loose_kind::invisible) {
            for (const reading& words : m_readings) {
                if (words.in_word)
                    continue;
                if (const std::optional<size_t> shown_after = prefix_ending(words, false)) {
                    m_found = m_pos;
                    m_shown_after = *shown_after;
                    return m_found;
                }
            }
        }
        if (c.kind == loose_kind::cut)
            return std::string_view::npos; // read when the rest of the character comes
        m_escaped = escaped;
        for (size_t r = 0; r < std::size(m_readings); ++r) {
            reading& words = m_readings[r];
            const bool blank = c.kind == loose_kind::blank || (c.kind == loose_kind::invisible && r == 1);
            if (blank) {
                if (words.in_word) {
                    words.in_word = false;
                    words.before.push_back(std::move(words.word));
                    if (words.before.size() > words_kept)
                        words.before.erase(
                            words.before.begin(), words.before.end() - static_cast<std::ptrdiff_t>(words_kept));
                }
                continue;
            }
            if (c.kind == loose_kind::invisible || c.kind == loose_kind::backslash)
                continue;
            if (!words.in_word) {
                words.in_word = true;
                words.word = loose_word();
            }
            if (c.kind != loose_kind::letter)
                continue;
            loose_word& word = words.word;
            for (size_t i = 0; i < c.length; ++i) {
                const char letter = lower(line[m_pos + i]);
                ++word.length;
                if (word.head.size() < longest_word)
                    word.head += letter;
                word.tail += letter;
            }
            if (word.tail.size() > 2 * longest_word)
                word.tail.erase(0, word.tail.size() - longest_word);
        }
        m_pos += c.length;
    }
    return std::string_view::npos;
}

void CLI_secret_scan::edited(size_t at)
{
    // What was read stays as it was when the change lies behind it: behind the first byte of the secret words
    // once they were found (that byte told where they begin), behind the end of the line read otherwise.
    if (at > m_pos || (at == m_pos && m_found == std::string_view::npos))
        return;
    reset();
}

bool CLI_secret_scan::prefix_at_end() const
{
    if (m_found != std::string_view::npos)
        return false;
    return std::any_of(std::begin(m_readings), std::end(m_readings),
        [&](const reading& words) { return prefix_ending(words, words.in_word).has_value(); });
}

size_t CLI_secret_words_start(std::string_view line, size_t* scanned)
{
    CLI_secret_scan scan;
    const size_t start = scan.advance(line);
    if (scanned)
        *scanned = scan.read();
    return start;
}

bool CLI_line_ends_inside_a_word(std::string_view line)
{
    enum { between_words, in_word, in_quotes, after_backslash } at = between_words;
    for (const char c : line) {
        switch (at) {
        case between_words:
        case in_word:
            if (is_space(c))
                at = between_words;
            else if (c == '\\')
                at = after_backslash;
            else if (c == '"')
                at = in_quotes;
            else
                at = in_word;
            break;
        case in_quotes:
            if (c == '"')
                at = in_word;
            break;
        case after_backslash:
            at = in_word;
            break;
        }
    }
    return at == in_quotes || at == after_backslash;
}

bool CLI_secret_cut_short(std::string_view line)
{
    if (CLI_line_ends_inside_a_word(line) && CLI_secret_words_start(line) != std::string_view::npos)
        return true;
    std::vector<std::string> words;
    CLI_tokenize_line(line, words);
    for (const cli_state::secret_words& secret : state().secrets) {
        if (!begins_with(words, secret))
            continue;
        for (size_t i = secret.prefix.size() + secret.shown_after; i < words.size(); ++i)
            if (words[i].empty())
                return true;
    }
    return false;
}

bool CLI_secret_left_open(std::string_view line)
{
    CLI_secret_scan scan;
    const size_t start = scan.advance(line);
    if (start == std::string_view::npos)
        return scan.prefix_at_end();
    if (CLI_line_ends_inside_a_word(line))
        return true;
    // The words after the prefix, as the loose reading that reads the fewest takes them (the characters that show
    // nothing as nothing).
    size_t words = 0;
    bool in_word = false;
    bool escaped = false;
    for (size_t pos = start; pos < line.size();) {
        const loose_char c = read_loose_char(line, pos, escaped);
        pos += c.length;
        if (c.kind == loose_kind::blank) {
            in_word = false;
        } else if (c.kind != loose_kind::invisible && c.kind != loose_kind::backslash && !in_word) {
            ++words;
            in_word = true;
        }
    }
    return words <= scan.shown_after();
}

std::string CLI_line_for_messages(const std::string& line)
{
    const size_t secret = CLI_secret_words_start(line);
    if (secret == std::string::npos)
        return line;
    return line.substr(0, end_of_shown_text(std::string_view(line).substr(0, secret))) + " " + CLI_hidden_word;
}

namespace {

// Whether the words begin with the name of a registered command: the literal words before its first
// placeholder (all of its words when it has none).
bool names_a_command(const std::vector<std::string>& words)
{
    for (const CLI_command_record& record : state().records) {
        size_t name = 0;
        while (name < record.words.size() && !record.words[name].starts_with('<'))
            ++name;
        if (name > 0 && name <= words.size()
            && std::equal(record.words.begin(), record.words.begin() + name, words.begin()))
            return true;
    }
    return false;
}

} // namespace

namespace {

// Where the first word of the line that names a field holding a credential begins (CLI_credential_services), or
// npos.
size_t credential_word_start(std::string_view line)
{
    const auto services = UTL_services<CLI_credential_services>::get();
    if (!services->names_credential)
        return std::string_view::npos;
    size_t pos = 0;
    std::string word;
    bool too_long = false;
    for (size_t start; (start = read_word(line, pos, word, SIZE_MAX, too_long)) != std::string_view::npos;)
        if (services->names_credential(word))
            return start;
    return std::string_view::npos;
}

} // namespace

std::string CLI_line_for_not_found(const std::string& line, size_t secret_from)
{
    // A word that names a credential field is quoted as a secret typed from its first byte on would be.
    secret_from = std::min(secret_from, credential_word_start(line));
    const bool typed_secret = secret_from < line.size();
    const std::string_view shown = std::string_view(line).substr(0, typed_secret ? secret_from : line.size());
    std::vector<std::string> words;
    CLI_tokenize_line(line, words);
    if (words.empty())
        return typed_secret ? std::string(CLI_hidden_word) : line;
    if (!names_a_command(words)) {
        // The first word as typed, when the secret does not begin inside it.
        size_t pos = 0;
        std::string first;
        bool too_long = false;
        const size_t start = read_word(shown, pos, first, SIZE_MAX, too_long);
        if (start == std::string_view::npos || (typed_secret && pos == shown.size()))
            return CLI_hidden_word;
        return CLI_line_for_messages(std::string(shown.substr(start, pos - start)));
    }
    if (!typed_secret)
        return CLI_line_for_messages(line);
    std::string quoted = CLI_line_for_messages(std::string(shown));
    if (quoted != shown)
        return quoted; // hidden from where it starts like a secret command, before the typed secret
    quoted.resize(end_of_shown_text(quoted));
    return quoted.empty() ? std::string(CLI_hidden_word) : quoted + " " + CLI_hidden_word;
}

void CLI_register_token_handler(const std::string& type_name, CLI_token_handler* handler)
{
    state().handlers[type_name] = handler;
}

std::vector<CLI_command_info> CLI_get_command_list()
{
    std::vector<CLI_command_info> list;
    for (const CLI_command_record& record : state().records)
        list.push_back({ record.words, record.help });
    return list;
}

const std::vector<CLI_command_record>& CLI_command_records() { return state().records; }

void CLI_tokenize_line(std::string_view text, std::vector<std::string>& words, bool* ends_between_words)
{
    words.clear();
    size_t pos = 0;
    size_t last_end = 0;
    std::string word;
    bool too_long = false;
    while (read_word(text, pos, word, SIZE_MAX, too_long) != std::string_view::npos) {
        words.push_back(std::move(word));
        last_end = pos;
    }
    // A word ends between words only at a blank outside quotes; a line that ends inside quotes or after a
    // backslash ends within its last word.
    if (ends_between_words)
        *ends_between_words = !words.empty() && last_end < text.size();
}

std::string CLI_token_type_name(const std::string& word)
{
    const size_t colon = word.find(':');
    const size_t close = word.find('>');
    if (colon == std::string::npos || close == std::string::npos || colon > close)
        return word;
    return word.substr(0, colon) + word.substr(close);
}

bool CLI_token_matches(const std::string& syntax_word, const std::string& input_word)
{
    if (syntax_word.empty())
        return false;
    if (syntax_word[0] == '<') {
        const std::string type = CLI_token_type_name(syntax_word);
        const auto it = state().handlers.find(type);
        return it != state().handlers.end() && it->second->accept(type, input_word);
    }
    return syntax_word == input_word;
}

void CLI_complete_token(const std::string& syntax_word, const std::string& partial, std::vector<std::string>& candidates)
{
    candidates.clear();
    if (!syntax_word.empty() && syntax_word[0] == '<') {
        const std::string type = CLI_token_type_name(syntax_word);
        const auto it = state().handlers.find(type);
        if (it != state().handlers.end())
            it->second->complete(type, partial, candidates);
        return;
    }
    if (syntax_word.size() >= partial.size() && syntax_word.compare(0, partial.size(), partial) == 0)
        candidates.push_back(syntax_word);
}

// ---- Life cycle -----------------------------------------------------------------------------------------------

bool CLI_registry_open() { return state().registry_open; }

void CLI_register_static_records()
{
    for (auto* node = internal_dlist<CLI_register_base>::head(); node; node = node->next())
        static_cast<CLI_register_base*>(node)->register_now();
    state().registry_open = true;
}

void CLI_init()
{
    UTL_ASSERT(CLI_allowed());
    debug_log_printf(1, "CLI", "Initializing...");
    CLI_register_token_handler("<int>", &g_int_handler);
    CLI_register_token_handler("<float>", &g_float_handler);
    CLI_register_token_handler("<string>", &g_string_handler);
    cmnd_register_cli_commands();
    CLI_telnet_create_server();
    CLI_register_builtins();
    const auto steps = UTL_services<CLI_init_services>::get();
    if (steps->register_ui_test_commands)
        steps->register_ui_test_commands();
    CLI_register_test_setup_commands();
    if (steps->register_mempool_command)
        steps->register_mempool_command();
}

void CLI_per_frame()
{
    UTL_ASSERT(CLI_allowed());
    cli_state& s = state();
    cli_state::walk walk { s.objects.begin() };
    s.walks.push_back(&walk);
    while (walk.position != s.objects.end()) {
        walk.current_destroyed = false;
        CLI_object* object = *walk.position;
        object->per_frame();
        if (!walk.current_destroyed)
            ++walk.position;
    }
    std::erase(s.walks, &walk);
}

bool CLI_acting()
{
    if (!CLI_allowed())
        return false;
    const cli_state& s = state();
    return std::any_of(s.objects.begin(), s.objects.end(), [](const CLI_object* object) { return object->acting(); });
}

void CLI_shutdown()
{
    cli_state& s = state();
    CLI_telnet_destroy_server();
    CLI_script_shutdown();
    cli_timing_enabled = false;
    s.records.clear();
    s.registry_open = false;
    s.handlers.clear();
    {
        const std::lock_guard guard(s.secrets_lock);
        s.secrets.clear();
    }
    s.objects.clear();
    s.walks.clear();
}

// ---- The output filter's reading ------------------------------------------------------------------------------

namespace {

// Whether the secret words at the start of `rest` are hidden already, as the command line's own masks hide them:
// at most the words the secret command shows, then CLI_hidden_word, and after it only the quote or stop that
// closes a message ("Command not found: '... ********'.").
bool hidden_already(std::string_view rest, size_t shown_words)
{
    static constexpr std::string_view closing = "'\".,:;)]";
    const std::string_view mask = CLI_hidden_word;
    size_t pos = 0;
    for (size_t words = 0;; ++words) {
        while (pos < rest.size() && is_space(rest[pos]))
            ++pos;
        if (pos == rest.size())
            return false;
        if (rest.substr(pos, mask.size()) == mask) {
            for (pos += mask.size(); pos < rest.size(); ++pos)
                if (!is_space(rest[pos]) && closing.find(rest[pos]) == std::string_view::npos)
                    return false;
            return true;
        }
        if (words == shown_words)
            return false;
        while (pos < rest.size() && !is_space(rest[pos]))
            ++pos;
    }
}

// Whether the word may stand in the line as the loose reading reads it: the line's printable ASCII bytes, in lower
// case and without blanks, quotes and backslashes, hold a piece within twice the word's slips of it, counting
// letters added, dropped or changed (a swap of neighbours, one slip to the reading, is two such changes). Leaving a
// byte out never takes a piece further from the word: the reading skips quotes, backslashes and invisible
// characters, a blank or another character only parts words, and a byte that matches no letter of the word costs
// a change wherever it stands. So a line that holds the prefix's last word as the reading sees it always passes;
// a line that passes is then read. The log's lines, which nearly never hold a secret prefix, are let go at a
// glance: one pass over the bytes, the word's columns held as the bits of one number (Myers' bit-parallel
// search), nothing allocated.
bool may_hold_word(std::string_view line, std::string_view word)
{
    const size_t m = word.size();
    if (m == 0 || m > 64)
        return true; // no glance for such a word: read the line
    const size_t limit = 2 * allowed_slips(word);
    uint64_t columns_of[128] = {}; // the columns of the word that hold each letter
    for (size_t j = 0; j < m; ++j)
        columns_of[static_cast<unsigned char>(lower(word[j])) & 0x7f] |= uint64_t(1) << j;
    const uint64_t last = uint64_t(1) << (m - 1);
    // The changes between neighbouring cells of the column (+1, -1) as bits; the last cell's value.
    uint64_t up = ~uint64_t(0);
    uint64_t down = 0;
    size_t changes = m;
    for (const char byte : line) {
        const unsigned char code = static_cast<unsigned char>(byte);
        if (code <= ' ' || code >= 0x7f || byte == '"' || byte == '\\')
            continue;
        const uint64_t equal = columns_of[static_cast<unsigned char>(lower(byte))];
        const uint64_t x_down = equal | down;
        const uint64_t x_across = (((equal & up) + up) ^ up) | equal;
        // A piece may begin anywhere: the first row stays 0, so nothing enters the shifts below.
        uint64_t across_up = down | ~(x_across | up);
        uint64_t across_down = up & x_across;
        if (across_up & last)
            ++changes;
        else if (across_down & last)
            --changes;
        if (changes <= limit)
            return true;
        across_up <<= 1;
        across_down <<= 1;
        up = across_down | ~(x_down | across_up);
        down = across_up & x_down;
    }
    return false;
}

} // namespace

bool CLI_hide_secret_words(std::string_view line, std::vector<output_filter_place>& places)
{
    // What stands for the secret words: a blank, then the hidden word, as the command line's messages show them.
    static constexpr std::string_view shown = " ********";
    static_assert(shown.substr(1) == std::string_view(CLI_hidden_word));
    cli_state& s = state();
    const std::lock_guard guard(s.secrets_lock);
    // A prefix stands in the line only where its last word does.
    const bool may_hold = std::any_of(s.secrets.begin(), s.secrets.end(), [&](const cli_state::secret_words& secret) {
        return !secret.prefix.empty() && may_hold_word(line, secret.prefix.back());
    });
    if (!may_hold)
        return false;
    CLI_secret_scan scan;
    const size_t secret = scan.advance(line);
    if (secret == std::string_view::npos || hidden_already(line.substr(secret), scan.shown_after()))
        return false;
    // Hidden as the command line's messages hide a line (CLI_line_for_messages): from the end of what they show.
    places.push_back({ end_of_shown_text(line.substr(0, secret)), line.size(), shown });
    return true;
}
