/*
 * Keeps each floating window as a record in one list, sorted by layer from the highest down and
 * from front to back within a layer, and derives everything on screen from it. The manager looks
 * records up by their content controller and changes the list; restack then rebuilds the desktop's
 * child order, the modal barrier and the keyboard focus, and layout recomputes the rectangles. A
 * window may also live in an OS window of its own, reached through optional service callbacks that
 * have fallbacks here. Hidden records stay in the list with frame alpha 0, so list membership does
 * not mean visibility.
 */
#include "core/GUI/gui_floating_window.h"

#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_mouse.h"
#include "core/debug/debug_log.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cmath>

namespace {

// Used when no service lists the OS windows, or when window 0 cannot be read.
constexpr gui_rect k_default_main_window { 0, 0, 1280, 768 };

// Fetched anew for each use and held by the caller for the length of its call. The callbacks
// inside are optional, so test each one before calling it.
std::shared_ptr<const gui_os_window_services> os_services() { return UTL_services<gui_os_window_services>::get(); }

// The overlap area of two rectangles; 0 when they do not overlap.
int64_t overlap_area(const gui_rect& a, const gui_rect& b)
{
    const gui_rect common = a.intersect(b);
    if (common.is_empty())
        return 0;
    // Both factors are widened before the product: 100000 by 100000 units gives 10000000000, which
    // does not fit in 32 bits.
    return static_cast<int64_t>(common.width()) * static_cast<int64_t>(common.height());
}

// The union of every OS window's bounds.
gui_rect union_of_os_windows()
{
    gui_rect total {};
    bool any = false;
    const int32_t count = gui_os_window_count();
    for (int32_t i = 0; i < count; ++i) {
        gui_rect bounds {};
        int32_t usage = 0;
        if (!gui_os_window_at(i, bounds, usage))
            continue;
        // The first window found seeds the union. Starting from the zero rectangle would drag the
        // origin in: a single window from 1920 to 3200 would come out as 0 to 3200.
        if (!any) {
            total = bounds;
            any = true;
            continue;
        }
        total = { std::min(total.left, bounds.left), std::min(total.bottom, bounds.bottom),
            std::max(total.right, bounds.right), std::max(total.top, bounds.top) };
    }
    return any ? total : k_default_main_window;
}

gui_rect os_total_bounds()
{
    const auto services = os_services();
    gui_rect out {};
    if (services->total_bounds) {
        services->total_bounds(out);
        return out;
    }
    return union_of_os_windows();
}

// The OS window the rectangle overlaps most (the first on ties); false when it overlaps none.
bool os_find_window_for_rect(const gui_rect& rect, gui_rect& out)
{
    const auto services = os_services();
    if (services->find_window_for_rect)
        return services->find_window_for_rect(rect, out);
    // Starting at 0 with a strict comparison makes a window without overlap lose and the first of
    // two equal ones win. When nothing overlaps, out is left untouched.
    int64_t best = 0;
    const int32_t count = gui_os_window_count();
    for (int32_t i = 0; i < count; ++i) {
        gui_rect bounds {};
        int32_t usage = 0;
        if (!gui_os_window_at(i, bounds, usage))
            continue;
        const int64_t area = overlap_area(rect, bounds);
        if (area > best) {
            best = area;
            out = bounds;
        }
    }
    return best > 0;
}

// Without the service, one unit of overlap with some OS window is enough.
bool os_maps_to_screen(const gui_rect& rect)
{
    const auto services = os_services();
    if (services->maps_to_screen)
        return services->maps_to_screen(rect);
    gui_rect ignored {};
    return os_find_window_for_rect(rect, ignored);
}

bool os_window_bounds(gui_os_window window, gui_rect& out)
{
    const auto services = os_services();
    // On a null handle or a missing callback out is not written, so callers can keep the rectangle
    // they already have.
    return window && services->os_window_bounds && services->os_window_bounds(window, out);
}

void os_destroy_window(gui_os_window window)
{
    const auto services = os_services();
    if (window && services->destroy_window)
        services->destroy_window(window);
}

// The OS window a positioning mode centres on for a monitor index (see the mode table): the main window for -1,
// else the monitor's full-screen bounds, else the main window for index 0; any other index gives the main window
// too, except in mode 2, which gets an all-zero rectangle (false).
bool monitor_rect(int32_t index, int32_t mode, gui_rect& out)
{
    // The main window is written first, so the later branches that return true without a monitor
    // rectangle already hold their answer.
    out = gui_os_main_window_bounds();
    if (index < 0)
        return true;
    const auto services = os_services();
    gui_rect bounds {};
    if (services->fullscreen_bounds_for_monitor && services->fullscreen_bounds_for_monitor(index, bounds)) {
        out = bounds;
        return true;
    }
    if (index == 0 || mode != gui_window_mode_fill)
        return true;
    out = {};
    return false;
}

bool is_framed(int32_t kind) { return kind == gui_window_kind_framed || kind == gui_window_kind_framed_bare; }

// Halves go away from zero in both directions: 2.5 gives 3 and -2.5 gives -3.
int32_t round_half_away(float value) { return static_cast<int32_t>(std::round(value)); }

} // namespace

// ---- The OS windows ----

int32_t gui_os_window_count()
{
    const auto services = os_services();
    // One window is assumed without the service, which agrees with gui_os_window_at answering for
    // index 0 alone in that case.
    return services->window_count ? services->window_count() : 1;
}

bool gui_os_window_at(int32_t index, gui_rect& bounds, int32_t& usage)
{
    const auto services = os_services();
    if (services->window_at)
        return services->window_at(index, bounds, usage);
    if (index != 0)
        return false;
    bounds = k_default_main_window;
    usage = 0;
    return true;
}

gui_rect gui_os_main_window_bounds()
{
    gui_rect bounds {};
    int32_t usage = 0;
    // Index 0 is taken to be the main window throughout this code.
    return gui_os_window_at(0, bounds, usage) ? bounds : k_default_main_window;
}

gui_rect gui_os_total_bounds() { return os_total_bounds(); }

// ---- The record ----

gui_floating_window_controller::gui_floating_window_controller(gui_floating_window_mgr* manager,
    gui_desktop_widget* desktop, gui_widget_controller* content, int32_t layer, int32_t kind)
    : gui_widget_controller("Floating window frame")
    , m_kind(kind)
    , m_layer(layer)
    , m_manager(manager)
    , m_desktop(desktop)
    , m_content(content)
{
    // The frame has to exist before the content is added, because it is the parent widget the
    // content is put under.
    m_frame = new gui_floating_window_frame(this);
    set_root_widget(m_frame);
    m_frame->set_bounds({ 0, 0, 1, 1 });
    if (content) {
        // The window starts at the bounds the content's root widget has now, so size that widget
        // before calling add_window. Content without a root widget leaves m_rect at its initial
        // value.
        if (content->root_widget())
            m_rect = content->root_widget()->bounds();
        add_child_controller(content, true, m_frame);
    }
}

gui_floating_window_controller::~gui_floating_window_controller()
{
    *m_alive = false;
    // The handle leaves the member before the destroy call, so code running during that call finds
    // no OS window on this record. The alive flag was cleared first, which turns a late close
    // callback into a no-op.
    gui_os_window window = m_os_window;
    m_os_window = nullptr;
    os_destroy_window(window);
}

std::string gui_floating_window_controller::describe() const { return "Floating window controller (" + m_title + ")"; }

// Content that leaves its record by this route takes its window down with it. Code that is already
// dismantling or hiding a window calls the base class version by its qualified name, so that it
// does not come back into remove_window.
void gui_floating_window_controller::remove_child_controller(gui_widget_controller* child)
{
    gui_widget_controller::remove_child_controller(child);
    if (m_desktop && m_manager && child)
        m_manager->remove_window(child, 0);
}

void gui_floating_window_controller::invalidate_window()
{
    // Both marks matter: the frame places itself from the record, while the desktop's layout
    // computes the rectangle for the modes that are not free.
    if (m_frame)
        m_frame->invalidate(gui_needs_layout);
    if (m_desktop)
        m_desktop->invalidate(gui_needs_layout);
}

bool gui_floating_window_controller::is_active_window() const
{
    if (m_layer != 1 || !m_desktop)
        return false;
    // The result includes hidden records, but hide_window moves a record to the back of its layer,
    // behind the ones still shown.
    const std::vector<gui_floating_window_controller*> layer = m_desktop->windows_of_layer(1);
    return !layer.empty() && layer.front() == this;
}

void gui_floating_window_controller::close_window()
{
    gui_widget_controller* content = m_content;
    if (!content || !m_manager)
        return;
    // Without this style bit closing merely hides the window, and its record stays ready for a
    // later show_window.
    if ((m_style & gui_window_style_close_deletes) != 0)
        content->close_later();
    if (m_manager->has_window(content))
        m_manager->show_window(content, false);
}

void gui_floating_window_controller::os_window_closed()
{
    const auto services = os_services();
    // While the program is quitting the window keeps its mode and is not closed from here.
    if (services->quit_requested && services->quit_requested())
        return;
    // Going back to free mode first releases the OS window and restores the saved desktop place,
    // so the record is an ordinary desktop window by the time it is hidden.
    set_positioning_mode(gui_window_mode_free, m_monitor);
    close_window();
}

// Shrinks and shifts a free window to fit the OS window it overlaps most, or the main window if it
// overlaps none. The other modes get their rectangle from layout, so they are left alone. With
// strict set, a strip of the window is also kept inside on all four sides.
void gui_floating_window_controller::keep_on_screen(bool strict)
{
    if (m_mode != gui_window_mode_free || !m_frame)
        return;
    gui_rect grown {};
    (void)m_frame->region_rect(-2, m_rect, grown);
    gui_rect m {};
    if (!os_find_window_for_rect(grown, m))
        m = gui_os_main_window_bounds();
    const bool framed = is_framed(m_kind);
    // A framed window gets room for what is drawn around its content; the other kinds may use the
    // full area.
    const int32_t side = framed ? 20 : 0;
    const int32_t bottom_margin = framed ? 50 : 0;
    const int32_t top_margin = framed ? 40 : 0;
    gui_rect r = m_rect;
    const int32_t width = r.width();
    const int32_t height = r.height();
    const bool resizable = (m_style & gui_window_style_resizable) != 0;
    // The left edge stays and the right one comes in: a framed window 1500 wide on a monitor 1280
    // wide becomes 1260 wide.
    if (resizable && width > m.width())
        r.right = r.left + m.width() - side;
    // The top edge stays and the bottom one comes up: on a monitor 768 high a framed window ends
    // up 718 high. The shift of the top edge below is the alternative to this, not a second step.
    if (resizable && height > m.height()) {
        r.bottom = r.top - m.height() + bottom_margin;
    } else if (r.top + top_margin > m.top) {
        // With the monitor's top at 768 and a framed window's top at 760, the shift is 768 - 40 -
        // 760 = -32, which puts the top at 728.
        r = r.offset(0, m.top - top_margin - r.top);
    }
    if (strict) {
        // The strip is at most 50 units and never more than the window's size before shrinking, so
        // a window 30 wide has to be inside by its whole width. Example with a strip of 50 and the
        // monitor's right edge at 1280: a left edge at 1300 moves to 1230.
        const int32_t c = std::min({ 50, height, width });
        if (r.left > m.right - c)
            r = r.offset(m.right - c - r.left, 0);
        else if (r.right < m.left + c)
            r = r.offset(m.left + c - r.right, 0);
        if (r.top < m.bottom + c)
            r = r.offset(0, m.bottom + c - r.top);
        else if (r.bottom > m.top - c)
            r = r.offset(0, m.top - c - r.bottom);
    }
    // Nothing is marked when the rectangle did not change, so calling this from layout does not by
    // itself ask for another layout.
    if (r != m_rect) {
        m_rect = r;
        invalidate_window();
    }
}

// Moves the window between the desktop and an OS window of its own. The paths that give up return
// before the record is touched, so a refused change leaves mode, monitor, place and size as they
// were.
void gui_floating_window_controller::set_positioning_mode(int32_t mode, int32_t monitor_index)
{
    // All negative indices mean the main window; folding them into -1 lets the comparison below
    // see them as equal.
    if (monitor_index < 0)
        monitor_index = -1;
    // Repeating the current mode and monitor must not destroy and recreate the OS window.
    if (mode == m_mode && monitor_index == m_monitor)
        return;
    if (mode == gui_window_mode_vr && m_mode != gui_window_mode_vr) {
        debug_log_printf(3, "VR", "Warning: a plugin tried to put a window into VR mode when VR is disabled.");
        return;
    }
    const bool was_out = m_mode == gui_window_mode_popped_out || m_mode == gui_window_mode_fullscreen;
    const auto services = os_services();
    // The OS window may report its closing after the record is gone. The callback therefore holds
    // a weak reference to the flag and calls into the record only while the flag still exists and
    // is true.
    const std::weak_ptr<bool> alive = m_alive;
    auto closed = [this, alive] {
        if (const std::shared_ptr<bool> live = alive.lock(); live && *live)
            os_window_closed();
    };

    if (mode == gui_window_mode_popped_out || mode == gui_window_mode_fullscreen) {
        // Work goes on in a copy, because the returns below must leave m_rect as it was.
        gui_rect r = m_rect;
        if (mode == gui_window_mode_popped_out) {
            // Growth keeps the left and bottom edges: with a minimum width of 300, a window from
            // 100 to 300 becomes 100 to 400.
            if (r.width() < m_min_width)
                r.right = r.left + m_min_width;
            if (r.height() < m_min_height)
                r.top = r.bottom + m_min_height;
            if (!os_maps_to_screen(r)) {
                // Towards the main window, so that at least 200 units of it lie on that window.
                const gui_rect main = gui_os_main_window_bounds();
                // With the main window's right edge at 1280, a left edge at 1400 moves to 1080,
                // which is an offset of -320.
                if (r.left > main.right - 200)
                    r = r.offset(main.right - 200 - r.left, 0);
                else if (r.right < main.left + 200)
                    r = r.offset(main.left + 200 - r.right, 0);
                if (r.top < main.bottom + 200)
                    r = r.offset(0, main.bottom + 200 - r.top);
                else if (r.bottom > main.top - 200)
                    r = r.offset(0, main.top - 200 - r.bottom);
                // Still on no OS window: the window stays where and as it was.
                if (!os_maps_to_screen(r))
                    return;
            }
        }
        gui_os_window window = nullptr;
        if (services->create_window) {
            if (mode == gui_window_mode_popped_out) {
                const float scale = gui_ui_scale();
                const int32_t margin = is_framed(m_kind) ? 20 : 0;
                // The size limits are passed with the frame margin added and the interface scale
                // applied: a minimum of 400 on a framed window at scale 1.5 gives (20 + 400) * 1.5
                // = 630. The rectangle itself is passed unscaled.
                const auto limit = [&](int32_t size) {
                    return static_cast<int32_t>(static_cast<float>(margin + size) * scale);
                };
                window = services->create_window(false, r, 0, limit(m_min_width), limit(m_min_height),
                    limit(m_max_width), limit(m_max_height), (m_style & gui_window_style_os_resizable) != 0, m_title,
                    closed);
            } else {
                window = services->create_window(true, r, monitor_index, 0, 0, 0, 0, false, m_title, closed);
            }
        }
        // No OS window could be made: the window keeps its mode, place and size.
        if (!window)
            return;
        // Between pop-out and full screen the saved place stays the one on the desktop; the old OS window goes.
        gui_os_window old = m_os_window;
        if (!was_out) {
            m_saved_left = r.left;
            m_saved_bottom = r.bottom;
        }
        // The new handle is stored before the old window is destroyed, so the record never refers
        // to a destroyed one.
        m_os_window = window;
        os_destroy_window(old);
        m_rect = r;
        // The OS may have placed the window differently from what was asked; its answer wins when
        // it gives one.
        gui_rect bounds {};
        if (os_window_bounds(window, bounds))
            m_rect = bounds;
    } else if (was_out) {
        gui_os_window old = m_os_window;
        m_os_window = nullptr;
        os_destroy_window(old);
        // Only the place comes back, while the size stays what it was in the OS window. With a
        // saved left of 100 and a current left of 500, the window moves by -400.
        m_rect = m_rect.offset(m_saved_left - m_rect.left, m_saved_bottom - m_rect.bottom);
        // The mode has to be set before the next call, since keep_on_screen returns at once while
        // the mode is not free.
        m_mode = mode;
        keep_on_screen(true);
        if (m_frame) {
            m_frame->invalidate(gui_needs_layout);
            m_frame->layout_tree();
        }
    }
    m_mode = mode;
    m_monitor = monitor_index;
    invalidate_window();
}

// ---- The desktop ----

gui_desktop_widget::gui_desktop_widget(gui_floating_window_mgr* manager)
    // A pure move of the desktop must not shift the frames: each frame places itself from its record.
    : gui_widget(-1, nullptr, gui_flag_prepare_child_draw | gui_flag_relayout_on_move)
    , m_manager(manager)
{
}

gui_desktop_widget::~gui_desktop_widget()
{
    // The loop runs over a copy and the member is emptied first, so calls that come back to the
    // desktop during the teardown find no windows. Contents are only detached here and remain with
    // their owners; the records are closed later.
    const std::list<gui_floating_window_controller*> windows = m_windows;
    m_windows.clear();
    for (gui_floating_window_controller* record : windows) {
        gui_widget_controller* content = record->content();
        if (content) {
            if (content->root_widget())
                content->root_widget()->set_parent(nullptr);
            content->set_parent_commander(nullptr);
            // The base class version is called on purpose: the record's own override would go to
            // the manager's remove_window.
            if (content->parent_controller() == record)
                record->gui_widget_controller::remove_child_controller(content);
            record->clear_content();
        }
        if (record->frame())
            record->frame()->set_parent(nullptr);
        record->clear_desktop();
        // Again the base class version, which skips the manager's override and its access to the
        // desktop's list.
        if (m_manager && record->parent_controller() == m_manager)
            m_manager->gui_widget_controller::remove_child_controller(record);
        record->set_parent_commander(nullptr);
        record->close_later();
    }
    // The barrier is a child and goes with the children.
    m_barrier = nullptr;
}

void gui_desktop_widget::notify(int32_t, int32_t, void*) { }

// Decides for each child whether it is drawn, and sets the barrier's alpha just before it is drawn
// so that it follows the fading of the modal windows.
bool gui_desktop_widget::prepare_child_draw(int32_t, gui_widget* child, const gui_rect&)
{
    if (child && child == m_barrier) {
        float sum = 0.0f;
        for (const gui_floating_window_controller* record : m_windows) {
            // The list is sorted by layer, so records above the modal layer are skipped and the
            // first one below it ends the loop.
            if (record->m_layer > gui_window_layer_modal)
                continue;
            if (record->m_layer < gui_window_layer_modal || sum >= 1.0f)
                break;
            const float b = record->frame() ? record->frame()->get_effective_alpha() : 0.0f;
            // Alphas combine as stacked layers do: two modal windows at 0.5 give 0.5 and then 0.5
            // * 0.5 + 0.5 = 0.75, so the sum does not pass 1.
            sum = (1.0f - b) * sum + b;
        }
        m_barrier->set_alpha(sum);
        return true;
    }
    return child && child->get_effective_alpha() > 0.0f;
}

// Keeps the list sorted by descending layer. With layers 3, 1, 1 in the list, a new record of
// layer 1 goes to position 1 in front or position 3 at the back. The record must not be in the
// list already, so unlink it first.
void gui_desktop_widget::insert_window(gui_floating_window_controller* record, bool in_front)
{
    auto it = m_windows.begin();
    while (it != m_windows.end() && (in_front ? (*it)->m_layer > record->m_layer : (*it)->m_layer >= record->m_layer))
        ++it;
    m_windows.insert(it, record);
}

// Takes the record out of the list without deleting it or changing the widgets. The caller puts it
// back or disposes of it, and restacks if the screen has to follow.
gui_floating_window_controller* gui_desktop_widget::unlink_window(gui_widget_controller* content)
{
    for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
        if ((*it)->content() == content) {
            gui_floating_window_controller* record = *it;
            m_windows.erase(it);
            return record;
        }
    }
    return nullptr;
}

void gui_desktop_widget::hide_window(gui_widget_controller* content)
{
    gui_floating_window_controller* record = unlink_window(content);
    if (!record)
        return;
    // The record goes to the back of its layer instead of leaving the list, so it can still be
    // found and shown again.
    insert_window(record, false);
    gui_floating_window_frame* frame = record->frame();
    // Done while the frame is still attached to the desktop, before the steps below cut it off.
    if (frame)
        gui_forget_widget(frame, true);
    if (m_manager && m_manager->is_in_active_tree())
        record->deactivate_tree(true);
    // The manager's override would erase the record from the list it was just put back into, so
    // the base class version is called.
    if (gui_widget_controller* parent = record->parent_controller())
        parent->gui_widget_controller::remove_child_controller(record);
    record->set_parent_commander(nullptr);
    if (frame) {
        // Alpha 0 is the mark of a hidden window that show_window and restack test, so it has to
        // be set before the restack below.
        frame->set_alpha(0.0f);
        frame->set_parent(nullptr);
    }
    restack();
}

// The order is front to back, and hidden windows are included.
std::vector<gui_floating_window_controller*> gui_desktop_widget::windows_of_layer(int32_t layer) const
{
    std::vector<gui_floating_window_controller*> out;
    for (gui_floating_window_controller* record : m_windows) {
        if (record->m_layer == layer)
            out.push_back(record);
    }
    return out;
}

bool gui_desktop_widget::window_takes_clicks(gui_widget_controller* content) const
{
    auto it = std::find_if(m_windows.begin(), m_windows.end(),
        [content](const gui_floating_window_controller* record) { return record->content() == content; });
    if (it == m_windows.end())
        return false;
    const gui_floating_window_controller* window = *it;
    if (window->m_os_window || it == m_windows.begin())
        return true;
    // Walks towards the front past records that have OS windows of their own, since those do not
    // cover this one on the desktop. The window takes clicks if no other kind was met, or if the
    // one met is in a higher layer. Example within one layer: with A popped out in front of B and
    // C, B takes clicks and C does not, because B is in front of it.
    do {
        --it;
    } while (it != m_windows.begin() && (*it)->m_os_window);
    return (*it)->m_os_window || (*it)->m_layer > window->m_layer;
}

// Rebuilds the desktop's children from the record list. Call it after a change to the order of the
// list or to the visibility of a window; it settles the barrier first, then the child order, then
// the focus.
void gui_desktop_widget::restack()
{
    // The modal window: the front visible window of layer 2, unless a lower layer comes first.
    gui_floating_window_controller* modal = nullptr;
    for (gui_floating_window_controller* record : m_windows) {
        if (record->m_layer > gui_window_layer_modal)
            continue;
        if (record->m_layer < gui_window_layer_modal)
            break;
        if (record->frame() && record->frame()->get_effective_alpha() != 0.0f) {
            modal = record;
            break;
        }
    }
    if (!modal && m_barrier) {
        gui_barrier_widget* barrier = m_barrier;
        // The member is cleared before the delete, so nothing called during the delete can reach
        // the dying barrier through it.
        m_barrier = nullptr;
        delete barrier;
    } else if (modal && !m_barrier) {
        m_barrier = new gui_barrier_widget(nullptr, this);
        m_barrier->set_flags(0);
        m_barrier->set_bounds(bounds());
    }

    // The children in list order, the barrier right after the modal window's frame.
    std::vector<gui_widget*> order;
    gui_floating_window_controller* focus_window = nullptr;
    for (gui_floating_window_controller* record : m_windows) {
        gui_floating_window_frame* frame = record->frame();
        // Hidden windows keep their place in the list but are not children of the desktop.
        if (!frame || frame->get_effective_alpha() <= 0.0f)
            continue;
        order.push_back(frame);
        // Earlier children are further in front, so the barrier lies behind the modal window and
        // before all windows that follow, including a second modal one.
        if (record == modal)
            order.push_back(m_barrier);
        if (!focus_window && record->m_layer <= gui_window_layer_dropdown)
            focus_window = record;
    }
    // Whether the keyboard focus belongs to the windows: inside the desktop, or with the manager, where it falls
    // when the window that had it was hidden or removed (a closed sign-in or dialog window); the front window
    // takes it back below, so that keys never go nowhere while a window is shown.
    const bool focus_inside = is_on_focus_path() || (m_manager && gui_focus_target() == m_manager);
    // The focus question above is settled before this step, because detaching children can change
    // where the focus is. When the order is already right, no child is touched.
    if (children() != order) {
        // Only what leaves the desktop leaves the focus chain: a window that stays is moved to its place with its
        // chain untouched, so that a help tip shown or hidden never takes the keyboard focus from the window that
        // has it.
        const std::vector<gui_widget*> old = children();
        // The loop uses a copy, as set_parent changes the child list while it runs.
        for (gui_widget* child : old)
            if (std::find(order.begin(), order.end(), child) == order.end())
                child->set_parent(nullptr);
        // Attaching the children one after another in list order is what gives the desktop that
        // order.
        for (gui_widget* child : order)
            child->set_parent(this);
        // Anything that was a child and is not one now (nothing normally) is not ours to delete.
    }

    // The keyboard focus goes to the front window below the help tips and tool windows.
    if (focus_window) {
        focus_window->remember_focus_path(this);
        if (focus_inside || is_on_focus_path()) {
            gui_commander* target = focus_window;
            // Follows the remembered chain down to its deepest commander, then offers the focus
            // upwards until one accepts. The climb ends at the window itself, so a refusal does
            // not carry the focus to something outside it.
            while (target->focused_child())
                target = target->focused_child();
            for (gui_commander* up = target; up; up = up->parent_commander()) {
                if (gui_take_focus(up) || up == focus_window)
                    break;
            }
        }
    } else {
        // With no window to focus, the desktop or else the manager takes the focus, but only if
        // the desktop is connected to the current focus root. Otherwise it would pull the focus
        // from a tree it does not belong to.
        gui_commander* top = this;
        while (top->parent_commander())
            top = top->parent_commander();
        if (top == gui_focus_root() && top)
            (void)(gui_take_focus(this) || (m_manager && gui_take_focus(m_manager)));
    }
}

// Runs in two passes: free windows first follow the OS windows that moved or resized since the
// last layout, then the other modes compute their rectangles. At the end the present OS window
// bounds are stored as the base for the next comparison.
void gui_desktop_widget::layout()
{
    const gui_rect previous = m_previous_bounds;
    const int32_t count = gui_os_window_count();
    // Follow the OS windows: each free window keeps its place relative to the OS window it lay on most.
    if (previous.right >= previous.left && previous.top >= previous.bottom) {
        for (gui_floating_window_controller* record : m_windows) {
            if (record->m_mode != gui_window_mode_free)
                continue;
            int32_t best = -1;
            int64_t best_area = 0;
            // The overlap is measured against the stored bounds, because the window's rectangle
            // still belongs to the old arrangement.
            for (size_t i = 0; i < m_os_window_rects.size(); ++i) {
                const int64_t area = overlap_area(record->m_rect, m_os_window_rects[i]);
                if (area > best_area) {
                    best_area = area;
                    best = static_cast<int32_t>(i);
                }
            }
            // A window that lay on no OS window, or on one that is gone, keeps its rectangle.
            if (best < 0 || best >= count)
                continue;
            gui_rect n {};
            int32_t usage = 0;
            if (!gui_os_window_at(best, n, usage))
                continue;
            const gui_rect o = m_os_window_rects[static_cast<size_t>(best)];
            const float dw = static_cast<float>(n.width() - o.width());
            const float dh = static_cast<float>(n.height() - o.height());
            const float dx = static_cast<float>(n.left - o.left);
            const float dy = static_cast<float>(n.bottom - o.bottom);
            // Each edge moves with the OS window's origin plus its anchor's share of the growth.
            // With both vertical anchors at 1 and a height going from 768 to 868, a top at 700
            // moves to 800 and stays 68 below the edge. Different anchors on opposite edges would
            // stretch the window.
            gui_rect r = record->m_rect;
            r.left += round_half_away(dw * record->m_anchor_left + dx);
            r.bottom += round_half_away(dh * record->m_anchor_bottom + dy);
            r.right += round_half_away(dw * record->m_anchor_right + dx);
            r.top += round_half_away(dh * record->m_anchor_top + dy);
            if (r != record->m_rect) {
                record->m_rect = r;
                if ((record->m_style & gui_window_style_no_clamp) == 0)
                    record->keep_on_screen(true);
                // Needed even after keep_on_screen, which marks the frame only when it changes the
                // rectangle itself.
                if (record->frame())
                    record->frame()->invalidate(gui_needs_layout);
            }
        }
    }

    // Place the windows of the other modes.
    for (gui_floating_window_controller* record : m_windows) {
        gui_rect r = record->m_rect;
        switch (record->m_mode) {
        case gui_window_mode_fill: {
            gui_rect x {};
            if (!monitor_rect(record->m_monitor, gui_window_mode_fill, x)) {
                r = {};
                break;
            }
            // The maximum is applied first and the minimum last, so the minimum wins if they
            // conflict. A monitor 1280 wide with a maximum of 1000 gives a width of 1000, starting
            // (1280 - 1000) / 2 = 140 from the monitor's left.
            const int32_t width = std::max(std::min(x.width(), record->m_max_width), record->m_min_width);
            const int32_t height = std::max(std::min(x.height(), record->m_max_height), record->m_min_height);
            r.left = x.left + (x.width() - width) / 2;
            r.bottom = x.bottom + (x.height() - height) / 2;
            r.right = r.left + width;
            r.top = r.bottom + height;
            break;
        }
        case gui_window_mode_cover:
            r = os_total_bounds();
            break;
        case gui_window_mode_centered:
        // Both modes keep the window's size and centre it, so a window larger than the monitor
        // sticks out equally on opposite sides, up to rounding.
        case gui_window_mode_fullscreen: {
            gui_rect x {};
            (void)monitor_rect(record->m_monitor, record->m_mode, x);
            const int32_t width = r.width();
            const int32_t height = r.height();
            r.left = x.left + (x.width() - width) / 2;
            r.bottom = x.bottom + (x.height() - height) / 2;
            r.right = r.left + width;
            r.top = r.bottom + height;
            break;
        }
        case gui_window_mode_popped_out: {
            gui_rect bounds {};
            if (os_window_bounds(record->m_os_window, bounds)) {
                r = bounds;
                // A framed window leaves 10 units on each side for its frame, which matches the
                // margin of 20 added to the size limits when the OS window is created. If the
                // bounds cannot be read, the rectangle stays.
                if (is_framed(record->m_kind))
                    r = { r.left + 10, r.bottom + 10, r.right - 10, r.top - 10 };
            }
            break;
        }
        default:
            break;
        }
        if (r != record->m_rect) {
            record->m_rect = r;
            if (record->frame())
                record->frame()->invalidate(gui_needs_layout);
        }
    }

    m_previous_bounds = bounds();
    for (int32_t i = 0; i < count; ++i) {
        gui_rect b {};
        int32_t usage = 0;
        // Pop-out windows are not recorded, so a free desktop window does not start following one
        // that happens to lie under it.
        if (!gui_os_window_at(i, b, usage) || usage == gui_os_window_usage_popout)
            continue;
        // The vector is indexed like gui_os_window_at, so skipped windows still take up a slot and
        // the later indices stay aligned.
        if (m_os_window_rects.size() < static_cast<size_t>(i) + 1)
            m_os_window_rects.resize(static_cast<size_t>(i) + 1);
        m_os_window_rects[static_cast<size_t>(i)] = b;
    }
    if (m_barrier)
        m_barrier->set_bounds(bounds());
    // What this layout changed on the desktop itself is done; marks of the frames stay.
    clear_layout_flags(gui_needs_layout);
}

// ---- The manager ----

gui_floating_window_mgr::gui_floating_window_mgr()
    : gui_widget_controller("Floating window mgr")
{
    m_desktop = new gui_desktop_widget(this);
    set_root_widget(m_desktop);
}

gui_floating_window_mgr::~gui_floating_window_mgr()
{
    // The desktop goes first, so that every window is dismantled without deleting its content.
    gui_desktop_widget* desktop = m_desktop;
    // Cleared before the widget goes, so calls arriving during the teardown see no desktop:
    // find_window then finds nothing and remove_child_controller leaves the list alone.
    m_desktop = nullptr;
    if (desktop && root_widget() == desktop)
        set_root_widget(nullptr);
}

void gui_floating_window_mgr::remove_child_controller(gui_widget_controller* child)
{
    gui_widget_controller::remove_child_controller(child);
    if (!m_desktop || !child)
        return;
    // A record that leaves the manager must not stay in the list. Only the pointer is erased; the
    // record is not deleted here.
    m_desktop->m_windows.remove_if([child](gui_floating_window_controller* record) { return record == child; });
}

gui_floating_window_controller* gui_floating_window_mgr::find_window(gui_widget_controller* content) const
{
    if (!m_desktop || !content)
        return nullptr;
    for (gui_floating_window_controller* record : m_desktop->windows()) {
        if (record->content() == content)
            return record;
    }
    return nullptr;
}

void gui_floating_window_mgr::add_window(gui_widget_controller* content, int32_t layer, int32_t kind, bool show)
{
    // Adding content that already has a window does nothing, so the layer and kind of a second
    // call are ignored.
    if (!content || !m_desktop || find_window(content))
        return;
    auto* record = new gui_floating_window_controller(this, m_desktop, content, layer, kind);
    gui_floating_window_frame* frame = record->frame();
    // A new window starts hidden, which show_window needs to see in order to attach the record to
    // the manager.
    frame->set_alpha(0.0f);
    // These anchors ignore growth in width and follow growth in height fully, so by default a
    // window keeps its distance from the left and top edges of its OS window.
    record->m_anchor_left = 0.0f;
    record->m_anchor_bottom = 1.0f;
    record->m_anchor_right = 0.0f;
    record->m_anchor_top = 1.0f;
    if (content->root_widget())
        content->root_widget()->set_parent(frame);
    m_desktop->insert_window(record, false);
    if (show)
        show_window(content, true);
}

// Takes the window apart for good. The content is closed only when close_controller is 1; with
// other values it is merely detached and remains the caller's.
void gui_floating_window_mgr::remove_window(gui_widget_controller* content, int32_t close_controller)
{
    gui_floating_window_controller* record = find_window(content);
    if (!record)
        return;
    // Hiding comes first, because hide_window has to find the record in the list and deals with
    // the focus and active state of the frame.
    show_window(content, false);
    if (close_controller == 1)
        content->close_later();
    (void)m_desktop->unlink_window(content);
    if (content->root_widget())
        content->root_widget()->set_parent(nullptr);
    content->set_parent_commander(nullptr);
    if (record->frame())
        record->frame()->set_parent(nullptr);
    record->clear_desktop();
    record->close_later();
    // This no longer holds when the call came from the record's remove_child_controller, which has
    // already detached the content.
    if (content->parent_controller() == record) {
        if (content->root_widget())
            gui_forget_widget(content->root_widget(), true);
        if (record->is_in_active_tree())
            content->deactivate_tree(true);
        // The base class version keeps this from calling remove_window a second time.
        record->gui_widget_controller::remove_child_controller(content);
    }
    // The record lives on until its deferred close, so it must let go of content that may be gone
    // sooner.
    record->clear_content();
}

void gui_floating_window_mgr::show_window(gui_widget_controller* content, bool visible)
{
    gui_floating_window_controller* record = find_window(content);
    if (!record)
        return;
    gui_floating_window_frame* frame = record->frame();
    if (!visible) {
        if (frame->get_effective_alpha() > 0.0f)
            m_desktop->hide_window(content);
        return;
    }
    // hide_window took the record away from the manager, so a hidden one has to be added again.
    if (frame->get_effective_alpha() <= 0.0f && record->parent_controller() != this)
        add_child_controller(record, true, m_desktop);
    (void)m_desktop->unlink_window(content);
    // Inserting in front means that showing a window that is already visible raises it within its
    // layer.
    m_desktop->insert_window(record, true);
    frame->set_alpha(1.0f);
    if (frame->parent() != m_desktop)
        frame->set_parent(m_desktop);
    m_desktop->restack();
}

// True for hidden windows as well; use is_window_visible to ask about the screen.
bool gui_floating_window_mgr::has_window(gui_widget_controller* content) const { return find_window(content) != nullptr; }

bool gui_floating_window_mgr::is_window_visible(gui_widget_controller* content) const
{
    const gui_floating_window_controller* record = find_window(content);
    return record && record->frame()->get_effective_alpha() > 0.0f;
}

bool gui_floating_window_mgr::is_window_popped_out(gui_widget_controller* content) const
{
    const gui_floating_window_controller* record = find_window(content);
    return record && record->m_mode == gui_window_mode_popped_out;
}

// The left and bottom edges are kept and the size is brought into its limits by moving the other
// two. With a minimum of 200 and a maximum of 600, 100 to 150 becomes 100 to 300, and 100 to 900
// becomes 100 to 700. In a mode whose rectangle comes from layout, the next layout replaces this
// one.
void gui_floating_window_mgr::set_window_rect(gui_widget_controller* content, const gui_rect& rect)
{
    gui_floating_window_controller* record = find_window(content);
    if (!record)
        return;
    gui_rect r = rect;
    r.right = rect.right < rect.left + record->m_min_width ? rect.left + record->m_min_width
                                                            : std::min(rect.right, rect.left + record->m_max_width);
    r.top = rect.top < rect.bottom + record->m_min_height ? rect.bottom + record->m_min_height
                                                          : std::min(rect.top, rect.bottom + record->m_max_height);
    record->m_rect = r;
    record->invalidate_window();
}

void gui_floating_window_mgr::get_window_rect(gui_widget_controller* content, gui_rect& out) const
{
    const gui_floating_window_controller* record = find_window(content);
    out = record ? record->m_rect : gui_rect {};
}

void gui_floating_window_mgr::set_window_positioning_mode(gui_widget_controller* content, int32_t mode, int32_t monitor_index)
{
    if (gui_floating_window_controller* record = find_window(content))
        record->set_positioning_mode(mode, monitor_index);
}

void gui_floating_window_mgr::set_window_style(gui_widget_controller* content, int32_t bits)
{
    if (gui_floating_window_controller* record = find_window(content)) {
        // The bits replace the old style as a whole, so pass the ones to be kept too.
        record->m_style = bits;
        record->invalidate_window();
    }
}

// An OS window is given the title when set_positioning_mode creates it, so set the title before
// popping a window out.
void gui_floating_window_mgr::set_window_title(gui_widget_controller* content, const std::string& title)
{
    if (gui_floating_window_controller* record = find_window(content))
        record->m_title = title;
}

// The current rectangle is not adjusted. The limits take effect at the next set_window_rect, on
// popping out, and in each layout of the fill mode; the same goes for the maximum size.
void gui_floating_window_mgr::set_window_min_size(gui_widget_controller* content, int32_t width, int32_t height)
{
    if (gui_floating_window_controller* record = find_window(content)) {
        record->m_min_width = width;
        record->m_min_height = height;
    }
}

void gui_floating_window_mgr::set_window_max_size(gui_widget_controller* content, int32_t width, int32_t height)
{
    if (gui_floating_window_controller* record = find_window(content)) {
        record->m_max_width = width;
        record->m_max_height = height;
    }
}

void gui_floating_window_mgr::bring_to_front(gui_widget_controller* content)
{
    // The unlink also serves as the lookup, so unknown content ends here with the list unchanged.
    // A hidden window only changes its place in the list and stays hidden.
    gui_floating_window_controller* record = m_desktop ? m_desktop->unlink_window(content) : nullptr;
    if (!record)
        return;
    m_desktop->insert_window(record, true);
    m_desktop->restack();
}

void gui_floating_window_mgr::keep_window_on_screen(gui_widget_controller* content)
{
    if (gui_floating_window_controller* record = find_window(content))
        record->keep_on_screen(true);
}

// Puts an invisible catcher over all OS windows and reports the content under the next click, or
// null if there is none. The callback runs deferred, after the click has been handled.
void gui_floating_window_mgr::select_window_by_mouse(std::function<void(gui_widget_controller*)> callback)
{
    auto* catcher = new click_fwd_widget_controller([this, callback = std::move(callback)](float x, float y) {
        // The callback is copied into the deferred call, because the catcher that holds the
        // original may be gone when it runs.
        gui_defer_call([this, callback, x, y] {
            gui_widget_controller* picked = nullptr;
            if (m_desktop) {
                // The list runs front to back, so the first hit is the topmost window. The catcher
                // is already hidden by then and is passed over by the alpha test.
                for (const gui_floating_window_controller* record : m_desktop->windows()) {
                    if (record->m_layer == gui_window_layer_help_tip || !record->content())
                        continue;
                    if (record->frame()->get_effective_alpha() <= 0.0f)
                        continue;
                    const gui_widget* root = record->content()->root_widget();
                    // The content's bounds are tested and not the frame's, so a click on the
                    // decoration around a window does not pick it.
                    if (root && root->bounds().contains(x, y)) {
                        picked = record->content();
                        break;
                    }
                }
            }
            if (callback)
                callback(picked);
        });
    });
    add_window(catcher, gui_window_layer_tool, gui_window_kind_none, true);
    // The cover mode makes the desktop's layout stretch the catcher over the total bounds of the
    // OS windows.
    set_window_positioning_mode(catcher, gui_window_mode_cover, -1);
}

gui_floating_window_mgr* gui_get_floating_window_mgr()
{
    // Created on first use and never deleted, so the pointer stays valid until the process ends.
    static gui_floating_window_mgr* manager = new gui_floating_window_mgr;
    return manager;
}

// ---- Live widgets ----

namespace {

// Searches depth first and compares addresses as numbers; only widgets reached through the tree
// are dereferenced, so the address may be that of a deleted widget.
gui_widget* find_address(gui_widget* start, uintptr_t address)
{
    if (!start)
        return nullptr;
    if (reinterpret_cast<uintptr_t>(start) == address)
        return start;
    for (gui_widget* child : start->children())
        if (gui_widget* found = find_address(child, address))
            return found;
    return nullptr;
}

} // namespace

gui_widget* gui_live_widget_at(uintptr_t address)
{
    if (address == 0)
        return nullptr;
    gui_widget_controller* root = gui_get_root_controller();
    if (root)
        if (gui_widget* found = find_address(root->root_widget(), address))
            return found;
    // The program's window manager, and the root when it is another one.
    auto* root_manager = dynamic_cast<gui_floating_window_mgr*>(root);
    // When the root is the program's manager itself, it is searched twice with the same result.
    for (gui_floating_window_mgr* manager : { gui_get_floating_window_mgr(), root_manager }) {
        gui_desktop_widget* desktop = manager ? manager->desktop() : nullptr;
        if (!desktop)
            continue;
        if (gui_widget* found = find_address(desktop, address))
            return found;
        // The frames of hidden windows are not children of the desktop, so they are reached
        // through the records. The content's root is searched on its own as well, in case it is
        // not under the frame.
        for (const gui_floating_window_controller* record : desktop->windows()) {
            if (gui_widget* found = find_address(record->frame(), address))
                return found;
            if (record->content())
                if (gui_widget* found = find_address(record->content()->root_widget(), address))
                    return found;
        }
    }
    return nullptr;
}

// The pointer is never followed, so it may dangle. A new widget created at the same address also
// counts as live.
bool gui_widget_is_live(const gui_widget* widget)
{
    return widget && gui_live_widget_at(reinterpret_cast<uintptr_t>(widget)) == widget;
}

// ---- The catcher of select_window_by_mouse ----

namespace {

// Covers its window and holds the press; the release ends the click and is forwarded to its controller, so the
// press never reaches a window behind and the release never lands on one after the catcher is gone.
class click_fwd_widget final : public gui_widget {
public:
    explicit click_fwd_widget(click_fwd_widget_controller* controller)
        : gui_widget(-1, nullptr, 0)
        , m_controller(controller)
    {
    }
    gui_mouse_response mouse_down(float, float, int32_t, int32_t) override { return gui_mouse_response::yes(); }
    gui_mouse_response mouse_drag(float, float, int32_t) override { return gui_mouse_response::yes(); }
    void click_up(float x, float y, int32_t) override { m_controller->clicked(x, y); }

private:
    click_fwd_widget_controller* m_controller = nullptr; // not owned: its owner
};

} // namespace

click_fwd_widget_controller::click_fwd_widget_controller(std::function<void(float x, float y)> forward)
    : gui_widget_controller("click fwd")
    , m_forward(std::move(forward))
{
    set_root_widget(new click_fwd_widget(this));
}

void click_fwd_widget_controller::clicked(float x, float y)
{
    // The catcher works once; later releases that arrive before it is removed are ignored.
    if (m_fired)
        return;
    m_fired = true;
    gui_floating_window_mgr* manager = nullptr;
    if (auto* record = dynamic_cast<gui_floating_window_controller*>(parent_controller()))
        manager = record->manager();
    // Hidden before forwarding, so that the window search does not pick the catcher itself.
    if (manager)
        manager->show_window(this, false);
    if (m_forward)
        m_forward(x, y);
    if (manager) {
        // The click is still running inside the catcher's widget, so the removal waits for a
        // deferred call. By then the window may have been removed already; has_window compares the
        // pointer without following it, and remove_window runs only if the record is still there.
        gui_defer_call([manager, this] {
            if (manager->has_window(this))
                manager->remove_window(this, 1);
        });
    }
}
