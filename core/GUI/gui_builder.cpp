// The generic widget builder. It owns nothing of the tree it builds: every widget is made under the innermost
// open container, which owns it from then on, and the root goes to the controller when the build finishes.
//
// Caller errors (a leaf with no container open, a setting for a packer or a row while something else is open, a
// last-widget setting with no last widget, closing more containers than were opened) stop the program in the
// checked builds with a message naming the operation; elsewhere the operation is skipped.
//
// add_slider is defined with the sliders (gui_slider.cpp).

#include "core/GUI/gui_builder.h"

#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_scroll.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_switcher.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/debug/alert.h"

#include <cmath>
#include <memory>

namespace {

// Stops a checked build at a misuse of the builder; the unchecked builds skip the operation.
void builder_caller_error([[maybe_unused]] const char* operation, [[maybe_unused]] const char* what)
{
#if CORVIDA_THREAD_CHECKS
    fatal_printf(what, __FILE__, __LINE__, "gui_builder::%s: %s", operation, what);
#endif
}

// Row and column alignment: 3 fills the main axis.
constexpr int32_t k_builder_row_fill = 3;

} // namespace

// The skin table is copied into m_skin, so later changes to the caller's table do not reach a
// build under way. The controller is kept as a bare pointer and must outlive the builder, because
// the destructor may still hand it the root.
gui_builder::gui_builder(gui_widget_controller* controller, const gui_skin_table& skin, float scale)
    : m_controller(controller)
    , m_skin(skin)
    , m_scale(scale)
{
}

gui_builder::~gui_builder()
{
    if (!m_finished)
        finish();
}

void gui_builder::finish()
{
    if (m_finished)
        return;
    // Set before the hand-over, so a second finish, or the destructor after an explicit one,
    // returns at once and the controller gets the root a single time. m_root keeps its value, so
    // root_widget still answers afterwards.
    m_finished = true;
    // A build that made nothing leaves the controller's tree alone.
    if (m_controller && m_root)
        m_controller->set_root_widget(m_root);
}

// ---- Placement ----

gui_widget* gui_builder::place(gui_widget* widget)
{
    // Recorded before the root test. If the old root is deleted below, m_last already points at
    // the new widget, and m_open is empty on that path, so neither is left pointing into the
    // deleted tree.
    m_last = widget;
    // Only a widget made with nothing open can become the root. The comparison with m_root lets
    // the present root be placed again without being deleted as its own predecessor.
    if (m_open.empty() && widget != m_root) {
        if (m_root) {
            // A second tree would have no owner: the first one goes.
            builder_caller_error("place", "a second root widget while the first is still the root");
            delete m_root;
        }
        m_root = widget;
    }
    return widget;
}

gui_widget* gui_builder::open(gui_widget* container)
{
    // place must run before the push: it takes an empty m_open as the sign of a root. Pushed
    // first, the outermost container would find itself open and m_root would stay null.
    place(container);
    m_open.push_back(container);
    return container;
}

gui_packer* gui_builder::open_packer() const
{
    // dynamic_cast of a null pointer gives null, so having no container open is reported the same
    // way as having a container of another type open. Callers must test the result.
    auto* packer = dynamic_cast<gui_packer*>(open_container());
    if (!packer)
        builder_caller_error("open_packer", "the innermost open container is not a packer");
    return packer;
}

gui_row_col* gui_builder::open_row_col() const
{
    auto* row_col = dynamic_cast<gui_row_col*>(open_container());
    if (!row_col)
        builder_caller_error("open_row_col", "the innermost open container is not a row or column");
    return row_col;
}

std::string gui_builder::scale_image_name(const std::string& name) const
{
    if (name.empty())
        return name;
    const float s = m_scale;
    // The difference is measured against the sum 2 + |s|, which makes the tolerance about 0.04
    // either side of 2. A scale of 1.97 gives 0.03 / 3.97, about 0.0076, and counts as double;
    // 1.95 gives 0.05 / 3.95, about 0.0127, and does not.
    const float difference = std::fabs(s - 2.0f);
    const bool double_scale
        = s == 2.0f || (s == 0.0f ? difference < 0.01f : difference / (2.0f + std::fabs(s)) < 0.01f);
    if (!double_scale)
        return name;
    // The last dot marks the extension, so at double scale "panel.wide.png" becomes
    // "panel.wide2x.png".
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return name + "2x.";
    return name.substr(0, dot) + "2x." + name.substr(dot + 1);
}

// The cast drops the fraction toward zero: 5 at scale 1.5 is 7.5 and gives 7, and -5 gives -7. A
// length that scales to less than one unit becomes 0.
int32_t gui_builder::scaled(float length) const { return static_cast<int32_t>(length * m_scale); }

// ---- Containers ----

gui_packer* gui_builder::begin_packer(std::string debug_name)
{
    // open_container is read while the new packer is not yet on the stack, so the parent is the
    // enclosing container, or null for a root. The empty image name means this packer has no
    // background image.
    auto* packer = new gui_packer(std::string(), gui_bkgnd_flood, open_container(), std::move(debug_name));
    open(packer);
    return packer;
}

gui_packer* gui_builder::begin_packer_with_background(
    const std::string& image, int32_t background_mode, std::string debug_name)
{
    auto* packer = new gui_packer(scale_image_name(image), background_mode, open_container(), std::move(debug_name));
    open(packer);
    return packer;
}

gui_row_col* gui_builder::begin_horizontal(
    int32_t horizontal_alignment, int32_t vertical_alignment, std::string debug_name)
{
    // Default stretch, padding and gap stay as the gui_row_col constructor leaves them; begin_row
    // is the variant that sets them.
    auto* row = new gui_row_col(
        open_container(), gui_row_col::row, 0, horizontal_alignment, vertical_alignment, std::move(debug_name));
    open(row);
    return row;
}

gui_row_col* gui_builder::begin_vertical(
    int32_t horizontal_alignment, int32_t vertical_alignment, std::string debug_name)
{
    auto* column = new gui_row_col(
        open_container(), gui_row_col::column, 0, horizontal_alignment, vertical_alignment, std::move(debug_name));
    open(column);
    return column;
}

gui_row_col* gui_builder::begin_row(int32_t horizontal_alignment, int32_t vertical_alignment, std::string debug_name)
{
    auto* row = new gui_row_col(
        open_container(), gui_row_col::row, 0, horizontal_alignment, vertical_alignment, std::move(debug_name));
    // Only the horizontal alignment is tested, since that is a row's main axis. A vertical fill
    // alone leaves the default stretch untouched.
    if (horizontal_alignment == k_builder_row_fill)
        row->set_default_stretch(1.0f);
    open(row);
    // This setter works on the innermost open container, so it has to follow open(row). Called
    // earlier it would change an enclosing row or column, or report a misuse.
    set_row_col_padding_and_gap(0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    return row;
}

gui_row_col* gui_builder::begin_row_spaced(int32_t horizontal_alignment, int32_t vertical_alignment,
    int32_t padding_left, int32_t padding_bottom, int32_t padding_right, int32_t padding_top, int32_t gap,
    std::string debug_name)
{
    gui_row_col* row = begin_row(horizontal_alignment, vertical_alignment, std::move(debug_name));
    // Replaces the zeros begin_row has just set. The whole numbers are unscaled lengths and are
    // scaled inside the call: a gap of 5 at scale 1.5 becomes 7.
    set_row_col_padding_and_gap(static_cast<float>(padding_left), static_cast<float>(padding_bottom),
        static_cast<float>(padding_right), static_cast<float>(padding_top), static_cast<float>(gap));
    return row;
}

gui_row_col* gui_builder::begin_uniform_row(int32_t vertical_alignment, std::string debug_name)
{
    // Differs from begin_row in passing 1 where the other rows pass 0, in having its horizontal
    // alignment fixed to fill, and in leaving padding and gap as constructed.
    auto* row = new gui_row_col(
        open_container(), gui_row_col::row, 1, k_builder_row_fill, vertical_alignment, std::move(debug_name));
    row->set_default_stretch(1.0f);
    open(row);
    return row;
}

gui_widget* gui_builder::begin_layering() { return open(new gui_layering_widget(open_container())); }

gui_widget* gui_builder::begin_squisher(int32_t id)
{
    gui_controls_provider* provider = m_controller;
    return open(new gui_squisher(id, open_container(), provider));
}

gui_widget* gui_builder::begin_switcher(int32_t id)
{
    gui_controls_provider* provider = m_controller;
    return open(new gui_switcher(id, provider, open_container(), false));
}

gui_scroller* gui_builder::begin_scroller(int32_t horizontal, int32_t vertical, const std::string& background_image)
{
    auto* area
        = new gui_scroll_controller(horizontal, vertical, scale_image_name(background_image), open_container(), m_skin);
    // The scroll area is what its parent holds (and the root when nothing was open); the viewport is where the
    // content goes and what the last-widget settings reach (its set_id names the whole area).
    place(area);
    gui_scroller* viewport = area->viewport();
    m_last = viewport;
    // Pushed directly instead of through open, which would place the viewport as well. With
    // nothing else open, place would then take it for a second root and delete the scroll area
    // that holds it. The one matching end_container pops the viewport and so closes the whole
    // scroller.
    m_open.push_back(viewport);
    return viewport;
}

gui_scroller* gui_builder::begin_vertical_scroller() { return begin_scroller(0, 1, std::string()); }

void gui_builder::end_container()
{
    if (m_open.empty())
        builder_caller_error("end_container", "no container is open");
    else
        m_open.pop_back();
    // After a close no widget counts as the last one, not even the container just closed. Settings
    // meant for a container itself must therefore come right after its begin call, before its
    // first child takes over m_last.
    m_last = nullptr;
}

// ---- Packer settings ----

void gui_builder::pack_left()
{
    // The side is set on the open packer, not on the last widget, so a call made inside a nested
    // row is a misuse even when a packer lies further out.
    if (gui_packer* packer = open_packer())
        packer->set_pack_side(gui_position_left);
}

void gui_builder::pack_right()
{
    if (gui_packer* packer = open_packer())
        packer->set_pack_side(gui_position_right);
}

void gui_builder::pack_bottom()
{
    if (gui_packer* packer = open_packer())
        packer->set_pack_side(gui_position_bottom);
}

void gui_builder::pack_top()
{
    if (gui_packer* packer = open_packer())
        packer->set_pack_side(gui_position_top);
}

void gui_builder::pack_fill()
{
    if (gui_packer* packer = open_packer())
        packer->set_pack_side(gui_position_fill);
}

void gui_builder::set_packer_padding(float horizontal, float vertical)
{
    gui_packer* packer = open_packer();
    if (!packer)
        return;
    // The padding is cut to whole units before it goes back to float: 2.5 at scale 1.5 is 3.75 and
    // is stored as 3.
    packer->set_float(gui_padding_horizontal, static_cast<float>(scaled(horizontal)));
    packer->set_float(gui_padding_vertical, static_cast<float>(scaled(vertical)));
}

// ---- Row and column settings ----

void gui_builder::set_row_col_stretch(float weight)
{
    // The weight is passed on as it is; unlike the paddings it is no length and does not follow
    // the builder's scale.
    if (gui_row_col* row_col = open_row_col())
        row_col->set_default_stretch(weight);
}

void gui_builder::set_row_col_padding(float left, float bottom, float right, float top)
{
    gui_row_col* row_col = open_row_col();
    if (!row_col)
        return;
    // Each side is scaled and truncated on its own before the gap is summed, so the gap equals the
    // paddings really set. With left and right 2.5 at scale 1.5, both become 3 and a row's gap is
    // 6, where scaling the sum would give 7.
    const int32_t l = scaled(left);
    const int32_t b = scaled(bottom);
    const int32_t r = scaled(right);
    const int32_t t = scaled(top);
    // Neighbours stand apart by both of their paddings on the main axis.
    const int32_t gap = row_col->orientation() == gui_row_col::column ? t + b : r + l;
    row_col->set_padding(l, b, r, t);
    row_col->set_gap(gap);
    row_col->invalidate(gui_width_stale | gui_height_stale);
}

void gui_builder::set_row_col_padding_and_gap(float left, float bottom, float right, float top, float gap)
{
    gui_row_col* row_col = open_row_col();
    if (!row_col)
        return;
    // The gap is given separately here and need not match the paddings, unlike in
    // set_row_col_padding.
    row_col->set_padding(scaled(left), scaled(bottom), scaled(right), scaled(top));
    row_col->set_gap(scaled(gap));
    row_col->invalidate(gui_width_stale | gui_height_stale);
}

// ---- Leaves ----

namespace {

// The parent of a new leaf: the innermost open container, which must exist.
gui_widget* builder_leaf_parent(const gui_builder& builder, const char* operation)
{
    gui_widget* parent = builder.open_container();
    if (!parent)
        builder_caller_error(operation, "a leaf widget needs an open container");
    return parent;
}

} // namespace

gui_widget* gui_builder::add_widget(gui_widget* widget)
{
    // The widget must not be null. It was built elsewhere, so its parent is set here; with nothing
    // open the parent is null and place makes the widget the root, which is why this call does not
    // ask for an open container as the leaves do.
    widget->set_parent(open_container());
    return place(widget);
}

gui_widget* gui_builder::add_label(const std::string& text, int32_t style)
{
    gui_widget* parent = builder_leaf_parent(*this, "add_label");
    // The provider is created for this one text, and the final true goes with that ownership.
    // add_text and add_bound_text pass false because their providers belong to others.
    return place(new gui_text(-1, new gui_simple_text_provider(text), style, parent, true));
}

gui_widget* gui_builder::add_text(int32_t id, int32_t style)
{
    gui_widget* parent = builder_leaf_parent(*this, "add_text");
    gui_text_provider* provider = m_controller;
    return place(new gui_text(id, provider, style, parent, false));
}

gui_widget* gui_builder::add_bound_text(gui_text_provider* binding, int32_t style)
{
    gui_widget* parent = builder_leaf_parent(*this, "add_bound_text");
    return place(new gui_text(-1, binding, style, parent, false));
}

gui_widget* gui_builder::add_image(const std::string& image, int32_t horizontal_mode, int32_t vertical_mode,
    float alpha, int32_t aspect_mode, bool clip)
{
    gui_widget* parent = builder_leaf_parent(*this, "add_image");
    auto* widget = new gui_image(parent, clip ? gui_flag_clip : 0, horizontal_mode, vertical_mode, aspect_mode,
        new gui_simple_image_provider(scale_image_name(image)));
    widget->set_alpha(alpha);
    return place(widget);
}

// A placard without a caption: the image stretched across (separator lines), at its own height.
gui_widget* gui_builder::add_placard(const std::string& image)
{
    gui_widget* parent = builder_leaf_parent(*this, "add_placard");
    return place(
        new gui_placard(-1, nullptr, scale_image_name(image), gui_bkgnd_stretch_x, parent, gui_placard_font()));
}

gui_widget* gui_builder::add_horizontal_space(float width)
{
    gui_widget* parent = builder_leaf_parent(*this, "add_horizontal_space");
    // Only the width is scaled and the height is 0, so the spacer asks for room in one direction;
    // add_vertical_space does the reverse.
    return place(new gui_spacer(parent, scaled(width), 0));
}

gui_widget* gui_builder::add_vertical_space(float height)
{
    gui_widget* parent = builder_leaf_parent(*this, "add_vertical_space");
    return place(new gui_spacer(parent, 0, scaled(height)));
}

gui_widget* gui_builder::add_filler()
{
    gui_widget* parent = builder_leaf_parent(*this, "add_filler");
    return place(new gui_spacer(parent, 0, 0));
}

gui_widget* gui_builder::add_placeholder(int32_t id)
{
    gui_widget* parent = builder_leaf_parent(*this, "add_placeholder");
    return place(new gui_wc_placeholder(id, parent));
}

// ---- Decorators and settings of the last widget ----

namespace {

gui_widget* builder_last(gui_widget* last, const char* operation)
{
    if (!last)
        builder_caller_error(operation, "there is no last widget (none made since the last end_container)");
    return last;
}

gui_text* builder_last_text(gui_widget* last, const char* operation)
{
    // builder_last has already reported a missing widget, and the cast of its null result is null
    // again. The test of last below keeps that case from being reported a second time as a wrong
    // type.
    auto* text = dynamic_cast<gui_text*>(builder_last(last, operation));
    if (last && !text)
        builder_caller_error(operation, "the last widget is not a text");
    return text;
}

} // namespace

void gui_builder::add_solid_background(int32_t colour, float alpha)
{
    if (gui_widget* last = builder_last(m_last, "add_solid_background"))
        last->add_decorator(std::make_unique<gui_decorator_solid_bkgnd>(colour, alpha));
}

void gui_builder::add_rounded_background(int32_t colour, int32_t radius, float alpha, gui_controls_provider* visibility)
{
    // The decorator takes the radius before the colour, the reverse of this method's own order.
    // Both are int32_t, so swapping them would compile without a message.
    if (gui_widget* last = builder_last(m_last, "add_rounded_background"))
        last->add_decorator(std::make_unique<gui_decorator_rounded_solid_bkgnd>(radius, colour, alpha, visibility));
}

void gui_builder::add_focus_ring(const std::string& image, bool always_shown)
{
    gui_widget* last = builder_last(m_last, "add_focus_ring");
    if (!last)
        return;
    auto ring = std::make_unique<gui_decorator_focus_ring>(scale_image_name(image), always_shown);
    // Has to come before the move below, which leaves ring empty.
    ring->set_cell(0, 0, 1, 1);
    last->add_decorator(std::move(ring));
}

void gui_builder::set_last_widget_id(int32_t id)
{
    if (gui_widget* last = builder_last(m_last, "set_last_widget_id"))
        last->set_id(id);
}

void gui_builder::set_last_help_text(std::string text)
{
    if (gui_widget* last = builder_last(m_last, "set_last_help_text"))
        last->set_help_text(std::move(text));
}

void gui_builder::set_last_focus_image(const std::string& image)
{
    // The name goes through scale_image_name as the other builder images do, so callers pass the
    // plain name at any scale.
    if (gui_widget* last = builder_last(m_last, "set_last_focus_image"))
        last->set_focus_image(scale_image_name(image));
}

void gui_builder::set_text_alignment(int32_t alignment)
{
    // builder_last_text gives null for a missing widget or one that is not a text, and the setting
    // is then dropped.
    if (gui_text* text = builder_last_text(m_last, "set_text_alignment"))
        text->set_alignment(alignment);
}

void gui_builder::set_text_wrap(bool wrap)
{
    if (gui_text* text = builder_last_text(m_last, "set_text_wrap"))
        text->set_wrap(wrap);
}
