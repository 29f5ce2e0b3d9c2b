// The machine side of the graphics work: the Vulkan device the tests get is Mesa's CPU driver and new enough for
// the renderer, and it draws both to a window on a private X server and to a headless surface, read back to the
// pixel. DISPLAY is unset throughout: the window test reaches its own server by name only.
#include "tools/testing/scoped_env.h"
#include "tools/testing/wait_for.h"
#include "tools/testing/xvfb_display.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

// After gtest, so that Xlib's macros (None, Bool, Status) stay out of its headers. VK_USE_PLATFORM_XLIB_KHR comes
// from the build.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <volk.h>

namespace {

// Bounds a broken run only (an image or a fence that never comes); a working driver answers far sooner.
constexpr uint64_t k_wait_limit_ns = 30'000'000'000ull;
constexpr uint32_t k_width = 64;
constexpr uint32_t k_height = 48;
// Three different channel values, so that a swapped channel order shows.
constexpr VkClearColorValue k_clear_colour { { 0.2f, 0.6f, 0.8f, 1.0f } };
constexpr long k_min_mesa_major = 25;
constexpr const char* k_driver_hint = "the tests need Mesa's CPU Vulkan driver (llvmpipe) 25 or newer: install "
                                      "mesa-vulkan-drivers from the bookworm-backports suite (make setup does)";

std::string result_name(VkResult result)
{
    switch (result) {
    case VK_SUCCESS:
        return "VK_SUCCESS";
    case VK_NOT_READY:
        return "VK_NOT_READY";
    case VK_TIMEOUT:
        return "VK_TIMEOUT";
    case VK_SUBOPTIMAL_KHR:
        return "VK_SUBOPTIMAL_KHR";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_INITIALIZATION_FAILED:
        return "VK_ERROR_INITIALIZATION_FAILED";
    case VK_ERROR_DEVICE_LOST:
        return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_LAYER_NOT_PRESENT:
        return "VK_ERROR_LAYER_NOT_PRESENT";
    case VK_ERROR_EXTENSION_NOT_PRESENT:
        return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case VK_ERROR_FEATURE_NOT_PRESENT:
        return "VK_ERROR_FEATURE_NOT_PRESENT";
    case VK_ERROR_INCOMPATIBLE_DRIVER:
        return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case VK_ERROR_SURFACE_LOST_KHR:
        return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR:
        return "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR";
    case VK_ERROR_OUT_OF_DATE_KHR:
        return "VK_ERROR_OUT_OF_DATE_KHR";
    default:
        return "VkResult " + std::to_string(static_cast<int>(result));
    }
}

#define ASSERT_VK(call)                                                                                                \
    do {                                                                                                               \
        const VkResult vk_result_ = (call);                                                                            \
        ASSERT_EQ(vk_result_, VK_SUCCESS) << #call << " returned " << result_name(vk_result_);                         \
    } while (false)

struct rgb {
    int r = -1;
    int g = -1;
    int b = -1;
};

std::string to_string(const rgb& c)
{
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

bool is_srgb(VkFormat format) { return format == VK_FORMAT_B8G8R8A8_SRGB || format == VK_FORMAT_R8G8B8A8_SRGB; }

bool is_bgra(VkFormat format) { return format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB; }

// The bytes the clear colour becomes in the image: an sRGB format stores it encoded.
rgb expected_pixel(VkFormat format)
{
    const auto byte = [&](float linear) {
        float stored = linear;
        if (is_srgb(format))
            stored = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
        return static_cast<int>(std::lround(stored * 255.0f));
    };
    return { byte(k_clear_colour.float32[0]), byte(k_clear_colour.float32[1]), byte(k_clear_colour.float32[2]) };
}

// Conversions may round either way; a channel within one step counts as the same.
bool matches(const rgb& seen, const rgb& want)
{
    return std::abs(seen.r - want.r) <= 1 && std::abs(seen.g - want.g) <= 1 && std::abs(seen.b - want.b) <= 1;
}

// Empty when every pixel matches; otherwise how many differ and the first of them.
std::string compare_pixels(const std::vector<rgb>& pixels, const rgb& want)
{
    if (pixels.size() != static_cast<size_t>(k_width) * k_height)
        return "read " + std::to_string(pixels.size()) + " pixels";
    size_t wrong = 0;
    std::string first;
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (matches(pixels[i], want))
            continue;
        if (wrong++ == 0)
            first = "(" + std::to_string(i % k_width) + ", " + std::to_string(i / k_width) + ") is "
                + to_string(pixels[i]);
    }
    if (wrong == 0)
        return {};
    return std::to_string(wrong) + " pixels differ from " + to_string(want) + "; the first, " + first;
}

// Xlib reports errors through a process-wide callback; the fixture installs this one so that an error fails the
// test instead of ending the program.
std::string g_x_errors;

int record_x_error(Display* display, XErrorEvent* event)
{
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    g_x_errors += std::string(text) + " (request " + std::to_string(event->request_code) + "); ";
    return 0;
}

class vulkan_smoke_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Before any other Xlib call: the driver presents from a thread of its own on the connection the window
        // was made through.
        ASSERT_TRUE(XInitThreads());
        m_env.set("DISPLAY", nullptr);
        g_x_errors.clear();
        m_previous_x_handler = XSetErrorHandler(record_x_error);
        ASSERT_VK(volkInitialize());
    }

    // Vulkan first, while the window and the connection it presents through still exist; then the window, the
    // connection and the server.
    void TearDown() override
    {
        if (m_device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(m_device);
            if (m_fence != VK_NULL_HANDLE)
                vkDestroyFence(m_device, m_fence, nullptr);
            if (m_command_pool != VK_NULL_HANDLE)
                vkDestroyCommandPool(m_device, m_command_pool, nullptr);
            if (m_buffer != VK_NULL_HANDLE)
                vkDestroyBuffer(m_device, m_buffer, nullptr);
            if (m_buffer_memory != VK_NULL_HANDLE)
                vkFreeMemory(m_device, m_buffer_memory, nullptr);
            if (m_swapchain != VK_NULL_HANDLE)
                vkDestroySwapchainKHR(m_device, m_swapchain, nullptr);
            vkDestroyDevice(m_device, nullptr);
        }
        if (m_surface != VK_NULL_HANDLE)
            vkDestroySurfaceKHR(m_instance, m_surface, nullptr);
        if (m_instance != VK_NULL_HANDLE)
            vkDestroyInstance(m_instance, nullptr);
        if (m_window != 0)
            XDestroyWindow(m_display, m_window);
        if (m_display != nullptr)
            XCloseDisplay(m_display);
        m_xvfb.reset();
        XSetErrorHandler(m_previous_x_handler);
        EXPECT_EQ(g_x_errors, "") << "X errors";
    }

    // An instance with VK_KHR_surface and the given surface extension (none: no surface at all).
    void create_instance(const char* surface_extension)
    {
        std::vector<const char*> extensions;
        if (surface_extension != nullptr)
            extensions = { VK_KHR_SURFACE_EXTENSION_NAME, surface_extension };
        VkApplicationInfo application {};
        application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        application.pApplicationName = "corvida_vulkan_smoke_tests";
        application.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &application;
        info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        info.ppEnabledExtensionNames = extensions.data();
        const VkResult result = vkCreateInstance(&info, nullptr, &m_instance);
        // With no driver at all the loader answers VK_ERROR_INCOMPATIBLE_DRIVER.
        ASSERT_EQ(result, VK_SUCCESS) << "vkCreateInstance returned " << result_name(result) << "; " << k_driver_hint;
        volkLoadInstance(m_instance);
    }

    // Takes the CPU device, prints what it is, and fails with the package to install when it is not Mesa's CPU
    // driver, is older than 25 or lacks what the renderer needs of it.
    void choose_device()
    {
        uint32_t count = 0;
        // A loader whose drivers find no device answers VK_ERROR_INITIALIZATION_FAILED.
        const VkResult result = vkEnumeratePhysicalDevices(m_instance, &count, nullptr);
        ASSERT_EQ(result, VK_SUCCESS) << "vkEnumeratePhysicalDevices returned " << result_name(result) << "; "
                                      << k_driver_hint;
        std::vector<VkPhysicalDevice> devices(count);
        ASSERT_VK(vkEnumeratePhysicalDevices(m_instance, &count, devices.data()));
        devices.resize(count);

        std::string seen;
        for (VkPhysicalDevice device : devices) {
            VkPhysicalDeviceProperties properties {};
            vkGetPhysicalDeviceProperties(device, &properties);
            seen += std::string(seen.empty() ? "" : ", ") + "\"" + properties.deviceName + "\"";
            if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU && m_physical == VK_NULL_HANDLE)
                m_physical = device;
        }
        ASSERT_NE(m_physical, VK_NULL_HANDLE)
            << "no CPU Vulkan device (found: " << (seen.empty() ? "none" : seen) << "); " << k_driver_hint;

        VkPhysicalDeviceProperties properties {};
        vkGetPhysicalDeviceProperties(m_physical, &properties);
        // Driver properties are Vulkan 1.2; an older device cannot be asked and fails the check below.
        VkPhysicalDeviceDriverProperties driver {};
        driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
        if (properties.apiVersion >= VK_API_VERSION_1_2) {
            VkPhysicalDeviceProperties2 properties2 {};
            properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            properties2.pNext = &driver;
            vkGetPhysicalDeviceProperties2(m_physical, &properties2);
        }
        VkPhysicalDeviceFeatures features {};
        vkGetPhysicalDeviceFeatures(m_physical, &features);

        const std::string description = std::string(properties.deviceName) + "; driver " + driver.driverName + ", "
            + driver.driverInfo + "; Vulkan " + std::to_string(VK_API_VERSION_MAJOR(properties.apiVersion)) + "."
            + std::to_string(VK_API_VERSION_MINOR(properties.apiVersion)) + "."
            + std::to_string(VK_API_VERSION_PATCH(properties.apiVersion));
        std::printf("vulkan device: %s\n", description.c_str());
        std::fflush(stdout);

        // llvmpipe reports 1 as its driver version; the Mesa release is in the driver text ("Mesa 25.0.7 ...").
        const std::string info = driver.driverInfo;
        const size_t mesa = info.find("Mesa ");
        const long mesa_major = mesa == std::string::npos ? 0 : std::strtol(info.c_str() + mesa + 5, nullptr, 10);
        ASSERT_EQ(driver.driverID, VK_DRIVER_ID_MESA_LLVMPIPE)
            << "the CPU device is " << description << ", not llvmpipe; " << k_driver_hint;
        ASSERT_GE(mesa_major, k_min_mesa_major)
            << "the CPU device is " << description << ", an older Mesa; " << k_driver_hint;
        ASSERT_TRUE(features.shaderSampledImageArrayDynamicIndexing)
            << "the CPU device " << description << " lacks shaderSampledImageArrayDynamicIndexing; " << k_driver_hint;
    }

    // A device with one queue that can clear images and present to the surface, and what the frame needs.
    void create_device()
    {
        uint32_t count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(m_physical, &count, nullptr);
        std::vector<VkQueueFamilyProperties> families(count);
        vkGetPhysicalDeviceQueueFamilyProperties(m_physical, &count, families.data());
        std::optional<uint32_t> family;
        for (uint32_t i = 0; i < count && !family; ++i) {
            VkBool32 presents = VK_FALSE;
            ASSERT_VK(vkGetPhysicalDeviceSurfaceSupportKHR(m_physical, i, m_surface, &presents));
            if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 && presents == VK_TRUE)
                family = i;
        }
        ASSERT_TRUE(family.has_value()) << "no queue family both draws and presents to the surface";

        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue {};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueFamilyIndex = *family;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        const char* const extensions[] = { VK_KHR_SWAPCHAIN_EXTENSION_NAME };
        VkDeviceCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        info.queueCreateInfoCount = 1;
        info.pQueueCreateInfos = &queue;
        info.enabledExtensionCount = 1;
        info.ppEnabledExtensionNames = extensions;
        ASSERT_VK(vkCreateDevice(m_physical, &info, nullptr, &m_device));
        volkLoadDevice(m_device);
        vkGetDeviceQueue(m_device, *family, 0, &m_queue);

        VkCommandPoolCreateInfo pool {};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        pool.queueFamilyIndex = *family;
        ASSERT_VK(vkCreateCommandPool(m_device, &pool, nullptr, &m_command_pool));
        VkCommandBufferAllocateInfo allocate {};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = m_command_pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        ASSERT_VK(vkAllocateCommandBuffers(m_device, &allocate, &m_command_buffer));
        VkFenceCreateInfo fence {};
        fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        ASSERT_VK(vkCreateFence(m_device, &fence, nullptr, &m_fence));
    }

    // A swapchain in a format and present mode the surface reports, whose images allow `usage`.
    void create_swapchain(VkImageUsageFlags usage)
    {
        VkSurfaceCapabilitiesKHR capabilities {};
        ASSERT_VK(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(m_physical, m_surface, &capabilities));
        ASSERT_EQ(capabilities.supportedUsageFlags & usage, usage)
            << "the surface's images allow usage " << capabilities.supportedUsageFlags << ", not " << usage;

        uint32_t count = 0;
        ASSERT_VK(vkGetPhysicalDeviceSurfaceFormatsKHR(m_physical, m_surface, &count, nullptr));
        std::vector<VkSurfaceFormatKHR> formats(count);
        ASSERT_VK(vkGetPhysicalDeviceSurfaceFormatsKHR(m_physical, m_surface, &count, formats.data()));
        // The four formats whose bytes this test can read; a UNORM one keeps the values as cleared.
        std::optional<VkSurfaceFormatKHR> chosen;
        std::string reported;
        for (const VkFormat wanted :
            { VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB }) {
            for (const VkSurfaceFormatKHR& format : formats) {
                if (!chosen && format.format == wanted && format.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
                    chosen = format;
            }
        }
        for (const VkSurfaceFormatKHR& format : formats)
            reported += std::to_string(format.format) + " ";
        ASSERT_TRUE(chosen.has_value()) << "no 8-bit RGBA or BGRA format among the reported: " << reported;

        ASSERT_VK(vkGetPhysicalDeviceSurfacePresentModesKHR(m_physical, m_surface, &count, nullptr));
        std::vector<VkPresentModeKHR> modes(count);
        ASSERT_VK(vkGetPhysicalDeviceSurfacePresentModesKHR(m_physical, m_surface, &count, modes.data()));
        ASSERT_FALSE(modes.empty()) << "the surface reports no present mode";
        VkPresentModeKHR mode = modes.front();
        for (const VkPresentModeKHR reported_mode : modes) {
            if (reported_mode == VK_PRESENT_MODE_FIFO_KHR)
                mode = reported_mode;
        }

        // A window's surface has the window's size; a headless one takes what it is given.
        m_extent = capabilities.currentExtent;
        if (m_extent.width == UINT32_MAX) {
            m_extent.width = std::clamp(k_width, capabilities.minImageExtent.width, capabilities.maxImageExtent.width);
            m_extent.height
                = std::clamp(k_height, capabilities.minImageExtent.height, capabilities.maxImageExtent.height);
        }
        ASSERT_EQ(m_extent.width, k_width);
        ASSERT_EQ(m_extent.height, k_height);

        VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        if ((capabilities.supportedCompositeAlpha & alpha) == 0) {
            const uint32_t bits = capabilities.supportedCompositeAlpha;
            alpha = static_cast<VkCompositeAlphaFlagBitsKHR>(bits & (~bits + 1)); // the lowest one reported
        }

        VkSwapchainCreateInfoKHR info {};
        info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        info.surface = m_surface;
        info.minImageCount = capabilities.minImageCount;
        info.imageFormat = chosen->format;
        info.imageColorSpace = chosen->colorSpace;
        info.imageExtent = m_extent;
        info.imageArrayLayers = 1;
        info.imageUsage = usage;
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.preTransform = capabilities.currentTransform;
        info.compositeAlpha = alpha;
        info.presentMode = mode;
        info.clipped = VK_FALSE; // the window is read back whole
        ASSERT_VK(vkCreateSwapchainKHR(m_device, &info, nullptr, &m_swapchain));
        m_format = chosen->format;

        ASSERT_VK(vkGetSwapchainImagesKHR(m_device, m_swapchain, &count, nullptr));
        m_images.resize(count);
        ASSERT_VK(vkGetSwapchainImagesKHR(m_device, m_swapchain, &count, m_images.data()));
    }

    // A host-visible buffer for one image's worth of 4-byte pixels.
    void create_readback_buffer()
    {
        VkBufferCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = static_cast<VkDeviceSize>(k_width) * k_height * 4;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        ASSERT_VK(vkCreateBuffer(m_device, &info, nullptr, &m_buffer));
        VkMemoryRequirements requirements {};
        vkGetBufferMemoryRequirements(m_device, m_buffer, &requirements);
        VkPhysicalDeviceMemoryProperties memory {};
        vkGetPhysicalDeviceMemoryProperties(m_physical, &memory);
        std::optional<uint32_t> type;
        for (uint32_t i = 0; i < memory.memoryTypeCount && !type; ++i) {
            if ((requirements.memoryTypeBits & (1u << i)) != 0
                && (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0)
                type = i;
        }
        ASSERT_TRUE(type.has_value()) << "no host-visible memory for the read-back buffer";
        VkMemoryAllocateInfo allocate {};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = *type;
        ASSERT_VK(vkAllocateMemory(m_device, &allocate, nullptr, &m_buffer_memory));
        ASSERT_VK(vkBindBufferMemory(m_device, m_buffer, m_buffer_memory, 0));
    }

    void wait_and_reset_fence()
    {
        ASSERT_VK(vkWaitForFences(m_device, 1, &m_fence, VK_TRUE, k_wait_limit_ns));
        ASSERT_VK(vkResetFences(m_device, 1, &m_fence));
    }

    void acquire(uint32_t& index)
    {
        ASSERT_VK(vkAcquireNextImageKHR(m_device, m_swapchain, k_wait_limit_ns, VK_NULL_HANDLE, m_fence, &index));
        wait_and_reset_fence();
    }

    // Clears the image to the known colour and leaves it ready to present; with a read-back buffer, copies it
    // there first. Waits until the queue has done it all, so the present needs no semaphore.
    void clear(uint32_t index)
    {
        const VkImage image = m_images.at(index);
        VkCommandBufferBeginInfo begin {};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        ASSERT_VK(vkBeginCommandBuffer(m_command_buffer, &begin));

        const VkImageSubresourceRange range { VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1 };
        const auto transition = [&](VkImageLayout from, VkImageLayout to, VkAccessFlags made, VkAccessFlags used,
                                    VkPipelineStageFlags after, VkPipelineStageFlags before) {
            VkImageMemoryBarrier barrier {};
            barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            barrier.srcAccessMask = made;
            barrier.dstAccessMask = used;
            barrier.oldLayout = from;
            barrier.newLayout = to;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = image;
            barrier.subresourceRange = range;
            vkCmdPipelineBarrier(m_command_buffer, after, before, 0, 0, nullptr, 0, nullptr, 1, &barrier);
        };

        // The image's old contents are of no interest: from UNDEFINED.
        transition(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        vkCmdClearColorImage(m_command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &k_clear_colour, 1, &range);
        VkImageLayout layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        VkAccessFlags written = VK_ACCESS_TRANSFER_WRITE_BIT;

        if (m_buffer != VK_NULL_HANDLE) {
            transition(layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, written, VK_ACCESS_TRANSFER_READ_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
            VkBufferImageCopy region {};
            region.imageSubresource = { VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1 };
            region.imageExtent = { m_extent.width, m_extent.height, 1 };
            vkCmdCopyImageToBuffer(m_command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_buffer, 1, &region);
            VkBufferMemoryBarrier to_host {};
            to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
            to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
            to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            to_host.buffer = m_buffer;
            to_host.size = VK_WHOLE_SIZE;
            vkCmdPipelineBarrier(m_command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                nullptr, 1, &to_host, 0, nullptr);
            layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            written = 0; // the copy only read the image
        }
        // Presentation makes the image visible to the presentation engine itself; only the layout changes here.
        transition(layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, written, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
        ASSERT_VK(vkEndCommandBuffer(m_command_buffer));

        VkSubmitInfo submit {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &m_command_buffer;
        ASSERT_VK(vkQueueSubmit(m_queue, 1, &submit, m_fence));
        wait_and_reset_fence();
    }

    void present(uint32_t index)
    {
        VkResult result = VK_ERROR_UNKNOWN;
        VkPresentInfoKHR info {};
        info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        info.swapchainCount = 1;
        info.pSwapchains = &m_swapchain;
        info.pImageIndices = &index;
        info.pResults = &result;
        ASSERT_VK(vkQueuePresentKHR(m_queue, &info));
        ASSERT_VK(result);
        ASSERT_VK(vkQueueWaitIdle(m_queue));
    }

    // The read-back buffer's pixels, in the swapchain format's byte order.
    std::vector<rgb> read_buffer()
    {
        void* mapped = nullptr;
        if (vkMapMemory(m_device, m_buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
            return {};
        // Memory that is not coherent must be invalidated before the host reads what the device wrote.
        const VkMappedMemoryRange whole { VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, m_buffer_memory, 0,
            VK_WHOLE_SIZE };
        vkInvalidateMappedMemoryRanges(m_device, 1, &whole);
        const auto* bytes = static_cast<const uint8_t*>(mapped);
        std::vector<rgb> pixels(static_cast<size_t>(k_width) * k_height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            const uint8_t* p = bytes + i * 4;
            pixels[i] = is_bgra(m_format) ? rgb { p[2], p[1], p[0] } : rgb { p[0], p[1], p[2] };
        }
        vkUnmapMemory(m_device, m_buffer_memory);
        return pixels;
    }

    // What the window shows, decoded through the image's own channel masks, so the server's byte order (BGRA on
    // a little-endian machine) does not matter.
    std::vector<rgb> read_window()
    {
        XImage* image = XGetImage(m_display, m_window, 0, 0, k_width, k_height, AllPlanes, ZPixmap);
        if (image == nullptr)
            return {};
        const auto channel = [](unsigned long pixel, unsigned long mask) {
            if (mask == 0)
                return -1;
            int shift = 0;
            while (((mask >> shift) & 1) == 0)
                ++shift;
            const unsigned long top = mask >> shift;
            return static_cast<int>(((pixel & mask) >> shift) * 255 / top);
        };
        std::vector<rgb> pixels;
        pixels.reserve(static_cast<size_t>(k_width) * k_height);
        for (uint32_t y = 0; y < k_height; ++y) {
            for (uint32_t x = 0; x < k_width; ++x) {
                const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
                pixels.push_back({ channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                    channel(pixel, image->blue_mask) });
            }
        }
        XDestroyImage(image);
        return pixels;
    }

    scoped_env m_env;
    XErrorHandler m_previous_x_handler = nullptr;
    std::optional<xvfb_display> m_xvfb;
    Display* m_display = nullptr;
    Window m_window = 0;

    VkInstance m_instance = VK_NULL_HANDLE;
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    VkPhysicalDevice m_physical = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    VkQueue m_queue = VK_NULL_HANDLE;
    VkCommandPool m_command_pool = VK_NULL_HANDLE;
    VkCommandBuffer m_command_buffer = VK_NULL_HANDLE;
    VkFence m_fence = VK_NULL_HANDLE;
    VkSwapchainKHR m_swapchain = VK_NULL_HANDLE;
    std::vector<VkImage> m_images;
    VkFormat m_format = VK_FORMAT_UNDEFINED;
    VkExtent2D m_extent {};
    VkBuffer m_buffer = VK_NULL_HANDLE;
    VkDeviceMemory m_buffer_memory = VK_NULL_HANDLE;
};

} // namespace

TEST_F(vulkan_smoke_test, the_device_is_mesas_cpu_driver_with_what_the_renderer_needs)
{
    ASSERT_NO_FATAL_FAILURE(create_instance(nullptr));
    ASSERT_NO_FATAL_FAILURE(choose_device());
}

TEST_F(vulkan_smoke_test, a_cleared_frame_presented_to_a_window_shows_on_the_x_server)
{
    m_xvfb.emplace();
    ASSERT_TRUE(m_xvfb->running()) << m_xvfb->error();
    m_display = XOpenDisplay(m_xvfb->name().c_str());
    ASSERT_NE(m_display, nullptr) << "cannot open " << m_xvfb->name();
    const int screen = DefaultScreen(m_display);
    // Black, so the window shows something other than the frame until the frame arrives.
    m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0, 0, k_width, k_height, 0,
        BlackPixel(m_display, screen), BlackPixel(m_display, screen));
    XSelectInput(m_display, m_window, StructureNotifyMask);
    XMapWindow(m_display, m_window);
    // No window manager runs: the server maps the window (and paints its background) at once.
    XEvent event {};
    do
        XWindowEvent(m_display, m_window, StructureNotifyMask, &event);
    while (event.type != MapNotify);

    ASSERT_NO_FATAL_FAILURE(create_instance(VK_KHR_XLIB_SURFACE_EXTENSION_NAME));
    VkXlibSurfaceCreateInfoKHR surface {};
    surface.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
    surface.dpy = m_display;
    surface.window = m_window;
    ASSERT_VK(vkCreateXlibSurfaceKHR(m_instance, &surface, nullptr, &m_surface));
    ASSERT_NO_FATAL_FAILURE(choose_device());
    ASSERT_NO_FATAL_FAILURE(create_device());
    ASSERT_NO_FATAL_FAILURE(create_swapchain(VK_IMAGE_USAGE_TRANSFER_DST_BIT));

    uint32_t index = 0;
    ASSERT_NO_FATAL_FAILURE(acquire(index));
    ASSERT_NO_FATAL_FAILURE(clear(index));
    ASSERT_NO_FATAL_FAILURE(present(index));
    ASSERT_VK(vkDeviceWaitIdle(m_device));

    // Presenting may finish on the driver's own thread after the call returns (FIFO is queued), and nothing in
    // core Vulkan says when the server has the pixels: wait until the window shows them.
    const rgb want = expected_pixel(m_format);
    std::vector<rgb> shown;
    const bool arrived = wait_for([&] {
        shown = read_window();
        return compare_pixels(shown, want).empty();
    });
    EXPECT_TRUE(arrived) << "the window on " << m_xvfb->name() << " (swapchain format " << m_format
                         << "): " << compare_pixels(shown, want);
}

TEST_F(vulkan_smoke_test, a_headless_swapchain_image_reads_back_as_cleared)
{
    ASSERT_NO_FATAL_FAILURE(create_instance(VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME));
    VkHeadlessSurfaceCreateInfoEXT surface {};
    surface.sType = VK_STRUCTURE_TYPE_HEADLESS_SURFACE_CREATE_INFO_EXT;
    ASSERT_VK(vkCreateHeadlessSurfaceEXT(m_instance, &surface, nullptr, &m_surface));
    ASSERT_NO_FATAL_FAILURE(choose_device());
    ASSERT_NO_FATAL_FAILURE(create_device());
    ASSERT_NO_FATAL_FAILURE(create_swapchain(VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT));
    ASSERT_NO_FATAL_FAILURE(create_readback_buffer());

    uint32_t index = 0;
    ASSERT_NO_FATAL_FAILURE(acquire(index));
    ASSERT_NO_FATAL_FAILURE(clear(index));
    const std::string differences = compare_pixels(read_buffer(), expected_pixel(m_format));
    EXPECT_EQ(differences, "") << "swapchain format " << m_format;
    ASSERT_NO_FATAL_FAILURE(present(index));
}
