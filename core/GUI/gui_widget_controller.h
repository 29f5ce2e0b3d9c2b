#pragma once
// gui_widget_controller: the owner of one widget tree and the data source of every widget in it. Widgets carry
// only an id; when one needs its text, value, command, radio selection or items it asks its controller through
// the provider interfaces, which a screen overrides with a switch over its widget ids. Controllers form a tree
// of their own (parent and owned child controllers); one of them is the GUI root, which the frame cycle updates
// and draws and to which input is routed.
//
// A controller is closed with close_later and deleted in the post-frame pass; a controller's children, root
// widget, bindings and command providers die with it. Main thread only.

#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_providers.h"
#include "core/thread/UTL_broadcaster.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class bool_2_way_binding_provider;
class gui_widget;
class gui_widget_controller;
class int_2_way_binding_provider;
class ratio_2_way_binding_provider;
class string_2_way_binding_provider;

// A two-way binding the controller owns (the binding operations create them): the update pass sends its
// postcards when its changed test answers true while the controller's tree is shown.
class gui_owned_binding {
public:
    virtual ~gui_owned_binding() = default;
    virtual bool has_changed() = 0;
    std::vector<UTL_postcard>& postcards() { return m_postcards; }

private:
    std::vector<UTL_postcard> m_postcards;
};

// Told when a controller joins and leaves the active tree and before it is deleted. Not owned.
class gui_controller_observer {
public:
    virtual ~gui_controller_observer() = default;
    virtual void controller_activated(gui_widget_controller* controller) = 0;
    virtual void controller_deactivated(gui_widget_controller* controller) = 0;
    virtual void controller_about_to_be_deleted(gui_widget_controller* controller) = 0;
};

// Text and controls listeners share one signature; these two keep them apart, so that a controller keeps a text
// watch for a text widget and a value watch for a slider of the same id.
class gui_text_listener_split : public gui_combo_box_provider {
public:
    void add_change_listener(int32_t id, const UTL_postcard& postcard) final { add_text_listener(id, postcard); }
    virtual void add_text_listener(int32_t id, const UTL_postcard& postcard) = 0;
};
class gui_value_listener_split : public gui_controls_provider {
public:
    void add_change_listener(int32_t id, const UTL_postcard& postcard) final { add_value_listener(id, postcard); }
    virtual void add_value_listener(int32_t id, const UTL_postcard& postcard) = 0;
};

class gui_widget_controller : public gui_commander,
                              public gui_text_listener_split,
                              public gui_value_listener_split,
                              public gui_radio_button_provider,
                              public gui_command_provider,
                              public gui_filtered_dropdown_provider,
                              public UTL_listener {
public:
    explicit gui_widget_controller(std::string name);
    // Leaves the parent controller; deletes the child controllers (their observers told first), the root widget,
    // the bindings and the command providers; finally leaves the focus chain.
    ~gui_widget_controller() override;

    // ---- gui_commander ----
    std::string describe() const override { return "WC:" + m_name; }
    bool accepts_focus() const override { return true; }
    void get_child_commanders(std::vector<gui_commander*>& out) const override;
    // Tab navigation when handles_tab_navigation.
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;

    // ---- Operations of every controller ----
    virtual void show_widget(int32_t id);
    virtual void hide_widget(int32_t id);
    virtual void set_widget_alpha(int32_t id, float alpha);
    // The root widget's find_widget_by_id; null without a root or match.
    virtual gui_widget* find_widget(int32_t id);
    // Called by close_later.
    virtual void on_close() { }
    // Per frame, before layout and drawing.
    virtual void update() { }
    // Per frame, after drawing.
    virtual void post_frame() { }
    // The controller joined or left the active tree.
    virtual void activate(bool flag) { (void)flag; }
    virtual void deactivate(bool flag) { (void)flag; }
    // A widget of this controller became, or stopped being, a pressed widget.
    virtual void widget_pressed(int32_t id) { (void)id; }
    virtual void widget_released(int32_t id) { (void)id; }
    // The commander that gets the focus when the root widget is set; the controller itself by default.
    virtual gui_commander* get_initial_focus() { return this; }
    // True by default when the controller has no parent controller.
    virtual bool handles_tab_navigation() const { return m_parent == nullptr; }
    // Items of list-like widgets (dropdowns, menus).
    virtual int32_t item_count(int32_t id) { (void)id; return 0; }
    virtual void item_text(int32_t id, int32_t index, std::string& out) { (void)id; (void)index; out.clear(); }
    virtual int32_t item_value(int32_t id, int32_t index) { (void)id; return index; }
    virtual void select_item(int32_t id, int32_t index) { (void)id; (void)index; }
    virtual int32_t selected_item(int32_t id) { (void)id; return -1; }
    // Called before the items of the id are read.
    virtual bool prepare_items(int32_t id) { (void)id; return false; }
    // Deletes the old root widget; the new one takes its place in the old one's parent widget; then the initial
    // focus is handed over (at once when the controller is on the focus path, else remembered).
    virtual void set_root_widget(gui_widget* widget);
    virtual void remove_child_controller(gui_widget_controller* child);

    // ---- Provider defaults ----
    void get_text(int32_t id, std::string& out) override;
    bool set_text(int32_t id, const std::string& text) override;
    bool can_edit(int32_t id) override;
    // Find or create the id's text (value) watch and append a copy of the postcard. A new text watch starts
    // with the hash of the empty text, a new value watch with 0.
    void add_text_listener(int32_t id, const UTL_postcard& postcard) override;
    void add_value_listener(int32_t id, const UTL_postcard& postcard) override;
    void get_range(int32_t id, float& minimum, float& maximum) override;
    float get_value(int32_t id) override;
    // Stores the value as the last value of the id's watches.
    void set_value(int32_t id, float value) override;
    bool is_enabled(int32_t id) override;
    void begin_change(int32_t id) override;
    void end_change(int32_t id) override;
    float get_step(int32_t id) override;
    void get_detents(int32_t id, std::vector<float>& out) override;
    bool is_enabled(int32_t group_id, int32_t option_id) override;
    void set_selection(int32_t group_id, int32_t option_id) override;
    int32_t get_selection(int32_t group_id) override;
    void execute(int32_t id) override;
    // Filtered dropdown defaults built from prepare_items, item_count, item_text, selected_item, select_item and
    // the filter-text map.
    void get_dropdown_items(int32_t id, std::vector<std::string>& out) override;
    int32_t get_dropdown_selection(int32_t id) override;
    void select_dropdown_item(int32_t id, int32_t index) override;
    void get_filter_text(int32_t id, std::string& out) override;
    void set_filter_text(int32_t id, const std::string& text) override;
    void receive(int32_t message, intptr_t param) override;

    // ---- Tree of controllers ----
    // The child joins (the commander parent given, usually a placeholder widget); activated when this controller
    // is in the active tree.
    void add_child_controller(gui_widget_controller* child, bool activate, gui_commander* commander_parent);
    // The child's root widget goes into the widget with the placeholder id at index 0.
    void embed_controller(int32_t placeholder_id, gui_widget_controller* child);
    // Takes the child out again (its tree forgotten by the mouse state with cancel calls, deactivated); the child
    // is not deleted.
    void detach_child_controller(int32_t placeholder_id, gui_widget_controller* child);
    // Calls on_close, then queues the controller for deletion after the frame unless it is queued already.
    void close_later();
    // Creates an owned command provider and returns it (the caller hands it to a button).
    gui_simple_command_provider* add_command_provider(UTL_postcard action, std::function<bool()> enabled);
    // Takes ownership of a binding.
    void add_owned_binding(std::unique_ptr<gui_owned_binding> binding);
    // Two-way bindings (gui_binding.h, where these are defined), owned by the controller and polled in the order
    // they were made. bind_bool: enabled. bind_int: the limits as constants; an empty enabled function leaves the
    // binding enabled while the variable is not null. bind_ratio: the percentage of a 0 … 1 variable, enabled;
    // bind_ratio_function: the same over a getter, read-only. bind_string: the text of the variable, stored
    // upper-cased (to_uppercase) when asked. bind_string_getter: read-only, enabled.
    bool_2_way_binding_provider* bind_bool(bool* variable);
    int_2_way_binding_provider* bind_int(
        int32_t* variable, int32_t minimum, int32_t maximum, std::function<bool()> enabled = {});
    ratio_2_way_binding_provider* bind_ratio(float* variable);
    ratio_2_way_binding_provider* bind_ratio_function(std::function<float()> getter);
    string_2_way_binding_provider* bind_string(
        std::string* variable, bool uppercase = false, std::function<bool()> enabled = {});
    string_2_way_binding_provider* bind_string_getter(std::function<std::string()> getter);
    void add_observer(gui_controller_observer* observer);
    void remove_observer(gui_controller_observer* observer);

    // The walks: this controller first, then the children from a copy of the list (a child removed meanwhile is
    // skipped).
    void update_tree();
    void post_frame_tree();
    void activate_tree(bool flag);
    void deactivate_tree(bool flag);

    const std::string& name() const { return m_name; }
    gui_widget* root_widget() const { return m_root; }
    gui_widget_controller* parent_controller() const { return m_parent; }
    const std::vector<gui_widget_controller*>& child_controllers() const { return m_children; }
    // This controller or an ancestor is the GUI root controller.
    bool is_in_active_tree() const;
    bool is_close_queued() const { return m_close_queued; }

private:
    friend void gui_post_frame_delete_closed();
    friend class gui_widget; // a root widget deleted by another owner clears m_root
    void run_change_checks();
    void notify_observers(int32_t which);

    struct value_watch {
        int32_t id = 0;
        float last = 0.0f;
        std::vector<UTL_postcard> postcards;
    };
    struct text_watch {
        int32_t id = 0;
        uint64_t hash = 0;
        std::vector<UTL_postcard> postcards;
    };

    std::string m_name;
    gui_widget* m_root = nullptr; // owned
    gui_widget_controller* m_parent = nullptr; // not owned
    std::vector<gui_widget_controller*> m_children; // owned
    std::vector<std::unique_ptr<gui_owned_binding>> m_bindings;
    std::vector<std::unique_ptr<gui_simple_command_provider>> m_command_providers;
    std::vector<gui_controller_observer*> m_observers; // not owned
    std::unordered_map<int32_t, std::string> m_filter_texts;
    std::vector<value_watch> m_value_watches;
    std::vector<text_watch> m_text_watches;
    bool m_close_queued = false;
    // Cleared by the destructor: a walk that called out checks it before it touches this controller again.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The base of nearly every screen and dialog; behaves as its base.
class gui_layout_widget_controller : public gui_widget_controller {
public:
    using gui_widget_controller::gui_widget_controller;
    void set_root_widget(gui_widget* widget) override { gui_widget_controller::set_root_widget(widget); }
};

// ---- The GUI root ----

gui_widget_controller* gui_get_root_controller();
// Mode 0 normal, 1 a modal dialog on top (the old root stays active). Deactivates and activates as the modes
// say, and makes the controller the focus root.
void gui_set_root_controller(gui_widget_controller* controller, int32_t mode);
int32_t gui_root_controller_mode();
