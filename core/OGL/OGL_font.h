#pragma once
// OGL_font: a TrueType or OpenType font turned into drawable glyphs: a chain of faces (the primary face, then
// fallback faces in the order they were added) rendered by FreeType at one pixel size, a cache of glyphs keyed by
// Unicode code point, and one CPU-side atlas into which every rendered glyph is packed on shelves. The atlas
// becomes the "Font atlas" texture when text is drawn after a change (OGL_text.cpp); a glyph effect
// (OGL_glyph_effects.h) may enlarge and post-process every glyph before it is packed, and decides whether an atlas
// texel has one byte or two.
//
// Ownership: the widget toolkit's font table creates and owns its fonts; a font owns its faces, their mapped font
// files, its glyphs, its CPU atlas and one counted reference to its atlas texture.
//
// Threads: main thread only (the thread that draws the user interface). Nothing here takes a lock.
//
// Units: pixel values are device pixels; UI units are pixels divided by the font's scale. Text y grows upwards.
//
// The atlas keeps its width for a whole load (64 to 1024 texels, sized from the font size) and grows in height
// only, never past the largest texture the device can make (or k_OGL_font_default_max_atlas_height without a
// device). A glyph that cannot be placed, because it is wider than the atlas or the atlas is full, is refused:
// it gets a cache entry with a negative error and its advance kept, so text after it still lines up.
//
// [SECTION] glyph and face records
// [SECTION] OGL_font: loading and glyphs (OGL_font.cpp)
// [SECTION] OGL_font: measuring, fitting and drawing text (OGL_text.cpp)
// [SECTION] the font table seam and start-up

#include "core/OGL/OGL_glyph_effects.h"
#include "core/gfx/gfx_object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class gfx_texture;
class kmap_class;
class UTL_continuation_group;
struct FT_FaceRec_;
struct OGL_glyph_batch;

// [SECTION] glyph and face records

// The glyph error FreeType reports for a code point no face maps (FT_Err_Invalid_Character_Code); cached for
// U+FFFD when no face has a replacement character either.
inline constexpr int32_t k_OGL_glyph_error_unmapped = 17;
// Our own refusals, negative so that they never collide with a FreeType error.
inline constexpr int32_t k_OGL_glyph_error_too_wide = -1; // the glyph is wider than the atlas
inline constexpr int32_t k_OGL_glyph_error_atlas_full = -2; // the atlas cannot grow to hold it

// The atlas height used when no device tells its largest texture: the least that every Vulkan device makes.
inline constexpr int32_t k_OGL_font_default_max_atlas_height = 4096;
// The code point drawn in place of one that no face has.
inline constexpr uint32_t k_OGL_replacement_char = 0xFFFD;

// One face of a font's chain. Face metrics are in pixels, descent positive.
struct OGL_font_face {
    OGL_font_face() = default;
    ~OGL_font_face(); // releases the FreeType face, then the mapped file it reads from
    OGL_font_face(const OGL_font_face&) = delete;
    OGL_font_face& operator=(const OGL_font_face&) = delete;

    // False when the file could not be read or FreeType refused it; such a face maps no code point. A fallback
    // face not opened yet is not usable either.
    bool usable() const { return m_face != nullptr; }
    // A fallback face is opened when a glyph first reaches it: until then it holds what to open.
    bool pending() const { return !m_pending_path.empty(); }

    float m_line_height = 0.0f;
    float m_descent = 0.0f;
    float m_ascent = 0.0f;
    FT_FaceRec_* m_face = nullptr; // owned FreeType face, null when unusable
    std::unique_ptr<kmap_class> m_file; // the mapped font file; absent for embedded resources
    std::string m_pending_path; // a fallback face not opened yet: its file, pixel size and slant
    float m_pending_pixel_size = 0.0f;
    float m_pending_slant = 0.0f;
};

// One cached glyph. The atlas rectangle is in texels (x1 and y1 exclusive, row 0 at the bottom); the offsets take
// the pen position to the lower left corner of the packed image.
struct OGL_glyph {
    int32_t m_glyph_index = 0; // FreeType glyph index in m_face
    const OGL_font_face* m_face = nullptr; // the face that supplied it; null for an error entry without one
    int32_t m_x0 = 0;
    int32_t m_y0 = 0;
    int32_t m_x1 = 0;
    int32_t m_y1 = 0;
    float m_offset_x = 0.0f;
    float m_offset_y = 0.0f;
    float m_advance = 0.0f; // pixels; kept for refused glyphs
    // 0 for a drawable glyph; a FreeType error (positive) or one of the refusals above (negative) otherwise.
    int32_t m_error = 0;

    bool drawable() const { return m_error == 0; }
};

// [SECTION] OGL_font

class OGL_font {
public:
    // What the font preloads when it loads (and how its atlas width is chosen).
    enum font_kind : int32_t {
        kind_digits = 0, // digits and punctuation only; small atlas
        kind_ascii = 1, // printable ASCII
        kind_ascii_wide = 2, // printable ASCII, with an atlas sized for large text
    };

    // An empty font: no faces, no glyphs, atlas width 1024 and height 0, scale 1.
    explicit OGL_font(int32_t kind);
    ~OGL_font(); // takes its atlas rows off "font/tex_mem"
    OGL_font(const OGL_font&) = delete;
    OGL_font& operator=(const OGL_font&) = delete;

    // ---- loading and glyphs (OGL_font.cpp) ----

    // (Re)builds the font: size in UI units, scale in pixels per UI unit, a glyph effect by index (0..3; any other
    // index takes the plain effect, as OGL_glyph_effect_copy gives it) with its parameter, and the slant as a shear
    // factor (0 upright). Discards every face, glyph and atlas row of an earlier load; the atlas texture stays until
    // the next upload replaces it. path is a file path or "RESOURCE:" + the name of an embedded font. A file that
    // cannot be read or used is reported by a notice; the font then stays usable without that face.
    void load(
        const std::string& path, int32_t effect_index, float effect_parameter, float slant, float size, float scale);
    // Appends a face to the chain at size × scale pixels with the font's slant. Glyphs already cached are kept.
    // The face is opened (and a file that cannot be used reported) when a glyph the faces before it do not map
    // first needs it: a large face that the text never reaches costs nothing.
    void add_fallback_face(const std::string& path, float size);
    // The glyph's advance in pixels, rendering and packing it on first use. A tab is four spaces wide and has no
    // entry of its own; a code point that no face has takes U+FFFD's advance (and is looked up again next time).
    float get_glyph(uint32_t code_point);
    // The cached glyph, or null; never renders. A code point missing from the cache does not fall back here.
    const OGL_glyph* find_glyph(uint32_t code_point) const;

    // Metrics of the primary face in UI units (-1 without a face).
    float line_height() const;
    float ascent() const;
    float descent() const;
    // ceil(ascent + descent) + ceil(descent); 0 without a face.
    float text_box_height() const;
    // The baseline that centres the ascent between y1 and y2, on a device pixel.
    float center_baseline(float y1, float y2) const;
    // How far slanted or effect-enlarged text reaches past its advances.
    float extra_width() const;
    float effect_offset() const;

    float scale() const { return m_scale; }
    float size() const { return m_size; }
    float slant() const { return m_slant; }
    int32_t kind() const { return m_kind; }
    const OGL_glyph_effect& effect() const { return m_effect; }
    // Bytes per atlas texel: 2 for a two-channel effect, else 1.
    int32_t bytes_per_texel() const { return m_effect.two_channel ? 2 : 1; }
    size_t face_count() const { return m_faces.size(); }
    const OGL_font_face& face(size_t index) const { return *m_faces[index]; }
    size_t glyph_count() const { return m_glyphs.size(); }

    // The CPU atlas: atlas_width() × atlas_height() texels of bytes_per_texel() bytes, row 0 first (bottom row).
    int32_t atlas_width() const { return m_atlas_width; }
    int32_t atlas_height() const { return m_atlas_height; }
    const uint8_t* atlas_pixels() const { return m_atlas_pixels.get(); }
    bool atlas_dirty() const { return m_atlas_dirty; }
    // Called once the whole CPU atlas went to the atlas texture.
    void clear_atlas_dirty() { m_atlas_dirty = false; }
    // The "Font atlas" texture the drawing code (re)creates when the atlas size changed; null until first drawn.
    gfx_object_handle<gfx_texture>& atlas_texture() { return m_atlas_texture; }
    // The packing cursor: where the next glyph goes on the shelf being filled, and that shelf's height.
    int32_t pack_x() const { return m_pack_x; }
    int32_t pack_y() const { return m_pack_y; }
    int32_t shelf_height() const { return m_shelf_height; }

    // The atlas never grows past this many rows. load() takes the current device's largest texture (or
    // k_OGL_font_default_max_atlas_height without a device); a smaller limit may be set after loading. Values
    // below 1 are taken as 1.
    int32_t max_atlas_height() const { return m_max_atlas_height; }
    void set_max_atlas_height(int32_t rows);

    // The atlas width load() picks for a kind, size and scale (64 to 1024, a power of two).
    static int32_t atlas_width_for(int32_t kind, float size, float scale);

    // ---- measuring, fitting and drawing text (OGL_text.cpp) ----
    // Text is UTF-8, decoded leniently; widths are in UI units unless stated otherwise.

    float measure_text(const char* begin, const char* end);
    float measure_string(std::string_view text);
    const char* fit_text(const char* begin, const char* end, float width, bool word_break);
    const char* fit_text_from_end(const char* begin, const char* end, float width);
    int32_t paragraph_line_count(const char* begin, const char* end, float width);
    int32_t wrapped_line_count(std::string_view text, float width);
    int32_t wrapped_line_count_range(const char* begin, const char* end, float width);

    // Nested pairs of any depth; only the outermost pair binds, sets colours and draws.
    void begin_draw(int32_t text_color, int32_t outline_color, float alpha, bool depth_test);
    void end_draw();
    // Draws one run and returns the y of its last line. end may be null (NUL-terminated text).
    float draw_run(int32_t text_color, int32_t outline_color, float x, float y, const char* begin, const char* end,
        float fixed_advance, float wrap_width, int32_t alignment, float alpha, float pivot_x, float pivot_y,
        float angle);
    // Writes one glyph's quad into the batch and returns its advance in pixels.
    float emit_glyph_quad(
        uint32_t code_point, float x, float y, OGL_glyph_batch& batch, float pivot_x, float pivot_y, float angle);

    // Builds the "font" shader and registers its pipelines (start-up, main thread).
    static void init_once(UTL_continuation_group* group);

private:
    void load_face(OGL_font_face& face, const std::string& path, float pixel_size, float slant);
    // Renders and packs a glyph that is not cached yet and caches it (an error entry when it cannot be drawn).
    // False, with error set to the last FreeType error, when no face supplies the code point.
    bool render_glyph(uint32_t code_point, int32_t& error);
    // Makes room for rows in the atlas; false (atlas untouched) when it would pass the limit or memory ran out.
    bool grow_atlas(int32_t rows);
    void release_atlas();

    struct free_deleter {
        void operator()(uint8_t* p) const;
    };

    gfx_object_handle<gfx_texture> m_atlas_texture; // "Font atlas"; null until first drawn
    int32_t m_draw_depth = 0; // nesting of begin_draw
    int32_t m_atlas_width = 1024;
    int32_t m_atlas_height = 0;
    int32_t m_max_atlas_height = k_OGL_font_default_max_atlas_height;
    bool m_atlas_dirty = false;
    int32_t m_pack_x = 1;
    int32_t m_pack_y = 1;
    int32_t m_shelf_height = 0;
    // unique_ptr keeps a face where it is while glyphs point at it.
    std::vector<std::unique_ptr<OGL_font_face>> m_faces;
    std::unordered_map<uint32_t, OGL_glyph> m_glyphs;
    std::unique_ptr<uint8_t[], free_deleter> m_atlas_pixels;
    float m_scale = 1.0f;
    float m_size = 0.0f;
    OGL_glyph_effect m_effect {};
    float m_slant = 0.0f;
    int32_t m_kind = 0;
};

// [SECTION] the font table seam and start-up

// What the font code asks of the widget toolkit, which is built later: its font for a font id (created on first
// use and owned by the toolkit). Installed once by the toolkit's start-up; empty until then.
struct OGL_font_services {
    std::function<OGL_font*(int32_t font_id)> get_font {};
};

// The width in UI units of text in the toolkit's font of that id; 0 while no toolkit answers.
float OGL_measure_string_for_font_id(std::string_view text, int32_t font_id);

// Starts FreeType for the process (the first load does it too). False, after a notice, when FreeType cannot
// start; fonts then load no faces and draw nothing.
bool OGL_font_library_init();
