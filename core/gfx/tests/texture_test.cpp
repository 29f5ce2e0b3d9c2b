// Texture descriptions, views and mip trees, the staging layout of an upload, and copies of textures, against
// the recording back end.

#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_texture_utils.h"
#include "core/gfx/tests/gfx_recording_image_device.h"
#include "core/gfx/tests/gfx_recording_transfer.h"

#include <gtest/gtest.h>
#include <numeric>

namespace {

using fmt = gfx_render_surface_format;

// Builds the description that the cases below start from. Usage is fixed to sampled, so a test
// that needs another usage overwrites it afterwards, and fields not set here keep their defaults.
// For cube types, layers counts cubes rather than faces: a cube array made with 2 layers has 12
// image layers.
gfx_texture_desc texture_desc_of(
    uint32_t type, fmt format, uint32_t width, uint32_t height, uint32_t layers, bool mipmapped, uint32_t depth = 1)
{
    gfx_texture_desc desc;
    desc.type = type;
    desc.format = format;
    desc.usage = gfx_texture_usage_sampled;
    desc.width = width;
    desc.height = height;
    desc.depth = depth;
    desc.layers = layers;
    desc.mipmapped = mipmapped;
    return desc;
}

// Fixture for the tests that need real texture objects; the texture_rules tests call plain
// functions and need no device. GoogleTest builds a new fixture for each test, so pending copies
// and uploads do not carry over from one test to the next.
class texture_suite : public ::testing::Test {
protected:
    // The device is started here so that a test body can create textures straight away.
    texture_suite() { m_device.start(); }

    gfx_object_handle<gfx_texture> make(const gfx_texture_desc& desc, std::string_view name = "tex")
    {
        return m_device.create_texture(desc, gfx_sampler_desc {}, name, nullptr, false);
    }
    // Gives access to the staging and upload state that the recording back end exposes. The cast
    // is unchecked, so it holds only for textures created by m_device, and the returned pointer
    // does not keep the texture alive.
    static gfx_recording_texture* recording(const gfx_object_handle<gfx_texture>& texture)
    {
        return static_cast<gfx_recording_texture*>(texture.get());
    }

    // Handles held in a test body are destroyed before the fixture, so the textures go before the
    // device that made them.
    gfx_recording_image_device m_device;
};

TEST(texture_rules, level_counts_follow_the_largest_side)
{
    struct level_case {
        const char* name;
        gfx_texture_desc desc;
        uint32_t want;
    };
    // The count is the number of halvings that take the largest side down to 1, plus one. For
    // 1000x600, 1000 halves nine times (500, 250, 125, 62, 31, 15, 7, 3, 1), giving 10. The 4x4x32
    // volume takes its 6 from the depth, since its width alone would give 3.
    const level_case cases[] = {
        { "1x1 mipmapped", texture_desc_of(texture_2d, fmt::rgba8, 1, 1, 1, true), 1 },
        { "1000x600 mipmapped", texture_desc_of(texture_2d, fmt::rgba8, 1000, 600, 1, true), 10 },
        { "not mipmapped", texture_desc_of(texture_2d, fmt::rgba8, 1000, 600, 1, false), 1 },
        { "3D: depth counts", texture_desc_of(texture_3d, fmt::rgba8, 4, 4, 1, true, 32), 6 },
        { "power of two", texture_desc_of(texture_2d, fmt::rgba8, 256, 128, 1, true), 9 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_texture_level_count(c.desc), c.want);
    }
    const gfx_texture_desc defaults;
    EXPECT_EQ(defaults.type, texture_2d);
    EXPECT_EQ(defaults.format, fmt::none);
    // One product checks five fields at once: a zero left in any of them would make the result 0.
    EXPECT_EQ(defaults.width * defaults.height * defaults.depth * defaults.layers * defaults.samples, 1u);
    EXPECT_FALSE(defaults.mipmapped);
}

TEST(texture_rules, view_shapes_keep_an_array_type_whenever_more_than_one_layer_is_seen)
{
    constexpr uint32_t all = gfx_all_remaining;
    // want_layers counts image layers, so cube faces count singly, while want_desc_layers counts
    // array elements as a description does. The two differ for cubes: the whole cube array expects
    // 12 and 2, a single cube 6 and 1.
    struct view_case {
        const char* name;
        gfx_texture_desc texture;
        uint32_t base_level, level_count, base_layer, layer_count;
        bool keep_array;
        uint32_t want_type, want_width, want_height, want_levels, want_layers, want_desc_layers;
    };
    // The expected type follows from the layers seen and from keep_array. One layer of an array
    // narrows to the plain type unless keep_array is set, one face of a cube becomes a 2D texture,
    // and six faces of a cube array become a cube. Sizes are those of the base level: level 2 of
    // 256x128 is 64x32, and of its 9 levels 7 remain from there.
    const view_case cases[] = {
        { "level 2 of 256x128", texture_desc_of(texture_2d, fmt::rgba8, 256, 128, 1, true), 2, 1, 0, 1, false,
            texture_2d, 64, 32, 1, 1, 1 },
        { "remaining levels from 2", texture_desc_of(texture_2d, fmt::rgba8, 256, 128, 1, true), 2, all, 0, 1, false,
            texture_2d, 64, 32, 7, 1, 1 },
        { "all 4 layers of an array", texture_desc_of(texture_2d_array, fmt::rgba8, 8, 8, 4, false), 0, 1, 0, all,
            false, texture_2d_array, 8, 8, 1, 4, 4 },
        { "all 4 layers, keep array", texture_desc_of(texture_2d_array, fmt::rgba8, 8, 8, 4, false), 0, 1, 0, all, true,
            texture_2d_array, 8, 8, 1, 4, 4 },
        { "layers 1.. of an array", texture_desc_of(texture_2d_array, fmt::rgba8, 8, 8, 4, false), 0, 1, 1, all, false,
            texture_2d_array, 8, 8, 1, 3, 3 },
        { "one layer of an array", texture_desc_of(texture_2d_array, fmt::rgba8, 8, 8, 4, false), 0, 1, 2, 1, false,
            texture_2d, 8, 8, 1, 1, 1 },
        { "one layer, keep array", texture_desc_of(texture_2d_array, fmt::rgba8, 8, 8, 4, false), 0, 1, 2, 1, true,
            texture_2d_array, 8, 8, 1, 1, 1 },
        { "one face of a cube array", texture_desc_of(texture_cube_array, fmt::rgba8, 8, 8, 2, false), 0, 1, 7, 1,
            false, texture_2d, 8, 8, 1, 1, 1 },
        { "one cube of a cube array", texture_desc_of(texture_cube_array, fmt::rgba8, 8, 8, 2, false), 0, 1, 6, 6,
            false, texture_cube, 8, 8, 1, 6, 1 },
        { "one cube, keep array", texture_desc_of(texture_cube_array, fmt::rgba8, 8, 8, 2, false), 0, 1, 0, 6, true,
            texture_cube_array, 8, 8, 1, 6, 1 },
        { "whole cube array", texture_desc_of(texture_cube_array, fmt::rgba8, 8, 8, 2, false), 0, 1, 0, all, false,
            texture_cube_array, 8, 8, 1, 12, 2 },
        { "whole cube", texture_desc_of(texture_cube, fmt::rgba8, 8, 8, 1, false), 0, 1, 0, all, false, texture_cube, 8,
            8, 1, 6, 1 },
        { "one face of a cube", texture_desc_of(texture_cube, fmt::rgba8, 8, 8, 1, false), 0, 1, 3, 1, false,
            texture_2d, 8, 8, 1, 1, 1 },
        { "one layer of a multisample array", texture_desc_of(texture_2d_multisample_array, fmt::rgba8, 8, 8, 3, false),
            0, 1, 0, 1, false, texture_2d_multisample, 8, 8, 1, 1, 1 },
        { "all of a multisample array", texture_desc_of(texture_2d_multisample_array, fmt::rgba8, 8, 8, 3, false), 0, 1,
            0, all, false, texture_2d_multisample_array, 8, 8, 1, 3, 3 },
        { "3D level 1", texture_desc_of(texture_3d, fmt::rgba8, 16, 8, 1, true, 4), 1, 1, 0, 1, false, texture_3d, 8, 4,
            1, 1, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A format of none and a usage of 0 mean that the view takes both from the texture, which
        // the format and usage checks at the end of the loop rely on.
        const gfx_texture_view_shape shape = gfx_resolve_view_shape(
            c.texture, fmt::none, c.base_level, c.level_count, c.base_layer, c.layer_count, c.keep_array, 0);
        EXPECT_EQ(shape.desc.type, c.want_type);
        EXPECT_EQ(shape.desc.width, c.want_width);
        EXPECT_EQ(shape.desc.height, c.want_height);
        EXPECT_EQ(shape.level_count, c.want_levels);
        EXPECT_EQ(shape.layer_count, c.want_layers);
        EXPECT_EQ(shape.desc.layers, c.want_desc_layers);
        // A view of a single level is not mipmapped even when its texture is, as with level 2 of
        // the 256x128 texture.
        EXPECT_EQ(shape.desc.mipmapped, c.want_levels > 1);
        EXPECT_EQ(shape.desc.format, fmt::rgba8);
        EXPECT_EQ(shape.desc.usage, uint32_t(gfx_texture_usage_sampled));
    }
    // The opposite of the loop above: an explicit format and usage replace those of the texture.
    // The usage is replaced, not merged, so the sampled bit is gone from the result.
    const gfx_texture_view_shape changed
        = gfx_resolve_view_shape(texture_desc_of(texture_2d, fmt::rgba8, 4, 4, 1, false), fmt::srgba8, 0, 1, 0, 1,
            false, gfx_texture_usage_storage);
    EXPECT_EQ(changed.desc.format, fmt::srgba8);
    EXPECT_EQ(changed.desc.usage, uint32_t(gfx_texture_usage_storage));
}

TEST(texture_rules, swizzle_names_read_one_channel_per_byte_from_the_low_one)
{
    struct swizzle_case {
        uint32_t swizzle;
        const char* want;
    };
    // In 0x01020203 the bytes from the low end are 03, 02, 02, 01, which read as r, 0, 0, 1. A
    // zero byte stands for identity and prints as I, and the values 07 and 09 name no channel and
    // print as a question mark.
    const swizzle_case cases[] = {
        { gfx_swizzle_identity, "IIII" },
        { 0x06050403, "rgba" },
        { 0x01020203, "r001" },
        { 0x00000907, "??II" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(gfx_swizzle_name(c.swizzle), c.want);
    }
}

TEST(texture_rules, a_copy_plan_refuses_layer_and_level_ranges_the_source_does_not_have)
{
    const auto array4 = texture_desc_of(texture_2d_array, fmt::rgba8, 64, 32, 4, true);
    const auto cubes2 = texture_desc_of(texture_cube_array, fmt::rgba8, 16, 16, 2, false);
    const auto plain = texture_desc_of(texture_2d, fmt::rgba8, 64, 32, 1, true);
    struct copy_case {
        const char* name;
        gfx_texture_desc source;
        gfx_texture_copy_descriptor copy;
        bool ok;
        uint32_t want_layers, want_levels, want_first_image_layer, want_image_layers, want_width;
    };
    // The copy fields are base level, whether to take the rest of the mip chain, first layer and
    // layer count. The 64x32 array has levels 0 to 6, so level 3 with mips gives 4 levels starting
    // at width 8, and level 7 is refused. Layers 2 to 4 of a 4-layer array are refused as well,
    // not clamped. For a cube array the layer numbers count cubes, so cube 1 starts at image layer
    // 6.
    const copy_case cases[] = {
        { "whole array with mips", array4, { 0, true, 0, 4 }, true, 4, 7, 0, 4, 64 },
        { "two layers from layer 2", array4, { 0, false, 2, 2 }, true, 2, 1, 2, 2, 64 },
        { "level 3, no mips", array4, { 3, false, 0, 1 }, true, 1, 1, 0, 1, 8 },
        { "level 3 with mips", array4, { 3, true, 0, 1 }, true, 1, 4, 0, 1, 8 },
        { "runs past the last layer", array4, { 0, false, 2, 3 }, false, 0, 0, 0, 0, 0 },
        { "first layer past the end", array4, { 0, false, 4, 1 }, false, 0, 0, 0, 0, 0 },
        { "no layers", array4, { 0, false, 0, 0 }, false, 0, 0, 0, 0, 0 },
        { "level past the chain", array4, { 7, false, 0, 1 }, false, 0, 0, 0, 0, 0 },
        { "second cube", cubes2, { 0, false, 1, 1 }, true, 1, 1, 6, 6, 16 },
        { "cubes past the end", cubes2, { 0, false, 1, 2 }, false, 0, 0, 0, 0, 0 },
        { "plain texture ignores the count", plain, { 1, true, 0, 9 }, true, 1, 6, 0, 1, 32 },
        { "plain texture, layer 1", plain, { 0, false, 1, 1 }, false, 0, 0, 0, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new plan for each case, so that the check for empty source levels after a refusal
        // cannot be affected by an earlier case.
        gfx_texture_copy_plan plan;
        ASSERT_EQ(gfx_plan_texture_copy(c.source, c.copy, plan), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(plan.source_levels.empty());
            // A refused plan has no source levels, and calling front() on the empty list below
            // would be undefined.
            continue;
        }
        EXPECT_EQ(plan.desc.layers, c.want_layers);
        EXPECT_EQ(plan.source_levels.size(), c.want_levels);
        EXPECT_EQ(plan.source_levels.front(), c.copy.base_level);
        EXPECT_EQ(plan.source_first_image_layer, c.want_first_image_layer);
        EXPECT_EQ(plan.image_layer_count, c.want_image_layers);
        EXPECT_EQ(plan.desc.width, c.want_width);
        // A copy keeps the type of its source even when it takes one layer, unlike a view, which
        // narrows to the plain type unless told to keep the array.
        EXPECT_EQ(plan.desc.type, c.source.type);
    }
}

TEST_F(texture_suite, a_view_keeps_its_texture_alive_and_answers_for_it)
{
    // The live count is shared by all textures in the process, so the test compares against the
    // value it starts from instead of assuming zero.
    const size_t before = gfx_texture::live_count();
    auto texture = make(texture_desc_of(texture_2d, fmt::rgba8, 256, 128, 1, true), "albedo");
    EXPECT_EQ(gfx_texture::live_count(), before + 1);
    EXPECT_FALSE(texture->is_done()); // a sampled texture without storage provider waits for its upload
    // A recognisable value, set before the view is created, so that the check below can tell that
    // the view answers with its texture's handle.
    texture->m_view_handle = 77;
    auto view = texture->create_view(fmt::none, gfx_swizzle_identity, 2, 1, 0, 1, false, 0);
    EXPECT_EQ(view->name(), "albedo");
    EXPECT_EQ(view->kind(), gfx_bindable_image::kind_view);
    EXPECT_EQ(view->desc().width, 64u);
    EXPECT_EQ(view->desc().height, 32u);
    EXPECT_EQ(view->m_view_handle, 77u);
    EXPECT_TRUE(view->has_storage());
    // Kept for comparing addresses only, since the handle is emptied on the next line. From there
    // on the view is the sole owner, so the live count drops only when the view is released.
    gfx_texture* raw = texture.get();
    texture.reset();
    EXPECT_EQ(gfx_texture::live_count(), before + 1);
    EXPECT_EQ(view->texture(), raw);
    view.reset();
    EXPECT_EQ(gfx_texture::live_count(), before);

    // Render targets and dynamic textures have no initial upload to wait for, so they are done as
    // soon as they are created. The dynamic case holds even with the sampled bit set, which on its
    // own would leave the texture waiting.
    gfx_texture_desc target = texture_desc_of(texture_2d, fmt::rgba8, 4, 4, 1, false);
    target.usage = gfx_texture_usage_render_target;
    EXPECT_TRUE(make(target)->is_done());
    target.usage = gfx_texture_usage_dynamic | gfx_texture_usage_sampled;
    EXPECT_TRUE(make(target)->is_done());
}

TEST_F(texture_suite, a_mip_tree_has_one_single_level_view_per_level)
{
    auto texture = make(texture_desc_of(texture_2d, fmt::rgba8, 300, 100, 1, true));
    // Asking for all remaining levels from level 0 gives the full chain: 300 halves eight times to
    // reach 1, so there are 9 levels, with widths 300, 150, 75, 37, 18, 9, 4, 2 and 1.
    gfx_object_handle<gfx_texture_mip_tree> tree(
        new gfx_texture_mip_tree(texture.get(), fmt::none, 0, gfx_all_remaining, false, 0));
    ASSERT_EQ(tree->level_count(), 9u);
    for (uint32_t level = 0; level < 9; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(tree->level(level)->base_level(), level);
        EXPECT_EQ(tree->level(level)->level_count(), 1u);
        EXPECT_EQ(tree->level(level)->desc().width, std::max(1u, 300u >> level));
        EXPECT_FALSE(tree->level(level)->desc().mipmapped);
    }
    // Without a mip chain the tree shows the one level there is.
    auto flat = make(texture_desc_of(texture_2d, fmt::rgba8, 300, 100, 1, false));
    gfx_object_handle<gfx_texture_mip_tree> flat_tree(new gfx_texture_mip_tree(flat.get(), fmt::none, 0, 1, false, 0));
    EXPECT_EQ(flat_tree->level_count(), 1u);
}

TEST_F(texture_suite, an_upload_stages_levels_at_their_offsets_and_the_last_data_for_a_level_wins)
{
    auto texture = make(texture_desc_of(texture_2d_array, fmt::rgba8, 64, 64, 2, true));
    auto* image = recording(texture);
    image->begin_specify(false);
    EXPECT_EQ(image->stored_format(), fmt::rgba8);
    EXPECT_EQ(image->fallback_format(), fmt::none);
    // One layer holds its whole mip chain at 4 bytes a pixel: 16384 + 4096 + 1024 + 256 + 64 + 16
    // + 4 = 21844.
    EXPECT_EQ(image->layer_byte_size(), 21844u);

    std::vector<uint8_t> first(16 * 16 * 4, 0x11);
    std::vector<uint8_t> second(16 * 16 * 4);
    // The values wrap after 255 and so repeat four times over the 1024 bytes. They differ from the
    // constant fill of the first buffer, which shows whose data survived.
    std::iota(second.begin(), second.end(), uint8_t(0));
    image->specify_level(first.data(), 1, 2, fmt::rgba8);
    image->specify_level(second.data(), 1, 2, fmt::rgba8);
    // Staging covers both layers in full, 2 * 21844 bytes, although only one level has been given.
    EXPECT_EQ(image->m_staging.size(), 43688u);
    // The second call for the same layer and level replaces the first region instead of adding
    // another, so the level is uploaded once.
    ASSERT_EQ(image->upload_regions().size(), 1u);
    const gfx_upload_region region = image->upload_regions()[0];
    // Layers follow one another, each with its levels from large to small. Layer 1, level 2
    // therefore starts at 21844 + 16384 + 4096 = 42324.
    EXPECT_EQ(region.staging_offset, 42324u);
    EXPECT_EQ(region.width, 16u);
    EXPECT_EQ(region.height, 16u);
    EXPECT_EQ(region.layer, 1u);
    EXPECT_EQ(region.level, 2u);

    // Ending the specification performs the upload and marks the texture done, then clears the
    // staging layout. Formats, layer size and regions must be read before this call.
    image->end_specify();
    EXPECT_EQ(image->level_bytes(1, 2), second);
    EXPECT_EQ(image->m_uploads, 1);
    EXPECT_TRUE(image->is_done());
    EXPECT_EQ(image->stored_format(), fmt::none);
    EXPECT_EQ(image->layer_byte_size(), 0u);
    EXPECT_TRUE(image->upload_regions().empty());
}

TEST_F(texture_suite, a_compress_on_upload_texture_stores_blocks_of_its_data)
{
    auto texture = make(texture_desc_of(texture_2d, fmt::rgba_comp, 8, 8, 1, false));
    auto* image = recording(texture);
    image->begin_specify(true);
    EXPECT_TRUE(image->immediate());
    EXPECT_EQ(image->stored_format(), fmt::rgba_bc3);
    EXPECT_EQ(image->fallback_format(), fmt::rgba8);

    std::vector<uint8_t> pixels(8 * 8 * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 7);
    image->specify_level(pixels.data(), 0, 0, fmt::rgba8);
    // The expected bytes come from the same block compressor, so this checks that specify_level
    // compresses the pixels and where it puts the result, not the quality of the encoding. An 8x8
    // image has four 4x4 blocks of 16 bytes in BC3, hence the 64 bytes compared.
    const auto want = gfx_compress_blocks(pixels.data(), 8, 8, fmt::rgba8, fmt::rgba_bc3);
    const uint64_t offset = image->upload_regions()[0].staging_offset;
    EXPECT_TRUE(std::equal(want.get(), want.get() + 4 * 16, image->m_staging.begin() + offset));
}

TEST_F(texture_suite, a_copy_of_a_texture_carries_the_chosen_layers_and_levels)
{
    auto source = make(texture_desc_of(texture_2d_array, fmt::r8, 8, 4, 3, true), "source");
    auto* image = recording(source);
    image->begin_specify(false);
    for (uint32_t layer = 0; layer < 3; ++layer)
        for (uint32_t level = 0; level < 4; ++level) {
            // The fill value is unique to each layer and level, so a copy from the wrong place
            // shows up: layer 2, level 3 holds 2 * 16 + 3 = 35. At level 3 the height 4 >> 3 is 0
            // and is raised to 1, leaving a single byte.
            std::vector<uint8_t> bytes(
                size_t(std::max(1u, 8u >> level)) * std::max(1u, 4u >> level), uint8_t(layer * 16 + level));
            image->specify_level(bytes.data(), layer, level, fmt::r8);
        }
    image->end_specify();

    // Takes layers 1 and 2 from level 1 down, so the copy is 4x2 with 3 levels. The copy is only
    // queued here; the new texture is not done until the coordinator is flushed.
    auto copy = m_device.create_copy_of_texture(source.get(), { 1, true, 1, 2 });
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name(), "source");
    EXPECT_EQ(copy->desc().width, 4u);
    EXPECT_EQ(copy->desc().height, 2u);
    EXPECT_EQ(copy->desc().layers, 2u);
    EXPECT_FALSE(copy->is_done());
    EXPECT_TRUE(m_device.m_coordinator.has_pending_work());
    m_device.m_coordinator.flush();
    EXPECT_TRUE(copy->is_done());
    auto* copied = recording(copy);
    for (uint32_t layer = 0; layer < 2; ++layer)
        for (uint32_t level = 0; level < 3; ++level) {
            SCOPED_TRACE(testing::Message() << "layer " << layer << " level " << level);
            // Both indices are shifted by one because the copy starts at layer 1 and level 1 of
            // the source: its layer 1, level 2 must equal the source's layer 2, level 3.
            EXPECT_EQ(copied->level_bytes(layer, level), image->level_bytes(layer + 1, level + 1));
        }

    // Layers 2..3 of a 3-layer source do not exist: no texture, and no copy reading past the source.
    EXPECT_FALSE(m_device.create_copy_of_texture(source.get(), { 0, false, 2, 2 }));
    // The flush above emptied the queue, so pending work here could only come from the refused
    // copy.
    EXPECT_FALSE(m_device.m_coordinator.has_pending_work());
}

}
