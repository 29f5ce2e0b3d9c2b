#pragma once
// The table of the toolkit's skin images: every image the widgets, the builders and the windows ask for by name,
// with its grid of cells and the size of one cell in UI units. corvida-skinart (tools/skin_art_main.cpp) draws
// each entry at the build, once at 1 pixel per unit and, where the entry says so, once more at 2 pixels per unit
// as "<base>@2x.<ext>"; the toolkit's tests walk the same table and resolve every name. One table, so that an
// image cannot be drawn without being checked or checked without being drawn.
//
// Cells are counted from the bottom of the image: row 0 is the bottom row, as the skin drawing counts them. The
// look string gives one letter per row, bottom first, for the images whose rows are visual states:
//   n normal, p pressed, h hover, c checked (on), C checked and pressed, d disabled, D disabled and checked,
//   f focused, u unfocused, s selected, o open, x closed, X closed and selected, a active.
// Plain value tables, no dependencies: the generator is a small program of its own.

#include <cstdint>
#include <string_view>

// What the generator draws into each cell.
enum class skin_art_kind : int32_t {
    button, // a rounded flat button per state row; variant: 0 major (accent), 1 minor, 2 tertiary (outline),
            // 3 tertiary in the accent colour, 4 dark minor, 5 card, 6 toggle left, 7 toggle right, 8 toggle centre,
            // 9 pop-out minor (with its arrow), 10 icon button (zoom in), 11 zoom out, 12 edit, 13 a grey gear
            // without a body (faint on hover and press)
    checkbox, // a check box per state row
    radio, // a radio button per state row
    focus_ring, // an accent ring around a transparent middle; variant 1: glow only, 2: round (radio), 3: pill
    field, // a text field per state row; variant 1: pill (search box), 2: disabled look, 3: popup list cell
    dropdown, // a closed field with its chevron; variant 1: open, 2: disabled, 3: the open list's bottom edge
    scroll_track, // variant 0 vertical, 1 horizontal; 2, 3 glass
    scroll_thumb, // the same variants
    scroll_buttons, // 2 x 2 arrows; variant 0 vertical (column = pressed, row 0 down), 1 horizontal (column 0
                    // left, 1 right; row = pressed); 2, 3 glass
    scroll_corner, // variant 1 glass
    splitter, // variant 0 side by side (a vertical divider), 1 stacked
    disclose, // the tree's triangle: rows open, open selected, closed, closed selected
    panel, // a rounded surface with a soft edge; variant 0 menu body, 1 list surface, 2 menu bar (rows: bar,
           // highlight), 3 card, 4 active card
    separator, // a horizontal line across the cell
    icon, // a glyph, variant below (skin_art_icon)
    slider, // variant 0 graph background, 1 graph bar, 2 track, 3 lit track, 4 fill, 5 lit fill, 6 handle rows
            // (normal, dragging), 7 no handle (transparent)
    window_boxes, // the floating window's 3 x 2 sheet of title-bar boxes
    cursor, // a mouse cursor, 40 x 40 pixels; variant = cursor id
    palette, // eight colour bands (swatches), swatch 0 at the bottom
    tip_anchor, // the help tip's white triangle; variant 0 points down (tip above the pointer), 1 up
    backdrop, // a full-window picture: variant 0 a dark sky gradient with a horizon glow, 1 a calm dark slate
    logo, // the installer's emblem, a paper plane in an accent disc, beside the name as a wordmark
};

// The glyphs of skin_art_kind::icon.
enum skin_art_icon : int32_t {
    skin_icon_cancel = 0, // a cross in a disc; rows pressed, normal
    skin_icon_magnifier = 1,
    skin_icon_check = 2,
    skin_icon_right_arrow = 3,
    skin_icon_lock = 4, // rows unlocked, locked
    skin_icon_link = 5, // rows off, on
    skin_icon_eye = 6, // rows hidden, shown
    skin_icon_option = 7, // rows off, on
    skin_icon_sort_up = 8,
    skin_icon_sort_down = 9,
    skin_icon_delete = 10,
    skin_icon_plus = 11,
    skin_icon_minus = 12,
    skin_icon_dupe = 13,
    skin_icon_up = 14,
    skin_icon_down = 15,
};

struct skin_art_entry {
    std::string_view name; // the name the toolkit asks for, with its extension
    int32_t columns;
    int32_t rows;
    int32_t cell_width; // UI units (pixels of the 1x image)
    int32_t cell_height;
    skin_art_kind kind;
    int32_t variant;
    std::string_view look; // one letter per row, bottom first (see above); empty where rows are not states
    bool two_x; // an "@2x" image is drawn too
};

// clang-format off
inline constexpr skin_art_entry skin_art_table[] = {
    // Buttons: action skins have the rows normal, pressed, hover (a disableable one its disabled look first);
    // toggles normal, pressed, checked, checked and pressed (disableable: disabled and disabled-checked first).
    { "button_major.png", 1, 3, 48, 32, skin_art_kind::button, 0, "nph", true },
    { "button_major_disableable.png", 1, 4, 48, 32, skin_art_kind::button, 0, "dnph", true },
    { "button_minor.png", 1, 3, 48, 28, skin_art_kind::button, 1, "nph", true },
    { "button_minor_disableable.png", 1, 4, 48, 28, skin_art_kind::button, 1, "dnph", true },
    { "button_minor_dark_disableable.png", 1, 4, 48, 28, skin_art_kind::button, 4, "dnph", true },
    { "button_minor_popout.png", 1, 3, 48, 28, skin_art_kind::button, 9, "nph", true },
    { "button_tertiary.png", 1, 3, 48, 24, skin_art_kind::button, 2, "nph", true },
    { "button_tertiary_color.png", 1, 3, 48, 24, skin_art_kind::button, 3, "nph", true },
    { "button_tertiary_disableable.png", 1, 4, 48, 24, skin_art_kind::button, 2, "dnph", true },
    { "button_toggle_minor_disableable.png", 1, 6, 48, 28, skin_art_kind::button, 1, "dDnpcC", true },
    { "button_toggle_left.png", 1, 4, 48, 28, skin_art_kind::button, 6, "npcC", true },
    { "button_toggle_left_disableable.png", 1, 6, 48, 28, skin_art_kind::button, 6, "dDnpcC", true },
    { "button_toggle_right.png", 1, 4, 48, 28, skin_art_kind::button, 7, "npcC", true },
    { "button_toggle_right_disableable.png", 1, 6, 48, 28, skin_art_kind::button, 7, "dDnpcC", true },
    { "button_toggle_center.png", 1, 4, 48, 28, skin_art_kind::button, 8, "npcC", true },
    { "button_toggle_center_disableable.png", 1, 6, 48, 28, skin_art_kind::button, 8, "dDnpcC", true },
    { "button_zoom_in.png", 1, 3, 24, 24, skin_art_kind::button, 10, "nph", true },
    { "button_zoom_out.png", 1, 3, 24, 24, skin_art_kind::button, 11, "nph", true },
    { "button_edit.png", 1, 3, 24, 24, skin_art_kind::button, 12, "nph", true },
    { "aircraft_card.png", 1, 3, 60, 60, skin_art_kind::panel, 3, "nph", true },
    { "aircraft_card_active.png", 1, 3, 60, 60, skin_art_kind::panel, 4, "nph", true },
    // Check boxes and radio buttons: six cells, the builders' cell per state 2, 4, 3, 5, 0, 1, 0.
    { "dg_checkbox.png", 1, 6, 16, 16, skin_art_kind::checkbox, 0, "Cdnhpc", true },
    { "dg_radiobutton.png", 1, 6, 16, 16, skin_art_kind::radio, 0, "Cdnhpc", true },
    { "dg_radiobutton_large.png", 1, 6, 20, 20, skin_art_kind::radio, 0, "Cdnhpc", true },
    // Focus rings, drawn around the focused widget.
    { "focus_res_major.png", 1, 1, 24, 24, skin_art_kind::focus_ring, 0, "", true },
    { "focus_res_minor.png", 1, 1, 24, 24, skin_art_kind::focus_ring, 0, "", true },
    { "focus_res_tertiary.png", 1, 1, 24, 24, skin_art_kind::focus_ring, 0, "", true },
    { "focus_res_tertiary_glow_only.png", 1, 1, 24, 24, skin_art_kind::focus_ring, 1, "", true },
    { "focus_res_checkbox.png", 1, 1, 24, 24, skin_art_kind::focus_ring, 0, "", true },
    { "focus_res_radio.png", 1, 1, 24, 24, skin_art_kind::focus_ring, 2, "", true },
    { "focus_res_search_box.png", 1, 1, 24, 24, skin_art_kind::focus_ring, 3, "", true },
    // Text fields: cell 0 is the field, cell 1 its focused look; the search box the other way round. The
    // "-disabled" names are the ones the fields and the dropdown form at run time for their disabled look.
    { "fill_box_text.png", 1, 2, 24, 24, skin_art_kind::field, 0, "nf", true },
    { "fill_box_text-disabled.png", 1, 2, 24, 24, skin_art_kind::field, 2, "nf", true },
    { "fill_box_text_spacious.png", 1, 2, 30, 30, skin_art_kind::field, 0, "nf", true },
    { "fill_box_text_spacious-disabled.png", 1, 2, 30, 30, skin_art_kind::field, 2, "nf", true },
    { "fill_box_popup.png", 1, 2, 24, 24, skin_art_kind::field, 3, "nf", true },
    { "search_box.png", 1, 2, 30, 24, skin_art_kind::field, 1, "fu", true },
    { "icon_cancel.png", 1, 2, 14, 14, skin_art_kind::icon, skin_icon_cancel, "pn", true },
    { "icon_magnifying_glass.png", 1, 1, 14, 14, skin_art_kind::icon, skin_icon_magnifier, "", true },
    // The dropdown: closed, open, disabled and the open list's bottom edge.
    { "dropdown.png", 1, 1, 66, 26, skin_art_kind::dropdown, 0, "", true },
    { "dropdown-disabled.png", 1, 1, 66, 26, skin_art_kind::dropdown, 2, "", true },
    { "dropdown_expanded.png", 1, 1, 66, 26, skin_art_kind::dropdown, 1, "", true },
    { "dropdown_expanded_bottom.png", 1, 1, 66, 9, skin_art_kind::dropdown, 3, "", true },
    // Scroll bars and splitters, the plain and the glass set.
    { "scroll_btn_v.png", 2, 2, 12, 12, skin_art_kind::scroll_buttons, 0, "", true },
    { "scroll_btn_h.png", 2, 2, 12, 12, skin_art_kind::scroll_buttons, 1, "", true },
    { "scrollbar_v.png", 1, 1, 12, 36, skin_art_kind::scroll_track, 0, "", true },
    { "scrollbar_h.png", 1, 1, 36, 12, skin_art_kind::scroll_track, 1, "", true },
    { "scrollbar_thumb_v.png", 1, 1, 12, 36, skin_art_kind::scroll_thumb, 0, "", true },
    { "scrollbar_thumb_h.png", 1, 1, 36, 12, skin_art_kind::scroll_thumb, 1, "", true },
    { "scrollbar_corner.png", 1, 1, 12, 12, skin_art_kind::scroll_corner, 0, "", true },
    { "scroll_btn_v_glass.png", 2, 2, 12, 12, skin_art_kind::scroll_buttons, 2, "", true },
    { "scroll_btn_h_glass.png", 2, 2, 12, 12, skin_art_kind::scroll_buttons, 3, "", true },
    { "scrollbar_v_glass.png", 1, 1, 12, 36, skin_art_kind::scroll_track, 2, "", true },
    { "scrollbar_h_glass.png", 1, 1, 36, 12, skin_art_kind::scroll_track, 3, "", true },
    { "scrollbar_thumb_v_glass.png", 1, 1, 12, 36, skin_art_kind::scroll_thumb, 2, "", true },
    { "scrollbar_thumb_h_glass.png", 1, 1, 36, 12, skin_art_kind::scroll_thumb, 3, "", true },
    { "scrollbar_corner_glass.png", 1, 1, 12, 12, skin_art_kind::scroll_corner, 1, "", true },
    { "splitter_v.png", 1, 1, 6, 24, skin_art_kind::splitter, 0, "", true },
    { "splitter_h.png", 1, 1, 24, 6, skin_art_kind::splitter, 1, "", true },
    { "disclose.png", 1, 4, 12, 12, skin_art_kind::disclose, 0, "osxX", true },
    // Menus and lists.
    { "menu_popup_body.png", 1, 1, 48, 48, skin_art_kind::panel, 0, "", true },
    { "menu_top_level_bg.png", 1, 2, 24, 24, skin_art_kind::panel, 2, "ns", true },
    { "menu_separator_hor.png", 1, 1, 24, 7, skin_art_kind::separator, 0, "", true },
    { "menu_checked.png", 1, 1, 12, 12, skin_art_kind::icon, skin_icon_check, "", true },
    { "menu_right_arrow.png", 1, 1, 8, 12, skin_art_kind::icon, skin_icon_right_arrow, "", true },
    { "pop_list_surface.png", 1, 1, 36, 36, skin_art_kind::panel, 1, "", true },
    { "separator_hor_tight.png", 1, 1, 24, 2, skin_art_kind::separator, 1, "", true },
    // Table cells: two frames each (off, on), the sort arrows of the header.
    { "option_button.png", 1, 2, 16, 16, skin_art_kind::icon, skin_icon_option, "xc", true },
    { "show_hide.png", 1, 2, 16, 16, skin_art_kind::icon, skin_icon_eye, "xc", true },
    { "lock.png", 1, 2, 16, 16, skin_art_kind::icon, skin_icon_lock, "xc", true },
    { "link.png", 1, 2, 16, 16, skin_art_kind::icon, skin_icon_link, "xc", true },
    { "button_sort_ascending.png", 1, 1, 12, 12, skin_art_kind::icon, skin_icon_sort_up, "", true },
    { "button_sort_descending.png", 1, 1, 12, 12, skin_art_kind::icon, skin_icon_sort_down, "", true },
    // The UI editor's buttons.
    { "delete_keyframe.png", 1, 1, 12, 12, skin_art_kind::icon, skin_icon_delete, "", true },
    { "particle_editor/plus.png", 1, 1, 16, 16, skin_art_kind::icon, skin_icon_plus, "", true },
    { "particle_editor/minus.png", 1, 1, 16, 16, skin_art_kind::icon, skin_icon_minus, "", true },
    { "particle_editor/dupe.png", 1, 1, 16, 16, skin_art_kind::icon, skin_icon_dupe, "", true },
    { "particle_editor/up.png", 1, 1, 16, 16, skin_art_kind::icon, skin_icon_up, "", true },
    { "particle_editor/down.png", 1, 1, 16, 16, skin_art_kind::icon, skin_icon_down, "", true },
    // Sliders and progress bars.
    { "slider_bg_graph.png", 1, 1, 36, 8, skin_art_kind::slider, 0, "", true },
    { "slider_fg_h_hover.png", 1, 1, 36, 8, skin_art_kind::slider, 1, "", true },
    { "slider_track.png", 1, 1, 36, 8, skin_art_kind::slider, 2, "", true },
    { "slider_track_hover.png", 1, 1, 36, 8, skin_art_kind::slider, 3, "", true },
    { "slider_fill.png", 1, 1, 36, 8, skin_art_kind::slider, 4, "", true },
    { "slider_fill_hover.png", 1, 1, 36, 8, skin_art_kind::slider, 5, "", true },
    { "slider_handle.png", 1, 2, 16, 16, skin_art_kind::slider, 6, "np", true },
    { "slider_handle_tight.png", 1, 2, 12, 16, skin_art_kind::slider, 6, "np", true },
    // The floating window's title-bar boxes: close in column 0 of row 1, pop-out in column 1 of row 0.
    { "floating_window.png", 3, 2, 16, 16, skin_art_kind::window_boxes, 0, "", true },
    // The accent swatches, read at column W - 2 of row H/16 + k * H/8 from the bottom.
    { "palette.png", 1, 8, 32, 16, skin_art_kind::palette, 0, "", false },
    // The help tip's anchor, below the tip pointing down at the pointer, or above it pointing up.
    { "help_tip_anchor.png", 1, 1, 10, 4, skin_art_kind::tip_anchor, 0, "", true },
    { "help_tip_anchor_inverted.png", 1, 1, 10, 4, skin_art_kind::tip_anchor, 1, "", true },
    // The installer's loading screen, drawn over the whole window (cover mode).
    { "ins_loading_background.png", 1, 1, 640, 400, skin_art_kind::backdrop, 0, "", false },
    // The installer's main window: its backdrop (cover mode), logo, the step list's check mark, the settings
    // button (a gear) and the progress bar's handle, which is not drawn.
    { "ins_main_background.png", 1, 1, 1024, 640, skin_art_kind::backdrop, 1, "", false },
    { "logo_ins.png", 1, 1, 150, 32, skin_art_kind::logo, 0, "", true },
    { "icon_check_sm.png", 1, 1, 12, 12, skin_art_kind::icon, skin_icon_check, "", true },
    { "button_settings_gray.png", 1, 3, 24, 24, skin_art_kind::button, 13, "nph", true },
    { "slider_handle_empty.png", 1, 2, 16, 16, skin_art_kind::slider, 7, "np", true },
};
// clang-format on

// The mouse cursors the shell loads as "RESOURCE:" + name + ".png" for the toolkit's cursor ids 3 to 26, 40 x 40
// pixels each, with the hot spot (x from the left, y from the bottom) the toolkit's cursor table gives. The toolkit
// keeps the names and hot spots in its own table; the tests check that every id's name there resolves to an
// image of this list and that the hot spots agree.
struct skin_art_cursor {
    std::string_view name; // without ".png"
    int32_t id;
    int32_t hot_x;
    int32_t hot_y;
};
inline constexpr int32_t skin_art_cursor_size = 40;
inline constexpr skin_art_cursor skin_art_cursors[] = {
    { "mc_rot1", 3, 31, 14 },
    { "mc_rot1_lft", 4, 15, 14 },
    { "mc_rot1_rgt", 5, 15, 14 },
    { "mc_rot2", 6, 31, 18 },
    { "mc_rot2_lft", 7, 15, 18 },
    { "mc_rot2_rgt", 8, 15, 18 },
    { "mc_rot3", 9, 32, 23 },
    { "mc_rot3_lft", 10, 16, 23 },
    { "mc_rot3_rgt", 11, 16, 23 },
    { "mc_up_dn", 12, 9, 24 },
    { "mc_dn", 13, 9, 4 },
    { "mc_up", 14, 9, 19 },
    { "mc_lft_rgt", 15, 32, 9 },
    { "mc_lft", 16, 19, 8 },
    { "mc_rgt", 17, 12, 8 },
    { "mc_button", 18, 15, 19 },
    { "mc_handle", 19, 12, 18 },
    { "mc_butn_up", 20, 16, 11 },
    { "mc_butn_dn", 21, 16, 18 },
    { "mc_four_arrows", 22, 20, 20 },
    { "mc_splitter_h", 23, 16, 17 },
    { "mc_splitter_v", 24, 16, 17 },
    { "mc_text", 25, 10, 13 },
    { "mc_handle_dragging", 26, 12, 18 },
};
