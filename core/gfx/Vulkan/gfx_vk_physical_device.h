#pragma once
// gfx_vk_physical_device: one GPU the Vulkan runtime reports, with what the driver said about it and the verdict of
// the system's requirements on it. The instance makes one per device at start-up, sorts them by preference and
// chooses one; the logical device is built from the chosen one's extensions, feature records, optional-capability
// bits and queue families.
//
// Reading and judging are apart: the driver is read into a gfx_vk_device_facts record, and the verdict is made
// from that record and the command-line switches (gfx_vk_device_options) alone, so the requirement tables and the
// ranking can be checked with made-up devices. Every problem goes into the device's own status; nothing here stops
// the program.
//
// A missing required extension or feature refuses the device at level 3, which "--force_run" cannot lift: a device
// made without them fails in vkCreateDevice or, worse, runs with features the driver never agreed to. An old
// driver or an unknown vendor stays forceable, since nothing the program relies on is absent then.
//
// Threads: made, judged and ranked on the main thread during start-up; read-only afterwards. Owned by the
// instance for the life of the process.
//
// Index:
//   small records: optional-extension bits, vendors, queue families, the facts, the switches
//   the device
//   the requirement tables and the steps of the verdict (free functions, pure)
//   discovery, ranking, choice and the device list (called by the instance)

#include "core/gfx/gfx_device_capabilities.h"
#include "core/gfx/gfx_startup_status.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <volk.h>

// Bits of the optional-capability set the logical device copies.
enum gfx_vk_optional_extensions : uint32_t {
    gfx_vk_optional_none = 0,
    gfx_vk_optional_timeline_semaphores = 0x02,
    gfx_vk_optional_buffer_device_address = 0x04,
    gfx_vk_optional_maintenance4 = 0x08,
};

enum gfx_vk_vendor : int32_t {
    gfx_vk_vendor_unknown = 0,
    gfx_vk_vendor_nvidia = 1,
    gfx_vk_vendor_amd = 2,
    gfx_vk_vendor_intel = 3,
    gfx_vk_vendor_qualcomm = 5,
};

// The device classes of gfx_physical_device::device_kind.
enum gfx_vk_device_class : uint32_t {
    gfx_vk_device_class_unknown = 0,
    gfx_vk_device_class_other = 1,
    gfx_vk_device_class_integrated = 2,
    gfx_vk_device_class_external = 3,
    gfx_vk_device_class_discrete = 4,
};

enum gfx_vk_queue_family_kind : uint32_t {
    gfx_vk_queue_family_generic = 0, // graphics and transfer
    gfx_vk_queue_family_compute = 1, // compute without graphics
    gfx_vk_queue_family_transfer = 2, // transfer only
};

// One usable queue family, as the queues are made from it.
struct gfx_vk_queue_family {
    uint32_t kind = gfx_vk_queue_family_generic;
    uint32_t family_index = 0;
    VkQueueFamilyProperties properties {};
    bool can_present = false;
};

struct gfx_vk_version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;

    friend bool operator==(const gfx_vk_version&, const gfx_vk_version&) = default;
    friend auto operator<=>(const gfx_vk_version&, const gfx_vk_version&) = default;
};

// Everything read from the driver about one device. The feature and property records are kept with their sType
// set and pNext cleared, so a copy never points into another record.
struct gfx_vk_device_facts {
    gfx_vk_device_facts(); // sets every sType

    VkPhysicalDeviceProperties properties {};
    VkPhysicalDeviceIDProperties id_properties {};
    VkPhysicalDeviceVulkan11Properties properties11 {};
    VkPhysicalDeviceVulkan12Properties properties12 {};
    VkPhysicalDeviceVulkan13Properties properties13 {};
    VkPhysicalDeviceFeatures features {};
    VkPhysicalDeviceVulkan11Features features11 {};
    VkPhysicalDeviceVulkan12Features features12 {};
    VkPhysicalDeviceVulkan13Features features13 {};
    bool extended_dynamic_state = false; // read only when the extension is listed
    bool pageable_memory = false; // likewise
    VkPhysicalDeviceDescriptorBufferFeaturesEXT descriptor_buffer_features {}; // with "--gfx_descriptor_buffers"
    VkPhysicalDeviceDescriptorBufferPropertiesEXT descriptor_buffer_properties {};
    std::vector<VkExtensionProperties> extensions;
    uint64_t largest_device_local_heap = 0;
    // Every family the driver reports, and whether each can present (same length).
    std::vector<VkQueueFamilyProperties> queue_families;
    std::vector<bool> family_can_present;
};

// The switches that shape the verdict, read once from the command line (or made up by a test).
struct gfx_vk_device_options {
    bool force_run = false; // "--force_run"
    bool bypass_driver = false; // "--gfx_bypass_driver"
    bool external_gpu = false; // "--gfx_external_gpu"
    bool log_devices = false; // "--gfx_log_devices"
    bool descriptor_buffers = false; // "--gfx_descriptor_buffers"
    std::vector<std::string> switched_off; // names given as "--gfx_no_" + name

    static gfx_vk_device_options from_command_line();
    bool is_switched_off(std::string_view extension) const;
};

// How the presentation support of a family is asked while devices are read: the window system's own answer
// (empty: every family may present) and, when the probe made one, the probe surface's answer.
struct gfx_vk_present_query {
    VkSurfaceKHR probe_surface = VK_NULL_HANDLE;
    std::function<bool(VkPhysicalDevice device, uint32_t family_index)> window_system_support {};
};

class gfx_vk_physical_device final : public gfx_physical_device {
public:
    // Reads the device from the driver, then judges it. A failing extension listing or surface query is fatal
    // through the result check.
    gfx_vk_physical_device(
        VkPhysicalDevice device, const gfx_vk_present_query& present, const gfx_vk_device_options& options);
    // Judges a device from facts alone; the handle stays null.
    gfx_vk_physical_device(const gfx_vk_device_facts& facts, const gfx_vk_device_options& options);
    ~gfx_vk_physical_device() override;
    gfx_vk_physical_device(const gfx_vk_physical_device&) = delete;
    gfx_vk_physical_device& operator=(const gfx_vk_physical_device&) = delete;

    std::string get_name() const override { return m_name; }
    std::string get_version_string() const override { return m_version_string; }
    gfx_startup_status get_driver_info() const override { return m_status; }

    // Whether the driver lists the extension (switched off or not).
    bool has_extension(std::string_view name) const;

    VkPhysicalDevice get_device() const { return m_device; }
    const VkPhysicalDeviceFeatures& features() const { return m_features; }
    const VkPhysicalDeviceProperties& properties() const { return m_properties; }
    const VkPhysicalDeviceVulkan11Features& features11() const { return m_features11; }
    const VkPhysicalDeviceVulkan11Properties& properties11() const { return m_properties11; }
    const VkPhysicalDeviceVulkan12Features& features12() const { return m_features12; }
    const VkPhysicalDeviceVulkan12Properties& properties12() const { return m_properties12; }
    const VkPhysicalDeviceVulkan13Features& features13() const { return m_features13; }
    const VkPhysicalDeviceVulkan13Properties& properties13() const { return m_properties13; }
    const VkPhysicalDeviceDescriptorBufferFeaturesEXT& descriptor_buffer_features() const
    {
        return m_descriptor_buffer_features;
    }
    const VkPhysicalDeviceDescriptorBufferPropertiesEXT& descriptor_buffer_properties() const
    {
        return m_descriptor_buffer_properties;
    }
    // The extensions the logical device enables (the required ones not yet core, and every usable optional one).
    const std::vector<std::string>& extensions() const { return m_extensions; }
    const std::vector<VkExtensionProperties>& raw_extensions() const { return m_raw_extensions; }
    uint32_t optional_extensions() const { return m_optional_extensions; }
    const std::string& luid_string() const { return m_luid_string; }
    bool has_luid() const { return m_has_luid; }
    bool extended_dynamic_state() const { return m_extended_dynamic_state; }
    bool pageable_memory() const { return m_pageable_memory; }
    const std::vector<gfx_vk_queue_family>& queue_families() const { return m_queue_families; }
    uint32_t queue_family_count() const { return m_queue_family_count; }
    uint32_t bridge_distance() const { return m_bridge_distance; }
    int32_t vendor() const { return m_vendor; }
    uint32_t api_version() const { return m_properties.apiVersion; }
    gfx_vk_version driver_version() const { return m_driver_version; }
    uint64_t largest_device_local_heap() const { return m_largest_device_local_heap; }
    const gfx_startup_status& status() const { return m_status; }
    bool can_run(bool force_run) const { return m_status.can_run(force_run); }

private:
    void judge(const gfx_vk_device_facts& facts, const gfx_vk_device_options& options);
    void log_queue_families(const gfx_vk_device_facts& facts) const;

    VkPhysicalDevice m_device = VK_NULL_HANDLE;
    VkPhysicalDeviceFeatures m_features {};
    VkPhysicalDeviceProperties m_properties {};
    VkPhysicalDeviceVulkan11Features m_features11 {};
    VkPhysicalDeviceVulkan11Properties m_properties11 {};
    VkPhysicalDeviceVulkan12Features m_features12 {};
    VkPhysicalDeviceVulkan12Properties m_properties12 {};
    VkPhysicalDeviceVulkan13Features m_features13 {};
    VkPhysicalDeviceVulkan13Properties m_properties13 {};
    std::unordered_set<std::string> m_extension_names;
    std::vector<VkExtensionProperties> m_raw_extensions;
    std::vector<std::string> m_extensions;
    uint32_t m_optional_extensions = gfx_vk_optional_none;
    std::string m_name;
    std::string m_version_string;
    std::string m_luid_string;
    bool m_has_luid = false;
    bool m_extended_dynamic_state = false;
    VkPhysicalDeviceDescriptorBufferFeaturesEXT m_descriptor_buffer_features {};
    VkPhysicalDeviceDescriptorBufferPropertiesEXT m_descriptor_buffer_properties {};
    bool m_pageable_memory = false;
    std::vector<gfx_vk_queue_family> m_queue_families;
    uint32_t m_queue_family_count = 0;
    uint32_t m_bridge_distance = 0xFFFFFFFFu; // first ranking key; nothing lowers it in this system
    gfx_startup_status m_status;
    int32_t m_vendor = gfx_vk_vendor_unknown;
    gfx_vk_version m_driver_version;
    uint64_t m_largest_device_local_heap = 0;
};

// The requirement tables and the steps of the verdict.

// A row of the extension tables: the API version that made the extension core (never: 0xFFFFFFFF) and the
// optional-capability bit it sets.
struct gfx_vk_extension_row {
    const char* name;
    uint32_t promoted_in;
    uint32_t sets_bit;
};
inline constexpr uint32_t gfx_vk_never_promoted = 0xFFFFFFFFu;
std::span<const gfx_vk_extension_row> gfx_vk_required_extension_rows();
std::span<const gfx_vk_extension_row> gfx_vk_optional_extension_rows();

// The lowest driver each vendor supports, and the product name its refusal line ends with.
struct gfx_vk_driver_minimum {
    int32_t vendor;
    gfx_vk_version minimum;
    const char* product;
};
std::span<const gfx_vk_driver_minimum> gfx_vk_driver_minimums();

int32_t gfx_vk_vendor_from_id(uint32_t vendor_id);
// The vendor's own packing of driverVersion.
gfx_vk_version gfx_vk_decode_driver_version(int32_t vendor, uint32_t driver_version);
// The packing of apiVersion.
gfx_vk_version gfx_vk_decode_api_version(uint32_t api_version);
std::string gfx_vk_version_text(const gfx_vk_version& version); // "major.minor.patch"
// Bytes as lower-case hexadecimal, two digits a byte, one after another.
std::string gfx_vk_hex_bytes(std::span<const uint8_t> bytes);

// With a status: whether every required feature is present, adding a header and the missing names to the status.
// Without one: sets every required feature to true in the records and answers true. The 1.2 and 1.3 records are
// looked at only for an API version that has them.
bool gfx_vk_check_required_features(uint32_t api_version, VkPhysicalDeviceFeatures& core,
    VkPhysicalDeviceVulkan11Features& features11, VkPhysicalDeviceVulkan12Features& features12,
    VkPhysicalDeviceVulkan13Features& features13, gfx_startup_status* status);

// The subgroup operations the shaders use (all but arithmetic).
inline constexpr uint32_t gfx_vk_required_subgroup_operations = 0xFB;

// Discovery, ranking, choice and the device list. The instance owns the list and calls these.

using gfx_vk_physical_device_list = std::vector<std::unique_ptr<gfx_vk_physical_device>>;

// Reads every device the runtime reports, in its order, appending to the list. VK_NOT_READY when there is none
// (the list stays empty); another failure is returned as it is.
VkResult gfx_vk_enumerate_physical_devices(VkInstance instance, const gfx_vk_present_query& present,
    const gfx_vk_device_options& options, gfx_vk_physical_device_list& devices);

// Stable sort: lower bridge distance, then a device that can run before one that cannot, then the higher class.
void gfx_vk_rank_physical_devices(gfx_vk_physical_device_list& devices, bool force_run);

// The device "--device" names (by name, LUID text or identifier string, exactly), else the first; null when the
// list is empty.
gfx_vk_physical_device* gfx_vk_choose_physical_device(
    const gfx_vk_physical_device_list& devices, std::string_view wanted);

// Ranks the list, then sets the instance's status: "No Vulkan capable device found" at level 3 when the list is
// empty, else a copy of the chosen device's status; when that cannot run, logs why with the device list.
void gfx_vk_pick_physical_device(gfx_vk_physical_device_list& devices, const gfx_vk_device_options& options,
    std::string_view wanted, gfx_startup_status& instance_status);

// The device list as logged: every device in order with its version, LUID, bridge distance and verdict.
std::string gfx_vk_device_list_text(const gfx_vk_physical_device_list& devices);
void gfx_vk_log_devices(const gfx_vk_physical_device_list& devices);
