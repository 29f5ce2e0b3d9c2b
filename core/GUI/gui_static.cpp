// The passive widgets (gui_text, gui_placard, gui_image) and the decorators drawn below and above any widget.
// They keep no values: the text and the image name are read from the provider on every draw and every measure.

#include "core/GUI/gui_static.h"

#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_skin.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cmath>

namespace {

// The text and image widgets' draw colour of skin images (white: the image as it is).
constexpr int32_t k_static_image_colour = 51;
// A focus ring lies this far outside the widget's bounds.
constexpr int32_t k_static_focus_ring_outset = 2;

// Sizes are rounded towards positive infinity so that a fraction of a unit gets room: 12.1 becomes
// 13, 12.0 stays 12.
int32_t static_ceil(float value) { return static_cast<int32_t>(std::ceil(value)); }

// The placard's caption: the main text layer, the accent colour (swatch 3 into palette entry 89) for the text and
// its outline, 3 units narrower than the placard, at least 17 units high.
constexpr int32_t k_placard_text_layer = 1;
constexpr int32_t k_placard_accent_swatch = 3;
constexpr int32_t k_placard_text_colour = 89;
// Used by both measure_width and draw. The two must agree, or a placard of its measured width
// would have too small a width limit for its own caption.
constexpr int32_t k_placard_text_margin = 3;
constexpr int32_t k_placard_text_height = 17;
// The builders' placard font when the font table is not installed: the table's font 0.
constexpr int32_t k_placard_font_id = 0;
constexpr const char* k_placard_face = "RESOURCE:DejaVuSans.ttf";
constexpr float k_placard_font_size = 10.5f;

// The background modes in which the placard takes the image's size.
bool placard_sized_by_image(int32_t mode)
{
    // In the other modes the image is still offered for drawing but adds nothing to the measured
    // size, which then comes from the caption alone.
    return mode == gui_bkgnd_stretch_x || mode == gui_bkgnd_stretch_y || mode == gui_bkgnd_stretch_xy;
}

} // namespace

// ---- gui_text ----

gui_text::gui_text(int32_t id, gui_text_provider* provider, int32_t style, gui_widget* parent, bool owns_provider)
    : gui_widget(id, parent, 0)
    , m_style(style)
    , m_owns_provider(owns_provider)
    , m_provider(provider)
{
    // The provider reports changes of this id to the widget, which ends in receive() and a new
    // measure. Without a listener, longer text would be drawn at the old size.
    if (m_provider)
        m_provider->add_change_listener(id, UTL_postcard(this, 0, 0));
}

gui_text::~gui_text()
{
    // A provider that isn't owned is still read on every draw and every measure, so it must
    // outlive the widget.
    if (m_owns_provider)
        delete m_provider;
}

// With no provider the result is empty: draw then paints nothing, while the measures still return
// a size.
std::string gui_text::get_text() const
{
    std::string text;
    if (m_provider)
        m_provider->get_text(id(), text);
    return text;
}

void gui_text::set_alignment(int32_t alignment)
{
    if (alignment == m_alignment)
        return;
    // The width goes stale too, not just the picture: measure_width rounds centred text to an even
    // width and other text to the next whole unit.
    m_alignment = alignment;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_text::set_minimum_width(int32_t width)
{
    if (width == m_minimum_width)
        return;
    // This is a minimum for the text alone; measure_width adds the side padding on top of it.
    m_minimum_width = width;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_text::set_wrap(bool wrap)
{
    if (wrap == m_wrap)
        return;
    // Both measures depend on this: wrapped text stops asking for its natural width, and its
    // height follows the number of lines.
    m_wrap = wrap;
    invalidate(gui_width_stale | gui_height_stale);
}

void gui_text::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)visible;
    const std::string text = get_text();
    if (text.empty())
        return;
    const gui_font_metrics metrics = gui_text_style_metrics(m_style);
    // The padding is rounded up in the same way as in the measures, so the text starts exactly
    // where they left room for it.
    const int32_t hp = static_ceil(metrics.extra_width);
    const int32_t vp = static_ceil(metrics.effect_padding);
    // x is an anchor whose meaning follows the alignment: the padded left edge by default, the
    // middle for 1, the padded right edge for 2. The middle is an integer division, so bounds from
    // 10 to 21 give 15.
    float x = static_cast<float>(bounds.left + hp);
    if (m_alignment == 1)
        x = static_cast<float>((bounds.left + bounds.right) / 2);
    else if (m_alignment == 2)
        x = static_cast<float>(bounds.right - hp);
    // y grows upwards, so the baseline is found by going down from the top. With a top of 100, an
    // ascent of 9.2 and a padding of 2, the sum 11.2 rounds up to 12 and the baseline is 88.
    gui_draw_styled_text(context,
        gui_text_draw {
            .style = m_style,
            .text = text,
            .x = x,
            .baseline = static_cast<float>(bounds.top - static_ceil(metrics.ascent + static_cast<float>(vp))),
            .width_limit = static_cast<float>(bounds.right - bounds.left - 2 * hp),
            .alignment = m_alignment,
            .alpha = get_effective_alpha(),
            .wrap = m_wrap,
        });
}

void gui_text::measure_width(int32_t& out)
{
    const gui_font_metrics metrics = gui_text_style_metrics(m_style);
    const int32_t hp = static_ceil(metrics.extra_width);
    // The width a wrapped text asks for, whatever its length; a larger minimum width replaces it.
    int32_t natural = 10;
    if (!m_wrap) {
        const float width = gui_measure_styled_text(m_style, get_text());
        natural = static_ceil(width);
        // Centred text of an even width sits on whole units whichever the widget's width.
        if (m_alignment == 1)
            natural = 2 * static_ceil(width / 2.0f);
    }
    // The padding lies outside the minimum: a natural width of 22, a minimum of 50 and a padding
    // of 2 give 54.
    out = 2 * hp + std::max(natural, m_minimum_width);
}

void gui_text::measure_height(int32_t width, int32_t& out)
{
    const gui_font_metrics metrics = gui_text_style_metrics(m_style);
    const int32_t vp = static_ceil(metrics.effect_padding);
    // Text that doesn't wrap counts as one line even when empty, so a label keeps its height while
    // its text is blank.
    const int32_t lines = m_wrap ? gui_wrapped_line_count(m_style, get_text(), static_cast<float>(width)) : 1;
    // A single line needs only ascent plus descent: 9.2 and 2.5 with a padding of 2 give 12 + 4 =
    // 16. Several lines use the line height, which sets their spacing: three of 12.5 give 38 + 4 =
    // 42.
    if (lines <= 1)
        out = static_ceil(metrics.ascent + metrics.descent) + 2 * vp;
    else
        out = static_ceil(static_cast<float>(lines) * metrics.line_height) + 2 * vp;
}

void gui_text::receive(int32_t message, intptr_t param)
{
    (void)message;
    (void)param;
    // The message isn't examined: whatever arrives, the text is taken as changed, and it is read
    // afresh at the next measure and draw.
    invalidate(gui_width_stale | gui_height_stale);
}

// ---- gui_placard ----

gui_placard::gui_placard(int32_t text_id, gui_text_provider* provider, std::string image, int32_t background_mode,
    gui_widget* parent, OGL_font* font)
    : gui_widget(parent, 0)
    , m_text_id(text_id)
    , m_provider(provider)
    , m_image(std::move(image))
    , m_background_mode(background_mode)
    , m_font(font)
{
    // Registered under the text's id, since the placard itself is built without a widget id. The
    // same id is used to read the text.
    if (m_provider)
        m_provider->add_change_listener(m_text_id, UTL_postcard(this, 0, 0));
}

std::string gui_placard::get_text() const
{
    std::string text;
    if (m_provider)
        m_provider->get_text(m_text_id, text);
    return text;
}

void gui_placard::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)visible;
    const float alpha = get_effective_alpha();
    if (!m_image.empty()) {
        gui_skin_draw background {
            .image = m_image, .rect = bounds, .colour_index = k_static_image_colour, .alpha = alpha
        };
        // A false result leaves out the image only; the caption below is still drawn.
        if (gui_background_draw_modes(m_background_mode, background))
            gui_draw_skin_image(context, background);
    }
    const std::shared_ptr<const gui_placard_services> services = UTL_services<gui_placard_services>::get();
    // Set before the caption is drawn, because the caption's colour index refers to the palette
    // entry this fills. The service is optional; without it the entry keeps whatever colour it
    // has.
    if (services->set_accent_color)
        services->set_accent_color(k_placard_accent_swatch);
    const std::string text = get_text();
    // A missing font suppresses the caption here, yet measure_height still reserves the caption's
    // height as long as there is text.
    if (text.empty() || !m_font)
        return;
    // The caption is centred on the exact middle, halves included: bounds from 10 to 21 give 15.5.
    // The baseline comes from the font, which centres the line between bottom and top.
    context.draw_string(k_placard_text_layer, m_font, k_placard_text_colour, k_placard_text_colour,
        static_cast<float>(bounds.left + bounds.right) * 0.5f,
        m_font->center_baseline(static_cast<float>(bounds.bottom), static_cast<float>(bounds.top)), text, 0.0f,
        static_cast<float>(bounds.right - bounds.left - k_placard_text_margin), 1, alpha);
}

void gui_placard::measure_width(int32_t& out)
{
    int32_t width = 0;
    if (!m_image.empty() && placard_sized_by_image(m_background_mode)) {
        int32_t height = 0;
        gui_skin_image_size(m_image, width, height);
    }
    const std::string text = get_text();
    // Rounded up: the caption's width limit (the width less 3) must not cut a fraction off and wrap it.
    if (!text.empty() && m_background_mode != gui_bkgnd_stretch_y) {
        const float text_width = m_font ? m_font->measure_string(text) : 0.0f;
        width = std::max(width, static_ceil(text_width) + k_placard_text_margin);
    }
    out = width;
}

void gui_placard::measure_height(int32_t width, int32_t& out)
{
    (void)width;
    int32_t height = 0;
    if (!m_image.empty() && placard_sized_by_image(m_background_mode)) {
        int32_t image_width = 0;
        gui_skin_image_size(m_image, image_width, height);
    }
    // The caption height is a floor, not an addition: an image 12 high becomes 17, one 30 high
    // stays 30. With neither a caption nor a sizing image the height is 0.
    if (!get_text().empty())
        height = std::max(height, k_placard_text_height);
    out = height;
}

void gui_placard::receive(int32_t message, intptr_t param)
{
    (void)message;
    (void)param;
    invalidate(gui_width_stale | gui_height_stale);
}

OGL_font* gui_placard_font()
{
    const std::shared_ptr<const OGL_font_services> services = UTL_services<OGL_font_services>::get();
    if (services->get_font) {
        // The table is asked on every call, so the fallback is used only for as long as the table
        // gives no font.
        if (OGL_font* font = services->get_font(k_placard_font_id))
            return font;
    }
    // Kept for the run like the font table's fonts: recorded text may still refer to it when the program ends.
    static OGL_font* const fallback = [] {
        auto* made = new OGL_font(OGL_font::kind_ascii_wide);
        made->load(k_placard_face, 0, 0.0f, 0.0f, k_placard_font_size, gui_ui_scale());
        return made;
    }();
    return fallback;
}

// ---- gui_image ----

gui_image::gui_image(gui_widget* parent, int32_t flags, int32_t horizontal_mode, int32_t vertical_mode,
    int32_t keep_aspect, gui_image_provider* provider)
    : gui_widget(parent, flags)
    , m_horizontal_mode(horizontal_mode)
    , m_vertical_mode(vertical_mode)
    , m_keep_aspect(keep_aspect)
    , m_provider(provider)
{
}

gui_image::~gui_image()
{
    if (m_owns_provider)
        delete m_provider;
}

namespace {

// One cell of an image divided into a grid. The defaults describe an undivided image, and an empty
// name means there is nothing to draw.
struct static_image_cell {
    std::string name;
    int32_t column = 0;
    int32_t row = 0;
    int32_t columns = 1;
    int32_t rows = 1;
};

// Shared by draw and both measures, so they treat the grid alike. The minimum of 1 also protects
// the measures, which divide by columns and rows. Column and row are passed on as the provider
// gives them.
static_image_cell static_read_cell(gui_image_provider* provider, int32_t id)
{
    static_image_cell cell;
    if (!provider)
        return cell;
    provider->get_image_name(id, cell.name);
    provider->get_image_cell(id, cell.column, cell.row, cell.columns, cell.rows);
    // A grid of no cells shows the whole image.
    cell.columns = std::max(cell.columns, 1);
    cell.rows = std::max(cell.rows, 1);
    return cell;
}

} // namespace

// The image name serves as the description; it is empty without a provider.
std::string gui_image::describe_widget() const
{
    std::string name;
    if (m_provider)
        m_provider->get_image_name(id(), name);
    return name;
}

void gui_image::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)visible;
    const static_image_cell cell = static_read_cell(m_provider, id());
    if (cell.name.empty())
        return;
    gui_draw_skin_image(context,
        gui_skin_draw {
            .image = cell.name,
            .rect = bounds,
            .column = cell.column,
            .row = cell.row,
            .columns = cell.columns,
            .rows = cell.rows,
            .colour_index = k_static_image_colour,
            .alpha = get_effective_alpha(),
            .horizontal_mode = m_horizontal_mode,
            .vertical_mode = m_vertical_mode,
            .aspect_mode = m_keep_aspect,
            // The image is looked up with the widget's type; the skin keeps the first lookup's texture.
            .image_type = m_image_type,
        });
}

void gui_image::measure_width(int32_t& out)
{
    const static_image_cell cell = static_read_cell(m_provider, id());
    int32_t width = 0;
    int32_t height = 0;
    gui_skin_image_size(cell.name, width, height);
    // The cell is rounded to the nearest unit before scaling, and the scaled result is cut down:
    // 100 wide in 3 columns gives 33, and at a scale of 1.5 that is 49.5, so 49.
    const float cell_width = std::round(static_cast<float>(width) / static_cast<float>(cell.columns));
    out = static_cast<int32_t>(cell_width * m_scale);
}

void gui_image::measure_height(int32_t width, int32_t& out)
{
    const static_image_cell cell = static_read_cell(m_provider, id());
    int32_t image_width = 0;
    int32_t image_height = 0;
    gui_skin_image_size(cell.name, image_width, image_height);
    const float cell_height
        = static_cast<float>(static_cast<int32_t>(static_cast<float>(image_height) / static_cast<float>(cell.rows)));
    // The height follows the width handed in, and m_scale plays no part. For an image 100 by 50
    // with 4 columns and 3 rows, the cell is 25 by 16 (16.67 cut down), so a width of 50 gives 16
    // * 50 / 25 = 32.
    if (m_keep_aspect != 0) {
        const float cell_width = static_cast<float>(image_width) / static_cast<float>(cell.columns);
        // An image of no width has no aspect to keep.
        out = cell_width > 0.0f ? static_cast<int32_t>(cell_height * static_cast<float>(width) / cell_width) : 0;
        return;
    }
    // Without a kept aspect the given width is ignored and the cell's own height is scaled.
    out = static_cast<int32_t>(cell_height * m_scale);
}

// ---- Decorators ----

bool gui_bound_decorator::is_visible() const { return !m_visibility || m_visibility->get_value(0) != 0.0f; }

void gui_decorator_solid_bkgnd::draw_below(
    OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha)
{
    (void)visible;
    // The decorator's own alpha is multiplied by the one passed in: 0.5 and 0.5 draw at 0.25. Only
    // a negative product skips the drawing; 0 still goes through.
    const float drawn_alpha = m_alpha * alpha;
    if (drawn_alpha < 0.0f)
        return;
    // The fill takes no colour argument, so the context's colour has to be set first.
    context.set_palette_color(m_colour, drawn_alpha);
    gui_fill_rect(context, bounds);
}

void gui_decorator_rounded_solid_bkgnd::draw_below(
    OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha)
{
    // Never rounder than half the longer side of what shows.
    const int32_t longer = std::max(visible.width(), visible.height());
    // A negative radius means square corners. With 40 by 10 visible, a radius of 30 is reduced to
    // 20. Only the limit comes from the visible part; the shape drawn covers the full bounds.
    const int32_t radius = m_radius < 0 ? 0 : std::min(m_radius, longer / 2);
    const float drawn_alpha = m_alpha * alpha;
    if (drawn_alpha < 0.0f)
        return;
    context.draw_rounded_rect(
        OGL_int_rect { bounds.left, bounds.bottom, bounds.right, bounds.top }, radius, m_colour, drawn_alpha);
}

// Three sources in a fixed order: the always-visible flag, then a visibility provider, then the
// focus. A provider replaces the focus test entirely, so its 0 hides the ring even on the focused
// widget.
bool gui_decorator_focus_ring::is_visible() const
{
    if (m_always_visible)
        return true;
    if (m_visibility)
        return m_visibility->get_value(0) != 0.0f;
    const gui_widget* widget = decorated_widget();
    // The focus target is a commander, so the widget is compared through that base. A decorator
    // not attached to a widget shows no ring.
    return widget && gui_focus_target() == static_cast<const gui_commander*>(widget);
}

// The passed alpha is deliberately unused: the ring is drawn at full strength even when the widget
// is faded.
void gui_decorator_focus_ring::draw_above(
    OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha)
{
    (void)visible;
    (void)alpha;
    if (m_image.empty())
        return;
    // Inside the windows, as the buttons' own rings.
    const gui_rect ring = gui_rect { bounds.left - k_static_focus_ring_outset,
        bounds.bottom - k_static_focus_ring_outset, bounds.right + k_static_focus_ring_outset,
        bounds.top + k_static_focus_ring_outset }
                              .intersect(gui_os_total_bounds());
    // Clipping to the windows can leave nothing, as for a widget wholly outside them.
    if (ring.is_empty())
        return;
    gui_draw_skin_image(context,
        gui_skin_draw {
            .image = m_image,
            .rect = ring,
            .column = m_column,
            .row = m_row,
            .columns = m_columns,
            .rows = m_rows,
            .colour_index = k_static_image_colour,
            .alpha = 1.0f,
            .horizontal_mode = 3,
            .vertical_mode = 3,
            .aspect_mode = 0,
            .image_type = 0,
        });
}

// The values are stored unchecked and take effect at the next draw; nothing is invalidated here.
void gui_decorator_focus_ring::set_cell(int32_t column, int32_t row, int32_t columns, int32_t rows)
{
    m_column = column;
    m_row = row;
    m_columns = columns;
    m_rows = rows;
}

void gui_decorator_window_buttons::draw_above(
    OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible, float alpha)
{
    (void)visible;
    // The frame paints its title and boxes after the widget's content, so they lie on top of it.
    // Without a frame nothing is drawn.
    if (m_frame)
        m_frame->draw_title_and_boxes(context, bounds, alpha);
}
