#pragma once
// The job system: tasks, the execution contexts they are handed to, and the process-wide thread pool.
//
// A task is anything that starts with a resume_base: the resume function is called with the task's own address.
// Every hand-over names an execution context: run it here and now, put it on the background or the realtime
// queue of the pool (at the back or the front), or put it on the main thread's runloop (core/thread/runloop.h).
// Background workers block until work arrives. Realtime workers run above normal priority (where the system
// permits it), on the processors of the largest L3 cache when the machine has one, block on their queue while
// idle, and help with background work while the main thread waits for a continuation group (polling both queues
// with a 1 ms wait meanwhile). No worker spins.
//
// The shell creates the one pool during start-up (start_worker_threads, core/ui/worker_threads.h) and parks its
// workers at shutdown; workers are never joined in the program. Any thread may dispatch, submit and post
// coroutines; begin_helping/end_helping and pool_run_one are for the main thread's drain loop. Order: each queue
// is FIFO for back insertions, front insertions overtake everything queued, and the two queues have no order
// between them. A task must not wait for another task of the same queue; only the main thread waits, and it
// helps while it does.

#include "core/thread/UTL_thread.h"
#include "core/thread/light_semaphore.h"

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <vector>

// The header of every schedulable task.
struct alignas(8) resume_base {
    void (*resume)(resume_base* self) = nullptr;
};

namespace job_system {

// Where a task runs. The values travel in the low three bits of a UTL_continuation.
enum execution_context : uint8_t {
    run_inline = 0, // call the resume function at once on the calling thread
    background_back = 1,
    background_front = 2,
    realtime_back = 3,
    realtime_front = 4,
    runloop = 5, // the main thread's runloop, at the back
};
inline constexpr uint8_t context_count = 6;

}

// Hands a task to a context. Context 0 with a null task does nothing. A context outside 0..5 is a programming
// error (fatal assertion), as is a pool context before the pool exists. After the pool has been parked, pool
// contexts queue work that never runs.
void job_dispatch(resume_base* task, uint8_t context);

// One task and its context in one 64-bit word: the task's address (8-byte aligned) with the context in the low
// three bits. Move-only; moving leaves only the context behind in the source. A continuation that is dropped
// without being dispatched does not run its task.
class UTL_continuation {
public:
    UTL_continuation() = default;
    UTL_continuation(resume_base* task, uint8_t context);
    UTL_continuation(UTL_continuation&& other) noexcept
        : m_word(other.m_word)
    {
        other.m_word &= context_mask;
    }
    UTL_continuation& operator=(UTL_continuation&& other) noexcept
    {
        if (this != &other) {
            m_word = other.m_word;
            other.m_word &= context_mask;
        }
        return *this;
    }
    UTL_continuation(const UTL_continuation&) = delete;
    UTL_continuation& operator=(const UTL_continuation&) = delete;

    resume_base* task() const { return reinterpret_cast<resume_base*>(m_word & ~context_mask); }
    uint8_t context() const { return static_cast<uint8_t>(m_word & context_mask); }
    bool has_task() const { return (m_word & ~context_mask) != 0; }
    uint64_t word() const { return m_word; }

    // Takes the task out, leaving 0 behind, and dispatches it on its context.
    void dispatch();

private:
    static constexpr uint64_t context_mask = 7;
    uint64_t m_word = 0;
};

inline void UTL_continuation_dispatch(UTL_continuation& continuation) { continuation.dispatch(); }

// Starts a thread the way the shell does (core/ui/worker_threads.h: UTL_spawn_thread). The pool takes one so
// that this layer does not depend on the shell; without one it starts its workers with UTL_create_thread.
using UTL_thread_spawner = void (*)(UTL_thread_routine routine, void* parameter, UTL_thread_handle* handle,
    uint32_t* thread_id, UTL_thread_handle* second_handle, bool attach_graphics);

// The worker pool: a background and a realtime task queue, and their workers. The pool object is itself a task:
// its resume function parks the thread that runs it.
class thread_pool final : public resume_base {
public:
    // Starts background_count background workers, then realtime_count realtime workers, numbered from
    // first_index ("Pool worker (background - 1)", ...). Realtime workers get above-normal priority and the L3
    // affinity mask when it is not 0; a priority the system refuses is logged once and ignored.
    thread_pool(int32_t background_count, int32_t realtime_count, int32_t first_index,
        UTL_thread_spawner spawn = nullptr);
    // The program never destroys its pool. Tests do: the workers are parked (if they are not yet), released,
    // joined, and the queues freed with whatever they still hold.
    ~thread_pool();
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    int32_t background_count() const { return m_background_count; }
    int32_t realtime_count() const { return m_realtime_count; }
    int32_t worker_count() const { return m_background_count + m_realtime_count; }
    task_queue* background() const { return m_background; }
    task_queue* realtime() const { return m_realtime; }
    bool is_helping() const { return m_helping.load() != 0; }
    bool is_parked() const { return m_parked_all.load(); }
    const std::vector<UTL_thread_handle>& threads() const { return m_threads; }
    const std::vector<uint32_t>& thread_ids() const { return m_thread_ids; }

private:
    friend uint32_t pool_worker_main(void* start_record);
    friend void pool_park_worker(thread_pool* pool);
    friend void thread_pool_park_all(thread_pool* pool);
    friend void begin_helping(thread_pool* pool);
    friend void end_helping(thread_pool* pool);
    friend void pool_wake_helper(thread_pool* pool);
    friend void pool_prepare_helper_wait(thread_pool* pool);
    friend void pool_helper_wait(thread_pool* pool, int32_t timeout_ms);

    int32_t m_background_count = 0;
    int32_t m_realtime_count = 0;
    task_queue* m_background = nullptr;
    task_queue* m_realtime = nullptr;
    std::atomic<int32_t> m_helping { 0 }; // 1 while the main thread helps drain
    // The helping main thread sleeps on m_helper_wake when it finds nothing to do; m_helper_sleeping is 1 from
    // just before it looks for the last time, and the first worker to finish a task then posts the semaphore.
    light_semaphore* m_helper_wake = nullptr;
    std::atomic<int32_t> m_helper_sleeping { 0 };
    light_semaphore* m_release = nullptr; // never posted in the program: parked workers stay parked
    light_semaphore* m_parked = nullptr; // one post per parked thread
    std::atomic<bool> m_parked_all { false };
    std::atomic<bool> m_exiting { false }; // set only by the destructor, before it releases the workers
    std::vector<UTL_thread_handle> m_threads;
    std::vector<UTL_thread_handle> m_thread_handles2;
    std::vector<uint32_t> m_thread_ids;
};

// The process-wide pool (null before the shell creates it). set_thread_pool is for the shell and for tests.
thread_pool* get_thread_pool();
void set_thread_pool(thread_pool* pool);

// The workers' loop; returns only when a test destroys the pool.
uint32_t pool_worker_main(void* start_record);

// Blocks the calling thread for good (the parking task's work): signals `parked`, then waits on `release`. The
// alert reporter parks a thread this way after it queued an alert that shuts the program down. Returns only
// when a test destroys the pool.
void pool_park_worker(thread_pool* pool);

// Shutdown: queues the parking task at the front of both queues once per worker and waits until that many
// threads have parked. Workers finish their current task first. Main thread.
void thread_pool_park_all(thread_pool* pool);

// The main thread's drain: realtime workers also take background work until end_helping.
void begin_helping(thread_pool* pool);
void end_helping(thread_pool* pool);

// The helping main thread's sleep when it found nothing to run, so that it never spins: it announces the sleep
// (pool_prepare_helper_wait), looks once more at what it waits for, and then sleeps (pool_helper_wait) until a
// worker finishes a task or the time-out passes, whichever comes first. The time-out bounds how late it notices
// what no worker reports (a fence the device signals, a task another thread queues on the runloop).
void pool_prepare_helper_wait(thread_pool* pool);
void pool_helper_wait(thread_pool* pool, int32_t timeout_ms);
// A worker's report that it finished a task while the main thread helps; wakes the main thread if it sleeps.
void pool_wake_helper(thread_pool* pool);

// Runs one queued pool task on the calling thread: the realtime queue first, then the background queue.
// Returns 1 when it ran one, 0 when both were empty. Never blocks.
int pool_run_one(thread_pool* pool);

struct pfx_zone_record;

// Pool work as an object. The pool calls run() on a worker, inside a profiler zone named by name(), and deletes
// the task afterwards when run() returns true.
class UTL_pool_task : public resume_base {
public:
    UTL_pool_task();
    virtual ~UTL_pool_task() = default;
    UTL_pool_task(const UTL_pool_task&) = delete;
    UTL_pool_task& operator=(const UTL_pool_task&) = delete;

    // Does the work; true when the pool is to delete the task after it ran.
    virtual bool run() = 0;
    // Names the task for the profiler, for example "Video Compression".
    virtual const char* name() const = 0;
    // Chooses the profiler event's flag byte (6 when true, 2 when false).
    virtual bool profiler_flag() const { return false; }

    // Queues the task: placement 0 background back, 1 background front, 2 realtime back, 3 realtime front, any
    // other value realtime back. A null task queues a null entry (which a worker skips).
    static void submit(thread_pool* pool, UTL_pool_task* task, int32_t placement = 0);

    // The resume function of every pool task.
    static void resume(resume_base* self);

private:
    pfx_zone_record* m_zone = nullptr; // looked up on the first run
};

// Builds with thread checks (CORVIDA_THREAD_CHECKS, on in the sanitizer builds): a fatal assertion when a
// main-thread entry point runs on another thread (once the shell has said which thread is the main one, through
// runtime_services). Other builds: nothing.
void job_system_check_main_thread(const char* entry_point);

// A coroutine task: resumes a suspended coroutine. The awaiters keep theirs inside the awaiter, which lives in
// the coroutine's frame while it is suspended, so no hand-over allocates.
struct UTL_coroutine_task : resume_base {
    UTL_coroutine_task() { resume = &resume_coroutine; }
    std::coroutine_handle<> frame;

    static void resume_coroutine(resume_base* self)
    {
        // The frame holds this task; nothing of it may be touched once the coroutine runs again.
        std::coroutine_handle<> frame = static_cast<UTL_coroutine_task*>(self)->frame;
        frame.resume();
    }
};

// `co_await job_resume_on(context)` moves the coroutine to another context: 5 the runloop, 2 the background
// queue's front, every other value the background queue's back (also 3 and 4: a coroutine never takes a
// realtime worker). Always suspends.
struct job_post_awaiter {
    uint8_t context = job_system::background_back;
    UTL_coroutine_task task;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine);
    void await_resume() const noexcept { }
};
inline job_post_awaiter job_resume_on(uint8_t context) { return job_post_awaiter { context, {} }; }
void job_post_coroutine(job_post_awaiter& awaiter, std::coroutine_handle<> coroutine);

// A coroutine that starts at once and frees itself when it ends; nothing waits for it. The sign-in and analytics
// code run their flows as such coroutines, moving between contexts with the awaiters of the job system.
struct UTL_detached_coroutine {
    struct promise_type {
        UTL_detached_coroutine get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept { }
        void unhandled_exception() const noexcept { std::terminate(); }
    };
};
