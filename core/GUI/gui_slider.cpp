// Sliders and graph sliders, and the builder's slider operation. The value lives in the provider: every draw and
// every event reads the range and the value again.

#include "core/GUI/gui_slider.h"

#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_control_geometry.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_line_drawer.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/TEX/tman.h"
#include "core/debug/alert.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

constexpr int32_t k_slider_image_colour = 51;
// Disabling recolours the handle and the detents and hides the fill; the track and the ticks keep
// their colours.
constexpr int32_t k_slider_disabled_handle_colour = 34;
constexpr int32_t k_slider_tick_colour = 22;
constexpr int32_t k_slider_detent_colour = 23;
constexpr int32_t k_slider_disabled_detent_colour = 24;
// Marks run from this far inside the track's ends; ticks reach this far beyond the track across it.
constexpr float k_slider_mark_inset = 4.0f;
// For a track from 10 to 20 across, a tick runs from 5 to 25; detents use the full height of the
// bounds instead.
constexpr int32_t k_slider_tick_overreach = 5;
// A track needs this many units per step interval before it shows ticks.
constexpr int32_t k_slider_units_per_tick = 10;
// The focus image rings the handle this far outside.
constexpr int32_t k_slider_focus_outset = 6;
// A value within this fraction of the minimum shows no fill.
constexpr float k_slider_fill_threshold = 0.01f;

// The edges belong to the rectangle on all four sides, and bottom is the smaller y. A handle from
// 90 to 110 is hit at both 90 and 110.
bool slider_hit(const gui_rect& rect, float x, float y)
{
    return static_cast<float>(rect.left) <= x && x <= static_cast<float>(rect.right)
        && static_cast<float>(rect.bottom) <= y && y <= static_cast<float>(rect.top);
}

// A provider's number as the slider uses it: NaN and infinities become the fallback.
float slider_finite(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

// The commander is still a member of the chain below the root (it may have been deleted during the drag).
bool slider_in_chain(gui_commander* root, const gui_commander* wanted)
{
    // A depth-first search that compares addresses and does not dereference the wanted pointer,
    // which is what allows asking about a commander that may be gone. A null root contains
    // nothing.
    if (!root)
        return false;
    if (root == wanted)
        return true;
    std::vector<gui_commander*> children;
    root->get_child_commanders(children);
    return std::any_of(children.begin(), children.end(), [&](gui_commander* child) { return slider_in_chain(child, wanted); });
}

// Marks are drawn with the line drawer in the anti-aliased line texture, so their edges fade out.
class slider_marks {
public:
    explicit slider_marks(OGL_draw_context& context)
        : m_context(context)
        , m_lines(context)
    {
    }
    // Ends the line run if one was started; a slider without marks leaves the draw context as it
    // found it.
    ~slider_marks()
    {
        if (m_started)
            m_lines.finish();
    }
    // A copy would carry the started flag along and finish the same run a second time.
    slider_marks(const slider_marks&) = delete;
    slider_marks& operator=(const slider_marks&) = delete;

    // A straight mark: its half-width in UI units, thinned to one device pixel below a scale and faded by the same
    // factor.
    void draw(int32_t colour, float half_width, float alpha_factor, float x0, float y0, float x1, float y1)
    {
        // The texture and draw mode are set at the first mark, not in the constructor, so that no
        // state changes when there is nothing to draw. If the texture is missing the flag stays
        // false, the mark is skipped and the next one tries again.
        if (!m_started) {
            TEX_obj* texture = tman_class::global().aa_lines();
            if (!texture)
                return;
            m_context.bind_texture(texture);
            m_context.set_draw_mode(1);
            m_started = true;
        }
        m_lines.set_palette_color(colour, 1.0f);
        m_lines.set_half_width(half_width);
        m_lines.set_alpha_factor(alpha_factor);
        m_lines.segment(x0, y0, x1, y1);
    }

private:
    OGL_draw_context& m_context;
    gui_line_drawer m_lines;
    // True once the texture is bound and the mode set; the destructor relies on it to know whether
    // there is a run to finish.
    bool m_started = false;
};

} // namespace

// ---- gui_slider ----

gui_slider::gui_slider(int32_t id, gui_controls_provider* provider, std::string handle_image, std::string track_image,
    std::string hover_track_image, std::string fill_image, std::string hover_fill_image, std::string focus_image,
    bool vertical, float length, float overhang, bool gestures, gui_widget* parent, bool owns_provider)
    : gui_widget(id, parent, 0)
    , m_handle_image(std::move(handle_image))
    , m_track_image(std::move(track_image))
    , m_hover_track_image(std::move(hover_track_image))
    , m_fill_image(std::move(fill_image))
    , m_hover_fill_image(std::move(hover_fill_image))
    , m_vertical(vertical)
    , m_provider(provider)
    , m_owns_provider(owns_provider)
    , m_length(length)
    , m_overhang(overhang)
    , m_gestures(gestures)
{
    // The base class keeps this image; draw reads it back through focus_image().
    gui_widget::set_focus_image(std::move(focus_image));
}

// The shared flag is cleared first: end_drag holds its own reference to it and can still read it
// once the object is gone. A provider that is not owned has to outlive the slider.
gui_slider::~gui_slider()
{
    *m_alive = false;
    if (m_owns_provider)
        delete m_provider;
}

// The minimum is cleaned first because it is the fallback for the other two: a range of 2 to
// infinity with a NaN value becomes 2, 2, 2, which the rest of the slider treats as an empty
// range. A value outside the range is not corrected here.
gui_slider::slider_range gui_slider::read_range() const
{
    slider_range range;
    if (!m_provider)
        return range;
    m_provider->get_range(id(), range.minimum, range.maximum);
    range.minimum = slider_finite(range.minimum, 0.0f);
    range.maximum = slider_finite(range.maximum, range.minimum);
    range.value = slider_finite(m_provider->get_value(id()), range.minimum);
    return range;
}

// The handle image holds two cells, one above the other; draw picks row 1 during a drag and row 0
// otherwise. The size is that of one cell.
void gui_slider::handle_size(float& width, float& height) const
{
    gui_control_cell_size(m_handle_image, 1, 2, width, height);
}

void gui_slider::track_size(float& width, float& height) const
{
    gui_control_cell_size(m_track_image, 1, 1, width, height);
}

// The overhang is the part of the handle's length kept free at both ends, so that the handle can
// stick out past the track and stay in the bounds. With bounds from 0 to 200, a handle of 20 and
// an overhang of 0.4, the track runs from 8 to 192.
gui_rect gui_slider::get_track_rect() const
{
    const gui_rect& b = bounds();
    float handle_width = 0.0f;
    float handle_height = 0.0f;
    handle_size(handle_width, handle_height);
    float track_width = 0.0f;
    float track_height = 0.0f;
    track_size(track_width, track_height);
    gui_rect track;
    if (m_vertical) {
        track.bottom = static_cast<int32_t>(static_cast<float>(b.bottom) + m_overhang * handle_height);
        track.top = static_cast<int32_t>(static_cast<float>(b.top) - m_overhang * handle_height);
        // Centres the track across the axis. An image larger than the bounds gives a negative
        // offset, so it sticks out on both sides.
        track.left = b.left + static_cast<int32_t>((static_cast<float>(b.width()) - track_width) / 2.0f);
        track.right = track.left + static_cast<int32_t>(track_width);
    } else {
        track.left = static_cast<int32_t>(static_cast<float>(b.left) + m_overhang * handle_width);
        track.right = static_cast<int32_t>(static_cast<float>(b.right) - m_overhang * handle_width);
        track.bottom = b.bottom + static_cast<int32_t>((static_cast<float>(b.height()) - track_height) / 2.0f);
        track.top = track.bottom + static_cast<int32_t>(track_height);
    }
    return track;
}

gui_rect gui_slider::get_handle_rect() const
{
    const slider_range range = read_range();
    const gui_rect track = get_track_rect();
    float handle_width = 0.0f;
    float handle_height = 0.0f;
    handle_size(handle_width, handle_height);
    // Along the axis: from the track's start less the overhang at the minimum to where the handle's end meets the
    // track's end plus the overhang at the maximum.
    const float size = m_vertical ? handle_height : handle_width;
    // For a track from 8 to 192, a handle of 20 and an overhang of 0.4, low is 8 - 8 = 0 and high
    // is 192 - 12 = 180. The handle thus moves from 0..20 to 180..200, and a value of 0.5 in a
    // range of 0 to 1 starts it at 90.
    const float low = static_cast<float>(m_vertical ? track.bottom : track.left) - m_overhang * size;
    const float high = static_cast<float>(m_vertical ? track.top : track.right) - (1.0f - m_overhang) * size;
    // An empty range offers no scale to map the value on, so the handle's start is put at the low
    // end.
    const float start = range.minimum == range.maximum
        ? low
        : gui_control_interp_clamped(range.minimum, low, range.maximum, high, range.value);
    gui_rect handle;
    if (m_vertical) {
        handle.bottom = static_cast<int32_t>(start);
        handle.top = static_cast<int32_t>(start + handle_height);
        handle.left = static_cast<int32_t>(
            static_cast<float>(track.left + track.right) / 2.0f - handle_width / 2.0f);
        handle.right = handle.left + static_cast<int32_t>(handle_width);
    } else {
        handle.left = static_cast<int32_t>(start);
        handle.right = static_cast<int32_t>(start + handle_width);
        handle.bottom = static_cast<int32_t>(
            static_cast<float>(track.bottom + track.top) / 2.0f - handle_height / 2.0f);
        handle.top = handle.bottom + static_cast<int32_t>(handle_height);
    }
    return handle;
}

// The inverse of get_handle_rect: it turns the mouse position back into a handle start, and that
// into a value. Both must use the same low and high, or the handle would drift away from the mouse
// during a drag.
void gui_slider::set_value_at(float x, float y)
{
    if (!m_provider)
        return;
    const slider_range range = read_range();
    const gui_rect track = get_track_rect();
    float handle_width = 0.0f;
    float handle_height = 0.0f;
    handle_size(handle_width, handle_height);
    const float size = m_vertical ? handle_height : handle_width;
    // Taking off the grab offset gives where the handle should start. With the offset at 10 and
    // the mouse at 100 that is 90, halfway between 0 and 180, so a range of 0 to 1 gets 0.5.
    const float position = (m_vertical ? y : x) - m_grab_offset;
    const float low = static_cast<float>(m_vertical ? track.bottom : track.left) - m_overhang * size;
    const float high = static_cast<float>(m_vertical ? track.top : track.right) - (1.0f - m_overhang) * size;
    m_provider->set_value(id(), gui_control_interp_clamped(low, range.minimum, high, range.maximum, position));
}

void gui_slider::get_tick_positions(std::vector<int32_t>& out)
{
    out.clear();
    if (!m_provider)
        return;
    const slider_range range = read_range();
    const float step = m_provider->get_step(id());
    // Written as a negated comparison so that a NaN step is refused along with zero and negative
    // ones.
    if (!(step > 0.0f) || !std::isfinite(step))
        return;
    const gui_rect track = get_track_rect();
    // A track 184 wide has room for 18 intervals. A range of 0 to 1 with a step of 0.25 has 4 and
    // shows ticks; with a step of 0.05 it has 20 and shows none. Fewer than two intervals show
    // none either.
    const float intervals = (range.maximum - range.minimum) / step;
    const int32_t room = track.width() / k_slider_units_per_tick;
    // Compared as floats first, so that a tiny step never becomes an int it cannot fit.
    if (!(intervals >= 2.0f) || intervals >= static_cast<float>(room) + 1.0f)
        return;
    const auto count = static_cast<int32_t>(intervals);
    if (count > room)
        return;
    // The mark range is narrower than the track by the inset at both ends: a track from 8 to 192
    // has marks from 12 to 188, so a step of 0.25 in 0 to 1 puts ticks at 12, 56, 100, 144 and
    // 188.
    const auto from = static_cast<float>(track.left) + k_slider_mark_inset;
    const auto to = static_cast<float>(track.right) - k_slider_mark_inset;
    // The tick values are added up step by step while they do not pass the maximum (at most one per interval and
    // the end: a step too small to move the sum ends the walk).
    float tick = range.minimum;
    for (int32_t index = 0; index <= count + 1 && tick <= range.maximum; ++index, tick += step)
        out.push_back(static_cast<int32_t>(
            std::round(gui_control_interp_clamped(range.minimum, from, range.maximum, to, tick))));
}

// Detents come from the provider one by one, so unlike ticks they are not dropped when they lie
// close together.
void gui_slider::get_detent_positions(std::vector<int32_t>& out)
{
    out.clear();
    if (!m_provider)
        return;
    m_provider->get_detents(id(), m_detents);
    const slider_range range = read_range();
    const gui_rect track = get_track_rect();
    // The same inset as for ticks, so a detent and a tick of equal value share one position.
    const auto from = static_cast<float>(track.left) + k_slider_mark_inset;
    const auto to = static_cast<float>(track.right) - k_slider_mark_inset;
    for (float detent : m_detents) {
        // A NaN would survive the mapping and then be converted to an int, which is undefined, so
        // such entries are left out.
        if (std::isfinite(detent))
            out.push_back(static_cast<int32_t>(
                std::round(gui_control_interp_clamped(range.minimum, from, range.maximum, to, detent))));
    }
}

// Selects the hover images. Dragging counts by itself, so the slider stays lit when the mouse
// leaves it during a drag; a disabled slider is not lit even under the mouse.
bool gui_slider::is_lit() const
{
    if (!m_provider || !m_provider->is_enabled(id()))
        return false;
    // The focus is held as a gui_commander pointer, so this object is compared through that base.
    return m_dragging || is_mouse_over() || gui_focus_target() == static_cast<const gui_commander*>(this);
}

void gui_slider::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)bounds;
    (void)visible;
    if (!m_provider)
        return;
    // One reading serves the fill and the empty-range test below; the helpers for the marks and
    // the handle read the provider again themselves.
    const slider_range range = read_range();
    const bool enabled = m_provider->is_enabled(id());
    const gui_rect& b = this->bounds();
    const gui_rect track = get_track_rect();
    const float scale = gui_ui_scale();

    // The marks, in one run of the line drawer that puts the default draw mode back before the images.
    {
        std::vector<int32_t> marks;
        // The surrounding braces matter: they destroy this object, and so end its line run, before
        // the first image is drawn.
        slider_marks mark_drawer(context);
        get_tick_positions(marks);
        if (!marks.empty()) {
            // Below scale 1 the half-width grows so that it stays one device pixel, and the alpha
            // drops to make up for it: scale 0.5 gives 2 units and alpha 0.5. The test for a
            // positive scale guards the division.
            const float half_width = scale < 1.0f && scale > 0.0f ? 1.0f / scale : 1.0f;
            const float alpha_factor = scale < 1.0f && scale > 0.0f ? scale : 1.0f;
            for (int32_t x : marks)
                mark_drawer.draw(k_slider_tick_colour, half_width, alpha_factor, static_cast<float>(x),
                    static_cast<float>(track.bottom - k_slider_tick_overreach), static_cast<float>(x),
                    static_cast<float>(track.top + k_slider_tick_overreach));
        }
        get_detent_positions(marks);
        if (!marks.empty()) {
            // Detents are twice as wide as ticks, so they reach one pixel at half the scale: 0.25
            // gives a half-width of 4 units, one pixel on screen, at alpha 0.5.
            const bool thin = scale < 0.5f && scale > 0.0f;
            const float half_width = thin ? 1.0f / scale : 2.0f;
            const float alpha_factor = thin ? 2.0f * scale : 1.0f;
            for (int32_t x : marks)
                mark_drawer.draw(enabled ? k_slider_detent_colour : k_slider_disabled_detent_colour, half_width,
                    alpha_factor, static_cast<float>(x), static_cast<float>(b.bottom), static_cast<float>(x),
                    static_cast<float>(b.top));
        }
    }

    const bool lit = is_lit();
    // An empty hover image name falls back to the plain image, so a skin without hover art still
    // shows a track.
    const std::string& track_image = lit && !m_hover_track_image.empty() ? m_hover_track_image : m_track_image;
    const std::string& fill_image = lit && !m_hover_fill_image.empty() ? m_hover_fill_image : m_fill_image;
    // The two modes swap places with the orientation, so the same one applies along the axis
    // whether the slider lies or stands.
    const int32_t along_mode = 3;
    const int32_t across_mode = 1;
    gui_skin_draw image {
        .image = track_image,
        .rect = track,
        .colour_index = k_slider_image_colour,
        .alpha = 1.0f,
        .horizontal_mode = m_vertical ? across_mode : along_mode,
        .vertical_mode = m_vertical ? along_mode : across_mode,
        .aspect_mode = 0,
    };
    if (!track_image.empty())
        gui_draw_skin_image(context, image);

    const gui_rect handle = get_handle_rect();
    // The distance from the minimum is relative when both numbers are non-zero, absolute
    // otherwise. A minimum of 100 with a value of 101 gives 1 / 201, about 0.005, and no fill; a
    // minimum of 0 with a value of 0.02 gives 0.02 and is filled.
    float distance = std::fabs(range.minimum - range.value);
    if (range.minimum != 0.0f && range.value != 0.0f)
        distance /= std::fabs(range.minimum) + std::fabs(range.value);
    if (!m_fill_image.empty() && distance >= k_slider_fill_threshold && enabled) {
        // The fill starts at the track's low end and stops under the middle of the handle: for a
        // handle from 90 to 110 it ends at 100.
        gui_rect filled = track;
        if (m_vertical)
            filled.top = static_cast<int32_t>(std::floor(static_cast<float>(handle.bottom + handle.top) / 2.0f));
        else
            filled.right = static_cast<int32_t>(std::floor(static_cast<float>(handle.left + handle.right) / 2.0f));
        // The record is reused, so the fill gets the track's colour and modes and differs in image
        // and rectangle alone.
        image.image = fill_image;
        image.rect = filled;
        gui_draw_skin_image(context, image);
    }

    // With an empty range there is nothing to move, so neither handle nor focus image appears;
    // mouse_down refuses the press for the same reason.
    if (range.minimum == range.maximum)
        return;
    // The handle is drawn at its natural size centred in its rectangle narrowed to the track's x range.
    gui_rect narrowed = handle;
    // At the minimum a handle from 0 to 20 on a track from 8 becomes 8 to 20, so its image is
    // centred on 14 instead of 10. Mouse hits still use the rectangle that is not narrowed.
    narrowed.left = std::max(handle.left, track.left);
    narrowed.right = std::min(handle.right, track.right);
    if (!m_handle_image.empty())
        gui_draw_skin_image(context,
            gui_skin_draw {
                .image = m_handle_image,
                .rect = narrowed,
                .column = 0,
                .row = m_dragging ? 1 : 0,
                .columns = 1,
                .rows = 2,
                .colour_index = enabled ? k_slider_image_colour : k_slider_disabled_handle_colour,
                .alpha = 1.0f,
                .horizontal_mode = 1,
                .vertical_mode = 1,
                .aspect_mode = 0,
            });
    if (!focus_image().empty() && gui_focus_target() == static_cast<const gui_commander*>(this))
        gui_draw_skin_image(context,
            gui_skin_draw {
                .image = focus_image(),
                .rect = { narrowed.left - k_slider_focus_outset, narrowed.bottom - k_slider_focus_outset,
                    narrowed.right + k_slider_focus_outset, narrowed.top + k_slider_focus_outset },
                .colour_index = k_slider_image_colour,
                .alpha = 1.0f,
                .horizontal_mode = 1,
                .vertical_mode = 1,
                .aspect_mode = 0,
            });
}

// Needs a provider, which mouse_down has checked. The grab offset is the distance from the
// handle's start to the mouse, and set_value_at subtracts it for as long as the drag lasts.
void gui_slider::begin_drag(float grab_offset)
{
    // Announced before any value is set, so the provider sees the whole drag as one change.
    m_provider->begin_change(id());
    m_dragging = true;
    // Must be read before the slider takes the focus, or it would remember itself instead of the
    // previous holder.
    m_saved_focus = gui_focus_target();
    (void)gui_take_focus(this);
    m_grab_offset = grab_offset;
}

gui_mouse_response gui_slider::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    (void)button;
    (void)click_count;
    if (!m_provider || !m_provider->is_enabled(id()))
        return gui_mouse_response::no();
    const slider_range range = read_range();
    if (range.minimum == range.maximum)
        return gui_mouse_response::no();
    // The handle is tested before the track because the two overlap: a press on the handle keeps
    // the value and remembers where it was gripped, while a press beside it on the track moves the
    // value at once.
    const gui_rect handle = get_handle_rect();
    if (slider_hit(handle, x, y)) {
        begin_drag(m_vertical ? y - static_cast<float>(handle.bottom) : x - static_cast<float>(handle.left));
        return gui_mouse_response::yes();
    }
    if (slider_hit(get_track_rect(), x, y)) {
        // A press on the track jumps the handle's centre to the mouse; the drag goes on from there. The change
        // that began here ends at the release, so begin_change and end_change always come in pairs.
        float handle_width = 0.0f;
        float handle_height = 0.0f;
        handle_size(handle_width, handle_height);
        // The offset has to be in place before set_value_at runs. Half the handle's length puts
        // the handle's centre under the mouse.
        begin_drag((m_vertical ? handle_height : handle_width) / 2.0f);
        set_value_at(x, y);
        return gui_mouse_response::yes();
    }
    return gui_mouse_response::no();
}

gui_mouse_response gui_slider::mouse_drag(float x, float y, int32_t button)
{
    (void)button;
    // Relies on the grab offset stored by begin_drag. The handle's new place is not computed here;
    // the next draw derives it from the provider's value.
    set_value_at(x, y);
    return gui_mouse_response::yes();
}

void gui_slider::end_drag()
{
    // Lets a release or a cancel that arrives without a drag pass without sending end_change. A
    // running drag also implies a provider, so the call below needs no null test.
    if (!m_dragging)
        return;
    // end_change may call out to code that deletes the slider.
    const std::shared_ptr<bool> alive = m_alive;
    m_provider->end_change(id());
    // If the slider was deleted during the call, no member may be touched any more; the local copy
    // of the flag is all that is left to read.
    if (!*alive)
        return;
    // Moved into a local and cleared first, so the pointer is not kept in the slider past this
    // drag.
    gui_commander* saved = m_saved_focus;
    m_saved_focus = nullptr;
    // The focus goes back on two conditions: the slider still holds it, since otherwise something
    // else has claimed it meanwhile, and the saved commander is still found in the chain, so a
    // deleted one is not used.
    if (saved && gui_focus_target() == static_cast<gui_commander*>(this) && slider_in_chain(gui_focus_root(), saved)) {
        (void)gui_take_focus(saved);
        // Handing over the focus may run other code as well, so the flag is checked again before
        // the drag state is reset.
        if (!*alive)
            return;
    }
    m_dragging = false;
    m_grab_offset = 0.0f;
}

void gui_slider::click_up(float x, float y, int32_t button)
{
    (void)x;
    (void)y;
    (void)button;
    end_drag();
}

// A cancel ends the drag just as a release does: the values set so far stay, and nothing is put
// back.
void gui_slider::click_cancel(int32_t button)
{
    (void)button;
    end_drag();
}

gui_mouse_response gui_slider::get_cursor(float x, float y, int32_t& cursor)
{
    // Only the handle changes the cursor, not the track; when the answer is no, cursor keeps the
    // caller's value.
    if (!m_provider || !m_provider->is_enabled(id()) || !is_mouse_over() || !slider_hit(get_handle_rect(), x, y))
        return gui_mouse_response::no();
    cursor = gui_cursor_handle;
    return gui_mouse_response::yes();
}

// Directions are bits. Kind 1 is refused on bit 1 for a horizontal slider and bit 2 for a vertical
// one; kind 0 on bits 1 and 2, or 4 and 8. So kind 0 with directions 4 is accepted by a horizontal
// slider (4 & 3 is 0) and refused by a vertical one (4 & 12 is 4).
bool gui_slider::accepts_gesture_kind(int32_t kind, int32_t directions, bool vertical)
{
    switch (kind) {
    case 2:
    case 4:
    case 5:
    case 6:
        return false;
    case 1:
        return (directions & (vertical ? 2 : 1)) == 0;
    case 0:
        return (directions & (vertical ? 12 : 3)) == 0;
    default:
        return true;
    }
}

// A missing detector and one that targets this slider are accepted outright. Others are judged
// with directions 0, so kinds 0 and 1 pass too and it is 2, 4, 5 and 6 that are refused.
bool gui_slider::accepts_gesture(gui_gesture* detector)
{
    if (!detector)
        return true;
    if (detector->target() == this)
        return true;
    // The toolkit's detectors carry their kind as the gesture id and no direction of their own.
    return accepts_gesture_kind(detector->gesture_id(), 0, m_vertical);
}

// Along the axis this undoes the subtraction in get_track_rect: a length of 184 with a handle of
// 20 and an overhang of 0.4 asks for 8 + 8 + 184 = 200, which leaves a track of 184. The track
// part is at least one handle long. Across the axis the larger image decides.
void gui_slider::measure_width(int32_t& out)
{
    float handle_width = 0.0f;
    float handle_height = 0.0f;
    handle_size(handle_width, handle_height);
    float track_width = 0.0f;
    float track_height = 0.0f;
    track_size(track_width, track_height);
    if (m_vertical)
        out = static_cast<int32_t>(std::max(track_width, handle_width));
    else
        out = static_cast<int32_t>(2.0f * m_overhang * handle_width + std::max(m_length, handle_width));
}

// The same rule with the axes exchanged; the width offered has no influence, because neither image
// is scaled to it.
void gui_slider::measure_height(int32_t width, int32_t& out)
{
    (void)width;
    float handle_width = 0.0f;
    float handle_height = 0.0f;
    handle_size(handle_width, handle_height);
    float track_width = 0.0f;
    float track_height = 0.0f;
    track_size(track_width, track_height);
    if (m_vertical)
        out = static_cast<int32_t>(2.0f * m_overhang * handle_height + std::max(m_length, handle_height));
    else
        out = static_cast<int32_t>(std::max(track_height, handle_height));
}

// ---- gui_graph_slider ----

gui_graph_slider::gui_graph_slider(gui_widget* parent, gui_controls_provider* value, std::string background_image,
    std::string bar_image, gui_controls_provider* centre)
    : gui_widget(-1, parent, 0)
    , m_value(value)
    , m_centre(centre)
    , m_background_image(std::move(background_image))
    , m_bar_image(std::move(bar_image))
{
}

// For bounds from 0 to 100, a range of 0 to 1 and a bar image 6 wide: a plain bar at 0.3 spans 0
// to 30; a centred one spans 25 to 53 at 0.25 and 47 to 75 at 0.75.
void gui_graph_slider::get_bar_extent(int32_t& left, int32_t& right) const
{
    const gui_rect& b = bounds();
    float minimum = 0.0f;
    float maximum = 0.0f;
    float value = 0.0f;
    // The minimum is cleaned before the others because they fall back on it, as in the slider's
    // read_range. Without a provider all three stay 0.
    if (m_value) {
        m_value->get_range(id(), minimum, maximum);
        minimum = slider_finite(minimum, 0.0f);
        maximum = slider_finite(maximum, minimum);
        value = slider_finite(m_value->get_value(id()), minimum);
    }
    int32_t bar_width = 0;
    int32_t bar_height = 0;
    gui_skin_image_size(m_bar_image, bar_width, bar_height);
    const auto l = static_cast<float>(b.left);
    const auto r = static_cast<float>(b.right);
    const int32_t centre = (b.left + b.right) / 2;
    const auto c = static_cast<float>(centre);
    // Centring is itself a provider's value, read anew each time, so it can be switched while the
    // widget is shown.
    const bool centred = m_centre && m_centre->get_value(id()) != 0.0f;
    if (!centred) {
        left = b.left;
        right = static_cast<int32_t>(gui_control_interp_clamped(minimum, l, maximum, r, value));
    } else {
        const float middle = (minimum + maximum) / 2.0f;
        if (value < middle) {
            left = static_cast<int32_t>(gui_control_interp_clamped(minimum, l, middle, c, value));
            // The bar reaches half an image width past the centre, so that the end at the centre
            // covers the middle whichever side the value is on.
            right = centre + bar_width / 2;
        } else {
            left = centre - bar_width / 2;
            right = static_cast<int32_t>(gui_control_interp_clamped(middle, c, maximum, r, value));
        }
    }
    // Never narrower than the bar image: a bar at 0 % still shows.
    if (right - left < bar_width) {
        // A centred bar exactly at the middle value would span 47 to 50 in the example above; it
        // is widened to 47 to 53. With an odd image width the extra unit falls to the right of the
        // centre.
        left = centred ? centre - bar_width / 2 : b.left;
        right = left + bar_width;
    }
}

void gui_graph_slider::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect& visible)
{
    (void)bounds;
    (void)visible;
    const gui_rect& b = this->bounds();
    gui_skin_draw image {
        .image = m_background_image,
        .rect = b,
        .colour_index = k_slider_image_colour,
        .alpha = 1.0f,
        .horizontal_mode = 3,
        .vertical_mode = 1,
        .aspect_mode = 0,
    };
    if (!m_background_image.empty())
        gui_draw_skin_image(context, image);
    if (m_bar_image.empty())
        return;
    int32_t left = 0;
    int32_t right = 0;
    get_bar_extent(left, right);
    // The bar keeps the background's colour and modes and takes the full height of the bounds; the
    // value affects its horizontal extent alone.
    image.image = m_bar_image;
    image.rect = { left, b.bottom, right, b.top };
    gui_draw_skin_image(context, image);
}

// The larger of the two images decides, so neither is squeezed; the current value plays no part
// and the layout stays put while the bar moves.
void gui_graph_slider::measure_width(int32_t& out)
{
    int32_t bar_width = 0;
    int32_t bar_height = 0;
    gui_skin_image_size(m_bar_image, bar_width, bar_height);
    int32_t background_width = 0;
    int32_t background_height = 0;
    gui_skin_image_size(m_background_image, background_width, background_height);
    out = std::max(bar_width, background_width);
}

// The height comes from the images alone, so the width offered is ignored.
void gui_graph_slider::measure_height(int32_t width, int32_t& out)
{
    (void)width;
    int32_t bar_width = 0;
    int32_t bar_height = 0;
    gui_skin_image_size(m_bar_image, bar_width, bar_height);
    int32_t background_width = 0;
    int32_t background_height = 0;
    gui_skin_image_size(m_background_image, background_width, background_height);
    out = std::max(bar_height, background_height);
}

// ---- The builder's slider ----

gui_widget* gui_builder::add_slider(int32_t id, const std::string images[5], int32_t vertical, float length)
{
    // The caller must supply five image names, since the array parameter is a plain pointer:
    // handle, track, hover track, fill and hover fill, in that order. The focus image is taken
    // from the skin instead.
    gui_widget* parent = open_container();
    if (!parent) {
#if CORVIDA_THREAD_CHECKS
        fatal_printf("add_slider", __FILE__, __LINE__, "gui_builder::add_slider: a leaf widget needs an open container");
#endif
    }
    // The builder's controller acts as provider and is not owned by the slider (the last argument
    // below is false), so it has to outlive the widget.
    gui_controls_provider* provider = controller();
    // The length is given unscaled: 200 at a builder scale of 1.5 makes a track of 300. The
    // overhang is fixed at 0.4 of the handle, and any non-zero vertical means an upright slider.
    return place(new gui_slider(id, provider, scale_image_name(images[0]), scale_image_name(images[1]),
        scale_image_name(images[2]), scale_image_name(images[3]), scale_image_name(images[4]),
        skin()[gui_skin_focus_major], vertical != 0, length * scale(), 0.4f, false, parent, false));
}
