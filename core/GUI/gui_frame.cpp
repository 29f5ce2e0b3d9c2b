#include "core/GUI/gui_frame.h"

#include "core/GUI/gui_internal.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/debug/tunables.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

// The frame cycle's globals. The lists are made on first use and never freed, so that timers and deferred calls
// living in static objects may still stop or run at exit.
int32_t s_suspension = 0;
bool s_modal_frame = false;
uint8_t s_frame_counter = 0;
gui_widget* s_overlay = nullptr; // not owned

std::deque<gui_defer*>& deferred_list()
{
    static auto* list = new std::deque<gui_defer*>();
    return *list;
}

struct timer_sets {
    std::set<gui_timer*> active; // by address
    std::set<gui_timer*> to_delete;
    // Every live timer with its construction number: a tick tells a timer from a new one at the same address.
    std::map<gui_timer*, uint64_t> live;
    uint64_t next_serial = 1;
};

timer_sets& timers()
{
    static auto* sets = new timer_sets();
    return *sets;
}

std::function<void(uint8_t)>& image_release_hook()
{
    static auto* hook = new std::function<void(uint8_t)>();
    return *hook;
}

tunable_float s_modal_opacity("window_mgr/modal_opacity", tunable_setting, 0.3f);
tunable_float s_close_menu_delay("menus/close_menu_delay_seconds", tunable_setting, 0.5f);
tunable_float s_button_drop_shadow_alpha("ui/button_drop_shadow/alpha", tunable_setting, 0.3f);

std::shared_ptr<const gui_host_services> host() { return UTL_services<gui_host_services>::get(); }

// The scissor rectangle on the context: x, y, and a width and height that never go negative.
void set_scissor(OGL_draw_context& context, const gui_rect& rect)
{
    context.set_scissor(static_cast<float>(rect.left), static_cast<float>(rect.bottom),
        static_cast<float>(std::max(0, rect.right - rect.left)),
        static_cast<float>(std::max(0, rect.top - rect.bottom)));
}

// ---- The walk's plan ----
//
// A frame's walk finds the tree out of the caches: the rasteriser ran over them since the last frame, and the
// widgets, their lists and decorators lie wherever they were allocated. Reading a widget, then its child list,
// then the next widget waits for each miss in turn. The plan lists the widgets in the walk's order with copies of
// their child and decorator lists side by side, so that the walk reads the lists from one run of memory instead
// of a block of its own per widget, and it lists the memory each widget's visit still reads, so that the walk asks
// for the widgets a few places ahead of it and their misses overlap with its work (addresses only handed to the
// prefetch hint: nothing is read through them). It is made again when the tree changed
// (gui_widget::tree_generation, which every change of a child or decorator list moves) or the root is another;
// while the generation stays the plan's, its copies are the lists themselves, and a change during the walk stops
// their use for the rest of the frame (a child loop that has begun keeps the list it began with).

struct walk_node {
    const gui_widget* widget = nullptr;
    // Where the widget's lists start in the plan's copies.
    uint32_t first_child = 0;
    uint32_t first_decorator = 0;
};

struct walk_plan {
    const gui_widget* root = nullptr;
    uint64_t generation = 0;
    // Slot n: its widget and lists, and its addresses, addresses[starts[n]] up to addresses[starts[n + 1]].
    std::vector<walk_node> nodes;
    std::vector<gui_widget*> children;
    std::vector<gui_decorator*> decorators;
    std::vector<uint32_t> starts;
    std::vector<const void*> addresses;
    // While the root's walk runs: the last slot asked for.
    bool active = false;
    int32_t fetched = -1;
};

walk_plan& the_walk_plan()
{
    static auto* plan = new walk_plan();
    return *plan;
}

// How many widgets ahead of its visit the walk asks for a widget.
constexpr int32_t k_walk_ahead = 8;
constexpr uintptr_t k_cache_line = 64;

// A line's address once: the lines of one widget are listed in order, so a repeat is the last one listed.
void plan_line(walk_plan& plan, const void* address, size_t first)
{
    const auto line = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(address) & ~(k_cache_line - 1));
    if (plan.addresses.size() > first && plan.addresses.back() == line)
        return;
    plan.addresses.push_back(line);
}

void plan_widget(walk_plan& plan, gui_widget* widget)
{
    widget->set_walk_slot(static_cast<int32_t>(plan.nodes.size()));
    plan.nodes.push_back(
        { widget, static_cast<uint32_t>(plan.children.size()), static_cast<uint32_t>(plan.decorators.size()) });
    plan.children.insert(plan.children.end(), widget->children().begin(), widget->children().end());
    plan.decorators.insert(plan.decorators.end(), widget->decorators().begin(), widget->decorators().end());
    plan.starts.push_back(static_cast<uint32_t>(plan.addresses.size()));
    // Of the object: its start (the draw call reads the virtual table pointer there), then the fields the walk
    // reads, from the property bits to the decorator list.
    const size_t first = plan.addresses.size();
    plan_line(plan, widget, first);
    plan_line(plan, widget->walk_fields_begin(), first);
    plan_line(plan, widget->walk_fields_end() - 1, first);
    for (const gui_decorator* decorator : widget->decorators())
        plan.addresses.push_back(decorator);
    widget->list_draw_memory(plan.addresses);
    for (size_t i = widget->children().size(); i-- > 0;)
        plan_widget(plan, widget->children()[i]);
}

// Before the root's walk: the plan for this root and tree, made again when either changed.
void begin_walk_plan(gui_widget* root)
{
    walk_plan& plan = the_walk_plan();
    if (plan.root != root || plan.generation != gui_widget::tree_generation()) {
        plan.root = root;
        plan.generation = gui_widget::tree_generation();
        plan.nodes.clear();
        plan.children.clear();
        plan.decorators.clear();
        plan.starts.clear();
        plan.addresses.clear();
        plan_widget(plan, root);
        plan.starts.push_back(static_cast<uint32_t>(plan.addresses.size()));
    }
    plan.active = true;
    plan.fetched = -1;
}

void end_walk_plan() { the_walk_plan().active = false; }

// The widget's node while the root's walk runs over the tree the plan was made of, else null (another tree, or a
// list changed since).
const walk_node* planned_node(const gui_widget* widget)
{
    const walk_plan& plan = the_walk_plan();
    if (!plan.active || plan.generation != gui_widget::tree_generation())
        return nullptr;
    const int32_t slot = widget->walk_slot();
    if (slot < 0 || static_cast<size_t>(slot) >= plan.nodes.size())
        return nullptr;
    const walk_node& node = plan.nodes[static_cast<size_t>(slot)];
    return node.widget == widget ? &node : nullptr;
}

// Copies of the child lists of the widgets whose children are being drawn and that the plan does not hold, one
// above the other as the walk goes down: a widget's loop reads its own stretch by offset, since the loops of its
// children may grow the vector.
std::vector<gui_widget*>& walk_child_stack()
{
    static auto* stack = new std::vector<gui_widget*>();
    return *stack;
}

// The children a widget's loop visits, as its list stood when the loop began: the plan's copy while the plan
// holds, else a copy on the walk's stack, given back when the loop ends.
class walk_child_list {
public:
    explicit walk_child_list(const gui_widget* widget)
        : m_count(widget->children().size())
    {
        if (const walk_node* node = planned_node(widget)) {
            m_first = node->first_child;
            return;
        }
        std::vector<gui_widget*>& stack = walk_child_stack();
        m_first = stack.size();
        m_copied = true;
        stack.insert(stack.end(), widget->children().begin(), widget->children().end());
    }
    ~walk_child_list()
    {
        if (m_copied)
            walk_child_stack().resize(m_first);
    }
    walk_child_list(const walk_child_list&) = delete;
    walk_child_list& operator=(const walk_child_list&) = delete;

    size_t size() const { return m_count; }
    // The copies stay put until the next frame's plan (and the stack is read by offset), whatever the draws do.
    gui_widget* operator[](size_t i) const
    {
        return m_copied ? walk_child_stack()[m_first + i] : the_walk_plan().children[m_first + i];
    }

private:
    size_t m_first = 0;
    size_t m_count = 0;
    bool m_copied = false;
};

// Where the child stands in the widget's list now, or -1 when it left it. Compares addresses only: a child that
// was deleted is never read.
int32_t live_child_index(const gui_widget* widget, const gui_widget* child)
{
    const std::vector<gui_widget*>& children = widget->children();
    const auto found = std::find(children.begin(), children.end(), child);
    return found == children.end() ? -1 : static_cast<int32_t>(found - children.begin());
}

// Decorator i of the widget (i within the widget's list), from the plan's copy while it holds.
gui_decorator* walk_decorator(const gui_widget* widget, size_t i)
{
    if (const walk_node* node = planned_node(widget))
        return the_walk_plan().decorators[node->first_decorator + i];
    return widget->decorators()[i];
}

// On a widget's visit: every widget up to k_walk_ahead places after it not asked for yet.
void prefetch_ahead(const gui_widget* widget)
{
    walk_plan& plan = the_walk_plan();
    if (!plan.active)
        return;
    if (plan.generation != gui_widget::tree_generation()) {
        plan.active = false;
        return;
    }
    const int32_t slot = widget->walk_slot();
    const int32_t widgets = static_cast<int32_t>(plan.starts.size()) - 1;
    if (slot < 0 || slot >= widgets)
        return;
    const int32_t last = std::min(slot + k_walk_ahead, widgets - 1);
    for (int32_t n = std::max(plan.fetched + 1, slot + 1); n <= last; ++n) {
        for (uint32_t i = plan.starts[static_cast<size_t>(n)]; i < plan.starts[static_cast<size_t>(n) + 1]; ++i)
            __builtin_prefetch(plan.addresses[i]);
    }
    plan.fetched = std::max(plan.fetched, last);
}

// ---- The widgets being walked ----
//
// A draw may delete the widget whose children are being drawn, one of its ancestors or itself. Each widget whose
// subtree is being drawn has a record on the walk's own stack, innermost first; the widget's destructor marks its
// record, so that the loop of a deleted widget stops without reading it again and the loop above it goes on with
// the children that are left (a deletion moves the tree generation, which the loops check already).

struct walk_frame {
    explicit walk_frame(const gui_widget* walked)
        : widget(walked)
        , outer(s_walk_top)
    {
        s_walk_top = this;
    }
    ~walk_frame() { s_walk_top = outer; }
    walk_frame(const walk_frame&) = delete;
    walk_frame& operator=(const walk_frame&) = delete;

    const gui_widget* widget;
    walk_frame* outer;
    bool deleted = false;

    static inline walk_frame* s_walk_top = nullptr;
};

} // namespace

void gui_walk_widget_deleted(const gui_widget* widget)
{
    for (walk_frame* frame = walk_frame::s_walk_top; frame; frame = frame->outer) {
        if (frame->widget == widget)
            frame->deleted = true;
    }
}

// ---- The host ----

double gui_now()
{
    const auto services = host();
    return services->now ? services->now() : 0.0;
}

float gui_frame_interval()
{
    const auto services = host();
    return services->frame_interval ? services->frame_interval() : 1.0f / 60.0f;
}

void gui_mouse_position(float& x, float& y)
{
    const auto services = host();
    if (services->mouse_position) {
        services->mouse_position(x, y);
        return;
    }
    x = 0.0f;
    y = 0.0f;
}

float gui_ui_scale()
{
    const auto services = host();
    return services->ui_scale ? services->ui_scale() : 1.0f;
}

float gui_double_click_seconds()
{
    const auto services = host();
    return services->double_click_seconds ? services->double_click_seconds() : 0.5f;
}

gui_rect gui_window_bounds_at(const gui_rect& rect)
{
    const auto services = host();
    if (services->window_at_rect_centre)
        return services->window_at_rect_centre(rect);
    if (gui_widget_controller* root = gui_get_root_controller()) {
        if (root->root_widget())
            return root->root_widget()->bounds();
    }
    return rect;
}

bool gui_get_clipboard_text(std::string& out)
{
    out.clear();
    const auto services = host();
    if (!services->get_clipboard_text || !services->get_clipboard_text(out)) {
        out.clear();
        return false;
    }
    return true;
}

void gui_set_clipboard_text(const std::string& text)
{
    const auto services = host();
    if (services->set_clipboard_text)
        services->set_clipboard_text(text);
}

bool gui_shift_key_down()
{
    const auto services = host();
    return services->shift_key_down && services->shift_key_down();
}

// ---- The three passes ----

void gui_update_frame(const gui_rect& window)
{
    if (s_suspension == 0)
        gui_tick_timers();
    ++s_frame_counter;
    if (gui_widget_controller* root = gui_get_root_controller()) {
        root->update_tree();
        // update may have replaced or deleted the root: lay out whatever is the root now.
        root = gui_get_root_controller();
        if (root && root->root_widget())
            root->root_widget()->layout_tree(window);
    }
}

void gui_draw_frame(const gui_rect& window, int32_t reserved_a, int32_t reserved_b)
{
    (void)reserved_a;
    (void)reserved_b;
    const auto services = host();
    if (services->push_debug_label)
        services->push_debug_label("UI per frame");
    gui_widget_controller* root = gui_get_root_controller();
    OGL_draw_context* context = root && services->draw_context ? services->draw_context() : nullptr;
    if (root && context) {
        if (services->push_debug_label)
            services->push_debug_label("UI");
        if (services->begin_draw)
            services->begin_draw(*context);
        if (gui_widget* widget = root->root_widget()) {
            begin_walk_plan(widget);
            gui_draw_widget_tree(*context, widget, 1.0f, window, window, true);
            end_walk_plan();
            context->clear_scissor();
        }
        if (s_overlay)
            s_overlay->draw_overlay(*context);
        gui_draw_drag_images(*context);
        context->clear_scissor();
        context->finish();
        if (services->pop_debug_label)
            services->pop_debug_label();
    }
    if (services->pop_debug_label)
        services->pop_debug_label();
}

uint8_t gui_post_frame()
{
    if (gui_widget_controller* root = gui_get_root_controller())
        root->post_frame_tree();
    if (s_suspension == 0) {
        gui_run_deferred_calls();
        if (const std::function<void(uint8_t)> hook = image_release_hook())
            hook(s_frame_counter);
        gui_post_frame_delete_closed();
    }
    const auto services = host();
    return services->cursor_and_tooltip_update ? services->cursor_and_tooltip_update() : 0;
}

namespace {

// The visible part of gui_draw_widget_tree: returns as soon as a draw deleted the widget, leaving the scissor to
// the caller.
void draw_visible_widget(OGL_draw_context& context, gui_widget* widget, float parent_alpha, const gui_rect& bounds,
    const gui_rect& visible, const gui_rect& scissor, bool recurse)
{
    const walk_frame frame(widget);
    const int32_t flags = widget->flags();
    const gui_rect own_scissor = (flags & gui_flag_clip) != 0 ? scissor.intersect(bounds) : scissor;
    set_scissor(context, own_scissor);
    const float alpha = parent_alpha * widget->alpha();
    // By index, read afresh each time: a draw call that changes the lists never leaves a stale pointer here
    // (the plan's copies stop answering once a list changed).
    for (size_t i = 0; i < widget->decorators().size(); ++i) {
        gui_decorator* decorator = walk_decorator(widget, i);
        if (decorator->is_visible())
            decorator->draw_below(context, bounds, visible, alpha);
        if (frame.deleted)
            return;
    }
    widget->draw(context, bounds, visible);
    if (frame.deleted)
        return;
    if (recurse) {
        // The children as the list stood before the first of them was drawn, last to first: a draw that
        // deletes, adds or moves a sibling never has one drawn twice or passed over. Once the tree has
        // changed, the loop stops if the widget itself is gone, and a child is drawn only while it is still in
        // the list (a deleted one is never read); one added meanwhile waits for the next frame.
        const walk_child_list children(widget);
        const uint64_t generation = gui_widget::tree_generation();
        for (size_t k = children.size(); k-- > 0;) {
            gui_widget* child = children[k];
            int32_t i = static_cast<int32_t>(k);
            if (gui_widget::tree_generation() != generation) {
                if (frame.deleted)
                    return;
                if ((i = live_child_index(widget, child)) < 0)
                    continue;
            }
            if (child->bounds().intersect(visible).is_empty())
                continue;
            if ((flags & gui_flag_prepare_child_draw) != 0) {
                const uint64_t before = gui_widget::tree_generation();
                (void)widget->prepare_child_draw(i, child, child->bounds());
                if (gui_widget::tree_generation() != before) {
                    if (frame.deleted)
                        return;
                    if (live_child_index(widget, child) < 0)
                        continue;
                }
            }
            gui_draw_widget_tree(context, child, alpha, visible, own_scissor, true);
            if ((flags & gui_flag_flush_text_per_child) != 0)
                context.flush_pending_text();
        }
        if (frame.deleted)
            return;
    }
    for (size_t i = 0; i < widget->decorators().size(); ++i) {
        gui_decorator* decorator = walk_decorator(widget, i);
        if (decorator->is_visible())
            decorator->draw_above(context, bounds, visible, alpha);
        if (frame.deleted)
            return;
    }
}

} // namespace

void gui_draw_widget_tree(OGL_draw_context& context, gui_widget* widget, float parent_alpha, const gui_rect& clip,
    const gui_rect& scissor, bool recurse)
{
    if (!widget || widget->alpha() <= 0.0f)
        return;
    prefetch_ahead(widget);
    const gui_rect bounds = widget->bounds();
    const gui_rect visible = clip.intersect(bounds);
    if (!visible.is_empty())
        draw_visible_widget(context, widget, parent_alpha, bounds, visible, scissor, recurse);
    set_scissor(context, scissor);
}

// ---- Suspension and the modal frame ----

void gui_suspend_deferred() { ++s_suspension; }
void gui_resume_deferred() { --s_suspension; }
int32_t gui_suspension_count() { return s_suspension; }
void gui_set_modal_frame(bool modal) { s_modal_frame = modal; }
bool gui_in_modal_frame() { return s_modal_frame; }
uint8_t gui_frame_counter() { return s_frame_counter; }

// ---- Deferred calls ----

gui_defer::gui_defer() { deferred_list().push_back(this); }

void gui_run_deferred_calls()
{
    std::deque<gui_defer*>& list = deferred_list();
    // Calls deferred meanwhile join the end and run in this same pass.
    while (!list.empty()) {
        std::unique_ptr<gui_defer> call(list.front());
        list.pop_front();
        call->call();
    }
}

void gui_defer_call(std::function<void()> function) { (void)new gui_deferred_call(std::move(function)); }

// ---- Timers ----

gui_timer::gui_timer(float interval_seconds)
    : m_interval(interval_seconds)
{
    timer_sets& sets = timers();
    sets.live[this] = sets.next_serial++;
}

gui_timer::~gui_timer()
{
    timer_sets& sets = timers();
    sets.active.erase(this);
    sets.to_delete.erase(this);
    sets.live.erase(this);
}

void gui_timer::start()
{
    if (timers().active.insert(this).second)
        m_last = static_cast<float>(gui_now());
}

void gui_timer::stop() { timers().active.erase(this); }

bool gui_timer::is_active() const { return timers().active.count(const_cast<gui_timer*>(this)) != 0; }

gui_scheduled_call::gui_scheduled_call(std::function<void()> function, float delay_seconds)
    : gui_timer(delay_seconds)
    , m_function(std::move(function))
{
}

void gui_scheduled_call::fire()
{
    m_function();
    stop();
    timers().to_delete.insert(this);
}

gui_scheduled_call* gui_schedule_call(std::function<void()> function, float delay_seconds)
{
    auto* call = new gui_scheduled_call(std::move(function), delay_seconds);
    call->start();
    return call;
}

void gui_cancel_scheduled_call(gui_scheduled_call* call)
{
    if (!call)
        return;
    call->stop();
    timers().to_delete.insert(call);
}

void gui_tick_timers()
{
    timer_sets& sets = timers();
    if (!s_modal_frame) {
        const double now = gui_now();
        // A copy in address order: fire may start, stop or delete any timer, this one included.
        std::vector<std::pair<gui_timer*, uint64_t>> copy;
        copy.reserve(sets.active.size());
        for (gui_timer* timer : sets.active)
            copy.emplace_back(timer, sets.live[timer]);
        for (const auto& [timer, serial] : copy) {
            const auto live = sets.live.find(timer);
            if (live == sets.live.end() || live->second != serial || sets.active.count(timer) == 0)
                continue;
            if (now < static_cast<double>(timer->m_last + timer->m_interval))
                continue;
            const float interval = timer->m_interval;
            timer->fire();
            const auto after = sets.live.find(timer);
            if (after != sets.live.end() && after->second == serial)
                timer->m_last = timer->m_last + interval;
        }
    }
    // Each destructor takes its timer out of the set, also one that another's destructor deletes.
    while (!sets.to_delete.empty()) {
        gui_timer* timer = *sets.to_delete.begin();
        sets.to_delete.erase(sets.to_delete.begin());
        delete timer;
    }
}

// ---- The overlay widget ----

void gui_set_overlay_widget(gui_widget* widget)
{
    if (s_overlay && s_overlay != widget) {
        gui_widget* old = s_overlay;
        old->overlay_dismissed();
    }
    s_overlay = widget;
}

void gui_dismiss_overlay_widget()
{
    gui_widget* old = s_overlay;
    s_overlay = nullptr;
    if (old)
        old->overlay_dismissed();
}

gui_widget* gui_overlay_widget() { return s_overlay; }

// ---- Tunables ----

float gui_modal_opacity() { return s_modal_opacity.get(); }
float gui_button_drop_shadow_alpha() { return s_button_drop_shadow_alpha.get(); }

// ---- Image cache hook ----

void gui_set_image_release_hook(std::function<void(uint8_t frame_counter)> hook)
{
    image_release_hook() = std::move(hook);
}

// ---- Tests ----

void gui_reset_for_tests()
{
    gui_forget_root_controller_for_tests();
    gui_forget_closed_for_tests();
    gui_forget_focus_for_tests();
    gui_mouse_reset_for_tests();
    s_overlay = nullptr;
    s_suspension = 0;
    s_modal_frame = false;
    s_frame_counter = 0;
    image_release_hook() = nullptr;
    // The toolkit owns the deferred calls and the scheduled calls; other timers belong to their makers.
    std::deque<gui_defer*>& list = deferred_list();
    while (!list.empty()) {
        std::unique_ptr<gui_defer> call(list.front());
        list.pop_front();
    }
    timer_sets& sets = timers();
    std::vector<gui_timer*> owned(sets.to_delete.begin(), sets.to_delete.end());
    for (gui_timer* timer : sets.active) {
        if (dynamic_cast<gui_scheduled_call*>(timer))
            owned.push_back(timer);
    }
    sets.active.clear();
    sets.to_delete.clear();
    for (gui_timer* timer : owned)
        delete timer;
}
