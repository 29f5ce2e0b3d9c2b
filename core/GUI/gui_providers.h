#pragma once
// The provider interfaces through which widgets read and write their values, keyed by widget id. A controller
// implements them all at once (gui_widget_controller.h); widgets that need one fixed answer use the simple
// providers at the end. Change listeners are postcards (core/thread/UTL_broadcaster.h) sent from the update pass.

#include "core/GUI/gui_tree_heap.h"
#include "core/thread/UTL_broadcaster.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class gui_text_provider {
public:
    virtual ~gui_text_provider() = default;
    virtual void get_text(int32_t id, std::string& out) = 0;
    // An edit field commits its text here; true when accepted.
    virtual bool set_text(int32_t id, const std::string& text) = 0;
    // An edit field may take the focus and edit.
    virtual bool can_edit(int32_t id) = 0;
    // The postcard is sent whenever the text of the id changes.
    virtual void add_change_listener(int32_t id, const UTL_postcard& postcard) = 0;
};

class gui_combo_box_provider : public gui_text_provider {
public:
    // Kept for the interface's shape; never called.
    virtual void combo_reserved() { }
};

// Sliders, check boxes, switchers, toggles and decorators bound to values.
class gui_controls_provider {
public:
    virtual ~gui_controls_provider() = default;
    virtual void get_range(int32_t id, float& minimum, float& maximum) = 0;
    virtual float get_value(int32_t id) = 0;
    virtual void set_value(int32_t id, float value) = 0;
    virtual bool is_enabled(int32_t id) = 0;
    // Around a slider drag.
    virtual void begin_change(int32_t id) = 0;
    virtual void end_change(int32_t id) = 0;
    // 0: continuous.
    virtual float get_step(int32_t id) = 0;
    virtual void get_detents(int32_t id, std::vector<float>& out) = 0;
    virtual void add_change_listener(int32_t id, const UTL_postcard& postcard) = 0;
};

// A radio group is keyed by its group id; each option is a radio button whose widget id is its option value.
class gui_radio_button_provider {
public:
    virtual ~gui_radio_button_provider() = default;
    virtual bool is_enabled(int32_t group_id, int32_t option_id) = 0;
    virtual void set_selection(int32_t group_id, int32_t option_id) = 0;
    // -1: none.
    virtual int32_t get_selection(int32_t group_id) = 0;
};

class gui_command_provider {
public:
    virtual ~gui_command_provider() = default;
    // The button was pressed.
    virtual void execute(int32_t id) = 0;
    virtual bool is_enabled(int32_t id) = 0;
};

class gui_image_provider {
public:
    virtual ~gui_image_provider() = default;
    virtual void get_image_name(int32_t id, std::string& out) = 0;
    // The cell of the image's grid to show; the whole image as one cell by default.
    virtual void get_image_cell(int32_t id, int32_t& column, int32_t& row, int32_t& columns, int32_t& rows)
    {
        (void)id;
        column = 0;
        row = 0;
        columns = 1;
        rows = 1;
    }
};

// The filtered dropdown's items (its semantics are the dropdown's).
class gui_filtered_dropdown_provider {
public:
    virtual ~gui_filtered_dropdown_provider() = default;
    virtual void get_dropdown_items(int32_t id, std::vector<std::string>& out) = 0;
    // -1: none.
    virtual int32_t get_dropdown_selection(int32_t id) = 0;
    virtual void select_dropdown_item(int32_t id, int32_t index) = 0;
    virtual void get_filter_text(int32_t id, std::string& out) = 0;
    virtual void set_filter_text(int32_t id, const std::string& text) = 0;
    virtual bool dropdown_reserved(int32_t id)
    {
        (void)id;
        return true;
    }
};

// ---- Simple providers: one fixed answer for every id ----

class gui_simple_text_provider : public gui_text_provider {
public:
    // Owned by its widget, so beside it in the tree's heap (gui_tree_heap.h).
    static void* operator new(size_t size) { return gui_tree_allocate(size); }
    static void operator delete(void* block, size_t size) { gui_tree_free(block, size); }
    explicit gui_simple_text_provider(std::string text) : m_text(std::move(text)) { }
    void get_text(int32_t, std::string& out) override { out = m_text; }
    bool set_text(int32_t, const std::string&) override { return true; }
    bool can_edit(int32_t) override { return false; }
    void add_change_listener(int32_t, const UTL_postcard&) override { }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

class gui_simple_image_provider : public gui_image_provider {
public:
    // Owned by its widget, so beside it in the tree's heap (gui_tree_heap.h).
    static void* operator new(size_t size) { return gui_tree_allocate(size); }
    static void operator delete(void* block, size_t size) { gui_tree_free(block, size); }
    explicit gui_simple_image_provider(std::string name) : m_name(std::move(name)) { }
    void get_image_name(int32_t, std::string& out) override { out = m_name; }

private:
    std::string m_name;
};

// execute sends the postcard; is_enabled calls the predicate, which must be set (std::bad_function_call).
class gui_simple_command_provider : public gui_command_provider {
public:
    gui_simple_command_provider(UTL_postcard action, std::function<bool()> enabled)
        : m_action(std::move(action)), m_enabled(std::move(enabled))
    {
    }
    void execute(int32_t) override { m_action.send(); }
    bool is_enabled(int32_t) override { return m_enabled(); }

private:
    UTL_postcard m_action;
    std::function<bool()> m_enabled;
};
