// The device's windows on lavapipe: a frame cleared to a known colour, presented, and read back from a window on a
// private X server and from a headless swapchain; swapchains made and made again (resize, triple buffering, a
// window without area); frame records from "--gfx_frames_in_flight"; the start-up probe surface.
//
// Every window is released before its X server goes. A surface left behind when its window goes would outlive the
// instance that the shared test device destroys after the last test, and LeakSanitizer fails the program on it.
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_image_transition.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_swapchain.h"
#include "core/gfx/Vulkan/gfx_vk_window.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/types/command_line_options.h"
#include "platform/display/tests/test_display_session.h"
#include "platform/display/x11_connection.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/wait_for.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// After gtest, so that Xlib's macros (None, Bool, Status) stay out of its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Three different channels, so that a swapped channel order shows.
constexpr float k_clear_colour[4] = { 0.2f, 0.6f, 0.8f, 1.0f };
constexpr float k_second_colour[4] = { 0.9f, 0.3f, 0.1f, 1.0f };

struct rgb {
    int r = -1;
    int g = -1;
    int b = -1;
};

std::string to_text(const rgb& c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// The bytes a colour becomes in an image of the format: an sRGB format stores it encoded.
rgb stored_colour(const float colour[4], VkFormat format)
{
    const bool srgb = format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_R8G8B8A8_SRGB;
    const auto byte = [&](float linear) {
        float stored = linear;
        if (srgb)
            stored = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
        return static_cast<int>(std::lround(stored * 255.0f));
    };
    return { byte(colour[0]), byte(colour[1]), byte(colour[2]) };
}

// Empty when every pixel is within one step of the wanted colour; otherwise how many differ and the first.
std::string compare_pixels(const std::vector<rgb>& pixels, size_t expected_count, uint32_t width, const rgb& want)
{
    if (pixels.size() != expected_count)
        return "read " + std::to_string(pixels.size()) + " pixels, not " + std::to_string(expected_count);
    size_t wrong = 0;
    std::string first;
    for (size_t i = 0; i < pixels.size(); ++i) {
        const rgb& p = pixels[i];
        if (std::abs(p.r - want.r) <= 1 && std::abs(p.g - want.g) <= 1 && std::abs(p.b - want.b) <= 1)
            continue;
        if (wrong++ == 0)
            first = "(" + std::to_string(i % width) + ", " + std::to_string(i / width) + ") is " + to_text(p);
    }
    if (wrong == 0)
        return {};
    return std::to_string(wrong) + " pixels differ from " + to_text(want) + "; the first, " + first;
}

// A host-visible buffer the swapchain image is copied into, made with plain Vulkan calls.
class readback_buffer {
public:
    readback_buffer(gfx_vk_logical_device* device, VkDeviceSize size)
        : m_device(device->get_device())
        , m_size(size)
    {
        VkBufferCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        EXPECT_EQ(vkCreateBuffer(m_device, &info, nullptr, &m_buffer), VK_SUCCESS);
        VkMemoryRequirements requirements {};
        vkGetBufferMemoryRequirements(m_device, m_buffer, &requirements);
        const VkPhysicalDeviceMemoryProperties& memory = device->memory_properties();
        uint32_t type = UINT32_MAX;
        for (uint32_t i = 0; i < memory.memoryTypeCount && type == UINT32_MAX; ++i) {
            const bool allowed = (requirements.memoryTypeBits & (1u << i)) != 0;
            const VkMemoryPropertyFlags wanted
                = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
            if (allowed && (memory.memoryTypes[i].propertyFlags & wanted) == wanted)
                type = i;
        }
        EXPECT_NE(type, UINT32_MAX) << "no host-visible memory";
        VkMemoryAllocateInfo allocate {};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = type;
        EXPECT_EQ(vkAllocateMemory(m_device, &allocate, nullptr, &m_memory), VK_SUCCESS);
        EXPECT_EQ(vkBindBufferMemory(m_device, m_buffer, m_memory, 0), VK_SUCCESS);
    }
    ~readback_buffer()
    {
        vkDestroyBuffer(m_device, m_buffer, nullptr);
        vkFreeMemory(m_device, m_memory, nullptr);
    }
    readback_buffer(const readback_buffer&) = delete;
    readback_buffer& operator=(const readback_buffer&) = delete;

    VkBuffer handle() const { return m_buffer; }

    // The pixels of a four-byte format, in its byte order.
    std::vector<rgb> pixels(VkFormat format)
    {
        void* mapped = nullptr;
        if (vkMapMemory(m_device, m_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
            return {};
        const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
        const auto* bytes = static_cast<const uint8_t*>(mapped);
        std::vector<rgb> result(m_size / 4);
        for (size_t i = 0; i < result.size(); ++i) {
            const uint8_t* p = bytes + i * 4;
            result[i] = bgra ? rgb { p[2], p[1], p[0] } : rgb { p[0], p[1], p[2] };
        }
        vkUnmapMemory(m_device, m_memory);
        return result;
    }

private:
    VkDevice m_device = VK_NULL_HANDLE;
    VkDeviceSize m_size = 0;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_memory = VK_NULL_HANDLE;
};

// Records the copy of the acquired swapchain image into the buffer, leaving the image as a copy source.
void record_readback(gfx_vk_command_buffer& buffer, gfx_vk_swapchain& swapchain, readback_buffer& target)
{
    gfx_vk_image* image = swapchain.attachment()->get_image();
    gfx_vk_image_transition to_source;
    to_source.old_layout = image->layout();
    to_source.new_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    image->transition(&buffer, to_source, false);
    buffer.flush_barriers();
    VkBufferImageCopy region {};
    region.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
    region.imageExtent = { swapchain.width(), swapchain.height(), 1 };
    vkCmdCopyImageToBuffer(
        buffer.vk_command_buffer(), image->image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.handle(), 1, &region);
    buffer.add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_HOST_READ_BIT);
}

class gfx_vk_window_test : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        m_env.set("DISPLAY", nullptr);
        ASSERT_FALSE(display_is_open());
        // Each test stands for a run of its own: a run has either display windows or headless ones, whose
        // surfaces offer different formats, and its first window chooses the format all of them share.
        m_device->set_window_surface_format(gfx_render_surface_format::none);
    }

    // Windows first, while the connection and the server exist.
    void TearDown() override
    {
        m_framebuffer.reset();
        m_render_pass.reset();
        m_windows.clear();
        if (m_device)
            m_device->wait_idle();
        m_display.close();
    }

    gfx_vk_window* make_window(int32_t width, int32_t height)
    {
        gfx_object_handle<gfx_window> window = m_device->create_window(
            0, 0, width, height, 0, 0, 0, 0, gfx_window::mode_framed_resizable, nullptr, "Window test");
        if (!window)
            return nullptr;
        auto* vk_window = dynamic_cast<gfx_vk_window*>(window.get());
        m_windows.push_back(std::move(window));
        return vk_window;
    }

    // One frame as the program draws one: acquire, clear, (copy), present, submit, end of frame (which issues the
    // queued presents) unless end_frame is false.
    void draw_frame(
        gfx_vk_window* window, const float colour[4], readback_buffer* readback = nullptr, bool end_frame = true)
    {
        gfx_object_handle<gfx_command_buffer> buffer = m_device->create_command_buffer(gfx_work_graphics, "Frame");
        ASSERT_TRUE(buffer);
        auto* vk_buffer = static_cast<gfx_vk_command_buffer*>(buffer.get());
        buffer->begin();
        m_device->push_command_buffer(buffer.get());
        const gfx_cmd_window acquire { gfx_cmd_acquire_window, window };
        buffer->encode_command(&acquire, sizeof acquire);
        if (window->current_frame()) {
            clear_in_pass(window, colour);
            if (readback)
                record_readback(*vk_buffer, *window->swapchain(), *readback);
        }
        const gfx_cmd_window present { gfx_cmd_present_window, window };
        buffer->encode_command(&present, sizeof present);
        m_device->pop_command_buffer();
        (void)buffer->end();
        buffer->submit();
        if (end_frame)
            m_device->end_frame();
        m_device->retire_completed();
    }

    // A render pass into the acquired image that clears it, as the 2D layer's frame begins. The framebuffer
    // follows the window's swapchain attachment, which a re-creation replaces.
    void clear_in_pass(gfx_vk_window* window, const float colour[4])
    {
        gfx_framebuffer_attachment* attachment = window->get_swapchain();
        if (!m_render_pass) {
            gfx_render_pass_desc desc;
            desc.color[0].format = attachment->desc().format;
            desc.color[0].load_op = gfx_load_clear;
            // Kept in the attachment layout at the end: a swapchain image is presented, never sampled.
            desc.color[0].store_op = gfx_store_store_for_read;
            m_render_pass = m_device->create_render_pass(desc, "Window pass");
            ASSERT_TRUE(m_render_pass);
        }
        if (m_framebuffer_attachment != attachment) {
            gfx_framebuffer_desc desc;
            desc.color[0].texture = attachment->desc();
            desc.color[0].existing = gfx_object_handle<gfx_framebuffer_attachment>::retain(attachment);
            desc.color[0].attachment_flag = 1;
            m_framebuffer = m_device->create_framebuffer(desc, nullptr, "Window framebuffer");
            ASSERT_TRUE(m_framebuffer);
            m_framebuffer_attachment = attachment;
        }
        gfx_render_pass_begin_desc begin;
        std::copy(colour, colour + 4, begin.clear_colors[0]);
        gfx_begin_render_pass(m_render_pass.get(), m_framebuffer.get(), begin, "Clear");
        gfx_end_render_pass();
    }

    // What the server shows in the window, decoded through the image's own channel masks.
    std::vector<rgb> read_window(gfx_vk_window* window, uint32_t width, uint32_t height)
    {
        XImage* image = XGetImage(m_display.peer(), static_cast<Window>(window->get_native_handle()), 0, 0, width,
            height, AllPlanes, ZPixmap);
        if (image == nullptr)
            return {};
        const auto channel = [](unsigned long pixel, unsigned long mask) {
            int shift = 0;
            while (mask != 0 && ((mask >> shift) & 1) == 0)
                ++shift;
            const unsigned long top = mask >> shift;
            return top == 0 ? -1 : static_cast<int>(((pixel & mask) >> shift) * 255 / top);
        };
        std::vector<rgb> pixels;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
                pixels.push_back({ channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                    channel(pixel, image->blue_mask) });
            }
        }
        XDestroyImage(image);
        return pixels;
    }

    // Waits until the window shows the colour over width x height; empty when it does, else what it shows.
    std::string wait_for_window(gfx_vk_window* window, uint32_t width, uint32_t height, const rgb& want)
    {
        std::string differences;
        wait_for([&] {
            differences = compare_pixels(read_window(window, width, height), size_t { width } * height, width, want);
            return differences.empty();
        });
        return differences;
    }

    scoped_env m_env;
    test_display_session m_display; // the peer is the test's own connection: it reads what the server shows
    std::vector<gfx_object_handle<gfx_window>> m_windows;
    gfx_object_handle<gfx_render_pass> m_render_pass;
    gfx_object_handle<gfx_framebuffer> m_framebuffer;
    const gfx_framebuffer_attachment* m_framebuffer_attachment = nullptr; // what m_framebuffer renders into
};

// Puts the process's command line back when the test ends.
class scoped_command_line {
public:
    explicit scoped_command_line(const char* text)
    {
        get_command_line_options().get_all(m_saved);
        get_command_line_options().clear();
        get_command_line_options().parse_only(text);
    }
    ~scoped_command_line()
    {
        std::string text;
        for (const auto& [key, value] : m_saved)
            text += key + (value.empty() ? "" : "=" + value) + " ";
        get_command_line_options().clear();
        get_command_line_options().parse_only(text);
    }

private:
    command_line_options::option_map m_saved;
};

} // namespace

TEST_F(gfx_vk_window_test, a_cleared_frame_presented_to_the_window_shows_on_the_x_server)
{
    ASSERT_NO_FATAL_FAILURE(m_display.open());
    gfx_vk_window* window = make_window(64, 48);
    ASSERT_NE(window, nullptr);
    ASSERT_FALSE(window->is_headless());
    ASSERT_NE(window->swapchain()->handle(), VK_NULL_HANDLE);
    const VkFormat format = window->swapchain()->surface_format().format;
    EXPECT_EQ(static_cast<gfx_render_surface_format>(m_device->get_window_surface_format()),
        gfx_render_surface_format::sbgra8);

    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour));
    EXPECT_EQ(wait_for_window(window, 64, 48, stored_colour(k_clear_colour, format)), "")
        << "the window on " << m_display.name();

    // More frames than frame records: each record is reused once its last frame has run on the GPU.
    for (uint32_t i = 0; i < window->swapchain()->frame_count() + 2; ++i)
        ASSERT_NO_FATAL_FAILURE(draw_frame(window, i % 2 ? k_clear_colour : k_second_colour));
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_second_colour));
    EXPECT_EQ(wait_for_window(window, 64, 48, stored_colour(k_second_colour, format)), "");
}

TEST_F(gfx_vk_window_test, a_cleared_frame_reads_back_from_the_headless_swapchain)
{
    gfx_vk_window* window = make_window(40, 24);
    ASSERT_NE(window, nullptr) << "no headless surface";
    ASSERT_TRUE(window->is_headless());
    gfx_vk_swapchain* swapchain = window->swapchain();
    ASSERT_NE(swapchain->handle(), VK_NULL_HANDLE);
    EXPECT_EQ(swapchain->width(), 40u);
    EXPECT_EQ(swapchain->height(), 24u);
    const VkFormat format = swapchain->surface_format().format;

    for (const float* colour : { k_clear_colour, k_second_colour, k_clear_colour, k_second_colour, k_clear_colour }) {
        readback_buffer readback(m_device, VkDeviceSize { 40 } * 24 * 4);
        ASSERT_NO_FATAL_FAILURE(draw_frame(window, colour, &readback));
        m_device->wait_idle();
        EXPECT_EQ(compare_pixels(readback.pixels(format), 40 * 24, 40, stored_colour(colour, format)), "");
    }
    // The present went out and was answered: nothing is queued any more, the frame was handed over.
    EXPECT_FALSE(m_device->presentation_queue()->has_pending_present(swapchain));
    EXPECT_EQ(window->current_frame(), nullptr);
}

TEST_F(gfx_vk_window_test, a_present_still_queued_goes_out_before_the_next_acquire_and_before_its_window_dies)
{
    gfx_vk_window* window = make_window(24, 24);
    ASSERT_NE(window, nullptr);
    gfx_vk_queue* present = m_device->presentation_queue();
    const gfx_vk_swapchain* swapchain = window->swapchain();
    const VkFormat format = swapchain->surface_format().format;

    // No end of frame: the present stays queued until the window's next acquire step issues it.
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour, nullptr, false));
    EXPECT_TRUE(present->has_pending_present(swapchain));
    readback_buffer readback(m_device, VkDeviceSize { 24 } * 24 * 4);
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_second_colour, &readback, false));
    m_device->wait_idle();
    EXPECT_EQ(compare_pixels(readback.pixels(format), 24 * 24, 24, stored_colour(k_second_colour, format)), "");
    EXPECT_TRUE(present->has_pending_present(swapchain)) << "the second frame's present";

    // Released with its present queued: the present goes out first, so the end of the frame finds nothing of the
    // dead swapchain (AddressSanitizer watches for it).
    m_framebuffer.reset();
    m_framebuffer_attachment = nullptr;
    m_windows.clear();
    EXPECT_FALSE(present->has_pending_present(swapchain));
    m_device->end_frame();
}

TEST_F(gfx_vk_window_test, a_window_is_given_a_new_swapchain_when_it_is_resized_or_switches_triple_buffering)
{
    ASSERT_NO_FATAL_FAILURE(m_display.open());
    gfx_vk_window* window = make_window(64, 48);
    ASSERT_NE(window, nullptr);
    gfx_vk_swapchain* swapchain = window->swapchain();
    const VkFormat format = swapchain->surface_format().format;
    EXPECT_EQ(swapchain->creation_count(), 1u);
    EXPECT_EQ(swapchain->width(), 64u);
    EXPECT_EQ(swapchain->height(), 48u);
    EXPECT_FALSE(swapchain->needs_recreate());
    EXPECT_EQ(swapchain->requested_image_count(), gfx_vk_swapchain_image_count(false, swapchain->capabilities()));
    EXPECT_GE(swapchain->image_count(), swapchain->requested_image_count());
    std::vector<VkPresentModeKHR> modes = swapchain->present_modes();
    gfx_vk_sort_present_modes(modes, false);
    EXPECT_EQ(swapchain->present_mode(), modes.front());
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour));

    // Resized: the next acquire step finds the new size and makes the swapchain again at it, and the frame fills
    // the whole window.
    window->set_size(100, 60);
    ASSERT_TRUE(wait_for([&] {
        gfx_screen_rect rect;
        window->get_client_rect(rect);
        return rect.right - rect.left == 100 && rect.bottom - rect.top == 60;
    }));
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_second_colour));
    EXPECT_EQ(swapchain->creation_count(), 2u);
    EXPECT_EQ(swapchain->width(), 100u);
    EXPECT_EQ(swapchain->height(), 60u);
    EXPECT_EQ(window->get_swapchain()->desc().width, 100u);
    EXPECT_EQ(wait_for_window(window, 100, 60, stored_colour(k_second_colour, format)), "");

    // Triple buffering: FIFO and three images (or what the surface imposes); asking again changes nothing.
    window->set_triple_buffering(true);
    EXPECT_TRUE(swapchain->needs_recreate());
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour));
    EXPECT_EQ(swapchain->creation_count(), 3u);
    EXPECT_EQ(swapchain->present_mode(), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(swapchain->requested_image_count(), gfx_vk_swapchain_image_count(true, swapchain->capabilities()));
    EXPECT_GE(swapchain->image_count(), swapchain->requested_image_count());
    window->set_triple_buffering(true);
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour));
    EXPECT_EQ(swapchain->creation_count(), 3u);

    // Back to double buffering, then a change of the window mode.
    window->set_triple_buffering(false);
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour));
    EXPECT_EQ(swapchain->creation_count(), 4u);
    EXPECT_EQ(swapchain->present_mode(), modes.front());
    window->set_window_mode(gfx_window::mode_borderless);
    EXPECT_TRUE(swapchain->needs_recreate());
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_second_colour));
    EXPECT_EQ(swapchain->creation_count(), 5u);
    EXPECT_EQ(wait_for_window(window, 100, 60, stored_colour(k_second_colour, format)), "");
}

TEST_F(gfx_vk_window_test, a_window_made_triple_buffered_makes_its_swapchain_once_and_draws_with_it)
{
    // The window manager's windows are triple buffered from their start: the first swapchain is already FIFO with
    // three images (or what the surface imposes), and neither asking again nor the first frame makes another.
    ASSERT_NO_FATAL_FAILURE(m_display.open());
    gfx_object_handle<gfx_window> made = m_device->create_triple_buffered_window(
        0, 0, 40, 30, 0, 0, 0, 0, gfx_window::mode_framed_resizable, nullptr, "Window test");
    auto* window = dynamic_cast<gfx_vk_window*>(made.get());
    ASSERT_NE(window, nullptr);
    m_windows.push_back(std::move(made));
    gfx_vk_swapchain* swapchain = window->swapchain();
    const VkFormat format = swapchain->surface_format().format;
    EXPECT_EQ(swapchain->creation_count(), 1u);
    EXPECT_TRUE(swapchain->triple_buffering());
    EXPECT_EQ(swapchain->present_mode(), VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(swapchain->requested_image_count(), gfx_vk_swapchain_image_count(true, swapchain->capabilities()));
    window->set_triple_buffering(true);
    EXPECT_FALSE(swapchain->needs_recreate());
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_second_colour));
    EXPECT_EQ(swapchain->creation_count(), 1u);
    EXPECT_EQ(wait_for_window(window, 40, 30, stored_colour(k_second_colour, format)), "");
}

TEST_F(gfx_vk_window_test, a_window_without_area_makes_its_swapchain_once_it_has_one)
{
    gfx_vk_window* window = make_window(0, 0);
    ASSERT_NE(window, nullptr);
    gfx_vk_swapchain* swapchain = window->swapchain();
    EXPECT_EQ(swapchain->handle(), VK_NULL_HANDLE);
    EXPECT_EQ(swapchain->creation_count(), 0u);
    EXPECT_EQ(window->get_swapchain(), nullptr);

    // Frames without area reach nothing and record nothing for the window.
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour));
    EXPECT_EQ(swapchain->handle(), VK_NULL_HANDLE);
    EXPECT_EQ(window->current_frame(), nullptr);

    window->set_size(32, 16);
    readback_buffer readback(m_device, VkDeviceSize { 32 } * 16 * 4);
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour, &readback));
    m_device->wait_idle();
    EXPECT_EQ(swapchain->creation_count(), 1u);
    EXPECT_EQ(swapchain->width(), 32u);
    EXPECT_EQ(swapchain->height(), 16u);
    const VkFormat format = swapchain->surface_format().format;
    EXPECT_EQ(compare_pixels(readback.pixels(format), 32 * 16, 32, stored_colour(k_clear_colour, format)), "");

    // Back to no area: the swapchain stays as it was until the window has an area again.
    window->set_size(0, 0);
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour));
    EXPECT_EQ(swapchain->creation_count(), 1u);
    EXPECT_NE(swapchain->handle(), VK_NULL_HANDLE);
}

TEST_F(gfx_vk_window_test, frame_records_come_from_the_frames_in_flight_option)
{
    struct frames_case {
        const char* command_line;
        uint32_t want;
    };
    const frames_case cases[] = { { "", 3 }, { "--gfx_frames_in_flight=1", 2 }, { "--gfx_frames_in_flight=10", 6 },
        { "--gfx_frames_in_flight=oops", 2 }, { "--gfx_frames_in_flight=4", 4 } };
    for (const frames_case& c : cases) {
        SCOPED_TRACE(c.command_line);
        scoped_command_line command_line(c.command_line);
        gfx_vk_window* window = make_window(16, 16);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->swapchain()->frame_count(), c.want);
        // Every record gets used and reused.
        for (uint32_t i = 0; i < c.want * 2 + 1; ++i)
            ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour));
        m_framebuffer.reset();
        m_framebuffer_attachment = nullptr;
        m_windows.clear();
    }
}

TEST_F(gfx_vk_window_test, present_results_ask_for_a_new_swapchain_and_suboptimal_is_reported_once)
{
    gfx_vk_window* window = make_window(16, 16);
    ASSERT_NE(window, nullptr);
    gfx_vk_swapchain* swapchain = window->swapchain();
    ASSERT_FALSE(swapchain->needs_recreate());

    swapchain->on_present_result(VK_SUBOPTIMAL_KHR);
    EXPECT_TRUE(swapchain->needs_recreate());
    EXPECT_TRUE(swapchain->suboptimal_reported());
    swapchain->clear_needs_recreate();
    // Reported already: not again until a present succeeds.
    swapchain->on_present_result(VK_SUBOPTIMAL_KHR);
    EXPECT_FALSE(swapchain->needs_recreate());
    swapchain->on_present_result(VK_SUCCESS);
    EXPECT_FALSE(swapchain->suboptimal_reported());
    swapchain->on_present_result(VK_SUBOPTIMAL_KHR);
    EXPECT_TRUE(swapchain->needs_recreate());

    swapchain->clear_needs_recreate();
    swapchain->on_present_result(VK_ERROR_OUT_OF_DATE_KHR);
    EXPECT_TRUE(swapchain->needs_recreate());
    // The next acquire step makes it again.
    ASSERT_NO_FATAL_FAILURE(draw_frame(window, k_clear_colour));
    EXPECT_EQ(swapchain->creation_count(), 2u);
}

TEST_F(gfx_vk_window_test, the_start_up_probe_asks_the_display_or_a_headless_surface)
{
    gfx_vk_instance* instance = gfx_vk_find_instance();
    ASSERT_NE(instance, nullptr);
    const VkPhysicalDevice physical_device = m_device->vk_physical_device()->get_device();
    const uint32_t family = m_device->presentation_queue()->get_queue_family_index();
    {
        gfx_vk_surface_probe probe(instance->m_instance, instance->m_has_headless_surface);
        EXPECT_EQ(probe.m_window, 0u);
        EXPECT_EQ(probe.m_surface != VK_NULL_HANDLE, instance->m_has_headless_surface);
        const gfx_vk_present_query query = probe.present_query();
        EXPECT_FALSE(query.window_system_support) << "no display to ask";
    }

    ASSERT_NO_FATAL_FAILURE(m_display.open());
    gfx_vk_surface_probe probe(instance->m_instance, instance->m_has_headless_surface);
    EXPECT_NE(probe.m_window, 0u);
    ASSERT_NE(probe.m_surface, VK_NULL_HANDLE);
    const gfx_vk_present_query query = probe.present_query();
    ASSERT_TRUE(query.window_system_support);
    EXPECT_TRUE(query.window_system_support(physical_device, family));
    VkBool32 supported = VK_FALSE;
    ASSERT_EQ(
        vkGetPhysicalDeviceSurfaceSupportKHR(physical_device, family, query.probe_surface, &supported), VK_SUCCESS);
    EXPECT_EQ(supported, VK_TRUE);
}
