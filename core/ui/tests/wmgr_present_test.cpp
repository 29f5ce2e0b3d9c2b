// Window frames drawn only when they would show something new (wmgr_present_gui_frame), on the shared lavapipe
// device with a headless window and the 2D layer started on it: a GUI that fills the window through the global draw
// context in a colour the test chooses, frames compared by their description, and what the window shows read back
// by captures.

#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/tests/ogl_draw_canvas.h"
#include "core/TEX/tman.h"
#include "core/gfx/gfx_device_interfaces.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_texture.h"
#include "core/ui/shell_gui.h"
#include "core/ui/tests/wmgr_capture_fixture.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Fills the window's bounds with its colour; counts its update, draw and post passes.
struct filling_gui final : shell_gui {
    void update_frame(const wmgr_rect&) override { ++updates; }
    void draw_frame(const wmgr_rect& window, OGL_draw_context& context) override
    {
        ++draws;
        context.init();
        context.reset_state();
        context.bind_texture(tman_class::global().white());
        context.set_color(colour[0], colour[1], colour[2], 1.0f);
        float* vertices = nullptr;
        uint32_t* indices = nullptr;
        const int32_t base = context.begin_indexed_vertices(gfx_primitive_triangles, 4, 6, &vertices, &indices);
        const float x0 = float(window.left), y0 = float(window.bottom), x1 = float(window.right), y1 = float(window.top);
        const float quad[16] = { x0, y0, 0, 0, x0, y1, 0, 1, x1, y0, 1, 0, x1, y1, 1, 1 };
        std::copy(std::begin(quad), std::end(quad), vertices);
        for (uint32_t index : { 0u, 1u, 2u, 2u, 1u, 3u })
            *indices++ = uint32_t(base) + index;
        context.end_indexed_vertices(0, 0);
        context.finish();
    }
    uint8_t post_frame() override
    {
        ++posts;
        return 0;
    }
    std::array<float, 3> colour { 0.0f, 1.0f, 0.0f };
    int updates = 0;
    int draws = 0;
    int posts = 0;
};

// The green channel of the pixel in the middle of each captured frame (green sits second in every 4-byte format).
struct centre_log {
    std::mutex lock;
    std::vector<int> greens;
    bool finished = false;
};

class centre_handler final : public wmgr_capture_handler {
public:
    explicit centre_handler(std::shared_ptr<centre_log> log)
        : m_log(std::move(log))
    {
    }
    void prepare(int32_t, uint64_t) override { }
    void* start_capture() override { return this; }
    void capture_frame(const wmgr_captured_image& image, int32_t, void*, UTL_continuation_group*) override
    {
        const size_t at = (size_t(image.height / 2) * image.width + image.width / 2) * 4;
        std::lock_guard guard(m_log->lock);
        m_log->greens.push_back(static_cast<const uint8_t*>(image.pixels)[at + 1]);
    }
    void finish(UTL_group_handle) override
    {
        {
            std::lock_guard guard(m_log->lock);
            m_log->finished = true;
        }
        delete this;
    }

private:
    std::shared_ptr<centre_log> m_log;
};

class wmgr_present_test : public wmgr_capture_fixture {
protected:
    void SetUp() override
    {
        wmgr_capture_fixture::SetUp();
        if (HasFatalFailure())
            return;
        std::string error;
        ASSERT_TRUE(ogl_canvas_start_2d(m_device, error)) << error;
        ASSERT_NE(wmgr_window_render_pass(), nullptr);
        ogl_canvas_build_pipelines(wmgr_window_render_pass());
        m_scope.emplace(m_gui);
    }

    void TearDown() override
    {
        m_scope.reset();
        wmgr_capture_fixture::TearDown();
    }

    // One frame of the program's loop for the window: the GUI's frame, then the device frame's end.
    bool frame()
    {
        tick();
        const bool drawn = wmgr_present_gui_frame(m_window, wmgr_gui_pass::main);
        m_device->end_frame();
        m_device->retire_completed();
        return drawn;
    }

    // Lets every transfer recorded so far (a capture's read-back, a framebuffer's new images) finish and retire: a
    // picture drawn after it is kept at once.
    void settle_transfers()
    {
        m_device->get_transfer_coordinator()->flush();
        m_device->wait_idle();
        m_device->retire_completed();
    }

    // Frames until one is not drawn (at most 20): how many were drawn before it.
    int frames_drawn_until_one_is_left_out()
    {
        int drawn = 0;
        while (drawn < 20 && frame())
            ++drawn;
        return drawn;
    }

    // What the window shows now, by a screenshot taken on the next frame (a capture always gets a drawn frame).
    int green_shown()
    {
        auto log = std::make_shared<centre_log>();
        wmgr_add_capture(m_window, std::make_unique<centre_handler>(log), 0, 0, 1);
        EXPECT_TRUE(frame()) << "a frame with a capture attached is drawn";
        settle([&] {
            std::lock_guard guard(log->lock);
            return log->finished;
        });
        std::lock_guard guard(log->lock);
        return log->greens.size() == 1 ? log->greens[0] : -1;
    }

    filling_gui m_gui;
    std::optional<shell_gui_scope> m_scope;
};

TEST_F(wmgr_present_test, a_frame_that_would_show_what_the_window_shows_is_left_out_and_a_change_is_drawn_at_once)
{
    EXPECT_EQ(frames_drawn_until_one_is_left_out(), wmgr_presents_per_picture)
        << "a new picture is presented that many times in a row";
    const uint64_t presented = wmgr_frames_presented();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(frame()) << "frame " << i;
    EXPECT_EQ(wmgr_frames_presented(), presented);
    const int frames = wmgr_presents_per_picture + 1 + 5;
    EXPECT_EQ(m_gui.updates, frames) << "the update and post passes run every frame";
    EXPECT_EQ(m_gui.posts, frames);
    EXPECT_EQ(m_gui.draws, frames + 1)
        << "each frame described; the picture drawn once, its further presents copied from the one drawn";
    EXPECT_EQ(green_shown(), 255) << "a screenshot taken while idle shows the window's picture";

    m_gui.colour = { 1.0f, 0.0f, 0.0f };
    EXPECT_TRUE(frame()) << "a change is drawn on the frame it happens";
    EXPECT_EQ(frames_drawn_until_one_is_left_out(), wmgr_presents_per_picture - 1);
    EXPECT_EQ(green_shown(), 0);
}

TEST_F(wmgr_present_test, the_same_picture_presented_again_shows_the_picture_drawn_last_without_drawing_it)
{
    ASSERT_EQ(frames_drawn_until_one_is_left_out(), wmgr_presents_per_picture);
    // A movie's capture: every frame is presented and read back. Attaching it made an image, so the first frame
    // draws; the colour changes on the fourth, which draws again; every other frame presents the picture drawn last,
    // copied, not drawn: the GUI is described once a frame and drawn only on those two.
    auto log = std::make_shared<centre_log>();
    wmgr_add_capture(m_window, std::make_unique<centre_handler>(log), 0, 0, 3);
    const int draws_before = m_gui.draws;
    const int frames = 8;
    for (int i = 0; i < frames; ++i) {
        if (i == 3)
            m_gui.colour = { 1.0f, 0.0f, 0.0f };
        EXPECT_TRUE(frame()) << "frame " << i << ": a frame with a capture attached is presented";
        settle([&] {
            std::lock_guard guard(log->lock);
            return log->greens.size() == size_t(i + 1);
        });
    }
    EXPECT_EQ(m_gui.draws - draws_before, frames + 2);
    wmgr_drop_captures(m_window);
    settle([&] {
        std::lock_guard guard(log->lock);
        return log->finished;
    });
    {
        std::lock_guard guard(log->lock);
        EXPECT_EQ(log->greens, (std::vector<int> { 255, 255, 255, 0, 0, 0, 0, 0 }));
    }

    // An expose: the picture is presented again as many times, each a copy.
    (void)frames_drawn_until_one_is_left_out();
    const int draws_settled = m_gui.draws;
    const int updates_settled = m_gui.updates;
    m_window->m_callbacks.on_paint(m_window->m_callbacks.user);
    EXPECT_EQ(frames_drawn_until_one_is_left_out(), wmgr_presents_per_picture);
    EXPECT_EQ(m_gui.draws - draws_settled, m_gui.updates - updates_settled) << "described only";
    EXPECT_EQ(green_shown(), 0);
}

TEST_F(wmgr_present_test, a_picture_drawn_while_an_image_transfer_is_outstanding_is_drawn_again_until_one_is_kept)
{
    ASSERT_EQ(frames_drawn_until_one_is_left_out(), wmgr_presents_per_picture);
    m_gui.colour = { 1.0f, 0.0f, 0.0f };
    // A transfer recorded and not yet submitted: a picture drawn now may sample an image before it arrives.
    m_device->get_transfer_coordinator()->schedule(0, [](gfx_transfer_encoder&) { });
    ASSERT_TRUE(m_device->get_transfer_coordinator()->has_pending_work());
    EXPECT_TRUE(frame()) << "the change";
    const int draws = m_gui.draws;
    const uint64_t pictures = wmgr_pictures_drawn();
    EXPECT_TRUE(frame()) << "the same picture again, since the one shown was not kept";
    EXPECT_EQ(m_gui.draws - draws, 2) << "described, then drawn";
    EXPECT_EQ(wmgr_pictures_drawn() - pictures, 1U);
    // Once the transfer is done a drawing is kept, and the frames after it are left out.
    settle_transfers();
    EXPECT_LE(frames_drawn_until_one_is_left_out(), 1);
    EXPECT_EQ(green_shown(), 0);
}

TEST_F(wmgr_present_test, an_expose_a_changed_image_or_a_rebuild_draws_the_same_picture_again)
{
    ASSERT_EQ(frames_drawn_until_one_is_left_out(), wmgr_presents_per_picture);

    // The window system lost the window's picture.
    m_window->m_callbacks.on_paint(m_window->m_callbacks.user);
    EXPECT_EQ(frames_drawn_until_one_is_left_out(), wmgr_presents_per_picture) << "after an expose";

    // Some image's contents changed: a texture the frame samples may show something else now.
    gfx_note_image_contents_changed();
    EXPECT_EQ(frames_drawn_until_one_is_left_out(), wmgr_presents_per_picture) << "after an image's contents changed";

    m_window->m_forced_rebuilds = 1;
    EXPECT_TRUE(frame()) << "while the framebuffer is due to be rebuilt";
    // The rebuild made new images while the picture was drawn: it is drawn once more, and kept then.
    settle_transfers();
    EXPECT_EQ(frames_drawn_until_one_is_left_out(), 1) << "after the rebuild";
    EXPECT_EQ(green_shown(), 255);
}

} // namespace
