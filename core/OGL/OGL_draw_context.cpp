// The draw context: recording, replay, text queueing, shapes, clip scopes and the anti-aliased line texture.
//
// Index:
//   text keys
//   OGL_draw_context: construction, binding and reset
//   state changes
//   vertices
//   scissor
//   text
//   flush
//   shapes
//   OGL_clip_scope
//   the global context
//   the anti-aliased line texture

#include "core/OGL/OGL_draw_context.h"

#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_legacy_shaders.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_scissor.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/TEX/TEX_load.h"
#include "core/TEX/tman.h"
#include "core/debug/alert.h"
#include "core/debug/low_memory.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/gfx/gfx_texture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

// Text keys.

bool OGL_text_key::operator<(const OGL_text_key& other) const
{
    if (font != other.font)
        return std::less<const OGL_font*>()(font, other.font);
    if (text_color_index != other.text_color_index)
        return text_color_index < other.text_color_index;
    if (alpha != other.alpha)
        return alpha < other.alpha;
    return outline_color_index < other.outline_color_index;
}

bool OGL_runs_read_color_slot(std::span<const OGL_sub_vbo_run> runs)
{
    return std::any_of(runs.begin(), runs.end(),
        [](const OGL_sub_vbo_run& run) { return OGL_vertex_component_count(run.layout, OGL_attribute_color) == 0; });
}

// OGL_draw_context: construction, binding and reset.

namespace {

// The texture's slot in the legacy shaders' per-draw set.
constexpr uint32_t k_draw_texture_slot = 0;

void bind_texture_slot(gfx_bindable_image* image)
{
    // The per-draw set's binding data is the command buffer's slot table; an image slot holds the image pointer.
    gfx_bind_constant_buffer(reinterpret_cast<gfx_buffer*>(image), k_draw_texture_slot);
}

// The legacy shaders read their constants (set 0) and images (set 1) from sets the drawing code binds right before
// its draws; an empty image slot takes the default texture.
void bind_legacy_sets(gfx_bindable_image* image)
{
    gfx_shader_module* module = OGL_legacy_flat_module();
    if (!module || !OGL_current_legacy_shader() || gfx_get_current_shader() != OGL_current_legacy_shader())
        return;
    const gfx_shader_pipeline_desc& request = OGL_current_legacy_request();
    (void)OGL_bind_draw_constants(module, request);
    gfx_bindable_image* images[2] = { image, image };
    (void)OGL_bind_shader_set(module, request, OGL_shader_set_images, images);
}

// The layout the context's callers write unless they choose another (2 position, 2 texture coordinates), and the
// same with a colour per vertex between them, which the batch stores instead while the colour is known: the
// legacy shaders read the colour from the vertex then, so colour changes need no new constants between draws and
// runs of many colours become one draw.
OGL_vertex_format default_format() { return OGL_make_vertex_format(2, 0, 0, 2, 0); }
OGL_vertex_format colored_format() { return OGL_make_vertex_format(2, 0, 4, 2, 0); }
// The same with a third texture coordinate, the texture's index in the context's texture table.
OGL_vertex_format table_format() { return OGL_make_vertex_format(2, 0, 4, 3, 0); }
constexpr size_t k_default_floats = 4; // per vertex, as the caller writes them
constexpr size_t k_colored_floats = 8; // per vertex, as the batch stores them
constexpr size_t k_table_floats = 9; // per vertex, in the texture table's layout

// What a frame description's entries start with.
enum description_tag : uint8_t {
    describe_texture = 1,
    describe_color,
    describe_transform,
    describe_vertices,
    describe_scissor,
    describe_scissor_off,
    describe_text,
    describe_flush,
    describe_flush_text,
    describe_draw_mode,
    describe_reset_state,
};

void append_bytes(std::vector<uint8_t>& out, const void* bytes, size_t size)
{
    const size_t at = out.size();
    out.resize(at + size);
    if (size != 0)
        std::memcpy(out.data() + at, bytes, size);
}

} // namespace

void OGL_draw_context::describe(uint8_t tag)
{
    if (m_description)
        m_description->push_back(tag);
}

template <class T> void OGL_draw_context::describe(uint8_t tag, const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (!m_description)
        return;
    m_description->push_back(tag);
    append_bytes(*m_description, &value, sizeof value);
}

OGL_draw_context::OGL_draw_context()
    : m_batch(std::make_unique<OGL_sub_vbo>())
{
    m_layers.reserve(2);
}

// The global context is never destroyed; other instances (tests) close what they still hold.
OGL_draw_context::~OGL_draw_context() = default;

void OGL_draw_context::init()
{
    // A thread without its 2D state stops here, with the assertion's text, not at the first draw.
    m_thread_state = &OGL_thread();
    m_color = { -1.0f, -1.0f, -1.0f, -1.0f };
    m_color_recorded = false;
    m_scissor_state = -1;
    m_bound_texture = nullptr;
    m_transform_recorded = false;
}

OGL_thread_state& OGL_draw_context::bound_state()
{
    // A context used before init binds the calling thread's state (fatal when the thread has none).
    if (!m_thread_state)
        m_thread_state = &OGL_thread();
    return *m_thread_state;
}

void OGL_draw_context::reset_state()
{
    describe(describe_reset_state);
    if (m_probe) {
        m_format = default_format();
        m_format_pending = false;
        return;
    }
    m_format = default_format();
    if (m_batch)
        m_batch->set_vertex_format(m_format);
    m_format_pending = false;
    OGL_thread_state& state = bound_state();
    state.color[0] = state.color[1] = state.color[2] = state.color[3] = 1.0f;
    OGL_set_color_slot(OGL_color_slot_draw, 1.0f, 1.0f, 1.0f, 1.0f);
    apply_draw_mode_state();
}

void OGL_draw_context::shutdown()
{
    if (!m_batch)
        return;
    finish();
    m_batch.reset();
    m_commands.clear();
    m_commands.shrink_to_fit();
    m_layers.clear();
    m_layers.shrink_to_fit();
}

void OGL_draw_context::apply_draw_mode_state() { OGL_apply_state(OGL_draw_mode_state(m_draw_mode)); }

// State changes.

void OGL_draw_context::bind_texture(TEX_obj* texture)
{
    if (!texture)
        return;
    gfx_object_handle<gfx_bindable_image> image = texture->get_gfx_texture();
    if (!image || image.get() == m_bound_texture)
        return;
    describe(describe_texture, image.get());
    if (m_probe) {
        m_bound_texture = image.get();
        return;
    }
    // Runs in the texture table go on in the next texture: their vertices name it by its index.
    if (!m_runs_in_table)
        flush_vertices();
    OGL_draw_command command;
    command.kind = OGL_draw_bind_texture;
    m_bound_texture = image.get();
    m_bind_pending = true;
    // The command keeps the reference: a reload may swap the object's texture before the flush replays the bind.
    command.texture = std::move(image);
    m_commands.push_back(std::move(command));
}

void OGL_draw_context::set_color(float r, float g, float b, float a)
{
    if (m_color[0] == r && m_color[1] == g && m_color[2] == b && m_color[3] == a)
        return;
    describe(describe_color, std::array<float, 4> { r, g, b, a });
    if (m_probe) {
        m_color = { r, g, b, a };
        m_color_recorded = true;
        return;
    }
    // Pending runs that read the draw colour are drawn before it changes; runs that carry their colour are not
    // affected, so they keep growing into one draw.
    if (m_runs_read_color)
        flush_vertices();
    OGL_draw_command command;
    command.kind = OGL_draw_set_color;
    command.color = { r, g, b, a };
    m_commands.push_back(std::move(command));
    m_color = { r, g, b, a };
    m_color_recorded = true;
}

void OGL_draw_context::set_palette_color(int32_t index, float alpha)
{
    const OGL_rgb rgb = OGL_palette_color(index);
    set_color(rgb.r, rgb.g, rgb.b, alpha);
}

void OGL_draw_context::set_vertex_format(OGL_vertex_format layout)
{
    m_pending_format = layout;
    m_format_pending = true;
}

void OGL_draw_context::set_draw_mode(int32_t mode)
{
    if (mode == m_draw_mode)
        return;
    describe(describe_draw_mode, mode);
    if (m_probe) {
        m_draw_mode = mode;
        return;
    }
    flush_vertices();
    replay(true, false);
    m_draw_mode = mode;
    apply_draw_mode_state();
}

// Vertices.

bool OGL_draw_context::prepare_vertices()
{
    close_staged_reservation(0, 0);
    if (m_format_pending) {
        m_format = m_pending_format;
        m_format_pending = false;
    }
    OGL_thread_state& state = bound_state();
    if ((state.flags & OGL_flag_transform_changed) && !m_probe) {
        state.flags &= ~OGL_flag_transform_changed;
        m_transform_recorded = true;
        flush_vertices();
        OGL_draw_command command;
        command.kind = OGL_draw_set_transform;
        std::copy(std::begin(state.modelview), std::end(state.modelview), command.modelview.begin());
        m_commands.push_back(std::move(command));
    }
    if (m_description
        && (!m_described_transform_valid
            || std::memcmp(m_described_transform.data(), state.modelview, sizeof state.modelview) != 0)) {
        std::copy(std::begin(state.modelview), std::end(state.modelview), m_described_transform.begin());
        m_described_transform_valid = true;
        describe(describe_transform, m_described_transform);
    }
    // The colour goes into the vertices only when a recorded command sets it: the replay then draws these
    // vertices with exactly that colour in the draw colour slot, which is what the vertices now carry. Without
    // one (nothing recorded since the last replay) the draw takes whatever colour the slot holds at the replay.
    const bool colored = m_color_recorded && m_format == default_format();
    // Coloured vertices of mode 0 in a bound texture go into the texture table where the device has one. Table runs
    // and other runs never share a command: the replay binds the table's variant for the one and the mode's for the
    // other.
    const bool table = colored && !m_probe && m_texture_table_enabled && bound_texture_held() && m_draw_mode == 0
        && OGL_legacy_table_module();
    m_table_index = -1.0f;
    if (!m_probe) {
        if (table != m_runs_in_table)
            flush_vertices();
        if (table)
            m_table_index = table_index_of_bound_texture();
        m_runs_in_table = table;
        m_batch->set_vertex_format(table ? table_format() : colored ? colored_format() : m_format);
    }
    if (!colored && OGL_vertex_component_count(m_format, OGL_attribute_color) == 0)
        m_runs_read_color = true;
    return colored;
}

float OGL_draw_context::table_index_of_bound_texture()
{
    auto found = std::find(m_table.begin(), m_table.end(), m_bound_texture);
    if (found == m_table.end()) {
        if (m_table.size() == OGL_texture_table_size) {
            // Full: the runs that use this table are drawn with it, and the next ones start a new one.
            flush_vertices();
            m_table.clear();
            m_table_held.clear();
        }
        m_table.push_back(m_bound_texture);
        found = m_table.end() - 1;
    }
    return float(found - m_table.begin());
}

void OGL_draw_context::open_staged_reservation(float* target, uint32_t* index_target, uint32_t primitive,
    int32_t count, int32_t index_count, int32_t base, bool colored)
{
    staged_reservation& staged = m_staged;
    staged.open = true;
    staged.target = target;
    staged.index_target = index_target;
    staged.primitive = primitive;
    staged.count = count;
    staged.index_count = index_count;
    staged.base = base;
    staged.colored = colored;
    staged.table_index = colored ? m_table_index : -1.0f;
    staged.color = m_color;
    staged.floats = OGL_vertex_format_stride(m_format) / uint32_t(sizeof(float));
    staged.components = m_format.components;
    m_scratch.resize(size_t(count) * staged.floats);
    if (index_count >= 0 && (index_target || !target))
        m_index_scratch.resize(size_t(index_count));
}

void OGL_draw_context::close_staged_reservation(int32_t used, int32_t used_indices)
{
    if (!m_staged.open)
        return;
    staged_reservation& staged = m_staged;
    staged.open = false;
    const int32_t count = (used <= 0 || used > staged.count) ? staged.count : used;
    const bool staged_indices = staged.index_count >= 0 && (staged.index_target || !staged.target);
    const int32_t index_count = staged.index_count < 0 ? 0
        : (used_indices <= 0 || used_indices > staged.index_count) ? staged.index_count
                                                                   : used_indices;
    const float* from = m_scratch.data();
    // A coloured vertex: position, the staged colour, texture coordinates; a table's vertex adds its image index.
    const auto copy_colored = [&staged](float* to, const float* vertex) {
        to[0] = vertex[0];
        to[1] = vertex[1];
        to[2] = staged.color[0];
        to[3] = staged.color[1];
        to[4] = staged.color[2];
        to[5] = staged.color[3];
        to[6] = vertex[2];
        to[7] = vertex[3];
    };
    if (staged.target && staged.colored && staged.table_index >= 0.0f) {
        float* to = staged.target;
        for (int32_t i = 0; i < count; ++i, from += k_default_floats, to += k_table_floats) {
            copy_colored(to, from);
            to[8] = staged.table_index;
        }
    } else if (staged.target && staged.colored) {
        float* to = staged.target;
        for (int32_t i = 0; i < count; ++i, from += k_default_floats, to += k_colored_floats)
            copy_colored(to, from);
    } else if (staged.target) {
        std::memcpy(staged.target, from, size_t(count) * staged.floats * sizeof(float));
    }
    if (staged.index_target)
        std::memcpy(staged.index_target, m_index_scratch.data(), size_t(index_count) * sizeof(uint32_t));
    if (!m_description)
        return;
    // Indices are described from the reservation's first vertex: the base the batch hands out depends on where
    // the streaming buffers stand, not on what is drawn.
    describe(describe_vertices, std::array<uint32_t, 4> { staged.primitive, staged.components, uint32_t(count),
                                    uint32_t(staged_indices ? index_count : 0) });
    append_bytes(*m_description, m_scratch.data(), size_t(count) * staged.floats * sizeof(float));
    if (staged_indices) {
        for (int32_t i = 0; i < index_count; ++i) {
            const uint32_t index = m_index_scratch[size_t(i)] - uint32_t(staged.base);
            append_bytes(*m_description, &index, sizeof index);
        }
    }
}

float* OGL_draw_context::begin_vertices(uint32_t primitive, int32_t count)
{
    const bool colored = prepare_vertices();
    if (m_probe) {
        if (count <= 0)
            return nullptr;
        open_staged_reservation(nullptr, nullptr, primitive, count, -1, 0, colored);
        return m_scratch.data();
    }
    float* target = m_batch->begin(primitive, count);
    if (!target || !(colored || m_description))
        return target;
    open_staged_reservation(target, nullptr, primitive, count, -1, 0, colored);
    return m_scratch.data();
}

int32_t OGL_draw_context::begin_indexed_vertices(
    uint32_t primitive, int32_t vertex_count, int32_t index_count, float** vertices, uint32_t** indices)
{
    const bool colored = prepare_vertices();
    if (m_probe) {
        *vertices = nullptr;
        *indices = nullptr;
        if (vertex_count <= 0 || index_count <= 0)
            return 0;
        open_staged_reservation(nullptr, nullptr, primitive, vertex_count, index_count, 0, colored);
        *vertices = m_scratch.data();
        *indices = m_index_scratch.data();
        return 0;
    }
    const int32_t base = m_batch->begin_indexed(primitive, vertex_count, index_count, vertices, indices);
    if (*vertices && (colored || m_description)) {
        // Without a description the caller writes the indices straight into the batch, as before.
        open_staged_reservation(
            *vertices, m_description ? *indices : nullptr, primitive, vertex_count, index_count, base, colored);
        *vertices = m_scratch.data();
        if (m_description)
            *indices = m_index_scratch.data();
    }
    return base;
}

void OGL_draw_context::end_vertices(int32_t used)
{
    close_staged_reservation(used, 0);
    if (!m_probe)
        m_batch->end(used);
}

void OGL_draw_context::end_indexed_vertices(int32_t used_vertices, int32_t used_indices)
{
    close_staged_reservation(used_vertices, used_indices);
    if (!m_probe)
        m_batch->end_indexed(used_vertices, used_indices);
}

void OGL_draw_context::flush_vertices()
{
    if (!m_batch)
        return;
    // A reservation left open is taken as written in full, as the batch takes it.
    close_staged_reservation(0, 0);
    m_runs_read_color = false;
    if (m_probe)
        return;
    std::vector<OGL_sub_vbo_run> runs = m_batch->take_runs();
    if (runs.empty()) {
        m_runs_in_table = false;
        return;
    }
    OGL_draw_command command;
    command.kind = OGL_draw_vertex_runs;
    command.runs = std::move(runs);
    if (std::exchange(m_runs_in_table, false)) {
        // Every entry is held: by its bind command still waiting, or by m_table_held.
        command.table.reserve(m_table.size());
        for (gfx_bindable_image* image : m_table)
            command.table.push_back(gfx_object_handle<gfx_bindable_image>::retain(image));
    }
    m_commands.push_back(std::move(command));
}

// Scissor.

void OGL_draw_context::set_scissor(float x, float y, float w, float h)
{
    if (m_scissor_state == 1 && m_scissor[0] == x && m_scissor[1] == y && m_scissor[2] == w && m_scissor[3] == h)
        return;
    describe(describe_scissor, std::array<float, 4> { x, y, w, h });
    if (m_probe) {
        m_scissor = { x, y, w, h };
        m_scissor_state = 1;
        return;
    }
    flush_vertices();
    replay(true, false);
    OGL_set_scissor_rect(x, y, w, h);
    m_scissor = { x, y, w, h };
    m_scissor_state = 1;
}

void OGL_draw_context::clear_scissor()
{
    if (m_scissor_state == 0)
        return;
    describe(describe_scissor_off);
    if (m_probe) {
        m_scissor_state = 0;
        return;
    }
    flush_vertices();
    replay(true, false);
    OGL_disable_scissor();
    m_scissor_state = 0;
}

// Text.

void OGL_draw_context::draw_text(int32_t layer, OGL_font* font, int32_t text_color_index, int32_t outline_color_index,
    float x, float y, const char* begin, const char* end, float fixed_advance, float wrap_width, int32_t alignment,
    float alpha)
{
    if (!begin || begin == end || *begin == '\0' || layer < 0)
        return;
    const size_t length = end ? size_t(end - begin) : std::strlen(begin);
    if (m_description) {
        struct {
            int32_t layer, text_color_index, outline_color_index, alignment;
            const OGL_font* font;
            float x, y, fixed_advance, wrap_width, alpha;
            int32_t unused; // no padding: every byte of a description is written
            uint64_t length;
        } run { layer, text_color_index, outline_color_index, alignment, font, x, y, fixed_advance, wrap_width, alpha,
            0, length };
        static_assert(sizeof run == 56);
        describe(describe_text, run);
        append_bytes(*m_description, begin, length);
    }
    if (m_probe)
        return;
    if (m_layers.size() <= size_t(layer))
        m_layers.resize(size_t(layer) + 1);
    OGL_text_run run;
    run.x = x;
    run.y = y;
    run.fixed_advance = fixed_advance;
    run.wrap_width = wrap_width;
    run.alignment = alignment;
    run.text.assign(begin, length);
    m_layers[size_t(layer)][OGL_text_key { font, text_color_index, alpha, outline_color_index }].push_back(
        std::move(run));
}

void OGL_draw_context::draw_string(int32_t layer, OGL_font* font, int32_t text_color_index, int32_t outline_color_index,
    float x, float y, std::string_view text, float fixed_advance, float wrap_width, int32_t alignment, float alpha)
{
    draw_text(layer, font, text_color_index, outline_color_index, x, y, text.data(), text.data() + text.size(),
        fixed_advance, wrap_width, alignment, alpha);
}

void OGL_draw_context::flush_pending_text()
{
    describe(describe_flush_text);
    if (m_probe || m_layers.empty())
        return;
    flush_vertices();
    replay(true, false);
}

// Flush.

void OGL_draw_context::flush(bool with_text, bool reset)
{
    describe(describe_flush, std::array<uint8_t, 2> { uint8_t(with_text), uint8_t(reset) });
    if (!m_probe) {
        replay(with_text, reset);
        return;
    }
    close_staged_reservation(0, 0);
    if (reset)
        forget_cached_state();
}

void OGL_draw_context::forget_cached_state()
{
    m_scissor_state = -1;
    m_bound_texture = nullptr;
    m_bind_pending = false;
    if (!m_runs_in_table) {
        m_table.clear();
        m_table_held.clear();
    }
    m_color = { -1.0f, -1.0f, -1.0f, -1.0f };
    m_color_recorded = false;
    m_transform_recorded = false;
}

void OGL_draw_context::replay(bool with_text, bool reset)
{
    if (!m_commands.empty()) {
        OGL_thread_state& state = bound_state();
        OGL_push_modelview();
        if (m_transform_recorded) {
            // The mark was taken when the transform was recorded; the replayed draws need the block rebuilt.
            state.flags |= OGL_flag_transform_changed;
            m_transform_recorded = false;
        }
        // The draw colour slot is written only when a draw reads it (or at the end): runs that carry their colour
        // in the vertices do not read it, and a slot changed between two of them would only make the next draw
        // upload the global block again and bind its constants at a new offset, for nothing.
        const std::array<float, 4>* pending_color = nullptr;
        auto write_pending_color = [&pending_color] {
            if (!pending_color)
                return;
            const std::array<float, 4>& color = *std::exchange(pending_color, nullptr);
            OGL_set_color_slot(OGL_color_slot_draw, color[0], color[1], color[2], color[3]);
        };
        // The table's variant is bound for table runs; the mode's own state comes back before other runs and at
        // the end.
        bool table_bound = false;
        for (OGL_draw_command& command : m_commands) {
            switch (command.kind) {
            case OGL_draw_bind_texture:
                bind_texture_slot(command.texture.get());
                m_slot_texture = command.texture;
                break;
            case OGL_draw_set_color:
                std::copy(command.color.begin(), command.color.end(), state.color);
                pending_color = &command.color;
                break;
            case OGL_draw_set_transform:
                OGL_load_modelview(command.modelview.data());
                break;
            case OGL_draw_vertex_runs:
                if (!command.table.empty()) {
                    // Runs in the texture table (always mode 0, always with their colour per vertex).
                    std::array<gfx_bindable_image*, OGL_texture_table_size> images {};
                    const size_t count = std::min(command.table.size(), images.size());
                    for (size_t i = 0; i < count; ++i)
                        images[i] = command.table[i].get();
                    table_bound = true;
                    if (OGL_bind_texture_table(OGL_draw_mode_state(m_draw_mode), std::span(images.data(), count)))
                        OGL_sub_vbo::draw_runs(command.runs);
                    break;
                }
                if (std::exchange(table_bound, false))
                    apply_draw_mode_state();
                if (OGL_runs_read_color_slot(command.runs))
                    write_pending_color();
                bind_legacy_sets(m_slot_texture.get());
                OGL_sub_vbo::draw_runs(command.runs);
                break;
            default:
                break;
            }
        }
        write_pending_color();
        if (table_bound)
            apply_draw_mode_state();
        // The texture references go with the commands: the command buffer that drew them keeps the images alive
        // until the GPU is done (the device defers their destruction). A table whose runs are still open keeps its
        // textures counted from now on; otherwise it starts afresh, as its textures may go.
        if (m_runs_in_table) {
            m_table_held.clear();
            for (gfx_bindable_image* image : m_table)
                m_table_held.push_back(gfx_object_handle<gfx_bindable_image>::retain(image));
        } else {
            m_table.clear();
            m_table_held.clear();
        }
        m_bind_pending = false;
        m_commands.clear();
        m_color_recorded = false;
        OGL_pop_modelview();
    }

    if (with_text && !m_layers.empty())
        draw_queued_text();

    if (reset) {
        forget_cached_state();
        m_slot_texture.reset();
    }
}

void OGL_draw_context::begin_description(std::vector<uint8_t>* description, bool probe)
{
    UTL_ASSERT(description != nullptr && !m_description);
    UTL_ASSERT(!probe || (m_commands.empty() && !m_staged.open));
    m_description = description;
    m_described_transform_valid = false;
    m_probe = probe;
    if (!probe)
        return;
    m_probe_saved = cached_state { m_bound_texture, m_color, m_transform_recorded, m_scissor_state, m_scissor,
        m_draw_mode, m_format, m_pending_format, m_format_pending, m_color_recorded, m_runs_read_color,
        m_thread_state };
}

void OGL_draw_context::end_description()
{
    close_staged_reservation(0, 0);
    m_description = nullptr;
    if (!std::exchange(m_probe, false))
        return;
    const cached_state& saved = m_probe_saved;
    m_bound_texture = saved.bound_texture;
    m_color = saved.color;
    m_transform_recorded = saved.transform_recorded;
    m_scissor_state = saved.scissor_state;
    m_scissor = saved.scissor;
    m_draw_mode = saved.draw_mode;
    m_format = saved.format;
    m_pending_format = saved.pending_format;
    m_format_pending = saved.format_pending;
    m_color_recorded = saved.color_recorded;
    m_runs_read_color = saved.runs_read_color;
    m_thread_state = saved.thread_state;
}

void OGL_draw_context::draw_queued_text()
{
    OGL_thread_state& state = bound_state();
    float saved[4];
    std::copy(std::begin(state.color), std::end(state.color), saved);

    // Layers are moved out first: a font that flushes nothing back into the context is the rule, but a layer
    // vector that changed under the loop must never be walked.
    std::vector<OGL_text_layer> layers;
    layers.swap(m_layers);
    for (OGL_text_layer& layer : layers) {
        for (auto& [key, runs] : layer) {
            if (!key.font)
                continue;
            key.font->begin_draw(key.text_color_index, key.outline_color_index, key.alpha, false);
            for (const OGL_text_run& run : runs) {
                key.font->draw_run(key.text_color_index, key.outline_color_index, run.x, run.y, run.text.data(),
                    run.text.data() + run.text.size(), run.fixed_advance, run.wrap_width, run.alignment, key.alpha,
                    0.0f, 0.0f, 0.0f);
            }
            key.font->end_draw();
        }
    }
    // Keep the vector's room for the next frame.
    layers.clear();
    m_layers.swap(layers);

    apply_draw_mode_state();
    std::copy(std::begin(saved), std::end(saved), state.color);
    OGL_set_color_slot(OGL_color_slot_draw, saved[0], saved[1], saved[2], saved[3]);
    if (m_bound_texture)
        bind_texture_slot(m_bound_texture);
    // The texture of the next replayed draw is the one last replayed, which the cache names.
    if (m_slot_texture.get() != m_bound_texture)
        m_slot_texture.reset();
}

void OGL_draw_context::finish()
{
    flush_vertices();
    flush(true, true);
}

// Shapes.

void OGL_rounded_rect_vertices(const OGL_int_rect& rect, int32_t radius, float out[OGL_rounded_rect_vertex_count * 4])
{
    // Never rounder than half the shorter side: past that the arcs of opposite corners pass each other and the
    // outline folds over itself, so that the fan covers the overlap twice (a lighter seam and notched ends at
    // partial alpha). At half the shorter side the corners meet in a half disc at each end.
    const float r = std::max(0.0f,
        std::min({ float(radius), float(rect.right - rect.left) * 0.5f, float(rect.top - rect.bottom) * 0.5f }));
    const float centres[4][2] = {
        { float(rect.left) + r, float(rect.top) - r },
        { float(rect.right) - r, float(rect.top) - r },
        { float(rect.right) - r, float(rect.bottom) + r },
        { float(rect.left) + r, float(rect.bottom) + r },
    };
    constexpr float degrees = 0.017453294f;
    float angle = 180.0f;
    for (const auto& centre : centres) {
        for (int step = 0; step < 11; ++step) {
            *out++ = centre[0] + r * std::cos(angle * degrees);
            *out++ = centre[1] + r * std::sin(angle * degrees);
            *out++ = 0.0f;
            *out++ = 0.0f;
            // Ten steps per arc; the eleventh vertex sits at the reached angle, where the next arc starts again.
            if (step < 10)
                angle -= 9.0f;
        }
    }
}

void OGL_draw_context::draw_rounded_rect(const OGL_int_rect& rect, int32_t radius, int32_t palette_index, float alpha)
{
    bind_texture(tman_class::global().white());
    set_palette_color(palette_index, alpha);
    // The fan around the outline, written as the triangle list it stands for (first vertex, i, i + 1): a list
    // merges with neighbouring runs, and it needs none of the device's shared fan indices, which a first draw may
    // find without storage yet.
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    constexpr int32_t triangles = OGL_rounded_rect_vertex_count - 2;
    const int32_t base = begin_indexed_vertices(
        gfx_primitive_triangles, OGL_rounded_rect_vertex_count, triangles * 3, &vertices, &indices);
    OGL_rounded_rect_vertices(rect, radius, vertices);
    for (int32_t i = 1; i <= triangles; ++i) {
        *indices++ = uint32_t(base);
        *indices++ = uint32_t(base + i);
        *indices++ = uint32_t(base + i + 1);
    }
    end_indexed_vertices(0, 0);
}

void OGL_draw_context::draw_line(float x0, float y0, float x1, float y1, float width)
{
    TEX_obj* lines = tman_class::global().aa_lines();
    const float dx = x1 - x0;
    const float dy = y1 - y0;
    const float length = std::sqrt(dx * dx + dy * dy);
    if (!lines || length == 0.0f || !(width > 0.0f))
        return;
    bind_texture(lines);
    // The side vector s = (dy, -dx) scaled to half the width. Across the line the texture coordinate runs from
    // -0.125 on the +s side to 0.375 on the other, through the disc's centre at 0.125; along it stays at 0.25.
    const float h = width * 0.5f;
    const float sx = dy / length * h;
    const float sy = -dx / length * h;
    const float quad[4][4] = {
        { x0 + sx, y0 + sy, -0.125f, 0.25f },
        { x0 - sx, y0 - sy, 0.375f, 0.25f },
        { x1 + sx, y1 + sy, -0.125f, 0.25f },
        { x1 - sx, y1 - sy, 0.375f, 0.25f },
    };
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    const int32_t base = begin_indexed_vertices(gfx_primitive_triangles, 4, 6, &vertices, &indices);
    std::memcpy(vertices, quad, sizeof quad);
    const uint32_t order[6] = { 0, 1, 2, 2, 1, 3 };
    for (uint32_t index : order)
        *indices++ = uint32_t(base) + index;
    end_indexed_vertices(0, 0);
}

// OGL_clip_scope.

OGL_clip_scope::OGL_clip_scope(OGL_draw_context& context, float x, float y, float w, float h)
    : m_context(context)
    , m_saved_state(context.scissor_state())
    , m_saved_scissor(context.scissor())
{
    if (m_saved_state != 0) {
        const float sx = m_saved_scissor[0];
        const float sy = m_saved_scissor[1];
        const float sw = m_saved_scissor[2];
        const float sh = m_saved_scissor[3];
        const float nx = std::max(sx, x);
        const float ny = std::max(sy, y);
        const float nw = std::max(0.0f, std::min(sx + sw, x + w) - nx);
        const float nh = std::max(0.0f, std::min(sy + sh, y + h) - ny);
        m_context.set_scissor(nx, ny, nw, nh);
    } else {
        m_context.set_scissor(x, y, w, h);
    }
}

OGL_clip_scope::~OGL_clip_scope()
{
    if (m_saved_state != 0)
        m_context.set_scissor(m_saved_scissor[0], m_saved_scissor[1], m_saved_scissor[2], m_saved_scissor[3]);
    else
        m_context.clear_scissor();
}

// The global context.

OGL_draw_context& OGL_global_draw_context()
{
    // Never destroyed: its batch's buffers belong to a device that may be gone when static destructors run.
    static OGL_draw_context* context = new OGL_draw_context();
    return *context;
}

// The anti-aliased line texture.

uint8_t OGL_aa_disc_coverage(float u, float v, float texel)
{
    const float inner = 0.25f - texel / 2.0f;
    const float outer = 0.25f + texel / 2.0f;
    if (inner == outer)
        return 127;
    const float du = u - 0.5f;
    const float dv = v - 0.5f;
    const float d = std::sqrt(du * du + dv * dv);
    const float alpha = 255.0f - (d - inner) * 255.0f / (outer - inner);
    return uint8_t(std::clamp(alpha, 0.0f, 255.0f));
}

uint8_t OGL_aa_square_coverage(float u, float v, float texel)
{
    (void)texel;
    return (u >= 0.25f && u <= 0.75f && v >= 0.25f && v <= 0.75f) ? 255 : 0;
}

void OGL_fill_coverage_tile(uint8_t* tile, int32_t n, size_t row_pitch, OGL_coverage_fn coverage)
{
    const float texel = 1.0f / float(n);
    for (int32_t i = 0; i < n; ++i) {
        uint8_t* row = tile + size_t(i) * row_pitch;
        const float v = (float(i) + 0.5f) / float(n) + 0.25f;
        for (int32_t j = 0; j < n; ++j) {
            const float u = (float(j) + 0.5f) / float(n) + 0.25f;
            uint8_t* texel_out = row + size_t(j) * 4;
            texel_out[0] = texel_out[1] = texel_out[2] = 255;
            texel_out[3] = coverage(u, v, texel);
        }
    }
}

namespace {

int32_t aa_level_width(int32_t level) { return std::max(1, OGL_aa_lines_width >> level); }
int32_t aa_level_height(int32_t level) { return std::max(1, aa_level_width(level) / 2); }

} // namespace

size_t OGL_aa_lines_byte_size()
{
    size_t bytes = 0;
    for (int32_t level = 0; level < OGL_aa_lines_levels; ++level)
        bytes += size_t(aa_level_width(level)) * size_t(aa_level_height(level)) * 4;
    return bytes;
}

std::vector<uint8_t> OGL_make_aa_lines_pixels()
{
    std::vector<uint8_t> pixels(OGL_aa_lines_byte_size());
    size_t offset = 0;
    for (int32_t level = 0; level < OGL_aa_lines_levels; ++level) {
        const int32_t w = aa_level_width(level);
        const int32_t h = aa_level_height(level);
        uint8_t* base = pixels.data() + offset;
        const size_t pitch = size_t(w) * 4;
        if (w >= 4) {
            OGL_fill_coverage_tile(base, h, pitch, OGL_aa_disc_coverage);
            OGL_fill_coverage_tile(base + size_t(h) * 4, h, pitch, OGL_aa_square_coverage);
        } else {
            for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
                uint8_t* texel = base + i * 4;
                texel[0] = texel[1] = texel[2] = 255;
                texel[3] = 128;
            }
        }
        offset += pitch * size_t(h);
    }
    return pixels;
}

TEX_obj* OGL_make_aa_lines_texture(tman_class& manager)
{
    const std::vector<uint8_t> pixels = OGL_make_aa_lines_pixels();
    // The manager frees the block with free().
    TEX_pixel_block block(static_cast<uint8_t*>(reserve_backed_malloc(pixels.size())));
    if (!block)
        return nullptr;
    std::memcpy(block.get(), pixels.data(), pixels.size());
    const uint32_t flags = uint32_t(tman_color::rgba) | TEX_load_flags::mipmap;
    return manager.add_texture(
        flags, std::move(block), OGL_aa_lines_width, OGL_aa_lines_height, 1, true, "aa-lines", 0);
}
