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
// of its press. Shift, Control, Alt, AltGr and the lock keys alone produce nothing.
//
// The display connection owns one translator, compiled from the keyboard layout the server names; tests build
// their own from a layout name. One thread (the main thread for the connection's).

#include <cstdint>
#include <map>
#include <memory>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

// What one key event becomes. Nothing is sent when send is false.
struct key_translation_result {
    int32_t character = 0; // a Unicode code point, 0 for none
    int32_t code = 0; // 0 for none
    uint32_t flags = 0; // cvpm key flags: Shift 1, Alt 2, Control 4, first press 8, release 16
    bool send = false;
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
    // A keymap compiled from the system's keyboard data for a layout ("us", "de") and an optional variant;
    // null when that layout cannot be compiled.
    static std::unique_ptr<key_translator> from_layout(const char* layout, const char* variant = nullptr);
    // The same from all five names of the keyboard data (null or empty: the data's default for that name).
    static std::unique_ptr<key_translator> from_names(
        const char* rules, const char* model, const char* layout, const char* variant, const char* options);
    // Takes over a keymap (and the context it came from) that the caller compiled, for instance from the X
    // server's; null when either is null.
    static std::unique_ptr<key_translator> from_keymap(xkb_context* context, xkb_keymap* keymap);

    ~key_translator();
    key_translator(const key_translator&) = delete;
    key_translator& operator=(const key_translator&) = delete;

    // keycode: the X key code (evdev code + 8); modifier_state: the event's state, as the modifiers stood
    // before the event.
    key_translation_result translate(uint32_t keycode, uint32_t modifier_state, key_transition transition);

    // Whether both translate with the same keymap (the same keys, symbols and modifiers).
    bool same_keymap(const key_translator& other) const;

    // The key code of an X key symbol that keeps its virtual-key number, 0 for any other.
    static int32_t fixed_code_for_keysym(uint32_t keysym);
    // The code of a character in the character table (lower-case letters, digits, space, US punctuation), 0
    // for any other.
    static int32_t code_for_character(uint32_t character);

private:
    key_translator(xkb_context* context, xkb_keymap* keymap);
    uint32_t character_for(uint32_t keycode, uint32_t modifier_state);
    int32_t spare_code_for(uint32_t key_identity);

    xkb_context* m_context = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_scratch = nullptr; // set to each modifier state asked about; holds nothing between calls
    std::map<uint32_t, int32_t> m_spare_codes; // key identity -> spare code, first come first served
    size_t m_next_spare = 0;
    int32_t m_last_down_code = 0;
    int32_t m_last_down_character = 0;
};
