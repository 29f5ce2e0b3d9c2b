// The asynchronous entry, the queue of requests that wait for memory, the failure count and the out-of-memory end.
//
// The queue is served by the generic back end's pool task, which calls process_pending_allocation under its own
// lock. Under that lock only decisions are made: an attempt, the retry count, whether the request failed for good.
// Everything slow or final (the failure lines, the log dump, the report archives, the alert, the requester's
// callback) runs from the completion the task completes after releasing its lock.

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_reports.h"
#include "core/gfx/gfx_transfer.h"
#include "core/types/translate.h"

#include <algorithm>
#include <mutex>

bool gfx_vk_memory_request_before(const gfx_vk_memory_request& a, const gfx_vk_memory_request& b)
{
    if (a.priority != b.priority)
        return a.priority;
    if (a.retries != b.retries)
        return a.retries < b.retries;
    return a.requirements.size < b.requirements.size;
}

void gfx_vk_memory_controller::allocate_async(gfx_vk_memory_request&& request)
{
    GFX_ASSERT_MSG(bool(request.callback), "Request callback needs to be set");
    choose_memory_type(request);
    if (request.priority || !m_budget_enforced || m_facts.pageable_device_local_memory)
        request.flags &= ~uint32_t(gfx_vk_allocation_create_within_budget);
    GFX_ASSERT(request.requirements.size <= m_facts.max_allocation_size);
    if (may_defer()) {
        run_in_background([this, request = std::move(request)]() mutable { serve_async(std::move(request)); });
        return;
    }
    serve_async(std::move(request));
}

void gfx_vk_memory_controller::serve_async(gfx_vk_memory_request&& request)
{
    // Under heavy pressure only priority requests may take memory at once; the rest wait for the task.
    if (!is_heavy() || request.priority) {
        if (gfx_vk_allocation* allocation = try_allocate(request)) {
            request.callback(allocation);
            return;
        }
    }
    {
        std::lock_guard lock(m_queue_lock);
        m_pending_unsorted = true;
        m_pending_bytes[heap_of_type(request.memory_type)] += request.requirements.size;
        ++m_pending_per_pool[request.pool];
        m_pending_requests.push_back(std::move(request));
    }
    schedule_task();
}

bool gfx_vk_memory_controller::has_pending_allocations()
{
    std::lock_guard lock(m_queue_lock);
    return !m_pending_requests.empty();
}

size_t gfx_vk_memory_controller::pending_request_count() const
{
    std::lock_guard lock(m_queue_lock);
    return m_pending_requests.size();
}

uint64_t gfx_vk_memory_controller::pending_bytes(uint32_t heap) const
{
    std::lock_guard lock(m_queue_lock);
    return heap < VK_MAX_MEMORY_HEAPS ? m_pending_bytes[heap] : 0;
}

uint32_t gfx_vk_memory_controller::pending_requests_of_pool(int32_t pool) const
{
    std::lock_guard lock(m_queue_lock);
    const auto found = m_pending_per_pool.find(pool);
    return found == m_pending_per_pool.end() ? 0 : found->second;
}

bool gfx_vk_memory_controller::process_pending_allocation(UTL_continuable& completion)
{
    // The first request leaves the queue for the attempt, so that the queue lock is never held across the
    // allocator (whose pooled attempts take the pool mutex). Only this task serves the queue, one run at a time.
    gfx_vk_memory_request request;
    {
        std::lock_guard lock(m_queue_lock);
        if (m_pending_requests.empty())
            return false;
        if (m_pending_unsorted) {
            std::stable_sort(m_pending_requests.begin(), m_pending_requests.end(), gfx_vk_memory_request_before);
            m_pending_unsorted = false;
        }
        request = std::move(m_pending_requests.front());
        m_pending_requests.erase(m_pending_requests.begin());
    }

    if (gfx_vk_allocation* allocation = try_allocate(request)) {
        {
            std::lock_guard lock(m_queue_lock);
            uint64_t& bytes = m_pending_bytes[heap_of_type(request.memory_type)];
            bytes -= std::min(bytes, uint64_t(request.requirements.size));
            if (--m_pending_per_pool[request.pool] == 0)
                m_pending_per_pool.erase(request.pool);
        }
        completion.add_continuation(gfx_make_function_continuation(
            [callback = std::move(request.callback), allocation] { callback(allocation); }));
        return true;
    }

    // After six attempts within the budget the request may take memory beyond it.
    if (request.retries > 4)
        request.flags &= ~uint32_t(gfx_vk_allocation_create_within_budget);
    if (report_failure(request, request.retries < 9)) {
        {
            std::lock_guard lock(m_queue_lock);
            uint64_t& bytes = m_pending_bytes[heap_of_type(request.memory_type)];
            bytes -= std::min(bytes, uint64_t(request.requirements.size));
            if (--m_pending_per_pool[request.pool] == 0)
                m_pending_per_pool.erase(request.pool);
        }
        // The end runs once the back end's lock is released; its callback is never called.
        request.callback = nullptr;
        completion.add_continuation(
            gfx_make_function_continuation([this, failed = std::move(request)] { fail_request(failed); }));
        return false;
    }
    {
        std::lock_guard lock(m_queue_lock);
        m_pending_requests.insert(m_pending_requests.begin(), std::move(request));
        m_pending_unsorted = true;
    }
    return false;
}

bool gfx_vk_memory_controller::report_failure(gfx_vk_memory_request& request, bool may_fail)
{
    ++request.retries;
    return request.memory_type == gfx_vk_memory_type_any || !may_fail;
}

void gfx_vk_memory_controller::fail_request(const gfx_vk_memory_request& request)
{
    {
        std::lock_guard lock(m_log_lock);
        const VkMemoryRequirements& requirements = request.requirements;
        if (request.memory_type == gfx_vk_memory_type_any) {
            debug_log_printf(3, "GFX/VK",
                "Failed to find a valid memory type index. Requirements: { %llu (%s), %llu, %x }",
                (unsigned long long)requirements.size, gfx_format_byte_size(requirements.size).c_str(),
                (unsigned long long)requirements.alignment, requirements.memoryTypeBits);
        } else {
            m_allocator->set_current_frame_index(m_frame_index.load());
            std::array<gfx_vk_budget, VK_MAX_MEMORY_HEAPS> budgets {};
            read_heap_budgets(budgets.data(), true);
            const uint32_t heap = heap_of_type(request.memory_type);
            debug_log_printf(3, "GFX/VK",
                "Failed to allocate from memory index %u. Tried %u times. Requirements: { size: %llu (%s), alignment: "
                "%llu, %x }",
                request.memory_type, request.retries, (unsigned long long)requirements.size,
                gfx_format_byte_size(requirements.size).c_str(), (unsigned long long)requirements.alignment,
                requirements.memoryTypeBits);
            debug_log_printf(3, "GFX/VK", "Memory heap %u, usage: %s (%llu bytes). Budget: %s (%llu bytes)", heap,
                gfx_format_byte_size(budgets[heap].usage).c_str(), (unsigned long long)budgets[heap].usage,
                gfx_format_byte_size(budgets[heap].budget).c_str(), (unsigned long long)budgets[heap].budget);
        }
        write_out_of_memory_reports();
    }
    raise_out_of_memory_alert();
}

void gfx_vk_memory_controller::fail_out_of_memory()
{
    {
        std::lock_guard lock(m_log_lock);
        write_out_of_memory_reports();
    }
    raise_out_of_memory_alert();
}

void gfx_vk_memory_controller::write_out_of_memory_reports()
{
    log_memory_dump();
    gfx_memory_controller* front = controller();
    if (!front)
        return;
    gfx_object_handle<gfx_perf_report_container> container = front->create_perf_report();
    if (!container)
        return;
    std::string path;
    const err_code_t error = gfx_write_report_zip(container.get(), {}, path);
    if (error.failed())
        debug_log_printf(3, "GFX", "Could not save a memory report in %s", path.c_str());
    else
        debug_log_printf(1, "GFX", "Saved a memory report to %s", path.c_str());
    debug_log_flush_all();
}

void gfx_vk_memory_controller::raise_out_of_memory_alert()
{
    debug_log_flush_all();
    if (m_hooks.on_out_of_memory) {
        m_hooks.on_out_of_memory();
        return;
    }
    VEZARI_alert(translate_string("Failed to allocate a GPU buffer"), std::string(),
        translate_string("See the Log.txt file for detailed error information."),
        translate_string("Please report this to Orrinth."), alert_fatal, __FILE__, __LINE__);
}
