#pragma once
// Popups: small modal windows with an optional title, a content area a subclass builds, and up to two buttons,
// cancel and accept, each tied to a callback. They are floating windows of the modal layer (gui_floating_window.h,
// kind 1, centred on the main window). Escape presses cancel and Enter accept, on key down only; pressing a button
// closes the popup first (auto-close) and then sends its callback, so a callback may show another popup. A popup
// only ever grows to its content's width when it becomes active, and is centred again.
//
// Also here: the banner window, one large centred text across the main window that the command line's labels
// show for a while.
//
// Main thread only.

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/thread/UTL_broadcaster.h"

#include <cstdint>
#include <string>

class v11_ui_builder;

// The fixed widget ids of every popup.
inline constexpr int32_t gui_popup_inner_packer_id = -1021;
inline constexpr int32_t gui_popup_title_id = -1022;
inline constexpr int32_t gui_popup_cancel_id = -1023;
inline constexpr int32_t gui_popup_accept_id = -1024;

// UTL_notifiable message sent with the popup (notify_all (4, 0, popup)) when one is shown.
inline constexpr int32_t gui_popup_shown_message = 4;

class popup_widget_controller : public gui_layout_widget_controller, public gui_timer {
public:
    // The callbacks are postcards to the listener with the given messages and parameters.
    popup_widget_controller(const std::string& title, const std::string& accept_label,
        const std::string& cancel_label, UTL_listener* listener, int32_t accept_message, intptr_t accept_parameter,
        int32_t cancel_message, intptr_t cancel_parameter);
    popup_widget_controller(const std::string& title, const std::string& accept_label,
        const UTL_postcard& accept_callback, const std::string& cancel_label, const UTL_postcard& cancel_callback);
    ~popup_widget_controller() override;

    // Builds the popup's tree: the mouse catcher, the rounded row, the inner packer (-1021), the title block
    // unless no_title, the bottom row with the buttons and build_bottom_area, then build_main_content_area.
    // A concrete popup's constructor calls it once.
    void build_layout(bool no_title);
    // Adds the popup as a floating window of the layer (kind 1), rectangle (0, 0, width, height), kept on screen,
    // centred on the main window, shown; the focus goes to get_initial_focus when the window manager is the GUI
    // root; every notifiable is told (message 4, the popup).
    void show_popup(int32_t width, int32_t height, int32_t layer);

    // ---- gui_widget_controller ----
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;
    void activate(bool flag) override;
    bool handles_tab_navigation() const override { return true; }
    // Texts of -1022, -1023, -1024; commands -1023 and -1024; enabled states of the buttons.
    void get_text(int32_t id, std::string& out) override;
    void execute(int32_t id) override;
    bool is_enabled(int32_t id) override;

    // ---- The popup's own operations ----
    // While a modal loop draws the frames, or without a window: close_later; else remove_window (this, 1). The
    // timer stops either way.
    virtual void close();
    virtual void build_main_content_area(v11_ui_builder& builder) = 0;
    virtual void build_bottom_area(v11_ui_builder& builder) { (void)builder; }
    virtual void build_title_area(v11_ui_builder& builder) { (void)builder; }
    virtual std::string get_title() const { return m_title; }
    virtual std::string get_accept_label() const { return m_accept_label; }
    virtual bool can_accept() const { return true; }
    virtual std::string get_cancel_label() const { return m_cancel_label; }
    virtual bool can_cancel() const { return !m_cancel_label.empty(); }
    virtual bool timer_done() { return false; }
    virtual void on_timer() { }

    // gui_timer: 10 s; no popup starts it.
    void fire() override;

    bool has_cancel_button() const { return !m_cancel_label.empty(); }
    bool has_accept_button() const { return !m_accept_label.empty() || !m_accept_callback.is_empty(); }

    bool m_auto_close = true;
    bool m_escape_accepts = false;

protected:
    UTL_postcard m_cancel_callback;
    UTL_postcard m_accept_callback;
    std::string m_title;
    std::string m_cancel_label;
    std::string m_accept_label;
};

// A message and one button.
class modal_popup_widget_controller final : public popup_widget_controller {
public:
    static modal_popup_widget_controller* create(const std::string& title, const std::string& message,
        const UTL_postcard& accept_callback, const std::string& accept_label, int32_t width, int32_t height);
    void build_main_content_area(v11_ui_builder& builder) override;
    const std::string& message() const { return m_message; }

private:
    modal_popup_widget_controller(const std::string& title, const std::string& accept_label,
        const UTL_postcard& accept_callback);
    std::string m_message;
};

// A message and two buttons.
class confirmation_popup_widget_controller final : public popup_widget_controller {
public:
    static confirmation_popup_widget_controller* create(const std::string& title, const std::string& message,
        const std::string& cancel_label, const std::string& accept_label, const UTL_postcard& cancel_callback,
        const UTL_postcard& accept_callback, int32_t width, int32_t height);
    void build_main_content_area(v11_ui_builder& builder) override;
    const std::string& message() const { return m_message; }

private:
    confirmation_popup_widget_controller(const std::string& title, const std::string& accept_label,
        const UTL_postcard& accept_callback, const std::string& cancel_label, const UTL_postcard& cancel_callback);
    std::string m_message;
};

// "Banner Overlay Window": one large centred text.
class sim_banner_window_controller final : public gui_layout_widget_controller {
public:
    sim_banner_window_controller();
    void build(const std::string& text);
};

// The command line's label banner: prints "LABEL: %s\n", shows a banner (layer 0, kind 1, filling the main window,
// in front) and removes it after the seconds; an earlier banner still waiting goes first.
void gui_show_banner(const std::string& text, double seconds);
