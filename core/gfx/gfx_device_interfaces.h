#pragma once
// The factory interfaces of the graphics device, in one place so that a reader sees everything the device makes.
// gfx_logical_device derives from all of them (and from the capability and diagnostics interfaces of
// gfx_device_capabilities.h); the back end implements them.
//
// Contract of every factory operation unless it says otherwise:
// - the caller owns the result: it comes in a handle that carries the creator's reference;
// - a drawing thread calls it, one on which the device is current (gfx_logical_device::attach_thread);
// - failure answers a null handle; a broken invariant is fatal (gfx_abort), never a null answer.
//
// Index:
//   creating resources: descriptor sets, depth probes, render passes, framebuffers, image captures, events,
//     textures, samplers, buffers, storage, pipelines, shader modules, windows, queries, timeline semaphores,
//     perf reports, frame captures
//   recording: the per-thread command-buffer stack
//   frame work: the transfer coordinator the device flushes at the end of each frame

#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_object.h"

#include <cstdint>
#include <functional>
#include <string_view>

// Objects made by the factories below (each declared by its own header).
class gfx_aliasing_storage_view;
class gfx_buffer;
class gfx_buffer_allocator;
class gfx_buffer_static;
class gfx_command_buffer;
class gfx_depth_probe;
class gfx_descriptor_set;
class gfx_descriptor_set_layout;
class gfx_descriptor_set_update_template;
class gfx_event;
class gfx_framebuffer;
class gfx_framebuffer_attachment;
class gfx_frame_capture;
class gfx_image_capture;
class gfx_perf_report;
class gfx_perf_report_container;
class gfx_query;
class gfx_readback_buffer;
class gfx_render_pass;
class gfx_sampler;
class gfx_shader_module;
class gfx_storage_provider;
class gfx_texture;
class gfx_timeline_semaphore;
class gfx_transfer_buffer;
class gfx_transfer_encoder;
class gfx_logical_device;
class gfx_window;

// Descriptions passed to the factories (each declared by its own header).
struct gfx_aliasing_storage_view_desc;
struct gfx_descriptor_layout_desc;
struct gfx_format_info;
struct gfx_image_capture_desc;
struct gfx_framebuffer_desc;
struct gfx_render_pass_desc;
struct gfx_sampler_desc;
struct gfx_shader_module_desc;
struct gfx_texture_copy_descriptor;
struct gfx_texture_desc;
struct gfx_update_template_desc;

// Size and alignment of the memory an image or buffer needs.
struct gfx_memory_requirements {
    uint64_t size = 0;
    uint64_t alignment = 0;
    uint32_t memory_type_bits = 0;
};

class gfx_descriptor_set_factory {
public:
    virtual ~gfx_descriptor_set_factory() = default;
    virtual gfx_object_handle<gfx_descriptor_set> create_descriptor_set(const void* data, uint32_t count) = 0;
    virtual gfx_object_handle<gfx_descriptor_set_layout> create_descriptor_set_layout(
        gfx_shader_module* module, const gfx_descriptor_layout_desc& desc)
        = 0;
    virtual gfx_object_handle<gfx_descriptor_set_update_template> create_descriptor_set_update_template(
        gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc)
        = 0;
};

class gfx_depth_probe_factory {
public:
    virtual ~gfx_depth_probe_factory() = default;
    virtual gfx_object_handle<gfx_depth_probe> create_depth_probe(uint32_t ring_size, uint32_t depth_format) = 0;
};

class gfx_render_pass_factory {
public:
    virtual ~gfx_render_pass_factory() = default;
    virtual gfx_object_handle<gfx_render_pass> create_render_pass(
        const gfx_render_pass_desc& desc, std::string_view name)
        = 0;
};

class gfx_framebuffer_factory {
public:
    virtual ~gfx_framebuffer_factory() = default;
    virtual gfx_object_handle<gfx_framebuffer> create_framebuffer(
        const gfx_framebuffer_desc& desc, gfx_storage_provider* provider, std::string_view name)
        = 0;
    virtual gfx_object_handle<gfx_framebuffer_attachment> create_sampled_attachment(
        const gfx_texture_desc& desc, const gfx_sampler_desc& sampler, std::string_view name)
        = 0;
    virtual gfx_object_handle<gfx_framebuffer_attachment> create_attachment(
        const gfx_texture_desc& desc, std::string_view name)
        = 0;
};

class gfx_image_capture_factory {
public:
    virtual ~gfx_image_capture_factory() = default;
    virtual gfx_object_handle<gfx_image_capture> create_image_capture(const gfx_image_capture_desc& desc,
        uint32_t buffer_count, std::string_view name, gfx_storage_provider* provider)
        = 0;
};

class gfx_event_factory {
public:
    virtual ~gfx_event_factory() = default;
    virtual gfx_object_handle<gfx_event> create_event(std::string_view name) = 0;
};

class gfx_texture_factory {
public:
    virtual ~gfx_texture_factory() = default;
    virtual gfx_object_handle<gfx_texture> create_texture(const gfx_texture_desc& desc, const gfx_sampler_desc& sampler,
        std::string_view name, gfx_storage_provider* provider, bool fill_in)
        = 0;
    virtual gfx_object_handle<gfx_texture> create_copy_of_texture(
        gfx_texture* source, const gfx_texture_copy_descriptor& copy)
        = 0;
    // The device's record of a format (its capabilities filled at device start); a format without one is fatal
    // ("Unknown texture format %s").
    virtual const gfx_format_info& get_format_info(gfx_render_surface_format format) const = 0;
    // The first candidate, in the order given, whose record holds every required capability; `none` when no
    // candidate qualifies.
    virtual gfx_render_surface_format find_supported_format(
        const gfx_render_surface_format* candidates, uint32_t count, gfx_texture_capability required) const
        = 0;
};

class gfx_sampler_factory {
public:
    virtual ~gfx_sampler_factory() = default;
    virtual gfx_object_handle<gfx_sampler> create_sampler(const gfx_sampler_desc& desc) = 0;
};

class gfx_buffer_factory {
public:
    virtual ~gfx_buffer_factory() = default;
    // kind 0 a static buffer, 1 a managed buffer, 2 a static buffer in the back end's second memory kind.
    virtual gfx_object_handle<gfx_buffer_static> create_static_buffer(
        uint64_t size, uint32_t usage, uint32_t second_value, std::string_view name, uint32_t kind)
        = 0;
    virtual gfx_object_handle<gfx_readback_buffer> create_readback_buffer(uint64_t size, std::string_view name) = 0;
    // The calling thread's allocators (made on first use; owned by the device).
    virtual gfx_buffer_allocator* get_buffer_allocator(uint32_t usage) = 0;
    virtual gfx_buffer_allocator* get_streaming_buffer_allocator(uint32_t usage) = 0;
};

class gfx_storage_factory {
public:
    virtual ~gfx_storage_factory() = default;
    virtual gfx_object_handle<gfx_storage_provider> create_storage_provider() = 0;
    virtual gfx_object_handle<gfx_aliasing_storage_view> create_aliasing_textures_with_desc(
        const gfx_aliasing_storage_view_desc& desc, gfx_storage_provider* provider, std::string_view name)
        = 0;
    virtual gfx_memory_requirements get_image_memory_requirements(const gfx_texture_desc& desc) const = 0;
    virtual gfx_memory_requirements get_buffer_memory_requirements(uint64_t size, uint32_t usage) const = 0;
    virtual uint64_t get_allocation_granularity() const = 0;
};

// Kept for its place among the bases; the back end answers null.
class gfx_pipeline_factory {
public:
    virtual ~gfx_pipeline_factory() = default;
    virtual void* create_pipeline() { return nullptr; }
};

class gfx_shader_module_factory {
public:
    virtual ~gfx_shader_module_factory() = default;
    virtual gfx_shader_module* create_shader_module(const gfx_shader_module_desc& desc) = 0;
    virtual uint64_t get_shader_fingerprint() const = 0;
};

class gfx_window_factory {
public:
    virtual ~gfx_window_factory() = default;
    // A counted window, or none when the native window could not be made. Main thread. The parent is not used
    // by every implementation; the title may be empty.
    virtual gfx_object_handle<gfx_window> create_window(int32_t x, int32_t y, int32_t width, int32_t height,
        int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode, gfx_window* parent,
        std::string_view title)
        = 0;
    // The same window with triple buffering chosen before anything is made for it, so that a back end which
    // builds the window's swapchain at once builds it with its final settings (set_triple_buffering afterwards
    // makes it again). Unless a back end does better: create_window, then set_triple_buffering(true).
    virtual gfx_object_handle<gfx_window> create_triple_buffered_window(int32_t x, int32_t y, int32_t width,
        int32_t height, int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode,
        gfx_window* parent, std::string_view title);
};

class gfx_query_factory {
public:
    virtual ~gfx_query_factory() = default;
    virtual gfx_object_handle<gfx_query> create_query(uint32_t kind, uint32_t count, std::string_view name) = 0;
};

// The per-thread command-buffer stack. kind bit 4 a buffer for the root queue, 8 for the async-compute queue,
// 2 for the transfer queue.
class gfx_command_buffer_factory {
public:
    virtual ~gfx_command_buffer_factory() = default;
    virtual gfx_object_handle<gfx_command_buffer> create_command_buffer(uint32_t kind, std::string_view name) = 0;
    // Takes a reference and pushes the buffer on the calling thread's stack.
    virtual void push_command_buffer(gfx_command_buffer* buffer) = 0;
    // Pops the calling thread's top buffer and releases the stack's reference.
    virtual void pop_command_buffer() = 0;
    // The calling thread's top buffer, or null; no reference is added.
    virtual gfx_command_buffer* get_current_command_buffer() = 0;
};

class gfx_timeline_semaphore_factory {
public:
    virtual ~gfx_timeline_semaphore_factory() = default;
    virtual gfx_object_handle<gfx_timeline_semaphore> create_timeline_semaphore(std::string_view name) = 0;
};

class gfx_perf_report_factory {
public:
    virtual ~gfx_perf_report_factory() = default;
    virtual gfx_object_handle<gfx_perf_report_container> create_perf_report(std::string_view folder) = 0;
};

// Never called in this system: nothing creates frame captures.
class gfx_frame_capture_factory {
public:
    virtual ~gfx_frame_capture_factory() = default;
    virtual gfx_object_handle<gfx_frame_capture> create_frame_capture() { return {}; }
};

// The device's transfer coordinator, made by the back end when it comes to life (see gfx_transfer.h for the
// encoder the functions receive). Any thread may call it. schedule, flush and flush_root_queue serialise on the
// coordinator's lock, so a function handed to schedule runs under it and must not call back into the
// coordinator; encode takes no lock and records on the caller's command buffer, which the caller must own.
class gfx_transfer_coordinator {
public:
    explicit gfx_transfer_coordinator(gfx_logical_device* device = nullptr)
        : m_device(device)
    {
    }
    virtual ~gfx_transfer_coordinator() = default;

    // A host-visible staging buffer; direction 1 for reading back.
    virtual gfx_object_handle<gfx_transfer_buffer> create_transfer_buffer(
        uint32_t usage, uint32_t direction, uint64_t size, std::string_view name)
        = 0;
    // Calls the function with an encoder on the command buffer: its recording has ended when encode returns
    // (continuations given to on_complete have run), and the encoder is destroyed when the buffer has completed.
    virtual void encode(gfx_command_buffer* buffer, const std::function<void(gfx_transfer_encoder&)>& function) = 0;
    // Records the function into a batch submitted at the next flush: queue choice 0 the root queue's, 1 the
    // transfer queue's (the root queue's when the device has no transfer queue).
    virtual void schedule(uint32_t queue_choice, const std::function<void(gfx_transfer_encoder&)>& function) = 0;
    // Submits both batches.
    virtual void flush() = 0;
    // Submits the root queue's batch only.
    virtual void flush_root_queue() = 0;
    // True while either batch holds work not yet submitted.
    virtual bool has_pending_work() = 0;

    gfx_logical_device* device() const { return m_device; }

private:
    gfx_logical_device* m_device = nullptr; // not owned
};

// The memory controller the start-up hands to the device; the device only stores it.
class gfx_memory_controller;
