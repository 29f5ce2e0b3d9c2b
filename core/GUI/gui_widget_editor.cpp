/*
 * Shows the layout properties of one widget as an editable table and writes each edit straight
 * back to that widget. The controller builds a button row and a placeholder, then embeds a
 * scrolling table whose cells come from property_content. Reading a cell and writing it both
 * derive the row's meaning and the choice lists afresh from the widget's current entries, so the
 * two must keep the same row layout and list order. Below the property rows come read-only
 * measurements, one of which carries a button that measures again. The free functions classify
 * property ids, supply default values and print a table as builder calls.
 */
#include "core/GUI/gui_widget_editor.h"

#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/GUI/gui_widget.h"
#include "core/types/output_filter.h"

#include <algorithm>
#include <cstdio>
#include <variant>

namespace {

constexpr const char* k_delete_image = "delete_keyframe.png";
// Rows appended after the property rows. get_cell and set_cell both accept rows up to the property
// count plus this, so a new information row needs a branch in get_cell as well.
constexpr int32_t k_information_rows = 3;

const char* property_name(int32_t id)
{
    return id >= 0 && id < gui_layout_property_count ? gui_layout_property_describe(id).name : "INVALID";
}

// Puts the separator between items only; an empty list gives an empty text. Items are not escaped,
// so choice indexes hold only while no name contains the separator.
std::string joined(const std::vector<std::string>& items, char separator)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += separator;
        out += items[i];
    }
    return out;
}

// Patterns take two to four integers; surplus arguments are ignored by snprintf, and text beyond
// 127 characters is cut.
std::string format(const char* pattern, int32_t a, int32_t b, int32_t c = 0, int32_t d = 0)
{
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

// True when the value's stored type matches the id's class; an enumerated value must also be in
// the id's own list, since two enumerated properties can allow different values.
bool fits(int32_t id, const gui_property_value& value)
{
    switch (gui_property_class_of(id)) {
    case gui_property_class::number:
        return std::holds_alternative<float>(value);
    case gui_property_class::string:
        return std::holds_alternative<std::string>(value);
    case gui_property_class::enumerated: {
        const int32_t* number = std::get_if<int32_t>(&value);
        const std::vector<int32_t>& allowed = gui_layout_enum_values(id);
        return number && std::find(allowed.begin(), allowed.end(), *number) != allowed.end();
    }
    }
    return false;
}

} // namespace

// The class follows from the id alone: a non-empty enum list decides first, then the one string
// property, and whatever remains counts as a number.
gui_property_class gui_property_class_of(int32_t id)
{
    if (!gui_layout_enum_values(id).empty())
        return gui_property_class::enumerated;
    if (id == gui_bkgnd_image)
        return gui_property_class::string;
    return gui_property_class::number;
}

gui_property_value gui_property_default_value(int32_t id)
{
    switch (gui_property_class_of(id)) {
    case gui_property_class::enumerated:
        // front() is valid here because an id is classed as enumerated only when its list is not
        // empty.
        return gui_layout_enum_values(id).front();
    case gui_property_class::string:
        return std::string();
    case gui_property_class::number:
        break;
    }
    return 0.0f;
}

// Writes one builder call per entry, in table order. The alternative held by the value picks the
// call, not the id's class; a float of 1.5 is written as 1.500000.
std::string gui_property_dump(const gui_property_table& table)
{
    std::string out;
    char line[160];
    for (const gui_property_entry& entry : table.entries()) {
        const char* name = property_name(entry.id);
        if (const int32_t* number = std::get_if<int32_t>(&entry.value)) {
            const char* value = gui_position_name(*number);
            std::snprintf(line, sizeof line, "b.PROP_set_enum(\"%s\",%s);\n", name, value ? value : "INVALID");
            out += line;
        } else if (const float* real = std::get_if<float>(&entry.value)) {
            std::snprintf(line, sizeof line, "b.PROP_set_float(\"%s\",%f);\n", name, static_cast<double>(*real));
            out += line;
        } else {
            // The text may be of any length: built without a fixed buffer.
            out += "b.PROP_set_string(\"";
            out += name;
            out += "\",\"";
            out += std::get<std::string>(entry.value);
            out += "\");\n";
        }
    }
    return out;
}

// ---- The property table's content ----

property_content::property_content(gui_widget* widget)
    : m_widget(widget)
{
}

// Every access to the widget goes through here, because the widget may go away while the editor is
// open. Without an m_is_live test the pointer is used as it is; null makes the callers do nothing
// or report no properties.
gui_widget* property_content::usable_widget() const
{
    if (!m_widget || (m_is_live && !m_is_live(m_widget)))
        return nullptr;
    return m_widget;
}

int32_t property_content::property_count() const
{
    const gui_widget* widget = usable_widget();
    return widget ? static_cast<int32_t>(widget->entries().size()) : 0;
}

// Lists the row's own id plus the ids the widget has not set, in ascending order, so a rename
// cannot land on a property that already exists. With ids 0 to 3, of which 1 and 2 are set, the
// row of 2 offers 0, 2, 3 and shows index 1.
std::vector<int32_t> property_content::name_choices(int32_t own_id) const
{
    const gui_widget* widget = usable_widget();
    std::vector<int32_t> ids;
    for (int32_t id = 0; id < gui_layout_property_count; ++id)
        if (id == own_id || !widget || !widget->find(id))
            ids.push_back(id);
    return ids;
}

void property_content::get_cell(int32_t column, int32_t row, pnl_cell_content& out)
{
    gui_widget* widget = usable_widget();
    const int32_t n = property_count();
    if (!widget || row < 0 || row >= n + k_information_rows)
        return;
    // With 4 properties, rows 0 to 3 are entries and rows 4 to 6 are information rows, where row -
    // n gives 0 to 2.
    if (row < n) {
        const gui_property_entry& entry = widget->entries()[static_cast<size_t>(row)];
        if (column == 0) {
            out.kind = pnl_cell_button;
            out.text = k_delete_image;
            out.editable = 1;
        } else if (column == 1) {
            const std::vector<int32_t> ids = name_choices(entry.id);
            std::vector<std::string> names;
            for (int32_t id : ids)
                names.push_back(property_name(id));
            out.kind = pnl_cell_choice;
            out.editable = 1;
            out.text = joined(names, out.separator);
            out.int_value = static_cast<int32_t>(std::find(ids.begin(), ids.end(), entry.id) - ids.begin());
        } else if (column == 2) {
            out.editable = 1;
            if (const int32_t* number = std::get_if<int32_t>(&entry.value)) {
                const std::vector<int32_t>& allowed = gui_layout_enum_values(entry.id);
                std::vector<std::string> names;
                for (int32_t value : allowed)
                    names.push_back(gui_position_name(value) ? gui_position_name(value) : "INVALID");
                out.kind = pnl_cell_choice;
                out.text = joined(names, out.separator);
                // A value outside the allowed list gives an index equal to the list's size, one
                // past the last choice.
                out.int_value
                    = static_cast<int32_t>(std::find(allowed.begin(), allowed.end(), *number) - allowed.begin());
            } else if (const float* real = std::get_if<float>(&entry.value)) {
                out.kind = pnl_cell_float;
                out.float_value = *real;
                out.decimals = 2;
            } else {
                out.kind = pnl_cell_text;
                out.text = std::get<std::string>(entry.value);
            }
        }
        return;
    }
    const gui_rect& bounds = widget->bounds();
    const int32_t which = row - n; // 0 requested, 1 bounds, 2 dimensions
    if (column == 0) {
        if (which == 2) {
            out.kind = pnl_cell_button;
            out.text = k_delete_image;
            out.editable = 1;
        }
        return;
    }
    out.kind = pnl_cell_text;
    if (which == 0) {
        if (column == 1) {
            out.text = "Requested Dimensions";
        } else if (column == 2) {
            const int32_t actual = bounds.right - bounds.left;
            const int32_t width = widget->cached_width();
            // The height is asked for at the width the widget really has, not at its requested
            // width.
            const int32_t height = widget->cached_height(actual);
            out.text = format("%d x %d (actual width: %d)", width, height, actual);
        }
    } else if (which == 1) {
        if (column == 1)
            out.text = "Bounds";
        else if (column == 2)
            out.text = format("(%d,%d -> %d,%d)", bounds.left, bounds.bottom, bounds.right, bounds.top);
    } else if (column == 1) {
        out.text = "Dimensions";
    } else if (column == 2) {
        out.text = format("%d x %d", bounds.width(), bounds.height());
    }
}

void property_content::set_cell(int32_t column, int32_t row, const pnl_cell_content& cell)
{
    gui_widget* widget = usable_widget();
    const int32_t n = property_count();
    if (!widget || row < 0 || row >= n + k_information_rows)
        return;
    // In the last information row only the button in column 0 acts; it changes no property.
    if (row == n + 2) {
        if (column == 0)
            remeasure();
        return;
    }
    if (row >= n)
        return;
    // Copied rather than referenced, because erasing or setting a property changes the table the
    // entry lives in.
    const gui_property_entry entry = widget->entries()[static_cast<size_t>(row)];
    if (column == 0) {
        // erase calls property_changed, which marks the layout.
        widget->erase(entry.id);
    } else if (column == 1) {
        // The cell delivers only an index, so the list get_cell showed is built again to turn it
        // back into an id.
        const std::vector<int32_t> ids = name_choices(entry.id);
        if (cell.int_value >= 0 && cell.int_value < static_cast<int32_t>(ids.size()))
            rename(entry.id, ids[static_cast<size_t>(cell.int_value)]);
    } else if (column == 2) {
        if (std::holds_alternative<int32_t>(entry.value)) {
            const std::vector<int32_t>& allowed = gui_layout_enum_values(entry.id);
            if (cell.int_value < 0 || cell.int_value >= static_cast<int32_t>(allowed.size()))
                return;
            widget->set_int(entry.id, allowed[static_cast<size_t>(cell.int_value)]);
        } else if (std::holds_alternative<float>(entry.value)) {
            widget->set_float(entry.id, cell.float_value);
        } else {
            widget->set_string(entry.id, cell.text);
        }
    }
}

// Moves the value to the new id and keeps it where it fits: a number renamed to another number
// keeps its amount, while a number renamed to an enumerated property ends up with that property's
// first allowed value.
void property_content::rename(int32_t old_id, int32_t new_id)
{
    gui_widget* widget = usable_widget();
    if (new_id == old_id || !widget)
        return;
    const gui_property_entry* entry = widget->find(old_id);
    if (!entry)
        return;
    // The copy must be taken before erase, which removes the entry that the pointer refers to.
    const gui_property_value kept = entry->value;
    widget->erase(old_id);
    widget->set(new_id, kept);
    const bool same_class = gui_property_class_of(old_id) == gui_property_class_of(new_id);
    if (!same_class || !fits(new_id, kept))
        widget->set(new_id, gui_property_default_value(new_id));
}

void property_content::select_cell(int32_t, int32_t row, bool) { m_selected_row = row; }

// Compares only the number of properties with the last poll, so adding or deleting is reported
// once; a rename or a value edit leaves the count, and therefore the answer, unchanged.
std::pair<bool, bool> property_content::poll_changes()
{
    const int32_t count = property_count();
    const bool changed = count != m_seen_count;
    m_seen_count = count;
    return { changed, false };
}

void property_content::get_focus_cell(int32_t& row, int32_t& column)
{
    row = m_selected_row;
    column = 0;
}

// Adds the lowest id not yet set, with its default value; does nothing once all are set.
void property_content::add_property()
{
    gui_widget* widget = usable_widget();
    if (!widget)
        return;
    for (int32_t id = 0; id < gui_layout_property_count; ++id) {
        if (!widget->find(id)) {
            widget->set(id, gui_property_default_value(id));
            return;
        }
    }
}

void property_content::print_dump() const
{
    gui_widget* widget = usable_widget();
    if (!widget)
        return;
    // The dump quotes every text property as it is set, so it goes out through the output filter.
    UTL_filtered_fprintf(stdout, "%s\n", gui_property_dump(*widget).c_str());
    std::fflush(stdout);
}

void property_content::remeasure()
{
    gui_widget* widget = usable_widget();
    if (!widget)
        return;
    // Marks both sizes stale first, so that the cached calls below measure again instead of
    // returning stored numbers.
    widget->invalidate(gui_width_stale | gui_height_stale);
    const int32_t actual = widget->bounds().width();
    const int32_t width = widget->cached_width();
    const int32_t height = widget->cached_height(actual);
    std::printf("%d, %d (for %d\n", width, height, actual);
    std::fflush(stdout);
    // The full layout is invalidated last, after the measured sizes have been read and printed.
    widget->invalidate(gui_layout_all);
}

// ---- The controller ----

gui_widget_editor::gui_widget_editor(gui_widget* widget)
    : gui_layout_widget_controller("gui_widget_editor")
    , m_content(std::make_unique<property_content>(widget))
{
    {
        // The builder works in its own scope and finishes the widget tree first, because
        // embed_controller below needs the id_table placeholder to exist.
        v11_ui_builder b(this, false);
        b.begin_packer("widget editor outer packer");
        b.pack_bottom();
        b.begin_row_spaced(0, 0, 0, 0, 0, 8, 8, "btns");
        b.add_icon_button("particle_editor/plus.png", id_add, false, false);
        b.add_tertiary_button("{}", id_dump, 15, 12);
        b.end_container();
        b.pack_fill();
        b.add_placeholder(id_table);
        b.end_container();
        b.finish();
    }
    pnl_table_style style;
    pnl_table_style_preset(style, 0);
    // The table gets a plain pointer to the content, which the editor keeps owning; the table
    // itself becomes a child controller through embed_controller and is deleted with the editor's
    // children.
    m_table = new scrolling_table("Hierarchy", m_content.get(), false, false, 30, style);
    m_table->table()->set_column(0, 30, 0);
    m_table->table()->set_column(1, 150, 1);
    m_table->table()->set_column(2, 120, 1);
    embed_controller(id_table, m_table);
}

gui_widget_editor::~gui_widget_editor() = default;

bool gui_widget_editor::is_enabled(int32_t id)
{
    // The add button is disabled once every property is set, the same state in which add_property
    // finds no free id.
    if (id == id_add)
        return m_content->property_count() < gui_layout_property_count;
    return true;
}

void gui_widget_editor::execute(int32_t id)
{
    if (id == id_add)
        m_content->add_property();
    else if (id == id_dump)
        m_content->print_dump();
}
