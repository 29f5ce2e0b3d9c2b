// The two numbers the front controller turns into a pressure level: the device budget, smoothed over the last 64
// frames, and the device usage as the allocator sees it. Also the per-heap budget watch, which logs heaps over
// their budget and starts the defragmenter when a heap comes within its reserve of the budget.

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/gfx_reports.h"

#include <algorithm>
#include <array>

void gfx_vk_memory_controller::update_frame()
{
    const uint32_t frame = m_frame_index.fetch_add(1) + 1;
    m_allocator->set_current_frame_index(frame);

    std::array<gfx_vk_budget, VK_MAX_MEMORY_HEAPS> budgets {};
    read_heap_budgets(budgets.data(), true);
    uint64_t sum = 0;
    for (uint32_t heap = 0; heap < m_heap_count; ++heap)
        if (is_device_heap(heap))
            sum += budgets[heap].budget;

    m_budget_samples[m_budget_next] = sum;
    m_budget_next = (m_budget_next + 1) % m_budget_samples.size();
    m_budget_count = std::min<uint64_t>(m_budget_count + 1, m_budget_samples.size());
    // Summed wide: 64 budgets of a made-up or misreporting heap must not wrap the mean.
    unsigned __int128 total = 0;
    for (uint64_t i = 0; i < m_budget_count; ++i)
        total += m_budget_samples[i];
    m_budget_average.store(static_cast<uint64_t>(total / m_budget_count));

    update_budget();
    watch_budget();
}

uint64_t gfx_vk_memory_controller::get_device_budget() { return m_budget_average.load(); }

uint64_t gfx_vk_memory_controller::get_device_usage()
{
    std::array<gfx_vk_budget, VK_MAX_MEMORY_HEAPS> budgets {};
    read_heap_budgets(budgets.data(), true);
    uint64_t usage = 0;
    for (uint32_t heap = 0; heap < m_heap_count; ++heap) {
        if (!is_device_heap(heap))
            continue;
        const gfx_vk_budget& budget = budgets[heap];
        // Free space inside the allocator's blocks is reused before the heap grows, so it does not count as used.
        // A driver whose usage lags behind our own block bytes would make the difference negative: the heap then
        // adds nothing rather than wrapping round to a huge usage.
        const uint64_t wanted = budget.usage + pending_bytes(heap);
        const uint64_t block_bytes = budget.statistics.block_bytes;
        const uint64_t allocation_bytes = budget.statistics.allocation_bytes;
        const uint64_t reusable = block_bytes > allocation_bytes ? block_bytes - allocation_bytes : 0;
        usage += wanted > reusable ? wanted - reusable : 0;
    }
    return usage;
}

void gfx_vk_memory_controller::watch_budget()
{
    if (!m_budget_enforced)
        return;
    std::array<gfx_vk_budget, VK_MAX_MEMORY_HEAPS> budgets {};
    read_heap_budgets(budgets.data(), true);
    bool running = m_defrag_running.load();
    const uint32_t deletions = m_deletions.load();

    for (uint32_t heap = 0; heap < m_heap_count; ++heap) {
        gfx_vk_heap_state& state = m_heaps[heap];
        if (state.kind != gfx_vk_heap_device_local)
            continue;
        const uint64_t usage = budgets[heap].usage;
        const uint64_t budget = budgets[heap].budget;
        const uint64_t reserve = state.reserve;
        if (usage <= budget) {
            state.over_budget.store(0);
            state.notified.store(0);
        } else if (state.over_budget.exchange(1) == 0) {
            debug_log_printf(3, "GFX/VK", "Memory heap %i has overstepped its budget!", int(heap));
            debug_log_printf(3, "GFX/VK", "Heap usage is %s (%llu bytes), heap budget is %s (%llu bytes)",
                gfx_format_byte_size(usage).c_str(), static_cast<unsigned long long>(usage),
                gfx_format_byte_size(budget).c_str(), static_cast<unsigned long long>(budget));
            debug_log_printf(3, "GFX/VK", "Sitting at %i deletions, the defragmenter is %s!", int(deletions),
                running ? "running" : "NOT running");
            debug_log_flush_all();
        }
        if (running)
            continue;
        // A heap within its reserve of the budget starts the defragmenter too, before it goes over. Saturating: a
        // reserve and usage near the top of the range must not wrap into "within budget".
        const uint64_t reach = usage > UINT64_MAX - reserve ? UINT64_MAX : usage + reserve;
        if (reach > budget && deletions != 0) {
            start_defragmentation();
            running = true;
            continue;
        }
        const uint64_t limit = budget > UINT64_MAX - reserve ? UINT64_MAX : budget + reserve;
        if (usage > limit && state.notified.exchange(1) == 0) {
            debug_log_printf(3, "GFX/VK", "Notifying user that heap %i has overstepped its budget", int(heap));
            debug_log_printf(3, "GFX/VK", "Heap usage is %s (%llu bytes), heap budget is %s (%llu bytes)",
                gfx_format_byte_size(usage).c_str(), static_cast<unsigned long long>(usage),
                gfx_format_byte_size(budget).c_str(), static_cast<unsigned long long>(budget));
            debug_log_flush_all();
        }
    }
}
