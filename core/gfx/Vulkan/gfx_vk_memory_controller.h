#pragma once
// gfx_vk_memory_controller: the Vulkan memory back end. One per logical device, made by the device while it comes
// up and owned by it (deleted after the device's resource pool). It is the only path by which buffers, images and
// storage views obtain device memory: a resource fills a gfx_vk_memory_request and either asks synchronously
// (allocate) or hands a callback (allocate_async) that receives the allocation once memory is available, possibly
// after waiting in the controller's queue, which the generic back end's pool task serves.
//
// On top of the allocator (gfx_vk_allocator.h) the controller keeps the kinds of the memory heaps and whether the
// CPU can write device-local memory directly (resizable BAR), named pools, the queue of requests that could not be
// served at once, a per-heap budget watch and a smoothed device budget for the pressure logic, the deletion count
// that starts the defragmenter, the memory reports and the developer commands.
//
// The controller is built from a device-memory seam (gfx_vk_device_memory.h) and plain device facts, so that tests
// run it on a fake device memory with made-up heaps and types; on the device it takes both from the device.
//
// Threads: allocation requests arrive on the main thread and on pool workers, frees from deferred-destruction
// actions on any thread. While the pool's workers run, the main thread's asynchronous requests and frees move to a
// background task, so the main thread never waits for the allocator or the pool lock. Locks: the generic back
// end's lock before m_pool_mutex (pool table, pool records and their allocation sets, and the attempt for a pooled
// request, which the queue's task makes under the back end's lock); m_log_lock before m_report_lock; m_queue_lock
// (the queue, the pending bytes) is only ever held alone, so an attempt never runs under it. No log line, log dump,
// report file or alert ever runs under m_queue_lock or the back end's lock: the decision to end the program is made
// there, the ending itself after the locks are released.
//
// Index:
//   requests: gfx_vk_memory_request
//   device facts, options and hooks
//   heap kinds
//   the controller: construction, the back end's operations, allocation, the queue, budget, defragmentation,
//   reports

#include "core/gfx/Vulkan/gfx_vk_allocation.h"
#include "core/gfx/gfx_memory_controller_backend.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_spin_lock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include <volk.h>

class gfx_perf_report;
class gfx_vk_device_memory;
class gfx_vk_logical_device;
class gfx_vk_memory_defragmenter;

// What every resource asks of the memory controller.
struct gfx_vk_memory_request {
    // Size, alignment and allowed types, as vkGet*MemoryRequirements reports them; the controller overwrites the
    // type bits with the single chosen type.
    VkMemoryRequirements requirements {};
    // The memory must be one contiguous allocation (every non-sparse resource).
    bool single_page = true;
    bool for_buffer = false;
    // gfx_memory_pool value: 0 the main pool.
    int32_t pool = 0;
    // gfx_vk_allocation_create_flag_bits (gfx_vk_allocator.h): callers use within_budget, often with mapped.
    uint32_t flags = 0;
    gfx_vk_memory_usage usage = gfx_vk_memory_usage_gpu_only;
    // Receives the allocation of an asynchronous request; required by allocate_async, forbidden for allocate.
    std::function<void(gfx_vk_allocation*)> callback;
    // When set, the controller calls it instead of its allocator (aliasing storage views).
    std::function<VkResult(VkDevice device, const VkAllocationCallbacks* callbacks,
        const gfx_vk_memory_request& request, VkDeviceMemory* memory)>
        custom_allocator;
    // The memory type index; gfx_vk_memory_type_any lets the controller choose.
    uint32_t memory_type = 0xFFFFFFFFu;
    // Carried into the allocation.
    bool tracked = false;
    // May not wait behind others: tried even under heavy pressure, never bound to the budget, served first.
    bool priority = false;
    // Failed attempts so far; callers start at 0.
    uint32_t retries = 0;
};

inline constexpr uint32_t gfx_vk_memory_type_any = 0xFFFFFFFFu;

// The device facts the controller needs. from_device reads them from a live device; tests make them up.
struct gfx_vk_memory_device_facts {
    VkDevice device = VK_NULL_HANDLE; // null without a live device (custom allocations are then not freed)
    uint32_t api_version = VK_API_VERSION_1_3;
    bool sparse_bindings = false; // the device uses sparse memory
    VkDeviceSize sparse_page_size = 0;
    VkDeviceSize max_allocation_size = ~VkDeviceSize(0);
    VkDeviceSize non_coherent_atom_size = 1;
    VkDeviceSize buffer_image_granularity = 1;
    bool memory_budget = false; // "VK_EXT_memory_budget" enabled
    bool dedicated_allocation = false; // "VK_KHR_get_memory_requirements2" and "VK_KHR_dedicated_allocation"
    bool buffer_device_address = false; // the feature is enabled
    bool maintenance4 = false;
    bool pageable_device_local_memory = false;

    static gfx_vk_memory_device_facts from_device(const gfx_vk_logical_device& device);
};

// The switches of the controller, read once from the command line (or made up by a test).
struct gfx_vk_memory_options {
    bool no_defragment = false; // "--gfx_no_defragment"
    bool rebar = false; // "--gfx_rebar"
    bool no_rebar = false; // "--gfx_no_rebar"
    bool screw_the_budget = false; // "--gfx_screw_the_budget"
    std::string device_budget; // "--device_budget", empty when absent
    bool register_commands = true; // registers the developer commands when the command line is active

    static gfx_vk_memory_options from_command_line();
};

// What the controller asks of the world around it. Every member may be empty; the defaults are the program's.
struct gfx_vk_memory_hooks {
    // Whether work the main thread hands in should move to a background task (the pool's workers run and the
    // caller is the main thread). Default: that test, through the job system and the runtime services.
    std::function<bool()> should_defer {};
    // Runs work on the pool's background queue. Default: a pool task.
    std::function<void(std::function<void()>)> run_in_background {};
    // The end of the program after the memory report: the fatal alert. A test's hook may return, and the request
    // then fails (allocate answers null, a queued request is dropped without its callback).
    std::function<void()> on_out_of_memory {};
    // The generic back end's end when its queue can make no progress (default: its out-of-video-memory alert).
    // Tests record it instead.
    std::function<void()> on_give_up {};
};

// The kind of a memory heap.
enum gfx_vk_heap_kind : uint32_t {
    gfx_vk_heap_device_local = 0, // DEVICE_LOCAL heap without a host-visible memory type
    gfx_vk_heap_device_local_host_visible = 1, // DEVICE_LOCAL heap with at least one host-visible type
    gfx_vk_heap_not_device_local = 2, // every other heap, and the initial value of every slot
};

// The headroom kept below the budget of a device_local heap.
inline constexpr uint64_t gfx_vk_device_local_reserve = 268435456;

struct gfx_vk_heap_state {
    gfx_vk_heap_kind kind = gfx_vk_heap_not_device_local;
    uint64_t reserve = 0;
    std::atomic<uint32_t> over_budget { 0 }; // set while usage exceeds the budget
    std::atomic<uint32_t> notified { 0 }; // set once the user notification was given for this excursion
};

// The heap kinds and the resizable-BAR decision of a set of memory properties (before the switches).
struct gfx_vk_heap_classification {
    std::array<gfx_vk_heap_kind, VK_MAX_MEMORY_HEAPS> kinds {};
    bool rebar = false;
};
gfx_vk_heap_classification gfx_vk_classify_heaps(const VkPhysicalDeviceMemoryProperties& properties);

// The name the allocator pool of a pool number gets: "Temporary", "Forever", "Rendering", "Plugins", "Window %d"
// with n - 5 from 5 up; empty for the main pool.
std::string gfx_vk_memory_pool_name(int32_t pool);
// Whether a pool number's allocator pools place linearly ("Forever", "Rendering").
bool gfx_vk_memory_pool_linear(int32_t pool);

// The order of the queue: priority first, then fewer retries, then the smaller size. Stable sorting keeps arrival
// order among equals.
bool gfx_vk_memory_request_before(const gfx_vk_memory_request& a, const gfx_vk_memory_request& b);

class gfx_vk_memory_controller final : public gfx_memory_controller_backend_generic {
public:
    // On the device: facts, options and the device-memory seam from the device. Main thread, while the device
    // comes up.
    explicit gfx_vk_memory_controller(gfx_vk_logical_device* device);
    // From a seam and made-up facts; device may be null (then nothing is asked of a device). Main thread.
    gfx_vk_memory_controller(gfx_vk_logical_device* device, std::unique_ptr<gfx_vk_device_memory> memory,
        const gfx_vk_memory_device_facts& facts, const gfx_vk_memory_options& options, gfx_vk_memory_hooks hooks = {});
    // Releases the pool table and the queued requests (their callables are destroyed without being called).
    ~gfx_vk_memory_controller() override;

    // ---- the memory back end's operations ----

    // Device usage for the pressure logic and the smoothed device budget (gfx_vk_memory_budget.cpp). Any thread.
    uint64_t get_device_usage() override;
    uint64_t get_device_budget() override;
    // The sum of the sizes of the DEVICE_LOCAL heaps.
    uint64_t get_device_memory_size() override;
    // Frees every allocation of a pool; destroy_pool also forgets the pool. The main pool is fatal. Waits only for
    // the device and for this pool's own queued requests, and gives up waiting for them after a bounded time.
    void clear_pool(uint32_t pool) override;
    void destroy_pool(uint32_t pool) override;
    bool has_pending_allocations() override;
    bool process_pending_allocation(UTL_continuable& completion) override;
    bool is_defragmenting() override { return m_defrag_running.load(); }
    // The queue's retry ladder: a failed request goes back to the queue, within its budget for its first six
    // tries and beyond it after, and fails for good (fail_request) only at its tenth failure.
    bool retries_failed_requests() const override { return true; }
    // Under m_log_lock: the allocator statistics to the log, the report archive, the log flushed. The log dump
    // reaches the archive through the generic back end's save_memory_report (called by its qualified name).
    void save_memory_report() override;

    // ---- allocation (gfx_vk_memory_allocate.cpp) ----

    // Synchronous: ignores the budget flag. Null only when may_fail is true; otherwise a failure ends the program.
    [[nodiscard]] gfx_vk_allocation* allocate(const gfx_vk_memory_request& request, bool may_fail = false);
    // Returns the memory and deletes the allocation. Any thread; null does nothing.
    void free_allocation(gfx_vk_allocation* allocation);
    // Host writes to the device, device writes to the host, for every page of a mapped allocation (nothing for
    // coherent memory).
    void flush_allocation(const gfx_vk_allocation* allocation);
    void invalidate_allocation(const gfx_vk_allocation* allocation);
    // The memory type a request gets (its preset one, or the usage's choice); gfx_vk_memory_type_any when none
    // suits. A usage outside 1-5 is fatal.
    uint32_t find_memory_type(const gfx_vk_memory_request& request) const;
    // One attempt, no report: the allocation or null.
    [[nodiscard]] gfx_vk_allocation* try_allocate(gfx_vk_memory_request& request);

    // ---- the queue (gfx_vk_memory_queue.cpp) ----

    // Asynchronous: the callback receives the allocation on whichever thread serves the request.
    void allocate_async(gfx_vk_memory_request&& request);
    // Counts a failed attempt (retries + 1) and decides: true when the allocation failed for good (may_fail false,
    // or no memory type). It only decides, so that it may run under the back end's lock; the caller then runs
    // fail_request once it holds no lock of the controller or the back end.
    [[nodiscard]] bool report_failure(gfx_vk_memory_request& request, bool may_fail);
    // The end of a request that failed for good: under m_log_lock the failure lines and what fail_out_of_memory
    // writes; then, with every lock released, the fatal alert (or the test's hook).
    void fail_request(const gfx_vk_memory_request& request);
    // The end of the program for want of memory: under m_log_lock the log dump with its report archive and the
    // front controller's perf report as an archive of its own; then, with the lock released, the fatal alert
    // "Failed to allocate a GPU buffer" (or the test's hook). Call without any lock of the controller or the back
    // end; a pool worker's alert reaches the user through the main thread (the alert reporter hands it over).
    void fail_out_of_memory();
    size_t pending_request_count() const;
    // Bytes waiting in the queue for a heap.
    uint64_t pending_bytes(uint32_t heap) const;

    // ---- budget and pressure (gfx_vk_memory_budget.cpp) ----

    // Once a frame, main thread: the next budget sample, the front controller's budget, the budget watch.
    void update_frame();
    // Logs heaps over budget and starts the defragmenter when one nears its budget.
    void watch_budget();

    // ---- defragmentation (gfx_vk_memory_defragmenter.cpp) ----

    // Starts a run unless one runs or the defragmenter is paused. Any thread.
    void start_defragmentation();

    // ---- reports and commands (gfx_vk_memory_report.cpp) ----

    // The compound report "Memory" with "budget" and "memory_report" (the device forwards its memory report here).
    gfx_object_handle<gfx_perf_report> create_memory_report();
    // The heap and memory type layout, for the device's capability dump.
    void log_memory_layout();
    // The long log dump of save_memory_report and fail_out_of_memory; the caller holds m_log_lock.
    void log_memory_dump();
    // Registers the developer commands (construction, when the command line is active).
    void register_commands();
    // Removes them again and gives back what "gfx memory allocate" took (the destructor).
    void unregister_commands();
    // The bodies of the commands that print: what each writes to the command's output.
    std::string memory_info_text() const;
    std::string memory_dump_text();
    std::string memory_allocate_command(const std::string& size_text, const std::string& type_text);
    std::string memory_limit_command(const std::string& size_text);
    std::string memory_explode_command(const std::string& type_text);

    // ---- what the controller's parts and the device read ----

    gfx_vk_logical_device* device() const { return m_device; }
    gfx_vk_allocator& allocator() const { return *m_allocator; }
    gfx_vk_device_memory& device_memory() const { return *m_memory; }
    const gfx_vk_memory_device_facts& facts() const { return m_facts; }
    const gfx_vk_memory_hooks& hooks() const { return m_hooks; }
    const VkPhysicalDeviceMemoryProperties& memory_properties() const { return m_memory_properties; }
    uint32_t heap_count() const { return m_heap_count; }
    const gfx_vk_heap_state& heap(uint32_t index) const { return m_heaps[index]; }
    uint32_t heap_of_type(uint32_t memory_type) const;
    // A heap of kind device_local or device_local_host_visible: the heaps that enter the budget and usage sums.
    bool is_device_heap(uint32_t heap) const;
    // The allocator's per-heap budgets (heap_count records); with capped, every device heap's budget is lowered to
    // the user's cap when one is set. Any thread.
    void read_heap_budgets(gfx_vk_budget* budgets, bool capped) const;
    // Device-local memory is host visible (resizable BAR), after the switches.
    bool rebar() const { return m_rebar; }
    bool budget_enforced() const { return m_budget_enforced; }
    uint64_t device_budget_cap() const { return m_device_budget.load(); }
    void set_device_budget_cap(uint64_t bytes) { m_device_budget.store(bytes); }
    uint32_t frame_index() const { return m_frame_index.load(); }
    uint32_t deletions() const { return m_deletions.load(); }
    int32_t defrag_paused() const { return m_defrag_paused.load(); }
    // The generation of a pool (clears so far); 0 for a pool never used.
    uint32_t pool_generation(int32_t pool);
    bool has_pool_record(int32_t pool);

protected:
    // Through the hook when a test set one.
    void report_out_of_memory() override;

private:
    struct pool_record {
        std::unordered_set<gfx_vk_allocation*> allocations;
        std::array<gfx_vk_allocator_pool*, VK_MAX_MEMORY_TYPES> allocator_pools {};
        bool has_allocator_pools = false;
        uint32_t generation = 0;
    };

    void construct(const gfx_vk_memory_options& options);
    // Finds or creates the record; under m_pool_mutex.
    pool_record& get_pool_record(int32_t pool);
    // The allocator pool of a pool number and memory type, made on first use; null for the main pool. Under
    // m_pool_mutex.
    gfx_vk_allocator_pool* get_allocator_pool(int32_t pool, uint32_t memory_type);
    gfx_vk_allocation* make_allocation(const gfx_vk_memory_request& request);
    void register_allocation(gfx_vk_allocation* allocation, int32_t pool);
    void free_now(gfx_vk_allocation* allocation);
    void clear_pool_impl(int32_t pool, bool destroy);
    // Serves a request on the calling thread: an attempt unless heavy pressure holds it back, else the queue.
    void serve_async(gfx_vk_memory_request&& request);
    // Chooses the memory type or ends the program with the Vulkan result check.
    void choose_memory_type(gfx_vk_memory_request& request);
    // Queued requests of one pool (clear_pool waits for its own pool's only).
    uint32_t pending_requests_of_pool(int32_t pool) const;
    bool may_defer() const;
    // fail_out_of_memory's reports; the caller holds m_log_lock.
    void write_out_of_memory_reports();
    void raise_out_of_memory_alert();
    void run_in_background(std::function<void()> work);

public:
    // ---- members (read by the controller's parts; see the locks above) ----

    gfx_spin_lock m_log_lock; // serialises the long log dumps
    gfx_vk_logical_device* m_device = nullptr; // not owned; null for a controller built on a seam alone
    gfx_vk_memory_device_facts m_facts;
    gfx_vk_memory_hooks m_hooks;
    std::unique_ptr<gfx_vk_device_memory> m_memory; // the seam; before the allocator, which uses it
    std::unique_ptr<gfx_vk_allocator> m_allocator;
    VkPhysicalDeviceMemoryProperties m_memory_properties {};
    std::array<gfx_vk_heap_state, VK_MAX_MEMORY_HEAPS> m_heaps {};
    uint32_t m_heap_count = 0;
    bool m_rebar = false;

    mutable gfx_spin_lock m_queue_lock; // the queue and the pending bytes
    std::vector<gfx_vk_memory_request> m_pending_requests;
    bool m_pending_unsorted = false;
    std::array<uint64_t, VK_MAX_MEMORY_HEAPS> m_pending_bytes {};
    // The queued requests of each pool, so that clearing a pool waits for its own requests only.
    std::unordered_map<int32_t, uint32_t> m_pending_per_pool;

    std::recursive_mutex m_pool_mutex; // the pool table and the records' allocation sets
    std::unordered_map<int32_t, pool_record> m_pools;

    gfx_spin_lock m_report_lock; // held while the memory perf report is assembled

    std::array<uint64_t, 64> m_budget_samples {}; // the last 64 device-budget sums
    std::atomic<uint64_t> m_budget_average { 0 }; // written by the main thread's sample, read by any thread
    uint64_t m_budget_next = 0;
    uint64_t m_budget_count = 0;
    bool m_budget_enforced = true;

    std::atomic<bool> m_defrag_running { false };
    std::atomic<bool> m_defrag_forever { false };
    std::atomic<uint32_t> m_deletions { 0 }; // frees of device-local memory since the last defragmentation
    std::atomic<int32_t> m_defrag_paused { 0 }; // the defragmenter starts only at 0
    // Frame counter handed to the allocator; commands and failure reports hand it over from other threads too.
    std::atomic<uint32_t> m_frame_index { 0 };
    std::atomic<uint64_t> m_device_budget { 0 }; // user cap on each device-local heap's budget; 0 no cap
    gfx_spin_lock m_defrag_lock; // guards m_defragmenter
    gfx_vk_memory_defragmenter* m_defragmenter = nullptr; // the run in progress, or null
    std::vector<uint64_t> m_command_ids; // the registered commands, removed by the destructor
    std::vector<gfx_vk_allocation*> m_command_allocations; // "gfx memory allocate", kept to the end
    std::atomic<uint32_t> m_background_tasks { 0 }; // frees and requests handed to the pool, not yet run
};
