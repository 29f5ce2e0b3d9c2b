#include "platform/display/key_translation.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

namespace {

// The codes handed to keys that neither table knows, in the order they are given out (79 codes).
constexpr auto k_spare_codes = [] {
    std::array<int32_t, 79> codes {};
    size_t n = 0;
    auto add_range = [&](int32_t first, int32_t last) {
        for (int32_t c = first; c <= last; ++c)
            codes[n++] = c;
    };
    add_range(1, 7);
    add_range(10, 11);
    add_range(14, 26);
    add_range(28, 31);
    add_range(58, 64);
    add_range(91, 95);
    add_range(108, 108);
    add_range(136, 175);
    return codes;
}();

bool is_modifier_only(xkb_keysym_t sym)
{
    switch (sym) {
    case XKB_KEY_Shift_L:
    case XKB_KEY_Shift_R:
    case XKB_KEY_Control_L:
    case XKB_KEY_Control_R:
    case XKB_KEY_Alt_L:
    case XKB_KEY_Alt_R:
    case XKB_KEY_Meta_L:
    case XKB_KEY_Meta_R:
    case XKB_KEY_Caps_Lock:
    case XKB_KEY_Shift_Lock:
    case XKB_KEY_Num_Lock:
    case XKB_KEY_Scroll_Lock:
    // AltGr is Control and Alt together where the key codes come from, so it is a modifier like them.
    case XKB_KEY_ISO_Level3_Shift:
    case XKB_KEY_ISO_Level5_Shift:
    case XKB_KEY_Mode_switch:
        return true;
    default:
        return false;
    }
}

// The character that replaces whatever a key typed, for the codes that have one; -1 for the others.
int32_t special_character(int32_t code)
{
    switch (code) {
    case 8:
    case 9:
    case 13:
    case 27:
        return code;
    case 37:
        return 28;
    case 38:
        return 30;
    case 39:
        return 29;
    case 40:
        return 31;
    case 110:
        return '.';
    default:
        if (code >= 96 && code <= 105)
            return '0' + (code - 96);
        return -1;
    }
}

// The compose table read for "C", "POSIX", no locale at all and a locale the X library has no table for.
constexpr const char* k_fallback_compose_locale = "en_US.UTF-8";

std::string compose_locale_or_fallback(const char* name)
{
    if (!name || !*name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0)
        return k_fallback_compose_locale;
    return name;
}

bool is_dead_key(xkb_keysym_t sym) { return sym >= XKB_KEY_dead_grave && sym <= XKB_KEY_dead_longsolidusoverlay; }

// The spacing characters that the usual dead keys type when they combine with nothing, as on Windows keyboards
// (dead acute, then space: the acute accent). The compose tables give an apostrophe there, and a quotation mark for
// the diaeresis, which suits only the US international keyboard; the other dead keys go by the table.
uint32_t usual_spacing_character(xkb_keysym_t sym)
{
    switch (sym) {
    case XKB_KEY_dead_grave:
        return 0x60; // `
    case XKB_KEY_dead_acute:
        return 0xB4; // ´
    case XKB_KEY_dead_circumflex:
        return 0x5E; // ^
    case XKB_KEY_dead_tilde:
        return 0x7E; // ~
    case XKB_KEY_dead_macron:
        return 0xAF; // ¯
    case XKB_KEY_dead_breve:
        return 0x2D8; // ˘
    case XKB_KEY_dead_abovedot:
        return 0x2D9; // ˙
    case XKB_KEY_dead_diaeresis:
        return 0xA8; // ¨
    case XKB_KEY_dead_abovering:
        return 0x2DA; // ˚
    case XKB_KEY_dead_doubleacute:
        return 0x2DD; // ˝
    case XKB_KEY_dead_caron:
        return 0x2C7; // ˇ
    case XKB_KEY_dead_cedilla:
        return 0xB8; // ¸
    case XKB_KEY_dead_ogonek:
        return 0x2DB; // ˛
    default:
        return 0;
    }
}

// The code points of a UTF-8 text that xkbcommon produced (valid UTF-8); a broken sequence ends the text.
void append_code_points(std::string_view text, std::vector<uint32_t>& out)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t cp = 0;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07u;
        } else {
            return;
        }
        if (i + length > text.size())
            return;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return;
            cp = (cp << 6) | (next & 0x3Fu);
        }
        out.push_back(cp);
        i += length;
    }
}

// The text a compose state has composed: its string, else the character of its key symbol; nothing when neither
// gives one.
void composed_text(xkb_compose_state* state, std::vector<uint32_t>& out)
{
    const int length = xkb_compose_state_get_utf8(state, nullptr, 0);
    if (length > 0) {
        std::string utf8(static_cast<size_t>(length) + 1, '\0');
        (void)xkb_compose_state_get_utf8(state, utf8.data(), utf8.size());
        utf8.resize(static_cast<size_t>(length));
        append_code_points(utf8, out);
    }
    if (out.empty())
        if (const uint32_t character = xkb_keysym_to_utf32(xkb_compose_state_get_one_sym(state)))
            out.push_back(character);
}

} // namespace

std::unique_ptr<key_translator> key_translator::from_layout(
    const char* layout, const char* variant, const char* compose_locale)
{
    return from_names("evdev", "pc105", layout, variant, nullptr, compose_locale);
}

std::unique_ptr<key_translator> key_translator::from_names(const char* rules, const char* model, const char* layout,
    const char* variant, const char* options, const char* compose_locale)
{
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!context)
        return nullptr;
    // A layout that does not exist is an answer (null), not something to print on the console.
    xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
    auto name = [](const char* text) { return text && *text ? text : nullptr; };
    const xkb_rule_names names { name(rules), name(model), name(layout), name(variant), name(options) };
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        xkb_context_unref(context);
        return nullptr;
    }
    return from_keymap(context, keymap, compose_locale);
}

std::unique_ptr<key_translator> key_translator::from_keymap(
    xkb_context* context, xkb_keymap* keymap, const char* compose_locale)
{
    if (!context || !keymap) {
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        return nullptr;
    }
    return std::unique_ptr<key_translator>(new key_translator(context, keymap, compose_locale));
}

std::string key_translator::compose_locale_from_environment()
{
    for (const char* variable : { "LC_ALL", "LC_CTYPE", "LANG" }) {
        const char* value = std::getenv(variable);
        if (value && *value)
            return compose_locale_or_fallback(value);
    }
    return k_fallback_compose_locale;
}

key_translator::key_translator(xkb_context* context, xkb_keymap* keymap, const char* compose_locale)
    : m_context(context)
    , m_keymap(keymap)
    , m_scratch(xkb_state_new(keymap))
{
    // xkbcommon reads the table by the locale's name, from the X library's data: the locale itself need not be
    // installed. A name it has no table for (a locale of no system, a misspelling) gets the fallback's.
    const std::string wanted
        = compose_locale ? compose_locale_or_fallback(compose_locale) : compose_locale_from_environment();
    for (const std::string& name : { wanted, std::string(k_fallback_compose_locale) }) {
        m_compose_table = xkb_compose_table_new_from_locale(context, name.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS);
        if (m_compose_table) {
            m_compose_locale = name;
            break;
        }
    }
    if (m_compose_table)
        m_compose = xkb_compose_state_new(m_compose_table, XKB_COMPOSE_STATE_NO_FLAGS);
}

key_translator::~key_translator()
{
    xkb_compose_state_unref(m_compose);
    xkb_compose_table_unref(m_compose_table);
    xkb_state_unref(m_scratch);
    xkb_keymap_unref(m_keymap);
    xkb_context_unref(m_context);
}

bool key_translator::same_keymap(const key_translator& other) const
{
    char* mine = xkb_keymap_get_as_string(m_keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    char* theirs = xkb_keymap_get_as_string(other.m_keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    const bool same = mine && theirs && std::strcmp(mine, theirs) == 0;
    std::free(mine);
    std::free(theirs);
    return same;
}

int32_t key_translator::fixed_code_for_keysym(uint32_t keysym)
{
    if (keysym >= XKB_KEY_F1 && keysym <= XKB_KEY_F24)
        return static_cast<int32_t>(112 + (keysym - XKB_KEY_F1));
    if (keysym >= XKB_KEY_KP_0 && keysym <= XKB_KEY_KP_9)
        return static_cast<int32_t>(96 + (keysym - XKB_KEY_KP_0));
    switch (keysym) {
    case XKB_KEY_BackSpace:
        return 8;
    case XKB_KEY_Tab:
    case XKB_KEY_ISO_Left_Tab: // what Shift+Tab types
        return 9;
    case XKB_KEY_Clear:
    case XKB_KEY_KP_Begin: // keypad 5 without Num Lock
        return 12;
    case XKB_KEY_Return:
    case XKB_KEY_KP_Enter:
        return 13;
    case XKB_KEY_Escape:
        return 27;
    case XKB_KEY_space:
    case XKB_KEY_KP_Space:
        return 32;
    case XKB_KEY_Prior:
    case XKB_KEY_KP_Prior:
        return 33;
    case XKB_KEY_Next:
    case XKB_KEY_KP_Next:
        return 34;
    case XKB_KEY_End:
    case XKB_KEY_KP_End:
        return 35;
    case XKB_KEY_Home:
    case XKB_KEY_KP_Home:
        return 36;
    case XKB_KEY_Left:
    case XKB_KEY_KP_Left:
        return 37;
    case XKB_KEY_Up:
    case XKB_KEY_KP_Up:
        return 38;
    case XKB_KEY_Right:
    case XKB_KEY_KP_Right:
        return 39;
    case XKB_KEY_Down:
    case XKB_KEY_KP_Down:
        return 40;
    case XKB_KEY_Select:
        return 41;
    case XKB_KEY_Execute:
        return 43;
    case XKB_KEY_Print: // the Print Screen key
        return 44;
    case XKB_KEY_Insert:
    case XKB_KEY_KP_Insert:
        return 45;
    case XKB_KEY_Delete:
    case XKB_KEY_KP_Delete:
        return 46;
    case XKB_KEY_Help:
        return 47;
    case XKB_KEY_KP_Multiply:
        return 106;
    case XKB_KEY_KP_Add:
        return 107;
    case XKB_KEY_KP_Separator:
        return 108;
    case XKB_KEY_KP_Subtract:
        return 109;
    case XKB_KEY_KP_Decimal:
        return 110;
    case XKB_KEY_KP_Divide:
        return 111;
    default:
        return 0;
    }
}

int32_t key_translator::code_for_character(uint32_t character)
{
    if (character >= 'a' && character <= 'z')
        return static_cast<int32_t>(65 + (character - 'a'));
    if (character >= '0' && character <= '9')
        return static_cast<int32_t>(48 + (character - '0'));
    switch (character) {
    case '.':
        return 185;
    case ' ':
        return 32;
    case '=':
        return 176;
    case '-':
        return 177;
    case ']':
        return 178;
    case '[':
        return 179;
    case '\'':
        return 180;
    case ';':
        return 181;
    case '\\':
        return 182;
    case ',':
        return 183;
    case '/':
        return 184;
    case '`':
        return 186;
    default:
        return 0;
    }
}

uint32_t key_translator::character_for(uint32_t keycode, uint32_t modifier_state)
{
    // The real modifiers sit at xkbcommon's indices 0..7 in the core protocol's order, so the core state mask
    // is an xkb modifier mask as it stands.
    const xkb_layout_index_t group = (modifier_state >> 13) & 3u;
    xkb_state_update_mask(m_scratch, modifier_state & 0xFFu, 0, 0, 0, 0, group);
    return xkb_state_key_get_utf32(m_scratch, keycode);
}

int32_t key_translator::spare_code_for(uint32_t key_identity)
{
    const auto found = m_spare_codes.find(key_identity);
    if (found != m_spare_codes.end())
        return found->second;
    if (m_next_spare >= k_spare_codes.size())
        return 0;
    const int32_t code = k_spare_codes[m_next_spare++];
    m_spare_codes.emplace(key_identity, code);
    return code;
}

void key_translator::forget_sequence()
{
    m_sequence.clear();
    xkb_compose_state_reset(m_compose);
}

uint32_t key_translator::spacing_character(uint32_t dead_symbol)
{
    if (const uint32_t usual = usual_spacing_character(dead_symbol))
        return usual;
    // What the table makes of the dead key and a space, when that is one character.
    xkb_compose_state* scratch = xkb_compose_state_new(m_compose_table, XKB_COMPOSE_STATE_NO_FLAGS);
    if (!scratch)
        return 0;
    (void)xkb_compose_state_feed(scratch, dead_symbol);
    (void)xkb_compose_state_feed(scratch, XKB_KEY_space);
    std::vector<uint32_t> text;
    if (xkb_compose_state_get_status(scratch) == XKB_COMPOSE_COMPOSED)
        composed_text(scratch, text);
    xkb_compose_state_unref(scratch);
    return text.size() == 1 ? text.front() : 0;
}

int32_t key_translator::compose(uint32_t symbol, int32_t own, std::vector<int32_t>& before)
{
    // Dead keys and the Compose key type nothing of their own but begin or continue sequences; any other key that
    // types no character ends what is pending without a trace.
    const bool dead = is_dead_key(symbol);
    if (!dead && symbol != XKB_KEY_Multi_key && (own < 32 || own == 127)) {
        forget_sequence();
        return own;
    }
    if (xkb_compose_state_feed(m_compose, symbol) == XKB_COMPOSE_FEED_IGNORED)
        return own;
    switch (xkb_compose_state_get_status(m_compose)) {
    case XKB_COMPOSE_COMPOSING:
        m_sequence.push_back(symbol);
        return 0;
    case XKB_COMPOSE_COMPOSED: {
        std::vector<uint32_t> text;
        if (m_sequence.size() == 1 && is_dead_key(m_sequence.front()) && symbol == XKB_KEY_space)
            if (const uint32_t spacing = spacing_character(m_sequence.front()))
                text.push_back(spacing);
        if (text.empty())
            composed_text(m_compose, text);
        forget_sequence();
        if (text.empty())
            return 0;
        for (size_t i = 0; i + 1 < text.size(); ++i)
            before.push_back(static_cast<int32_t>(text[i]));
        return static_cast<int32_t>(text.back());
    }
    case XKB_COMPOSE_CANCELLED:
        for (const uint32_t pending : m_sequence)
            if (is_dead_key(pending))
                if (const uint32_t spacing = spacing_character(pending))
                    before.push_back(static_cast<int32_t>(spacing));
        forget_sequence();
        return dead ? static_cast<int32_t>(spacing_character(symbol)) : own;
    case XKB_COMPOSE_NOTHING:
    default:
        m_sequence.clear();
        return own;
    }
}

key_translation_result key_translator::translate(uint32_t keycode, uint32_t modifier_state, key_transition transition)
{
    key_translation_result result;
    const xkb_layout_index_t group = (modifier_state >> 13) & 3u;
    xkb_state_update_mask(m_scratch, modifier_state & 0xFFu, 0, 0, 0, 0, group);
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(m_scratch, keycode);
    // The key's first-level symbol too: with Shift held, Alt_L reads Meta_L in some layouts, and a lock key
    // may be bound to another symbol on a higher level.
    const xkb_keysym_t* base_syms = nullptr;
    const int base_count = xkb_keymap_key_get_syms_by_level(m_keymap, keycode, group, 0, &base_syms);
    if (is_modifier_only(sym) || (base_count == 1 && is_modifier_only(base_syms[0])))
        return result;

    if (modifier_state & key_state_shift)
        result.flags |= 1;
    if (modifier_state & key_state_mod1)
        result.flags |= 2;
    if (modifier_state & key_state_control)
        result.flags |= 4;
    if (transition == key_transition::press)
        result.flags |= 8;
    if (transition == key_transition::release)
        result.flags |= 16;

    // What the key types as the modifiers stand, and its two candidates for the character table: without
    // Shift and Control (Caps Lock and Num Lock kept, as the keyboard state has them) and with Shift alone.
    // AltGr goes with Control, since it is Control and Alt together on the keyboards the codes come from.
    const uint32_t typed = character_for(keycode, modifier_state);
    const uint32_t plain_state = modifier_state & ~(key_state_shift | key_state_control | key_state_mod5);
    const uint32_t c2 = character_for(keycode, plain_state);
    const uint32_t c3 = character_for(keycode, plain_state | key_state_shift);

    int32_t code = fixed_code_for_keysym(sym);
    if (code == 0 && c2 >= 1 && c2 <= 127)
        code = code_for_character(c2);
    if (code == 0 && c3 >= 1 && c3 <= 127 && c3 != c2)
        code = code_for_character(c3);
    // A key code the keymap binds to nothing is no key at all; any other key gets a spare code.
    if (code == 0 && sym != XKB_KEY_NoSymbol)
        code = spare_code_for(keycode);

    int32_t character = static_cast<int32_t>(typed);
    const int32_t special = special_character(code);
    if (special >= 0)
        character = special;

    // The release remembers what the key types alone: a composed character goes out once, with the press.
    if (transition == key_transition::press) {
        m_last_down_code = code;
        m_last_down_character = character;
    } else if (transition == key_transition::release && code == m_last_down_code) {
        character = m_last_down_character;
    }
    if (transition != key_transition::release && m_compose)
        character = compose(sym, character, result.characters_before);

    result.code = code;
    result.character = character;
    result.send = result.flags != 0 || code != 0 || character != 0 || !result.characters_before.empty();
    return result;
}
