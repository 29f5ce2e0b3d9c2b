/*
 * Builds the GPU memory controller, tears it down and provides the small services its other parts
 * rely on. Device facts and options are collected first; construct then classifies the heaps,
 * creates the allocator on top of the device-memory seam and takes the first budget sample. Work
 * handed to run_in_background is counted, and the destructor waits on that count because the tasks
 * still use the controller. Pool records are read under m_pool_mutex, and hooks given at
 * construction replace the thread pool and the out-of-memory report.
 */
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_device_memory.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_report.h"
#include "core/gfx/gfx_fatal.h"
#include "core/thread/job_system.h"
#include "core/thread/runtime_state.h"
#include "core/types/command_line_options.h"

#include <mutex>
#include <thread>

namespace {

// Some of the controller's work on the pool's background queue; the pool deletes it after it ran.
class memory_background_task final : public UTL_pool_task {
public:
    explicit memory_background_task(std::function<void()> work)
        : m_work(std::move(work))
    {
    }
    bool run() override
    {
        m_work();
        return true;
    }
    const char* name() const override { return "GPU memory"; }

private:
    std::function<void()> m_work;
};

} // namespace

gfx_vk_memory_device_facts gfx_vk_memory_device_facts::from_device(const gfx_vk_logical_device& device)
{
    gfx_vk_memory_device_facts facts;
    const gfx_vk_physical_device& physical = *device.vk_physical_device();
    facts.device = device.get_device();
    facts.api_version = physical.api_version();
    facts.sparse_bindings = device.sparse_bindings();
    // The page size is asked of a live device, so without a handle or sparse bindings the struct's
    // default stays.
    if (facts.sparse_bindings && facts.device != VK_NULL_HANDLE)
        facts.sparse_page_size = gfx_vk_sparse_page_size(facts.device);
    // A zero from the driver leaves the default limit in place; taking it over would make the size
    // check in allocate reject every request that has a size.
    if (physical.properties11().maxMemoryAllocationSize)
        facts.max_allocation_size = physical.properties11().maxMemoryAllocationSize;
    facts.non_coherent_atom_size = physical.properties().limits.nonCoherentAtomSize;
    facts.buffer_image_granularity = physical.properties().limits.bufferImageGranularity;
    facts.memory_budget = device.has_memory_budget();
    // Both are core since Vulkan 1.1, which every device we run on has.
    facts.dedicated_allocation = true;
    facts.buffer_device_address = device.enabled_features12().bufferDeviceAddress;
    facts.maintenance4 = device.enabled_features13().maintenance4;
    facts.pageable_device_local_memory = device.pageable_device_local_memory();
    return facts;
}

// Only collects the switches. Which one wins when they contradict each other is settled in
// construct, and the budget stays text until it is parsed there.
gfx_vk_memory_options gfx_vk_memory_options::from_command_line()
{
    const command_line_options& line = get_command_line_options();
    gfx_vk_memory_options options;
    options.no_defragment = line.has_option("--gfx_no_defragment");
    options.rebar = line.has_option("--gfx_rebar");
    options.no_rebar = line.has_option("--gfx_no_rebar");
    options.screw_the_budget = line.has_option("--gfx_screw_the_budget");
    options.device_budget = line.get_value("--device_budget");
    return options;
}

// Sorts heaps by whether they are device-local and whether the CPU can reach them. Visibility is a
// property of memory types, not heaps, so a heap counts as host-visible as soon as one of its
// types is.
gfx_vk_heap_classification gfx_vk_classify_heaps(const VkPhysicalDeviceMemoryProperties& properties)
{
    gfx_vk_heap_classification result;
    result.kinds.fill(gfx_vk_heap_not_device_local);
    // These sums decide rebar: at least 90 % of device-local memory must be host-visible. An 8 GiB
    // heap beside a visible one of 256 MiB gives 0.25 against 7.425 GiB, so no; a single visible 8
    // GiB heap gives 8 against 7.2, so yes.
    double device_local_sum = 0;
    double host_visible_sum = 0;
    const uint32_t heap_count = std::min<uint32_t>(properties.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (uint32_t heap = 0; heap < heap_count; ++heap) {
        const VkMemoryHeap& info = properties.memoryHeaps[heap];
        if (!(info.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT))
            continue;
        VkMemoryPropertyFlags flags = 0;
        for (uint32_t type = 0; type < properties.memoryTypeCount && type < VK_MAX_MEMORY_TYPES; ++type) {
            if (properties.memoryTypes[type].heapIndex == heap)
                flags |= properties.memoryTypes[type].propertyFlags;
        }
        if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
            result.kinds[heap] = gfx_vk_heap_device_local_host_visible;
            host_visible_sum += double(info.size);
        } else {
            result.kinds[heap] = gfx_vk_heap_device_local;
        }
        device_local_sum += double(info.size);
    }
    // A device without device-local heaps (a CPU driver) counts as one whose memory the CPU writes directly.
    result.rebar = host_visible_sum >= 0.9 * device_local_sum;
    return result;
}

std::string gfx_vk_memory_pool_name(int32_t pool)
{
    switch (pool) {
    case 0:
        return {};
    case 1:
        return "Temporary";
    case 2:
        return "Forever";
    case 3:
        return "Rendering";
    case 4:
        return "Plugins";
    default:
        break;
    }
    // Negative ids keep their sign, so -3 becomes "Pool -3".
    if (pool < 0)
        return "Pool " + std::to_string(pool);
    // Ids from 5 upwards belong to windows, counted from zero: pool 5 is "Window 0" and pool 7 is
    // "Window 2".
    return "Window " + std::to_string(pool - 5);
}

// get_allocator_pool asks this once, when it creates the allocator pool for a memory type, so the
// answer holds for that allocator pool's whole life.
bool gfx_vk_memory_pool_linear(int32_t pool) { return pool == 2 || pool == 3; }

// ---- construction ---------------------------------------------------------------------------------------------

gfx_vk_memory_controller::gfx_vk_memory_controller(gfx_vk_logical_device* device)
    : m_device(device)
    , m_facts(gfx_vk_memory_device_facts::from_device(*device))
{
    // Must exist before construct runs, which reads the memory properties through it and gives its
    // address to the allocator.
    m_memory = std::make_unique<gfx_vk_device_memory_vulkan>(device->vk_physical_device()->get_device(),
        device->get_device(), g_vk_allocation_callbacks, device->has_memory_budget());
    construct(gfx_vk_memory_options::from_command_line());
}

// Takes the memory seam, facts, options and hooks from the caller instead of reading them from the
// device and the command line. The controller becomes the owner of the seam.
gfx_vk_memory_controller::gfx_vk_memory_controller(gfx_vk_logical_device* device,
    std::unique_ptr<gfx_vk_device_memory> memory, const gfx_vk_memory_device_facts& facts,
    const gfx_vk_memory_options& options, gfx_vk_memory_hooks hooks)
    : m_device(device)
    , m_facts(facts)
    , m_hooks(std::move(hooks))
    , m_memory(std::move(memory))
{
    construct(options);
}

// Shared by both constructors. The order matters: the heap table and the cap have to be in place
// before update_frame reads budgets through the allocator.
void gfx_vk_memory_controller::construct(const gfx_vk_memory_options& options)
{
    GFX_ASSERT(m_memory != nullptr);
    // Pausing is a count, not a switch, so this one stays in force while others are added and
    // taken away around it.
    if (options.no_defragment || m_facts.sparse_bindings)
        m_defrag_paused.fetch_add(1);

    m_memory_properties = m_memory->memory_properties();
    m_heap_count = std::min<uint32_t>(m_memory_properties.memoryHeapCount, VK_MAX_MEMORY_HEAPS);

    const gfx_vk_heap_classification classification = gfx_vk_classify_heaps(m_memory_properties);
    for (uint32_t heap = 0; heap < m_heap_count; ++heap) {
        m_heaps[heap].kind = classification.kinds[heap];
        // Only device-local heaps the CPU cannot see get a reserve, and watch_budget looks at no
        // other kind.
        m_heaps[heap].reserve = m_heaps[heap].kind == gfx_vk_heap_device_local ? gfx_vk_device_local_reserve : 0;
    }
    m_rebar = classification.rebar;
    if (options.rebar)
        m_rebar = true;
    // Tested last, so it wins when both rebar switches are given.
    if (options.no_rebar)
        m_rebar = false;
    if (options.screw_the_budget)
        m_budget_enforced = false;

    // The allocator never takes more of a heap than the heap has.
    gfx_vk_allocator_create_info info;
    // The allocator gets a plain pointer, so m_memory has to outlive m_allocator.
    info.device_memory = m_memory.get();
    for (uint32_t heap = 0; heap < m_heap_count; ++heap)
        info.heap_size_limit[heap] = m_memory_properties.memoryHeaps[heap].size;
    info.use_memory_budget = m_facts.memory_budget;
    info.buffer_device_address = m_facts.buffer_device_address;
    m_allocator = std::make_unique<gfx_vk_allocator>(info);

    // A value that does not parse means no cap.
    if (!options.device_budget.empty())
        m_device_budget.store(gfx_vk_parse_size(options.device_budget));

    // Takes the first sample, so the averaged device budget is already meaningful before the first
    // frame is drawn.
    update_frame();
    if (options.register_commands)
        register_commands();
}

gfx_vk_memory_controller::~gfx_vk_memory_controller()
{
    unregister_commands();
    // Frees handed to the pool, and the queue's task (this object), still name this controller: let them finish
    // before the allocator goes. A parked pool runs nothing any more, so there is nothing to wait for then.
    for (;;) {
        thread_pool* pool = get_thread_pool();
        // Both have to be clear: the count covers work given to run_in_background, is_scheduled
        // the queue's own task.
        const bool busy = m_background_tasks.load() != 0 || is_scheduled();
        if (!busy || !pool || pool->is_parked())
            break;
        // Helps by running a pool job on this thread, so the wait also ends when no worker is free
        // to take the remaining tasks. It yields only when there was no job to run.
        if (!pool_run_one(pool))
            std::this_thread::yield();
    }
    std::vector<gfx_vk_memory_request> pending;
    {
        std::lock_guard lock(m_queue_lock);
        // Swapped out under the lock and destroyed after it is released, so whatever the
        // callables' destructors do does not happen while the queue is locked.
        pending.swap(m_pending_requests);
    }
    pending.clear(); // their callables go without being called
    std::lock_guard lock(m_pool_mutex);
    m_pools.clear();
}

// ---- the back end's operations and what the parts read -------------------------------------------------------

uint64_t gfx_vk_memory_controller::get_device_memory_size()
{
    uint64_t total = 0;
    for (uint32_t heap = 0; heap < m_heap_count; ++heap) {
        if (m_memory_properties.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            total += m_memory_properties.memoryHeaps[heap].size;
    }
    return total;
}

uint32_t gfx_vk_memory_controller::heap_of_type(uint32_t memory_type) const
{
    GFX_ASSERT(memory_type < m_memory_properties.memoryTypeCount);
    return m_memory_properties.memoryTypes[memory_type].heapIndex;
}

// Covers both device-local kinds, host-visible or not. An index past the last heap gives false.
bool gfx_vk_memory_controller::is_device_heap(uint32_t heap) const
{
    return heap < m_heap_count && m_heaps[heap].kind != gfx_vk_heap_not_device_local;
}

// Fills budgets, which needs room for all heaps, and on request lowers them to the user's cap. A
// cap of 0 means none. The cap applies to each device heap by itself: with 4 GiB, heaps of 8 and 2
// GiB end up at 4 and 2.
void gfx_vk_memory_controller::read_heap_budgets(gfx_vk_budget* budgets, bool capped) const
{
    m_allocator->heap_budgets(budgets);
    const uint64_t cap = m_device_budget.load();
    if (!capped || cap == 0)
        return;
    for (uint32_t heap = 0; heap < m_heap_count; ++heap) {
        if (is_device_heap(heap) && budgets[heap].budget > cap)
            budgets[heap].budget = cap;
    }
}

void gfx_vk_memory_controller::save_memory_report()
{
    // Keeps the lines of two reports requested at the same time from mixing.
    std::lock_guard lock(m_log_lock);
    log_memory_dump();
    debug_log_flush_all();
}

// Returns 0 for an unknown pool and, unlike get_pool_record, does not create a record by asking.
uint32_t gfx_vk_memory_controller::pool_generation(int32_t pool)
{
    std::lock_guard lock(m_pool_mutex);
    const auto found = m_pools.find(pool);
    return found == m_pools.end() ? 0 : found->second.generation;
}

bool gfx_vk_memory_controller::has_pool_record(int32_t pool)
{
    std::lock_guard lock(m_pool_mutex);
    return m_pools.contains(pool);
}

// Decides whether free_allocation may hand its work off. Without a hook this takes a running pool
// with background workers and a call from the main thread; other threads do the work themselves.
bool gfx_vk_memory_controller::may_defer() const
{
    if (m_hooks.should_defer)
        return m_hooks.should_defer();
    const thread_pool* pool = get_thread_pool();
    return pool && !pool->is_parked() && pool->background_count() > 0 && is_main_thread();
}

void gfx_vk_memory_controller::run_in_background(std::function<void()> work)
{
    // Counted before the task is handed over, so the destructor cannot see zero while a task is on
    // its way.
    m_background_tasks.fetch_add(1);
    auto counted = [this, work = std::move(work)] {
        work();
        // Has to stay the last access to the controller: once the count reaches zero the
        // destructor may carry on and destroy it.
        m_background_tasks.fetch_sub(1);
    };
    if (m_hooks.run_in_background) {
        m_hooks.run_in_background(std::move(counted));
        return;
    }
    thread_pool* pool = get_thread_pool();
    if (!pool) {
        // With no pool the work is done before this returns, so callers must not rely on it
        // running later.
        counted();
        return;
    }
    UTL_pool_task::submit(pool, new memory_background_task(std::move(counted)), 0);
}

// A hook replaces the generic report entirely instead of running in addition to it.
void gfx_vk_memory_controller::report_out_of_memory()
{
    if (m_hooks.on_give_up) {
        m_hooks.on_give_up();
        return;
    }
    gfx_memory_controller_backend_generic::report_out_of_memory();
}
