// The device check, ranking and choice from made-up device facts; the queue selection and the creation plan; and
// the device itself on lavapipe.

#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/types/command_line_options.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Two API versions on either side of the limit the check draws: a device reporting 1.2 is refused,
// and the good device reports exactly 1.3, the lowest version accepted.
constexpr uint32_t api_1_2 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr uint32_t api_1_3 = VK_MAKE_API_VERSION(0, 1, 3, 0);

// Packs a version the way NVIDIA drivers report it: major from bit 22 up, minor in the eight bits
// from 14 to 21. A minor above 255 would spill into the major, so keep it below that. The six or
// more bits under the minor stay zero, which is why 526.97 is printed as 526.97.0.
uint32_t nvidia_driver(uint32_t major, uint32_t minor) { return (major << 22) | (minor << 14); }

VkExtensionProperties extension(const char* name)
{
    // The zeroed record supplies the terminating zero: strncpy copies at most one byte less than
    // the array holds and adds no terminator of its own to a name that fills that space.
    VkExtensionProperties properties {};
    std::strncpy(properties.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
    properties.specVersion = 1;
    return properties;
}

VkQueueFamilyProperties family(VkQueueFlags flags)
{
    VkQueueFamilyProperties properties {};
    properties.queueFlags = flags;
    properties.queueCount = 1;
    return properties;
}

// Sparse binding is included because the queue selection prefers a graphics family that has it.
// With this single family, graphics, present and transfer all land on index 0.
constexpr VkQueueFlags all_work
    = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT | VK_QUEUE_SPARSE_BINDING_BIT;

// A device that meets every requirement: a recent NVIDIA card with one family for everything.
gfx_vk_device_facts good_facts(const char* name = "Good GPU")
{
    // Tests take a fresh copy from here and spoil one thing, so a verdict can be traced to that
    // one change. Whatever is added as a requirement must also be met here, or the cases that
    // expect level 0 start to fail.
    gfx_vk_device_facts facts;
    facts.properties.apiVersion = api_1_3;
    facts.properties.vendorID = 0x10DE;
    facts.properties.deviceID = 0x1234;
    // Comfortably above the NVIDIA minimum of 526.98 that the verdict cases probe, so the driver
    // only matters where a test lowers it.
    facts.properties.driverVersion = nvidia_driver(550, 40);
    facts.properties.deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    std::strncpy(facts.properties.deviceName, name, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE - 1);
    // All eight low subgroup bits are on. Cases clear one at a time: 0xBF drops the clustered bit
    // (0x40), which is refused, and 0xFB drops the arithmetic bit (0x04), which is accepted.
    facts.properties11.subgroupSupportedOperations = 0xFF;
    // The four feature records go in empty and must come out with each required bit on, since the
    // unchanged device is expected to pass and the cases then clear single bits such as
    // samplerAnisotropy. Going through the program's own function keeps a second list of required
    // features out of the tests. The null last argument means no list of missing names is wanted.
    gfx_vk_check_required_features(
        api_1_3, facts.features, facts.features11, facts.features12, facts.features13, nullptr);
    // These two are optional: the plan tests turn them off and still expect nothing in
    // missing_required. They are set here so that a test can watch them being dropped by a switch
    // or by lack of support.
    facts.features.robustBufferAccess = VK_TRUE;
    facts.features.wideLines = VK_TRUE;
    // The order matters. Tests erase from the front, so the first entry must stay VK_KHR_swapchain
    // and the second VK_KHR_external_semaphore, and the expected extension lists are compared in
    // this order too. The loop variable hides the parameter of the same name, which has already
    // been copied into deviceName.
    for (const char* name :
        { "VK_KHR_swapchain", "VK_KHR_external_semaphore", "VK_KHR_external_memory", "VK_EXT_memory_budget" })
        facts.extensions.push_back(extension(name));
    // 8 GiB, well over the 2 GB minimum. The shift is done in 64 bits because 8 << 30 does not fit
    // in a 32-bit integer.
    facts.largest_device_local_heap = uint64_t { 8 } << 30;
    // The present flags run parallel to the families, one entry for each index, so a test that
    // changes the number of families has to change both vectors.
    facts.queue_families = { family(all_work) };
    facts.family_can_present = { true };
    return facts;
}

gfx_vk_device_options no_switches() { return {}; }

// What a verdict should say: the level and lines the message must hold, in order.
struct verdict_case {
    const char* name;
    // Edits the good facts and the default options before the device is built from them. An empty
    // lambda leaves the device as it is.
    std::function<void(gfx_vk_device_facts&, gfx_vk_device_options&)> change;
    // 0 is usable and 1 is a warning that does not stop the device. 2 is a refusal that a forced
    // run lifts, such as an old driver, and 3 is one that it does not lift, such as a missing
    // feature or extension.
    int32_t level;
    std::vector<std::string> lines; // the whole message, line by line
};

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Empty text yields no lines at all, so a device without a message matches an empty list. A
    // trailing newline yields one more empty line: for "a\n", start becomes 2, equal to the size,
    // the loop runs once more and adds "". That is why the missing-extension cases end with "".
    while (start <= text.size() && !text.empty()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// The general wording, shared by the verdict cases and the device list text. A device that lacks
// only shaderOutputLayer gets a different first line, which blames the card alone.
const char* const feature_header = "Your graphics card or drivers cannot run Corvida, because they don't support one "
                                   "or more required features. Please try updating your graphics drivers.";

TEST(gfx_vk_device_check, verdicts_of_made_up_devices)
{
    // Each case holds the complete message, so a reworded, reordered or additional line fails. The
    // driver cases sit right beside the limit: for NVIDIA 526.97 is refused and 526.98 accepted.
    const verdict_case cases[] = {
        { "meets everything", [](auto&, auto&) {}, 0, {} },
        { "NVIDIA one release too old", [](auto& f, auto&) { f.properties.driverVersion = nvidia_driver(526, 97); }, 2,
            { "Your graphics drivers cannot support Vulkan Corvida. Corvida requires at least Nvidia GeForce 526.98",
                "Installed driver version: 526.97.0" } },
        { "NVIDIA at the minimum", [](auto& f, auto&) { f.properties.driverVersion = nvidia_driver(526, 98); }, 0, {} },
        { "AMD one patch too old",
            [](auto& f, auto&) {
                // Unpacks to 2.0.212, one patch below the lowest accepted 2.0.213. The message
                // names the Adrenalin release instead of this number, and unlike NVIDIA's it has
                // no line with the installed version.
                f.properties.vendorID = 0x1002;
                f.properties.driverVersion = (2u << 22) | 212u;
            },
            2,
            { "Your graphics drivers cannot support Vulkan Corvida. Corvida requires at least AMD Adrenalin 22.2.1" } },
        { "Intel too old",
            [](auto& f, auto&) {
                // Unpacks to 101.5185, one build below the minimum of 101.5186 in the message.
                f.properties.vendorID = 0x8086;
                f.properties.driverVersion = (101u << 14) | 5185u;
            },
            2, { "Your graphics drivers cannot support Vulkan Corvida. Corvida requires at least Intel 101.5186" } },
        { "old driver let through by the bypass",
            [](auto& f, auto& o) {
                // Version 400.0 alone would be a level 2 refusal. The bypass skips the driver
                // check entirely, so the verdict is 0 with no message, not a softened warning.
                f.properties.driverVersion = nvidia_driver(400, 0);
                o.bypass_driver = true;
            },
            0, {} },
        { "unknown vendor", [](auto& f, auto&) { f.properties.vendorID = 0x10005; }, 1,
            { "Your graphics card is not known to Corvida and might not be properly supported." } },
        { "unknown vendor with the bypass",
            [](auto& f, auto& o) {
                // The same bypass also silences the unknown-vendor warning, turning level 1 into
                // 0.
                f.properties.vendorID = 0x10005;
                o.bypass_driver = true;
            },
            0, {} },
        { "Qualcomm has no minimum and no warning", [](auto& f, auto&) { f.properties.vendorID = 0x5143; }, 0, {} },
        { "too little video memory", [](auto& f, auto&) { f.largest_device_local_heap = uint64_t { 1 } << 30; }, 2,
            { "Your graphics card does not have enough VRAM.",
                "Corvida needs a graphics card with at least 2 gb of VRAM, your card reports 1024.00 mb" } },
        // A missing required extension is refused for good: "--force_run" must never build a device without it.
        { "swapchain switched off", [](auto&, auto& o) { o.switched_off = { "VK_KHR_swapchain" }; }, 3,
            { "Your graphics drivers cannot support Vulkan Corvida. The graphics card or driver lacks support for a "
              "required extension:",
                "  VK_KHR_swapchain", "" } },
        { "two required extensions missing",
            [](auto& f, auto&) { f.extensions.erase(f.extensions.begin(), f.extensions.begin() + 2); }, 3,
            { "Your graphics drivers cannot support Vulkan Corvida. The graphics card or driver lacks support for a "
              "required extension:",
                "  VK_KHR_swapchain", "  VK_KHR_external_semaphore", "" } },
        { "missing features, general header first",
            [](auto& f, auto&) {
                // One core feature and one Vulkan 1.2 feature are missing. Names come out with the
                // core record first, and because samplerAnisotropy is among them the general
                // header is used, even though shaderOutputLayer alone would have chosen the other
                // one.
                f.features.samplerAnisotropy = VK_FALSE;
                f.features12.shaderOutputLayer = VK_FALSE;
            },
            3, { feature_header, "samplerAnisotropy", "shaderOutputLayer" } },
        { "missing layer output alone blames the card",
            [](auto& f, auto&) { f.features12.shaderOutputLayer = VK_FALSE; }, 3,
            { "Your graphics card cannot run Corvida, because it doesn't support one or more required features.",
                "shaderOutputLayer" } },
        { "missing 1.3 feature", [](auto& f, auto&) { f.features13.synchronization2 = VK_FALSE; }, 3,
            { feature_header, "synchronization2" } },
        { "no clustered subgroups", [](auto& f, auto&) { f.properties11.subgroupSupportedOperations = 0xBF; }, 3,
            { "Your graphics card doesn't support required Vulkan features (subgroup operations)" } },
        { "arithmetic subgroups are not needed",
            [](auto& f, auto&) { f.properties11.subgroupSupportedOperations = 0xFB; }, 0, {} },
        { "no family can present", [](auto& f, auto&) { f.family_can_present = { false }; }, 2,
            { "Cannot run with the device, no present queue present" } },
        { "no generic family",
            [](auto& f, auto&) { f.queue_families = { family(VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT) }; }, 3,
            { "Cannot run with the device, no generic queue present",
                "Cannot run with the device, no transfer queue present" } },
        { "below Vulkan 1.3", [](auto& f, auto&) { f.properties.apiVersion = api_1_2; }, 3,
            { "Your graphics drivers cannot support Vulkan Corvida. Corvida requires Vulkan 1.3 support or newer" } },
    };
    // The facts and options are rebuilt for each case, so a change made by one case cannot leak
    // into the next.
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_vk_device_facts facts = good_facts();
        gfx_vk_device_options options = no_switches();
        c.change(facts, options);
        // The constructor runs the whole check on the facts it is given. No driver is involved,
        // and status() only reads back the result.
        const gfx_vk_physical_device device(facts, options);
        EXPECT_EQ(device.status().level, c.level);
        EXPECT_EQ(split_lines(device.status().message), c.lines);
        // Whatever else is wrong, a device that reached its checks knows its queue families, so a forced run
        // never meets a device without queues.
        if (facts.properties.apiVersion >= api_1_3) {
            // A device below 1.3 is left out because it is refused before its families are taken
            // over.
            EXPECT_FALSE(device.queue_families().empty());
        }
    }
}

TEST(gfx_vk_device_check, force_run_lifts_only_what_can_be_forced)
{
    gfx_vk_device_facts old_driver = good_facts();
    // 500.0 is below 526.98, a level 2 refusal, which is the kind that forcing can lift.
    old_driver.properties.driverVersion = nvidia_driver(500, 0);
    gfx_vk_device_facts missing_feature = good_facts();
    missing_feature.features.textureCompressionBC = VK_FALSE;
    gfx_vk_device_facts missing_extension = good_facts();
    // Removes VK_KHR_swapchain, the first entry of the good device's list.
    missing_extension.extensions.erase(missing_extension.extensions.begin());

    // The verdict is fixed when the device is built, and the argument of can_run only decides
    // whether a level 2 refusal counts. The same old driver therefore gives true when forced and
    // false when not, while level 3 stays false either way.
    EXPECT_TRUE(gfx_vk_physical_device(old_driver, no_switches()).can_run(true));
    EXPECT_FALSE(gfx_vk_physical_device(old_driver, no_switches()).can_run(false));
    EXPECT_FALSE(gfx_vk_physical_device(missing_feature, no_switches()).can_run(true));
    EXPECT_FALSE(gfx_vk_physical_device(missing_extension, no_switches()).can_run(true));
}

TEST(gfx_vk_device_check, extension_lists_and_optional_bits)
{
    gfx_vk_device_facts facts = good_facts();
    facts.extensions.push_back(extension("VK_KHR_maintenance4"));
    facts.extensions.push_back(extension("VK_KHR_dedicated_allocation"));
    // The required extension that became core in 1.3: it is listed by the device, yet must be
    // absent from the expected list below. VK_KHR_maintenance4 is core in 1.3 as well, but
    // optional, and so it is kept.
    facts.extensions.push_back(extension("VK_KHR_spirv_1_4"));
    gfx_vk_device_options options;
    // Switching off an optional extension leaves the level at 0. Switching off a required one, as
    // the swapchain verdict case does, refuses the device at level 3.
    options.switched_off = { "VK_KHR_dedicated_allocation" };
    const gfx_vk_physical_device device(facts, options);

    // Required extensions that 1.3 made core are not enabled; optional ones are whenever usable, core or not; a
    // switched-off optional one is dropped without a word.
    const std::vector<std::string> expected = { "VK_KHR_swapchain", "VK_KHR_external_semaphore",
        "VK_KHR_external_memory", "VK_EXT_memory_budget", "VK_KHR_maintenance4" };
    EXPECT_EQ(device.extensions(), expected);
    // has_extension answers for what the device lists, not for what will be enabled, so a
    // switched-off extension is still reported here. Use extensions() to learn what a device is to
    // be created with.
    EXPECT_TRUE(device.has_extension("VK_KHR_dedicated_allocation"));
    // A 1.3 device has every optional bit whether or not the extensions are listed.
    EXPECT_EQ(device.optional_extensions(), 0x0Eu);
    EXPECT_EQ(device.status().level, 0);
}

TEST(gfx_vk_device_check, identity_texts)
{
    gfx_vk_device_facts facts = good_facts("Big  GPU 9000");
    // Adds NVIDIA's third field, eight bits wide from bit 6, so the version decodes to 552.12.3.
    // The helper fills in only major and minor.
    facts.properties.driverVersion = nvidia_driver(552, 12) | (3u << 6);
    facts.properties.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 275);
    const uint8_t luid[8] = { 0x01, 0x0a, 0x00, 0xff, 0x10, 0x02, 0x30, 0x04 };
    std::memcpy(facts.id_properties.deviceLUID, luid, 8);
    facts.id_properties.deviceLUIDValid = VK_TRUE;
    // Bytes 0 to 15 appear in the identifier as 000102 up to 0f, which shows both the byte order
    // and the two digits for each byte.
    for (int i = 0; i < 16; ++i)
        facts.id_properties.deviceUUID[i] = static_cast<uint8_t>(i);
    const gfx_vk_physical_device device(facts, no_switches());

    // The name is returned untouched, with its double space. Only the identifier drops the spaces,
    // giving BigGPU9000 after the UUID and the LUID.
    EXPECT_EQ(device.get_name(), "Big  GPU 9000");
    EXPECT_EQ(device.get_version_string(), "Vulkan: 1.3.275, driver: 552.12.3");
    EXPECT_EQ(device.luid_string(), "010a00ff10023004");
    EXPECT_EQ(device.get_identifier_string(), "000102030405060708090a0b0c0d0e0f-010a00ff10023004-BigGPU9000");
    EXPECT_EQ(device.device_kind, gfx_vk_device_class_discrete);

    // Without the leading zeros these two would both print "1233".
    EXPECT_NE(gfx_vk_hex_bytes(std::vector<uint8_t> { 0x01, 0x23, 0x03 }),
        gfx_vk_hex_bytes(std::vector<uint8_t> { 0x12, 0x03, 0x03 }));
}

TEST(gfx_vk_device_check, driver_versions_decode_per_vendor)
{
    struct decode_case {
        int32_t vendor;
        // The raw 32-bit number from the driver. Its layout depends on the vendor, so the same
        // number can mean different versions.
        uint32_t packed;
        gfx_vk_version want;
    };
    // NVIDIA uses fields of 10, 8 and 8 bits, so 98 sits at bit 14 and 7 at bit 6. Intel keeps its
    // build in the low 14 bits, which hold up to 16383. AMD and unknown vendors use Vulkan's own
    // layout, with the minor at bit 12 and the patch in the low 12 bits, so (2 << 22) | 213 reads
    // as 2.0.213.
    const decode_case cases[] = {
        { gfx_vk_vendor_nvidia, (526u << 22) | (98u << 14) | (7u << 6), { 526, 98, 7 } },
        { gfx_vk_vendor_intel, (101u << 14) | 5186u, { 101, 5186, 0 } },
        { gfx_vk_vendor_amd, (2u << 22) | (0u << 12) | 213u, { 2, 0, 213 } },
        { gfx_vk_vendor_unknown, VK_MAKE_API_VERSION(0, 25, 0, 7), { 25, 0, 7 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(gfx_vk_decode_driver_version(c.vendor, c.packed), c.want) << c.vendor;
}

TEST(gfx_vk_device_check, switches_from_the_command_line)
{
    // One object shared by the whole program, so whatever is parsed here would still be there for
    // later tests if it were not cleared.
    command_line_options& line = get_command_line_options();
    // The text after "--gfx_no_" is either an extension name, which ends up in the switched-off
    // list, or a queue switch such as transfer, which ends up in the queue switches.
    line.parse_only("--force_run --gfx_no_VK_KHR_swapchain --gfx_no_transfer --gfx_external_gpu --no_robust_buffers");
    // Both reads must come before the clear. The expectations run after it, so they also show that
    // the two results keep their values without the command line.
    const gfx_vk_device_options options = gfx_vk_device_options::from_command_line();
    const gfx_vk_device_switches switches = gfx_vk_device_switches::from_command_line();
    line.clear();

    EXPECT_TRUE(options.force_run);
    EXPECT_TRUE(options.external_gpu);
    EXPECT_FALSE(options.bypass_driver);
    EXPECT_TRUE(options.is_switched_off("VK_KHR_swapchain"));
    EXPECT_FALSE(options.is_switched_off("VK_KHR_external_memory"));
    EXPECT_TRUE(switches.queues.no_transfer);
    EXPECT_FALSE(switches.queues.no_async_compute);
    EXPECT_TRUE(switches.no_robust_buffers);
}

// Ranking and choice.

std::unique_ptr<gfx_vk_physical_device> made_up(
    const char* name, std::function<void(gfx_vk_device_facts&)> change = {}, const gfx_vk_device_options& options = {})
{
    // Builds a device from the good facts under the given name, ready to be put in a list that
    // owns it. The change runs after the name is set, and the options decide the verdict at
    // construction, so they cannot be altered for a finished device.
    gfx_vk_device_facts facts = good_facts(name);
    // Calling an empty std::function throws, and the default argument is empty.
    if (change)
        change(facts);
    return std::make_unique<gfx_vk_physical_device>(facts, options);
}

// Reduces a ranked list to its names so that the whole order can be compared at once. A device
// below 1.3 would show up as an empty name, because it does not take its name over from the facts.
std::vector<std::string> names(const gfx_vk_physical_device_list& devices)
{
    std::vector<std::string> result;
    for (const auto& device : devices)
        result.push_back(device->get_name());
    return result;
}

void integrated(gfx_vk_device_facts& f) { f.properties.deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU; }

TEST(gfx_vk_device_ranking, order_of_preference)
{
    {
        SCOPED_TRACE("discrete before integrated");
        gfx_vk_physical_device_list devices;
        devices.push_back(made_up("integrated", integrated));
        devices.push_back(made_up("discrete"));
        // The list is sorted in place, and the second argument tells whether the run is forced.
        gfx_vk_rank_physical_devices(devices, false);
        EXPECT_EQ(names(devices), (std::vector<std::string> { "discrete", "integrated" }));
    }
    {
        SCOPED_TRACE("external GPUs keep the runtime's order");
        gfx_vk_device_options external;
        // With this switch the discrete card is classed as external, and the ranking no longer
        // moves it ahead of the integrated one. The switch is read when the device is built, hence
        // the options passed to made_up.
        external.external_gpu = true;
        gfx_vk_physical_device_list devices;
        devices.push_back(made_up("integrated", integrated, external));
        devices.push_back(made_up("discrete", {}, external));
        gfx_vk_rank_physical_devices(devices, false);
        EXPECT_EQ(names(devices), (std::vector<std::string> { "integrated", "discrete" }));
        EXPECT_EQ(devices[1]->device_kind, gfx_vk_device_class_external);
    }
    {
        SCOPED_TRACE("a refused discrete GPU goes behind a usable integrated one");
        gfx_vk_physical_device_list devices;
        // Driver 500.0 is too old, so the card gets level 2. Whether a device can run weighs more
        // than its class, which puts it behind the integrated one until the run is forced.
        devices.push_back(made_up("discrete", [](auto& f) { f.properties.driverVersion = nvidia_driver(500, 0); }));
        devices.push_back(made_up("integrated", integrated));
        gfx_vk_rank_physical_devices(devices, false);
        EXPECT_EQ(names(devices), (std::vector<std::string> { "integrated", "discrete" }));
        gfx_vk_rank_physical_devices(devices, true); // forced, both can run: the class decides again
        EXPECT_EQ(names(devices), (std::vector<std::string> { "discrete", "integrated" }));
    }
    {
        SCOPED_TRACE("equals keep the runtime's order");
        gfx_vk_physical_device_list devices;
        // All three have the same class and verdict, so a sort that does not preserve the order of
        // equals could shuffle them and change the default device.
        for (const char* name : { "first", "second", "third" })
            devices.push_back(made_up(name));
        gfx_vk_rank_physical_devices(devices, false);
        EXPECT_EQ(names(devices), (std::vector<std::string> { "first", "second", "third" }));
    }
}

TEST(gfx_vk_device_ranking, choice_by_name_luid_or_identifier)
{
    gfx_vk_physical_device_list devices;
    devices.push_back(made_up("first"));
    // The LUID begins with byte 0x0b, so its text is 0b followed by fourteen zeros. The last UUID
    // byte makes the identifier differ from the first device's in that part too.
    devices.push_back(made_up("second", [](auto& f) {
        f.id_properties.deviceLUIDValid = VK_TRUE;
        f.id_properties.deviceLUID[0] = 0x0b;
        f.id_properties.deviceUUID[15] = 0xee;
    }));
    // No wish means the first device of the list, so the caller has to rank the list before
    // choosing.
    EXPECT_EQ(gfx_vk_choose_physical_device(devices, "")->get_name(), "first");
    EXPECT_EQ(gfx_vk_choose_physical_device(devices, "second")->get_name(), "second");
    EXPECT_EQ(gfx_vk_choose_physical_device(devices, "0b00000000000000")->get_name(), "second");
    EXPECT_EQ(gfx_vk_choose_physical_device(devices, devices[1]->get_identifier_string())->get_name(), "second");
    // The LUID must match as text with its leading zero. This one has sixteen digits as well but
    // names a different LUID, so the choice falls back to the first device, just as it does for an
    // unknown name.
    EXPECT_EQ(gfx_vk_choose_physical_device(devices, "b000000000000000")->get_name(), "first");
    EXPECT_EQ(gfx_vk_choose_physical_device(devices, "nothing")->get_name(), "first");
    // Null is returned only for an empty list here. A wish that matches nothing still gives a
    // device.
    EXPECT_EQ(gfx_vk_choose_physical_device({}, "first"), nullptr);
}

TEST(gfx_vk_device_ranking, pick_gives_the_chosen_verdict_to_the_instance)
{
    gfx_startup_status status;
    gfx_vk_physical_device_list none;
    // With no device at all the pick still reports through the status, at level 3, so a caller can
    // tell the user why startup stopped.
    gfx_vk_pick_physical_device(none, no_switches(), "", status);
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(status.message, "No Vulkan capable device found");

    gfx_vk_physical_device_list devices;
    // The unknown vendor gives level 1 and the 1.2 device below gives level 3. The chosen status
    // must carry the first one's level and message, not the worst of the list.
    devices.push_back(made_up("old", [](auto& f) { f.properties.vendorID = 0x10005; }));
    devices.push_back(made_up("new", [](auto& f) { f.properties.apiVersion = api_1_2; }));
    gfx_startup_status chosen;
    gfx_vk_pick_physical_device(devices, no_switches(), "", chosen);
    EXPECT_EQ(chosen.level, 1);
    EXPECT_EQ(chosen.message, devices[0]->status().message);
}

TEST(gfx_vk_device_ranking, device_list_text)
{
    gfx_vk_physical_device_list devices;
    devices.push_back(made_up("usable"));
    devices.push_back(made_up("odd", [](auto& f) { f.properties.vendorID = 0x10005; }));
    devices.push_back(made_up("broken", [](auto& f) {
        f.features.depthClamp = VK_FALSE;
        f.features.largePoints = VK_FALSE;
    }));
    // Refused before its name and version are taken over, so entry 3 in the text has an empty name
    // and an empty version line.
    devices.push_back(made_up("ancient", [](auto& f) { f.properties.apiVersion = api_1_2; }));
    // The odd device shows driver 550.160.0 although it has the same packed number as the others.
    // An unknown vendor is decoded with the minor at bit 12 instead of 14, and 40 << 14 equals 160
    // << 12. The bridge distance is the largest 32-bit value for all four, as the made-up facts do
    // not set one. Message lines are indented by three tabs, one line each.
    const std::string want = std::string("\nDiscovered Vulkan devices, in order of preference:\n")
        + "\t (0) usable\n\t\tVulkan: 1.3.0, driver: 550.40.0\n\t\tLUID: <none>\n\t\tBridge distance: 4294967295\n"
        + "\t\tThis device is usable\n"
        + "\t (1) odd\n\t\tVulkan: 1.3.0, driver: 550.160.0\n\t\tLUID: <none>\n\t\tBridge distance: 4294967295\n"
        + "\t\tThis device is not officially supported but might run:\n"
        + "\t\t\tYour graphics card is not known to Corvida and might not be properly supported.\n"
        + "\t (2) broken\n\t\tVulkan: 1.3.0, driver: 550.40.0\n\t\tLUID: <none>\n\t\tBridge distance: 4294967295\n"
        + "\t\tThis device is unusable because:\n\t\t\t" + feature_header + "\n\t\t\tdepthClamp\n\t\t\tlargePoints\n"
        + "\t (3) \n\t\t\n\t\tLUID: <none>\n\t\tBridge distance: 4294967295\n"
        + "\t\tThis device is unusable because:\n"
        + "\t\t\tYour graphics drivers cannot support Vulkan Corvida. Corvida requires Vulkan 1.3 support or newer\n"
        + "\n";
    EXPECT_EQ(gfx_vk_device_list_text(devices), want);
}

// Queue selection.

std::vector<gfx_vk_queue_family> families_of(std::initializer_list<std::pair<VkQueueFlags, bool>> flags_and_present)
{
    // Families are numbered by their position in the list, so the indices expected from the
    // selection can be read off the order in which a case writes them.
    std::vector<gfx_vk_queue_family> families;
    uint32_t index = 0;
    for (const auto& [flags, present] : flags_and_present) {
        gfx_vk_queue_family f;
        f.family_index = index++;
        f.properties = family(flags);
        f.can_present = present;
        families.push_back(f);
    }
    return families;
}

TEST(gfx_vk_queue_selection, roles_from_families)
{
    constexpr VkQueueFlags gct = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    constexpr VkQueueFlags ct = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    constexpr VkQueueFlags t = VK_QUEUE_TRANSFER_BIT;
    constexpr VkQueueFlags sparse = VK_QUEUE_SPARSE_BINDING_BIT;
    struct selection_case {
        const char* name;
        std::vector<gfx_vk_queue_family> families;
        gfx_vk_queue_switches switches;
        // In order: graphics, present, compute and transfer family, then whether transfer is
        // dedicated, whether an async compute family exists, and the failure text. An index of -1
        // means none. Compute is -1 when there is no separate family for it, while transfer falls
        // back to the graphics family.
        gfx_vk_queue_selection want;
    };
    // In "sparse binding preferred" family 1 wins graphics although it cannot present, so present
    // goes to family 0. With families gct, ct and t, compute takes 1 and transfer takes 2. The
    // switches are written as no async compute, then no transfer. Switching async compute off sets
    // compute to -1 but still reports that the family is there. A failure leaves the other roles
    // filled in as far as they were found.
    const selection_case cases[] = {
        { "one family for everything", families_of({ { gct | sparse, true } }), {},
            { 0, 0, -1, 0, false, false, nullptr } },
        { "graphics family without sparse binding", families_of({ { gct, true } }), {},
            { 0, 0, -1, 0, false, false, nullptr } },
        { "sparse binding preferred", families_of({ { gct, true }, { gct | sparse, false } }), {},
            { 1, 0, -1, 1, false, false, nullptr } },
        { "dedicated transfer and async compute", families_of({ { gct, true }, { ct, false }, { t, false } }), {},
            { 0, 0, 1, 2, true, true, nullptr } },
        { "transfer switched off", families_of({ { gct, true }, { ct, false }, { t, false } }), { false, true },
            { 0, 0, 1, 0, false, true, nullptr } },
        { "async compute switched off", families_of({ { gct, true }, { ct, false } }), { true, false },
            { 0, 0, -1, 0, false, true, nullptr } },
        { "present from another family", families_of({ { gct, false }, { t, true } }), {},
            { 0, 1, -1, 1, true, false, nullptr } },
        { "no graphics family", families_of({ { ct, true } }), {},
            { -1, 0, 0, -1, false, true, "Failed to find a sufficient generic queue" } },
        { "nothing presents", families_of({ { gct, false } }), {},
            { 0, -1, -1, 0, false, false, "Failed to find a sufficient presentation queue" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const gfx_vk_queue_selection got = gfx_vk_select_queue_families(c.families, c.switches);
        EXPECT_EQ(got.graphics, c.want.graphics);
        EXPECT_EQ(got.present, c.want.present);
        EXPECT_EQ(got.compute, c.want.compute);
        EXPECT_EQ(got.transfer, c.want.transfer);
        EXPECT_EQ(got.dedicated_transfer, c.want.dedicated_transfer);
        EXPECT_EQ(got.async_compute_family_present, c.want.async_compute_family_present);
        // Compares the texts and not the pointers, with null standing for an empty text on both
        // sides.
        EXPECT_STREQ(got.failure ? got.failure : "", c.want.failure ? c.want.failure : "");
    }
}

// The creation plan.

TEST(gfx_vk_device_plan, enables_only_what_the_device_has)
{
    gfx_vk_device_facts facts = good_facts();
    facts.features.wideLines = VK_FALSE;
    facts.features.alphaToOne = VK_TRUE;
    facts.features.robustBufferAccess = VK_FALSE;
    facts.features.sparseBinding = VK_TRUE; // without the residency features sparse memory stays off
    facts.features12.bufferDeviceAddress = VK_TRUE;
    facts.features13.maintenance4 = VK_TRUE;
    // The feature flag and the listed extension are separate facts, and the plan needs both before
    // it enables the extension.
    facts.extended_dynamic_state = true; // supported but not listed: not enabled
    facts.pageable_memory = true;
    facts.extensions.push_back(extension("VK_EXT_pageable_device_local_memory")); // without memory priority
    facts.extensions.push_back(extension("VK_KHR_push_descriptor"));
    const gfx_vk_physical_device device(facts, no_switches());
    gfx_vk_device_switches switches;
    // Asking is not enough: the device reports sparseBinding without the two residency features,
    // so both the feature and sparse_bindings are expected to stay off.
    switches.want_sparse_memory = true;
    // The last argument tells whether the instance has surface capabilities 2, which only matters
    // for full-screen exclusive.
    const gfx_vk_device_plan plan = gfx_vk_plan_device(device, switches, false);

    // The optional features turned off above are dropped quietly. Only required ones are recorded
    // as missing.
    EXPECT_TRUE(plan.missing_required.empty());
    EXPECT_TRUE(plan.features.samplerAnisotropy);
    EXPECT_TRUE(plan.features.alphaToOne);
    EXPECT_FALSE(plan.features.wideLines);
    EXPECT_FALSE(plan.features.robustBufferAccess);
    EXPECT_FALSE(plan.features.sparseBinding);
    EXPECT_FALSE(plan.sparse_bindings);
    EXPECT_TRUE(plan.features12.bufferDeviceAddress);
    EXPECT_TRUE(plan.features13.dynamicRendering);
    // The compute shaders' workgroup sizes are ids (SPIR-V 1.6), which only run with maintenance4.
    EXPECT_TRUE(plan.features13.maintenance4);
    EXPECT_FALSE(plan.has_extended_dynamic_state);
    EXPECT_FALSE(plan.pageable_device_local_memory);
    EXPECT_TRUE(plan.push_descriptors);
    // The pageable memory extension is listed by the device but absent here, because the plan
    // drops it when memory priority is not there to go with it.
    const std::vector<std::string> expected = { "VK_KHR_swapchain", "VK_KHR_external_semaphore",
        "VK_KHR_external_memory", "VK_EXT_memory_budget", "VK_KHR_push_descriptor" };
    EXPECT_EQ(plan.extensions, expected);
}

TEST(gfx_vk_device_plan, sampler_arrays_are_indexed_per_fragment_only_where_the_device_can)
{
    // The 2D layer's texture table asks for it; a device without it is still a good device, with no table.
    for (const VkBool32 supported : { VK_FALSE, VK_TRUE }) {
        SCOPED_TRACE(supported ? "supported" : "not supported");
        gfx_vk_device_facts facts = good_facts();
        facts.features12.shaderSampledImageArrayNonUniformIndexing = supported;
        const gfx_vk_physical_device device(facts, no_switches());
        const gfx_vk_device_plan plan = gfx_vk_plan_device(device, gfx_vk_device_switches {}, false);
        EXPECT_TRUE(plan.missing_required.empty());
        EXPECT_EQ(plan.features12.shaderSampledImageArrayNonUniformIndexing, supported);
    }
}

TEST(gfx_vk_device_plan, switches_and_vendors)
{
    gfx_vk_device_facts facts = good_facts();
    facts.properties.vendorID = 0x8086;
    // 101.6000 is above the Intel minimum of 101.5186, so the device passes its check and the plan
    // is judged only on vendor and switches.
    facts.properties.driverVersion = (101u << 14) | 6000u;
    // All three sparse features are on, unlike in the test above that has only sparseBinding, so
    // here the request for sparse memory is granted.
    facts.features.sparseResidencyBuffer = VK_TRUE;
    facts.features.sparseResidencyImage2D = VK_TRUE;
    facts.features.sparseBinding = VK_TRUE;
    facts.extended_dynamic_state = true;
    for (const char* name : { "VK_KHR_push_descriptor", "VK_EXT_extended_dynamic_state", "VK_AMD_buffer_marker",
             "VK_EXT_full_screen_exclusive" })
        facts.extensions.push_back(extension(name));
    const gfx_vk_physical_device intel(facts, no_switches());

    gfx_vk_device_switches switches;
    switches.no_robust_buffers = true;
    switches.want_sparse_memory = true;
    gfx_vk_device_plan plan = gfx_vk_plan_device(intel, switches, false);
    EXPECT_FALSE(plan.push_descriptors); // never on Intel
    EXPECT_FALSE(plan.features.robustBufferAccess);
    EXPECT_TRUE(plan.sparse_bindings);
    EXPECT_TRUE(plan.features.sparseResidencyImage2D);
    EXPECT_TRUE(plan.has_extended_dynamic_state);
    EXPECT_TRUE(plan.amd_buffer_marker);
    EXPECT_FALSE(plan.full_screen_exclusive); // needs the instance's surface capabilities 2

    // Resetting drops both earlier switches. Robust buffer access therefore comes back, and sparse
    // bindings go off although the device still supports them, because nobody asks for them now.
    switches = {};
    // Takes the AMD buffer marker out of the plan even though the device still lists the
    // extension.
    switches.no_aftermath = true;
    plan = gfx_vk_plan_device(intel, switches, true);
    EXPECT_TRUE(plan.features.robustBufferAccess);
    EXPECT_FALSE(plan.amd_buffer_marker);
    EXPECT_TRUE(plan.full_screen_exclusive);
    EXPECT_FALSE(plan.sparse_bindings);

    // The chain links the enabled extension records after the core ones, and nothing else.
    void* head = plan.chain();
    std::vector<VkStructureType> chain;
    // Feature records all begin with sType and pNext, so the list can be walked through the
    // generic base structure until pNext is null. The core VkPhysicalDeviceFeatures has no such
    // header and cannot be a link, so the walk begins at the 1.1 record.
    for (auto* node = static_cast<VkBaseOutStructure*>(head); node; node = node->pNext)
        chain.push_back(node->sType);
    EXPECT_EQ(chain,
        (std::vector<VkStructureType> { VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES,
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_FEATURES_EXT }));
}

TEST(gfx_vk_device_plan, a_forced_device_never_gets_a_missing_feature)
{
    gfx_vk_device_facts facts = good_facts();
    facts.features.multiViewport = VK_FALSE;
    facts.features13.dynamicRendering = VK_FALSE;
    const gfx_vk_physical_device device(facts, no_switches());
    // Missing features are level 3, so even a forced run refuses this device. The plan is made
    // anyway to show that it leaves the bits off by itself and does not lean on that refusal.
    ASSERT_FALSE(device.can_run(true));
    const gfx_vk_device_plan plan = gfx_vk_plan_device(device, {}, false);
    EXPECT_FALSE(plan.features.multiViewport);
    EXPECT_FALSE(plan.features13.dynamicRendering);
    // One entry for multiViewport and one for dynamicRendering: required features are gathered
    // from the core and the 1.3 record alike.
    EXPECT_EQ(plan.missing_required.size(), 2u);
}

TEST(gfx_vk_device_plan, a_device_without_usable_queues_stays_incomplete)
{
    // Forced past "no present queue", the device must stop before it makes anything and never pass for a device.
    gfx_vk_device_facts facts = good_facts();
    facts.family_can_present = { false };
    const gfx_vk_physical_device physical_device(facts, no_switches());
    // Having no present queue is only level 2, so forcing gets past the check. The constructor is
    // then the last place that can stop.
    ASSERT_TRUE(physical_device.can_run(true));
    gfx_vk_physical_device* physical = const_cast<gfx_vk_physical_device*>(&physical_device);
    gfx_vk_logical_device device(physical, gfx_vk_device_switches {}, false, false);
    // Construction does not report failure by itself, so a caller has to ask is_complete() before
    // using the device. Until then the queue pointers may be null.
    EXPECT_FALSE(device.is_complete());
    EXPECT_EQ(device.graphics_queue(), nullptr);
    EXPECT_TRUE(device.queues().empty());
    EXPECT_EQ(device.diagnostic_bits(), 3u); // the memory-budget extension is listed
}

TEST(gfx_vk_device_plan, memory_budget_is_chained_only_when_enabled)
{
    VkPhysicalDeviceMemoryProperties2 properties {};
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget {};
    // Without the extension the query must go out with an untouched chain, because a structure
    // from an extension the device lacks may not be passed to the driver. The return value tells
    // the caller whether the budget record will be filled in.
    EXPECT_FALSE(gfx_vk_chain_memory_budget(false, properties, budget));
    EXPECT_EQ(properties.pNext, nullptr);
    EXPECT_TRUE(gfx_vk_chain_memory_budget(true, properties, budget));
    EXPECT_EQ(properties.pNext, &budget);
    // The helper sets the structure type itself, so callers can pass a budget record that is
    // merely zeroed.
    EXPECT_EQ(budget.sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
}

TEST(gfx_vk_device_plan, format_capabilities_from_features)
{
    using cap = gfx_texture_capability;
    struct caps_case {
        const char* name;
        gfx_render_surface_format format;
        VkFormatFeatureFlags features;
        cap want;
    };
    // Which feature bit makes a render target depends on the format: depth formats look only at
    // the depth-stencil bit and colour formats only at the colour bit, so the wrong kind gives
    // none. Linear filtering without plain sampling is ignored, leaving only copy_source in that
    // case. The mask 0x1FFFF turns on the low 17 bits, which cover each feature tested here.
    const caps_case cases[] = {
        { "depth with colour features only", gfx_render_surface_format::depth32f,
            VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT, cap::none },
        { "depth attachment", gfx_render_surface_format::depth24_stencil8,
            VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT,
            cap::render_target | cap::sampling },
        { "colour ignores the depth feature", gfx_render_surface_format::rgba8,
            VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT, cap::none },
        { "linear filtering needs sampling", gfx_render_surface_format::rgba8,
            VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT | VK_FORMAT_FEATURE_TRANSFER_SRC_BIT, cap::copy_source },
        { "everything", gfx_render_surface_format::rgba16f, 0x1FFFF,
            cap::render_target | cap::blending | cap::sampling | cap::sampling_linear | cap::storage_image
                | cap::copy_source | cap::copy_destination | cap::blit_source | cap::blit_destination },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are cast to plain numbers so that a failure prints the two masks.
        EXPECT_EQ(
            static_cast<uint32_t>(gfx_vk_format_capabilities(c.format, c.features)), static_cast<uint32_t>(c.want));
    }
    // Every format with device-layer information has a Vulkan format.
    for (const gfx_format_info& info : gfx_format_table())
        EXPECT_NE(gfx_vk_format_of(info.format), VK_FORMAT_UNDEFINED) << gfx_render_surface_format_name(info.format);
}

// The device on lavapipe.

// Every word of a feature record that is on must be on in the supported record.
template <class Record>
void expect_subset(const Record& enabled, const Record& supported, size_t offset, const char* name)
{
    // The records are read as arrays of VkBool32 starting at the offset, which must skip sType and
    // pNext where a record has them. On a 64-bit build the 1.1 record is 64 bytes with a 16-byte
    // header, so (64 - 16) / 4 gives 12 words. A failure names the word by its index after the
    // header.
    const auto* e = reinterpret_cast<const VkBool32*>(reinterpret_cast<const char*>(&enabled) + offset);
    const auto* s = reinterpret_cast<const VkBool32*>(reinterpret_cast<const char*>(&supported) + offset);
    for (size_t i = 0; i < (sizeof(Record) - offset) / sizeof(VkBool32); ++i)
        EXPECT_TRUE(!e[i] || s[i]) << name << " word " << i;
}

// Every device test of this program starts the device with sparse memory asked for, so that creation with the
// sparse features (which lavapipe has) is exercised on the real driver too.
class lavapipe_device_test : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        // The options have to be in place before the base SetUp, which brings up the device that
        // the tests reach through m_device.
        gfx_vk_test_device_options("--gfx_want_sparse_memory");
        gfx_vk_device_test::SetUp();
    }
};

TEST_F(lavapipe_device_test, lavapipe_passes_the_device_check)
{
    const gfx_vk_physical_device* physical = m_device->vk_physical_device();
    // lavapipe's vendor is unknown to the program: a warning, never a refusal.
    EXPECT_LE(gfx_vk_test_device_status().level, 1) << gfx_vk_test_device_status().message;
    EXPECT_TRUE(physical->can_run(false));
    EXPECT_EQ(physical->optional_extensions(), 0x0Eu);
    EXPECT_FALSE(physical->queue_families().empty());
    EXPECT_TRUE(m_device->is_complete());
    EXPECT_NE(m_device->get_device(), VK_NULL_HANDLE);
    EXPECT_EQ(m_device->diagnostic_bits(), 3u);
    // Searching backwards from position 0 can only match at the start, so this checks the prefix
    // and leaves the minor version open.
    EXPECT_EQ(m_device->api_version_text().rfind("Vulkan 1.", 0), 0u) << m_device->api_version_text();
    EXPECT_EQ(m_device->driver_version_text(), gfx_vk_version_text(physical->driver_version()));
}

TEST_F(lavapipe_device_test, device_has_its_queues_and_only_supported_features)
{
    // These are assertions and not expectations because the queues are used further down, where a
    // null pointer would crash the whole test program.
    ASSERT_NE(m_device->graphics_queue(), nullptr);
    ASSERT_NE(m_device->presentation_queue(), nullptr);
    ASSERT_NE(m_device->transfer_queue(), nullptr);
    for (gfx_vk_queue* queue : m_device->queues())
        EXPECT_NE(queue->handle(), VK_NULL_HANDLE);
    EXPECT_EQ(m_device->get_root_queue(), static_cast<gfx_queue*>(m_device->graphics_queue()));
    EXPECT_FALSE(m_device->queue_family_indices().empty());

    const gfx_vk_physical_device* physical = m_device->vk_physical_device();
    // The 1.1, 1.2 and 1.3 records all start with sType and pNext followed by VkBool32 members, so
    // the offset of the first flag in one serves for all three. The core record has no header and
    // is compared from 0.
    const size_t header = offsetof(VkPhysicalDeviceVulkan11Features, storageBuffer16BitAccess);
    expect_subset(m_device->enabled_features(), physical->features(), 0, "core");
    expect_subset(m_device->enabled_features11(), physical->features11(), header, "1.1");
    expect_subset(m_device->enabled_features12(), physical->features12(), header, "1.2");
    expect_subset(m_device->enabled_features13(), physical->features13(), header, "1.3");
    // Holds because SetUp asked for sparse memory and lavapipe supports the residency features.
    // With default switches the plan would leave it off.
    EXPECT_TRUE(m_device->sparse_bindings());
    EXPECT_TRUE(m_device->enabled_features().sparseResidencyBuffer);
    EXPECT_TRUE(m_device->enabled_features13().dynamicRendering);
    EXPECT_TRUE(m_device->enabled_features13().maintenance4);
    EXPECT_TRUE(m_device->enabled_features12().timelineSemaphore);
    for (const std::string& name : m_device->enabled_extensions())
        EXPECT_TRUE(physical->has_extension(name)) << name;
}

TEST_F(lavapipe_device_test, enumeration_reads_every_device_of_the_runtime)
{
    const gfx_vk_instance* instance = gfx_vk_find_instance();
    ASSERT_NE(instance, nullptr);
    gfx_vk_physical_device_list devices;
    // Enumerates again from the same instance with default settings, into a list of its own, so
    // the instance's own devices are not disturbed.
    ASSERT_EQ(gfx_vk_enumerate_physical_devices(instance->m_instance, {}, {}, devices), VK_SUCCESS);
    // Refused devices stay in the list with their verdict instead of being dropped, so the two
    // counts must agree.
    ASSERT_EQ(devices.size(), instance->m_devices.size());
    bool found_lavapipe = false;
    for (const auto& device : devices) {
        SCOPED_TRACE(device->get_name());
        EXPECT_NE(device->get_device(), VK_NULL_HANDLE);
        EXPECT_FALSE(device->get_version_string().empty());
        // The machine may have other devices, including some that are refused early, so only
        // agreement is asked for: either there is a count and a list of families, or there is
        // neither.
        EXPECT_EQ(device->queue_family_count() > 0, !device->queue_families().empty());
        // Lavapipe reports a device name that begins with llvmpipe, followed by details that vary
        // between machines, so only the start is compared.
        if (device->get_name().rfind("llvmpipe", 0) == 0) {
            found_lavapipe = true;
            EXPECT_TRUE(device->can_run(false)) << device->status().message;
        }
    }
    EXPECT_TRUE(found_lavapipe);
}

TEST_F(lavapipe_device_test, memory_budget_and_formats)
{
    ASSERT_TRUE(m_device->has_memory_budget()); // lavapipe lists the extension
    VkPhysicalDeviceMemoryProperties2 properties {};
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget {};
    ASSERT_TRUE(m_device->read_memory_budget(properties, budget));
    // Checked with an assertion first, since the next line reads the budget of heap 0.
    ASSERT_GT(properties.memoryProperties.memoryHeapCount, 0u);
    EXPECT_GT(budget.heapBudget[0], 0u);

    const gfx_format_info& rgba8 = m_device->get_format_info(gfx_render_surface_format::rgba8);
    // The device fills its format table with the native Vulkan format, stored as a plain number,
    // hence the cast.
    EXPECT_EQ(rgba8.backend_format, static_cast<uint32_t>(VK_FORMAT_R8G8B8A8_UNORM));
    EXPECT_TRUE(gfx_has_capabilities(rgba8.capabilities,
        gfx_texture_capability::render_target | gfx_texture_capability::sampling
            | gfx_texture_capability::copy_source));
    const gfx_format_info& depth = m_device->get_format_info(gfx_render_surface_format::depth32f);
    EXPECT_TRUE(gfx_has_capabilities(depth.capabilities, gfx_texture_capability::render_target));
    // Depth formats are not given blending whatever the driver reports, the same rule as in the
    // made-up format cases.
    EXPECT_FALSE(gfx_has_capabilities(depth.capabilities, gfx_texture_capability::blending));
    EXPECT_NE(m_device->empty_descriptor_layout(), VK_NULL_HANDLE);
    EXPECT_NE(m_device->empty_descriptor_set(), VK_NULL_HANDLE);
}

} // namespace
