#pragma once
// What the frame and capture tests share: the shared lavapipe device with a worker-less pool (pool work runs on the
// test's thread when it drains, so the order of hand-overs is the test's), a window on a headless surface, the
// frame clock under the test's control, frames drawn in known colours, and a working folder of the test's own.

#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/runtime_services.h"
#include "core/types/UTL_services.h"
#include "core/ui/ktim.h"
#include "core/ui/wmgr.h"
#include "core/ui/wmgr_capture.h"
#include "core/ui/wmgr_frame.h"
#include "platform/display/x11_connection.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

struct frame_colour {
    float r, g, b, a;
};

class wmgr_capture_fixture : public gfx_vk_pool_device_test {
protected:
    static constexpr int32_t window_width = 64;
    static constexpr int32_t window_height = 48;

    void SetUp() override
    {
        gfx_vk_pool_device_test::SetUp();
        if (HasFatalFailure())
            return;
        m_env.set("DISPLAY", nullptr);
        ASSERT_FALSE(display_is_open());
        ASSERT_EQ(wmgr_window_count(), 0);
        gfx_vk_logical_device* device = m_device;
        // The main thread's waits retire the device's finished work, as in a run.
        m_runtime.emplace(
            runtime_services { .current_frame_device = [device]() -> UTL_frame_device* { return device; } });
        m_saved_folder = std::filesystem::current_path();
        std::filesystem::current_path(m_folder.path());
        tick();
        m_window = make_window(window_width, window_height);
        ASSERT_NE(m_window, nullptr);
    }

    void TearDown() override
    {
        if (m_device) {
            wmgr_finish_captures();
            wmgr_destroy_all_windows();
            m_device->wait_idle();
        }
        std::filesystem::current_path(m_saved_folder);
        gfx_vk_pool_device_test::TearDown();
        m_runtime.reset();
    }

    static corvida_window* make_window(int32_t width, int32_t height)
    {
        return wmgr_create_window(wmgr_mode_window, wmgr_usage_normal_visuals, gfx_screen_rect { 0, 0, width, height },
            0, 0, 0, 0, 0, 0, 0, false, "capture test");
    }

    // One step of the frame clock: a frame of 0.06 s, clamped to the timer's longest frame.
    static void tick()
    {
        static double clock = 0.0;
        clock += 0.06;
        get_ktim().update_at(clock);
    }

    // One frame as the program draws one, filled with the background colour and, when given, a rectangle of
    // the corner colour at the image's origin (its top left) of half the window's size. Then the device frame
    // ends and finished work is retired; pool work waits until the test drains.
    void draw_frame(corvida_window* window, frame_colour background, std::optional<frame_colour> corner = {})
    {
        tick();
        wmgr_window_begin(window);
        ASSERT_TRUE(wmgr_frame_open());
        const wmgr_window_target_info target = wmgr_window_target(window);
        ASSERT_NE(target.framebuffer, nullptr);
        ASSERT_NE(target.render_pass, nullptr);
        gfx_end_render_pass();
        gfx_render_pass_begin_desc fill;
        fill.clear_colors[0][0] = background.r;
        fill.clear_colors[0][1] = background.g;
        fill.clear_colors[0][2] = background.b;
        fill.clear_colors[0][3] = background.a;
        fill.clear_depth = 1.0f;
        gfx_begin_render_pass(target.render_pass, target.framebuffer, fill, "test background");
        if (corner) {
            gfx_end_render_pass();
            gfx_render_pass_begin_desc part = fill;
            part.clear_colors[0][0] = corner->r;
            part.clear_colors[0][1] = corner->g;
            part.clear_colors[0][2] = corner->b;
            part.clear_colors[0][3] = corner->a;
            part.render_width = static_cast<uint32_t>(window->m_framebuffer_width / 2);
            part.render_height = static_cast<uint32_t>(window->m_framebuffer_height / 2);
            gfx_begin_render_pass(target.render_pass, target.framebuffer, part, "test corner");
        }
        wmgr_window_end(window);
        EXPECT_FALSE(wmgr_frame_open());
        m_device->end_frame();
        m_device->retire_completed();
    }

    // Helps (retiring GPU work, running pool tasks) until the condition holds.
    static void settle(const std::function<bool()>& condition) { drain_until(condition); }

    test_folder m_folder;
    corvida_window* m_window = nullptr;

private:
    scoped_env m_env;
    std::optional<UTL_scoped_services<runtime_services>> m_runtime;
    std::filesystem::path m_saved_folder;
};
