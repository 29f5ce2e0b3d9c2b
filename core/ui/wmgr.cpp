/*
 * Creates, places and destroys the application's windows, and turns what the window system reports
 * about them into GUI input. One process-wide state holds the window list, whose element 0 is the
 * main window, together with the active window, the UI scale and two shared render passes.
 * wmgr_create_windows turns the saved or default records into windows; each window hands its
 * graphics window a callback table that leads back to the handlers here. Changes of mode, bounds,
 * size or scale end in wmgr_update_layout, which rebuilds each window's m_bounds in one common
 * coordinate space with y growing upwards. Hit tests, pointer conversion and conversion back to
 * the screen read m_bounds, so the layout must have run after a change before they are used.
 */
#include "core/ui/wmgr.h"

#include "core/OGL/OGL_thread_state.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_memory_controller.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_window.h"
#include "core/thread/UTL_broadcaster.h"
#include "core/ui/app_state.h"
#include "core/ui/cmnd_registry.h"
#include "core/ui/ktim.h"
#include "core/ui/monitor_modes.h"
#include "core/ui/shell_gui.h"
#include "core/ui/window_frame.h"
#include "core/ui/window_placement.h"
#include "core/ui/wmgr_frame.h"
#include "core/ui/wmgr_offscreen.h"
#include "platform/display/native_window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

// Creation goes through here so that only the manager makes windows.
struct wmgr_window_access {
    static std::unique_ptr<corvida_window> make() { return std::unique_ptr<corvida_window>(new corvida_window()); }
};

namespace {

// The window manager's process-wide state. Main thread, except the UI scale, which any thread reads.
struct wmgr_state {
    // The order matters: layout gives earlier windows their place first, and searches that stop at
    // the first match prefer them.
    std::vector<std::unique_ptr<corvida_window>> windows; // element 0 is the main window
    // Null while no window has its m_active flag set. Only recompute_active_window writes it, so
    // listeners hear of each change.
    corvida_window* active = nullptr; // not owned
    std::atomic<float> ui_scale { 1.0f };
    int32_t next_serial = 6; // 5 is the memory controller's fixed pool
    gfx_object_handle<gfx_render_pass> direct_pass;
    gfx_object_handle<gfx_render_pass> annotate_pass;
    std::atomic<int32_t> drawn_width { 0 };
    std::atomic<int32_t> drawn_height { 0 };
    // Plain floats, unlike the atomics above: input handlers write them and
    // wmgr_get_mouse_position reads them, both on the main thread.
    float mouse_x = 0.0f; // the last pointer position, window-manager coordinates
    float mouse_y = 0.0f;
};

wmgr_state& state()
{
    // Never destroyed: windows that are still open at exit must not be torn down by static destructors after the
    // graphics device has gone.
    static wmgr_state* s = new wmgr_state;
    return *s;
}

int32_t rect_width(const gfx_screen_rect& r) { return r.right - r.left; }
int32_t rect_height(const gfx_screen_rect& r) { return r.bottom - r.top; }

bool same_rect(const gfx_screen_rect& a, const gfx_screen_rect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The monitor's rectangle (x, y, x + width, y + height); an unknown monitor gives an empty rectangle.
gfx_screen_rect monitor_screen_rect(int32_t monitor)
{
    int x = 0, y = 0, width = 0, height = 0;
    get_monitor_bounds(monitor, &x, &y, &width, &height, nullptr, nullptr);
    return gfx_screen_rect { x, y, x + width, y + height };
}

// The flag first makes the call overwrite out, whose earlier content must not count. Without it a
// caller's leftover or zeroed rectangle would be drawn into the union.
void unite(wmgr_rect& out, const wmgr_rect& r, bool first)
{
    if (first) {
        out = r;
        return;
    }
    out.left = std::min(out.left, r.left);
    out.bottom = std::min(out.bottom, r.bottom);
    out.right = std::max(out.right, r.right);
    out.top = std::max(out.top, r.top);
}

// Derives the active window from the m_active flags: the first flagged one in list order wins, and
// none gives null. Listeners are told only when the pointer differs. If one window is deactivated
// before the next is activated, they hear of two changes, the first of them to null.
void recompute_active_window()
{
    wmgr_state& s = state();
    corvida_window* active = nullptr;
    for (const auto& window : s.windows) {
        if (window->m_active) {
            active = window.get();
            break;
        }
    }
    if (active != s.active) {
        s.active = active;
        UTL_notifiable::notify_all(wmgr_active_window_changed, 0, active);
    }
}

// A client position converted for the GUI, which also becomes the pointer position.
void convert_for_gui(const corvida_window& window, int32_t x, int32_t y, int32_t& out_x, int32_t& out_y)
{
    wmgr_mouse_to_wmgr(window, x, y, out_x, out_y);
    state().mouse_x = static_cast<float>(out_x);
    state().mouse_y = static_cast<float>(out_y);
}

corvida_window* window_of(void* user) { return static_cast<corvida_window*>(user); }

shell_input_event pointer_event(shell_input_kind kind, int32_t x, int32_t y, int32_t button)
{
    shell_input_event event;
    event.kind = kind;
    event.x = static_cast<float>(x);
    event.y = static_cast<float>(y);
    event.button = button;
    event.time = get_ktim().frame_time_stamp();
    return event;
}

// ---- The callback table of every window ----

// A press or release: true when the GUI took it. (A press the GUI leaves moves the focus to the GUI root; the
// GUI does that itself.)
bool on_mouse_down(void* user, int32_t x, int32_t y, int32_t button)
{
    int32_t wx = 0, wy = 0;
    convert_for_gui(*window_of(user), x, y, wx, wy);
    return shell_gui_get().on_input(pointer_event(shell_input_kind::mouse_down, wx, wy, button)) == shell_input_taken;
}

bool on_mouse_up(void* user, int32_t x, int32_t y, int32_t button)
{
    int32_t wx = 0, wy = 0;
    convert_for_gui(*window_of(user), x, y, wx, wy);
    return shell_gui_get().on_input(pointer_event(shell_input_kind::mouse_up, wx, wy, button)) == shell_input_taken;
}

void on_mouse_move(void* user, int32_t x, int32_t y)
{
    // With no window left there is nothing to hover over, so the event is dropped before the
    // pointer position is touched.
    if (state().windows.empty())
        return;
    int32_t wx = 0, wy = 0;
    convert_for_gui(*window_of(user), x, y, wx, wy);
    // One movement reaches the GUI as three events at the same point: a plain move, then a drag
    // for button 0 and one for button 1. They are sent whether or not a button is down, so telling
    // a real drag apart is left to the receiver.
    shell_gui& gui = shell_gui_get();
    (void)gui.on_input(pointer_event(shell_input_kind::mouse_move, wx, wy, 0));
    (void)gui.on_input(pointer_event(shell_input_kind::mouse_drag, wx, wy, 0));
    (void)gui.on_input(pointer_event(shell_input_kind::mouse_drag, wx, wy, 1));
}

void on_mouse_wheel(void* user, int32_t x, int32_t y, int32_t, int32_t clicks)
{
    int32_t wx = 0, wy = 0;
    convert_for_gui(*window_of(user), x, y, wx, wy);
    shell_input_event event = pointer_event(shell_input_kind::wheel, wx, wy, 0);
    event.wheel_steps = clicks;
    (void)shell_gui_get().on_input(event);
}

// The window system lost what the window showed (an expose): the next frame is drawn whatever it holds.
void on_paint(void* user) { window_of(user)->m_shown_presents = 0; }

void on_unused(void*) { }

void focus_event(shell_input_kind kind)
{
    shell_input_event event;
    event.kind = kind;
    event.time = get_ktim().frame_time_stamp();
    (void)shell_gui_get().on_input(event);
}

void on_focus_lost(void*)
{
    focus_event(shell_input_kind::focus_lost);
    // The release of a key held now may go to another program and never arrive here, so the
    // bindings are released at once instead of staying held.
    get_key_bindings().release_all();
}

void on_key_down(void*, uint32_t character, uint32_t key_code, uint32_t flags)
{
    key_bindings& bindings = get_key_bindings();
    bindings.handle_key(static_cast<int>(character), static_cast<int>(key_code), flags);
    // Only a press counts as a key having been seen; on_key_up leaves this mark alone.
    bindings.set_key_seen(true);
}

void on_key_up(void*, uint32_t character, uint32_t key_code, uint32_t flags)
{
    get_key_bindings().handle_key(static_cast<int>(character), static_cast<int>(key_code), flags);
}

void on_close_box(void* user)
{
    corvida_window* window = window_of(user);
    // Without a callback from set_owner the close box does nothing. The window is not destroyed
    // here; that is up to the callback.
    if (window->m_close_callback)
        window->m_close_callback(window, window->m_close_argument);
}

// The monitor that overlaps the screen rectangle most, else the one whose centre lies nearest to its centre.
int32_t monitor_for_screen_rect(const gfx_screen_rect& rect)
{
    // Overlap is tried first, and on a tie the lower index stays because the comparison is strict.
    // A window spanning x 1500 to 2300 over monitors 0 to 1920 and 1920 to 3840 of equal height
    // overlaps them by 420 and 380 columns, so monitor 0 is chosen. The result is -1 only when
    // there are no monitors.
    const int count = get_monitor_count();
    int32_t best = -1;
    int64_t best_area = 0;
    for (int i = 0; i < count; ++i) {
        const gfx_screen_rect m = monitor_screen_rect(i);
        const int64_t w = std::min(rect.right, m.right) - std::max(rect.left, m.left);
        const int64_t h = std::min(rect.bottom, m.bottom) - std::max(rect.top, m.top);
        if (w > 0 && h > 0 && w * h > best_area) {
            best_area = w * h;
            best = i;
        }
    }
    if (best >= 0 || count <= 0)
        return best;
    // No monitor shares any area with the rectangle. Squared distances between centres are enough
    // for a comparison, so no root is taken.
    const double cx = (rect.left + rect.right) / 2.0;
    const double cy = (rect.top + rect.bottom) / 2.0;
    double best_distance = 0.0;
    for (int i = 0; i < count; ++i) {
        const gfx_screen_rect m = monitor_screen_rect(i);
        const double dx = (m.left + m.right) / 2.0 - cx;
        const double dy = (m.top + m.bottom) / 2.0 - cy;
        const double distance = dx * dx + dy * dy;
        if (best < 0 || distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

// No window system event calls this here; it is kept for a display change. Only the main visuals and pop-out
// windows follow their monitor: a pop-out takes the monitor's rectangle as its framed bounds, a main-visuals window
// outside full screen turns full screen on that monitor.
void on_refit_to_monitor(void* user)
{
    corvida_window* window = window_of(user);
    if (window->m_usage != wmgr_usage_normal_visuals && window->m_usage != wmgr_usage_misc_popout)
        return;
    // m_bounds is in window-manager units, divided by the UI scale, so it has to be mapped back to
    // screen pixels before it can be compared with monitors. The conversion fails when the bounds
    // cover no area, and then the window stays as it is.
    gfx_screen_rect screen;
    if (!wmgr_rect_to_screen(window->m_bounds, screen))
        return;
    const int32_t monitor = monitor_for_screen_rect(screen);
    if (monitor < 0)
        return;
    if (window->m_usage == wmgr_usage_misc_popout) {
        // The frame arithmetic of a resizable window is zero here: the window manager draws the frame outside.
        window->set_window_bounds(
            x11_window_to_client_rect(monitor_screen_rect(monitor), gfx_window::mode_framed_resizable));
    } else if (window->m_mode != wmgr_mode_fullscreen) {
        // The monitor is set first because set_window_mode takes its full-screen rectangle from
        // m_monitor. Outside full screen set_monitor merely records the number, so the window
        // moves once.
        window->set_monitor(monitor);
        window->set_window_mode(wmgr_mode_fullscreen, false);
    }
}

void on_activated(void* user)
{
    // The GUI learns of the focus before the window is flagged, thus before listeners hear of a
    // new active window.
    focus_event(shell_input_kind::focus_gained);
    window_of(user)->m_active = true;
    recompute_active_window();
}

void on_deactivated(void* user)
{
    window_of(user)->m_active = false;
    recompute_active_window();
}

// The largest UI scale a main window of this size may keep.
float allowed_ui_scale(int32_t width, int32_t height)
{
    // The limits are 800 × 700 times the scale, so the GUI keeps at least that many units after
    // scaling. Both directions must reach them: 1920 × 1080 allows 1.5, since 1080 is at least
    // 1050 but below 1400.
    if (width >= 1600 && height >= 1400)
        return 2.0f;
    if (width >= 1200 && height >= 1050)
        return 1.5f;
    return 1.0f;
}

void on_moved_or_sized(void* user, int32_t x, int32_t y, int32_t width, int32_t height)
{
    corvida_window* window = window_of(user);
    // The position is kept before the size check below, so that a pure move is remembered too.
    // Full-screen and popup rectangles must not land here: m_window_bounds is what the window
    // returns to when it is framed again.
    if (window->m_mode == wmgr_mode_window)
        window->m_window_bounds = gfx_screen_rect { x, y, x + width, y + height };
    // A move alone needs no new layout for a framed window, which is placed by its size and not by
    // its screen position.
    if (width == window->m_width && height == window->m_height)
        return;
    window->m_width = width;
    window->m_height = height;
    // Only the main window's size limits the UI scale, and a size with a zero side is ignored so
    // that it cannot force the scale down. The scale is only ever lowered here; growing the window
    // again does not bring the old one back.
    if (window == wmgr_main_window() && width != 0 && height != 0) {
        const float allowed = allowed_ui_scale(width, height);
        wmgr_state& s = state();
        if (s.ui_scale.load() > allowed) {
            s.ui_scale.store(allowed);
            wmgr_update_layout();
        }
        // The GUI lays itself out for the new size.
        app_set_ui_state(app_ui_state(), 0);
    }
    wmgr_update_layout();
}

void fill_callbacks(corvida_window& window)
{
    // The table lives inside the window and its user pointer names the window itself. Both
    // addresses hold while the list changes, because the list stores pointers to heap objects. The
    // graphics window must be detached with set_callbacks(nullptr) before the object goes.
    gfx_window_callbacks& c = window.m_callbacks;
    c.user = &window;
    c.on_mouse_down = &on_mouse_down;
    c.on_mouse_up = &on_mouse_up;
    c.on_mouse_move = &on_mouse_move;
    c.on_mouse_wheel = &on_mouse_wheel;
    c.on_paint = &on_paint;
    c.on_moved_or_sized = &on_moved_or_sized;
    c.unused = &on_unused;
    c.on_focus_lost = &on_focus_lost;
    c.on_key_down = &on_key_down;
    c.on_key_up = &on_key_up;
    c.on_close_box = &on_close_box;
    c.refit_to_monitor = &on_refit_to_monitor;
    c.on_activated = &on_activated;
    c.on_deactivated = &on_deactivated;
}

// The two render passes every window frame uses, made with the first window and registered with the offscreen
// registry (which runs the pipeline builders for them); then the builders' work is waited for.
void create_window_render_passes(gfx_logical_device* device)
{
    wmgr_state& s = state();
    // The passes outlive the windows, so creating a first window again after all were destroyed
    // finds them here and stops.
    if (s.direct_pass)
        return;
    const auto surface_format = static_cast<gfx_render_surface_format>(device->get_window_surface_format());
    const auto depth_format = static_cast<gfx_render_surface_format>(device->get_depth_stencil_format());

    gfx_render_pass_desc direct;
    direct.samples = 1;
    direct.color[0].format = surface_format;
    // Each frame starts from cleared colour, depth and stencil. Only the colour is stored, because
    // nothing reads depth or stencil after the pass.
    direct.color[0].load_op = gfx_load_clear;
    direct.color[0].store_op = gfx_store_store_for_read;
    direct.depth_format = depth_format;
    direct.depth_load_op = gfx_load_clear;
    direct.stencil_load_op = gfx_load_clear;
    direct.depth_store_op = gfx_store_dont_care;
    direct.stencil_store_op = gfx_store_dont_care;
    direct.y_up = 0;
    s.direct_pass = device->create_render_pass(direct, "window direct present");

    gfx_render_pass_desc annotate;
    annotate.samples = 1;
    annotate.color[0].format = surface_format;
    // Loads instead of clearing, so that this pass draws over the picture already in the window.
    // It has no depth attachment.
    annotate.color[0].load_op = gfx_load_load;
    annotate.color[0].store_op = gfx_store_store_for_read;
    annotate.y_up = 0;
    s.annotate_pass = device->create_render_pass(annotate, "window final post-capture annotate");

    UTL_group_handle group = UTL_continuation_group::create();
    // The lists hold plain pointers; the state's handles remain the owners.
    gfx_render_pass* const direct_list[] = { s.direct_pass.get() };
    gfx_render_pass* const annotate_list[] = { s.annotate_pass.get() };
    if (s.direct_pass)
        wmgr_add_render_passes(offscreen_ui, direct_list, group.get());
    if (s.annotate_pass)
        wmgr_add_render_passes(offscreen_annotate_video, annotate_list, group.get());
    UTL_drain_until_group_done_and_release(std::move(group));
}

// Takes the window out of the list and tears it down in the order its resources depend on each other.
void destroy_window_record(corvida_window* window)
{
    wmgr_state& s = state();
    // The pool numbered by the window's serial goes while the graphics window can still name its
    // device. Detaching the callbacks next keeps the mode change below from re-entering the
    // handlers for a window that is being taken down.
    if (gfx_window* gfx = window->m_gfx.get()) {
        if (gfx_memory_controller* memory = gfx->device() ? gfx->device()->get_memory_controller() : nullptr)
            memory->destroy_pool(static_cast<uint32_t>(window->m_serial));
        gfx->set_callbacks(nullptr);
    }
    // Leaves full screen or popup style while the graphics window still exists. The window is also
    // still in the list, so the layout update inside the call includes it.
    window->set_window_mode(wmgr_mode_window, false);
    // The framebuffer wraps the swapchain's image: it goes before the window that owns the swapchain.
    window->m_framebuffer.reset();
    window->m_picture.reset();
    window->m_picture_kept = false;
    window->m_gfx.reset();

    // Ownership moves to this local, so the object survives the notification and layout below and
    // is deleted when the function returns. The emptied slot is erased at once, because the loops
    // over the list use its elements without a null check.
    std::unique_ptr<corvida_window> owned;
    for (auto it = s.windows.begin(); it != s.windows.end(); ++it) {
        if (it->get() == window) {
            owned = std::move(*it);
            s.windows.erase(it);
            break;
        }
    }
    // Runs after the erase, so the closing window cannot be found again even if its flag is still
    // set. Another window becomes active only if it is flagged; otherwise the active window is
    // null until the window system activates one.
    if (s.active == window)
        recompute_active_window();
    wmgr_update_layout();
    // The destructor finishes the pending captures and releases the group.
}

} // namespace

// ---- corvida_window ----

corvida_window::~corvida_window()
{
    // The callback table is a member of this object, so the graphics window must let go of it
    // first. After destroy_window_record this and the resets of the framebuffer, picture and
    // graphics window find nothing left to do; a window whose creation failed comes straight here.
    if (m_gfx)
        m_gfx->set_callbacks(nullptr);
    m_framebuffer.reset();
    m_picture.reset();
    // A pending capture's handler is finished, not dropped: a screenshot waiting for a frame hears that none came.
    wmgr_drop_captures(this);
    m_group.reset();
    m_captures.clear();
    m_gfx.reset();
}

void corvida_window::set_owner(wmgr_close_callback callback, void* argument)
{
    m_close_callback = callback;
    m_close_argument = argument;
}

void corvida_window::set_aspect_ratio(float ratio)
{
    if (m_gfx)
        m_gfx->set_aspect_ratio(ratio);
}

void corvida_window::set_window_mode(int32_t mode, bool force)
{
    if (mode == m_mode && !force)
        return;
    // The style change may report a new client area; the framed bounds must survive it.
    const gfx_screen_rect framed = m_window_bounds;
    if (m_gfx)
        m_gfx->set_window_mode(mode == wmgr_mode_window ? gfx_window::mode_framed_fixed : gfx_window::mode_borderless);
    m_window_bounds = framed;
    // The mode changes between the two calls on the graphics window. A size report caused by
    // set_client_rect below then sees the new mode, so on_moved_or_sized does not record a
    // full-screen rectangle as the framed bounds.
    m_mode = mode;

    gfx_screen_rect target;
    if (mode == wmgr_mode_arbitrary) {
        target = m_arbitrary_bounds;
    } else if (mode == wmgr_mode_fullscreen) {
        target = monitor_screen_rect(m_monitor);
    } else {
        // A framed window as large as its monitor would hide its own frame: bring it 40 pixels inside.
        if (same_rect(m_window_bounds, monitor_screen_rect(m_monitor))) {
            m_window_bounds.left += 40;
            m_window_bounds.top += 40;
            m_window_bounds.right -= 40;
            m_window_bounds.bottom -= 40;
        }
        target = m_window_bounds;
    }
    if (m_gfx)
        m_gfx->set_client_rect(target);
    wmgr_update_layout();
}

void corvida_window::set_window_bounds(const gfx_screen_rect& rect)
{
    if (same_rect(rect, m_window_bounds))
        return;
    // The rectangle is stored in every mode but applied only to a framed window. In the other
    // modes it waits for the next set_window_mode that returns to a frame.
    m_window_bounds = rect;
    if (m_mode == wmgr_mode_window) {
        if (m_gfx)
            m_gfx->set_client_rect(rect);
        wmgr_update_layout();
    }
}

void corvida_window::set_arbitrary_bounds(const gfx_screen_rect& rect)
{
    if (same_rect(rect, m_arbitrary_bounds))
        return;
    m_arbitrary_bounds = rect;
    if (m_mode == wmgr_mode_arbitrary) {
        if (m_gfx)
            m_gfx->set_client_rect(rect);
        wmgr_update_layout();
    }
}

void corvida_window::set_monitor(int32_t monitor)
{
    if (monitor == m_monitor)
        return;
    // A monitor of -1 keeps the current one, yet a full-screen window is still fitted again to
    // that monitor's present rectangle. The number is not checked against the monitor count.
    if (monitor != -1)
        m_monitor = monitor;
    if (m_mode == wmgr_mode_fullscreen) {
        if (m_gfx)
            m_gfx->set_client_rect(monitor_screen_rect(m_monitor));
        wmgr_update_layout();
    }
}

// ---- The window list ----

corvida_window* wmgr_create_window(int32_t mode, int32_t usage, const gfx_screen_rect& rect, int32_t monitor,
    intptr_t owner, int32_t pop_out, int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height,
    bool resizable, std::string_view title)
{
    wmgr_state& s = state();
    // Being first decides three things: role 0, no parent window, and the one-time set-up further
    // down.
    const bool first = s.windows.empty();

    std::unique_ptr<corvida_window> window = wmgr_window_access::make();
    window->m_role = first ? 0 : -1;
    // The serial also names the window's memory pool when it is destroyed, so a number is never
    // handed out twice in a run, not even after a failed creation. The first window gets 6.
    window->m_serial = s.next_serial++;
    window->m_monitor = monitor;
    window->m_mode = mode;
    window->m_usage = usage;
    window->m_window_bounds = rect;
    window->m_arbitrary_bounds = rect;
    window->m_active = false;
    window->m_group = UTL_continuation_group::create();
    fill_callbacks(*window);

    gfx_screen_rect place = rect;
    if (mode == wmgr_mode_fullscreen)
        place = monitor_screen_rect(monitor);
    else if (mode == wmgr_mode_arbitrary)
        place = window->m_arbitrary_bounds;

    gfx_logical_device* device = gfx_get_current_device();
    const int32_t style = mode == wmgr_mode_window
        ? (resizable ? gfx_window::mode_framed_resizable : gfx_window::mode_framed_fixed)
        : gfx_window::mode_borderless;
    gfx_window* parent = first ? nullptr : wmgr_main_gfx_window();
    // Triple buffered from the start, so that the window's first swapchain is already the one it keeps.
    if (device) {
        window->m_gfx = device->create_triple_buffered_window(place.left, place.top, rect_width(place),
            rect_height(place), min_width, min_height, max_width, max_height, style, parent,
            title.empty() ? std::string_view("Ombrane") : title);
    }
    // Reached with no device as well as when the device makes no window. Past this block the
    // device is known to exist, which the calls on it further down rely on.
    if (!window->m_gfx) {
        VEZARI_alert("Corvida could not set up the graphics system. This could be because your monitor resolution is "
                     "not at least 1280x768.",
            "Or, it could be that your computer doesn't meet the system requirements, or you do not have OpenGL "
            "drivers, or you entered a bad resolution in Corvida.",
            "You need at least 1GB of RAM, 256MB of VRAM, and OpenGL drivers for your video card.",
            "You can try launching Corvida again, since it has now been set to default resolution.", alert_error_exit,
            __FILE__, __LINE__);
        // The alert ends the run; a reporter that returns (a test's) gets no window.
        return nullptr;
    }

    window->m_gfx->set_callbacks(&window->m_callbacks);
    window->m_gfx->set_triple_buffering(true);

    gfx_screen_rect client;
    // The window system may grant another rectangle than the one asked for, and the callbacks were
    // attached only after creation, so the real size is read back here. It replaces only the
    // bounds the mode uses. m_width and m_height must match the client area because pointer
    // conversion divides by them.
    window->m_gfx->get_client_rect(client);
    if (mode == wmgr_mode_window)
        window->m_window_bounds = client;
    else if (mode == wmgr_mode_arbitrary)
        window->m_arbitrary_bounds = client;
    window->m_width = rect_width(client);
    window->m_height = rect_height(client);

    if (first) {
        OGL_create_thread_state();
        const int count = get_monitor_count();
        for (int i = 0; i < count; ++i) {
            int x = 0, y = 0;
            const monitor_res_struct current = get_monitor_current_mode(i, &x, &y);
            debug_log_printf(1, "WMG", "Monitor %i: { %i, %i, %i, %i }", i, x, y, current.width, current.height);
        }
    }

    // The unique_ptr is empty after the move into the list, so the rest of the function works
    // through this plain pointer. The list is the owner from here on.
    corvida_window* created = window.get();
    s.windows.push_back(std::move(window));
    // An activation before the callbacks were attached went unheard, so the state is asked for.
    // The other flags are cleared because recompute_active_window takes the first one set, and an
    // older window would otherwise win.
    if (created->m_gfx->is_active()) {
        for (const auto& other : s.windows)
            other->m_active = false;
        created->m_active = true;
        recompute_active_window();
    }

    wmgr_update_layout();
    // Without a storage provider the framebuffer is not made here, and creation still succeeds.
    if (gfx_object_handle<gfx_storage_provider> provider = device->create_storage_provider()) {
        created->update_framebuffer(false, provider.get());
        provider->commit();
    }
    gfx_window_ready_set();

    // The layout reads m_pop_out, which decides whether a framed window starts at x = 100000, so
    // it has to run once more after the value is set.
    created->m_owner = owner;
    created->m_pop_out = pop_out;
    wmgr_update_layout();
    if (first)
        create_window_render_passes(device);
    return created;
}

void wmgr_destroy_window(corvida_window* window)
{
    wmgr_state& s = state();
    if (!window || s.windows.empty())
        return;
    // Any window but the first is simply destroyed. For the main window the first other window
    // that is not a pop-out is destroyed in its stead, and if there is none, nothing happens.
    // After closing the main window its pointer is therefore still valid, while a pointer to the
    // window it replaced is not.
    corvida_window* main = s.windows.front().get();
    if (window != main) {
        destroy_window_record(window);
        return;
    }
    corvida_window* other = nullptr;
    for (size_t i = 1; i < s.windows.size(); ++i) {
        if (s.windows[i]->m_pop_out == 0) {
            other = s.windows[i].get();
            break;
        }
    }
    if (!other)
        return;
    // The main window keeps its operating-system window and moves into the other one's place.
    main->m_usage = other->m_usage;
    main->m_owner = other->m_owner;
    main->m_pop_out = other->m_pop_out;
    // The mode comes first, so that each setter after it applies its value at once if the mode
    // uses it and only stores it if not. Taking over a full-screen window on monitor 1 first goes
    // full screen on the old monitor, and set_monitor then moves it.
    main->set_window_mode(other->m_mode, false);
    main->set_window_bounds(other->m_window_bounds);
    main->set_monitor(other->m_monitor);
    main->set_arbitrary_bounds(other->m_arbitrary_bounds);
    main->set_owner(other->m_close_callback, other->m_close_argument);
    destroy_window_record(other);
}

void wmgr_destroy_all_windows()
{
    wmgr_state& s = state();
    // Works from the back so that the main window goes last: the later graphics windows were
    // created with its graphics window as their parent.
    while (!s.windows.empty())
        destroy_window_record(s.windows.back().get());
}

int32_t wmgr_window_count() { return static_cast<int32_t>(state().windows.size()); }

corvida_window* wmgr_get_window(int32_t index)
{
    wmgr_state& s = state();
    // This check also covers an empty list, which is how wmgr_main_window comes to return null
    // before the first window exists.
    if (index < 0 || static_cast<size_t>(index) >= s.windows.size())
        return nullptr;
    return s.windows[static_cast<size_t>(index)].get();
}

corvida_window* wmgr_main_window() { return wmgr_get_window(0); }

gfx_window* wmgr_main_gfx_window()
{
    corvida_window* main = wmgr_main_window();
    return main ? main->m_gfx.get() : nullptr;
}

corvida_window* wmgr_active_window() { return state().active; }

void wmgr_create_windows()
{
    const int monitor_count = get_monitor_count();
    UTL_ASSERT(monitor_count > 0);
    std::vector<corvida_window_prefs> all_windows = load_window_layout(window_positions_path());
    UTL_ASSERT(!all_windows.empty());

    for (corvida_window_prefs& record : all_windows) {
        // A record for a monitor that does not exist is skipped, not moved to another one.
        if (record.m_monitor >= monitor_count) {
            debug_log_printf(3, "WIN",
                "Did not create window for monitor %d of %d (mode=%d, usage=%d,window bounds=[%d,%d,%d,%d] - invalid "
                "monitor ID.\n",
                record.m_monitor, monitor_count, record.m_is_fullscreen, record.m_usage, record.m_window_bounds[0],
                record.m_window_bounds[1], record.m_window_bounds[2], record.m_window_bounds[3]);
            continue;
        }
        attempt_restore_custom_screen_res(record, record.m_monitor);
        validate_window_record(record);
        // Chosen only after validation, which may have changed the mode, the monitor and the
        // bounds.
        const auto& b
            = record.m_is_fullscreen == wmgr_mode_arbitrary ? record.m_arbitrary_bounds : record.m_window_bounds;
        corvida_window* window = wmgr_create_window(record.m_is_fullscreen, record.m_usage,
            gfx_screen_rect { b[0], b[1], b[2], b[3] }, record.m_monitor, record.m_owner, 0, 800, 600, 0, 0, false, {});
        if (!window)
            continue;
        const auto& wb = record.m_window_bounds;
        const auto& ab = record.m_arbitrary_bounds;
        // wmgr_create_window put one rectangle into both sets of bounds. The set the mode does not
        // use gets its own values here, which the setters merely store; the set in use keeps what
        // the window system reported.
        if (record.m_is_fullscreen != wmgr_mode_window)
            window->set_window_bounds(gfx_screen_rect { wb[0], wb[1], wb[2], wb[3] });
        if (record.m_is_fullscreen != wmgr_mode_arbitrary)
            window->set_arbitrary_bounds(gfx_screen_rect { ab[0], ab[1], ab[2], ab[3] });
        // Closing any of these windows asks the whole application to quit.
        window->set_owner([](corvida_window*, void*) { quit_command_callback(); }, nullptr);
    }

    // Done after the loop so that the layout triggered by a new scale covers all the windows.
    // Monitor 0 decides, whichever monitors the windows are on.
    const gfx_screen_rect primary = monitor_screen_rect(0);
    const float scale = wmgr_choose_ui_scale(rect_width(primary), rect_height(primary));
    if (scale != wmgr_get_ui_scale())
        wmgr_set_ui_scale(scale);
    if (const corvida_window* main = wmgr_main_window())
        debug_log_printf(
            1, "WMG", "Main window: %i x %i, UI scale %g", main->m_width, main->m_height, double(wmgr_get_ui_scale()));
}

// ---- UI scale ----

float wmgr_get_ui_scale() { return state().ui_scale.load(); }

void wmgr_set_ui_scale(float scale)
{
    // Written as a negation so that NaN is refused along with zero and negative values. The layout
    // divides by the scale.
    if (!(scale > 0.0f))
        return;
    // The exchange returns the previous value, so setting the same scale again costs no layout.
    if (state().ui_scale.exchange(scale) != scale)
        wmgr_update_layout();
}

float wmgr_ui_scale_for(float dpi_factor, int32_t width, int32_t height)
{
    // In double, so that a monitor exactly at the limit is not let through by float rounding of 1.05.
    const double f = dpi_factor;
    // Only these two factors are used, and the monitor must exceed the scaled 800 × 700 by more
    // than 5 % both ways: 1260 × 1102.5 for 1.5 and 1680 × 1470 for 2. At 1.5 a 2560 × 1440
    // monitor gets 1.5, but 1920 × 1080 gets 1 because 1080 is too low.
    if ((dpi_factor == 1.5f || dpi_factor == 2.0f) && width > f * 1.05 * 800.0 && height > f * 1.05 * 700.0)
        return dpi_factor;
    return 1.0f;
}

float wmgr_choose_ui_scale(int32_t width, int32_t height)
{
    return wmgr_ui_scale_for(x11_get_dpi_scale(), width, height);
}

void wmgr_set_drawn_client_size(int32_t width, int32_t height)
{
    state().drawn_width.store(width);
    state().drawn_height.store(height);
}

void wmgr_get_mouse_position(float& x, float& y)
{
    x = state().mouse_x;
    y = state().mouse_y;
}

void wmgr_get_drawn_client_size(int32_t& width, int32_t& height)
{
    // Both values are 0 until wmgr_set_drawn_client_size is first called.
    width = state().drawn_width.load();
    height = state().drawn_height.load();
}

// ---- Layout and geometry ----

void wmgr_update_layout()
{
    // The first pass places the windows in unscaled pixels, in list order, and the second divides
    // by the UI scale. Two framed windows of 800 × 700 both start at 0, 0; the second overlaps and
    // moves to 800, 0, 1600, 700. At scale 2 they end as 0 to 400 and 400 to 800.
    wmgr_state& s = state();
    int32_t reached = 0; // the right edge reached so far
    std::vector<wmgr_rect> placed;
    placed.reserve(s.windows.size());
    for (const auto& window : s.windows) {
        wmgr_rect c;
        if (window->m_mode == wmgr_mode_fullscreen || window->m_mode == wmgr_mode_arbitrary) {
            gfx_screen_rect screen = window->m_arbitrary_bounds;
            // A full-screen window is placed by its real client rectangle; the monitor's rectangle
            // is used only when there is no graphics window to ask.
            if (window->m_mode == wmgr_mode_fullscreen) {
                if (window->m_gfx)
                    window->m_gfx->get_client_rect(screen);
                else
                    screen = monitor_screen_rect(window->m_monitor);
            }
            // The screen's top becomes the bottom here: the numbers are kept, only their roles change.
            c = wmgr_rect { screen.left, screen.top, screen.right, screen.bottom };
        } else {
            const int32_t w = rect_width(window->m_window_bounds);
            const int32_t h = rect_height(window->m_window_bounds);
            // Framed windows ignore their screen position and start at the origin. Pop-outs start
            // far to the right, apart from the row of ordinary windows.
            c = window->m_pop_out != 0 ? wmgr_rect { 100000, 0, 100000 + w, h } : wmgr_rect { 0, 0, w, h };
        }
        for (const wmgr_rect& q : placed) {
            // The comparisons are strict, so windows that only share an edge do not overlap. One
            // move is enough: no placed window extends beyond reached, so nothing can overlap to
            // the right of it.
            if (c.left < q.right && q.left < c.right && c.bottom < q.top && q.bottom < c.top) {
                c = wmgr_rect { reached, 0, reached + (c.right - c.left), c.top - c.bottom };
                break;
            }
        }
        reached = std::max(reached, c.right);
        placed.push_back(c);
        window->m_bounds = c;
    }
    const float scale = s.ui_scale.load();
    for (const auto& window : s.windows) {
        wmgr_rect& b = window->m_bounds;
        // The casts cut towards zero. An edge shared by two windows gives the same number in both,
        // so neighbours stay adjacent: at scale 1.5 an edge at 800 becomes 533 on either side.
        b.left = static_cast<int32_t>(static_cast<float>(b.left) / scale);
        b.bottom = static_cast<int32_t>(static_cast<float>(b.bottom) / scale);
        b.right = static_cast<int32_t>(static_cast<float>(b.right) / scale);
        b.top = static_cast<int32_t>(static_cast<float>(b.top) / scale);
    }
}

void wmgr_get_desktop_bounds(wmgr_rect& out)
{
    wmgr_state& s = state();
    bool first = true;
    for (size_t i = 0; i < s.windows.size(); ++i) {
        // Pop-outs are left out, but the main window counts even when it is one, for it can take
        // over that role.
        if (i != 0 && s.windows[i]->m_pop_out != 0)
            continue;
        unite(out, s.windows[i]->m_bounds, first);
        first = false;
    }
    if (first)
        out = wmgr_rect {};
}

void wmgr_get_total_bounds(wmgr_rect& out)
{
    bool first = true;
    for (const auto& window : state().windows) {
        // Pop-outs are included here, so the result can reach past x = 100000 divided by the UI
        // scale.
        unite(out, window->m_bounds, first);
        first = false;
    }
    if (first)
        out = wmgr_rect {};
}

bool wmgr_fullscreen_bounds_for_monitor(int32_t monitor, wmgr_rect& out)
{
    for (const auto& window : state().windows) {
        if (window->m_mode == wmgr_mode_fullscreen && window->m_monitor == monitor) {
            out = window->m_bounds;
            return true;
        }
    }
    // With no match out keeps its old content, so callers must look at the result first.
    return false;
}

namespace {

// The left and bottom edges belong to a window, the right and top edges do not. With neighbours at
// 0 to 400 and 400 to 800, a point at x = 400 is therefore in the second one only. When no window
// contains the point, out is left untouched.
template <typename T> corvida_window* window_containing(T x, T y, wmgr_rect& out)
{
    for (const auto& window : state().windows) {
        const wmgr_rect& b = window->m_bounds;
        if (static_cast<T>(b.left) <= x && x < static_cast<T>(b.right) && static_cast<T>(b.bottom) <= y
            && y < static_cast<T>(b.top)) {
            out = b;
            return window.get();
        }
    }
    return nullptr;
}

} // namespace

corvida_window* wmgr_window_at_point(int32_t x, int32_t y, wmgr_rect& out) { return window_containing(x, y, out); }

corvida_window* wmgr_find_window_at_rect_centre(const wmgr_rect& rect)
{
    wmgr_rect ignored;
    const float x = (static_cast<float>(rect.left) + static_cast<float>(rect.right)) / 2.0f;
    const float y = (static_cast<float>(rect.bottom) + static_cast<float>(rect.top)) / 2.0f;
    return window_containing(x, y, ignored);
}

corvida_window* wmgr_find_window_for_rect(const wmgr_rect& rect, wmgr_rect& out)
{
    {
        // The window under the centre wins, even if another one covers more of the rectangle.
        // Overlap is measured only when the centre lies in no window.
        const float x = (static_cast<float>(rect.left) + static_cast<float>(rect.right)) / 2.0f;
        const float y = (static_cast<float>(rect.bottom) + static_cast<float>(rect.top)) / 2.0f;
        if (corvida_window* window = window_containing(x, y, out))
            return window;
    }
    // Edges are put in order first, so a rectangle given with swapped sides is handled too.
    const double r_left = std::min(rect.left, rect.right);
    const double r_right = std::max(rect.left, rect.right);
    const double r_bottom = std::min(rect.bottom, rect.top);
    const double r_top = std::max(rect.bottom, rect.top);
    corvida_window* best = nullptr;
    double best_area = 0.0;
    for (const auto& window : state().windows) {
        const wmgr_rect& b = window->m_bounds;
        const double b_left = std::min(b.left, b.right);
        const double b_right = std::max(b.left, b.right);
        const double b_bottom = std::min(b.bottom, b.top);
        const double b_top = std::max(b.bottom, b.top);
        if (!(r_right >= b_left && r_left <= b_right && r_top >= b_bottom && r_bottom <= b_top))
            continue;
        const double area = std::max(0.0, std::min(r_top, b_top) - std::max(r_bottom, b_bottom))
            * std::max(0.0, std::min(r_right, b_right) - std::max(r_left, b_left));
        // Strictly greater than zero at the start, so a window that merely touches the rectangle
        // passes the test above but is never chosen.
        if (area > best_area) {
            best_area = area;
            best = window.get();
        }
    }
    if (best)
        out = best->m_bounds;
    return best;
}

bool wmgr_rect_to_screen(const wmgr_rect& rect, gfx_screen_rect& out)
{
    // Picks the window that shares the most area with the rectangle; at least one unit each way is
    // required. Differences and areas are 64-bit because the products can exceed 32 bits.
    corvida_window* best = nullptr;
    int64_t best_area = 0;
    for (const auto& window : state().windows) {
        const wmgr_rect& b = window->m_bounds;
        const int64_t w = static_cast<int64_t>(std::min(rect.right, b.right)) - std::max(rect.left, b.left);
        const int64_t h = static_cast<int64_t>(std::min(rect.top, b.top)) - std::max(rect.bottom, b.bottom);
        if (w < 1 || h < 1)
            continue;
        if (w * h > best_area) {
            best_area = w * h;
            best = window.get();
        }
    }
    if (!best)
        return false;
    // Each mode keeps its screen rectangle in a different place; the framed one is the starting
    // assumption.
    gfx_screen_rect screen = best->m_window_bounds;
    if (best->m_mode == wmgr_mode_fullscreen)
        screen = monitor_screen_rect(best->m_monitor);
    else if (best->m_mode == wmgr_mode_arbitrary)
        screen = best->m_arbitrary_bounds;
    const wmgr_rect& b = best->m_bounds;
    auto f = [](int32_t v) { return static_cast<float>(v); };
    // Mapping from the window's scaled bounds to its screen rectangle also undoes the UI scale.
    // Bounds 0, 0, 400, 350 shown at 100, 50, 900, 750 turn left 100, bottom 50, right 200, top
    // 150 into left 300, top 450, right 500, bottom 650. Parts outside the chosen window are
    // clamped to its edge.
    out.left
        = static_cast<int32_t>(interp_clamped(f(b.left), f(screen.left), f(b.right), f(screen.right), f(rect.left)));
    out.right
        = static_cast<int32_t>(interp_clamped(f(b.left), f(screen.left), f(b.right), f(screen.right), f(rect.right)));
    // Window-manager y grows upwards: its bottom edge maps to the screen's bottom edge.
    out.top = static_cast<int32_t>(interp_clamped(f(b.bottom), f(screen.bottom), f(b.top), f(screen.top), f(rect.top)));
    out.bottom
        = static_cast<int32_t>(interp_clamped(f(b.bottom), f(screen.bottom), f(b.top), f(screen.top), f(rect.bottom)));
    return true;
}

void wmgr_mouse_to_wmgr(const corvida_window& window, int32_t x, int32_t y, int32_t& out_x, int32_t& out_y)
{
    // Client y grows downwards and window-manager y upwards, so y = 0 maps to the top. With bounds
    // 0, 0, 400, 350 and a client area of 800 × 700, the point 200, 100 becomes 100, 300. Nothing
    // is clamped, so a point outside the client area stays outside the bounds. A zero width or
    // height gives the centre instead of a division by zero.
    const wmgr_rect& b = window.m_bounds;
    if (window.m_width == 0)
        out_x = static_cast<int32_t>((static_cast<float>(b.left) + static_cast<float>(b.right)) / 2.0f);
    else
        out_x = static_cast<int32_t>(static_cast<float>(b.left)
            + static_cast<float>(b.right - b.left) * static_cast<float>(x) / static_cast<float>(window.m_width));
    if (window.m_height == 0)
        out_y = static_cast<int32_t>((static_cast<float>(b.bottom) + static_cast<float>(b.top)) / 2.0f);
    else
        out_y = static_cast<int32_t>(static_cast<float>(b.top)
            + static_cast<float>(b.bottom - b.top) * static_cast<float>(y) / static_cast<float>(window.m_height));
}

float interp_clamped(float x1, float y1, float x2, float y2, float x)
{
    // An interval without length has no slope; the midpoint avoids dividing by zero.
    if (x1 == x2)
        return (y1 + y2) / 2.0f;
    const float y = y1 + (x - x1) * (y2 - y1) / (x2 - x1);
    // The limits are sorted because y1 may be the larger one, as in the vertical mapping of
    // wmgr_rect_to_screen. From 0, 750 to 350, 50 an x of 150 gives 450, while 400 would give -50
    // and is held at 50.
    return std::clamp(y, std::min(y1, y2), std::max(y1, y2));
}

// ---- The two window render passes ----

gfx_render_pass* wmgr_window_render_pass() { return state().direct_pass.get(); }

// Null until the first window has been created. The state keeps ownership, so callers must not
// release the pass.
gfx_render_pass* wmgr_annotate_render_pass() { return state().annotate_pass.get(); }
