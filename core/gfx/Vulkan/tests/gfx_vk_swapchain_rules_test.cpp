// The rules of windows and swapchains that need no device: how many frame records "--gfx_frames_in_flight" gives,
// which present mode a swapchain takes, its extent and image count from the surface's limits, and which surface
// format a window takes (the device's common format, chosen by the first window).
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_swapchain.h"
#include "core/gfx/Vulkan/gfx_vk_window.h"
#include "core/gfx/gfx_format.h"
#include "core/types/command_line_options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each test feeds hand-made values, mostly from a table of named cases, to one or two rule
// functions and compares the whole answer, so no device, window or surface is created.
// SCOPED_TRACE puts the case's name into a failure message. The format test builds its input with
// format_table, which imitates what a device would report. The first test alone changes shared
// state, the process's command line, and therefore saves the options before its checks and parses
// them back at the end.
TEST(gfx_vk_swapchain_rules, frames_in_flight_come_from_the_option_clamped_to_two_to_six)
{
    struct frames_case {
        const char* name;
        const char* value; // null: the option is absent
        uint32_t want;
    };
    // An absent option gives 3, while text without a number gives 2, the lower bound. "5x" is read
    // up to the first non-digit and gives 5; the 23-digit value ends at the upper bound 6 instead
    // of wrapping round.
    const frames_case cases[] = {
        { "absent", nullptr, 3 },
        { "one", "1", 2 },
        { "ten", "10", 6 },
        { "not a number", "many", 2 },
        { "empty", "", 2 },
        { "four", "4", 4 },
        { "negative", "-3", 2 },
        { "leading number", "5x", 5 },
        { "beyond any integer", "99999999999999999999999", 6 },
    };
    for (const frames_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_vk_frames_in_flight(c.value), c.want);
    }

    // The same through the process's command line, with and without a value.
    command_line_options& options = get_command_line_options();
    // The options are shared by the whole process, so they are copied here before the first
    // clear().
    command_line_options::option_map saved;
    options.get_all(saved);
    options.clear();
    EXPECT_EQ(gfx_vk_frames_in_flight_from_command_line(), 3u);
    options.parse_only("--gfx_frames_in_flight=1");
    EXPECT_EQ(gfx_vk_frames_in_flight_from_command_line(), 2u);
    options.clear();
    options.parse_only("--gfx_frames_in_flight=5");
    EXPECT_EQ(gfx_vk_frames_in_flight_from_command_line(), 5u);
    options.clear();
    options.parse_only("--gfx_frames_in_flight");
    // The option given without a value counts as an empty value and yields 2, not the 3 of an
    // absent option.
    EXPECT_EQ(gfx_vk_frames_in_flight_from_command_line(), 2u);
    options.clear();
    std::string restore;
    // Rebuilds one command-line text from the saved map: a key with a value becomes "key=value", a
    // key with an empty value stands alone, and a space ends each entry.
    for (const auto& [key, value] : saved)
        restore += key + (value.empty() ? "" : "=" + value) + " ";
    options.parse_only(restore);
}

TEST(gfx_vk_swapchain_rules, present_modes_are_ordered_by_triple_buffering_keeping_the_drivers_order_on_ties)
{
    using modes = std::vector<VkPresentModeKHR>;
    struct mode_case {
        const char* name;
        modes driver; // as the driver lists them
        bool triple;
        // The full order expected after sorting, not just the mode in front, so that ties are
        // checked too.
        modes want;
    };
    // For double buffering mailbox ranks above immediate, and both rank above the two fifo modes,
    // which tie: the fourth case keeps relaxed fifo in front because the driver listed it first.
    // For triple buffering both fifo modes move ahead of mailbox, and mailbox ahead of immediate,
    // although the driver listed them the other way round.
    const mode_case cases[] = {
        { "triple takes fifo even with mailbox",
            { VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR,
                VK_PRESENT_MODE_FIFO_RELAXED_KHR },
            true,
            { VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                VK_PRESENT_MODE_IMMEDIATE_KHR } },
        { "double takes mailbox",
            { VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR,
                VK_PRESENT_MODE_FIFO_RELAXED_KHR },
            false,
            { VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR,
                VK_PRESENT_MODE_FIFO_RELAXED_KHR } },
        { "double without mailbox takes immediate", { VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR }, false,
            { VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR } },
        { "double with neither takes the driver's first",
            { VK_PRESENT_MODE_FIFO_RELAXED_KHR, VK_PRESENT_MODE_FIFO_KHR }, false,
            { VK_PRESENT_MODE_FIFO_RELAXED_KHR, VK_PRESENT_MODE_FIFO_KHR } },
        { "unknown modes score nothing", { VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR, VK_PRESENT_MODE_FIFO_KHR }, true,
            { VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR } },
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sort works in place and the table is const, so it gets a copy.
        modes sorted = c.driver;
        gfx_vk_sort_present_modes(sorted, c.triple);
        EXPECT_EQ(sorted, c.want);
    }
}

TEST(gfx_vk_swapchain_rules, extent_and_image_count_follow_the_surface_limits)
{
    struct limits_case {
        const char* name;
        uint32_t min_images;
        uint32_t max_images; // 0: no limit
        bool triple;
        uint32_t want_images;
    };
    // Triple buffering asks for 3 images: limits of 2 to 8 allow it, a maximum of 2 cuts it to 2.
    // With a maximum of 0 the answer is the surface's minimum, so triple gets 2 there and a
    // minimum of 3 gives 3 even for double.
    const limits_case cases[] = {
        { "double", 2, 8, false, 2 },
        { "triple", 2, 8, true, 3 },
        { "no limit gives the minimum, double", 2, 0, false, 2 },
        { "no limit gives the minimum, triple", 2, 0, true, 2 },
        { "a maximum below three", 1, 2, true, 2 },
        { "a minimum above two", 3, 0, false, 3 },
    };
    for (const limits_case& c : cases) {
        SCOPED_TRACE(c.name);
        VkSurfaceCapabilitiesKHR capabilities {};
        capabilities.minImageCount = c.min_images;
        capabilities.maxImageCount = c.max_images;
        EXPECT_EQ(gfx_vk_swapchain_image_count(c.triple, capabilities), c.want_images);
    }

    // currentExtent stays zero here, and 640 × 400 still comes back unchanged: the requested size
    // decides, within the surface's limits.
    VkSurfaceCapabilitiesKHR capabilities {};
    capabilities.minImageExtent = { 16, 8 };
    capabilities.maxImageExtent = { 1024, 512 };
    const VkExtent2D inside = gfx_vk_swapchain_extent(640, 400, capabilities);
    EXPECT_EQ(inside.width, 640u);
    EXPECT_EQ(inside.height, 400u);
    // Each side is clamped by itself: 4096 comes down to the maximum width 1024, while 2 goes up
    // to the minimum height 8.
    const VkExtent2D clamped = gfx_vk_swapchain_extent(4096, 2, capabilities);
    EXPECT_EQ(clamped.width, 1024u);
    EXPECT_EQ(clamped.height, 8u);
}

// The device layer's table with the Vulkan formats and, where asked, the render-target capability, as a device
// fills it.
std::vector<gfx_format_info> format_table(bool sbgra8_renders)
{
    // A copy, so the changes below do not touch the shared format table.
    std::vector<gfx_format_info> table(gfx_format_table().begin(), gfx_format_table().end());
    for (gfx_format_info& info : table) {
        info.backend_format = static_cast<uint32_t>(gfx_vk_format_of(info.format));
        info.capabilities = gfx_texture_capability::render_target | gfx_texture_capability::copy_source
            | gfx_texture_capability::copy_destination;
        // Assigns rather than adds, so sbgra8 loses the render-target and copy capabilities set
        // just above and keeps sampling alone.
        if (info.format == gfx_render_surface_format::sbgra8 && !sbgra8_renders)
            info.capabilities = gfx_texture_capability::sampling;
    }
    return table;
}

TEST(gfx_vk_swapchain_rules, the_first_window_picks_srgb_bgra_and_later_windows_must_offer_it)
{
    const VkFormat srgb = gfx_vk_format_of(gfx_render_surface_format::sbgra8);
    // The cases below offer and expect srgb, so they mean what their names say only if sbgra8 maps
    // to this format.
    ASSERT_EQ(srgb, VK_FORMAT_B8G8R8A8_SRGB);
    const auto nonlinear = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    const auto extended = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
    using formats = std::vector<VkSurfaceFormatKHR>;
    constexpr auto none = gfx_render_surface_format::none;
    constexpr auto sbgra8 = gfx_render_surface_format::sbgra8;
    struct format_case {
        const char* name;
        formats offered;
        gfx_render_surface_format common; // the device's before the choice
        bool sbgra8_renders;
        bool want_found;
        // Compared only when a format is expected to be found; the failing cases leave it empty.
        VkSurfaceFormatKHR want_format;
        gfx_render_surface_format want_common;
        std::string want_failure;
        bool headless = false;
    };
    // With no common format yet, sRGB BGRA is taken even when it is listed second, and sbgra8
    // becomes the common format. A later window must offer that format but may bring another
    // colour space. A failed choice leaves the common format as it was. Headless surfaces also
    // prefer sRGB, but without it settle for linear BGRA, here the second entry, and the common
    // format becomes bgra8.
    const format_case cases[] = {
        { "first window", { { VK_FORMAT_B8G8R8A8_UNORM, nonlinear }, { srgb, nonlinear } }, none, true, true,
            { srgb, nonlinear }, sbgra8, "" },
        { "the first matching entry's colour space", { { srgb, extended }, { srgb, nonlinear } }, none, true, true,
            { srgb, extended }, sbgra8, "" },
        { "a driver with linear bgra only", { { VK_FORMAT_B8G8R8A8_UNORM, nonlinear } }, none, true, false, {}, none,
            "Failed to find suitable color format" },
        { "the candidate cannot be rendered to", { { srgb, nonlinear } }, none, false, false, {}, none,
            "Failed to find suitable color format" },
        { "a later window with another colour space", { { VK_FORMAT_R8G8B8A8_UNORM, nonlinear }, { srgb, extended } },
            sbgra8, true, true, { srgb, extended }, sbgra8, "" },
        { "a later window without the common format", { { VK_FORMAT_B8G8R8A8_UNORM, nonlinear } }, sbgra8, true, false,
            {}, sbgra8, "Failed to find suitable color format that matches the common window surface format" },
        { "a headless surface without sRGB",
            { { VK_FORMAT_R8G8B8A8_UNORM, nonlinear }, { VK_FORMAT_B8G8R8A8_UNORM, nonlinear } }, none, true, true,
            { VK_FORMAT_B8G8R8A8_UNORM, nonlinear }, gfx_render_surface_format::bgra8, "", true },
        { "a headless surface with sRGB", { { VK_FORMAT_B8G8R8A8_UNORM, nonlinear }, { srgb, nonlinear } }, none, true,
            true, { srgb, nonlinear }, sbgra8, "", true },
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<gfx_format_info> table = format_table(c.sbgra8_renders);
        const gfx_vk_surface_format_choice choice = gfx_vk_pick_surface_format(c.offered, c.common, table, c.headless);
        EXPECT_EQ(choice.found, c.want_found);
        EXPECT_EQ(choice.common_format, c.want_common);
        // failure can be null, and a std::string must not be built from a null pointer, so null is
        // compared as empty text.
        EXPECT_EQ(std::string(choice.failure ? choice.failure : ""), c.want_failure);
        if (c.want_found) {
            EXPECT_EQ(choice.format.format, c.want_format.format);
            EXPECT_EQ(choice.format.colorSpace, c.want_format.colorSpace);
        }
    }
}

} // namespace
