// The skin library's images: name resolution by UI scale, the per-frame cache, the shadow re-pack of button
// skins and the nine-slice drawing. See gui_skin_images.h.

#include "core/GUI/gui_skin_images.h"

#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_skin_text.h"
#include "core/GUI/gui_static.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/TEX/TEX_obj.h"
#include "core/TEX/TEX_readers.h"
#include "core/TEX/tman.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/files/resources.h"
#include "core/gfx/gfx_command_table.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view k_images_resource_prefix = "RESOURCE:";
// The key of a freed cache entry on a probe path.
constexpr std::string_view k_images_tombstone = "\xE2\x97\x95 \xE2\x97\xA1 \xE2\x97\x95"; // "◕ ◡ ◕", 11 bytes
constexpr int32_t k_images_shadow_padding = 7;
// The texture manager's load kind for GUI images: a missing file raises its notice.
constexpr int32_t k_images_load_kind = TEX_missing_alert;

// ---- Known resolutions ----

struct images_resolution {
    std::string path;
    int32_t high_resolution = 0;
    float scale = 1.0f;
    // The source image's size in pixels (its PNG header), read once; -1 until read.
    int32_t width = -1;
    int32_t height = -1;
};

// ---- The known names ----
//
// Looked up by name on every image request (each draw and measure), so a lookup must cost the same however many
// images the program has asked for: an open-addressing table whose slots are one cache line each and hold all a
// lookup reads and writes (the name's hash, the name itself when it is short, the cache entry the name led to last
// and when the name last stamped it as used). The resolutions lie apart, stay put and live for the run, so a
// resolution's address stays valid.

size_t images_name_hash(std::string_view name) { return std::hash<std::string_view> {}(name); }

struct images_known_name {
    std::string name;
    images_resolution resolution;
};

constexpr size_t k_images_short_name = 32;

struct images_cache_entry;

struct alignas(64) images_known_slot {
    uint32_t hash = 0; // the name's hash, its low half
    uint32_t name_length = 0;
    // The cache entry this name led to: good while the cache's epoch is this one.
    uint32_t cache_epoch = 0; // 0: none
    // The stamp serial at which this name last stamped that entry (images_stamp_serial).
    uint32_t stamp_serial = 0; // 0: none
    images_cache_entry* cache_entry = nullptr;
    images_known_name* known = nullptr; // null: an empty slot
    char short_name[k_images_short_name] {}; // the name when it fits

    bool is(std::string_view other) const
    {
        if (other.size() != name_length)
            return false;
        return name_length <= k_images_short_name ? std::memcmp(short_name, other.data(), name_length) == 0
                                                  : known->name == other;
    }
};
static_assert(sizeof(images_known_slot) == 64);

// Beside the slots, a byte per slot (0 for an empty one, else seven bits of the name's hash and the top bit) and
// the first group's bytes again after the last: a lookup compares the bytes of eight slots at once and reads the
// slot of a matching byte only, so the slot it reads is nearly always the name's own and its branches do not hang
// on where the name lies (a probe by slot would mispredict on every collision, waiting for a line that is not in
// the nearest cache once the table is large).
constexpr size_t k_images_tag_group = 8;
constexpr uint64_t k_images_tag_low_bits = 0x0101010101010101ull;
constexpr uint64_t k_images_tag_high_bits = 0x8080808080808080ull;
static_assert(std::endian::native == std::endian::little, "a group's first byte is its lowest");

uint8_t images_tag(uint32_t hash) { return static_cast<uint8_t>(0x80u | (hash >> 25)); }

// The top bit of each byte of the group that equals the tag: the lowest one exact, higher ones perhaps not (each
// is checked against the slot).
uint64_t images_tag_matches(uint64_t group, uint8_t tag)
{
    const uint64_t differs = group ^ (k_images_tag_low_bits * tag);
    return (differs - k_images_tag_low_bits) & ~differs & k_images_tag_high_bits;
}

class images_known_table {
public:
    images_known_slot* find(std::string_view name, size_t hash)
    {
        if (m_slots.empty())
            return nullptr;
        const size_t mask = m_slots.size() - 1;
        const auto low = static_cast<uint32_t>(hash);
        const uint8_t tag = images_tag(low);
        for (size_t index = low & mask;; index = (index + k_images_tag_group) & mask) {
            uint64_t group = 0;
            std::memcpy(&group, m_tags.data() + index, sizeof group);
            uint64_t matches = images_tag_matches(group, tag);
            // Linear probing, and no name ever leaves: the name lies before the first empty slot or nowhere.
            const uint64_t empties = images_tag_matches(group, 0);
            if (empties != 0)
                matches &= (empties & (~empties + 1)) - 1;
            for (; matches != 0; matches &= matches - 1) {
                const size_t at = (index + static_cast<size_t>(std::countr_zero(matches)) / 8) & mask;
                images_known_slot& slot = m_slots[at];
                if (slot.hash == low && slot.is(name))
                    return &slot;
            }
            if (empties != 0)
                return nullptr;
        }
    }

    // A name that is not in the table, with its resolution. The slot is good until the next insert.
    images_known_slot& insert(std::string_view name, size_t hash, images_resolution resolution)
    {
        if ((m_names.size() + 1) * 2 > m_slots.size())
            grow();
        images_known_name& known = m_names.emplace_back(images_known_name { std::string(name), std::move(resolution) });
        images_known_slot& slot = place(static_cast<uint32_t>(hash), known);
        slot.name_length = static_cast<uint32_t>(name.size());
        if (name.size() <= k_images_short_name)
            std::memcpy(slot.short_name, name.data(), name.size());
        return slot;
    }

    void clear()
    {
        m_slots.clear();
        m_tags.clear();
        m_names.clear();
    }

private:
    images_known_slot& place(uint32_t hash, images_known_name& known)
    {
        const size_t mask = m_slots.size() - 1;
        size_t index = hash & mask;
        while (m_slots[index].known)
            index = (index + 1) & mask;
        images_known_slot& slot = m_slots[index];
        slot.hash = hash;
        slot.known = &known;
        m_tags[index] = images_tag(hash);
        if (index < k_images_tag_group)
            m_tags[m_slots.size() + index] = m_tags[index];
        return slot;
    }

    void grow()
    {
        const size_t size = std::max<size_t>(64, m_slots.size() * 2);
        std::vector<images_known_slot> old(size);
        old.swap(m_slots);
        m_tags.assign(size + k_images_tag_group, 0);
        for (const images_known_slot& slot : old) {
            if (slot.known) {
                images_known_slot& moved = place(slot.hash, *slot.known);
                moved = slot;
            }
        }
    }

    std::vector<images_known_slot> m_slots; // a power of two, at most half full
    std::vector<uint8_t> m_tags; // a byte per slot, then the first k_images_tag_group bytes again
    std::deque<images_known_name> m_names;
};

images_known_table& images_known_assets()
{
    static auto* known = new images_known_table;
    return *known;
}

// ---- The cache: open addressing, probe steps growing by one, tombstones for freed entries ----

struct images_cache_entry {
    std::string key;
    gui_cached_image value;
};

// The stamp serial moves whenever the frame counter a lookup sees differs from the last one seen and at every
// release pass: a name's entry stamped at the current serial holds the current frame counter as its stamp (no other
// stamp can have been written since, and no release has looked at it), so a repeated lookup in the same frame
// leaves the entry's line alone.
uint32_t s_images_stamp_serial = 1;
uint8_t s_images_stamp_counter = 0;

void images_next_stamp_serial()
{
    if (++s_images_stamp_serial == 0)
        s_images_stamp_serial = 1;
}

uint32_t images_stamp_serial(uint8_t frame_counter)
{
    if (frame_counter != s_images_stamp_counter) {
        s_images_stamp_counter = frame_counter;
        images_next_stamp_serial();
    }
    return s_images_stamp_serial;
}

// The cache's epoch moves whenever an entry may have become another image or moved (an entry freed, the table
// made again), and every table of the run gets epochs of its own: an entry remembered at the current epoch is
// still that image, so a repeated lookup reads its name's slot and nothing else.
uint32_t s_images_cache_epochs = 0;

class images_cache {
public:
    images_cache() { rehash(64); }

    // The entry the slot remembers while it is still that image; else null.
    images_cache_entry* remembered(const images_known_slot& slot) const
    {
        return slot.cache_epoch == m_epoch ? slot.cache_entry : nullptr;
    }

    // What to remember of a live entry.
    void remember(images_cache_entry& entry, images_known_slot& slot) const
    {
        slot.cache_entry = &entry;
        slot.cache_epoch = m_epoch;
        slot.stamp_serial = 0;
    }

    images_cache_entry* find(std::string_view key)
    {
        const size_t mask = m_entries.size() - 1;
        size_t index = hash(key) & mask;
        for (size_t step = 1; step <= m_entries.size(); ++step) {
            images_cache_entry& entry = m_entries[index];
            if (entry.key.empty())
                return nullptr;
            if (entry.key == key)
                return &entry;
            index = (index + step) & mask;
        }
        return nullptr;
    }

    // A zero-filled entry for a key that is not in the table.
    images_cache_entry& insert(std::string_view key)
    {
        const size_t capacity = m_entries.size();
        if (m_used * 4 + 4 >= capacity * 3)
            rehash(capacity * 2);
        else if (capacity / 8 >= capacity - m_used - m_tombstones - 1)
            rehash(capacity);
        const size_t mask = m_entries.size() - 1;
        size_t index = hash(key) & mask;
        images_cache_entry* target = nullptr;
        for (size_t step = 1;; ++step) {
            images_cache_entry& entry = m_entries[index];
            if (entry.key.empty()) {
                if (!target)
                    target = &entry;
                break;
            }
            if (!target && entry.key == k_images_tombstone)
                target = &entry;
            index = (index + step) & mask;
        }
        if (target->key == k_images_tombstone)
            --m_tombstones;
        ++m_used;
        target->key.assign(key);
        target->value = gui_cached_image {};
        return *target;
    }

    void erase(images_cache_entry& entry)
    {
        entry.key.assign(k_images_tombstone);
        entry.value = gui_cached_image {};
        m_epoch = ++s_images_cache_epochs;
        --m_used;
        ++m_tombstones;
    }

    template <class Function> void for_each_live(Function&& function)
    {
        for (images_cache_entry& entry : m_entries) {
            if (!entry.key.empty() && entry.key != k_images_tombstone)
                function(entry);
        }
    }

    size_t used() const { return m_used; }

private:
    // FNV-1a over the key bytes.
    static size_t hash(std::string_view key)
    {
        uint64_t h = 14695981039346656037ull;
        for (const char c : key) {
            h ^= static_cast<uint8_t>(c);
            h *= 1099511628211ull;
        }
        return static_cast<size_t>(h);
    }

    void rehash(size_t wanted)
    {
        size_t capacity = 64;
        while (capacity < wanted)
            capacity *= 2;
        std::vector<images_cache_entry> old = std::move(m_entries);
        m_entries = std::vector<images_cache_entry>(capacity);
        m_epoch = ++s_images_cache_epochs;
        m_used = 0;
        m_tombstones = 0;
        for (images_cache_entry& entry : old) {
            if (entry.key.empty() || entry.key == k_images_tombstone)
                continue;
            const size_t mask = capacity - 1;
            size_t index = hash(entry.key) & mask;
            for (size_t step = 1; !m_entries[index].key.empty(); ++step)
                index = (index + step) & mask;
            m_entries[index] = std::move(entry);
            ++m_used;
        }
    }

    std::vector<images_cache_entry> m_entries;
    uint32_t m_epoch = 0;
    size_t m_used = 0;
    size_t m_tombstones = 0;
};

images_cache& images_the_cache()
{
    static auto* cache = new images_cache;
    return *cache;
}

// ---- Existence and sizes ----

bool images_path_exists(std::string_view path)
{
    if (path.starts_with(k_images_resource_prefix))
        return resource_exists(path.substr(k_images_resource_prefix.size()));
    return FILE_is_file(std::string(path));
}

// The width and height in a PNG's header; false for anything else.
bool images_png_size(const uint8_t* bytes, size_t size, int32_t& width, int32_t& height)
{
    if (size < 24 || std::memcmp(bytes, TEX_png_signature, 8) != 0 || std::memcmp(bytes + 12, "IHDR", 4) != 0)
        return false;
    const auto read32 = [&](size_t at) {
        return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8)
            | uint32_t(bytes[at + 3]);
    };
    const uint32_t w = read32(16);
    const uint32_t h = read32(20);
    if (w == 0 || h == 0 || w > uint32_t(TEX_max_image_dimension) || h > uint32_t(TEX_max_image_dimension))
        return false;
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
    return true;
}

bool images_source_size(const std::string& path, int32_t& width, int32_t& height)
{
    if (path.starts_with(k_images_resource_prefix)) {
        uint32_t size = 0;
        const uint8_t* bytes = resource_load(std::string_view(path).substr(k_images_resource_prefix.size()), size);
        return bytes && images_png_size(bytes, size, width, height);
    }
    kmap_class file(path);
    return file.is_open()
        && images_png_size(reinterpret_cast<const uint8_t*>(file.begin()), file.size(), width, height);
}

// The missing-resource rule: logged and raised as a type 4 alert, which ends the program.
void images_report_missing(std::string_view name)
{
    const std::string text(name);
    debug_log_printf(3, "GUI", "Missing resource: %s", text.c_str());
    VEZARI_alert("Corvida is missing a required resource:", text,
        "Please report this problem through the Support page of the installer so that we can fix it.",
        "Be sure to include the name of the file listed above in your report.", alert_error_exit, __FILE__, __LINE__);
}

// The candidate scales in order: S, floor(S) + 1, then max(int(S) - 1, 1) down to 1 without S.
std::vector<float> images_candidate_scales(float scale)
{
    std::vector<float> out { scale, std::floor(scale) + 1.0f };
    for (int32_t n = std::max(static_cast<int32_t>(scale) - 1, 1); n >= 1; --n) {
        if (static_cast<float>(n) != scale)
            out.push_back(static_cast<float>(n));
    }
    return out;
}

std::string images_suffix(float v)
{
    if (std::fabs(v - 1.5f) < 0.01f)
        return "@1.5x";
    const long rounded = std::lround(v);
    if (rounded >= 2 && rounded <= 10)
        return "@" + std::to_string(rounded) + "x";
    return "";
}

images_known_slot* images_resolve(std::string_view name, size_t hash)
{
    images_known_table& known = images_known_assets();
    if (images_known_slot* found = known.find(name, hash))
        return found;

    const size_t dot = name.rfind('.');
    std::string base(dot == std::string_view::npos ? name : name.substr(0, dot));
    const std::string extension(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
    float factor = 1.0f;
    if (base.size() > 2 && base.ends_with("2x")) {
        base.resize(base.size() - 2);
        factor = 0.5f;
    }
    images_resolution result;
    bool found = false;
    for (const float v : images_candidate_scales(gui_ui_scale())) {
        std::string path = std::string(k_images_resource_prefix) + base + images_suffix(v) + "." + extension;
        if (images_path_exists(path)) {
            result.path = std::move(path);
            result.scale = std::min(factor, 1.0f / v);
            result.high_resolution = v > 1.0f ? 1 : 0;
            found = true;
            break;
        }
    }
    if (!found && images_path_exists(name)) {
        result.path.assign(name);
        result.scale = factor;
        result.high_resolution = 0;
        found = true;
    }
    if (!found)
        return nullptr;
    return &known.insert(name, hash, std::move(result));
}

// The name's resolution, for the run; null when nothing exists.
images_resolution* images_resolve(std::string_view name)
{
    images_known_slot* slot = images_resolve(name, images_name_hash(name));
    return slot ? &slot->known->resolution : nullptr;
}

// The density a resolution gives: the UI scale for a high-resolution image, else its scale.
float images_density(const images_resolution& resolution)
{
    return resolution.high_resolution != 0 ? gui_ui_scale() : resolution.scale;
}

constexpr std::array<std::string_view, 23> k_images_shadowed = {
    "button_major.png",
    "button_major_disableable.png",
    "button_minor.png",
    "button_minor_disableable.png",
    "button_tertiary.png",
    "button_tertiary_color.png",
    "button_tertiary_disableable.png",
    "aircraft_card.png",
    "aircraft_card_active.png",
    "button_toggle_minor_disableable.png",
    "button_toggle_left.png",
    "button_toggle_left_disableable",
    "button_toggle_right.png",
    "button_toggle_right_disableable",
    "button_toggle_center.png",
    "button_toggle_center_disableable",
    "button_toggle_minor_disableable.png",
    "button_zoom_in",
    "button_zoom_out",
    "button_edit",
    "slider_handle_tight",
    "button_minor_dark_disableable.png",
    "button_minor_popout.png",
};
constexpr std::array<std::string_view, 4> k_images_no_left_shadow = {
    "button_toggle_right.png",
    "button_toggle_right_disableable",
    "button_toggle_center.png",
    "button_toggle_center_disableable",
};
constexpr std::array<std::string_view, 4> k_images_no_right_shadow = {
    "button_toggle_left.png",
    "button_toggle_left_disableable",
    "button_toggle_center.png",
    "button_toggle_center_disableable",
};

// Round half away from zero.
float images_round(float value) { return std::round(value); }

} // namespace

uint32_t gui_image_type_option_word(int32_t image_type)
{
    switch (image_type) {
    case 1:
        return 0x221EC02u;
    case 2:
        return 0x221EA02u;
    default:
        return 0x221E802u;
    }
}

// ---- Resolution ----

namespace {

// gui_resolve_image_path with the name's hash, and the name's slot when it has one (good until the next name).
bool images_resolve_path(std::string_view name, size_t hash, std::string& path, int32_t& high_resolution, float& scale,
    images_known_slot*& slot)
{
    const auto answer = [&](images_known_slot& known) {
        const images_resolution& resolution = known.known->resolution;
        path = resolution.path;
        high_resolution = resolution.high_resolution;
        scale = resolution.scale;
        slot = &known;
        return true;
    };
    slot = nullptr;
    if (images_known_slot* found = images_known_assets().find(name, hash))
        return answer(*found);
    // An already loaded path is its own name.
    if (images_cache_entry* entry = images_the_cache().find(name)) {
        path.assign(name);
        high_resolution = 0;
        scale = entry->value.density;
        return true;
    }
    if (images_known_slot* resolved = images_resolve(name, hash))
        return answer(*resolved);
    return false;
}

} // namespace

bool gui_resolve_image_path(std::string_view name, std::string& path, int32_t& high_resolution, float& scale)
{
    images_known_slot* slot = nullptr;
    return images_resolve_path(name, images_name_hash(name), path, high_resolution, scale, slot);
}

// ---- The cache ----

gui_cached_image* gui_get_image(std::string_view name, int32_t columns, int32_t rows, int32_t image_type)
{
    images_cache& cache = images_the_cache();
    // A name asked for before leads straight to its entry while that still holds the image.
    const size_t hash = images_name_hash(name);
    if (images_known_slot* known = images_known_assets().find(name, hash)) {
        if (images_cache_entry* hit = cache.remembered(*known)) {
            const uint8_t frame_counter = gui_frame_counter();
            const uint32_t serial = images_stamp_serial(frame_counter);
            if (known->stamp_serial != serial) {
                hit->value.frame_stamp = frame_counter;
                known->stamp_serial = serial;
            }
            return &hit->value;
        }
    }
    std::string path;
    int32_t high_resolution = 0;
    float scale = 1.0f;
    images_known_slot* slot = nullptr;
    if (!images_resolve_path(name, hash, path, high_resolution, scale, slot)) {
        images_report_missing(name);
        return nullptr;
    }
    if (images_cache_entry* hit = cache.find(path)) {
        hit->value.frame_stamp = gui_frame_counter();
        if (slot)
            cache.remember(*hit, *slot);
        return &hit->value;
    }
    images_cache_entry& entry = cache.insert(path);
    if (slot)
        cache.remember(entry, *slot);
    gui_cached_image& image = entry.value;
    image.frame_stamp = gui_frame_counter();
    const uint32_t option_word = gui_image_type_option_word(image_type);
    bool no_left = false;
    bool no_right = false;
    if (gui_is_shadowed_skin(name, no_left, no_right)) {
        image.texture = gui_load_skin_texture(
            path, option_word, columns, rows, k_images_shadow_padding, image.width, image.height, no_left, no_right);
        image.padding = k_images_shadow_padding;
    } else {
        image.texture = tman_class::global().get_texture(k_images_load_kind, option_word, 2, path, 1, nullptr, 0, 0);
        // The source size from the file's header: the same whether or not a device took the pixels.
        if (!images_source_size(path, image.width, image.height) && image.texture) {
            image.width = image.texture->source_width();
            image.height = image.texture->source_height();
        }
    }
    image.columns = columns;
    image.rows = rows;
    image.density = high_resolution != 0 ? gui_ui_scale() : scale;
    return &image;
}

void gui_release_unused_images(uint8_t frame_counter)
{
    images_next_stamp_serial();
    images_cache& cache = images_the_cache();
    cache.for_each_live([&](images_cache_entry& entry) {
        if (entry.value.frame_stamp == frame_counter)
            return;
        if (entry.value.texture)
            TEX_obj_release(entry.value.texture);
        cache.erase(entry);
    });
}

size_t gui_image_cache_count() { return images_the_cache().used(); }

// ---- Shadowed skins ----

bool gui_is_shadowed_skin(std::string_view name, bool& no_left_shadow, bool& no_right_shadow)
{
    const auto listed = [name](const auto& list) { return std::find(list.begin(), list.end(), name) != list.end(); };
    no_left_shadow = listed(k_images_no_left_shadow);
    no_right_shadow = listed(k_images_no_right_shadow);
    return listed(k_images_shadowed);
}

std::vector<uint8_t> gui_repack_skin_pixels(const uint8_t* pixels, int32_t width, int32_t height, int32_t columns,
    int32_t rows, int32_t padding, float shadow_alpha, bool no_left_shadow, bool no_right_shadow, int32_t& out_width,
    int32_t& out_height)
{
    columns = std::max(columns, 1);
    rows = std::max(rows, 1);
    const int32_t p = std::max(padding, 0);
    const int32_t cell_w = width / columns;
    const int32_t cell_h = height / rows;
    const int32_t w2 = width + columns * 2 * p;
    const int32_t h2 = height + rows * 2 * p;
    out_width = w2;
    out_height = h2;
    std::vector<uint8_t> out(size_t(w2) * size_t(h2) * 4, 0);
    for (int32_t j = 0; j < rows; ++j) {
        for (int32_t i = 0; i < columns; ++i) {
            const int32_t dx = p + i * (cell_w + 2 * p);
            const int32_t dy = p + j * (cell_h + 2 * p);
            for (int32_t y = 0; y < cell_h; ++y) {
                const uint8_t* from = pixels + (size_t(j * cell_h + y) * size_t(width) + size_t(i * cell_w)) * 4;
                uint8_t* to = out.data() + (size_t(dy + y) * size_t(w2) + size_t(dx)) * 4;
                std::memcpy(to, from, size_t(cell_w) * 4);
            }
        }
    }

    // The shadow: the alpha blurred along rows, then along columns, with the binomial kernel of 9 taps.
    static constexpr int32_t kernel[9] = { 11, 45, 120, 210, 252, 210, 120, 45, 11 };
    std::vector<int32_t> along_rows(size_t(w2) * size_t(h2), 0);
    std::vector<int32_t> blurred(size_t(w2) * size_t(h2), 0);
    for (int32_t y = 0; y < h2; ++y) {
        for (int32_t x = 0; x < w2; ++x) {
            int32_t sum = 0;
            for (int32_t k = -4; k <= 4; ++k) {
                const int32_t sx = x + k;
                if (sx >= 0 && sx < w2)
                    sum += kernel[k + 4] * out[(size_t(y) * size_t(w2) + size_t(sx)) * 4 + 3];
            }
            along_rows[size_t(y) * size_t(w2) + size_t(x)] = sum >> 10;
        }
    }
    for (int32_t y = 0; y < h2; ++y) {
        for (int32_t x = 0; x < w2; ++x) {
            int32_t sum = 0;
            for (int32_t k = -4; k <= 4; ++k) {
                const int32_t sy = y + k;
                if (sy >= 0 && sy < h2)
                    sum += kernel[k + 4] * along_rows[size_t(sy) * size_t(w2) + size_t(x)];
            }
            blurred[size_t(y) * size_t(w2) + size_t(x)] = sum >> 10;
        }
    }
    // Each pixel takes the blur of the pixel 2 to its left and 3 above it (rows run bottom-up), so the shadow falls
    // right and down of the shape; the shape is drawn over it where it is not nearly opaque.
    for (int32_t y = 0; y < h2 - 4; ++y) {
        for (int32_t x = 3; x < w2 - 2; ++x) {
            const int32_t b = static_cast<int32_t>(
                static_cast<float>(blurred[size_t(y + 3) * size_t(w2) + size_t(x - 2)]) * shadow_alpha);
            uint8_t* pixel = &out[(size_t(y) * size_t(w2) + size_t(x)) * 4];
            const int32_t c = pixel[3];
            if (b <= 0 || c > 35)
                continue;
            if (c == 0) {
                pixel[0] = pixel[1] = pixel[2] = 0;
                pixel[3] = static_cast<uint8_t>(std::min(b, 255));
                continue;
            }
            const int32_t a = (c * 255 + (255 - c) * b) / 255;
            for (int32_t channel = 0; channel < 3; ++channel)
                pixel[channel] = static_cast<uint8_t>(std::min(255, pixel[channel] * c / std::max(a, 1)));
            pixel[3] = static_cast<uint8_t>(std::min(a, 255));
        }
    }
    // Segments that join a neighbour lose the shadow on that side.
    const int32_t padded_w = cell_w + 2 * p;
    const int32_t padded_h = cell_h + 2 * p;
    for (int32_t j = 0; j < rows; ++j) {
        for (int32_t i = 0; i < columns; ++i) {
            const int32_t x0 = i * padded_w;
            const int32_t y0 = j * padded_h;
            for (int32_t x = 0; x < p; ++x) {
                if (no_left_shadow) {
                    for (int32_t y = 0; y < padded_h; ++y)
                        out[(size_t(y0 + y) * size_t(w2) + size_t(x0 + x)) * 4 + 3] = 0;
                }
                if (no_right_shadow) {
                    for (int32_t y = p; y < p + cell_h + p; ++y)
                        out[(size_t(y0 + y) * size_t(w2) + size_t(x0 + padded_w - p + x)) * 4 + 3] = 0;
                }
            }
        }
    }
    return out;
}

TEX_obj* gui_load_skin_texture(const std::string& path, uint32_t option_word, int32_t columns, int32_t rows,
    int32_t padding, int32_t& width, int32_t& height, bool no_left_shadow, bool no_right_shadow)
{
    uint8_t* pixels = nullptr;
    TEX_image_info info;
    if (!TEX_read_image_file(path, pixels, gfx_render_surface_format::rgba8, 0, TEX_png_alpha_fixed_mode, info)
        || !pixels)
        return nullptr;
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(pixels, &std::free);
    if (info.format != gfx_render_surface_format::rgba8 || info.row_padding != 0)
        return nullptr;
    width = info.width;
    height = info.height;
    int32_t out_width = 0;
    int32_t out_height = 0;
    const std::vector<uint8_t> packed = gui_repack_skin_pixels(pixels, info.width, info.height, columns, rows, padding,
        gui_button_drop_shadow_alpha(), no_left_shadow, no_right_shadow, out_width, out_height);
    auto* block = static_cast<uint8_t*>(flagging_malloc(packed.size()));
    if (!block)
        return nullptr;
    std::memcpy(block, packed.data(), packed.size());
    return tman_class::global().add_texture(
        option_word, TEX_pixel_block(block), out_width, out_height, 1, false, path, 0);
}

// ---- Geometry ----

gui_skin_mesh gui_skin_image_mesh(const gui_skin_image_metrics& image, const gui_skin_draw& draw)
{
    gui_skin_mesh mesh;
    const int32_t columns = std::max(draw.columns, 1);
    const int32_t rows = std::max(draw.rows, 1);
    const float w = static_cast<float>(image.width);
    const float h = static_cast<float>(image.height);
    const float p = static_cast<float>(image.padding);
    const float d = image.density > 0.0f ? image.density : 1.0f;
    const float left = static_cast<float>(draw.rect.left);
    const float bottom = static_cast<float>(draw.rect.bottom);
    const float width = static_cast<float>(draw.rect.right - draw.rect.left);
    const float height = static_cast<float>(draw.rect.top - draw.rect.bottom);

    const float du = p / (static_cast<float>(columns) * 2.0f * p + w);
    const float dv = p / (static_cast<float>(rows) * 2.0f * p + h);
    const float u_start = static_cast<float>(draw.column) / static_cast<float>(columns) + du;
    const float u_end = static_cast<float>(draw.column + 1) / static_cast<float>(columns) - du;
    const float v_start = static_cast<float>(draw.row) / static_cast<float>(rows) + dv;
    const float v_end = static_cast<float>(draw.row + 1) / static_cast<float>(rows) - dv;

    const float cell_w = images_round(w / static_cast<float>(columns)) / d;
    const float cell_h = images_round(h / static_cast<float>(rows)) / d;
    const int32_t hm = draw.horizontal_mode;
    const int32_t vm = draw.vertical_mode;
    const bool stretch_x = hm == 3 || hm == 4;
    const bool stretch_y = vm == 3 || vm == 4;
    float drawn_w = stretch_x ? width : cell_w;
    float drawn_h = stretch_y ? height : cell_h;
    if (stretch_x && stretch_y && draw.aspect_mode != 0 && h > 0.0f && w > 0.0f && height != 0.0f) {
        const float aspect = (w / static_cast<float>(columns)) / (h / static_cast<float>(rows));
        const float rect_aspect = width / height;
        const bool wide_cell = draw.aspect_mode == 1 ? aspect > rect_aspect : rect_aspect > aspect;
        if (draw.aspect_mode == 1 || draw.aspect_mode == 2) {
            if (wide_cell) {
                drawn_w = width;
                drawn_h = width / aspect;
            } else {
                drawn_w = height * aspect;
                drawn_h = height;
            }
        }
    }

    // One axis: vertex positions from the start edge and texture coordinates of the cell's range.
    const auto axis = [](int32_t mode, float start, float extent, float natural, float drawn, float t_start,
                          float t_end, float t_pad, float pad, float* positions, float* coordinates) {
        const float cap = images_round((mode == 3 ? natural : drawn) / 3.0f);
        const float middle = drawn - 2.0f * cap;
        float origin = start;
        if (mode == 1 || mode == 3 || mode == 4)
            origin += std::floor((extent - drawn) / 2.0f);
        else if (mode == 2)
            origin += extent - drawn;
        origin = std::trunc(origin);
        positions[0] = origin;
        positions[1] = origin + cap;
        positions[2] = positions[1] + middle;
        positions[3] = positions[2] + cap;
        const float reference = mode == 4 ? drawn : natural;
        if (reference == 0.0f) {
            std::fill(coordinates, coordinates + 4, (t_start + t_end) / 2.0f);
        } else {
            const float k = (t_end - t_start) / reference;
            const float values[4]
                = { t_start, t_start + k * cap, t_start + k * (reference - cap), t_start + k * reference };
            for (int32_t i = 0; i < 4; ++i)
                coordinates[i] = std::clamp(values[i], std::min(t_start, t_end), std::max(t_start, t_end));
        }
        // The padding: the cell's shadow border is drawn around the rectangle.
        positions[0] -= pad;
        positions[3] += pad;
        coordinates[0] -= t_pad;
        coordinates[3] += t_pad;
    };
    axis(hm, left, width, cell_w, drawn_w, u_start, u_end, du, p, mesh.x, mesh.u);
    axis(vm, bottom, height, cell_h, drawn_h, v_start, v_end, dv, p, mesh.y, mesh.v);
    return mesh;
}

void gui_skin_mesh_indices(uint32_t base, uint32_t out[gui_skin_mesh_index_count])
{
    int32_t n = 0;
    for (uint32_t j = 0; j < 3; ++j) {
        for (uint32_t i = 0; i < 3; ++i) {
            const uint32_t q = base + 4 * j + i;
            const uint32_t cell[6] = { q + 1, q, q + 4, q + 1, q + 4, q + 5 };
            for (const uint32_t index : cell)
                out[n++] = index;
        }
    }
}

namespace {

bool images_metrics(const gui_cached_image& image, gui_skin_image_metrics& metrics)
{
    metrics.width = image.width;
    metrics.height = image.height;
    metrics.padding = image.padding;
    metrics.density = image.density;
    return image.width > 0 && image.height > 0;
}

} // namespace

gui_rect gui_get_skin_image_rect(const gui_skin_draw& draw)
{
    if (draw.image.empty())
        return {};
    const gui_cached_image* image = gui_get_image(draw.image, draw.columns, draw.rows, draw.image_type);
    gui_skin_image_metrics metrics;
    if (!image || !images_metrics(*image, metrics))
        return {};
    const gui_skin_mesh mesh = gui_skin_image_mesh(metrics, draw);
    return gui_rect { static_cast<int32_t>(mesh.x[0]), static_cast<int32_t>(mesh.y[0]), static_cast<int32_t>(mesh.x[3]),
        static_cast<int32_t>(mesh.y[3]) };
}

void gui_skin_draw_image(OGL_draw_context& context, const gui_skin_draw& draw)
{
    if (draw.image.empty())
        return;
    const gui_cached_image* image = gui_get_image(draw.image, draw.columns, draw.rows, draw.image_type);
    gui_skin_image_metrics metrics;
    if (!image || !image->texture || !images_metrics(*image, metrics))
        return;
    const gui_skin_mesh mesh = gui_skin_image_mesh(metrics, draw);
    context.bind_texture(image->texture);
    context.set_palette_color(draw.colour_index, draw.alpha);
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    const int32_t base = context.begin_indexed_vertices(
        gfx_primitive_triangles, gui_skin_mesh_vertex_count, gui_skin_mesh_index_count, &vertices, &indices);
    for (int32_t j = 0; j < 4; ++j) {
        for (int32_t i = 0; i < 4; ++i) {
            *vertices++ = mesh.x[i];
            *vertices++ = mesh.y[j];
            *vertices++ = mesh.u[i];
            *vertices++ = mesh.v[j];
        }
    }
    gui_skin_mesh_indices(static_cast<uint32_t>(base), indices);
    context.end_indexed_vertices(0, 0);
}

void gui_skin_draw_image_piece(OGL_draw_context& context, const gui_skin_piece_draw& draw)
{
    if (draw.image.empty())
        return;
    const gui_cached_image* image = gui_get_image(draw.image, 1, 1, 0);
    if (!image || !image->texture || image->width <= 0 || image->height <= 0)
        return;
    const float d = image->density > 0.0f ? image->density : 1.0f;
    const float p = static_cast<float>(image->padding);
    const float full_w = static_cast<float>(image->width) + 2.0f * p;
    const float full_h = static_cast<float>(image->height) + 2.0f * p;
    // The image's span along the axis, in texture coordinates; across the axis the whole image.
    float u0 = p / full_w;
    float u1 = 1.0f - p / full_w;
    float v0 = p / full_h;
    float v1 = 1.0f - p / full_h;
    if (draw.axis == 0) {
        u0 = (p + static_cast<float>(draw.from) * d) / full_w;
        u1 = (p + static_cast<float>(draw.to) * d) / full_w;
    } else {
        v0 = (p + static_cast<float>(draw.from) * d) / full_h;
        v1 = (p + static_cast<float>(draw.to) * d) / full_h;
    }
    context.bind_texture(image->texture);
    context.set_color(1.0f, 1.0f, 1.0f, draw.alpha);
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    const int32_t base = context.begin_indexed_vertices(gfx_primitive_triangles, 4, 6, &vertices, &indices);
    const auto l = static_cast<float>(draw.rect.left);
    const auto b = static_cast<float>(draw.rect.bottom);
    const auto r = static_cast<float>(draw.rect.right);
    const auto t = static_cast<float>(draw.rect.top);
    const float quad[16] = { l, b, u0, v0, l, t, u0, v1, r, b, u1, v0, r, t, u1, v1 };
    std::copy(std::begin(quad), std::end(quad), vertices);
    const uint32_t order[6] = { 0, 1, 2, 2, 1, 3 };
    for (const uint32_t index : order)
        *indices++ = static_cast<uint32_t>(base) + index;
    context.end_indexed_vertices(0, 0);
}

bool gui_skin_image_size_units(std::string_view image, int32_t& width, int32_t& height)
{
    width = 0;
    height = 0;
    // An empty name is no image (an empty skin set), not a missing one.
    if (image.empty())
        return false;
    images_resolution* resolution = images_resolve(image);
    if (!resolution) {
        images_report_missing(image);
        return false;
    }
    if (resolution->width < 0 && !images_source_size(resolution->path, resolution->width, resolution->height)) {
        resolution->width = 0;
        resolution->height = 0;
    }
    const float density = images_density(*resolution);
    if (density <= 0.0f)
        return false;
    width = static_cast<int32_t>(static_cast<float>(resolution->width) / density);
    height = static_cast<int32_t>(static_cast<float>(resolution->height) / density);
    return true;
}

// ---- Installing ----

gui_skin_services gui_skin_services_record()
{
    return gui_skin_services {
        .image_size = [](std::string_view image, int32_t& width,
                          int32_t& height) { return gui_skin_image_size_units(image, width, height); },
        .draw_image = [](OGL_draw_context& context, const gui_skin_draw& draw) { gui_skin_draw_image(context, draw); },
        .draw_image_piece
        = [](OGL_draw_context& context, const gui_skin_piece_draw& draw) { gui_skin_draw_image_piece(context, draw); },
    };
}

OGL_font_services gui_skin_font_services() { return OGL_font_services { .get_font = &gui_get_font }; }

gui_placard_services gui_skin_placard_services()
{
    return gui_placard_services { .set_accent_color = [](int32_t swatch) { (void)gui_set_accent_color(swatch); } };
}

void gui_skin_hook_cache_release()
{
    gui_set_image_release_hook([](uint8_t frame_counter) { gui_release_unused_images(frame_counter); });
}

void gui_skin_reset_for_tests()
{
    images_known_assets().clear();
    images_cache& cache = images_the_cache();
    cache.for_each_live([&](images_cache_entry& entry) {
        if (entry.value.texture)
            TEX_obj_release(entry.value.texture);
    });
    cache = images_cache();
}
