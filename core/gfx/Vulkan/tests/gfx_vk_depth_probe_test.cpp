// The depth probe: where its block lies and how it reads depths and unprojects them (without a device), and real
// probes of a depth image on the test device: the right texel near the edges, reversed depth, records never reused
// while a command buffer may still write them, and the latest answer.
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_depth_probe.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_coordinator.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_encoder.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_texture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

constexpr float k_identity[16] = { 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1 };

TEST(gfx_vk_depth_probe_logic, the_block_lies_inside_the_image_around_the_pixel)
{
    struct origin_case {
        const char* name;
        int32_t pixel;
        uint32_t size;
        int32_t want;
    };
    const origin_case cases[] = {
        { "x 5 reads the block at 4", 5, 64, 4 },
        { "a multiple of 4 starts its block", 8, 64, 8 },
        { "near the far edge the block moves inward", 9, 10, 6 },
        { "the last pixel of an image a multiple of 4 wide", 63, 64, 60 },
        { "an image narrower than the block starts at 0", 2, 3, 0 },
        { "the first pixel", 0, 64, 0 },
    };
    for (const origin_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t origin = gfx_vk_probe_copy_origin(c.pixel, c.size);
        EXPECT_EQ(origin, c.want);
        // Whatever the clamp did, the pixel stays inside the copied block.
        EXPECT_GE(c.pixel - origin, 0);
        EXPECT_LT(c.pixel - origin, 4);
    }
    EXPECT_EQ(gfx_vk_probe_row(2, 8, false), 5); // counted from the bottom
    EXPECT_EQ(gfx_vk_probe_row(2, 8, true), 2);
}

TEST(gfx_vk_depth_probe_logic, depths_decode_by_format)
{
    uint8_t block[64] = {};
    // Texel (column 1, row 2) is texel 9 of the 4-wide block.
    const uint16_t d16 = 0x4000;
    std::memcpy(block + 9 * 2, &d16, sizeof(d16));
    float depth = -1.0f;
    ASSERT_TRUE(gfx_vk_probe_decode_depth(VK_FORMAT_D16_UNORM, block, 1, 2, depth));
    EXPECT_FLOAT_EQ(depth, float(0x4000) / 65535.0f);

    // The stencil or padding byte above a 24-bit depth is not part of it.
    const uint32_t d24 = 0xFF800000u;
    std::memcpy(block + 9 * 4, &d24, sizeof(d24));
    ASSERT_TRUE(gfx_vk_probe_decode_depth(VK_FORMAT_X8_D24_UNORM_PACK32, block, 1, 2, depth));
    EXPECT_FLOAT_EQ(depth, float(0x800000) / 16777215.0f);

    const float d32 = 0.25f;
    std::memcpy(block + 9 * 4, &d32, sizeof(d32));
    ASSERT_TRUE(gfx_vk_probe_decode_depth(VK_FORMAT_D32_SFLOAT, block, 1, 2, depth));
    EXPECT_FLOAT_EQ(depth, 0.25f);

    EXPECT_FALSE(gfx_vk_probe_decode_depth(VK_FORMAT_R8G8B8A8_UNORM, block, 1, 2, depth));
    EXPECT_FALSE(gfx_vk_probe_decode_depth(VK_FORMAT_D32_SFLOAT, block, 4, 0, depth));
}

TEST(gfx_vk_depth_probe_logic, unproject_inverts_the_transform)
{
    const int32_t viewport[4] = { 0, 0, 8, 8 };
    float point[3] = {};
    ASSERT_TRUE(gfx_vk_unproject(6.0f, 2.0f, 0.75f, k_identity, viewport, point));
    EXPECT_FLOAT_EQ(point[0], 0.5f);
    EXPECT_FLOAT_EQ(point[1], -0.5f);
    EXPECT_FLOAT_EQ(point[2], 0.5f);

    // A transform with a translation and a w other than 1: the point found maps forward onto the same ndc.
    const float moved[16] = { 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 2 };
    ASSERT_TRUE(gfx_vk_unproject(6.0f, 2.0f, 0.75f, moved, viewport, point));
    const float clip[4] = { 2 * point[0], point[1], point[2] + 1, 2 };
    EXPECT_NEAR(clip[0] / clip[3], 0.5f, 1e-6);
    EXPECT_NEAR(clip[1] / clip[3], -0.5f, 1e-6);
    EXPECT_NEAR(clip[2] / clip[3], 0.5f, 1e-6);

    const float singular[16] = {};
    float untouched[3] = { 7, 7, 7 };
    EXPECT_FALSE(gfx_vk_unproject(1, 1, 0.5f, singular, viewport, untouched));
    const int32_t empty[4] = { 0, 0, 0, 8 };
    EXPECT_FALSE(gfx_vk_unproject(1, 1, 0.5f, k_identity, empty, untouched));
    EXPECT_EQ(untouched[0], 7.0f);
}

// A 10 x 6 depth image whose every texel has its own depth, (row * 10 + column + 1) / 100, so reading the wrong
// texel shows.
class gfx_vk_depth_probe_gpu_test : public gfx_vk_device_test {
protected:
    static constexpr uint32_t width = 10;
    static constexpr uint32_t height = 6;

    static float depth_at(int32_t column, int32_t row) { return float(row * int32_t(width) + column + 1) / 100.0f; }

    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        if (!m_device)
            return;
        gfx_texture_desc desc;
        desc.format = gfx_render_surface_format::depth32f;
        desc.usage = gfx_texture_usage_render_target | gfx_texture_usage_copy_destination;
        desc.width = width;
        desc.height = height;
        m_depth = gfx_object_handle<gfx_vk_image>(new gfx_vk_image(m_device, "probe test depth", desc, nullptr));
        ASSERT_EQ(m_depth->create_image(gfx_memory_pool_main), VK_SUCCESS);

        std::unique_ptr<gfx_vk_buffer> upload = gfx_vk_buffer::create(m_device, "probe test upload", width * height * 4,
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx_vk_memory_usage_cpu_only);
        auto* values = reinterpret_cast<float*>(upload->mapped());
        for (uint32_t row = 0; row < height; ++row)
            for (uint32_t column = 0; column < width; ++column)
                values[row * width + column] = depth_at(int32_t(column), int32_t(row));
        gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer();
        gfx_buffer_image_region whole;
        whole.width = width;
        whole.height = height;
        m_device->get_transfer_coordinator()->encode(buffer.get(), [&](gfx_transfer_encoder& encoder) {
            static_cast<gfx_vk_transfer_encoder&>(encoder).copy_buffer_to_image(
                upload->memory_ref(), m_depth.get(), std::span(&whole, 1));
        });
        submit_and_wait(buffer.get());
    }

    void TearDown() override
    {
        while (m_pushed > 0) {
            m_device->pop_command_buffer();
            --m_pushed;
        }
        m_depth.reset();
    }

    gfx_object_handle<gfx_vk_command_buffer> begin_buffer() const
    {
        gfx_object_handle<gfx_command_buffer> buffer = m_device->create_command_buffer(gfx_work_graphics, "probe test");
        auto handle
            = gfx_object_handle<gfx_vk_command_buffer>::retain(static_cast<gfx_vk_command_buffer*>(buffer.get()));
        handle->begin();
        return handle;
    }

    // Makes the buffer the thread's current one, with a viewport over the whole image, as a pass would.
    void make_current(gfx_vk_command_buffer* buffer)
    {
        gfx_viewport viewport;
        viewport.width = width;
        viewport.height = height;
        buffer->set_viewports_state(gfx_viewport_list { viewport });
        m_device->push_command_buffer(buffer);
        ++m_pushed;
    }

    void release_current()
    {
        m_device->pop_command_buffer();
        --m_pushed;
    }

    void submit_and_wait(gfx_vk_command_buffer* buffer) const
    {
        buffer->end();
        buffer->submit();
        gfx_vk_wait_for_gpu(
            m_device, "probe test buffer", [buffer] { return buffer->get_state() >= gfx_run_completed; }, __FILE__,
            __LINE__);
    }

    // The object-space point the identity transform gives for a window position and the depth stored under it.
    static void expected_point(int32_t x, int32_t y, float depth, float out[3])
    {
        const int32_t viewport[4] = { 0, 0, int32_t(width), int32_t(height) };
        ASSERT_TRUE(gfx_vk_unproject(float(x), float(y), depth, k_identity, viewport, out));
    }

    gfx_object_handle<gfx_vk_image> m_depth;
    int m_pushed = 0;
};

TEST_F(gfx_vk_depth_probe_gpu_test, probes_read_the_texel_under_the_pixel_even_at_the_edges)
{
    UTL_scoped_services<gfx_vk_depth_probe_services> plain_depth({ .reversed_depth = [] { return false; } });
    gfx_vk_depth_probe probe(m_device, 4, uint32_t(gfx_render_surface_format::depth32f));

    struct probe_case {
        const char* name;
        int32_t x;
        int32_t y; // window y, counted from the bottom
    };
    const probe_case cases[] = {
        { "inside the image", 5, 3 },
        { "the right edge", 9, 4 },
        { "the bottom right corner", 9, 0 },
        { "the top left corner", 0, 5 },
    };
    gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer();
    make_current(buffer.get());
    uint32_t indices[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        indices[i] = probe.request(cases[i].x, cases[i].y, k_identity);
        gfx_vk_depth_probe_end_pass(buffer.get(), m_depth.get());
    }
    release_current();
    submit_and_wait(buffer.get());

    for (size_t i = 0; i < std::size(cases); ++i) {
        const probe_case& c = cases[i];
        SCOPED_TRACE(c.name);
        float point[3] = {};
        ASSERT_TRUE(probe.wait_probe(indices[i], point));
        float want[3];
        expected_point(c.x, c.y, depth_at(c.x, int32_t(height) - 1 - c.y), want);
        EXPECT_FLOAT_EQ(point[0], want[0]);
        EXPECT_FLOAT_EQ(point[1], want[1]);
        EXPECT_FLOAT_EQ(point[2], want[2]);
    }
    // The copy left the image in the layout it had.
    EXPECT_EQ(m_depth->layout(), VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
}

TEST_F(gfx_vk_depth_probe_gpu_test, reversed_depth_reads_one_minus_the_stored_depth)
{
    UTL_scoped_services<gfx_vk_depth_probe_services> reversed({ .reversed_depth = [] { return true; } });
    gfx_vk_depth_probe probe(m_device, 2, uint32_t(gfx_render_surface_format::depth32f));
    gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer();
    make_current(buffer.get());
    const uint32_t index = probe.request(2, 5, k_identity);
    gfx_vk_depth_probe_end_pass(buffer.get(), m_depth.get());
    release_current();
    submit_and_wait(buffer.get());

    float point[3] = {};
    ASSERT_TRUE(probe.wait_probe(index, point));
    float want[3];
    expected_point(2, 5, 1.0f - depth_at(2, 0), want);
    EXPECT_FLOAT_EQ(point[2], want[2]);
}

// Records whose command buffer has not completed are never handed out again: the ring grows instead, and every
// request still gets its own answer. Once the buffer has completed, the ring is reused in order.
TEST_F(gfx_vk_depth_probe_gpu_test, records_in_flight_are_not_reused)
{
    UTL_scoped_services<gfx_vk_depth_probe_services> plain_depth({ .reversed_depth = [] { return false; } });
    gfx_vk_depth_probe probe(m_device, 2, uint32_t(gfx_render_surface_format::depth32f));
    gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer();
    make_current(buffer.get());
    const int32_t xs[3] = { 1, 4, 8 };
    uint32_t indices[3];
    for (int i = 0; i < 3; ++i) {
        indices[i] = probe.request(xs[i], 1, k_identity);
        gfx_vk_depth_probe_end_pass(buffer.get(), m_depth.get());
    }
    EXPECT_EQ(probe.record_count(), 3u);
    EXPECT_NE(indices[2], indices[0]);
    EXPECT_NE(indices[2], indices[1]);
    // Nothing has run yet: the waiting read answers nothing at all rather than an old block.
    float early[3];
    EXPECT_FALSE(probe.read_probe(early));
    release_current();
    submit_and_wait(buffer.get());

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        float point[3] = {};
        ASSERT_TRUE(probe.wait_probe(indices[i], point));
        float want[3];
        expected_point(xs[i], 1, depth_at(xs[i], int32_t(height) - 2), want);
        EXPECT_FLOAT_EQ(point[2], want[2]);
    }

    // Completed and read: three more requests reuse the three records in ring order, without growing.
    gfx_object_handle<gfx_vk_command_buffer> second = begin_buffer();
    make_current(second.get());
    const uint32_t first_again = probe.request(0, 0, k_identity);
    release_current();
    EXPECT_EQ(probe.record_count(), 3u);
    EXPECT_EQ(first_again, 0u);
    float none[3];
    EXPECT_FALSE(probe.wait_probe(first_again, none)); // its pass has not ended: no copy to wait for
    submit_and_wait(second.get());
}

TEST_F(gfx_vk_depth_probe_gpu_test, read_probe_gives_the_latest_answer)
{
    UTL_scoped_services<gfx_vk_depth_probe_services> plain_depth({ .reversed_depth = [] { return false; } });
    gfx_vk_depth_probe probe(m_device, 3, uint32_t(gfx_render_surface_format::depth32f));
    float point[3] = {};
    EXPECT_FALSE(probe.read_probe(point));

    gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer();
    make_current(buffer.get());
    probe.request_probe(1, 1, k_identity);
    gfx_vk_depth_probe_end_pass(buffer.get(), m_depth.get());
    probe.request_probe(7, 2, k_identity);
    gfx_vk_depth_probe_end_pass(buffer.get(), m_depth.get());
    // Outside the image: no answer, and it does not hide the one before it.
    probe.request_probe(-3, 2, k_identity);
    gfx_vk_depth_probe_end_pass(buffer.get(), m_depth.get());
    release_current();
    submit_and_wait(buffer.get());

    ASSERT_TRUE(probe.read_probe(point));
    float want[3];
    expected_point(7, 2, depth_at(7, int32_t(height) - 3), want);
    EXPECT_FLOAT_EQ(point[0], want[0]);
    EXPECT_FLOAT_EQ(point[2], want[2]);
    // Nothing newer has arrived: the same answer again.
    float again[3] = {};
    ASSERT_TRUE(probe.read_probe(again));
    EXPECT_FLOAT_EQ(again[2], want[2]);
}

// A copy that never executes (its command buffer is not submitted) must not hold the reader for ever: the wait
// ends in the device-lost report. The report here throws instead of ending the program, so the test sees it.
TEST_F(gfx_vk_depth_probe_gpu_test, a_wait_for_a_copy_that_never_runs_ends_in_the_device_lost_report)
{
    struct probe_device_lost : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    UTL_scoped_services<gfx_vk_check_services> report(
        { .on_device_lost = [](gfx_logical_device*, VkResult result, const char* expression, const char*, int) {
            throw probe_device_lost(std::string(expression) + " " + std::to_string(int(result)));
        } });
    gfx_vk_depth_probe probe(m_device, 1, uint32_t(gfx_render_surface_format::depth32f));
    gfx_object_handle<gfx_vk_command_buffer> buffer = begin_buffer();
    make_current(buffer.get());
    const uint32_t index = probe.request(3, 3, k_identity);
    gfx_vk_depth_probe_end_pass(buffer.get(), m_depth.get());
    release_current();

    float point[3] = {};
    try {
        (void)probe.wait_probe(index, point, 20'000);
        ADD_FAILURE() << "the wait returned without its copy having run";
    } catch (const probe_device_lost& lost) {
        EXPECT_EQ(std::string(lost.what()), "depth probe " + std::to_string(int(VK_ERROR_DEVICE_LOST)));
    }
    // Once the buffer runs, the same record answers.
    submit_and_wait(buffer.get());
    EXPECT_TRUE(probe.wait_probe(index, point));
}

} // namespace
