// What the 2D layer costs per frame: a screen's worth of text (2,000 glyphs in 40 lines of 50) and 500 rectangles
// drawn through the draw context into an offscreen 1280 x 720 target on the CPU Vulkan device, beside a frame that
// only clears the same target. Both frames are submitted and waited for, without a read-back. Reported: frames per
// second (the "frames" rate) and CPU time per frame (the CPU column); the wall time includes the CPU driver's own
// rasterising, which a GPU would take off the drawing thread. A frame of the 500 rectangles alone stands beside
// them, and a frame of the text alone.
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/tests/ogl_draw_canvas.h"
#include "core/TEX/tman.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_startup.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>
#include <string>

namespace {

constexpr uint32_t frame_width = 1280;
constexpr uint32_t frame_height = 720;
constexpr int text_lines = 40;
constexpr int glyphs_per_line = 50;
constexpr int rectangles = 500;
constexpr float clear_colour[4] = { 0.05f, 0.06f, 0.06f, 1.0f };

struct bench_2d_state {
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
void draw_rectangles(OGL_draw_context& context)
{
    context.bind_texture(tman_class::global().white());
    for (int i = 0; i < rectangles; ++i) {
        const float x = float((i % 50) * 25);
        const float y = float((i / 50) * 16);
        context.set_palette_color(i % 2 ? 31 : 33, 1.0f);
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
}

// One frame per iteration: clear, draw through the global draw context, flush, submit.
template <typename Draw>
void run_frames(benchmark::State& state, Draw draw)
{
    for (auto _ : state) {
        g_state->canvas->begin(clear_colour);
        OGL_draw_context& context = OGL_global_draw_context();
        context.init();
        context.reset_state();
        draw(context);
        context.clear_scissor();
        context.finish();
        (void)g_state->canvas->end(false);
    }
    count_frames(state);
}

void BM_rectangles_frame(benchmark::State& state)
{
    run_frames(state, [](OGL_draw_context& context) { draw_rectangles(context); });
}
BENCHMARK(BM_rectangles_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    state.canvas = std::make_unique<ogl_draw_canvas>(device, frame_width, frame_height);
    state.font = std::make_unique<OGL_font>(OGL_font::kind_ascii);
    state.font->load("RESOURCE:DejaVuSans.ttf", 0, 0.0f, 0.0f, 13.0f, 1.0f);
    for (int i = 0; i < glyphs_per_line; ++i)
        state.line.push_back(char('A' + (i * 7) % 58));
    g_state = &state;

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
