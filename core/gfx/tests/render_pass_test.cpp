/*
 * Tests render passes and framebuffers on a recording device: which passes count as compatible,
 * what their eight-byte pipeline key and printed name hold, when views can be routed, and how a
 * render area follows from the attachments. The table tests start from a description, let a small
 * lambda edit it and compare the result with values written by hand. Compatibility is asked twice,
 * of the passes and of their keys, because the two answers differ for some descriptions. The
 * attachment and framebuffer classes here supply little more than sizes and pointers, which is all
 * the render area test reads.
 */
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/tests/gfx_recording_device.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

using fmt = gfx_render_surface_format;

// An attachment image of a given size with no storage behind it.
class pass_test_attachment final : public gfx_framebuffer_attachment {
public:
    // The base takes its description by way of size_desc, which is static because it runs before
    // the base is built, when no member of this object may be used yet.
    pass_test_attachment(gfx_logical_device* device, uint32_t width, uint32_t height)
        : gfx_framebuffer_attachment(device, "attachment", size_desc(width, height))
    {
    }
    bool has_storage() const override { return false; }
    gfx_object_handle<gfx_texture_view> create_view(
        fmt, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t) override
    {
        return {};
    }
    void* share_image() override { return nullptr; }

private:
    static gfx_texture_desc size_desc(uint32_t width, uint32_t height)
    {
        gfx_texture_desc desc;
        desc.format = fmt::rgba8;
        desc.width = width;
        desc.height = height;
        return desc;
    }
};

// A framebuffer over attachments the test holds: colour 0 and the depth, either may be absent.
class pass_test_framebuffer final : public gfx_framebuffer {
public:
    pass_test_framebuffer(
        gfx_logical_device* device, gfx_framebuffer_attachment* color, gfx_framebuffer_attachment* depth)
        : gfx_framebuffer(device, "framebuffer")
        , m_color(color)
        , m_depth(depth)
    {
    }
    // Every index but 0 answers null, so code that walks the colour slots finds at most one
    // attachment here.
    gfx_framebuffer_attachment* get_attachment(uint32_t index) const override { return index == 0 ? m_color : nullptr; }
    gfx_framebuffer_attachment* get_depth_attachment() const override { return m_depth; }

private:
    // Plain pointers that hold no reference: the handles in the test must outlive the framebuffer,
    // which they do when they are declared before it.
    gfx_framebuffer_attachment* m_color;
    gfx_framebuffer_attachment* m_depth;
};

// The baseline for most tests: one rgba8 colour, cleared and stored, and a depth format without
// stencil. The compatibility and name tables state their results relative to it, so a change here
// shifts their expected values.
gfx_render_pass_desc scene_pass()
{
    gfx_render_pass_desc desc;
    desc.color[0].format = fmt::rgba8;
    desc.color[0].load_op = gfx_load_clear;
    desc.color[0].store_op = gfx_store_store;
    desc.depth_format = fmt::depth32f;
    return desc;
}

struct render_pass_suite : ::testing::Test {
    // The handle takes over the reference that new leaves on the pass, so the pass goes away with
    // the last handle. The pass gets a pointer to m_device, which as a fixture member outlives the
    // handles local to a test body.
    gfx_object_handle<gfx_render_pass> make(const gfx_render_pass_desc& desc)
    {
        return gfx_object_handle<gfx_render_pass>(new gfx_render_pass(&m_device, desc, "pass"));
    }

    gfx_recording_device m_device;
};

TEST_F(render_pass_suite, compatibility_looks_only_at_what_pipelines_depend_on)
{
    // Both sides have an edit because some cases need a common starting point other than
    // scene_pass(). The two results are separate because passes and keys disagree in three rows:
    // stencil sampled with depth, sampled flags without depth, and a y_up of 2 against 0.
    struct compat_case {
        const char* name;
        std::function<void(gfx_render_pass_desc&)> first; // applied to the first pass
        std::function<void(gfx_render_pass_desc&)> second; // applied to the second
        bool passes_compatible;
        bool keys_compatible;
    };
    const auto none = [](gfx_render_pass_desc&) {};
    const compat_case cases[] = {
        { "identical", none, none, true, true },
        { "clear versus load", none, [](gfx_render_pass_desc& d) { d.color[0].load_op = gfx_load_load; }, true, true },
        { "store versus don't care", none,
            [](gfx_render_pass_desc& d) {
                // Three load and store choices change at once; the row passes only if neither
                // comparison looks at any of them.
                d.color[0].store_op = gfx_store_dont_care;
                d.depth_store_op = gfx_store_store_for_read;
                d.stencil_load_op = gfx_load_clear;
            },
            true, true },
        { "resolve flag", none, [](gfx_render_pass_desc& d) { d.color[0].resolve = true; }, true, true },
        { "mipmapped and bridge flags", none,
            [](gfx_render_pass_desc& d) {
                d.color[0].mipmapped = true;
                d.bridge = true;
            },
            true, true },
        { "bridge_rgba is of rgba8's class", none,
            [](gfx_render_pass_desc& d) { d.color[0].format = fmt::bridge_rgba; }, true, true },
        { "srgba8 is not rgba8", none, [](gfx_render_pass_desc& d) { d.color[0].format = fmt::srgba8; }, false, false },
        { "a second colour attachment", none, [](gfx_render_pass_desc& d) { d.color[1].format = fmt::rg16f; }, false,
            false },
        { "depth24_stencil8 versus depth32f_stencil8",
            [](gfx_render_pass_desc& d) { d.depth_format = fmt::depth24_stencil8; },
            [](gfx_render_pass_desc& d) { d.depth_format = fmt::depth32f_stencil8; }, false, false },
        { "depth versus none", none, [](gfx_render_pass_desc& d) { d.depth_format = fmt::none; }, false, false },
        { "depth sampled during the pass", none, [](gfx_render_pass_desc& d) { d.depth_sampled = true; }, false,
            false },
        // The key compares no stencil-sampled bit; the passes do when they have depth.
        { "stencil sampled with depth", [](gfx_render_pass_desc& d) { d.depth_format = fmt::depth24_stencil8; },
            [](gfx_render_pass_desc& d) {
                // Both sides get the same stencil format, so the sampled flag is the only
                // difference left between them.
                d.depth_format = fmt::depth24_stencil8;
                d.stencil_sampled = true;
            },
            false, true },
        // Without depth the passes ignore both sampled flags; the key still carries the depth-sampled bit.
        { "sampled flags without depth", [](gfx_render_pass_desc& d) { d.depth_format = fmt::none; },
            [](gfx_render_pass_desc& d) {
                // Depth is removed on both sides; otherwise the depth format itself would already
                // make the pair incompatible and hide what the flags do.
                d.depth_format = fmt::none;
                d.depth_sampled = true;
                d.stencil_sampled = true;
            },
            true, false },
        { "sample count", none, [](gfx_render_pass_desc& d) { d.samples = 4; }, false, false },
        { "y up", none, [](gfx_render_pass_desc& d) { d.y_up = 1; }, false, false },
        // Passes compare the y_up bytes; the key keeps one bit, set only by the value 1.
        { "y_up 2 against 0", none, [](gfx_render_pass_desc& d) { d.y_up = 2; }, false, true },
    };
    for (const compat_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both descriptions are built anew for each case, so an edit cannot carry over into the
        // next one.
        gfx_render_pass_desc a = scene_pass();
        gfx_render_pass_desc b = scene_pass();
        c.first(a);
        c.second(b);
        const auto first = make(a);
        const auto second = make(b);
        EXPECT_EQ(first->is_compatible(*second), c.passes_compatible);
        // Asked in both directions, since a comparison that looks at the flags of one side only
        // could pass one way and fail the other.
        EXPECT_EQ(second->is_compatible(*first), c.passes_compatible);
        EXPECT_EQ(first->pipeline_info().is_compatible(second->pipeline_info(), &m_device), c.keys_compatible);
        EXPECT_EQ(second->pipeline_info().is_compatible(first->pipeline_info(), &m_device), c.keys_compatible);
    }
}

TEST_F(render_pass_suite, factory_names_the_pass_and_copies_its_description)
{
    gfx_render_pass_desc desc = scene_pass();
    // scene_pass() does not touch resolve, so reading it back as true below shows that the
    // caller's description reached the pass.
    desc.color[0].resolve = true;
    auto pass = m_device.create_render_pass(desc, "scene/msaa");
    // An assertion that ends the test, because the lines below dereference the handle.
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->name(), "scene/msaa");
    EXPECT_TRUE(pass->desc().color[0].resolve);
    EXPECT_EQ(pass->desc().depth_format, fmt::depth32f);
    EXPECT_EQ(pass->color_count(), 1u);
    EXPECT_EQ(pass->device(), &m_device);
}

TEST_F(render_pass_suite, view_routing_takes_viewport_arrays_or_layer_arrays_with_one_sample)
{
    gfx_render_pass_desc single = scene_pass();
    gfx_render_pass_desc multi = scene_pass();
    multi.samples = 4;
    // The capabilities build up. With layer arrays alone the one-sample pass can route views and
    // the four-sample pass cannot; adding viewport arrays lets the four-sample pass route as well.
    // Each check makes a new pass after the capabilities are set, so it does not matter whether
    // they are read at construction or at the call.
    m_device.caps().layer_arrays = true;
    EXPECT_TRUE(make(single)->can_route_views());
    EXPECT_FALSE(make(multi)->can_route_views());
    m_device.caps().viewport_arrays = true;
    EXPECT_TRUE(make(multi)->can_route_views());
}

TEST_F(render_pass_suite, pipeline_key_packs_classes_depth_and_flags)
{
    // The whole key is written out, so a byte that should stay zero is checked as strictly as one
    // that is set. color_count is listed apart because the pass reports it separately from the
    // key.
    struct key_case {
        const char* name;
        std::function<void(gfx_render_pass_desc&)> setup;
        uint8_t want[8];
        uint32_t color_count;
    };
    const key_case cases[] = {
        { "two colours, depth with stencil, 4 samples, +Y",
            [](gfx_render_pass_desc& d) {
                d.color[0].format = fmt::rgba8;
                d.color[1].format = fmt::rg16f;
                d.depth_format = fmt::depth24_stencil8;
                d.samples = 4;
                d.y_up = 1;
            },
            { 10, 19, 0, 0, 0, 0, 0x44, 0x09 }, 2 },
        { "bridge formats by class, depth without stencil, sampled aspects",
            [](gfx_render_pass_desc& d) {
                // The first key byte comes out as 10, the same as for rgba8 in the row above; that
                // equality is why the compatibility test accepts bridge_rgba against rgba8.
                d.color[0].format = fmt::bridge_rgba;
                d.color[1].format = fmt::bridge_srgba;
                d.depth_format = fmt::depth32f;
                d.depth_sampled = true;
                d.stencil_sampled = true;
            },
            { 10, 13, 0, 0, 0, 0, 0x03, 0xC2 }, 2 },
        { "the list stops at the first absent entry",
            [](gfx_render_pass_desc& d) {
                d.color[0].format = fmt::rgba8;
                // Slot 1 is left absent, so this format is not reached: the count is 1 and key
                // bytes 1 and 2 stay zero.
                d.color[2].format = fmt::rgba16f;
            },
            { 10, 0, 0, 0, 0, 0, 0, 0x02 }, 1 },
        { "stencil only", [](gfx_render_pass_desc& d) { d.depth_format = fmt::stencil8; },
            { 0, 0, 0, 0, 0, 0, 0x66, 0x02 }, 0 },
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a default description and not from scene_pass(), so a row gets just the
        // formats it sets; the stencil-only row relies on this for its colour count of 0.
        gfx_render_pass_desc desc;
        c.setup(desc);
        const auto pass = make(desc);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(pass->pipeline_info().bytes[i], c.want[i]) << "byte " << i;
        EXPECT_EQ(pass->color_count(), c.color_count);
        // The key built directly from the description, with a null device, must equal the one held
        // by a pass made on m_device. For these descriptions the device therefore has no influence
        // on the key.
        EXPECT_EQ(gfx_render_pass_pipeline_info(desc, nullptr), pass->pipeline_info());
    }
}

TEST(gfx_render_pass_name, names_formats_samples_and_flags)
{
    // The text lists the colour formats, then depth, separated by slashes; the brackets hold the
    // sample count, the Y direction and the flags that are set. An unedited scene_pass() gives one
    // sample and -Y.
    struct name_case {
        std::function<void(gfx_render_pass_desc&)> setup;
        const char* want;
    };
    const name_case cases[] = {
        { [](gfx_render_pass_desc&) {}, "rgba8/depth32f (1-Y)" },
        { [](gfx_render_pass_desc& d) {
             d.color[1].format = fmt::rg16f;
             d.color[2].format = fmt::r8;
             d.color[3].format = fmt::rgba16f;
             d.color[4].format = fmt::r32f;
             d.color[5].format = fmt::rg8;
         },
            "rgba8/rg16f/r8/rgba16f/r32f/depth32f (1-Y)" },
        { [](gfx_render_pass_desc& d) {
             // With no colour at all the name still begins with the word none, so the depth format
             // is never mistaken for a colour.
             d.color[0].format = fmt::none;
             d.depth_format = fmt::depth24_stencil8;
             d.samples = 4;
             d.y_up = 1;
             d.bridge = true;
             d.depth_sampled = true;
             d.stencil_sampled = true;
         },
            "none/depth24_stencil8 (4+Y/bridge/dsample/ssample)" },
    };
    for (const name_case& c : cases) {
        gfx_render_pass_desc desc = scene_pass();
        c.setup(desc);
        EXPECT_EQ(gfx_render_pass_desc_name(desc), c.want);
    }
}

TEST_F(render_pass_suite, framebuffer_description_defaults_and_holds_its_existing_attachments)
{
    gfx_framebuffer_desc desc;
    // A slot from the middle of the array, to show that the defaults hold for the elements and not
    // just for the first one.
    const gfx_framebuffer_attachment_desc& record = desc.resolve[3];
    EXPECT_EQ(record.texture.type, uint32_t(texture_2d));
    EXPECT_EQ(record.texture.format, fmt::none);
    EXPECT_EQ(record.texture.usage, 0u);
    EXPECT_EQ(record.texture.width, 1u);
    EXPECT_EQ(record.texture.layers, 1u);
    EXPECT_EQ(record.texture.samples, 1u);
    EXPECT_EQ(record.sampler, gfx_sampler_desc {});
    EXPECT_EQ(record.sampler.min_lod, -1000.0f);
    EXPECT_EQ(record.sampler.max_lod, 1000.0f);
    EXPECT_EQ(record.sampler.max_anisotropy, 1.0f);
    EXPECT_FALSE(record.existing);
    EXPECT_EQ(record.attachment_flag, 0);
    EXPECT_EQ(desc.layered, 0);
    EXPECT_EQ(desc.mipmapped, 0);

    auto swapchain = gfx_object_handle<pass_test_attachment>(new pass_test_attachment(&m_device, 640, 480));
    {
        gfx_framebuffer_desc window;
        window.color[0].existing = swapchain;
        window.color[0].attachment_flag = 1;
        const gfx_framebuffer_desc copy = window;
        // Three references: the swapchain handle, window and its copy. Copying a description
        // therefore keeps its attachments alive, and leaving the block drops two of them, back to
        // 1.
        EXPECT_EQ(swapchain->reference_count(), 3u);
    }
    EXPECT_EQ(swapchain->reference_count(), 1u);
}

TEST_F(render_pass_suite, render_area_is_the_smallest_width_and_height_taken_separately)
{
    // Neither attachment is the smaller one in both directions: 800x600 against 1024x512 gives an
    // area of 800x512, a size that matches neither of them.
    auto color = gfx_object_handle<pass_test_attachment>(new pass_test_attachment(&m_device, 800, 600));
    auto depth = gfx_object_handle<pass_test_attachment>(new pass_test_attachment(&m_device, 1024, 512));

    pass_test_framebuffer both(&m_device, color.get(), depth.get());
    const gfx_rect2d area = both.get_render_area();
    EXPECT_EQ(area.x, 0);
    EXPECT_EQ(area.y, 0);
    EXPECT_EQ(area.width, 800u);
    EXPECT_EQ(area.height, 512u);
    // Width and height follow the colour attachment and not the render area, hence 600 here
    // against 512 above.
    EXPECT_EQ(both.get_width(), 800u);
    EXPECT_EQ(both.get_height(), 600u);

    pass_test_framebuffer depth_only(&m_device, nullptr, depth.get());
    EXPECT_EQ(depth_only.get_render_area().width, 1024u);
    // Without colour the width is 0 although the render area is 1024 wide, so the two calls are
    // not interchangeable.
    EXPECT_EQ(depth_only.get_width(), 0u);

    // With nothing to take a minimum over, the area must be zero and not some large starting value
    // of the search.
    pass_test_framebuffer empty(&m_device, nullptr, nullptr);
    EXPECT_EQ(empty.get_render_area().width, 0u);
    EXPECT_EQ(empty.get_render_area().height, 0u);
}

}
