#pragma once
// key_translator: turns X key events into the key codes, characters and key flags that the key bindings and the
// GUI's text fields expect (the Windows virtual-key numbering below 0x90, the program's own codes for the
// punctuation keys), through an xkbcommon keymap.
//
// A key's code comes from, in this order: the keys that keep their virtual-key number (Backspace, Tab, Clear,
// Return, Escape, Space, the navigation block, the keypad and F1..F24); the character the key types without
// Shift, or else with Shift, looked up in the table of letters, digits and US punctuation; and a spare code,
// handed out first come first served to a key in neither table and kept for the translator's life. The
// character is the one the key types with the modifiers held, replaced for Backspace, Tab, Return, Escape, the
// arrows (the command line's 28..31) and the keypad's digits and decimal point. A release carries the character
// of its press as the key types it alone, never a composed one. Shift, Control, Alt, AltGr and the lock keys alone
// produce nothing.
//
// Dead keys and Compose sequences are composed here, as the operating system the codes come from does before a
// program sees a character, through the compose table of the user's locale (LC_ALL, else LC_CTYPE, else LANG; none,
// "C", "POSIX" and a locale without a table read as en_US.UTF-8; the user's own ~/.XCompose comes first, as
// xkbcommon reads it). Every key keeps its code and flags while it composes; only its character changes:
// - a dead key, or any key in the middle of a sequence, types nothing (character 0);
// - the key that completes a sequence types the composed character (dead acute, then e: "é"); a dead key followed
//   by the space bar types the dead key's own spacing character (dead acute, then space: "´");
// - a key that types a character but does not combine with the dead keys before it types their spacing characters
//   and then its own (dead acute, then x: "´" and "x"), as does a second dead key that does not combine (its own
//   spacing character last); the Compose key and the keys after it in a sequence that failed type nothing, the
//   key that ended it types its own character;
// - a key that types no character (Escape, Return, Tab, Backspace, the arrows, the function keys, a control
//   character) ends a pending sequence without a trace and goes out as it always does.
// Characters that come before the key's own are given in characters_before, each to be sent as a key-down that
// carries that character alone (code 0), ahead of the key's own event. Releases take no part in composing.
//
// The display connection owns one translator, compiled from the keyboard layout the server names; tests build
// their own from a layout name. One thread (the main thread for the connection's).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct xkb_compose_table;
struct xkb_compose_state;

// What one key event becomes. Nothing is sent when send is false.
struct key_translation_result {
    int32_t character = 0; // a Unicode code point, 0 for none
    int32_t code = 0; // 0 for none
    uint32_t flags = 0; // cvpm key flags: Shift 1, Alt 2, Control 4, first press 8, release 16
    bool send = false;
    // Characters typed before this event's own, in order (the spacing characters of dead keys the key did not
    // combine with, or the first characters of a composed text of several): each goes out as a key-down with that
    // character, code 0 and these flags, ahead of this event. Empty for most keys.
    std::vector<int32_t> characters_before;
};

enum class key_transition {
    press, // the key went down
    repeat, // the key is held and the keyboard repeats it
    release,
};

// The X core modifier bits a key event's state carries (real modifiers 0..7, the group in bits 13..14).
inline constexpr uint32_t key_state_shift = 1u << 0;
inline constexpr uint32_t key_state_lock = 1u << 1;
inline constexpr uint32_t key_state_control = 1u << 2;
inline constexpr uint32_t key_state_mod1 = 1u << 3; // Alt
inline constexpr uint32_t key_state_mod2 = 1u << 4; // Num Lock
inline constexpr uint32_t key_state_mod5 = 1u << 7; // AltGr (level three)

class key_translator {
public:
    // Each factory also reads the compose table of compose_locale (see above; null: compose_locale_from_environment);
    // without any table the keys still translate, and dead keys type nothing.
    //
    // A keymap compiled from the system's keyboard data for a layout ("us", "de") and an optional variant;
    // null when that layout cannot be compiled.
    static std::unique_ptr<key_translator> from_layout(
        const char* layout, const char* variant = nullptr, const char* compose_locale = nullptr);
    // The same from all five names of the keyboard data (null or empty: the data's default for that name).
    static std::unique_ptr<key_translator> from_names(const char* rules, const char* model, const char* layout,
        const char* variant, const char* options, const char* compose_locale = nullptr);
    // Takes over a keymap (and the context it came from) that the caller compiled, for instance from the X
    // server's; null when either is null.
    static std::unique_ptr<key_translator> from_keymap(
        xkb_context* context, xkb_keymap* keymap, const char* compose_locale = nullptr);

    // The locale whose compose table the user's environment asks for: LC_ALL, else LC_CTYPE, else LANG, the first
    // that is set and not empty; en_US.UTF-8 for none, "C" and "POSIX". Reads the environment: call it where
    // nothing changes the environment meanwhile (the main thread).
    static std::string compose_locale_from_environment();

    ~key_translator();
    key_translator(const key_translator&) = delete;
    key_translator& operator=(const key_translator&) = delete;

    // keycode: the X key code (evdev code + 8); modifier_state: the event's state, as the modifiers stood
    // before the event.
    key_translation_result translate(uint32_t keycode, uint32_t modifier_state, key_transition transition);

    // Whether both translate with the same keymap (the same keys, symbols and modifiers).
    bool same_keymap(const key_translator& other) const;
    // The locale whose compose table is in use (en_US.UTF-8 when the one asked for has none); empty without one.
    const std::string& compose_locale() const { return m_compose_locale; }

    // The key code of an X key symbol that keeps its virtual-key number, 0 for any other.
    static int32_t fixed_code_for_keysym(uint32_t keysym);
    // The code of a character in the character table (lower-case letters, digits, space, US punctuation), 0
    // for any other.
    static int32_t code_for_character(uint32_t character);

private:
    key_translator(xkb_context* context, xkb_keymap* keymap, const char* compose_locale);
    uint32_t character_for(uint32_t keycode, uint32_t modifier_state);
    int32_t spare_code_for(uint32_t key_identity);
    // The character a pressed key types once composing has seen it (symbol: what the key gives as the modifiers
    // stand; own: what it types alone); characters that come before it go to before.
    int32_t compose(uint32_t symbol, int32_t own, std::vector<int32_t>& before);
    // The character a dead key stands for when it combines with nothing; 0 when it has none.
    uint32_t spacing_character(uint32_t dead_symbol);
    void forget_sequence();

    xkb_context* m_context = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_scratch = nullptr; // set to each modifier state asked about; holds nothing between calls
    std::map<uint32_t, int32_t> m_spare_codes; // key identity -> spare code, first come first served
    size_t m_next_spare = 0;
    int32_t m_last_down_code = 0;
    int32_t m_last_down_character = 0;

    std::string m_compose_locale;
    xkb_compose_table* m_compose_table = nullptr; // null: nothing composes
    xkb_compose_state* m_compose = nullptr;
    std::vector<uint32_t> m_sequence; // the symbols of the sequence being composed, in order
};
