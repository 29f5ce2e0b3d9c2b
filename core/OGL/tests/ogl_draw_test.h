#pragma once
// ogl_draw_test: where every test that draws in 2D starts. It gives
//   - the test program's headless Vulkan device (gfx_vk_test_device: lavapipe without a display, started once per
//     program and ended after its last test), with a runloop and a worker-less pool for each test
//     (gfx_vk_pool_device_test): pool work runs on the test's thread while it waits, and every deferred release
//     has happened when the test ends;
//   - the 2D layer brought up on that device once per program (ogl_canvas_start_2d: the thread's 2D state and the
//     device hooks, the built-in textures, the legacy and font shaders with their pipeline builders);
//   - a canvas for each test (an rgba8 target with its pass and the 2D pipelines built for it), frames begun with
//     the global draw context reset in window pixels (x right, y up) and ended with the picture read back;
//   - checks of a picture at chosen pixels and against the reference pictures in core/OGL/tests/reference/.
//
// A test that needs another canvas size passes it to the constructor.
//
// Threads: the test's main thread.

#include "core/OGL/tests/ogl_draw_canvas.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

class OGL_draw_context;

class ogl_draw_test : public gfx_vk_pool_device_test {
protected:
    static constexpr float dark_blue[4] = { 0.0f, 0.0f, 0.25f, 1.0f };

    explicit ogl_draw_test(uint32_t canvas_size = 64)
        : m_canvas_size(canvas_size)
    {
    }

    void SetUp() override;
    void TearDown() override;

    uint32_t canvas_size() const { return m_canvas_size; }
    ogl_draw_canvas& canvas() const { return *m_canvas; }

    // Starts a frame on the canvas, cleared to the colour, with the global context bound and reset, as the GUI's
    // frame does.
    OGL_draw_context& begin_frame(const float clear[4] = dark_blue);
    // Clears the context's scissor and finishes it, ends the frame and answers the picture read back.
    ogl_canvas_picture end_frame();

    // Helps the way the main thread's wait does (finished GPU work, runloop and pool tasks) until the condition
    // holds; false when it did not within wait_for's limit.
    bool pump_until(const std::function<bool()>& condition) const;

    // A pixel of a picture, y from the bottom.
    struct pixel_case {
        const char* name;
        uint32_t x;
        uint32_t y;
        std::array<int, 3> rgb;
    };
    static std::array<int, 3> rgb_at(const ogl_canvas_picture& picture, uint32_t x, uint32_t y);
    // Every case's red, green and blue within the tolerance.
    static void expect_pixels(const ogl_canvas_picture& picture, std::span<const pixel_case> cases, int tolerance = 3);
    // The picture matches tests/reference/<name>.png (ogl_canvas_check_reference: every channel within 8, at most
    // 1% of the pixels off). CORVIDA_UPDATE_REFERENCES=1 writes the picture instead.
    static void expect_reference(const std::string& name, const ogl_canvas_picture& picture);

private:
    uint32_t m_canvas_size;
    std::unique_ptr<ogl_draw_canvas> m_canvas;
};
