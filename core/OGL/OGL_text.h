#pragma once
// Text layout and drawing: the measuring and drawing half of OGL_font.
//
// The layout rules live here as plain functions over an advance source (OGL_text_metrics), so that the font's
// members (measure_text, fit_text, fit_text_from_end, paragraph_line_count, wrapped_line_count, draw_run, defined
// in OGL_text.cpp) and the tests and fuzzer share one implementation. The font hands out glyph advances in device
// pixels; layout widths are in UI units (pixels divided by the font's scale) unless a function says otherwise.
//
// Text is UTF-8, decoded leniently: a lead byte 11110xxx takes up to three continuation bytes, 1110xxxx two,
// 110xxxxx one; any other byte with the top bit set stands for itself. Stepping to the next character skips
// continuation bytes. Every function here reads only inside [begin, end): a lead byte whose continuation bytes are
// cut off by the end, or replaced by other bytes, decodes from what is there.
//
// Threads: layout functions are pure and may run anywhere; drawing (OGL_glyph_batch, the font shader) is main
// thread only, like the fonts themselves.

#include "core/gfx/gfx_buffer_allocator.h"

#include <cstdint>
#include <memory>
#include <string_view>

class OGL_font;
class gfx_shader_module;

// --- UTF-8 --------------------------------------------------------------------------------------------------------

// The code point starting at p (p < end).
uint32_t OGL_utf8_decode(const char* p, const char* end);
// The start of the character after the one at p (p < end): never past end.
const char* OGL_utf8_next(const char* p, const char* end);
// The lead byte of the character before p (begin < p): never before begin.
const char* OGL_utf8_prev(const char* begin, const char* p);

// --- Wrapping -----------------------------------------------------------------------------------------------------

// The one rule for "this run wraps": a wrap width strictly between 0 and 9999. Drawing decides both whether lines
// break and whether lines move down with it, so that a width of 0 (or 9999 and above) never breaks every glyph
// onto a line of its own at the same place.
constexpr bool OGL_text_wraps(float wrap_width) { return wrap_width > 0.0f && wrap_width < 9999.0f; }

// --- Advance source -----------------------------------------------------------------------------------------------

// Where layout gets a character's advance: a function giving pixels (a font renders and packs the glyph on first
// use) and the scale that turns pixels into UI units.
struct OGL_text_metrics {
    float (*advance)(void* context, uint32_t code_point) = nullptr;
    void* context = nullptr; // not owned
    float scale = 1.0f;

    float operator()(uint32_t code_point) const { return advance(context, code_point); }
};

// The metrics of a font: OGL_font::get_glyph and the font's scale. The font must outlive the record.
OGL_text_metrics OGL_text_metrics_of(OGL_font& font);

// --- Measuring and fitting (the font's members forward here) ------------------------------------------------------

// Width in UI units of the widest line; lines end at LF only, the LF adds nothing. Equal pointers give 0.
float OGL_text_measure(const OGL_text_metrics& metrics, const char* begin, const char* end);
// The end of the longest prefix whose advances fit in width UI units; with word_break, the position just after
// the last space scanned (the character that did not fit included), when there was one.
const char* OGL_text_fit(
    const OGL_text_metrics& metrics, const char* begin, const char* end, float width, bool word_break);
// The start of the longest suffix whose advances fit in width UI units; begin when all fit.
const char* OGL_text_fit_from_end(const OGL_text_metrics& metrics, const char* begin, const char* end, float width);
// Lines one paragraph needs when wrapped at width UI units: null pointers 0, an empty range 1.
int32_t OGL_text_paragraph_line_count(const OGL_text_metrics& metrics, const char* begin, const char* end, float width);
// The sum of the paragraph line counts, paragraphs ending at every CR and every LF; a final CR or LF adds no line;
// an empty range 1, null pointers 0.
int32_t OGL_text_wrapped_line_count(const OGL_text_metrics& metrics, const char* begin, const char* end, float width);

// --- Line breaking and placing of drawn runs ----------------------------------------------------------------------

// One line of a drawn run. [begin, end) is what is drawn (empty for a line that begins with CR or LF); next is
// where the following line starts (end of the text when this was the last). width is in pixels, or in UI units
// when the run has a fixed advance.
struct OGL_text_line {
    const char* begin = nullptr;
    const char* end = nullptr;
    const char* next = nullptr;
    float width = 0.0f;
};

// The line that starts at start (start < end). With wrap_width wrapping (OGL_text_wraps), a line breaks before a
// space, after a slash or backslash, or else before the character that does not fit; a line always takes at
// least one character. Without wrapping a line runs to the next CR or LF. A fixed advance (UI units, 0 = the
// glyphs' own) counts each character as that much.
OGL_text_line OGL_text_break_line(
    const OGL_text_metrics& metrics, const char* start, const char* end, float wrap_width, float fixed_advance);

// Receives the glyphs of a laid-out run, in drawing order, at their pen positions (UI units, snapped to device
// pixels), and answers the advance in pixels the pen moves by (0 draws nothing and advances nothing).
class OGL_text_glyph_sink {
public:
    virtual ~OGL_text_glyph_sink() = default;
    // Called before the first glyph of each line that has glyphs: the point where the font brings its atlas up to
    // date, since measuring the line may have packed new glyphs.
    virtual void on_line() { }
    virtual float on_glyph(uint32_t code_point, float x, float y) = 0;
};

struct OGL_text_run_layout {
    float x = 0.0f;
    float y = 0.0f;
    float fixed_advance = 0.0f; // UI units; 0 = each glyph's own advance
    float wrap_width = 0.0f; // UI units; wraps only when OGL_text_wraps
    int32_t alignment = 0; // 0 left, 1 centred on x, 2 right-aligned to x
    float line_height = 0.0f; // UI units; lines move down by it when the run wraps
};

// Places the characters of [begin, end) (null end: NUL-terminated) line by line and hands them to the sink.
// Returns the snapped y of the last line, or layout.y for an empty run.
float OGL_text_layout_run(const OGL_text_metrics& metrics, const OGL_text_run_layout& layout, const char* begin,
    const char* end, OGL_text_glyph_sink& sink);

// --- Drawing ------------------------------------------------------------------------------------------------------
//
// OGL_font::draw_run brings the "Font atlas" texture up to date before a line whose measuring packed new glyphs.
// The texture gets its storage when it is made, and every upload is a copy of the whole CPU atlas recorded into the
// root queue's transfer batch, which the device submits ahead of the frame's own command buffers: glyphs packed in a
// frame are drawn in that same frame. Each glyph draw binds the font shader's two sets itself (the draw constants,
// and the atlas as the image set). When the atlas grows, the glyphs already batched are drawn first with the old
// texture, since their texture coordinates are those of the old size.

// The glyph quads of every font between an outermost OGL_font::begin_draw and its end_draw: one streaming vertex
// buffer of 2 position + 2 texture coordinates, four vertices per glyph, drawn as quads at end_draw and whenever
// 1024 glyphs are waiting. One for the process, made at the first outermost begin_draw and kept until exit. Main
// thread only.
struct OGL_glyph_batch {
    static constexpr uint32_t max_glyphs = 1024;
    static constexpr uint32_t vertices_per_glyph = 4;
    static constexpr uint32_t floats_per_vertex = 4;

    std::unique_ptr<gfx_vertex_buffer_streaming> buffer; // null until first drawn
    uint32_t count = 0; // glyphs written since the last draw
    float* write = nullptr; // next vertex in the mapped range; null when nothing is mapped
    // The font whose outermost begin_draw took the batch (null when none): its atlas and shader variant are what
    // the waiting glyphs are drawn with. Not owned; a font that goes lets go of it.
    OGL_font* owner = nullptr;
    uint32_t border = 0; // the BORDER and PHOTOMETRIC_AWARE values of the bound variant
    uint32_t photometric = 0;
    bool shader_bound = false; // false when the variant was missing: nothing is drawn then
};

// The process's batch (never destroyed before exit).
OGL_glyph_batch& OGL_glyph_batch_get();
// A font that goes while it owns the batch: its waiting glyphs are dropped and the batch has no owner.
void OGL_font_release_glyph_batch(const OGL_font* font);

// The "font" shader module built by OGL_font::init_once through the current device; null before it ran or when
// the device could not make it.
gfx_shader_module* OGL_font_shader_module();

// 2 while the calling thread draws two-channel text (between an outermost begin_draw and its end_draw of a font
// with a two-channel effect), 0 otherwise.
uint8_t OGL_text_two_channel_marker();
