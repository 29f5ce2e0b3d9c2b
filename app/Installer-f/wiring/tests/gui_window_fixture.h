#pragma once
// The fixture of the tests that run the widget toolkit in a real window: the lavapipe device, the test's own X
// server, one window of the window manager, the wiring's host record and the toolkit's GUI interface, a font for
// the text styles; frames drawn as the installer draws them, the picture read back from the X server, clicks and
// keys played through XTest.

#include "app/Installer-f/wiring/ins_shell_wiring.h"
#include "core/CLI/tests/cli_test_support.h"
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_dropdown.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_shell.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_skin_images.h"
#include "core/GUI/gui_skin_text.h"
#include "core/GUI/gui_slider.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_memory_controller.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/tests/ogl_draw_canvas.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_window.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/thread/runtime_services.h"
#include "core/types/UTL_services.h"
#include "core/ui/app_state.h"
#include "core/ui/cmnd_registry.h"
#include "core/ui/ktim.h"
#include "core/ui/main_loop.h"
#include "core/ui/wmgr.h"
#include "platform/display/clipboard.h"
#include "platform/display/tests/test_display_session.h"
#include "platform/display/x11_connection.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/x_put_image_watch.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// After gtest, so that Xlib's macros stay out of its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>


namespace gui_window_testing {


constexpr int32_t window_width = 320;
constexpr int32_t window_height = 280;

// Palette entries the test paints with (restored afterwards); 51 is the built-in white of the text.
constexpr int32_t red_entry = 90;
constexpr int32_t green_entry = 91;
constexpr int32_t blue_entry = 92;
constexpr int32_t white_entry = 51;

// A spacer that takes presses and tells which of them ended over it.
class click_spacer final : public gui_spacer {
public:
    click_spacer(int32_t width, int32_t height, std::string name, std::vector<std::string>& clicks)
        : gui_spacer(nullptr, width, height)
        , m_name(std::move(name))
        , m_clicks(clicks)
    {
    }
    gui_mouse_response mouse_down(float, float, int32_t, int32_t) override { return gui_mouse_response::yes(); }
    void click_up(float x, float y, int32_t button) override
    {
        m_clicks.push_back(m_name + " " + std::to_string(static_cast<int>(x)) + " "
            + std::to_string(static_cast<int>(y)) + " " + std::to_string(button));
    }

private:
    std::string m_name;
    std::vector<std::string>& m_clicks;
};

struct rgb {
    int r = 0, g = 0, b = 0;
};

// A picture of a window, rows from the top.
struct picture {
    std::vector<rgb> pixels;
    int32_t width = window_width;
    int32_t height = window_height;
    // At window position (x, y) from the window's bottom left, y upwards; black outside or when nothing was read.
    rgb at(int32_t x, int32_t y) const
    {
        if (pixels.empty() || x < 0 || x >= width || y < 0 || y >= height)
            return {};
        return pixels[size_t(height - 1 - y) * width + size_t(x)];
    }
};

class gui_window_test : public gfx_vk_pool_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_pool_device_test::SetUp();
        if (HasFatalFailure())
            return;
        m_env.set("DISPLAY", nullptr);
        m_device->set_window_surface_format(gfx_render_surface_format::none);
        // Pipelines are built on first use, as the program's device builds them.
        m_device->caps().pipelines_on_first_use = true;
        m_memory = std::make_unique<OGL_memory_controller>(m_device);
        std::string error;
        ASSERT_TRUE(ogl_canvas_start_2d(m_device, error)) << error;
        gfx_vk_logical_device* device = m_device;
        m_runtime.emplace(
            runtime_services { .current_frame_device = [device]() -> UTL_frame_device* { return device; } });
        ASSERT_NO_FATAL_FAILURE(m_display.open(test_display_session::key_repeat::off));
        tick();
        m_window = wmgr_create_window(wmgr_mode_window, wmgr_usage_normal_visuals,
            gfx_screen_rect { 40, 30, 40 + m_window_width, 30 + m_window_height }, 0, 0, 0, 0, 0, 0, 0, false,
            "gui window test");
        ASSERT_NE(m_window, nullptr);
        // The pictures put into the window are counted from its first frame on (none has been drawn yet); the
        // server knows the window once the program's connection has been answered.
        display_sync();
        m_pictures.emplace(m_display.name(), window_id());
        ASSERT_TRUE(m_pictures->ready()) << "the test's X server records no requests";
        ASSERT_NE(wmgr_window_render_pass(), nullptr);
        ogl_canvas_build_pipelines(wmgr_window_render_pass());

        OGL_palette_set(red_entry, 1.0f, 0.0f, 0.0f);
        OGL_palette_set(green_entry, 0.0f, 1.0f, 0.0f);
        OGL_palette_set(blue_entry, 0.0f, 0.0f, 1.0f);
        m_font = std::make_unique<OGL_font>(OGL_font::kind_ascii);
        m_font->load("RESOURCE:DejaVuSans.ttf", 0, 0.0f, 0.0f, 20.0f, 1.0f);
        OGL_font* font = m_font.get();
        m_text.emplace(gui_text_services {
            .metrics =
                [font](int32_t) {
                    return gui_font_metrics {
                        .ascent = font->ascent(), .descent = font->descent(), .line_height = font->line_height()
                    };
                },
            .measure = [font](int32_t, std::string_view text) { return font->measure_string(text); },
            .wrapped_line_count = [](int32_t, std::string_view, float) { return 1; },
            .draw =
                [font](OGL_draw_context& context, const gui_text_draw& draw) {
                    context.draw_string(0, font, white_entry, -1, draw.x, draw.baseline, draw.text, 0.0f, 0.0f,
                        draw.alignment, draw.alpha);
                },
        });
        // The help tips and the OS cursor are the floating-window tests' (with the cursor images made there).
        gui_host_services host = shell_gui_host_record();
        if (!with_help_tips())
            host.cursor_and_tooltip_update = {};
        m_host.emplace(std::move(host));
        m_gui.emplace(gui_shell_instance());
        m_saved_state = app_ui_state();
        app_store_ui_state(ui_state::normal);
    }

    void TearDown() override
    {
        m_pictures.reset();
        if (m_device) {
            gui_shell_instance().set_root_controller(nullptr, 0);
            m_controller.reset();
            gui_reset_for_tests();
            wmgr_destroy_all_windows();
            m_device->wait_idle();
            m_font.reset();
        }
        m_display.close();
        m_gui.reset();
        m_host.reset();
        m_text.reset();
        OGL_palette_init_defaults();
        app_store_ui_state(m_saved_state);
        gfx_vk_pool_device_test::TearDown();
        m_runtime.reset();
        m_memory.reset();
    }

    // Whether the frames run the help tips and set the OS cursor (the process-wide help-tip manager loads its
    // cursor images at its first frame, so only tests that install the cursor record run it).
    virtual bool with_help_tips() const { return false; }

    // One step of the frame clock, long enough that the installer's frame does not pause.
    static void tick()
    {
        static double clock = 0.0;
        clock += 0.06;
        get_ktim().update_at(clock);
    }

    // One frame of the installer, as the main loop draws it, then the window system's events. before_present runs
    // once the frame is drawn, before the device's end of frame presents it.
    void frame(const std::function<void()>& before_present = {})
    {
        tick();
        ins_draw_frame();
        if (before_present)
            before_present();
        m_device->end_frame();
        m_device->retire_completed();
        // As the main loop's idle pass does: the keys of this pump are the next frame's.
        get_key_bindings().set_key_seen(false);
        pump_os_messages(0);
        // What the X server has reported of the pictures so far, read as it comes (x_put_image_watch.h).
        if (m_pictures)
            (void)m_pictures->carried_out();
    }

    // Frames until the condition holds (or wait_for's bound).
    bool frames_until(const std::function<bool()>& condition)
    {
        return wait_for([&] {
            frame();
            return condition();
        });
    }

    Window window_id() const { return static_cast<Window>(m_window->m_gfx->get_native_handle()); }

    // The window's picture as the X server shows it, once every frame presented so far is in it: the last one
    // shows.
    picture grab() const
    {
        wait_presented();
        return grab_window(window_id(), m_window_width, m_window_height);
    }

    // Waits until the X server has put every frame the device presented into the window. The driver sends each
    // frame's picture from a thread of its own some time after the present has returned; until the server has
    // carried it out the window shows an older frame, or the black it was cleared to when mapped or uncovered.
    void wait_presented() const
    {
        const gfx_vk_surface* surface = gfx_vk_surface_of(m_window->m_gfx.get());
        if (!surface || !surface->swapchain() || !m_pictures)
            return;
        const uint64_t presented = surface->swapchain()->presents_taken();
        EXPECT_TRUE(m_pictures->wait_for(presented))
            << "the X server has put " << m_pictures->carried_out() << " of " << presented << " frames into the window";
    }

    // Any window's picture, width x height pixels from its top left.
    picture grab_window(Window id, int32_t width, int32_t height) const
    {
        picture out;
        out.width = width;
        out.height = height;
        XImage* image = XGetImage(m_display.peer(), id, 0, 0, width, height, AllPlanes, ZPixmap);
        if (!image)
            return out;
        auto channel = [](unsigned long value, unsigned long mask) {
            int shift = 0;
            while (mask && !(mask & 1)) {
                mask >>= 1;
                ++shift;
            }
            return static_cast<int>((value >> shift) & 0xff);
        };
        out.pixels.resize(size_t(width) * height);
        // 32-bit pixels are read straight from the image's rows (a pixel call each is slow on big windows).
        const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (int32_t row = 0; row < height; ++row)
            for (int32_t x = 0; x < width; ++x) {
                uint32_t word = 0;
                if (direct)
                    std::memcpy(&word, image->data + size_t(row) * size_t(image->bytes_per_line) + size_t(x) * 4, 4);
                const unsigned long value = direct ? word : XGetPixel(image, x, row);
                out.pixels[size_t(row) * width + x] = rgb { channel(value, image->red_mask),
                    channel(value, image->green_mask), channel(value, image->blue_mask) };
            }
        XDestroyImage(image);
        return out;
    }

    // The X pointer to window-manager position (x, y) of the window.
    void move_pointer(int32_t x, int32_t y) const
    {
        Display* peer = m_display.peer();
        int root_x = 0, root_y = 0;
        Window child = 0;
        XTranslateCoordinates(
            peer, window_id(), DefaultRootWindow(peer), x, m_window_height - y, &root_x, &root_y, &child);
        XTestFakeMotionEvent(peer, DefaultScreen(peer), root_x, root_y, CurrentTime);
        XSync(peer, False);
    }

    // A left click at window-manager position (x, y), played on the server.
    void click(int32_t x, int32_t y) const
    {
        move_pointer(x, y);
        Display* peer = m_display.peer();
        XTestFakeButtonEvent(peer, 1, True, CurrentTime);
        XTestFakeButtonEvent(peer, 1, False, CurrentTime);
        XSync(peer, False);
    }

    // The tree: a packer with a blue background and padding 10, the red (100 x 50) and green (50 x 50) spacers
    // packed left, the text "OK" packed right. The controller becomes the GUI root.
    void build_tree()
    {
        m_controller = std::make_unique<gui_layout_widget_controller>("gui window test");
        gui_builder builder(m_controller.get(), gui_skin_table {}, 1.0f);
        builder.begin_packer("gui window test packer");
        builder.add_solid_background(blue_entry, 1.0f);
        builder.set_packer_padding(10.0f, 10.0f);
        builder.pack_left();
        m_red = builder.add_widget(new click_spacer(100, 50, "red", m_clicks));
        builder.add_solid_background(red_entry, 1.0f);
        m_green = builder.add_widget(new click_spacer(50, 50, "green", m_clicks));
        builder.add_solid_background(green_entry, 1.0f);
        builder.pack_right();
        m_label = builder.add_label("OK", 0);
        builder.end_container();
        builder.finish();
        gui_shell_instance().set_root_controller(m_controller.get(), 0);
    }

    static gui_rect bounds_of(const gui_widget* widget)
    {
        gui_rect r;
        widget->get_bounds(r);
        return r;
    }

    // The window's size; a fixture that needs another sets these in its constructor.
    int32_t m_window_width = window_width;
    int32_t m_window_height = window_height;
    test_display_session m_display;
    corvida_window* m_window = nullptr;
    std::unique_ptr<gui_layout_widget_controller> m_controller;
    gui_widget* m_red = nullptr;
    gui_widget* m_green = nullptr;
    gui_widget* m_label = nullptr;
    std::vector<std::string> m_clicks;

private:
    scoped_env m_env;
    mutable std::optional<x_put_image_watch> m_pictures; // the frames the X server has put into the window
    std::unique_ptr<OGL_memory_controller> m_memory;
    std::unique_ptr<OGL_font> m_font;
    std::optional<UTL_scoped_services<runtime_services>> m_runtime;
    std::optional<UTL_scoped_services<gui_text_services>> m_text;
    std::optional<UTL_scoped_services<gui_host_services>> m_host;
    std::optional<shell_gui_scope> m_gui;
    ui_state m_saved_state = ui_state::normal;
};

// Plays a key on the server, with Control held when asked.
inline void play_key(Display* peer, KeySym symbol, bool control = false)
{
    const KeyCode control_code = XKeysymToKeycode(peer, XK_Control_L);
    const KeyCode code = XKeysymToKeycode(peer, symbol);
    if (control)
        XTestFakeKeyEvent(peer, control_code, True, CurrentTime);
    XTestFakeKeyEvent(peer, code, True, CurrentTime);
    XTestFakeKeyEvent(peer, code, False, CurrentTime);
    if (control)
        XTestFakeKeyEvent(peer, control_code, False, CurrentTime);
    XSync(peer, False);
}

inline bool same(const rgb& a, const rgb& b, int tolerance = 8)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::string text_of(const rgb& c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

} // namespace gui_window_testing
