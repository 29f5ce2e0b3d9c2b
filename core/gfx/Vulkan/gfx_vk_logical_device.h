#pragma once
// gfx_vk_logical_device: the Vulkan graphics device, the one concrete gfx_logical_device of the program. Its
// constructor turns the chosen gfx_vk_physical_device into a working VkDevice: it picks the queue families,
// decides which extensions and features to enable (only ones the driver offers), creates the device and its
// queues, records what every texture format can do and prepares the empty descriptor set layout and set that the
// rest of the back end binds from the first frame on. What the device then offers (the factories, frames,
// retirement, threads) lives in gfx_vk_logical_device_services.cpp; capabilities and diagnostics in
// gfx_vk_capabilities.cpp; the window factory with the device window.
//
// Choosing is apart from creating: gfx_vk_select_queue_families and gfx_vk_plan_device answer from the physical
// device's facts and the switches alone, so they are checked without a driver.
//
// Lifetime: the device start makes one and makes it current on the main thread; the program never destroys it.
// Tests that must end clean destroy it after waiting for idle: the destructor then also destroys the VkDevice and
// the few Vulkan objects it made itself, so LeakSanitizer sees nothing of ours left.
//
// Threads: construction on the main thread, before any other thread knows the device. Afterwards the members
// below are read-only and any thread may read them; the services say which of their operations are main-thread
// only.
//
// Index:
//   the device's format table (Vulkan formats of the device layer's formats)
//   queue-family selection and the creation plan (pure)
//   the device: construction, what it enabled, queues, the operations declared for the services

#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_sampler.h"
#include "core/gfx/gfx_spin_lock.h"

#include <array>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <volk.h>

class gfx_vk_memory_controller;
class gfx_vk_queue;
class gfx_vk_resource_pool;
class gfx_vk_thread_record;

// The Vulkan format of a device-layer format; VK_FORMAT_UNDEFINED for a format the back end has no Vulkan format
// for (the ASTC formats, the gaps).
VkFormat gfx_vk_format_of(gfx_render_surface_format format);

// The texture capabilities of a format's optimal-tiling features. Depth-like formats are render targets through
// their depth-stencil attachment feature and never blend; colour formats through their colour attachment feature.
gfx_texture_capability gfx_vk_format_capabilities(gfx_render_surface_format format, VkFormatFeatureFlags features);

// The queue families a device uses, chosen from its usable families. Indices into the family list (not Vulkan
// family indices); -1 for a role without a family.
struct gfx_vk_queue_selection {
    int32_t graphics = -1;
    int32_t present = -1;
    int32_t compute = -1; // a compute family without graphics, unless "--gfx_no_async_compute"
    int32_t transfer = -1; // after the fallback: the graphics family when there is no dedicated one
    bool dedicated_transfer = false; // the transfer role has a family of its own
    bool async_compute_family_present = false; // the hardware has one, whatever the switches say
    // Empty on success, else the reason ("Failed to find a sufficient generic queue" and its siblings).
    const char* failure = nullptr;

    bool ok() const { return failure == nullptr; }
};

struct gfx_vk_queue_switches {
    bool no_async_compute = false; // "--gfx_no_async_compute"
    bool no_transfer = false; // "--gfx_no_transfer"
};

gfx_vk_queue_selection gfx_vk_select_queue_families(
    std::span<const gfx_vk_queue_family> families, const gfx_vk_queue_switches& switches);

// The switches of device creation, read once from the command line (or made up by a test).
struct gfx_vk_device_switches {
    bool no_robust_buffers = false; // "--no_robust_buffers"
    bool want_sparse_memory = false; // "--gfx_want_sparse_memory"
    bool no_push_descriptors = false; // "--gfx_no_push_descriptors"
    bool no_aftermath = false; // "--no_aftermath"
    bool no_managed_buffers = false; // "--gfx_no_managed_buffers"
    gfx_vk_queue_switches queues;

    static gfx_vk_device_switches from_command_line();
};

// What vkCreateDevice receives besides the queues: the feature records to enable (never a feature the physical
// device lacks), the extension names in order, and what the choices mean for the device.
struct gfx_vk_device_plan {
    gfx_vk_device_plan(); // sets every sType

    VkPhysicalDeviceFeatures features {};
    VkPhysicalDeviceVulkan11Features features11 {};
    VkPhysicalDeviceVulkan12Features features12 {};
    VkPhysicalDeviceVulkan13Features features13 {};
    VkPhysicalDeviceDescriptorBufferFeaturesEXT descriptor_buffer {};
    VkPhysicalDevicePageableDeviceLocalMemoryFeaturesEXT pageable_memory {};
    VkPhysicalDeviceExtendedDynamicStateFeaturesEXT extended_dynamic_state {};
    std::vector<std::string> extensions;

    bool use_descriptor_buffers = false;
    bool push_descriptors = false;
    bool pageable_device_local_memory = false;
    bool amd_buffer_marker = false;
    bool has_extended_dynamic_state = false;
    bool full_screen_exclusive = false;
    bool sparse_bindings = false;
    bool depth_clamp = false;
    // Required features the physical device lacks (empty for any device the check let through); a device is
    // never created while this holds a name.
    std::vector<std::string> missing_required;

    // Links the records into a pNext chain in creation order (1.1, 1.2, 1.3, then the extension records that are
    // enabled) and answers its head. The plan must stay where it is while the chain is in use.
    void* chain();
};

// Decides the features and extensions from the physical device and the switches. has_surface_capabilities2 is
// the instance's "VK_KHR_get_surface_capabilities2".
gfx_vk_device_plan gfx_vk_plan_device(const gfx_vk_physical_device& physical_device,
    const gfx_vk_device_switches& switches, bool has_surface_capabilities2);

// Chains the memory-budget record into the memory-properties query only when the device enabled its extension
// (a driver is free to crash on a structure of an extension that was not enabled). Answers whether it did.
bool gfx_vk_chain_memory_budget(bool budget_enabled, VkPhysicalDeviceMemoryProperties2& properties,
    VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget);

// The shader fingerprint's digest: MD5 of deviceID (4 bytes), vendorID (4 bytes) and pipelineCacheUUID, in order.
std::array<uint8_t, 16> gfx_vk_shader_fingerprint(
    uint32_t device_id, uint32_t vendor_id, const uint8_t pipeline_cache_uuid[VK_UUID_SIZE]);

class gfx_vk_logical_device : public gfx_logical_device {
public:
    // Builds the device on the chosen physical device (owned by the instance; it outlives the device). When no
    // usable set of queues exists the construction stops early: is_complete() then answers false and the object
    // must be destroyed without being used as a device. A failing Vulkan call is fatal through the result check.
    gfx_vk_logical_device(gfx_vk_physical_device* physical_device, const gfx_vk_device_switches& switches,
        bool has_debug_utils, bool has_surface_capabilities2);
    explicit gfx_vk_logical_device(gfx_vk_physical_device* physical_device);
    // Runs shut_down when it has not run (tests and tools only; the program itself never gets here).
    ~gfx_vk_logical_device() override;

    bool is_complete() const { return m_device != VK_NULL_HANDLE; }

    // Tear-down for tests and tools (the program never destroys its device): waits for idle, drops what the base
    // holds, runs the shut-down steps in reverse order of addition while the VkDevice still stands, then destroys
    // the device's own Vulkan objects, its queues and the VkDevice. A second call does nothing. Main thread, with
    // no other thread using the device.
    void shut_down();
    // A step of shut_down for a part of the services that holds Vulkan objects of this device (per-thread pools,
    // the transfer coordinator, deferred destruction). Main thread, before shut_down.
    void add_shut_down_step(std::function<void()> step) { m_shut_down_steps.push_back(std::move(step)); }
    // From the start of shut_down on: deferred destructions of the device no longer go to the pool, they run on
    // the thread whose retirement (or release, once the queues are idle) lets them go. Any thread.
    bool is_shutting_down() const { return m_shutting_down.load(std::memory_order_acquire); }

    // What was enabled.
    VkDevice get_device() const { return m_device; }
    gfx_vk_physical_device* vk_physical_device() const { return m_physical_device; }
    bool is_extension_enabled(std::string_view name) const; // exact, with case
    const std::vector<std::string>& enabled_extensions() const { return m_extensions; }
    const VkPhysicalDeviceFeatures& enabled_features() const { return m_features; }
    const VkPhysicalDeviceVulkan11Features& enabled_features11() const { return m_features11; }
    const VkPhysicalDeviceVulkan12Features& enabled_features12() const { return m_features12; }
    const VkPhysicalDeviceVulkan13Features& enabled_features13() const { return m_features13; }
    const VkPhysicalDeviceMemoryProperties& memory_properties() const { return m_memory_properties; }
    uint32_t optional_extensions() const { return m_optional_extensions; }
    bool no_managed_buffers() const { return m_no_managed_buffers; }
    bool use_descriptor_buffers() const { return m_use_descriptor_buffers; }
    // Push descriptors beside bound descriptor buffers (enabled whenever the device offers it).
    bool descriptor_buffer_push_descriptors() const
    {
        return m_use_descriptor_buffers && m_physical_device->descriptor_buffer_features().descriptorBufferPushDescriptors;
    }
    bool debug_names() const { return m_debug_names; }
    bool nv_checkpoints() const { return m_nv_checkpoints; }
    bool amd_buffer_marker() const { return m_amd_buffer_marker; }
    bool extended_dynamic_state() const { return m_extended_dynamic_state; }
    bool full_screen_exclusive() const { return m_full_screen_exclusive; }
    bool sparse_bindings() const { return m_caps.sparse_bindings; }
    bool has_memory_budget() const { return m_has_memory_budget; }
    bool depth_clamp() const { return m_depth_clamp; }
    bool pageable_device_local_memory() const { return m_pageable_device_local_memory; }
    VkValidationCacheEXT validation_cache() const { return m_validation_cache; }
    const std::string& driver_version_text() const { return m_driver_version; }
    const std::string& api_version_text() const { return m_api_version; }

    // Reads the memory properties with the per-heap budget when the device enabled "VK_EXT_memory_budget";
    // answers false (and leaves the budget zero) otherwise. Any thread.
    bool read_memory_budget(
        VkPhysicalDeviceMemoryProperties2& properties, VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget) const;

    // Queues. graphics, transfer and present always exist on a complete device (transfer may be the graphics
    // queue); compute may be null. queues() lists each queue in use once.
    gfx_vk_queue* graphics_queue() const { return m_graphics_queue; }
    gfx_vk_queue* transfer_queue() const { return m_vk_transfer_queue; }
    gfx_vk_queue* presentation_queue() const { return m_presentation_queue; }
    gfx_vk_queue* compute_queue() const { return m_vk_compute_queue; }
    std::span<gfx_vk_queue* const> queues() const { return { m_queues.data(), m_queues.size() }; }
    std::span<gfx_vk_queue* const> owning_queues() const { return { m_owning_queues.data(), m_owning_queues.size() }; }
    std::span<const uint32_t> queue_family_indices() const
    {
        return { m_queue_family_indices.data(), m_queue_family_indices.size() };
    }

    // The empty layout (no bindings) and its one set (null when descriptor buffers are used).
    VkDescriptorSetLayout empty_descriptor_layout() const { return m_empty_descriptor_layout; }
    VkDescriptorSet empty_descriptor_set() const { return m_empty_descriptor_set; }

    // The device's format table: the device layer's records with their Vulkan format and the capabilities this
    // device gives each. Defined with the constructor (it fills the table).
    std::span<const gfx_format_info> format_table() const { return m_format_table; }
    const gfx_format_info& get_format_info(gfx_render_surface_format format) const override;
    gfx_render_surface_format find_supported_format(
        const gfx_render_surface_format* candidates, uint32_t count, gfx_texture_capability required) const override;

    // The common window surface format, none until the first window chooses it (set once, main thread).
    void set_window_surface_format(gfx_render_surface_format format) { m_window_surface_format = format; }

    // Services (gfx_vk_logical_device_services.cpp).
    std::string get_device_name() const override;
    std::string get_backend_name() const override;
    void retire_completed() override;
    bool is_idle() override;
    void wait_idle() override;
    void save_memory_report() override;
    uint8_t get_depth_format() const override;
    uint8_t get_depth_stencil_format() const override;
    uint8_t get_window_surface_format() const override;
    void get_queues(gfx_queue** root, gfx_queue** async_compute, gfx_queue** transfer) override;
    void save_validation_cache() override;
    void attach_thread() override;
    void detach_thread() override;
    void begin_frame_capture(void* capture) override;
    void end_frame() override;
    // Registers the application's memory controller and links it with the memory back end both ways, so that the
    // back end's budget and pressure reach it and its reports include the back end's.
    void set_memory_controller(gfx_memory_controller* controller) override;
    // The memory back end: every buffer, image and storage view gets its memory here. Made while the device comes
    // up, deleted after the resource pool at shut-down. Any thread.
    gfx_vk_memory_controller* memory_controller() const { return m_vk_memory_controller.get(); }
    // The device's lists of defragmentable resources, release list and managed buffers; made right after the
    // memory controller and deleted before it. Any thread.
    gfx_vk_resource_pool* resource_pool() const { return m_resource_pool.get(); }
    // Equal sampler descriptions share one sampler through this cache (gfx_vk_find_or_create_sampler). Any thread.
    gfx_sampler_cache& sampler_cache() { return m_sampler_cache; }
    // The calling thread's record (made by attach_thread), or null on a thread that never attached. Any thread.
    gfx_vk_thread_record* get_thread_record() const;
    size_t thread_record_count() const;
    // Waits until every queue is idle and the transfer coordinator has nothing left, then runs the callback with
    // every queue lock held (no Vulkan call of the callback may take a queue lock). Main thread.
    void wait_idle_and_run(const std::function<void()>& callback);
    // Submits every queue's pending sparse binds when the device uses sparse memory. Main thread.
    void flush_sparse_binds();
    // The pipeline-cache folder's name: the MD5 of deviceID, vendorID and pipelineCacheUUID, two lower-case
    // hexadecimal digits a byte, so that different devices never share a folder.
    std::string get_shader_fingerprint_text() const;

    gfx_object_handle<gfx_descriptor_set> create_descriptor_set(const void* data, uint32_t count) override;
    gfx_object_handle<gfx_descriptor_set_layout> create_descriptor_set_layout(
        gfx_shader_module* module, const gfx_descriptor_layout_desc& desc) override;
    gfx_object_handle<gfx_descriptor_set_update_template> create_descriptor_set_update_template(
        gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc) override;
    gfx_object_handle<gfx_depth_probe> create_depth_probe(uint32_t ring_size, uint32_t depth_format) override;
    gfx_object_handle<gfx_render_pass> create_render_pass(
        const gfx_render_pass_desc& desc, std::string_view name) override;
    gfx_object_handle<gfx_framebuffer> create_framebuffer(
        const gfx_framebuffer_desc& desc, gfx_storage_provider* provider, std::string_view name) override;
    gfx_object_handle<gfx_framebuffer_attachment> create_sampled_attachment(
        const gfx_texture_desc& desc, const gfx_sampler_desc& sampler, std::string_view name) override;
    gfx_object_handle<gfx_framebuffer_attachment> create_attachment(
        const gfx_texture_desc& desc, std::string_view name) override;
    gfx_object_handle<gfx_image_capture> create_image_capture(const gfx_image_capture_desc& desc, uint32_t buffer_count,
        std::string_view name, gfx_storage_provider* provider) override;
    gfx_object_handle<gfx_event> create_event(std::string_view name) override;
    gfx_object_handle<gfx_texture> create_texture(const gfx_texture_desc& desc, const gfx_sampler_desc& sampler,
        std::string_view name, gfx_storage_provider* provider, bool fill_in) override;
    gfx_object_handle<gfx_texture> create_copy_of_texture(
        gfx_texture* source, const gfx_texture_copy_descriptor& copy) override;
    gfx_object_handle<gfx_sampler> create_sampler(const gfx_sampler_desc& desc) override;
    gfx_object_handle<gfx_buffer_static> create_static_buffer(
        uint64_t size, uint32_t usage, uint32_t second_value, std::string_view name, uint32_t kind) override;
    gfx_object_handle<gfx_readback_buffer> create_readback_buffer(uint64_t size, std::string_view name) override;
    gfx_buffer_allocator* get_buffer_allocator(uint32_t usage) override;
    gfx_buffer_allocator* get_streaming_buffer_allocator(uint32_t usage) override;
    gfx_object_handle<gfx_storage_provider> create_storage_provider() override;
    gfx_object_handle<gfx_aliasing_storage_view> create_aliasing_textures_with_desc(
        const gfx_aliasing_storage_view_desc& desc, gfx_storage_provider* provider, std::string_view name) override;
    gfx_memory_requirements get_image_memory_requirements(const gfx_texture_desc& desc) const override;
    gfx_memory_requirements get_buffer_memory_requirements(uint64_t size, uint32_t usage) const override;
    uint64_t get_allocation_granularity() const override;
    gfx_shader_module* create_shader_module(const gfx_shader_module_desc& desc) override;
    uint64_t get_shader_fingerprint() const override;
    gfx_object_handle<gfx_query> create_query(uint32_t kind, uint32_t count, std::string_view name) override;
    gfx_object_handle<gfx_command_buffer> create_command_buffer(uint32_t kind, std::string_view name) override;
    void push_command_buffer(gfx_command_buffer* buffer) override;
    void pop_command_buffer() override;
    gfx_command_buffer* get_current_command_buffer() override;
    gfx_object_handle<gfx_timeline_semaphore> create_timeline_semaphore(std::string_view name) override;
    gfx_object_handle<gfx_perf_report_container> create_perf_report(std::string_view folder) override;

    // The device window (defined with it).
    gfx_object_handle<gfx_window> create_window(int32_t x, int32_t y, int32_t width, int32_t height, int32_t min_width,
        int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode, gfx_window* parent,
        std::string_view title) override;
    // Its first swapchain made with triple buffering, once.
    gfx_object_handle<gfx_window> create_triple_buffered_window(int32_t x, int32_t y, int32_t width, int32_t height,
        int32_t min_width, int32_t min_height, int32_t max_width, int32_t max_height, int32_t mode, gfx_window* parent,
        std::string_view title) override;

    // Capabilities and diagnostics (gfx_vk_capabilities.cpp).
    uint32_t get_buffer_alignment() const override;
    uint32_t get_buffer_alignment(uint32_t usage) const; // for the graphics layer's buffer usage bits
    std::string get_driver_version() const override;
    std::string get_renderer_name() const override;
    std::string get_api_version() const override;
    void detect_capabilities() override;
    void dump_capabilities() override;
    gfx_startup_status get_driver_info() const override;
    void get_memory_usage(uint64_t out[4]) const override;
    gfx_object_handle<gfx_perf_report> create_memory_report() override;
    // The device-lost report (gfx_vk_crash.cpp): the queues' checkpoints when breadcrumbs are on, then a fatal alert.
    [[noreturn]] void report_device_lost(VkResult result, const char* expression, const char* source_file, int line);

protected:
    // Services (gfx_vk_logical_device_services.cpp).
    void come_to_life() override;
    void fill_index_buffer(gfx_buffer_static* buffer, std::span<const uint32_t> indices) override;

private:
    bool select_queues(const gfx_vk_queue_switches& switches);
    bool create_device(const gfx_vk_device_switches& switches, bool has_surface_capabilities2);
    void read_format_capabilities();
    void create_empty_descriptor_objects();
    // Destroys the records of threads that never detached (services); the destructor's first step.
    void release_thread_records();

    bool m_no_managed_buffers = false;
    bool m_use_descriptor_buffers = false;
    bool m_debug_names = false;
    bool m_nv_checkpoints = false; // nothing sets it
    bool m_amd_buffer_marker = false;
    bool m_extended_dynamic_state = false;
    bool m_full_screen_exclusive = false;
    bool m_has_memory_budget = false;
    gfx_vk_physical_device* m_physical_device = nullptr; // not owned; the instance keeps it
    VkDevice m_device = VK_NULL_HANDLE;
    std::string m_driver_version; // major.minor.patch as the vendor packs it
    std::string m_api_version; // "Vulkan " + major.minor.patch
    VkPhysicalDeviceFeatures m_features {};
    VkPhysicalDeviceMemoryProperties m_memory_properties {};
    VkPhysicalDeviceVulkan11Features m_features11 {};
    VkPhysicalDeviceVulkan12Features m_features12 {};
    VkPhysicalDeviceVulkan13Features m_features13 {};
    uint32_t m_optional_extensions = gfx_vk_optional_none;
    VkValidationCacheEXT m_validation_cache = VK_NULL_HANDLE;
    // Every queue the device made, one per family in use; the role pointers below point into it.
    std::vector<std::unique_ptr<gfx_vk_queue>> m_queue_objects;
    gfx_vk_queue* m_graphics_queue = nullptr;
    // The base keeps its own m_transfer_queue (dedicated only, else null) and m_compute_queue; these are the roles.
    gfx_vk_queue* m_vk_transfer_queue = nullptr; // the graphics queue when there is no dedicated one
    gfx_vk_queue* m_presentation_queue = nullptr;
    gfx_vk_queue* m_vk_compute_queue = nullptr; // null without an async-compute family
    boost::container::small_vector<gfx_vk_queue*, 4> m_queues; // in use, without repeats
    boost::container::small_vector<gfx_vk_queue*, 4> m_owning_queues; // graphics, transfer and compute roles
    boost::container::small_vector<uint32_t, 4> m_queue_family_indices; // their distinct Vulkan family indices
    gfx_render_surface_format m_window_surface_format = gfx_render_surface_format::none;
    VkDescriptorSetLayout m_empty_descriptor_layout = VK_NULL_HANDLE;
    VkDescriptorPool m_empty_descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet m_empty_descriptor_set = VK_NULL_HANDLE;
    std::vector<std::string> m_extensions; // enabled, in creation order
    std::vector<gfx_format_info> m_format_table;
    bool m_depth_clamp = false;
    bool m_pageable_device_local_memory = false;
    std::vector<std::function<void()>> m_shut_down_steps; // run by shut_down, last added first
    std::atomic<bool> m_shutting_down { false };
    // The attached threads' records (services): the thread-local slot, allocated by the first attach_thread, and
    // the list under m_thread_lock, which owns the records.
    std::atomic<uint32_t> m_thread_slot { 0xFFFFFFFFu };
    mutable gfx_spin_lock m_thread_lock;
    std::vector<gfx_vk_thread_record*> m_thread_records;
    gfx_sampler_cache m_sampler_cache; // cleared at shut-down, before the VkDevice goes
    std::unique_ptr<gfx_vk_memory_controller> m_vk_memory_controller; // deleted by a shut-down step, after the pool
    std::unique_ptr<gfx_vk_resource_pool> m_resource_pool; // deleted by a shut-down step, before the controller
};
