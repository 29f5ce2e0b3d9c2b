#pragma once
// The per-widget layout properties: a small table of (id, value) entries sorted by id, at most one entry per id.
// A value is an int (the enum properties), a float or a string; a reader that wants one kind treats an entry of
// another kind as not set. Setting any entry calls property_changed, which on a widget marks its layout stale.
// Most reads ask for an id the widget does not have (the layout's fallback chains, the packer's background on
// every draw): a bit per layout id, kept in the table itself, answers those without touching the entries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum gui_layout_property : int32_t {
    gui_padding_all = 0,
    gui_padding_left = 1,
    gui_padding_right = 2,
    gui_padding_bottom = 3,
    gui_padding_top = 4,
    gui_padding_horizontal = 5,
    gui_padding_vertical = 6,
    gui_margin_all = 7,
    gui_margin_left = 8,
    gui_margin_right = 9,
    gui_margin_bottom = 10,
    gui_margin_top = 11,
    gui_pack_position = 12,
    gui_align_h = 13,
    gui_align_v = 14,
    gui_width = 15,
    gui_width_ratio = 16,
    gui_width_extra_ratio = 17,
    gui_width_min = 18,
    gui_width_max = 19,
    gui_height = 20,
    gui_height_ratio = 21,
    gui_height_extra_ratio = 22,
    gui_height_min = 23,
    gui_height_max = 24,
    gui_bkgnd_image = 25,
    gui_bkgnd_mode = 26,
    gui_trace_repack = 27,
    gui_layout_property_count = 28,
};

using gui_property_value = std::variant<int32_t, float, std::string>;

struct gui_property_entry {
    int32_t id = 0;
    gui_property_value value;
};

// The names and descriptions the widget editor lists ("-" shown for an empty description), by id.
struct gui_layout_property_info {
    const char* name;
    const char* description;
    // 0 float, 1 enum (int), 2 string.
    int32_t kind;
};
const gui_layout_property_info& gui_layout_property_describe(int32_t id);
// The name of a gui_position value (0-10), or null outside.
const char* gui_position_name(int32_t value);
const char* gui_position_description(int32_t value);
// The values the editor offers for an enum property (the first is a new entry's default); empty for the others.
const std::vector<int32_t>& gui_layout_enum_values(int32_t id);

class gui_property_table {
public:
    gui_property_table() = default;
    gui_property_table(const gui_property_table&) = delete;
    gui_property_table& operator=(const gui_property_table&) = delete;
    virtual ~gui_property_table() = default;

    // Called after every set, also when the value did not change.
    virtual void property_changed() { }

    // Null when the id has no entry: a layout id's absence from its bit, else a binary search.
    const gui_property_entry* find(int32_t id) const;
    // Replaces the entry's value (its kind may change) or inserts it at its sorted place; then property_changed.
    void set(int32_t id, gui_property_value value);
    void set_int(int32_t id, int32_t value) { set(id, value); }
    void set_float(int32_t id, float value) { set(id, value); }
    void set_string(int32_t id, std::string value) { set(id, std::move(value)); }
    // Removes the entry (the widget editor); then property_changed. Nothing when absent.
    void erase(int32_t id);

    // Typed reads: the value when the entry holds that kind, else none.
    std::optional<int32_t> get_int(int32_t id) const;
    std::optional<float> get_float(int32_t id) const;
    const std::string* get_string(int32_t id) const;
    // The float of the first of the ids (in that order, -1 skipped) whose entry holds a float, else the default.
    float get_float(int32_t id, int32_t fallback, int32_t second_fallback, float default_value) const;

    const std::vector<gui_property_entry>& entries() const { return m_entries; }

private:
    static_assert(gui_layout_property_count <= 32, "one bit per layout id");
    // The bit of a layout id (gui_layout_property), 0 for any other id.
    static uint32_t bit_of(int32_t id)
    {
        return id >= 0 && id < gui_layout_property_count ? uint32_t(1) << static_cast<uint32_t>(id) : 0;
    }

    std::vector<gui_property_entry> m_entries; // sorted by id
    uint32_t m_present = 0; // bit_of of every layout id with an entry
};
