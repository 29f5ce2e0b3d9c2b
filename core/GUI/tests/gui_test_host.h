#pragma once
// The toolkit's tests run headless against a host of their own: a frame clock they advance, a pointer they
// place, a UI scale, skin image sizes they register and a fixed-width font (every character `advance` units
// wide, fixed ascent, descent and line height), so that every layout number is exact. Constructing a
// gui_test_host installs all of it and forgets the toolkit's globals; destroying it puts everything back.

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_widget.h"
#include "core/types/UTL_services.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class gui_test_host {
public:
    gui_test_host();
    ~gui_test_host();
    gui_test_host(const gui_test_host&) = delete;
    gui_test_host& operator=(const gui_test_host&) = delete;

    // The clock and the frame.
    double now = 0.0;
    float frame_interval = 1.0f / 60.0f;
    float mouse_x = 0.0f;
    float mouse_y = 0.0f;
    float ui_scale = 1.0f;
    float double_click = 0.5f;
    int32_t cursor_updates = 0;
    // The window under any rectangle's centre (what open dropdown lists stay inside).
    gui_rect window_bounds { 0, 0, 800, 600 };

    // Skin images by name: size in UI units. Missing names have size 0 and record a miss.
    std::map<std::string, std::pair<int32_t, int32_t>> images;
    std::vector<std::string> missing_images;
    // Every skin draw, in order (the image name copied).
    struct skin_draw_record {
        std::string image;
        gui_skin_draw draw;
    };
    std::vector<skin_draw_record> skin_draws;
    // Every piece of a tiled skin image (the scroll-bar thumb), in order.
    struct skin_piece_record {
        std::string image;
        gui_skin_piece_draw draw;
    };
    std::vector<skin_piece_record> skin_pieces;

    // The fixed-width font: every byte `advance` wide; lines split at '\n'; wrapping breaks at spaces.
    float advance = 7.0f;
    gui_font_metrics font { 10.0f, 3.0f, 15.0f, 0.0f, 0.0f };
    struct text_draw_record {
        std::string text;
        gui_text_draw draw;
    };
    std::vector<text_draw_record> text_draws;
    // The same font for every font id; runs drawn by font id and colour, in order.
    struct font_text_draw_record {
        std::string text;
        gui_font_text_draw draw;
    };
    std::vector<font_text_draw_record> font_text_draws;

    // The clipboard: no value means no text on it; set_clipboard_text stores the text here.
    std::optional<std::string> clipboard;
    // Whether Shift is held (a click into a text field extends the selection).
    bool shift = false;

    // One frame: update into the window, (no drawing without a context), post. Advances the clock first.
    void frame(const gui_rect& window, double seconds = 0.0);

private:
    UTL_scoped_services<gui_host_services> m_host;
    UTL_scoped_services<gui_skin_services> m_skin;
    UTL_scoped_services<gui_text_services> m_text;
};

// A widget that records what reached it, for the routing tests.
class gui_probe_widget : public gui_widget {
public:
    gui_probe_widget(int32_t id, gui_widget* parent, int32_t flags, int32_t width = 0, int32_t height = 0)
        : gui_widget(id, parent, flags), natural_width(width), natural_height(height)
    {
    }
    std::vector<std::string>* log = nullptr;
    std::string name;
    int32_t natural_width = 0;
    int32_t natural_height = 0;
    bool handles_press = true;
    bool focusable = false;
    int32_t measures = 0;
    int32_t layouts = 0;

    bool accepts_focus() const override { return focusable; }
    void measure_width(int32_t& out) override;
    void measure_height(int32_t width, int32_t& out) override;
    void layout() override;
    gui_mouse_response mouse_down(float x, float y, int32_t button, int32_t click_count) override;
    gui_mouse_response mouse_drag(float x, float y, int32_t button) override;
    void click_up(float x, float y, int32_t button) override;
    void click_cancel(int32_t button) override;
    void focus_lost() override;
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;

private:
    void note(const std::string& what);
};
