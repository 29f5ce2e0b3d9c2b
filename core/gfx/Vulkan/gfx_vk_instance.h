#pragma once
// gfx_vk_instance: the process's Vulkan instance, its enabled instance extensions and layers, the validation
// message callback, and the physical devices in order of preference.
//
// The device start builds it once, on the main thread, through gfx_vk_get_instance, and it lives until the process
// ends (the program never destroys it; tests and tools that must end clean call gfx_vk_destroy_instance after their
// device is gone). Construction never fails by exception or exit: each problem raises m_status and may stop the
// construction early, leaving the members built so far (m_instance null when vkCreateInstance was never reached or
// failed). Once devices exist, m_status is the chosen device's verdict.
//
// Threads: construction is for the main thread during start-up, before any worker exists: it sets environment
// variables for the loader and puts them back once vkCreateInstance has read them. Afterwards every member is
// read-only and any thread may read it. gfx_vk_debug_messenger_callback runs on whichever thread made the Vulkan
// call that produced the message.
//
// Index:
//   loader entries and options: gfx_vk_instance_entries, gfx_vk_instance_options
//   the process instance: gfx_vk_get_instance, gfx_vk_find_instance, gfx_vk_destroy_instance
//   the instance: construction steps, layers, devices (the device operations live with gfx_vk_physical_device)
//   the validation messages: gfx_vk_debug_messenger_callback

#include "core/gfx/gfx_startup_status.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <volk.h>

class gfx_vk_physical_device;

// The loader's global entry points that the construction calls. gfx_vk_loader_entries answers the loader's own,
// looked up in volk at each call; a test wraps them to stand for loaders and layers this machine does not have (a 1.0
// loader without vkEnumerateInstanceVersion, a failing vkCreateInstance). An empty enumerate_instance_version
// means a 1.0 loader.
struct gfx_vk_instance_entries {
    std::function<VkResult(uint32_t* version)> enumerate_instance_version {};
    std::function<VkResult(const char* layer, uint32_t* count, VkExtensionProperties* properties)>
        enumerate_instance_extension_properties {};
    std::function<VkResult(uint32_t* count, VkLayerProperties* properties)> enumerate_instance_layer_properties {};
    std::function<VkResult(
        const VkInstanceCreateInfo* info, const VkAllocationCallbacks* callbacks, VkInstance* instance)>
        create_instance {};
};
gfx_vk_instance_entries gfx_vk_loader_entries();

struct gfx_vk_instance_options {
    gfx_vk_instance_entries entries = gfx_vk_loader_entries();
    // The process instance discovers and ranks its devices; a test of the instance alone may stop before that.
    bool discover_devices = true;
};

// The allocation callbacks of every Vulkan create and destroy call that takes them: null throughout.
inline constexpr const VkAllocationCallbacks* g_vk_allocation_callbacks = nullptr;

// The known bad implicit layers of outside tools, which the construction keeps out (the second build of the
// first tool is matched by this suffix of its name).
inline constexpr std::string_view gfx_vk_reshade_layer = "VK_LAYER_reshade";
inline constexpr std::string_view gfx_vk_reshade_layer_suffix = "_reshade";
inline constexpr std::string_view gfx_vk_bandicam_layer = "VK_LAYER_bandicam_helper";
inline constexpr std::string_view gfx_vk_rtss_layer = "VK_LAYER_RTSS";
inline constexpr std::string_view gfx_vk_gamepp_layer = "VK_LAYER_GAMEPP";

class gfx_vk_instance {
public:
    // Runs the whole construction (see the .cpp for its steps); never throws.
    explicit gfx_vk_instance(gfx_vk_instance_options options = {});
    // Destroys the messenger and the VkInstance when they exist; the process instance never gets here.
    ~gfx_vk_instance();
    gfx_vk_instance(const gfx_vk_instance&) = delete;
    gfx_vk_instance& operator=(const gfx_vk_instance&) = delete;

    // Layers. enumerate_layers fills m_layers and m_layer_names from the loader's list and logs them; has_layer
    // and remove_layer read and erase both collections.
    VkResult enumerate_layers();
    bool has_layer(std::string_view name) const;
    void remove_layer(std::string_view name);
    // The layers to request, from "--gfx_validation", "--gfx_printf" and "--gfx_reconstruct", in request order;
    // only layers that has_layer finds.
    std::vector<std::string> get_validation_layers() const;
    // Whether the loader (not a layer) offers the instance extension.
    bool has_available_extension(std::string_view name) const;

    // Devices, through the operations of gfx_vk_physical_device.h. enumerate_devices wraps every GPU the runtime
    // reports, in its order (VK_NOT_READY when there is none), asking each family whether it can present to a
    // hidden probe window when there is a display; pick_physical_device sorts them by preference and gives the
    // chosen device's verdict to m_status; choose_physical_device answers the device "--device" names, else the
    // first (null for an empty list); log_devices writes the list with each device's verdict.
    VkResult enumerate_devices(std::vector<std::unique_ptr<gfx_vk_physical_device>>& devices);
    void pick_physical_device();
    gfx_vk_physical_device* choose_physical_device() const;
    void log_devices() const;

    // The instance extensions enabled on a loader that offers the given ones and with the given command-line
    // answers, in the order vkCreateInstance receives them.
    struct extension_choice {
        std::vector<std::string> names;
        bool has_surface_capabilities2 = false;
        bool has_debug_utils = false;
    };
    static extension_choice choose_extensions(
        const std::unordered_set<std::string>& available, bool a_layer_offers_debug_utils, bool validation_requested);

    gfx_startup_status m_status;
    VkInstance m_instance = VK_NULL_HANDLE;
    std::vector<std::unique_ptr<gfx_vk_physical_device>> m_devices; // in order of preference once sorted
    std::vector<VkExtensionProperties> m_available_extensions; // offered by the loader itself
    std::vector<std::string> m_extensions; // enabled
    std::unordered_set<std::string> m_layer_names;
    std::vector<VkLayerProperties> m_layers; // in the loader's order
    bool m_has_surface_capabilities2 = false;
    bool m_has_debug_utils = false;
    bool m_has_headless_surface = false; // "VK_EXT_headless_surface": frames without a display
    VkDebugUtilsMessengerEXT m_messenger = VK_NULL_HANDLE;

private:
    // One step of the loader workaround: an environment variable the construction set or extended, and what it
    // held before (unset when has_previous is false), so that it goes back once vkCreateInstance has read it and
    // programs started later inherit the user's own environment.
    struct saved_variable {
        std::string name;
        std::string previous;
        bool has_previous = false;
    };

    void construct(const gfx_vk_instance_options& options);
    void keep_out_bad_layers();
    void set_loader_variable(const char* name, const std::string& value);
    void restore_loader_variables();
    void fail_instance(const char* log_line);

    gfx_vk_instance_entries m_entries;
    std::vector<saved_variable> m_saved_variables;
};

// The process instance, built on the first call (main thread, start-up). Never null after that call.
gfx_vk_instance* gfx_vk_get_instance();
// The process instance, or null before gfx_vk_get_instance built it. Any thread after start-up.
gfx_vk_instance* gfx_vk_find_instance();
// Ends the process instance so that a test program or a tool ends clean; its logical device must be gone. The next
// gfx_vk_get_instance builds a new one.
void gfx_vk_destroy_instance();

// Who else hears the validation messages that are not ignored: the validation test job, which must see none, installs
// a listener through UTL_services<gfx_vk_validation_services>. Called on the thread of the Vulkan call that
// produced the message, after the log line and before any alert.
struct gfx_vk_validation_services {
    std::function<void(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
        const std::string& line)>
        on_message {};
};

// The validation message callback given to the messenger; always answers VK_FALSE.
VKAPI_ATTR VkBool32 VKAPI_CALL gfx_vk_debug_messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
    VkDebugUtilsMessageTypeFlagsEXT types, const VkDebugUtilsMessengerCallbackDataEXT* data, void* user_data);
