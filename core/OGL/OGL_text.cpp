// Text layout and drawing: the measuring and drawing half of OGL_font (see OGL_text.h).
#include "core/OGL/OGL_text.h"

#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_legacy_shaders.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_shell_services.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>

// [SECTION] UTF-8

namespace {

constexpr uint32_t k_text_lf = 10;
constexpr uint32_t k_text_cr = 13;
constexpr uint32_t k_text_space = 32;

bool text_is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

bool text_is_line_end(char c) { return c == '\n' || c == '\r'; }

// The end of a run whose end pointer may be null (NUL-terminated text).
const char* text_resolve_end(const char* begin, const char* end)
{
    if (end != nullptr || begin == nullptr)
        return end;
    return begin + std::strlen(begin);
}

} // namespace

uint32_t OGL_utf8_decode(const char* p, const char* end)
{
    const uint8_t lead = static_cast<uint8_t>(*p);
    int32_t continuation = 0;
    uint32_t code_point = lead;
    if ((lead & 0xF8) == 0xF0) {
        continuation = 3;
        code_point = lead & 0x07;
    } else if ((lead & 0xF0) == 0xE0) {
        continuation = 2;
        code_point = lead & 0x0F;
    } else if ((lead & 0xE0) == 0xC0) {
        continuation = 1;
        code_point = lead & 0x1F;
    } else {
        return lead;
    }
    // A sequence cut short by the end of the text or by a byte that is not a continuation byte decodes from the
    // bytes it has: the next step starts at that byte, so nothing is read twice or past the end.
    for (int32_t i = 1; i <= continuation && p + i < end && text_is_continuation(p[i]); ++i)
        code_point = (code_point << 6) | (static_cast<uint8_t>(p[i]) & 0x3F);
    return code_point;
}

const char* OGL_utf8_next(const char* p, const char* end)
{
    ++p;
    while (p < end && text_is_continuation(*p))
        ++p;
    return p;
}

const char* OGL_utf8_prev(const char* begin, const char* p)
{
    --p;
    while (p > begin && text_is_continuation(*p))
        --p;
    return p;
}

// [SECTION] measuring and fitting

namespace {

float text_font_advance(void* context, uint32_t code_point)
{
    return static_cast<OGL_font*>(context)->get_glyph(code_point);
}

} // namespace

OGL_text_metrics OGL_text_metrics_of(OGL_font& font)
{
    OGL_text_metrics metrics;
    metrics.advance = &text_font_advance;
    metrics.context = &font;
    metrics.scale = font.scale();
    return metrics;
}

float OGL_text_measure(const OGL_text_metrics& metrics, const char* begin, const char* end)
{
    if (begin == nullptr || end == nullptr || begin >= end)
        return 0.0f;
    float widest = 0.0f;
    float line = 0.0f;
    for (const char* p = begin; p < end; p = OGL_utf8_next(p, end)) {
        const uint32_t code_point = OGL_utf8_decode(p, end);
        if (code_point == k_text_lf) {
            widest = std::max(widest, line);
            line = 0.0f;
            continue;
        }
        line += metrics(code_point);
    }
    widest = std::max(widest, line);
    return widest / metrics.scale;
}

const char* OGL_text_fit(
    const OGL_text_metrics& metrics, const char* begin, const char* end, float width, bool word_break)
{
    if (begin == nullptr || end == nullptr || begin >= end)
        return end;
    const float limit = width * metrics.scale;
    float sum = 0.0f;
    const char* after_space = nullptr;
    for (const char* p = begin; p < end;) {
        const uint32_t code_point = OGL_utf8_decode(p, end);
        const char* next = OGL_utf8_next(p, end);
        if (code_point == k_text_space)
            after_space = next;
        sum += metrics(code_point);
        if (sum > limit)
            return word_break && after_space != nullptr ? after_space : p;
        p = next;
    }
    return end;
}

const char* OGL_text_fit_from_end(const OGL_text_metrics& metrics, const char* begin, const char* end, float width)
{
    if (begin == nullptr || end == nullptr || begin >= end)
        return begin;
    const float limit = width * metrics.scale;
    float sum = 0.0f;
    for (const char* p = end; p > begin;) {
        const char* lead = OGL_utf8_prev(begin, p);
        sum += metrics(OGL_utf8_decode(lead, p));
        if (sum > limit)
            return p;
        p = lead;
    }
    return begin;
}

int32_t OGL_text_paragraph_line_count(const OGL_text_metrics& metrics, const char* begin, const char* end, float width)
{
    if (begin == nullptr || end == nullptr)
        return 0;
    if (begin >= end)
        return 1;
    const float limit = width * metrics.scale;
    int32_t lines = 0;
    for (const char* line = begin;;) {
        ++lines;
        float sum = 0.0f;
        const char* after_space = nullptr;
        const char* next_line = end;
        for (const char* p = line; p < end;) {
            const uint32_t code_point = OGL_utf8_decode(p, end);
            const char* next = OGL_utf8_next(p, end);
            if (code_point == k_text_space)
                after_space = next;
            sum += metrics(code_point);
            if (sum > limit) {
                // A line takes at least one whole character, so every line moves on.
                if (p == line)
                    next_line = next;
                else
                    next_line = after_space != nullptr ? after_space : p;
                break;
            }
            p = next;
        }
        if (next_line >= end)
            return lines;
        line = next_line;
    }
}

int32_t OGL_text_wrapped_line_count(const OGL_text_metrics& metrics, const char* begin, const char* end, float width)
{
    if (begin == nullptr || end == nullptr)
        return 0;
    if (begin >= end)
        return 1;
    int32_t lines = 0;
    for (const char* paragraph = begin;;) {
        const char* stop = paragraph;
        while (stop < end && !text_is_line_end(*stop))
            ++stop;
        lines += OGL_text_paragraph_line_count(metrics, paragraph, stop, width);
        // A CR or LF at the very end closes the last paragraph without opening another.
        if (stop + 1 >= end)
            return lines;
        paragraph = stop + 1;
    }
}

// [SECTION] line breaking and placing

namespace {

const char* text_skip_spaces(const char* p, const char* end)
{
    while (p < end && *p == ' ')
        ++p;
    return p;
}

// Pen advances close to a whole number of UI units become exactly that number, so that glyph texels keep mapping
// one-to-one to pixels along a line instead of drifting by rounding errors of the division.
float text_snap_advance(float advance)
{
    const float whole = std::round(advance);
    return std::fabs(advance - whole) <= 0.001f ? whole : advance;
}

float text_snap(float value, float scale) { return std::floor(value * scale) / scale; }

} // namespace

OGL_text_line OGL_text_break_line(
    const OGL_text_metrics& metrics, const char* start, const char* end, float wrap_width, float fixed_advance)
{
    OGL_text_line line;
    line.begin = start;
    // Every character of the line is looked up even with a fixed advance: looking up renders and packs the glyph,
    // and the atlas must hold the whole line before it is uploaded for drawing.
    if (!OGL_text_wraps(wrap_width)) {
        const char* p = start;
        float width = 0.0f;
        while (p < end && !text_is_line_end(*p)) {
            const float advance = metrics(OGL_utf8_decode(p, end));
            width += fixed_advance != 0.0f ? fixed_advance : advance;
            p = OGL_utf8_next(p, end);
        }
        line.end = p;
        line.next = p < end ? p + 1 : end;
        line.width = width;
        return line;
    }

    // With a fixed advance the running width is in UI units, so the limit is too; otherwise both are pixels.
    const float limit = fixed_advance != 0.0f ? wrap_width : wrap_width * metrics.scale;
    float width = 0.0f;
    const char* break_at = nullptr;
    float break_width = 0.0f;
    uint32_t previous = 0;
    for (const char* p = start; p < end;) {
        if (text_is_line_end(*p)) {
            line.end = p;
            line.next = p + 1;
            line.width = width;
            return line;
        }
        const uint32_t code_point = OGL_utf8_decode(p, end);
        // A break at the very start of the line would give an empty line and take nothing.
        if (p > start && (code_point == k_text_space || previous == '/' || previous == '\\')) {
            break_at = p;
            break_width = width;
        }
        const char* next = OGL_utf8_next(p, end);
        const float advance = metrics(code_point);
        const float counted = fixed_advance != 0.0f ? fixed_advance : advance;
        if (width + counted > limit) {
            if (break_at != nullptr) {
                line.end = break_at;
                line.width = break_width;
            } else if (p == start) {
                line.end = next;
                line.width = 0.0f;
            } else {
                line.end = p;
                line.width = width;
            }
            line.next = text_skip_spaces(line.end, end);
            return line;
        }
        width += counted;
        previous = code_point;
        p = next;
    }
    line.end = end;
    line.next = end;
    line.width = width;
    return line;
}

float OGL_text_layout_run(const OGL_text_metrics& metrics, const OGL_text_run_layout& layout, const char* begin,
    const char* end, OGL_text_glyph_sink& sink)
{
    end = text_resolve_end(begin, end);
    if (begin == nullptr || begin >= end)
        return layout.y;

    const float scale = metrics.scale;
    const bool wraps = OGL_text_wraps(layout.wrap_width);
    const float fixed = layout.fixed_advance;
    // Line widths are in UI units with a fixed advance and in pixels otherwise.
    const float k = fixed != 0.0f ? 1.0f : scale;
    float y = layout.y;
    float last_y = y;
    for (const char* p = begin; p < end;) {
        const OGL_text_line line = OGL_text_break_line(metrics, p, end, layout.wrap_width, fixed);
        float x = layout.x;
        if (layout.alignment == 1)
            x = text_snap(x - line.width / (2.0f * k), scale);
        else if (layout.alignment == 2)
            x = x - line.width / k;
        x = text_snap(x, scale);
        y = text_snap(y, scale);
        last_y = y;
        if (line.begin < line.end) {
            sink.on_line();
            for (const char* c = line.begin; c < line.end; c = OGL_utf8_next(c, line.end)) {
                const float advance = sink.on_glyph(OGL_utf8_decode(c, line.end), x, y);
                x += fixed != 0.0f ? fixed : text_snap_advance(advance / scale);
            }
        }
        if (wraps)
            y -= layout.line_height;
        p = line.next;
    }
    return last_y;
}

// [SECTION] OGL_font: measuring and fitting

float OGL_font::measure_text(const char* begin, const char* end)
{
    return OGL_text_measure(OGL_text_metrics_of(*this), begin, end);
}

float OGL_font::measure_string(std::string_view text)
{
    if (text.empty())
        return 0.0f;
    return measure_text(text.data(), text.data() + text.size());
}

const char* OGL_font::fit_text(const char* begin, const char* end, float width, bool word_break)
{
    return OGL_text_fit(OGL_text_metrics_of(*this), begin, end, width, word_break);
}

const char* OGL_font::fit_text_from_end(const char* begin, const char* end, float width)
{
    return OGL_text_fit_from_end(OGL_text_metrics_of(*this), begin, end, width);
}

int32_t OGL_font::paragraph_line_count(const char* begin, const char* end, float width)
{
    return OGL_text_paragraph_line_count(OGL_text_metrics_of(*this), begin, end, width);
}

int32_t OGL_font::wrapped_line_count(std::string_view text, float width)
{
    if (text.empty())
        return 1;
    return wrapped_line_count_range(text.data(), text.data() + text.size(), width);
}

int32_t OGL_font::wrapped_line_count_range(const char* begin, const char* end, float width)
{
    return OGL_text_wrapped_line_count(OGL_text_metrics_of(*this), begin, end, width);
}

// [SECTION] the glyph batch and the font shader

namespace {

constexpr uint32_t k_text_quads = gfx_primitive_quads;
constexpr uint32_t k_text_batch_usage = 5;
// Two position and two texture coordinates.
constexpr gfx_vertex_components k_text_vertex_components = 0x2002;
constexpr uint32_t k_text_atlas_slot = 0;
constexpr uint32_t k_text_tab = 9;
constexpr float k_text_degrees = 0.017453294f;
// The categories of offscreen passes whose pipelines the font shader prepares.
constexpr uint32_t k_text_pipeline_categories = 787;

gfx_vertex_layout text_vertex_layout()
{
    gfx_vertex_layout layout;
    layout.components = k_text_vertex_components;
    return layout;
}

// The font module, made once by OGL_font::init_once on the main thread and read by the drawing thread after.
std::atomic<gfx_shader_module*> s_text_font_module { nullptr };

// 2 while two-channel text is drawn, otherwise 0: a word of the drawing thread's state, like the text blend modes.
thread_local uint8_t t_text_two_channel_marker = 0;

void text_map_batch(OGL_glyph_batch& batch)
{
    batch.count = 0;
    if (!batch.buffer)
        return;
    batch.write = reinterpret_cast<float*>(
        batch.buffer->map(uint64_t(OGL_glyph_batch::max_glyphs) * OGL_glyph_batch::vertices_per_glyph));
}

// The font shader's variant for the batch's BORDER and PHOTOMETRIC_AWARE values.
gfx_shader_pipeline_desc text_font_request(uint32_t border, uint32_t photometric)
{
    gfx_shader_pipeline_desc request;
    request.specializations = { border, photometric };
    return request;
}

// Binds the two sets the font shader reads, right before a glyph draw: the draw constants (transform, colour slots
// 2 and 7, environment) and the atlas. False when they could not be bound; the draw is then left out, since
// drawing without them would read sets of another layout.
bool text_bind_font_sets(const OGL_glyph_batch& batch)
{
    gfx_shader_module* module = OGL_font_shader_module();
    if (!module || !batch.owner || !batch.shader_bound)
        return false;
    gfx_texture* atlas = batch.owner->atlas_texture().get();
    if (!atlas || atlas->m_view_handle == 0)
        return false;
    const gfx_shader_pipeline_desc request = text_font_request(batch.border, batch.photometric);
    if (!OGL_bind_draw_constants(module, request))
        return false;
    gfx_bindable_image* images[1] = { atlas };
    return OGL_bind_shader_set(module, request, OGL_shader_set_images, images);
}

// Draws what the batch holds and leaves it unmapped.
void text_draw_batch(OGL_glyph_batch& batch)
{
    if (!batch.buffer || batch.write == nullptr)
        return;
    const uint32_t vertices = batch.count * OGL_glyph_batch::vertices_per_glyph;
    batch.buffer->unmap_used(vertices);
    batch.write = nullptr;
    if (batch.count > 0 && text_bind_font_sets(batch)) {
        gfx_bind_vertex_buffer(text_vertex_layout(), batch.buffer->get_memory_ref());
        gfx_draw(k_text_quads, 0, vertices, 1);
    }
    batch.count = 0;
}

void text_bind_atlas(gfx_texture* texture)
{
    // The per-draw set's binding data is the command buffer's slot table; an image slot holds the image pointer.
    gfx_bind_constant_buffer(
        reinterpret_cast<gfx_buffer*>(static_cast<gfx_bindable_image*>(texture)), k_text_atlas_slot);
}

// A "Font atlas" texture with its storage from the start, so that a draw recorded right after the first upload
// samples it: the upload copies into this image instead of into a new one that shows only once it has executed.
gfx_object_handle<gfx_texture> text_make_atlas_texture(
    gfx_logical_device* device, gfx_render_surface_format format, uint32_t width, uint32_t height)
{
    gfx_texture_desc desc;
    desc.type = texture_2d;
    desc.format = format;
    desc.usage = gfx_texture_usage_sampled;
    desc.width = width;
    desc.height = height;
    gfx_sampler_desc sampler;
    sampler.min_lod = -1000.0f;
    sampler.max_lod = 1000.0f;
    gfx_object_handle<gfx_storage_provider> provider = device->create_storage_provider();
    if (!provider)
        return {};
    gfx_object_handle<gfx_texture> texture = device->create_texture(desc, sampler, "Font atlas", provider.get(), false);
    provider->commit();
    if (texture && texture->m_view_handle == 0)
        texture.reset();
    return texture;
}

// Copies the whole CPU atlas into the texture through the root queue's transfer batch, which is submitted before
// the command buffers that draw with it. False when the device has no transfer coordinator or staging memory.
bool text_upload_atlas(gfx_logical_device* device, gfx_texture* texture, const uint8_t* pixels, uint64_t bytes)
{
    gfx_transfer_coordinator* coordinator = device->get_transfer_coordinator();
    if (!coordinator)
        return false;
    gfx_object_handle<gfx_transfer_buffer> staging
        = coordinator->create_transfer_buffer(0, gfx_transfer_upload, bytes, "Font atlas transfer");
    if (!staging)
        return false;
    std::memcpy(staging->get_mapped_pointer(0), pixels, bytes);
    gfx_buffer_image_region region;
    region.width = texture->desc().width;
    region.height = texture->desc().height;
    gfx_object_handle<gfx_texture> target = gfx_object_handle<gfx_texture>::retain(texture);
    coordinator->schedule(gfx_transfer_root_queue, [staging, target, region](gfx_transfer_encoder& encoder) {
        // The encoder keeps both until the copy has executed, whatever the font does meanwhile.
        encoder.copy_buffer_to_image(staging->get_memory_ref(), target.get(), std::span(&region, 1));
        encoder.retain(staging.get());
    });
    return true;
}

// Brings the font's atlas texture up to date with its CPU atlas and binds it; answers whether there is an atlas
// image to draw from. A new size or format makes a new texture; glyphs the batch holds are drawn with the old one
// first.
bool text_update_atlas(OGL_font& font, OGL_glyph_batch& batch)
{
    gfx_object_handle<gfx_texture>& texture = font.atlas_texture();
    if (font.atlas_dirty() && font.atlas_height() > 0 && font.atlas_pixels()) {
        gfx_logical_device* device = gfx_get_current_device();
        const uint32_t width = uint32_t(font.atlas_width());
        const uint32_t height = uint32_t(font.atlas_height());
        const gfx_render_surface_format format
            = font.bytes_per_texel() == 2 ? gfx_render_surface_format::rg8 : gfx_render_surface_format::r8;
        if (!texture || texture->desc().width != width || texture->desc().height != height
            || texture->desc().format != format) {
            if (texture && batch.count > 0 && batch.owner == &font) {
                text_draw_batch(batch);
                text_map_batch(batch);
            }
            texture = device ? text_make_atlas_texture(device, format, width, height) : gfx_object_handle<gfx_texture> {};
        }
        const uint64_t bytes = uint64_t(width) * height * uint64_t(font.bytes_per_texel());
        if (texture && device && text_upload_atlas(device, texture.get(), font.atlas_pixels(), bytes))
            font.clear_atlas_dirty();
    }
    if (!texture || texture->m_view_handle == 0)
        return false;
    text_bind_atlas(texture.get());
    return true;
}

bool text_target_is_photometric()
{
    if (!gfx_in_render_pass())
        return false;
    return OGL_format_is_photometric(gfx_get_current_pipeline_info().bytes[0]);
}

gfx_shader_module_desc text_font_module_desc()
{
    gfx_shader_module_desc desc;
    desc.name = "font";
    (void)OGL_shader_mapping_digest("font", desc.expected_mapping_digest);
    desc.stages = { gfx_stage_vertex, gfx_stage_fragment };
    desc.specializations = { { "BORDER", 2 }, { "PHOTOMETRIC_AWARE", 2 } };
    // Vertex inputs a glyph quad never has; the module's instances are matched without them.
    desc.ignored_attributes = { "a_color", "a_texcoord1" };
    return desc;
}

gfx_graphics_pipeline_allowed_state text_font_allowed_state()
{
    gfx_graphics_pipeline_allowed_state allowed;
    allowed.allow_primitive_type(gfx_primitive_triangles);
    allowed.allow_cull_face(gfx_cull_back);
    allowed.allow_blend_mode(gfx_blend_blend);
    allowed.allow_blend_mode(gfx_blend_premultiply);
    allowed.allow_depth_mode(gfx_depth_none);
    allowed.allow_depth_mode(gfx_depth_test);
    allowed.allow_stencil_op(gfx_stencil_none);
    allowed.allow_stencil_op(gfx_stencil_test_ref_is_eq);
    allowed.allow_stencil_op(gfx_stencil_test_ref_is_neq);
    allowed.allow_polygon_mode(gfx_polygon_fill);
    allowed.allow_color_mask(gfx_color_mask_rgba);
    allowed.allow_alpha_mask(gfx_alpha_mask_none);
    allowed.set_vertex_components(k_text_vertex_components);
    return allowed;
}

void text_build_font_pipelines(
    gfx_shader_module* module, std::span<gfx_render_pass* const> passes, UTL_continuation_group* group)
{
    if (!module)
        return;
    const gfx_graphics_pipeline_allowed_state allowed = text_font_allowed_state();
    for (gfx_render_pass* pass : passes) {
        if (!pass)
            continue;
        for (uint32_t border = 0; border < 2; ++border) {
            for (uint32_t photometric = 0; photometric < 2; ++photometric) {
                gfx_shader_pipeline_desc request;
                request.rendering_infos.push_back(pass->pipeline_info());
                request.specializations = { border, photometric };
                module->build_pipelines(allowed, request, group ? group->make_continuation() : UTL_continuation {});
            }
        }
    }
}

} // namespace

OGL_glyph_batch& OGL_glyph_batch_get()
{
    // Never destroyed: its streaming buffer belongs to the device's allocators, which outlive no static destructor.
    static OGL_glyph_batch* batch = new OGL_glyph_batch;
    return *batch;
}

gfx_shader_module* OGL_font_shader_module() { return s_text_font_module.load(std::memory_order_acquire); }

uint8_t OGL_text_two_channel_marker() { return t_text_two_channel_marker; }

void OGL_font::init_once(UTL_continuation_group* group)
{
    static std::once_flag once;
    std::call_once(once, [group] {
        gfx_logical_device* device = gfx_get_current_device();
        if (!device)
            return;
        gfx_shader_module* module = device->create_shader_module(text_font_module_desc());
        s_text_font_module.store(module, std::memory_order_release);
        if (!module)
            return;
        (void)OGL_add_pipeline_builder(
            k_text_pipeline_categories,
            [module](uint32_t, std::span<gfx_render_pass* const> passes, UTL_continuation_group* rebuild) {
                text_build_font_pipelines(module, passes, rebuild);
            },
            "font shader", group);
    });
}

// [SECTION] OGL_font: drawing

void OGL_font::begin_draw(int32_t text_color, int32_t outline_color, float alpha, bool depth_test)
{
    if (m_draw_depth++ > 0)
        return;
    const bool two_channel = m_effect.two_channel != 0;
    OGL_glyph_batch& batch = OGL_glyph_batch_get();
    // Another font's glyphs still waiting (its outermost pair is open around this one) are drawn first, while its
    // shader, colours and atlas are still the ones set.
    text_draw_batch(batch);

    batch.owner = this;
    batch.border = two_channel ? 1u : 0u;
    batch.photometric = text_target_is_photometric() ? 1u : 0u;
    batch.shader_bound = false;
    if (gfx_shader_module* module = OGL_font_shader_module()) {
        if (gfx_shader* shader = module->get_shader(text_font_request(batch.border, batch.photometric), nullptr)) {
            gfx_bind_shader(shader, module->name());
            batch.shader_bound = true;
        }
    }
    gfx_enable_blending(true);
    gfx_set_depth_mode(depth_test ? gfx_depth_test : gfx_depth_none);

    const OGL_rgba color = OGL_palette_rgba(text_color, alpha);
    OGL_thread_state* state = OGL_get_thread_state();
    if (state) {
        state->color[0] = color.r;
        state->color[1] = color.g;
        state->color[2] = color.b;
        state->color[3] = color.a;
    }
    OGL_set_color_slot(OGL_color_slot_draw, color);

    OGL_rgba outline {};
    if (two_channel && outline_color != text_color) {
        const OGL_rgb rgb = OGL_palette_color(outline_color); // -1 reads as black
        outline = { rgb.r, rgb.g, rgb.b, alpha };
    }
    OGL_set_color_slot(OGL_color_slot_outline, outline);

    if (!batch.buffer) {
        if (gfx_logical_device* device = gfx_get_current_device())
            batch.buffer = std::make_unique<gfx_vertex_buffer_streaming>(
                text_vertex_layout(), static_cast<gfx_buffer_factory*>(device), k_text_batch_usage);
    }
    text_map_batch(batch);

    if (two_channel) {
        gfx_set_blend_mode(state ? state->text_two_channel_blend_mode : OGL_blend_premultiply);
        t_text_two_channel_marker = 2;
    }
}

void OGL_font::end_draw()
{
    if (m_draw_depth <= 0)
        return;
    if (--m_draw_depth > 0)
        return;
    OGL_glyph_batch& batch = OGL_glyph_batch_get();
    if (batch.owner == this) {
        text_draw_batch(batch);
        batch.owner = nullptr;
    }
    if (m_effect.two_channel != 0) {
        const OGL_thread_state* state = OGL_get_thread_state();
        gfx_set_blend_mode(state ? state->text_blend_mode : OGL_blend_normal);
        t_text_two_channel_marker = 0;
    }
}

void OGL_font_release_glyph_batch(const OGL_font* font)
{
    OGL_glyph_batch& batch = OGL_glyph_batch_get();
    if (batch.owner != font)
        return;
    // Glyphs of a font that goes are never drawn: their atlas goes with it.
    if (batch.buffer && batch.write != nullptr)
        batch.buffer->unmap_used(0);
    batch.write = nullptr;
    batch.count = 0;
    batch.owner = nullptr;
}

float OGL_font::emit_glyph_quad(
    uint32_t code_point, float x, float y, OGL_glyph_batch& batch, float pivot_x, float pivot_y, float angle)
{
    if (code_point == k_text_tab)
        return get_glyph(k_text_tab);
    const OGL_glyph* glyph = find_glyph(code_point);
    if (glyph == nullptr)
        glyph = find_glyph(k_OGL_replacement_char);
    if (glyph == nullptr)
        return 0.0f;
    // A glyph the atlas refused keeps its advance, so that drawn text lines up with measured text.
    if (!glyph->drawable())
        return glyph->m_advance;
    if (batch.write == nullptr || m_atlas_width <= 0 || m_atlas_height <= 0)
        return glyph->m_advance;

    const float s = m_scale;
    const float left = x + glyph->m_offset_x / s;
    const float bottom = y + glyph->m_offset_y / s;
    const float right = left + float(glyph->m_x1 - glyph->m_x0) / s;
    const float top = bottom + float(glyph->m_y1 - glyph->m_y0) / s;
    const float u_left = float(glyph->m_x0) / float(m_atlas_width);
    const float u_right = float(glyph->m_x1) / float(m_atlas_width);
    const float v_bottom = float(glyph->m_y0) / float(m_atlas_height);
    const float v_top = float(glyph->m_y1) / float(m_atlas_height);

    float corners[4][2] = { { left, bottom }, { left, top }, { right, top }, { right, bottom } };
    if (angle != 0.0f) {
        const float c = std::cos(angle * k_text_degrees);
        const float sn = std::sin(angle * k_text_degrees);
        for (auto& corner : corners) {
            const float dx = corner[0] - pivot_x;
            const float dy = corner[1] - pivot_y;
            corner[0] = pivot_x + c * dx + sn * dy;
            corner[1] = pivot_y + c * dy - sn * dx;
        }
    }
    const float texcoords[4][2]
        = { { u_left, v_bottom }, { u_left, v_top }, { u_right, v_top }, { u_right, v_bottom } };
    float* out = batch.write;
    for (int i = 0; i < 4; ++i) {
        *out++ = corners[i][0];
        *out++ = corners[i][1];
        *out++ = texcoords[i][0];
        *out++ = texcoords[i][1];
    }
    batch.write = out;
    if (++batch.count >= OGL_glyph_batch::max_glyphs) {
        text_draw_batch(batch);
        text_map_batch(batch);
    }
    return glyph->m_advance;
}

namespace {

// Places a run's glyphs into the batch, bringing the atlas texture up to date before each line.
class text_font_sink final : public OGL_text_glyph_sink {
public:
    text_font_sink(OGL_font& font, OGL_glyph_batch& batch, float pivot_x, float pivot_y, float angle,
        std::function<bool()> prepare_line)
        : m_font(font)
        , m_batch(batch)
        , m_pivot_x(pivot_x)
        , m_pivot_y(pivot_y)
        , m_angle(angle)
        , m_prepare_line(std::move(prepare_line))
    {
    }
    void on_line() override { m_atlas_shown = m_prepare_line(); }
    float on_glyph(uint32_t code_point, float x, float y) override
    {
        if (!m_atlas_shown) {
            // The atlas has no image on the device yet: the pen moves on, nothing is drawn from an empty image.
            if (code_point == k_text_tab)
                return m_font.get_glyph(k_text_tab);
            const OGL_glyph* glyph = m_font.find_glyph(code_point);
            if (glyph == nullptr)
                glyph = m_font.find_glyph(k_OGL_replacement_char);
            return glyph != nullptr ? glyph->m_advance : 0.0f;
        }
        return m_font.emit_glyph_quad(code_point, x, y, m_batch, m_pivot_x, m_pivot_y, m_angle);
    }

private:
    OGL_font& m_font;
    OGL_glyph_batch& m_batch;
    float m_pivot_x;
    float m_pivot_y;
    float m_angle;
    std::function<bool()> m_prepare_line;
    bool m_atlas_shown = false;
};

} // namespace

float OGL_font::draw_run(int32_t text_color, int32_t outline_color, float x, float y, const char* begin,
    const char* end, float fixed_advance, float wrap_width, int32_t alignment, float alpha, float pivot_x,
    float pivot_y, float angle)
{
    end = text_resolve_end(begin, end);
    if (begin == nullptr || begin >= end)
        return y;
    const bool implicit = m_draw_depth == 0;
    if (implicit)
        begin_draw(text_color, outline_color, alpha, false);

    OGL_glyph_batch& batch = OGL_glyph_batch_get();
    // Before each line: the glyphs its measuring packed are uploaded, and the atlas is bound. Answers whether the
    // atlas has an image the device can sample.
    auto prepare_line = [this, &batch]() -> bool { return text_update_atlas(*this, batch); };

    OGL_text_run_layout layout;
    layout.x = x;
    layout.y = y;
    layout.fixed_advance = fixed_advance;
    layout.wrap_width = wrap_width;
    layout.alignment = alignment;
    layout.line_height = line_height();
    text_font_sink sink(*this, batch, pivot_x, pivot_y, angle, prepare_line);
    const float last_y = OGL_text_layout_run(OGL_text_metrics_of(*this), layout, begin, end, sink);

    if (implicit)
        end_draw();
    return last_y;
}
