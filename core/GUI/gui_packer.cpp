/*
 * Arranges a widget's children by cutting slices off a shrinking rectangle, and works out how
 * large that widget wants to be. Each child carries its pack position as an entry, written when it
 * is added. layout walks the children forwards and gives each a slice of what the earlier ones
 * left; the measuring methods add up sizes from the last child back to the first, so a change to
 * gaps or paddings in one direction belongs in the other too. draw paints only the background
 * image, which also sets a minimum for the measured size.
 */
#include "core/GUI/gui_packer.h"

#include "core/GUI/gui_skin.h"
#include "core/types/output_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

// Mixed int and float arithmetic truncates toward zero at each step.
int32_t packer_truncate(float value) { return static_cast<int32_t>(value); }

bool packer_is_side(int32_t position) { return position >= gui_position_left && position <= gui_position_fill; }

// The child's pack position as the layout uses it: an int entry in 0-5, anything else fill.
int32_t packer_layout_position(const gui_widget& child)
{
    const std::optional<int32_t> position = child.get_int(gui_pack_position);
    return position && packer_is_side(*position) ? *position : gui_position_fill;
}

// The measuring passes skip a child whose position is an int outside 0-5 and treat "no int" as fill.
struct packer_measure_position {
    bool skipped = false;
    int32_t side = gui_position_fill;
};

packer_measure_position packer_measuring_position(const gui_widget& child)
{
    const std::optional<int32_t> position = child.get_int(gui_pack_position);
    if (!position)
        return {};
    // Such a child adds nothing to the measured size, yet layout still places it: an entry of 9 is
    // skipped here and gets the whole remaining budget there.
    if (!packer_is_side(*position))
        return { true, gui_position_fill };
    return { false, *position };
}

// The name the trace prints for a position: the enum's name for 0-10, else "INVALID".
const char* packer_trace_position_name(const gui_widget& child)
{
    const std::optional<int32_t> position = child.get_int(gui_pack_position);
    // This is the stored value, not the one layout acts on: 9 prints its own name although the
    // child is laid out as fill.
    const int32_t value = position.value_or(gui_position_fill);
    const char* name = gui_position_name(value);
    return name ? name : "INVALID";
}

// The background image named on the packer, or null when none (an empty name counts as none).
const std::string* packer_background_image(const gui_widget& packer)
{
    const std::string* image = packer.get_string(gui_bkgnd_image);
    return image && !image->empty() ? image : nullptr;
}

float packer_horizontal_gap(const gui_widget& packer)
{
    return packer.get_float(gui_padding_horizontal, gui_padding_all, -1, 0.0f);
}

float packer_vertical_gap(const gui_widget& packer)
{
    return packer.get_float(gui_padding_vertical, gui_padding_all, -1, 0.0f);
}

} // namespace

gui_packer::gui_packer(
    const std::string& background_image, int32_t background_mode, gui_widget* parent, std::string debug_name)
    : gui_widget(-1, parent, 0)
    , m_debug_name(std::move(debug_name))
{
    if (!background_image.empty())
        set_string(gui_bkgnd_image, background_image);
    // Stored even without an image, so that an image named later is drawn with this mode.
    set_int(gui_bkgnd_mode, background_mode);
}

std::string gui_packer::describe_widget() const { return "packer " + m_debug_name; }

// The side is copied at the moment of adding, so a later change of m_pack_side leaves earlier
// children where they are.
void gui_packer::child_added(gui_widget* child) { child->set_int(gui_pack_position, m_pack_side); }

// The budget starts as the bounds less the paddings. A side child takes a strip across it and
// moves that edge inwards past the gap, so order matters: a top child ahead of a left one spans
// the full width, behind it only the rest. Centre and fill children leave the budget alone, so
// later children can overlap them.
void gui_packer::layout()
{
    const std::optional<float> trace_value = get_float(gui_trace_repack);
    const bool trace = trace_value && *trace_value > 0.0f;
    const gui_rect own = bounds();
    // The trace names each child with its text (a text box's whole content), so all of it goes out through the
    // output filter.
    if (trace) {
        UTL_filtered_fprintf(stdout, "Repack trace for %p (%s)\n", static_cast<void*>(this), describe_widget().c_str());
        UTL_filtered_fprintf(stdout, "  Budget: %d,%d,%d,%d (%d x %d)\n", own.left, own.bottom, own.right, own.top,
            own.width(), own.height());
    }

    // The natural height is the one for the natural width, not for the current width. Spare space
    // never drops below 0: 200 wide with a natural 150 gives 50, 120 wide gives 0.
    const int32_t natural_width = cached_width();
    const int32_t natural_height = cached_height(natural_width);
    const int32_t spare_width = std::max(0, own.width() - natural_width);
    const int32_t spare_height = std::max(0, own.height() - natural_height);

    int32_t budget_left = packer_truncate(static_cast<float>(own.left) + padding_left());
    int32_t budget_bottom = packer_truncate(static_cast<float>(own.bottom) + padding_bottom());
    int32_t budget_right = packer_truncate(static_cast<float>(own.right) - padding_right());
    int32_t budget_top = packer_truncate(static_cast<float>(own.top) - padding_top());
    // Fixed before the loop, so every child is offered the same inner size; the shrinking budget
    // enters only through effective_width and the slice.
    const int32_t inner_width = budget_right - budget_left;
    const int32_t inner_height = budget_top - budget_bottom;
    const float gap_h = packer_horizontal_gap(*this);
    const float gap_v = packer_vertical_gap(*this);

    // Nothing below calls out of the layout code, but a copy keeps the walk independent of the child list.
    const std::vector<gui_widget*> children_now = children();
    int32_t index = 0;
    for (gui_widget* child : children_now) {
        const int32_t position = packer_layout_position(*child);
        if (trace) {
            UTL_filtered_fprintf(stdout, "  Child %d: %p (%s), pos=%s\n", index, static_cast<void*>(child),
                child->describe_widget().c_str(), packer_trace_position_name(*child));
        }

        const int32_t width = child->get_preferred_width(inner_width, spare_width);
        int32_t effective_width = width;
        // These children are stretched to the budget's width unless aligned otherwise, so their
        // height must be measured at that width. With a budget from 10 to 110 and a preferred
        // width of 40, the height is asked for at 100; an aligned child is asked at 40.
        if (position == gui_position_bottom || position == gui_position_top || position == gui_position_fill) {
            const std::optional<int32_t> align = child->get_int(gui_align_h);
            if (!align || *align == gui_position_fill) {
                effective_width = budget_right - budget_left;
                if (trace) {
                    UTL_filtered_fprintf(stdout, "    Child %s wanted %d but will get %d\n",
                        child->describe_widget().c_str(), width, effective_width);
                }
            }
        }
        const int32_t height = child->get_preferred_height(inner_height, spare_height, effective_width);
        if (trace)
            UTL_filtered_fprintf(
                stdout, "    Child dimensions: w=%d,effective_w=%d,h=%d\n", width, effective_width, height);

        gui_rect slice;
        switch (position) {
        case gui_position_left:
            slice = { budget_left, budget_bottom, budget_left + width, budget_top };
            // The gap is applied in float and then cut: edge 10, width 25 and gap 2.5 give 37. On
            // the right, edge 100 becomes 72, so the same gap leaves 2 units here and 3 there.
            budget_left = packer_truncate(static_cast<float>(budget_left + width) + gap_h);
            break;
        case gui_position_right:
            slice = { budget_right - width, budget_bottom, budget_right, budget_top };
            budget_right = packer_truncate(static_cast<float>(budget_right - width) - gap_h);
            break;
        case gui_position_bottom:
            slice = { budget_left, budget_bottom, budget_right, budget_bottom + height };
            budget_bottom = packer_truncate(static_cast<float>(budget_bottom + height) + gap_v);
            break;
        case gui_position_top:
            slice = { budget_left, budget_top - height, budget_right, budget_top };
            budget_top = packer_truncate(static_cast<float>(budget_top - height) - gap_v);
            break;
        case gui_position_center: {
            // Floor rounds down below zero too, unlike the truncation of the budget. A budget from
            // 10 to 100 and a width of 25 give 42.5, so left is 42.
            const int32_t left = static_cast<int32_t>(std::floor((budget_left + budget_right - width) * 0.5));
            const int32_t bottom = static_cast<int32_t>(std::floor((budget_bottom + budget_top - height) * 0.5));
            slice = { left, bottom, left + width, bottom + height };
            break;
        }
        default: // fill
            slice = { budget_left, budget_bottom, budget_right, budget_top };
            break;
        }
        if (trace) {
            UTL_filtered_fprintf(stdout, "    Child before clamp and alignment: %d,%d,%d,%d (%d x %d)\n", slice.left,
                slice.bottom, slice.right, slice.top, slice.width(), slice.height());
        }

        // Once earlier children have used up the budget its edges can cross; a slice from 50 to 40
        // becomes an empty one at 50. This comes first so that the alignment is not handed a
        // negative extent.
        slice.right = std::max(slice.right, slice.left);
        slice.top = std::max(slice.top, slice.bottom);
        // The budget has already moved on, so alignment and margins change this child's bounds but
        // not the space of its siblings.
        child->apply_alignment_and_margins(width, height, slice);
        child->set_bounds(slice);
        if (trace) {
            UTL_filtered_fprintf(stdout, "    Child set to %d,%d,%d,%d (%d x %d)\n", slice.left, slice.bottom,
                slice.right, slice.top, slice.width(), slice.height());
        }
        ++index;
    }
}

// Left, right, centre and fill children add their width and a gap; top and bottom ones only set a
// minimum. Left 30, top 40 and fill 50 with gap 4 and no paddings run 54, 54, 88, and end at 84,
// which is 30 + 4 + 50.
void gui_packer::measure_width(int32_t& out)
{
    const float gap_h = packer_horizontal_gap(*this);
    int32_t width = 0;
    // From the last child outwards: a bottom or top child spans everything packed after it.
    for (auto it = children().rbegin(); it != children().rend(); ++it) {
        gui_widget* child = *it;
        const packer_measure_position position = packer_measuring_position(*child);
        if (position.skipped)
            continue;
        const int32_t child_width = child->get_preferred_width(0, 0);
        if (position.side == gui_position_bottom || position.side == gui_position_top)
            width = std::max(width, child_width);
        else
            width = packer_truncate(static_cast<float>(width) + (gap_h + static_cast<float>(child_width)));
    }
    // The paddings, less the one gap too many.
    width = packer_truncate(static_cast<float>(width) + ((padding_left() + padding_right()) - gap_h));

    if (const std::string* image = packer_background_image(*this)) {
        int32_t image_width = 0;
        int32_t image_height = 0;
        gui_skin_image_size(*image, image_width, image_height);
        const std::optional<int32_t> mode = get_int(gui_bkgnd_mode);
        // The image is a floor under the finished width, paddings included. stretch_y demands the
        // whole image width, flood nothing, and other modes or no entry two thirds plus one: 32
        // gives 22.
        if (mode && *mode == gui_bkgnd_stretch_y)
            width = std::max(width, image_width);
        else if (!mode || *mode != gui_bkgnd_flood)
            width = std::max(width, 2 * image_width / 3 + 1); // room for the two end caps of a three-slice
    }
    out = width;
}

// Goes forwards first to find each child's width, since its height depends on it, then backwards
// to add up the heights.
void gui_packer::measure_height(int32_t width, int32_t& out)
{
    const float gap_h = packer_horizontal_gap(*this);
    const float gap_v = packer_vertical_gap(*this);
    const std::vector<gui_widget*>& list = children();

    // The width each child is measured at, in index order (the paddings are not taken off).
    std::vector<int32_t> widths(list.size(), 0);
    int32_t remaining = width;
    for (size_t i = 0; i < list.size(); ++i) {
        const packer_measure_position position = packer_measuring_position(*list[i]);
        if (position.skipped)
            continue;
        switch (position.side) {
        case gui_position_left:
        case gui_position_right:
            widths[i] = list[i]->get_preferred_width(0, 0);
            // Only children further on see the reduced width: 200 less 60 and a gap of 4 leaves
            // 136 for a following top child, while one earlier in the list is measured at 200.
            remaining = packer_truncate(static_cast<float>(remaining) - (gap_h + static_cast<float>(widths[i])));
            break;
        case gui_position_center:
            widths[i] = list[i]->get_preferred_width(0, 0);
            break;
        default:
            widths[i] = remaining;
            break;
        }
    }

    int32_t height = 0;
    // The axes swap against measure_width: left and right set a minimum, the others stack. Top 20,
    // left 40 and fill 50 with gap 4 run 54, 54, 78, and end at 74 without paddings.
    for (size_t i = list.size(); i-- > 0;) {
        const packer_measure_position position = packer_measuring_position(*list[i]);
        if (position.skipped)
            continue;
        const int32_t child_height = list[i]->get_preferred_height(0, 0, widths[i]);
        if (position.side == gui_position_left || position.side == gui_position_right)
            height = std::max(height, child_height);
        else
            height = packer_truncate(static_cast<float>(height) + (static_cast<float>(child_height) + gap_v));
    }
    height = packer_truncate(static_cast<float>(height) + ((padding_bottom() + padding_top()) - gap_v));

    if (const std::string* image = packer_background_image(*this)) {
        int32_t image_width = 0;
        int32_t image_height = 0;
        gui_skin_image_size(*image, image_width, image_height);
        const std::optional<int32_t> mode = get_int(gui_bkgnd_mode);
        if (mode && *mode == gui_bkgnd_stretch_x)
            height = packer_truncate(std::max(static_cast<float>(height), static_cast<float>(image_height)));
        else if (!mode || *mode != gui_bkgnd_flood)
            height = std::max(height, 2 * image_height / 3 + 1);
    }
    out = height;
}

void gui_packer::draw(OGL_draw_context& context, const gui_rect& bounds, const gui_rect&)
{
    const std::string* image = packer_background_image(*this);
    if (!image)
        return;
    gui_skin_draw request;
    // A missing mode counts as stretch_xy; when the mode lookup answers false, nothing is drawn.
    if (!gui_background_draw_modes(get_int(gui_bkgnd_mode).value_or(gui_bkgnd_stretch_xy), request))
        return;
    request.image = *image;
    request.rect = bounds;
    request.column = 0;
    request.row = 0;
    request.columns = 1;
    request.rows = 1;
    request.colour_index = 51;
    // Fading an ancestor fades the background too: 0.5 here under a parent at 0.8 gives 0.4.
    // Without a parent the factor is 1.
    request.alpha = alpha() * (parent() ? parent()->get_effective_alpha() : 1.0f);
    gui_draw_skin_image(context, request);
}
