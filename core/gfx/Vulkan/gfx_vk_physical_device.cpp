/*
 * Gathers what Vulkan reports about a graphics card, judges whether Corvida can run on it, and
 * ranks and chooses among the cards found. Enumeration builds one object per handle; its
 * constructor fills a facts record from driver queries and passes it to judge, which turns facts
 * and command line options into members, a list of extensions and a status level with messages. A
 * second constructor feeds judge with ready-made facts, so both ways share the same rules. Ranking
 * must come before choosing, because the choice falls back to the front of the list. Small pure
 * helpers decode versions, vendors and feature tables.
 */
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/types/command_line_options.h"
#include "core/types/translate.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Built with the same macro that packs VkPhysicalDeviceProperties::apiVersion, so the two can be
// compared as plain integers: 1.3.0 packs to 4206592, and 1.3.5 to a number five higher.
constexpr uint32_t api_1_1 = VK_MAKE_API_VERSION(0, 1, 1, 0);
constexpr uint32_t api_1_2 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr uint32_t api_1_3 = VK_MAKE_API_VERSION(0, 1, 3, 0);

// Each row holds a name, the API version from which the extension counts as core, and the bit it
// sets. judge gets past its first test only at 1.3 or newer, so the rows marked api_1_2 count as
// core there: they are neither requested by name nor reported missing.
constexpr gfx_vk_extension_row required_rows[] = {
    { "VK_KHR_swapchain", gfx_vk_never_promoted, gfx_vk_optional_none },
    { "VK_KHR_external_semaphore", gfx_vk_never_promoted, gfx_vk_optional_none },
    { "VK_KHR_external_memory", gfx_vk_never_promoted, gfx_vk_optional_none },
    { "VK_KHR_buffer_device_address", api_1_2, gfx_vk_optional_buffer_device_address },
    { "VK_KHR_spirv_1_4", api_1_2, gfx_vk_optional_none },
    { "VK_KHR_shader_float_controls", api_1_2, gfx_vk_optional_none },
};

// A missing row here costs nothing but the extension itself. Unlike the required rows, a promoted
// one is still requested by name when the device lists it.
constexpr gfx_vk_extension_row optional_rows[] = {
    { "VK_EXT_memory_budget", gfx_vk_never_promoted, gfx_vk_optional_none },
    { "VK_KHR_get_memory_requirements2", api_1_1, gfx_vk_optional_none },
    { "VK_KHR_dedicated_allocation", api_1_1, gfx_vk_optional_none },
    { "VK_KHR_timeline_semaphore", api_1_2, gfx_vk_optional_timeline_semaphores },
    { "VK_KHR_maintenance4", api_1_3, gfx_vk_optional_maintenance4 },
};

// judge stops at the first row of a vendor, so a second row for the same vendor would have no
// effect. The numbers must be in the form gfx_vk_decode_driver_version yields for that vendor,
// such as { 526, 98, 0 }.
constexpr gfx_vk_driver_minimum driver_minimums[] = {
    { gfx_vk_vendor_amd, { 2, 0, 213 }, "AMD Adrenalin 22.2.1" },
    { gfx_vk_vendor_nvidia, { 526, 98, 0 }, "Nvidia GeForce 526.98" },
    { gfx_vk_vendor_intel, { 101, 5186, 0 }, "Intel 101.5186" },
};

// One of these two headers is written per status, ahead of the feature names. The second one
// leaves out the advice to update drivers and is picked when the first missing feature is one of
// the two shader output features.
const char* const feature_header_general
    = "Your graphics card or drivers cannot run Corvida, because they don't support "
      "one or more required features. Please try updating your graphics drivers.";
const char* const feature_header_hardware
    = "Your graphics card cannot run Corvida, because it doesn't support one or more required features.";

// One required feature: its name and where it sits in its record.
template <class Record> struct feature_entry {
    // Goes into the status message as it stands, untranslated. check_feature_record also compares
    // it by text to choose the header, so renaming an entry can change which header appears.
    const char* name;
    // A pointer to member lets one table serve both for reading a driver's answer and for writing
    // a request, without a switch over field names.
    VkBool32 Record::*member;
};

// The order of a table matters only for the messages: names are listed in this order, and the
// first missing one decides the header.
constexpr feature_entry<VkPhysicalDeviceFeatures> core_features[] = {
    { "imageCubeArray", &VkPhysicalDeviceFeatures::imageCubeArray },
    { "independentBlend", &VkPhysicalDeviceFeatures::independentBlend },
    { "sampleRateShading", &VkPhysicalDeviceFeatures::sampleRateShading },
    { "multiDrawIndirect", &VkPhysicalDeviceFeatures::multiDrawIndirect },
    { "drawIndirectFirstInstance", &VkPhysicalDeviceFeatures::drawIndirectFirstInstance },
    { "depthClamp", &VkPhysicalDeviceFeatures::depthClamp },
    { "depthBiasClamp", &VkPhysicalDeviceFeatures::depthBiasClamp },
    { "fillModeNonSolid", &VkPhysicalDeviceFeatures::fillModeNonSolid },
    { "largePoints", &VkPhysicalDeviceFeatures::largePoints },
    { "multiViewport", &VkPhysicalDeviceFeatures::multiViewport },
    { "shaderImageGatherExtended", &VkPhysicalDeviceFeatures::shaderImageGatherExtended },
    { "samplerAnisotropy", &VkPhysicalDeviceFeatures::samplerAnisotropy },
    { "textureCompressionBC", &VkPhysicalDeviceFeatures::textureCompressionBC },
    { "occlusionQueryPrecise", &VkPhysicalDeviceFeatures::occlusionQueryPrecise },
    { "vertexPipelineStoresAndAtomics", &VkPhysicalDeviceFeatures::vertexPipelineStoresAndAtomics },
    { "fragmentStoresAndAtomics", &VkPhysicalDeviceFeatures::fragmentStoresAndAtomics },
    { "shaderUniformBufferArrayDynamicIndexing", &VkPhysicalDeviceFeatures::shaderUniformBufferArrayDynamicIndexing },
    { "shaderSampledImageArrayDynamicIndexing", &VkPhysicalDeviceFeatures::shaderSampledImageArrayDynamicIndexing },
};

constexpr feature_entry<VkPhysicalDeviceVulkan11Features> features11_required[] = {
    { "shaderDrawParameters", &VkPhysicalDeviceVulkan11Features::shaderDrawParameters },
    { "storageBuffer16BitAccess", &VkPhysicalDeviceVulkan11Features::storageBuffer16BitAccess },
};

// Reached only for API 1.2 or newer. The two shaderOutput entries are the ones
// check_feature_record matches by name, so if timelineSemaphore is missing as well, it comes first
// and the general header is used.
constexpr feature_entry<VkPhysicalDeviceVulkan12Features> features12_required[] = {
    { "timelineSemaphore", &VkPhysicalDeviceVulkan12Features::timelineSemaphore },
    { "shaderOutputLayer", &VkPhysicalDeviceVulkan12Features::shaderOutputLayer },
    { "shaderOutputViewportIndex", &VkPhysicalDeviceVulkan12Features::shaderOutputViewportIndex },
};

constexpr feature_entry<VkPhysicalDeviceVulkan13Features> features13_required[] = {
    { "dynamicRendering", &VkPhysicalDeviceVulkan13Features::dynamicRendering },
    { "synchronization2", &VkPhysicalDeviceVulkan13Features::synchronization2 },
};

// Walks one record's required features: with a status, reports the missing ones (the first also gets the header,
// chosen by which feature it is); without, turns them all on.
template <class Record, size_t N>
bool check_feature_record(
    Record& record, const feature_entry<Record> (&entries)[N], gfx_startup_status* status, bool& header_written)
{
    // Stays true when status is null, since that mode writes fields and tests none.
    bool all_present = true;
    for (const auto& entry : entries) {
        if (!status) {
            record.*entry.member = VK_TRUE;
            continue;
        }
        // The loop goes on after a missing feature, so the message ends up naming each one instead
        // of just the first.
        if (record.*entry.member)
            continue;
        all_present = false;
        // header_written belongs to the caller and is shared by the four records, which keeps the
        // header to one even when features are missing from several of them.
        if (!header_written) {
            const bool hardware = std::strcmp(entry.name, "shaderOutputLayer") == 0
                || std::strcmp(entry.name, "shaderOutputViewportIndex") == 0;
            // A missing required feature can never be forced: a device made without it fails in vkCreateDevice
            // or draws with features the driver never agreed to.
            status->raise_level(3);
            status->add_message(translate_string(hardware ? feature_header_hardware : feature_header_general));
            header_written = true;
        }
        status->add_message(entry.name);
    }
    return all_present;
}

// The classification of a family; false for a family the device never uses.
bool queue_family_kind(VkQueueFlags flags, uint32_t& kind)
{
    const bool graphics = flags & VK_QUEUE_GRAPHICS_BIT;
    const bool compute = flags & VK_QUEUE_COMPUTE_BIT;
    const bool transfer = flags & VK_QUEUE_TRANSFER_BIT;
    // The order of the tests settles families with several flags: graphics, compute and transfer
    // together give generic, compute with transfer gives compute, and transfer without the other
    // two gives transfer. When the result is false, kind is left as it was.
    if (graphics && transfer)
        kind = gfx_vk_queue_family_generic;
    else if (compute && !graphics)
        kind = gfx_vk_queue_family_compute;
    else if (transfer && !graphics && !compute)
        kind = gfx_vk_queue_family_transfer;
    else
        return false;
    return true;
}

// Used after a query and before records are copied: a copied pNext would still point into the
// source record, often a local that is about to go away.
template <class Record> void clear_chain(Record& record) { record.pNext = nullptr; }

} // namespace

// Vulkan recognises a chained record by its sType, so these must be set before a query hangs the
// records on a pNext chain. judge also uses a fresh object as the source of blank descriptor
// buffer records.
gfx_vk_device_facts::gfx_vk_device_facts()
{
    id_properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES;
    properties11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES;
    properties12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES;
    properties13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES;
    features11.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES;
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    descriptor_buffer_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_FEATURES_EXT;
    descriptor_buffer_properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_BUFFER_PROPERTIES_EXT;
}

gfx_vk_device_options gfx_vk_device_options::from_command_line()
{
    const command_line_options& line = get_command_line_options();
    gfx_vk_device_options options;
    options.force_run = line.has_option("--force_run");
    options.bypass_driver = line.has_option("--gfx_bypass_driver");
    options.external_gpu = line.has_option("--gfx_external_gpu");
    options.log_devices = line.has_option("--gfx_log_devices");
    options.descriptor_buffers = line.has_option("--gfx_descriptor_buffers");
    command_line_options::option_map all;
    // The per-extension switches have no fixed names, so the whole option map is scanned instead
    // of asking for known options.
    line.get_all(all);
    constexpr std::string_view prefix = "--gfx_no_";
    for (const auto& [key, value] : all) {
        // "--gfx_no_VK_KHR_maintenance4" yields "VK_KHR_maintenance4". The size test comes first
        // so that the bare prefix does not add an empty name; the option's value is ignored.
        if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0)
            options.switched_off.push_back(key.substr(prefix.size()));
    }
    return options;
}

// The whole name must match, including case: "maintenance4" alone does not switch off
// "VK_KHR_maintenance4".
bool gfx_vk_device_options::is_switched_off(std::string_view extension) const
{
    return std::find(switched_off.begin(), switched_off.end(), extension) != switched_off.end();
}

// The three spans view constant tables with static storage, so callers may keep them for the life
// of the program.
std::span<const gfx_vk_extension_row> gfx_vk_required_extension_rows() { return required_rows; }
std::span<const gfx_vk_extension_row> gfx_vk_optional_extension_rows() { return optional_rows; }
std::span<const gfx_vk_driver_minimum> gfx_vk_driver_minimums() { return driver_minimums; }

// Takes the PCI vendor number the driver reports. An id without a case becomes
// gfx_vk_vendor_unknown, which has no driver minimum and leads judge to its warning about an
// unknown card.
int32_t gfx_vk_vendor_from_id(uint32_t vendor_id)
{
    switch (vendor_id) {
    case 0x10DE:
        return gfx_vk_vendor_nvidia;
    case 0x1002:
        return gfx_vk_vendor_amd;
    case 0x8086:
        return gfx_vk_vendor_intel;
    case 0x5143:
        return gfx_vk_vendor_qualcomm;
    default:
        return gfx_vk_vendor_unknown;
    }
}

// driverVersion has no common layout, so the vendor must be known first. The result is what judge
// compares with driver_minimums.
gfx_vk_version gfx_vk_decode_driver_version(int32_t vendor, uint32_t v)
{
    switch (vendor) {
    case gfx_vk_vendor_nvidia:
        // Fields of 10, 8 and 8 bits, with the lowest 6 bits dropped. For 526.98 the packed value
        // is 526 << 22 plus 98 << 14, which is 2207809536 and decodes to { 526, 98, 0 }.
        return { v >> 22, (v >> 14) & 0xFF, (v >> 6) & 0xFF };
    case gfx_vk_vendor_intel:
        // Two fields, the lower one 14 bits wide: 101 << 14 plus 5186 is 1659970 and decodes to {
        // 101, 5186, 0 }.
        return { v >> 14, v & 0x3FFF, 0 };
    default:
        // Other vendors are read with Vulkan's own 10, 10 and 12 bit layout: 8388821 is 2 << 22
        // plus 213 and decodes to { 2, 0, 213 }.
        return { v >> 22, (v >> 12) & 0x3FF, v & 0xFFF };
    }
}

// The inverse of the packing in the api constants above: 4206592 gives { 1, 3, 0 }.
gfx_vk_version gfx_vk_decode_api_version(uint32_t v) { return { v >> 22, (v >> 12) & 0x3FF, v & 0xFFF }; }

std::string gfx_vk_version_text(const gfx_vk_version& version)
{
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

// The bytes keep their order in memory and the result is exactly twice as long as the input: 0x0a,
// 0xff becomes "0aff". An empty span gives an empty string.
std::string gfx_vk_hex_bytes(std::span<const uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// Two modes in one function, so the list that is tested and the list that is turned on cannot
// drift apart. With a status, the records are only read and missing features are reported; with
// null, the required fields are set to VK_TRUE and the result is true.
bool gfx_vk_check_required_features(uint32_t api_version, VkPhysicalDeviceFeatures& core,
    VkPhysicalDeviceVulkan11Features& features11, VkPhysicalDeviceVulkan12Features& features12,
    VkPhysicalDeviceVulkan13Features& features13, gfx_startup_status* status)
{
    bool header_written = false;
    bool all_present = check_feature_record(core, core_features, status, header_written);
    // The &= operator does not short-circuit, so later records are still checked, and their
    // missing features reported, after an earlier one has failed.
    all_present &= check_feature_record(features11, features11_required, status, header_written);
    // The 1.2 and 1.3 records have meaning only for a device of that version, so on an older one
    // they are neither tested nor written.
    if (api_version >= api_1_2)
        all_present &= check_feature_record(features12, features12_required, status, header_written);
    if (api_version >= api_1_3)
        all_present &= check_feature_record(features13, features13_required, status, header_written);
    return all_present;
}

// Only queries Vulkan and fills a local facts record; the verdict is left to judge at the end.
// Calls with optional records are made only when the device lists the matching extension.
gfx_vk_physical_device::gfx_vk_physical_device(
    VkPhysicalDevice device, const gfx_vk_present_query& present, const gfx_vk_device_options& options)
    : m_device(device)
{
    gfx_vk_device_facts facts;
    vkGetPhysicalDeviceProperties(m_device, &facts.properties);
    // The plain properties call works for any version and comes first because the chained 1.3
    // records below need a 1.3 device. judge repeats this test and rejects such a device before it
    // looks at the facts that were not filled.
    if (facts.properties.apiVersion < api_1_3) {
        judge(facts, options);
        return;
    }

    VkPhysicalDeviceProperties2 properties2 {};
    properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    // The records are linked into one list, id then 1.1, 1.2 and 1.3, so that a single call fills
    // them together.
    properties2.pNext = &facts.id_properties;
    facts.id_properties.pNext = &facts.properties11;
    facts.properties11.pNext = &facts.properties12;
    facts.properties12.pNext = &facts.properties13;
    vkGetPhysicalDeviceProperties2(m_device, &properties2);
    facts.properties = properties2.properties;
    // The links point into the local facts record, so they are cut before judge copies the records
    // into members that outlive it.
    clear_chain(facts.id_properties);
    clear_chain(facts.properties11);
    clear_chain(facts.properties12);
    clear_chain(facts.properties13);

    VkPhysicalDeviceMemoryProperties memory {};
    vkGetPhysicalDeviceMemoryProperties(m_device, &memory);
    // Takes the largest device-local heap, not the sum: heaps of 8 GiB and 256 MiB count as 8 GiB.
    // With no such heap the value stays at its default.
    for (uint32_t i = 0; i < memory.memoryHeapCount; ++i) {
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            facts.largest_device_local_heap
                = std::max<uint64_t>(facts.largest_device_local_heap, memory.memoryHeaps[i].size);
    }

    uint32_t extension_count = 0;
    GFX_VK_CHECK(vkEnumerateDeviceExtensionProperties(m_device, nullptr, &extension_count, nullptr));
    m_raw_extensions.resize(extension_count);
    GFX_VK_CHECK(vkEnumerateDeviceExtensionProperties(m_device, nullptr, &extension_count, m_raw_extensions.data()));
    // The second call writes back how many entries it filled, which may be fewer than were
    // counted, so the list is cut to that number.
    m_raw_extensions.resize(extension_count);
    facts.extensions = m_raw_extensions;
    auto listed = [&](const char* name) {
        return std::any_of(facts.extensions.begin(), facts.extensions.end(),
            [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
    };

    VkPhysicalDeviceFeatures2 features2 {};
    features2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT dynamic_state {};
    dynamic_state.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT;
    VkPhysicalDevicePageableDeviceLocalMemoryFeaturesEXT pageable {};
    pageable.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PAGEABLE_DEVICE_LOCAL_MEMORY_FEATURES_EXT;
    features2.pNext = &facts.features11;
    facts.features11.pNext = &facts.features12;
    facts.features12.pNext = &facts.features13;
    // tail points at the pNext field that currently ends the chain. append stores the new record's
    // address there and moves tail on to that record's own pNext, so optional records can be added
    // in any combination without each one knowing its predecessor.
    void** tail = &facts.features13.pNext;
    auto append = [&tail](auto& record) {
        *tail = &record;
        tail = &record.pNext;
    };
    // A record that is not appended keeps its zero value, so an unlisted extension reads as an
    // unsupported feature further down.
    if (listed("VK_EXT_extended_dynamic_state"))
        append(dynamic_state);
    const bool read_descriptor_buffer = options.descriptor_buffers && listed("VK_EXT_descriptor_buffer");
    if (read_descriptor_buffer)
        append(facts.descriptor_buffer_features);
    if (listed("VK_EXT_pageable_device_local_memory"))
        append(pageable);
    vkGetPhysicalDeviceFeatures2(m_device, &features2);
    facts.features = features2.features;
    facts.extended_dynamic_state = dynamic_state.extendedDynamicState;
    facts.pageable_memory = pageable.pageableDeviceLocalMemory;
    // Besides the links inside facts, this drops those to dynamic_state and pageable, which are
    // locals of this constructor.
    clear_chain(facts.features11);
    clear_chain(facts.features12);
    clear_chain(facts.features13);
    clear_chain(facts.descriptor_buffer_features);
    // The descriptor buffer limits need their own query, because the first properties call ran
    // before the extension list was known.
    if (read_descriptor_buffer) {
        VkPhysicalDeviceProperties2 buffer_properties {};
        buffer_properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
        buffer_properties.pNext = &facts.descriptor_buffer_properties;
        vkGetPhysicalDeviceProperties2(m_device, &buffer_properties);
        clear_chain(facts.descriptor_buffer_properties);
    }

    // The families are read whatever the verdict so far: a device that "--force_run" lets through must still
    // have queues to be built with.
    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(m_device, &family_count, nullptr);
    facts.queue_families.resize(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(m_device, &family_count, facts.queue_families.data());
    facts.queue_families.resize(family_count);
    for (uint32_t queue = 0; queue < family_count; ++queue) {
        // Without a window system callback the family starts out as able to present, and a probe
        // surface, if given, can then only withdraw that. With neither, each family counts as able
        // to present.
        bool can_present = !present.window_system_support || present.window_system_support(m_device, queue);
        if (can_present && present.probe_surface != VK_NULL_HANDLE) {
            VkBool32 surface_supported = VK_FALSE;
            GFX_VK_CHECK(
                vkGetPhysicalDeviceSurfaceSupportKHR(m_device, queue, present.probe_surface, &surface_supported));
            can_present = surface_supported == VK_TRUE;
        }
        // One entry is pushed per family, whatever the answer, so that the index in this list
        // stays equal to the family index judge looks it up by.
        facts.family_can_present.push_back(can_present);
    }

    judge(facts, options);
}

// Makes no device queries of its own: the caller supplies the facts, and the verdict follows the
// same path as for a real device.
gfx_vk_physical_device::gfx_vk_physical_device(const gfx_vk_device_facts& facts, const gfx_vk_device_options& options)
{
    judge(facts, options);
}

gfx_vk_physical_device::~gfx_vk_physical_device() = default;

// Tells what the device lists, regardless of what the options switch off or what is requested. On
// a device rejected for its API version the set was not filled, so the answer is false.
bool gfx_vk_physical_device::has_extension(std::string_view name) const
{
    return m_extension_names.count(std::string(name)) != 0;
}

// Must run once per object, as each constructor does, because it appends to the extension list,
// queue families and status without clearing them. Apart from the version test it carries on after
// a failure, so the status collects the reasons and the queue families are still filled in.
void gfx_vk_physical_device::judge(const gfx_vk_device_facts& facts, const gfx_vk_device_options& options)
{
    m_properties = facts.properties;
    if (m_properties.apiVersion < api_1_3) {
        m_status.raise_level(3);
        m_status.add_message(translate_string(
            "Your graphics drivers cannot support Vulkan Corvida. Corvida requires Vulkan 1.3 support or newer"));
        return;
    }

    // Identity.
    std::memcpy(uuid, facts.id_properties.deviceUUID, sizeof uuid);
    // The sizes are those of the destination arrays, so these must not be declared larger than
    // Vulkan's 16-byte UUIDs and 8-byte LUID.
    std::memcpy(second_uuid, facts.id_properties.driverUUID, sizeof second_uuid);
    std::memcpy(luid, facts.id_properties.deviceLUID, sizeof luid);
    luid_valid = facts.id_properties.deviceLUIDValid ? 1 : 0;
    m_has_luid = luid_valid != 0;
    // Two digits a byte: without the leading zero, different LUIDs could print as the same text and "--device"
    // would pick the wrong card.
    if (m_has_luid)
        m_luid_string = gfx_vk_hex_bytes(luid);
    m_properties11 = facts.properties11;
    m_properties12 = facts.properties12;
    m_properties13 = facts.properties13;
    m_name = m_properties.deviceName;

    // Vendor and driver.
    m_vendor = gfx_vk_vendor_from_id(m_properties.vendorID);
    // Depends on m_vendor, set just above: the same number read with another vendor's layout would
    // give a different version.
    m_driver_version = gfx_vk_decode_driver_version(m_vendor, m_properties.driverVersion);
    m_version_string = "Vulkan: " + gfx_vk_version_text(gfx_vk_decode_api_version(m_properties.apiVersion))
        + ", driver: " + gfx_vk_version_text(m_driver_version);
    // The bypass option skips the minimum version and also the warning about an unknown card. The
    // levels differ: 2 for a driver that is too old, 1 for a card without a row in the table.
    if (!options.bypass_driver) {
        bool known = false;
        for (const auto& row : driver_minimums) {
            if (row.vendor != m_vendor)
                continue;
            known = true;
            // Equal is enough: an Nvidia driver decoded as 526.98.0 meets its minimum. Either way
            // the loop ends here, with known already set, so the unknown card warning is not added
            // on top.
            if (m_driver_version >= row.minimum)
                break;
            m_status.raise_level(2);
            m_status.add_message(translate_string("Your graphics drivers cannot support Vulkan Corvida. Corvida "
                                                  "requires at least ")
                + row.product);
            if (m_vendor == gfx_vk_vendor_nvidia)
                m_status.add_message(
                    translate_string("Installed driver version: ") + gfx_vk_version_text(m_driver_version));
            break;
        }
        // This vendor has no minimum row but is recognised, so it gets a log line and its status
        // is left alone.
        if (!known && m_vendor == gfx_vk_vendor_qualcomm) {
            debug_log_printf(1, "GFX/VK", "0x%x (Qualcomm) %s", m_properties.vendorID, m_name.c_str());
        } else if (!known) {
            m_status.raise_level(1);
            m_status.add_message(
                translate_string("Your graphics card is not known to Corvida and might not be properly supported."));
        }
    }

    // Video memory.
    m_largest_device_local_heap = facts.largest_device_local_heap;
    // The memory check writes into a status of its own, which is merged only if it would stop a
    // run without force. Otherwise its level and message are dropped.
    gfx_startup_status memory_status;
    gfx_check_minimum_vram(this, memory_status, m_largest_device_local_heap);
    if (!memory_status.can_run(false)) {
        m_status.raise_level(memory_status.level);
        m_status.add_message(memory_status.message);
    }

    // Class.
    switch (m_properties.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        device_kind = gfx_vk_device_class_integrated;
        break;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
    // A virtual GPU ranks with discrete cards, not with the "other" class that takes CPU devices.
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        device_kind = gfx_vk_device_class_discrete;
        break;
    default:
        device_kind = gfx_vk_device_class_other;
        break;
    }
    // The option is not tied to one card: it replaces the class of each device judged with it, so
    // the class no longer separates them in the ranking.
    if (options.external_gpu)
        device_kind = gfx_vk_device_class_external;

    // Extensions and features.
    m_raw_extensions = facts.extensions;
    // has_extension reads this set, so it must be filled before the descriptor buffer test and the
    // extension tables below.
    for (const auto& extension : m_raw_extensions)
        m_extension_names.insert(extension.extensionName);
    m_features = facts.features;
    m_features11 = facts.features11;
    m_features12 = facts.features12;
    m_features13 = facts.features13;
    // Facts given by a caller may still carry links, so the members are cut loose here whichever
    // constructor was used.
    clear_chain(m_features11);
    clear_chain(m_features12);
    clear_chain(m_features13);
    m_extended_dynamic_state = facts.extended_dynamic_state;
    m_pageable_memory = facts.pageable_memory;
    if (options.descriptor_buffers && has_extension("VK_EXT_descriptor_buffer")) {
        m_descriptor_buffer_features = facts.descriptor_buffer_features;
        m_descriptor_buffer_properties = facts.descriptor_buffer_properties;
        clear_chain(m_descriptor_buffer_features);
        clear_chain(m_descriptor_buffer_properties);
    } else {
        // Blank records from a fresh facts object, with a valid sType, so that nothing a caller
        // put into the facts shows up when the option is off or the extension is absent.
        m_descriptor_buffer_features = gfx_vk_device_facts().descriptor_buffer_features;
        m_descriptor_buffer_properties = gfx_vk_device_facts().descriptor_buffer_properties;
    }

    // Switching an extension off makes it look absent here: "--gfx_no_VK_KHR_swapchain" has the
    // same effect as a driver without it and ends in the level 3 message below.
    auto usable = [&](const char* name) { return has_extension(name) && !options.is_switched_off(name); };
    std::string missing;
    for (const auto& row : required_rows) {
        const bool core = m_properties.apiVersion >= row.promoted_in;
        if (row.sets_bit && (core || usable(row.name)))
            m_optional_extensions |= row.sets_bit;
        // A core extension needs no request by name. For VK_KHR_buffer_device_address on a 1.3
        // device the bit is set above and the row ends here.
        if (core)
            continue;
        if (usable(row.name))
            m_extensions.emplace_back(row.name);
        else
            missing += std::string("  ") + row.name + "\n";
    }
    if (!missing.empty()) {
        // Level 3, not 2: a device without a required extension cannot be built, "--force_run" or not.
        m_status.raise_level(3);
        m_status.add_message(translate_string("Your graphics drivers cannot support Vulkan Corvida. The graphics "
                                              "card or driver lacks support for a required extension:\n")
            + missing);
    }
    for (const auto& row : optional_rows) {
        // For a promoted row the bit and the name are decided separately. On a 1.3 device
        // VK_KHR_maintenance4 sets its bit by version alone, while the name is added only if it is
        // listed and not switched off.
        const bool core = m_properties.apiVersion >= row.promoted_in;
        if (row.sets_bit && (core || usable(row.name)))
            m_optional_extensions |= row.sets_bit;
        if (usable(row.name))
            m_extensions.emplace_back(row.name);
    }

    // Works on copies because the function takes the records by non-const reference for its other
    // mode. The members keep what the driver reported.
    VkPhysicalDeviceFeatures core = m_features;
    VkPhysicalDeviceVulkan11Features features11 = m_features11;
    VkPhysicalDeviceVulkan12Features features12 = m_features12;
    VkPhysicalDeviceVulkan13Features features13 = m_features13;
    const bool features_present
        = gfx_vk_check_required_features(m_properties.apiVersion, core, features11, features12, features13, &m_status);
    // The masked value must equal the whole mask, since a plain non-zero test would accept partial
    // support: with a mask of 0101 and support for 0001, the result 0001 differs and the device is
    // refused. Skipped when features are missing, as the level is then 3 already.
    if (features_present
        && (m_properties11.subgroupSupportedOperations & gfx_vk_required_subgroup_operations)
            != gfx_vk_required_subgroup_operations) {
        m_status.raise_level(3);
        m_status.add_message(
            translate_string("Your graphics card doesn't support required Vulkan features") + " (subgroup operations)");
    }

    // Queue families, whatever was found above.
    m_queue_family_count = static_cast<uint32_t>(facts.queue_families.size());
    bool any_present = false;
    bool any_generic = false;
    for (uint32_t index = 0; index < m_queue_family_count; ++index) {
        gfx_vk_queue_family family;
        family.family_index = index;
        family.properties = facts.queue_families[index];
        // A presentation list shorter than the family list is allowed; families beyond its end
        // count as unable to present.
        family.can_present = index < facts.family_can_present.size() && facts.family_can_present[index];
        any_present |= family.can_present;
        if (!queue_family_kind(family.properties.queueFlags, family.kind))
            continue;
        any_generic |= family.kind == gfx_vk_queue_family_generic;
        m_queue_families.push_back(family);
    }
    if (options.log_devices)
        log_queue_families(facts);
    // Level 2, unlike the missing generic queue below: without graphics and transfer in one family
    // there is nothing to build the device on.
    if (!any_present) {
        m_status.raise_level(2);
        m_status.add_message(translate_string("Cannot run with the device, no present queue present"));
    }
    if (!any_generic) {
        m_status.raise_level(3);
        m_status.add_message(translate_string("Cannot run with the device, no generic queue present"));
        m_status.add_message(translate_string("Cannot run with the device, no transfer queue present"));
    }
}

// Reads the facts, not m_queue_families, so families that judge left out because they have no kind
// appear in the log too.
void gfx_vk_physical_device::log_queue_families(const gfx_vk_device_facts& facts) const
{
    std::string text = "Queue info for device " + m_name + "\n";
    for (uint32_t index = 0; index < facts.queue_families.size(); ++index) {
        const auto& family = facts.queue_families[index];
        text += "Device queue " + std::to_string(index) + ":\n";
        text += "\tQueue count: " + std::to_string(family.queueCount) + "\n";
        text += "\tQueue flags: " + gfx_vk_queue_flags_name(family.queueFlags) + "\n";
        if (index < facts.family_can_present.size() && facts.family_can_present[index])
            text += "\tCan present\n";
    }
    debug_log_printf(1, "GFX/VK", "%s", text.c_str());
}

VkResult gfx_vk_enumerate_physical_devices(VkInstance instance, const gfx_vk_present_query& present,
    const gfx_vk_device_options& options, gfx_vk_physical_device_list& devices)
{
    // One call into room for more devices than a machine has: each call has the loader ask every driver and layer
    // for its devices again. Only a list that does not fit is counted first and read again.
    constexpr uint32_t first_room = 32;
    std::vector<VkPhysicalDevice> handles(first_room);
    // Goes in as the room available and comes back as the number written: with two cards it ends
    // as 2, and the list is later cut to that.
    uint32_t count = first_room;
    VkResult result = vkEnumeratePhysicalDevices(instance, &count, handles.data());
    if (result == VK_INCOMPLETE) {
        count = 0;
        result = vkEnumeratePhysicalDevices(instance, &count, nullptr);
        if (result != VK_SUCCESS)
            return result;
        handles.assign(count, VK_NULL_HANDLE);
        result = vkEnumeratePhysicalDevices(instance, &count, handles.data());
    }
    // VK_INCOMPLETE can come back again if devices appeared between the count and the second read.
    // The handles that did fit are valid, so they are used.
    if (result != VK_SUCCESS && result != VK_INCOMPLETE)
        return result;
    // A successful call that finds nothing becomes an error code, so VK_SUCCESS means at least one
    // device was appended. On the error returns the caller's list is untouched.
    if (count == 0)
        return VK_NOT_READY;
    handles.resize(count);
    for (VkPhysicalDevice handle : handles)
        devices.push_back(std::make_unique<gfx_vk_physical_device>(handle, present, options));
    return VK_SUCCESS;
}

// Sorts best first by bridge distance, then by whether the device can run, then by the higher
// class value. Distance outweighs the rest: a device at 0 that cannot run still precedes one at 1
// that can. The sort is stable, so devices equal in all three keep the order Vulkan gave them.
void gfx_vk_rank_physical_devices(gfx_vk_physical_device_list& devices, bool force_run)
{
    std::stable_sort(devices.begin(), devices.end(), [force_run](const auto& a, const auto& b) {
        if (a->bridge_distance() != b->bridge_distance())
            return a->bridge_distance() < b->bridge_distance();
        const bool a_runs = a->can_run(force_run);
        const bool b_runs = b->can_run(force_run);
        if (a_runs != b_runs)
            return a_runs;
        return a->device_kind > b->device_kind;
    });
}

// Expects a ranked list. The wanted text must equal a device's name, LUID text or identifier; of
// two cards with the same name the better ranked one is returned, and without a match the front
// one is. Whether the device can run is not considered. The pointer stays owned by the list and is
// null only when the list is empty.
gfx_vk_physical_device* gfx_vk_choose_physical_device(
    const gfx_vk_physical_device_list& devices, std::string_view wanted)
{
    if (devices.empty())
        return nullptr;
    if (!wanted.empty()) {
        for (const auto& device : devices) {
            if (device->get_name() == wanted || (device->has_luid() && device->luid_string() == wanted)
                || device->get_identifier_string() == wanted)
                return device.get();
        }
    }
    return devices.front().get();
}

void gfx_vk_pick_physical_device(gfx_vk_physical_device_list& devices, const gfx_vk_device_options& options,
    std::string_view wanted, gfx_startup_status& instance_status)
{
    gfx_vk_rank_physical_devices(devices, options.force_run);
    if (devices.empty()) {
        instance_status.raise_level(3);
        instance_status.add_message(translate_string("No Vulkan capable device found"));
        return;
    }
    // Replaces what instance_status held, so it now speaks for the chosen device alone. The
    // pointer cannot be null here, because an empty list has returned above. The list stays
    // ranked, so choosing again with the same text gives the same device.
    instance_status = gfx_vk_choose_physical_device(devices, wanted)->status();
    if (!instance_status.can_run(options.force_run)) {
        debug_log_printf(3, "GFX/VK", "Failed to find a suitable Vulkan device.");
        gfx_vk_log_devices(devices);
    }
}

std::string gfx_vk_device_list_text(const gfx_vk_physical_device_list& devices)
{
    std::string text = "\nDiscovered Vulkan devices, in order of preference:\n";
    // The number printed is the position in the list, which matches the heading's order of
    // preference only after ranking.
    for (size_t i = 0; i < devices.size(); ++i) {
        const gfx_vk_physical_device& device = *devices[i];
        text += "\t (" + std::to_string(i) + ") " + device.get_name() + "\n";
        text += "\t\t" + device.get_version_string() + "\n";
        text += "\t\tLUID: " + (device.has_luid() ? device.luid_string() : std::string("<none>")) + "\n";
        text += "\t\tBridge distance: " + std::to_string(device.bridge_distance()) + "\n";
        const gfx_startup_status& status = device.status();
        // Level 0 has no reasons to print. Level 1 is shown as unsupported but possible, and 2 or
        // more as unusable, without regard to the force option.
        if (status.level == 0) {
            text += "\t\tThis device is usable\n";
            continue;
        }
        text += status.level >= 2 ? "\t\tThis device is unusable because:\n"
                                  : "\t\tThis device is not officially supported but might run:\n";
        text += "\t\t\t";
        // Repeats the indent after each line break so that a message of several lines stays under
        // its device: "a\nb" prints as two lines, both three tabs deep.
        for (char c : status.message) {
            text += c;
            if (c == '\n')
                text += "\t\t\t";
        }
        text += "\n";
    }
    text += "\n";
    return text;
}

void gfx_vk_log_devices(const gfx_vk_physical_device_list& devices)
{
    // The text goes in as an argument, not as the format, so a percent sign in a device name is
    // printed as it is.
    debug_log_printf(1, "GFX/VK", "%s", gfx_vk_device_list_text(devices).c_str());
}
