// Key codes, characters and flags from the system's own keyboard data (the "us" and "de" layouts), without a
// display: what the key bindings and the text fields receive for each kind of key, dead keys composed through the
// X library's compose tables.
#include "platform/display/key_translation.h"
#include "tools/testing/scoped_env.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <xkbcommon/xkbcommon.h>

namespace {

// X key codes by their keyboard-data names ("AC01" is the key that types A on a US keyboard), read from the
// same data the translator compiles.
class key_names {
public:
    key_names()
    {
        m_context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        const xkb_rule_names names { "evdev", "pc105", "us", nullptr, nullptr };
        m_keymap = xkb_keymap_new_from_names(m_context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    }
    ~key_names()
    {
        xkb_keymap_unref(m_keymap);
        xkb_context_unref(m_context);
    }
    uint32_t operator()(const char* name) const { return m_keymap ? xkb_keymap_key_by_name(m_keymap, name) : 0; }

private:
    xkb_context* m_context = nullptr;
    xkb_keymap* m_keymap = nullptr;
};

struct key_case {
    const char* name;
    const char* key; // the keyboard-data name of the key
    uint32_t state; // modifiers held
    key_transition transition;
    int32_t character;
    int32_t code;
    uint32_t flags;
};

constexpr uint32_t shift = key_state_shift;
constexpr uint32_t num_lock = key_state_mod2;

class key_translation_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_us = key_translator::from_layout("us");
        ASSERT_NE(m_us, nullptr) << "the system's keyboard data (xkb-data) has no US layout";
    }

    key_names m_key;
    std::unique_ptr<key_translator> m_us;
};

} // namespace

TEST_F(key_translation_test, us_keys_give_the_codes_characters_and_flags_the_bindings_expect)
{
    using enum key_transition;
    const key_case cases[] = {
        { "a pressed", "AC01", 0, press, 'a', 65, 8 },
        { "a released", "AC01", 0, release, 'a', 65, 16 },
        { "a held", "AC01", 0, repeat, 'a', 65, 0 },
        { "A with Shift", "AC01", shift, press, 'A', 65, 9 },
        { "A with Caps Lock: the shifted candidate is a", "AC01", key_state_lock, press, 'A', 65, 8 },
        { "Control+C types the control character", "AB03", key_state_control, press, 3, 67, 12 },
        { "Alt+F4", "FK04", key_state_mod1, press, 0, 115, 10 },
        { "1", "AE01", 0, press, '1', 49, 8 },
        { "! is the 1 key", "AE01", shift, press, '!', 49, 9 },
        { "=", "AE12", 0, press, '=', 176, 8 },
        { "+ is the = key", "AE12", shift, press, '+', 176, 9 },
        { "-", "AE11", 0, press, '-', 177, 8 },
        { "]", "AD12", 0, press, ']', 178, 8 },
        { "[", "AD11", 0, press, '[', 179, 8 },
        { "'", "AC11", 0, press, '\'', 180, 8 },
        { ";", "AC10", 0, press, ';', 181, 8 },
        { "backslash", "BKSL", 0, press, '\\', 182, 8 },
        { ",", "AB08", 0, press, ',', 183, 8 },
        { "/", "AB10", 0, press, '/', 184, 8 },
        { ".", "AB09", 0, press, '.', 185, 8 },
        { "`", "TLDE", 0, press, '`', 186, 8 },
        { "space", "SPCE", 0, press, ' ', 32, 8 },
        { "Return", "RTRN", 0, press, 13, 13, 8 },
        { "keypad Enter", "KPEN", 0, press, 13, 13, 8 },
        { "Escape", "ESC", 0, press, 27, 27, 8 },
        { "Backspace", "BKSP", 0, press, 8, 8, 8 },
        { "Tab", "TAB", 0, press, 9, 9, 8 },
        { "Shift+Tab", "TAB", shift, press, 9, 9, 9 },
        { "left arrow", "LEFT", 0, press, 28, 37, 8 },
        { "right arrow", "RGHT", 0, press, 29, 39, 8 },
        { "up arrow", "UP", 0, press, 30, 38, 8 },
        { "down arrow", "DOWN", 0, press, 31, 40, 8 },
        { "Home", "HOME", 0, press, 0, 36, 8 },
        { "Delete", "DELE", 0, press, 127, 46, 8 },
        { "F1", "FK01", 0, press, 0, 112, 8 },
        { "keypad 5 with Num Lock", "KP5", num_lock, press, '5', 101, 8 },
        { "keypad 0 with Num Lock", "KP0", num_lock, press, '0', 96, 8 },
        { "keypad point with Num Lock", "KPDL", num_lock, press, '.', 110, 8 },
        { "keypad 5 without Num Lock is Clear", "KP5", 0, press, 0, 12, 8 },
        { "keypad 4 without Num Lock is the left arrow", "KP4", 0, press, 28, 37, 8 },
        { "keypad *", "KPMU", 0, press, '*', 106, 8 },
        { "keypad +", "KPAD", 0, press, '+', 107, 8 },
        { "keypad -", "KPSU", 0, press, '-', 109, 8 },
        { "keypad /", "KPDV", 0, press, '/', 111, 8 },
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t keycode = m_key(c.key);
        ASSERT_NE(keycode, 0u) << c.key;
        const key_translation_result result = m_us->translate(keycode, c.state, c.transition);
        EXPECT_TRUE(result.send);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.character, c.character);
        EXPECT_EQ(result.flags, c.flags);
    }
}

TEST_F(key_translation_test, modifier_and_lock_keys_alone_send_nothing)
{
    for (const char* key : { "LFSH", "RTSH", "LCTL", "RCTL", "LALT", "RALT", "CAPS", "NMLK" }) {
        SCOPED_TRACE(key);
        for (const key_transition transition : { key_transition::press, key_transition::release }) {
            EXPECT_FALSE(m_us->translate(m_key(key), 0, transition).send);
            // Pressed while another modifier is held, the key reads as another symbol in some layouts.
            EXPECT_FALSE(m_us->translate(m_key(key), shift, transition).send);
        }
    }
}

TEST_F(key_translation_test, a_release_carries_the_character_of_its_press)
{
    const uint32_t a = m_key("AC01");
    EXPECT_EQ(m_us->translate(a, shift, key_transition::press).character, 'A');
    // Shift let go first: the release still reports the A that went down.
    const key_translation_result release = m_us->translate(a, 0, key_transition::release);
    EXPECT_EQ(release.character, 'A');
    EXPECT_EQ(release.code, 65);
    EXPECT_EQ(release.flags, 16u);
}

TEST(key_translation, characters_decide_the_code_on_another_layout_and_unknown_keys_get_spare_codes)
{
    key_names key; // the names of the keys, which do not depend on the layout
    auto de = key_translator::from_layout("de");
    ASSERT_NE(de, nullptr) << "the system's keyboard data has no German layout";

    // On a German keyboard the key in the US Y position types z.
    EXPECT_EQ(de->translate(key("AD06"), 0, key_transition::press).code, 90);
    // AltGr+Q types @; the key's code still comes from its plain character.
    const key_translation_result at = de->translate(key("AD01"), key_state_mod5, key_transition::press);
    EXPECT_EQ(at.character, '@');
    EXPECT_EQ(at.code, 81);

    // The key in the US = position is a dead key there: no character from 1 to 127 either way, so the first
    // spare code, kept for later presses. The sharp s key (shifted: ?) gets the next one.
    const uint32_t dead_key = key("AE12");
    EXPECT_EQ(de->translate(dead_key, 0, key_transition::press).code, 1);
    EXPECT_EQ(de->translate(dead_key, 0, key_transition::release).code, 1);
    EXPECT_EQ(de->translate(key("AE11"), 0, key_transition::press).code, 2);
    EXPECT_EQ(de->translate(dead_key, shift, key_transition::press).code, 1);
    EXPECT_EQ(de->translate(key("AE11"), 0, key_transition::press).character, 0xDF);
}

TEST(key_translation, the_tables_follow_the_key_code_list)
{
    EXPECT_EQ(key_translator::code_for_character('A'), 0); // upper case is not in the table
    EXPECT_EQ(key_translator::code_for_character('z'), 90);
    EXPECT_EQ(key_translator::code_for_character('0'), 48);
    EXPECT_EQ(key_translator::code_for_character('?'), 0);
    EXPECT_EQ(key_translator::fixed_code_for_keysym(0xffd5), 135); // F24
    EXPECT_EQ(key_translator::fixed_code_for_keysym(0x61), 0); // a: decided by its character
    EXPECT_EQ(key_translator::from_layout("no-such-layout-anywhere"), nullptr);

    // What decides whether a keyboard change announced by the server needs a new translator.
    const auto us = key_translator::from_layout("us");
    const auto us_again = key_translator::from_layout("us");
    const auto de = key_translator::from_layout("de");
    ASSERT_TRUE(us && us_again && de);
    EXPECT_TRUE(us->same_keymap(*us_again));
    EXPECT_FALSE(us->same_keymap(*de));
}

namespace {

// One key event of a typed sequence and what it must give.
struct typed_key {
    const char* key; // the keyboard-data name of the key
    uint32_t state;
    key_transition transition;
    std::vector<int32_t> before; // characters sent alone ahead of the key's own event
    int32_t character;
    int32_t code;
    uint32_t flags;
};

struct typed_case {
    const char* name;
    std::vector<typed_key> keys;
};

constexpr uint32_t altgr = key_state_mod5;

// The user's own compose files are kept out, so that the tables are the system's.
class compose_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("XCOMPOSEFILE", nullptr);
        m_env.set("XDG_CONFIG_HOME", "/nonexistent/corvida-compose-test");
        m_env.set("HOME", "/nonexistent/corvida-compose-test");
    }

    // Types each case's keys on a German keyboard of its own (with the keyboard-data options given) and checks what
    // every key event gives.
    void expect_typed(const typed_case& c, const char* options = nullptr)
    {
        SCOPED_TRACE(c.name);
        const auto de = key_translator::from_names("evdev", "pc105", "de", nullptr, options, "de_DE.UTF-8");
        ASSERT_NE(de, nullptr) << "the system's keyboard data has no German layout";
        ASSERT_EQ(de->compose_locale(), "de_DE.UTF-8") << "the X library's compose tables (libx11-data) are missing";
        for (size_t i = 0; i < c.keys.size(); ++i) {
            const typed_key& k = c.keys[i];
            SCOPED_TRACE("key " + std::to_string(i) + ": " + k.key);
            const uint32_t keycode = m_key(k.key);
            ASSERT_NE(keycode, 0u);
            const key_translation_result result = de->translate(keycode, k.state, k.transition);
            EXPECT_TRUE(result.send);
            EXPECT_EQ(result.characters_before, k.before);
            EXPECT_EQ(result.character, k.character);
            EXPECT_EQ(result.code, k.code);
            EXPECT_EQ(result.flags, k.flags);
        }
    }

    scoped_env m_env;
    key_names m_key;
};

} // namespace

// On a German keyboard (dead acute and grave on the key right of sharp s, dead circumflex left of 1): the composed
// character comes once, with the press that completes it; a dead key that combines with nothing types its own mark
// before the next key's character; keys that type no character cancel quietly. Codes and flags are the keys' own.
TEST_F(compose_test, dead_keys_compose_on_a_german_keyboard)
{
    using enum key_transition;
    // Each case has a translator of its own, whose first key that neither table knows gets the first spare code.
    constexpr int32_t acute = 1;
    constexpr int32_t circumflex = 1;
    constexpr int32_t sharp_s = 1;
    const typed_case cases[] = {
        { "acute, e: é once; the release carries the key's own e",
            { { "AE12", 0, press, {}, 0, acute, 8 }, { "AE12", 0, release, {}, 0, acute, 16 },
                { "AD03", 0, press, {}, 0xE9, 69, 8 }, { "AD03", 0, release, {}, 'e', 69, 16 },
                { "AD03", 0, press, {}, 'e', 69, 8 } } },
        { "acute, space: the acute accent itself",
            { { "AE12", 0, press, {}, 0, acute, 8 }, { "SPCE", 0, press, {}, 0xB4, 32, 8 } } },
        { "acute, x: both characters, the accent first",
            { { "AE12", 0, press, {}, 0, acute, 8 }, { "AB02", 0, press, { 0xB4 }, 'x', 88, 8 },
                { "AB02", 0, press, {}, 'x', 88, 8 } } },
        { "circumflex, a: â", { { "TLDE", 0, press, {}, 0, circumflex, 8 }, { "AC01", 0, press, {}, 0xE2, 65, 8 } } },
        { "grave with Shift, A with Shift: À",
            { { "AE12", shift, press, {}, 0, acute, 9 }, { "AC01", shift, press, {}, 0xC0, 65, 9 } } },
        { "ogonek with AltGr and Shift, a: ą",
            { { "AE12", altgr | shift, press, {}, 0, acute, 9 }, { "AC01", 0, press, {}, 0x105, 65, 8 } } },
        { "acute, then grave, which does not combine with it: both marks",
            { { "AE12", 0, press, {}, 0, acute, 8 }, { "AE12", shift, press, { 0xB4 }, '`', acute, 9 },
                { "AD03", 0, press, {}, 'e', 69, 8 } } },
        { "circumflex, Escape: cancelled without a trace, Escape as always",
            { { "TLDE", 0, press, {}, 0, circumflex, 8 }, { "ESC", 0, press, {}, 27, 27, 8 },
                { "AD03", 0, press, {}, 'e', 69, 8 } } },
        { "acute, Backspace and the left arrow cancel too",
            { { "AE12", 0, press, {}, 0, acute, 8 }, { "BKSP", 0, press, {}, 8, 8, 8 },
                { "AE12", 0, press, {}, 0, acute, 8 }, { "LEFT", 0, press, {}, 28, 37, 8 },
                { "AD03", 0, press, {}, 'e', 69, 8 } } },
        { "ordinary keys are unchanged",
            { { "AD06", 0, press, {}, 'z', 90, 8 }, { "AD03", shift, press, {}, 'E', 69, 9 },
                { "AE11", 0, press, {}, 0xDF, sharp_s, 8 }, { "AD01", altgr, press, {}, '@', 81, 8 },
                { "AD01", altgr, release, {}, '@', 81, 16 } } },
    };
    for (const typed_case& c : cases)
        expect_typed(c);
}

// With a Compose key (here the Menu key, a keyboard-data option): Compose, o, c gives ©; a sequence the table does
// not know types nothing of what came before the key that ended it, which types itself.
TEST_F(compose_test, compose_key_sequences_compose_too)
{
    using enum key_transition;
    constexpr int32_t compose_key = 1; // the first spare code
    const typed_case cases[] = {
        { "Compose, o, c: ©",
            { { "COMP", 0, press, {}, 0, compose_key, 8 }, { "AD09", 0, press, {}, 0, 79, 8 },
                { "AB03", 0, press, {}, 0xA9, 67, 8 }, { "AB03", 0, release, {}, 'c', 67, 16 } } },
        { "Compose, a, x: x alone",
            { { "COMP", 0, press, {}, 0, compose_key, 8 }, { "AC01", 0, press, {}, 0, 65, 8 },
                { "AB02", 0, press, {}, 'x', 88, 8 }, { "AB02", 0, press, {}, 'x', 88, 8 } } },
    };
    for (const typed_case& c : cases)
        expect_typed(c, "compose:menu");
}

// The table comes from the locale the environment names (LC_ALL before LC_CTYPE before LANG); none, "C", "POSIX" and
// a locale the X library has no table for read as en_US.UTF-8, so that dead keys compose for every user, beyond
// Latin-1 too. The locale need not be installed: the table is read by its name.
TEST_F(compose_test, the_compose_table_follows_the_locale_and_falls_back_to_en_us)
{
    struct locale_case {
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
        const char* want;
    };
    const locale_case cases[] = {
        { nullptr, nullptr, nullptr, "en_US.UTF-8" },
        { nullptr, nullptr, "C", "en_US.UTF-8" },
        { "POSIX", nullptr, "de_DE.UTF-8", "en_US.UTF-8" },
        { "", "", "C", "en_US.UTF-8" },
        { "xx_NOWHERE.UTF-8", nullptr, nullptr, "en_US.UTF-8" },
        { nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8" },
        { nullptr, "fr_FR.UTF-8", "C", "fr_FR.UTF-8" },
        { "de_DE.UTF-8", "C", "fr_FR.UTF-8", "de_DE.UTF-8" },
    };
    for (const locale_case& c : cases) {
        SCOPED_TRACE(std::string("LC_ALL=") + (c.lc_all ? c.lc_all : "(unset)")
            + " LC_CTYPE=" + (c.lc_ctype ? c.lc_ctype : "(unset)") + " LANG=" + (c.lang ? c.lang : "(unset)"));
        scoped_env env;
        env.set("LC_ALL", c.lc_all);
        env.set("LC_CTYPE", c.lc_ctype);
        env.set("LANG", c.lang);
        const auto de = key_translator::from_layout("de");
        ASSERT_NE(de, nullptr);
        EXPECT_EQ(de->compose_locale(), c.want);
        // Dead ogonek (AltGr+Shift on the acute key), then a.
        EXPECT_EQ(de->translate(m_key("AE12"), altgr | shift, key_transition::press).character, 0);
        EXPECT_EQ(de->translate(m_key("AC01"), 0, key_transition::press).character, 0x105);
    }
    // Asked for by name, "C" reads the same way.
    const auto named = key_translator::from_layout("de", nullptr, "C");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->compose_locale(), "en_US.UTF-8");
}
