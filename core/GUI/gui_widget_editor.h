#pragma once
// The widget editor: for one widget, a table of the layout properties set on it, each editable in place (its name
// as a choice of the properties not set yet, its value as a choice of the allowed values, a number or a text), a
// delete button per property, and three read-only rows on top with the widget's requested size, bounds and size.
// A plus button adds the next property not set; the "{}" button prints every set property as a line of builder
// code to the standard output, so that a layout tuned live can be pasted into the code that builds the screen.
//
// The editor keeps a plain pointer to the widget: the widget must outlive it (the GUI editor replaces the widget
// editor on every selection and closes the old one after the frame). Main thread only.

#include "core/GUI/gui_table.h"
#include "core/GUI/gui_widget_controller.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class gui_widget;

// The value class by which the editor offers a property: an enum (a choice of the allowed values), the background
// image (a text) or a number.
enum class gui_property_class { enumerated, string, number };
gui_property_class gui_property_class_of(int32_t id);
// The value a property gets when it is added, or when a renamed entry's value does not fit it: the first allowed
// value of an enum, an empty text, or 0.
gui_property_value gui_property_default_value(int32_t id);

// The set properties as lines of builder code, in ascending id ("INVALID" for an unknown id or enum value):
//   b.PROP_set_enum("<name>",<value name>);   b.PROP_set_float("<name>",<%f>);   b.PROP_set_string("<name>","<text>");
// each line ended by a newline; empty for a widget without properties.
std::string gui_property_dump(const gui_property_table& table);

// The rows of the editor's table, counted from the bottom: the n property entries in ascending id, then
// "Requested Dimensions", "Bounds" and, on top, "Dimensions". Columns: a button, the name, the value.
class property_content final : public dynamic_table_content {
public:
    explicit property_content(gui_widget* widget);

    gui_widget* widget() const { return m_widget; }
    // Asked before every use of the widget: a widget that is gone shows no rows and takes no changes. Unset, the
    // widget is trusted to outlive the content.
    void set_liveness_check(bool (*is_live)(const gui_widget* widget)) { m_is_live = is_live; }
    // The widget when it may be used, else null.
    gui_widget* usable_widget() const;
    int32_t property_count() const;

    // Sets the lowest property id not set yet to its default value; nothing when every property is set.
    void add_property();
    // Prints the dump to the standard output, followed by an empty line.
    void print_dump() const;
    // Marks the widget's sizes stale, measures them, prints "<width>, <height> (for <actual width>" and marks the
    // widget for layout, so that the next frame lays it out again.
    void remeasure();

    int32_t column_count() override { return 3; }
    // Three information rows over the properties; none while the widget is gone.
    int32_t row_count() override { return usable_widget() ? property_count() + 3 : 0; }
    void get_cell(int32_t column, int32_t row, pnl_cell_content& out) override;
    void set_cell(int32_t column, int32_t row, const pnl_cell_content& cell) override;
    void select_cell(int32_t column, int32_t row, bool extend) override;
    void toggle_disclosure(int32_t, int32_t) override { }
    std::string column_title(int32_t column) override { return column == 1 ? "Value" : "Key"; }
    bool can_drop_at(int32_t) override { return false; }
    void drop_at(int32_t) override { }
    // The rows changed when the number of properties differs from the last poll's; never a scroll request.
    std::pair<bool, bool> poll_changes() override;
    void get_focus_cell(int32_t& row, int32_t& column) override;

    // The names offered for an entry: the properties not set plus the entry's own, ascending.
    std::vector<int32_t> name_choices(int32_t own_id) const;

private:
    // Gives the entry another property, keeping its value where it fits.
    void rename(int32_t old_id, int32_t new_id);

    gui_widget* m_widget = nullptr; // not owned
    bool (*m_is_live)(const gui_widget* widget) = nullptr;
    int32_t m_selected_row = -1;
    int32_t m_seen_count = -1;
};

// The editor's controller: the plus and "{}" buttons over the property table in a scrolling table.
class gui_widget_editor final : public gui_layout_widget_controller {
public:
    enum : int32_t { id_table = 100, id_add = 101, id_dump = 102 };

    explicit gui_widget_editor(gui_widget* widget);
    ~gui_widget_editor() override;

    property_content& content() { return *m_content; }
    scrolling_table* table() const { return m_table; }

    using gui_layout_widget_controller::is_enabled;
    // 101 while fewer than every property is set; every other id.
    bool is_enabled(int32_t id) override;
    // 101 adds a property, 102 prints the dump.
    void execute(int32_t id) override;

private:
    // Destroyed before the base deletes the table (a child controller), which the content's end leaves without a
    // content.
    std::unique_ptr<property_content> m_content;
    scrolling_table* m_table = nullptr; // a child controller
};
