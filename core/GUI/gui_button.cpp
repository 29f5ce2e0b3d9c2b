// The button family. gui_basic_button draws the skin cell of the visual state, the label and the focus ring,
// measures itself from the skin and the labels and turns presses into clicks; the subclasses read enabled and
// checked from their provider and say what a click does.

#include "core/GUI/gui_button.h"

#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_control_geometry.h"
#include "core/GUI/gui_floating_window.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Skin images are drawn as they are (white) and the focus ring lies this far outside what it rings.
constexpr int32_t k_button_skin_colour = 51;
// Added on all four sides: a base spanning 10 to 50 gets a ring spanning 8 to 52, before any
// clipping to the screen bounds.
constexpr int32_t k_button_focus_ring_outset = 2;
// Without a whole-bounds click the click area reaches this far around the skin.
constexpr int32_t k_button_click_margin = 10;

// The skin rows of the state table: normal, pressed, hover, checked, pressed+checked, disabled, disabled+checked.
using button_rows = std::array<int32_t, gui_button_state_count>;

// A disableable skin has its disabled look in row 0, which moves the others down by one: the table
// is 1, 2, 3 and then zeros, against 0, 1, 2 and zeros without it. The hover entry is used only
// when highlighting is on, and the constructor of gui_action_button counts a row for it only then.
button_rows action_skin_rows(bool disableable)
{
    const int32_t base = disableable ? 1 : 0;
    return { base, base + 1, base + 2, 0, 0, 0, 0 };
}

// Toggles and radio buttons: a disableable skin keeps its two disabled looks in rows 0 and 1; a hover look comes
// after the pressed one.
button_rows checkable_skin_rows(bool disableable, bool hover)
{
    // Worked tables in state order: disableable with hover gives 2, 3, 4, 5, 6, 0, 1 over seven
    // rows; disableable without hover gives 2, 3, 0, 4, 5, 0, 1 over six; with neither it is 0, 1,
    // 0, 2, 3, 0, 0 over four. The row counts passed by the toggle and radio constructors must
    // agree with these.
    const int32_t base = disableable ? 2 : 0;
    const int32_t after_hover = base + 2 + (hover ? 1 : 0);
    return { base, base + 1, hover ? base + 2 : 0, after_hover, after_hover + 1, 0, disableable ? 1 : 0 };
}

// A point of the click rectangle with both edges included, compared as truncated integers.
bool button_hit(const gui_rect& rect, float x, float y)
{
    // The cast drops the fraction toward zero, so with a right edge of 10 a point at 10.9 still
    // hits, and with a left edge of 0 so does -0.5.
    const auto xi = static_cast<int32_t>(x);
    const auto yi = static_cast<int32_t>(y);
    return rect.left <= xi && xi <= rect.right && rect.bottom <= yi && yi <= rect.top;
}

// The views point into the caller's text, which must outlive them. The result always holds at
// least one entry: empty text gives one empty line, and "a\n" gives "a" and an empty line.
std::vector<std::string_view> button_split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The font's text box: its ascent and descent rounded up, plus the descent again rounded up.
float button_text_box_height(const gui_font_metrics& metrics)
{
    // With ascent 9.2 and descent 2.5 this is 12 + 3 = 15.
    return std::ceil(metrics.ascent + metrics.descent) + std::ceil(metrics.descent);
}

// The baseline that centres the font's ascent between two heights, on a whole device pixel.
float button_centred_baseline(const gui_font_metrics& metrics, float bottom, float top)
{
    // A scale of zero or less is replaced by 1, since the result is divided by it. For a band from
    // 0 to 20 and an ascent of 9 the raw baseline is 5.5: at scale 2 that is device pixel 11 and
    // stays 5.5, at scale 1 it is rounded up to 6.
    const float scale = gui_ui_scale() > 0.0f ? gui_ui_scale() : 1.0f;
    const float middle = (bottom + top) / 2.0f;
    return std::ceil((middle - metrics.ascent / 2.0f) * scale) / scale;
}

} // namespace

// ---- gui_basic_button ----

gui_basic_button::gui_basic_button(int32_t id, gui_widget* parent, std::string skin_image, std::string focus_image,
    int32_t rows, bool stretch, int32_t text_style, int32_t aspect_mode, bool whole_bounds_click,
    bool hover_highlighting, int32_t image_type)
    : gui_widget(id, parent, 0)
    , m_hover_highlighting(hover_highlighting)
    , m_skin_image(std::move(skin_image))
    , m_rows(std::max(rows, 1))
    , m_stretch(stretch)
    , m_aspect_mode(aspect_mode)
    , m_whole_bounds_click(whole_bounds_click)
    , m_image_type(image_type)
{
    // Every state starts with the same style; set_state_style changes them one by one later.
    m_styles.fill(text_style);
    gui_widget::set_focus_image(std::move(focus_image));
    if (!m_skin_image.empty()) {
        int32_t width = 0;
        int32_t height = 0;
        gui_skin_image_size(m_skin_image, width, height);
    }
}

// click_up and click_cancel hold their own copy of this shared flag while they call out, and read
// it afterwards to learn whether the button still exists.
gui_basic_button::~gui_basic_button() { *m_alive = false; }

// The order of the tests is the priority: disabled, then pressed, then checked, then hover. A
// checked button therefore does not show the hover look, and a press on a disabled one does not
// show as pressed.
int32_t gui_basic_button::get_visual_state() const
{
    const bool checked = is_checked();
    if (!is_enabled())
        return checked ? gui_button_disabled_checked : gui_button_disabled;
    if (m_mouse_pressed != 0)
        return checked ? gui_button_pressed_checked : gui_button_pressed;
    if (checked)
        return gui_button_checked;
    if (m_hover_highlighting) {
        gui_rect visible;
        // Hover is tested against the visible part of the button, not the click rectangle, so a
        // look can light up where is_mouse_over, which tests both, says no.
        if (get_visible_rect(visible)) {
            float x = 0.0f;
            float y = 0.0f;
            gui_mouse_position(x, y);
            if (visible.contains(x, y))
                return gui_button_hover;
        }
    }
    return gui_button_normal;
}

void gui_basic_button::skin_cell_size(float& width, float& height) const
{
    gui_control_cell_size(m_skin_image, 1, m_rows, width, height);
}

gui_rect gui_basic_button::get_skin_rect() const
{
    if (m_skin_image.empty())
        return {};
    const int32_t horizontal = m_image_left_gap != 0 ? 0 : (m_stretch ? 4 : 1);
    const int32_t vertical = m_stretch ? 4 : 1;
    return gui_control_cell_rect(m_skin_image, bounds(), 1, m_rows, horizontal, vertical, 0);
}

gui_rect gui_basic_button::get_content_rect() const
{
    // The union with the icon rectangle, which is always empty.
    const gui_rect skin = get_skin_rect();
    const gui_rect icon = get_icon_rect();
    // An empty rectangle is left out instead of merged, because its edges would still count in the
    // min and max below and could stretch the result.
    if (icon.is_empty())
        return skin;
    if (skin.is_empty())
        return icon;
    return { std::min(skin.left, icon.left), std::min(skin.bottom, icon.bottom), std::max(skin.right, icon.right),
        std::max(skin.top, icon.top) };
}

gui_rect gui_basic_button::get_click_rect() const
{
    if (m_whole_bounds_click)
        return bounds();
    const gui_rect content = get_content_rect();
    // The margin grows the content, and the intersection then keeps it within the button. With
    // bounds from 0 to 100 and content from 5 to 60, the grown span is -5 to 70 and the clickable
    // one 0 to 70.
    const gui_rect grown { content.left - k_button_click_margin, content.bottom - k_button_click_margin,
        content.right + k_button_click_margin, content.top + k_button_click_margin };
    return grown.intersect(bounds());
}

std::string gui_basic_button::get_text() const { return m_labels[static_cast<size_t>(get_visual_state())]; }

bool gui_basic_button::set_label(const std::string& text)
{
    bool changed = false;
    for (std::string& label : m_labels) {
        if (label != text) {
            label = text;
            changed = true;
        }
    }
    // Sizes go stale only on a real change. gui_action_button_dynamic_text calls this on every
    // draw and measure, so an unconditional invalidate would mark the layout stale each time.
    if (changed)
        invalidate(gui_width_stale | gui_height_stale);
    return changed;
}

void gui_basic_button::set_state_label(int32_t state, std::string text)
{
    // The state indexes fixed arrays, so a value outside the table is ignored without a report;
    // the other per-state setters do the same.
    if (state < 0 || state >= gui_button_state_count)
        return;
    std::string& label = m_labels[static_cast<size_t>(state)];
    if (label == text)
        return;
    label = std::move(text);
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_basic_button::set_state_label(int32_t state, std::string text, int32_t colour)
{
    if (state < 0 || state >= gui_button_state_count)
        return;
    const auto index = static_cast<size_t>(state);
    // Both text and colour must match for the call to be dropped; a change of colour alone also
    // marks the sizes stale.
    if (m_labels[index] == text && m_label_colours[index] == colour)
        return;
    m_labels[index] = std::move(text);
    m_label_colours[index] = colour;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_basic_button::set_ignore_label_width(bool ignore)
{
    if (m_ignore_label_width == ignore)
        return;
    m_ignore_label_width = ignore;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_basic_button::set_state_style(int32_t state, int32_t style)
{
    if (state < 0 || state >= gui_button_state_count)
        return;
    m_styles[static_cast<size_t>(state)] = style;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_basic_button::set_skin_layout(
    int32_t rows, const std::array<int32_t, gui_button_state_count>& skin_rows, int32_t image_left_gap)
{
    // At least one row is kept because measure_height divides by m_rows. The entries of skin_rows
    // are passed to the drawing as row numbers, so they should lie below this count.
    m_rows = std::max(rows, 1);
    m_skin_rows = skin_rows;
    m_image_left_gap = image_left_gap;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_basic_button::set_minimum_width(int32_t width)
{
    m_minimum_width = width;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_basic_button::set_label_inset(int32_t inset)
{
    // The inset applies to both sides: measure_width adds it twice and label_width_limit takes it
    // off twice, and the two must stay in step. Neither uses it when there is an image left gap.
    m_label_inset = inset;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_basic_button::set_wrap(bool wrap)
{
    if (wrap == m_wrap)
        return;
    m_wrap = wrap;
    invalidate(gui_width_stale | gui_height_stale);
}

// ---- Drawing ----

float gui_basic_button::label_width_limit(int32_t width) const
{
    // With a left gap the label stands beside the skin cell: width 120, cell 20 and gap 6 leave
    // 94. Otherwise it lies within the insets: width 100 with inset 8 leaves 84. A width smaller
    // than these deductions gives a negative limit.
    if (m_image_left_gap != 0) {
        float cell_width = 0.0f;
        float cell_height = 0.0f;
        skin_cell_size(cell_width, cell_height);
        return static_cast<float>(width) - cell_width - static_cast<float>(m_image_left_gap);
    }
    return static_cast<float>(width - 2 * m_label_inset);
}

float gui_basic_button::label_block_height(const std::string& text, float width_limit) const
{
    // Heights come from the normal style whatever state the label belongs to, as in draw_label, so
    // the measured block and the drawn one agree.
    const int32_t normal_style = m_styles[gui_button_normal];
    int32_t count = static_cast<int32_t>(button_split_lines(text).size());
    if (m_wrap)
        count = gui_wrapped_line_count(normal_style, text, width_limit);
    return static_cast<float>(std::max(count, 1)) * button_text_box_height(gui_text_style_metrics(normal_style));
}

void gui_basic_button::draw_label(OGL_draw_context& context, int32_t state, float alpha)
{
    const std::string& text = m_labels[static_cast<size_t>(state)];
    if (text.empty())
        return;
    const gui_rect& b = bounds();
    // The metrics are those of the normal style, while the text is drawn in the style of its
    // state. The baseline thus stays put when the state changes to a style with another font size.
    const gui_font_metrics metrics = gui_text_style_metrics(m_styles[gui_button_normal]);
    const float limit = label_width_limit(b.width());
    const std::vector<std::string_view> lines = button_split_lines(text);
    const auto line_count = static_cast<int32_t>(lines.size());
    int32_t count = line_count;
    if (m_wrap)
        count = std::max(gui_wrapped_line_count(m_styles[gui_button_normal], text, limit), 1);
    const float text_box = button_text_box_height(metrics);
    const float block = static_cast<float>(count) * text_box;

    // The block is centred; when the height and the text box differ in parity it sits one unit higher.
    const int32_t height = b.height();
    // Example: height 40 and two lines of 15 give a block of 30 and 5 free on each side, so the
    // block spans 5 to 35 above b.bottom. 40 - 15 = 25 is odd, so it moves up to 6 to 36. The
    // parity test uses one text box, not the whole block.
    const int32_t free = (height - static_cast<int32_t>(block)) / 2;
    float bottom = static_cast<float>(b.bottom + free);
    float top = static_cast<float>(b.top - free);
    if (((height - static_cast<int32_t>(std::floor(text_box))) & 1) != 0) {
        bottom += 1.0f;
        top += 1.0f;
    }

    float cell_width = 0.0f;
    float cell_height = 0.0f;
    skin_cell_size(cell_width, cell_height);
    const bool left_aligned = m_image_left_gap != 0;
    // A left-aligned label starts where the skin cell ends. The centred position is an integer
    // division, so an odd sum of left and right loses its half unit.
    const float x = left_aligned ? static_cast<float>(b.left + m_image_left_gap) + cell_width
                                 : static_cast<float>((b.left + b.right) / 2);
    const float drawn_alpha
        = state == gui_button_disabled || state == gui_button_disabled_checked ? alpha * 0.5f : alpha;
    const float line_height = block / static_cast<float>(count);
    for (int32_t index = 0; index < line_count; ++index) {
        const float band_bottom = bottom + static_cast<float>(line_count - 1 - index) * line_height;
        const float band_top = top - static_cast<float>(index) * line_height;
        gui_draw_styled_text(context,
            gui_text_draw {
                .style = m_styles[static_cast<size_t>(state)],
                .text = lines[static_cast<size_t>(index)],
                .x = x,
                .baseline = button_centred_baseline(metrics, band_bottom, band_top),
                .width_limit = limit,
                .alignment = left_aligned ? 0 : 1,
                .alpha = drawn_alpha,
                .wrap = m_wrap,
                .colour = m_label_colours[static_cast<size_t>(state)],
            });
    }
}

void gui_basic_button::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)bounds;
    (void)visible;
    const float alpha = get_effective_alpha();
    // Read once and passed on, so that the skin row and the label belong to the same state even
    // though the answer depends on the mouse and the provider.
    const int32_t state = get_visual_state();
    if (!m_skin_image.empty()) {
        const int32_t mode = m_stretch ? (m_aspect_mode != 0 ? 4 : 3) : 1;
        gui_draw_skin_image(context,
            gui_skin_draw {
                .image = m_skin_image,
                .rect = this->bounds(),
                .column = 0,
                .row = m_skin_rows[static_cast<size_t>(state)],
                .columns = 1,
                .rows = m_rows,
                .colour_index = k_button_skin_colour,
                .alpha = alpha,
                .horizontal_mode = m_image_left_gap != 0 ? 0 : mode,
                .vertical_mode = mode,
                .aspect_mode = m_aspect_mode,
                .image_type = m_image_type,
            });
    }
    // The order is the stacking: the label goes over the skin, and the focus ring is drawn last,
    // over both.
    draw_label(context, state, alpha);
    draw_focus_ring(context);
}

void gui_basic_button::draw_focus_ring(OGL_draw_context& context)
{
    // The focus target is compared as a gui_commander, so the button is converted to that base
    // first. A button without a focus image never shows a ring.
    if (focus_image().empty() || gui_focus_target() != static_cast<const gui_commander*>(this))
        return;
    const gui_rect base = focus_ring_base();
    gui_rect ring { base.left - k_button_focus_ring_outset, base.bottom - k_button_focus_ring_outset,
        base.right + k_button_focus_ring_outset, base.top + k_button_focus_ring_outset };
    // Clipping may leave nothing, which the empty test below catches. A ring that is drawn uses
    // full alpha, whatever the button's own alpha is.
    if (focus_ring_inside_windows())
        ring = ring.intersect(gui_os_total_bounds());
    if (ring.is_empty())
        return;
    gui_draw_skin_image(context,
        gui_skin_draw {
            .image = focus_image(),
            .rect = ring,
            .column = 0,
            .row = 0,
            .columns = 1,
            .rows = 1,
            .colour_index = k_button_skin_colour,
            .alpha = 1.0f,
            .horizontal_mode = 3,
            .vertical_mode = 3,
            .aspect_mode = 0,
            .image_type = 0,
        });
}

// ---- Mouse ----

gui_mouse_response gui_basic_button::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    (void)button;
    (void)click_count;
    m_gesture.begin(x, y);
    // Set even when the press misses the click rectangle. What click_up asks is whether this
    // button received the press, and then where the release lands. A disabled button records the
    // press too; whether it is enabled is checked at the release.
    m_holds_press = true;
    if (button_hit(get_click_rect(), x, y)) {
        m_mouse_pressed = 1;
        on_press();
    } else {
        m_mouse_pressed = 0;
    }
    // Held until release, pressed look or not.
    return gui_mouse_response::yes();
}

gui_mouse_response gui_basic_button::mouse_drag(float x, float y, int32_t button)
{
    (void)button;
    m_gesture.update(x, y);
    return gui_mouse_response::yes();
}

void gui_basic_button::click_up(float x, float y, int32_t button)
{
    (void)button;
    m_gesture.update(x, y);
    m_gesture.clear();
    // Only a release that ends this button's own press clicks: a button put under the pointer while another
    // one was held (the screen changed in between) lets the release pass.
    const bool held = std::exchange(m_holds_press, false);
    if (held && button_hit(get_click_rect(), x, y) && is_enabled()) {
        // The click may delete this button (its command closes the screen or rebuilds the list).
        const std::shared_ptr<bool> alive = m_alive;
        // The local shared_ptr keeps the flag itself alive when the button, and m_alive with it,
        // is destroyed. Without the test after the call, on_release would run on a deleted object.
        activate();
        if (!*alive)
            return;
    }
    // on_release runs for every release, with or without a click. It is virtual territory for
    // subclasses, so the flag is checked again before m_mouse_pressed is written.
    const std::shared_ptr<bool> alive = m_alive;
    on_release();
    if (*alive)
        m_mouse_pressed = 0;
}

void gui_basic_button::click_cancel(int32_t button)
{
    (void)button;
    // A cancelled press drops the gesture and the hold and never calls activate, yet on_release
    // still runs so that each on_press gets its counterpart.
    m_gesture.cancel();
    m_holds_press = false;
    const std::shared_ptr<bool> alive = m_alive;
    on_release();
    if (*alive)
        m_mouse_pressed = 0;
}

bool gui_basic_button::is_mouse_over() const
{
    gui_rect visible;
    if (!get_visible_rect(visible))
        return false;
    float x = 0.0f;
    float y = 0.0f;
    gui_mouse_position(x, y);
    // The point must lie in the part that is both visible and clickable, so a button scrolled
    // partly out of view does not answer for its hidden part.
    return visible.intersect(get_click_rect()).contains(x, y);
}

gui_mouse_response gui_basic_button::get_cursor(float x, float y, int32_t& cursor)
{
    (void)x;
    (void)y;
    // The position comes from gui_mouse_position through is_mouse_over, not from the arguments.
    // The cursor is left untouched when the answer is no.
    if (!is_enabled() || !is_mouse_over())
        return gui_mouse_response::no();
    cursor = gui_cursor_button;
    return gui_mouse_response::yes();
}

bool gui_basic_button::accepts_gesture(gui_gesture* detector)
{
    return detector && detector->target() == this;
}

// ---- Measuring ----

void gui_basic_button::measure_width(int32_t& out)
{
    float cell_width = 0.0f;
    float cell_height = 0.0f;
    skin_cell_size(cell_width, cell_height);
    const auto skin_width = static_cast<int32_t>(cell_width);
    // The widest label of all the states counts, each in its own style, so the button keeps its
    // width when its state changes. Wrapped labels add nothing, since their lines are fitted to
    // the width that results.
    int32_t label_width = 0;
    if (!m_wrap && !m_ignore_label_width) {
        for (size_t state = 0; state < m_labels.size(); ++state) {
            const float width = gui_measure_styled_text(m_styles[state], m_labels[state]);
            label_width = std::max(label_width, static_cast<int32_t>(std::ceil(width)));
        }
    }
    // Example without a gap: a label of 40.2 rounds up to 41, two insets of 8 make 57, and a 50
    // wide skin and a minimum of 30 both lose to it. With a gap the parts stand side by side and
    // are added: skin 20, gap 6 and label 41 give 67.
    if (m_image_left_gap != 0)
        out = std::max(skin_width + m_image_left_gap + label_width, m_minimum_width);
    else
        out = std::max({ label_width + 2 * m_label_inset, skin_width, m_minimum_width });
}

void gui_basic_button::measure_height(int32_t width, int32_t& out)
{
    if (m_aspect_mode != 0) {
        int32_t image_width = 0;
        int32_t image_height = 0;
        gui_skin_image_size(m_skin_image, image_width, image_height);
        // The height follows the proportions of one row of the image: width 100 with a 200 x 120
        // image of three rows gives 100 * 120 / 200 / 3 = 20. Multiplying first keeps the integer
        // division from losing the fraction early. An image of no width gives 0, and labels are
        // not considered.
        out = image_width > 0 ? width * image_height / image_width / m_rows : 0;
        return;
    }
    float cell_width = 0.0f;
    float cell_height = 0.0f;
    skin_cell_size(cell_width, cell_height);
    out = static_cast<int32_t>(cell_height);
    // The line count of a wrapped label depends on this limit, so the height is valid only for the
    // width passed in.
    const float limit = label_width_limit(width);
    // An empty label shows nothing and asks for no room.
    for (const std::string& label : m_labels) {
        if (!label.empty())
            out = std::max(out, static_cast<int32_t>(std::round(label_block_height(label, limit))));
    }
}

// ---- gui_action_button ----

gui_action_button::gui_action_button(gui_widget* parent, std::string skin_image, std::string focus_image, int32_t id,
    bool disableable, bool stretch, gui_command_provider* commands, int32_t text_style, int32_t aspect_mode,
    bool hover_highlighting, int32_t image_type)
    : gui_basic_button(id, parent, std::move(skin_image), std::move(focus_image),
        2 + (disableable ? 1 : 0) + (hover_highlighting ? 1 : 0), stretch, text_style, aspect_mode, false,
        hover_highlighting, image_type)
    , m_commands(commands)
{
    // The table must match the row count given to the base constructor: disableable with hover has
    // four rows and uses 0 for disabled and 1 to 3 for the rest.
    set_skin_rows(action_skin_rows(disableable));
}

// A button without a command provider counts as disabled, so click_up never activates it.
bool gui_action_button::is_enabled() const { return m_commands && m_commands->is_enabled(id()); }

void gui_action_button::activate()
{
    // Nothing of the button may be touched after this call, because the command may delete it.
    if (m_commands)
        m_commands->execute(id());
}

// ---- gui_action_button_dynamic_text ----

gui_action_button_dynamic_text::gui_action_button_dynamic_text(gui_widget* parent, std::string skin_image,
    std::string focus_image, int32_t id, bool disableable, bool stretch, gui_command_provider* commands,
    gui_text_provider* texts, int32_t text_style, int32_t aspect_mode, bool hover_highlighting)
    : gui_action_button(parent, std::move(skin_image), std::move(focus_image), id, disableable, stretch, commands,
        text_style, aspect_mode, hover_highlighting, 1)
    , m_texts(texts)
{
    // Registers for changes of this button's own id; they arrive in receive.
    if (m_texts)
        m_texts->add_change_listener(id, UTL_postcard(this, 0, 0));
}

void gui_action_button_dynamic_text::refresh_label()
{
    // get_text here asks the provider, and set_label copies the answer into every state, so the
    // base class can draw and measure from m_labels as usual.
    if (m_texts)
        (void)set_label(get_text());
}

std::string gui_action_button_dynamic_text::get_text() const
{
    std::string text;
    if (m_texts)
        m_texts->get_text(id(), text);
    return text;
}

void gui_action_button_dynamic_text::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    // Must come first, because the base draws the stored labels. If the text has changed,
    // set_label also marks the sizes stale, so the layout can follow the new text.
    refresh_label();
    gui_action_button::draw(context, bounds, visible);
}

void gui_action_button_dynamic_text::measure_width(int32_t& out)
{
    refresh_label();
    gui_action_button::measure_width(out);
}

void gui_action_button_dynamic_text::measure_height(int32_t width, int32_t& out)
{
    refresh_label();
    gui_action_button::measure_height(width, out);
}

void gui_action_button_dynamic_text::receive(int32_t message, intptr_t param)
{
    (void)message;
    (void)param;
    // The new text is not fetched here; stale sizes are enough, as the next measure or draw calls
    // refresh_label itself.
    invalidate(gui_width_stale | gui_height_stale);
}

// ---- gui_toggle_button ----

gui_toggle_button::gui_toggle_button(gui_widget* parent, std::string skin_image, std::string focus_image, int32_t id,
    bool disableable, bool stretch, gui_controls_provider* controls, int32_t text_style, int32_t image_type)
    : gui_basic_button(id, parent, std::move(skin_image), std::move(focus_image), 2 * (disableable ? 1 : 0) + 4,
        stretch, text_style, 0, true, false, image_type)
    , m_controls(controls)
{
    set_skin_rows(checkable_skin_rows(disableable, false));
}

bool gui_toggle_button::is_enabled() const { return m_controls && m_controls->is_enabled(id()); }

bool gui_toggle_button::is_checked() const
{
    // int(value) != 0, without converting values an int cannot hold (NaN counts as unchecked).
    return m_controls && std::fabs(m_controls->get_value(id())) >= 1.0f;
}

void gui_toggle_button::activate()
{
    // Read before calling out: the provider may delete the button.
    gui_controls_provider* controls = m_controls;
    const int32_t key = id();
    if (!controls)
        return;
    // The write is bracketed by begin_change and end_change on the same key, in that order, so the
    // provider sees one click as one change. These calls use the local copies and no member of the
    // button.
    controls->begin_change(key);
    const float value = controls->get_value(key);
    // Zero becomes 1 and everything else becomes 0. The button stores no checked state; the next
    // is_checked reads the value back from the provider.
    controls->set_value(key, value == 0.0f ? 1.0f : 0.0f);
    controls->end_change(key);
}

// ---- gui_radio_button ----

gui_radio_button::gui_radio_button(gui_widget* parent, std::string skin_image, std::string focus_image,
    int32_t group_id, int32_t option_id, bool stretch, gui_radio_button_provider* radios, int32_t text_style,
    bool disableable, bool hover_highlighting)
    : gui_basic_button(option_id, parent, std::move(skin_image), std::move(focus_image),
        2 * (disableable ? 1 : 0) + (hover_highlighting ? 1 : 0) + 4, stretch, text_style, 0, !stretch,
        hover_highlighting, 1)
    , m_group_id(group_id)
    , m_radios(radios)
{
    // The same row count the base was given applies: four rows, two more when disableable and one
    // more for hover.
    set_skin_rows(checkable_skin_rows(disableable, hover_highlighting));
}

bool gui_radio_button::is_enabled() const { return m_radios && m_radios->is_enabled(m_group_id, id()); }

// The state is derived from the group's selection, and id() is the option id. Choosing another
// option of the group thus unchecks this button without any call between the two.
bool gui_radio_button::is_checked() const { return m_radios && m_radios->get_selection(m_group_id) == id(); }

void gui_radio_button::activate()
{
    // The call is made even when this option is already selected. It stays the last statement,
    // since the provider may react by deleting the button.
    if (m_radios)
        m_radios->set_selection(m_group_id, id());
}
