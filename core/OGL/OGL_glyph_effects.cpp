// The glyph effect table, the blur it runs, and the registration of the blur and image-stacking compute programs.

#include "core/OGL/OGL_glyph_effects.h"

#include "core/OGL/OGL_legacy_shaders.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_pipeline.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/thread/UTL_continuation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>

namespace {

// ---- the four effects ----

// Copies a bitmap into one channel of the output rectangle with its bottom-left corner at (x, y), dropping
// whatever falls outside the rectangle: a bitmap is never trusted to fit the bounds it came with.
void copy_bitmap(const OGL_glyph_bitmap& bitmap, int32_t x, int32_t y, uint8_t* destination, int32_t bytes_per_texel,
    size_t row_pitch, int32_t width, int32_t height, int32_t channel)
{
    if (!bitmap.pixels || !destination || bitmap.width <= 0 || bitmap.rows <= 0)
        return;
    const int32_t pitch = bitmap.pitch > 0 ? bitmap.pitch : bitmap.width;
    const int32_t c0 = std::max(0, -x);
    const int32_t c1 = std::min(bitmap.width, width - x);
    const int32_t r0 = std::max(0, -y);
    const int32_t r1 = std::min(bitmap.rows, height - y);
    for (int32_t r = r0; r < r1; ++r) {
        const uint8_t* source = bitmap.pixels + size_t(r) * size_t(pitch);
        uint8_t* row = destination + size_t(y + r) * row_pitch;
        for (int32_t c = c0; c < c1; ++c)
            row[size_t(x + c) * size_t(bytes_per_texel) + size_t(channel)] = source[c];
    }
}

// The largest blur radius in pixels: a font setting beyond it gets this much blur, not an integer overflow or a
// kernel of millions of taps.
constexpr float k_max_blur_radius = 128.0f;

// ceil(v) as pixels, for values that come from a font's settings: NaN gives 0 and the range is bounded, so the
// conversion to an integer is always defined.
int32_t ceil_pixels(float v)
{
    if (!(v == v))
        return 0;
    return int32_t(std::ceil(std::clamp(v, -65536.0f, 65536.0f)));
}

float blur_radius(float radius) { return radius > k_max_blur_radius ? k_max_blur_radius : radius; }

void init_plain(OGL_glyph_effect&, float, int32_t, float) { }

void bounds_of_glyph(
    const OGL_glyph_effect&, const OGL_glyph_bounds& glyph, const OGL_glyph_bounds&, OGL_glyph_bounds& output)
{
    output = glyph;
}

void apply_plain(const OGL_glyph_effect&, const OGL_glyph_bitmap& glyph, int32_t glyph_x, int32_t glyph_y,
    const OGL_glyph_bitmap*, int32_t, int32_t, uint8_t* destination, int32_t bytes_per_texel, size_t row_pitch,
    int32_t width, int32_t height)
{
    copy_bitmap(glyph, glyph_x, glyph_y, destination, bytes_per_texel, row_pitch, width, height, 0);
}

void init_outline(OGL_glyph_effect& effect, float parameter, int32_t pixel_size, float)
{
    effect.parameter = parameter;
    effect.outline_width_factor = parameter;
    const int32_t margin = ceil_pixels(float(pixel_size) * parameter);
    effect.margin1 = margin;
    effect.margin2 = margin;
}

void bounds_of_union(
    const OGL_glyph_effect&, const OGL_glyph_bounds& glyph, const OGL_glyph_bounds& outline, OGL_glyph_bounds& output)
{
    output.x0 = std::min(glyph.x0, outline.x0);
    output.y0 = std::min(glyph.y0, outline.y0);
    output.x1 = std::max(glyph.x1, outline.x1);
    output.y1 = std::max(glyph.y1, outline.y1);
}

void apply_outline(const OGL_glyph_effect&, const OGL_glyph_bitmap& glyph, int32_t glyph_x, int32_t glyph_y,
    const OGL_glyph_bitmap* outline, int32_t outline_x, int32_t outline_y, uint8_t* destination,
    int32_t bytes_per_texel, size_t row_pitch, int32_t width, int32_t height)
{
    copy_bitmap(glyph, glyph_x, glyph_y, destination, bytes_per_texel, row_pitch, width, height, 0);
    // The border lives in the second byte; a one-byte atlas has nowhere to put it.
    if (bytes_per_texel < 2 || !destination)
        return;
    if (outline)
        copy_bitmap(*outline, outline_x, outline_y, destination, bytes_per_texel, row_pitch, width, height, 1);
    // Where the border covers, the glyph gives way, so that the two blend into one another instead of adding up.
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* texel = destination + size_t(r) * row_pitch;
        for (int32_t c = 0; c < width; ++c, texel += bytes_per_texel)
            if (texel[1] != 0)
                texel[0] = uint8_t(uint32_t(texel[0]) * (255u - texel[1]) / 255u);
    }
}

void init_blur(OGL_glyph_effect& effect, float parameter, int32_t pixel_size, float)
{
    effect.parameter = float(pixel_size) * parameter;
    const int32_t margin = ceil_pixels(float(pixel_size) * parameter * 2.0f);
    effect.margin1 = margin;
    effect.margin2 = margin;
    effect.outline_width_factor = 0.0f;
}

int32_t blur_growth(float radius)
{
    if (!(radius > 0.0f))
        return 0;
    return ceil_pixels(blur_radius(radius) * 2.0f);
}

void bounds_of_blur(
    const OGL_glyph_effect& effect, const OGL_glyph_bounds& glyph, const OGL_glyph_bounds&, OGL_glyph_bounds& output)
{
    const int32_t grow = blur_growth(effect.parameter);
    output = { glyph.x0 - grow, glyph.y0 - grow, glyph.x1 + grow, glyph.y1 + grow };
}

void apply_blur(const OGL_glyph_effect& effect, const OGL_glyph_bitmap& glyph, int32_t glyph_x, int32_t glyph_y,
    const OGL_glyph_bitmap*, int32_t, int32_t, uint8_t* destination, int32_t bytes_per_texel, size_t row_pitch,
    int32_t width, int32_t height)
{
    copy_bitmap(glyph, glyph_x, glyph_y, destination, bytes_per_texel, row_pitch, width, height, 0);
    const std::vector<int32_t> kernel = OGL_gaussian_kernel(effect.parameter);
    OGL_blur_texels(destination, bytes_per_texel, row_pitch, width, height, kernel);
}

void init_gradient(OGL_glyph_effect& effect, float parameter, int32_t pixel_size, float)
{
    // A pixel size of 0 would divide by zero; such a font draws nothing, so no strength is as good as any.
    effect.parameter = pixel_size > 0 ? parameter * 255.0f * 2.0f / float(pixel_size) : 0.0f;
    effect.margin1 = 0;
    effect.margin2 = 0;
    effect.outline_width_factor = 0.0f;
}

void apply_gradient(const OGL_glyph_effect& effect, const OGL_glyph_bitmap& glyph, int32_t glyph_x, int32_t glyph_y,
    const OGL_glyph_bitmap*, int32_t, int32_t, uint8_t* destination, int32_t bytes_per_texel, size_t row_pitch,
    int32_t width, int32_t height)
{
    copy_bitmap(glyph, glyph_x, glyph_y, destination, bytes_per_texel, row_pitch, width, height, 0);
    if (bytes_per_texel < 2 || !destination)
        return;
    const int32_t middle = height / 2;
    for (int32_t i = 0; i < height; ++i) {
        const int32_t m = std::abs(i - middle);
        const int32_t take = int32_t(float(m) * effect.parameter);
        uint8_t* texel = destination + size_t(i) * row_pitch;
        for (int32_t c = 0; c < width; ++c, texel += bytes_per_texel) {
            const int32_t v = texel[0];
            const int32_t kept = std::clamp(v - take, 0, 255);
            texel[0] = uint8_t(kept);
            texel[1] = uint8_t(v - kept);
        }
    }
}

constexpr OGL_glyph_effect s_effects[OGL_glyph_effect_count] = {
    { 0, 0.0f, 0.0f, 0, 0, &init_plain, &bounds_of_glyph, &apply_plain },
    { 1, 0.0f, 0.0f, 0, 0, &init_outline, &bounds_of_union, &apply_outline },
    { 0, 0.0f, 0.0f, 0, 0, &init_blur, &bounds_of_blur, &apply_blur },
    { 1, 0.0f, 0.0f, 0, 0, &init_gradient, &bounds_of_glyph, &apply_gradient },
};

// One line of n samples, stride apart, convolved into out (n samples, out_stride apart).
void convolve_line(
    const uint8_t* in, size_t stride, uint8_t* out, size_t out_stride, int32_t n, std::span<const int32_t> kernel)
{
    const int32_t half = int32_t(kernel.size() / 2);
    for (int32_t i = 0; i < n; ++i) {
        int64_t sum = 0;
        const int32_t k0 = std::max(0, half - i);
        const int32_t k1 = std::min(int32_t(kernel.size()), n - i + half);
        for (int32_t k = k0; k < k1; ++k)
            sum += int64_t(in[size_t(i + k - half) * stride]) * kernel[size_t(k)];
        out[size_t(i) * out_stride] = uint8_t(std::clamp<int64_t>(sum >> 8, 0, 255));
    }
}

// ---- the compute programs ----

struct blur_modules {
    std::once_flag once;
    gfx_shader_module* gstack = nullptr;
    gfx_shader_module* in_place_blur = nullptr;
    gfx_shader_module* single_pass_blur = nullptr;
};

blur_modules& blur_module_state()
{
    // Never destroyed: the modules live until the process ends.
    static blur_modules* state = new blur_modules;
    return *state;
}

gfx_shader_module_desc compute_desc(
    const char* name, std::initializer_list<std::pair<const char*, uint32_t>> specializations)
{
    gfx_shader_module_desc desc;
    desc.name = name;
    (void)OGL_shader_mapping_digest(name, desc.expected_mapping_digest);
    desc.stages = { 4 };
    for (const auto& [define, count] : specializations)
        desc.specializations.push_back({ define, count });
    return desc;
}

// Requests one compute pipeline per key on the group.
void request_compute(
    gfx_shader_module* module, const std::vector<std::vector<uint32_t>>& keys, UTL_continuation_group* group)
{
    for (const std::vector<uint32_t>& key : keys) {
        gfx_shader_pipeline_desc request;
        request.specializations.assign(key.begin(), key.end());
        module->build_compute_pipeline(request, group ? group->make_continuation() : UTL_continuation {});
    }
}

gfx_shader_module* create_with_builder(gfx_logical_device* device, const gfx_shader_module_desc& desc,
    std::vector<std::vector<uint32_t>> keys, UTL_continuation_group* group)
{
    gfx_shader_module* module = device->create_shader_module(desc);
    if (!module)
        return nullptr;
    module->add_build_callback(
        [module, keys = std::move(keys)](UTL_continuation_group* rebuild) { request_compute(module, keys, rebuild); },
        group);
    return module;
}

} // namespace

std::span<const OGL_glyph_effect, OGL_glyph_effect_count> OGL_glyph_effects()
{
    return std::span<const OGL_glyph_effect, OGL_glyph_effect_count>(s_effects);
}

OGL_glyph_effect OGL_glyph_effect_copy(uint32_t index) { return s_effects[index < OGL_glyph_effect_count ? index : 0]; }

std::vector<int32_t> OGL_gaussian_kernel(float sigma)
{
    // A radius of 0 (or a parameter that is not a number) would make every weight 0/0; blurring by nothing is
    // the copy the font asked for.
    if (!(sigma > 0.0f))
        return { 256 };
    const double s = blur_radius(sigma);
    const int32_t half = int32_t(std::ceil(2.0 * s));
    std::vector<double> weights;
    weights.reserve(size_t(2 * half + 1));
    double total = 0.0;
    for (int32_t k = -half; k <= half; ++k) {
        const double w = std::exp(-double(k) * double(k) / (2.0 * s * s)) / std::sqrt(2.0 * std::numbers::pi * s * s);
        weights.push_back(w);
        total += w;
    }
    std::vector<int32_t> kernel;
    kernel.reserve(weights.size());
    for (double w : weights)
        kernel.push_back(int32_t(w / total * 256.0));
    while (kernel.size() >= 2 && kernel.back() == 0) {
        kernel.erase(kernel.begin());
        kernel.pop_back();
    }
    return kernel;
}

void OGL_blur_texels(uint8_t* destination, int32_t bytes_per_texel, size_t row_pitch, int32_t width, int32_t height,
    std::span<const int32_t> kernel)
{
    if (!destination || width <= 0 || height <= 0 || kernel.empty() || bytes_per_texel <= 0)
        return;
    // Rows go into the scratch column by column (sample (x, y) at x * height + y), so that the column pass reads
    // each column as one contiguous line.
    std::vector<uint8_t> scratch(size_t(width) * size_t(height), 0);
    for (int32_t y = 0; y < height; ++y)
        convolve_line(destination + size_t(y) * row_pitch, size_t(bytes_per_texel), scratch.data() + size_t(y),
            size_t(height), width, kernel);
    for (int32_t x = 0; x < width; ++x)
        convolve_line(scratch.data() + size_t(x) * size_t(height), 1, destination + size_t(x) * size_t(bytes_per_texel),
            row_pitch, height, kernel);
}

std::vector<std::vector<uint32_t>> OGL_gstack_startup_keys()
{
    std::vector<std::vector<uint32_t>> keys;
    for (uint32_t mode = 0; mode < 3; ++mode)
        for (uint32_t format = 0; format < 3; ++format)
            for (uint32_t output = 0; output < 2; ++output)
                for (uint32_t color = 0; color < 2; ++color)
                    for (uint32_t gamma = 0; gamma < 2; ++gamma)
                        for (uint32_t filter_nan = 0; filter_nan < 2; ++filter_nan) {
                            // The colour stack is only ever averaged, and its input is never gamma-encoded.
                            if (color == 1 && (mode != 0 || gamma == 1))
                                continue;
                            keys.push_back({ mode, format, color, output, gamma, filter_nan });
                        }
    return keys;
}

void ogl_blur_init(UTL_continuation_group* group)
{
    blur_modules& state = blur_module_state();
    std::call_once(state.once, [&] {
        gfx_logical_device* device = gfx_get_current_device();
        if (!device)
            return;
        state.gstack = create_with_builder(device,
            compute_desc(OGL_gstack_module_name,
                { { "GSTACK_MODE", 3 }, { "FORMAT", 3 }, { "COLOR", 2 }, { "OUTPUT_FORMAT", 2 }, { "GAMMA", 2 },
                    { "FILTER_NAN", 2 } }),
            OGL_gstack_startup_keys(), group);
        state.in_place_blur = create_with_builder(
            device, compute_desc(OGL_in_place_blur_module_name, { { "DIRECTION", 2 } }), { { 0 }, { 1 } }, group);
        state.single_pass_blur = create_with_builder(
            device, compute_desc(OGL_single_pass_blur_module_name, { { "MINIFY", 2 } }), { { 0 } }, group);
    });
}

gfx_shader_module* OGL_blur_module(const char* name)
{
    if (!name)
        return nullptr;
    blur_modules& state = blur_module_state();
    if (std::strcmp(name, OGL_gstack_module_name) == 0)
        return state.gstack;
    if (std::strcmp(name, OGL_in_place_blur_module_name) == 0)
        return state.in_place_blur;
    if (std::strcmp(name, OGL_single_pass_blur_module_name) == 0)
        return state.single_pass_blur;
    return nullptr;
}

void OGL_draw_blurred_rect(float x, float y, float width, float height, float angle, float radius)
{
    // No backdrop shader exists in this system: the shadow behind a window is simply not drawn.
    (void)x;
    (void)y;
    (void)width;
    (void)height;
    (void)angle;
    (void)radius;
}
