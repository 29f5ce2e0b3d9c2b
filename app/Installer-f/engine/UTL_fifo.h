#pragma once
// UTL_fifo and UTL_fifo_processor: the bounded queues and the worker stages that the install pipeline and the
// checksum scan are chained from.
//
// UTL_fifo<T> is a bounded first-in first-out queue of owned items (std::unique_ptr<T>) for any number of
// producer and consumer threads. A null item is the end marker that stops one worker. The queue owns what is
// queued in it: items still queued when it is destroyed are freed with it. Besides its slots, a queue may be
// bounded by the bytes its items hold (set_byte_budget): the memory that waits in it then stays the same
// whatever the items' sizes, where a count of slots alone lets it grow with them.
//
// UTL_fifo_processor<In, Out> is one stage: a fixed set of worker threads named after the stage, each taking an
// item from the input queue, turning it into exactly one output item (work) and pushing that into the output
// queue. A failure never drops an item; it travels in the output item. The stage's owner (one thread, the main
// thread in the program) creates and destroys it; the queues are not owned by the stage and must outlive it.
//
// A concrete stage calls start_workers() as the last step of its constructor and end_workers() as the first
// step of its destructor, so that no worker ever runs while the stage's own members are being built or torn
// down (virtual calls from a base that is still under construction would otherwise reach half-made objects).

#include "core/debug/alert.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/light_semaphore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

template <class T> class UTL_fifo {
public:
    // capacity > 0 slots.
    explicit UTL_fifo(int32_t capacity)
        : m_ring(static_cast<size_t>(capacity))
        , m_ring_bytes(static_cast<size_t>(capacity), 0)
    {
        UTL_ASSERT(capacity > 0);
        light_semaphore_create(&m_free, capacity, "m_free");
        light_semaphore_create(&m_fill, 0, "m_fill");
    }
    ~UTL_fifo()
    {
        light_semaphore_destroy(m_free);
        light_semaphore_destroy(m_fill);
    }
    UTL_fifo(const UTL_fifo&) = delete;
    UTL_fifo& operator=(const UTL_fifo&) = delete;

    // Bounds the queue by the bytes of its items as well: a push waits until the bytes queued plus the new item's
    // stay within budget, except that an item always fits into a queue that holds no bytes (so one larger than
    // the budget still passes, alone) and an item of no bytes (an end marker) always fits. bytes_of gives an
    // item's size; it is asked once, at the push. Before the queue is first used; 0 turns the bound off.
    void set_byte_budget(uint64_t budget, uint64_t (*bytes_of)(const T& item))
    {
        m_byte_budget = budget;
        m_bytes_of = bytes_of;
    }
    uint64_t byte_budget() const { return m_byte_budget; }
    // The bytes of the items queued now. Any thread; a snapshot.
    uint64_t bytes_queued() const
    {
        std::lock_guard<std::mutex> guard(m_bytes_lock);
        return m_bytes;
    }

    // Moves item into the queue when a slot frees up (and, with a byte budget, room for its bytes) within
    // timeout_ms (0: try once, light_semaphore_infinite: no limit) and returns true; otherwise returns false and
    // item stays with the caller. With a byte budget the time-out applies to each of the two waits.
    bool push(std::unique_ptr<T>& item, int32_t timeout_ms)
    {
        if (!light_semaphore_wait(m_free, timeout_ms))
            return false;
        uint64_t bytes = 0;
        if (m_byte_budget > 0) {
            bytes = item && m_bytes_of ? m_bytes_of(*item) : 0;
            if (!reserve_bytes(bytes, timeout_ms)) {
                light_semaphore_post(m_free);
                return false;
            }
        }
        {
            UTL_critical_section_guard guard(m_lock);
            m_ring[static_cast<size_t>(m_write)] = std::move(item);
            m_ring_bytes[static_cast<size_t>(m_write)] = bytes;
            m_write = (m_write + 1) % capacity();
        }
        light_semaphore_post(m_fill);
        return true;
    }
    bool push(std::unique_ptr<T>&& item, int32_t timeout_ms) { return push(item, timeout_ms); }

    // Takes the oldest item into out when one arrives within timeout_ms and returns true (out is null when that
    // item is an end marker); returns false, out untouched, when nothing came in time.
    bool pop(std::unique_ptr<T>& out, int32_t timeout_ms)
    {
        if (!light_semaphore_wait(m_fill, timeout_ms))
            return false;
        uint64_t bytes = 0;
        {
            UTL_critical_section_guard guard(m_lock);
            out = std::move(m_ring[static_cast<size_t>(m_read)]);
            bytes = m_ring_bytes[static_cast<size_t>(m_read)];
            m_read = (m_read + 1) % capacity();
        }
        if (bytes > 0)
            release_bytes(bytes);
        light_semaphore_post(m_free);
        return true;
    }

    int32_t capacity() const { return static_cast<int32_t>(m_ring.size()); }

private:
    bool reserve_bytes(uint64_t bytes, int32_t timeout_ms)
    {
        std::unique_lock<std::mutex> lock(m_bytes_lock);
        const auto fits = [&] { return bytes == 0 || m_bytes == 0 || m_bytes + bytes <= m_byte_budget; };
        if (timeout_ms < 0)
            m_bytes_room.wait(lock, fits);
        else if (!m_bytes_room.wait_for(lock, std::chrono::milliseconds(timeout_ms), fits))
            return false;
        m_bytes += bytes;
        return true;
    }
    void release_bytes(uint64_t bytes)
    {
        {
            std::lock_guard<std::mutex> guard(m_bytes_lock);
            m_bytes -= bytes;
        }
        m_bytes_room.notify_all();
    }

    UTL_critical_section m_lock; // guards the two indexes and the ring
    light_semaphore* m_free = nullptr; // free slots
    light_semaphore* m_fill = nullptr; // filled slots
    int32_t m_read = 0;
    int32_t m_write = 0;
    std::vector<std::unique_ptr<T>> m_ring;
    std::vector<uint64_t> m_ring_bytes; // the bytes each slot's item was counted with

    // The byte bound; set before use, then read only.
    uint64_t m_byte_budget = 0;
    uint64_t (*m_bytes_of)(const T&) = nullptr;
    mutable std::mutex m_bytes_lock; // guards m_bytes
    std::condition_variable m_bytes_room;
    uint64_t m_bytes = 0;
};

// The part of a stage that does not depend on its item types: threads, penalty box, stop flag, time totals.
class UTL_fifo_processor_base {
public:
    virtual ~UTL_fifo_processor_base();
    UTL_fifo_processor_base(const UTL_fifo_processor_base&) = delete;
    UTL_fifo_processor_base& operator=(const UTL_fifo_processor_base&) = delete;

    const std::string& name() const { return m_name; }
    size_t worker_count() const { return m_workers; }

    // Sets the stop flag and wakes a worker that sits out a penalty. What a stopped stage does with further
    // items is the stage's own rule (the source stages fail them at once as cancelled). Owner's thread.
    void request_stop();
    bool stop_requested() const { return m_stop.load() != 0; }

    // 1 while a worker of this stage sits out a penalty. Any thread.
    bool in_penalty() const { return m_in_penalty.load() != 0; }

    // The owner queued the end markers itself (several stages sharing one input queue wind down together).
    void set_markers_sent() { m_markers_sent = true; }
    bool markers_sent() const { return m_markers_sent; }

    // Totals over the workers that have ended, in milliseconds.
    int32_t wait_input_ms() const { return m_wait_input_ms.load(); }
    int32_t work_ms() const { return m_work_ms.load(); }
    int32_t wait_output_ms() const { return m_wait_output_ms.load(); }

protected:
    explicit UTL_fifo_processor_base(std::string name);

    // Starts count workers, each running fifo_processor_worker() on a thread of its own. Last step of a stage's
    // constructor. The threads come from those that earlier stages ended (parked), else they are started.
    void start_workers(int32_t count);

    // Wakes a worker in the penalty box, queues one end marker per worker unless markers_sent, waits for every
    // worker to end (its thread is parked for a later stage), and prints the stage's time shares to the standard
    // output. First step of a stage's destructor; a second call does nothing.
    void end_workers();

    // The thread body; the template's loop unless a stage batches on its own.
    virtual void fifo_processor_worker() = 0;
    // Called on the worker thread when its loop has ended.
    virtual void worker_finished() { }
    // Called on a worker thread before each pop of the template's loop: a stage whose workers cannot take work
    // for a while (a reader whose every server is timed out) holds them here, so the input's items stay for
    // other stages. Must return soon after a stop request or the stage's end (ending_requested).
    virtual void before_pop() { }
    // Set when the stage's end has begun (end_workers). Any thread.
    bool ending_requested() const { return m_ending.load() != 0; }
    // Pushes one null item into the input queue, waiting without limit.
    virtual void push_end_marker() = 0;

    // Holds the calling worker for the penalty (seconds) unless another worker of the stage is already in the
    // box; a stop request or the stage's end wakes it early. Nothing happens for a penalty of 0 or less.
    void sit_out_penalty(float seconds);

    // Adds one worker's totals, in microseconds, once at its end.
    void add_totals(uint64_t wait_input_usec, uint64_t work_usec, uint64_t wait_output_usec);

private:
    void release_penalty();

    std::string m_name;
    size_t m_workers = 0; // started and not yet ended
    light_semaphore* m_workers_done = nullptr; // one post per worker that has ended
    bool m_markers_sent = false;
    bool m_ended = false;
    light_semaphore* m_penalty_box = nullptr;
    std::atomic<int32_t> m_in_penalty { 0 };
    std::atomic<int32_t> m_stop { 0 };
    std::atomic<int32_t> m_ending { 0 }; // set by end_workers: no worker starts or stays in a penalty
    std::atomic<int32_t> m_wait_input_ms { 0 };
    std::atomic<int32_t> m_wait_output_ms { 0 };
    std::atomic<int32_t> m_work_ms { 0 };
};

// Makes sure that count threads exist for stages to run on, starting the missing ones in the background (they
// wait, parked, for the stages built later). For an owner that knows its stages are coming while it still waits
// for something else. Any thread.
void UTL_fifo_prestart_threads(int32_t count);

// The threads there are for stages, and how many of them wait parked. Any thread.
struct UTL_fifo_thread_counts {
    size_t threads = 0;
    size_t parked = 0;
};
UTL_fifo_thread_counts UTL_fifo_stage_thread_counts();

// The performance counter in microseconds: the clock of the stages' time totals.
uint64_t UTL_fifo_clock_usec();

// The stage over typed queues, with the worker loop shared by the stages: pop, work, push, penalty; a null
// item ends the worker.

template <class In, class Out> class UTL_fifo_processor : public UTL_fifo_processor_base {
public:
    UTL_fifo<In>* input() const { return m_input; }
    UTL_fifo<Out>* output() const { return m_output; }

protected:
    UTL_fifo_processor(std::string name, UTL_fifo<In>* input, UTL_fifo<Out>* output)
        : UTL_fifo_processor_base(std::move(name))
        , m_input(input)
        , m_output(output)
    {
    }

    // Processes one item. Must leave a new output item in out, also on failure (the item then carries the
    // error); in is freed after the call whatever work did with it. Returns a penalty in seconds, 0 for none.
    virtual float work(std::unique_ptr<In>& in, std::unique_ptr<Out>& out) = 0;

    void fifo_processor_worker() override
    {
        uint64_t wait_input = 0, busy = 0, wait_output = 0;
        uint64_t t0 = UTL_fifo_clock_usec();
        while (true) {
            std::unique_ptr<In> in;
            before_pop();
            m_input->pop(in, light_semaphore_infinite);
            const uint64_t t1 = UTL_fifo_clock_usec();
            wait_input += t1 - t0;
            if (!in)
                break;
            std::unique_ptr<Out> out;
            const float penalty = work(in, out);
            in.reset();
            // A null output would read as an end marker downstream and stop a worker there.
            UTL_ASSERT(out != nullptr);
            const uint64_t t2 = UTL_fifo_clock_usec();
            busy += t2 - t1;
            m_output->push(out, light_semaphore_infinite);
            const uint64_t t3 = UTL_fifo_clock_usec();
            wait_output += t3 - t2;
            t0 = t3;
            sit_out_penalty(penalty);
        }
        add_totals(wait_input, busy, wait_output);
    }

    void push_end_marker() override { m_input->push(std::unique_ptr<In>(), light_semaphore_infinite); }

private:
    UTL_fifo<In>* m_input; // not owned
    UTL_fifo<Out>* m_output; // not owned
};

// Worker counts of the processor-bound stages: the processor count clamped to 1..8.
int32_t UTL_fifo_cpu_workers();
