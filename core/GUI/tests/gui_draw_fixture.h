#pragma once
// A test that draws through the 2D layer without a device: the thread's 2D state, a recording command buffer in a
// 400 x 300 pass, a projection of that window and a draw context of its own. What the context sends is in
// recording().

#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/tests/gfx_recording_commands.h"

#include <gtest/gtest.h>

#include <memory>

class gui_draw_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_device.start();
        m_device.attach_thread();
        OGL_create_thread_state();
        m_buffer = m_device.create_command_buffer(gfx_work_graphics, "frame");
        ASSERT_TRUE(m_buffer);
        m_buffer->begin();
        m_device.push_command_buffer(m_buffer.get());
        m_framebuffer = gfx_object_handle<gfx_recording_framebuffer>(
            new gfx_recording_framebuffer(&m_device, "ui target", 400, 300));
        gfx_render_pass_desc pass;
        pass.color[0].format = gfx_render_surface_format::rgba8;
        m_pass = gfx_object_handle<gfx_recording_render_pass>(new gfx_recording_render_pass(&m_device, pass, "ui"));
        gfx_begin_render_pass(m_pass.get(), m_framebuffer.get(), gfx_render_pass_begin_desc {}, "ui pass");
        OGL_set_ortho(0, 400, 0, 300, -1, 1);
        m_context = std::make_unique<OGL_draw_context>();
    }

    void TearDown() override
    {
        m_context.reset();
        OGL_destroy_thread_state();
        while (gfx_command_buffer_stack::depth(&m_device) > 0)
            m_device.pop_command_buffer();
    }

    gfx_recording_command_buffer& recording() { return *static_cast<gfx_recording_command_buffer*>(m_buffer.get()); }

    gfx_recording_command_device m_device;
    gfx_object_handle<gfx_command_buffer> m_buffer;
    gfx_object_handle<gfx_recording_framebuffer> m_framebuffer;
    gfx_object_handle<gfx_recording_render_pass> m_pass;
    std::unique_ptr<OGL_draw_context> m_context;
};
