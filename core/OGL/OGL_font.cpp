#include "core/OGL/OGL_font.h"

#include "core/OGL/OGL_settings.h"
#include "core/OGL/OGL_text.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/files/kmap.h"
#include "core/files/resources.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_texture.h"
#include "core/types/UTL_services.h"
#include "core/types/translate.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

// [SECTION] the FreeType library
// [SECTION] faces
// [SECTION] loading
// [SECTION] glyphs: rendering and packing
// [SECTION] metrics
// [SECTION] the font table seam

namespace {

// [SECTION] the FreeType library

// One library for the process, made by the first load on the drawing thread and kept until exit (faces of fonts
// that live in static objects are released during exit and still need it).
struct font_library_state {
    FT_Library library = nullptr;
    bool tried = false;
};

font_library_state& font_library()
{
    static font_library_state state;
    return state;
}

// A size in pixels or in 26.6 units as a whole number, truncated. Sizes are small positive numbers; anything else
// (a NaN, a negative or huge value from a broken caller) must not reach an undefined conversion.
int32_t font_truncate(float value)
{
    constexpr float limit = 16777216.0f;
    if (!(value > 0.0f))
        return 0;
    return value < limit ? static_cast<int32_t>(value) : static_cast<int32_t>(limit);
}

void font_notice(const std::string& title, const std::string& message, const std::string& detail, uint32_t line)
{
    // A font that cannot be read must never end the run: the text falls back to other faces or to nothing.
    VEZARI_alert(translate_string(title), message, translate_string(detail), "", alert_notice_2, __FILE__, line);
}

// A glyph image rendered by FreeType, turned upside down (bottom row first) through the gamma table into memory
// of our own, so that the effects see one layout whatever pitch or pixel mode FreeType used.
struct font_bitmap {
    std::vector<uint8_t> pixels;
    OGL_glyph_bounds bounds; // y up: x0 = left, y0 = top - rows, x1 = left + width, y1 = top
    int32_t width = 0;
    int32_t rows = 0;

    OGL_glyph_bitmap view() const { return { pixels.data(), width, rows, width }; }
};

// Copies an FT_BitmapGlyph into out. Grey, mono and colour bitmaps all become 8-bit coverage.
void font_bitmap_from_glyph(FT_Glyph glyph, font_bitmap& out)
{
    const auto* bitmap_glyph = reinterpret_cast<FT_BitmapGlyph>(glyph);
    const FT_Bitmap& bitmap = bitmap_glyph->bitmap;
    out.width = static_cast<int32_t>(bitmap.width);
    out.rows = static_cast<int32_t>(bitmap.rows);
    out.bounds
        = { bitmap_glyph->left, bitmap_glyph->top - out.rows, bitmap_glyph->left + out.width, bitmap_glyph->top };
    out.pixels.assign(static_cast<size_t>(out.width) * static_cast<size_t>(out.rows), 0);
    if (out.width == 0 || out.rows == 0 || !bitmap.buffer)
        return;
    const std::array<uint8_t, 256>& gamma = OGL_glyph_gamma_table();
    for (int32_t r = 0; r < out.rows; ++r) {
        // FreeType's row r counts from the top; ours from the bottom. A negative pitch means FreeType stored the
        // rows bottom-up already, so row r then sits at buffer + (rows - 1 - r) * |pitch|.
        const int32_t pitch = bitmap.pitch;
        const int32_t stored = pitch >= 0 ? r : out.rows - 1 - r;
        const uint8_t* src = bitmap.buffer + static_cast<ptrdiff_t>(stored) * std::abs(pitch);
        uint8_t* dst = out.pixels.data() + static_cast<size_t>(out.rows - 1 - r) * static_cast<size_t>(out.width);
        for (int32_t c = 0; c < out.width; ++c) {
            uint8_t value = 0;
            switch (bitmap.pixel_mode) {
            case FT_PIXEL_MODE_MONO:
                value = (src[c >> 3] & (0x80u >> (c & 7))) ? 255 : 0;
                break;
            case FT_PIXEL_MODE_BGRA:
                value = src[c * 4 + 3];
                break;
            case FT_PIXEL_MODE_GRAY:
                value = src[c];
                break;
            default:
                // 2- and 4-bit grey and LCD images never come from the normal render mode.
                value = 0;
                break;
            }
            dst[c] = gamma[value];
        }
    }
}

// The FreeType glyph copies of one glyph being rendered, released however the rendering ends.
struct font_glyph_copies {
    FT_Glyph glyph = nullptr;
    FT_Glyph outline = nullptr;
    FT_Stroker stroker = nullptr;
    ~font_glyph_copies()
    {
        if (stroker)
            FT_Stroker_Done(stroker);
        if (outline)
            FT_Done_Glyph(outline);
        if (glyph)
            FT_Done_Glyph(glyph);
    }
};

} // namespace

bool OGL_font_library_init()
{
    font_library_state& state = font_library();
    if (!state.tried) {
        state.tried = true;
        if (FT_Init_FreeType(&state.library) != 0) {
            state.library = nullptr;
            font_notice("Unable to initialize freetype.", "", "", __LINE__);
        }
    }
    return state.library != nullptr;
}

// [SECTION] faces

OGL_font_face::~OGL_font_face()
{
    // The face reads from the mapped file until it is done: the body runs before m_file is destroyed.
    if (m_face)
        FT_Done_Face(m_face);
    m_face = nullptr;
}

void OGL_font::free_deleter::operator()(uint8_t* p) const { std::free(p); }

void OGL_font::load_face(OGL_font_face& face, const std::string& path, float pixel_size, float slant)
{
    if (face.m_face) {
        FT_Done_Face(face.m_face);
        face.m_face = nullptr;
    }
    face.m_line_height = face.m_descent = face.m_ascent = 0.0f;

    const uint8_t* bytes = nullptr;
    size_t size = 0;
    std::string name = path;
    if (strip_resource_prefix(name)) {
        face.m_file.reset();
        uint32_t resource_size = 0;
        bytes = resource_load(name, resource_size);
        size = resource_size;
    } else {
        face.m_file = std::make_unique<kmap_class>();
        if (face.m_file->open(path)) {
            bytes = reinterpret_cast<const uint8_t*>(face.m_file->begin());
            size = face.m_file->size();
        }
    }
    if (!bytes || size == 0) {
        face.m_file.reset();
        font_notice("Error: unable to make font from file", path, "(We could not open the file and read its contents.)",
            __LINE__);
        return;
    }
    if (!OGL_font_library_init()) {
        face.m_file.reset();
        return;
    }

    FT_Face ft_face = nullptr;
    if (FT_New_Memory_Face(font_library().library, bytes, static_cast<FT_Long>(size), 0, &ft_face) != 0) {
        face.m_file.reset();
        font_notice(
            "Error: unable to make font from file", path, "(Free-type could not process the .ttf file.)", __LINE__);
        return;
    }
    face.m_face = ft_face;

    // One point is one pixel: 72 dots per inch both ways.
    const auto height = static_cast<FT_F26Dot6>(font_truncate(pixel_size * 64.0f));
    if (FT_Set_Char_Size(ft_face, 0, height, 72, 72) != 0) {
        font_notice("Error: unable to set char size for font", path, "", __LINE__);
        // A face without a size renders nothing usable; drop it so the chain goes on to the next face.
        FT_Done_Face(ft_face);
        face.m_face = nullptr;
        face.m_file.reset();
        return;
    }

    // A horizontal shear: outlines lean right for a positive slant.
    FT_Matrix shear;
    shear.xx = 0x10000;
    shear.xy = std::isfinite(slant) ? static_cast<FT_Fixed>(std::clamp(slant, -4.0f, 4.0f) * 0x10000) : 0;
    shear.yx = 0;
    shear.yy = 0x10000;
    FT_Set_Transform(ft_face, &shear, nullptr);

    const FT_Size_Metrics& metrics = ft_face->size->metrics;
    face.m_line_height = static_cast<float>(metrics.height) / 64.0f;
    face.m_descent = -static_cast<float>(metrics.descender) / 64.0f;
    face.m_ascent = static_cast<float>(metrics.ascender) / 64.0f;
}

// [SECTION] loading

OGL_font::OGL_font(int32_t kind)
    : m_kind(kind)
{
}

OGL_font::~OGL_font()
{
    if (m_atlas_height > 0)
        OGL_font_tex_mem_add(-static_cast<float>(m_atlas_height));
    OGL_font_release_glyph_batch(this);
    // Glyphs point at faces; faces go before the library, which lives for the process.
    m_glyphs.clear();
    m_faces.clear();
}

int32_t OGL_font::atlas_width_for(int32_t kind, float size, float scale)
{
    const float factor = kind == kind_digits ? 10.0f : kind == kind_ascii ? 64.0f : 200.0f;
    const float wanted = size * scale * factor;
    // Sizes are small positive numbers; anything else (a NaN, a huge or negative size) gets the smallest atlas
    // or the largest rather than an undefined conversion.
    if (!(wanted >= 2.0f))
        return 64;
    if (wanted >= 1024.0f)
        return 1024;
    const auto f = static_cast<int32_t>(wanted);
    int32_t width = 64;
    while (width < f)
        width *= 2;
    return width;
}

void OGL_font::set_max_atlas_height(int32_t rows) { m_max_atlas_height = std::max(rows, 1); }

void OGL_font::release_atlas()
{
    if (m_atlas_height > 0)
        OGL_font_tex_mem_add(-static_cast<float>(m_atlas_height));
    m_atlas_height = 0;
    m_atlas_dirty = false;
    m_atlas_pixels.reset();
}

void OGL_font::load(
    const std::string& path, int32_t effect_index, float effect_parameter, float slant, float size, float scale)
{
    m_size = size;
    m_scale = scale;
    m_effect = OGL_glyph_effect_copy(static_cast<uint32_t>(effect_index));
    const float pixel_size = size * scale;
    if (m_effect.init)
        m_effect.init(m_effect, effect_parameter, font_truncate(pixel_size), effect_parameter);
    m_slant = slant;

    OGL_font_library_init();

    release_atlas();
    m_atlas_width = atlas_width_for(m_kind, size, scale);
    m_max_atlas_height = k_OGL_font_default_max_atlas_height;
    if (gfx_logical_device* device = gfx_get_current_device()) {
        const uint32_t largest = device->caps().max_texture_size;
        if (largest > 0) {
            m_max_atlas_height = static_cast<int32_t>(std::min<uint32_t>(largest, INT32_MAX));
            m_atlas_width = std::min(m_atlas_width, m_max_atlas_height);
        }
    }
    m_glyphs.clear();
    m_faces.clear();
    m_pack_x = 1;
    m_pack_y = 1;
    m_shelf_height = 0;

    m_faces.push_back(std::make_unique<OGL_font_face>());
    load_face(*m_faces.back(), path, pixel_size, slant);

    // The C locale's classification, whatever locale the process runs in.
    for (uint32_t c = 0; c <= 126; ++c) {
        const bool digit = c >= '0' && c <= '9';
        const bool punct
            = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
        const bool printable = c >= 32 && c <= 126;
        if (m_kind == kind_digits ? (digit || punct) : printable)
            (void)get_glyph(c);
    }
}

void OGL_font::add_fallback_face(const std::string& path, float size)
{
    auto face = std::make_unique<OGL_font_face>();
    face->m_pending_path = path;
    face->m_pending_pixel_size = size * m_scale;
    face->m_pending_slant = m_slant;
    m_faces.push_back(std::move(face));
}

// [SECTION] glyphs: rendering and packing

const OGL_glyph* OGL_font::find_glyph(uint32_t code_point) const
{
    auto it = m_glyphs.find(code_point);
    return it == m_glyphs.end() ? nullptr : &it->second;
}

float OGL_font::get_glyph(uint32_t code_point)
{
    if (code_point == 9)
        return get_glyph(32) * 4.0f;
    if (const OGL_glyph* cached = find_glyph(code_point))
        return cached->m_advance;
    int32_t error = k_OGL_glyph_error_unmapped;
    if (render_glyph(code_point, error))
        return m_glyphs[code_point].m_advance;
    if (code_point != k_OGL_replacement_char)
        return get_glyph(k_OGL_replacement_char);
    // Not even a replacement character: remember that, so the faces are not searched for it again.
    OGL_glyph missing;
    missing.m_error = error;
    m_glyphs.emplace(code_point, missing);
    return 0.0f;
}

bool OGL_font::grow_atlas(int32_t rows)
{
    if (rows <= m_atlas_height)
        return true;
    if (rows > m_max_atlas_height)
        return false;
    const size_t row_bytes = static_cast<size_t>(m_atlas_width) * static_cast<size_t>(bytes_per_texel());
    const size_t old_bytes = row_bytes * static_cast<size_t>(m_atlas_height);
    const size_t new_bytes = row_bytes * static_cast<size_t>(rows);
    auto* grown = static_cast<uint8_t*>(reserve_backed_malloc(new_bytes));
    if (!grown)
        return false;
    if (old_bytes > 0)
        std::memcpy(grown, m_atlas_pixels.get(), old_bytes);
    std::memset(grown + old_bytes, 0, new_bytes - old_bytes);
    m_atlas_pixels.reset(grown);
    OGL_font_tex_mem_add(static_cast<float>(rows - m_atlas_height));
    m_atlas_height = rows;
    return true;
}

bool OGL_font::render_glyph(uint32_t code_point, int32_t& error)
{
    // The first face that maps the code point and loads it supplies the glyph; a face that maps it but fails to
    // load it is passed over.
    OGL_font_face* source = nullptr;
    FT_UInt glyph_index = 0;
    for (const std::unique_ptr<OGL_font_face>& face : m_faces) {
        if (face->pending()) {
            const std::string path = std::exchange(face->m_pending_path, {});
            load_face(*face, path, face->m_pending_pixel_size, face->m_pending_slant);
        }
        if (!face->usable())
            continue;
        const FT_UInt index = FT_Get_Char_Index(face->m_face, code_point);
        if (index == 0)
            continue;
        const FT_Error load_error = FT_Load_Char(face->m_face, code_point, FT_LOAD_TARGET_LIGHT);
        if (load_error != 0) {
            error = load_error;
            continue;
        }
        source = face.get();
        glyph_index = index;
        break;
    }
    if (!source)
        return false;

    OGL_glyph entry;
    entry.m_glyph_index = static_cast<int32_t>(glyph_index);
    entry.m_face = source;
    FT_GlyphSlot slot = source->m_face->glyph;
    entry.m_advance = static_cast<float>(slot->advance.x) / 64.0f;

    font_glyph_copies copies;
    font_bitmap glyph_image;
    font_bitmap outline_image;
    FT_Error ft_error = FT_Get_Glyph(slot, &copies.glyph);
    if (ft_error == 0) {
        entry.m_advance = static_cast<float>(copies.glyph->advance.x) / 65536.0f;
        if (m_effect.outline_width_factor > 0.0f) {
            ft_error = FT_Get_Glyph(slot, &copies.outline);
            if (ft_error == 0)
                ft_error = FT_Stroker_New(font_library().library, &copies.stroker);
            if (ft_error == 0) {
                const FT_Fixed radius = font_truncate(m_size * m_scale * 64.0f * m_effect.outline_width_factor);
                FT_Stroker_Set(copies.stroker, radius, FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND, 0);
                ft_error = FT_Glyph_Stroke(&copies.outline, copies.stroker, 1);
            }
            if (ft_error == 0)
                ft_error = FT_Glyph_To_Bitmap(&copies.outline, FT_RENDER_MODE_NORMAL, nullptr, 1);
        }
        if (ft_error == 0)
            ft_error = FT_Glyph_To_Bitmap(&copies.glyph, FT_RENDER_MODE_NORMAL, nullptr, 1);
    }
    if (ft_error != 0) {
        // The face has the glyph but FreeType cannot draw it: cache the failure so it is not retried every frame.
        entry.m_error = ft_error;
        m_glyphs.emplace(code_point, entry);
        return true;
    }
    font_bitmap_from_glyph(copies.glyph, glyph_image);
    const bool has_outline = copies.outline != nullptr;
    if (has_outline)
        font_bitmap_from_glyph(copies.outline, outline_image);

    OGL_glyph_bounds output = glyph_image.bounds;
    if (m_effect.bounds)
        m_effect.bounds(m_effect, glyph_image.bounds, outline_image.bounds, output);
    const int32_t w = std::max(output.x1 - output.x0, 0);
    const int32_t h = std::max(output.y1 - output.y0, 0);

    // A glyph wider than the atlas has no shelf to go on; with the one-texel border it must leave, it needs
    // w + 1 texels. Refused glyphs keep their advance so the text after them stays where it belongs.
    if (w > m_atlas_width - 1) {
        debug_log_printf(2, "GFX", "Font glyph U+%04X is %d texels wide, the atlas only %d; not drawn.", code_point, w,
            m_atlas_width);
        entry.m_error = k_OGL_glyph_error_too_wide;
        m_glyphs.emplace(code_point, entry);
        return true;
    }

    // Shelf packing, worked out on copies so a refusal leaves the cursor as it was.
    int32_t x = m_pack_x;
    int32_t y = m_pack_y;
    int32_t shelf = m_shelf_height;
    if (x + w > m_atlas_width) {
        x = 1;
        y += shelf + 1;
        shelf = 0;
    }
    shelf = std::max(shelf, h);
    const int64_t rows_needed = static_cast<int64_t>(y) + shelf;
    if (rows_needed > m_max_atlas_height || !grow_atlas(static_cast<int32_t>(rows_needed))) {
        debug_log_printf(2, "GFX", "Font atlas full at %d rows; glyph U+%04X not drawn.", m_atlas_height, code_point);
        entry.m_error = k_OGL_glyph_error_atlas_full;
        m_glyphs.emplace(code_point, entry);
        return true;
    }
    m_pack_x = x;
    m_pack_y = y;
    m_shelf_height = shelf;

    entry.m_x0 = x;
    entry.m_y0 = y;
    entry.m_x1 = x + w;
    entry.m_y1 = y + h;
    entry.m_offset_x = static_cast<float>(output.x0);
    entry.m_offset_y = static_cast<float>(output.y0);

    if (w > 0 && h > 0 && m_effect.apply) {
        const int32_t b = bytes_per_texel();
        const size_t pitch = static_cast<size_t>(m_atlas_width) * static_cast<size_t>(b);
        uint8_t* destination = m_atlas_pixels.get() + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * b;
        const OGL_glyph_bitmap glyph_view = glyph_image.view();
        const OGL_glyph_bitmap outline_view = outline_image.view();
        m_effect.apply(m_effect, glyph_view, glyph_image.bounds.x0 - output.x0, glyph_image.bounds.y0 - output.y0,
            has_outline ? &outline_view : nullptr, outline_image.bounds.x0 - output.x0,
            outline_image.bounds.y0 - output.y0, destination, b, pitch, w, h);
    }
    m_glyphs.emplace(code_point, entry);
    m_pack_x = x + w + 1;
    m_atlas_dirty = true;
    return true;
}

// [SECTION] metrics

float OGL_font::line_height() const { return m_faces.empty() ? -1.0f : m_faces.front()->m_line_height / m_scale; }

float OGL_font::ascent() const { return m_faces.empty() ? -1.0f : m_faces.front()->m_ascent / m_scale; }

float OGL_font::descent() const { return m_faces.empty() ? -1.0f : m_faces.front()->m_descent / m_scale; }

float OGL_font::text_box_height() const
{
    if (m_faces.empty())
        return 0.0f;
    return std::ceil(ascent() + descent()) + std::ceil(descent());
}

float OGL_font::center_baseline(float y1, float y2) const
{
    const float middle = (y1 + y2) / 2.0f;
    if (m_faces.empty())
        return std::ceil(middle);
    return std::ceil((middle - ascent() / 2.0f) * m_scale) / m_scale;
}

float OGL_font::extra_width() const
{
    return std::max(ascent(), descent()) * m_slant + static_cast<float>(m_effect.margin1) / m_scale;
}

float OGL_font::effect_offset() const { return static_cast<float>(m_effect.margin2) / m_scale; }

// [SECTION] the font table seam

float OGL_measure_string_for_font_id(std::string_view text, int32_t font_id)
{
    const std::shared_ptr<const OGL_font_services> services = UTL_services<OGL_font_services>::get();
    if (!services->get_font)
        return 0.0f;
    OGL_font* font = services->get_font(font_id);
    return font ? font->measure_string(text) : 0.0f;
}
