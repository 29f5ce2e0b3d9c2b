#pragma once
// The recording back end of the graphics layer's tests: a logical device made of CPU objects. It records what it
// is asked (one line per call), makes buffers that keep their bytes in memory, and lets the test set what a real
// driver would decide: the queues the device has, the capabilities it detects, the memory budget it reports, the
// verdict of its driver check, and a clock. A real GPU shows only what it has (one queue and one memory type on
// lavapipe); this device shows every path.
//
// Threads: the call log and the counters are locked, so drawing threads may use one device together.

#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_sampler.h"
#include "core/gfx/gfx_window.h"
#include "core/gfx/tests/gfx_recording_transfer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class gfx_recording_physical_device final : public gfx_physical_device {
public:
    explicit gfx_recording_physical_device(std::string name = "Recording GPU")
        : m_name(std::move(name))
    {
    }
    std::string get_name() const override { return m_name; }
    std::string get_version_string() const override { return "1.3.0"; }
    gfx_startup_status get_driver_info() const override { return m_driver_info; }

    std::string m_name;
    gfx_startup_status m_driver_info;
};

// A static buffer that keeps its bytes in memory. Counts its destructions in a counter the test owns.
class gfx_recording_buffer final : public gfx_buffer_static {
public:
    gfx_recording_buffer(gfx_logical_device* device, std::string_view name, uint64_t size, uint32_t usage,
        std::atomic<int>* destroyed = nullptr);
    ~gfx_recording_buffer() override;
    gfx_memory_ref get_memory_ref() override { return { uint64_t(uintptr_t(m_bytes.data())), m_bytes.size(), 0, 0 }; }
    void* begin_specify() override { return m_bytes.data(); }
    void end_specify() override { }
    void provide_storage() override { }

    std::vector<uint8_t> m_bytes;
    uint32_t m_usage = 0;
    std::atomic<int>* m_destroyed = nullptr; // not owned
};


// A clock the test advances by hand.
struct gfx_recording_clock {
    std::atomic<uint64_t> nanoseconds { 0 };
    void advance(uint64_t ns) { nanoseconds.fetch_add(ns); }
};

class gfx_recording_buffer_factory;

class gfx_recording_device : public gfx_logical_device {
public:
    // Options a test sets before the device comes to life.
    struct setup {
        gfx_device_caps detected; // what detect_capabilities finds
        bool make_root_queue = true;
        bool make_compute_queue = false;
        bool make_transfer_queue = false;
        bool make_transfer_coordinator = true;
        uint32_t diagnostic_bits = 0;
        uint64_t memory_usage[4] = {}; // device usage, device budget, host usage, host budget
    };

    explicit gfx_recording_device(gfx_physical_device* physical_device = nullptr);
    gfx_recording_device(const setup& options, gfx_physical_device* physical_device);
    ~gfx_recording_device() override;

    // The call log: one line per recorded call, in order.
    std::vector<std::string> calls() const;
    void record(std::string line) const;
    // How many log lines start with the prefix.
    size_t count_calls(std::string_view prefix) const;

    setup m_setup;
    gfx_recording_transfer_coordinator m_coordinator { this };
    gfx_recording_clock m_clock;
    std::atomic<int> m_buffers_destroyed { 0 };
    gfx_sampler_cache m_sampler_cache;
    std::atomic<int> m_samplers_created { 0 };
    // The queues come_to_life installs, by kind (root, async compute, transfer): the device's own plain queues,
    // unless a test puts its own here before the device comes to life.
    gfx_queue* m_queue_for_kind[3] = {};

    // gfx_logical_device
    std::string get_device_name() const override { return "Recording device"; }
    std::string get_backend_name() const override { return "recording"; }
    void retire_completed() override;
    bool is_idle() override { return true; }
    void wait_idle() override { }
    void save_memory_report() override { record("save_memory_report"); }
    uint8_t get_depth_format() const override { return 0; }
    uint8_t get_depth_stencil_format() const override { return 0; }
    uint8_t get_window_surface_format() const override { return 10; }
    void get_queues(gfx_queue** root, gfx_queue** async_compute, gfx_queue** transfer) override;

    // gfx_device_capabilities
    uint32_t get_buffer_alignment() const override { return 256; }
    std::string get_driver_version() const override { return "1.0"; }
    std::string get_renderer_name() const override { return "recording"; }
    std::string get_api_version() const override { return "1.3"; }
    void detect_capabilities() override;
    gfx_startup_status get_driver_info() const override;

    // gfx_device_diagnostics
    void get_memory_usage(uint64_t out[4]) const override;

    // Factories: buffers are real CPU objects; what the device layer's own tests do not need answers none.
    gfx_object_handle<gfx_descriptor_set> create_descriptor_set(const void*, uint32_t) override { return {}; }
    // Plain layouts and recording templates (gfx_recording_descriptors.h).
    gfx_object_handle<gfx_descriptor_set_layout> create_descriptor_set_layout(
        gfx_shader_module* module, const gfx_descriptor_layout_desc& desc) override;
    gfx_object_handle<gfx_descriptor_set_update_template> create_descriptor_set_update_template(
        gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc) override;
    gfx_object_handle<gfx_depth_probe> create_depth_probe(uint32_t, uint32_t) override { return {}; }
    // Device-neutral render passes (gfx_recording_descriptors.cpp).
    gfx_object_handle<gfx_render_pass> create_render_pass(
        const gfx_render_pass_desc& desc, std::string_view name) override;
    gfx_object_handle<gfx_framebuffer> create_framebuffer(
        const gfx_framebuffer_desc&, gfx_storage_provider*, std::string_view) override
    {
        return {};
    }
    gfx_object_handle<gfx_framebuffer_attachment> create_sampled_attachment(
        const gfx_texture_desc&, const gfx_sampler_desc&, std::string_view) override
    {
        return {};
    }
    gfx_object_handle<gfx_framebuffer_attachment> create_attachment(const gfx_texture_desc&, std::string_view) override
    {
        return {};
    }
    gfx_object_handle<gfx_image_capture> create_image_capture(
        const gfx_image_capture_desc&, uint32_t, std::string_view, gfx_storage_provider*) override
    {
        return {};
    }
    gfx_object_handle<gfx_event> create_event(std::string_view name) override;
    gfx_object_handle<gfx_texture> create_texture(
        const gfx_texture_desc&, const gfx_sampler_desc&, std::string_view, gfx_storage_provider*, bool) override
    {
        return {};
    }
    gfx_object_handle<gfx_texture> create_copy_of_texture(gfx_texture*, const gfx_texture_copy_descriptor&) override
    {
        return {};
    }
    // The device-neutral table: no format has a capability here.
    const gfx_format_info& get_format_info(gfx_render_surface_format format) const override
    {
        return gfx_require_format_info(gfx_format_table(), format);
    }
    gfx_render_surface_format find_supported_format(
        const gfx_render_surface_format* candidates, uint32_t count, gfx_texture_capability required) const override
    {
        return gfx_find_supported_format(gfx_format_table(), candidates, count, required);
    }
    // Through the device's sampler cache, as the back end does.
    gfx_object_handle<gfx_sampler> create_sampler(const gfx_sampler_desc& desc) override;
    gfx_object_handle<gfx_buffer_static> create_static_buffer(
        uint64_t size, uint32_t usage, uint32_t second_value, std::string_view name, uint32_t kind) override;
    gfx_object_handle<gfx_readback_buffer> create_readback_buffer(uint64_t, std::string_view) override { return {}; }
    // Recording allocators from the device's own factory, one list per thread (host blocks for the first, device
    // blocks for the second), so that streaming buffers map through the device as they do on the back end.
    gfx_buffer_allocator* get_buffer_allocator(uint32_t usage) override;
    gfx_buffer_allocator* get_streaming_buffer_allocator(uint32_t usage) override;
    gfx_recording_buffer_factory& buffer_factory() { return *m_buffer_factory; }
    gfx_object_handle<gfx_storage_provider> create_storage_provider() override { return {}; }
    gfx_object_handle<gfx_aliasing_storage_view> create_aliasing_textures_with_desc(
        const gfx_aliasing_storage_view_desc&, gfx_storage_provider*, std::string_view) override
    {
        return {};
    }
    gfx_memory_requirements get_image_memory_requirements(const gfx_texture_desc&) const override { return {}; }
    gfx_memory_requirements get_buffer_memory_requirements(uint64_t size, uint32_t) const override
    {
        return { size, 256, 1 };
    }
    uint64_t get_allocation_granularity() const override { return 65536; }
    gfx_shader_module* create_shader_module(const gfx_shader_module_desc&) override { return nullptr; }
    uint64_t get_shader_fingerprint() const override { return 0; }
    gfx_object_handle<gfx_window> create_window(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
        int32_t, gfx_window*, std::string_view) override
    {
        return {};
    }
    gfx_object_handle<gfx_query> create_query(uint32_t kind, uint32_t count, std::string_view name) override;
    gfx_object_handle<gfx_command_buffer> create_command_buffer(uint32_t, std::string_view) override { return {}; }
    void push_command_buffer(gfx_command_buffer*) override { }
    void pop_command_buffer() override { }
    gfx_command_buffer* get_current_command_buffer() override { return nullptr; }
    gfx_object_handle<gfx_timeline_semaphore> create_timeline_semaphore(std::string_view name) override;
    gfx_object_handle<gfx_perf_report_container> create_perf_report(std::string_view) override { return {}; }

protected:
    void come_to_life() override;
    void fill_index_buffer(gfx_buffer_static* buffer, std::span<const uint32_t> indices) override;

private:
    std::unique_ptr<gfx_queue> m_own_queues[3];
    std::unique_ptr<gfx_recording_buffer_factory> m_buffer_factory;
    mutable std::mutex m_log_lock;
    mutable std::vector<std::string> m_calls; // guarded by m_log_lock
};
