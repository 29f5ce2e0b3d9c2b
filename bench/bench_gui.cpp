// What the widget toolkit costs per frame beside the drawing it does. A screen of 2,010 widgets (41 rows, each a
// row of 16 cells; a cell is a packer holding a coloured spacer with a solid background and a three-letter label)
// is updated, laid out and drawn through the toolkit's three passes into an offscreen 1280 x 720 target on the CPU
// Vulkan device, beside a frame that draws the same 656 rectangles and 656 texts directly through the 2D layer at
// the positions the layout gave them. Reported per frame: the drawing thread's CPU time (cpu_ms_per_frame), and
// the toolkit's own share, (toolkit frame - bare frame) / bare frame, for a static screen (nothing changed, so the
// layout pass skips everything: the idle frame) and for a screen laid out whole every frame. The aim is a share
// below 1: the toolkit adds less than the drawing itself. On the CPU device the rasteriser runs on the same caches
// between frames, so the tree's walk starts cold every frame; its cost is mostly the memory it touches.
#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/tests/ogl_draw_canvas.h"
#include "core/TEX/tman.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_startup.h"
#include "core/types/UTL_services.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t frame_width = 1280;
constexpr uint32_t frame_height = 720;
constexpr int rows = 41;
constexpr int cells_per_row = 16;
constexpr float clear_colour[4] = { 0.05f, 0.06f, 0.06f, 1.0f };
constexpr gui_rect window { 0, 0, int32_t(frame_width), int32_t(frame_height) };

class bench_screen final : public gui_layout_widget_controller {
public:
    bench_screen() : gui_layout_widget_controller("bench screen")
    {
        gui_builder builder(this, gui_plain_skin_table(), 1.0f);
        builder.begin_vertical(3, 0, "screen");
        for (int row = 0; row < rows; ++row) {
            builder.begin_row(3, 2, "row");
            for (int cell = 0; cell < cells_per_row; ++cell) {
                builder.begin_packer("cell");
                builder.pack_left();
                builder.add_horizontal_space(20.0f);
                builder.add_solid_background(row % 2 ? 31 : 33, 1.0f);
                builder.set_last_widget_id(row % 2 ? 31 : 33);
                builder.pack_fill();
                std::string label;
                for (int i = 0; i < 3; ++i)
                    label.push_back(char('A' + (row * 7 + cell * 3 + i) % 26));
                builder.add_label(label, 0);
                builder.end_container();
            }
            builder.end_container();
        }
        builder.end_container();
        builder.finish();
    }
};

int count_widgets(const gui_widget* widget)
{
    int count = 1;
    for (const gui_widget* child : widget->children())
        count += count_widgets(child);
    return count;
}

// What the bare frame draws: the rectangles and texts where the layout put them.
struct bare_item {
    gui_rect rect;
    int32_t colour = 0;
    std::string text;
};

void collect_bare(gui_widget* widget, std::vector<bare_item>& out)
{
    if (!widget->decorators().empty())
        out.push_back({ widget->bounds(), widget->id(), {} }); // the spacer's id is its colour
    if (auto* text = dynamic_cast<gui_text*>(widget))
        out.push_back({ widget->bounds(), -1, text->get_text() });
    for (gui_widget* child : widget->children())
        collect_bare(child, out);
}

struct bench_gui_state {
    std::unique_ptr<ogl_draw_canvas> canvas;
    bench_screen* screen = nullptr;
    std::vector<bare_item> bare;
};

bench_gui_state* g_state = nullptr;

double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// CPU time per frame of the last run of each, to compute the shares at the end.
double g_bare_cpu = 0.0;

template <typename Frame>
double run_frames(benchmark::State& state, Frame frame)
{
    double cpu = 0.0;
    for (auto _ : state) {
        g_state->canvas->begin(clear_colour);
        const double start = thread_cpu_seconds();
        frame();
        cpu += thread_cpu_seconds() - start;
        (void)g_state->canvas->end(false);
    }
    const double per_frame = state.iterations() ? cpu / double(state.iterations()) : 0.0;
    state.counters["cpu_ms_per_frame"] = per_frame * 1000.0;
    return per_frame;
}

void draw_bare(OGL_draw_context& context)
{
    for (const bare_item& item : g_state->bare) {
        if (item.colour >= 0) {
            context.bind_texture(tman_class::global().white());
            context.set_palette_color(item.colour, 1.0f);
            float* vertices = nullptr;
            uint32_t* indices = nullptr;
            const int32_t base = context.begin_indexed_vertices(3, 4, 6, &vertices, &indices);
            const float l = float(item.rect.left), b = float(item.rect.bottom);
            const float r = float(item.rect.right), t = float(item.rect.top);
            const float quad[16] = { l, b, 0, 0, l, t, 0, 1, r, b, 1, 0, r, t, 1, 1 };
            for (float value : quad)
                *vertices++ = value;
            const uint32_t order[6] = { 0, 1, 2, 2, 1, 3 };
            for (uint32_t index : order)
                *indices++ = uint32_t(base) + index;
            context.end_indexed_vertices(0, 0);
        } else {
            const gui_font_metrics font = gui_text_style_metrics(0);
            gui_text_draw draw;
            draw.style = 0;
            draw.text = item.text;
            draw.x = float(item.rect.left);
            draw.baseline = float(item.rect.top) - font.ascent;
            draw.width_limit = float(item.rect.width());
            gui_draw_styled_text(context, draw);
        }
    }
}

void BM_bare_frame(benchmark::State& state)
{
    g_bare_cpu = run_frames(state, [] {
        OGL_draw_context& context = OGL_global_draw_context();
        context.init();
        context.reset_state();
        draw_bare(context);
        context.clear_scissor();
        context.finish();
    });
}
BENCHMARK(BM_bare_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

void gui_frame()
{
    gui_update_frame(window);
    gui_draw_frame(window);
    (void)gui_post_frame();
}

void BM_toolkit_static_frame(benchmark::State& state)
{
    const double cpu = run_frames(state, [] { gui_frame(); });
    if (g_bare_cpu > 0.0)
        state.counters["toolkit_share"] = (cpu - g_bare_cpu) / g_bare_cpu;
}
BENCHMARK(BM_toolkit_static_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_toolkit_relayout_frame(benchmark::State& state)
{
    const double cpu = run_frames(state, [] {
        g_state->screen->root_widget()->invalidate(gui_layout_all);
        gui_frame();
    });
    if (g_bare_cpu > 0.0)
        state.counters["toolkit_share"] = (cpu - g_bare_cpu) / g_bare_cpu;
}
BENCHMARK(BM_toolkit_relayout_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

// The toolkit's passes without drawing: what an idle frame of a static screen costs the CPU besides the 2D layer.
void BM_toolkit_update_only(benchmark::State& state)
{
    for (auto _ : state) {
        gui_update_frame(window);
        (void)gui_post_frame();
    }
}
BENCHMARK(BM_toolkit_update_only)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    (void)gfx_vk_start_device();
    gfx_vk_logical_device* device = gfx_vk_started_device();
    if (!device) {
        std::fprintf(stderr, "bench_gui: no Vulkan device\n");
        return 1;
    }
    device->come_to_life_once();
    std::string error;
    if (!ogl_canvas_start_2d(device, error)) {
        std::fprintf(stderr, "bench_gui: the 2D layer did not start: %s\n", error.c_str());
        return 1;
    }
    UTL_services<gui_host_services>::install({
        .draw_context = []() -> OGL_draw_context* { return &OGL_global_draw_context(); },
        .begin_draw =
            [](OGL_draw_context& context) {
                context.init();
                context.reset_state();
            },
    });

    bench_gui_state state;
    state.canvas = std::make_unique<ogl_draw_canvas>(device, frame_width, frame_height);
    state.screen = new bench_screen();
    gui_set_root_controller(state.screen, 0);
    gui_update_frame(window);
    (void)gui_post_frame();
    collect_bare(state.screen->root_widget(), state.bare);
    std::printf("bench_gui: %d widgets, %zu rectangles and texts\n", count_widgets(state.screen->root_widget()),
        state.bare.size());
    g_state = &state;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    g_state = nullptr;
    gui_set_root_controller(nullptr, 0);
    delete state.screen;
    state.canvas.reset();
    device->wait_idle();
    gfx_vk_end_device();
    gfx_vk_destroy_instance();
    return 0;
}
