// The installer's own rules in its shell wiring: the frame pacing, the texture level that start-up sets, what
// the widget toolkit reads of the shell, and the dialog that puts a changed file to the user.

#include "app/Installer-f/ins_common/ins_dialogs.h"
#include "app/Installer-f/wiring/ins_gui_wiring.h"
#include "app/Installer-f/engine/ins_plan.h"
#include "app/Installer-f/wiring/ins_shell_wiring.h"
#include "core/CLI/CLI_base.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/TEX/TEX_load.h"
#include "core/types/command_line_options.h"
#include "core/ui/ktim.h"
#include "core/ui/wmgr.h"
#include "engine/effects/environment.h"

#include <cstdlib>
#include <gtest/gtest.h>

TEST(shell_wiring, frames_pause_up_to_a_thirtieth_of_a_second)
{
    struct pause_case {
        const char* name;
        double previous_frame;
        int32_t want_ms;
    };
    const pause_case cases[] = {
        { "a quick frame waits for the rest of 33 ms", 0.02, 13 },
        { "an instant frame waits 33 ms", 0.0, 33 },
        { "from 30 ms on nothing is added", 0.03, 0 },
        { "a slow frame", 0.031, 0 },
        // The frame timer keeps floats: the float nearest 0.03 lies just below the double 0.03.
        { "the float nearest 30 ms", static_cast<double>(0.03f), 3 },
    };
    for (const pause_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ins_frame_pause_ms(c.previous_frame), c.want_ms);
    }
}

// Something of the command line that, while it says so, needs nothing but the next frame (a script's click).
class acting_object final : public CLI_object {
public:
    void per_frame() override { }
    bool acting() const override { return acting_now; }
    bool acting_now = false;
};

TEST(shell_wiring, a_frame_the_command_line_acts_in_is_not_paused)
{
    get_command_line_options().clear();
    get_command_line_options().parse_only("--ui_script=none");
    acting_object object;
    // The previous frame took no time: a paused frame would wait its whole 33 ms.
    get_ktim().update_at(10.0);
    get_ktim().update_at(10.0);
    const uint64_t paced = ins_frames_paced();
    const uint64_t hurried = ins_frames_hurried();
    object.acting_now = true;
    ins_pace_frame();
    ins_pace_frame();
    EXPECT_EQ(ins_frames_hurried() - hurried, 2U) << "neither frame paused";
    object.acting_now = false;
    ins_pace_frame();
    EXPECT_EQ(ins_frames_hurried() - hurried, 2U) << "the pause is back once the script waits";
    EXPECT_EQ(ins_frames_paced() - paced, 3U) << "every frame goes through the pacing";
    get_command_line_options().clear();
    object.acting_now = true;
    ins_pace_frame();
    EXPECT_EQ(ins_frames_hurried() - hurried, 2U) << "without a script run nothing acts";
}

TEST(shell_wiring, the_texture_option_sets_the_level_and_the_loaders_scale)
{
    struct level_case {
        const char* command_line;
        int32_t want_level;
        float want_scale;
    };
    const level_case cases[] = {
        { "", 5, 1.0f },
        { "--tex_res=2", 2, 1.0f / 8.0f },
        { "--tex_res=-3", 0, 1.0f / 32.0f },
        { "--tex_res=9", 5, 1.0f },
        { "--tex_res=abc", 0, 1.0f / 32.0f },
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.command_line);
        get_command_line_options().clear();
        get_command_line_options().parse_only(c.command_line);
        render_options().tex_res = -1;
        ins_apply_texture_resolution();
        EXPECT_EQ(render_options().tex_res, c.want_level);
        EXPECT_EQ(TEX_resolution_scale(), c.want_scale);
    }
    get_command_line_options().clear();
}

TEST(shell_wiring, the_toolkit_reads_the_shells_clock_pointer_scale_and_draw_context)
{
    const gui_host_services host = shell_gui_host_record();
    get_ktim().update_at(1.0);
    get_ktim().update_at(1.04);
    EXPECT_DOUBLE_EQ(host.now(), get_ktim().real_time());
    EXPECT_FLOAT_EQ(host.frame_interval(), get_ktim().clamped_frame_time());
    EXPECT_FLOAT_EQ(host.ui_scale(), wmgr_get_ui_scale());
    EXPECT_FLOAT_EQ(host.double_click_seconds(), 0.5f) << "X keeps no double-click time";
    float x = -1.0f, y = -1.0f, shell_x = 0.0f, shell_y = 0.0f;
    host.mouse_position(x, y);
    wmgr_get_mouse_position(shell_x, shell_y);
    EXPECT_EQ(x, shell_x);
    EXPECT_EQ(y, shell_y);
    EXPECT_EQ(host.draw_context(), &OGL_global_draw_context());
    EXPECT_TRUE(host.begin_draw && host.push_debug_label && host.pop_debug_label);
    EXPECT_TRUE(host.get_clipboard_text && host.set_clipboard_text && host.shift_key_down)
        << "the text fields' clipboard";
    EXPECT_TRUE(host.cursor_and_tooltip_update) << "the help tips and the pointer's cursor after each post pass";
    EXPECT_TRUE(host.window_at_rect_centre) << "open dropdown lists stay inside the OS window under them";
}

TEST(shell_wiring, the_program_puts_a_changed_file_to_the_user_in_the_file_modified_dialog)
{
    // The wiring installs its records once a process: the program's own wiring runs in a process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ins_install_shell_wiring();
            const auto plan = UTL_services<ins_plan_services>::get();
            std::exit(plan->ask_file_modified ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    const ins_plan_services record = ins_plan_record();
    ASSERT_TRUE(record.ask_file_modified);
    EXPECT_EQ(*record.ask_file_modified.target<int32_t (*)(const std::string&, bool)>(), &ins_ask_file_modified);
}
