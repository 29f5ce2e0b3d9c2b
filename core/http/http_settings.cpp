#include "core/http/http_settings.h"

#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/files/file_ops.h"
#include "core/thread/UTL_broadcaster.h"
#include "core/thread/UTL_thread.h"
#include "core/types/base64.h"
#include "core/types/command_line_options.h"
#include "core/types/output_filter.h"
#include "core/types/str_utils.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <list>
#include <span>
#include <utility>
#include <vector>

namespace {

// The one place that names the maker's services. ".example" is reserved for exactly this use: nothing answers
// there until an installation is configured with the real addresses.
constexpr const char* default_lookup_server = "https://lookup.corvida.example";
constexpr const char* default_staging_server = "https://staging-lookup.corvida.example";
constexpr const char* default_signing_server = "https://download-auth.corvida.example";
constexpr const char* default_identity_server = "https://identity.corvida.example";

// Redirect chains longer than this are a loop or an attack, not a mirror moving house.
constexpr long max_redirects = 10;

constexpr std::string_view redacted_marker = "{redacted}";

// Where one handle's verbose trace goes and what must never appear in it.
struct trace_context {
    FILE* stream = nullptr;
    std::vector<std::string> secrets; // longest first, so a secret that contains another goes whole

    bool operator==(const trace_context& other) const { return stream == other.stream && secrets == other.secrets; }
};

struct http_settings_state {
    UTL_critical_section lock; // the proxy lock: guards proxy and services
    std::string proxy;
    UTL_http_service_settings services = UTL_http_default_service_settings();

    // libcurl tells nobody when a handle is cleaned up, and a handle may outlive the call that configured it, so
    // a trace context cannot be freed with its handle. Contexts are kept by value instead, one per stream and
    // proxy credentials, which stays a handful for a whole run.
    UTL_critical_section trace_lock;
    std::list<trace_context> traces;
};

// Never destroyed: transfer threads may prepare a handle while the process exits.
http_settings_state& state()
{
    static auto* s = new http_settings_state;
    return *s;
}

std::atomic<int32_t> http_ready { 0 };
std::atomic<bool> wants_beta { false };

// Where a word of a text ends: an address in a message or a log line runs up to the next one.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// What a user name without a scheme is read as made of: letters, digits and the marks an address allows in one,
// but no quote, bracket, '=' or ',', which stand around a name in a message, an option or a JSON text.
bool is_user_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::string_view("-._~%!$&*+;").find(c) != std::string_view::npos || static_cast<unsigned char>(c) >= 0x80;
}

// Where a lower-case word first stands in text, in any case; npos when it does not.
size_t find_no_case(std::string_view text, std::string_view word)
{
    for (size_t i = 0; i + word.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < word.size() && (text[i + k] | 0x20) == word[k])
            ++k;
        if (k == word.size())
            return i;
    }
    return std::string_view::npos;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// An absolute http or https address with a host, without its trailing '/'; empty when it is not one.
std::string service_base_or_empty(std::string url)
{
    size_t host = 0;
    if (starts_with_no_case(url, "http://"))
        host = 7;
    else if (starts_with_no_case(url, "https://"))
        host = 8;
    else
        return {};
    if (url.size() <= host || url[host] == '/' || url.find_first_of(" \t\r\n") != std::string::npos)
        return {};
    while (url.size() > host + 1 && url.back() == '/')
        url.pop_back();
    return url;
}

// ---- Redaction of logged request data ----
//
// A logged text is read at several levels: as it stands, then with one level of JSON escapes undone, then two,
// and so on, so that JSON or form data carried inside a JSON string ({"data":"{\"password\":\"...\"}"}) is read
// as what it is. Every byte of a level knows where its source begins in the logged text, so a value found at any
// level replaces the logged bytes it came from, whole escapes and all, and everything else stays as written. Each
// level of nesting doubles the backslashes before a quote: eight levels are far beyond what any peer sends, and
// keep a hostile text to nine passes.
constexpr int max_string_nesting = 8;

struct redaction_level {
    std::string text;
    std::vector<size_t> origin; // empty at the first level, where every byte is its own source
    // For each byte of text: a quote that stood unescaped at a level below, so that it ended a string there. The
    // strings of this level lie inside the strings of the level below, so none of them runs past such a quote,
    // however many backslashes stand before it here. Empty at the first level.
    std::vector<bool> outer_quote;

    // Where the source of text[i] begins in the logged text; text.size() gives the logged text's end.
    size_t source(size_t i) const { return origin.empty() ? i : origin[i]; }
    bool is_outer_quote(size_t i) const { return !outer_quote.empty() && outer_quote[i]; }
};

// Values to replace, [begin, end) in the logged text. An empty range is an empty value, which gets the marker too.
using redaction_ranges = std::vector<std::pair<size_t, size_t>>;

void add_value(const redaction_level& level, size_t begin, size_t end, redaction_ranges& ranges)
{
    ranges.emplace_back(level.source(begin), level.source(end));
}

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of the four hex digits at text[at], or -1.
int hex4_value(std::string_view text, size_t at)
{
    if (at + 4 > text.size())
        return -1;
    int code = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = hex_digit_value(text[i]);
        if (digit < 0)
            return -1;
        code = code * 16 + digit;
    }
    return code;
}

// The next level of a text: its JSON escapes undone once. A "\u" escape beyond ASCII becomes one byte that spells
// none of the names; a backslash that begins no escape stays as it is. false when nothing was undone, so that
// there is no next level.
bool undo_json_escapes(const redaction_level& from, redaction_level& to)
{
    static constexpr std::string_view simple = "\"\\/bfnrt";
    static constexpr std::string_view meaning = "\"\\/\b\f\n\r\t";
    const std::string_view text = from.text;
    if (text.find('\\') == std::string_view::npos)
        return false;
    to.text.clear();
    to.origin.clear();
    to.outer_quote.clear();
    to.text.reserve(text.size());
    to.origin.reserve(text.size() + 1);
    to.outer_quote.reserve(text.size());
    bool undone = false;
    size_t i = 0;
    while (i < text.size()) {
        to.origin.push_back(from.source(i));
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (const size_t k = simple.find(text[i + 1]); k != std::string_view::npos) {
                to.text += meaning[k];
                to.outer_quote.push_back(from.is_outer_quote(i + 1));
                i += 2;
                undone = true;
                continue;
            }
            if (const int code = text[i + 1] == 'u' ? hex4_value(text, i + 2) : -1; code >= 0) {
                to.text += code < 0x80 ? static_cast<char>(code) : '\x80';
                to.outer_quote.push_back(false);
                i += 6;
                undone = true;
                continue;
            }
        }
        // A quote that no backslash escapes ends a string at this level.
        to.outer_quote.push_back(text[i] == '"');
        to.text += text[i++];
    }
    to.origin.push_back(from.source(text.size()));
    return undone;
}

// Whether the form key that ends at text[end] (its '=') ends with name as a server reads the key: percent-encoding
// undone ("pass%77ord", "client%5Fsecret") and the blanks of a form ('+', "%20") after the name left out. Anything
// may stand before the name, as before the plain key. The names are lower-case letters and '_', and no "%XX" ends
// in one of those, so reading backwards takes each byte one way only.
bool form_key_ends_with(std::string_view text, size_t end, std::string_view name)
{
    auto encodes = [&](size_t at, char c) { // a "%XX" that ends at text[at] spells c
        if (at < 3 || text[at - 3] != '%')
            return false;
        const int high = hex_digit_value(text[at - 2]);
        const int low = hex_digit_value(text[at - 1]);
        return high >= 0 && low >= 0 && high * 16 + low == static_cast<unsigned char>(c);
    };
    size_t at = end;
    while (at > 0 && (text[at - 1] == '+' || encodes(at, ' ')))
        at -= text[at - 1] == '+' ? 1 : 3;
    for (size_t k = name.size(); k-- > 0;) {
        if (at > 0 && text[at - 1] == name[k])
            --at;
        else if (encodes(at, name[k]))
            at -= 3;
        else
            return false;
    }
    return true;
}

// The position after the blanks at text[at], escaped ones ("\n", "\\n") of a string inside a string included.
size_t skip_blanks_at_any_level(std::string_view text, size_t at)
{
    while (at < text.size()) {
        if (is_json_blank(text[at])) {
            ++at;
            continue;
        }
        size_t letter = at;
        while (letter < text.size() && text[letter] == '\\')
            ++letter;
        if (letter == at || letter == text.size()
            || std::string_view("nrt").find(text[letter]) == std::string_view::npos)
            break;
        at = letter + 1;
    }
    return at;
}

// Where a form value that begins at text[begin] ends: at the next '&'; or where the JSON string that carries the
// form ends, before the backslashes of a quote (escaped or not, for a string inside a string) that what follows a
// string in JSON follows (',', ':', '}' or ']', after blanks, or the end of the text); else at the end of the text.
// A form percent-encodes the quotes of its own values, so no such quote stands inside one.
size_t form_value_end(std::string_view text, size_t begin)
{
    size_t i = begin;
    while (i < text.size() && text[i] != '&') {
        if (text[i] != '"' && text[i] != '\\') {
            ++i;
            continue;
        }
        size_t quote = i;
        while (quote < text.size() && text[quote] == '\\')
            ++quote;
        if (quote == text.size() || text[quote] != '"') {
            i = quote;
            continue;
        }
        const size_t after = skip_blanks_at_any_level(text, quote + 1);
        if (after == text.size() || std::string_view(",:}]").find(text[after]) != std::string_view::npos)
            return i;
        i = quote + 1;
    }
    return i;
}

// The values of form pairs whose keys end with one of the names: "key=value" anywhere in the text (a url's query,
// a form body, a form inside a JSON string), the value up to form_value_end, even when it is empty.
void find_form_values(const redaction_level& level, std::span<const std::string_view> names, redaction_ranges& ranges)
{
    const std::string_view text = level.text;
    size_t covered = 0; // the end of the last value found: a '=' before it is part of that value
    for (size_t equals = text.find('='); equals != std::string_view::npos; equals = text.find('=', equals + 1)) {
        if (equals < covered || std::none_of(names.begin(), names.end(), [&](std::string_view name) {
                return form_key_ends_with(text, equals, name);
            }))
            continue;
        covered = form_value_end(text, equals + 1);
        add_value(level, equals + 1, covered, ranges);
    }
}

// A JSON string that begins at text[pos] (a quote), read with its escapes undone, as long as it may still be one of
// the names (at most longest bytes, all ASCII): false when it is no such string. end receives the position after
// its closing quote.
bool read_json_name(std::string_view text, size_t pos, size_t longest, std::string& name, size_t& end)
{
    name.clear();
    size_t i = pos + 1;
    while (i < text.size() && name.size() <= longest) {
        const char c = text[i];
        if (c == '"') {
            end = i + 1;
            return true;
        }
        if (c != '\\') {
            name += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size())
            return false;
        const char e = text[i + 1];
        static constexpr std::string_view simple = "\"\\/bfnrt";
        static constexpr std::string_view meaning = "\"\\/\b\f\n\r\t";
        if (const size_t k = simple.find(e); k != std::string_view::npos) {
            name += meaning[k];
            i += 2;
            continue;
        }
        if (e != 'u' || i + 6 > text.size())
            return false;
        unsigned code = 0;
        for (size_t d = i + 2; d < i + 6; ++d) {
            const char h = text[d];
            const int digit = h >= '0' && h <= '9' ? h - '0'
                : h >= 'a' && h <= 'f'             ? h - 'a' + 10
                : h >= 'A' && h <= 'F'             ? h - 'A' + 10
                                                   : -1;
            if (digit < 0)
                return false;
            code = code * 16 + static_cast<unsigned>(digit);
        }
        if (code >= 0x80)
            return false; // the names are plain ASCII: no other character spells one
        name += static_cast<char>(code);
        i += 6;
    }
    return false;
}

// The string values of JSON members with the given names: "name" : "value" with any blanks around the colon;
// escaped quotes stay inside the value. A name counts as JSON reads it, whatever escapes spell it
// ("access\u005ftoken" is "access_token"). Every quote in the text is taken for the start of a name, so that a
// pair hidden inside the value of another (malformed JSON, or a value that names a key) is still found.
void find_json_values(const redaction_level& level, std::span<const std::string_view> names, redaction_ranges& ranges)
{
    const std::string_view text = level.text;
    size_t longest = 0;
    for (std::string_view name : names)
        longest = std::max(longest, name.size());
    std::string name;
    for (size_t pos = text.find('"'); pos != std::string_view::npos; pos = text.find('"', pos + 1)) {
        size_t i = 0;
        if (!read_json_name(text, pos, longest, name, i)
            || std::find(names.begin(), names.end(), std::string_view(name)) == names.end())
            continue;
        auto skip_blanks = [&] {
            while (i < text.size() && is_json_blank(text[i]))
                ++i;
        };
        skip_blanks();
        if (i >= text.size() || text[i] != ':')
            continue;
        ++i;
        skip_blanks();
        if (i >= text.size() || text[i] != '"')
            continue;
        // The value ends at the first quote that no backslash escapes: one with an even number of backslashes
        // before it (a backslash takes the byte after it along), or one that ended a string a level below.
        const size_t value = ++i;
        while (i < text.size() && text[i] != '"')
            i += text[i] == '\\' && i + 1 < text.size() && !level.is_outer_quote(i + 1) ? 2 : 1;
        add_value(level, value, i, ranges);
    }
}

// The text with each value replaced by the marker; values that overlap or touch share one marker.
std::string with_values_replaced(std::string_view text, redaction_ranges& ranges)
{
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t r = 0; r < ranges.size();) {
        const size_t begin = ranges[r].first;
        size_t end = ranges[r].second;
        for (++r; r < ranges.size() && ranges[r].first <= end; ++r)
            end = std::max(end, ranges[r].second);
        out.append(text.substr(copied, begin - copied));
        out += redacted_marker;
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_no_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

// The user name and the password of an address's user information, as written; false when it has no password.
bool split_userinfo(std::string_view userinfo, std::string_view& user, std::string_view& password)
{
    const size_t colon = userinfo.find(':');
    user = userinfo.substr(0, colon);
    password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    return colon != std::string_view::npos;
}

// Everything of a proxy setting that would give its credentials away: the user name and password as written
// and as libcurl decodes them, and the Basic credential built from them.
std::vector<std::string> proxy_secrets(std::string_view proxy)
{
    std::vector<std::string> secrets;
    size_t begin = 0;
    size_t end = 0;
    if (!UTL_http_find_userinfo(proxy, UTL_http_address_kind::proxy, begin, end))
        return secrets;
    const std::string_view userinfo = proxy.substr(begin, end - begin);
    std::string_view user;
    std::string_view password;
    split_userinfo(userinfo, user, password);
    auto add = [&](std::string text) {
        if (!text.empty() && std::find(secrets.begin(), secrets.end(), text) == secrets.end())
            secrets.push_back(std::move(text));
    };
    add(std::string(userinfo));
    add(std::string(user));
    add(std::string(password));
    const std::string plain_user = str_percent_decoded(user);
    const std::string plain_password = str_percent_decoded(password);
    add(plain_user);
    add(plain_password);
    for (const std::string& pair :
        { plain_user + ":" + plain_password, std::string(user) + ":" + std::string(password) })
        add(base64_encode(pair.data(), pair.size()));
    std::sort(
        secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

// What the output filter's registry must hide of an address that carries a password: the password and the
// "user:password" pair, as written and as libcurl decodes them, and the Basic credential libcurl builds from the
// pair (of either form). The user name alone is no secret; an address without a password holds none.
std::vector<std::string> address_secrets(std::string_view address, UTL_http_address_kind kind)
{
    size_t begin = 0;
    size_t end = 0;
    if (!UTL_http_find_userinfo(address, kind, begin, end))
        return {};
    const std::string_view userinfo = address.substr(begin, end - begin);
    std::string_view user;
    std::string_view password;
    if (!split_userinfo(userinfo, user, password) || password.empty())
        return {};
    const std::string plain_pair = str_percent_decoded(user) + ":" + str_percent_decoded(password);
    return { std::string(password), str_percent_decoded(password), std::string(userinfo), plain_pair,
        base64_encode(userinfo.data(), userinfo.size()), base64_encode(plain_pair.data(), plain_pair.size()) };
}

// A proxy with user information as libcurl is handed it: the address without "user:password@", and the user name
// and password with their percent-encoding undone.
struct proxy_parts {
    std::string address;
    std::string user;
    std::string password;
    bool has_password = false;
};

bool read_proxy(std::string_view proxy, proxy_parts& parts)
{
    size_t begin = 0;
    size_t end = 0;
    if (!UTL_http_find_userinfo(proxy, UTL_http_address_kind::proxy, begin, end))
        return false;
    std::string_view user;
    std::string_view password;
    parts.has_password = split_userinfo(proxy.substr(begin, end - begin), user, password);
    parts.address = std::string(proxy.substr(0, begin)) + std::string(proxy.substr(end + 1));
    parts.user = str_percent_decoded(user);
    parts.password = str_percent_decoded(password);
    return true;
}

// The proxy variable libcurl takes for a transfer to url, as it chooses one: for http "http_proxy" (lower case
// only), for https "https_proxy", else "HTTPS_PROXY"; then "all_proxy", else "ALL_PROXY". A variable set but empty
// counts as unset. Null for other schemes and when none is set.
const char* environment_proxy_for(std::string_view url)
{
    const auto variable = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value && *value ? value : nullptr;
    };
    const char* value = nullptr;
    if (starts_with_no_case(url, "http://"))
        value = variable("http_proxy");
    else if (starts_with_no_case(url, "https://"))
        value = (value = variable("https_proxy")) ? value : variable("HTTPS_PROXY");
    else
        return nullptr;
    if (!value)
        value = variable("all_proxy");
    return value ? value : variable("ALL_PROXY");
}

// Whether a proxy address's user information is one that every reader of addresses takes as we do: made of the
// characters a user information may hold as it stands (letters, digits, "-._~", "!$&'()*+,;=", ':' and "%XX").
// Anything else (an '@', '/', '?' or '#', a blank, a quote) libcurl's own reading cuts elsewhere or refuses.
bool userinfo_reads_alike(std::string_view proxy)
{
    size_t begin = 0;
    size_t end = 0;
    if (!UTL_http_find_userinfo(proxy, UTL_http_address_kind::proxy, begin, end))
        return true;
    for (size_t i = begin; i < end; ++i) {
        const char c = proxy[i];
        if (c == '%') {
            if (i + 2 >= end || hex_digit_value(proxy[i + 1]) < 0 || hex_digit_value(proxy[i + 2]) < 0)
                return false;
            i += 2;
        } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                       || std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos)) {
            return false;
        }
    }
    return true;
}

const trace_context* find_trace_context(FILE* stream, std::vector<std::string> secrets)
{
    trace_context wanted { stream, std::move(secrets) };
    http_settings_state& s = state();
    UTL_critical_section_guard guard(s.trace_lock);
    for (const trace_context& c : s.traces)
        if (c == wanted)
            return &c;
    s.traces.push_back(std::move(wanted));
    return &s.traces.back();
}

// Replaces every secret in text by the marker; markers already there are kept as they are, so a short secret
// cannot eat into one.
std::string without_secrets(std::string_view text, const std::vector<std::string>& secrets)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, redacted_marker.size()) == redacted_marker) {
            out += redacted_marker;
            i += redacted_marker.size();
            continue;
        }
        bool replaced = false;
        for (const std::string& secret : secrets) {
            if (text.substr(i, secret.size()) == secret) {
                out += redacted_marker;
                i += secret.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text[i++];
    }
    return out;
}

// libcurl's own notes name credentials it did not get from us too: an address from the proxy environment
// variables, with or without a scheme ("Uses proxy env variable http_proxy == 'ann:pw@...'"), which the address
// reading takes, and the proxy user ("Proxy auth using Basic with user 'ann'").
void redact_note_credentials(std::string& line)
{
    // The note of an environment proxy quotes the variable's value whole: it is read as a proxy, blanks and all.
    static constexpr std::string_view variable_note = "Uses proxy env variable ";
    static constexpr std::string_view value_opening = " == '";
    if (const size_t note = line.find(variable_note); note != std::string::npos) {
        const size_t opening = line.find(value_opening, note + variable_note.size());
        const size_t closing = line.rfind('\'');
        const size_t value = opening + value_opening.size();
        size_t begin = 0;
        size_t end = 0;
        if (opening != std::string::npos && closing != std::string::npos && closing >= value
            && UTL_http_find_userinfo(
                std::string_view(line).substr(value, closing - value), UTL_http_address_kind::proxy, begin, end))
            line.replace(value + begin, end - begin, redacted_marker);
    }
    line = UTL_http_redact_address_credentials(line);
    size_t pos = 0;
    static constexpr std::string_view user_note = "with user '";
    while ((pos = line.find(user_note, pos)) != std::string::npos) {
        const size_t begin = pos + user_note.size();
        const size_t end = line.find('\'', begin);
        if (end == std::string::npos)
            break;
        line.replace(begin, end - begin, redacted_marker);
        pos = begin + redacted_marker.size() + 1;
    }
}

// One line of the trace with its line end; header lines carry "Name: value".
std::string redacted_trace_line(std::string_view line, bool header, const trace_context& context)
{
    std::string text(line);
    if (header) {
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            const std::string_view name = std::string_view(text).substr(0, colon);
            static constexpr std::string_view secret_headers[]
                = { "authorization", "proxy-authorization", "cookie", "set-cookie" };
            for (std::string_view secret : secret_headers) {
                if (equals_no_case(name, secret)) {
                    size_t line_end = text.size();
                    while (line_end > colon + 1 && (text[line_end - 1] == '\n' || text[line_end - 1] == '\r'))
                        --line_end;
                    text = text.substr(0, colon) + ": " + std::string(redacted_marker) + text.substr(line_end);
                    break;
                }
            }
        }
    } else {
        redact_note_credentials(text);
    }
    return without_secrets(text, context.secrets);
}

// Writes the trace as libcurl's own verbose output would, one prefix per line; body data is left out, as
// libcurl leaves it out.
int write_redacted_trace(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    const auto* context = static_cast<const trace_context*>(user);
    if (!context || !context->stream)
        return 0;
    int kind = 0;
    switch (type) {
    case CURLINFO_TEXT:
        kind = UTL_http_trace_note;
        break;
    case CURLINFO_HEADER_IN:
        kind = UTL_http_trace_reply_headers;
        break;
    case CURLINFO_HEADER_OUT:
        kind = UTL_http_trace_request_headers;
        break;
    default:
        return 0;
    }
    const std::string out = UTL_http_redacted_trace(kind, std::string_view(data, size), context->secrets);
    // The trace goes into files for support staff: it passes the program's output filter as the log does.
    std::string filtered;
    const std::string& shown = UTL_filter_output(out, filtered) ? filtered : out;
    std::fwrite(shown.data(), 1, shown.size(), context->stream);
    return 0;
}

} // namespace

void UTL_http_init_proxy_lock()
{
    state();
    http_ready.store(1);
    UTL_notifiable::notify_all(0, 2, nullptr);
}

bool UTL_http_proxy_lock_ready() { return http_ready.load() != 0; }

void UTL_http_get_proxy(std::string& out)
{
    UTL_critical_section_guard guard(state().lock);
    out = state().proxy;
}

std::string UTL_http_get_proxy()
{
    std::string out;
    UTL_http_get_proxy(out);
    return out;
}

void UTL_http_set_proxy(const std::string& proxy)
{
    UTL_http_register_proxy_secrets(proxy);
    UTL_critical_section_guard guard(state().lock);
    state().proxy = proxy;
}

std::string UTL_http_proxy_for_display(std::string_view proxy)
{
    return UTL_http_address_without_userinfo(proxy, UTL_http_address_kind::proxy);
}

std::string UTL_http_address_host(std::string_view address, UTL_http_address_kind kind)
{
    size_t begin = 0;
    size_t end = 0;
    std::string_view a = address.substr(
        UTL_http_find_userinfo(address, kind, begin, end) ? end + 1 : UTL_http_userinfo_start(address));
    if (const size_t path = a.find_first_of("/?#"); path != std::string_view::npos)
        a = a.substr(0, path);
    if (!a.empty() && a.front() == '[') {
        const size_t close = a.find(']');
        return std::string(close == std::string_view::npos ? a : a.substr(1, close - 1));
    }
    // One colon is a port; more are a bare IPv6 address, kept whole.
    const size_t colon = a.find(':');
    if (colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos)
        a = a.substr(0, colon);
    return std::string(a);
}

bool UTL_http_option_names_proxy(std::string_view key) { return key.find("proxy") != std::string_view::npos; }

std::string UTL_http_option_value_without_userinfo(std::string_view key, std::string_view value)
{
    size_t begin = 0;
    size_t end = 0;
    const auto kind = UTL_http_option_names_proxy(key) ? UTL_http_address_kind::proxy : UTL_http_address_kind::service;
    if (!UTL_http_find_userinfo(value, kind, begin, end))
        return std::string(value);
    return std::string(value.substr(0, begin)) + std::string(redacted_marker) + std::string(value.substr(end));
}

void UTL_http_register_address_secrets(std::string_view address)
{
    for (const std::string& secret : address_secrets(address, UTL_http_address_kind::service))
        UTL_output_filter_add_secret(secret);
}

void UTL_http_register_proxy_secrets(std::string_view proxy)
{
    for (const std::string& secret : address_secrets(proxy, UTL_http_address_kind::proxy))
        UTL_output_filter_add_secret(secret);
}

void UTL_http_register_environment_proxy_secrets()
{
    // The variables libcurl takes for either scheme, as it chooses them (environment_proxy_for).
    for (const char* url : { "http://", "https://" })
        if (const char* proxy = environment_proxy_for(url))
            UTL_http_register_proxy_secrets(proxy);
}

void UTL_http_register_command_line_secrets(const command_line_options& options)
{
    command_line_options::option_map all;
    options.get_all(all);
    for (const auto& [key, value] : all) {
        if (UTL_http_option_names_proxy(key))
            UTL_http_register_proxy_secrets(value);
        else
            UTL_http_register_address_secrets(value);
    }
}

void UTL_http_register_program_secrets(std::string_view command_line)
{
    command_line_options options;
    options.parse_only(command_line);
    UTL_http_register_command_line_secrets(options);
    UTL_http_register_environment_proxy_secrets();
}

void UTL_http_set_beta_builds(bool beta) { wants_beta.store(beta); }

bool UTL_http_beta_builds() { return wants_beta.load(); }

std::string UTL_http_user_agent()
{
    std::string agent = http_user_agent_base;
    agent += UTL_http_beta_builds() ? "-beta-" : "-final-";
    // Filled once by the log header before any transfer thread runs.
    const app_settings& settings = get_app_settings();
    agent.append(settings.os_text, strnlen(settings.os_text, sizeof settings.os_text));
    return agent;
}

UTL_http_service_settings UTL_http_default_service_settings()
{
    UTL_http_service_settings s;
    s.lookup_server = default_lookup_server;
    s.staging_server = default_staging_server;
    s.signing_server = default_signing_server;
    s.identity_server = default_identity_server;
    return s;
}

UTL_http_service_settings UTL_http_get_service_settings()
{
    UTL_critical_section_guard guard(state().lock);
    return state().services;
}

void UTL_http_set_service_settings(const UTL_http_service_settings& settings)
{
    for (const std::string* address :
        { &settings.lookup_server, &settings.staging_server, &settings.signing_server, &settings.identity_server })
        UTL_http_register_address_secrets(*address);
    UTL_critical_section_guard guard(state().lock);
    state().services = settings;
}

err_code_t UTL_http_apply_service_options(const command_line_options& options)
{
    UTL_http_service_settings s = UTL_http_default_service_settings();
    err_code_t result;
    auto take_url = [&](const char* key, std::string& field) {
        if (!options.has_option(key))
            return;
        std::string base = service_base_or_empty(options.get_value(key));
        if (base.empty()) {
            if (result.ok())
                result = err_from_errno(EINVAL, std::string(key) + " needs an http:// or https:// address");
            return;
        }
        field = std::move(base);
    };
    take_url("--lookup_server", s.lookup_server);
    take_url("--staging_server", s.staging_server);
    take_url("--signing_server", s.signing_server);
    take_url("--identity_server", s.identity_server);
    if (options.has_option("--ca_bundle")) {
        const std::string file = options.get_value("--ca_bundle");
        if (file.empty()) {
            if (result.ok())
                result = err_from_errno(EINVAL, "--ca_bundle needs a file");
        } else {
            s.ca_bundle = file;
        }
    }
    UTL_http_set_service_settings(s);
    return result;
}

std::string UTL_http_lookup_base(bool staging)
{
    UTL_critical_section_guard guard(state().lock);
    return staging ? state().services.staging_server : state().services.lookup_server;
}

std::string ins_lookup_url(const std::string& path)
{
    return UTL_http_lookup_base(get_command_line_options().has_option("--staging")) + path;
}

err_code_t UTL_http_apply_settings(void* easy_handle, const UTL_http_transfer_settings& settings)
{
    CURL* h = static_cast<CURL*>(easy_handle);
    CURLcode failed = CURLE_OK;
    const char* failed_option = "";
    auto check = [&](CURLcode r, const char* option) {
        if (r != CURLE_OK && failed == CURLE_OK) {
            failed = r;
            failed_option = option;
        }
    };
#define HTTP_SET(option, value) check(curl_easy_setopt(h, option, value), #option)

    HTTP_SET(CURLOPT_VERBOSE, (settings.flags & http_flag_verbose) ? 1L : 0L);
    HTTP_SET(CURLOPT_FORBID_REUSE, (settings.flags & http_flag_forbid_reuse) ? 1L : 0L);
    FILE* const trace_stream = settings.verbose_stream ? settings.verbose_stream : stderr;
    HTTP_SET(CURLOPT_STDERR, trace_stream);

    // Only web protocols, before and after a redirect: a server must not be able to send us to file:// or
    // any other scheme libcurl knows. Credentials stay with the host they were given for.
    HTTP_SET(CURLOPT_PROTOCOLS_STR, "http,https");
    HTTP_SET(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    HTTP_SET(CURLOPT_FOLLOWLOCATION, 1L);
    HTTP_SET(CURLOPT_MAXREDIRS, max_redirects);
    HTTP_SET(CURLOPT_UNRESTRICTED_AUTH, 0L);

    HTTP_SET(CURLOPT_CONNECTTIMEOUT, static_cast<long>(UTL_http_connect_timeout_seconds));
    HTTP_SET(CURLOPT_NOSIGNAL, 1L);
    HTTP_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout_ms));

    // Verified peers, always. A revocation check that cannot complete (offline, no distribution point) does not
    // fail the handshake where the TLS back end makes such checks.
    HTTP_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    HTTP_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    HTTP_SET(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    HTTP_SET(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    HTTP_SET(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    HTTP_SET(CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));

    std::string proxy;
    std::string ca_bundle;
    {
        UTL_critical_section_guard guard(state().lock);
        proxy = state().proxy;
        ca_bundle = state().services.ca_bundle;
    }
    // The proxy that libcurl is to be handed read: the setting, or the environment's when libcurl would misread it.
    const bool direct = (settings.flags & http_flag_no_proxy) != 0;
    std::string handed = direct ? std::string() : proxy;
    proxy_parts parts;
    if (!direct && handed.empty() && !settings.url.empty())
        if (const char* variable = environment_proxy_for(settings.url);
            variable && read_proxy(variable, parts) && !userinfo_reads_alike(variable))
            handed = variable;
    const bool with_userinfo = !handed.empty() && read_proxy(handed, parts);

    // libcurl's own trace would write the proxy's Basic credential and user name as they are; ours writes the
    // same lines without them. Set on every handle, so that a reused handle never falls back to the raw trace.
    const trace_context* trace = find_trace_context(trace_stream, proxy_secrets(handed));
    HTTP_SET(CURLOPT_DEBUGFUNCTION, write_redacted_trace);
    HTTP_SET(CURLOPT_DEBUGDATA, const_cast<trace_context*>(trace));

    if (!ca_bundle.empty()) {
        HTTP_SET(CURLOPT_CAINFO, ca_bundle.c_str());
        HTTP_SET(CURLOPT_PROXY_CAINFO, ca_bundle.c_str());
    }

    HTTP_SET(CURLOPT_ACCEPT_ENCODING, settings.accept_encoding ? "" : static_cast<const char*>(nullptr));

    // An empty CURLOPT_PROXY turns every proxy off, the environment's included; null gives the handle back
    // libcurl's default (the environment), so a reused handle follows a setting that was cleared.
    if (direct)
        HTTP_SET(CURLOPT_PROXY, "");
    else if (with_userinfo)
        HTTP_SET(CURLOPT_PROXY, parts.address.c_str());
    else if (!handed.empty())
        HTTP_SET(CURLOPT_PROXY, handed.c_str());
    else
        HTTP_SET(CURLOPT_PROXY, static_cast<const char*>(nullptr));
    // Null lets a proxy without user information, or the environment's as libcurl reads it, go without any.
    HTTP_SET(CURLOPT_PROXYUSERNAME, with_userinfo ? parts.user.c_str() : static_cast<const char*>(nullptr));
    HTTP_SET(CURLOPT_PROXYPASSWORD,
        with_userinfo && parts.has_password ? parts.password.c_str() : static_cast<const char*>(nullptr));

    const std::string agent = settings.user_agent.empty() ? UTL_http_user_agent() : settings.user_agent;
    HTTP_SET(CURLOPT_USERAGENT, agent.c_str());
#undef HTTP_SET

    if (failed != CURLE_OK)
        return err_from_curl(failed, failed_option);
    return err_no_error;
}

void UTL_http_stall_clock::start(uint64_t now_usec, uint64_t limit_usec)
{
    m_limit_usec = limit_usec;
    m_waiting_since_usec = now_usec;
    m_last_byte_usec = now_usec;
    m_heard = false;
    m_status = 0;
}

void UTL_http_stall_clock::on_bytes(uint64_t now_usec)
{
    m_last_byte_usec = now_usec;
    m_heard = true;
}

void UTL_http_stall_clock::on_header_line(std::string_view line, uint64_t now_usec)
{
    on_bytes(now_usec);
    if (line.substr(0, 5) == "HTTP/") {
        // "HTTP/1.1 301 Moved Permanently", "HTTP/2 100"
        const size_t blank = line.find(' ');
        int32_t status = 0;
        for (size_t i = blank == std::string_view::npos ? line.size() : blank + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000; ++i)
            status = status * 10 + (line[i] - '0');
        m_status = status;
        m_inside_headers = true;
        return;
    }
    if (line == "\r\n" || line == "\n") {
        m_inside_headers = false;
        // The end of one reply's headers. After an interim reply or a redirect another reply is to come.
        if ((m_status >= 100 && m_status < 200) || (m_status >= 300 && m_status < 400)) {
            m_waiting_since_usec = now_usec;
            m_heard = false;
        }
        m_status = 0;
    }
}

bool UTL_http_stall_clock::stalled(uint64_t now_usec) const
{
    if (m_heard)
        return now_usec > m_last_byte_usec && now_usec - m_last_byte_usec > m_limit_usec;
    const uint64_t set_up_usec = static_cast<uint64_t>(UTL_http_connect_timeout_seconds) * 1000000;
    return now_usec > m_waiting_since_usec && now_usec - m_waiting_since_usec > set_up_usec + m_limit_usec;
}

std::string UTL_http_redact(std::string_view text)
{
    // A form key counts when it ends with one of these, as the plain "token=" has always also caught
    // "access_token=" and "id_token=".
    static constexpr std::string_view form_keys[] = { "client_id", "client_secret", "refresh_token", "access_token",
        "password", "token", "code_verifier", "code" };
    static constexpr std::string_view json_names[] = { "client_id", "client_secret", "refresh_token", "access_token",
        "id_token", "password", "token", "code_verifier", "code" };
    redaction_ranges values;
    redaction_level level { std::string(text), {}, {} };
    redaction_level next;
    for (int nesting = 0; nesting <= max_string_nesting; ++nesting) {
        find_form_values(level, form_keys, values);
        find_json_values(level, json_names, values);
        if (!undo_json_escapes(level, next))
            break;
        std::swap(level, next);
    }
    return with_values_replaced(text, values);
}

bool UTL_http_find_address_credentials(std::string_view text, std::vector<output_filter_place>& places)
{
    // One pass: each word is read once, for its first "://", the first '/' after it, its first and last '@' and
    // its first ':'. The output filter runs this over every line that leaves the program, a long one included.
    const size_t found = places.size();
    // An address after the text names a proxy ("Uses proxy env variable https_proxy == '...'", "'--proxy'='...'",
    // "proxy server: ...") is read as a proxy: its user information runs to its last '@'.
    const size_t proxy_named = find_no_case(text, "proxy");
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_blank(text[pos]))
            ++pos;
        const size_t word = pos;
        size_t scheme = std::string_view::npos; // the first "://"
        size_t path = std::string_view::npos; // the first '/' after it: the address's host ends there
        size_t host_at = std::string_view::npos; // the last '@' between the two
        // What lies between the scheme and the path is no host and port when a ':' in it (after its last '@') is
        // followed by other than digits: then the '/' was a password's ("https://jon:sl/ash@host").
        bool in_port = false;
        bool port_bad = false;
        bool in_brackets = false; // an IPv6 address's
        size_t first_at = std::string_view::npos;
        size_t last_at = std::string_view::npos;
        size_t first_colon = std::string_view::npos;
        for (; pos < text.size() && !is_blank(text[pos]); ++pos) {
            const char c = text[pos];
            const bool in_host = scheme != std::string_view::npos && path == std::string_view::npos;
            if (c == '@') {
                if (first_at == std::string_view::npos)
                    first_at = pos;
                last_at = pos;
                if (in_host) {
                    host_at = pos;
                    in_port = port_bad = in_brackets = false;
                }
            } else if (c == ':') {
                if (first_colon == std::string_view::npos)
                    first_colon = pos;
                if (scheme == std::string_view::npos && text.substr(pos, 3) == "://") {
                    scheme = pos;
                    pos += 2;
                } else if (in_host && !in_brackets) {
                    in_port = true;
                    port_bad = false;
                }
            } else if (c == '/' && in_host) {
                path = pos;
            } else if (c == '[' && in_host) {
                in_brackets = true;
            } else if (c == ']' && in_host) {
                in_brackets = false;
            } else if (in_host && in_port && (c < '0' || c > '9')) {
                port_bad = true;
            }
        }
        if (last_at == std::string_view::npos)
            continue;
        // A word whose "user:password@" comes before any "://" is an address without a scheme, as a proxy is given:
        // the user name is the run of name characters right before its first ':' (after an opening quote, a '=' or
        // a bracket, as a message or an option quotes it), and the user information runs to its last '@'. Without a
        // ':' before its '@' it is a mail address; without a name before the ':' it is no address (a JSON member).
        // The name may hold '@'s itself, as an account named by its mail address does
        // ("pilot@corp.example:Winter2026@host"), libcurl reading the user information to the last '@' all the
        // same: when an '@' stands before the first ':' and another after it, the name runs back over the '@'s and
        // must take in the word's first one, so a mail address with a port ("bob@example.com:8080") stays whole; a
        // name right after a '/' is a path's ("/cache/pkg@1.2:80@mirror").
        const bool at_in_name = first_at < first_colon && first_colon < last_at;
        size_t user = first_colon;
        if (first_colon < first_at || at_in_name)
            while (user > word && (is_user_name_char(text[user - 1]) || (at_in_name && text[user - 1] == '@')))
                --user;
        const bool name_before_colon
            = first_colon < first_at || (at_in_name && user <= first_at && (user == word || text[user - 1] != '/'));
        size_t begin = std::string_view::npos;
        size_t end = std::string_view::npos;
        if (name_before_colon && first_at < scheme && last_at + 1 < pos && user < first_colon) {
            begin = user;
            end = last_at;
        } else if (host_at != std::string_view::npos) {
            begin = scheme + 3;
            end = proxy_named < scheme ? last_at : host_at;
        } else if (path != std::string_view::npos && port_bad && scheme < last_at) {
            begin = scheme + 3;
            end = last_at;
        }
        if (begin == std::string_view::npos || text.substr(begin, end - begin) == redacted_marker)
            continue;
        places.push_back({ begin, end, redacted_marker });
    }
    return places.size() > found;
}

std::string UTL_http_redact_address_credentials(std::string_view text)
{
    std::vector<output_filter_place> places;
    if (!UTL_http_find_address_credentials(text, places))
        return std::string(text);
    return UTL_output_filter_hide_places(text, std::move(places));
}

bool UTL_http_hide_address_credentials(std::string_view line, std::vector<output_filter_place>& places)
{
    if (line.find('@') == std::string_view::npos)
        return false;
    return UTL_http_find_address_credentials(line, places);
}

std::string UTL_http_url_for_log(std::string_view url)
{
    std::string out = UTL_http_redact_address_credentials(url);
    const size_t cut = out.find_first_of("?#");
    if (cut == std::string::npos)
        return out;
    out.resize(cut);
    return out + "?{redacted}";
}

std::string UTL_http_redact_addresses(std::string_view text)
{
    static constexpr std::string_view hidden_query = "?{redacted}";
    std::string out = UTL_http_redact_address_credentials(text);
    size_t pos = 0;
    while ((pos = out.find("://", pos)) != std::string::npos) {
        const size_t begin = pos + 3;
        size_t end = out.find_first_of(" \t\r\n'\"<>", begin);
        if (end == std::string::npos)
            end = out.size();
        const size_t query = out.find_first_of("?#", begin);
        if (query != std::string::npos && query < end) {
            out.replace(query, end - query, hidden_query);
            end = query + hidden_query.size();
        }
        pos = end;
    }
    return out;
}

void UTL_http_error_dump::dump(const std::vector<uint8_t>&) { }

UTL_http_error_file_dump::UTL_http_error_file_dump(std::string path)
    : m_path(std::move(path))
{
}

void UTL_http_error_file_dump::dump(const std::vector<uint8_t>& body)
{
    // The reply was made by a server, and the file is for support staff: it passes the output filter too.
    const std::string redacted = UTL_filtered_output(
        UTL_http_redact(std::string_view(reinterpret_cast<const char*>(body.data()), body.size())));
    const std::vector<uint8_t> bytes(redacted.begin(), redacted.end());
    const err_code_t written = FILE_write_whole_file(m_path, bytes);
    if (written.failed())
        debug_log_printf(
            2, "HTTP", "Cannot save full response to %s: %s", m_path.c_str(), error_to_string(written).c_str());
    else
        debug_log_printf(3, "HTTP", "Full response saved to: %s", m_path.c_str());
}

std::string UTL_http_redacted_trace(int kind, std::string_view text, const std::vector<std::string>& secrets)
{
    const char* prefix = kind == UTL_http_trace_reply_headers ? "< "
        : kind == UTL_http_trace_request_headers              ? "> "
                                                              : "* ";
    trace_context context;
    context.secrets = secrets;
    std::sort(context.secrets.begin(), context.secrets.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::erase_if(context.secrets, [](const std::string& secret) { return secret.empty(); });
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t newline = text.find('\n', pos);
        const size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        out += prefix;
        out += redacted_trace_line(text.substr(pos, end - pos), kind != UTL_http_trace_note, context);
        pos = end;
    }
    return out;
}

err_code_t UTL_http_transfer_error(int curl_code, const UTL_http_stall_clock& clock, std::string detail)
{
    if (curl_code == CURLE_OUT_OF_MEMORY && clock.inside_headers()) {
        std::string text = "the server's reply has a header line longer than the "
            + std::to_string(CURL_MAX_HTTP_HEADER / 1024) + " KiB accepted";
        if (!detail.empty())
            text += ": " + detail;
        return err_app(err_app_net_fetch, std::move(text));
    }
    return err_from_curl(curl_code, std::move(detail));
}
