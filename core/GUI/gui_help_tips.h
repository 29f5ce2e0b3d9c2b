#pragma once
// Help tips and the mouse cursor, one step per frame (help_tip_mgr::update, which the program installs as the
// host's cursor and tooltip update, run last in gui_post_frame).
//
// When the pointer has rested for half a second over a widget with a help text, and no key went down for two
// seconds, a small floating tip window (layer 5, no frame, never clamped) shows the text next to the pointer,
// with an anchor triangle pointing at it; any movement or key hides it again. The text is looked up once per
// rest. The same step sets the operating system's cursor from the cursor id the GUI reports under the pointer:
// ids 3 to 26 from the cursor images "RESOURCE:" + gui_cursor_name(id) + ".png" (the art generator draws them)
// with the hot spots of gui_cursor_hotspot, 0 the standard arrow, 1 nothing, 2 the pointer hidden (once, and shown
// again once when the pointer leaves such a widget); an id without an image shows the arrow.
//
// What this needs of the shell (the cursor calls of platform/display/cursors.h and the key bindings' key-seen
// flag) comes through gui_cursor_services, which the program fills and tests fill with recorders.
//
// Main thread only.

#include "core/GUI/gui_widget_controller.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// An operating-system cursor; 0 is none (the standard arrow wherever a cursor is set).
using gui_os_cursor = uint64_t;

struct gui_cursor_services {
    // A cursor from 32-bit pixels (bytes blue, green, red, alpha), rows bottom first, each width * 4 bytes followed
    // by row_padding bytes, the hot spot counted from the top-left corner (y downwards); 0 when it could not be made.
    std::function<gui_os_cursor(int32_t width, int32_t height, int32_t row_padding, const uint8_t* pixels,
        int32_t hot_spot_x, int32_t hot_spot_y)>
        make_cursor_from_pixels {};
    std::function<void(gui_os_cursor cursor)> set_cursor {};
    std::function<void()> set_arrow_cursor {};
    std::function<void(gui_os_cursor cursor)> destroy_cursor {};
    // The pointer's visibility: hiding counts, each show undoes one hide.
    std::function<void()> hide_cursor {};
    std::function<void()> show_cursor {};
    std::function<bool()> cursor_visible {};
    // Whether a key went down since the last frame (the key bindings' key-seen flag).
    std::function<bool()> key_seen {};
};

// The cursor of the id from its image resource; 0 when the resource is missing or unreadable or no cursor could
// be made.
gui_os_cursor load_cursor_image(int32_t id);

// The tip: its text in text style 54 on a white rounded background.
class help_tip_wc final : public gui_layout_widget_controller {
public:
    help_tip_wc();
    void set_text(const std::string& text) { m_text = text; }
    const std::string& text() const { return m_text; }
    // The tip text for every id.
    void get_text(int32_t id, std::string& out) override;
    float get_value(int32_t id) override;

    static constexpr int32_t text_style = 54;

private:
    std::string m_text;
};

// The anchor: a switcher on id 0 between "help_tip_anchor.png" (pointing down at a pointer below the tip) and
// "help_tip_anchor_inverted.png" (pointing up at a pointer above it).
class help_tip_anchor_wc final : public gui_layout_widget_controller {
public:
    help_tip_anchor_wc();
    void set_inverted(bool inverted) { m_inverted = inverted ? 1 : 0; }
    bool inverted() const { return m_inverted != 0; }
    // Id 0: the inverted flag; others 0.
    float get_value(int32_t id) override;

private:
    int32_t m_inverted = 0;
};

class help_tip_mgr {
public:
    help_tip_mgr();
    // Takes the tip windows down and destroys the cursor images.
    ~help_tip_mgr();
    help_tip_mgr(const help_tip_mgr&) = delete;
    help_tip_mgr& operator=(const help_tip_mgr&) = delete;

    // Once per frame: the first call loads the cursor images and makes the two controllers. Answers 0 (the
    // value of gui_post_frame).
    uint8_t update();
    // Places the tip beside the pointer inside the window under it, and the anchor between tip and pointer.
    void position_tip();
    // Back to the state of a new manager: the tip windows taken down and the cursor images destroyed (through the
    // installed cursor record); the next update loads them again. Tests whose cases each have a display of their
    // own call it between cases; the program never does (its cursors live as long as its one display).
    void reset_for_tests();

    // The tip's text; the marker while it has not been looked up in this rest.
    const std::string& tip_text() const { return m_tip_text; }
    static const std::string& not_looked_up();
    help_tip_wc* tip() const { return m_tip.get(); }
    help_tip_anchor_wc* anchor() const { return m_anchor.get(); }
    int32_t current_cursor() const { return m_current_cursor; }
    const std::map<int32_t, gui_os_cursor>& cursor_images() const { return m_cursor_images; }

private:
    void release();

    bool m_started = false;
    std::string m_tip_text;
    std::unique_ptr<help_tip_wc> m_tip;
    std::unique_ptr<help_tip_anchor_wc> m_anchor;
    std::map<int32_t, gui_os_cursor> m_cursor_images;
    int32_t m_current_cursor = 0;
    float m_last_key_time = 0.0f;
    float m_last_move_time = 0.0f;
    float m_previous_x = 999.0f;
    float m_previous_y = 999.0f;
};

// The process-wide manager (made on first use, never destroyed).
help_tip_mgr& gui_help_tip_mgr();
