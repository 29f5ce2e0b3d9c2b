#pragma once
// gfx_vk_queue: one VkQueue of the device, the Vulkan side of gfx_queue.
//
// It submits recorded command buffers, each with its pool entry's fence; it polls those fences when the device
// retires work, gives finished entries back to their command pools and completes the command buffers, which the
// base then retires strictly in generation order (running the continuations that wait for a generation). It waits
// for the queue to drain, issues the windows' queued presents in one call, and, when the device uses sparse
// memory, batches sparse bindings and orders them against the queue's submissions with two timeline semaphores:
// a batch waits for the last submission that signalled the graphics semaphore, and the first submission after a
// batch waits for the batch's sparse semaphore value.
//
// Nothing here blocks on a fence: completion is found by polling (collect_completed) and finished outside the
// queue lock (finish_completed), where the fences are reset in one call and their waiters resume.
//
// Threads: any thread submits, binds and registers command pools; the queue lock (a gfx_spin_lock) serialises
// every use of the VkQueue and the queue's lists and is never held while a continuation runs. Retirement,
// presents and waits run on the main thread. The base's in-flight and waiter locks are taken only after the queue
// lock has been released, never two at once. The device owns its queues; they live as long as the device.
//
// Index:
//   the records a submission and a retirement pass around
//   gfx_vk_queue: submission, retirement, waiting, presents, sparse binding

#include "core/gfx/Vulkan/gfx_vk_command_pool.h"
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_spin_lock.h"
#include "core/thread/UTL_continuation.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>
#include <volk.h>

class gfx_command_buffer;
class gfx_vk_command_buffer;
class gfx_vk_fence;
class gfx_vk_logical_device;
class gfx_vk_swapchain;
class gfx_vk_timeline_semaphore;

// One present the device issues at the end of the frame (queued by a window's present step).
struct gfx_vk_present_request {
    gfx_vk_swapchain* swapchain = nullptr; // not owned; lives as long as its surface
    VkSwapchainKHR swapchain_handle = VK_NULL_HANDLE;
    uint32_t image_index = 0;
    VkSemaphore wait_semaphore = VK_NULL_HANDLE; // the frame's render-finished semaphore
    // Receives the present's own result: VK_SUCCESS, VK_SUBOPTIMAL_KHR or VK_ERROR_OUT_OF_DATE_KHR (any other
    // result is fatal before it gets here); the swapchain decides whether to re-create. May be empty.
    void (*on_result)(gfx_vk_swapchain* swapchain, VkResult result) = nullptr;
    // Dispatched after the present has been issued.
    UTL_continuation continuation;
};

// What one retirement pass found finished on a queue (collect_completed) and finish_completed completes once the
// queue lock is released.
struct gfx_vk_completed_work {
    struct finished_bind {
        gfx_vk_fence* fence = nullptr; // the queue's reference moves here
        std::vector<gfx_object*> resources; // one reference each
    };

    boost::container::small_vector<gfx_vk_command_buffer*, 8> command_buffers; // one reference each
    boost::container::small_vector<gfx_vk_fence*, 8> fences; // one reference each
    // Given back to their pools only after the fences are reset, so that a recording thread can never take an
    // entry whose fence is still signalled.
    boost::container::small_vector<gfx_vk_acquired_command_buffer, 8> entries;
    std::vector<finished_bind> binds;
    // The first error a fence status gave; fatal in finish_completed, once the queue lock is released.
    VkResult failure = VK_SUCCESS;

    bool empty() const { return command_buffers.empty() && fences.empty() && binds.empty(); }
};

class gfx_vk_queue final : public gfx_queue {
public:
    // A queue for a family record of the physical device; handle is the VkQueue (null until the device gets it).
    gfx_vk_queue(gfx_vk_logical_device* device, const gfx_vk_queue_family& family, VkQueue handle);
    // Drops what is still listed: submissions, binds and their fences, queued presents unissued. The device is
    // idle by then (tests wait for it; the program never destroys its device).
    ~gfx_vk_queue() override;

    // Gives the queue its VkQueue once the device exists.
    void set_handle(VkQueue handle) { m_queue = handle; }
    // Turns on sparse binding: makes the two timeline semaphores ("Sparse timeline semaphore", "Graphics timeline
    // semaphore"). Once, after the device exists, when it enabled the sparse features.
    void enable_sparse();

    // Submission. The info carries the buffer's waits, signals and a chained VkTimelineSemaphoreSubmitInfo when
    // it has one; the acquired record names the pool entry whose fence the submission signals. The queue takes a
    // reference to the command buffer and one to the fence and keeps both until the fence is found signalled.
    // With sparse memory, pending binds are flushed first and a submission after a batch waits for it. A failing
    // vkQueueSubmit is fatal. Any thread.
    void submit(
        const VkSubmitInfo& info, gfx_vk_command_buffer* buffer, const gfx_vk_acquired_command_buffer& acquired);

    // Retirement (main thread): collect_completed, the base's in-order retirement, then finish_completed. A
    // buffer whose fence is found signalled is completed in this call and retired in the next.
    void retire_completed() override;
    // vkQueueWaitIdle under the queue lock; retires nothing.
    void wait_idle() override;

    // Polls every submitted fence and bind fence under the queue lock (the caller holds it) and moves the
    // finished ones into the record. A negative fence status is fatal.
    void collect_completed(gfx_vk_completed_work& work);
    // Without the queue lock: resets every collected fence in one call, gives the pool entries back, completes the
    // fences' continuables (and makes them reusable), releases the bind resources, and completes each command
    // buffer whose last submission finished. Empties the record.
    void finish_completed(gfx_vk_completed_work& work);

    // Presents: queued by the window's present step on the thread that draws, issued together by the device's
    // end of frame (one vkQueuePresentKHR under the queue lock), each request's result handed to its swapchain
    // and its continuation dispatched. Main thread.
    void queue_present(gfx_vk_present_request&& request);
    void present_pending();
    bool has_pending_present(const gfx_vk_swapchain* swapchain) const;

    // Sparse binding (memory binding of large resources): the resource is referenced until the batch's fence has
    // signalled. A queue whose family lacks sparse binding fails a fatal assertion. A batch is flushed first when
    // the resource already has binds in it or 20 binds are pending. Any thread.
    void bind_sparse(gfx_object* buffer, const VkSparseBufferMemoryBindInfo& info);
    void bind_sparse(gfx_object* image, const VkSparseImageOpaqueMemoryBindInfo& info);
    // Submits the pending batch with vkQueueBindSparse (its result checked, fatal on failure) and completes
    // binds_flushed. Takes the queue lock; nothing happens without pending binds. Any thread.
    void flush_sparse_binds();

    // Takes ownership of a command pool set made for this queue (the set's constructor registers itself): the
    // queue deletes it with itself, so make sets with new and never delete them. The sets live as long as the
    // queue: a thread that detaches leaves its pools to the work they still have in flight. Any thread.
    void register_command_pool_set(gfx_vk_command_pool_set* set);
    size_t command_pool_set_count() const;

    // The command buffers of the submissions not yet found finished, oldest first, one reference each; false when
    // the queue lock could not be had after a bounded number of tries. For the device-lost report (gfx_vk_crash.cpp).
    bool try_snapshot_submissions(std::vector<gfx_object_handle<gfx_vk_command_buffer>>& out) const;
    // The queue lock: the device's wait for idle holds every queue's lock at once, in the order of its list.
    gfx_spin_lock& lock() const { return m_lock; }

    gfx_vk_logical_device* vk_device() const { return m_device; }
    VkQueue handle() const { return m_queue; }
    const gfx_vk_queue_family& descriptor() const { return m_descriptor; }
    uint32_t get_queue_family_index() const { return m_descriptor.family_index; }
    bool sparse_enabled() const { return m_sparse_enabled; }
    // A snapshot of the submissions not yet found finished (taken under the queue lock).
    size_t submitted_count() const;
    // True while some submission's fence has not been found signalled.
    bool has_submitted_work() const { return submitted_count() != 0; }
    // Sparse bookkeeping, for tests and the device's wait.
    int64_t sparse_wait_value() const { return m_sparse_wait_value; }
    bool binds_pending() const { return m_binds_pending; }
    size_t pending_bind_count() const { return m_pending_binds.size(); }
    gfx_vk_timeline_semaphore* sparse_semaphore() const { return m_sparse_semaphore.get(); }
    gfx_vk_timeline_semaphore* graphics_semaphore() const { return m_graphics_semaphore.get(); }
    UTL_continuable& binds_flushed() { return m_binds_flushed; }

private:
    struct submission {
        gfx_vk_acquired_command_buffer acquired; // its fence carries one reference of the queue's
        gfx_vk_command_buffer* buffer = nullptr; // one reference
    };
    struct bind_batch {
        gfx_vk_fence* fence = nullptr; // one reference
        std::vector<gfx_object*> resources; // one reference each
    };

    // What a flush under the lock leaves for after it: the bind's result (checked with the lock released, since
    // the fatal reports read the queues) and whether binds_flushed is to be completed.
    struct sparse_flush {
        bool flushed = false;
        VkResult result = VK_SUCCESS;
    };

    sparse_flush flush_sparse_binds_locked();
    // Queues one bind of either kind, flushing the batch first when it holds the resource or is full.
    template <class BindInfo>
    void queue_sparse_bind(gfx_object* resource, const BindInfo& info, std::vector<BindInfo>& pending_list);
    void after_flush(const sparse_flush& flushed);
    VkResult submit_after_binds_locked(const VkSubmitInfo& info, VkFence fence);
    void add_sparse_resource(gfx_object* resource);
    gfx_vk_fence* take_bind_fence();

    gfx_object_handle<gfx_vk_timeline_semaphore> m_sparse_semaphore;
    int64_t m_sparse_wait_value = -1; // -1: the next submission waits for no batch
    gfx_object_handle<gfx_vk_timeline_semaphore> m_graphics_semaphore;
    std::vector<gfx_vk_present_request> m_pending_presents;
    // The pending batch: bind infos whose pBinds hold indices into m_pending_binds until the flush.
    std::vector<VkSparseMemoryBind> m_pending_binds;
    std::vector<VkSparseBufferMemoryBindInfo> m_pending_buffer_binds;
    std::vector<VkSparseImageOpaqueMemoryBindInfo> m_pending_image_binds;
    std::vector<gfx_object*> m_pending_resources; // one reference each; in m_pending_set too
    std::unordered_set<gfx_object*> m_pending_set;
    bool m_binds_pending = false;
    bool m_sparse_enabled = false;
    UTL_continuable m_binds_flushed; // completed (and reset) after every flush
    std::mutex m_flushed_lock; // makes completing and resetting m_binds_flushed one step
    gfx_vk_logical_device* m_device = nullptr; // not owned
    gfx_vk_queue_family m_descriptor;
    VkQueue m_queue = VK_NULL_HANDLE;
    mutable gfx_spin_lock m_lock;
    std::vector<gfx_vk_fence*> m_free_fences; // one reference each
    std::vector<std::unique_ptr<gfx_vk_command_pool_set>> m_command_pool_sets; // guarded by m_lock
    std::vector<submission> m_submissions; // in submission order
    std::vector<bind_batch> m_bind_batches;
};

// The longest the CPU waits for the GPU to finish a frame, a probe or any other work it cannot go on without. A
// working device finishes a frame in a fraction of this; past it the device is taken for lost.
inline constexpr uint64_t gfx_vk_gpu_wait_limit_usec = 5'000'000;

// Waits on the calling thread until done() holds: tests it, then between tests retires the device's completed
// work (so the continuations of finished command buffers run and fences are seen) and yields the processor. When
// the limit passes first, the wait ends in the device-lost report of the result check (VK_ERROR_DEVICE_LOST with
// what as the expression text and the caller's place), which does not return. With a null device nothing is
// retired. The main thread (the thread that retires work).
void gfx_vk_wait_for_gpu(gfx_vk_logical_device* device, const char* what, const std::function<bool()>& done,
    const char* source_file, int line, uint64_t limit_usec = gfx_vk_gpu_wait_limit_usec);
