// The CPU mip-chain generator over a 2048x2048 rgba8 image, as the loader runs it when "textures/good_minify" scales
// a PNG: whole chain below level 0, one run per filter mode (sRGB colour, normals, linear data). Reports bytes of
// source processed per second.

#include "core/TEX/TEX_image.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace {

constexpr int32_t image_side = 2048;

const std::vector<uint8_t>& source_pixels()
{
    static const std::vector<uint8_t> pixels = [] {
        std::vector<uint8_t> bytes(static_cast<size_t>(image_side) * image_side * 4);
        std::mt19937 random(11);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        return bytes;
    }();
    return pixels;
}

void bm_make_mipmaps(benchmark::State& state)
{
    const int32_t mode = static_cast<int32_t>(state.range(0));
    TEX_image_info info;
    info.format = gfx_render_surface_format::rgba8;
    info.width = image_side;
    info.height = image_side;
    const std::vector<uint8_t>& source = source_pixels();
    std::vector<uint8_t> chain(static_cast<size_t>(TEX_mip_chain_size(info.format, image_side, image_side, 1, -1)));
    for (auto _ : state) {
        const int32_t written = TEX_make_mipmaps(info, mode, source.data(), chain.data(), chain.size(), 1, -1);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.size()));
}

} // namespace

BENCHMARK(bm_make_mipmaps)
    ->Arg(TEX_mip_filter_color)
    ->Arg(TEX_mip_filter_normal)
    ->Arg(TEX_mip_filter_linear)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
