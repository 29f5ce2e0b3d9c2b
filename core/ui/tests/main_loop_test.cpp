// The main loop's passes and the program's idle and frame callbacks, without a display: what each situation of
// the UI serves (command line, drawing, runloop), the runloop's per-frame limits from the tunables, the first
// pass's GUI root, the platform callbacks served by the pump, and the quit flag ending the loop after the pass that
// set it.
#include "core/debug/tunables.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"
#include "core/thread/runtime_services.h"
#include "core/thread/runtime_state.h"
#include "core/thread/tests/job_test_support.h"
#include "core/types/UTL_services.h"
#include "core/ui/app_state.h"
#include "core/ui/cmnd_registry.h"
#include "core/ui/device_events.h"
#include "core/ui/ktim.h"
#include "core/ui/main_loop.h"
#include "core/ui/shell_gui.h"
#include "tools/testing/test_folder.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

tunable_var& setting(const char* name)
{
    for (tunable_var* v = tunable_list_head(tunable_setting); v; v = v->next)
        if (std::strcmp(v->name, name) == 0)
            return *v;
    ADD_FAILURE() << "no setting " << name;
    static tunable_var none;
    return none;
}

// Sets a setting for the scope, then puts the old value back.
class scoped_setting {
public:
    scoped_setting(const char* name, float value)
        : m_var(setting(name))
        , m_old(m_var.get_float())
    {
        tunable_set_float(m_var, value);
    }
    ~scoped_setting() { tunable_set_float(m_var, m_old); }

private:
    tunable_var& m_var;
    float m_old;
};

// Records what the callbacks reach of the layers above, in order, and owns the runloop for the test.
class main_loop_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved_state = app_ui_state();
        runloop_create();
    }

    void TearDown() override
    {
        runloop_destroy();
        app_store_ui_state(m_saved_state);
        app_set_in_modal_loop(false);
    }

    void post_tasks(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_tasks.push_back(std::make_unique<function_task>([this] { ++m_ran; }));
            job_dispatch(m_tasks.back().get(), job_system::runloop);
        }
    }

    // What the callbacks ask of the GUI, in the same record of calls.
    struct recording_gui final : shell_gui {
        explicit recording_gui(std::vector<std::string>& calls) : m_calls(calls) { }
        void repeat_held_mouse() override { m_calls.push_back("drag"); }
        void show_window_manager(int32_t focus_mode) override
        {
            m_calls.push_back("window manager root " + std::to_string(focus_mode));
        }
        void set_root_controller(gui_widget_controller* controller, int32_t mode) override
        {
            m_calls.push_back((controller ? "root controller " : "root cleared ") + std::to_string(mode));
        }
        std::vector<std::string>& m_calls;
    };

    main_loop_services recording_services()
    {
        return main_loop_services {
            .command_line_allowed = [this] { return m_command_line_allowed; },
            .command_line_per_frame = [this] { m_calls.push_back("command line"); },
            .draw_installer_frame = [this] { m_calls.push_back("draw"); },
            .pace_frame = [this] { m_calls.push_back("pace"); },
        };
    }

    ktim_services recording_timer()
    {
        return ktim_services { .advance_timer_queue = [this](float) { m_calls.push_back("timer"); } };
    }

    runtime_services recording_frame_end()
    {
        return runtime_services {
            .is_main_thread = [] { return true; },
            .reset_draw_state = [this] { m_calls.push_back("frame end"); },
        };
    }

    ui_state m_saved_state = ui_state::normal;
    bool m_command_line_allowed = true;
    std::vector<std::string> m_calls;
    recording_gui m_gui { m_calls };
    shell_gui_scope m_gui_scope { m_gui };
    std::vector<std::unique_ptr<function_task>> m_tasks;
    int m_ran = 0;
};

} // namespace

TEST_F(main_loop_test, each_situation_serves_what_it_should_in_order)
{
    struct frame_case {
        const char* name;
        ui_state state;
        bool in_modal_loop;
        bool command_line_allowed;
        std::vector<std::string> calls;
        int tasks_run; // of 20 queued
    };
    const std::vector<frame_case> cases {
        { "normal", ui_state::normal, false, true, { "drag", "command line", "timer", "draw", "frame end" }, 15 },
        { "the command line not allowed", ui_state::normal, false, false, { "drag", "timer", "draw", "frame end" },
            15 },
        // A modal frame has drawn itself (or left itself out) before its pass; the pass paces it as the installer's
        // own frame paces itself, so a dialog waiting for its answer does not spin.
        { "a dialog's modal frame", ui_state::modal_dialog, true, true, { "drag", "timer", "pace", "frame end" }, 0 },
        { "a GUI modal run's frame", ui_state::normal, true, true, { "drag", "timer", "pace", "frame end" }, 15 },
        { "the keyboard block", ui_state::keyboard_blocked, false, true,
            { "drag", "command line", "timer", "frame end" }, 15 },
        { "the no-draw band", ui_state { 995 }, false, true, { "drag", "command line", "timer", "frame end" }, 15 },
        { "the band's upper end", ui_state { 1007 }, false, true, { "drag", "command line", "timer", "frame end" },
            15 },
        { "just past the band", ui_state { 1008 }, false, true,
            { "drag", "command line", "timer", "draw", "frame end" }, 15 },
    };
    UTL_scoped_services<main_loop_services> services(recording_services());
    UTL_scoped_services<ktim_services> timer(recording_timer());
    UTL_scoped_services<runtime_services> frame_end(recording_frame_end());
    // The counts are the slice's task limit: a time budget that a loaded machine could use up first is not what
    // this test is about (the settings test below covers the budget).
    scoped_setting ample_time("runloop/time_per_frame_usec", 1e9f);
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.name);
        m_calls.clear();
        m_ran = 0;
        (void)runloop_run_tasks(1000, 1'000'000); // nothing left over from the case before
        m_tasks.clear();
        post_tasks(20);
        m_ran = 0;
        app_store_ui_state(c.state);
        app_set_in_modal_loop(c.in_modal_loop);
        m_command_line_allowed = c.command_line_allowed;
        app_frame_callback();
        EXPECT_EQ(m_calls, c.calls);
        EXPECT_EQ(m_ran, c.tasks_run);
    }
}

TEST_F(main_loop_test, the_runloop_slice_follows_the_settings_at_every_frame)
{
    UTL_scoped_services<runtime_services> frame_end(recording_frame_end());
    app_store_ui_state(ui_state::normal);
    post_tasks(30);
    std::optional<scoped_setting> ample_time(std::in_place, "runloop/time_per_frame_usec", 1e9f);
    {
        scoped_setting none("runloop/tasks_per_frame", 0.0f);
        app_frame_callback();
        EXPECT_EQ(m_ran, 0); // a count of 0 stops the runloop
    }
    {
        scoped_setting few("runloop/tasks_per_frame", 4.9f); // truncated
        app_frame_callback();
        EXPECT_EQ(m_ran, 4);
    }
    app_frame_callback();
    EXPECT_EQ(m_ran, 4 + 15); // the default
    (void)runloop_run_tasks(1000, 1'000'000); // the 11 left
    ample_time.reset();
    {
        // A budget already spent after the first task: a task always runs to its end, and the slice stops there.
        scoped_setting no_time("runloop/time_per_frame_usec", 0.0f);
        scoped_setting many("runloop/tasks_per_frame", 100.0f);
        m_ran = 0;
        for (int i = 0; i < 2; ++i) {
            m_tasks.push_back(std::make_unique<function_task>([this] {
                ++m_ran;
                const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
                while (std::chrono::steady_clock::now() < until) { }
            }));
            job_dispatch(m_tasks.back().get(), job_system::runloop);
        }
        app_frame_callback();
        EXPECT_EQ(m_ran, 1);
    }
}

TEST_F(main_loop_test, the_first_idle_pass_makes_the_window_manager_the_root_and_every_pass_clears_the_key_seen_flag)
{
    UTL_scoped_services<main_loop_services> services(recording_services());
    app_store_ui_state(ui_state::not_entered);
    get_key_bindings().set_key_seen(true);
    EXPECT_EQ(app_idle_callback(), 1);
    EXPECT_EQ(app_ui_state(), ui_state::normal);
    EXPECT_FALSE(get_key_bindings().key_seen());
    get_key_bindings().set_key_seen(true);
    EXPECT_EQ(app_idle_callback(), 1);
    EXPECT_FALSE(get_key_bindings().key_seen());
    EXPECT_EQ(m_calls, std::vector<std::string> { "window manager root 0" });

    // A dialog that start-up showed leaves the state elsewhere; only not_entered makes the first pass's root.
    app_store_ui_state(ui_state::modal_dialog);
    (void)app_idle_callback();
    EXPECT_EQ(app_ui_state(), ui_state::modal_dialog);
    EXPECT_EQ(m_calls.size(), 1u);
}

TEST_F(main_loop_test, the_pump_waits_for_no_event_while_the_command_line_is_acting)
{
    bool acting = false;
    main_loop_services record = recording_services();
    record.command_line_acting = [&acting] { return acting; };
    UTL_scoped_services<main_loop_services> services(std::move(record));
    app_store_ui_state(ui_state::normal);
    EXPECT_EQ(app_idle_callback(), 1) << "a pass waits up to 16 ms for an event";
    acting = true;
    EXPECT_EQ(app_idle_callback(), 0) << "a script's click goes on in the next frame";
    acting = false;
    EXPECT_EQ(app_idle_callback(), 1);
}

TEST_F(main_loop_test, entering_a_saved_state_restores_it_and_its_root)
{
    // A state of the no-draw band clears the root; the normal state shows the window manager, and a saved
    // controller then becomes the root again; the modal dialog's state leaves the root to the dialog.
    app_set_modal_dialog_done(true);
    app_enter_state(ui_state { 995 }, nullptr);
    EXPECT_EQ(app_ui_state(), ui_state { 995 });
    EXPECT_FALSE(app_modal_dialog_done());
    EXPECT_EQ(m_calls, std::vector<std::string> { "root cleared 0" });
    m_calls.clear();
    app_enter_state(ui_state::normal, reinterpret_cast<gui_widget_controller*>(&m_calls)); // any controller
    EXPECT_EQ(app_ui_state(), ui_state::normal);
    EXPECT_EQ(m_calls, (std::vector<std::string> { "window manager root 0", "root controller 0" }));
    m_calls.clear();
    app_set_ui_state(ui_state::modal_dialog, 0);
    EXPECT_EQ(app_ui_state(), ui_state::modal_dialog);
    EXPECT_TRUE(m_calls.empty());
    EXPECT_FLOAT_EQ(get_double_click_seconds(), 0.5f);
}

TEST_F(main_loop_test, one_pass_runs_idle_pump_and_frame_without_waiting)
{
    std::vector<std::string> order;
    run_app_loop_once(
        [&] {
            order.push_back("idle");
            return 1000; // a hint run_app_loop_once ignores
        },
        [&] { order.push_back("frame"); });
    EXPECT_EQ(order, (std::vector<std::string> { "idle", "frame" }));
    pump_os_messages(0);
    pump_os_messages(-5);
}

TEST_F(main_loop_test, discs_and_device_changes_reach_the_platform_callbacks_through_the_pump)
{
    // A record of the test's own, with a drive list of its own: each callback gets the record's context.
    struct heard {
        std::vector<std::string> roots;
        int changes = 0;
    } heard;
    const platform_callbacks record {
        .context = &heard,
        .media_arrived
        = [](void* context, const std::string& root) { static_cast<struct heard*>(context)->roots.push_back(root); },
        .devices_changed = [](void* context) { ++static_cast<struct heard*>(context)->changes; },
    };
    test_folder folder;
    std::vector<std::string> drives;
    set_platform_callbacks(&record);
    app_watch_devices({ .table_path = folder / "absent", .drive_roots = [&drives] { return drives; } });
    pump_os_messages(0);
    drives = { "/run/dvd/" };
    pump_os_messages(0);
    pump_os_messages(0);
    drives.clear();
    run_app_loop_once({}, {}); // the modal loops' pump takes its look too
    EXPECT_EQ(heard.roots, (std::vector<std::string> { "/run/dvd/" }));
    EXPECT_EQ(heard.changes, 1);

    // The program's record over a table file: it sets the flags the disc-waiting steps read.
    const std::string system = "27 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n";
    const std::string disc = "40 27 11:0 / /media/dvd ro - iso9660 /dev/sr0 ro\n";
    folder.write("mountinfo", system);
    app_media_arrived_flag().store(0);
    app_devices_changed_flag().store(0);
    set_platform_callbacks(nullptr);
    app_watch_devices({ .table_path = folder / "mountinfo" });
    // Before a record is handed over, nothing is called.
    folder.write("mountinfo", system + disc);
    pump_os_messages(0);
    EXPECT_EQ(app_media_arrived_flag().load(), 0);
    set_platform_callbacks(app_platform_callbacks());
    EXPECT_EQ(app_platform_callbacks()->context, app_platform_callbacks());
    folder.write("mountinfo", system);
    pump_os_messages(0);
    EXPECT_EQ(app_media_arrived_flag().load(), 0);
    EXPECT_EQ(app_devices_changed_flag().load(), 1);
    folder.write("mountinfo", system + disc);
    pump_os_messages(0);
    EXPECT_EQ(app_media_arrived_flag().load(), 1);

    app_stop_watching_devices();
    folder.write("mountinfo", system);
    app_media_arrived_flag().store(0);
    app_devices_changed_flag().store(0);
    pump_os_messages(0);
    EXPECT_EQ(app_devices_changed_flag().load(), 0);
    set_platform_callbacks(nullptr);
}

TEST_F(main_loop_test, a_quit_from_a_runloop_task_ends_the_loop_after_its_pass)
{
    // The quit ends with the case: later cases of the process run loops of their own.
    const app_scoped_runtime_flags runtime_flags;
    UTL_scoped_services<runtime_services> frame_end(recording_frame_end());
    app_store_ui_state(ui_state::normal);
    ASSERT_FALSE(app_quit_requested());
    int passes = 0;
    int frames_after_quit = 0;
    m_tasks.push_back(std::make_unique<function_task>([] { request_app_quit(); }));
    run_app_loop(
        [&] {
            ++passes;
            // The task goes in on the third pass, and runs in that pass's frame.
            if (passes == 3)
                job_dispatch(m_tasks.back().get(), job_system::runloop);
            return app_idle_callback();
        },
        [&] {
            app_frame_callback();
            if (app_quit_requested())
                ++frames_after_quit;
        });
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(frames_after_quit, 1); // the frame of the quitting pass completed, and no other ran
    EXPECT_TRUE(app_quit_requested());
    request_app_quit(); // setting it again changes nothing
    EXPECT_TRUE(app_quit_requested());

    // A pass while quitting (a quit from the command line comes before the drawing) still serves the command line
    // and ends its frame, but draws nothing the loop's end would leave unseen.
    UTL_scoped_services<main_loop_services> services(recording_services());
    UTL_scoped_services<ktim_services> timer(recording_timer());
    m_calls.clear();
    app_frame_callback();
    EXPECT_EQ(m_calls, (std::vector<std::string> { "drag", "command line", "timer", "frame end" }));
}
