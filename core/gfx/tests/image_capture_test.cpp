// Image captures of a known image through the recording back end: sizes, row order, format conversion, the two
// read-back paths, and the ring of buffers when nobody gives one back.

#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_image_capture.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/tests/gfx_recording_commands.h"
#include "core/gfx/tests/gfx_recording_image_device.h"

#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

using fmt = gfx_render_surface_format;

// Width and height differ, so code that swaps x and y or takes the wrong row length reads wrong
// texels. The image is 4 x 3 texels of 4 bytes, 48 bytes in all.
constexpr uint32_t capture_source_width = 4;
constexpr uint32_t capture_source_height = 3;

// Texel (x, y) of the known image: red = x, green = y, blue = 10 x + y, alpha 255.
uint8_t capture_channel(uint32_t x, uint32_t y, uint32_t channel)
{
    // Blue alone tells the texels apart because y stays below 10: (1, 2) gives 12 and (2, 1) gives
    // 21. The largest value is 10 * 3 + 2 = 32, so the narrowing to uint8_t loses nothing. A much
    // larger source image would break both properties.
    const uint8_t texel[4] = { uint8_t(x), uint8_t(y), uint8_t(10 * x + y), 255 };
    return texel[channel];
}

class capture_suite : public ::testing::Test {
protected:
    capture_suite()
    {
        m_device.start();
        gfx_texture_desc desc;
        desc.format = fmt::rgba8;
        desc.width = capture_source_width;
        desc.height = capture_source_height;
        desc.usage = gfx_texture_usage_render_target | gfx_texture_usage_copy_source;
        m_image = m_device.create_texture(desc, {}, "window", nullptr, false);
        // The upload is tightly packed, row y = 0 first and channels innermost; the expected
        // values in the tests rely on this order.
        std::vector<uint8_t> pixels;
        for (uint32_t y = 0; y < capture_source_height; ++y)
            for (uint32_t x = 0; x < capture_source_width; ++x)
                for (uint32_t channel = 0; channel < 4; ++channel)
                    pixels.push_back(capture_channel(x, y, channel));
        m_image->begin_specify(false);
        m_image->specify_level(pixels.data(), 0, 0, fmt::rgba8);
        m_image->end_specify();
    }

    gfx_object_handle<gfx_generic_image_capture> make_capture(
        const gfx_image_capture_desc& desc, uint32_t buffers, std::string_view name = "screenshot")
    {
        // The cast to the generic class is unchecked, so it holds only while this device builds
        // its captures as that class. The returned handle takes its own reference before the local
        // one goes out of scope.
        auto made = m_device.create_image_capture(desc, buffers, name, nullptr);
        return gfx_object_handle<gfx_generic_image_capture>::retain(
            static_cast<gfx_generic_image_capture*>(made.get()));
    }
    gfx_object_handle<gfx_command_buffer> frame() { return m_device.create_command_buffer(gfx_work_graphics, "frame"); }
    // Tests play the GPU's part by calling this themselves, which lets them look at a capture both
    // before and after its commands complete. The buffer must come from the recording device,
    // since the cast is unchecked.
    static void finish(const gfx_object_handle<gfx_command_buffer>& buffer)
    {
        static_cast<gfx_recording_command_buffer*>(buffer.get())->finish_on_gpu();
    }

    gfx_recording_image_device m_device;
    gfx_object_handle<gfx_texture> m_image;
};

TEST_F(capture_suite, a_capture_is_sized_by_its_target_format)
{
    struct size_case {
        const char* name;
        fmt format, target;
        uint32_t width, height;
        fmt want_target;
        uint64_t want;
    };
    // The byte size follows the target format, and a target of none falls back to the source
    // format. So 1920 * 1080 * 4 = 8294400, the float case takes 4 * 2 * 16 = 128 although its
    // source has 4 bytes per texel, and 3 * 3 * 1 = 9.
    const size_case cases[] = {
        { "1920x1080 bgra8", fmt::bgra8, fmt::none, 1920, 1080, fmt::bgra8, 8294400 },
        { "float target", fmt::rgba8, fmt::rgba32f, 4, 2, fmt::rgba32f, 128 },
        { "one channel", fmt::r8, fmt::none, 3, 3, fmt::r8, 9 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = make_capture({ c.format, c.width, c.height, c.target, false, false }, 1);
        EXPECT_EQ(capture->byte_size(), c.want);
        EXPECT_EQ(capture->desc().target_format, c.want_target);
        EXPECT_EQ(capture->buffer_count(), 1u);
    }
}

TEST_F(capture_suite, the_host_copy_holds_the_rectangle_in_the_asked_row_order_and_format)
{
    struct capture_case {
        const char* name;
        bool flip;
        bool asynchronous;
        fmt target;
    };
    const capture_case cases[] = {
        { "in band", false, false, fmt::none },
        { "in band, flipped", true, false, fmt::none },
        { "asynchronous, flipped", true, true, fmt::none },
        { "float target, flipped", true, false, fmt::rgba32f },
    };
    // The rectangle starts away from the origin and is narrower than the image, so a capture that
    // ignores the offset or uses the image's row length fails the comparison.
    const gfx_rect2d rect { 1, 1, 3, 2 }; // x 1..3, y 1..2
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = make_capture({ fmt::rgba8, rect.width, rect.height, c.target, c.flip, c.asynchronous }, 2);
        auto buffer = frame();
        auto captured = capture->capture(buffer.get(), m_image.get(), rect);
        ASSERT_TRUE(captured);
        EXPECT_FALSE(captured->is_done());
        // For an in-band capture this alone makes the buffer done; an asynchronous one also needs
        // the retire step below.
        finish(buffer);
        if (c.asynchronous) {
            // The read-back went to the transfer batch: it runs at the next flush, not before.
            EXPECT_FALSE(captured->is_done());
            EXPECT_TRUE(m_device.m_coordinator.has_pending_work());
            m_device.retire_completed();
        }
        ASSERT_TRUE(captured->is_done());
        EXPECT_TRUE(captured->event()->is_set());

        const bool floats = c.target == fmt::rgba32f;
        for (uint32_t row = 0; row < rect.height; ++row) {
            // Flipped, row 0 comes from y = 1 + 2 - 1 - 0 = 2 and row 1 from y = 1; unflipped,
            // they come from y = 1 and y = 2.
            const uint32_t source_y = c.flip ? rect.y + rect.height - 1 - row : rect.y + row;
            for (uint32_t column = 0; column < rect.width; ++column)
                for (uint32_t channel = 0; channel < 4; ++channel) {
                    SCOPED_TRACE(testing::Message() << "row " << row << " column " << column << " channel " << channel);
                    // This counts channels, not bytes, with no padding between rows. The last one
                    // is (1 * 3 + 2) * 4 + 3 = 23, which is byte 23 for rgba8 and byte 92 for
                    // floats.
                    const size_t index = (size_t(row) * rect.width + column) * 4 + channel;
                    const uint8_t want = capture_channel(rect.x + column, source_y, channel);
                    if (floats) {
                        float value = 0;
                        // The data is a plain byte array, so the float is copied out rather than
                        // read through a cast pointer.
                        std::memcpy(&value, captured->data() + index * 4, 4);
                        EXPECT_FLOAT_EQ(value, want / 255.0f);
                    } else {
                        EXPECT_EQ(captured->data()[index], want);
                    }
                }
        }
        // Giving the buffer back resets both its done state and its event, so a later capture
        // cannot be mistaken for finished.
        capture->release_buffer(captured.get());
        EXPECT_FALSE(captured->is_done());
        EXPECT_FALSE(captured->event()->is_set());
    }
}

TEST_F(capture_suite, with_every_buffer_taken_a_capture_drops_its_frame_instead_of_waiting_for_ever)
{
    auto capture = make_capture({ fmt::rgba8, 2, 2, fmt::none, false, false }, 2);
    // Nobody releases a buffer while the third capture runs on this single thread, so a zero limit
    // makes it give up at once.
    capture->set_wait_limit(std::chrono::milliseconds(0));
    auto buffer = frame();
    const gfx_rect2d rect { 0, 0, 2, 2 };
    auto first = capture->capture(buffer.get(), m_image.get(), rect);
    auto second = capture->capture(buffer.get(), m_image.get(), rect);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());

    EXPECT_FALSE(capture->capture(buffer.get(), m_image.get(), rect));
    EXPECT_EQ(capture->dropped_frames(), 1u);

    finish(buffer);
    // Only the first buffer goes back while the second stays taken, so the next capture has just
    // one it can return.
    capture->release_buffer(first.get());
    auto next_frame = frame();
    auto again = capture->capture(next_frame.get(), m_image.get(), rect);
    finish(next_frame);
    EXPECT_EQ(again.get(), first.get());
    EXPECT_EQ(capture->dropped_frames(), 1u);
}

TEST_F(capture_suite, a_waiting_capture_takes_the_buffer_another_thread_gives_back)
{
    // With a single buffer, the second capture can succeed only through the other thread's
    // release.
    auto capture = make_capture({ fmt::rgba8, 2, 2, fmt::none, false, false }, 1);
    capture->set_wait_limit(std::chrono::minutes(5)); // only a lost buffer would use it up
    auto buffer = frame();
    const gfx_rect2d rect { 0, 0, 2, 2 };
    auto held = capture->capture(buffer.get(), m_image.get(), rect);
    ASSERT_TRUE(held);
    finish(buffer);

    gfx_image_capture_buffer* raw = held.get();
    // The release may come before or during the wait in capture, and the expectations hold either
    // way. The held handle keeps the raw pointer valid. Avoid a fatal assertion before the join:
    // returning with a joinable thread ends the program.
    std::thread user([&] { capture->release_buffer(raw); });
    auto next_frame = frame();
    auto next = capture->capture(next_frame.get(), m_image.get(), rect);
    user.join();
    finish(next_frame);
    EXPECT_EQ(next.get(), raw);
    EXPECT_EQ(capture->dropped_frames(), 0u);
}

}
