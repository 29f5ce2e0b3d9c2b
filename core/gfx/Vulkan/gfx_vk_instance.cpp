// The process's Vulkan instance.
//
// Index:
//   loader entries
//   construction: loader version, extensions, layers, the bad-layer workaround, validation layers, extensions to
//                 enable, vkCreateInstance, the messenger, devices
//   layers and devices
//   the process instance
//   the validation message callback

#include "core/gfx/Vulkan/gfx_vk_instance.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/types/UTL_services.h"
#include "core/types/command_line_options.h"
#include "core/types/product_info.h"
#include "core/types/translate.h"
#include "platform/display/vk_surface.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Both names pass has_layer before they are requested, because vkCreateInstance fails with
// VK_ERROR_LAYER_NOT_PRESENT when it is given a layer the machine does not have.
constexpr const char* instance_validation_layer = "VK_LAYER_KHRONOS_validation";
constexpr const char* instance_reconstruct_layer = "VK_LAYER_LUNARG_gfxreconstruct";
constexpr const char* instance_engine_name = "Ombrane";
// The highest version the program means to use, not a minimum. A 1.0 implementation may refuse an
// instance that asks for more than 1.0, while 1.1 and later accept a higher number, so construct
// turns 1.0 loaders away first.
constexpr uint32_t instance_api_version = VK_API_VERSION_1_3;
// Anything up to 1.0.4095 is a 1.0 loader, which cannot run the instance the device needs.
constexpr uint32_t instance_newest_1_0 = 0x400FFF;
// Information and verbose messages are not subscribed to, so the callback is not called for them.
constexpr VkDebugUtilsMessageSeverityFlagsEXT instance_message_severities
    = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
// Performance messages are subscribed to for the log and the listener; the callback returns before
// the alert for them.
constexpr VkDebugUtilsMessageTypeFlagsEXT instance_message_types = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT
    | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;

// Messages that known, harmless patterns of the program produce, and a checkpoint call whose messages the
// layers get wrong; matched anywhere in the message text.
constexpr const char* instance_ignored_messages[] = {
    "VUID-VkShaderModuleCreateInfo-pCode-01091",
    "VUID-vkCmdBindDescriptorSets-pDescriptorSets-00358",
    "VUID-vkCmdBindPipeline-pipeline-06194",
    "VUID-vkCmdBindPipeline-pipeline-06195",
    "VUID-vkCmdBindPipeline-pipeline-06196",
    "VUID-vkCmdBindPipeline-pipeline-06197",
    "VUID-vkCmdDrawIndexed-None-07848",
    "vkCmdSetCheckpointNV",
    "Resources/bitmaps/world/water/",
};

// Room for the first read of a loader list: more than any loader here offers, so that one call answers (every
// call has the loader read the layer manifests and load the implicit layers again).
constexpr uint32_t instance_list_first_room = 256;

// Reads a list from the loader: one call into room for instance_list_first_room items, and only when that was too
// small, the count and then the data (again, if the list grew between the two calls).
template <class Item, class Call> VkResult instance_read_loader_list(std::vector<Item>& items, Call call)
{
    // count goes in as the room and comes back as the number of items written. A loader with 12
    // layers answers VK_SUCCESS with count 12, and the resize at the end cuts the 256 items down
    // to 12.
    items.assign(instance_list_first_room, Item {});
    uint32_t count = instance_list_first_room;
    VkResult result = call(&count, items.data());
    // With 300 items the first call answers VK_INCOMPLETE, the null call sets count to 300 and the
    // next call fills 300. If the list has grown to 301 by then, the answer is VK_INCOMPLETE again
    // and the loop takes a new count.
    while (result == VK_INCOMPLETE) {
        count = 0;
        result = call(&count, nullptr);
        if (result != VK_SUCCESS)
            break;
        items.assign(count, Item {});
        result = call(&count, items.data());
    }
    // A failed read leaves the list empty, so a caller that goes on regardless never sees blank or
    // partial items.
    if (result != VK_SUCCESS) {
        items.clear();
        return result;
    }
    items.resize(count);
    return VK_SUCCESS;
}

// Compares whole items of a comma-separated list, so "VK_LAYER_GAMEPP" is not found in
// "VK_LAYER_GAMEPP_2". Spaces count as part of an item. The last item has no comma after it: find
// gives npos, substr then takes the rest, and the loop ends after that comparison.
bool instance_list_contains(std::string_view list, std::string_view name)
{
    while (!list.empty()) {
        const size_t comma = list.find(',');
        if (list.substr(0, comma) == name)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Flushed at once, so the line is out of the stdio buffer even if the process dies in the Vulkan
// call that caused it.
void instance_print_line(const std::string& line)
{
    std::fprintf(stdout, "E/%s: %s\n", "GFX/VK", line.c_str());
    std::fflush(stdout);
}

// Written after the constructor has returned, so a thread that reads a non-null pointer here sees
// a finished instance.
std::atomic<gfx_vk_instance*> s_instance_process { nullptr };

} // namespace

gfx_vk_instance_entries gfx_vk_loader_entries()
{
    gfx_vk_instance_entries entries;
    // The loader's entry points are read when a call is made, not now, so entries taken before volk was
    // initialised still reach the loader. A loader without vkEnumerateInstanceVersion is a 1.0 loader.
    entries.enumerate_instance_version = [](uint32_t* version) {
        // The pointer is also null while volk is not initialised. The answer is then 1.0 as well,
        // and construct stops at its version test before it lists anything.
        if (!vkEnumerateInstanceVersion) {
            *version = VK_API_VERSION_1_0;
            return VK_SUCCESS;
        }
        return vkEnumerateInstanceVersion(version);
    };
    entries.enumerate_instance_extension_properties = [](const char* layer, uint32_t* count,
                                                          VkExtensionProperties* properties) {
        // A null entry point becomes an ordinary error result, so construct ends through
        // fail_instance instead of calling through a null pointer. The two entries below do the
        // same.
        return vkEnumerateInstanceExtensionProperties ? vkEnumerateInstanceExtensionProperties(layer, count, properties)
                                                      : VK_ERROR_INITIALIZATION_FAILED;
    };
    entries.enumerate_instance_layer_properties = [](uint32_t* count, VkLayerProperties* properties) {
        return vkEnumerateInstanceLayerProperties ? vkEnumerateInstanceLayerProperties(count, properties)
                                                  : VK_ERROR_INITIALIZATION_FAILED;
    };
    entries.create_instance
        = [](const VkInstanceCreateInfo* info, const VkAllocationCallbacks* callbacks, VkInstance* instance) {
              return vkCreateInstance ? vkCreateInstance(info, callbacks, instance) : VK_ERROR_INITIALIZATION_FAILED;
          };
    return entries;
}

gfx_vk_instance::gfx_vk_instance(gfx_vk_instance_options options)
    : m_entries(std::move(options.entries))
{
    // options.entries has been moved into m_entries by now, so construct must call the loader
    // through m_entries and may take only the other options from its argument.
    construct(options);
    // Whatever step ended the construction, the loader has read the variables by now (or never will).
    restore_loader_variables();
}

gfx_vk_instance::~gfx_vk_instance()
{
    // The devices were obtained from m_instance, so they go while it still exists; left to the
    // member destructors they would outlive it. The messenger is a child object of the instance
    // and must also be destroyed before it.
    m_devices.clear();
    if (m_messenger != VK_NULL_HANDLE && vkDestroyDebugUtilsMessengerEXT)
        vkDestroyDebugUtilsMessengerEXT(m_instance, m_messenger, g_vk_allocation_callbacks);
    if (m_instance != VK_NULL_HANDLE && vkDestroyInstance)
        vkDestroyInstance(m_instance, g_vk_allocation_callbacks);
}

// The shared ending of the failed loader steps: a general translated message for the user and the
// exact step for the log. It does not stop anything itself, so the caller must return after it.
void gfx_vk_instance::fail_instance(const char* log_line)
{
    m_status.raise_level(3);
    m_status.add_message(translate_string(
        "Failed to initialize Vulkan. Make sure you have an up to date and Vulkan capable graphics driver."));
    debug_log_printf(3, "GFX/VK", "%s", log_line);
    debug_log_printf(3, "GFX/VK", "This is NOT a Corvida bug but an issue with your hardware/driver set up!");
}

// The order of the steps matters: the layers are listed, then the bad ones are dropped, and only
// then are the layers and extensions to request chosen. Each early return before vkCreateInstance
// has succeeded leaves m_instance null.
void gfx_vk_instance::construct(const gfx_vk_instance_options& options)
{
    const gfx_vk_instance_entries& entries = m_entries;
    const command_line_options& command_line = get_command_line_options();

    // The loader must speak 1.1 at least; a loader without vkEnumerateInstanceVersion is a 1.0 loader.
    uint32_t loader_version = VK_API_VERSION_1_0;
    // A failing call may have written to loader_version, so the value is put back to 1.0. An empty
    // entry skips the call and keeps the initial 1.0.
    if (entries.enumerate_instance_version && entries.enumerate_instance_version(&loader_version) != VK_SUCCESS)
        loader_version = VK_API_VERSION_1_0;
    // A version keeps its major number from bit 22, its minor from bit 12 and its patch in the low
    // 12 bits. 1.0.4095 is 0x400FFF and is refused; 1.1.0 is 0x401000, the first value that
    // passes.
    if (loader_version <= instance_newest_1_0) {
        m_status.raise_level(3);
        m_status.add_message(translate_string("No Vulkan 1.1 capable instance found"));
        m_status.add_message(translate_string("This is most likely because of a bad graphics driver install. Please "
                                              "re-install your graphics driver and try again."));
        return;
    }

    // The entry is tested first because calling an empty std::function throws, and construction
    // must not throw. The null layer name asks for the extensions that are not tied to one named
    // layer.
    if (!entries.enumerate_instance_extension_properties
        || instance_read_loader_list(m_available_extensions,
               [&](uint32_t* count, VkExtensionProperties* items) {
                   return entries.enumerate_instance_extension_properties(nullptr, count, items);
               })
            != VK_SUCCESS) {
        fail_instance("Failed to enumerate instance extensions");
        return;
    }

    // Fills m_layers and m_layer_names, which the extension listing, keep_out_bad_layers and
    // get_validation_layers below all read.
    if (enumerate_layers() != VK_SUCCESS) {
        fail_instance("Failed to enumerate layers");
        return;
    }

    // A layer may offer debug utils when the loader does not; a layer whose listing fails is passed over. Only a
    // run that asks for validation enables them from a layer, so only such a run lists the layers' extensions
    // (each listing makes the loader read all the layer manifests again).
    const bool validation_requested = command_line.has_option("--gfx_validation");
    bool a_layer_offers_debug_utils = false;
    for (size_t i = 0; validation_requested && i < m_layers.size(); ++i) {
        std::vector<VkExtensionProperties> layer_extensions;
        const VkResult listed
            = instance_read_loader_list(layer_extensions, [&](uint32_t* count, VkExtensionProperties* items) {
                  return entries.enumerate_instance_extension_properties(m_layers[i].layerName, count, items);
              });
        if (listed != VK_SUCCESS)
            continue;
        for (const VkExtensionProperties& extension : layer_extensions) {
            if (std::strcmp(extension.extensionName, VK_EXT_DEBUG_UTILS_EXTENSION_NAME) == 0)
                a_layer_offers_debug_utils = true;
        }
    }

    // Must come before get_validation_layers, so that a layer dropped here cannot be requested by
    // name, and before vkCreateInstance, which is when the loader has to find the disable
    // variables.
    keep_out_bad_layers();

    const std::vector<std::string> layers = get_validation_layers();

    std::unordered_set<std::string> available;
    for (const VkExtensionProperties& extension : m_available_extensions)
        available.insert(extension.extensionName);
    const extension_choice choice
        = choose_extensions(available, a_layer_offers_debug_utils, validation_requested);
    // These flags are set before the instance exists. If vkCreateInstance fails they still
    // describe what was chosen, so m_instance must be checked before they are taken to mean an
    // enabled extension.
    m_has_surface_capabilities2 = choice.has_surface_capabilities2;
    m_has_debug_utils = choice.has_debug_utils;
    m_has_headless_surface = available.contains(VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME);

    const product_info* product = get_product_info();
    // A named copy, because application.pApplicationName points into it until vkCreateInstance has
    // returned. Without product information the name is empty and the version 0.
    const std::string application_name = product ? product->name : std::string();
    const uint32_t application_version = product ? static_cast<uint32_t>(product->numeric_version) : 0;
    VkApplicationInfo application {};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = application_name.c_str();
    application.applicationVersion = application_version;
    application.pEngineName = instance_engine_name;
    application.engineVersion = application_version;
    application.apiVersion = instance_api_version;

    // These pointers, and the extension pointers below, borrow from the strings in layers and
    // choice.names. Neither vector may change until vkCreateInstance has returned.
    std::vector<const char*> layer_pointers;
    for (const std::string& layer : layers)
        layer_pointers.push_back(layer.c_str());
    std::vector<const char*> extension_pointers;
    for (const std::string& extension : choice.names)
        extension_pointers.push_back(extension.c_str());

    VkInstanceCreateInfo create_info {};
    create_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    create_info.pApplicationInfo = &application;
    create_info.enabledLayerCount = static_cast<uint32_t>(layer_pointers.size());
    create_info.ppEnabledLayerNames = layer_pointers.empty() ? nullptr : layer_pointers.data();
    create_info.enabledExtensionCount = static_cast<uint32_t>(extension_pointers.size());
    create_info.ppEnabledExtensionNames = extension_pointers.empty() ? nullptr : extension_pointers.data();
    if (!layers.empty()) {
        std::fprintf(stdout, "Enabling Vulkan layers:\n");
        for (const std::string& layer : layers)
            std::fprintf(stdout, "\t%s\n", layer.c_str());
        std::fflush(stdout);
    }

    VkInstance instance = VK_NULL_HANDLE;
    // An empty entry takes the same path as a failing vkCreateInstance, so the variables are still
    // restored and the failure is still reported.
    const VkResult created = entries.create_instance
        ? entries.create_instance(&create_info, g_vk_allocation_callbacks, &instance)
        : VK_ERROR_INITIALIZATION_FAILED;
    // The loader has read the layer variables; programs the installer starts later get the user's own.
    restore_loader_variables();
    // A null handle counts as a failure even with VK_SUCCESS, since everything below needs a real
    // instance.
    if (created != VK_SUCCESS || instance == VK_NULL_HANDLE) {
        const std::string line = std::string("Failed to create Vulkan instance, vkCreateInstance() reported ")
            + gfx_vk_result_name(created);
        fail_instance(line.c_str());
        // Marks each requested extension by the loader's own list, to show which one was refused.
        // Debug utils that only a layer offers would read "not supported" here, because
        // has_available_extension does not look at the layers' lists.
        if (created == VK_ERROR_EXTENSION_NOT_PRESENT) {
            debug_log_printf(3, "GFX/VK", "List of requested extensions:");
            for (const std::string& extension : choice.names) {
                debug_log_printf(3, "GFX/VK", "\t%s (%s)", extension.c_str(),
                    has_available_extension(extension) ? "supported" : "not supported");
            }
        }
        return;
    }
    m_instance = instance;
    // Loads the instance-level entry points into volk. The messenger call just below, the surface
    // calls of enumerate_devices and the destroy calls of the destructor go through them.
    volkLoadInstance(m_instance);

    // Needs the extension enabled, at least one requested layer to produce messages, and a
    // resolved entry point. Messages about vkCreateInstance itself come too early for this
    // messenger.
    if (m_has_debug_utils && !layers.empty() && vkCreateDebugUtilsMessengerEXT) {
        VkDebugUtilsMessengerCreateInfoEXT messenger_info {};
        messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        messenger_info.messageSeverity = instance_message_severities;
        messenger_info.messageType = instance_message_types;
        messenger_info.pfnUserCallback = gfx_vk_debug_messenger_callback;
        GFX_VK_CHECK(
            vkCreateDebugUtilsMessengerEXT(m_instance, &messenger_info, g_vk_allocation_callbacks, &m_messenger));
    }

    // Stored only after success, so an empty m_extensions means that no instance was created.
    m_extensions = choice.names;

    if (!options.discover_devices)
        return;
    std::vector<std::unique_ptr<gfx_vk_physical_device>>& devices = m_devices;
    (void)GFX_VK_CHECK(enumerate_devices(devices));
    // Runs whatever enumerate_devices answered, so the verdict in m_status comes from the list as
    // it stands, even an empty one.
    pick_physical_device();
}

// Depends on its arguments and the display's surface extension, not on the instance's members. The
// first five names are requested without a look at available: if the loader lacks one,
// vkCreateInstance answers VK_ERROR_EXTENSION_NOT_PRESENT and construct logs the list. The names
// after them are optional and join only when offered.
gfx_vk_instance::extension_choice gfx_vk_instance::choose_extensions(
    const std::unordered_set<std::string>& available, bool a_layer_offers_debug_utils, bool validation_requested)
{
    extension_choice choice;
    // The window system's surface stands where the native one of the program's first platform stood; the
    // headless surface lets frames and captures run without a display.
    choice.names = {
        VK_KHR_SURFACE_EXTENSION_NAME,
        VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME,
        display_vk_surface_extension(),
        VK_KHR_EXTERNAL_MEMORY_CAPABILITIES_EXTENSION_NAME,
        VK_KHR_EXTERNAL_SEMAPHORE_CAPABILITIES_EXTENSION_NAME,
    };
    if (available.contains(VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME))
        choice.names.emplace_back(VK_EXT_HEADLESS_SURFACE_EXTENSION_NAME);
    // The name and its flag are set together, so code that reads the flag need not search the
    // names.
    if (available.contains(VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME)) {
        choice.names.emplace_back(VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME);
        choice.has_surface_capabilities2 = true;
    }
    // If only a layer offers debug utils, the extension is enabled with validation_requested true
    // and left out with it false. If the loader offers it, validation_requested does not matter.
    if (available.contains(VK_EXT_DEBUG_UTILS_EXTENSION_NAME) || (a_layer_offers_debug_utils && validation_requested)) {
        choice.names.emplace_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        choice.has_debug_utils = true;
    }
    if (available.contains(VK_EXT_DEBUG_REPORT_EXTENSION_NAME))
        choice.names.emplace_back(VK_EXT_DEBUG_REPORT_EXTENSION_NAME);
    return choice;
}

// The old value is copied before setenv, which may invalidate the pointer getenv returned.
// has_previous tells a variable that was unset from one that was set to an empty string, since the
// two are put back differently.
void gfx_vk_instance::set_loader_variable(const char* name, const std::string& value)
{
    const char* previous = std::getenv(name);
    saved_variable saved;
    saved.name = name;
    saved.has_previous = previous != nullptr;
    if (previous)
        saved.previous = previous;
    m_saved_variables.push_back(std::move(saved));
    ::setenv(name, value.c_str(), 1);
}

// For a variable that was unset, then set to "1" and then to "2", the saved entries are "unset"
// and "1". Going backwards puts back "1" and then unsets it; going forwards would leave "1"
// behind.
void gfx_vk_instance::restore_loader_variables()
{
    // Newest first, so a variable set twice ends with its first previous value.
    for (auto it = m_saved_variables.rbegin(); it != m_saved_variables.rend(); ++it) {
        if (it->has_previous)
            ::setenv(it->name.c_str(), it->previous.c_str(), 1);
        else
            ::unsetenv(it->name.c_str());
    }
    // Emptying the list makes a further call do nothing. The constructor relies on this, as it
    // calls again after construct may already have restored.
    m_saved_variables.clear();
}

void gfx_vk_instance::keep_out_bad_layers()
{
    // Implicit layers of capture and overlay tools that break the program. The loader skips an implicit layer
    // when its disable variable is set; a user's own setting of such a variable is left as it is. A newer
    // implementation of the first three has fixed what broke, so those are kept out only up to version 1.
    struct bad_layer {
        bool matches;
        const char* variable;
    };
    // Names are collected as copies and removed after the loop, because remove_layer erases from
    // m_layers, which the loop is walking and which name points into.
    std::vector<std::string> treated;
    std::vector<std::string> loader_disable;
    for (const VkLayerProperties& layer : m_layers) {
        const std::string_view name = layer.layerName;
        // Versions 0 and 1 count as old; version 2 is left to load.
        const bool old = layer.implementationVersion <= 1;
        // "VK_LAYER_reshade" itself ends in "_reshade", so it is excluded here and matches the
        // first row alone. A name such as "VK_LAYER_x_reshade" matches the second row, and a bare
        // "_reshade" fails the size test. At most one row therefore matches a layer.
        const bool reshade_build = name != gfx_vk_reshade_layer && name.size() > gfx_vk_reshade_layer_suffix.size()
            && name.ends_with(gfx_vk_reshade_layer_suffix);
        const bad_layer rows[] = {
            { name == gfx_vk_reshade_layer && old, "DISABLE_VK_LAYER_reshade_1" },
            { reshade_build && old, "DISABLE_VK_LAYER_reshade_1" },
            { name == gfx_vk_bandicam_layer && old, "VK_LAYER_bandicam_helper_DEBUG_1" },
            { name == gfx_vk_rtss_layer && old, "DISABLE_RTSS_LAYER" },
        };
        for (const bad_layer& row : rows) {
            if (!row.matches)
                continue;
            // Any value the user has set counts, even "0" or an empty one. The layer is still
            // dropped from the lists below, so it cannot be requested by name either way.
            if (!std::getenv(row.variable))
                set_loader_variable(row.variable, "1");
            treated.emplace_back(name);
        }
        // Kept out at every implementation version, and by name through the loader's own disable
        // list instead of a variable of the layer.
        if (name == gfx_vk_gamepp_layer) {
            loader_disable.emplace_back(name);
            treated.emplace_back(name);
        }
    }
    if (!loader_disable.empty()) {
        // Added to what the user keeps out already, never in place of it.
        const char* previous = std::getenv("VK_LOADER_LAYERS_DISABLE");
        // An existing "A" becomes "A,VK_LAYER_GAMEPP" and an unset or empty variable becomes
        // "VK_LAYER_GAMEPP". A name already in the list is not added twice, and since the test
        // reads the growing value, this also covers a layer the loader lists twice.
        std::string value = previous ? previous : "";
        for (const std::string& name : loader_disable) {
            if (instance_list_contains(value, name))
                continue;
            if (!value.empty())
                value += ',';
            value += name;
        }
        set_loader_variable("VK_LOADER_LAYERS_DISABLE", value);
    }
    // A name that appears twice in treated does no harm, as removing an absent layer changes
    // nothing.
    for (const std::string& name : treated)
        remove_layer(name);
}

// Layers and devices.

VkResult gfx_vk_instance::enumerate_layers()
{
    // Cleared before the read, so that after a failed listing has_layer finds nothing instead of
    // names from an earlier call.
    m_layer_names.clear();
    const VkResult result = m_entries.enumerate_instance_layer_properties ? instance_read_loader_list(m_layers,
                                [this](uint32_t* count, VkLayerProperties* items) {
                                    return m_entries.enumerate_instance_layer_properties(count, items);
                                })
                                                                          : VK_ERROR_INITIALIZATION_FAILED;
    if (result != VK_SUCCESS)
        return result;
    std::string layer_list;
    for (const VkLayerProperties& layer : m_layers) {
        m_layer_names.insert(layer.layerName);
        if (!layer_list.empty())
            layer_list += ", ";
        // The number in brackets is the implementation version that keep_out_bad_layers compares
        // with 1, so the log shows why a layer was kept out or left in.
        layer_list += std::string(layer.layerName) + " (" + std::to_string(layer.implementationVersion) + ")";
    }
    debug_log_printf(1, "GFX/VK", "Vulkan Layers: %s", layer_list.c_str());
    return VK_SUCCESS;
}

bool gfx_vk_instance::has_layer(std::string_view name) const { return m_layer_names.contains(std::string(name)); }

// name must not point into m_layers: erase_if moves elements while it is still comparing against
// name. keep_out_bad_layers passes its own copies.
void gfx_vk_instance::remove_layer(std::string_view name)
{
    m_layer_names.erase(std::string(name));
    std::erase_if(m_layers, [name](const VkLayerProperties& layer) { return name == layer.layerName; });
}

std::vector<std::string> gfx_vk_instance::get_validation_layers() const
{
    const command_line_options& command_line = get_command_line_options();
    std::vector<std::string> layers;
    // A value takes the place of the default validation layer, even if none of the layers it names
    // is installed. With "A,B" and only B present the result is B alone; an empty item, as in
    // "A,,B", matches no layer and drops out.
    const std::string listed = command_line.get_value("--gfx_validation");
    if (!listed.empty()) {
        std::string_view rest = listed;
        while (true) {
            const size_t comma = rest.find(',');
            const std::string name(rest.substr(0, comma));
            if (has_layer(name))
                layers.push_back(name);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    } else if ((command_line.has_option("--gfx_validation") || command_line.has_option("--gfx_printf"))
        && has_layer(instance_validation_layer)) {
        layers.emplace_back(instance_validation_layer);
    }
    // Added last whatever came before. Vulkan puts the first layer in the list closest to the
    // application, so calls pass through the validation layers before they reach this one.
    if (command_line.has_option("--gfx_reconstruct") && has_layer(instance_reconstruct_layer))
        layers.emplace_back(instance_reconstruct_layer);
    return layers;
}

// Searches the list that construct read, so it can still be asked after vkCreateInstance has
// failed, as the error report does.
bool gfx_vk_instance::has_available_extension(std::string_view name) const
{
    return std::any_of(m_available_extensions.begin(), m_available_extensions.end(),
        [name](const VkExtensionProperties& extension) { return name == extension.extensionName; });
}

// Needs m_instance and its loaded entry points. The probe window and surface live only for this
// call, and both are released before the result is returned, so a failed enumeration leaves
// neither behind.
VkResult gfx_vk_instance::enumerate_devices(std::vector<std::unique_ptr<gfx_vk_physical_device>>& devices)
{
    // The devices are asked whether their families can present to a hidden window of the display; without a
    // display every family counts, as the headless surface presents from any of them.
    gfx_vk_present_query present;
    const uint64_t probe_window = display_vk_create_probe_window();
    if (probe_window != 0) {
        VkSurfaceKHR surface = VK_NULL_HANDLE;
        // A surface that cannot be created is not an error here: probe_surface is left unset, and
        // the query still has the display's own support test below.
        if (display_vk_create_surface(m_instance, display_window_handle_of(probe_window), &surface) == VK_SUCCESS)
            present.probe_surface = surface;
        present.window_system_support
            = [](VkPhysicalDevice device, uint32_t family) { return display_vk_presentation_support(device, family); };
    }
    const VkResult result
        = gfx_vk_enumerate_physical_devices(m_instance, present, gfx_vk_device_options::from_command_line(), devices);
    // The surface refers to the probe window, so it is destroyed first, and only once the
    // enumeration that queries it is over.
    if (present.probe_surface != VK_NULL_HANDLE)
        vkDestroySurfaceKHR(m_instance, present.probe_surface, g_vk_allocation_callbacks);
    if (probe_window != 0)
        display_vk_destroy_probe_window(probe_window);
    return result;
}

void gfx_vk_instance::pick_physical_device()
{
    gfx_vk_pick_physical_device(m_devices, gfx_vk_device_options::from_command_line(),
        get_command_line_options().get_value("--device"), m_status);
}

gfx_vk_physical_device* gfx_vk_instance::choose_physical_device() const
{
    return gfx_vk_choose_physical_device(m_devices, get_command_line_options().get_value("--device"));
}

void gfx_vk_instance::log_devices() const { gfx_vk_log_devices(m_devices); }

// The process instance.

gfx_vk_instance* gfx_vk_get_instance()
{
    // The test and the store are separate steps, which holds because the first call belongs to the
    // main thread before any worker exists. Until the constructor returns, gfx_vk_find_instance
    // still answers null, so code that runs during construction cannot reach the instance that
    // way.
    gfx_vk_instance* instance = s_instance_process.load();
    if (!instance) {
        instance = new gfx_vk_instance();
        s_instance_process.store(instance);
    }
    return instance;
}

gfx_vk_instance* gfx_vk_find_instance() { return s_instance_process.load(); }

// The pointer is taken out before the destructor runs, so gfx_vk_find_instance never answers an
// instance that is being destroyed. With no instance this deletes null, which does nothing, so a
// second call is harmless.
void gfx_vk_destroy_instance() { delete s_instance_process.exchange(nullptr); }

// The validation message callback.

VKAPI_ATTR VkBool32 VKAPI_CALL gfx_vk_debug_messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
    VkDebugUtilsMessageTypeFlagsEXT types, const VkDebugUtilsMessengerCallbackDataEXT* data, void* user_data)
{
    (void)user_data;
    // strstr and the string building below need a real string, so missing data or a missing text
    // becomes an empty message.
    const char* message = data && data->pMessage ? data->pMessage : "";
    // A match ends the callback here: the message reaches neither the log, the listener nor the
    // alert.
    for (const char* ignored : instance_ignored_messages) {
        if (std::strstr(message, ignored))
            return VK_FALSE;
    }

    const std::string type_names = gfx_vk_debug_type_flags_name(types);
    const std::string severity_names = gfx_vk_debug_severity_flags_name(severity);
    const std::string line = "Vulkan (" + type_names + ", " + severity_names + "): " + message;
    // Logged at level 3 whatever the severity, so warnings stand beside errors; the names in the
    // line tell them apart.
    debug_log_printf(3, "GFX/VK", "%s", line.c_str());
    instance_print_line(line);
    if (data) {
        for (uint32_t i = 0; i < data->objectCount; ++i) {
            const VkDebugUtilsObjectNameInfoEXT& object = data->pObjects[i];
            char handle_text[32];
            // A 64-bit handle takes about 18 characters with its prefix, well within the 32. The
            // object's name is optional in Vulkan and may be null, hence the test below.
            std::snprintf(handle_text, sizeof handle_text, "%p", reinterpret_cast<void*>(object.objectHandle));
            const std::string object_line
                = std::string("\t") + handle_text + ": " + (object.pObjectName ? object.pObjectName : "");
            debug_log_printf(3, "GFX/VK", "%s", object_line.c_str());
            instance_print_line(object_line);
        }
    }
    // Flushed before the listener and the alert, so the log already holds the whole message if
    // either of them ends the program.
    debug_log_flush_all();
    // Placed before the filters below, so the listener also hears warnings and performance
    // messages, which raise no alert.
    if (const auto listener = UTL_services<gfx_vk_validation_services>::get(); listener->on_message)
        listener->on_message(severity, types, line);

    // Tests one bit of a mask: a message that is both validation and performance stops here too,
    // even at error severity.
    if (types & VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT)
        return VK_FALSE;
    if (!(severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT))
        return VK_FALSE;
    // "--gfx_break_on_validation_error" would stop here in an attached debugger; nothing else follows from it.
    const command_line_options& command_line = get_command_line_options();
    // The option holds back the alert alone; the log lines and the listener have had the message
    // by now.
    if (!command_line.has_option("--gfx_failure_is_an_option"))
        VEZARI_alert(
            "Encountered Vulkan validation layer error!", type_names, severity_names, message, alert_fatal, "", 0);
    // VK_FALSE lets the Vulkan call that caused the message go on; VK_TRUE would ask the layer to
    // abort it.
    return VK_FALSE;
}
