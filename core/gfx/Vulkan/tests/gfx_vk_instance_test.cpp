// The Vulkan instance on the machine's real loader (lavapipe behind Debian's loader). Outside layers are real layer
// manifests the loader finds under the test's own XDG_DATA_HOME; what a loader of this machine cannot do (be a 1.0
// loader, fail a listing, refuse an extension) is stood for by wrapping one of its entry points and passing the
// others through.
#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/types/command_line_options.h"
#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr const char* instance_log_name = "Corvida Installer Log.txt";

// The command line for one scope; the tests run with an empty one otherwise.
class instance_command_line {
public:
    // The options are global to the process, so leftovers are cleared before the text is parsed.
    // The destructor clears again and does not restore what was there before, so these scopes must
    // not be nested.
    explicit instance_command_line(const std::string& text)
    {
        get_command_line_options().clear();
        get_command_line_options().parse_only(text);
    }
    ~instance_command_line() { get_command_line_options().clear(); }
};

// Copies the value, because the pointer from getenv may go stale when the environment changes. An
// unset variable gives nullopt, which keeps it apart from one set to an empty string.
std::optional<std::string> instance_env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// What the loader entry given offers for the layer (null: the loader and its implicit layers), read into all.
VkResult read_offered_extensions(const decltype(gfx_vk_instance_entries::enumerate_instance_extension_properties)& real,
    const char* layer, std::vector<VkExtensionProperties>& all)
{
    // There is room for 64 entries. A longer list makes the entry answer VK_INCOMPLETE, which is
    // handed back as it is, and the callers below treat anything but VK_SUCCESS as a failure. The
    // vector is cut to the real count only on success; otherwise it keeps its 64 slots and must
    // not be used.
    all.resize(64);
    uint32_t n = static_cast<uint32_t>(all.size());
    const VkResult result = real(layer, &n, all.data());
    if (result == VK_SUCCESS)
        all.resize(n);
    return result;
}

// Gives each test an empty layer folder, its own log folder and a controlled environment. A test
// that sends the log to another folder has to point it back at m_log before it ends, as the table
// tests below do. Members are destroyed in reverse order, so m_env ends before the folders its
// variables name.
class instance_suite : public testing::Test {
protected:
    // volk has to find the loader library and fetch the global entry points before any of them can
    // be called, so this runs once, ahead of the first test.
    static void SetUpTestSuite() { ASSERT_EQ(volkInitialize(), VK_SUCCESS) << "no Vulkan loader on this machine"; }

    void SetUp() override
    {
        // No display: no probe window. The user's own layer folders are replaced by the test's.
        m_env.set("DISPLAY", nullptr);
        m_env.set("XDG_DATA_HOME", m_layers.path().c_str());
        m_env.set("XDG_CONFIG_HOME", m_layers.path().c_str());
        // These are the variables the layer test below watches. They start out unset, so a value
        // from the developer's own shell cannot change which layers are kept out.
        for (const char* name : { "DISABLE_VK_LAYER_reshade_1", "VK_LAYER_bandicam_helper_DEBUG_1",
                 "DISABLE_RTSS_LAYER", "VK_LOADER_LAYERS_DISABLE" })
            m_env.set(name, nullptr);
        // The log is opened after the environment is set up, and each test gets a fresh folder, so
        // log() holds no lines of an earlier test.
        debug_log_init(m_log.path());
    }
    void TearDown() override { debug_log_shutdown(); }

    std::string log() const { return m_log.read(instance_log_name); }

    // Options for tests that look at the instance alone: with discovery off, their outcome does
    // not depend on the devices of the machine.
    static gfx_vk_instance_options without_devices()
    {
        gfx_vk_instance_options options;
        options.discover_devices = false;
        return options;
    }

    test_folder m_layers;
    test_folder m_log;
    scoped_env m_env;
};

// Wraps vkCreateInstance to see the environment the loader sees while it makes the instance.
struct create_observer {
    // Fill this in before the instance is made; variables not named here are not recorded in seen.
    std::vector<std::string> names;
    std::map<std::string, std::optional<std::string>> seen;
    int calls = 0;

    // The replacement captures this, so the observer must stay where it is and outlive every call
    // through the entries. The real entry is copied into the lambda, because the member it came
    // from is overwritten in the same statement.
    void wrap(gfx_vk_instance_entries& entries)
    {
        auto real = entries.create_instance;
        entries.create_instance
            = [this, real](const VkInstanceCreateInfo* info, const VkAllocationCallbacks* callbacks, VkInstance* out) {
                  ++calls;
                  // Recorded before the call is passed on, so the values are those in force when
                  // the loader starts its work. A later call would overwrite them, which is why
                  // the test also checks calls.
                  for (const std::string& name : names)
                      seen[name] = instance_env(name.c_str());
                  return real(info, callbacks, out);
              };
    }
};

} // namespace

// Makes an instance with nothing wrapped and an empty command line, and checks the required
// extensions, the optional ones and the absence of a messenger.
TEST_F(instance_suite, the_real_loader_gives_an_instance_with_the_window_system_extensions)
{
    gfx_vk_instance instance(without_devices());
    ASSERT_NE(instance.m_instance, VK_NULL_HANDLE) << instance.m_status.message;
    EXPECT_EQ(instance.m_status.level, 0) << instance.m_status.message;
    // Guards the iterator arithmetic below, which would run past the end of a shorter list.
    ASSERT_GE(instance.m_extensions.size(), 5u);
    // Only the first five names are compared, in order. The optional extensions come after them in
    // the list and have their own test.
    const std::vector<std::string> first(instance.m_extensions.begin(), instance.m_extensions.begin() + 5);
    EXPECT_EQ(first,
        (std::vector<std::string> { "VK_KHR_surface", "VK_KHR_get_physical_device_properties2", "VK_KHR_xlib_surface",
            "VK_KHR_external_memory_capabilities", "VK_KHR_external_semaphore_capabilities" }));
    // Debian's loader offers all of these; frames without a display need the headless surface.
    EXPECT_TRUE(instance.m_has_debug_utils);
    EXPECT_TRUE(instance.m_has_surface_capabilities2);
    EXPECT_TRUE(instance.m_has_headless_surface);
    // No layer was asked for, so nothing reports validation messages.
    EXPECT_EQ(instance.m_messenger, VK_NULL_HANDLE);
    EXPECT_NE(log().find("I/GFX/VK: Vulkan Layers: "), std::string::npos) << log();
}

TEST_F(instance_suite, known_bad_implicit_layers_are_kept_out_while_the_instance_is_made_and_only_then)
{
    // The first three rows show a version limit: versions 0 and 1 are kept out, version 2 stays.
    // The fourth shows that the layer's name need not match exactly. A switch the user has already
    // set keeps its value, "yes" in the fifth row. The last three rows use a variable that holds a
    // list: the name is appended after a comma to "VK_LAYER_other", and is not added twice when it
    // is already there.
    const struct {
        const char* layer;
        int version;
        const char* variable;
        const char* preset; // the user's own value, or null
        const char* while_creating; // what the loader must see
        bool kept_out;
    } cases[] = {
        { "VK_LAYER_reshade", 1, "DISABLE_VK_LAYER_reshade_1", nullptr, "1", true },
        { "VK_LAYER_reshade", 0, "DISABLE_VK_LAYER_reshade_1", nullptr, "1", true },
        { "VK_LAYER_reshade", 2, "DISABLE_VK_LAYER_reshade_1", nullptr, nullptr, false },
        { "VK_LAYER_somebody_reshade", 1, "DISABLE_VK_LAYER_reshade_1", nullptr, "1", true },
        { "VK_LAYER_reshade", 1, "DISABLE_VK_LAYER_reshade_1", "yes", "yes", true },
        { "VK_LAYER_bandicam_helper", 1, "VK_LAYER_bandicam_helper_DEBUG_1", nullptr, "1", true },
        { "VK_LAYER_bandicam_helper", 3, "VK_LAYER_bandicam_helper_DEBUG_1", nullptr, nullptr, false },
        { "VK_LAYER_RTSS", 1, "DISABLE_RTSS_LAYER", nullptr, "1", true },
        { "VK_LAYER_GAMEPP", 9, "VK_LOADER_LAYERS_DISABLE", nullptr, "VK_LAYER_GAMEPP", true },
        { "VK_LAYER_GAMEPP", 1, "VK_LOADER_LAYERS_DISABLE", "VK_LAYER_other", "VK_LAYER_other,VK_LAYER_GAMEPP", true },
        { "VK_LAYER_GAMEPP", 1, "VK_LOADER_LAYERS_DISABLE", "VK_LAYER_GAMEPP", "VK_LAYER_GAMEPP", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layer) + " " + std::to_string(c.version) + " " + (c.preset ? c.preset : "-"));
        test_folder layers;
        scoped_env env;
        env.set("XDG_DATA_HOME", layers.path().c_str());
        // A null preset removes the variable, so the case starts with it unset even if the
        // surroundings had a value.
        env.set(c.variable, c.preset);
        // Each case gets a folder with exactly one outside layer, whose library does not exist: the loader can only
        // ever skip it.
        const std::string manifest = std::string("vulkan/implicit_layer.d/") + c.layer + ".json";
        // The loader accepts an implicit layer only when its manifest names a disabling variable.
        // The one given here is not set by the test, so the manifest itself does not switch the
        // layer off, and the implementation version carries the number under test.
        layers.write(manifest,
            std::string("{ \"file_format_version\": \"1.0.0\", \"layer\": { \"name\": \"") + c.layer
                + "\", \"type\": \"GLOBAL\", \"library_path\": \"libcorvida_no_such_layer.so\", \"api_version\": "
                  "\"1.3.0\", \"implementation_version\": \""
                + std::to_string(c.version)
                + "\", \"description\": \"test layer\", \"disable_environment\": { \"CORVIDA_TEST_NEVER_SET\": "
                  "\"1\" } } }\n");

        gfx_vk_instance_options options = without_devices();
        create_observer observer;
        observer.names = { c.variable };
        // Wrapping has to come before the options are moved into the instance, since the
        // construction uses the entries it was handed.
        observer.wrap(options.entries);
        gfx_vk_instance instance(std::move(options));

        ASSERT_NE(instance.m_instance, VK_NULL_HANDLE) << instance.m_status.message;
        // Exactly one creation means that seen holds the environment of that very call, not of a
        // retry.
        ASSERT_EQ(observer.calls, 1);
        EXPECT_EQ(
            observer.seen[c.variable], c.while_creating ? std::optional<std::string>(c.while_creating) : std::nullopt);
        // has_layer has to answer false for a layer that was kept out and true for one that was
        // let through, although the library named in the manifest cannot be loaded in either case.
        EXPECT_EQ(instance.has_layer(c.layer), !c.kept_out);
        // Programs the installer starts later inherit the user's own environment.
        EXPECT_EQ(instance_env(c.variable), c.preset ? std::optional<std::string>(c.preset) : std::nullopt);
    }
}

// Checks the choice of layers by itself. One instance serves all rows: each row replaces the
// command line and the set of known layers, then asks again, so no further instance has to be
// made.
TEST_F(instance_suite, validation_layers_follow_the_command_line_and_only_layers_that_exist)
{
    gfx_vk_instance instance(without_devices());
    const std::unordered_set<std::string> both = { "VK_LAYER_KHRONOS_validation", "VK_LAYER_LUNARG_gfxreconstruct" };
    const struct {
        const char* command_line;
        std::unordered_set<std::string> available;
        // A vector, because order counts: names given on the command line come back in the order
        // they were written, as the row with two existing names shows, and the validation layer
        // comes before the reconstruct layer when both switches are given.
        std::vector<std::string> want;
    } cases[] = {
        { "", both, {} },
        { "--gfx_validation", both, { "VK_LAYER_KHRONOS_validation" } },
        { "--gfx_validation", {}, {} },
        { "--gfx_printf", both, { "VK_LAYER_KHRONOS_validation" } },
        { "--gfx_validation=VK_LAYER_KHRONOS_validation,VK_LAYER_nobody_has", both, { "VK_LAYER_KHRONOS_validation" } },
        { "--gfx_validation=VK_LAYER_LUNARG_gfxreconstruct,VK_LAYER_KHRONOS_validation", both,
            { "VK_LAYER_LUNARG_gfxreconstruct", "VK_LAYER_KHRONOS_validation" } },
        // A list of names stands instead of the default layer, even when none of them exists.
        { "--gfx_validation=VK_LAYER_nobody_has", both, {} },
        { "--gfx_reconstruct", both, { "VK_LAYER_LUNARG_gfxreconstruct" } },
        { "--gfx_validation --gfx_reconstruct", both,
            { "VK_LAYER_KHRONOS_validation", "VK_LAYER_LUNARG_gfxreconstruct" } },
        { "--gfx_reconstruct", { "VK_LAYER_KHRONOS_validation" }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command_line);
        // Lives to the end of the iteration, so the options are still in place when
        // get_validation_layers runs below.
        instance_command_line command_line(c.command_line);
        instance.m_layer_names = c.available;
        EXPECT_EQ(instance.get_validation_layers(), c.want);
    }
}

TEST_F(instance_suite, each_loader_list_is_read_in_one_call_and_layers_extensions_only_for_validation)
{
    // Each call into the loader has it read every layer manifest and load the implicit layers again: a run reads
    // the loader's version, its extensions and its layers in one call each. Only validation can enable debug
    // utils from a layer, so only a run that asks for it lists the layers' extensions.
    for (const char* command_line : { "", "--gfx_printf", "--gfx_validation" }) {
        // The command line is set before the options and the instance are made, because it decides
        // whether the layers' extensions are listed.
        SCOPED_TRACE(command_line);
        instance_command_line options_scope(command_line);
        gfx_vk_instance_options options = without_devices();
        // The counters are declared before the instance that receives the wrappers, so the
        // references in those lambdas stay valid for as long as the instance lives.
        int version_calls = 0;
        int own_listings = 0;
        int layer_listings = 0;
        std::set<std::string> layers_listed;
        auto real_version = options.entries.enumerate_instance_version;
        options.entries.enumerate_instance_version = [&, real_version](uint32_t* version) {
            ++version_calls;
            return real_version(version);
        };
        auto real = options.entries.enumerate_instance_extension_properties;
        options.entries.enumerate_instance_extension_properties
            = [&, real](const char* layer, uint32_t* count, VkExtensionProperties* properties) {
                  // A null layer asks for the loader's own extensions. Calls for a named layer go
                  // into a set, which shows which layers were asked about but not how often.
                  if (!layer)
                      ++own_listings;
                  else
                      layers_listed.insert(layer);
                  return real(layer, count, properties);
              };
        auto real_layers = options.entries.enumerate_instance_layer_properties;
        options.entries.enumerate_instance_layer_properties
            = [&, real_layers](uint32_t* count, VkLayerProperties* properties) {
                  ++layer_listings;
                  return real_layers(count, properties);
              };
        gfx_vk_instance instance(std::move(options));
        ASSERT_NE(instance.m_instance, VK_NULL_HANDLE) << instance.m_status.message;
        EXPECT_EQ(version_calls, 1);
        EXPECT_EQ(own_listings, 1);
        EXPECT_EQ(layer_listings, 1);
        // The single read must still have delivered real contents; a construction that skipped the
        // lists could otherwise pass the counts.
        EXPECT_TRUE(instance.has_available_extension("VK_KHR_surface"));
        EXPECT_TRUE(instance.has_layer("VK_LAYER_KHRONOS_validation"));
        if (std::string(command_line) == "--gfx_validation") {
            // Every layer the loader offers, the validation layer among them.
            EXPECT_EQ(layers_listed.size(), instance.m_layers.size()) << testing::PrintToString(layers_listed);
            EXPECT_TRUE(layers_listed.contains("VK_LAYER_KHRONOS_validation"));
        } else {
            // This branch covers --gfx_printf as well. That switch selects the validation layer
            // too, yet it does not cause the layers' extensions to be listed.
            EXPECT_TRUE(layers_listed.empty());
        }
    }
}

TEST_F(instance_suite, a_loader_list_longer_than_the_first_read_is_counted_and_read_whole)
{
    // A loader with more extensions and layers than the first read has room for: it answers VK_INCOMPLETE with the
    // room filled, and the construction then asks for the count and reads the whole list, once more if the list
    // grew between the two calls.
    constexpr uint32_t offered = 300;
    gfx_vk_instance_options options = without_devices();
    int extension_calls = 0;
    int layer_calls = 0;
    uint32_t layers_offered = offered;
    auto real = options.entries.enumerate_instance_extension_properties;
    // Stands in for a loader with exactly 300 extensions: the real ones come first and made-up
    // names fill the rest, so VK_KHR_surface is still offered and vkCreateInstance can succeed on
    // the real loader.
    options.entries.enumerate_instance_extension_properties
        = [&, real](const char* layer, uint32_t* count, VkExtensionProperties* properties) {
              ++extension_calls;
              std::vector<VkExtensionProperties> all;
              if (const VkResult result = read_offered_extensions(real, layer, all); result != VK_SUCCESS)
                  return result;
              for (uint32_t i = 0; all.size() < offered; ++i) {
                  VkExtensionProperties extra {};
                  std::snprintf(extra.extensionName, sizeof extra.extensionName, "VK_TEST_extension_%u", i);
                  all.push_back(extra);
              }
              // A null array is the count query of Vulkan's two-call pattern: it reports the size
              // and writes no entries.
              if (!properties) {
                  *count = offered;
                  return VK_SUCCESS;
              }
              // Fills what room there is and reports how much was written. With room for fewer
              // than 300 entries the answer is VK_INCOMPLETE; with 300 or more it is VK_SUCCESS.
              const uint32_t written = std::min(*count, offered);
              std::copy(all.begin(), all.begin() + written, properties);
              *count = written;
              return written < offered ? VK_INCOMPLETE : VK_SUCCESS;
          };
    // The calls run like this: the first read is cut short, the count says 300 and the list then
    // grows to 301, a read with room for 300 is incomplete again, the second count says 301, and
    // the last read fits. That makes the five calls expected below.
    options.entries.enumerate_instance_layer_properties = [&](uint32_t* count, VkLayerProperties* properties) {
        ++layer_calls;
        // The list grows by one after its count was read the first time.
        const uint32_t now = layers_offered;
        if (!properties) {
            *count = now;
            // Set after the count was handed out, so the caller's number is already one short.
            // Later counts set the same 301, so the list grows once and the reading can finish.
            layers_offered = offered + 1;
            return VK_SUCCESS;
        }
        const uint32_t written = std::min(*count, now);
        for (uint32_t i = 0; i < written; ++i) {
            properties[i] = VkLayerProperties {};
            std::snprintf(properties[i].layerName, sizeof properties[i].layerName, "VK_LAYER_TEST_%u", i);
        }
        *count = written;
        return written < now ? VK_INCOMPLETE : VK_SUCCESS;
    };
    gfx_vk_instance instance(std::move(options));
    ASSERT_NE(instance.m_instance, VK_NULL_HANDLE) << instance.m_status.message;
    EXPECT_EQ(instance.m_available_extensions.size(), offered);
    EXPECT_TRUE(instance.has_available_extension("VK_KHR_surface"));
    EXPECT_TRUE(instance.has_available_extension("VK_TEST_extension_0"));
    EXPECT_EQ(extension_calls, 3) << "the first read, the count, the whole list";
    EXPECT_EQ(instance.m_layers.size(), offered + 1);
    // Names are numbered from 0, so number 300 is the entry that appeared after the first count.
    // Finding it proves that the last, longer read was the one kept.
    EXPECT_TRUE(instance.has_layer("VK_LAYER_TEST_300"));
    EXPECT_EQ(layer_calls, 5) << "the first read, the count, a list that grew, the count, the whole list";
}

TEST_F(instance_suite, optional_instance_extensions_are_enabled_only_when_offered)
{
    using choice = gfx_vk_instance::extension_choice;
    // These five names are expected in every row, even for the bare loader that offers nothing:
    // they are requested regardless, and a missing one shows up as a failure of vkCreateInstance
    // instead.
    const std::vector<std::string> base = { "VK_KHR_surface", "VK_KHR_get_physical_device_properties2",
        "VK_KHR_xlib_surface", "VK_KHR_external_memory_capabilities", "VK_KHR_external_semaphore_capabilities" };
    // Appends the optional names after the base, because the comparison below is sensitive to
    // order.
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> names = base;
        names.insert(names.end(), extra.begin(), extra.end());
        return names;
    };
    // The last two rows differ only in validation. A layer that offers debug utils counts when
    // validation is asked for; without it the extension would be requested from a layer that is
    // not enabled.
    const struct {
        const char* name;
        std::unordered_set<std::string> available;
        bool layer_offers_debug_utils;
        bool validation;
        choice want;
    } cases[] = {
        { "bare loader", {}, false, false, { base, false, false } },
        { "everything",
            { "VK_EXT_headless_surface", "VK_KHR_get_surface_capabilities2", "VK_EXT_debug_utils",
                "VK_EXT_debug_report" },
            false, false,
            { with({ "VK_EXT_headless_surface", "VK_KHR_get_surface_capabilities2", "VK_EXT_debug_utils",
                  "VK_EXT_debug_report" }),
                true, true } },
        { "debug utils from a layer, validation asked", {}, true, true,
            { with({ "VK_EXT_debug_utils" }), false, true } },
        { "debug utils from a layer, no validation", {}, true, false, { base, false, false } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called without an instance, so these rows can describe loaders that this machine does
        // not have.
        const choice got = gfx_vk_instance::choose_extensions(c.available, c.layer_offers_debug_utils, c.validation);
        EXPECT_EQ(got.names, c.want.names);
        EXPECT_EQ(got.has_surface_capabilities2, c.want.has_surface_capabilities2);
        EXPECT_EQ(got.has_debug_utils, c.want.has_debug_utils);
    }
}

TEST_F(instance_suite, loader_failures_stop_the_construction_with_their_lines)
{
    const std::string driver_line
        = "Failed to initialize Vulkan. Make sure you have an up to date and Vulkan capable graphics driver.";
    const std::string old_loader = "No Vulkan 1.1 capable instance found\nThis is most likely because of a bad "
                                   "graphics driver install. Please re-install your graphics driver and try again.";
    // Each row breaks one entry point and names the status text, the log lines in the order they
    // must appear, and how often vkCreateInstance may be reached. A count of 0 means that the
    // construction has to stop before it.
    const struct {
        const char* name;
        std::function<void(gfx_vk_instance_entries&)> break_loader;
        std::string status;
        std::vector<std::string> log_lines;
        int creates;
    } cases[] = {
        { "a 1.0 loader without vkEnumerateInstanceVersion",
            [](gfx_vk_instance_entries& e) { e.enumerate_instance_version = {}; }, old_loader, {}, 0 },
        { "a loader that says 1.0.4095",
            [](gfx_vk_instance_entries& e) {
                e.enumerate_instance_version = [](uint32_t* v) {
                    *v = 0x400FFF;
                    return VK_SUCCESS;
                };
            },
            old_loader, {}, 0 },
        { "the extension listing fails",
            [](gfx_vk_instance_entries& e) {
                // Fails the count query and the listing alike, so it makes no difference which of
                // them the construction tries first.
                e.enumerate_instance_extension_properties
                    = [](const char*, uint32_t*, VkExtensionProperties*) { return VK_ERROR_OUT_OF_HOST_MEMORY; };
            },
            driver_line,
            { "E/GFX/VK: Failed to enumerate instance extensions\n",
                "E/GFX/VK: This is NOT a Corvida bug but an issue with your hardware/driver set up!\n" },
            0 },
        { "the layer listing fails",
            [](gfx_vk_instance_entries& e) {
                auto real = e.enumerate_instance_layer_properties;
                e.enumerate_instance_layer_properties = [real](uint32_t* count, VkLayerProperties* layers) {
                    // Only a call with room for layers fails. A count query still gets the real
                    // answer, so the error has to be noticed on the listing itself.
                    return layers ? VK_ERROR_INITIALIZATION_FAILED : real(count, layers);
                };
            },
            driver_line, { "E/GFX/VK: Failed to enumerate layers\n" }, 0 },
        { "vkCreateInstance misses an extension the loader does not offer",
            [](gfx_vk_instance_entries& e) {
                auto real = e.enumerate_instance_extension_properties;
                e.enumerate_instance_extension_properties
                    = [real](const char* layer, uint32_t* count, VkExtensionProperties* properties) {
                          // The loader of a machine without an X11 build: the window surface is not offered.
                          std::vector<VkExtensionProperties> all;
                          if (const VkResult result = read_offered_extensions(real, layer, all); result != VK_SUCCESS)
                              return result;
                          // Removes one required extension from an otherwise real list, so the log
                          // must mark it as not supported while VK_KHR_surface stays supported.
                          std::erase_if(all, [](const VkExtensionProperties& x) {
                              return std::string(x.extensionName) == "VK_KHR_xlib_surface";
                          });
                          if (!properties) {
                              *count = static_cast<uint32_t>(all.size());
                              return VK_SUCCESS;
                          }
                          *count = std::min<uint32_t>(*count, static_cast<uint32_t>(all.size()));
                          std::copy(all.begin(), all.begin() + *count, properties);
                          return VK_SUCCESS;
                      };
                // The refusal is answered here and the real loader is not asked, so the result
                // code in the expected log line is the same on every machine.
                e.create_instance = [](const VkInstanceCreateInfo*, const VkAllocationCallbacks*, VkInstance*) {
                    return VK_ERROR_EXTENSION_NOT_PRESENT;
                };
            },
            driver_line,
            { "E/GFX/VK: Failed to create Vulkan instance, vkCreateInstance() reported "
              "VK_ERROR_EXTENSION_NOT_PRESENT\n",
                "E/GFX/VK: List of requested extensions:\n", "E/GFX/VK: \tVK_KHR_surface (supported)\n",
                "E/GFX/VK: \tVK_KHR_xlib_surface (not supported)\n" },
            1 },
        { "vkCreateInstance answers success without an instance",
            [](gfx_vk_instance_entries& e) {
                e.create_instance = [](const VkInstanceCreateInfo*, const VkAllocationCallbacks*, VkInstance* out) {
                    *out = VK_NULL_HANDLE;
                    // A success code with a null handle must count as a failure, and the log line
                    // then shows VK_SUCCESS as the reported result.
                    return VK_SUCCESS;
                };
            },
            driver_line, { "E/GFX/VK: Failed to create Vulkan instance, vkCreateInstance() reported VK_SUCCESS\n" },
            1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_folder folder;
        // Each case logs into its own folder, so a line left by an earlier case cannot satisfy the
        // search below.
        debug_log_init(folder.path());
        gfx_vk_instance_options options = without_devices();
        // The entries are broken first and the counter is wrapped around the outcome, so calls
        // that reach a broken create_instance are counted as well. In the other order the row's
        // replacement would discard the counter.
        c.break_loader(options.entries);
        int creates = 0;
        if (options.entries.create_instance) {
            auto inner = options.entries.create_instance;
            options.entries.create_instance = [&creates, inner](const VkInstanceCreateInfo* info,
                                                  const VkAllocationCallbacks* callbacks, VkInstance* out) {
                ++creates;
                return inner(info, callbacks, out);
            };
        }
        gfx_vk_instance instance(std::move(options));
        const std::string text = folder.read(instance_log_name);
        EXPECT_EQ(instance.m_status.level, 3);
        EXPECT_EQ(instance.m_status.message, c.status);
        EXPECT_EQ(instance.m_instance, VK_NULL_HANDLE);
        EXPECT_TRUE(instance.m_devices.empty());
        EXPECT_EQ(creates, c.creates);
        // Each search starts where the last line was found, so the lines have to appear in the
        // given order, though others may stand between them. A line that is missing leaves the
        // position alone, and the remaining ones are still checked.
        size_t at = 0;
        for (const std::string& line : c.log_lines) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\n" << text;
            if (found != std::string::npos)
                at = found;
        }
    }
    // The log still points at the last case's folder, whose object is gone by now, so it is moved
    // back to the fixture's folder before TearDown shuts it down.
    debug_log_init(m_log.path());
}

// Calls the messenger callback directly with made-up messages, so no validation layer has to be
// installed and each mix of severity and type can be produced at will.
TEST_F(instance_suite, validation_messages_are_logged_and_only_validation_errors_raise_the_fatal_alert)
{
    const VkDebugUtilsMessageTypeFlagsEXT validation = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    const VkDebugUtilsMessageTypeFlagsEXT performance = VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    const auto warning = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT;
    const auto error = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // The alert needs error severity together with the validation type. The fourth row carries the
    // performance bit as well as the validation bit and raises none. The last two rows contain a
    // text on the ignore list in the middle of the message, and they are neither logged nor
    // raised.
    const struct {
        const char* name;
        VkDebugUtilsMessageSeverityFlagBitsEXT severity;
        VkDebugUtilsMessageTypeFlagsEXT types;
        const char* message;
        const char* command_line;
        bool logged;
        bool alert;
    } cases[] = {
        { "validation error", error, validation, "bad barrier", "", true, true },
        { "validation error, failure allowed", error, validation, "bad barrier", "--gfx_failure_is_an_option", true,
            false },
        { "validation warning", warning, validation, "odd barrier", "", true, false },
        { "performance error", error, performance | validation, "slow copy", "", true, false },
        { "performance warning", warning, performance, "slow copy", "", true, false },
        { "ignored anywhere in the text", error, validation, "at vkCmdSetCheckpointNV here", "", false, false },
        { "ignored identifier", error, validation, "x VUID-vkCmdDrawIndexed-None-07848 y", "", false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_folder folder;
        debug_log_init(folder.path());
        instance_command_line command_line(c.command_line);
        // Has to exist before the callback runs, so that an alert lands here and can be examined.
        alert_capture alerts;
        std::vector<std::string> heard;
        UTL_scoped_services<gfx_vk_validation_services> listener(
            { .on_message = [&heard](VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                const std::string& line) { heard.push_back(line); } });
        VkDebugUtilsObjectNameInfoEXT object {};
        object.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
        object.objectType = VK_OBJECT_TYPE_BUFFER;
        // The handle and name come back in the log as a second, indented line, "0x1234: staging",
        // which must be missing when the message itself is ignored.
        object.objectHandle = 0x1234;
        object.pObjectName = "staging";
        VkDebugUtilsMessengerCallbackDataEXT data {};
        data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        data.pMessage = c.message;
        data.objectCount = 1;
        data.pObjects = &object;
        // VK_FALSE lets the Vulkan call that triggered the message go on; VK_TRUE would ask the
        // layer to abort it.
        EXPECT_EQ(gfx_vk_debug_messenger_callback(c.severity, c.types, &data, nullptr), VK_FALSE);

        const std::string text = folder.read(instance_log_name);
        // The type and severity texts come from the same helpers that the names header offers, so
        // this checks how the line is put together. The alert checks further down spell the flag
        // names out.
        const std::string line = "E/GFX/VK: Vulkan (" + gfx_vk_debug_type_flags_name(c.types) + ", "
            + gfx_vk_debug_severity_flags_name(c.severity) + "): " + c.message + "\n";
        EXPECT_EQ(text.find(line) != std::string::npos, c.logged) << text;
        EXPECT_EQ(text.find("E/GFX/VK: \t0x1234: staging\n") != std::string::npos, c.logged) << text;
        // The validation job hears exactly what is logged.
        EXPECT_EQ(heard.size(), c.logged ? 1u : 0u);
        if (!heard.empty()) {
            // Listeners get the line without the log's prefix and line break, so both are added
            // back before the comparison.
            EXPECT_EQ("E/GFX/VK: " + heard[0] + "\n", line);
        }
        // This has to be an ASSERT: the block below reads the first alert, which would be out of
        // range in an empty list.
        ASSERT_EQ(alerts.alerts().size(), c.alert ? 1u : 0u);
        if (c.alert) {
            const captured_alert& alert = alerts.alerts()[0];
            EXPECT_EQ(alert.title, "Encountered Vulkan validation layer error!");
            EXPECT_EQ(alert.message, "VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT");
            EXPECT_EQ(alert.detail, "VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT");
            EXPECT_EQ(alert.link_text, c.message);
            EXPECT_EQ(alert.type, 5u);
        }
    }
    debug_log_init(m_log.path());
}

// Counts the calls of vkEnumeratePhysicalDevices while it lives: volk's entry is swapped for a counting one (an
// instance made meanwhile would load the real one again).
struct physical_device_call_counter {
    // The state is static because volk's entry is a plain function pointer and only a lambda
    // without captures converts to one. It follows that two counters must not be alive at the same
    // time.
    static inline int calls = 0;
    static inline PFN_vkEnumeratePhysicalDevices real = nullptr;
    physical_device_call_counter()
    {
        calls = 0;
        // The real entry must be saved before it is overwritten; otherwise the replacement would
        // call itself without end.
        real = vkEnumeratePhysicalDevices;
        vkEnumeratePhysicalDevices = [](VkInstance instance, uint32_t* count, VkPhysicalDevice* devices) {
            ++calls;
            return real(instance, count, devices);
        };
    }
    ~physical_device_call_counter() { vkEnumeratePhysicalDevices = real; }
};

TEST_F(instance_suite, the_physical_devices_are_read_in_one_call)
{
    // Every call has the loader ask each driver and layer for its devices again.
    gfx_vk_instance instance(without_devices());
    ASSERT_NE(instance.m_instance, VK_NULL_HANDLE) << instance.m_status.message;
    gfx_vk_physical_device_list devices;
    {
        // The counter starts after the instance exists, so calls made during construction are not
        // counted, and the block gives the real entry back before the test goes on.
        physical_device_call_counter counter;
        ASSERT_EQ(gfx_vk_enumerate_physical_devices(instance.m_instance, gfx_vk_present_query {},
                      gfx_vk_device_options::from_command_line(), devices),
            VK_SUCCESS);
        EXPECT_EQ(physical_device_call_counter::calls, 1);
    }
    // Shows that the single call really delivered devices and did not just ask for their number.
    ASSERT_FALSE(devices.empty());
}

// The one test here that uses default options, so the construction also discovers the devices of
// the machine.
TEST_F(instance_suite, lavapipe_is_discovered_and_its_verdict_becomes_the_instances)
{
    gfx_vk_instance instance;
    ASSERT_NE(instance.m_instance, VK_NULL_HANDLE) << instance.m_status.message;
    ASSERT_FALSE(instance.m_devices.empty()) << log();
    gfx_vk_physical_device* chosen = instance.choose_physical_device();
    ASSERT_NE(chosen, nullptr);
    // The list owns its devices and the choice is a plain pointer into it, so the chosen device is
    // usable only while the instance keeps the list. Here the choice has to be the first entry.
    EXPECT_EQ(chosen, instance.m_devices.front().get());
    // Compared after the choice was made: the instance has to carry the same level and message as
    // the chosen device.
    EXPECT_EQ(instance.m_status.level, chosen->status().level);
    EXPECT_EQ(instance.m_status.message, chosen->status().message);
    EXPECT_TRUE(instance.m_status.can_run(false)) << instance.m_status.message;
}
