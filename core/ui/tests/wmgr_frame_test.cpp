// Window frames on the shared lavapipe device with a headless window: the framebuffer kept on the swapchain image
// and rebuilt when forced, and the window side of captures (one-frame and continuous entries, their frames handed
// over on the pool, their finish), and the modal loop's frame around the GUI.

#include "core/gfx/gfx_image_capture.h"
#include "core/thread/pfx_profiler.h"
#include "core/types/UTL_services.h"
#include "core/ui/app_state.h"
#include "core/ui/main_loop.h"
#include "core/ui/shell_gui.h"
#include "core/ui/tests/wmgr_capture_fixture.h"
#include "platform/display/cursors.h"
#include "tools/testing/wait_for.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What a handler saw, kept beyond the handler's life (its finish deletes it).
struct handler_log {
    std::mutex lock;
    int32_t prepared_buffers = 0;
    uint64_t prepared_bytes = 0;
    int starts = 0;
    std::vector<int32_t> frame_numbers;
    uint32_t width = 0;
    uint32_t height = 0;
    int finishes = 0;
    bool finished_with_group = false;
};

class recording_handler final : public wmgr_capture_handler {
public:
    explicit recording_handler(std::shared_ptr<handler_log> log)
        : m_log(std::move(log))
    {
    }

    void prepare(int32_t frame_buffer_count, uint64_t frame_byte_size) override
    {
        m_log->prepared_buffers = frame_buffer_count;
        m_log->prepared_bytes = frame_byte_size;
    }
    void* start_capture() override
    {
        ++m_log->starts;
        return this;
    }
    void capture_frame(const wmgr_captured_image& image, int32_t frame_number, void* context,
        UTL_continuation_group* window_group) override
    {
        std::lock_guard guard(m_log->lock);
        EXPECT_EQ(context, this);
        EXPECT_NE(window_group, nullptr);
        EXPECT_EQ(image.byte_size, uint64_t { image.width } * image.height * 4);
        m_log->frame_numbers.push_back(frame_number);
        m_log->width = image.width;
        m_log->height = image.height;
    }
    void finish(UTL_group_handle window_group) override
    {
        {
            std::lock_guard guard(m_log->lock);
            ++m_log->finishes;
            m_log->finished_with_group = static_cast<bool>(window_group);
        }
        delete this;
    }

private:
    std::shared_ptr<handler_log> m_log;
};

int finishes(handler_log& log)
{
    std::lock_guard guard(log.lock);
    return log.finishes;
}

size_t frames(handler_log& log)
{
    std::lock_guard guard(log.lock);
    return log.frame_numbers.size();
}

class wmgr_frame_test : public wmgr_capture_fixture { };

const frame_colour grey { 0.5f, 0.5f, 0.5f, 1.0f };

TEST_F(wmgr_frame_test, the_framebuffer_follows_the_swapchain_and_a_forced_rebuild_count_rebuilds_it_that_many_times)
{
    // Held here so that no framebuffer's address can come back for a new one while the test compares them.
    std::vector<gfx_object_handle<gfx_framebuffer>> seen;
    draw_frame(m_window, grey);
    seen.push_back(m_window->m_framebuffer);
    ASSERT_TRUE(seen.back());
    EXPECT_EQ(m_window->m_framebuffer_width, window_width);
    EXPECT_EQ(m_window->m_framebuffer_height, window_height);
    EXPECT_EQ(seen.back()->get_color_attachment(0), m_window->m_gfx->get_swapchain());
    ASSERT_NE(seen.back()->get_depth_attachment(), nullptr);
    EXPECT_EQ(seen.back()->get_depth_attachment()->desc().width, uint32_t { window_width });
    int32_t drawn_width = 0;
    int32_t drawn_height = 0;
    wmgr_get_drawn_client_size(drawn_width, drawn_height);
    EXPECT_EQ(drawn_width, window_width);
    EXPECT_EQ(drawn_height, window_height);

    draw_frame(m_window, grey);
    EXPECT_EQ(m_window->m_framebuffer.get(), seen.back().get()) << "nothing changed: the framebuffer stays";

    m_window->m_forced_rebuilds = 3;
    for (int frame = 0; frame < 4; ++frame) {
        SCOPED_TRACE(frame);
        draw_frame(m_window, grey);
        const bool rebuilt = m_window->m_framebuffer.get() != seen.back().get();
        EXPECT_EQ(rebuilt, frame < 3);
        seen.push_back(m_window->m_framebuffer);
    }
    EXPECT_EQ(m_window->m_forced_rebuilds, 0);
}

TEST_F(
    wmgr_frame_test, a_one_buffer_capture_takes_one_frame_and_goes_while_a_continuous_one_stays_until_the_image_changes)
{
    test_reaper reaper(120);
    auto single = std::make_shared<handler_log>();
    auto continuous = std::make_shared<handler_log>();
    wmgr_add_capture(m_window, std::make_unique<recording_handler>(single), 0, 0, 1);
    wmgr_add_capture(m_window, std::make_unique<recording_handler>(continuous), 32, 24, 4);
    EXPECT_EQ(single->prepared_buffers, 1);
    EXPECT_EQ(single->prepared_bytes, uint64_t { window_width } * window_height * 4);
    EXPECT_EQ(continuous->prepared_buffers, 4);
    EXPECT_EQ(continuous->prepared_bytes, uint64_t { 32 } * 24 * 4);
    ASSERT_EQ(m_window->m_captures.size(), 2u);

    draw_frame(m_window, grey);
    ASSERT_EQ(m_window->m_captures.size(), 1u) << "the one-frame entry is gone after its frame";
    EXPECT_TRUE(m_window->m_captures[0].m_continuous);
    settle([&] { return finishes(*single) == 1 && frames(*continuous) == 1; });
    EXPECT_EQ(single->starts, 1);
    EXPECT_EQ(single->frame_numbers, (std::vector<int32_t> { 0 }));
    EXPECT_EQ(single->width, uint32_t { window_width });
    EXPECT_EQ(single->height, uint32_t { window_height });
    EXPECT_TRUE(single->finished_with_group);

    draw_frame(m_window, grey);
    draw_frame(m_window, grey);
    settle([&] { return frames(*continuous) == 3; });
    EXPECT_EQ(continuous->frame_numbers, (std::vector<int32_t> { 0, 1, 2 }));
    EXPECT_EQ(continuous->width, 32u);
    EXPECT_EQ(continuous->height, 24u);
    EXPECT_EQ(finishes(*continuous), 0);
    EXPECT_EQ(single->starts, 1) << "a finished handler is never asked again";

    // A framebuffer rebuilt on an image of the same size and format keeps the capture; one of another size ends
    // it, before the frame is captured.
    m_window->m_forced_rebuilds = 1;
    draw_frame(m_window, grey);
    ASSERT_EQ(m_window->m_captures.size(), 1u);
    settle([&] { return frames(*continuous) == 4; });
    m_window->set_window_bounds(gfx_screen_rect { 0, 0, 80, 60 });
    draw_frame(m_window, grey);
    EXPECT_EQ(m_window->m_framebuffer_width, 80);
    EXPECT_TRUE(m_window->m_captures.empty());
    settle([&] { return finishes(*continuous) == 1; });
    EXPECT_EQ(frames(*continuous), 4u);
    EXPECT_TRUE(continuous->finished_with_group);
}

TEST_F(wmgr_frame_test, captures_still_attached_are_finished_by_finishing_captures_and_by_the_window_going)
{
    test_reaper reaper(120);
    auto pending = std::make_shared<handler_log>();
    auto on_second = std::make_shared<handler_log>();
    corvida_window* second = make_window(40, 30);
    ASSERT_NE(second, nullptr);
    wmgr_add_capture(m_window, std::make_unique<recording_handler>(pending), 0, 0, 4);
    wmgr_add_capture(second, std::make_unique<recording_handler>(on_second), 0, 0, 1);

    draw_frame(m_window, grey);
    wmgr_finish_captures();
    EXPECT_TRUE(m_window->m_captures.empty());
    EXPECT_EQ(finishes(*pending), 1);
    EXPECT_EQ(frames(*pending), 1u) << "the frame in flight was handed over before the handler finished";
    EXPECT_EQ(finishes(*on_second), 1) << "a window whose frame never came still has its capture finished";
    EXPECT_EQ(frames(*on_second), 0u);

    auto dropped = std::make_shared<handler_log>();
    wmgr_add_capture(second, std::make_unique<recording_handler>(dropped), 0, 0, 1);
    wmgr_destroy_window(second);
    settle([&] { return finishes(*dropped) == 1; });
    EXPECT_EQ(frames(*dropped), 0u);
}

TEST_F(wmgr_frame_test, a_modal_frame_draws_the_gui_with_the_modal_flag_up_and_runs_one_pass_of_the_callbacks)
{
    // What the GUI is asked, each call marked with whether the modal flag and the pointer were up.
    struct modal_gui final : shell_gui {
        void repeat_held_mouse() override { add("repeat"); }
        void update_frame(const wmgr_rect& window) override
        {
            add("update " + std::to_string(window.right) + " x " + std::to_string(window.top));
        }
        void draw_frame(const wmgr_rect&, OGL_draw_context&) override { add("draw"); }
        uint8_t post_frame() override
        {
            add("post");
            return 0;
        }
        void begin_modal_frame() override { add("begin modal"); }
        void end_modal_frame() override { add("end modal"); }
        void add(const std::string& call)
        {
            calls.push_back(call + (app_in_modal_loop() ? " (modal)" : "") + (cursor_visible() ? "" : " (hidden)"));
        }
        std::vector<std::string> calls;
    } gui;
    shell_gui_scope scope(gui);
    // The installer's pacing, which the pass of a dialog's modal frame takes as the installer's own frames do.
    UTL_scoped_services<main_loop_services> loop(main_loop_services { .pace_frame = [&gui] { gui.add("pace"); } });
    const ui_state saved_state = app_ui_state();
    app_store_ui_state(ui_state::normal);
    corvida_window* second = make_window(40, 30);
    ASSERT_NE(second, nullptr);
    hide_cursor();
    hide_cursor();
    const wmgr_modal_frame_count before = wmgr_modal_frames();

    tick();
    modal_loop_frame(1);
    // The drawing runs twice on a window's first frame: described first, then drawn.
    EXPECT_EQ(gui.calls,
        (std::vector<std::string> { "begin modal (modal)", "update 64 x 48 (modal)", "draw (modal)", "draw (modal)",
            "post (modal)", "repeat (modal)", "pace (modal)", "end modal (modal)" }));
    EXPECT_FALSE(app_in_modal_loop());
    EXPECT_FALSE(cursor_visible()) << "hidden again as often as it was shown";
    EXPECT_EQ(wmgr_modal_frames().frames, before.frames + 1);
    EXPECT_EQ(wmgr_modal_frames().presented, before.presented + 1) << "the window's first frame is drawn";

    gui.calls.clear();
    tick();
    modal_loop_frame(0);
    // The same picture again: described, and presented as a copy of the picture drawn on the first frame.
    EXPECT_EQ(gui.calls,
        (std::vector<std::string> {
            "begin modal (modal)", "update 64 x 48 (modal)", "draw (modal)", "post (modal)", "end modal (modal)" }))
        << "without the pump the callbacks do not run, and nothing waits";
    EXPECT_EQ(wmgr_modal_frames().frames, before.frames + 1) << "a loading screen's frame is no dialog's";

    // A dialog waiting for its answer: every frame paced, and a picture that does not change drawn only until the
    // window surely shows it.
    gui.calls.clear();
    const wmgr_modal_frame_count waiting = wmgr_modal_frames();
    for (int frame = 0; frame < 8; ++frame) {
        tick();
        modal_loop_frame(1);
    }
    EXPECT_EQ(std::count(gui.calls.begin(), gui.calls.end(), "pace (modal)"), 8);
    EXPECT_EQ(wmgr_modal_frames().frames, waiting.frames + 8);
    EXPECT_LE(wmgr_modal_frames().presented - waiting.presented, uint64_t { wmgr_presents_per_picture });
    EXPECT_EQ(show_cursor(), 1);
    EXPECT_EQ(show_cursor(), 0);
    app_store_ui_state(saved_state);
}

TEST_F(wmgr_frame_test, a_modal_frame_inside_an_open_frame_or_another_modal_frame_never_acquires_twice)
{
    // Each GUI call notes which window's frame is open and whether the modal flag is up; the first update of the
    // outer modal frame runs a modal frame of its own, as a dialog opened from a dialog does.
    struct nesting_gui final : shell_gui {
        void update_frame(const wmgr_rect&) override
        {
            add("update");
            if (nest) {
                nest = false;
                modal_loop_frame(0);
                add("after inner");
            }
        }
        void begin_modal_frame() override { add("begin modal"); }
        void end_modal_frame() override { add("end modal"); }
        void add(const std::string& call)
        {
            calls.push_back(call + (wmgr_open_frame_window() == main ? " [main open]" : "")
                + (app_in_modal_loop() ? " (modal)" : ""));
        }
        corvida_window* main = nullptr;
        bool nest = true;
        std::vector<std::string> calls;
    } gui;
    gui.main = m_window;
    shell_gui_scope scope(gui);
    const ui_state saved_state = app_ui_state();
    app_store_ui_state(ui_state::normal);

    tick();
    wmgr_window_begin(m_window);
    ASSERT_EQ(wmgr_open_frame_window(), m_window);
    modal_loop_frame(0);
    EXPECT_EQ(wmgr_open_frame_window(), m_window) << "the frame that was open is open again";
    EXPECT_FALSE(app_in_modal_loop());
    wmgr_window_end(m_window);
    frame_swap();
    EXPECT_EQ(gui.calls,
        (std::vector<std::string> { "begin modal (modal)", "update (modal)", "begin modal (modal)", "update (modal)",
            "end modal (modal)", "after inner (modal)", "end modal (modal)" }))
        << "the outer frame ended the open frame, the updates ran before the main window's frame was begun, and the "
           "inner frame left the flag up";
    app_store_ui_state(saved_state);
}

} // namespace
