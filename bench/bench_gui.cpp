// What the widget toolkit costs per frame beside the drawing it does. A screen of 2,010 widgets (41 rows, each a
// row of 16 cells; a cell is a packer holding a coloured spacer with a solid background and a three-letter label)
// is updated, laid out and drawn through the toolkit's three passes into an offscreen 1280 x 720 target on the CPU
// Vulkan device, beside a frame that draws the same 656 rectangles and 656 texts directly through the 2D layer at
// the positions the layout gave them. Reported per frame: the drawing thread's CPU time (cpu_ms_per_frame), and
// the toolkit's own share, (toolkit frame - bare frame) / bare frame, for a static screen (nothing changed, so the
// layout pass skips everything: the idle frame) and for a screen laid out whole every frame, each frame of the
// toolkit followed by a bare one so that both meet the same load (the share from the medians). The aim is a share
// below 1: the toolkit adds less than the drawing itself. On the CPU device the rasteriser runs on the same caches
// between frames, so the tree's walk starts cold every frame; its cost is mostly the memory and the pages it touches.
//
// With the skin library installed: a panel of 500 skinned widgets with labels (rows of action buttons and check
// boxes) drawn through the toolkit, beside a frame that draws the same skin quads (each image's nine-slice mesh,
// computed once) and the same glyph runs (already shortened) directly through the 2D layer: CPU per frame and the
// ratio toolkit / direct (each toolkit frame followed by a direct one, the ratio from the medians). And the image
// cache's lookups, by name, over 100 and over 2,000 distinct registered images, also in alternating rounds: the
// time per lookup should not grow with the number of images (aim: the ratio below 1.25). A summary at the end
// gives each figure beside its aim.
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_frame.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_skin.h"
#include "core/GUI/gui_skin_images.h"
#include "core/GUI/gui_skin_text.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/OGL/OGL_font.h"
#include "core/OGL/tests/ogl_draw_canvas.h"
#include "core/TEX/TEX_image.h"
#include "core/TEX/TEX_readers.h"
#include "core/TEX/tman.h"
#include "core/files/resources.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_crash.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_startup.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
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
    bench_screen()
        : gui_layout_widget_controller("bench screen")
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

// The figures the summary at the end gives beside their aims; each with whether it was measured in this run.
struct bench_gui_summary {
    bool static_measured = false;
    double static_share = 0.0;
    double static_toolkit_ms = 0.0;
    double static_bare_ms = 0.0;
    bool relayout_measured = false;
    double relayout_share = 0.0;
    double skinned_ratio = 0.0;
    double lookup_few_ns = 0.0;
    double lookup_many_ns = 0.0;
};
bench_gui_summary g_summary;

double median(std::vector<double>& values)
{
    if (values.empty())
        return 0.0;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The drawing thread's CPU time of one frame into the offscreen target (the submission and the wait not counted).
template <typename Frame> double timed_frame(Frame frame)
{
    g_state->canvas->begin(clear_colour);
    const double start = thread_cpu_seconds();
    frame();
    const double cpu = thread_cpu_seconds() - start;
    (void)g_state->canvas->end(false);
    return cpu;
}

template <typename Frame> double run_frames(benchmark::State& state, Frame frame)
{
    double cpu = 0.0;
    for (auto _ : state)
        cpu += timed_frame(frame);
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

void bare_frame()
{
    OGL_draw_context& context = OGL_global_draw_context();
    context.init();
    context.reset_state();
    draw_bare(context);
    context.clear_scissor();
    context.finish();
}

void BM_bare_frame(benchmark::State& state) { g_bare_cpu = run_frames(state, bare_frame); }
BENCHMARK(BM_bare_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

void gui_frame()
{
    gui_update_frame(window);
    gui_draw_frame(window);
    (void)gui_post_frame();
}

// A toolkit frame and a bare frame in turn, so that both meet the same load: the medians of both, and the share
// from them. Answers the share.
template <typename Frame> double run_beside_bare(benchmark::State& state, Frame frame, double* toolkit_ms = nullptr)
{
    std::vector<double> toolkit_cpu;
    std::vector<double> bare_cpu;
    for (auto _ : state) {
        toolkit_cpu.push_back(timed_frame(frame));
        bare_cpu.push_back(timed_frame(bare_frame));
    }
    const double toolkit = median(toolkit_cpu);
    const double bare = median(bare_cpu);
    const double share = bare > 0.0 ? (toolkit - bare) / bare : 0.0;
    state.counters["cpu_ms_per_frame"] = toolkit * 1000.0;
    state.counters["bare_cpu_ms_per_frame"] = bare * 1000.0;
    state.counters["toolkit_share"] = share;
    if (toolkit_ms) {
        toolkit_ms[0] = toolkit * 1000.0;
        toolkit_ms[1] = bare * 1000.0;
    }
    return share;
}

void BM_toolkit_static_frame(benchmark::State& state)
{
    double ms[2] = { 0.0, 0.0 };
    g_summary.static_share = run_beside_bare(
        state, [] { gui_frame(); }, ms);
    g_summary.static_toolkit_ms = ms[0];
    g_summary.static_bare_ms = ms[1];
    g_summary.static_measured = true;
}
BENCHMARK(BM_toolkit_static_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_toolkit_relayout_frame(benchmark::State& state)
{
    g_summary.relayout_share = run_beside_bare(state, [] {
        g_state->screen->root_widget()->invalidate(gui_layout_all);
        gui_frame();
    });
    g_summary.relayout_measured = true;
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

// ---- A panel of skinned widgets ----

constexpr int skinned_rows = 25;
constexpr int skinned_per_row = 20; // 10 action buttons and 10 check boxes
constexpr int skinned_widgets = skinned_rows * skinned_per_row;

class skinned_screen final : public gui_layout_widget_controller {
public:
    skinned_screen()
        : gui_layout_widget_controller("skinned bench screen")
        , m_checks(new bool[skinned_widgets])
    {
        gui_builder builder(this, gui_plain_skin_table(), 1.0f);
        gui_command_provider* commands = add_command_provider(UTL_postcard(), [] { return true; });
        builder.begin_vertical(3, 0, "skinned screen");
        for (int row = 0; row < skinned_rows; ++row) {
            builder.begin_row(3, 2, "skinned row");
            for (int cell = 0; cell < skinned_per_row; ++cell) {
                const int n = row * skinned_per_row + cell;
                m_checks[n] = n % 3 == 0;
                gui_basic_button* button = nullptr;
                if (cell % 2 == 0)
                    button = new gui_action_button(nullptr, "button_tertiary.png", "focus_res_tertiary.png", n + 1,
                        false, false, commands, 3, 0, true, 0);
                else
                    button = new gui_toggle_button(nullptr, "dg_checkbox.png", "focus_res_checkbox.png", n + 1, true,
                        false, bind_bool(&m_checks[n]), 3, 0);
                button->set_label((cell % 2 == 0 ? "Go " : "Opt ") + std::to_string(n));
                builder.add_widget(button);
            }
            builder.end_container();
        }
        builder.end_container();
        builder.finish();
    }

private:
    std::unique_ptr<bool[]> m_checks;
};

// One skin quad grid and one glyph run of the direct frame.
struct direct_skin {
    std::string image;
    gui_skin_draw draw; // its image view points at image
    TEX_obj* texture = nullptr; // the cache's, fetched before each run
    gui_skin_mesh mesh;
};
struct direct_text {
    OGL_font* font = nullptr;
    OGL_font* shadow_font = nullptr;
    gui_text_style style;
    std::string text;
    float x = 0.0f, y = 0.0f, width_limit = 0.0f, alpha = 1.0f;
    int32_t alignment = 0;
};

struct skinned_state {
    skinned_screen* screen = nullptr;
    std::vector<direct_skin> skins;
    std::vector<direct_text> texts;
};

skinned_state* g_skinned = nullptr;

void gui_frame();

// One toolkit frame of the skinned panel with the seams recording what reaches them.
void record_skinned_frame(skinned_state& state)
{
    gui_skin_services skin = *UTL_services<gui_skin_services>::get();
    gui_text_services text = *UTL_services<gui_text_services>::get();
    skin.draw_image = [&state](OGL_draw_context&, const gui_skin_draw& draw) {
        direct_skin item;
        item.image = std::string(draw.image);
        item.draw = draw;
        state.skins.push_back(std::move(item));
    };
    text.draw = [&state](OGL_draw_context&, const gui_text_draw& draw) {
        if (draw.text.empty())
            return;
        direct_text item;
        item.style = gui_get_text_style(draw.style);
        item.font = gui_text_style_font(item.style);
        item.shadow_font = item.style.shadow_font_id >= 0 ? gui_get_font(item.style.shadow_font_id) : nullptr;
        const bool unlimited = draw.width_limit <= 0.0f || draw.width_limit >= 9999.0f;
        OGL_font* font = item.font;
        item.text = draw.wrap || unlimited || !font ? std::string(draw.text)
                                                    : gui_shorten_to_width(draw.text, draw.width_limit,
                                                        [font](std::string_view t) { return font->measure_string(t); });
        item.width_limit = draw.wrap && !unlimited ? draw.width_limit : 9999.0f;
        item.x = draw.x;
        item.y = draw.baseline;
        item.alignment = draw.alignment;
        item.alpha = draw.alpha;
        state.texts.push_back(std::move(item));
    };
    UTL_scoped_services<gui_skin_services> skin_scope(std::move(skin));
    UTL_scoped_services<gui_text_services> text_scope(std::move(text));
    g_state->canvas->begin(clear_colour);
    gui_frame();
    (void)g_state->canvas->end(false);
    for (direct_skin& item : state.skins)
        item.draw.image = item.image;
}

// The cache may have let the images go between runs: fetch them again (and their meshes) before timing.
void refresh_direct_skins()
{
    for (direct_skin& item : g_skinned->skins) {
        gui_cached_image* image = gui_get_image(item.image, item.draw.columns, item.draw.rows, item.draw.image_type);
        item.texture = image ? image->texture : nullptr;
        if (image)
            item.mesh = gui_skin_image_mesh({ .width = image->width,
                                                .height = image->height,
                                                .padding = image->padding,
                                                .density = image->density },
                item.draw);
    }
}

void draw_direct(OGL_draw_context& context)
{
    for (const direct_skin& item : g_skinned->skins) {
        if (!item.texture)
            continue;
        context.bind_texture(item.texture);
        context.set_palette_color(item.draw.colour_index, item.draw.alpha);
        float* vertices = nullptr;
        uint32_t* indices = nullptr;
        const int32_t base = context.begin_indexed_vertices(
            3, gui_skin_mesh_vertex_count, gui_skin_mesh_index_count, &vertices, &indices);
        for (int32_t j = 0; j < 4; ++j)
            for (int32_t i = 0; i < 4; ++i) {
                *vertices++ = item.mesh.x[i];
                *vertices++ = item.mesh.y[j];
                *vertices++ = item.mesh.u[i];
                *vertices++ = item.mesh.v[j];
            }
        gui_skin_mesh_indices(uint32_t(base), indices);
        context.end_indexed_vertices(0, 0);
    }
    for (const direct_text& item : g_skinned->texts) {
        if (item.shadow_font)
            context.draw_string(0, item.shadow_font, item.style.shadow_text_colour, item.style.shadow_outline_colour,
                item.x + item.style.shadow_offset_x, item.y + item.style.shadow_offset_y, item.text, 0.0f,
                item.width_limit, item.alignment, item.alpha * item.style.shadow_alpha_factor);
        if (item.font)
            context.draw_string(1, item.font, item.style.text_colour, item.style.outline_colour, item.x, item.y,
                item.text, 0.0f, item.width_limit, item.alignment, item.alpha * item.style.alpha);
    }
}

void direct_frame()
{
    OGL_draw_context& context = OGL_global_draw_context();
    context.init();
    context.reset_state();
    draw_direct(context);
    context.clear_scissor();
    context.finish();
}

void BM_skinned_direct_frame(benchmark::State& state)
{
    refresh_direct_skins();
    (void)run_frames(state, direct_frame);
}
BENCHMARK(BM_skinned_direct_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_skinned_toolkit_frame(benchmark::State& state)
{
    gui_set_root_controller(g_skinned->screen, 0);
    g_state->canvas->begin(clear_colour); // the images back into the cache before timing
    gui_frame();
    (void)g_state->canvas->end(false);
    refresh_direct_skins();
    // Each toolkit frame followed by a direct one, so that both meet the same load: the ratio of the medians.
    std::vector<double> toolkit_cpu;
    std::vector<double> direct_cpu;
    for (auto _ : state) {
        toolkit_cpu.push_back(timed_frame([] { gui_frame(); }));
        direct_cpu.push_back(timed_frame(direct_frame));
    }
    gui_set_root_controller(g_state->screen, 0);
    const double toolkit = median(toolkit_cpu);
    const double direct = median(direct_cpu);
    state.counters["cpu_ms_per_frame"] = toolkit * 1000.0;
    state.counters["direct_cpu_ms_per_frame"] = direct * 1000.0;
    if (direct > 0.0) {
        state.counters["toolkit_over_direct"] = toolkit / direct;
        g_summary.skinned_ratio = toolkit / direct;
    }
}
BENCHMARK(BM_skinned_toolkit_frame)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Image lookups ----

constexpr int lookup_images = 2000;
std::vector<std::string> g_image_names;

// 2,000 distinct image names registered as resources, all the same small PNG.
void register_lookup_images(
    std::vector<uint8_t>& png, std::vector<std::string>& names, std::vector<resource_entry>& entries)
{
    // A name of its own, so that runs side by side do not share the file.
    const std::filesystem::path path = std::filesystem::temp_directory_path()
        / ("bench_gui_" + std::to_string(std::random_device {}()) + ".png");
    std::vector<uint8_t> pixels(8 * 8 * 4, 200);
    TEX_image_info info;
    info.format = gfx_render_surface_format::rgba8;
    info.width = 8;
    info.height = 8;
    if (!TEX_write_png(path.string(), info, pixels.data(), false))
        return;
    std::ifstream in(path, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    char name[64];
    for (int i = 0; i < lookup_images; ++i) {
        std::snprintf(name, sizeof name, "bench_images/image_%04d.png", i);
        names.emplace_back(name);
    }
    for (const std::string& n : names)
        entries.push_back({ n.c_str(), png.data(), png.size() });
    resource_register_table(entries.data(), entries.size());
}

// Every name looked up once per pass, round and round; the first pass (untimed) fills the cache.
void BM_image_lookup(benchmark::State& state)
{
    const size_t count = std::min(size_t(state.range(0)), g_image_names.size());
    if (count == 0) {
        state.SkipWithError("no images registered");
        return;
    }
    for (size_t i = 0; i < count; ++i)
        (void)gui_get_image(g_image_names[i], 1, 1, 0);
    size_t next = 0;
    size_t found = 0;
    for (auto _ : state) {
        found += gui_get_image(g_image_names[next], 1, 1, 0) != nullptr ? 1 : 0;
        next = next + 1 == count ? 0 : next + 1;
    }
    benchmark::DoNotOptimize(found);
    state.counters["images_cached"] = double(gui_image_cache_count());
}
BENCHMARK(BM_image_lookup)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kNanosecond);

// Rounds of lookups over 100 images and over all 2,000 in turn, so that both meet the same load: nanoseconds per
// lookup of each (medians of the rounds) and their ratio, which should stay near 1.
constexpr size_t lookup_few = 100;
constexpr size_t lookups_per_round = 4000;

double timed_lookup_round(size_t count, size_t& found)
{
    const auto start = std::chrono::steady_clock::now();
    size_t next = 0;
    for (size_t i = 0; i < lookups_per_round; ++i) {
        found += gui_get_image(g_image_names[next], 1, 1, 0) != nullptr ? 1 : 0;
        next = next + 1 == count ? 0 : next + 1;
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count()
        / double(lookups_per_round);
}

void BM_image_lookup_few_beside_many(benchmark::State& state)
{
    const size_t many = g_image_names.size();
    if (many < lookup_few) {
        state.SkipWithError("no images registered");
        return;
    }
    for (size_t i = 0; i < many; ++i)
        (void)gui_get_image(g_image_names[i], 1, 1, 0);
    std::vector<double> few_ns;
    std::vector<double> many_ns;
    size_t found = 0;
    for (auto _ : state) {
        few_ns.push_back(timed_lookup_round(lookup_few, found));
        many_ns.push_back(timed_lookup_round(many, found));
    }
    benchmark::DoNotOptimize(found);
    g_summary.lookup_few_ns = median(few_ns);
    g_summary.lookup_many_ns = median(many_ns);
    state.counters["ns_per_lookup_100"] = g_summary.lookup_few_ns;
    state.counters["ns_per_lookup_2000"] = g_summary.lookup_many_ns;
    state.counters["growth_2000_over_100"]
        = g_summary.lookup_few_ns > 0.0 ? g_summary.lookup_many_ns / g_summary.lookup_few_ns : 0.0;
}
BENCHMARK(BM_image_lookup_few_beside_many)->Unit(benchmark::kMicrosecond);

// The figures beside their aims, once the benchmarks that measure them ran.
void print_summary()
{
    const bench_gui_summary& s = g_summary;
    if (s.static_measured)
        std::printf("bench_gui: toolkit share of a static frame (cold walk): %.2f (toolkit %.3f ms, bare %.3f ms "
                    "of CPU; aim: below 1)\n",
            s.static_share, s.static_toolkit_ms, s.static_bare_ms);
    if (s.relayout_measured)
        std::printf("bench_gui: toolkit share of a frame laid out whole: %.2f\n", s.relayout_share);
    if (s.skinned_ratio > 0.0)
        std::printf("bench_gui: skinned panel, toolkit over direct: %.2f\n", s.skinned_ratio);
    if (s.lookup_few_ns > 0.0 && s.lookup_many_ns > 0.0)
        std::printf("bench_gui: image lookups: %.0f ns at %zu images, %.0f ns at %zu, ratio %.2f (aim: flat, "
                    "below 1.25)\n",
            s.lookup_few_ns, lookup_few, s.lookup_many_ns, g_image_names.size(), s.lookup_many_ns / s.lookup_few_ns);
}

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

    UTL_services<gui_skin_services>::install(gui_skin_services_record());
    UTL_services<gui_text_services>::install(gui_text_services_record());
    UTL_services<OGL_font_services>::install(gui_skin_font_services());
    UTL_services<gui_placard_services>::install(gui_skin_placard_services());
    gui_skin_hook_cache_release();
    std::vector<uint8_t> lookup_png;
    std::vector<resource_entry> lookup_entries;
    register_lookup_images(lookup_png, g_image_names, lookup_entries);

    bench_gui_state state;
    state.canvas = std::make_unique<ogl_draw_canvas>(device, frame_width, frame_height);
    g_state = &state;
    skinned_state skinned;
    skinned.screen = new skinned_screen();
    gui_set_root_controller(skinned.screen, 0);
    gui_update_frame(window);
    (void)gui_post_frame();
    record_skinned_frame(skinned);
    g_skinned = &skinned;
    std::printf("bench_gui: skinned panel of %d widgets: %zu skin draws and %zu text runs\n",
        count_widgets(skinned.screen->root_widget()), skinned.skins.size(), skinned.texts.size());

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
    print_summary();

    g_state = nullptr;
    g_skinned = nullptr;
    gui_set_root_controller(nullptr, 0);
    delete skinned.screen;
    delete state.screen;
    gui_skin_reset_for_tests();
    state.canvas.reset();
    device->wait_idle();
    gfx_vk_end_device();
    gfx_vk_destroy_instance();
    return 0;
}
