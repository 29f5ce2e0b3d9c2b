// Texture data loading: the file choice, the decoders' dispatch, scaling, conversions and the descriptions, on
// real files in a temporary folder with the CPU Vulkan device current (its limits are what the loader asks).

#include "core/TEX/TEX_image.h"
#include "core/TEX/TEX_ktx2.h"
#include "core/TEX/TEX_load.h"
#include "core/TEX/TEX_obj.h"
#include "core/TEX/tests/TEX_test_files.h"
#include "core/TEX/tests/TEX_test_ktx2.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/debug/tunables.h"
#include "core/files/paths.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_logical_device.h"
#include "tools/testing/test_folder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using F = gfx_render_surface_format;
namespace flag = TEX_load_flags;

// What a load handed to its callback, with a copy of the pixels it announced.
struct load_outcome {
    // What TEX_load_texture_data returned. The tests expect 1 after a load that announced its
    // pixels and 0 after one that failed.
    int status = 0;
    // Kept apart from status, so that a failing load can be shown not to have run its callback at
    // all, rather than to have passed an empty result.
    bool called = false;
    // The description as announced, except that run_load sets its pixel pointer to null; compare
    // pixels through bytes instead.
    TEX_obj_load_result result;
    // Stays empty when the callback did not run or announced null pixels, so comparing it with a
    // non-empty expectation fails on a failed load too.
    std::vector<uint8_t> bytes;
};

// The bytes the description announces: every level (with has_mips) of every stacked layer.
size_t announced_bytes(const TEX_obj_load_result& result)
{
    // The size of one layer. A negative size counts as 0, since the cast to size_t would otherwise
    // turn it into a huge length, and a layer count below 1 counts as 1. A 4x4 rgb8 image with two
    // layers and no levels gives 48 * 2 = 96 bytes.
    const int32_t one = TEX_image_data_size(result.image, false);
    return static_cast<size_t>(std::max(one, 0)) * static_cast<size_t>(std::max(result.layers, 1));
}

load_outcome run_load(const TEX_obj_load_data& data)
{
    // The callback writes to this local by reference, which relies on the loader running it before
    // TEX_load_texture_data returns.
    load_outcome out;
    out.status = TEX_load_texture_data(data, [&out](const TEX_obj_load_result& result) {
        out.called = true;
        out.result = result;
        // The copy has to be made inside the callback, while the block still exists. Its length is
        // taken from the description and not from the request, so a test that compares bytes
        // checks the announced size as well.
        if (result.pixels)
            out.bytes.assign(result.pixels, result.pixels + announced_bytes(result));
    });
    out.result.pixels = nullptr; // freed by the loader
    return out;
}

// A request for a file: the size fields keep their defaults because the size is read from the
// file. It owns no pixel block, so a test may pass the same request to several loads, unlike one
// from pixel_request.
TEX_obj_load_data file_request(const std::string& path, uint32_t flags)
{
    TEX_obj_load_data data;
    data.path = path;
    data.is_file = 1;
    data.flags = flags;
    data.layer_count = 1;
    return data;
}

// A caller block from the program's allocator; the loader frees it.
uint8_t* caller_block(const std::vector<uint8_t>& bytes)
{
    // The block has exactly the size of the bytes given, so they must cover what the request will
    // describe: every layer and, with a chain, every level.
    auto* block = static_cast<uint8_t*>(flagging_malloc(bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

// Describes pixels in memory. The height is that of one layer, with the layers following one
// another in the bytes; a file request differs, because there the file's height is divided by the
// layer count. The block passes to the loader with the first load, so each request is good for one
// load.
TEX_obj_load_data pixel_request(const std::vector<uint8_t>& bytes, int32_t width, int32_t height, uint32_t flags,
    int32_t layers = 1, bool have_mips = false)
{
    TEX_obj_load_data data;
    data.path = "pixels";
    data.is_file = 0;
    data.flags = flags;
    data.pixels = caller_block(bytes);
    data.pixels_have_mips = have_mips ? 1 : 0;
    data.width = width;
    data.height = height;
    data.source_width = width;
    data.source_height = height;
    data.layer_count = layers;
    return data;
}

// Puts the loader's settings to known values for one test and back afterwards, so no test depends on another's.
class scoped_load_settings {
public:
    // The initialisers read the present values before the body overwrites them. Scopes therefore
    // nest: a test's own object puts back the fixture's settings, and the fixture's object puts
    // back what was there before the test.
    scoped_load_settings(int32_t tex_res, int32_t comp_texes, float good_minify)
        : m_tex_res(TEX_tex_res_tunable().get_int())
        , m_comp_texes(TEX_comp_texes_tunable().get_int())
        , m_good_minify(TEX_good_minify_tunable().get_float())
    {
        set(tex_res, comp_texes, good_minify);
    }
    // Runs on an early return from a failed ASSERT too, so a failing test does not leave its
    // settings to the next one.
    ~scoped_load_settings() { set(m_tex_res, m_comp_texes, m_good_minify); }
    scoped_load_settings(const scoped_load_settings&) = delete;
    scoped_load_settings& operator=(const scoped_load_settings&) = delete;

    // Writes the three settings together. They are shared by the whole program, so no load may be
    // running on another thread while a scope begins or ends.
    static void set(int32_t tex_res, int32_t comp_texes, float good_minify)
    {
        tunable_set_int(TEX_tex_res_tunable(), tex_res);
        tunable_set_int(TEX_comp_texes_tunable(), comp_texes);
        tunable_set_float(TEX_good_minify_tunable(), good_minify);
    }

private:
    int32_t m_tex_res;
    int32_t m_comp_texes;
    float m_good_minify;
};

// Every test runs with the program's device current and the log in the test's folder. Full resolution unless a
// test asks otherwise.
class load_test : public ::testing::Test {
protected:
    // A failed ASSERT here makes the framework skip the test body, so the tests can use m_device
    // without a check for null.
    void SetUp() override
    {
        // The test device becomes current on this thread; the loader sees it as the program's device.
        ASSERT_NE(gfx_vk_test_device(), nullptr);
        m_device = gfx_get_current_device();
        ASSERT_NE(m_device, nullptr);
        // The log goes into this test's own folder, which is where log_text reads it back.
        debug_log_init(m_folder.path());
    }
    // The framework calls this before it destroys the fixture, so the log is closed while m_folder
    // still exists.
    void TearDown() override { debug_log_shutdown(); }

    std::string log_text() const
    {
        // Lines may still be held back by the log, so they are written out before the file is
        // read. The text holds everything since the log was started: a search can match a line of
        // an earlier case unless the text searched for contains that case's path.
        debug_log_flush_all();
        return m_folder.read("Corvida Installer Log.txt");
    }

    // The device that was current on the test's thread after SetUp; the fixture does not own it.
    gfx_logical_device* m_device = nullptr;
    test_folder m_folder;
    // Setting 5 is the factor 1, 0 leaves the PNG ahead of the DDS file, and 1.0 has smaller sizes
    // made by the mip builder instead of by downsampling in place.
    scoped_load_settings m_settings { 5, 0, 1.0f };
};

} // namespace

// The names tried for a request.

TEST(load_names, candidates_of_a_requested_path)
{
    // Two cutting rules meet in this table. The KTX2 name replaces whatever follows the last ".",
    // while the other three drop the end only when it is a "." with three characters. So "x.ktx2"
    // gives "x.ktx2" for the first and "x.ktx2.dds" for the second.
    struct candidate_case {
        const char* path;
        const char* ktx2;
        const char* dds;
        const char* png;
        const char* bmp;
    };
    const candidate_case cases[] = {
        { "textures/foo.png", "textures/foo.ktx2", "textures/foo.dds", "textures/foo.png", "textures/foo.bmp" },
        { "textures/foo", "textures/foo.ktx2", "textures/foo.dds", "textures/foo.png", "textures/foo.bmp" },
        // The last "." lies in a folder name: the KTX2 name follows it literally.
        { "textures.old/foo", "textures.ktx2", "textures.old/foo.dds", "textures.old/foo.png", "textures.old/foo.bmp" },
        // Only a four-character extension is cut.
        { "a/b.jpeg", "a/b.ktx2", "a/b.jpeg.dds", "a/b.jpeg.png", "a/b.jpeg.bmp" },
        { "x.ktx2", "x.ktx2", "x.ktx2.dds", "x.ktx2.png", "x.ktx2.bmp" },
        // Four characters or fewer keep everything.
        { ".png", ".ktx2", ".png.dds", ".png.png", ".png.bmp" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const TEX_file_candidates got = TEX_make_file_candidates(c.path);
        EXPECT_EQ(got.ktx2, c.ktx2);
        EXPECT_EQ(got.dds, c.dds);
        EXPECT_EQ(got.png, c.png);
        EXPECT_EQ(got.bmp, c.bmp);
    }
    // The ASTC name replaces the extension with a double one. For "a.pn" the answer is the empty
    // string and not a shortened guess such as "a.astc.ktx2".
    EXPECT_EQ(TEX_astc_variant("textures/name.png"), "textures/name.astc.ktx2");
    EXPECT_EQ(TEX_astc_variant("a.pn"), "");
}

TEST(load_names, paths_resolve_below_the_program_folder_and_resources_stay_names)
{
    // The folder is joined with exactly one slash whether or not it ends in one. An empty folder
    // adds none: "x.png" must not become "/x.png", which would be an absolute path.
    struct path_case {
        const char* path;
        const char* folder;
        const char* want;
    };
    const path_case cases[] = {
        { "RESOURCE:black.png", "/opt/prog/", "RESOURCE:black.png" },
        { "/abs/x.png", "/opt/prog/", "/abs/x.png" },
        { "rel/x.png", "/opt/prog/", "/opt/prog/rel/x.png" },
        { "rel/x.png", "/opt/prog", "/opt/prog/rel/x.png" },
        { "x.png", "", "x.png" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(TEX_resolve_load_path(c.path, c.folder), c.want);
    }
}

// The colour table and the settings.

TEST(load_settings, colour_table)
{
    struct color_case {
        uint32_t color;
        F format;
        int32_t alpha_mode;
    };
    // Colours 4, 5 and 6 give the formats of 1 and 2 again and differ from them in the alpha mode,
    // so both fields have to be compared. Colour 0 maps to no format; a load that asks for it is
    // refused as fatal.
    const color_case cases[] = {
        { 0, F::none, TEX_png_alpha_fixed_mode },
        { 1, F::rgb8, TEX_png_alpha_fixed_mode },
        { 2, F::rgba8, TEX_png_alpha_fixed_mode },
        { 3, F::alpha8, TEX_png_alpha_fixed_mode },
        { 4, F::rgb8, TEX_png_alpha_auto_mode },
        { 5, F::rgb8, TEX_png_alpha_match_mode },
        { 6, F::rgba8, TEX_png_alpha_match_mode },
        { 7, F::depth24, TEX_png_alpha_fixed_mode },
        { 8, F::bgra8, TEX_png_alpha_fixed_mode },
        { 9, F::r8, TEX_png_alpha_fixed_mode },
        { 10, F::rg8, TEX_png_alpha_fixed_mode },
        { 11, F::rgb8, TEX_png_alpha_fixed_mode },
        { 15, F::rgb8, TEX_png_alpha_fixed_mode },
        // Only the colour bits count.
        { 0x202, F::rgba8, TEX_png_alpha_fixed_mode },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.color);
        const TEX_color_request got = TEX_map_color(c.color);
        EXPECT_EQ(got.format, c.format);
        EXPECT_EQ(got.alpha_mode, c.alpha_mode);
    }
}

TEST(load_settings, each_setting_is_registered_once)
{
    // Walks the linked list of registered settings and counts records by name. A count of 0 means
    // the setting cannot be found by name, and 2 means that two records share it.
    for (const char* name : { "zire/tex_res", "zire/comp_texes", "textures/good_minify" }) {
        int count = 0;
        for (const tunable_var* record = tunable_list_head(tunable_setting); record; record = record->next)
            count += std::string(record->name) == name ? 1 : 0;
        EXPECT_EQ(count, 1) << name;
    }
    EXPECT_EQ(std::string(TEX_tex_res_tunable().name), "zire/tex_res");
    EXPECT_EQ(std::string(TEX_comp_texes_tunable().name), "zire/comp_texes");
    EXPECT_EQ(std::string(TEX_good_minify_tunable().name), "textures/good_minify");
}

TEST(load_settings, resolution_setting_and_factor)
{
    // This test has no fixture, so the object is here to put the settings back. The direct
    // tunable_set_int calls below are undone by it at the end of the scope.
    scoped_load_settings settings(0, 0, 1.0f);
    // Indexed by the setting: each step up doubles the factor from 1/32 at 0 to 1 at 5, and 6
    // stays at 1.
    const float by_setting[] = { 1.0f / 32, 1.0f / 16, 1.0f / 8, 1.0f / 4, 1.0f / 2, 1.0f, 1.0f };
    for (int32_t value = 0; value < 7; ++value) {
        tunable_set_int(TEX_tex_res_tunable(), value);
        EXPECT_EQ(TEX_resolution_scale(), by_setting[value]) << value;
    }
    // A value below the range means full resolution and not an even smaller factor.
    tunable_set_int(TEX_tex_res_tunable(), -1);
    EXPECT_EQ(TEX_resolution_scale(), 1.0f);

    // hook is the factor a load hook may have lowered; 1 means that there is none.
    struct scale_case {
        const char* name;
        int32_t tex_res;
        uint32_t flags;
        float hook;
        int32_t width;
        int32_t height;
        float want;
    };
    // With setting 0 the factor 1/32 would leave a quarter of a pixel of the 8 in 8x64, so it
    // rises to 1/8, where the shorter side is one pixel. The width of 24576 is still 12288 at one
    // half, which is too large, and fits as 6144 at a quarter.
    const scale_case cases[] = {
        { "setting", 3, 0, 1.0f, 256, 256, 0.25f },
        { "res_max ignores the setting", 0, flag::res_max, 1.0f, 256, 256, 1.0f },
        { "res_up doubles", 3, flag::res_up, 1.0f, 256, 256, 0.5f },
        { "res_up stops at 1", 5, flag::res_up, 1.0f, 256, 256, 1.0f },
        { "res_down halves", 5, flag::res_down, 1.0f, 256, 256, 0.5f },
        { "hook lowers", 5, 0, 0.125f, 256, 256, 0.125f },
        { "never below one pixel", 0, 0, 1.0f, 8, 64, 0.125f },
        { "a size of 0 counts as 1", 0, 0, 1.0f, 0, 0, 1.0f },
        { "halved to fit the file limit", 5, 0, 1.0f, 8192 * 3, 16, 0.25f },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tunable_set_int(TEX_tex_res_tunable(), c.tex_res);
        TEX_obj_load_data data;
        data.flags = c.flags;
        // With a null device the limit is the file limit, so the expected factors do not depend on
        // the device the tests run on.
        EXPECT_EQ(TEX_compute_load_scale_for(data, c.hook, c.width, c.height, nullptr), c.want);
    }
}

TEST_F(load_test, the_device_limits_are_the_current_devices)
{
    const uint32_t limit = m_device->caps().max_texture_size;
    // A limit of 0 would make the width below 0 as well, and the factors expected from it would
    // say nothing.
    ASSERT_GT(limit, 0u);
    EXPECT_EQ(TEX_device_max_texture_size(m_device), static_cast<int32_t>(limit));
    EXPECT_EQ(TEX_device_max_texture_size(nullptr), TEX_max_file_dimension);
    // The device layer has no ASTC formats: the question must not take the fatal unknown-format path.
    EXPECT_FALSE(TEX_device_supports_astc(m_device));
    // res_max sets aside the resolution setting but not the device's limit: a width of twice the
    // limit must still be halved.
    TEX_obj_load_data data;
    data.flags = flag::res_max;
    const int32_t wide = static_cast<int32_t>(limit) * 2;
    EXPECT_EQ(TEX_compute_load_scale_for(data, 1.0f, wide, 4, m_device), 0.5f);
    // The variant without a device parameter has to find the current device by itself and come to
    // the same factor.
    EXPECT_EQ(TEX_compute_load_scale(data, 1.0f, wide, 4), 0.5f);
}

// Pixel data: post-processing and the descriptions.

TEST_F(load_test, descriptions_follow_the_flags)
{
    // Holds the complete expected descriptions, so a field the loader sets by mistake shows up
    // even when the flags of the case have nothing to do with it.
    struct description_case {
        const char* name;
        uint32_t flags;
        int32_t layers;
        uint32_t passthrough;
        gfx_texture_desc texture;
        gfx_sampler_desc sampler;
    };
    // Builds a 4x4 texture description; the size is fixed because each case loads 4x4 pixels per
    // layer.
    auto desc = [](uint32_t type, F format, uint32_t usage, uint32_t depth, uint32_t layers, bool mipmapped,
                    uint32_t samples, uint32_t pool) {
        gfx_texture_desc d;
        d.type = type;
        d.format = format;
        d.usage = usage;
        d.width = 4;
        d.height = 4;
        d.depth = depth;
        d.layers = layers;
        d.mipmapped = mipmapped;
        d.samples = samples;
        d.memory_pool = pool;
        return d;
    };
    // Uses one filter for shrinking and enlarging, as the cases expect the loader to set both
    // alike.
    auto sampler = [](uint32_t filter, uint32_t u, uint32_t v, uint32_t w, uint32_t compare) {
        gfx_sampler_desc s;
        s.min_filter = filter;
        s.mag_filter = filter;
        s.wrap_s = u;
        s.wrap_t = v;
        s.wrap_r = w;
        s.comparison = compare;
        return s;
    };
    const uint32_t rgb = 1;
    const uint32_t rgba = 2;
    // The plain row is the base the others are read against. Each clamp flag turns the wrap value
    // of its own axis from 1 to 0, the usage flags are added to the bits of 25 (25 with 2 is 27),
    // and two layers end up in layers for an array but in depth for a 3D texture. Only the depth
    // format turns the comparison on.
    const description_case cases[] = {
        { "plain", rgb, 1, 0, desc(texture_2d, F::rgb8, 25, 1, 1, false, 1, 0), sampler(1, 1, 1, 1, 0) },
        { "mipmap and clamps", rgba | flag::mipmap | flag::clamp_u | flag::clamp_w, 1, 0,
            desc(texture_2d, F::rgba8, 25, 1, 1, true, 1, 0), sampler(2, 0, 1, 0, 0) },
        { "nearest wins over mipmap", rgb | flag::mipmap | flag::nearest | flag::clamp_v, 1, 0,
            desc(texture_2d, F::rgb8, 25, 1, 1, true, 1, 0), sampler(0, 1, 0, 1, 0) },
        { "usage bits", rgb | flag::usage_2 | flag::usage_4 | flag::usage_256, 1, 0,
            desc(texture_2d, F::rgb8, 27 | 4 | 256, 1, 1, false, 1, 0), sampler(1, 1, 1, 1, 0) },
        { "2D array", rgb | flag::kind_2d_array, 2, 0, desc(texture_2d_array, F::rgb8, 25, 1, 2, false, 1, 0),
            sampler(1, 1, 1, 1, 0) },
        { "3D", rgb | flag::kind_3d, 2, 0, desc(texture_3d, F::rgb8, 25, 2, 1, false, 1, 0), sampler(1, 1, 1, 1, 0) },
        { "multisample", rgb | flag::kind_multisample, 1, 0,
            desc(texture_2d_multisample, F::rgb8, 25, 1, 1, false, 4, 0), sampler(1, 1, 1, 1, 0) },
        { "unknown kind is 2D", rgb | 0x70, 1, 0, desc(texture_2d, F::rgb8, 25, 1, 1, false, 1, 0),
            sampler(1, 1, 1, 1, 0) },
        { "depth compares", 7, 1, 0, desc(texture_2d, F::depth24, 25, 1, 1, false, 1, 0), sampler(1, 1, 1, 1, 1) },
        { "srgb", rgb | flag::srgb, 1, 0, desc(texture_2d, F::srgb8, 25, 1, 1, false, 1, 0), sampler(1, 1, 1, 1, 0) },
        { "srgb bgra", 8 | flag::srgb, 1, 0, desc(texture_2d, F::sbgra8, 25, 1, 1, false, 1, 0),
            sampler(1, 1, 1, 1, 0) },
        { "passthrough", rgb, 1, 3, desc(texture_2d, F::rgb8, 25, 1, 1, false, 1, 3), sampler(1, 1, 1, 1, 0) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TEX_color_request request = TEX_map_color(c.flags);
        // Where a format has no byte size of its own to offer, three bytes a pixel are set aside,
        // so the block is not empty.
        const int32_t bpp = TEX_bytes_per_pixel(request.format) > 0 ? TEX_bytes_per_pixel(request.format) : 3;
        // The block holds the rows of all layers, 4 * 2 = 8 for two layers, while the request
        // below states the 4 rows of a single one.
        const int32_t height = 4 * c.layers;
        TEX_obj_load_data data
            = pixel_request(std::vector<uint8_t>(static_cast<size_t>(4 * height * bpp), 0x40), 4, 4, c.flags, c.layers);
        // The value is handed through unchanged and comes out as the memory pool of the texture
        // description, as the last case shows with 3.
        data.passthrough = c.passthrough;
        const load_outcome out = run_load(data);
        ASSERT_EQ(out.status, 1);
        ASSERT_TRUE(out.called);
        EXPECT_EQ(out.result.texture, c.texture);
        EXPECT_EQ(out.result.sampler, c.sampler);
        EXPECT_EQ(out.result.layers, c.layers);
        EXPECT_EQ(out.result.display_width, 4);
        EXPECT_EQ(out.result.display_height, 4);
        EXPECT_EQ(out.result.source_width, 4);
    }
}

TEST_F(load_test, normal_map_swizzles_and_channels)
{
    struct normal_case {
        const char* name;
        uint32_t flags;
        bool have_mips;
        F format;
        uint32_t swizzle;
        std::vector<uint8_t> first_pixel;
    };
    // Both flags together are what allows the channels to be reduced. The last two cases leave out
    // the filter and get a swizzle with their format unchanged.
    const uint32_t normal = flag::TEXTURE_NORMAL | flag::normal_filter;
    // The reduction is done for pixels that bring a mip chain: the first row and the fifth have
    // the same flags and differ in the chain alone. The swizzle tells the device where to find the
    // two components of the normal after channels were dropped.
    const normal_case cases[] = {
        { "rgb keeps blue", 1 | normal, true, F::r8, TEX_swizzle_g_constant_1, { 3 } },
        { "rgba keeps blue and alpha", 2 | normal, true, F::rg8, 0, { 3, 4 } },
        { "alpha becomes red", 3 | normal, true, F::r8, TEX_swizzle_r_constant_2_g_from_r, { 1 } },
        { "bgra cannot be compressed", 8 | normal, true, F::bgra8, TEX_swizzle_rg_from_ba, { 1, 2, 3, 4 } },
        { "without a chain nothing changes", 1 | normal, false, F::rgb8, 0, { 1, 2, 3 } },
        { "red without the filter", 9 | flag::TEXTURE_NORMAL, false, F::r8, TEX_swizzle_r_constant_2_g_from_r, { 1 } },
        { "colour bits 0 and 3", 11 | flag::TEXTURE_NORMAL, false, F::rgb8, TEX_swizzle_r_constant_2_g_from_r,
            { 1, 2, 3 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t bpp = TEX_bytes_per_pixel(TEX_map_color(c.flags).format);
        // Describes the 2x2 input so that the block gets room for its second level too: with rgb8,
        // 12 bytes without a chain and 15 with one.
        TEX_image_info info { TEX_map_color(c.flags).format, 2, 2, 0, c.have_mips ? 1u : 0u };
        std::vector<uint8_t> bytes(static_cast<size_t>(TEX_image_data_size(info, false)));
        // Each byte holds the number of its channel, counted from 1. An expected first pixel of {
        // 3, 4 } therefore reads directly as the third and fourth channels being kept.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i % static_cast<size_t>(bpp) + 1);
        const load_outcome out = run_load(pixel_request(bytes, 2, 2, c.flags, 1, c.have_mips));
        ASSERT_EQ(out.status, 1);
        EXPECT_EQ(out.result.image.format, c.format);
        EXPECT_EQ(out.result.swizzle, c.swizzle);
        // Checked first, because the comparison below takes a range of this length from the bytes.
        ASSERT_GE(out.bytes.size(), c.first_pixel.size());
        EXPECT_EQ(std::vector<uint8_t>(out.bytes.begin(), out.bytes.begin() + c.first_pixel.size()), c.first_pixel);
        // The whole chain keeps its announced size: 4 + 1 pixels.
        EXPECT_EQ(out.bytes.size(), (c.have_mips ? 5u : 4u) * static_cast<size_t>(TEX_bytes_per_pixel(c.format)));
    }
}

TEST_F(load_test, half_float_converts_the_bytes_it_relabels)
{
    // The device reads two bytes a component for these formats: relabelling alone would have it read twice the
    // buffer.
    const std::vector<uint8_t> bytes = { 0, 255, 128, 51 };
    const load_outcome out = run_load(pixel_request(bytes, 1, 1, 2 | flag::half_float));
    ASSERT_EQ(out.status, 1);
    EXPECT_EQ(out.result.image.format, F::rgba16f);
    EXPECT_EQ(out.result.texture.format, F::rgba16f);
    // One pixel of four components at two bytes each. That is twice the four bytes handed in, so
    // the caller's block is too small to hold the result.
    ASSERT_EQ(out.bytes.size(), 8u);
    uint16_t halves[4];
    std::memcpy(halves, out.bytes.data(), sizeof(halves));
    EXPECT_EQ(halves[0], 0x0000); // 0.0
    EXPECT_EQ(halves[1], 0x3C00); // 1.0
    // 0.50196 is 0.5 * 1.00392: the exponent of 0.5 gives 0x3800, and 0.00392 * 1024 rounds to 4.
    EXPECT_EQ(halves[2], 0x3804); // 128 / 255 = 0.50196
    // 0.2 is 0.125 * 1.6: the exponent of 0.125 gives 0x3000, and 0.6 * 1024 = 614.4 rounds to
    // 614, which is 0x266.
    EXPECT_EQ(halves[3], 0x3266); // 51 / 255 = 0.2
}

TEST_F(load_test, transparent_caller_pixels_take_their_neighbours_colour)
{
    // 2 x 1: an opaque red pixel beside a transparent black one.
    const std::vector<uint8_t> bytes = { 200, 10, 20, 255, 0, 0, 0, 0 };
    // Filtering blends neighbouring pixels, so the black of an invisible pixel would darken the
    // edge of the visible one. The colour is spread into it, and its alpha stays 0.
    const load_outcome bled = run_load(pixel_request(bytes, 2, 1, 2));
    ASSERT_EQ(bled.status, 1);
    EXPECT_EQ(bled.bytes, (std::vector<uint8_t> { 200, 10, 20, 255, 200, 10, 20, 0 }));
    // Not for normal maps' filters.
    const load_outcome kept = run_load(pixel_request(bytes, 2, 1, 2 | flag::linear_filter));
    EXPECT_EQ(kept.bytes, bytes);
}

TEST_F(load_test, fatal_requests_are_reported_and_run_no_callback)
{
    // title, the alert's fixed text, tells the reasons apart; value is the offending number, which
    // the alert carries as its link text.
    struct fatal_case {
        const char* name;
        uint32_t flags;
        int32_t width;
        int32_t layers;
        const char* title;
        const char* value;
    };
    // Kept in a variable because the table stores a plain pointer to its characters, which must
    // stay valid for the whole loop.
    const std::string too_wide = std::to_string(m_device->caps().max_texture_size + 1);
    // The value for bit 31 is the whole flag word in decimal: 2147483648 for the bit plus 2 for
    // the colour.
    const fatal_case cases[] = {
        { "bit 31", 2 | flag::invalid, 1, 1, "Trying to bind an invalid filter type!", "2147483650" },
        { "colour 0", flag::mipmap, 1, 1, "BAD color enum for tman - see tman for valid colors!  We cannot pass 0.",
            "" },
        { "width 0", 2, 0, 1, "Trying to create a texture either less than 1 or greater than the hw size!", "0" },
        { "too wide", 2, static_cast<int32_t>(m_device->caps().max_texture_size) + 1, 1,
            "Trying to create a texture either less than 1 or greater than the hw size!", too_wide.c_str() },
        { "no layers", 2, 1, 0, "Trying to create a texture either less than 1 or greater than the hw size!", "0" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the one alert counted below belongs to this request.
        alert_capture capture;
        TEX_obj_load_data data = pixel_request({ 1, 2, 3, 4 }, 1, 1, c.flags, c.layers);
        // Set after the block was made: the pixels remain four bytes while the request may claim
        // thousands. The loader has to refuse the size before it reads any pixel.
        data.width = c.width;
        const load_outcome out = run_load(data);
        EXPECT_EQ(out.status, 0);
        EXPECT_FALSE(out.called);
        ASSERT_EQ(capture.alerts().size(), 1u);
        EXPECT_EQ(capture.alerts()[0].title, c.title);
        EXPECT_EQ(capture.alerts()[0].type, 5u);
        EXPECT_EQ(capture.alerts()[0].message, "pixels");
        // An empty value leaves the link text unchecked.
        if (c.value[0]) {
            EXPECT_EQ(capture.alerts()[0].link_text, c.value);
        }
    }
}

// Files.

namespace {

// Pixels of width x height with channels bytes each that differ from pixel to pixel.
std::vector<uint8_t> pattern_pixels(int width, int height, int channels, uint8_t seed)
{
    // The values wrap at 256. With seed 1 the first two rgb pixels are (1, 8, 15) and (23, 30,
    // 37), so an exchange of pixels, rows or channels changes the comparison.
    std::vector<uint8_t> out(static_cast<size_t>(width * height * channels));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(seed + i * 7 + i / 3);
    return out;
}

std::vector<uint8_t> rgb_png(int width, int height, uint8_t seed = 1)
{
    // The colour type has to be set to match the three bytes a pixel of the pattern; rgba_png
    // below relies on the default options with its four.
    TEX_test_png_options options;
    options.color = TEX_test_png_color::rgb;
    return TEX_test_png8(width, height, pattern_pixels(width, height, 3, seed), options);
}

std::vector<uint8_t> rgba_png(int width, int height, uint8_t seed = 1)
{
    return TEX_test_png8(width, height, pattern_pixels(width, height, 4, seed));
}

// The bytes of a full mip chain of a block format, level 0 first.
size_t chain_bytes(F format, int32_t width, int32_t height)
{
    // The last levels still take a whole block each: an 8x8 rgba_bc3 chain has 64 + 16 + 16 + 16 =
    // 112 bytes.
    return static_cast<size_t>(TEX_image_data_size(TEX_image_info { format, width, height, 0, 1 }, false));
}

// A DDS file with a full chain of the four-character code's format; data of its own unless given.
std::vector<uint8_t> dds_file(const char* four_cc, F format, uint32_t width, uint32_t height,
    std::optional<std::vector<uint8_t>> data = std::nullopt)
{
    // The code goes into the header, while the format serves only to size the generated data. The
    // two must match for a usable file. Data passed in is written as it is, without a check of its
    // length, which lets tests build damaged files.
    TEX_test_dds_options options;
    options.width = width;
    options.height = height;
    options.four_cc = four_cc;
    options.flags |= TEX_test_dds_flag_mip_count;
    options.caps |= TEX_test_dds_caps_mip_map;
    // The header states the full chain down to 1x1, for example 4 levels for 8x8, whatever amount
    // of data follows.
    options.mip_count
        = static_cast<uint32_t>(TEX_mip_level_count(static_cast<int32_t>(width), static_cast<int32_t>(height)));
    if (!data)
        data = TEX_test_level_bytes(chain_bytes(format, static_cast<int32_t>(width), static_cast<int32_t>(height)), 9);
    return TEX_test_dds(options, *data);
}

// The levels first … last of a chain held in one buffer (level 0 first), as one buffer.
std::vector<uint8_t> levels_from(const std::vector<uint8_t>& chain, F format, int32_t width, int32_t height, int first)
{
    // Adds up the sizes of the levels to be left out, halving each side down to no less than 1.
    // For a 64x64 rgba_bc3 chain and first 2, that skips 4096 + 1024 = 5120 bytes.
    size_t offset = 0;
    for (int level = 0; level < first; ++level) {
        offset += static_cast<size_t>(TEX_level_size(format, width, height));
        width = std::max(1, width / 2);
        height = std::max(1, height / 2);
    }
    return std::vector<uint8_t>(chain.begin() + static_cast<std::ptrdiff_t>(offset), chain.end());
}

// A chain flipped to bottom-up the way the loader does it.
std::vector<uint8_t> flipped(std::vector<uint8_t> chain, F format, int32_t width, int32_t height)
{
    // The chain comes in by value and is flipped in place. The width and height must be those of
    // the first level in this buffer, so after levels_from they are the reduced ones and not the
    // file's.
    EXPECT_NE(
        TEX_flip_levels(TEX_image_info { format, width, height, 0, 1 }, chain.data()), TEX_flip_status::unsupported);
    return chain;
}

std::string program_folder_path()
{
    std::string folder;
    get_special_folder(special_folder_program_folder, folder);
    return folder;
}

// A file next to the test program, removed again at the end of the scope.
class program_folder_file {
public:
    // The name is appended directly, so the folder has to come with its closing slash.
    program_folder_file(const std::string& name, const std::vector<uint8_t>& bytes)
        : m_path(program_folder_path() + name)
    {
        TEX_test_write_file(m_path, bytes);
    }
    ~program_folder_file() { std::remove(m_path.c_str()); }
    program_folder_file(const program_folder_file&) = delete;
    program_folder_file& operator=(const program_folder_file&) = delete;

private:
    std::string m_path;
};

// Runs the scope in another working folder.
class scoped_working_folder {
public:
    // The working folder belongs to the process and not to the thread, so nothing else may depend
    // on it during the scope. An object of this class in a test body ends before the fixture does,
    // and so the process has left m_folder before that is taken away.
    explicit scoped_working_folder(const std::string& folder)
    {
        char buffer[4096];
        m_previous = ::getcwd(buffer, sizeof(buffer)) ? buffer : "/";
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor or destructor.
        EXPECT_EQ(::chdir(folder.c_str()), 0);
    }
    ~scoped_working_folder() { EXPECT_EQ(::chdir(m_previous.c_str()), 0); }
    scoped_working_folder(const scoped_working_folder&) = delete;
    scoped_working_folder& operator=(const scoped_working_folder&) = delete;

private:
    std::string m_previous;
};

} // namespace

TEST_F(load_test, the_file_read_follows_the_candidates_and_the_dds_preference)
{
    // The booleans say which files exist beside each other. The format in want tells which of them
    // was read, as the PNG, the DDS and the KTX2 file each give a different one; the BMP shares
    // rgb8 with the PNG but stands alone in its case.
    struct choice_case {
        const char* name;
        bool ktx2;
        bool dds;
        bool png;
        bool bmp;
        int32_t comp_texes;
        uint32_t extra_flags;
        F want;
    };
    // The order these rows fix: KTX2 first; then DDS before PNG if the setting prefers it and
    // exact_file is not set; otherwise PNG before DDS; BMP at the end. Without a PNG the DDS file
    // is used even when it is not preferred.
    const choice_case cases[] = {
        { "PNG by default", false, true, true, false, 0, 0, F::rgb8 },
        { "DDS when preferred", false, true, true, false, 1, 0, F::rgb_bc1 },
        { "exact file keeps the PNG", false, true, true, false, 1, flag::exact_file, F::rgb8 },
        { "DDS when there is no PNG", false, true, false, false, 0, 0, F::rgb_bc1 },
        { "KTX2 wins over both", true, true, true, false, 1, 0, F::rgba8 },
        { "BMP last", false, false, false, true, 1, 0, F::rgb8 },
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a stem of its own, so files left by an earlier case are not among the
        // candidates of this one.
        const std::string stem = m_folder / ("case" + std::to_string(index++) + "_foo");
        if (c.png)
            TEX_test_write_file(stem + ".png", rgb_png(4, 4));
        // 24 bytes are three levels of one 8-byte block. Zero blocks have equal end colours and
        // index 0 everywhere, which is opaque, so the format stays rgb_bc1.
        if (c.dds)
            TEX_test_write_file(stem + ".dds", dds_file("DXT1", F::rgb_bc1, 4, 4, std::vector<uint8_t>(24, 0)));
        if (c.bmp)
            TEX_test_write_file(stem + ".bmp", TEX_test_bmp(4, 4, pattern_pixels(4, 4, 3, 5)));
        if (c.ktx2) {
            TEX_test_ktx2_options options;
            options.width = 4;
            options.height = 4;
            // The complete chain of a 4x4 image at four bytes a pixel: 64, 16 and 4 bytes.
            options.levels = { TEX_test_level_bytes(64, 1), TEX_test_level_bytes(16, 2), TEX_test_level_bytes(4, 3) };
            TEX_test_write_file(stem + ".ktx2", TEX_test_write_ktx2(options).bytes);
        }
        scoped_load_settings settings(5, c.comp_texes, 1.0f);
        // The request names the PNG in every case, also where no such file exists; the other files
        // are found through its stem.
        const load_outcome out = run_load(file_request(stem + ".png", 1 | c.extra_flags));
        ASSERT_EQ(out.status, 1);
        EXPECT_EQ(out.result.image.format, c.want);
        EXPECT_EQ(out.bytes.size(), announced_bytes(out.result));
    }
}

TEST_F(load_test, resource_names_are_never_looked_up_on_disk)
{
    // The process number makes the name one that no real resource has and keeps test programs
    // running side by side from using each other's files.
    const std::string name = "RESOURCE:tex_load_" + std::to_string(::getpid()) + ".png";
    // Files carrying the resource's whole name, next to the program and in the working folder.
    program_folder_file beside_program(name, rgb_png(4, 4));
    program_folder_file dds_beside_program(
        "RESOURCE:tex_load_" + std::to_string(::getpid()) + ".dds", dds_file("DXT1", F::rgb_bc1, 4, 4));
    TEX_test_write_file(m_folder / name, rgb_png(4, 4));
    scoped_working_folder working(m_folder.path());
    // DDS is preferred here, so that the DDS file beside the program would be taken if the name
    // were looked up on disk at all.
    scoped_load_settings settings(5, 1, 1.0f);
    const load_outcome out = run_load(file_request(name, 1));
    EXPECT_EQ(out.status, 0);
    EXPECT_FALSE(out.called);
}

TEST_F(load_test, relative_paths_are_read_below_the_program_folder)
{
    const std::string name = "tex_load_relative_" + std::to_string(::getpid()) + ".png";
    // Seed 100 gives this copy other pixels than the one beside the program, so the bytes show
    // which of the two was read.
    TEX_test_write_file(m_folder / name, rgb_png(4, 4, 100));
    scoped_working_folder working(m_folder.path());
    {
        // Lives until the end of the inner block. After that the same request must fail, although
        // the working folder still has a file of that name.
        program_folder_file beside_program(name, rgb_png(4, 4, 1));
        const load_outcome out = run_load(file_request(name, 1 | flag::res_max));
        ASSERT_EQ(out.status, 1);
        // The absolute path names the file beyond doubt and gives the bytes the relative request
        // has to match.
        const load_outcome absolute = run_load(file_request(program_folder_path() + name, 1 | flag::res_max));
        ASSERT_EQ(absolute.status, 1);
        EXPECT_EQ(out.bytes, absolute.bytes);
        const load_outcome working_copy = run_load(file_request(m_folder / name, 1 | flag::res_max));
        EXPECT_NE(out.bytes, working_copy.bytes);
    }
    // Only the working folder has it now.
    EXPECT_EQ(run_load(file_request(name, 1)).status, 0);
}

TEST_F(load_test, dds_levels_are_skipped_to_the_resolution_factor)
{
    struct dds_case {
        const char* name;
        const char* four_cc;
        F format;
        uint32_t width;
        uint32_t height;
        int32_t tex_res;
        int first_level;
    };
    // The first level is the number of halvings in the factor: setting 4 is 1/2 and level 1, 3 is
    // 1/4 and level 2, 2 is 1/8 and level 3. So 256x128 with setting 4 starts at 128x64.
    const dds_case cases[] = {
        { "full size", "DXT1", F::rgb_bc1, 256, 128, 5, 0 },
        { "half size starts at level 1", "DXT1", F::rgb_bc1, 256, 128, 4, 1 },
        { "a quarter, BC3", "DXT5", F::rgba_bc3, 64, 64, 3, 2 },
        { "BC2 at an eighth", "DXT3", F::rgba_bc2, 32, 16, 2, 3 },
        // A level less than a block high still flips.
        { "short chain end", "DXT5", F::rgba_bc3, 8, 2, 5, 0 },
        // The factor never goes below one pixel: 8x8 at 1/32 keeps the 1x1 level.
        { "down to one pixel", "DXT5", F::rgba_bc3, 8, 8, 0, 3 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = TEX_test_level_bytes(chain_bytes(c.format, c.width, c.height), 4);
        // DXT1 data of this pattern may use the transparent index; the check wants the plain format.
        std::vector<uint8_t> blocks = data;
        if (c.format == F::rgb_bc1) {
            // Sets colour 0 to 0xFFFF and colour 1 to 0 in each 8-byte block. With colour 0 the
            // larger one, a block is in four-colour mode, where no index means transparent.
            for (size_t i = 0; i + 8 <= blocks.size(); i += 8) {
                blocks[i] = 0xFF;
                blocks[i + 1] = 0xFF;
                blocks[i + 2] = 0x00;
                blocks[i + 3] = 0x00;
            }
        }
        const std::string path = m_folder / (std::string(c.name) + ".dds");
        TEX_test_write_file(path, dds_file(c.four_cc, c.format, c.width, c.height, blocks));
        scoped_load_settings settings(c.tex_res, 0, 1.0f);
        // Colour 1 is asked for in every case, yet the BC2 and BC3 files keep their own format:
        // block data is passed on and not converted.
        const load_outcome out = run_load(file_request(path, 1 | flag::mipmap));
        ASSERT_EQ(out.status, 1);
        // Shifted like the levels of the chain and kept at 1 or more. The short side of a long
        // image reaches 1 first.
        const int32_t width = std::max(1, static_cast<int32_t>(c.width) >> c.first_level);
        const int32_t height = std::max(1, static_cast<int32_t>(c.height) >> c.first_level);
        EXPECT_EQ(out.result.image.format, c.format);
        EXPECT_EQ(out.result.image.width, width);
        EXPECT_EQ(out.result.image.height, height);
        EXPECT_EQ(out.result.image.has_mips, 1u);
        // source_width stays the size in the file, while the image and the display size are those
        // of the first level kept.
        EXPECT_EQ(out.result.source_width, static_cast<int32_t>(c.width));
        EXPECT_EQ(out.result.display_width, width);
        // The order matters: the larger levels are dropped first, and the flip then works with the
        // size of the first kept level.
        EXPECT_EQ(out.bytes,
            flipped(levels_from(blocks, c.format, c.width, c.height, c.first_level), c.format, width, height));
    }
}

TEST_F(load_test, a_truncated_dds_repeats_its_last_complete_level)
{
    const F format = F::rgba_bc3;
    const std::vector<uint8_t> chain = TEX_test_level_bytes(chain_bytes(format, 64, 64), 7);
    // Levels 4096, 1024, 256, 64, 16, 16, 16 bytes: cut 32 bytes into level 3.
    const size_t level3 = 4096 + 1024 + 256;
    std::vector<uint8_t> file = dds_file("DXT5", format, 64, 64, chain);
    // Leaves 5376 bytes of complete levels and the first 32 of the 64 bytes of level 3.
    file.resize(TEX_dds_header_size + level3 + 32);
    const std::string path = m_folder / "cut.dds";
    TEX_test_write_file(path, file);
    const load_outcome out = run_load(file_request(path, 2 | flag::mipmap));
    ASSERT_EQ(out.status, 1);
    EXPECT_NE(
        log_text().find("The texture " + path + " appears to be truncated (expected 64 bytes of mip data, got 32)"),
        std::string::npos);
    // The 32 bytes of the cut level are kept. The 80 still missing from the chain's 5488 come from
    // the start of level 2, the last complete one, so the device gets the full length it expects.
    std::vector<uint8_t> want(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(level3 + 32));
    const std::vector<uint8_t> level2(chain.begin() + 4096 + 1024, chain.begin() + static_cast<std::ptrdiff_t>(level3));
    for (size_t i = 0; want.size() < chain.size(); ++i)
        want.push_back(level2[i % level2.size()]);
    // The chain is filled up before it is flipped, so the repeated bytes are turned as part of the
    // levels they stand in.
    EXPECT_EQ(out.bytes, flipped(want, format, 64, 64));
}

TEST_F(load_test, dds_files_that_cannot_be_used_fail_the_load)
{
    // An empty log text means that the case checks the failed load alone.
    struct refused_case {
        const char* name;
        std::vector<uint8_t> file;
        const char* log;
    };
    // No flag for a mip count and no chain: the 32 bytes used with it below are the first level of
    // an 8x8 DXT1 image and nothing more.
    TEX_test_dds_options single;
    single.width = 8;
    single.height = 8;
    std::vector<uint8_t> header_only = dds_file("DXT1", F::rgb_bc1, 8, 8);
    // Ten bytes follow the header, but the first level needs 32. Without one complete level there
    // is nothing to repeat, unlike in a file cut further down its chain.
    header_only.resize(TEX_dds_header_size + 10);
    std::vector<uint8_t> short_header = dds_file("DXT1", F::rgb_bc1, 8, 8);
    // 100 bytes end inside the header itself, so none of the fields behind that point may be read.
    short_header.resize(100);
    const refused_case cases[] = {
        { "not a power of two", dds_file("DXT1", F::rgb_bc1, 12, 8), "is DDS but its size is not power of 2" },
        { "a single level", TEX_test_dds(single, std::vector<uint8_t>(32, 0)), "" },
        { "no complete level", header_only, "appears to be truncated (expected 32 bytes of mip data, got 10)" },
        { "a header cut short", short_header, "" },
        { "unknown code", dds_file("ATI2", F::rgb_bc1, 8, 8), "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_folder / (std::string(c.name) + ".dds");
        TEX_test_write_file(path, c.file);
        const load_outcome out = run_load(file_request(path, 1 | flag::mipmap));
        EXPECT_EQ(out.status, 0);
        EXPECT_FALSE(out.called);
        if (c.log[0]) {
            EXPECT_NE(log_text().find(c.log), std::string::npos);
        }
    }
}

TEST_F(load_test, a_dds_bc1_block_with_transparency_makes_the_texture_rgba)
{
    // Colour 0 below colour 1 (three-colour mode) and every index 3: transparent.
    std::vector<uint8_t> blocks;
    // One block for each of the levels 4x4, 2x2 and 1x1. The first two bytes are colour 0, the
    // next two colour 1, and the last four hold sixteen indices of two bits, all ones.
    for (int level = 0; level < 3; ++level)
        blocks.insert(blocks.end(), { 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
    const std::string path = m_folder / "alpha.dds";
    TEX_test_write_file(path, dds_file("DXT1", F::rgb_bc1, 4, 4, blocks));
    const load_outcome out = run_load(file_request(path, 2 | flag::mipmap));
    ASSERT_EQ(out.status, 1);
    // The header code is DXT1 as in the opaque files, so the blocks themselves have to be looked
    // at. Described as rgb_bc1, the texture would lose its transparent pixels.
    EXPECT_EQ(out.result.image.format, F::rgba_bc1);
    EXPECT_EQ(out.result.texture.format, F::rgba_bc1);
}

TEST_F(load_test, ktx2_levels_are_copied_skipped_and_flipped)
{
    struct ktx2_case {
        const char* name;
        uint32_t supercompression;
        const char* orientation; // null: no key
        int32_t tex_res;
        int first_level;
        bool flip;
    };
    // Rows going up already match the loader's bottom-up order and are left alone. Rows going
    // down, and files without the key, are flipped. The setting picks the first level as for DDS
    // files, also when the levels are compressed.
    const ktx2_case cases[] = {
        { "plain, top-down", 0, nullptr, 5, 0, true },
        { "plain, rows going up", 0, "ru", 5, 0, false },
        { "plain, rows going down", 0, "rd", 5, 0, true },
        { "Zstandard", 2, nullptr, 5, 0, true },
        { "Zstandard at half size", 2, "ru", 4, 1, false },
        { "plain at a quarter", 0, nullptr, 3, 2, true },
    };
    const F format = F::rgba8;
    std::vector<std::vector<uint8_t>> levels;
    std::vector<uint8_t> chain;
    // Sizes 8, 4, 2 and 1 give 256, 64, 16 and 4 bytes. Each level has its own seed, so taking the
    // wrong one shows in the comparison.
    for (int32_t size = 8, seed = 1; size >= 1; size /= 2, ++seed) {
        levels.push_back(TEX_test_level_bytes(static_cast<size_t>(size * size * 4), static_cast<uint8_t>(seed)));
        chain.insert(chain.end(), levels.back().begin(), levels.back().end());
    }
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEX_test_ktx2_options options;
        options.width = 8;
        options.height = 8;
        options.supercompression = c.supercompression;
        options.levels = levels;
        // The value of this key is stored with its closing zero. Adding the character to a
        // std::string keeps it, whereas a conversion from a literal would stop in front of it.
        if (c.orientation)
            options.key_values.push_back({ "KTXorientation", std::string(c.orientation) + '\0' });
        const std::string path = m_folder / ("level" + std::to_string(index++) + ".ktx2");
        TEX_test_write_file(path, TEX_test_write_ktx2(options).bytes);
        scoped_load_settings settings(c.tex_res, 0, 1.0f);
        const load_outcome out = run_load(file_request(path, 2 | flag::mipmap));
        ASSERT_EQ(out.status, 1);
        const int32_t size = 8 >> c.first_level;
        EXPECT_EQ(out.result.image.width, size);
        EXPECT_EQ(out.result.image.height, size);
        EXPECT_EQ(out.result.image.has_mips, 1u);
        EXPECT_EQ(out.result.layers, 1);
        EXPECT_EQ(out.result.source_width, 8);
        EXPECT_EQ(out.result.normal_kind, 2);
        const std::vector<uint8_t> kept = levels_from(chain, format, 8, 8, c.first_level);
        EXPECT_EQ(out.bytes, c.flip ? flipped(kept, format, size, size) : kept);
    }
}

TEST_F(load_test, a_ktx2_chain_shorter_than_its_size_is_completed_and_described_as_kept)
{
    // 8x8 with only two stored levels: the chain the device expects has four.
    TEX_test_ktx2_options options;
    options.width = 8;
    options.height = 8;
    // The rows of this file go up, so the expected bytes can be put together without a flip.
    options.levels = { TEX_test_level_bytes(256, 1), TEX_test_level_bytes(64, 2) };
    options.key_values.push_back({ "KTXorientation", std::string("ru") + '\0' });
    const std::string path = m_folder / "short.ktx2";
    TEX_test_write_file(path, TEX_test_write_ktx2(options).bytes);

    const load_outcome full = run_load(file_request(path, 2 | flag::mipmap));
    ASSERT_EQ(full.status, 1);
    std::vector<uint8_t> want = options.levels[0];
    want.insert(want.end(), options.levels[1].begin(), options.levels[1].end());
    // The 2x2 and 1x1 levels are missing: 16 + 4 = 20 bytes, taken from the start of the 4x4
    // level, the last one stored.
    for (size_t i = 0; want.size() < 256 + 64 + 16 + 4; ++i)
        want.push_back(options.levels[1][i % 64]);
    EXPECT_EQ(full.bytes, want);

    // At 1/32 the factor asks for the 1x1 level, but the file stops at 4x4: the description says what the
    // buffer holds.
    scoped_load_settings settings(0, 0, 1.0f);
    const load_outcome small = run_load(file_request(path, 2 | flag::mipmap));
    ASSERT_EQ(small.status, 1);
    EXPECT_EQ(small.result.image.width, 4);
    EXPECT_EQ(small.result.image.height, 4);
    // The display size still follows the factor: 1/32 is raised to 1/8 to keep one pixel of 8. It
    // differs from the image size here because the level it asks for does not exist.
    EXPECT_EQ(small.result.display_width, 1);
    // The 4x4 level from the file, followed by room for the two levels below it, so has_mips
    // describes a complete chain.
    EXPECT_EQ(small.bytes.size(), 64u + 16u + 4u);
}

TEST_F(load_test, ktx2_files_that_cannot_be_used_fail_the_load)
{
    struct refused_case {
        const char* name;
        TEX_test_ktx2_options options;
        const char* log;
    };
    // Each level has a quarter of the bytes of the one above, but no fewer than 16: 256, 64, 16,
    // 16 for the byte formats. For ASTC that floor is one whole block, so 64 becomes 64, 16, 16,
    // 16.
    auto ktx2 = [](uint32_t vk_format, uint32_t supercompression, size_t level_bytes, int levels, const char* orient) {
        TEX_test_ktx2_options options;
        options.vk_format = vk_format;
        options.width = 8;
        options.height = 8;
        options.supercompression = supercompression;
        for (int i = 0; i < levels; ++i)
            options.levels.push_back(TEX_test_level_bytes(std::max<size_t>(level_bytes >> (2 * i), 16), 3));
        if (orient)
            options.key_values.push_back({ "KTXorientation", std::string(orient) + '\0' });
        return options;
    };
    // A single stored level of an 8x8 image is refused, while two of its four levels are accepted
    // and the rest filled in.
    const refused_case cases[] = {
        { "a single level", ktx2(37, 0, 256, 1, nullptr), "" },
        { "BasisLZ", ktx2(37, 1, 256, 4, nullptr), "Unsupported KTX file" },
        { "unknown format", ktx2(44, 0, 256, 4, nullptr), "Unsupported KTX file" },
        // ASTC blocks cannot be flipped by moving bytes; a file stored top-down cannot be shown the right way up.
        { "ASTC stored top-down", ktx2(157, 0, 64, 4, nullptr), "cannot be flipped" },
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_folder / ("bad" + std::to_string(index++) + ".ktx2");
        TEX_test_write_file(path, TEX_test_write_ktx2(c.options).bytes);
        const load_outcome out = run_load(file_request(path, 2 | flag::mipmap));
        EXPECT_EQ(out.status, 0);
        EXPECT_FALSE(out.called);
        if (c.log[0]) {
            EXPECT_NE(log_text().find(c.log), std::string::npos);
        }
    }
    // The damaged files of the reader's own tests end the same way: one with a level index past its end.
    TEX_test_ktx2_file damaged = TEX_test_write_ktx2(ktx2(37, 0, 256, 4, nullptr));
    // Overwrites the offset at the head of the level index with the length of the file, so that
    // level would begin where the file ends.
    TEX_test_put_u64(damaged.bytes, damaged.level_index_offset, damaged.bytes.size());
    TEX_test_write_file(m_folder / "damaged.ktx2", damaged.bytes);
    EXPECT_EQ(run_load(file_request(m_folder / "damaged.ktx2", 2)).status, 0);
    EXPECT_NE(log_text().find("Invalid KTX file"), std::string::npos);
}

TEST_F(load_test, colour_to_normal_conversions)
{
    // Empty first_bytes leave the content unchecked; the format and the sizes are compared in
    // every case.
    struct convert_case {
        const char* name;
        std::vector<uint8_t> file;
        const char* extension;
        uint32_t flags;
        F format;
        int32_t width;
        std::vector<uint8_t> first_bytes;
    };
    TEX_test_png_options grey;
    grey.color = TEX_test_png_color::grey;
    TEX_test_ktx2_options rgb_ktx2;
    rgb_ktx2.vk_format = 23; // VK_FORMAT_R8G8B8_UNORM
    rgb_ktx2.width = 2;
    rgb_ktx2.height = 2;
    // A 2x2 level and a 1x1 level, three bytes a pixel without padding. The rows go up, so the
    // numbers reach the conversion in this order and every third one must be gone afterwards.
    rgb_ktx2.levels = { { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 }, { 13, 14, 15 } };
    rgb_ktx2.key_values.push_back({ "KTXorientation", std::string("ru") + '\0' });
    const uint32_t normal_candidate = 4 | flag::normal_filter;
    // A conversion takes colour 4 together with a filter flag; exact_file or colour 1 switches it
    // off. A picture that is grey throughout holds no normals and is replaced by a small flat one,
    // so its 4x4 pixels come out as 2x2 with 0x82 in both channels.
    const convert_case cases[] = {
        { "grey becomes the flat normal", TEX_test_png8(4, 4, std::vector<uint8_t>(16, 50), grey), ".png",
            normal_candidate, F::rg8, 2, { 0x82, 0x82, 0x82, 0x82 } },
        { "colour keeps two channels", rgb_png(4, 4), ".png", normal_candidate, F::rg8, 4, {} },
        // The levels of a KTX2 file are converted in the load's own buffer, never in the mapped file.
        { "KTX2 rgb keeps two channels", TEX_test_write_ktx2(rgb_ktx2).bytes, ".ktx2", normal_candidate | flag::mipmap,
            F::rg8, 2, { 1, 2, 4, 5, 7, 8, 10, 11, 13, 14 } },
        { "normal map with the linear filter", rgb_png(4, 4), ".png", 4 | flag::TEXTURE_NORMAL | flag::linear_filter,
            F::rg8, 4, {} },
        { "exact file converts nothing", rgb_png(4, 4), ".png", normal_candidate | flag::exact_file, F::rgb8, 4, {} },
        { "colour 1 converts nothing", rgb_png(4, 4), ".png", 1 | flag::normal_filter, F::rgb8, 4, {} },
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_folder / ("convert" + std::to_string(index++) + c.extension);
        TEX_test_write_file(path, c.file);
        const load_outcome out = run_load(file_request(path, c.flags));
        ASSERT_EQ(out.status, 1);
        EXPECT_EQ(out.result.image.format, c.format);
        EXPECT_EQ(out.result.image.width, c.width);
        // For the grey file this is 2 and not the 4 of the file: the flat normal replaces the
        // source size along with the pixels.
        EXPECT_EQ(out.result.source_width, c.width);
        EXPECT_EQ(out.bytes.size(), announced_bytes(out.result));
        if (!c.first_bytes.empty()) {
            ASSERT_GE(out.bytes.size(), c.first_bytes.size());
            EXPECT_EQ(std::vector<uint8_t>(out.bytes.begin(), out.bytes.begin() + c.first_bytes.size()), c.first_bytes);
        }
    }
}

TEST_F(load_test, png_sizes_are_padded_to_powers_of_two_with_cleared_padding)
{
    const std::string path = m_folder / "odd.png";
    // One value throughout, so each byte of the result is either picture (0xEE) or cleared padding
    // (0).
    TEX_test_write_file(path, TEX_test_png8(100, 60, std::vector<uint8_t>(100 * 60 * 4, 0xEE)));
    const std::string warning = "WARNING: texture " + path + " has a size that is not a power of 2";

    const load_outcome padded = run_load(file_request(path, 2));
    ASSERT_EQ(padded.status, 1);
    EXPECT_EQ(padded.result.image.width, 128);
    EXPECT_EQ(padded.result.image.height, 64);
    EXPECT_EQ(padded.result.image.row_padding, 0);
    EXPECT_EQ(padded.result.source_width, 100);
    EXPECT_EQ(padded.result.source_height, 60);
    // The display width stays at 100, so a user of the texture can tell the picture from the
    // padding in the 128 columns.
    EXPECT_EQ(padded.result.display_width, 100);
    ASSERT_EQ(padded.bytes.size(), 128u * 64u * 4u);
    for (int32_t y = 0; y < 64; ++y) {
        for (int32_t x = 0; x < 128; ++x) {
            // The padding lies to the right of the picture and behind its last row in the buffer.
            // Since rows are bottom-up, that is above the picture.
            const uint8_t want = (x < 100 && y < 60) ? 0xEE : 0x00;
            ASSERT_EQ(padded.bytes[static_cast<size_t>((y * 128 + x) * 4)], want) << x << "," << y;
        }
    }
    EXPECT_NE(log_text().find(warning), std::string::npos);

    // Starts the log again, because the warning of the first load would otherwise still be found
    // by the checks that expect none.
    debug_log_init(m_folder.path());
    const load_outcome quiet = run_load(file_request(path, 2 | flag::quiet_npot));
    ASSERT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.bytes, padded.bytes);
    EXPECT_EQ(log_text().find(warning), std::string::npos);

    // Without padding there is nothing to warn about, so this flag also keeps the log free of the
    // warning without quiet_npot.
    const load_outcome kept = run_load(file_request(path, 2 | flag::keep_npot));
    ASSERT_EQ(kept.status, 1);
    EXPECT_EQ(kept.result.image.width, 100);
    EXPECT_EQ(kept.result.image.height, 60);
    EXPECT_EQ(kept.bytes, std::vector<uint8_t>(100 * 60 * 4, 0xEE));
    EXPECT_EQ(log_text().find(warning), std::string::npos);
}

TEST_F(load_test, images_larger_than_the_file_limit_are_refused)
{
    struct large_case {
        const char* name;
        std::vector<uint8_t> file;
    };
    // Each file is too large on one side only, so the width and the height are both shown to be
    // checked. The limit applies to the file as stored: it is refused and not halved until it
    // fits.
    const large_case cases[] = {
        { "wide.png", TEX_test_png8(9000, 2, std::vector<uint8_t>(9000 * 2 * 4, 1)) },
        { "tall.bmp", TEX_test_bmp(2, 8193, std::vector<uint8_t>(2 * 8193 * 3, 1)) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_folder / c.name;
        TEX_test_write_file(path, c.file);
        const load_outcome out = run_load(file_request(path, 2 | flag::res_max));
        EXPECT_EQ(out.status, 0);
        EXPECT_FALSE(out.called);
        EXPECT_NE(log_text().find("Too large a texture, Corvida can't load file " + path), std::string::npos);
    }
}

TEST_F(load_test, png_scaling_builds_the_kept_levels_or_downsamples)
{
    const std::vector<uint8_t> file = rgba_png(16, 16);
    const std::string path = m_folder / "scaled.png";
    TEX_test_write_file(path, file);
    // The decoded picture, bottom-up, as the loader starts from it.
    const load_outcome full = run_load(file_request(path, 2 | flag::res_max));
    ASSERT_EQ(full.status, 1);
    const TEX_image_info source { F::rgba8, 16, 16, 0, 0 };

    // first_level -1 marks the case that is downsampled in place, and last_level -1 means down to
    // the end of the chain.
    struct scale_case {
        const char* name;
        float good_minify;
        int32_t tex_res;
        uint32_t flags;
        int32_t size;
        bool has_mips;
        int first_level;
        int last_level;
        int32_t filter;
    };
    // Setting 3 is a quarter, so 16 pixels become 4, which is level 2 of the full chain. Without
    // the mipmap flag the same level is built alone.
    const scale_case cases[] = {
        { "chain from level 2", 1.0f, 3, flag::mipmap, 4, true, 2, -1, TEX_mip_filter_color },
        { "level 2 alone", 1.0f, 3, 0, 4, false, 2, 2, TEX_mip_filter_color },
        { "full chain", 1.0f, 5, flag::mipmap, 16, true, 0, -1, TEX_mip_filter_color },
        { "normal filter", 1.0f, 4, flag::mipmap | flag::normal_filter, 8, true, 1, -1, TEX_mip_filter_normal },
        { "linear filter", 1.0f, 4, flag::mipmap | flag::linear_filter, 8, true, 1, -1, TEX_mip_filter_linear },
        // Both filter bits name no filter of the mip builder, which would leave the buffer unwritten.
        { "both filter bits", 1.0f, 4, flag::mipmap | flag::normal_filter | flag::linear_filter, 8, true, 1, -1,
            TEX_mip_filter_normal },
        // A target of one pixel (never below one pixel: 1/16 here) is built too.
        { "one pixel", 1.0f, 0, flag::mipmap, 1, true, 4, -1, TEX_mip_filter_color },
        { "downsampled without good minify", 0.0f, 3, flag::mipmap, 4, false, -1, -1, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_load_settings settings(c.tex_res, 0, c.good_minify);
        const load_outcome out = run_load(file_request(path, 2 | c.flags));
        ASSERT_EQ(out.status, 1);
        EXPECT_EQ(out.result.image.width, c.size);
        EXPECT_EQ(out.result.image.height, c.size);
        EXPECT_EQ(out.result.image.has_mips, c.has_mips ? 1u : 0u);
        EXPECT_EQ(out.result.display_width, c.size);
        EXPECT_EQ(out.result.source_width, 16);
        std::vector<uint8_t> want;
        if (c.first_level >= 0) {
            // From level 2 to the end that is 64 + 16 + 4 = 84 bytes; level 2 alone has 64. The
            // levels are built from the full 16x16 picture and not from a reduced one.
            want.resize(static_cast<size_t>(TEX_mip_chain_size(F::rgba8, 16, 16, c.first_level, c.last_level)));
            ASSERT_EQ(TEX_make_mipmaps(
                          source, c.filter, full.bytes.data(), want.data(), want.size(), c.first_level, c.last_level),
                static_cast<int32_t>(want.size()));
        } else {
            want = full.bytes;
            TEX_image_info info = source;
            // The target of 4x4 is written out and fits the one case that comes here. The smaller
            // picture ends up at the front of the buffer, so the rest is cut off below. No chain
            // is made in this case, although the mipmap flag is set.
            ASSERT_TRUE(TEX_downsample_in_place(info, want.data(), 4, 4));
            want.resize(static_cast<size_t>(c.size * c.size * 4));
        }
        EXPECT_EQ(out.bytes, want);
    }
}

TEST_F(load_test, bmp_pixels_and_layers)
{
    const std::vector<uint8_t> rgb = pattern_pixels(4, 8, 3, 11);
    const std::string path = m_folder / "layers.bmp";
    TEX_test_write_file(path, TEX_test_bmp(4, 8, rgb));

    const load_outcome plain = run_load(file_request(path, 1 | flag::res_max));
    ASSERT_EQ(plain.status, 1);
    EXPECT_EQ(plain.result.image.format, F::rgb8);
    EXPECT_EQ(plain.bytes, rgb); // a bitmap's rows are bottom-up already

    TEX_obj_load_data two = file_request(path, 1 | flag::res_max | flag::kind_2d_array);
    // The file's 8 rows are taken as two layers of 4 stacked on each other. The pixels stay as
    // they are, and 4 * 4 * 3 * 2 = 96 bytes are again the whole picture.
    two.layer_count = 2;
    const load_outcome layered = run_load(two);
    ASSERT_EQ(layered.status, 1);
    EXPECT_EQ(layered.result.image.height, 4);
    EXPECT_EQ(layered.result.layers, 2);
    EXPECT_EQ(layered.result.texture.layers, 2u);
    EXPECT_EQ(layered.result.texture.height, 4u);
    EXPECT_EQ(layered.bytes, rgb);

    // A layer count of 0 would divide by zero; the load fails instead.
    TEX_obj_load_data none = file_request(path, 1 | flag::res_max);
    none.layer_count = 0;
    const load_outcome refused = run_load(none);
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.called);
}

TEST_F(load_test, height_maps_become_normals_only_for_byte_pixels)
{
    const std::string png = m_folder / "height.png";
    TEX_test_write_file(png, rgb_png(4, 4));
    const load_outcome converted = run_load(file_request(png, 1 | flag::height_to_normal | flag::res_max));
    ASSERT_EQ(converted.status, 1);
    const load_outcome original = run_load(file_request(png, 1 | flag::res_max));
    std::vector<uint8_t> want = original.bytes;
    // The original buffer has the rows in the loader's order already, so this also fixes that the
    // conversion comes after the flip. The order matters because slopes are taken between
    // neighbouring rows.
    ASSERT_TRUE(TEX_height_to_normal(want.data(), TEX_image_info { F::rgb8, 4, 4, 0, 0 }, 1.0f));
    EXPECT_EQ(converted.bytes, want);

    // Block data read three bytes a pixel would be read past its end.
    const std::string dds = m_folder / "blocks.dds";
    TEX_test_write_file(dds, dds_file("DXT5", F::rgba_bc3, 8, 8));
    const load_outcome refused = run_load(file_request(dds, 2 | flag::height_to_normal));
    EXPECT_EQ(refused.status, 0) << gfx_render_surface_format_name(refused.result.image.format);
    EXPECT_FALSE(refused.called);
}

TEST_F(load_test, files_that_give_no_image_fail_without_the_callback)
{
    struct missing_case {
        const char* name;
        std::vector<uint8_t> bytes; // empty: no file
        uint64_t offset;
    };
    std::vector<uint8_t> garbage(100, 0x5A);
    std::vector<uint8_t> cut_png = rgb_png(8, 8);
    cut_png.resize(cut_png.size() / 2);
    // Every file is asked for as .png, so the content has to decide. The seven bytes begin like a
    // bitmap but are too few for its header, and the offset of 100000 lies far behind the end of a
    // small valid PNG.
    const missing_case cases[] = {
        { "missing", {}, 0 },
        { "seven bytes", { 'B', 'M', 0, 0, 0, 0, 0 }, 0 },
        { "unknown content", garbage, 0 },
        { "a cut PNG", cut_png, 0 },
        { "an offset past the end", rgb_png(4, 4), 100000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_folder / (std::string(c.name) + ".png");
        // The first case writes nothing, so its path names a file that does not exist.
        if (!c.bytes.empty())
            TEX_test_write_file(path, c.bytes);
        TEX_obj_load_data data = file_request(path, 1);
        data.file_offset = c.offset;
        const load_outcome out = run_load(data);
        EXPECT_EQ(out.status, 0);
        EXPECT_FALSE(out.called);
    }
}

TEST_F(load_test, an_image_inside_a_larger_file_is_read_from_its_offset)
{
    std::vector<uint8_t> file(100, 0x11);
    const std::vector<uint8_t> png = rgb_png(4, 4, 3);
    file.insert(file.end(), png.begin(), png.end());
    TEX_test_write_file(m_folder / "pack.bin", file);
    TEX_test_write_file(m_folder / "alone.png", png);
    // None of the candidate names for pack.bin exists in the folder, so the file has to be opened
    // under its own name.
    TEX_obj_load_data data = file_request(m_folder / "pack.bin", 1 | flag::res_max);
    // Exactly the length of the filler put in front, so the PNG signature is the first thing read.
    data.file_offset = 100;
    const load_outcome inside = run_load(data);
    ASSERT_EQ(inside.status, 1);
    EXPECT_EQ(inside.bytes, run_load(file_request(m_folder / "alone.png", 1 | flag::res_max)).bytes);
}

TEST_F(load_test, every_requested_layout_keeps_its_pixels_inside_cleared_padding)
{
    // file_channels is the step from pixel to pixel in the file's samples, channels the step in
    // the result. They differ for red and green, where the third byte of each pixel is dropped.
    struct layout_case {
        const char* name;
        uint32_t color;
        TEX_test_png_color file_color;
        int file_channels;
        F format;
        int channels; // bytes kept of each file pixel
    };
    const layout_case cases[] = {
        { "rgb", 1, TEX_test_png_color::rgb, 3, F::rgb8, 3 },
        { "rgba", 2, TEX_test_png_color::rgba, 4, F::rgba8, 4 },
        { "alpha", 3, TEX_test_png_color::grey, 1, F::alpha8, 1 },
        { "red", 9, TEX_test_png_color::grey, 1, F::r8, 1 },
        { "red and green", 10, TEX_test_png_color::rgb, 3, F::rg8, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 3x3 is padded to 4x4, so each layout has one padded column and one padded row to check.
        const std::vector<uint8_t> samples = pattern_pixels(3, 3, c.file_channels, 40);
        TEX_test_png_options options;
        options.color = c.file_color;
        const std::string path = m_folder / (std::string(c.name) + ".png");
        TEX_test_write_file(path, TEX_test_png8(3, 3, samples, options));
        const load_outcome out = run_load(file_request(path, c.color | flag::quiet_npot | flag::res_max));
        ASSERT_EQ(out.status, 1);
        EXPECT_EQ(out.result.image.format, c.format);
        ASSERT_EQ(out.result.image.width, 4);
        ASSERT_EQ(out.result.image.height, 4);
        ASSERT_EQ(out.bytes.size(), static_cast<size_t>(16 * c.channels));
        for (int row = 0; row < 4; ++row) {
            for (int x = 0; x < 4; ++x) {
                for (int byte = 0; byte < c.channels; ++byte) {
                    // Rows are bottom-up: buffer row 0 is the file's last row.
                    const int file_row = 2 - row;
                    const uint8_t want = (x < 3 && row < 3)
                        ? samples[static_cast<size_t>((file_row * 3 + x) * c.file_channels + byte)]
                        : uint8_t { 0 };
                    ASSERT_EQ(out.bytes[static_cast<size_t>((row * 4 + x) * c.channels + byte)], want)
                        << "x " << x << " row " << row << " byte " << byte;
                }
            }
        }
    }
}

namespace {

// Sends every load to another file at a lower scale.
class redirecting_hook final : public TEX_load_hook {
public:
    redirecting_hook(std::string target, float scale)
        : m_target(std::move(target))
        , m_scale(scale)
    {
    }
    // Both parameters are taken in and given back: the loader goes on with the path and the factor
    // found in them afterwards.
    void rewrite_path(std::string& path, float& scale) override
    {
        path = m_target;
        scale = m_scale;
        ++calls;
    }
    void attach(TEX_obj&) override { }
    // Lets a test see that the loader asked the hook exactly once for a load.
    int calls = 0;

private:
    std::string m_target;
    float m_scale;
};

} // namespace

TEST_F(load_test, a_load_hook_redirects_the_path_and_lowers_the_scale)
{
    const std::string target = m_folder / "target.png";
    TEX_test_write_file(target, rgb_png(8, 8));
    redirecting_hook hook(target, 0.5f);
    // No file of this name exists yet, so a successful load proves that the redirected path was
    // used. res_max sets the factor to 1, and the hook's 0.5 then turns 8 pixels into 4.
    TEX_obj_load_data data = file_request(m_folder / "requested.png", 1 | flag::res_max);
    // The request keeps a plain pointer, so the hook has to outlive every load made with it.
    data.load_hook = &hook;
    const load_outcome out = run_load(data);
    ASSERT_EQ(out.status, 1);
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(out.result.source_width, 8);
    EXPECT_EQ(out.result.display_width, 4);
    EXPECT_EQ(out.result.image.width, 4);

    // A file of the requested name still comes first: the candidates are built from the request.
    TEX_test_write_file(m_folder / "requested.dds", dds_file("DXT5", F::rgba_bc3, 8, 8));
    const load_outcome requested = run_load(data);
    ASSERT_EQ(requested.status, 1);
    EXPECT_EQ(requested.result.image.format, F::rgba_bc3);
}

TEST_F(load_test, keep_orientation_leaves_rows_in_file_order)
{
    struct orientation_case {
        const char* name;
        std::vector<uint8_t> file;
        F format;
        int32_t width;
        int32_t height;
        bool chain;
    };
    const std::vector<uint8_t> blocks = TEX_test_level_bytes(chain_bytes(F::rgba_bc3, 8, 8), 21);
    // The two stems differ, so neither file is a candidate for the other's request.
    const orientation_case cases[] = {
        { "orient.png", rgb_png(4, 4), F::rgb8, 4, 4, false },
        { "blocks_orient.dds", dds_file("DXT5", F::rgba_bc3, 8, 8, blocks), F::rgba_bc3, 8, 8, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_folder / c.name;
        TEX_test_write_file(path, c.file);
        TEX_obj_load_data data = file_request(path, 1 | flag::res_max);
        // The same request is loaded twice and only keep_orientation changes in between, so a
        // difference in the bytes comes from the row order.
        const load_outcome turned = run_load(data);
        data.keep_orientation = 1;
        const load_outcome kept = run_load(data);
        ASSERT_EQ(turned.status, 1);
        ASSERT_EQ(kept.status, 1);
        EXPECT_NE(turned.bytes, kept.bytes);
        std::vector<uint8_t> back = kept.bytes;
        // Flipping the untouched rows must give the other load's bytes exactly, so the flag
        // changes the order and nothing else. The chain bit has to be right, or the smaller levels
        // would stay unturned.
        ASSERT_NE(TEX_flip_levels(TEX_image_info { c.format, c.width, c.height, 0, c.chain ? 1u : 0u }, back.data()),
            TEX_flip_status::unsupported);
        EXPECT_EQ(back, turned.bytes);
        if (c.chain) {
            // The DDS file passes through byte for byte with its whole chain, even though the
            // request does not set the mipmap flag.
            EXPECT_EQ(kept.bytes, blocks);
        }
    }
}

TEST_F(load_test, block_compressed_normal_maps)
{
    const uint32_t normal = 2 | flag::TEXTURE_NORMAL | flag::normal_filter | flag::mipmap;
    const std::string dds = m_folder / "normal.dds";
    TEX_test_write_file(dds, dds_file("DXT5", F::rgba_bc3, 8, 8));
    const load_outcome material = run_load(file_request(dds, normal));
    ASSERT_EQ(material.status, 1);
    // Blocks cannot be cut down to two channels as byte pixels are. The channels stay where they
    // are, and the swizzle reads the normal from blue and alpha.
    EXPECT_EQ(material.result.swizzle, TEX_swizzle_rg_from_ba);
    EXPECT_NE(log_text().find(dds + " compressed texture used as material source"), std::string::npos);

    // BC4 holds one channel: it cannot be a normal map.
    TEX_test_ktx2_options options;
    options.vk_format = 139; // VK_FORMAT_BC4_UNORM_BLOCK
    options.width = 8;
    options.height = 8;
    // BC4 blocks have 8 bytes: four of them for 8x8 and one for each smaller level.
    options.levels = { TEX_test_level_bytes(32, 1), TEX_test_level_bytes(8, 2), TEX_test_level_bytes(8, 3),
        TEX_test_level_bytes(8, 4) };
    const std::string ktx2 = m_folder / "single.ktx2";
    TEX_test_write_file(ktx2, TEX_test_write_ktx2(options).bytes);
    const load_outcome refused = run_load(file_request(ktx2, normal));
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.called);
    EXPECT_NE(log_text().find(ktx2 + ": r_bc4 cannot be used for TEXTURE_NORMAL"), std::string::npos);
}

TEST_F(load_test, loads_on_several_threads_at_once_match_loads_one_at_a_time)
{
    // The loader keeps its state on the caller's stack: threads loading the same and different files see what a
    // single thread sees.
    const std::vector<std::string> paths
        = { m_folder / "t0.png", m_folder / "t1.bmp", m_folder / "t2.dds", m_folder / "t3.ktx2" };
    TEX_test_write_file(paths[0], rgba_png(32, 16, 3));
    TEX_test_write_file(paths[1], TEX_test_bmp(8, 8, pattern_pixels(8, 8, 3, 4)));
    TEX_test_write_file(paths[2], dds_file("DXT5", F::rgba_bc3, 16, 16));
    TEX_test_ktx2_options options;
    options.width = 4;
    options.height = 4;
    options.supercompression = 2;
    options.levels = { TEX_test_level_bytes(64, 1), TEX_test_level_bytes(16, 2), TEX_test_level_bytes(4, 3) };
    TEX_test_write_file(paths[3], TEX_test_write_ktx2(options).bytes);
    // Full resolution with levels, so the work done on each thread includes decoding, unpacking
    // and building the chain.
    const uint32_t flags = 2 | flag::mipmap | flag::res_max;
    std::vector<std::vector<uint8_t>> serial;
    for (const std::string& path : paths) {
        const load_outcome out = run_load(file_request(path, flags));
        ASSERT_EQ(out.status, 1) << path;
        serial.push_back(out.bytes);
    }
    constexpr int thread_count = 4;
    constexpr int rounds = 8;
    // Given one entry per thread before any thread starts. Each thread appends to its own entry
    // only, so no lock is needed and the outer vector is not moved while they run.
    std::vector<std::vector<std::vector<uint8_t>>> seen(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // t is copied because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // Each thread starts at another file and goes through the four of them twice in
                // eight rounds. Threads in step read different files, and threads that drift apart
                // read the same one.
                const std::string& path = paths[static_cast<size_t>((t + round) % 4)];
                // Nothing is checked here. A failed load leaves empty bytes behind, which the
                // comparison after the join reports with its thread and round.
                seen[static_cast<size_t>(t)].push_back(run_load(file_request(path, flags)).bytes);
            }
        });
    }
    // All threads must have ended before the results are read below.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < thread_count; ++t) {
        for (int round = 0; round < rounds; ++round)
            EXPECT_EQ(
                seen[static_cast<size_t>(t)][static_cast<size_t>(round)], serial[static_cast<size_t>((t + round) % 4)])
                << "thread " << t << " round " << round;
    }
}

// Pictures decoded ahead: the load that matches takes the picture and hands on the very texture a decode of its
// own would have; a load that differs in size rule or row order decodes the file itself.
TEST_F(load_test, a_picture_decoded_ahead_gives_the_load_the_texture_its_own_decode_would)
{
    const std::string path = m_folder / "ahead.png";
    TEX_test_write_file(path, rgba_png(37, 21, 9)); // sizes that are no powers of two: the padding counts
    // The prefetch and the load each have their own flags and row order; taken says whether the
    // two agree closely enough for the picture to be used.
    struct ahead_case {
        const char* name;
        uint32_t prefetch_flags;
        bool prefetch_keeps_orientation;
        uint32_t load_flags;
        bool load_keeps_orientation;
        bool taken;
    };
    const uint32_t plain = 2 | flag::res_max;
    const uint32_t chain = 2 | flag::mipmap | flag::res_max;
    // The size rule and the row order are part of the decoded picture, so they must match. The
    // levels are made afterwards from that picture, which is why a load with mipmap can take one
    // prefetched without it.
    const ahead_case cases[] = {
        { "the same load", plain, false, plain, false, true },
        { "the same load with levels made after the decode", plain, false, chain, false, true },
        { "rows in file order both times", plain, true, plain, true, true },
        { "a load that keeps the size", plain | flag::keep_npot, false, plain, false, false },
        { "a load that keeps the row order", plain, true, plain, false, false },
    };
    for (const ahead_case& c : cases) {
        SCOPED_TRACE(c.name);
        TEX_obj_load_data request = file_request(path, c.load_flags);
        request.keep_orientation = c.load_keeps_orientation ? 1 : 0;
        // Loaded before anything is prefetched, so this is the result of the load's own decode.
        const load_outcome own = run_load(request);
        ASSERT_EQ(own.status, 1);

        TEX_prefetch_files({ { path, c.prefetch_flags, c.prefetch_keeps_orientation } });
        // The counter goes on over the whole run of the program, so the cases compare differences
        // and not totals.
        const uint64_t taken_before = TEX_prefetched_files_taken();
        const load_outcome ahead = run_load(request);
        EXPECT_EQ(TEX_prefetched_files_taken(), taken_before + (c.taken ? 1 : 0));
        ASSERT_EQ(ahead.status, 1);
        EXPECT_EQ(ahead.result.image.format, own.result.image.format);
        EXPECT_EQ(ahead.result.image.width, own.result.image.width);
        EXPECT_EQ(ahead.result.image.height, own.result.image.height);
        EXPECT_EQ(ahead.result.image.has_mips, own.result.image.has_mips);
        EXPECT_EQ(ahead.result.source_width, own.result.source_width);
        EXPECT_EQ(ahead.result.normal_kind, own.result.normal_kind);
        EXPECT_EQ(ahead.bytes, own.bytes);

        // Taken once: the next load decodes the file itself.
        const load_outcome again = run_load(request);
        // Unchanged since the first load. In the last two cases the picture is still waiting, and
        // asking again does not make it match.
        EXPECT_EQ(TEX_prefetched_files_taken(), taken_before + (c.taken ? 1 : 0));
        EXPECT_EQ(again.bytes, own.bytes);
        // Clears what a case did not take. All cases use the same path, so a leftover picture
        // could be found by the next one.
        TEX_drop_prefetched_files();
    }
}
