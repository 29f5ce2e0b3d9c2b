#pragma once
// OGL_draw_context: the deferred 2D recorder the whole widget toolkit draws through.
//
// A widget's draw operation records state changes (texture, colour, transform) and vertex runs into the context;
// the vertices go into the streaming buffers of the context's batch at recording time, and only the bindings and
// counts are kept, as draw commands. Text is kept apart, per layer and per font key, and is drawn after every
// command of the same flush: layer 0 first, and inside a layer one font key after the other, so each key sets its
// pipeline, colours and atlas up once. A flush replays the commands in recording order, then the text.
//
// Colour in the vertices: vertices in the default layout (2 position, 2 texture coordinates) recorded while a
// recorded colour command sets the colour are stored with that colour added to each vertex, and drawn by the
// legacy shaders' variant that reads the colour from the vertex. A colour change then only records its command
// (the replay still sets the draw colour slot, as before) and does not close the vertex run, so rectangles of
// many colours in one texture become one draw instead of one draw, one constant upload and one descriptor write
// each. Runs that read the draw colour slot (other layouts, or a colour the context does not know) are closed
// before the colour changes, as every run used to be. Either way each vertex is drawn with the colour the slot
// would hold at its draw, in recording order.
//
// The texture table: on a device that indexes sampler arrays per fragment (OGL_legacy_table_module), those
// coloured vertices drawn in mode 0 also carry the index of their texture in a table of up to eight textures (a
// third texture coordinate), and are drawn by the table's variant with the table in one descriptor set. A texture
// switch then records its bind command but does not close the vertex run either: rectangles in alternating
// textures become one draw, where each switch used to end a draw and bind another set. A ninth texture closes the
// run and starts a new table; runs outside the table (other layouts, no recorded colour, mode 1) are closed before
// and after table runs, since the replay binds another variant for them. The replay writes the draw colour slot
// only before a draw that reads it, and at the end: draws with the colour in their vertices never read it.
//
// Redundant state is never recorded: texture, colour and scissor are compared with the cached values first (exact
// float equality; the unknown marker -1 never equals a real colour or the scissor's on state).
//
// Ownership: one context for the process (OGL_global_draw_context), made on first use and never destroyed, since
// its batch holds device buffers that must not be released by a static destructor after the device is gone;
// orderly shutdown calls shutdown() while the device lives. Each bind_texture command holds a counted reference
// to the device texture it binds until the flush has replayed it, so a texture reloaded (or released) meanwhile is
// not freed under a recorded draw.
//
// Threads: only the thread whose OGL_thread_state is bound (init) may call the context; in the program that is
// the main thread. Nothing is locked. Replay reads and writes that thread's transform and colour.
//
// Index:
//   OGL_draw_command, OGL_text_key, OGL_text_run, OGL_text_layer
//   OGL_draw_context: binding and per-frame reset, state, vertices, scissor, text, flush, shapes
//   OGL_clip_scope
//   the global context
//   the anti-aliased line texture: coverage functions, tile filling, the pixels, the texture maker

#include "core/OGL/OGL_immediate.h"
#include "core/gfx/gfx_object.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class OGL_font;
class TEX_obj;
class gfx_bindable_image;
class tman_class;
struct OGL_thread_state;

// What a recorded command does at replay. The values are those the recorder and its tests agree on.
enum OGL_draw_command_kind : int32_t {
    OGL_draw_bind_texture = 0,
    OGL_draw_set_color = 1,
    OGL_draw_set_transform = 2,
    OGL_draw_vertex_runs = 3,
};

// One recorded command. Only the fields of its kind are meaningful.
struct OGL_draw_command {
    int32_t kind = OGL_draw_bind_texture;
    // Kind 0: the texture to bind at slot 0; one counted reference, dropped when the flush has replayed it.
    gfx_object_handle<gfx_bindable_image> texture;
    // Kind 1: r, g, b, a.
    std::array<float, 4> color {};
    // Kind 2: the thread's modelview at recording time, column-major.
    std::array<double, 16> modelview {};
    // Kind 3: the runs to draw, owned; non-empty only for this kind.
    std::vector<OGL_sub_vbo_run> runs;
    // Kind 3: when not empty, the runs are in the texture table's layout and sample these textures by the index
    // each vertex carries (OGL_bind_texture_table); counted references, dropped with the command.
    std::vector<gfx_object_handle<gfx_bindable_image>> table;
};

// Whether a replay of these runs reads the draw colour slot: true when one of them has no colour per vertex.
[[nodiscard]] bool OGL_runs_read_color_slot(std::span<const OGL_sub_vbo_run> runs);

// The key text runs are grouped by inside a layer, ordered by font address, text colour index, alpha and outline
// colour index, in that order.
struct OGL_text_key {
    OGL_font* font = nullptr; // not owned
    int32_t text_color_index = 0;
    float alpha = 1.0f;
    int32_t outline_color_index = -1; // -1: no outline

    bool operator<(const OGL_text_key& other) const;
};

// One queued run of text; the text is a copy.
struct OGL_text_run {
    float x = 0.0f;
    float y = 0.0f; // baseline
    float fixed_advance = 0.0f; // 0: each glyph's own advance
    float wrap_width = 0.0f; // wraps only when strictly between 0 and 9999
    int32_t alignment = 0; // 0 left, 1 centred on x, 2 right-aligned to x
    std::string text;
};

// The runs of one layer by key; within a key, runs stay in queueing order.
using OGL_text_layer = std::map<OGL_text_key, std::vector<OGL_text_run>>;

// An integer rectangle of the GUI, y upwards.
struct OGL_int_rect {
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;
    int32_t top = 0;
};

class OGL_draw_context {
public:
    // Two layers reserved, colour and scissor unknown, no texture, draw mode 0, no thread state bound yet.
    OGL_draw_context();
    ~OGL_draw_context();
    OGL_draw_context(const OGL_draw_context&) = delete;
    OGL_draw_context& operator=(const OGL_draw_context&) = delete;

    // Binding and per-frame reset.

    // Binds the calling thread's OGL_thread_state (which must exist), sets colour and scissor to unknown, forgets
    // the bound texture and clears the recorded-transform mark.
    void init();
    // The batch layout becomes 2 position + 2 texture coordinates (nothing pending); the thread's colour becomes
    // opaque white, written to colour slot 2 at once without recording; the stock state of the current draw mode is
    // applied. The cached colour, texture and scissor are left alone.
    void reset_state();
    // End of process use, while the device still lives: finish, then the batch and its streaming buffers go.
    void shutdown();

    // State.

    // Records a bind when the object's device texture differs from the bound one. The command keeps the texture
    // alive until the flush. A null object or one without any texture (not even the default) records nothing.
    void bind_texture(TEX_obj* texture);
    // Records a colour when any component differs from the cached colour; the vertex run is closed first only
    // when one of its runs reads the draw colour slot.
    void set_color(float r, float g, float b, float a);
    // A palette entry (tinted below index 10) with the given alpha, which is not tinted.
    void set_palette_color(int32_t index, float alpha);
    // Stored and applied to the batch before the next vertex run; records nothing.
    void set_vertex_format(OGL_vertex_format layout);
    // 0 or 1: closes the vertex run, flushes (text drawn, no reset) and applies the mode's stock state, unless the
    // mode is already current.
    void set_draw_mode(int32_t mode);

    // Vertices. A reservation must be filled (and ended) before the next one: the pointers address mapped
    // streaming memory that the next reservation may move past, or the context's staging for vertices that get the
    // colour added, which the end (or the next reservation) copies out.

    // Room for count vertices in the current layout.
    float* begin_vertices(uint32_t primitive, int32_t count);
    // Room for vertices and 32-bit indices; the result is the base vertex to add to every index written (indices
    // count from the reservation's first vertex).
    int32_t begin_indexed_vertices(
        uint32_t primitive, int32_t vertex_count, int32_t index_count, float** vertices, uint32_t** indices);
    // How much of the reservation was written; 0 means all of it.
    void end_vertices(int32_t used);
    void end_indexed_vertices(int32_t used_vertices, int32_t used_indices);
    // Closes the vertex run: the batch's pending runs become one draw command.
    void flush_vertices();

    // Whether coloured vertices go into the texture table where the device has one (on by default). Off, every
    // texture switch ends the vertex run, as on a device without the table; the pictures are the same. Takes
    // effect from the next reservation.
    void set_texture_table_enabled(bool enabled) { m_texture_table_enabled = enabled; }
    bool texture_table_enabled() const { return m_texture_table_enabled; }

    // Scissor, in the units of the current transform.

    void set_scissor(float x, float y, float w, float h);
    // Switches the device scissor off unless it is known to be off.
    void clear_scissor();

    // Text. Nothing is recorded in the commands: text is drawn at the next flush with text, after all commands.

    // Queues one run; end may be null for NUL-terminated text. Empty text queues nothing and makes no layer.
    void draw_text(int32_t layer, OGL_font* font, int32_t text_color_index, int32_t outline_color_index, float x,
        float y, const char* begin, const char* end, float fixed_advance, float wrap_width, int32_t alignment,
        float alpha);
    void draw_string(int32_t layer, OGL_font* font, int32_t text_color_index, int32_t outline_color_index, float x,
        float y, std::string_view text, float fixed_advance, float wrap_width, int32_t alignment, float alpha);
    // Draws the queued text now, so that later vertices lie above it.
    void flush_pending_text();

    // Flushing.

    // Replays the commands, then (with_text) the text; with reset, the cached texture, colour, scissor and the
    // recorded-transform mark become unknown. The batch's pending vertices are not touched: close the run first.
    void flush(bool with_text, bool reset);
    // Closes the vertex run and flushes with text and reset: the end of a frame's drawing.
    void finish();

    // Shapes.

    // A filled rounded rectangle in the white texture: a fan around 44 outline vertices, eleven per corner.
    void draw_rounded_rect(const OGL_int_rect& rect, int32_t radius, int32_t palette_index, float alpha);
    // A straight line of the given width in the anti-aliased line texture, in the current colour: one quad whose
    // texture coordinates run across the line through the coverage disc, so the edges fade out. Needs the texture
    // manager's "aa-lines" texture; without it nothing is drawn.
    void draw_line(float x0, float y0, float x1, float y1, float width);

    // Describing frames.
    //
    // While a description is attached, every drawing call appends what it draws to it, in call order: textures
    // (by device object), colours, the transform under each reservation, scissors, draw modes, state resets,
    // vertices as the caller wrote them (indices relative to the reservation's first vertex), text runs and
    // flushes. Two frames with equal descriptions, begun from the same state, draw the same pixels as long as no
    // image's contents changed in between (the caller watches that: gfx_image_contents_epoch).
    // A probe records the description alone: nothing reaches the batch, the commands, the text queue, the thread's
    // transform flags or the device, and its end puts the context's state back as it was at its begin, so that
    // the same frame can then be drawn for real. A probe begins with no commands and no text pending.
    void begin_description(std::vector<uint8_t>* description, bool probe);
    void end_description();
    bool probing() const { return m_probe; }

    // What the recorder holds (tests, and the widget toolkit's clip scopes).
    const std::vector<OGL_draw_command>& commands() const { return m_commands; }
    const std::vector<OGL_text_layer>& layers() const { return m_layers; }
    OGL_thread_state* thread_state() const { return m_thread_state; }
    gfx_bindable_image* bound_texture() const { return m_bound_texture; }
    const std::array<float, 4>& color() const { return m_color; }
    bool transform_recorded() const { return m_transform_recorded; }
    int32_t scissor_state() const { return m_scissor_state; }
    const std::array<float, 4>& scissor() const { return m_scissor; }
    int32_t draw_mode() const { return m_draw_mode; }
    bool format_pending() const { return m_format_pending; }
    OGL_sub_vbo& batch() { return *m_batch; }

private:
    // Applies a pending layout, records the modelview when the thread's transform changed since the last
    // recording, and gives the batch the layout of the next reservation: true when that is the default layout
    // with the colour added, which the reservation writes through the staging vertices.
    bool prepare_vertices();
    // Staging for a reservation the caller must not write into the batch directly: one in the default layout
    // that the batch stores with the colour added, and every reservation while a description is attached. The
    // caller writes into the context's scratch; the end copies what was used (0 meaning all) to the batch (none in
    // a probe), adding the colour when asked, and describes it.
    void open_staged_reservation(float* target, uint32_t* index_target, uint32_t primitive, int32_t count,
        int32_t index_count, int32_t base, bool colored);
    void close_staged_reservation(int32_t used, int32_t used_indices);
    // The bound texture's index in the texture table, added when it is not there yet (a full table is closed first).
    float table_index_of_bound_texture();
    // Whether something holds the bound texture: its bind command, or after the replay the slot.
    bool bound_texture_held() const
    {
        return m_bound_texture && (m_bind_pending || m_slot_texture.get() == m_bound_texture);
    }
    // Appends a tag, or a tag and a value, to the attached description.
    void describe(uint8_t tag);
    template <class T> void describe(uint8_t tag, const T& value);
    OGL_thread_state& bound_state();
    void apply_draw_mode_state();
    void draw_queued_text();
    // The replay behind flush, without describing it (the calls that flush on their own account describe
    // themselves).
    void replay(bool with_text, bool reset);
    // The cached state a reset forgets.
    void forget_cached_state();

    std::vector<OGL_text_layer> m_layers; // index = layer; layer 0 lies below layer 1
    OGL_thread_state* m_thread_state = nullptr; // not owned: the drawing thread's
    gfx_bindable_image* m_bound_texture = nullptr; // not owned: compared only; the command holds the reference
    std::array<float, 4> m_color { -1.0f, -1.0f, -1.0f, -1.0f }; // -1: unknown
    bool m_transform_recorded = false;
    std::vector<OGL_draw_command> m_commands;
    int32_t m_scissor_state = -1; // -1 unknown, 0 off, 1 on
    std::array<float, 4> m_scissor { 0.0f, 0.0f, 0.0f, 0.0f }; // x, y, w, h
    int32_t m_draw_mode = 0;
    OGL_vertex_format m_format {}; // the layout callers write (the batch may store it with the colour added)
    OGL_vertex_format m_pending_format {};
    bool m_format_pending = false;
    // A colour command is among the commands not yet replayed, so m_color is what the replay puts in the draw
    // colour slot for every draw recorded from now until the next replay.
    bool m_color_recorded = false;
    // Some pending run of the batch takes its colour from the draw colour slot.
    bool m_runs_read_color = false;
    // The open staged reservation.
    struct staged_reservation {
        bool open = false;
        float* target = nullptr; // in the batch's mapped memory; null in a probe
        uint32_t* index_target = nullptr; // null when the caller writes the indices into the batch itself
        uint32_t primitive = 0;
        int32_t count = 0;
        int32_t index_count = -1; // -1: no indices
        int32_t base = 0; // what the caller adds to every index
        bool colored = false;
        float table_index = -1.0f; // 0 or more: stored in the texture table's layout with this index
        std::array<float, 4> color {};
        uint32_t floats = 0; // per vertex, as the caller writes them
        uint32_t components = 0; // the caller's layout
    };
    staged_reservation m_staged;
    std::vector<float> m_scratch; // what the caller writes, kept for the next reservation
    std::vector<uint32_t> m_index_scratch;
    // The attached description, whether this is a probe, the transform it last described, and (in a probe) the
    // state to put back at its end.
    std::vector<uint8_t>* m_description = nullptr;
    bool m_probe = false;
    bool m_described_transform_valid = false;
    std::array<double, 16> m_described_transform {};
    struct cached_state {
        gfx_bindable_image* bound_texture = nullptr;
        std::array<float, 4> color {};
        bool transform_recorded = false;
        int32_t scissor_state = -1;
        std::array<float, 4> scissor {};
        int32_t draw_mode = 0;
        OGL_vertex_format format {};
        OGL_vertex_format pending_format {};
        bool format_pending = false;
        bool color_recorded = false;
        bool runs_read_color = false;
        OGL_thread_state* thread_state = nullptr;
    };
    cached_state m_probe_saved;
    std::unique_ptr<OGL_sub_vbo> m_batch; // owned; null after shutdown
    // The texture the replay bound last: later draws without a bind of their own still sample it, after a flush
    // without reset too, so it stays counted until a reset.
    gfx_object_handle<gfx_bindable_image> m_slot_texture;
    // The texture table (OGL_legacy_shaders.h): vertices in the default layout with a recorded colour, in draw
    // mode 0, name their texture by its index in m_table instead of ending the run at every texture switch, so
    // that rectangles in alternating textures become one draw. The table fills up to OGL_texture_table_size
    // textures and starts again after the run that used it is closed; a reset empties it.
    // The table's textures are not counted while their bind commands wait for the replay (those hold them); the
    // run's command counts them. Only runs left open across a replay get them counted here.
    std::vector<gfx_bindable_image*> m_table;
    std::vector<gfx_object_handle<gfx_bindable_image>> m_table_held;
    bool m_bind_pending = false; // a bind command of the bound texture waits for the replay
    bool m_texture_table_enabled = true;
    bool m_runs_in_table = false; // the batch's pending runs are in the table's layout
    float m_table_index = -1.0f; // the next reservation's table index, -1 outside the table
};

// A scope on the stack that narrows the scissor to its rectangle (intersected with the current one when the
// scissor is on) and puts the previous scissor back, or switches it off again, when it ends.
class OGL_clip_scope {
public:
    OGL_clip_scope(OGL_draw_context& context, float x, float y, float w, float h);
    ~OGL_clip_scope();
    OGL_clip_scope(const OGL_clip_scope&) = delete;
    OGL_clip_scope& operator=(const OGL_clip_scope&) = delete;

private:
    OGL_draw_context& m_context;
    int32_t m_saved_state = 0;
    std::array<float, 4> m_saved_scissor {};
};

// The process-wide context (made on first use, never destroyed). Main thread.
OGL_draw_context& OGL_global_draw_context();

// The outline of a rounded rectangle as draw_rounded_rect writes it: 44 vertices of (x, y, 0, 0), clockwise from
// the left end of the top-left arc, eleven per corner (180 to 90 degrees around the top-left centre, 90 to 0
// around the top-right, and so on), the angle shared by two arcs emitted once for each centre. The radius is held
// to half the shorter side, so that the outline never folds over itself.
inline constexpr int32_t OGL_rounded_rect_vertex_count = 44;
void OGL_rounded_rect_vertices(const OGL_int_rect& rect, int32_t radius, float out[OGL_rounded_rect_vertex_count * 4]);

// The anti-aliased line texture: 256 x 128 RGBA with 9 levels, the level of width w max(1, w / 2) high. Levels
// at least 4 wide hold a coverage disc in their left square tile and a coverage square in the right one; the two
// smallest are half-transparent white.

// Coverage as alpha of a sample at (u, v) of a shape centred at (0.5, 0.5), for a texel size t.
using OGL_coverage_fn = uint8_t (*)(float u, float v, float texel);
// A disc of radius 0.25 with an edge one texel wide; 127 when the edge has no width.
uint8_t OGL_aa_disc_coverage(float u, float v, float texel);
// The square 0.25 .. 0.75 on both axes, hard-edged.
uint8_t OGL_aa_square_coverage(float u, float v, float texel);
// Fills an n x n tile of RGBA texels (white, alpha from the coverage at the texel's centre shifted by 0.25);
// row_pitch is in bytes.
void OGL_fill_coverage_tile(uint8_t* tile, int32_t n, size_t row_pitch, OGL_coverage_fn coverage);
inline constexpr int32_t OGL_aa_lines_width = 256;
inline constexpr int32_t OGL_aa_lines_height = 128;
inline constexpr int32_t OGL_aa_lines_levels = 9;
// The byte size of the whole chain, levels one after the other.
size_t OGL_aa_lines_byte_size();
// All levels' pixels, level 0 first.
std::vector<uint8_t> OGL_make_aa_lines_pixels();
// Adds "aa-lines" to the manager (the function the texture manager's start-up takes); the manager's reference.
TEX_obj* OGL_make_aa_lines_texture(tman_class& manager);
