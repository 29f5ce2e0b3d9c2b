// The operations of the Vulkan device once it exists: the factories, the frame boundary, retiring finished work,
// waiting for idle, attaching threads with their command-buffer stacks and allocators, the depth formats and the
// shader fingerprint.
//
// Factories whose objects come with later work (descriptor sets and layouts, textures, samplers, static and
// readback buffers, storage providers, shader modules, image captures) answer a null handle for now.
//
// Index:
//   threads: attach, detach, the thread record, the command-buffer stack, the buffer allocators
//   frames: come to life, begin frame capture, end frame, retire, idle, wait for idle, sparse binds
//   factories
//   formats, names and the fingerprint

#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_buffer_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_pool.h"
#include "core/gfx/Vulkan/gfx_vk_depth_probe.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_pool.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_template.h"
#include "core/gfx/Vulkan/gfx_vk_event.h"
#include "core/gfx/Vulkan/gfx_vk_framebuffer.h"
#include "core/gfx/Vulkan/gfx_vk_image.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_managed_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_pipeline_cache.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/Vulkan/gfx_vk_render_pass.h"
#include "core/gfx/Vulkan/gfx_vk_sampler.h"
#include "core/gfx/Vulkan/gfx_vk_texture.h"
#include "core/gfx/Vulkan/gfx_vk_shader_module.h"
#include "core/gfx/Vulkan/gfx_vk_storage_provider.h"
#include "core/gfx/Vulkan/gfx_vk_thread_record.h"
#include "core/gfx/Vulkan/gfx_vk_timeline_semaphore.h"
#include "core/gfx/Vulkan/gfx_vk_transfer_coordinator.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_image_capture.h"
#include "core/gfx/gfx_reports.h"
#include "core/gfx/gfx_storage_provider.h"
#include "core/gfx/gfx_texture.h"
#include "core/thread/UTL_thread.h"
#include "core/types/digest.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Command pool sets are sized by the work their queue takes: graphics and compute buffers are many, transfer
// buffers few.
constexpr uint32_t k_graphics_pool_hint = 195;
constexpr uint32_t k_transfer_pool_hint = 30;

gfx_vk_thread_record* require_thread_record(const gfx_vk_logical_device* device, const char* operation)
{
    gfx_vk_thread_record* record = device->get_thread_record();
    GFX_ASSERT_MSG(record, "%s needs a thread that called attach_thread()", operation);
    return record;
}

// The first allocator of the list whose usage holds every requested flag, or a new one for exactly those flags.
// The list is the calling thread's own: only this thread changes it, so it reads it without a lock. The end of
// frame walks every thread's lists on the main thread under the device's thread lock, so a new allocator joins
// the list under that lock (growing the list may move it). Made before the lock: the lock guards list work only.
gfx_buffer_allocator* find_or_make_allocator(gfx_vk_logical_device* device, gfx_spin_lock& thread_lock,
    std::vector<gfx_object_handle<gfx_buffer_allocator>>& allocators, uint32_t usage, bool host_visible)
{
    for (const gfx_object_handle<gfx_buffer_allocator>& allocator : allocators) {
        if ((allocator->usage() & usage) == usage)
            return allocator.get();
    }
    gfx_vk_buffer_allocator_maker maker = gfx_vk_get_buffer_allocator_maker();
    if (!maker)
        maker = &gfx_vk_buffer_allocator::make;
    gfx_object_handle<gfx_buffer_allocator> made(maker(device, usage, host_visible));
    if (!made)
        return nullptr;
    gfx_buffer_allocator* result = made.get();
    std::lock_guard guard(thread_lock);
    allocators.push_back(std::move(made));
    return result;
}

}

// Threads.

gfx_vk_thread_record* gfx_vk_logical_device::get_thread_record() const
{
    const uint32_t slot = m_thread_slot.load(std::memory_order_acquire);
    if (slot == UTL_tls_invalid)
        return nullptr;
    return static_cast<gfx_vk_thread_record*>(UTL_tls_get(slot));
}

size_t gfx_vk_logical_device::thread_record_count() const
{
    std::lock_guard guard(m_thread_lock);
    return m_thread_records.size();
}

void gfx_vk_logical_device::attach_thread()
{
    // Made before the lock: the record allocates, and the lock is held for list work only.
    auto* record = new gfx_vk_thread_record(this, m_physical_device->queue_family_count());
    {
        std::lock_guard guard(m_thread_lock);
        uint32_t slot = m_thread_slot.load(std::memory_order_acquire);
        if (slot == UTL_tls_invalid) {
            slot = UTL_tls_alloc();
            m_thread_slot.store(slot, std::memory_order_release);
        }
        // A thread that attaches again keeps the record it has: its stack and pools stay where they are.
        if (UTL_tls_get(slot) != nullptr) {
            delete record;
            record = nullptr;
        } else {
            m_thread_records.push_back(record);
            UTL_tls_set(slot, record);
        }
    }
    gfx_logical_device::attach_thread();
}

void gfx_vk_logical_device::detach_thread()
{
    gfx_vk_thread_record* record = nullptr;
    {
        std::lock_guard guard(m_thread_lock);
        const uint32_t slot = m_thread_slot.load(std::memory_order_acquire);
        if (slot != UTL_tls_invalid) {
            record = static_cast<gfx_vk_thread_record*>(UTL_tls_get(slot));
            UTL_tls_set(slot, nullptr);
        }
        if (record) {
            const auto found = std::find(m_thread_records.begin(), m_thread_records.end(), record);
            if (found != m_thread_records.end())
                m_thread_records.erase(found);
        }
    }
    // Destroyed outside the lock: it releases the stack's command buffers and the allocators, whose last
    // release may do anything a destructor does.
    delete record;
    gfx_logical_device::detach_thread();
}

void gfx_vk_logical_device::release_thread_records()
{
    std::vector<gfx_vk_thread_record*> records;
    {
        std::lock_guard guard(m_thread_lock);
        records.swap(m_thread_records);
        const uint32_t slot = m_thread_slot.load(std::memory_order_acquire);
        if (slot != UTL_tls_invalid)
            UTL_tls_set(slot, nullptr);
    }
    for (gfx_vk_thread_record* record : records)
        delete record;
}

void gfx_vk_logical_device::push_command_buffer(gfx_command_buffer* buffer)
{
    gfx_vk_thread_record* record = require_thread_record(this, "push_command_buffer()");
    buffer->add_reference();
    record->command_buffer_stack.push_back(buffer);
}

void gfx_vk_logical_device::pop_command_buffer()
{
    gfx_vk_thread_record* record = require_thread_record(this, "pop_command_buffer()");
    GFX_ASSERT_MSG(!record->command_buffer_stack.empty(), "pop_command_buffer() on an empty command buffer stack");
    gfx_command_buffer* buffer = record->command_buffer_stack.back();
    record->command_buffer_stack.pop_back();
    buffer->release();
}

gfx_command_buffer* gfx_vk_logical_device::get_current_command_buffer()
{
    gfx_vk_thread_record* record = get_thread_record();
    if (!record || record->command_buffer_stack.empty())
        return nullptr;
    return record->command_buffer_stack.back();
}

gfx_buffer_allocator* gfx_vk_logical_device::get_buffer_allocator(uint32_t usage)
{
    gfx_vk_thread_record* record = require_thread_record(this, "get_buffer_allocator()");
    return find_or_make_allocator(this, m_thread_lock, record->host_allocators, usage, true);
}

gfx_buffer_allocator* gfx_vk_logical_device::get_streaming_buffer_allocator(uint32_t usage)
{
    gfx_vk_thread_record* record = require_thread_record(this, "get_streaming_buffer_allocator()");
    return find_or_make_allocator(this, m_thread_lock, record->device_allocators, usage, false);
}

gfx_object_handle<gfx_command_buffer> gfx_vk_logical_device::create_command_buffer(uint32_t kind, std::string_view name)
{
    gfx_vk_thread_record* record = require_thread_record(this, "create_command_buffer()");
    gfx_vk_queue* queue = nullptr;
    uint32_t hint = k_graphics_pool_hint;
    if (kind & gfx_work_graphics) {
        queue = m_graphics_queue;
    } else if (kind == gfx_work_compute) {
        // Without an async-compute family compute work runs on the graphics queue, which can do it.
        queue = m_vk_compute_queue ? m_vk_compute_queue : m_graphics_queue;
    } else if (kind == gfx_work_transfer) {
        queue = m_vk_transfer_queue;
        hint = k_transfer_pool_hint;
    }
    GFX_ASSERT_MSG(queue, "Unsupported command buffer kind %u", kind);

    const uint32_t family = queue->get_queue_family_index();
    if (family >= record->command_pools.size())
        record->command_pools.resize(family + 1, nullptr);
    gfx_vk_command_pool_set*& set = record->command_pools[family];
    if (!set) {
        // The set registers itself with its queue, which owns it from now on.
        set = new gfx_vk_command_pool_set(queue, hint);
    }
    return gfx_object_handle<gfx_command_buffer>(new gfx_vk_command_buffer(set, name));
}

// Frames.

void gfx_vk_logical_device::come_to_life()
{
    attach_thread();
    gfx_init_global_uniforms();
    if (m_caps.sparse_bindings) {
        for (gfx_vk_queue* queue : m_queues)
            queue->enable_sparse();
    }
    // The coordinator belongs to the back end; a test's device drops it while its queues still stand.
    auto* coordinator = new gfx_vk_transfer_coordinator(this);
    m_transfer_coordinator = coordinator;
    add_shut_down_step([this, coordinator] {
        m_transfer_coordinator = nullptr;
        delete coordinator;
    });
}

void gfx_vk_logical_device::begin_frame_capture(void* capture)
{
    for (gfx_vk_queue* queue : m_queues)
        queue->retire_completed();
    flush_sparse_binds();
    run_deferred_releases();
    gfx_logical_device::begin_frame_capture(capture);
}

void gfx_vk_logical_device::end_frame()
{
    if (m_presentation_queue)
        m_presentation_queue->present_pending();
    {
        std::lock_guard guard(m_thread_lock);
        for (gfx_vk_thread_record* record : m_thread_records) {
            for (const gfx_object_handle<gfx_buffer_allocator>& allocator : record->host_allocators)
                allocator->advance_frame();
            for (const gfx_object_handle<gfx_buffer_allocator>& allocator : record->device_allocators)
                allocator->advance_frame();
        }
    }
    // Listed resources released during the frame go first, then the memory they held counts in the new sample.
    if (m_resource_pool)
        m_resource_pool->release_sweep();
    if (m_resource_pool)
        m_resource_pool->update(); // the managed buffers: released ones go, the others cool and move
    if (m_resource_pool)
        gfx_vk_maintain_descriptor_pools(*m_resource_pool);
    if (m_vk_memory_controller)
        m_vk_memory_controller->update_frame();
    gfx_logical_device::end_frame();
}

void gfx_vk_logical_device::retire_completed()
{
    if (m_transfer_coordinator)
        m_transfer_coordinator->flush();
    for (gfx_vk_queue* queue : m_queues)
        queue->retire_completed();
    run_deferred_releases();
}

bool gfx_vk_logical_device::is_idle()
{
    if (m_transfer_coordinator && m_transfer_coordinator->has_pending_work())
        return false;
    for (gfx_vk_queue* queue : m_queues) {
        if (queue->has_submitted_work() || queue->has_pending_work())
            return false;
    }
    return true;
}

void gfx_vk_logical_device::wait_idle() { wait_idle_and_run({}); }

void gfx_vk_logical_device::flush_sparse_binds()
{
    if (!m_caps.sparse_bindings)
        return;
    for (gfx_vk_queue* queue : m_queues)
        queue->flush_sparse_binds();
}

void gfx_vk_logical_device::wait_idle_and_run(const std::function<void()>& callback)
{
    flush_sparse_binds();
    for (gfx_vk_queue* queue : m_queues)
        queue->wait_idle();

    std::vector<gfx_vk_completed_work> collected(m_queues.size());
    for (;;) {
        if (m_transfer_coordinator)
            m_transfer_coordinator->flush();
        VkResult failure = VK_SUCCESS;
        const char* failed_call = nullptr;
        // Every queue stays locked from its wait to the end of the pass, so nothing new is submitted between the
        // waits and the callback.
        for (size_t i = 0; i < m_queues.size(); ++i) {
            m_queues[i]->lock().lock();
            const VkResult result = vkQueueWaitIdle(m_queues[i]->handle());
            if (result != VK_SUCCESS && failure == VK_SUCCESS) {
                failure = result;
                failed_call = "vkQueueWaitIdle(m_queue)";
            }
            m_queues[i]->collect_completed(collected[i]);
        }
        const bool coordinator_busy = m_transfer_coordinator && m_transfer_coordinator->has_pending_work();
        if (!coordinator_busy && failure == VK_SUCCESS) {
            const VkResult result = vkDeviceWaitIdle(m_device);
            if (result != VK_SUCCESS) {
                failure = result;
                failed_call = "vkDeviceWaitIdle(m_device)";
            } else if (callback) {
                callback();
            }
        }
        for (gfx_vk_queue* queue : m_queues)
            queue->lock().unlock();
        // Reported with every lock released: the device-lost report reads the queues.
        if (failure != VK_SUCCESS)
            gfx_vk_check_result(failure, failed_call, __FILE__, __LINE__);
        for (size_t i = 0; i < m_queues.size(); ++i)
            m_queues[i]->finish_completed(collected[i]);
        if (!coordinator_busy)
            break;
    }
    // The release sweep runs once the queues are unlocked: a release may destroy objects that submit or defer.
    if (m_resource_pool)
        m_resource_pool->release_sweep();
    run_deferred_releases();
}

// Factories.

// A static set: data is its layout (a gfx_descriptor_set_layout of this device), count its set index.
gfx_object_handle<gfx_descriptor_set> gfx_vk_logical_device::create_descriptor_set(const void* data, uint32_t count)
{
    auto* layout = static_cast<gfx_descriptor_set_layout*>(const_cast<void*>(data));
    return gfx_vk_create_static_descriptor_set(this, layout, count);
}

gfx_object_handle<gfx_descriptor_set_layout> gfx_vk_logical_device::create_descriptor_set_layout(
    gfx_shader_module* module, const gfx_descriptor_layout_desc& desc)
{
    return gfx_vk_create_descriptor_layout(this, module, desc);
}

gfx_object_handle<gfx_descriptor_set_update_template> gfx_vk_logical_device::create_descriptor_set_update_template(
    gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc)
{
    return gfx_vk_create_descriptor_template(this, layout, desc);
}

gfx_object_handle<gfx_depth_probe> gfx_vk_logical_device::create_depth_probe(uint32_t ring_size, uint32_t depth_format)
{
    return gfx_object_handle<gfx_depth_probe>(new gfx_vk_depth_probe(this, ring_size, depth_format));
}

gfx_object_handle<gfx_render_pass> gfx_vk_logical_device::create_render_pass(
    const gfx_render_pass_desc& desc, std::string_view name)
{
    return gfx_vk_create_render_pass(this, desc, name);
}

gfx_object_handle<gfx_framebuffer> gfx_vk_logical_device::create_framebuffer(
    const gfx_framebuffer_desc& desc, gfx_storage_provider* provider, std::string_view name)
{
    return gfx_vk_create_framebuffer(this, desc, provider, name);
}

gfx_object_handle<gfx_framebuffer_attachment> gfx_vk_logical_device::create_sampled_attachment(
    const gfx_texture_desc& desc, const gfx_sampler_desc& sampler, std::string_view name)
{
    return gfx_vk_create_sampled_attachment(this, desc, sampler, name);
}

gfx_object_handle<gfx_framebuffer_attachment> gfx_vk_logical_device::create_attachment(
    const gfx_texture_desc& desc, std::string_view name)
{
    return gfx_object_handle<gfx_framebuffer_attachment>(new gfx_vk_image_attachment(this, name, desc));
}

gfx_object_handle<gfx_image_capture> gfx_vk_logical_device::create_image_capture(
    const gfx_image_capture_desc& desc, uint32_t buffer_count, std::string_view name, gfx_storage_provider* provider)
{
    // The device layer's capture: blits through the transfer coordinator and reads back into host memory.
    return gfx_object_handle<gfx_image_capture>(
        new gfx_generic_image_capture(this, name, desc, buffer_count, provider));
}

gfx_object_handle<gfx_event> gfx_vk_logical_device::create_event(std::string_view name)
{
    return gfx_object_handle<gfx_event>(new gfx_vk_event(this, name));
}

gfx_object_handle<gfx_texture> gfx_vk_logical_device::create_texture(const gfx_texture_desc& desc,
    const gfx_sampler_desc& sampler, std::string_view name, gfx_storage_provider* provider, bool fill_in)
{
    return gfx_vk_create_texture(this, desc, sampler, name, provider, fill_in);
}

gfx_object_handle<gfx_texture> gfx_vk_logical_device::create_copy_of_texture(
    gfx_texture* source, const gfx_texture_copy_descriptor& copy)
{
    return gfx_create_copy_of_texture(this, source, copy);
}

gfx_object_handle<gfx_sampler> gfx_vk_logical_device::create_sampler(const gfx_sampler_desc& desc)
{
    return gfx_vk_find_or_create_sampler(this, desc);
}

// kind 0: device memory; 1: a managed buffer (device memory without managed buffers); 2: host memory the GPU
// reads (cpu_copy). second_value is the memory pool of the buffer's requests.
gfx_object_handle<gfx_buffer_static> gfx_vk_logical_device::create_static_buffer(
    uint64_t size, uint32_t usage, uint32_t second_value, std::string_view name, uint32_t kind)
{
    GFX_ASSERT_MSG(kind <= 2, "Invalid buffer allocation behavior");
    if (kind == 1 && !m_no_managed_buffers && m_resource_pool) {
        return gfx_object_handle<gfx_buffer_static>(
            new gfx_vk_managed_buffer(this, name, m_resource_pool.get(), size, gfx_vk_convert_buffer_usage(usage)));
    }
    const gfx_vk_memory_usage memory_usage = kind == 2 ? gfx_vk_memory_usage_cpu_copy : gfx_vk_memory_usage_gpu_only;
    return gfx_object_handle<gfx_buffer_static>(
        new gfx_vk_buffer_static(this, name, size, usage, memory_usage, second_value));
}

gfx_object_handle<gfx_readback_buffer> gfx_vk_logical_device::create_readback_buffer(
    uint64_t size, std::string_view name)
{
    return gfx_object_handle<gfx_readback_buffer>(
        new gfx_vk_readback_buffer(this, name, size, gfx_buffer_usage_storage));
}

gfx_object_handle<gfx_storage_provider> gfx_vk_logical_device::create_storage_provider()
{
    return gfx_object_handle<gfx_storage_provider>(new gfx_vk_storage_provider(this));
}

gfx_object_handle<gfx_aliasing_storage_view> gfx_vk_logical_device::create_aliasing_textures_with_desc(
    const gfx_aliasing_storage_view_desc& desc, gfx_storage_provider* provider, std::string_view name)
{
    GFX_ASSERT_MSG(provider, "create_aliasing_textures_with_desc() requires a provider");
    gfx_object_handle<gfx_aliasing_storage_view> view(new gfx_vk_aliasing_storage_view(this, name, desc));
    provider->add_aliasing_storage(view.get());
    return view;
}

gfx_memory_requirements gfx_vk_logical_device::get_image_memory_requirements(const gfx_texture_desc& desc) const
{
    // What an image of the description would need, asked of a temporary image.
    gfx_vk_image_device_facts facts;
    facts.sparse = sparse_bindings();
    facts.queue_families = queue_family_indices();
    const VkImageCreateInfo info = gfx_vk_make_image_create_info(desc, get_format_info(desc.format), facts);
    VkImage image = VK_NULL_HANDLE;
    GFX_VK_CHECK(vkCreateImage(m_device, &info, g_vk_allocation_callbacks, &image));
    VkMemoryRequirements requirements {};
    vkGetImageMemoryRequirements(m_device, image, &requirements);
    vkDestroyImage(m_device, image, g_vk_allocation_callbacks);
    return gfx_memory_requirements { requirements.size, requirements.alignment, requirements.memoryTypeBits };
}

gfx_memory_requirements gfx_vk_logical_device::get_buffer_memory_requirements(uint64_t size, uint32_t usage) const
{
    VkBufferCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = gfx_vk_convert_buffer_usage(usage);
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    const VkMemoryRequirements requirements = gfx_vk_buffer_requirements(m_device, info);
    return gfx_memory_requirements { requirements.size, requirements.alignment, requirements.memoryTypeBits };
}

uint64_t gfx_vk_logical_device::get_allocation_granularity() const
{
    return m_physical_device->properties().limits.bufferImageGranularity;
}

gfx_shader_module* gfx_vk_logical_device::create_shader_module(const gfx_shader_module_desc& desc)
{
    return new gfx_vk_shader_module(this, desc);
}

gfx_object_handle<gfx_timeline_semaphore> gfx_vk_logical_device::create_timeline_semaphore(std::string_view name)
{
    return gfx_object_handle<gfx_timeline_semaphore>(new gfx_vk_timeline_semaphore(this, name));
}

gfx_object_handle<gfx_perf_report_container> gfx_vk_logical_device::create_perf_report(std::string_view folder)
{
    return gfx_create_perf_report_container(folder);
}

void gfx_vk_logical_device::save_memory_report()
{
    if (m_vk_memory_controller)
        m_vk_memory_controller->save_memory_report();
}

void gfx_vk_logical_device::set_memory_controller(gfx_memory_controller* controller)
{
    gfx_logical_device::set_memory_controller(controller);
    if (m_vk_memory_controller)
        m_vk_memory_controller->attach_controller(controller);
}

void gfx_vk_logical_device::save_validation_cache() { gfx_vk_write_validation_cache(m_device, m_validation_cache); }

void gfx_vk_logical_device::fill_index_buffer(gfx_buffer_static* buffer, std::span<const uint32_t> indices)
{
    GFX_ASSERT(indices.size_bytes() <= buffer->size());
    std::memcpy(buffer->begin_specify(), indices.data(), indices.size_bytes());
    buffer->end_specify();
}

// Formats, names and the fingerprint.

std::string gfx_vk_logical_device::get_device_name() const { return m_physical_device->get_name(); }

std::string gfx_vk_logical_device::get_backend_name() const { return "vulkan"; }

uint8_t gfx_vk_logical_device::get_depth_format() const
{
    gfx_render_surface_format format = gfx_render_surface_format::none;
    for (gfx_render_surface_format candidate :
        { gfx_render_surface_format::depth32f, gfx_render_surface_format::depth24 }) {
        if (gfx_has_capabilities(get_format_info(candidate).capabilities, gfx_texture_capability::render_target)) {
            format = candidate;
            break;
        }
    }
    GFX_ASSERT(format != gfx_render_surface_format::none);
    return static_cast<uint8_t>(format);
}

uint8_t gfx_vk_logical_device::get_depth_stencil_format() const
{
    gfx_render_surface_format format = gfx_render_surface_format::none;
    for (gfx_render_surface_format candidate :
        { gfx_render_surface_format::depth32f_stencil8, gfx_render_surface_format::depth24_stencil8 }) {
        if (gfx_has_capabilities(get_format_info(candidate).capabilities, gfx_texture_capability::render_target)) {
            format = candidate;
            break;
        }
    }
    GFX_ASSERT(format != gfx_render_surface_format::none);
    return static_cast<uint8_t>(format);
}

uint8_t gfx_vk_logical_device::get_window_surface_format() const
{
    return static_cast<uint8_t>(m_window_surface_format);
}

void gfx_vk_logical_device::get_queues(gfx_queue** root, gfx_queue** async_compute, gfx_queue** transfer)
{
    if (root)
        *root = m_root_queue;
    if (async_compute)
        *async_compute = m_compute_queue;
    if (transfer)
        *transfer = m_transfer_queue;
}

std::array<uint8_t, 16> gfx_vk_shader_fingerprint(
    uint32_t device_id, uint32_t vendor_id, const uint8_t pipeline_cache_uuid[VK_UUID_SIZE])
{
    uint8_t bytes[8 + VK_UUID_SIZE] = {};
    std::memcpy(bytes, &device_id, 4);
    std::memcpy(bytes + 4, &vendor_id, 4);
    std::memcpy(bytes + 8, pipeline_cache_uuid, VK_UUID_SIZE);
    md5_context context;
    md5_init(context);
    md5_update(context, bytes, sizeof(bytes));
    md5_final(context);
    std::array<uint8_t, 16> digest {};
    std::memcpy(digest.data(), context.digest, digest.size());
    return digest;
}

std::string gfx_vk_logical_device::get_shader_fingerprint_text() const
{
    const VkPhysicalDeviceProperties& properties = m_physical_device->properties();
    return gfx_vk_hex_bytes(
        gfx_vk_shader_fingerprint(properties.deviceID, properties.vendorID, properties.pipelineCacheUUID));
}

uint64_t gfx_vk_logical_device::get_shader_fingerprint() const
{
    const VkPhysicalDeviceProperties& properties = m_physical_device->properties();
    const std::array<uint8_t, 16> digest
        = gfx_vk_shader_fingerprint(properties.deviceID, properties.vendorID, properties.pipelineCacheUUID);
    uint64_t value = 0;
    std::memcpy(&value, digest.data(), sizeof(value));
    return value;
}
