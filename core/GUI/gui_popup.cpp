/*
 * Puts popups and the label banner on screen as floating windows. A popup keeps its texts and
 * callbacks from construction, builds its widget tree once and is then shown; after that the
 * widgets reach it through fixed ids, which name a button's text, its enabled state and its
 * command. Keys and buttons meet in execute, which closes the window and sends the matching
 * callback. The banner has no buttons: a scheduled call takes it down, and a weak slot remembers
 * the latest one so that a new banner can remove it first.
 */
#include "core/GUI/gui_popup.h"

#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/GUI/gui_widget.h"
#include "core/types/output_filter.h"

#include <cstdio>
#include <memory>

namespace {

constexpr float k_popup_timer_seconds = 10.0f;
constexpr int32_t k_popup_background_colour = 31;
constexpr int32_t k_popup_title_style = 35;
constexpr int32_t k_popup_message_style = 15;
constexpr int32_t k_banner_text_style = 57;
const char* const k_popup_separator = "separator_hor_tight.png";

// The popup's background: presses and drags on it end there, so nothing behind the popup sees them. Gestures
// pass, so a long message still scrolls by swiping.
class popup_background_catcher final : public gui_mouse_catcher_provider {
public:
    gui_mouse_response mouse_down(float, float, int32_t, int32_t) override { return gui_mouse_response::yes(); }
    gui_mouse_response mouse_drag(float, float, int32_t) override { return gui_mouse_response::yes(); }
    void click_up(float, float, int32_t) override { }
    void click_cancel(int32_t) override { }
};

// Stateless, so every popup shares it.
popup_background_catcher& popup_background()
{
    // The builder is handed only a pointer to the catcher, so the object has to outlive the
    // popups' trees; a function static does, and is built on first use.
    static popup_background_catcher catcher;
    return catcher;
}

} // namespace

// ---- popup_widget_controller ----

popup_widget_controller::popup_widget_controller(const std::string& title, const std::string& accept_label,
    const std::string& cancel_label, UTL_listener* listener, int32_t accept_message, intptr_t accept_parameter,
    int32_t cancel_message, intptr_t cancel_parameter)
    : gui_layout_widget_controller(title)
    , gui_timer(k_popup_timer_seconds)
    , m_cancel_callback(listener, cancel_message, cancel_parameter)
    , m_accept_callback(listener, accept_message, accept_parameter)
    , m_title(title)
    , m_cancel_label(cancel_label)
    , m_accept_label(accept_label)
{
}

// The parameters come accept first, but the members are initialised in their order of declaration,
// cancel first. The title goes to the base class as well as to m_title, and get_title reads the
// latter.
popup_widget_controller::popup_widget_controller(const std::string& title, const std::string& accept_label,
    const UTL_postcard& accept_callback, const std::string& cancel_label, const UTL_postcard& cancel_callback)
    : gui_layout_widget_controller(title)
    , gui_timer(k_popup_timer_seconds)
    , m_cancel_callback(cancel_callback)
    , m_accept_callback(accept_callback)
    , m_title(title)
    , m_cancel_label(cancel_label)
    , m_accept_label(accept_label)
{
}

popup_widget_controller::~popup_widget_controller() = default;

// Calls virtual build functions, one of them pure, so it cannot run from this base class's
// constructor. The factories below call it on the finished object, after storing m_message,
// because the content area reads the message while it is being built. Each begin_ call needs its
// own end_container, also on the branches that are skipped.
void popup_widget_controller::build_layout(bool no_title)
{
    v11_ui_builder builder(this, false);

    builder.begin_mouse_catcher(&popup_background());

    builder.begin_row(3, 3, std::string());
    builder.set_row_col_padding(16.0f, 16.0f, 16.0f, 8.0f);
    builder.add_rounded_background(k_popup_background_colour, 8, 1.0f, nullptr);

    // A pack_ call sets the side for the children added after it and holds until the next one, so
    // the order of the calls below is the layout itself.
    builder.begin_packer("Popup WC inner packer");
    builder.set_last_widget_id(gui_popup_inner_packer_id);
    builder.pack_top();

    if (no_title) {
        builder.add_vertical_space(8.0f);
    } else {
        builder.begin_vertical(3, 3, "Block header");
        builder.set_row_col_padding(0.0f, 0.0f, 0.0f, 8.0f);
        builder.begin_packer("Top of popup window packer");
        // The title takes its width from the left first, and whatever build_title_area adds shares
        // what remains. By default that function adds nothing.
        builder.pack_left();
        builder.begin_row_spaced(3, 2, 0, 0, 8, 0, 0, "Popup window title frame");
        builder.add_text(gui_popup_title_id, k_popup_title_style);
        builder.set_text_alignment(0);
        builder.set_text_wrap(false);
        builder.end_container();
        builder.pack_fill();
        build_title_area(builder);
        builder.end_container();
        builder.add_placard(k_popup_separator);
        builder.add_vertical_space(8.0f);
        builder.end_container();
    }

    // The button row is added before the content although it stands below it. Each child takes its
    // slice from what is left, so a filling content area added first would leave no height for the
    // buttons.
    builder.pack_bottom();
    builder.begin_packer("Bottom of screen packer");
    const bool cancel = has_cancel_button();
    // The two tests differ: cancel needs a label, while accept needs a label or a callback. A
    // popup with a callback and an empty accept label still gets an accept button.
    const bool accept = has_accept_button();
    if (cancel || accept) {
        // The pair is packed as one horizontal block at the right, so cancel can be added first
        // and still stand left of accept. With neither button the block is left out, but the
        // bottom area and the separator are still built.
        builder.pack_right();
        builder.begin_horizontal(1, 2, std::string());
        builder.set_row_col_padding_and_gap(16.0f, 0.0f, 0.0f, 0.0f, 16.0f);
        // Cancel stands left of accept.
        if (cancel) {
            builder.add_tertiary_button_for_id(gui_popup_cancel_id, true);
            builder.set_last_button_width(60.0f, 16.0f);
            builder.add_focus_ring("focus_res_tertiary_glow_only.png", true);
        }
        if (accept) {
            builder.add_minor_button_for_id(gui_popup_accept_id, true, 15.0f, 10.0f);
            builder.set_last_button_width(60.0f, 16.0f);
            builder.add_focus_ring("focus_res_minor.png", true);
        }
        builder.end_container();
    }
    // build_bottom_area gets the width left of the buttons, or the whole row when there are none.
    builder.pack_fill();
    build_bottom_area(builder);
    builder.end_container();

    // Still at the bottom, above the buttons.
    builder.add_vertical_space(8.0f);
    // Slices off the bottom stack upwards: 8 of space just above the buttons, then the separator,
    // then 8 more below the content.
    builder.add_placard(k_popup_separator);
    builder.add_vertical_space(8.0f);

    // Has to come last, since the content takes all the height that the title block and the bottom
    // row have left.
    builder.pack_fill();
    build_main_content_area(builder);
    builder.end_container(); // the inner packer
    builder.end_container(); // the row
    builder.end_container(); // the catcher
    builder.finish();
}

// The window must be added first, because the later calls find it by this controller. The
// rectangle really gives only the size: the centred mode decides the place.
void popup_widget_controller::show_popup(int32_t width, int32_t height, int32_t layer)
{
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    manager->add_window(this, layer, gui_window_kind_inset, false);
    manager->set_window_rect(this, gui_rect { 0, 0, width, height });
    manager->keep_window_on_screen(this);
    manager->set_window_positioning_mode(this, gui_window_mode_centered, -1);
    manager->show_window(this, true);
    // With another controller as the GUI root, the focus stays where it is.
    if (gui_get_root_controller() == manager)
        gui_take_focus(get_initial_focus());
    // Sent last, so a listener finds the popup already shown and its focus settled.
    UTL_notifiable::notify_all(gui_popup_shown_message, 0, this);
}

// Acts on key down only; releases and unhandled keys go to the base class. A key works only if its
// button exists in the tree and is enabled, so it can do no more than a click could.
bool popup_widget_controller::handle_key(int32_t character, int32_t key, uint32_t flags)
{
    if ((flags & gui_key_down) != 0) {
        // Cancel is tried first, so m_escape_accepts matters only where cancelling is not
        // possible. A one-button popup has no cancel widget: Escape then accepts if the flag is
        // set, and otherwise goes to the base class.
        if (key == gui_vk_escape && find_widget(gui_popup_cancel_id) && can_cancel()) {
            execute(gui_popup_cancel_id);
            return true;
        }
        const bool enter = key == gui_vk_enter || key == gui_vk_enter_alt;
        if ((enter || (key == gui_vk_escape && m_escape_accepts)) && find_widget(gui_popup_accept_id) && can_accept()) {
            execute(gui_popup_accept_id);
            return true;
        }
    }
    return gui_layout_widget_controller::handle_key(character, key, flags);
}

// Lays the tree out in the present rectangle to learn the width the content needs, then widens the
// window if it is too narrow. The height is left alone. Without a root widget or a window there is
// nothing to measure, and only the focus changes.
void popup_widget_controller::activate(bool flag)
{
    gui_layout_widget_controller::activate(flag);
    gui_take_focus(this);
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    gui_widget* root = root_widget();
    if (!root || !manager->has_window(this))
        return;
    gui_rect rect {};
    manager->get_window_rect(this, rect);
    root->layout_tree(rect);
    const int32_t needed = root->cached_width();
    // The window only ever grows to its content.
    if (rect.width() < needed) {
        // Only the right edge moves, which puts the window off centre, hence the centring after
        // it. With left 440, right 840 and 460 needed, right becomes 900.
        rect.right = rect.left + needed;
        manager->set_window_rect(this, rect);
        manager->set_window_positioning_mode(this, gui_window_mode_centered, -1);
    }
}

// Goes through the virtual getters and not the members, so a subclass can compute a title or label
// by overriding one of them.
void popup_widget_controller::get_text(int32_t id, std::string& out)
{
    switch (id) {
    case gui_popup_title_id:
        out = get_title();
        return;
    case gui_popup_cancel_id:
        out = get_cancel_label();
        return;
    case gui_popup_accept_id:
        out = get_accept_label();
        return;
    default:
        gui_layout_widget_controller::get_text(id, out);
        return;
    }
}

// With m_auto_close off the callback is sent and the window stays open until something else calls
// close. Whether the button is enabled is not asked here; handle_key asks before it calls.
void popup_widget_controller::execute(int32_t id)
{
    // Closed before the callback, so that the callback may show another popup.
    switch (id) {
    case gui_popup_accept_id:
        if (m_auto_close)
            close();
        m_accept_callback.send();
        return;
    case gui_popup_cancel_id:
        if (m_auto_close)
            close();
        m_cancel_callback.send();
        return;
    default:
        gui_layout_widget_controller::execute(id);
        return;
    }
}

// Uses the same can_cancel and can_accept as handle_key, so a button and its key are enabled
// together.
bool popup_widget_controller::is_enabled(int32_t id)
{
    switch (id) {
    case gui_popup_cancel_id:
        return can_cancel();
    case gui_popup_accept_id:
        return can_accept();
    default:
        return gui_layout_widget_controller::is_enabled(id);
    }
}

void popup_widget_controller::close()
{
    stop();
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    // A modal loop is drawing its own frames: the window goes when the controller is deleted after the frame.
    if (gui_in_modal_frame() || !manager->has_window(this))
        close_later();
    else
        manager->remove_window(this, 1);
}

// on_timer runs before timer_done is asked, so it can update the state that timer_done judges. The
// default timer_done returns false, which leaves stopping to close.
void popup_widget_controller::fire()
{
    on_timer();
    if (timer_done())
        stop();
}

// ---- The ready-made popups ----

modal_popup_widget_controller::modal_popup_widget_controller(
    const std::string& title, const std::string& accept_label, const UTL_postcard& accept_callback)
    : popup_widget_controller(title, accept_label, accept_callback, std::string(), UTL_postcard())
{
}

// The only way to make this popup, as its constructor is private. The constructor passes an empty
// cancel label, so has_cancel_button is false and the layout gets the accept button alone.
modal_popup_widget_controller* modal_popup_widget_controller::create(const std::string& title,
    const std::string& message, const UTL_postcard& accept_callback, const std::string& accept_label, int32_t width,
    int32_t height)
{
    auto* popup = new modal_popup_widget_controller(title, accept_label, accept_callback);
    popup->m_message = message;
    popup->build_layout(false);
    popup->show_popup(width, height, gui_window_layer_modal);
    return popup;
}

void modal_popup_widget_controller::build_main_content_area(v11_ui_builder& builder)
{
    // The scroller lets a message taller than the window be read without the window growing in
    // height.
    builder.begin_vertical_scroller();
    builder.add_label(m_message, k_popup_message_style);
    builder.set_text_alignment(0);
    builder.end_container();
}

confirmation_popup_widget_controller::confirmation_popup_widget_controller(const std::string& title,
    const std::string& accept_label, const UTL_postcard& accept_callback, const std::string& cancel_label,
    const UTL_postcard& cancel_callback)
    : popup_widget_controller(title, accept_label, accept_callback, cancel_label, cancel_callback)
{
}

// Takes the cancel label and callback before the accept ones, while the constructor takes accept
// first. Both pairs have matching types, so the compiler would not notice a swap.
confirmation_popup_widget_controller* confirmation_popup_widget_controller::create(const std::string& title,
    const std::string& message, const std::string& cancel_label, const std::string& accept_label,
    const UTL_postcard& cancel_callback, const UTL_postcard& accept_callback, int32_t width, int32_t height)
{
    auto* popup
        = new confirmation_popup_widget_controller(title, accept_label, accept_callback, cancel_label, cancel_callback);
    popup->m_message = message;
    popup->build_layout(false);
    popup->show_popup(width, height, gui_window_layer_modal);
    return popup;
}

void confirmation_popup_widget_controller::build_main_content_area(v11_ui_builder& builder)
{
    builder.begin_vertical_scroller();
    builder.add_label(m_message, k_popup_message_style);
    builder.set_text_alignment(0);
    builder.end_container();
}

// ---- The banner ----

sim_banner_window_controller::sim_banner_window_controller()
    : gui_layout_widget_controller("Banner Overlay Window")
{
}

// The text stays on one line, and alignment 1 centres it where the popups' messages use 0.
void sim_banner_window_controller::build(const std::string& text)
{
    v11_ui_builder builder(this, false);
    builder.begin_packer("Outer packer");
    builder.pack_fill();
    builder.begin_row(2, 2, std::string());
    builder.add_label(text, k_banner_text_style);
    builder.set_text_alignment(1);
    builder.set_text_wrap(false);
    builder.end_container();
    builder.end_container();
    builder.finish();
}

namespace {

// The banner waiting to be taken down. The scheduled call's function owns it, so it dies with the call whoever
// deletes that (the timers after it fired, or a reset of the toolkit), and the weak pointer below never dangles.
struct pending_banner {
    // Not owned. The manager is asked whether it still has this window before the pointer is used
    // to remove it.
    sim_banner_window_controller* banner = nullptr;
    // A plain pointer, because the call owns the function that owns this struct; an owning pointer
    // back would keep both alive for ever.
    gui_scheduled_call* call = nullptr;
    // Set at takedown. A fired call may wait a while for deletion, so the slot can still lock a
    // banner that is already finished.
    bool done = false;
};

// Holds no ownership: once the scheduled call is deleted, lock gives null and there is no earlier
// banner to remove.
std::weak_ptr<pending_banner>& pending_banner_slot()
{
    static std::weak_ptr<pending_banner> pending;
    return pending;
}

void take_pending_banner_down(pending_banner& pending)
{
    if (pending.done)
        return;
    // Set before the removal, so that a second run returns at once.
    pending.done = true;
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    // The banner may have gone already with its window (deleting a content controller removes its window).
    if (manager->has_window(pending.banner))
        manager->remove_window(pending.banner, 1);
}

} // namespace

void gui_show_banner(const std::string& text, double seconds)
{
    UTL_filtered_fprintf(stdout, "LABEL: %s\n", text.c_str());
    // Pushes the label out immediately, even when the output is a buffered pipe or file.
    std::fflush(stdout);

    // The earlier banner goes before the new one appears. Firing stops the call and hands it to the timers for
    // deletion; it is not deleted here.
    if (const std::shared_ptr<pending_banner> earlier = pending_banner_slot().lock(); earlier && !earlier->done)
        earlier->call->fire();

    auto* banner = new sim_banner_window_controller();
    banner->build(text);
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    manager->add_window(banner, gui_window_layer_banner, gui_window_kind_inset, true);
    // Only a starting rectangle, since the fill mode set next fits the banner to the main window.
    manager->set_window_rect(banner, gui_rect { 0, 0, 1280, 768 });
    manager->set_window_positioning_mode(banner, gui_window_mode_fill, -1);
    manager->bring_to_front(banner);

    auto pending = std::make_shared<pending_banner>();
    pending->banner = banner;
    pending_banner_slot() = pending;
    // The function holds a shared copy, which becomes the only owner when this function returns.
    // The call pointer is stored after scheduling, yet the function sees it, because both share
    // one struct.
    pending->call = gui_schedule_call([pending] { take_pending_banner_down(*pending); }, static_cast<float>(seconds));
}
