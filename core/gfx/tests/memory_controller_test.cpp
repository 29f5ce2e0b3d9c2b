// The memory controller's thresholds and pressure levels across budgets, and the back end's pending-allocation
// task: serving, yielding, giving up, and the out-of-memory report.

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/files/kmap.h"
#include "core/files/zip_archive.h"
#include "core/gfx/gfx_memory_controller.h"
#include "core/gfx/gfx_memory_controller_backend.h"
#include "core/gfx/gfx_reports.h"
#include "core/thread/job_system.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t mc_mib = uint64_t { 1 } << 20;
constexpr uint64_t mc_gib = uint64_t { 1 } << 30;

// A memory back end whose usage and budget the test sets, with a queue of allocation requests that succeed while
// the room allows. Task runs either go to the process's pool or are only counted, so a test can run them itself.
class mc_test_backend final : public gfx_memory_controller_backend_generic {
public:
    // These settings are atomic because a pool worker may be inside run() and reading them while
    // the test thread changes them.
    std::atomic<uint64_t> usage { 0 };
    std::atomic<uint64_t> budget { 0 };
    std::atomic<bool> defragmenting { false };
    std::atomic<bool> retries { false }; // keeps failed requests for more tries, as the Vulkan queue does
    std::atomic<bool> use_pool { false };
    // Counts every submit_task call, whether or not use_pool passes it on, so a requeue shows up
    // as one more submission even when no worker exists.
    std::atomic<int> submissions { 0 };
    std::vector<gfx_memory_pressure> pressures; // written under the controller's lock

    void queue_request(uint64_t size)
    {
        std::lock_guard lock(m_queue_lock);
        m_requests.push_back(size);
    }
    // The room grows only here and shrinks by the size of each request served. It starts at zero,
    // so without this call any request of nonzero size fails.
    void add_room(uint64_t bytes)
    {
        std::lock_guard lock(m_queue_lock);
        m_room += bytes;
    }
    // Takes m_queue_lock, which is not recursive, so code that already holds it, such as
    // process_pending_allocation, must not call this.
    size_t pending() const
    {
        std::lock_guard lock(m_queue_lock);
        return m_requests.size();
    }
    int served() const { return m_served.load(); }

    // Called whenever a run ends; a test waits on it.
    void wait_until_idle_with(int served_total)
    {
        std::unique_lock lock(m_idle_lock);
        // Both halves are needed. The count can reach the total while the last run is still going,
        // and the flag is also clear before anything was scheduled. The total is counted from the
        // back end's creation, not from this call.
        m_idle.wait(lock, [&] { return m_served.load() >= served_total && !is_scheduled(); });
    }

    uint64_t get_device_usage() override { return usage.load(); }
    uint64_t get_device_budget() override { return budget.load(); }
    // Stays the same whatever budget a test sets; the largest budget used here is 8 GiB, so no
    // budget exceeds the device.
    uint64_t get_device_memory_size() override { return 16 * mc_gib; }
    void set_memory_pressure(gfx_memory_pressure level) override
    {
        // The level is recorded and then still passed to the base, whose reaction the tests read
        // through is_heavy() and the number of submissions.
        pressures.push_back(level);
        gfx_memory_controller_backend_generic::set_memory_pressure(level);
    }
    bool has_pending_allocations() override { return pending() != 0; }
    bool process_pending_allocation(UTL_continuable& completion) override
    {
        std::lock_guard lock(m_queue_lock);
        // Only the front request is tried, so the order of arrival holds and a large request at
        // the head blocks smaller ones behind it. A request equal to the room fits: 4 MiB with 4
        // MiB left is served and leaves zero. On false nothing has changed, so the same request
        // can be tried again.
        if (m_requests.empty() || m_requests.front() > m_room)
            return false;
        m_room -= m_requests.front();
        m_requests.pop_front();
        // The handover owns itself and is freed in its own run. The completion therefore has to be
        // dispatched exactly once: never would leak the task and leave served() short, twice would
        // use freed memory.
        auto* handover = new served_task;
        handover->backend = this;
        handover->resume = &served_task::run;
        completion.add_continuation(UTL_continuation(handover, job_system::run_inline));
        return true;
    }
    bool is_defragmenting() override { return defragmenting.load(); }
    bool retries_failed_requests() const override { return retries.load(); }

    bool run() override
    {
        // The base runs first, so the served count and the scheduled flag are up to date when a
        // waiter wakes. Taking m_idle_lock before notifying closes the gap between a waiter's
        // check of its condition and its going to sleep; without it the wake-up could be lost and
        // the test would hang.
        const bool result = gfx_memory_controller_backend_generic::run();
        std::lock_guard lock(m_idle_lock);
        m_idle.notify_all();
        return result;
    }

protected:
    void submit_task() override
    {
        // With use_pool off the task is counted but not started. The scheduled flag then stays set
        // until the test calls run() itself, which lets a test look at the state between two runs.
        ++submissions;
        if (use_pool.load())
            gfx_memory_controller_backend_generic::submit_task();
    }

private:
    // Hands the allocation to its requester: here, counts it.
    struct served_task : resume_base {
        mc_test_backend* backend = nullptr;
        static void run(resume_base* self)
        {
            auto* task = static_cast<served_task*>(self);
            // The pointer to the back end lives in the task, so the count has to be raised before
            // the delete.
            task->backend->m_served.fetch_add(1);
            delete task;
        }
    };

    mutable std::mutex m_queue_lock;
    std::deque<uint64_t> m_requests;
    // Guarded by m_queue_lock together with m_requests, since checking a request against the room
    // and taking it out must be one step.
    uint64_t m_room = 0;
    std::atomic<int> m_served { 0 };
    std::mutex m_idle_lock;
    std::condition_variable m_idle;
};

// The owner: records level changes and makes a memory report of a resources report in its folder.
class mc_test_controller final : public gfx_memory_controller {
public:
    mc_test_controller()
        : gfx_memory_controller(nullptr)
    {
    }
    std::vector<gfx_memory_pressure> changes;
    std::string report_folder;

    void on_memory_pressure_changed(gfx_memory_pressure level) override { changes.push_back(level); }
    gfx_object_handle<gfx_perf_report_container> create_perf_report() override
    {
        // The folder is read at each call, so a test can send later reports elsewhere by assigning
        // report_folder.
        auto container = gfx_create_perf_report_container(report_folder);
        container->add_report(gfx_create_memory_resource_perf_report());
        return container;
    }
};

struct mc_alert_record {
    std::string title;
    uint32_t type = 0;
};
// The reporter is a plain function with no pointer to the test, so its records have to be global.
// The lock covers alerts raised on a pool worker, and SetUp empties the list because it outlives
// each test.
std::mutex mc_alert_lock;
std::vector<mc_alert_record> mc_alerts;

void mc_recording_reporter(const std::string& title, const std::string&, const std::string&, const std::string&,
    uint32_t type, const char*, uint32_t)
{
    std::lock_guard lock(mc_alert_lock);
    mc_alerts.push_back({ title, type });
}

class memory_controller_suite : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard lock(mc_alert_lock);
            mc_alerts.clear();
        }
        // With this reporter in place an alert is only written down, so a test can go on after one
        // of type alert_error_exit and inspect it.
        set_alert_reporter(&mc_recording_reporter);
        // The random number and the test's name keep the folders of tests that run at the same
        // time apart.
        folder = std::filesystem::temp_directory_path()
            / ("gfx_memory_controller_" + std::to_string(std::random_device {}()) + "_"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder is removed but not created here. A test that lists it relies on the report
        // having created it, or creates it itself.
        std::filesystem::remove_all(folder);
        controller.report_folder = folder.string();
    }
    void TearDown() override
    {
        set_alert_reporter(nullptr);
        std::filesystem::remove_all(folder);
    }
    // Attaches with the budget and usage given; the first level follows at once.
    void attach(uint64_t budget, uint64_t usage)
    {
        // Both values must be in place before attach_controller, which derives the thresholds and
        // the first level from them.
        backend.budget = budget;
        backend.usage = usage;
        backend.attach_controller(&controller);
    }
    std::vector<mc_alert_record> alerts()
    {
        std::lock_guard lock(mc_alert_lock);
        return mc_alerts;
    }

    std::filesystem::path folder;
    // Declared before the back end and so destroyed after it, because the back end is given a
    // pointer to this controller.
    mc_test_controller controller;
    mc_test_backend backend;
};

TEST(memory_thresholds, follow_the_budget_table_and_saturate_below_its_margins)
{
    struct row {
        uint64_t budget;
        gfx_memory_thresholds expected; // negative, none, slight, heavy, hysteresis
    };
    // Each threshold is the budget less a margin, and the margins depend on the size of the
    // budget. For 8 GiB they are 1792, 1280, 768 and 512 MiB for negative, none, slight and heavy:
    // 8192 - 1792 = 6400 MiB, which is 6 GiB + 256 MiB. At exactly 4 GiB they are 1280, 1024, 768
    // and 256 MiB, and in the smallest row 448, 320, 192 and 128 MiB.
    const row rows[] = {
        { 8 * mc_gib,
            { 6 * mc_gib + 256 * mc_mib, 6 * mc_gib + 768 * mc_mib, 7 * mc_gib + 256 * mc_mib,
                7 * mc_gib + 512 * mc_mib, 256 * mc_mib } },
        { 6 * mc_gib,
            { 4 * mc_gib + 256 * mc_mib, 4 * mc_gib + 768 * mc_mib, 5 * mc_gib + 256 * mc_mib,
                5 * mc_gib + 512 * mc_mib, 256 * mc_mib } },
        { 4 * mc_gib,
            { 2 * mc_gib + 768 * mc_mib, 3 * mc_gib, 3 * mc_gib + 256 * mc_mib, 3 * mc_gib + 768 * mc_mib,
                128 * mc_mib } },
        // One byte less takes the smallest row.
        { 4 * mc_gib - 1,
            { 4 * mc_gib - 1 - 448 * mc_mib, 4 * mc_gib - 1 - 320 * mc_mib, 4 * mc_gib - 1 - 192 * mc_mib,
                4 * mc_gib - 1 - 128 * mc_mib, 64 * mc_mib } },
        // Tiny budgets: every step that would go below zero stops at zero.
        { 400 * mc_mib, { 0, 80 * mc_mib, 208 * mc_mib, 272 * mc_mib, 64 * mc_mib } },
        { 256 * mc_mib, { 0, 0, 64 * mc_mib, 128 * mc_mib, 64 * mc_mib } },
        { 100 * mc_mib, { 0, 0, 0, 0, 64 * mc_mib } },
        { 1, { 0, 0, 0, 0, 64 * mc_mib } },
    };
    // For 400 MiB, 400 - 448 would wrap around in unsigned arithmetic, so negative is 0, while
    // none is 400 - 320 = 80 MiB. The hysteresis is not taken from the budget and stays at 64 MiB
    // even for a budget of one byte.
    for (const row& r : rows) {
        const gfx_memory_thresholds t = gfx_memory_thresholds_for_budget(r.budget);
        EXPECT_EQ(t.heavy, r.expected.heavy) << r.budget;
        EXPECT_EQ(t.slight, r.expected.slight) << r.budget;
        EXPECT_EQ(t.none, r.expected.none) << r.budget;
        EXPECT_EQ(t.negative, r.expected.negative) << r.budget;
        EXPECT_EQ(t.hysteresis, r.expected.hysteresis) << r.budget;
    }
}

TEST(memory_thresholds, next_level_keeps_its_hysteresis_band)
{
    const gfx_memory_thresholds t = gfx_memory_thresholds_for_budget(8 * mc_gib);
    // For 8 GiB this is 6 GiB + 768 MiB + 256 MiB, exactly 7 GiB. At the edge both slight and
    // negative turn into none. One byte above it slight stays slight, and one byte below it
    // negative stays negative, so usage that wavers inside the band does not flip the level.
    const uint64_t edge = t.none + t.hysteresis;
    struct row {
        gfx_memory_pressure current;
        uint64_t usage;
        gfx_memory_pressure expected;
    };
    // Going up needs usage strictly above a threshold: t.heavy itself gives slight, one byte more
    // gives heavy. Going down to negative happens at t.negative itself, while one byte more keeps
    // none. Levels can be skipped, as from heavy straight to negative.
    const row rows[] = {
        { gfx_memory_pressure_slight, edge + 1, gfx_memory_pressure_slight },
        { gfx_memory_pressure_slight, edge, gfx_memory_pressure_none },
        { gfx_memory_pressure_heavy, edge + 1, gfx_memory_pressure_heavy },
        { gfx_memory_pressure_negative, edge - 1, gfx_memory_pressure_negative },
        { gfx_memory_pressure_negative, edge, gfx_memory_pressure_none },
        { gfx_memory_pressure_none, t.negative + 1, gfx_memory_pressure_none },
        { gfx_memory_pressure_none, t.slight, gfx_memory_pressure_none },
        { gfx_memory_pressure_negative, t.heavy + 1, gfx_memory_pressure_heavy },
        { gfx_memory_pressure_none, t.heavy, gfx_memory_pressure_slight },
        { gfx_memory_pressure_heavy, t.negative, gfx_memory_pressure_negative },
        { gfx_memory_pressure_slight, 0, gfx_memory_pressure_negative },
    };
    for (const row& r : rows)
        EXPECT_EQ(gfx_memory_next_pressure(t, r.usage, r.current), r.expected) << r.current << " at " << r.usage;
    EXPECT_STREQ(gfx_memory_pressure_name(4), "Unknown");
    EXPECT_STREQ(gfx_memory_pressure_name(gfx_memory_pressure_heavy), "heavy_pressure");
}

TEST_F(memory_controller_suite, first_level_across_budgets_including_tiny_ones)
{
    struct row {
        uint64_t budget;
        uint64_t usage;
        gfx_memory_pressure expected;
    };
    // For 300 MiB negative and none are 0, slight is 300 - 192 = 108 MiB and heavy 300 - 128 = 172
    // MiB. The first level is reached from negative, so none begins at 0 + 64 MiB: 100 MiB is
    // none, 150 slight, 200 heavy. For 100 MiB all four thresholds are 0, so a single byte is
    // above heavy and only zero usage is negative.
    const row rows[] = {
        { 8 * mc_gib, 6 * mc_gib, gfx_memory_pressure_negative },
        { 8 * mc_gib, 7 * mc_gib, gfx_memory_pressure_none },
        { 8 * mc_gib, 7 * mc_gib + 300 * mc_mib, gfx_memory_pressure_slight },
        { 8 * mc_gib, 7 * mc_gib + 600 * mc_mib, gfx_memory_pressure_heavy },
        { 4 * mc_gib, 4 * mc_gib, gfx_memory_pressure_heavy },
        // A budget below the margins: any use at all is heavy pressure, never "much room".
        { 100 * mc_mib, 1, gfx_memory_pressure_heavy },
        { 100 * mc_mib, 90 * mc_mib, gfx_memory_pressure_heavy },
        { 100 * mc_mib, 0, gfx_memory_pressure_negative },
        { 300 * mc_mib, 100 * mc_mib, gfx_memory_pressure_none },
        { 300 * mc_mib, 150 * mc_mib, gfx_memory_pressure_slight },
        { 300 * mc_mib, 200 * mc_mib, gfx_memory_pressure_heavy },
    };
    for (const row& r : rows) {
        // A fresh pair for each row, because the next level depends on the current one and a
        // reused controller would carry its level over.
        mc_test_controller owner;
        mc_test_backend memory;
        memory.budget = r.budget;
        memory.usage = r.usage;
        memory.attach_controller(&owner);
        EXPECT_TRUE(owner.budget_known());
        EXPECT_EQ(owner.level(), r.expected) << "budget " << r.budget << " usage " << r.usage;
        // A controller starts at the negative level, so a first level of negative is no change and
        // is not announced.
        EXPECT_EQ(owner.changes.size(), r.expected == gfx_memory_pressure_negative ? 0u : 1u);
    }
}

TEST_F(memory_controller_suite, budget_moves_thresholds_only_by_128_mib_or_more)
{
    attach(8 * mc_gib, 0);
    const gfx_memory_thresholds first = controller.thresholds();
    backend.budget = 8 * mc_gib - 127 * mc_mib;
    controller.update_budget();
    EXPECT_EQ(controller.thresholds(), first);
    EXPECT_EQ(controller.last_budget(), 8 * mc_gib);
    // The distance is measured from the last budget adopted, not the last one seen. This value is
    // only 1 MiB below the one just ignored, yet it counts as a move of 128 MiB from 8 GiB and is
    // taken.
    backend.budget = 8 * mc_gib - 128 * mc_mib;
    controller.update_budget();
    EXPECT_EQ(controller.thresholds(), gfx_memory_thresholds_for_budget(8 * mc_gib - 128 * mc_mib));
    EXPECT_EQ(controller.last_budget(), 8 * mc_gib - 128 * mc_mib);
}

TEST_F(memory_controller_suite, levels_reach_both_sides_and_only_lower_levels_schedule_the_task)
{
    attach(8 * mc_gib, 0);
    backend.usage = 8 * mc_gib;
    controller.update_pressure();
    // Repeated on purpose: an unchanged level must not be announced again, as the lists compared
    // at the end show.
    controller.update_pressure();
    EXPECT_TRUE(backend.is_heavy());
    EXPECT_EQ(backend.submissions.load(), 0) << "heavy pressure holds requests back";
    // This lies between the slight threshold, 7 GiB + 256 MiB, and the heavy one, 7 GiB + 512 MiB,
    // so the level drops to slight and the task is submitted. Nothing runs it here, so the flag is
    // still set at the next drop and that one submits nothing.
    backend.usage = 7 * mc_gib + 300 * mc_mib;
    controller.update_pressure();
    backend.usage = 0;
    controller.update_pressure();
    EXPECT_FALSE(backend.is_heavy());
    EXPECT_EQ(backend.submissions.load(), 1) << "scheduled once however often the level drops";
    const std::vector<gfx_memory_pressure> expected
        = { gfx_memory_pressure_heavy, gfx_memory_pressure_slight, gfx_memory_pressure_negative };
    EXPECT_EQ(backend.pressures, expected);
    EXPECT_EQ(controller.changes, expected);
}

TEST_F(memory_controller_suite, a_run_without_requests_clears_the_scheduled_flag)
{
    attach(8 * mc_gib, 0);
    backend.schedule_task();
    EXPECT_TRUE(backend.is_scheduled());
    // Run by hand, as use_pool is off. The submission count of 1 below shows that an empty queue
    // does not requeue the task.
    EXPECT_FALSE(backend.run());
    EXPECT_FALSE(backend.is_scheduled());
    EXPECT_EQ(backend.submissions.load(), 1);
}

TEST_F(memory_controller_suite, serving_many_requests_yields_and_requeues_under_any_pressure)
{
    // Heavy pressure only keeps a level change from scheduling the task. Once it is scheduled by
    // hand, it must serve and requeue in the same way at both levels.
    for (bool heavy : { false, true }) {
        mc_test_controller owner;
        mc_test_backend memory;
        memory.budget = 8 * mc_gib;
        memory.usage = heavy ? 8 * mc_gib : 0;
        memory.attach_controller(&owner);
        ASSERT_EQ(memory.is_heavy(), heavy);
        // The number must be above requests_per_run and at most twice that, so that the first run
        // stops at its limit with requests left and the second one empties the queue.
        for (int i = 0; i < 60; ++i)
            memory.queue_request(mc_mib);
        memory.add_room(60 * mc_mib);
        memory.schedule_task();
        // Read after schedule_task, so that the first submission is included and only the requeue
        // adds to it.
        const int submitted = memory.submissions.load();

        EXPECT_FALSE(memory.run());
        EXPECT_EQ(memory.served(), int(gfx_memory_controller_backend_generic::requests_per_run));
        EXPECT_EQ(memory.submissions.load(), submitted + 1) << "requeued, heavy " << heavy;
        EXPECT_TRUE(memory.is_scheduled());

        EXPECT_FALSE(memory.run());
        EXPECT_EQ(memory.served(), 60);
        EXPECT_FALSE(memory.is_scheduled());
    }
    EXPECT_TRUE(alerts().empty()) << "requests that are served are progress";
}

TEST_F(memory_controller_suite, a_failed_try_waits_for_a_defragmentation_or_the_back_ends_own_retries)
{
    attach(8 * mc_gib, 8 * mc_gib);
    struct wait_case {
        const char* name;
        bool defragmenting;
        bool retries;
    };
    const wait_case cases[] = {
        { "a running defragmentation", true, false },
        { "a back end that tries its failed requests again, without a defragmentation", false, true },
    };
    // The cases share one back end. Each ends with an empty queue and its 4 MiB of room used up,
    // so the next starts with the same shortage; the counters keep growing and are compared with
    // their values at the start of the case.
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int submitted = backend.submissions.load();
        const int served = backend.served();
        backend.queue_request(4 * mc_mib);
        backend.defragmenting = c.defragmenting;
        backend.retries = c.retries;
        backend.schedule_task();
        EXPECT_FALSE(backend.run());
        EXPECT_TRUE(backend.is_stalled());
        EXPECT_EQ(backend.submissions.load(), submitted + 2) << "scheduled, then requeued after the failed try";
        EXPECT_TRUE(alerts().empty());

        backend.add_room(4 * mc_mib); // room was made
        backend.defragmenting = false;
        // No new schedule_task is needed, since the failed try already requeued the task and its
        // flag is still set.
        EXPECT_FALSE(backend.run());
        EXPECT_EQ(backend.served(), served + 1);
        EXPECT_FALSE(backend.is_stalled());
        EXPECT_FALSE(backend.is_scheduled());
        EXPECT_TRUE(alerts().empty());
    }
}

TEST_F(memory_controller_suite, a_failed_try_without_defragmentation_reports_and_raises_the_out_of_memory_alert)
{
    attach(8 * mc_gib, 8 * mc_gib);
    // Neither defragmenting nor retries is set and the room is zero, so there is nothing to wait
    // for and the failed try ends in the alert.
    backend.queue_request(4 * mc_mib);
    backend.schedule_task();
    EXPECT_FALSE(backend.run());

    const std::vector<mc_alert_record> raised = alerts();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].type, uint32_t(alert_error_exit));
    EXPECT_EQ(raised[0].title, "Corvida has failed to allocate sufficent GPU memory.");

    // The memory report went to the owner's folder and opens as a zip with the resources CSV.
    std::vector<std::filesystem::path> zips;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        zips.push_back(entry.path());
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_EQ(zips[0].extension(), ".zip");
    // rfind with position 0 can match only at the start of the string, so this checks a prefix, as
    // does the check of the CSV header below.
    EXPECT_EQ(zips[0].filename().string().rfind("Report - ", 0), 0u);
    kmap_class file(zips[0].string());
    std::unique_ptr<UTL_zip_archive> archive = UTL_zip_archive::open(file);
    ASSERT_TRUE(archive);
    std::vector<uint8_t> csv;
    ASSERT_FALSE(archive->read_file("Resources.csv", csv).failed());
    EXPECT_EQ(std::string(csv.begin(), csv.end()).rfind("Name,Type,Region,Address,Size,Age\n", 0), 0u);
}

TEST_F(memory_controller_suite, the_log_says_saved_only_for_a_zip_that_was_written)
{
    attach(8 * mc_gib, 0);
    std::filesystem::create_directories(folder / "log");
    // A regular file cannot hold a folder, so saving below it must fail whatever rights the test
    // runs with.
    std::ofstream(folder / "blocker") << "a file where the reports' folder should be";
    struct row {
        std::filesystem::path reports;
        const char* expected;
        const char* never;
    };
    const row rows[] = {
        { folder / "reports", "I/GFX: Saved a memory report in ", "Could not save" },
        { folder / "blocker" / "reports", "E/GFX: Could not save a memory report in ", "Saved a memory report" },
    };
    for (const row& r : rows) {
        controller.report_folder = r.reports.string();
        // The log is opened anew for each row and shut down before it is read. The second row
        // forbids the very text that the first one logged, so it depends on debug_log_init
        // starting with an empty file.
        debug_log_init((folder / "log").string());
        backend.save_memory_report();
        debug_log_shutdown();
        std::ifstream file(folder / "log" / "Corvida Installer Log.txt");
        const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_NE(log.find(r.expected), std::string::npos) << log;
        EXPECT_EQ(log.find(r.never), std::string::npos) << log;
    }
    // A default-made iterator marks the end, so the distance is the number of entries: the one
    // report of the first row.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "reports"), {}), 1);
}

TEST_F(memory_controller_suite, the_pool_serves_requests_queued_under_heavy_pressure_once_it_eases)
{
    auto pool = std::make_unique<thread_pool>(2, 0, 1);
    set_thread_pool(pool.get());
    // Has to be on before the pressure eases, or the submission would only be counted and the wait
    // below would not end.
    backend.use_pool = true;
    attach(8 * mc_gib, 8 * mc_gib);
    ASSERT_TRUE(backend.is_heavy());
    for (int i = 0; i < 120; ++i)
        backend.queue_request(mc_mib);
    backend.add_room(120 * mc_mib);

    // 6 GiB is below the negative threshold of 6 GiB + 256 MiB, so the level falls from heavy
    // straight to negative and the task is submitted. Queueing the requests has scheduled nothing
    // by itself.
    backend.usage = 6 * mc_gib;
    backend.update_pressure();
    // There is no timeout, so a requeue that got lost would show up as a test that hangs, not as a
    // failed check.
    backend.wait_until_idle_with(120);
    EXPECT_EQ(backend.pending(), 0u);
    EXPECT_GE(backend.submissions.load(), 3) << "120 requests take three runs";
    EXPECT_TRUE(alerts().empty());

    pool.reset();
    set_thread_pool(nullptr);
}

TEST_F(memory_controller_suite, thread_scopes_nest_per_thread_and_per_controller)
{
    mc_test_controller other;
    {
        auto outer = controller.enter_thread_scope();
        auto inner = controller.enter_thread_scope();
        EXPECT_EQ(controller.thread_scope_depth(), 2);
        EXPECT_EQ(other.thread_scope_depth(), 0);
        // Starts at -1 so that a thread that never stored its depth could not pass for one that
        // read 0. The join comes before the check, which makes the plain variable enough.
        int32_t depth_elsewhere = -1;
        std::thread([&] { depth_elsewhere = controller.thread_scope_depth(); }).join();
        EXPECT_EQ(depth_elsewhere, 0);
    }
    EXPECT_EQ(controller.thread_scope_depth(), 0);
}

TEST(memory_controller_death, clearing_or_destroying_the_main_pool_is_fatal)
{
    // In this style each death check starts the test program again and repeats the test up to that
    // check in the child. The calls for pools 1 and 5 must therefore return there too; only pool 0
    // may end the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mc_test_controller owner;
    mc_test_backend memory;
    memory.budget = 8 * mc_gib;
    memory.attach_controller(&owner);
    owner.clear_pool(1);
    owner.destroy_pool(5);
    EXPECT_DEATH(owner.clear_pool(0), "can't clear the main memory pool");
    EXPECT_DEATH(owner.destroy_pool(0), "can't clear the main memory pool");
}

} // namespace
