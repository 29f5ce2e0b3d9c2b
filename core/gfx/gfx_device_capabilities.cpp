/*
 * Turns what the back end detected about the graphics card into a bucket, log reports and a
 * verdict on whether start-up may go on. The hardware check drives it: detection fills the
 * capability record, the bucket is derived from it, the report prints both, and then the driver
 * status decides between silence, a warning and an error alert. The report builders take plain
 * values and return strings, so the text can be made without a device. The video-memory check
 * feeds its result into a status of the same type.
 */
#include "core/gfx/gfx_device_capabilities.h"

#include "core/debug/alert.h"
#include "core/debug/byte_size.h"
#include "core/debug/debug_log.h"
#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_settings.h"
#include "core/types/translate.h"
#include "core/types/str_utils.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace {

// Ends in a tab, not a newline, so several flags share one report row until the caller adds the
// line break. The name is padded to 20 columns but never cut: "msaa_storage_image_avail" has 24
// characters and pushes its colon to the right.
void caps_append_flag(std::string& text, const char* name, bool value)
{
    str_append_format(text, "%-20s: ", name);
    str_append_format(text, "%d\t", value ? 1 : 0);
}

void caps_append_limit(std::string& text, const char* name, uint32_t value, const char* suffix = "")
{
    str_append_format(text, "%-20s: ", name);
    str_append_format(text, "%u%s\n", value, suffix);
}

std::string caps_translated(std::string_view text) { return translate_string(text, 0, {}); }

// The status text shown as an alert's title or message: the user's text when there is one.
const std::string& caps_status_text(const gfx_startup_status& status) { return status.get_message(true); }

}

// The base compute_bucket stores only 1 or 2. The record starts at 0, so a report made before the
// bucket is computed prints "Apple Silicon".
const char* gfx_bucket_name(int32_t bucket)
{
    switch (bucket) {
    case 0:
        return "Apple Silicon";
    case 1:
        return "Vulkan";
    case 2:
        return "Vulkan with async compute";
    default:
        return "unknown";
    }
}

bool gfx_can_route_views(const gfx_device_caps& caps, const gfx_rendering_pipeline_info& info)
{
    // The sample count sits in bits 1 to 5 of byte 7, and bit 0 is dropped by the shift. A byte of
    // 0x03 gives 1 sample, 0x08 gives 4. With 4 samples, layer arrays alone are not enough and
    // viewport arrays are needed.
    const uint32_t samples = (info.bytes[7] >> 1) & 0x1F;
    return caps.viewport_arrays || (caps.layer_arrays && samples == 1);
}

int32_t gfx_device_capabilities::compute_bucket()
{
    // Reads a flag that detection fills, so detect_capabilities must have run first; on a fresh
    // record the answer is 1.
    m_caps.bucket = m_caps.async_compute_avail ? 2 : 1;
    return m_caps.bucket;
}

bool gfx_device_capabilities::can_route_views(const gfx_rendering_pipeline_info& info) const
{
    return gfx_can_route_views(m_caps, info);
}

std::string gfx_capability_report_text(const gfx_device_caps& caps)
{
    std::string text;
    text += '\n';
    caps_append_flag(text, "anisotropic_avail", caps.anisotropic_avail);
    caps_append_flag(text, "coarse_timer_avail", caps.coarse_timer_avail);
    caps_append_flag(text, "precise_timer_avail", caps.precise_timer_avail);
    caps_append_flag(text, "tess_avail", caps.tess_avail);
    caps_append_flag(text, "geom_avail", caps.geom_avail);
    text += '\n';
    caps_append_flag(text, "viewport_arr", caps.viewport_arrays);
    caps_append_flag(text, "layer_arr", caps.layer_arrays);
    caps_append_flag(text, "native_reverse_z", caps.native_reverse_z);
    caps_append_flag(text, "has_reverse_z", caps.has_reverse_z);
    text += '\n';
    caps_append_flag(text, "persistent map", caps.persistent_map);
    caps_append_flag(text, "msaa shader write", caps.msaa_shader_write);
    caps_append_flag(text, "shader float16", caps.shader_float16);
    caps_append_flag(text, "shader int16", caps.shader_int16);
    text += '\n';
    caps_append_flag(text, "rebar_avail", caps.rebar_avail);
    caps_append_flag(text, "alpha_to_one_avail", caps.alpha_to_one_avail);
    caps_append_flag(text, "msaa_storage_image_avail", caps.msaa_storage_image);
    text += '\n';
    caps_append_flag(text, "sparse bindings", caps.sparse_bindings);
    str_append_format(text, "%-20s: ", "sparse page size");
    str_append_format(text, "%u\t", caps.sparse_page_size);
    text += '\n';
    // The cast drops any fraction, so a limit of 16.0 prints as 16.
    caps_append_limit(text, "max iso filtering", static_cast<uint32_t>(static_cast<int32_t>(caps.max_anisotropy)));
    // Printed as stored, a base-2 logarithm: a card that supports 8 samples shows 3 here.
    caps_append_limit(text, "max samples", caps.max_samples);
    caps_append_limit(text, "max texture size", caps.max_texture_size, " (hardware limit)");
    caps_append_limit(text, "max tex units", caps.max_texture_units);
    text += '\n';
    text += "This video card is bucketed as: ";
    text += gfx_bucket_name(caps.bucket);
    text += '\n';
    return text;
}

void gfx_device_capabilities::dump_capabilities()
{
    // The report goes in as an argument to "%s", so a percent sign in it is not read as a format.
    // The temporary string lives until the call returns, which keeps the c_str pointer valid.
    debug_log_printf(1, "GFX", "%s", gfx_capability_report_text(m_caps).c_str());
    debug_log_flush_all();
}

void gfx_device_diagnostics::get_memory_usage(uint64_t out[4]) const
{
    // Writes all four entries, so a caller may pass an uninitialised array, but it must have room
    // for four.
    for (int i = 0; i < 4; ++i)
        out[i] = 0;
}

gfx_object_handle<gfx_perf_report> gfx_device_diagnostics::create_memory_report() { return {}; }

std::string gfx_diagnostics_report_text(uint32_t diagnostic_bits, const uint64_t memory_usage[4])
{
    std::string text;
    str_append_format(text, "%-20s: ", "Diagnostics");
    if (diagnostic_bits == 0)
        text += "none";
    else if (diagnostic_bits & 1u)
        text += "memory\t";
    text += '\n';
    // The usage array is read only when bit 0 is set. Entries 0 and 2 are the usages; the budgets
    // in 1 and 3 are not printed.
    if (diagnostic_bits & 1u) {
        str_append_format(text, "%-20s: ", "Device memory");
        str_append_format(text, "%" PRIu64 "\n", memory_usage[0]);
        str_append_format(text, "%-20s: ", "Host memory");
        str_append_format(text, "%" PRIu64 "\n", memory_usage[2]);
        text += '\n';
    }
    text += '\n';
    return text;
}

void gfx_dump_diagnostics(gfx_logical_device& device)
{
    // Starts as zeros and is filled only when the device says it can report memory, the same bit
    // the report text tests before printing it.
    uint64_t usage[4] = {};
    if (device.diagnostic_bits() & 1u)
        device.get_memory_usage(usage);
    debug_log_printf(1, "GFX", "%s", gfx_diagnostics_report_text(device.diagnostic_bits(), usage).c_str());
}

std::string gfx_physical_device::get_identifier_string() const
{
    std::string text;
    // Two hexadecimal digits and the terminating zero. The "%02x" keeps leading zeros, so byte
    // 0x0a becomes "0a" and the 16 identifier bytes always take 32 characters.
    char hex[3];
    for (uint8_t byte : uuid) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    text += '-';
    if (luid_valid) {
        for (uint8_t byte : luid) {
            std::snprintf(hex, sizeof hex, "%02x", byte);
            text += hex;
        }
        text += '-';
    }
    text += get_name();
    std::string compact;
    for (char c : text) {
        // The cast matters: std::isspace is undefined for negative values, which a plain char can
        // hold for non-ASCII bytes in the card's name. A name such as "Card 7 X" ends up as
        // "Card7X".
        if (!std::isspace(static_cast<unsigned char>(c)))
            compact += c;
    }
    return compact;
}

void gfx_check_minimum_vram(
    const gfx_physical_device* physical_device, gfx_startup_status& status, uint64_t largest_device_heap)
{
    (void)physical_device;
    // A heap of exactly 1800000000 bytes passes; one byte less fails. On success the status is
    // left untouched.
    if (largest_device_heap >= gfx_minimum_vram_bytes)
        return;
    const std::string available = UTL_format_byte_size(largest_device_heap);
    status.raise_level(2);
    status.add_message(caps_translated("Your graphics card does not have enough VRAM."));
    // The sentence is translated with its placeholders still in it, so the lookup text is the same
    // for every card; the values go in afterwards.
    status.add_message(fill_placeholders_2(
        caps_translated(
            "Corvida needs a graphics card with at least %1:minimum% of VRAM, your card reports %2:available%"),
        "2 gb", available));
}

void gfx_check_hardware_requirements(gfx_logical_device& device)
{
    // The order matters: the bucket is derived from the detected flags, and the report prints the
    // bucket.
    device.detect_capabilities();
    device.compute_bucket();
    device.dump_capabilities();
    // Detection turns the pipeline cache on unless "--no_shader_cache" is given; this program reads and writes
    // none, and the shader modules, made after this check, look at the flag.
    device.caps().pipeline_cache_enabled = false;

    const gfx_startup_status status = device.get_driver_info();
    if (status.level <= 0)
        return;
    // Level 1 only warns, then returns so that start-up continues.
    if (status.level == 1) {
        VEZARI_alert(caps_translated("Failed to properly initialize the graphics system!"), caps_status_text(status),
            caps_translated("You can still run the simulator, but it might be unstable or have graphical issues."),
            caps_translated("Please visit orrinth.example/requirements for the minimum system requirements for running "
                            "Corvida."),
            alert_notice, __FILE__, __LINE__);
        return;
    }
    // Level 2 is what a card below the video-memory minimum gets. The force-run option turns it
    // into a notice, but it has no effect on levels above 2.
    if (status.level == 2 && gfx_force_run()) {
        VEZARI_alert(caps_status_text(status),
            caps_translated("Your system does not meet Corvida's hardware requirements."),
            caps_translated(
                "You have used the force-run command inline option to run Corvida anyway, but it may crash."),
            caps_translated("Please visit orrinth.example/requirements for system requirements and tech support "
                            "information."),
            alert_notice, __FILE__, __LINE__);
        return;
    }
    // Reached at level 2 without force-run, and at any higher level with or without it.
    VEZARI_alert(caps_status_text(status),
        caps_translated("First, try updating or re-installing your graphics drivers."),
        caps_translated("If this does not help, check your graphics card specifications."),
        caps_translated("For technical support, please visit orrinth.example/support."), alert_error_exit, __FILE__,
        __LINE__);
}
