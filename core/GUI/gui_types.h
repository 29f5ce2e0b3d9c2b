#pragma once
// The toolkit's small shared vocabulary: rectangles in window units (y upwards), the mouse response pair, pack
// positions and background modes, the widget flag bits, the layout state bits and the key flags.
//
// Coordinates are integer window units with the vertical axis pointing up; a rectangle is left, bottom, right,
// top, and a point (x, y) lies inside when left <= x < right and bottom <= y < top. Mixed int and float arithmetic
// truncates towards zero at each step, as the layout rules say where they apply it.

#include <algorithm>
#include <cstdint>

struct gui_rect {
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;
    int32_t top = 0;

    constexpr int32_t width() const { return right - left; }
    constexpr int32_t height() const { return top - bottom; }
    // Nothing inside: left >= right or bottom >= top.
    constexpr bool is_empty() const { return left >= right || bottom >= top; }
    constexpr bool contains(float x, float y) const
    {
        return static_cast<float>(left) <= x && x < static_cast<float>(right) && static_cast<float>(bottom) <= y
            && y < static_cast<float>(top);
    }
    // The common part; may come out empty (then left >= right or bottom >= top, not normalised).
    constexpr gui_rect intersect(const gui_rect& other) const
    {
        return { std::max(left, other.left), std::max(bottom, other.bottom), std::min(right, other.right),
            std::min(top, other.top) };
    }
    constexpr gui_rect offset(int32_t dx, int32_t dy) const
    {
        return { left + dx, bottom + dy, right + dx, top + dy };
    }
    friend constexpr bool operator==(const gui_rect&, const gui_rect&) = default;
};

// A mouse handler's answer: {1, 1} handled (for a press also captured), {0, 0} not handled. Callers compare both.
struct gui_mouse_response {
    int32_t handled = 0;
    int32_t captured = 0;

    static constexpr gui_mouse_response yes() { return { 1, 1 }; }
    static constexpr gui_mouse_response no() { return { 0, 0 }; }
    constexpr bool is_handled() const { return handled != 0 || captured != 0; }
    friend constexpr bool operator==(const gui_mouse_response&, const gui_mouse_response&) = default;
};

// Pack positions and alignments (0-5), continued by the background modes (6-10): one numbering.
enum gui_position : int32_t {
    gui_position_left = 0,
    gui_position_right = 1,
    gui_position_bottom = 2,
    gui_position_top = 3,
    gui_position_center = 4,
    gui_position_fill = 5,
    gui_bkgnd_stretch_x = 6,
    gui_bkgnd_stretch_y = 7,
    gui_bkgnd_stretch_xy = 8,
    gui_bkgnd_flood = 9,
    gui_bkgnd_zoom = 10,
};

// Behaviour bits of gui_widget's flags word.
enum gui_widget_flag : int32_t {
    gui_flag_cancel_on_drag_x = 0x1, // a press is cancelled after 5 units of horizontal motion
    gui_flag_cancel_on_drag_y = 0x2, // the same vertically
    gui_flag_takes_over_press = 0x4, // takes a press a descendant lost by dragging (scroll areas)
    gui_flag_hit_opaque = 0x8, // once hit, nothing under it and none of its ancestors is listed
    gui_flag_drag_repeat = 0x10, // mouse_drag every frame while held, even without motion
    gui_flag_clip = 0x20, // scissor to its bounds for itself and its children
    gui_flag_flush_text_per_child = 0x40, // pending text flushed after each child
    gui_flag_relayout_on_move = 0x80, // a pure move still marks it for layout
    gui_flag_focus_scope = 0x100, // Tab stays inside; directional navigation treats it as one group
    gui_flag_focus_clusters = 0x200, // its children are separate clusters for directional navigation
    gui_flag_prepare_child_draw = 0x400, // prepare_child_draw before each child is drawn
};

// The layout state word of every widget.
enum gui_layout_flag : int32_t {
    gui_needs_layout = 1,
    gui_child_needs_layout = 2,
    gui_width_stale = 4,
    gui_height_stale = 8,
    gui_layout_all = 15,
};

// Key event flags (the shell's): Shift, Alt, Control, the key went down (not a repeat), the key was released.
enum gui_key_flag : uint32_t {
    gui_key_shift = 1,
    gui_key_alt = 2,
    gui_key_control = 4,
    gui_key_down = 8,
    gui_key_up = 16,
};

// Key codes the toolkit names (the Win32 virtual-key numbers; 187 is a second Enter).
enum gui_key_code : int32_t {
    gui_vk_backspace = 8,
    gui_vk_tab = 9,
    gui_vk_enter = 13,
    gui_vk_escape = 27,
    gui_vk_page_up = 33,
    gui_vk_page_down = 34,
    gui_vk_end = 35,
    gui_vk_home = 36,
    gui_vk_left = 37,
    gui_vk_up = 38,
    gui_vk_right = 39,
    gui_vk_down = 40,
    gui_vk_delete = 46,
    gui_vk_enter_alt = 187,
};

// Bits of a commander's key-class mask (bits 0-11 key classes; 12 and 13 behaviour).
enum gui_key_class : int32_t {
    gui_keys_tab = 0x1,
    gui_keys_enter = 0x2,
    gui_keys_delete = 0x4,
    gui_keys_escape = 0x8,
    gui_keys_navigation = 0x10,
    gui_keys_letters = 0x20,
    gui_keys_digits = 0x40,
    gui_keys_plus_minus = 0x80,
    gui_keys_space = 0x100,
    gui_keys_other_printable = 0x200,
    gui_keys_clipboard = 0x400,
    gui_keys_other = 0x800,
    gui_keys_all = 0xfff,
    gui_resign_on_click_elsewhere = 0x1000,
    gui_keys_accept_minus = 0x2000,
};
