// The capability record and its reports, the device identifier, the video-memory verdict and the hardware check,
// from device facts the test injects through the recording device.

#include "core/debug/alert.h"
#include "core/gfx/gfx_device_capabilities.h"
#include "core/gfx/gfx_startup_status.h"
#include "core/gfx/tests/gfx_recording_commands.h"
#include "core/types/command_line_options.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Holds copies of the strings, because the reporter receives references and the tests read the
// texts after the alert call has returned.
struct captured_alert {
    std::string title;
    std::string message;
    std::string detail;
    uint32_t type = 0;
};
// Global because the reporter is a plain function with no pointer to the fixture. It outlives a
// single test, so it must be emptied before each use.
std::vector<captured_alert> s_captured_alerts;

// Only records and then returns, even for alert_error_exit, so a test can go on and inspect an
// alert of that type. The unnamed parameters are dropped.
void capture_alert(const std::string& title, const std::string& message, const std::string& detail, const std::string&,
    uint32_t type, const char*, uint32_t)
{
    s_captured_alerts.push_back({ title, message, detail, type });
}

// Alerts go to the list instead of the console, and the command line is empty, for the test's length.
struct capabilities_fixture : ::testing::Test {
    void SetUp() override
    {
        s_captured_alerts.clear();
        set_alert_reporter(&capture_alert);
        get_command_line_options().clear();
    }
    // The reporter and the command line belong to the whole process. Without this reset, a
    // "--force_run" parsed by one test would still be set for whatever runs next.
    void TearDown() override
    {
        set_alert_reporter(nullptr);
        get_command_line_options().clear();
    }
};

TEST_F(capabilities_fixture, the_bucket_follows_async_compute_and_ends_the_report)
{
    for (bool async : { false, true }) {
        SCOPED_TRACE(async ? "async compute" : "graphics only");
        gfx_recording_device::setup options;
        // The detected capability and the compute queue are switched together, so the device is
        // tested with both or with neither.
        options.detected.async_compute_avail = async;
        options.make_compute_queue = async;
        gfx_recording_command_device device(options);
        device.start();
        EXPECT_EQ(device.caps().bucket, async ? 2 : 1);
        const std::string report = gfx_capability_report_text(device.caps());
        const std::string ending = std::string("\nThis video card is bucketed as: ")
            + (async ? "Vulkan with async compute" : "Vulkan") + "\n";
        // Must be fatal: with a report shorter than the ending, the unsigned subtraction below
        // would wrap and substr would throw.
        ASSERT_GE(report.size(), ending.size());
        EXPECT_EQ(report.substr(report.size() - ending.size()), ending);
    }
}

TEST(gfx_capability_report, prints_every_entry_in_its_place)
{
    // Fields not set here print their defaults, and some of those are 1: native_reverse_z,
    // has_reverse_z and persistent map. Changing a default in gfx_device_caps therefore changes
    // the expected text.
    gfx_device_caps caps;
    caps.anisotropic_avail = true;
    // Printed as 16: the fraction is cut off, where rounding would give 17.
    caps.max_anisotropy = 16.7f;
    caps.max_samples = 3;
    caps.max_texture_size = 16384;
    caps.max_texture_units = 32;
    caps.sparse_bindings = true;
    caps.sparse_page_size = 65536;
    caps.coarse_timer_avail = true;
    caps.bucket = 1;
    // Compared as one string, so spacing counts too. Every table row ends with a tab before its
    // line break, also after the last entry.
    const std::string want = "\n"
                             "anisotropic_avail   : 1\tcoarse_timer_avail  : 1\tprecise_timer_avail : 0\t"
                             "tess_avail          : 0\tgeom_avail          : 0\t\n"
                             "viewport_arr        : 0\tlayer_arr           : 0\tnative_reverse_z    : 1\t"
                             "has_reverse_z       : 1\t\n"
                             "persistent map      : 1\tmsaa shader write   : 0\tshader float16      : 0\t"
                             "shader int16        : 0\t\n"
                             "rebar_avail         : 0\talpha_to_one_avail  : 0\tmsaa_storage_image_avail: 0\t\n"
                             "sparse bindings     : 1\tsparse page size    : 65536\t\n"
                             "max iso filtering   : 16\n"
                             "max samples         : 3\n"
                             "max texture size    : 16384 (hardware limit)\n"
                             "max tex units       : 32\n"
                             "\n"
                             "This video card is bucketed as: Vulkan\n";
    EXPECT_EQ(gfx_capability_report_text(caps), want);
}

TEST(gfx_diagnostics_report, shows_memory_only_when_the_device_can_report_it)
{
    struct diagnostics_case {
        const char* name;
        uint32_t bits;
        std::string want;
    };
    // Only 0 prints "none". With 2 the heading stays but no name follows it; 3 adds the lowest
    // bit, and that brings in the name and the two memory lines.
    const diagnostics_case cases[] = {
        { "no features", 0, "Diagnostics         : none\n\n" },
        { "no memory budget extension", 2, "Diagnostics         : \n\n" },
        { "memory", 3,
            "Diagnostics         : memory\t\nDevice memory       : 1073741824\nHost memory         : 4096\n\n\n" },
    };
    // Four different values show which ones are printed: elements 0 and 2 appear in the report, 1
    // and 3 do not.
    const uint64_t usage[4] = { 1073741824, 2147483648, 4096, 8192 };
    for (const diagnostics_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_diagnostics_report_text(c.bits, usage), c.want);
    }
}

TEST(gfx_physical_device, the_identifier_joins_the_bytes_and_the_name_without_white_space)
{
    struct identifier_case {
        const char* name;
        const char* device_name;
        bool luid_valid;
        std::string want;
    };
    const identifier_case cases[] = {
        { "no luid", "Recording GPU", false, "00112233445566778899aabbccddeeff-RecordingGPU" },
        { "with luid", "GPU", true, "00112233445566778899aabbccddeeff-0102030405060708-GPU" },
        { "tabs and new lines in the name", " Mesa\tlavapipe \n(LLVM 15) ", false,
            "00112233445566778899aabbccddeeff-Mesalavapipe(LLVM15)" },
    };
    for (const identifier_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_recording_physical_device device(c.device_name);
        // Gives 00, 11, 22 up to ff (15 * 0x11 = 255). The first byte shows that leading zeros are
        // kept, and the last ones that the digits are lower case.
        for (int i = 0; i < 16; ++i)
            device.uuid[i] = uint8_t(i * 0x11);
        // The bytes are filled in for every case, so luid_valid alone decides whether
        // 0102030405060708 appears in the identifier.
        for (int i = 0; i < 8; ++i)
            device.luid[i] = uint8_t(i + 1);
        device.luid_valid = c.luid_valid ? 1 : 0;
        EXPECT_EQ(device.get_identifier_string(), c.want);
    }
}

TEST(gfx_minimum_vram, refuses_a_card_below_the_minimum_with_two_lines)
{
    gfx_startup_status enough;
    // Exactly the minimum passes and leaves the status untouched; one byte less, further down, is
    // refused.
    gfx_check_minimum_vram(nullptr, enough, 1800000000);
    EXPECT_EQ(enough.level, 0);
    EXPECT_EQ(enough.message, "");

    gfx_startup_status short_of_it;
    // An earlier message has to survive: the refusal is added after it on a new line. The reported
    // size is in units of 2^30 bytes, 1799999999 / 1073741824 = 1.676, shown as 1.68.
    short_of_it.add_message("Driver 1.2");
    gfx_check_minimum_vram(nullptr, short_of_it, 1799999999);
    EXPECT_EQ(short_of_it.level, 2);
    EXPECT_EQ(short_of_it.message,
        "Driver 1.2\nYour graphics card does not have enough VRAM.\n"
        "Corvida needs a graphics card with at least 2 gb of VRAM, your card reports 1.68 gb");
    // Level 2 stops a normal start but gives way to a forced one.
    EXPECT_FALSE(short_of_it.can_run(false));
    EXPECT_TRUE(short_of_it.can_run(true));

    // A level already above 2 stays where it is.
    gfx_startup_status worse;
    worse.level = 3;
    // 512u << 20 is 536870912 bytes, well below the minimum, so the check does fail here and would
    // raise a lower level to 2.
    gfx_check_minimum_vram(nullptr, worse, 512u << 20);
    EXPECT_EQ(worse.level, 3);
}

TEST_F(capabilities_fixture, the_driver_verdict_decides_between_notice_error_and_nothing)
{
    struct verdict_case {
        const char* name;
        int32_t level;
        bool force_run;
        uint32_t alert_type; // 0: no alert
        const char* title;
    };
    // Forcing turns the error of level 2 into a notice but has no effect on level 3. Level 1 gives
    // a notice without being forced.
    const verdict_case cases[] = {
        { "good driver", 0, false, 0, "" },
        { "degraded", 1, false, alert_notice, "Failed to properly initialize the graphics system!" },
        { "unsupported", 2, false, alert_error_exit, "Old driver" },
        { "unsupported, forced", 2, true, alert_notice, "Old driver" },
        { "cannot run", 3, false, alert_error_exit, "Old driver" },
        { "cannot run, forced anyway", 3, true, alert_error_exit, "Old driver" },
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture resets these once per test, but this loop starts several devices. Without
        // the reset, alerts would add up and "--force_run" would carry over into the next case.
        s_captured_alerts.clear();
        get_command_line_options().clear();
        if (c.force_run)
            get_command_line_options().parse_only("--force_run");
        // Declared before the device that gets its address, so it is destroyed after it.
        gfx_recording_physical_device physical;
        physical.m_driver_info.level = c.level;
        physical.m_driver_info.message = "Driver 0.9 is too old";
        // Level 1 has no user text. Its alert then takes a general title, and the technical
        // message moves into the body.
        physical.m_driver_info.user_message = c.level == 1 ? "" : "Old driver";
        gfx_recording_device::setup options;
        options.detected.pipeline_cache_enabled = true; // what detection does without "--no_shader_cache"
        gfx_recording_command_device device(options, &physical);
        device.start();
        // Stands before the early continue so that the good driver is covered too: the cache is
        // off after start() at every level, although detection had it on.
        EXPECT_FALSE(device.caps().pipeline_cache_enabled);
        if (c.alert_type == 0) {
            EXPECT_TRUE(s_captured_alerts.empty());
            continue;
        }
        // Exactly one alert per start, and fatal because element 0 is read next.
        ASSERT_EQ(s_captured_alerts.size(), 1u);
        const captured_alert& alert = s_captured_alerts[0];
        EXPECT_EQ(alert.type, c.alert_type);
        EXPECT_EQ(alert.title, c.title);
        if (c.level == 1)
            EXPECT_EQ(alert.message, "Driver 0.9 is too old"); // no user text: the technical one
        else if (c.alert_type == alert_notice)
            EXPECT_EQ(alert.message, "Your system does not meet Corvida's hardware requirements.");
        else
            EXPECT_EQ(alert.message, "First, try updating or re-installing your graphics drivers.");
    }
}

TEST(gfx_view_routing, needs_viewport_arrays_or_layer_arrays_with_one_sample)
{
    struct routing_case {
        const char* name;
        bool viewport_arrays;
        bool layer_arrays;
        uint32_t samples;
        bool want;
    };
    // Viewport arrays are enough at any sample count listed here, while layer arrays count only
    // with a single sample.
    const routing_case cases[] = {
        { "viewport arrays", true, false, 4, true },
        { "layers, one sample", false, true, 1, true },
        { "layers, multisampled", false, true, 4, false },
        { "neither", false, false, 1, false },
    };
    for (const routing_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_device_caps caps;
        caps.viewport_arrays = c.viewport_arrays;
        caps.layer_arrays = c.layer_arrays;
        gfx_rendering_pipeline_info info;
        // The sample count sits in byte 7 above the lowest bit: 4 samples are stored as 8 and 1
        // sample as 2.
        info.bytes[7] = uint8_t(c.samples << 1);
        EXPECT_EQ(gfx_can_route_views(caps, info), c.want);
    }
}

}
