#include "core/types/encoding.h"

#include "core/types/translate.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace {


// The locales are those of the language table's rows, one per language.
static_assert(language_locale_count == language_count);

// std::locale reports an unknown name by throwing; a missing locale is normal here, so it only means "try the
// next one".
bool try_make_locale(const char* name, std::locale& out)
{
    try {
        out = std::locale(name);
        return true;
    } catch (...) {
        return false;
    }
}

std::locale fallback_locale()
{
    std::locale result;
    if (try_make_locale("C.UTF-8", result) || try_make_locale("C.utf8", result)
        || try_make_locale("en_US.UTF-8", result))
        return result;
    return std::locale::classic();
}

// One immutable snapshot per language (slot language_locale_count is the default). Snapshots are never
// freed, so a reader that loaded a pointer can use it for as long as it likes; there are at most twelve.
struct case_locale {
    std::locale locale;
    const std::ctype<wchar_t>* facet;
    int language;

    case_locale(std::locale l, int index)
        : locale(std::move(l))
        , facet(&std::use_facet<std::ctype<wchar_t>>(locale))
        , language(index)
    {
    }
};

constexpr int default_slot = language_locale_count;

std::mutex case_build_lock; // serialises building snapshots; readers never take it
std::array<const case_locale*, language_locale_count + 1> case_locales {}; // guarded by case_build_lock
constinit std::atomic<const case_locale*> current_case_locale { nullptr };

const case_locale* case_locale_for(int slot)
{
    std::lock_guard guard(case_build_lock);
    if (!case_locales[slot]) {
        std::locale l = slot == default_slot ? fallback_locale() : make_language_locale(slot);
        case_locales[slot] = new case_locale(std::move(l), slot == default_slot ? -1 : slot);
    }
    return case_locales[slot];
}

const case_locale& current_case()
{
    const case_locale* c = current_case_locale.load(std::memory_order_acquire);
    if (c)
        return *c;
    // First use: install the default unless a setter got there first.
    const case_locale* d = case_locale_for(default_slot);
    const case_locale* expected = nullptr;
    if (current_case_locale.compare_exchange_strong(expected, d, std::memory_order_acq_rel))
        return *d;
    return *expected;
}

void utf8_decode_to(std::string_view text, std::u16string& out)
{
    out.clear();
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        uint32_t cp;
        int extra;
        if (b < 0x80) {
            cp = b;
            extra = 0;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            extra = 3;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            extra = 2;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            extra = 1;
        } else {
            cp = 0; // a stray continuation byte or 11111xxx
            extra = 0;
        }
        // A sequence ends at its last continuation byte: a byte that is not one (or the end of the text) cuts it
        // short and starts the next character, and each missing byte counts as six zero bits.
        int taken = 0;
        for (int k = 1; k <= extra; ++k) {
            unsigned char c = 0;
            if (taken == k - 1 && i + k < n && (s[i + k] & 0xC0) == 0x80) {
                c = s[i + k];
                taken = k;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp > 0xFFFF) {
            out.push_back(static_cast<char16_t>(0xD800 | (((cp - 0x10000) >> 10) & 0x3FF)));
            out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        // The lead byte and the bytes it took; a continuation byte after them is a stray one of its own.
        i += 1 + static_cast<size_t>(taken);
    }
}

} // namespace

void wide_to_utf8(std::u16string_view wide, std::string& out)
{
    out.clear();
    out.reserve(wide.size());
    const size_t n = wide.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t u = wide[i];
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            uint32_t w = 0;
            if (i + 1 < n)
                w = wide[++i];
            cp = (((u & 0x3FF) << 10) | (w & 0x3FF)) + 0x10000;
        }
        utf8_append_code_point(out, cp);
    }
}

void utf8_to_utf16(std::string_view text, std::u16string& out) { utf8_decode_to(text, out); }

void utf8_to_utf16_path(std::string_view text, std::u16string& out) { utf8_decode_to(text, out); }

std::u16string to_wstring(std::string_view text)
{
    std::u16string out;
    utf8_decode_to(text, out);
    return out;
}

std::string language_locale_name(int index)
{
    if (index < 0 || index >= language_locale_count)
        return {};
    // glibc spells locales with an underscore: "zh_CN.UTF-8".
    return std::string(get_language_entry(index)->locale) + ".UTF-8";
}

std::locale make_language_locale(int index)
{
    const std::string name = language_locale_name(index);
    std::locale result;
    if (!name.empty() && try_make_locale(name.c_str(), result))
        return result;
    return fallback_locale();
}

void set_case_language(int index)
{
    const int slot = index >= 0 && index < language_locale_count ? index : default_slot;
    current_case_locale.store(case_locale_for(slot), std::memory_order_release);
}

int case_language() { return current_case().language; }

const std::ctype<wchar_t>& case_facet() { return *current_case().facet; }

bool utf8_read_well_formed(std::string_view text, size_t& length, char32_t& code_point)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    length = 1;
    if (lead < 0x80) {
        code_point = lead;
        return true;
    }
    // The length of the sequence and the range its second byte must lie in (which rules out overlong forms,
    // surrogates and code points above U+10FFFF); the later bytes are plain continuation bytes.
    size_t wanted = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        wanted = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        wanted = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        wanted = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return false;
    }
    char32_t value = lead & (0x7F >> wanted);
    while (length < wanted && length < text.size()) {
        const unsigned char next = byte(length);
        const bool fits = length == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        if (!fits)
            break;
        value = (value << 6) | (next & 0x3F);
        ++length;
    }
    if (length != wanted)
        return false;
    code_point = value;
    return true;
}

void utf8_append_code_point(std::string& out, uint32_t cp)
{
    if (cp <= 0x7F) {
        out.push_back(static_cast<char>(cp));
    } else if (cp <= 0x7FF) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}
