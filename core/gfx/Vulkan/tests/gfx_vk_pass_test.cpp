// Images, framebuffers, render passes, direct rendering and clears.
//
// The rules (usage, aspects, creation info, layouts of usages, clear rectangles) are checked without a device.
// The framebuffer's shape and views are checked on the real device. What the pass records turn into is watched
// through a copy of the device's function table whose pass entries are recorders that do not forward (so the
// Vulkan command buffer stays empty); what they draw is checked on lavapipe with the real table and read back to
// the byte.

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_command_pool.h"
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_pass.h"
#include "core/gfx/Vulkan/gfx_vk_query.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_render_pass.h"
#include "core/gfx/Vulkan/gfx_vk_swapchain.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_coordinator.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_query.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_transfer.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Only these four fields are set, so type, depth, layers, samples and mipmapped keep the defaults
// of gfx_texture_desc. Tests that need a cube, a volume or a mip chain overwrite those fields
// afterwards.
gfx_texture_desc pass_test_desc(gfx_render_surface_format format, uint32_t width, uint32_t height, uint32_t usage)
{
    gfx_texture_desc desc;
    desc.format = format;
    desc.width = width;
    desc.height = height;
    desc.usage = usage;
    return desc;
}

// The format is fixed and the capabilities vary, so a test can play a device that lacks one
// ability without asking a real one. backend_format is the value that must come out again as
// VkImageCreateInfo::format.
gfx_format_info pass_test_format(gfx_texture_capability capabilities)
{
    gfx_format_info info;
    info.format = gfx_render_surface_format::rgba8;
    info.capabilities = capabilities;
    info.backend_format = VK_FORMAT_R8G8B8A8_UNORM;
    return info;
}

// Used where capabilities must not be the reason for a result: for every creation info, and for
// the one capability check that has to pass.
constexpr gfx_texture_capability pass_test_all_capabilities = gfx_texture_capability::render_target
    | gfx_texture_capability::sampling | gfx_texture_capability::storage_image | gfx_texture_capability::copy_source
    | gfx_texture_capability::copy_destination;

} // namespace

// The rules, without a device.

TEST(gfx_vk_image_rules, usage_and_aspects_follow_the_format)
{
    using F = gfx_render_surface_format;
    // One row of inputs for gfx_vk_convert_texture_usage and the exact flags expected. The
    // comparison is for equality, so an extra flag fails as surely as a missing one.
    struct usage_case {
        uint32_t usage;
        F format;
        bool mipmapped;
        VkImageUsageFlags expected;
    };
    // The format decides between colour and depth-stencil attachment, and a stencil-only format
    // counts as depth-stencil. Mipmapping alone adds nothing: the plain sampled, mipmapped row
    // stays SAMPLED, and only together with render target do the two transfer flags appear. The
    // last row gives 0 because neither dynamic nor mutable format has a Vulkan usage flag; the
    // mutable format shows up as a creation flag instead.
    const usage_case usages[] = {
        { gfx_texture_usage_render_target, F::rgba8, false, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT },
        { gfx_texture_usage_render_target, F::depth32f, false, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT },
        { gfx_texture_usage_render_target, F::x24_stencil8, false, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT },
        { gfx_texture_usage_sampled, F::rgba8, true, VK_IMAGE_USAGE_SAMPLED_BIT },
        // A sampled, mipmapped render target makes its mips by blits.
        { gfx_texture_usage_sampled | gfx_texture_usage_render_target, F::rgba8, true,
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT
                | VK_IMAGE_USAGE_TRANSFER_DST_BIT },
        { gfx_texture_usage_sampled_copy_source, F::rgba8, false,
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT },
        { gfx_texture_usage_storage | gfx_texture_usage_copy_destination, F::r32f, false,
            VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT },
        { gfx_texture_usage_dynamic | gfx_texture_usage_mutable_format, F::rgba8, false, 0 },
    };
    for (const usage_case& c : usages) {
        SCOPED_TRACE(c.usage);
        EXPECT_EQ(gfx_vk_convert_texture_usage(c.usage, c.format, c.mipmapped), c.expected);
    }

    // One format and the aspects that both its image and its attachment view must cover.
    struct aspect_case {
        F format;
        VkImageAspectFlags aspects;
    };
    // The x formats must report only the half that holds data: x32_stencil8 is stencil without
    // depth, depth32f_x8 depth without stencil. An aspect too many would make views and barriers
    // name a plane that is not meant to be used.
    const aspect_case aspects[] = {
        { F::depth16, VK_IMAGE_ASPECT_DEPTH_BIT },
        { F::depth24_stencil8, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT },
        { F::depth32f_stencil8, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT },
        { F::stencil8, VK_IMAGE_ASPECT_STENCIL_BIT },
        { F::x32_stencil8, VK_IMAGE_ASPECT_STENCIL_BIT },
        { F::depth32f_x8, VK_IMAGE_ASPECT_DEPTH_BIT },
        { F::rgba8, VK_IMAGE_ASPECT_COLOR_BIT },
        { F::alpha8, VK_IMAGE_ASPECT_COLOR_BIT },
    };
    // Both functions are held to the same column, so for these formats a view made for rendering
    // covers all the aspects of the image.
    for (const aspect_case& c : aspects) {
        SCOPED_TRACE(gfx_render_surface_format_name(c.format));
        EXPECT_EQ(gfx_vk_image_aspect_mask(c.format), c.aspects);
        EXPECT_EQ(gfx_vk_attachment_view_aspect(c.format), c.aspects);
    }

    // The mapping packs one byte per channel with alpha in the top byte. Here the top byte 3 gives
    // red for alpha, and the three lower bytes 2 give zero, which makes a one-channel texture read
    // as alpha only.
    const VkComponentMapping alpha_from_red = gfx_vk_component_mapping(0x03020202);
    EXPECT_EQ(alpha_from_red.r, VK_COMPONENT_SWIZZLE_ZERO);
    EXPECT_EQ(alpha_from_red.g, VK_COMPONENT_SWIZZLE_ZERO);
    EXPECT_EQ(alpha_from_red.b, VK_COMPONENT_SWIZZLE_ZERO);
    EXPECT_EQ(alpha_from_red.a, VK_COMPONENT_SWIZZLE_R);
    // A selector outside the known ones falls back to identity and does not abort.
    EXPECT_EQ(gfx_vk_component_swizzle(7), VK_COMPONENT_SWIZZLE_IDENTITY);
    // Vulkan has no separate view type for multisampled images, so the multisampled array must
    // land on the ordinary 2D array type.
    EXPECT_EQ(gfx_vk_image_view_type(texture_2d_multisample_array), VK_IMAGE_VIEW_TYPE_2D_ARRAY);
    EXPECT_EQ(gfx_vk_image_view_type(texture_cube_array), VK_IMAGE_VIEW_TYPE_CUBE_ARRAY);
    EXPECT_EQ(gfx_vk_image_view_type(texture_2d_other), VK_IMAGE_VIEW_TYPE_2D);
}

TEST(gfx_vk_image_rules, creation_info_follows_the_description_and_the_device)
{
    const gfx_format_info format = pass_test_format(pass_test_all_capabilities);
    // Two different family indices, since concurrent sharing in Vulkan needs at least two distinct
    // families.
    const uint32_t two_families[] = { 0, 2 };

    gfx_texture_desc wide = pass_test_desc(gfx_render_surface_format::rgba8, 4096, 1024, gfx_texture_usage_sampled);
    wide.mipmapped = true;
    // The braces carry the device's side of the decision: first whether the image is sparsely
    // bound, then the queue families that may share it.
    VkImageCreateInfo info = gfx_vk_make_image_create_info(wide, format, { false, two_families });
    // The chain is counted from the longer side down to one texel: 4096 is 2 to the 12th, which
    // gives 12 halvings plus the base level, 13 in all. The height of 1024 does not shorten it.
    EXPECT_EQ(info.mipLevels, 13u);
    EXPECT_EQ(info.imageType, VK_IMAGE_TYPE_2D);
    EXPECT_EQ(info.format, VK_FORMAT_R8G8B8A8_UNORM);
    // Every image can be copied in and out, whatever its usage says.
    EXPECT_EQ(info.usage,
        VkImageUsageFlags(
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
    // Shared between the queues' families unless it is an attachment.
    EXPECT_EQ(info.sharingMode, VK_SHARING_MODE_CONCURRENT);
    // The families have to be passed along with concurrent sharing; Vulkan ignores them for
    // exclusive images.
    EXPECT_EQ(info.queueFamilyIndexCount, 2u);
    // Vulkan allows only UNDEFINED or PREINITIALIZED here, so the first transition of any image
    // starts from UNDEFINED and may drop its contents.
    EXPECT_EQ(info.initialLayout, VK_IMAGE_LAYOUT_UNDEFINED);

    // The same size without the mipmapped flag must stay at one level: the size alone never asks
    // for a chain. The empty braces also cover a device that passes no families.
    wide.mipmapped = false;
    EXPECT_EQ(gfx_vk_make_image_create_info(wide, format, {}).mipLevels, 1u);

    // The two families are handed in again on purpose. The image must still come out exclusive,
    // because being a render target outweighs the sharing.
    gfx_texture_desc target = pass_test_desc(gfx_render_surface_format::rgba8, 8, 8, gfx_texture_usage_render_target);
    info = gfx_vk_make_image_create_info(target, format, { true, two_families });
    EXPECT_EQ(info.sharingMode, VK_SHARING_MODE_EXCLUSIVE);
    // Equality shows that sparse binding is the only creation flag a plain 2D target gets.
    EXPECT_EQ(info.flags, VkImageCreateFlags(VK_IMAGE_CREATE_SPARSE_BINDING_BIT));

    // For a cube array, layers counts cubes while Vulkan counts faces: 2 cubes times 6 faces give
    // the 12 array layers expected below.
    gfx_texture_desc cube = pass_test_desc(gfx_render_surface_format::rgba8, 16, 16, gfx_texture_usage_sampled);
    cube.type = texture_cube_array;
    cube.layers = 2;
    // Added to the usage bits but expected back in the creation flags, beside the cube flag, since
    // Vulkan treats views in other formats as a property of the image and not as a usage.
    cube.usage |= gfx_texture_usage_mutable_format;
    info = gfx_vk_make_image_create_info(cube, format, {});
    EXPECT_EQ(info.arrayLayers, 12u);
    EXPECT_EQ(info.flags, VkImageCreateFlags(VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT | VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT));

    // A volume carries its slices in the extent's depth, unlike the cube, whose faces are array
    // layers.
    gfx_texture_desc volume = pass_test_desc(gfx_render_surface_format::rgba8, 8, 8, gfx_texture_usage_sampled);
    volume.type = texture_3d;
    volume.depth = 4;
    info = gfx_vk_make_image_create_info(volume, format, {});
    EXPECT_EQ(info.imageType, VK_IMAGE_TYPE_3D);
    EXPECT_EQ(info.extent.depth, 4u);
}

TEST(gfx_vk_image_rules, a_format_that_cannot_take_the_usage_never_becomes_an_image)
{
    // This style runs the test program afresh for each death check and does not continue in a
    // forked copy, which is what GoogleTest advises when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Image creation adds both transfer flags to every usage, so the checks below pass them as a
    // real image would.
    const VkImageUsageFlags copies = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // The passing case comes first. The function reports a refusal by aborting, so simply
    // returning is the success, and an abort here would take the whole test program down.
    gfx_vk_check_image_capabilities(pass_test_format(pass_test_all_capabilities), copies | VK_IMAGE_USAGE_SAMPLED_BIT);
    // Copying in is part of every image, so a format without it fails even for a plain sampled texture.
    EXPECT_DEATH(gfx_vk_check_image_capabilities(
                     pass_test_format(gfx_texture_capability::sampling | gfx_texture_capability::copy_source),
                     copies | VK_IMAGE_USAGE_SAMPLED_BIT),
        "copy_destination");
    // Copying is supported this time, so the message must name the next missing ability. The
    // second argument is a pattern searched in the error output, which ties the test to the
    // capability's name in the message.
    EXPECT_DEATH(gfx_vk_check_image_capabilities(
                     pass_test_format(gfx_texture_capability::copy_source | gfx_texture_capability::copy_destination),
                     copies | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT),
        "render_target");
}

TEST(gfx_vk_attachment_rules, layouts_views_and_levels)
{
    using F = gfx_render_surface_format;
    // The layout the image is in now is an input too, because one of the states lets it decide the
    // result.
    struct layout_case {
        uint32_t state;
        F format;
        VkImageLayout current;
        VkImageLayout expected;
    };
    // Only state_sampled_or_general looks at the current layout: an image in GENERAL stays there,
    // any other goes the way of state_sampled. Sampled and render target split by format into
    // colour and depth-stencil layouts. Discard gives UNDEFINED even from GENERAL, and so does the
    // bare value 8, which therefore means that contents may be lost.
    const layout_case layouts[] = {
        { state_sampled, F::rgba8, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { state_sampled, F::depth32f, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL },
        { state_sampled_or_general, F::rgba8, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL },
        { state_sampled_or_general, F::rgba8, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL },
        { state_render_target, F::rgba8, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL },
        { state_render_target, F::stencil8, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL },
        { state_present, F::bgra8, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR },
        { state_copy_source, F::rgba8, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL },
        { state_copy_destination, F::rgba8, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL },
        { state_general, F::rgba8, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL },
        { state_discard, F::rgba8, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_UNDEFINED },
        { 8, F::rgba8, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_UNDEFINED },
    };
    // The state value is put in the trace so that a failing row can be found; rows sharing a state
    // are told apart by the layouts printed.
    for (const layout_case& c : layouts) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(gfx_vk_layout_for_image_state(c.state, c.format, c.current), c.expected);
    }

    // Vulkan renders into a volume through a 2D array view with one layer per slice. Depth 5
    // therefore turns into 5 layers, and the depth drops to 1 so that the slices are not counted
    // twice.
    gfx_texture_desc volume = pass_test_desc(F::rgba8, 8, 8, gfx_texture_usage_render_target);
    volume.type = texture_3d;
    volume.depth = 5;
    const gfx_texture_desc slices = gfx_vk_attachment_view_desc(volume, 5);
    EXPECT_EQ(slices.type, uint32_t(texture_2d_array));
    EXPECT_EQ(slices.layers, 5u);
    EXPECT_EQ(slices.depth, 1u);
    // The layer count picks the view: one face is a plain 2D image, all six are the cube again.
    gfx_texture_desc cube = pass_test_desc(F::rgba8, 8, 8, gfx_texture_usage_render_target);
    cube.type = texture_cube;
    EXPECT_EQ(gfx_vk_attachment_view_desc(cube, 1).type, uint32_t(texture_2d));
    EXPECT_EQ(gfx_vk_attachment_view_desc(cube, 6).type, uint32_t(texture_cube));

    // The longer side decides here as well: 16 is 2 to the 4th, so there are 5 levels, although
    // the height of 4 reaches one texel after two halvings.
    gfx_texture_desc mipped = pass_test_desc(F::rgba8, 16, 4, gfx_texture_usage_render_target);
    mipped.mipmapped = true;
    EXPECT_EQ(gfx_vk_attachment_mip_levels(mipped), 5u);
    // The smallest case: one texel still has its base level, even with the mipmapped flag set.
    mipped.width = mipped.height = 1;
    EXPECT_EQ(gfx_vk_attachment_mip_levels(mipped), 1u);
}

TEST(gfx_vk_pass_rules, load_store_kinds_and_clear_targets)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The three codes are told apart when loading, but store codes 1 and 2 both become STORE. What
    // separates two storing modes is the layout the image is left in when the pass ends, which the
    // device tests check.
    EXPECT_EQ(gfx_vk_load_op(0), VK_ATTACHMENT_LOAD_OP_DONT_CARE);
    EXPECT_EQ(gfx_vk_load_op(1), VK_ATTACHMENT_LOAD_OP_CLEAR);
    EXPECT_EQ(gfx_vk_load_op(2), VK_ATTACHMENT_LOAD_OP_LOAD);
    EXPECT_EQ(gfx_vk_store_op(0), VK_ATTACHMENT_STORE_OP_DONT_CARE);
    EXPECT_EQ(gfx_vk_store_op(1), VK_ATTACHMENT_STORE_OP_STORE);
    EXPECT_EQ(gfx_vk_store_op(2), VK_ATTACHMENT_STORE_OP_STORE);
    // A code beyond 2 must stop the program and not become some default operation. Both functions
    // report it with the same text, so rewording the message touches both patterns.
    EXPECT_DEATH((void)gfx_vk_load_op(3), "Unknown attachment load up");
    EXPECT_DEATH((void)gfx_vk_store_op(7), "Unknown attachment load up");

    using F = gfx_render_surface_format;
    // A depth texture nobody has written yet, used only as a render target, stays a depth attachment.
    EXPECT_EQ(
        gfx_vk_cleared_image_layout(false, F::depth32f, gfx_texture_usage_render_target, VK_IMAGE_LAYOUT_UNDEFINED),
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    // With the first argument false, the image's usage and its current layout decide. Sampled
    // without render target goes straight to the shader-readable layout, since nothing will draw
    // into it.
    EXPECT_EQ(gfx_vk_cleared_image_layout(false, F::rgba8,
                  gfx_texture_usage_sampled | gfx_texture_usage_copy_destination, VK_IMAGE_LAYOUT_UNDEFINED),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // An image that is both sampled and drawn into goes to GENERAL, which allows either use
    // without another transition.
    EXPECT_EQ(gfx_vk_cleared_image_layout(false, F::rgba8, gfx_texture_usage_sampled | gfx_texture_usage_render_target,
                  VK_IMAGE_LAYOUT_UNDEFINED),
        VK_IMAGE_LAYOUT_GENERAL);
    // An image already in GENERAL is left there, even though its usage alone would have led to the
    // read-only layout.
    EXPECT_EQ(gfx_vk_cleared_image_layout(false, F::rgba8, gfx_texture_usage_sampled, VK_IMAGE_LAYOUT_GENERAL),
        VK_IMAGE_LAYOUT_GENERAL);
    // With the first argument true, the result is readable whatever the rest says: the usage is 0
    // and the current layout is GENERAL, yet only the format matters, choosing between the depth
    // and the colour read-only layout.
    EXPECT_EQ(gfx_vk_cleared_image_layout(true, F::depth32f, 0, VK_IMAGE_LAYOUT_GENERAL),
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
    EXPECT_EQ(gfx_vk_cleared_image_layout(true, F::rgba8, 0, VK_IMAGE_LAYOUT_GENERAL),
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

    // The scissor is meaningful only with scissored set; the loop turns the flag into a pointer or
    // null.
    struct rect_case {
        gfx_viewport viewport;
        bool scissored;
        VkRect2D scissor;
        VkRect2D expected;
    };
    // The result is the overlap of viewport, scissor and a 64 by 32 area. In the second row the
    // viewport spans x from -8 to 92 and y from 4 to 104, which is cut to 0 to 64 and 4 to 32, so
    // 64 by 28. In the fourth the scissor reaches to 80 and 40 and keeps 64 - 60 = 4 by 32 - 30 =
    // 2.
    const rect_case rects[] = {
        { { 0, 0, 64, 32, 0, 1 }, false, {}, { { 0, 0 }, { 64, 32 } } },
        // A viewport larger than the area is cut to it; Vulkan refuses rectangles outside the render area.
        { { -8, 4, 100, 100, 0, 1 }, false, {}, { { 0, 4 }, { 64, 28 } } },
        { { 0, 0, 64, 32, 0, 1 }, true, { { 10, 5 }, { 20, 10 } }, { { 10, 5 }, { 20, 10 } } },
        { { 0, 0, 64, 32, 0, 1 }, true, { { 60, 30 }, { 20, 10 } }, { { 60, 30 }, { 4, 2 } } },
        // Nothing left: an empty rectangle, which the encoder does not record.
        { { 0, 0, 64, 32, 0, 1 }, true, { { 70, 0 }, { 5, 5 } }, { { 0, 0 }, { 0, 0 } } },
    };
    for (const rect_case& c : rects) {
        // A null scissor means that the scissor test is off. That differs from an empty scissor,
        // which would leave nothing to clear.
        const VkRect2D rect = gfx_vk_in_pass_clear_rect(c.viewport, c.scissored ? &c.scissor : nullptr, 64, 32);
        EXPECT_EQ(rect.offset.x, c.expected.offset.x);
        EXPECT_EQ(rect.offset.y, c.expected.offset.y);
        EXPECT_EQ(rect.extent.width, c.expected.extent.width);
        EXPECT_EQ(rect.extent.height, c.expected.extent.height);
    }
}

// On the device.

namespace {

// The pass calls of the command buffer under test, one line each.
std::vector<std::string> s_pass_calls;
// What the last vkCmdBeginRendering asked for.
struct pass_test_rendering {
    // The attachment infos are copied by value, because Vulkan's pointers to them are good only
    // during the call while the tests look at them long afterwards.
    VkRect2D area {};
    uint32_t layers = 0;
    std::vector<VkRenderingAttachmentInfo> colors;
    bool has_depth = false;
    VkRenderingAttachmentInfo depth {};
};
// A global, like the call log: the recorders are plain Vulkan entry points without a user pointer,
// so they have no other way to reach the test.
pass_test_rendering s_rendering;

// Joins the name and the values with single spaces, so pass_call("vkCmdResolveImage", 6, 7, 1, 8,
// 4) logs "vkCmdResolveImage 6 7 1 8 4". A value that is an empty string still brings its space,
// which leaves a trailing blank in the line.
template <class... Values> void pass_call(const char* name, Values... values)
{
    std::ostringstream line;
    line << name;
    ((line << ' ' << values), ...);
    s_pass_calls.push_back(line.str());
}

// Logs the number of memory barriers, the number of image barriers, then each image's old and new
// layout as Vulkan's numbers. In the tests 0 is UNDEFINED, 2 colour attachment, 3 depth-stencil
// attachment, 5 shader read-only, 6 transfer source and 7 transfer destination. Stages, access
// masks and buffer barriers are not logged, so no test here can notice a change in them.
void VKAPI_CALL pass_rec_barrier(VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags, VkDependencyFlags,
    uint32_t memory_count, const VkMemoryBarrier*, uint32_t, const VkBufferMemoryBarrier*, uint32_t image_count,
    const VkImageMemoryBarrier* images)
{
    // The pairs are joined by commas in the order of the batch, so the tests also fix the order in
    // which attachments are transitioned. Without image barriers the text is empty.
    std::ostringstream layouts;
    for (uint32_t i = 0; i < image_count; ++i)
        layouts << (i ? "," : "") << images[i].oldLayout << ">" << images[i].newLayout;
    pass_call("vkCmdPipelineBarrier", memory_count, image_count, layouts.str());
}
// Keeps the full description in s_rendering and logs only the number of colours, so tests can read
// load operations, views and clear values from the struct.
void VKAPI_CALL pass_rec_begin_rendering(VkCommandBuffer, const VkRenderingInfo* info)
{
    // Emptied first, so a depth attachment of an earlier pass cannot pass for one of this pass.
    s_rendering = {};
    s_rendering.area = info->renderArea;
    s_rendering.layers = info->layerCount;
    s_rendering.colors.assign(info->pColorAttachments, info->pColorAttachments + info->colorAttachmentCount);
    // Dynamic rendering passes null when there is no depth attachment, which is why the flag is
    // kept apart from the copied struct.
    s_rendering.has_depth = info->pDepthAttachment != nullptr;
    if (info->pDepthAttachment)
        s_rendering.depth = *info->pDepthAttachment;
    pass_call("vkCmdBeginRendering", info->colorAttachmentCount);
}
void VKAPI_CALL pass_rec_end_rendering(VkCommandBuffer) { pass_call("vkCmdEndRendering"); }
// Only the first region's size is logged, so at least one region has to be given. The two layouts
// are those the images must already be in when the resolve runs.
void VKAPI_CALL pass_rec_resolve(VkCommandBuffer, VkImage, VkImageLayout source, VkImage, VkImageLayout destination,
    uint32_t count, const VkImageResolve* regions)
{
    pass_call("vkCmdResolveImage", source, destination, count, regions[0].extent.width, regions[0].extent.height);
}
// Logs the number of clears, and the aspects and rectangle of the first one only. Aspect 2 is
// depth and 4 is stencil in Vulkan's numbering.
void VKAPI_CALL pass_rec_clear_attachments(
    VkCommandBuffer, uint32_t count, const VkClearAttachment* clears, uint32_t, const VkClearRect* rects)
{
    pass_call("vkCmdClearAttachments", count, clears[0].aspectMask, rects[0].rect.offset.x, rects[0].rect.offset.y,
        rects[0].rect.extent.width, rects[0].rect.extent.height);
}
// Logs the destination side alone: the level being made and the far corner of its box.
void VKAPI_CALL pass_rec_blit(
    VkCommandBuffer, VkImage, VkImageLayout, VkImage, VkImageLayout, uint32_t, const VkImageBlit* regions, VkFilter)
{
    pass_call(
        "vkCmdBlitImage", regions[0].dstSubresource.mipLevel, regions[0].dstOffsets[1].x, regions[0].dstOffsets[1].y);
}
// Null except while the timing test runs. A real pool is never null, so outside that test no
// timestamp reaches the log.
VkQueryPool s_timed_pool = VK_NULL_HANDLE;
void VKAPI_CALL pass_rec_timestamp(VkCommandBuffer, VkPipelineStageFlagBits stage, VkQueryPool pool, uint32_t index)
{
    // Only the test's own query: the device may time passes with queries of its own.
    if (pool == s_timed_pool) {
        // The stage goes through a stream of its own, so the hexadecimal setting covers the stage
        // and the query index stays decimal.
        std::ostringstream stage_text;
        stage_text << std::hex << stage;
        pass_call("vkCmdWriteTimestamp", stage_text.str(), index);
    }
}
// Viewport, scissor and depth bias are swallowed without a line in the log, so tests that compare
// the whole log need not list dynamic state.
void VKAPI_CALL pass_rec_ignore_viewport(VkCommandBuffer, uint32_t, uint32_t, const VkViewport*) { }
void VKAPI_CALL pass_rec_ignore_scissor(VkCommandBuffer, uint32_t, uint32_t, const VkRect2D*) { }
void VKAPI_CALL pass_rec_ignore_depth_bias(VkCommandBuffer, float, float, float) { }

// Each test asks for a buffer with begin_buffer, feeds it records through encode or begin_pass,
// and looks at s_pass_calls and s_rendering right after each step. finish then submits the buffer,
// and only after that may bytes from read_back be looked at. One buffer is open at a time.
class pass_test : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        // Without a device there is no table to copy.
        if (!m_device)
            return;
        // The copy begins as the device's real table and only the pass entries are replaced, so
        // everything else a command buffer calls still reaches the driver.
        m_recorders = gfx_vk_device_command_functions(m_device);
        m_recorders.vkCmdPipelineBarrier = pass_rec_barrier;
        m_recorders.vkCmdBeginRendering = pass_rec_begin_rendering;
        m_recorders.vkCmdEndRendering = pass_rec_end_rendering;
        m_recorders.vkCmdResolveImage = pass_rec_resolve;
        m_recorders.vkCmdClearAttachments = pass_rec_clear_attachments;
        m_recorders.vkCmdBlitImage = pass_rec_blit;
        m_recorders.vkCmdSetViewport = pass_rec_ignore_viewport;
        m_recorders.vkCmdSetScissor = pass_rec_ignore_scissor;
        m_recorders.vkCmdSetDepthBias = pass_rec_ignore_depth_bias;
        m_recorders.vkCmdWriteTimestamp = pass_rec_timestamp;
        s_pass_calls.clear();
    }

    void TearDown() override
    {
        // Many tests return with their buffer still recording, and a failed ASSERT leaves the body
        // early as well. The buffer is submitted and waited for here, so the GPU is done with it
        // before the next test starts.
        if (m_buffer)
            finish();
        s_pass_calls.clear();
    }

    // A recording buffer on the graphics queue; recorded through the recorders unless real is set.
    gfx_vk_command_buffer& begin_buffer(bool real = false)
    {
        // The device answers a generic handle. detach gives up its reference and the typed handle
        // takes it over, so the buffer keeps one owner throughout.
        gfx_object_handle<gfx_command_buffer> made = m_device->create_command_buffer(gfx_work_graphics, "pass test");
        m_buffer = gfx_object_handle<gfx_vk_command_buffer>(static_cast<gfx_vk_command_buffer*>(made.detach()));
        if (!real)
            m_buffer->set_functions(&m_recorders);
        // The recorders are put in place before begin, so nothing recorded from here on can slip
        // past them. Whatever begin itself logs is dropped by the clear that follows, and tests
        // see only their own calls.
        m_buffer->begin();
        s_pass_calls.clear();
        return *m_buffer;
    }

    // Ends, submits and waits until the buffer has completed.
    void finish()
    {
        // The raw pointer is for the lambda; m_buffer still holds its reference and is released
        // only after the wait has ended.
        gfx_vk_command_buffer* buffer = m_buffer.get();
        (void)buffer->end();
        // Completion is a state that is reached or passed, so the wait compares with
        // greater-or-equal and cannot miss it if the buffer has moved on.
        buffer->submit();
        gfx_vk_wait_for_gpu(
            m_device, "pass test", [buffer] { return buffer->get_state() >= gfx_run_completed; }, __FILE__, __LINE__);
        m_buffer.reset();
    }

    // Hands over the record as bytes, with the size taken from the static type, so the argument
    // must be the concrete record type and not a base. The encoder acts on it within the call,
    // which is why tests can read the log on the next line.
    template <class Record> void encode(const Record& record) { m_buffer->encode_command(&record, sizeof record); }
    void encode_tag(uint8_t tag) { encode(gfx_cmd_plain_record { tag }); }

    // Builds the same record a caller of the interface would produce. A render size of zero is
    // filled in from the framebuffer, so the default description covers the whole target, for
    // example 32 by 16 for a framebuffer of that size.
    void begin_pass(gfx_render_pass* render_pass, gfx_framebuffer* framebuffer, const gfx_render_pass_begin_desc& desc)
    {
        gfx_cmd_begin_render_pass_record record;
        record.render_pass = render_pass;
        record.framebuffer = framebuffer;
        record.desc = desc;
        const gfx_rect2d area = framebuffer->get_render_area();
        if (record.desc.render_width == 0)
            record.desc.render_width = area.width;
        if (record.desc.render_height == 0)
            record.desc.render_height = area.height;
        // The record holds its label in place, so the text is copied in; it has to fit the array
        // together with its terminator.
        std::strcpy(record.label, "pass test");
        encode(record);
    }
    void end_pass() { encode(gfx_cmd_byte_record { gfx_cmd_end_render_pass, 0 }); }

    gfx_object_handle<gfx_framebuffer> make_framebuffer(const gfx_framebuffer_desc& desc)
    {
        return m_device->create_framebuffer(desc, nullptr, "pass test framebuffer");
    }

    // Picks the logged lines that start with the name, in call order. The arguments follow the
    // name on the same line, so a prefix match finds the call whatever they are, but a name that
    // begins another name would match both.
    static std::vector<std::string> calls_of(const std::string& name)
    {
        std::vector<std::string> found;
        for (const std::string& line : s_pass_calls) {
            if (line.compare(0, name.size(), name) == 0)
                found.push_back(line);
        }
        return found;
    }

    // Copies one level of an attachment into a host buffer on the buffer under test and answers the buffer.
    gfx_object_handle<gfx_transfer_buffer> read_back(
        gfx_bindable_image* image, uint32_t level, uint32_t bytes_per_texel)
    {
        // Each level halves the size and never goes below one texel: level 3 of an 8 by 8 image is
        // 1 by 1.
        const uint32_t width = std::max(image->desc().width >> level, 1u);
        const uint32_t height = std::max(image->desc().height >> level, 1u);
        gfx_transfer_coordinator* coordinator = m_device->get_transfer_coordinator();
        // The texels are packed without row padding: level 0 of an 8 by 8 image with 4 bytes a
        // texel takes 256 bytes. The tests rely on it when they find texel i at byte i * 4.
        gfx_object_handle<gfx_transfer_buffer> download = coordinator->create_transfer_buffer(
            0, gfx_transfer_download, uint64_t(width) * height * bytes_per_texel, "pass test read-back");
        gfx_buffer_image_region region;
        region.level = level;
        region.width = width;
        region.height = height;
        // The copy is recorded on the buffer under test and not on the coordinator's own batch, so
        // it runs after the pass recorded before it. It needs a buffer begun with the real table,
        // and the bytes are there only after finish.
        coordinator->encode(m_buffer.get(), [&](gfx_transfer_encoder& encoder) {
            encoder.copy_image_to_buffer(image, download->get_memory_ref(), std::span(&region, 1));
        });
        return download;
    }

    // The command buffer keeps a pointer to this table. It is declared before m_buffer, so it is
    // destroyed after it.
    gfx_vk_command_functions m_recorders;
    gfx_object_handle<gfx_vk_command_buffer> m_buffer;
};

// Asks for sampling alone; being drawn into follows from the slot the record is put in. samples
// above 1 makes the multisampled side of a resolve pair.
gfx_framebuffer_attachment_desc pass_test_record(
    gfx_render_surface_format format, uint32_t width, uint32_t height, uint32_t samples = 1)
{
    gfx_framebuffer_attachment_desc record;
    record.texture = pass_test_desc(format, width, height, gfx_texture_usage_sampled);
    record.texture.samples = samples;
    return record;
}

// An unchecked downcast, valid because every framebuffer here comes from the Vulkan device under
// test.
gfx_vk_framebuffer& vk_framebuffer(const gfx_object_handle<gfx_framebuffer>& framebuffer)
{
    return *static_cast<gfx_vk_framebuffer*>(framebuffer.get());
}

// Gives the image behind an attachment, whose layout() is the tracked layout that the tests
// compare with the attachment's own m_layout.
gfx_vk_image* image_of(gfx_framebuffer_attachment* attachment)
{
    return static_cast<gfx_vk_framebuffer_attachment*>(attachment)->get_image();
}

} // namespace

TEST_F(pass_test, framebuffers_take_their_shape_from_the_attachments)
{
    using F = gfx_render_surface_format;
    // An empty colour slot ends the colour list: slot 2 behind an empty slot 1 is not made.
    gfx_framebuffer_desc gap;
    gap.color[0] = pass_test_record(F::rgba8, 16, 8);
    gap.color[2] = pass_test_record(F::rgba8, 16, 8);
    gfx_object_handle<gfx_framebuffer> framebuffer = make_framebuffer(gap);
    EXPECT_EQ(vk_framebuffer(framebuffer).color_count(), 1u);
    EXPECT_EQ(framebuffer->get_color_attachment(2), nullptr);
    EXPECT_EQ(vk_framebuffer(framebuffer).view_sets().size(), 1u);
    EXPECT_TRUE(framebuffer->get_color_attachment(0)->has_storage());

    // Depth alone: one mip, the size and layers of the depth image, and one shared depth view.
    gfx_framebuffer_desc depth_only;
    // Without colour attachments the depth image alone has to supply the shape, and 20 by 10 are
    // numbers no default would give.
    depth_only.depth = pass_test_record(F::depth32f, 20, 10);
    framebuffer = make_framebuffer(depth_only);
    EXPECT_EQ(vk_framebuffer(framebuffer).mip_levels(), 1u);
    EXPECT_EQ(vk_framebuffer(framebuffer).width(), 20u);
    EXPECT_EQ(vk_framebuffer(framebuffer).height(), 10u);
    EXPECT_EQ(vk_framebuffer(framebuffer).layers(), 1u);
    ASSERT_EQ(vk_framebuffer(framebuffer).view_sets().size(), 1u);
    EXPECT_NE(vk_framebuffer(framebuffer).view_sets()[0].depth, VK_NULL_HANDLE);
    // Sampling a depth attachment reads through its depth-only view.
    auto* depth = static_cast<gfx_vk_framebuffer_attachment*>(framebuffer->get_depth_attachment());
    // The view that shaders use is published as a plain 64-bit handle in m_view_handle. It must be
    // the depth-only view, because Vulkan wants a sampled view to name a single aspect.
    EXPECT_NE(depth->depth_view(), VK_NULL_HANDLE);
    EXPECT_EQ(depth->m_view_handle, reinterpret_cast<uint64_t>(depth->depth_view()));

    // A cube target: one view set per face with per-layer views, one over all faces without.
    gfx_framebuffer_desc cube;
    // The same description is used twice, with only layered changed, so the difference in view
    // sets comes from that flag alone.
    cube.color[0] = pass_test_record(F::rgba8, 8, 8);
    cube.color[0].texture.type = texture_cube;
    cube.layered = 1;
    framebuffer = make_framebuffer(cube);
    EXPECT_EQ(vk_framebuffer(framebuffer).layers(), 6u);
    EXPECT_EQ(vk_framebuffer(framebuffer).view_sets().size(), 6u);
    // The arguments are layer and level. Face 5 is the last of the cube and finds the sixth set; 6
    // is past the end and must answer null, not wrap around or read beyond the list.
    EXPECT_EQ(vk_framebuffer(framebuffer).find_view_set(5, 0), &vk_framebuffer(framebuffer).view_sets()[5]);
    EXPECT_EQ(vk_framebuffer(framebuffer).find_view_set(6, 0), nullptr);
    cube.layered = 0;
    framebuffer = make_framebuffer(cube);
    EXPECT_EQ(vk_framebuffer(framebuffer).view_sets().size(), 1u);
    // Every layer renders through the one set when the views are not per layer.
    EXPECT_EQ(vk_framebuffer(framebuffer).find_view_set(-1, 0), vk_framebuffer(framebuffer).find_view_set(3, 0));

    // Resolve views only where there is something to resolve.
    gfx_framebuffer_desc multisampled;
    // Four samples with a single-sampled partner of the same size and format: the one combination
    // here that has something to resolve.
    multisampled.color[0] = pass_test_record(F::rgba8, 8, 8, 4);
    multisampled.resolve[0] = pass_test_record(F::rgba8, 8, 8);
    framebuffer = make_framebuffer(multisampled);
    EXPECT_TRUE(vk_framebuffer(framebuffer).multisampled());
    EXPECT_NE(vk_framebuffer(framebuffer).view_sets()[0].resolve[0], VK_NULL_HANDLE);
    // The result of slot 0 is the resolved image.
    EXPECT_EQ(framebuffer->get_attachment(0), vk_framebuffer(framebuffer).resolve_attachment(0));
    // The resolve record is still filled in. With one sample in the colour image it is not used,
    // so the view stays null although a resolve image was described.
    multisampled.color[0].texture.samples = 1;
    framebuffer = make_framebuffer(multisampled);
    EXPECT_FALSE(vk_framebuffer(framebuffer).multisampled());
    EXPECT_EQ(vk_framebuffer(framebuffer).view_sets()[0].resolve[0], VK_NULL_HANDLE);
}

TEST_F(pass_test, a_window_framebuffer_renders_into_the_image_acquired_last)
{
    using F = gfx_render_surface_format;
    // Three images stand in for a swapchain's; the attachment wraps them as it wraps a swapchain's own.
    const gfx_texture_desc desc = pass_test_desc(F::rgba8, 8, 8, gfx_texture_usage_render_target);
    // Declared ahead of the window attachment and the framebuffer, so the real images are
    // destroyed after both; the attachment is given bare VkImage handles.
    std::vector<gfx_object_handle<gfx_vk_image>> images;
    std::vector<VkImage> handles;
    // Two images are made in the synchronous form and the third in the asynchronous one, so both
    // paths deliver images the framebuffer can use.
    for (int i = 0; i < 2; ++i) {
        images.emplace_back(new gfx_vk_image(m_device, "stand-in swapchain image", desc, nullptr));
        ASSERT_EQ(images.back()->create_image(gfx_memory_pool_main), VK_SUCCESS);
    }
    // The asynchronous form runs its continuation once image and view are ready.
    bool ready = false;
    images.emplace_back(new gfx_vk_image(m_device, "stand-in swapchain image", desc, nullptr));
    images.back()->create_image(gfx_memory_pool_main, gfx_make_function_continuation([&ready] { ready = true; }));
    // Checked right after the call with no wait between, so the continuation must have run before
    // create_image returned.
    EXPECT_TRUE(ready);
    EXPECT_NE(images.back()->image_view(), VK_NULL_HANDLE);
    EXPECT_GT(images.back()->bound_size(), 0u);
    for (const gfx_object_handle<gfx_vk_image>& image : images)
        handles.push_back(image->image());
    gfx_object_handle<gfx_vk_swapchain_attachment> window(new gfx_vk_swapchain_attachment(m_device, desc, handles));
    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0].existing = window;
    fb_desc.depth = pass_test_record(F::depth32f, 8, 8);
    gfx_object_handle<gfx_framebuffer> framebuffer = make_framebuffer(fb_desc);
    gfx_vk_framebuffer& vk = vk_framebuffer(framebuffer);
    // The framebuffer has to remember which attachment is the window's, because that attachment's
    // current index later picks the view set.
    EXPECT_EQ(vk.swapchain_attachment(), window.get());
    EXPECT_EQ(vk.views_per_swapchain_image(), 1u);
    // Three images with one view each give three sets, laid out image after image.
    ASSERT_EQ(vk.view_sets().size(), 3u);
    // The indices come out of order on purpose: a presentation engine may hand out images in any
    // order, so the set must follow the index set last and not a counter. The framebuffer itself
    // is not rebuilt.
    for (uint32_t index : { 2u, 0u, 1u }) {
        window->set_current_image(index);
        EXPECT_EQ(vk.find_view_set(-1, 0), &vk.view_sets()[index]) << index;
    }
    // One depth image serves every swapchain image.
    EXPECT_EQ(vk.depth_attachment()->image_count(), 1u);
    for (const gfx_vk_framebuffer_view_set& set : vk.view_sets())
        EXPECT_NE(set.depth, VK_NULL_HANDLE);
}

TEST_F(pass_test, two_swapchain_attachments_in_one_framebuffer_are_fatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const gfx_texture_desc desc
        = pass_test_desc(gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_render_target);
    // One real image is enough: both attachments wrap the same handle, and it is the number of
    // window attachments in the framebuffer that is fatal.
    gfx_object_handle<gfx_vk_image> image(new gfx_vk_image(m_device, "stand-in swapchain image", desc, nullptr));
    ASSERT_EQ(image->create_image(gfx_memory_pool_main), VK_SUCCESS);
    const VkImage handle = image->image();
    gfx_object_handle<gfx_vk_swapchain_attachment> first(
        new gfx_vk_swapchain_attachment(m_device, desc, std::span(&handle, 1)));
    gfx_object_handle<gfx_vk_swapchain_attachment> second(
        new gfx_vk_swapchain_attachment(m_device, desc, std::span(&handle, 1)));
    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0].existing = first;
    fb_desc.color[1].existing = second;
    EXPECT_DEATH((void)make_framebuffer(fb_desc), "Can't have more than one swapchain attachment per framebuffer");

    // An integer format cannot be filtered: a linear sampler on it is refused when the attachment is made.
    gfx_framebuffer_desc integer;
    // A 32-bit unsigned format with linear asked for in the minifying filter only; that one field
    // is enough for the refusal.
    integer.color[0] = pass_test_record(gfx_render_surface_format::r32ui, 4, 4);
    integer.color[0].sampler.min_filter = gfx_filter_linear;
    EXPECT_DEATH((void)make_framebuffer(integer), "doesn't support linear sampling");
}

TEST_F(pass_test, a_pass_clears_skipped_slots_in_order_and_leaves_stored_attachments_readable)
{
    using F = gfx_render_surface_format;
    // Slot 1 is skipped in the pass, while slots 0 and 2 differ in how they load and store, so a
    // mix-up between the two would show in the load operations and in the final layouts.
    gfx_render_pass_desc pass_desc;
    pass_desc.color[0] = { F::rgba8, gfx_load_clear, gfx_store_store, false, false };
    pass_desc.color[2] = { F::rgba8, gfx_load_load, gfx_store_store_for_read, false, false };
    pass_desc.depth_format = F::depth32f;
    pass_desc.depth_load_op = gfx_load_clear;
    pass_desc.depth_store_op = gfx_store_dont_care;
    gfx_object_handle<gfx_render_pass> render_pass = m_device->create_render_pass(pass_desc, "pass test");
    auto* vk_pass = static_cast<gfx_vk_render_pass*>(render_pass.get());
    // The pass packs its used slots: two infos, with the second remembering that it came from slot
    // 2. The framebuffer below is filled packed as well, in slots 0 and 1, since an empty slot
    // would end its list.
    ASSERT_EQ(vk_pass->color_attachment_infos().size(), 2u);
    EXPECT_EQ(vk_pass->color_slot(1), 2u);

    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0] = pass_test_record(F::rgba8, 32, 16);
    fb_desc.color[1] = pass_test_record(F::rgba8, 32, 16);
    fb_desc.depth = pass_test_record(F::depth32f, 32, 16);
    gfx_object_handle<gfx_framebuffer> framebuffer = make_framebuffer(fb_desc);

    begin_buffer();
    // Both colour images hold something: the cleared one's contents are dropped, the loaded one's kept.
    framebuffer->get_color_attachment(0)->transition_layout(m_buffer.get(), state_sampled, true);
    framebuffer->get_color_attachment(1)->transition_layout(m_buffer.get(), state_sampled, true);
    m_buffer->flush_barriers();
    // The transitions above logged barriers of their own; without this clear they would be counted
    // among those of the pass.
    s_pass_calls.clear();
    gfx_render_pass_begin_desc begin;
    // An odd value in one channel shows that the clear colour travels from the description into
    // the attachment info unchanged.
    begin.clear_colors[0][0] = 0.25f;
    begin.clear_depth = 0.0f;
    begin_pass(render_pass.get(), framebuffer.get(), begin);
    ASSERT_EQ(s_rendering.colors.size(), 2u);
    EXPECT_EQ(s_rendering.colors[0].loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
    EXPECT_EQ(s_rendering.colors[0].clearValue.color.float32[0], 0.25f);
    EXPECT_EQ(s_rendering.colors[1].loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
    EXPECT_EQ(s_rendering.colors[0].imageView, vk_framebuffer(framebuffer).view_sets()[0].color[0]);
    // Rendering uses reversed depth: a clear to 0 is written as 1.
    ASSERT_TRUE(s_rendering.has_depth);
    EXPECT_EQ(s_rendering.depth.clearValue.depthStencil.depth, 1.0f);
    EXPECT_EQ(s_rendering.area.extent.width, 32u);
    EXPECT_EQ(s_rendering.area.extent.height, 16u);
    const std::vector<std::string> begin_barriers = calls_of("vkCmdPipelineBarrier");
    // One call for all attachments: the transitions are gathered and flushed together before
    // rendering begins.
    ASSERT_EQ(begin_barriers.size(), 1u);
    // No memory barriers and three image barriers. The cleared colour goes from UNDEFINED (0) to
    // colour attachment (2), although it was last in layout 5, which lets the driver drop its
    // contents. The loaded one starts from its true layout 5, or its contents would be lost. The
    // depth goes from UNDEFINED to depth attachment (3).
    EXPECT_EQ(begin_barriers[0], "vkCmdPipelineBarrier 0 3 0>2,5>2,0>3");

    s_pass_calls.clear();
    end_pass();
    EXPECT_EQ(calls_of("vkCmdEndRendering").size(), 1u);
    // Slot 0 was stored with gfx_store_store and ends up readable by shaders.
    EXPECT_EQ(image_of(framebuffer->get_color_attachment(0))->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The layout is kept twice, in the image and as a number in the attachment, and both must move
    // together.
    EXPECT_EQ(framebuffer->get_color_attachment(0)->m_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    // gfx_store_store_for_read leaves the image in the attachment layout, so whoever samples it
    // next has to transition it first.
    EXPECT_EQ(image_of(framebuffer->get_color_attachment(1))->layout(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // A depth that is not stored stays where rendering left it.
    EXPECT_EQ(
        image_of(framebuffer->get_depth_attachment())->layout(), VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
    EXPECT_FALSE(m_buffer->in_render_pass());
}

TEST_F(pass_test, multisampled_colour_is_resolved_at_the_end_whether_or_not_rendering_resolves)
{
    using F = gfx_render_surface_format;
    gfx_render_pass_desc pass_desc;
    pass_desc.samples = 4;
    // The first flag asks for the resolve. The sample count of the pass must match the 4 samples
    // of the colour image, as Vulkan requires.
    pass_desc.color[0] = { F::rgba8, gfx_load_clear, gfx_store_store, true, false };
    gfx_object_handle<gfx_render_pass> render_pass = m_device->create_render_pass(pass_desc, "resolve test");
    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0] = pass_test_record(F::rgba8, 8, 4, 4);
    fb_desc.resolve[0] = pass_test_record(F::rgba8, 8, 4);
    gfx_object_handle<gfx_framebuffer> framebuffer = make_framebuffer(fb_desc);

    // Pairs a pass kind with the resolve mode that the rendering call itself should carry.
    struct kind_case {
        uint32_t kind;
        VkResolveModeFlagBits rendering_resolve;
    };
    // A non-zero kind leaves the resolve to the end step alone.
    for (const kind_case c : { kind_case { gfx_pass_plain, VK_RESOLVE_MODE_AVERAGE_BIT },
             kind_case { gfx_pass_resumable, VK_RESOLVE_MODE_NONE } }) {
        SCOPED_TRACE(c.kind);
        begin_buffer();
        gfx_render_pass_begin_desc begin;
        begin.kind = c.kind;
        begin_pass(render_pass.get(), framebuffer.get(), begin);
        ASSERT_EQ(s_rendering.colors.size(), 1u);
        // Mode and view are checked together, since a mode without a view, or a view without a
        // mode, would describe half a resolve.
        EXPECT_EQ(s_rendering.colors[0].resolveMode, c.rendering_resolve);
        EXPECT_EQ(
            s_rendering.colors[0].resolveImageView != VK_NULL_HANDLE, c.rendering_resolve != VK_RESOLVE_MODE_NONE);
        end_pass();
        const std::vector<std::string> resolves = calls_of("vkCmdResolveImage");
        // Exactly one resolve command for either kind: the end step resolves even when rendering
        // has already been asked to.
        ASSERT_EQ(resolves.size(), 1u);
        // Transfer source (6) to transfer destination (7), one region, 8 by 4 texels. Both images
        // have to be moved to the transfer layouts before the command.
        EXPECT_EQ(resolves[0], "vkCmdResolveImage 6 7 1 8 4");
        EXPECT_EQ(image_of(framebuffer->get_attachment(0))->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        // Each round needs a finished buffer, because begin_buffer puts a new one into m_buffer.
        finish();
    }

    // On the GPU the resolved image holds the colour the multisampled one was cleared to.
    begin_buffer(true);
    gfx_render_pass_begin_desc begin;
    // Green with full alpha; the other channels keep their defaults, so a swapped channel order
    // would show.
    begin.clear_colors[0][1] = 1.0f;
    begin.clear_colors[0][3] = 1.0f;
    begin_pass(render_pass.get(), framebuffer.get(), begin);
    end_pass();
    // Slot 0 of a resolving framebuffer answers the single-sampled image, which can be copied to a
    // buffer; Vulkan does not allow that for a multisampled one.
    gfx_object_handle<gfx_transfer_buffer> bytes = read_back(framebuffer->get_attachment(0), 0, 4);
    finish();
    // 8 by 4 gives 32 texels, all of them checked, so a resolve that covers only part of the image
    // fails.
    for (uint32_t i = 0; i < 32; ++i) {
        const uint8_t* texel = bytes->get_mapped_pointer(i * 4);
        EXPECT_EQ(texel[0], 0) << i;
        EXPECT_EQ(texel[1], 255) << i;
        EXPECT_EQ(texel[3], 255) << i;
    }
}

TEST_F(pass_test, closing_a_pass_early_ends_or_restarts_it)
{
    using F = gfx_render_surface_format;
    gfx_render_pass_desc pass_desc;
    pass_desc.color[0] = { F::rgba8, gfx_load_clear, gfx_store_store, false, false };
    gfx_object_handle<gfx_render_pass> render_pass = m_device->create_render_pass(pass_desc, "close test");
    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0] = pass_test_record(F::rgba8, 8, 8);
    gfx_object_handle<gfx_framebuffer> framebuffer = make_framebuffer(fb_desc);

    // A plain pass: the end-rendering record ends it, the close finishes it without ending rendering again.
    begin_buffer();
    begin_pass(render_pass.get(), framebuffer.get(), {});
    // Cleared after the pass has begun, so any vkCmdBeginRendering seen below would be a restart.
    s_pass_calls.clear();
    encode_tag(gfx_cmd_end_rendering);
    encode_tag(gfx_cmd_close_pass);
    EXPECT_EQ(calls_of("vkCmdEndRendering").size(), 1u);
    EXPECT_TRUE(calls_of("vkCmdBeginRendering").empty());
    // The flag tells a later end of the pass that its work is done already.
    EXPECT_TRUE(m_buffer->pass_already_closed());
    EXPECT_FALSE(m_buffer->in_render_pass());
    EXPECT_EQ(image_of(framebuffer->get_color_attachment(0))->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    finish();

    // A resumable pass begins again on the same targets: it loads what was drawn, with one full memory barrier
    // and no layout change.
    begin_buffer();
    gfx_render_pass_begin_desc begin;
    begin.kind = gfx_pass_resumable;
    // The buffer is told as well as the pass description; both are set before the pass begins.
    m_buffer->set_pass_resumable(true);
    begin_pass(render_pass.get(), framebuffer.get(), begin);
    encode_tag(gfx_cmd_end_rendering);
    // Drops the first begin and end, so that the log compared below holds what the close alone
    // records.
    s_pass_calls.clear();
    encode_tag(gfx_cmd_close_pass);
    // One memory barrier and no image barriers; the blank at the end comes from the empty list of
    // layouts. The order matters: the barrier has to stand before the new rendering, or its loads
    // could miss what was just drawn.
    EXPECT_EQ(s_pass_calls, (std::vector<std::string> { "vkCmdPipelineBarrier 1 0 ", "vkCmdBeginRendering 1" }));
    // The pass description says clear. A restart has to override that with a load, or the first
    // half of the drawing would be wiped.
    EXPECT_EQ(s_rendering.colors[0].loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
    EXPECT_TRUE(m_buffer->in_render_pass());
    // The restarted pass is still open, so it is ended here before TearDown ends the buffer.
    end_pass();
}

TEST_F(pass_test, discarding_records_nothing_and_forgets_the_layout)
{
    gfx_object_handle<gfx_framebuffer_attachment> attachment = m_device->create_attachment(
        pass_test_desc(gfx_render_surface_format::rgba8, 4, 4, gfx_texture_usage_render_target), "discard test");
    begin_buffer();
    // Puts the image into a known layout first; from UNDEFINED, a discard could not be seen to
    // change anything.
    attachment->transition_layout(m_buffer.get(), state_render_target, true);
    m_buffer->flush_barriers();
    ASSERT_EQ(calls_of("vkCmdPipelineBarrier").size(), 1u);
    EXPECT_EQ(attachment->m_layout, uint32_t(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
    s_pass_calls.clear();
    // Forgetting the layout is pure bookkeeping: the next transition then starts from UNDEFINED,
    // and Vulkan is free to drop the contents at that point.
    attachment->transition_layout(m_buffer.get(), state_discard, true);
    m_buffer->flush_barriers();
    EXPECT_TRUE(s_pass_calls.empty());
    EXPECT_EQ(attachment->m_layout, uint32_t(VK_IMAGE_LAYOUT_UNDEFINED));
    EXPECT_EQ(image_of(attachment.get())->layout(), VK_IMAGE_LAYOUT_UNDEFINED);
}

TEST_F(pass_test, depth_and_stencil_clears_inside_a_pass_cover_the_viewport_within_the_scissor)
{
    using F = gfx_render_surface_format;
    gfx_render_pass_desc pass_desc;
    pass_desc.color[0] = { F::rgba8, gfx_load_clear, gfx_store_store, false, false };
    pass_desc.depth_format = F::depth32f;
    gfx_object_handle<gfx_render_pass> render_pass = m_device->create_render_pass(pass_desc, "clear test");
    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0] = pass_test_record(F::rgba8, 64, 32);
    fb_desc.depth = pass_test_record(F::depth32f, 64, 32);
    gfx_object_handle<gfx_framebuffer> framebuffer = make_framebuffer(fb_desc);

    begin_buffer();
    begin_pass(render_pass.get(), framebuffer.get(), {});
    s_pass_calls.clear();
    // The scissor test has not been turned on yet, so this clear covers the whole viewport.
    encode_tag(gfx_cmd_clear_depth);
    // The rectangle and the switch are separate records, and setting the rectangle does not turn
    // the test on. That takes the byte record that follows.
    gfx_cmd_set_scissor_record scissor;
    scissor.rect = { 4, 2, 8, 6 };
    encode(scissor);
    encode(gfx_cmd_byte_record { gfx_cmd_scissor_test, 1 });
    encode_tag(gfx_cmd_clear_stencil);
    const std::vector<std::string> clears = calls_of("vkCmdClearAttachments");
    ASSERT_EQ(clears.size(), 2u);
    // One clear of aspect 2, depth, from the origin over the full 64 by 32.
    EXPECT_EQ(clears[0], "vkCmdClearAttachments 1 2 0 0 64 32");
    // The scissor is counted from the bottom of the viewport unless the origin is top-left.
    const VkRect2D flipped = gfx_vk_flip_scissor(scissor.rect, gfx_viewport { 0, 0, 64, 32, 0, 1 }, false);
    std::ostringstream expected;
    expected << "vkCmdClearAttachments 1 4 " << flipped.offset.x << " " << flipped.offset.y << " "
             << flipped.extent.width << " " << flipped.extent.height;
    EXPECT_EQ(clears[1], expected.str());
    end_pass();
}

// What the GPU draws.

TEST_F(pass_test, a_cleared_pass_and_its_mip_chain_read_back)
{
    using F = gfx_render_surface_format;
    gfx_render_pass_desc pass_desc;
    // The last flag asks for the mip chain to be made when the pass ends.
    pass_desc.color[0] = { F::rgba8, gfx_load_clear, gfx_store_store, false, true };
    gfx_object_handle<gfx_render_pass> render_pass = m_device->create_render_pass(pass_desc, "mip test");
    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0] = pass_test_record(F::rgba8, 8, 8);
    fb_desc.color[0].texture.mipmapped = true;
    gfx_object_handle<gfx_framebuffer> framebuffer = make_framebuffer(fb_desc);
    gfx_framebuffer_attachment* target = framebuffer->get_color_attachment(0);
    // 8 by 8 halves to 4, 2 and 1, which makes four levels and level 3 the last.
    ASSERT_EQ(image_of(target)->mip_level_count(), 4u);

    begin_buffer(true);
    gfx_render_pass_begin_desc begin;
    // Four channels with three different values, so a swapped or dropped channel shows.
    const float colour[4] = { 1.0f, 0.0f, 0.5f, 1.0f };
    std::copy(colour, colour + 4, begin.clear_colors[0]);
    begin_pass(render_pass.get(), framebuffer.get(), begin);
    end_pass();
    // Nothing has been submitted yet: layouts are tracked while recording, and this one is the
    // layout the image will have once the commands have run. It holds after the blits too, which
    // need transfer layouts in between.
    EXPECT_EQ(image_of(target)->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Both copies are recorded before the single submit, behind the pass and its blits.
    gfx_object_handle<gfx_transfer_buffer> level0 = read_back(target, 0, 4);
    gfx_object_handle<gfx_transfer_buffer> level3 = read_back(target, 3, 4);
    finish();

    // 0.5 becomes 127 or 128 in unorm: drivers may round either way.
    const auto expect_colour = [](const uint8_t* texel) {
        EXPECT_EQ(texel[0], 255);
        EXPECT_EQ(texel[1], 0);
        EXPECT_NEAR(texel[2], 128, 1);
        EXPECT_EQ(texel[3], 255);
    };
    for (uint32_t i = 0; i < 64; ++i)
        expect_colour(level0->get_mapped_pointer(i * 4));
    // The last level was made by the blits: it carries the clear colour too.
    expect_colour(level3->get_mapped_pointer(0));
}

TEST_F(pass_test, clear_image_fills_colour_and_depth_attachments_and_leaves_them_readable)
{
    using F = gfx_render_surface_format;
    gfx_object_handle<gfx_framebuffer_attachment> colour = m_device->create_attachment(
        pass_test_desc(F::rgba8, 4, 4, gfx_texture_usage_render_target | gfx_texture_usage_sampled), "clear colour");
    gfx_object_handle<gfx_framebuffer_attachment> depth = m_device->create_attachment(
        pass_test_desc(F::depth32f, 4, 4, gfx_texture_usage_render_target | gfx_texture_usage_sampled), "clear depth");
    // These attachments belong to no framebuffer, so the test allocates their storage itself
    // before it records the clears.
    static_cast<gfx_vk_framebuffer_attachment*>(colour.get())->allocate_storage(nullptr);
    static_cast<gfx_vk_framebuffer_attachment*>(depth.get())->allocate_storage(nullptr);

    begin_buffer(true);
    const float value[4] = { 0.0f, 1.0f, 0.0f, 1.0f };
    // Clears outside a pass. The array always holds four floats, whatever the format.
    m_buffer->clear_image(colour.get(), value);
    // For a depth image the first value is the depth. It is stored as given and read back as 0.75,
    // unlike the clear depth of a pass, which is turned round for reversed depth.
    const float depth_value[4] = { 0.75f, 0.0f, 0.0f, 0.0f };
    m_buffer->clear_image(depth.get(), depth_value);
    // The clear leaves each image in the read-only layout of its kind, so it can be sampled
    // straight away.
    EXPECT_EQ(colour->m_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    EXPECT_EQ(depth->m_layout, uint32_t(VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL));
    gfx_object_handle<gfx_transfer_buffer> colour_bytes = read_back(colour.get(), 0, 4);
    gfx_object_handle<gfx_transfer_buffer> depth_bytes = read_back(depth.get(), 0, 4);
    finish();

    for (uint32_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* texel = colour_bytes->get_mapped_pointer(i * 4);
        EXPECT_EQ(texel[0], 0);
        EXPECT_EQ(texel[1], 255);
        EXPECT_EQ(texel[2], 0);
        EXPECT_EQ(texel[3], 255);
        float stored = 0.0f;
        // The bytes are copied into a float, which needs no alignment of the mapped memory. 0.75
        // is exact in binary, so the comparison needs no tolerance.
        std::memcpy(&stored, depth_bytes->get_mapped_pointer(i * 4), sizeof stored);
        EXPECT_EQ(stored, 0.75f);
    }
}

TEST_F(pass_test, direct_rendering_clears_its_images_and_a_resume_loads_them)
{
    using F = gfx_render_surface_format;
    // The sizes are chosen so that neither image contains the other: 6 by 3 and 4 by 5 overlap in
    // 4 by 3, the width from one and the height from the other.
    gfx_object_handle<gfx_framebuffer_attachment> target = m_device->create_attachment(
        pass_test_desc(F::rgba8, 6, 3, gfx_texture_usage_render_target | gfx_texture_usage_sampled), "direct");
    gfx_object_handle<gfx_framebuffer_attachment> smaller
        = m_device->create_attachment(pass_test_desc(F::rgba8, 4, 5, gfx_texture_usage_render_target), "direct second");
    static_cast<gfx_vk_framebuffer_attachment*>(target.get())->allocate_storage(nullptr);
    static_cast<gfx_vk_framebuffer_attachment*>(smaller.get())->allocate_storage(nullptr);

    // Slot 1 stays empty between two used slots. Here a gap is kept, while a framebuffer would end
    // its colour list there.
    gfx_vk_rendering_desc desc;
    desc.color[0].image = target.get();
    desc.color[0].load_op = gfx_load_clear;
    desc.color[0].store_op = gfx_store_store;
    desc.color[0].clear_color[2] = 1.0f;
    desc.color[0].clear_color[3] = 1.0f;
    desc.color[2].image = smaller.get();
    desc.color[2].load_op = gfx_load_clear;
    // This storing mode leaves the image in the attachment layout, which the barrier of the resume
    // below shows again.
    desc.color[2].store_op = gfx_store_store_for_read;

    // The records: the area every image covers, the gap kept as an attachment without a view.
    begin_buffer();
    m_buffer->begin_rendering(desc, "direct test");
    ASSERT_EQ(s_rendering.colors.size(), 3u);
    // The empty slot stays in the list so that slot 2 keeps its index for the shader's outputs;
    // Vulkan ignores an attachment with a null view.
    EXPECT_EQ(s_rendering.colors[1].imageView, VK_NULL_HANDLE);
    EXPECT_EQ(s_rendering.area.extent.width, 4u);
    EXPECT_EQ(s_rendering.area.extent.height, 3u);
    // The buffer's own area and viewport must follow the overlap, not the size of the first image.
    EXPECT_EQ(m_buffer->render_area().width, 4u);
    EXPECT_EQ(m_buffer->viewports().front().height, 3u);
    m_buffer->end_rendering();
    EXPECT_EQ(image_of(target.get())->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(image_of(smaller.get())->layout(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    s_pass_calls.clear();
    (void)gfx_vk_dynamic_rendering::begin(*m_buffer, desc, true);
    // The description still says clear; the last argument of the begin call overrides it, so one
    // description serves both the start and the resume.
    EXPECT_EQ(s_rendering.colors[0].loadOp, VK_ATTACHMENT_LOAD_OP_LOAD);
    // Resuming keeps what was drawn: the transition starts from the current layout.
    EXPECT_EQ(calls_of("vkCmdPipelineBarrier").front(), "vkCmdPipelineBarrier 0 2 5>2,2>2");
    // The resume was begun straight through gfx_vk_dynamic_rendering and not through the buffer's
    // begin_rendering, so it is ended with the bare Vulkan call and the buffer's own end step is
    // left out.
    m_buffer->functions().vkCmdEndRendering(m_buffer->vk_command_buffer());
    finish();

    // On the GPU.
    desc.color[2] = {};
    // With the second image taken out the area grows to the whole target, so every texel must have
    // been cleared.
    begin_buffer(true);
    m_buffer->begin_rendering(desc, "direct test");
    m_buffer->end_rendering();
    gfx_object_handle<gfx_transfer_buffer> bytes = read_back(target.get(), 0, 4);
    finish();
    // 6 by 3 gives 18 texels. Only blue and alpha were set to 1, so red must be 0.
    for (uint32_t i = 0; i < 18; ++i) {
        const uint8_t* texel = bytes->get_mapped_pointer(i * 4);
        EXPECT_EQ(texel[0], 0) << i;
        EXPECT_EQ(texel[2], 255) << i;
        EXPECT_EQ(texel[3], 255) << i;
    }
}

TEST_F(pass_test, pass_timing_writes_its_timestamps_at_the_stages_of_their_slots)
{
    using F = gfx_render_surface_format;
    // Eight slots, of which the pass uses 0 to 3 and the compute region 4 and 5.
    gfx_object_handle<gfx_query> query = m_device->create_query(gfx_query_timestamp, 8, "pass timing test");
    ASSERT_TRUE(query);
    // From here on the recorder lets timestamps for this pool through, so it is set before
    // anything is recorded.
    s_timed_pool = static_cast<gfx_vk_query*>(query.get())->pool();
    gfx_render_pass_desc pass_desc;
    pass_desc.color[0] = { F::rgba8, gfx_load_clear, gfx_store_store, false, false };
    gfx_object_handle<gfx_render_pass> render_pass = m_device->create_render_pass(pass_desc, "timing test");
    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0] = pass_test_record(F::rgba8, 4, 4);
    gfx_object_handle<gfx_framebuffer> framebuffer = make_framebuffer(fb_desc);

    begin_buffer();
    gfx_render_pass_begin_desc begin;
    // Four different slots, so that each line in the log tells which mark it belongs to.
    begin.timing_marks.append({ query.get(), { 0, 1, 2, 3 } });
    begin_pass(render_pass.get(), framebuffer.get(), begin);
    end_pass();
    gfx_cmd_begin_compute_region_record compute;
    compute.count = 1;
    // The two numbers are the slots for the start and the end of the region.
    compute.marks[0] = { query.get(), 4, 5 };
    std::strcpy(compute.name, "timed compute");
    encode(compute);
    encode_tag(gfx_cmd_end_compute_region);
    // Stages in hexadecimal: 1 is the top of the pipe, 8 the vertex shader, 80 the fragment
    // shader, 800 the compute shader and 2000 the bottom of the pipe. Slot 2 is written before
    // slot 1, both at the vertex stage, so the log is not in slot order, and a reader of the
    // results must go by slot.
    EXPECT_EQ(calls_of("vkCmdWriteTimestamp"),
        (std::vector<std::string> { "vkCmdWriteTimestamp 1 0", "vkCmdWriteTimestamp 8 2", "vkCmdWriteTimestamp 8 1",
            "vkCmdWriteTimestamp 80 3", "vkCmdWriteTimestamp 800 4", "vkCmdWriteTimestamp 2000 5" }));
    EXPECT_FALSE(m_buffer->in_compute_region());
    finish();
    // Put back after the buffer has finished, so later tests do not log timestamps against a pool
    // that is gone.
    s_timed_pool = VK_NULL_HANDLE;
}

TEST_F(pass_test, a_resource_declaration_is_one_barrier_batch)
{
    using F = gfx_render_surface_format;
    gfx_object_handle<gfx_framebuffer_attachment> first
        = m_device->create_attachment(pass_test_desc(F::rgba8, 4, 4, gfx_texture_usage_render_target), "first");
    gfx_object_handle<gfx_framebuffer_attachment> second
        = m_device->create_attachment(pass_test_desc(F::rgba8, 4, 4, gfx_texture_usage_render_target), "second");
    begin_buffer();
    // One image goes to a named state and another is listed as sampled, so both lists have to end
    // up in the same batch.
    const gfx_vk_image_use uses[] = { { first.get(), state_copy_destination } };
    gfx_bindable_image* const sampled[] = { second.get() };
    // An empty entry in the buffer list must be accepted and passed over.
    gfx_buffer* const buffers[] = { nullptr };
    // The record only points at the arrays above, so they have to live until encode has returned.
    gfx_vk_cmd_declare_resources_record record;
    record.images = uses;
    record.image_count = 1;
    record.sampled_images = sampled;
    record.sampled_count = 1;
    record.buffers = buffers;
    record.buffer_count = 1;
    encode(record);
    // The whole log is compared, so a second barrier call would fail. The images come in the order
    // of the two lists: the first goes to transfer destination (7), the sampled one to shader
    // read-only (5), beside one memory barrier.
    EXPECT_EQ(s_pass_calls, (std::vector<std::string> { "vkCmdPipelineBarrier 1 2 0>7,0>5" }));
    EXPECT_EQ(first->m_layout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL));
    EXPECT_EQ(second->m_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
}

TEST_F(pass_test, sampled_attachments_are_made_readable_on_the_transfer_batch)
{
    using F = gfx_render_surface_format;
    gfx_framebuffer_desc fb_desc;
    fb_desc.color[0] = pass_test_record(F::rgba8, 4, 4);
    fb_desc.depth = pass_test_record(F::depth32f, 4, 4);
    gfx_object_handle<gfx_framebuffer> framebuffer = make_framebuffer(fb_desc);
    // No command buffer of the test takes part: the transitions go onto the coordinator's own
    // batch and through the device's real table.
    framebuffer->make_available_for_consumption();
    gfx_transfer_coordinator* coordinator = m_device->get_transfer_coordinator();
    // The batch has to be sent before waiting, since otherwise the work would stay pending and the
    // wait would not end.
    coordinator->flush();
    gfx_vk_wait_for_gpu(
        m_device, "pass test transfers", [coordinator] { return !coordinator->has_pending_work(); }, __FILE__,
        __LINE__);
    EXPECT_EQ(image_of(framebuffer->get_color_attachment(0))->layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(framebuffer->get_color_attachment(0)->m_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    // Depth gets the depth-stencil read-only layout where colour gets the shader one, the same
    // split by format as in the layout rules.
    EXPECT_EQ(image_of(framebuffer->get_depth_attachment())->layout(), VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
}
