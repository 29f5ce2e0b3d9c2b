/*
 * Describes the layout properties for editing and stores the values set for them. The descriptions
 * are constant arrays indexed by property id or position value. A property table keeps its entries
 * sorted by id, with a mask of present bits that lets find reject a missing id without searching.
 * Changes go through set and erase, which keep entries and mask in step and then report the
 * change; the typed getters all read through find.
 */
#include "core/GUI/gui_property_table.h"

#include "core/GUI/gui_types.h"

#include <algorithm>
#include <array>

namespace {

// The kinds in the third column below. The k_enum rows are the same four ids for which
// gui_layout_enum_values has a list, so a new enum property needs both.
constexpr int32_t k_float = 0;
constexpr int32_t k_enum = 1;
constexpr int32_t k_string = 2;

// By id. The texts are the program's own data: the widget editor lists and edits properties by them.
constexpr std::array<gui_layout_property_info, gui_layout_property_count> k_properties { {
    { "gui_padding_all", "", k_float },
    { "gui_padding_left", "", k_float },
    { "gui_padding_right", "", k_float },
    { "gui_padding_bottom", "", k_float },
    { "gui_padding_top", "", k_float },
    { "gui_padding_horizontal", "", k_float },
    { "gui_padding_vertical", "", k_float },
    { "gui_margin_all", "", k_float },
    { "gui_margin_left", "", k_float },
    { "gui_margin_right", "", k_float },
    { "gui_margin_bottom", "", k_float },
    { "gui_margin_top", "", k_float },
    { "gui_pack_position", "alignment to pack within parent", k_enum },
    { "gui_align_h", "horizontal alignment within parent", k_enum },
    { "gui_align_v", "vertical alignmetn within parent", k_enum },
    { "gui_width", "override: fixed width", k_float },
    { "gui_width_ratio", "override: width ratio of parent", k_float },
    { "gui_width_extra_ratio", "extra width as parcent from parent", k_float },
    { "gui_width_min", "limit: minimum width", k_float },
    { "gui_width_max", "limit: maximum width", k_float },
    { "gui_height", "override: fixed height", k_float },
    { "gui_height_ratio", "override: height as ratio of parent", k_float },
    { "gui_height_extra_ratio", "extra height as ratio of parent", k_float },
    { "gui_height_min", "limit: minimum height", k_float },
    { "gui_height_max", "limit: maximum height", k_float },
    { "gui_bkgnd_image", "bkgnd image resource name", k_string },
    { "gui_bkgnd_mode", "bkgnd image alignemnt", k_enum },
    { "gui_trace_repack", "", k_float },
} };

// Stands in for an id out of range, so a caller always gets a reference and can tell the case by
// the empty name.
constexpr gui_layout_property_info k_unknown_property { "", "", k_float };

struct position_text {
    const char* name;
    const char* description;
};

// The index is the stored value: 0 to 5 serve packing and alignment, 6 to 10 the background modes.
// A row inserted in the middle would shift the numbers listed in gui_layout_enum_values.
constexpr std::array<position_text, 11> k_positions { {
    { "gui_position_left", "pack or align left" },
    { "gui_position_right", "pack or align right" },
    { "gui_position_bottom", "pack or align to bottom" },
    { "gui_position_top", "pack or align to top" },
    { "gui_position_center", "center in parent, either axis" },
    { "gui_position_fill", "grow to fill parnet, either axis" },
    { "gui_bkgnd_stretch_x", "bkgnd: stretch horizontally" },
    { "gui_bkgnd_stretch_y", "bkgnd: stretch vertically" },
    { "gui_bkgnd_stretch_xy", "bkgnd: stretch both dimensions" },
    { "gui_bkgnd_flood", "bkgnd: flood fill" },
    { "gui_bkgnd_zoom", "bkgnd: zoom to fit" },
} };

// Compares an entry with a bare id, so a search need not build an entry with a value.
bool entry_before(const gui_property_entry& entry, int32_t id) { return entry.id < id; }

} // namespace

const gui_layout_property_info& gui_layout_property_describe(int32_t id)
{
    if (id < 0 || id >= gui_layout_property_count)
        return k_unknown_property;
    return k_properties[static_cast<size_t>(id)];
}

// Gives null outside the table, unlike gui_layout_property_describe: 5 gives "gui_position_fill",
// 11 gives null.
const char* gui_position_name(int32_t value)
{
    if (value < 0 || value >= static_cast<int32_t>(k_positions.size()))
        return nullptr;
    return k_positions[static_cast<size_t>(value)].name;
}

const char* gui_position_description(int32_t value)
{
    if (value < 0 || value >= static_cast<int32_t>(k_positions.size()))
        return nullptr;
    return k_positions[static_cast<size_t>(value)].description;
}

// The choices allowed for an enum property, as indices into k_positions. Horizontal alignment
// leaves out bottom and top (2, 3), vertical leaves out left and right (0, 1). Other ids get an
// empty list; the lists are static, so the references stay valid.
const std::vector<int32_t>& gui_layout_enum_values(int32_t id)
{
    static const std::vector<int32_t> pack { 0, 1, 2, 3, 4, 5 };
    static const std::vector<int32_t> align_h { 0, 1, 4, 5 };
    static const std::vector<int32_t> align_v { 2, 3, 4, 5 };
    static const std::vector<int32_t> bkgnd { 6, 7, 8, 9, 10 };
    static const std::vector<int32_t> none;
    switch (id) {
    case gui_pack_position:
        return pack;
    case gui_align_h:
        return align_h;
    case gui_align_v:
        return align_v;
    case gui_bkgnd_mode:
        return bkgnd;
    default:
        return none;
    }
}

// The pointer leads into the entry vector, so a later set or erase can invalidate it.
const gui_property_entry* gui_property_table::find(int32_t id) const
{
    // A bit of 0 means the mask cannot answer for this id, and the search has to decide.
    const uint32_t bit = bit_of(id);
    if (bit != 0 && (m_present & bit) == 0)
        return nullptr;
    // Finds the first entry not below the id, which may be a different one: with entries 3, 12 and
    // 15, asking for 13 lands on 15 and gives null.
    const auto found = std::lower_bound(m_entries.begin(), m_entries.end(), id, entry_before);
    if (found == m_entries.end() || found->id != id)
        return nullptr;
    return &*found;
}

// Inserting at the lower bound keeps the entries sorted and each id single, which the binary
// searches rely on. An existing value is replaced even by one of another type, and the change is
// reported even if the value is equal.
void gui_property_table::set(int32_t id, gui_property_value value)
{
    const auto found = std::lower_bound(m_entries.begin(), m_entries.end(), id, entry_before);
    if (found != m_entries.end() && found->id == id)
        found->value = std::move(value);
    else
        m_entries.insert(found, gui_property_entry { id, std::move(value) });
    m_present |= bit_of(id);
    property_changed();
}

// Erasing an id that is not there changes nothing and reports nothing.
void gui_property_table::erase(int32_t id)
{
    const auto found = std::lower_bound(m_entries.begin(), m_entries.end(), id, entry_before);
    if (found == m_entries.end() || found->id != id)
        return;
    m_entries.erase(found);
    // Works only while no two ids share a bit; otherwise find would miss the other entry.
    m_present &= ~bit_of(id);
    property_changed();
}

// Nothing is converted: a float stored under the id gives nullopt, just as a missing entry does.
std::optional<int32_t> gui_property_table::get_int(int32_t id) const
{
    const gui_property_entry* entry = find(id);
    if (!entry)
        return std::nullopt;
    if (const int32_t* value = std::get_if<int32_t>(&entry->value))
        return *value;
    return std::nullopt;
}

std::optional<float> gui_property_table::get_float(int32_t id) const
{
    const gui_property_entry* entry = find(id);
    if (!entry)
        return std::nullopt;
    if (const float* value = std::get_if<float>(&entry->value))
        return *value;
    return std::nullopt;
}

// Null for a missing entry or another type. The string belongs to the table, so copy it before
// changing the table.
const std::string* gui_property_table::get_string(int32_t id) const
{
    const gui_property_entry* entry = find(id);
    if (!entry)
        return nullptr;
    return std::get_if<std::string>(&entry->value);
}

// Tries the ids in the order given and skips negative ones, so -1 means no fallback. With left,
// horizontal and all padding as the ids and only horizontal set, to 6, the result is 6. A stored 0
// counts as found and ends the search, while a value of another type is passed over.
float gui_property_table::get_float(int32_t id, int32_t fallback, int32_t second_fallback, float default_value) const
{
    for (const int32_t candidate : { id, fallback, second_fallback }) {
        if (candidate < 0)
            continue;
        if (const std::optional<float> value = get_float(candidate))
            return *value;
    }
    return default_value;
}
