#include "app/Installer-f/engine/UTL_fifo.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "tools/testing/wait_for.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>

namespace {

struct number {
    int value = 0;
    float penalty = 0; // what the stage's work returns for this item
};

// A stage of the test's own: copies each number, returning the item's penalty.
class copier final : public UTL_fifo_processor<number, number> {
public:
    copier(UTL_fifo<number>* in, UTL_fifo<number>* out, int32_t workers)
        : UTL_fifo_processor("copier", in, out)
    {
        start_workers(workers);
    }
    ~copier() override { end_workers(); }

    std::atomic<int> finished { 0 };

protected:
    float work(std::unique_ptr<number>& in, std::unique_ptr<number>& out) override
    {
        out = std::make_unique<number>(*in);
        return in->penalty;
    }
    void worker_finished() override { ++finished; }
};

// A stage with its own loop that keeps no time totals, as a batching stage may.
class drainer final : public UTL_fifo_processor<number, number> {
public:
    drainer(UTL_fifo<number>* in, UTL_fifo<number>* out)
        : UTL_fifo_processor("drainer", in, out)
    {
        start_workers(1);
    }
    ~drainer() override { end_workers(); }

protected:
    float work(std::unique_ptr<number>&, std::unique_ptr<number>&) override { return 0; }
    void fifo_processor_worker() override
    {
        std::unique_ptr<number> item;
        while (input()->pop(item, light_semaphore_infinite) && item)
            output()->push(item, light_semaphore_infinite);
    }
};

// A stage whose workers note the thread each runs on and its name (into the caller's sets, complete once the stage
// is gone). Each item waits until every worker holds one, so that each worker takes exactly one.
class thread_noter final : public UTL_fifo_processor<number, number> {
public:
    thread_noter(std::string name, UTL_fifo<number>* in, UTL_fifo<number>* out, int32_t workers,
        std::set<uint32_t>& threads, std::set<std::string>& names)
        : UTL_fifo_processor(std::move(name), in, out)
        , threads(threads)
        , names(names)
        , m_workers(workers)
    {
        start_workers(workers);
    }
    ~thread_noter() override { end_workers(); }

    std::set<uint32_t>& threads;
    std::set<std::string>& names;

protected:
    float work(std::unique_ptr<number>& in, std::unique_ptr<number>& out) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        threads.insert(UTL_current_thread_id()); // the kernel's: never reused this soon
        names.insert(UTL_get_thread_name());
        ++m_arrived;
        m_all_arrived.notify_all();
        m_all_arrived.wait(lock, [this] { return m_arrived >= m_workers; });
        out = std::make_unique<number>(*in);
        return 0;
    }

private:
    const int32_t m_workers;
    std::mutex m_lock;
    std::condition_variable m_all_arrived;
    int32_t m_arrived = 0;
};

std::unique_ptr<number> make(int value, float penalty = 0)
{
    return std::make_unique<number>(number { value, penalty });
}

} // namespace

TEST(fifo, keeps_order_across_wrap_around_and_never_blocks_with_zero_time_out)
{
    UTL_fifo<number> q(3);
    std::unique_ptr<number> item;
    EXPECT_FALSE(q.pop(item, 0));

    int next_in = 0, next_out = 0;
    for (int round = 0; round < 5; ++round) {
        // Fill to the brim: a fourth push with time-out 0 fails and the item stays with the caller.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(q.push(make(next_in++), 0));
        auto extra = make(-1);
        EXPECT_FALSE(q.push(extra, 0));
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(extra->value, -1);
        // Take two, leaving one behind so the indexes wrap at different places each round.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(q.pop(item, 0));
            EXPECT_EQ(item->value, next_out++);
        }
        ASSERT_TRUE(q.pop(item, 0));
        EXPECT_EQ(item->value, next_out++);
    }
    EXPECT_FALSE(q.pop(item, 0));

    // A null item is an end marker: it is taken like any other.
    ASSERT_TRUE(q.push(std::unique_ptr<number>(), 0));
    ASSERT_TRUE(q.pop(item, 0));
    EXPECT_EQ(item, nullptr);

    // Items left queued belong to the queue and go with it (the leak checker watches this).
    ASSERT_TRUE(q.push(make(7), 0));
}

TEST(fifo, a_byte_budget_holds_back_what_would_not_fit_and_lets_a_large_item_through_alone)
{
    // Slots to spare: only the bytes (the numbers' values) bound this queue.
    UTL_fifo<number> q(16);
    q.set_byte_budget(100, [](const number& n) { return static_cast<uint64_t>(n.value); });
    ASSERT_TRUE(q.push(make(60), 0));
    auto too_much = make(50);
    EXPECT_FALSE(q.push(too_much, 0)) << "60 + 50 bytes exceed the budget of 100";
    ASSERT_NE(too_much, nullptr);
    EXPECT_TRUE(q.push(make(40), 0)) << "60 + 40 fit exactly";
    EXPECT_TRUE(q.push(std::unique_ptr<number>(), 0)) << "an end marker holds no bytes and always fits";
    EXPECT_EQ(q.bytes_queued(), 100u);

    // A producer waiting for room goes on as soon as a consumer takes enough out.
    std::atomic<bool> pushed { false };
    std::thread producer([&] {
        EXPECT_TRUE(q.push(too_much, light_semaphore_infinite));
        pushed = true;
    });
    std::unique_ptr<number> item;
    ASSERT_TRUE(q.pop(item, light_semaphore_infinite));
    EXPECT_EQ(item->value, 60);
    producer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(q.bytes_queued(), 90u);
    for (int want : { 40, -1, 50 }) {
        ASSERT_TRUE(q.pop(item, 0));
        EXPECT_EQ(item ? item->value : -1, want);
    }
    EXPECT_EQ(q.bytes_queued(), 0u);

    // Larger than the whole budget: it waits for an empty queue, then passes alone.
    ASSERT_TRUE(q.push(make(10), 0));
    auto huge = make(500);
    EXPECT_FALSE(q.push(huge, 20));
    ASSERT_TRUE(q.pop(item, 0));
    EXPECT_TRUE(q.push(huge, 0));
    EXPECT_FALSE(q.push(make(1), 0));
    ASSERT_TRUE(q.pop(item, 0));
    EXPECT_EQ(item->value, 500);
}

TEST(fifo, many_producers_and_consumers_lose_and_repeat_nothing)
{
    UTL_fifo<number> q(8);
    constexpr int per_producer = 2000;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::multiset<int> seen;
    for (int p = 0; p < 4; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i)
                q.push(make(p * per_producer + i), light_semaphore_infinite);
        });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([&] {
            std::unique_ptr<number> item;
            while (q.pop(item, light_semaphore_infinite) && item) {
                std::lock_guard<std::mutex> g(lock);
                seen.insert(item->value);
            }
        });
    for (int p = 0; p < 4; ++p)
        threads[static_cast<size_t>(p)].join();
    for (int c = 0; c < 3; ++c)
        q.push(std::unique_ptr<number>(), light_semaphore_infinite);
    for (size_t t = 4; t < threads.size(); ++t)
        threads[t].join();
    ASSERT_EQ(seen.size(), 4u * per_producer);
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), 4 * per_producer - 1);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), seen.size());
}

TEST(fifo_processor, ending_a_stage_processes_what_is_queued_first)
{
    UTL_fifo<number> in(128), out(128);
    auto stage = std::make_unique<copier>(&in, &out, 1);
    EXPECT_EQ(stage->name(), "copier");
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(in.push(make(i), 0));
    stage.reset(); // queues its end marker behind the items and waits for the worker

    for (int i = 0; i < 100; ++i) {
        auto item = pop_or_null(out, 0);
        ASSERT_NE(item, nullptr) << i;
        EXPECT_EQ(item->value, i); // one worker keeps the order
    }
    EXPECT_EQ(pop_or_null(out, 0), nullptr);
}

TEST(fifo_processor, parallel_stages_on_one_queue_wind_down_together_with_markers_sent)
{
    UTL_fifo<number> in(64), out(64);
    auto a = std::make_unique<copier>(&in, &out, 3);
    auto b = std::make_unique<copier>(&in, &out, 2);
    EXPECT_EQ(a->worker_count(), 3u);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(in.push(make(i), 0));
    // Both stages' markers first, then each is ended: neither waits for markers the other one took.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(in.push(std::unique_ptr<number>(), 0));
    a->set_markers_sent();
    b->set_markers_sent();
    a.reset();
    b.reset();

    std::set<int> values;
    while (auto item = pop_or_null(out, 0))
        values.insert(item->value);
    EXPECT_EQ(values.size(), 40u);
    EXPECT_EQ(pop_or_null(in, 0), nullptr); // every marker was taken
}

TEST(fifo_processor, a_penalty_holds_one_worker_until_a_stop_and_a_second_worker_does_not_wait)
{
    UTL_fifo<number> in(16), out(16);
    copier stage(&in, &out, 2);
    ASSERT_TRUE(in.push(make(1, 600.0f), 0)); // ten minutes: only a release ends it within the test
    auto first = pop_or_null(out);
    ASSERT_NE(first, nullptr);
    while (!stage.in_penalty())
        std::this_thread::yield();

    // The other worker goes on, and its own penalty does not make it wait while the box is taken.
    ASSERT_TRUE(in.push(make(2, 600.0f), 0));
    ASSERT_TRUE(in.push(make(3), 0));
    EXPECT_EQ(pop_or_null(out)->value, 2);
    EXPECT_EQ(pop_or_null(out)->value, 3);
    EXPECT_TRUE(stage.in_penalty());

    stage.request_stop();
    EXPECT_TRUE(stage.stop_requested());
    EXPECT_FALSE(stage.in_penalty());
    // Nothing, not even a zero or negative penalty, puts a worker back in the box after the stop.
    ASSERT_TRUE(in.push(make(4, -1.0f), 0));
    ASSERT_TRUE(in.push(make(5, 600.0f), 0));
    ASSERT_TRUE(in.push(make(6, 600.0f), 0));
    std::set<int> values;
    for (int i = 0; i < 3; ++i) {
        auto item = pop_or_null(out);
        ASSERT_NE(item, nullptr);
        values.insert(item->value);
    }
    EXPECT_EQ(values, (std::set<int> { 4, 5, 6 }));
}

TEST(fifo_processor, after_a_stop_no_penalty_is_sat_out)
{
    UTL_fifo<number> in(4), out(4);
    copier stage(&in, &out, 1);
    stage.request_stop();
    ASSERT_TRUE(in.push(make(1, 600.0f), 0));
    ASSERT_TRUE(in.push(make(2), 0));
    EXPECT_EQ(pop_or_null(out)->value, 1);
    auto second = pop_or_null(out); // the one worker would still be in the box otherwise
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->value, 2);
}

TEST(fifo_processor, destroying_a_stage_releases_a_worker_from_its_penalty)
{
    UTL_fifo<number> in(4), out(4);
    auto stage = std::make_unique<copier>(&in, &out, 1);
    ASSERT_TRUE(in.push(make(1, 600.0f), 0));
    ASSERT_NE(pop_or_null(out), nullptr);
    while (!stage->in_penalty())
        std::this_thread::yield();
    EXPECT_EQ(stage->finished.load(), 0);
    stage.reset(); // returns once the worker has left the box and met its marker
}

TEST(fifo_processor, statistics_line_shows_shares_and_never_not_a_number)
{
    UTL_fifo<number> in(4), out(4);
    testing::internal::CaptureStdout();
    {
        drainer stage(&in, &out);
        ASSERT_TRUE(in.push(make(1), 0));
        EXPECT_EQ(pop_or_null(out)->value, 1);
    }
    {
        copier stage(&in, &out, 1);
        ASSERT_TRUE(in.push(make(2), 0));
        EXPECT_EQ(pop_or_null(out)->value, 2);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("drainer: 0.0% wait input, 0.0% work, 0.0% wait output.\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("copier: "), std::string::npos);
    EXPECT_EQ(printed.find("nan"), std::string::npos);
}

TEST(fifo_processor, processor_bound_stages_use_one_to_eight_workers)
{
    const int32_t n = UTL_fifo_cpu_workers();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 8);
}

TEST(fifo_processor, a_stage_runs_on_the_threads_an_ended_stage_left_instead_of_starting_new_ones)
{
    std::set<uint32_t> threads[2];
    std::set<std::string> names[2];
    const char* const stage_names[2] = { "first stage", "second stage" };
    for (int s = 0; s < 2; ++s) {
        UTL_fifo<number> in(8), out(8);
        thread_noter stage(stage_names[s], &in, &out, 3, threads[s], names[s]);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(in.push(make(i), 0));
        for (int i = 0; i < 3; ++i)
            ASSERT_NE(pop_or_null(out), nullptr);
    }
    EXPECT_EQ(threads[0].size(), 3u);
    EXPECT_EQ(threads[1], threads[0]) << "the second stage started threads of its own";
    EXPECT_EQ(names[0], std::set<std::string> { "first stage" });
    EXPECT_EQ(names[1], std::set<std::string> { "second stage" }) << "a thread keeps the name of its last stage";
}

TEST(fifo_processor, prestarted_threads_wait_parked_for_the_stages_built_later)
{
    // No stage runs here: every thread of earlier tests is parked.
    const UTL_fifo_thread_counts before = UTL_fifo_stage_thread_counts();
    EXPECT_EQ(before.parked, before.threads);
    UTL_fifo_prestart_threads(static_cast<int32_t>(before.threads + 3));
    ASSERT_TRUE(wait_for([&] { return UTL_fifo_stage_thread_counts().parked == before.threads + 3; }))
        << "the threads did not start in the background";
    UTL_fifo_prestart_threads(static_cast<int32_t>(before.threads)); // as many exist already: nothing starts
    EXPECT_EQ(UTL_fifo_stage_thread_counts().threads, before.threads + 3);

    // A stage as large as every parked thread starts none of its own.
    std::set<uint32_t> threads;
    std::set<std::string> names;
    {
        const int32_t workers = static_cast<int32_t>(before.threads + 3);
        UTL_fifo<number> in(workers), out(workers);
        thread_noter stage("prestarted", &in, &out, workers, threads, names);
        for (int32_t i = 0; i < workers; ++i)
            ASSERT_TRUE(in.push(make(i), 0));
        for (int32_t i = 0; i < workers; ++i)
            ASSERT_NE(pop_or_null(out), nullptr);
    }
    EXPECT_EQ(threads.size(), before.threads + 3);
    EXPECT_EQ(UTL_fifo_stage_thread_counts().threads, before.threads + 3);
    EXPECT_EQ(UTL_fifo_stage_thread_counts().parked, before.threads + 3);
}
