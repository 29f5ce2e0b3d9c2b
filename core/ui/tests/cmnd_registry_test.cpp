#include "core/types/cli_tables.h"
#include "core/types/command_line_options.h"
#include "core/ui/app_state.h"
#include "core/ui/cmnd_registry.h"
#include "core/ui/ktim.h"
#include "core/ui/shell_gui.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Records the life cycle calls it gets.
struct recording_handler : cmnd_handler {
    void command_begin(int index) override { calls.push_back("begin " + std::to_string(index)); }
    void command_continue(int index, float, float) override { calls.push_back("continue " + std::to_string(index)); }
    void command_end(int index) override { calls.push_back("end " + std::to_string(index)); }
    std::vector<std::string> calls;
};

// The quit handler installed on the real registry, removed again afterwards; the bindings reset to defaults.
struct registry_fixture : ::testing::Test {
    void SetUp() override
    {
        get_cmnd_registry().set_handler(cmnd_quit, &quit);
        get_cmnd_registry().set_handler(cmnd_scrshot, &screenshot);
        get_key_bindings().exchange(0, "");
        app_set_in_modal_loop(false);
        app_store_ui_state(ui_state::normal);
    }
    void TearDown() override
    {
        get_key_bindings().release_all();
        for (int i = 0; i < get_cmnd_registry().count(); ++i) {
            while (get_cmnd_registry().hold_count(i) > 0)
                get_cmnd_registry().end_command(i);
            get_cmnd_registry().set_handler(i, nullptr);
        }
        app_set_in_modal_loop(false);
        while (app_in_modal_run())
            app_end_modal_run();
    }
    recording_handler quit, screenshot;
};

using calls = std::vector<std::string>;

}

TEST(cmnd_registry, built_in_commands_and_lookups)
{
    const cmnd_registry& r = get_cmnd_registry();
    ASSERT_EQ(r.count(), 7);
    EXPECT_EQ(r.get_path(0), "sim/none/none");
    EXPECT_EQ(r.get_constant_name(1), "cmnd_quit");
    EXPECT_EQ(r.find_index("sim/operation/quit", 0), cmnd_quit);
    EXPECT_EQ(r.find_index("sim/operation/QUIT", 0), 0); // case-sensitive
    EXPECT_EQ(r.find_index("nope", -1), -1);
    EXPECT_EQ(r.get_description(2), "Take a screenshot.");
    EXPECT_EQ(r.get_description(-1), "");
    EXPECT_EQ(r.get_description(7), "");
}

TEST(cmnd_registry, components_below_a_prefix)
{
    struct prefix_case {
        const char* prefix;
        std::vector<std::string> want;
    };
    const prefix_case cases[] = {
        { "sim/", { "none/", "operation/" } },
        { "sim/operation/",
            { "quit", "screenshot", "show_menu", "make_current_aircraft_icons", "make_single_icon",
                "make_missing_icons" } },
        { "sim/operation/quit", {} },
        { "", { "sim/" } },
        { "sim/operation/make_", { "current_aircraft_icons", "single_icon", "missing_icons" } },
    };
    for (const prefix_case& c : cases) {
        SCOPED_TRACE(c.prefix);
        std::vector<std::string> out { "stale" };
        get_cmnd_registry().find_by_prefix(c.prefix, out);
        EXPECT_EQ(out, c.want);
    }
    EXPECT_EQ(cmnd_name_completions("sim/operation/s"),
        (std::vector<std::string> { "sim/operation/screenshot", "sim/operation/show_menu" }));
}

TEST(cmnd_registry, the_command_line_lists_the_commands)
{
    get_cmnd_registry();
    command_line_options options;
    options.parse_only("--cmnds=all");
    std::string text;
    ASSERT_TRUE(options.info_option_text(text));
    char first[128];
    std::snprintf(first, sizeof first, "%-50s %s\n", "sim/none/none", "Do nothing.");
    EXPECT_EQ(text.rfind(first, 0), 0u);
    EXPECT_NE(text.find("sim/operation/make_missing_icons"), std::string::npos);

    options.clear();
    options.parse_only("--cmnds=sim/");
    ASSERT_TRUE(options.info_option_text(text));
    EXPECT_EQ(text, "none/\noperation/\n");
}

TEST_F(registry_fixture, hold_counts_rise_and_fall_with_their_sources)
{
    cmnd_registry& r = get_cmnd_registry();
    r.begin_command(cmnd_quit);
    r.begin_command(cmnd_quit); // a key and a script line at once
    EXPECT_EQ(r.hold_count(cmnd_quit), 2);
    r.end_command(cmnd_quit);
    r.end_command(cmnd_quit);
    r.end_command(cmnd_quit); // never below zero; the handler still hears it
    EXPECT_EQ(r.hold_count(cmnd_quit), 0);
    EXPECT_EQ(quit.calls, (calls { "begin 1", "begin 1", "end 1", "end 1", "end 1" }));

    quit.calls.clear();
    r.continue_command(cmnd_quit); // continuing an idle command begins it first
    EXPECT_EQ(quit.calls, (calls { "begin 1", "continue 1" }));
    r.end_command(cmnd_quit);

    quit.calls.clear();
    quit_command_callback();
    EXPECT_EQ(quit.calls, (calls { "begin 1", "continue 1", "end 1" }));
}

TEST_F(registry_fixture, a_modal_loop_stops_begin_and_continue_but_not_end)
{
    cmnd_registry& r = get_cmnd_registry();
    r.begin_command(cmnd_quit);
    app_set_in_modal_loop(true);
    r.begin_command(cmnd_quit);
    r.continue_command(cmnd_quit);
    r.end_command(cmnd_quit);
    app_set_in_modal_loop(false);
    EXPECT_EQ(quit.calls, (calls { "begin 1", "end 1" }));
    EXPECT_EQ(r.hold_count(cmnd_quit), 0);
}

// A dialog's run lasts beyond its frames (the command line's turn and the deferred calls run between them): a close
// request or a script's command then is the dialog's, dropped, and nothing of it begins once the run has ended.
TEST_F(registry_fixture, a_modal_run_drops_what_begins_during_it_nested_runs_included)
{
    cmnd_registry& r = get_cmnd_registry();
    app_begin_modal_run();
    app_begin_modal_run(); // a dialog opened from a dialog
    quit_command_callback();
    app_end_modal_run();
    EXPECT_TRUE(app_in_modal_run()) << "the outer run is still up";
    r.begin_command(cmnd_quit);
    r.continue_command(cmnd_quit);
    // A key that no widget of the dialog took, between its frames (a script's key press): not held either.
    get_key_bindings().handle_key(0, CVPM_VK_F4, cvpm_OptionAltFlag | cvpm_DownFlag);
    app_end_modal_run();
    app_end_modal_run(); // an end without its begin changes nothing
    EXPECT_FALSE(app_in_modal_run());
    get_key_bindings().tick_held();
    EXPECT_EQ(quit.calls, (calls { "end 1" })) << "only the end of the close request is heard";
    EXPECT_EQ(r.hold_count(cmnd_quit), 0);

    quit.calls.clear();
    app_begin_modal_run();
    EXPECT_TRUE(app_in_modal_run()) << "the count did not go below zero";
    app_end_modal_run();
    quit_command_callback(); // the close request after the run is the screen's again
    EXPECT_EQ(quit.calls, (calls { "begin 1", "continue 1", "end 1" }));
}

TEST_F(registry_fixture, a_command_line_run_with_a_duration)
{
    cli_execute_command run({ "command", "sim/operation/quit", "1.5" });
    EXPECT_EQ(run.index(), cmnd_quit);
    EXPECT_EQ(run.duration(), 1.5);
    const double frames[] = { 0.0, 0.5, 1.0, 1.5 };
    int done_at = -1;
    for (int i = 0; i < 4 && done_at < 0; ++i) {
        run.execute(frames[i]);
        if (run.is_done(frames[i]))
            done_at = i;
        else
            EXPECT_EQ(get_cmnd_registry().hold_count(cmnd_quit), 1);
    }
    EXPECT_EQ(done_at, 3);
    EXPECT_EQ(get_cmnd_registry().hold_count(cmnd_quit), 0);
    EXPECT_EQ(quit.calls, (calls { "begin 1", "continue 1", "continue 1", "continue 1", "end 1" }));

    // Without a duration, and for a path that names no command: done in the first frame, no effect.
    for (const char* path : { "sim/none/none", "sim/no/such" }) {
        cli_execute_command once({ "command", path });
        EXPECT_EQ(once.index(), 0);
        once.execute(0.0);
        EXPECT_TRUE(once.is_done(0.0));
        EXPECT_EQ(get_cmnd_registry().hold_count(0), 0);
    }
}

TEST_F(registry_fixture, default_bindings)
{
    const std::vector<key_binding>& b = get_key_bindings().bindings();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0].key, CVPM_VK_F4);
    EXPECT_EQ(b[0].modifiers, cvpm_OptionAltFlag);
    EXPECT_EQ(b[0].command, cmnd_quit);
    EXPECT_EQ(b[1].key, CVPM_VK_SPACE);
    EXPECT_EQ(b[1].modifiers, cvpm_ShiftFlag);
    EXPECT_EQ(b[2].key, CVPM_VK_ESCAPE);
    EXPECT_EQ(b[2].command, cmnd_menu);
}

TEST_F(registry_fixture, a_held_key_begins_once_continues_every_frame_and_ends_on_release)
{
    key_bindings& keys = get_key_bindings();
    keys.handle_key(0, CVPM_VK_F4, cvpm_OptionAltFlag | cvpm_DownFlag);
    keys.handle_key(0, CVPM_VK_F4, cvpm_OptionAltFlag); // an operating-system repeat: no down bit
    keys.handle_key(0, CVPM_VK_F4, cvpm_OptionAltFlag | cvpm_DownFlag); // already held
    keys.tick_held();
    keys.tick_held();
    keys.handle_key(0, CVPM_VK_F4, cvpm_UpFlag); // Alt already released: still ends it
    keys.tick_held();
    EXPECT_EQ(quit.calls, (calls { "begin 1", "continue 1", "continue 1", "end 1" }));

    // Wrong modifiers, an unbound key, no key at all: nothing.
    keys.handle_key(0, CVPM_VK_F4, cvpm_DownFlag);
    keys.handle_key('a', CVPM_VK_A, cvpm_DownFlag);
    keys.handle_key(0, 0, cvpm_DownFlag);
    EXPECT_EQ(quit.calls.size(), 4u);
}

TEST_F(registry_fixture, keys_during_a_modal_loop_and_in_the_blocked_state_do_nothing)
{
    key_bindings& keys = get_key_bindings();
    keys.handle_key(' ', CVPM_VK_SPACE, cvpm_ShiftFlag | cvpm_DownFlag); // held before the dialog opens
    app_set_in_modal_loop(true);
    keys.handle_key(0, CVPM_VK_F4, cvpm_OptionAltFlag | cvpm_DownFlag);
    keys.tick_held(); // no continue reaches the held command
    keys.handle_key(' ', CVPM_VK_SPACE, cvpm_ShiftFlag | cvpm_UpFlag); // released during the dialog: ignored
    app_set_in_modal_loop(false);
    keys.tick_held(); // still held: continues resume
    EXPECT_EQ(screenshot.calls, (calls { "begin 2", "continue 2" }));
    EXPECT_TRUE(quit.calls.empty());
    keys.handle_key(' ', CVPM_VK_SPACE, cvpm_UpFlag);
    EXPECT_EQ(screenshot.calls.back(), "end 2");

    app_store_ui_state(ui_state::keyboard_blocked);
    keys.handle_key(0, CVPM_VK_F4, cvpm_OptionAltFlag | cvpm_DownFlag);
    app_store_ui_state(ui_state::normal);
    EXPECT_TRUE(quit.calls.empty());
}

TEST_F(registry_fixture, deactivation_releases_held_commands_once)
{
    key_bindings& keys = get_key_bindings();
    keys.handle_key(0, CVPM_VK_F4, cvpm_OptionAltFlag | cvpm_DownFlag);
    keys.release_all();
    keys.release_all();
    EXPECT_EQ(quit.calls, (calls { "begin 1", "end 1" }));
    // The key's own release after that ends nothing more.
    keys.handle_key(0, CVPM_VK_F4, cvpm_UpFlag);
    EXPECT_EQ(quit.calls.size(), 2u);
    EXPECT_EQ(get_cmnd_registry().hold_count(cmnd_quit), 0);
}

TEST_F(registry_fixture, the_gui_sees_keys_first)
{
    // The GUI takes keys without a character; it sees each key as one event with the bindings' code and flags.
    struct key_gui final : shell_gui {
        int32_t on_input(const shell_input_event& event) override
        {
            seen.push_back(event);
            return event.character == 0 ? shell_input_taken : shell_input_not_taken;
        }
        std::vector<shell_input_event> seen;
    } gui;
    shell_gui_scope scope(gui);
    get_key_bindings().handle_key(0, CVPM_VK_F4, cvpm_OptionAltFlag | cvpm_DownFlag);
    EXPECT_TRUE(quit.calls.empty());
    // A character of 128 and above ("ä") reaches the GUI as it is, so that a field can type it.
    get_key_bindings().handle_key(0xE4, CVPM_VK_F4, cvpm_OptionAltFlag | cvpm_DownFlag);
    EXPECT_EQ(quit.calls, (calls { "begin 1" }));
    get_key_bindings().handle_key('x', CVPM_VK_F4, cvpm_OptionAltFlag | cvpm_DownFlag); // held already
    EXPECT_EQ(quit.calls, (calls { "begin 1" }));
    get_key_bindings().handle_key('x', CVPM_VK_F4, cvpm_UpFlag);
    EXPECT_EQ(quit.calls, (calls { "begin 1", "end 1" }));
    ASSERT_EQ(gui.seen.size(), 4u);
    EXPECT_EQ(gui.seen[0].kind, shell_input_kind::key_down);
    EXPECT_EQ(gui.seen[0].key, CVPM_VK_F4);
    EXPECT_EQ(gui.seen[0].key_flags, cvpm_OptionAltFlag | cvpm_DownFlag);
    EXPECT_EQ(gui.seen[1].character, 0xE4);
    EXPECT_EQ(gui.seen[2].character, 'x');
    EXPECT_EQ(gui.seen[3].kind, shell_input_kind::key_up);
}

TEST(cmnd_keys, the_test_commands_key_names_use_the_bindings_modifier_bits)
{
    // The key names of the test commands and the key bindings read one set of modifier bits, one bit each.
    const uint32_t modifiers = cvpm_ShiftFlag | cvpm_OptionAltFlag | cvpm_ControlFlag;
    EXPECT_EQ(modifiers, 7u);
    for (const char* name : { "select_all", "copy", "cut", "paste" }) {
        SCOPED_TRACE(name);
        const cli_key_name* key = cli_find_key_name(name);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->flags, cvpm_ControlFlag);
    }
}

TEST(cmnd_keys, characters_map_to_us_keys)
{
    struct key_case {
        int character;
        bool found;
        uint8_t key;
        bool shift;
    };
    const key_case cases[] = {
        { 'A', true, 0x41, true },
        { 'a', true, 0x41, false },
        { '?', true, 0xB8, true },
        { '/', true, 0xB8, false },
        { '@', true, 0x32, true },
        { ')', true, 0x30, true },
        { '~', true, 0xBA, true },
        { ' ', true, 0x20, false },
        { 13, true, 0x0D, false },
        { 28, true, 0x25, false },
        { 31, true, 0x28, false },
        { 0x7F, false, 0, false },
        { 200, false, 0, false },
        { 0, false, 0, false },
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.character);
        uint8_t key = 99;
        bool shift = true;
        EXPECT_EQ(ascii_to_virtual_key(c.character, &key, &shift), c.found);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(shift, c.shift);
    }
    EXPECT_EQ(cvpm_key_name(CVPM_VK_F24), "CVPM_VK_F24");
    EXPECT_EQ(cvpm_key_name(0x5A), "CVPM_VK_Z");
    EXPECT_EQ(cvpm_key_name(CVPM_VK_NUMPAD_EQ), "CVPM_VK_NUMPAD_EQ");
    EXPECT_EQ(cvpm_key_name(0x6C), "");
    int named = 0;
    for (int k = 0; k < 256; ++k)
        named += cvpm_key_name(static_cast<uint8_t>(k)).empty() ? 0 : 1;
    EXPECT_EQ(named, 110);
}
