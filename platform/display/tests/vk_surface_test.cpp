// Vulkan surfaces on the display connection, against a private X server and Mesa's CPU driver: a shown window
// and the hidden probe window each get a surface of their own size that a queue family can present to, and
// without a connection nothing is made. DISPLAY is never read: the test reaches its own server by name.
#include "platform/display/vk_surface.h"
#include "platform/display/x11_connection.h"
#include "platform/display/x11_window.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/xvfb_display.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

class vk_surface_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("DISPLAY", nullptr);
        ASSERT_EQ(volkInitialize(), VK_SUCCESS) << "no Vulkan loader";
        const char* extensions[] = { VK_KHR_SURFACE_EXTENSION_NAME, display_vk_surface_extension() };
        VkApplicationInfo application {};
        application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        application.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &application;
        info.enabledExtensionCount = 2;
        info.ppEnabledExtensionNames = extensions;
        ASSERT_EQ(vkCreateInstance(&info, nullptr, &m_instance), VK_SUCCESS);
        volkLoadInstance(m_instance);
        uint32_t count = 1;
        // One device is enough: the machine has the CPU driver (the smoke tests say which when it has not).
        const VkResult result = vkEnumeratePhysicalDevices(m_instance, &count, &m_physical);
        ASSERT_TRUE(result == VK_SUCCESS || result == VK_INCOMPLETE);
        ASSERT_NE(m_physical, VK_NULL_HANDLE);
    }

    // Surfaces first, while their windows and the connection exist.
    void TearDown() override
    {
        for (VkSurfaceKHR surface : m_surfaces)
            vkDestroySurfaceKHR(m_instance, surface, nullptr);
        if (m_probe != 0)
            display_vk_destroy_probe_window(m_probe);
        display_close();
        m_xvfb.reset();
        if (m_instance != VK_NULL_HANDLE)
            vkDestroyInstance(m_instance, nullptr);
    }

    VkSurfaceKHR make_surface(uint64_t window)
    {
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        const VkResult result = display_vk_create_surface(m_instance, display_window_handle_of(window), &surface);
        EXPECT_EQ(result, VK_SUCCESS);
        if (surface != VK_NULL_HANDLE)
            m_surfaces.push_back(surface);
        return surface;
    }

    // The first family that the display says can present and that the surface itself accepts.
    std::optional<uint32_t> presenting_family(VkSurfaceKHR surface)
    {
        uint32_t count = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(m_physical, &count, nullptr);
        for (uint32_t family = 0; family < count; ++family) {
            VkBool32 supported = VK_FALSE;
            EXPECT_EQ(vkGetPhysicalDeviceSurfaceSupportKHR(m_physical, family, surface, &supported), VK_SUCCESS);
            if (supported == VK_TRUE && display_vk_presentation_support(m_physical, family))
                return family;
        }
        return std::nullopt;
    }

    VkExtent2D current_extent(VkSurfaceKHR surface)
    {
        VkSurfaceCapabilitiesKHR capabilities {};
        EXPECT_EQ(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(m_physical, surface, &capabilities), VK_SUCCESS);
        return capabilities.currentExtent;
    }

    scoped_env m_env;
    std::optional<xvfb_display> m_xvfb; // outlives the connection to it
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_physical = VK_NULL_HANDLE;
    std::vector<VkSurfaceKHR> m_surfaces;
    uint64_t m_probe = 0;
};

} // namespace

TEST_F(vk_surface_test, without_a_connection_nothing_is_made)
{
    ASSERT_FALSE(display_is_open());
    VkSurfaceKHR surface = reinterpret_cast<VkSurfaceKHR>(uintptr_t { 1 }); // must be overwritten
    EXPECT_EQ(display_vk_create_surface(m_instance, display_window_handle_of(0x200001), &surface),
        VK_ERROR_INITIALIZATION_FAILED);
    EXPECT_EQ(surface, VK_NULL_HANDLE);
    EXPECT_FALSE(display_vk_presentation_support(m_physical, 0));
    EXPECT_EQ(display_vk_create_probe_window(), 0u);
}

TEST_F(vk_surface_test, a_window_and_the_probe_window_get_surfaces_of_their_own_size_that_a_queue_presents_to)
{
    m_xvfb.emplace();
    ASSERT_TRUE(m_xvfb->running()) << m_xvfb->error();
    ASSERT_TRUE(display_open(m_xvfb->name().c_str()));

    VkSurfaceKHR surface = VK_NULL_HANDLE;
    EXPECT_EQ(
        display_vk_create_surface(m_instance, display_window_handle_of(0), &surface), VK_ERROR_INITIALIZATION_FAILED);

    display_window_params params;
    params.width = 96;
    params.height = 40;
    const uint64_t window = display_window_create(params);
    ASSERT_NE(window, 0u);
    const VkSurfaceKHR window_surface = make_surface(window);
    ASSERT_NE(window_surface, VK_NULL_HANDLE);
    EXPECT_TRUE(presenting_family(window_surface).has_value());
    const VkExtent2D window_extent = current_extent(window_surface);
    EXPECT_EQ(window_extent.width, 96u);
    EXPECT_EQ(window_extent.height, 40u);

    m_probe = display_vk_create_probe_window();
    ASSERT_NE(m_probe, 0u);
    EXPECT_FALSE(display_window_is_viewable(m_probe));
    const VkSurfaceKHR probe_surface = make_surface(m_probe);
    ASSERT_NE(probe_surface, VK_NULL_HANDLE);
    EXPECT_TRUE(presenting_family(probe_surface).has_value());
    const VkExtent2D probe_extent = current_extent(probe_surface);
    EXPECT_EQ(probe_extent.width, 128u);
    EXPECT_EQ(probe_extent.height, 128u);
}
