#pragma once
// The device's capability record and the interfaces around it: what the graphics card can do (filled by the back
// end when the device first comes to life), the diagnostics the device can report, and the physical device the
// back end chose. gfx_logical_device derives from gfx_device_capabilities and gfx_device_diagnostics; the device
// (and with it the record) is made and read on the main thread, then read by every drawing thread.

#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_startup_status.h"

#include <cstdint>
#include <string>

class gfx_perf_report;
struct gfx_rendering_pipeline_info;

// The capability record, with the defaults the device constructor sets.
struct gfx_device_caps {
    int32_t bucket = 0; // 0 "Apple Silicon", 1 "Vulkan", 2 "Vulkan with async compute"
    bool viewport_arrays = false;
    bool layer_arrays = false;
    bool msaa_storage_image = false;
    bool native_reverse_z = true;
    bool has_reverse_z = true;
    bool coarse_timer_avail = false;
    bool precise_timer_avail = false;
    bool capture_without_render_target = false; // image captures make their texture without render-target use
    bool pipeline_cache_enabled = false;
    bool rebar_avail = false;
    bool tess_avail = false;
    bool geom_avail = false;
    bool anisotropic_avail = false;
    float max_anisotropy = 1.0f;
    uint32_t max_samples = 1; // base-2 logarithm of the largest supported sample count
    uint32_t max_texture_size = 0;
    uint32_t max_texture_units = 0;
    bool persistent_map = true;
    bool msaa_shader_write = false;
    bool alpha_to_one_avail = false;
    bool async_compute_avail = false;
    bool shader_float16 = false;
    bool shader_int16 = false;
    bool push_descriptors = false;
    uint32_t dynamic_uniform_buffers_per_layout = 0;
    uint32_t dynamic_storage_buffers_per_layout = 0;
    bool sparse_bindings = false;
    uint32_t sparse_page_size = 0;
    // Flags without a line in the capability report.
    bool precise_occlusion_queries = false;
    bool reshade_workaround = false; // a newer reshade layer is active
    bool snorm16x3_vertex_data = false; // three signed 16-bit components are a vertex format
    bool depth_clamp = false;
    bool non_solid_fill = false;
    bool pageable_memory = false;
    // Shaders may index an array of sampled images with a value that differs between the fragments of one draw
    // (the 2D layer's texture table).
    bool sampled_image_array_dynamic_indexing = false;
    // Graphics pipelines are built when a draw first needs them rather than when a build request names them: a
    // request then only declares the states it will draw with. Set by the program after the device starts; off,
    // every requested pipeline is built ahead of use by background jobs.
    bool pipelines_on_first_use = false;
};

class gfx_device_capabilities {
public:
    // The whole device is destroyed through this destructor.
    virtual ~gfx_device_capabilities() = default;

    virtual uint32_t get_buffer_alignment() const = 0;
    virtual std::string get_driver_version() const = 0;
    virtual std::string get_renderer_name() const = 0;
    virtual std::string get_api_version() const = 0;
    // Fills the record from the device (back end).
    virtual void detect_capabilities() = 0;
    // 2 when async compute is available, else 1; stored in the record and returned.
    virtual int32_t compute_bucket();
    // Writes the capability report to the log.
    virtual void dump_capabilities();
    // Whether draws can go to several views from the vertex shader in a pass with this key.
    bool can_route_views(const gfx_rendering_pipeline_info& info) const;
    // The driver check's verdict.
    virtual gfx_startup_status get_driver_info() const = 0;

    const gfx_device_caps& caps() const { return m_caps; }
    gfx_device_caps& caps() { return m_caps; }

protected:
    gfx_device_caps m_caps;
};

// What the device can report about its memory. Bit 0 of the feature bits: device memory usage can be reported.
class gfx_device_diagnostics {
public:
    virtual ~gfx_device_diagnostics() = default;

    // Device usage, device budget, host usage, host budget in bytes; the base answers zeros.
    virtual void get_memory_usage(uint64_t out[4]) const;
    // A report of the device's memory; the base answers none.
    virtual gfx_object_handle<gfx_perf_report> create_memory_report();

    uint32_t diagnostic_bits() const { return m_diagnostic_bits; }

protected:
    uint32_t m_diagnostic_bits = 0;
};

// The graphics card the back end chose. Owned by the back end; outlives the logical device.
class gfx_physical_device {
public:
    virtual ~gfx_physical_device() = default;

    virtual std::string get_name() const = 0;
    virtual std::string get_version_string() const = 0;
    // The 16 identifier bytes in hexadecimal, "-", the LUID bytes and "-" when the LUID is valid, then the name;
    // without any white space.
    virtual std::string get_identifier_string() const;
    virtual gfx_startup_status get_driver_info() const = 0;

    uint8_t uuid[16] = {};
    uint8_t second_uuid[16] = {};
    uint8_t luid[8] = {};
    uint8_t luid_valid = 0;
    uint32_t device_kind = 0; // 2 integrated, 4 discrete or virtual, 3 external, 1 any other
};

class gfx_logical_device;

// The bucket's name as the capability report prints it ("Vulkan with async compute").
const char* gfx_bucket_name(int32_t bucket);

// Whether the device can send a draw to several views from the vertex shader for a pass with this key: it writes
// the viewport index, or it writes the layer index and the pass has one sample.
bool gfx_can_route_views(const gfx_device_caps& caps, const gfx_rendering_pipeline_info& info);

// The capability report and the diagnostics report as they are logged.
std::string gfx_capability_report_text(const gfx_device_caps& caps);
std::string gfx_diagnostics_report_text(uint32_t diagnostic_bits, const uint64_t memory_usage[4]);

// The smallest largest device-local heap the program runs with.
inline constexpr uint64_t gfx_minimum_vram_bytes = 1800000000;

// The video-memory verdict the back end adds while it picks the physical device: below the minimum the status
// cannot run without "--force_run" and says why in two lines.
void gfx_check_minimum_vram(
    const gfx_physical_device* physical_device, gfx_startup_status& status, uint64_t largest_device_heap);

// The hardware check that coming to life runs: detects the capabilities, computes the bucket, writes the
// capability report and judges the driver (it may warn the user or stop the program). Main thread.
void gfx_check_hardware_requirements(gfx_logical_device& device);
// Writes the diagnostics report to the log. Main thread.
void gfx_dump_diagnostics(gfx_logical_device& device);
