#include "core/gfx/Vulkan/gfx_vk_queue.h"

#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_fence.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_timeline_semaphore.h"
#include "core/gfx/gfx_fatal.h"
#include "core/thread/perf_clock.h"

#include <array>
#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

namespace {

// More pending binds than this and the next bind flushes the batch first.
constexpr size_t k_max_pending_binds = 19;

// The bind infos keep the index of their first bind in pBinds until the flush turns it into a pointer: the array
// may grow (and move) while the batch fills.
const VkSparseMemoryBind* bind_index_as_pointer(size_t index)
{
    return reinterpret_cast<const VkSparseMemoryBind*>(static_cast<uintptr_t>(index));
}

size_t bind_index_of(const VkSparseMemoryBind* pointer)
{
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(pointer));
}

}

gfx_vk_queue::gfx_vk_queue(gfx_vk_logical_device* device, const gfx_vk_queue_family& family, VkQueue handle)
    : gfx_queue(family.kind)
    , m_device(device)
    , m_descriptor(family)
    , m_queue(handle)
{
}

gfx_vk_queue::~gfx_vk_queue()
{
    // The owner waited for the device to go idle: whatever is still listed has finished, and is completed and
    // retired here so that the command buffers never outlive the pools they came from.
    if (m_queue != VK_NULL_HANDLE && m_device && m_device->get_device() != VK_NULL_HANDLE) {
        gfx_vk_completed_work work;
        {
            std::lock_guard guard(m_lock);
            collect_completed(work);
        }
        gfx_queue::retire_completed();
        finish_completed(work);
        gfx_queue::retire_completed();
    }
    for (submission& entry : m_submissions) {
        entry.acquired.fence->release();
        static_cast<gfx_object*>(entry.buffer)->release();
    }
    m_submissions.clear();
    for (bind_batch& batch : m_bind_batches) {
        for (gfx_object* resource : batch.resources)
            resource->release();
        batch.fence->release();
    }
    m_bind_batches.clear();
    for (gfx_object* resource : m_pending_resources)
        resource->release();
    m_pending_resources.clear();
    for (gfx_vk_fence* fence : m_free_fences)
        fence->release();
    m_free_fences.clear();
    m_pending_presents.clear();
    m_command_pool_sets.clear();
}

void gfx_vk_queue::enable_sparse()
{
    if (m_sparse_enabled)
        return;
    m_sparse_semaphore = gfx_object_handle<gfx_vk_timeline_semaphore>(
        new gfx_vk_timeline_semaphore(m_device, "Sparse timeline semaphore"));
    m_graphics_semaphore = gfx_object_handle<gfx_vk_timeline_semaphore>(
        new gfx_vk_timeline_semaphore(m_device, "Graphics timeline semaphore"));
    m_sparse_enabled = true;
}

void gfx_vk_queue::register_command_pool_set(gfx_vk_command_pool_set* set)
{
    std::lock_guard guard(m_lock);
    m_command_pool_sets.emplace_back(set);
}

size_t gfx_vk_queue::command_pool_set_count() const
{
    std::lock_guard guard(m_lock);
    return m_command_pool_sets.size();
}

size_t gfx_vk_queue::submitted_count() const
{
    std::lock_guard guard(m_lock);
    return m_submissions.size();
}

void gfx_vk_queue::submit(
    const VkSubmitInfo& info, gfx_vk_command_buffer* buffer, const gfx_vk_acquired_command_buffer& acquired)
{
    GFX_ASSERT(buffer && acquired.fence);
    // Taken before the submission exists, so that no retirement can find it without its references.
    buffer->add_reference();
    acquired.fence->add_reference();
    const VkFence fence = acquired.fence->get_fence();

    VkResult result = VK_SUCCESS;
    sparse_flush flushed;
    {
        std::lock_guard guard(m_lock);
        if (m_sparse_enabled) {
            flushed = flush_sparse_binds_locked();
            result = submit_after_binds_locked(info, fence);
        } else {
            result = vkQueueSubmit(m_queue, 1, &info, fence);
        }
        if (result == VK_SUCCESS)
            m_submissions.push_back(submission { acquired, buffer });
    }
    // Failures are reported with the lock released: the device-lost report reads the queues.
    after_flush(flushed);
    if (result != VK_SUCCESS) {
        gfx_vk_check_result(result,
            m_sparse_enabled ? "vkQueueSubmit(m_queue, 1, &submit, data.fence->get_fence())"
                             : "vkQueueSubmit(m_queue, 1, &info, data.fence->get_fence())",
            __FILE__, __LINE__);
    }
}

VkResult gfx_vk_queue::submit_after_binds_locked(const VkSubmitInfo& info, VkFence fence)
{
    if (m_sparse_wait_value == -1)
        return vkQueueSubmit(m_queue, 1, &info, fence);

    // The submission waits for the last bind batch and signals the graphics semaphore, which the next batch waits
    // for. The caller's timeline record is looked for at the head of the chain, where the command buffer puts it.
    VkSubmitInfo submit = info;
    const auto* timeline = static_cast<const VkTimelineSemaphoreSubmitInfo*>(info.pNext);
    if (timeline && timeline->sType != VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO)
        timeline = nullptr;

    boost::container::small_vector<VkSemaphore, 9> waits(
        info.pWaitSemaphores, info.pWaitSemaphores + info.waitSemaphoreCount);
    boost::container::small_vector<VkPipelineStageFlags, 11> wait_stages(
        info.pWaitDstStageMask, info.pWaitDstStageMask + info.waitSemaphoreCount);
    boost::container::small_vector<uint64_t, 9> wait_values(info.waitSemaphoreCount, 0);
    boost::container::small_vector<VkSemaphore, 9> signals(
        info.pSignalSemaphores, info.pSignalSemaphores + info.signalSemaphoreCount);
    boost::container::small_vector<uint64_t, 9> signal_values(info.signalSemaphoreCount, 0);
    if (timeline) {
        for (uint32_t i = 0; i < info.waitSemaphoreCount && i < timeline->waitSemaphoreValueCount; ++i)
            wait_values[i] = timeline->pWaitSemaphoreValues[i];
        for (uint32_t i = 0; i < info.signalSemaphoreCount && i < timeline->signalSemaphoreValueCount; ++i)
            signal_values[i] = timeline->pSignalSemaphoreValues[i];
    }
    signals.push_back(m_graphics_semaphore->get_semaphore());
    signal_values.push_back(m_graphics_semaphore->reserve_value());
    waits.push_back(m_sparse_semaphore->get_semaphore());
    wait_stages.push_back(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    wait_values.push_back(static_cast<uint64_t>(m_sparse_wait_value));
    m_sparse_wait_value = -1;

    VkTimelineSemaphoreSubmitInfo values {};
    values.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
    values.pNext = timeline ? timeline->pNext : info.pNext;
    values.waitSemaphoreValueCount = static_cast<uint32_t>(wait_values.size());
    values.pWaitSemaphoreValues = wait_values.data();
    values.signalSemaphoreValueCount = static_cast<uint32_t>(signal_values.size());
    values.pSignalSemaphoreValues = signal_values.data();
    submit.pNext = &values;
    submit.waitSemaphoreCount = static_cast<uint32_t>(waits.size());
    submit.pWaitSemaphores = waits.data();
    submit.pWaitDstStageMask = wait_stages.data();
    submit.signalSemaphoreCount = static_cast<uint32_t>(signals.size());
    submit.pSignalSemaphores = signals.data();
    return vkQueueSubmit(m_queue, 1, &submit, fence);
}

void gfx_vk_queue::retire_completed()
{
    gfx_vk_completed_work work;
    {
        std::lock_guard guard(m_lock);
        collect_completed(work);
    }
    // The base retires what earlier passes completed; what this pass found completes below and retires next time.
    gfx_queue::retire_completed();
    finish_completed(work);
}

void gfx_vk_queue::wait_idle()
{
    VkResult result = VK_SUCCESS;
    {
        std::lock_guard guard(m_lock);
        result = vkQueueWaitIdle(m_queue);
    }
    gfx_vk_check(result, "vkQueueWaitIdle(m_queue)", __FILE__, __LINE__);
}

void gfx_vk_queue::collect_completed(gfx_vk_completed_work& work)
{
    const VkDevice device = m_device->get_device();
    auto keep = m_submissions.begin();
    for (auto it = m_submissions.begin(); it != m_submissions.end(); ++it) {
        const VkResult result = vkGetFenceStatus(device, it->acquired.fence->get_fence());
        if (result == VK_SUCCESS) {
            // The submission's references move into the record.
            work.command_buffers.push_back(it->buffer);
            work.fences.push_back(it->acquired.fence);
            work.entries.push_back(it->acquired);
            continue;
        }
        if (result < 0 && work.failure == VK_SUCCESS)
            work.failure = result;
        // Never moved onto itself: a vector moved onto itself may come out empty.
        if (keep != it)
            *keep = std::move(*it);
        ++keep;
    }
    m_submissions.erase(keep, m_submissions.end());

    auto keep_batch = m_bind_batches.begin();
    for (auto it = m_bind_batches.begin(); it != m_bind_batches.end(); ++it) {
        const VkResult result = vkGetFenceStatus(device, it->fence->get_fence());
        if (result == VK_SUCCESS) {
            work.binds.push_back(gfx_vk_completed_work::finished_bind { it->fence, std::move(it->resources) });
            continue;
        }
        if (result < 0 && work.failure == VK_SUCCESS)
            work.failure = result;
        // A batch moved onto itself would lose its resources, which then never get released.
        if (keep_batch != it)
            *keep_batch = std::move(*it);
        ++keep_batch;
    }
    m_bind_batches.erase(keep_batch, m_bind_batches.end());
}

void gfx_vk_queue::finish_completed(gfx_vk_completed_work& work)
{
    if (work.failure != VK_SUCCESS)
        gfx_vk_check_result(work.failure, "result", __FILE__, __LINE__);
    if (work.empty())
        return;

    boost::container::small_vector<VkFence, 16> real_fences;
    for (gfx_vk_fence* fence : work.fences)
        real_fences.push_back(fence->get_fence());
    for (const gfx_vk_completed_work::finished_bind& bind : work.binds)
        real_fences.push_back(bind.fence->get_fence());
    const VkDevice real_device = m_device->get_device();
    if (real_fences.size() == 1) {
        const VkFence fence = real_fences[0];
        GFX_VK_CHECK(vkResetFences(real_device, 1, &fence));
    } else if (!real_fences.empty()) {
        GFX_VK_CHECK(vkResetFences(real_device, real_fences.size(), real_fences.data()));
    }

    // Waiters of a fence resume before its entry goes back to the pool: once the entry is free a recording thread
    // may submit with the fence again, and a waiter added for that submission must not be resumed by this one.
    for (gfx_vk_fence* fence : work.fences) {
        fence->complete();
        fence->reset();
    }
    for (gfx_vk_acquired_command_buffer& entry : work.entries)
        entry.give_back();
    for (gfx_vk_fence* fence : work.fences)
        fence->release();

    for (gfx_vk_completed_work::finished_bind& bind : work.binds) {
        bind.fence->complete();
        bind.fence->reset();
        for (gfx_object* resource : bind.resources)
            resource->release();
        // The queue's reference goes with the fence onto the free list, ready for the next batch.
        std::lock_guard guard(m_lock);
        m_free_fences.push_back(bind.fence);
    }

    for (gfx_vk_command_buffer* buffer : work.command_buffers) {
        (void)buffer->finish_submission();
        static_cast<gfx_object*>(buffer)->release(); // the gfx_object count: release(image, queue) hides it
    }

    work.command_buffers.clear();
    work.fences.clear();
    work.entries.clear();
    work.binds.clear();
}

void gfx_vk_queue::queue_present(gfx_vk_present_request&& request) { m_pending_presents.push_back(std::move(request)); }

bool gfx_vk_queue::has_pending_present(const gfx_vk_swapchain* swapchain) const
{
    return std::any_of(m_pending_presents.begin(), m_pending_presents.end(),
        [swapchain](const gfx_vk_present_request& request) { return request.swapchain == swapchain; });
}

void gfx_vk_queue::present_pending()
{
    if (m_pending_presents.empty())
        return;
    std::vector<gfx_vk_present_request> requests;
    requests.swap(m_pending_presents);

    boost::container::small_vector<VkSemaphore, 4> waits;
    boost::container::small_vector<VkSwapchainKHR, 4> swapchains;
    boost::container::small_vector<uint32_t, 4> indices;
    boost::container::small_vector<VkResult, 4> results(requests.size(), VK_SUCCESS);
    for (const gfx_vk_present_request& request : requests) {
        waits.push_back(request.wait_semaphore);
        swapchains.push_back(request.swapchain_handle);
        indices.push_back(request.image_index);
    }
    VkPresentInfoKHR info {};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.waitSemaphoreCount = static_cast<uint32_t>(waits.size());
    info.pWaitSemaphores = waits.data();
    info.swapchainCount = static_cast<uint32_t>(swapchains.size());
    info.pSwapchains = swapchains.data();
    info.pImageIndices = indices.data();
    info.pResults = results.data();
    {
        std::lock_guard guard(m_lock);
        // The call's own result sums up the per-swapchain results, which are what counts.
        (void)vkQueuePresentKHR(m_queue, &info);
    }

    for (size_t i = 0; i < requests.size(); ++i) {
        const VkResult result = results[i];
        if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR && result != VK_ERROR_OUT_OF_DATE_KHR)
            gfx_vk_check_result(result, "result", __FILE__, __LINE__);
        if (requests[i].on_result)
            requests[i].on_result(requests[i].swapchain, result);
        requests[i].continuation.dispatch();
    }
}

template <class BindInfo>
void gfx_vk_queue::queue_sparse_bind(gfx_object* resource, const BindInfo& info, std::vector<BindInfo>& pending_list)
{
    GFX_ASSERT_MSG(m_descriptor.properties.queueFlags & VK_QUEUE_SPARSE_BINDING_BIT,
        "gfx_vk_queue::bind_sparse() called, but queue doesn't support sparse bindings");
    sparse_flush flushed;
    {
        std::lock_guard guard(m_lock);
        if (m_pending_set.count(resource) || m_pending_binds.size() > k_max_pending_binds)
            flushed = flush_sparse_binds_locked();
        BindInfo pending = info;
        pending.pBinds = bind_index_as_pointer(m_pending_binds.size());
        m_pending_binds.insert(m_pending_binds.end(), info.pBinds, info.pBinds + info.bindCount);
        pending_list.push_back(pending);
        add_sparse_resource(resource);
    }
    after_flush(flushed);
}

void gfx_vk_queue::bind_sparse(gfx_object* buffer, const VkSparseBufferMemoryBindInfo& info)
{
    queue_sparse_bind(buffer, info, m_pending_buffer_binds);
}

void gfx_vk_queue::bind_sparse(gfx_object* image, const VkSparseImageOpaqueMemoryBindInfo& info)
{
    queue_sparse_bind(image, info, m_pending_image_binds);
}

void gfx_vk_queue::add_sparse_resource(gfx_object* resource)
{
    resource->add_reference();
    m_pending_resources.push_back(resource);
    m_pending_set.insert(resource);
    m_binds_pending = true;
}

void gfx_vk_queue::flush_sparse_binds()
{
    sparse_flush flushed;
    {
        std::lock_guard guard(m_lock);
        flushed = flush_sparse_binds_locked();
    }
    after_flush(flushed);
}

gfx_vk_fence* gfx_vk_queue::take_bind_fence()
{
    if (!m_free_fences.empty()) {
        gfx_vk_fence* fence = m_free_fences.back();
        m_free_fences.pop_back();
        return fence;
    }
    return new gfx_vk_fence(m_device, "queue fence");
}

gfx_vk_queue::sparse_flush gfx_vk_queue::flush_sparse_binds_locked()
{
    sparse_flush flushed;
    if (!m_binds_pending)
        return flushed;

    for (VkSparseBufferMemoryBindInfo& info : m_pending_buffer_binds)
        info.pBinds = m_pending_binds.data() + bind_index_of(info.pBinds);
    for (VkSparseImageOpaqueMemoryBindInfo& info : m_pending_image_binds)
        info.pBinds = m_pending_binds.data() + bind_index_of(info.pBinds);

    // The batch waits for the value the last submission signalled and signals the next sparse value, which the
    // next submission waits for. Buffer and image binds go as two batches of one call, the image batch waiting for
    // the buffer batch: a batch never carries both kinds, and a list without entries is passed as null. (Debian's
    // validation layer walks a batch's image binds with its buffer-bind count; a batch of one kind keeps it on
    // real entries.)
    const bool has_buffers = !m_pending_buffer_binds.empty();
    const bool has_images = !m_pending_image_binds.empty();
    const VkSemaphore graphics_semaphore = m_graphics_semaphore->get_semaphore();
    const uint64_t graphics_value = m_graphics_semaphore->stored_value();
    const VkSemaphore sparse_semaphore = m_sparse_semaphore->get_semaphore();
    const uint64_t buffer_done_value = has_buffers && has_images ? m_sparse_semaphore->reserve_value() : 0;
    const uint64_t signal_value = m_sparse_semaphore->reserve_value();
    m_sparse_wait_value = static_cast<int64_t>(signal_value);

    struct batch_values {
        VkSemaphore wait_semaphore = VK_NULL_HANDLE;
        uint64_t wait_value = 0;
        uint64_t signal_value = 0;
        VkTimelineSemaphoreSubmitInfo values {};
    };
    std::array<batch_values, 2> values;
    std::array<VkBindSparseInfo, 2> bind_infos {};
    uint32_t batch_count = 0;
    auto add_batch = [&](VkSemaphore wait_semaphore, uint64_t wait_value, uint64_t signal) -> VkBindSparseInfo& {
        batch_values& batch = values[batch_count];
        batch.wait_semaphore = wait_semaphore;
        batch.wait_value = wait_value;
        batch.signal_value = signal;
        batch.values.sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO;
        batch.values.waitSemaphoreValueCount = 1;
        batch.values.pWaitSemaphoreValues = &batch.wait_value;
        batch.values.signalSemaphoreValueCount = 1;
        batch.values.pSignalSemaphoreValues = &batch.signal_value;
        VkBindSparseInfo& info = bind_infos[batch_count++];
        info.sType = VK_STRUCTURE_TYPE_BIND_SPARSE_INFO;
        info.pNext = &batch.values;
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &batch.wait_semaphore;
        info.signalSemaphoreCount = 1;
        info.pSignalSemaphores = &sparse_semaphore;
        return info;
    };
    if (has_buffers || !has_images) {
        VkBindSparseInfo& info
            = add_batch(graphics_semaphore, graphics_value, has_images ? buffer_done_value : signal_value);
        info.bufferBindCount = static_cast<uint32_t>(m_pending_buffer_binds.size());
        info.pBufferBinds = has_buffers ? m_pending_buffer_binds.data() : nullptr;
    }
    if (has_images) {
        VkBindSparseInfo& info = has_buffers ? add_batch(sparse_semaphore, buffer_done_value, signal_value)
                                             : add_batch(graphics_semaphore, graphics_value, signal_value);
        info.imageOpaqueBindCount = static_cast<uint32_t>(m_pending_image_binds.size());
        info.pImageOpaqueBinds = m_pending_image_binds.data();
    }

    gfx_vk_fence* fence = take_bind_fence();
    flushed.result = vkQueueBindSparse(m_queue, batch_count, bind_infos.data(), fence->get_fence());
    flushed.flushed = true;
    // The batch keeps its resources until its fence is seen signalled, even when the bind failed: the failure is
    // fatal once the lock is released.
    m_bind_batches.push_back(bind_batch { fence, std::move(m_pending_resources) });
    m_pending_resources.clear();
    m_pending_set.clear();
    m_pending_binds.clear();
    m_pending_buffer_binds.clear();
    m_pending_image_binds.clear();
    m_binds_pending = false;
    return flushed;
}

void gfx_vk_queue::after_flush(const sparse_flush& flushed)
{
    if (!flushed.flushed)
        return;
    gfx_vk_check(flushed.result, "vkQueueBindSparse(m_queue, batch_count, bind_infos.data(), fence->get_fence())",
        __FILE__, __LINE__);
    // Completed and made ready again as one step, so that two threads flushing at once never complete it twice.
    std::lock_guard guard(m_flushed_lock);
    m_binds_flushed.complete();
    m_binds_flushed.reset();
}

void gfx_vk_wait_for_gpu(gfx_vk_logical_device* device, const char* what, const std::function<bool()>& done,
    const char* source_file, int line, uint64_t limit_usec)
{
    const uint64_t start = get_time_usec();
    for (;;) {
        if (done())
            return;
        if (get_time_usec() - start >= limit_usec) {
            // A frame that has not finished in this long will not finish: the device is taken for lost, and the
            // report ends the program instead of leaving the main thread spinning for ever.
            gfx_vk_check_result(VK_ERROR_DEVICE_LOST, what, source_file, line);
            return;
        }
        if (device)
            device->retire_completed();
        std::this_thread::yield();
    }
}
