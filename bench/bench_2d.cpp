// What the 2D layer costs per frame: a screen's worth of text (2,000 glyphs in 40 lines of 50) and 500 rectangles
// drawn through the draw context into an offscreen 1280 x 720 target on the CPU Vulkan device, beside a frame that
// only clears the same target. Both frames are submitted and waited for, without a read-back. Reported: frames per
// second (the "frames" rate) and CPU time per frame (the CPU column); the wall time includes the CPU driver's own
// rasterising, which a GPU would take off the drawing thread. A frame of the 500 rectangles alone stands beside
// them, and a frame of the text alone.
//
// The rectangles' anchor: the same vertices (each with its colour) written into one vertex buffer and drawn with
// one pipeline in one draw call, the least a frame of them can cost on this device. BM_rectangles_beside_one_draw
// draws a frame through the draw context and an anchor frame in turn and reports the medians of both wall times
// (context_ms, one_draw_ms) and their ratio (context_over_one_draw), so that a loaded machine weighs on both alike.
//
// Texture switches: the same rectangles, each in the texture of its own image (the white texture and the
// checkerboard in turn), as skinned widgets draw; their anchor draws them grouped by texture, one bind and one draw
// per texture. BM_texture_switches_beside_grouped reports context_ms, grouped_ms and context_over_grouped, with its
// aim beside it (aim_context_over_grouped): a frame that switches textures at every rectangle within twice the
// grouped frame. A switch is cheap when it costs the device nothing: on a device that indexes sampler arrays per
// fragment the draw context names each rectangle's texture in its vertices (the texture table), so that both
// frames are one draw with one descriptor set; a new set bound between draws costs the CPU device a copy of its
// whole fragment state per draw.
// BM_texture_switches_beside_grouped_without_table reports the same pair with the table off. Before the
// benchmarks run, every anchor frame is read back once and must be the picture of the frame it stands beside, and
// the switching frame must draw the same picture with the table and without it.
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/OGL_legacy_shaders.h"
#include "core/OGL/OGL_palette.h"
#include "core/OGL/tests/ogl_draw_canvas.h"
#include "core/TEX/tman.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_startup.h"
#include "core/types/UTL_services.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_texture.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t frame_width = 1280;
constexpr uint32_t frame_height = 720;
constexpr int text_lines = 40;
constexpr int glyphs_per_line = 50;
constexpr int rectangles = 500;
constexpr float clear_colour[4] = { 0.05f, 0.06f, 0.06f, 1.0f };

struct bench_2d_state {
    gfx_logical_device* device = nullptr;
    std::unique_ptr<ogl_draw_canvas> canvas;
    std::unique_ptr<OGL_font> font;
    std::string line; // 50 printable characters
};

bench_2d_state* g_state = nullptr;

void count_frames(benchmark::State& state)
{
    state.counters["frames"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_clear_only_frame(benchmark::State& state)
{
    for (auto _ : state) {
        g_state->canvas->begin(clear_colour);
        OGL_draw_context& context = OGL_global_draw_context();
        context.init();
        context.reset_state();
        context.finish();
        (void)g_state->canvas->end(false);
    }
    count_frames(state);
}
BENCHMARK(BM_clear_only_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

// 500 rectangles of 20 x 12 in a grid, alternating colours, as list rows and buttons would be.
float rectangle_x(int i) { return float((i % 50) * 25); }
float rectangle_y(int i) { return float((i / 50) * 16); }
int32_t rectangle_colour(int i) { return i % 2 ? 31 : 33; }

void draw_rectangle(OGL_draw_context& context, int i)
{
    const float x = rectangle_x(i);
    const float y = rectangle_y(i);
    context.set_palette_color(rectangle_colour(i), 1.0f);
    float* vertices = nullptr;
    uint32_t* indices = nullptr;
    const int32_t base = context.begin_indexed_vertices(3, 4, 6, &vertices, &indices);
    const float quad[16] = { x, y, 0, 0, x, y + 12, 0, 1, x + 20, y, 1, 0, x + 20, y + 12, 1, 1 };
    for (float value : quad)
        *vertices++ = value;
    const uint32_t order[6] = { 0, 1, 2, 2, 1, 3 };
    for (uint32_t index : order)
        *indices++ = uint32_t(base) + index;
    context.end_indexed_vertices(0, 0);
}

void draw_rectangles(OGL_draw_context& context)
{
    context.bind_texture(tman_class::global().white());
    for (int i = 0; i < rectangles; ++i)
        draw_rectangle(context, i);
}

// Skinned widgets: each rectangle in the texture of its own image, here the white texture and the checkerboard in
// turn, so that every rectangle switches the texture.
TEX_obj* rectangle_texture(int i) { return i % 2 ? tman_class::global().checkerboard() : tman_class::global().white(); }

void draw_textured_rectangles(OGL_draw_context& context)
{
    for (int i = 0; i < rectangles; ++i) {
        context.bind_texture(rectangle_texture(i));
        draw_rectangle(context, i);
    }
}

// Their anchor: the same rectangles grouped by texture, one bind and one draw per texture. The rectangles do not
// overlap, so the picture is the same.
void draw_textured_rectangles_grouped(OGL_draw_context& context)
{
    for (int first = 0; first < 2; ++first) {
        context.bind_texture(rectangle_texture(first));
        for (int i = first; i < rectangles; i += 2)
            draw_rectangle(context, i);
    }
}

// One frame: clear, draw through the global draw context, flush, submit; the picture read back when asked for.
template <typename Draw> ogl_canvas_picture frame_through_context(Draw draw, bool read_back)
{
    g_state->canvas->begin(clear_colour);
    OGL_draw_context& context = OGL_global_draw_context();
    context.init();
    context.reset_state();
    draw(context);
    context.clear_scissor();
    context.finish();
    return g_state->canvas->end(read_back);
}

// One frame per iteration: clear, draw through the global draw context, flush, submit.
template <typename Draw> void run_frames(benchmark::State& state, Draw draw)
{
    for (auto _ : state)
        (void)frame_through_context(draw, false);
    count_frames(state);
}

void BM_rectangles_frame(benchmark::State& state)
{
    run_frames(state, [](OGL_draw_context& context) { draw_rectangles(context); });
}
BENCHMARK(BM_rectangles_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor's buffers: position, colour and texture coordinates per vertex, 32-bit indices.
struct one_draw_buffers {
    OGL_vertex_format layout = OGL_make_vertex_format(2, 0, 4, 2, 0);
    gfx_vertex_buffer_streaming vertices;
    gfx_index_buffer_streaming indices;

    explicit one_draw_buffers(gfx_logical_device* device)
        : vertices(layout, device, gfx_buffer_usage_vertex | gfx_buffer_usage_storage)
        , indices(device, gfx_buffer_usage_index | gfx_buffer_usage_storage)
    {
    }
};

// The same rectangles written into one vertex buffer and drawn in one call with the draw context's own pipeline
// (its stock state, the white texture, the shared sets), between the same clear and flush as the other frames.
void draw_rectangles_in_one_draw(one_draw_buffers& buffers)
{
    float* vertex = reinterpret_cast<float*>(buffers.vertices.map(uint64_t(rectangles) * 4));
    uint32_t* index = reinterpret_cast<uint32_t*>(buffers.indices.map(uint64_t(rectangles) * 6));
    for (int i = 0; i < rectangles; ++i) {
        const float x = rectangle_x(i);
        const float y = rectangle_y(i);
        const OGL_rgb rgb = OGL_palette_color(rectangle_colour(i));
        const float corners[4][4]
            = { { x, y, 0, 0 }, { x, y + 12, 0, 1 }, { x + 20, y, 1, 0 }, { x + 20, y + 12, 1, 1 } };
        for (const auto& corner : corners) {
            const float values[8] = { corner[0], corner[1], rgb.r, rgb.g, rgb.b, 1.0f, corner[2], corner[3] };
            for (float value : values)
                *vertex++ = value;
        }
        const uint32_t order[6] = { 0, 1, 2, 2, 1, 3 };
        for (uint32_t corner : order)
            *index++ = uint32_t(i * 4) + corner;
    }
    buffers.vertices.unmap();
    buffers.indices.unmap();

    gfx_object_handle<gfx_bindable_image> white = tman_class::global().white()->get_gfx_texture();
    gfx_bind_constant_buffer(reinterpret_cast<gfx_buffer*>(white.get()), 0);
    gfx_shader_module* module = OGL_legacy_flat_module();
    const gfx_shader_pipeline_desc& request = OGL_current_legacy_request();
    (void)OGL_bind_draw_constants(module, request);
    gfx_bindable_image* images[2] = { white.get(), white.get() };
    (void)OGL_bind_shader_set(module, request, OGL_shader_set_images, images);
    gfx_bind_vertex_and_index_buffers(
        buffers.layout, buffers.vertices.get_memory_ref(), buffers.indices.get_memory_ref());
    gfx_draw_indexed(gfx_primitive_triangles, 0, uint32_t(rectangles) * 6, 0, 1, 0);
}

void BM_rectangles_one_draw_frame(benchmark::State& state)
{
    one_draw_buffers buffers(g_state->device);
    run_frames(state, [&buffers](OGL_draw_context&) { draw_rectangles_in_one_draw(buffers); });
}
BENCHMARK(BM_rectangles_one_draw_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Whether two frames draw the same picture: both read back, pixel for pixel.
template <typename Draw, typename Anchor> bool draws_the_same(Draw draw, Anchor anchor)
{
    const ogl_canvas_picture drawn = frame_through_context(draw, true);
    const ogl_canvas_picture anchored = frame_through_context(anchor, true);
    return !drawn.rgba.empty() && drawn.rgba == anchored.rgba;
}

// Whether the anchors draw what the draw context draws.
bool anchors_draw_the_same()
{
    one_draw_buffers buffers(g_state->device);
    return draws_the_same([](OGL_draw_context& context) { draw_rectangles(context); },
               [&buffers](OGL_draw_context&) { draw_rectangles_in_one_draw(buffers); })
        && draws_the_same([](OGL_draw_context& context) { draw_textured_rectangles(context); },
            [](OGL_draw_context& context) { draw_textured_rectangles_grouped(context); })
        && draws_the_same([](OGL_draw_context& context) { draw_textured_rectangles(context); },
            [](OGL_draw_context& context) {
                context.set_texture_table_enabled(false);
                draw_textured_rectangles(context);
                context.set_texture_table_enabled(true);
            });
}

// A frame through the draw context and an anchor frame in turn; the medians of both and their ratio.
template <typename Draw, typename Anchor>
void run_beside(benchmark::State& state, Draw draw, Anchor anchor, const char* anchor_name)
{
    std::vector<double> context_ms;
    std::vector<double> anchor_ms;
    auto timed_frame = [](auto draw_frame) {
        const auto start = std::chrono::steady_clock::now();
        (void)frame_through_context(draw_frame, false);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        context_ms.push_back(timed_frame(draw));
        anchor_ms.push_back(timed_frame(anchor));
    }
    auto median = [](std::vector<double>& values) {
        if (values.empty())
            return 0.0;
        std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    const double context_median = median(context_ms);
    const double anchor_median = median(anchor_ms);
    state.counters["context_ms"] = context_median;
    state.counters[std::string(anchor_name) + "_ms"] = anchor_median;
    state.counters["context_over_" + std::string(anchor_name)]
        = anchor_median > 0.0 ? context_median / anchor_median : 0.0;
}

void BM_rectangles_beside_one_draw(benchmark::State& state)
{
    one_draw_buffers buffers(g_state->device);
    run_beside(
        state, [](OGL_draw_context& context) { draw_rectangles(context); },
        [&buffers](OGL_draw_context&) { draw_rectangles_in_one_draw(buffers); }, "one_draw");
}
BENCHMARK(BM_rectangles_beside_one_draw)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rectangles switching between two textures at every rectangle, beside the same rectangles grouped into one
// draw per texture.
void BM_texture_switches_frame(benchmark::State& state)
{
    run_frames(state, [](OGL_draw_context& context) { draw_textured_rectangles(context); });
}
BENCHMARK(BM_texture_switches_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_texture_switches_beside_grouped(benchmark::State& state)
{
    run_beside(
        state, [](OGL_draw_context& context) { draw_textured_rectangles(context); },
        [](OGL_draw_context& context) { draw_textured_rectangles_grouped(context); }, "grouped");
    state.counters["aim_context_over_grouped"] = 2.0;
}
BENCHMARK(BM_texture_switches_beside_grouped)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pair with the texture table off, as a device without it draws: every switch ends a draw and binds
// another set.
void BM_texture_switches_beside_grouped_without_table(benchmark::State& state)
{
    auto without_table = [](auto draw) {
        return [draw](OGL_draw_context& context) {
            context.set_texture_table_enabled(false);
            draw(context);
            context.set_texture_table_enabled(true);
        };
    };
    run_beside(state, without_table([](OGL_draw_context& context) { draw_textured_rectangles(context); }),
        without_table([](OGL_draw_context& context) { draw_textured_rectangles_grouped(context); }), "grouped");
}
BENCHMARK(BM_texture_switches_beside_grouped_without_table)->Unit(benchmark::kMillisecond)->UseRealTime();

// 40 lines of 50 glyphs, queued per line and drawn at the flush in one batch of the font's key.
void draw_text_lines(OGL_draw_context& context)
{
    for (int line = 0; line < text_lines; ++line) {
        context.draw_string(0, g_state->font.get(), 44, -1, 8.0f, float(frame_height) - 16.0f * float(line + 1),
            g_state->line, 0.0f, 10000.0f, 0, 1.0f);
    }
}

void BM_text_frame(benchmark::State& state)
{
    run_frames(state, [](OGL_draw_context& context) { draw_text_lines(context); });
}
BENCHMARK(BM_text_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_text_and_rectangles_frame(benchmark::State& state)
{
    run_frames(state, [](OGL_draw_context& context) {
        draw_rectangles(context);
        draw_text_lines(context);
    });
}
BENCHMARK(BM_text_and_rectangles_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // The benchmark's wiring: a lost device reported with what its queues were doing, as the program's.
    UTL_services<gfx_vk_check_services>::install(gfx_vk_diagnostic_check_services());
    UTL_services<gfx_vk_command_buffer_services>::install(gfx_vk_diagnostic_command_buffer_services());
    (void)gfx_vk_start_device();
    gfx_vk_logical_device* device = gfx_vk_started_device();
    if (!device) {
        std::fprintf(stderr, "bench_2d: no Vulkan device\n");
        return 1;
    }
    device->come_to_life_once();
    std::string error;
    if (!ogl_canvas_start_2d(device, error)) {
        std::fprintf(stderr, "bench_2d: the 2D layer did not start: %s\n", error.c_str());
        return 1;
    }

    bench_2d_state state;
    state.device = device;
    state.canvas = std::make_unique<ogl_draw_canvas>(device, frame_width, frame_height);
    state.font = std::make_unique<OGL_font>(OGL_font::kind_ascii);
    state.font->load("RESOURCE:DejaVuSans.ttf", 0, 0.0f, 0.0f, 13.0f, 1.0f);
    for (int i = 0; i < glyphs_per_line; ++i)
        state.line.push_back(char('A' + (i * 7) % 58));
    g_state = &state;
    if (!anchors_draw_the_same()) {
        std::fprintf(stderr, "bench_2d: an anchor does not draw what the draw context draws\n");
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    g_state = nullptr;
    state.canvas.reset();
    state.font.reset();
    device->wait_idle();
    gfx_vk_end_device();
    gfx_vk_destroy_instance();
    return 0;
}
