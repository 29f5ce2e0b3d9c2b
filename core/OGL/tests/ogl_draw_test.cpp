/*
 * Carries a test through one drawn frame: SetUp brings up the device, the 2D layer and a canvas,
 * begin_frame opens the canvas's pass before resetting the global context, and end_frame finishes
 * that context before the canvas reads the picture back. The checks then work on the host copy
 * alone.
 */
#include "core/OGL/tests/ogl_draw_test.h"

#include "core/OGL/OGL_draw_context.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"

#include <gtest/gtest.h>

void ogl_draw_test::SetUp()
{
    gfx_vk_pool_device_test::SetUp();
    // A fatal failure in the base only leaves the base's own SetUp, so without this test the code
    // below would run without a usable device.
    if (HasFatalFailure())
        return;
    std::string error;
    ASSERT_TRUE(ogl_canvas_start_2d(m_device, error)) << error;
    m_canvas = std::make_unique<ogl_draw_canvas>(m_device, m_canvas_size, m_canvas_size);
    ASSERT_TRUE(m_canvas->valid());
}

void ogl_draw_test::TearDown()
{
    // The canvas holds objects of the device, so it has to go before the base tears its side down.
    m_canvas.reset();
    gfx_vk_pool_device_test::TearDown();
}

OGL_draw_context& ogl_draw_test::begin_frame(const float clear[4])
{
    m_canvas->begin(clear);
    OGL_draw_context& context = OGL_global_draw_context();
    context.init();
    context.reset_state();
    return context;
}

ogl_canvas_picture ogl_draw_test::end_frame()
{
    OGL_draw_context& context = OGL_global_draw_context();
    context.clear_scissor();
    // Must come before the canvas's end, which closes the pass.
    context.finish();
    return m_canvas->end();
}

bool ogl_draw_test::pump_until(const std::function<bool()>& condition) const
{
    return ogl_canvas_pump_until(m_device, condition);
}

std::array<int, 3> ogl_draw_test::rgb_at(const ogl_canvas_picture& picture, uint32_t x, uint32_t y)
{
    const uint8_t* p = picture.at(x, y);
    return { p[0], p[1], p[2] };
}

void ogl_draw_test::expect_pixels(const ogl_canvas_picture& picture, std::span<const pixel_case> cases, int tolerance)
{
    for (const pixel_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<int, 3> got = rgb_at(picture, c.x, c.y);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(got[size_t(i)], c.rgb[size_t(i)], tolerance) << "channel " << i;
    }
}

void ogl_draw_test::expect_reference(const std::string& name, const ogl_canvas_picture& picture)
{
    const std::string problem = ogl_canvas_check_reference(name, picture);
    EXPECT_TRUE(problem.empty()) << problem;
}
