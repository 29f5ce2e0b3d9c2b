#pragma once
// ogl_draw_canvas: an offscreen RGBA8 target that the draw context's tests and the 2D benchmark draw frames into,
// the way the program's window draws one: a command buffer made current on the calling thread, a render pass
// cleared to a colour, the 2D transform set to window pixels (x right, y up), then the caller's drawing, and at
// the end the pass closed, the picture copied into a host buffer, the buffer submitted and waited for.
//
// ogl_canvas_start_2d brings up what the program's start-up brings up for the 2D layer, once per process, on the
// calling thread (which must have the device current): a thread pool without workers (the test's thread runs the
// pipeline builds while it drains), the runloop, the thread's 2D state and the device hooks, the texture
// manager's built-ins with "aa-lines", the environment block, and the legacy and font shaders with their pipeline
// builders kept here, so that every canvas runs them for its own render pass. No gtest here: the benchmark uses it.
//
// Threads: the thread that called ogl_canvas_start_2d.

#include "core/gfx/gfx_object.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class gfx_command_buffer;
class gfx_framebuffer;
class gfx_logical_device;
class gfx_render_pass;

// Once per process; later calls answer what the first did. False (with the reason in error) when a piece of the
// 2D layer could not start.
bool ogl_canvas_start_2d(gfx_logical_device* device, std::string& error);

// Builds the 2D pipelines (the legacy and font shaders' kept builders) for a render pass of the caller's own
// target and waits for them; ogl_canvas_start_2d must have succeeded. A canvas does this for its own pass.
void ogl_canvas_build_pipelines(gfx_render_pass* pass);

// Helps the way the main thread's drain does (finished GPU work, runloop tasks, pool tasks) until the condition
// holds; false when it did not within wait_for's limit, so that a broken run fails instead of hanging.
bool ogl_canvas_pump_until(gfx_logical_device* device, const std::function<bool()>& condition);

// A picture read back from a canvas: rows from the top, 4 bytes a pixel.
struct ogl_canvas_picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;

    // The pixel at window position (x, y), y counted from the bottom as the 2D layer counts it.
    const uint8_t* at(uint32_t x, uint32_t y) const { return rgba.data() + (size_t(height - 1 - y) * width + x) * 4; }
};

class ogl_draw_canvas {
public:
    // A width x height RGBA8 target with its pass, and the 2D pipelines built for that pass.
    ogl_draw_canvas(gfx_logical_device* device, uint32_t width, uint32_t height);
    ~ogl_draw_canvas();
    ogl_draw_canvas(const ogl_draw_canvas&) = delete;
    ogl_draw_canvas& operator=(const ogl_draw_canvas&) = delete;

    bool valid() const { return m_framebuffer.get() != nullptr; }

    // Starts a frame: a command buffer current on this thread, the pass begun and cleared to the colour, the
    // ortho projection over the target and an identity modelview.
    void begin(const float clear_rgba[4]);
    // Ends the frame. With read_back the picture is copied out and returned; without, the frame is only submitted
    // and waited for (what a frame costs without the copy). Either way the device's frame advances afterwards.
    ogl_canvas_picture end(bool read_back = true);

    gfx_render_pass* render_pass() const { return m_pass.get(); }
    gfx_command_buffer* command_buffer() const { return m_buffer.get(); }

private:
    gfx_logical_device* m_device = nullptr; // not owned
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    gfx_object_handle<gfx_render_pass> m_pass;
    gfx_object_handle<gfx_framebuffer> m_framebuffer;
    gfx_object_handle<gfx_command_buffer> m_buffer; // of the frame being drawn
};

// Writes and reads the reference pictures (PNG through the texture layer's writer and reader).
bool ogl_canvas_write_png(const std::string& path, const ogl_canvas_picture& picture);
bool ogl_canvas_read_png(const std::string& path, ogl_canvas_picture& picture);

// Compares a picture with the reference <folder>/<name>.png, folder being core/OGL/tests/reference below
// CORVIDA_SOURCE_DIR (or the working folder): every channel of every pixel within 8, except at most 1% of the
// pixels (edge pixels may differ between rasterisers). With CORVIDA_UPDATE_REFERENCES=1 the picture is written as
// the reference instead. Empty when the picture matches (or was written); otherwise what is wrong.
std::string ogl_canvas_check_reference(const std::string& name, const ogl_canvas_picture& picture);
