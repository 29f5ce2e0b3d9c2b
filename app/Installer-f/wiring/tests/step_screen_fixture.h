#pragma once
// The fixture of the tests that show a wizard step's screen in a real window: the window fixture of the toolkit
// tests (lavapipe, the test's own X server, the installer's frames) at the size of the main window's body, the
// screen as the GUI root, its widgets found by their text, clicked through XTest, and a screenshot of it written
// as a PNG below the test's working folder ("screenshots/<suite>.<test>.<name>.png").

#include "app/Installer-f/ins_common/tests/wizard_test_steps.h"
#include "app/Installer-f/wiring/tests/gui_window_fixture.h"
#include "core/OGL/tests/ogl_draw_canvas.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace step_screen_testing {

using namespace gui_window_testing;
using wizard_testing::plain_step;

class step_screen_test : public gui_window_test {
protected:
    step_screen_test()
    {
        m_window_width = 640;
        m_window_height = 480;
    }

    void SetUp() override
    {
        gui_window_test::SetUp();
        if (HasFatalFailure())
            return;
        // The skinned controls draw the images of the embedded art.
        m_skin.emplace(gui_skin_services_record());
        // Texts of several lines (status lines, summaries) break at their line feeds and wrap at their width, as
        // the installer's text layer does; one font for every style.
        m_lines_font = std::make_unique<OGL_font>(OGL_font::kind_ascii);
        m_lines_font->load("RESOURCE:DejaVuSans.ttf", 0, 0.0f, 0.0f, 16.0f, 1.0f);
        OGL_font* font = m_lines_font.get();
        m_lines_text.emplace(gui_text_services {
            .metrics =
                [font](int32_t) {
                    return gui_font_metrics {
                        .ascent = font->ascent(), .descent = font->descent(), .line_height = font->line_height()
                    };
                },
            .measure = [font](int32_t, std::string_view text) { return font->measure_string(text); },
            .wrapped_line_count = [font](int32_t, std::string_view text,
                                      float width) { return std::max(font->wrapped_line_count(text, width), 1); },
            .draw =
                [font](OGL_draw_context& context, const gui_text_draw& draw) {
                    const bool wraps = draw.wrap && draw.width_limit > 0.0f && draw.width_limit < 9999.0f;
                    context.draw_string(0, font, white_entry, -1, draw.x, draw.baseline, draw.text, 0.0f,
                        wraps ? draw.width_limit : 0.0f, draw.alignment, draw.alpha);
                },
        });
        gui_set_image_release_hook([](uint8_t counter) { gui_release_unused_images(counter); });
    }

    void TearDown() override
    {
        if (m_skin) {
            gui_shell_instance().set_root_controller(nullptr, 0);
            m_screen.reset();
            // Two frames without the screen release its images while the device is still there.
            frame();
            frame();
        }
        m_screen.reset();
        m_lines_text.reset();
        if (m_lines_font) {
            m_device->wait_idle();
            m_lines_font.reset();
        }
        gui_window_test::TearDown();
        gui_set_image_release_hook({});
        m_skin.reset();
    }

    // Makes the screen the GUI root (replacing the one shown before) and draws frames until it is laid out.
    template <class T> T* show(std::unique_ptr<T> screen)
    {
        T* shown = screen.get();
        gui_shell_instance().set_root_controller(nullptr, 0);
        m_screen = std::move(screen);
        gui_shell_instance().set_root_controller(m_screen.get(), 0);
        for (int i = 0; i < 3; ++i)
            frame();
        return shown;
    }

    gui_widget_controller* screen() const { return m_screen.get(); }

    // Takes the screen off the window and deletes it; two frames release its images.
    void close_screen()
    {
        gui_shell_instance().set_root_controller(nullptr, 0);
        m_screen.reset();
        frame();
        frame();
    }

    // The first widget of the tree below root (the screen's by default), depth first, whose text is text.
    gui_widget* find_text(std::string_view text, gui_widget* root = nullptr) const
    {
        if (!root)
            root = m_screen ? m_screen->root_widget() : nullptr;
        if (!root)
            return nullptr;
        if (root->get_text() == text)
            return root;
        for (gui_widget* child : root->children())
            if (gui_widget* found = find_text(text, child))
                return found;
        return nullptr;
    }

    // Whether the widget is on the screen: some of it lies inside every container above it (squishers give no
    // room to what they hide; switchers move the pages they hide out beside themselves).
    static bool shown_on_screen(const gui_widget* widget)
    {
        if (!widget)
            return false;
        gui_rect r = bounds_of(widget);
        for (const gui_widget* above = widget->parent(); above; above = above->parent()) {
            const gui_rect a = bounds_of(above);
            r = { std::max(r.left, a.left), std::max(r.bottom, a.bottom), std::min(r.right, a.right),
                std::min(r.top, a.top) };
        }
        return r.left < r.right && r.bottom < r.top;
    }

    // A click on the middle of the widget, played on the X server, then frames until the press has come through.
    void click_widget(const gui_widget* widget)
    {
        const gui_rect r = bounds_of(widget);
        click(static_cast<int32_t>((r.left + r.right) / 2), static_cast<int32_t>((r.bottom + r.top) / 2));
        for (int i = 0; i < 3; ++i)
            frame();
    }

    // The pointer to a point of the window (GUI units are the window's pixels here), then the button pressed or
    // released there (button: 1 press, 0 release, -1 neither), then frames until the events came through.
    void pointer_at(const std::pair<float, float>& at, int button)
    {
        move_pointer(static_cast<int32_t>(at.first), static_cast<int32_t>(at.second));
        if (button >= 0) {
            XTestFakeButtonEvent(m_display.peer(), 1, button == 1 ? True : False, CurrentTime);
            XSync(m_display.peer(), False);
        }
        for (int i = 0; i < 3; ++i)
            frame();
    }

    // Draws a frame, grabs the window and writes it (save_picture); answers the picture.
    picture screenshot(const std::string& name)
    {
        frame();
        picture shot = grab();
        save_picture(shot, name);
        return shot;
    }

    // Writes a picture of the window under the test's name. It must show something: a screen drawn in fewer than
    // three colours failed to draw.
    void save_picture(const picture& shot, const std::string& name)
    {
        std::vector<int> colours; // the first three distinct ones
        ogl_canvas_picture png;
        png.width = static_cast<uint32_t>(shot.width);
        png.height = static_cast<uint32_t>(shot.height);
        png.rgba.resize(shot.pixels.size() * 4);
        for (size_t i = 0; i < shot.pixels.size(); ++i) {
            const rgb& c = shot.pixels[i];
            const int colour = (c.r << 16) | (c.g << 8) | c.b;
            if (colours.size() < 3 && std::find(colours.begin(), colours.end(), colour) == colours.end())
                colours.push_back(colour);
            uint8_t* out = &png.rgba[i * 4];
            out[0] = uint8_t(c.r);
            out[1] = uint8_t(c.g);
            out[2] = uint8_t(c.b);
            out[3] = uint8_t(255);
        }
        EXPECT_GE(colours.size(), 3u) << name << ": the window shows nothing";
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::filesystem::create_directories("screenshots");
        const std::string path
            = std::string("screenshots/") + test->test_suite_name() + "." + test->name() + "." + name + ".png";
        EXPECT_TRUE(ogl_canvas_write_png(path, png)) << path;
    }

private:
    std::unique_ptr<gui_widget_controller> m_screen;
    std::optional<UTL_scoped_services<gui_skin_services>> m_skin;
    std::unique_ptr<OGL_font> m_lines_font;
    std::optional<UTL_scoped_services<gui_text_services>> m_lines_text;
};

} // namespace step_screen_testing
