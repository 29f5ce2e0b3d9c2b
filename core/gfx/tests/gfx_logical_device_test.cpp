/*
 * Checks the logical device from startup verdict to frame work, using a recording device that logs
 * back-end calls as strings so that tests can compare their order and arguments. The current
 * device belongs to a thread, while the process device, command line options and window class
 * registration are shared by the process. Tests that depend on a first use or on process exit
 * therefore run in a gtest child, and thread-bound ones use a fresh thread. Tests that bring a
 * local device to life in the parent detach the thread again before the device goes away.
 */
#include "core/debug/debug_log.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_settings.h"
#include "core/gfx/tests/gfx_recording_device.h"
#include "core/types/command_line_options.h"
#include "tools/testing/test_folder.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// A continuation that runs a function (context 0: at once on the dispatching thread).
struct device_test_task : resume_base {
    explicit device_test_task(std::function<void()> f)
        : work(std::move(f))
    {
        // The cast back is valid because this function is only installed by this struct's own
        // constructor. Running the work does not free the task, so whoever creates it must keep it
        // alive until it has run.
        resume = [](resume_base* self) { static_cast<device_test_task*>(self)->work(); };
    }
    std::function<void()> work;
};

// Copies the recorded bytes out as 32-bit indices, so 1536 bytes give 384 entries. The downcast
// holds only for buffers made by the recording device. The result is a copy and stays usable after
// the buffer is released.
std::vector<uint32_t> buffer_indices(const gfx_object_handle<gfx_buffer_static>& buffer)
{
    const auto* recording = static_cast<const gfx_recording_buffer*>(buffer.get());
    std::vector<uint32_t> indices(recording->m_bytes.size() / 4);
    std::memcpy(indices.data(), recording->m_bytes.data(), indices.size() * 4);
    return indices;
}

struct device_suite : ::testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // The options are shared by the whole process, so a "--force_run" left behind would change the
    // verdict in later tests.
    void TearDown() override { get_command_line_options().clear(); }
};

}

TEST_F(device_suite, the_startup_verdict_runs_below_level_2_and_below_level_3_only_when_forced)
{
    struct verdict_case {
        int32_t level;
        bool force_run;
        bool runs;
    };
    // Forcing matters at level 2 alone: levels 0 and 1 run without it, and from 3 upwards it no
    // longer helps.
    const verdict_case cases[] = {
        { 0, false, true },
        { 1, false, true },
        { 2, false, false },
        { 2, true, true },
        { 3, false, false },
        { 3, true, false },
        { 7, true, false },
    };
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " force " << c.force_run);
        gfx_startup_status status;
        status.raise_level(c.level);
        EXPECT_EQ(status.can_run(c.force_run), c.runs);
        // The overload without an argument takes the force choice from the command line, so it
        // must agree with the explicit one above.
        get_command_line_options().parse_only(c.force_run ? "--force_run" : "");
        EXPECT_EQ(status.can_run(), c.runs);
        get_command_line_options().clear();
    }

    gfx_startup_status status;
    status.raise_level(2);
    status.raise_level(1); // never lowered
    EXPECT_EQ(status.level, 2);
    status.add_message("first");
    status.add_message("second");
    EXPECT_EQ(status.message, "first\nsecond");
    // Passing true asks for the user text but falls back to the technical messages while no user
    // text is set; passing false returns the technical ones either way.
    EXPECT_EQ(status.get_message(true), "first\nsecond"); // no user text: the technical one
    status.user_message = "Update your driver.";
    EXPECT_EQ(status.get_message(true), "Update your driver.");
    EXPECT_EQ(status.get_message(false), "first\nsecond");
}

TEST_F(device_suite, the_current_device_is_per_thread_and_only_the_first_set_chooses_the_process_device)
{
    // In a process of its own: the first gfx_set_current_device of a process is what the test is about.
    EXPECT_EXIT(
        {
            bool ok = gfx_get_current_device() == nullptr;
            gfx_recording_device first;
            gfx_recording_device second;
            gfx_set_current_device(&first);
            gfx_set_current_device(&second);
            ok = ok && gfx_get_current_device() == &first && gfx_get_process_device() == &first;
            gfx_logical_device* on_thread = &first;
            std::thread([&] { on_thread = gfx_get_current_device(); }).join();
            ok = ok && on_thread == nullptr;
            std::exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");

    // The second half runs on a new thread, which starts without a current device whatever the
    // test thread has. The three pointers start with the opposite of the expected value, so a read
    // that never happened cannot pass.
    gfx_recording_device device;
    gfx_logical_device* before = &device;
    gfx_logical_device* attached = nullptr;
    gfx_logical_device* detached = &device;
    std::thread([&] {
        before = gfx_get_current_device();
        device.attach_thread();
        attached = gfx_get_current_device();
        device.detach_thread();
        detached = gfx_get_current_device();
    }).join();
    EXPECT_EQ(before, nullptr);
    EXPECT_EQ(attached, &device);
    EXPECT_EQ(detached, nullptr);
    // Attaching makes the thread's allocators exist before its first recording, streaming first.
    const std::vector<std::string> calls = device.calls();
    // The whole list is compared, so this also shows that constructing the recording device and
    // detaching the thread log no calls.
    EXPECT_EQ(calls,
        (std::vector<std::string> {
            "get_streaming_buffer_allocator 7", "get_buffer_allocator 5", "get_buffer_allocator 2" }));
}

TEST_F(device_suite, coming_to_life_checks_the_hardware_then_builds_the_timing_queries_and_the_compute_semaphores)
{
    struct life_case {
        const char* name;
        bool coarse_timers;
        bool compute_queue;
        size_t queries;
        size_t semaphores;
    };
    // The two hardware features are independent: coarse timers account for the three queries and
    // the compute queue for the two semaphores, and the last row shows that they add up.
    const life_case cases[] = {
        { "plain device", false, false, 0, 0 },
        { "coarse timers", true, false, 3, 0 },
        { "async compute", false, true, 0, 2 },
        { "both", true, true, 3, 2 },
    };
    for (const life_case& c : cases) {
        SCOPED_TRACE(c.name);
        gfx_recording_device::setup options;
        // These are the capabilities the hardware check will find; they are set before
        // construction because the device takes its setup there.
        options.detected.coarse_timer_avail = c.coarse_timers;
        options.detected.async_compute_avail = c.compute_queue;
        options.make_compute_queue = c.compute_queue;
        gfx_recording_device device(options, nullptr);
        device.come_to_life_once();

        const std::vector<std::string> calls = device.calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0], "detect_capabilities"); // the hardware check runs before the back end's start
        EXPECT_EQ(device.count_calls("come_to_life"), 1u);
        EXPECT_EQ(device.count_calls("create_query 0 2048 GFX device query"), c.queries);
        // The semaphore count covers a pair with different names, so half of it is expected for
        // each: 2 means one graphics and one compute semaphore, 0 means neither.
        EXPECT_EQ(device.count_calls("create_timeline_semaphore Async Compute Graphics Semaphore"), c.semaphores / 2);
        EXPECT_EQ(device.count_calls("create_timeline_semaphore Async Compute Semaphore"), c.semaphores / 2);
        EXPECT_EQ(device.caps().bucket, c.compute_queue ? 2 : 1);
        EXPECT_EQ(device.m_graphics_queue, device.get_root_queue());
        EXPECT_EQ(device.m_async_compute_queue, device.get_async_compute_queue());
        EXPECT_EQ(gfx_get_current_device(), &device); // the back end attached the calling thread
        // The device is local to this loop pass, and without the detach the thread would keep
        // pointing at it after its destruction.
        device.detach_thread();
    }
}

TEST_F(device_suite, coming_to_life_twice_or_without_a_root_queue_or_coordinator_is_fatal)
{
    struct fatal_case {
        const char* name;
        bool root_queue;
        bool coordinator;
        int lives;
        const char* text;
    };
    // Each row breaks one condition and keeps the others good, so the abort can be tied to its own
    // message. The texts are regular expressions, which is why the parentheses are escaped.
    const fatal_case cases[] = {
        { "twice", true, true, 2, "come_to_life_once\\(\\) called multiple times!" },
        { "no root queue", false, true, 1, "No root queue created for logical device!" },
        { "no coordinator", true, false, 1, "No transfer coordinator created for logical device" },
    };
    for (const fatal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // If no life aborts, the child reaches exit status 0 and the SIGABRT expectation fails.
        EXPECT_EXIT(
            {
                gfx_recording_device::setup options;
                options.make_root_queue = c.root_queue;
                options.make_transfer_coordinator = c.coordinator;
                gfx_recording_device device(options, nullptr);
                for (int i = 0; i < c.lives; ++i)
                    device.come_to_life_once();
                std::exit(0);
            },
            testing::KilledBySignal(SIGABRT), c.text);
    }
}

// Follows one device through three frames. Ending a frame runs what was listed for the number the
// counter had before the step, so work for frame 1 runs when the counter goes from 1 to 2. Work
// for a number the counter has already reached runs inside the call that adds it.
TEST_F(device_suite, continuations_for_a_frame_run_at_the_first_end_of_frame_that_reaches_it)
{
    gfx_recording_device device;
    device.come_to_life_once(); // installs the transfer coordinator
    // Drops the thread's pointer to this local device; the steps below call the device directly
    // and do not need it to be current.
    device.detach_thread();
    std::vector<std::string> ran;
    // Queues a task that notes its name and returns its owner. The continuation gets only a raw
    // pointer, so the result must be kept until the task has run. The name is captured by value
    // because the parameter is gone by the time a later frame runs the task.
    auto add = [&](uint64_t frame, std::string name) {
        auto* task = new device_test_task([&ran, name] { ran.push_back(name); });
        device.run_after_frame(frame, UTL_continuation(task, job_system::run_inline));
        return std::unique_ptr<device_test_task>(task);
    };
    std::vector<std::unique_ptr<device_test_task>> tasks;

    tasks.push_back(add(0, "now")); // the counter is already at 0
    EXPECT_EQ(ran, (std::vector<std::string> { "now" }));

    tasks.push_back(add(1, "frame 1 a"));
    tasks.push_back(add(2, "frame 2"));
    tasks.push_back(add(1, "frame 1 b")); // shares frame 1's entry
    device.end_frame(); // counter 0 -> 1: frame 0 and below only
    EXPECT_EQ(ran, (std::vector<std::string> { "now" }));
    device.end_frame(); // 1 -> 2
    EXPECT_EQ(ran, (std::vector<std::string> { "now", "frame 1 a", "frame 1 b" }));
    EXPECT_EQ(device.get_frame_number(), 2u);
    // Two tasks now exist for frame 2. The one listed earlier still waits for the next end of
    // frame, while this one runs during the call.
    tasks.push_back(add(2, "frame 2 late")); // counter already at 2: at once, ahead of the listed one
    EXPECT_EQ(ran.back(), "frame 2 late");
    device.end_frame();
    EXPECT_EQ(ran.back(), "frame 2");
    // Five tasks were added and five names noted, so none was lost or run twice.
    EXPECT_EQ(ran.size(), 5u);
    // Each end of frame flushed the transfer coordinator; so do the frame-capture calls.
    const int submits = device.m_coordinator.m_submits.load();
    device.begin_frame_capture(nullptr);
    device.clear_frame_capture();
    EXPECT_EQ(device.m_coordinator.m_submits.load(), submits + 2);
}

// Three threads queue 200 continuations each while the test thread keeps ending frames, so adding
// to the list and emptying it overlap. A task counts itself as early if it sees a frame number
// below the one it asked for.
TEST_F(device_suite, continuations_queued_from_threads_while_frames_end_all_run_and_none_runs_early)
{
    gfx_recording_device device;
    constexpr int per_thread = 200;
    std::atomic<int> ran { 0 };
    std::atomic<int> early { 0 };
    std::vector<std::unique_ptr<device_test_task>> tasks[3];
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Aims 0, 1 or 2 frames ahead, which mixes tasks that can run at once with tasks
                // that must wait. The counter may move on before the call below, so a target can
                // already be in the past, and such a task must still run.
                const uint64_t frame = device.get_frame_number() + (i % 3);
                auto task = std::make_unique<device_test_task>([&, frame] {
                    if (device.get_frame_number() < frame)
                        early.fetch_add(1);
                    ran.fetch_add(1);
                });
                device.run_after_frame(frame, UTL_continuation(task.get(), job_system::run_inline));
                // Each thread writes only its own vector, so no lock is needed. Moving the owner
                // leaves the task at its address, which keeps the pointer inside the continuation
                // valid.
                tasks[t].push_back(std::move(task));
            }
        });
    }
    // Frames must keep ending until all 600 tasks have run, because a task aimed ahead waits for a
    // later end of frame. Joining first and stopping there would leave the last ones in the list.
    while (ran.load() < 3 * per_thread) {
        device.end_frame();
        std::this_thread::yield();
    }
    for (std::thread& t : threads)
        t.join();
    // Checked again after the join, when no thread can add more, so a task that ran twice would
    // show as a count above 600.
    EXPECT_EQ(ran.load(), 3 * per_thread);
    EXPECT_EQ(early.load(), 0);
}

// Checks size, contents and sharing of the index buffers that turn quads and fans into triangle
// lists. A quad takes six indices and a fan triangle three. A request that fits returns the
// existing buffer; a larger one makes a new buffer and leaves the old one to its remaining
// holders.
TEST_F(device_suite, legacy_index_buffers_start_at_their_minimum_grow_to_fit_and_hold_the_triangle_list_indices)
{
    gfx_recording_device device;
    gfx_object_handle<gfx_buffer_static> quads = device.get_legacy_quads_index_buffer(10);
    // Ten quads need only 60 indices, but the minimum is 384, enough for 64 quads; at four bytes
    // each that is 1536 bytes.
    EXPECT_EQ(device.count_calls("create_static_buffer 1536 6 1 Legacy Quads buffer 0"), 1u); // 384 indices
    std::vector<uint32_t> indices = buffer_indices(quads);
    ASSERT_EQ(indices.size(), 384u);
    // Quad q uses vertices 4q to 4q+3 as two triangles that share its first and third corner: quad
    // 1 gives 4, 5, 6 and 4, 6, 7.
    EXPECT_EQ(std::vector<uint32_t>(indices.begin(), indices.begin() + 12),
        (std::vector<uint32_t> { 0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7 }));
    // The last of the 64 quads has number 63, so its final corner is 4 * 63 + 3 = 255. This shows
    // that the spare part of the minimum is filled too.
    EXPECT_EQ(indices[383], 4u * 63 + 3);

    // 64 * 6 = 384 fills the buffer exactly, which is the largest request that does not grow it.
    EXPECT_EQ(device.get_legacy_quads_index_buffer(64), quads); // fits: the same buffer
    gfx_object_handle<gfx_buffer_static> grown = device.get_legacy_quads_index_buffer(100);
    EXPECT_NE(grown, quads);
    // 100 * 6 = 600: above the minimum the size follows the request without rounding up.
    EXPECT_EQ(buffer_indices(grown).size(), 600u);
    EXPECT_EQ(device.m_buffers_destroyed.load(), 0); // the old one lives while its user holds it
    // The device gave up its own reference when it grew the buffer, so this handle was the last
    // one.
    quads.reset();
    EXPECT_EQ(device.m_buffers_destroyed.load(), 1);

    gfx_object_handle<gfx_buffer_static> fans = device.get_legacy_fan_index_buffer(5);
    EXPECT_EQ(device.count_calls("create_static_buffer 768 6 1 Legacy triangle fan buffer 0"), 1u); // 192
    indices = buffer_indices(fans);
    ASSERT_EQ(indices.size(), 192u);
    // The triangles of a fan share vertex 0 and step along the rim: 0, 1, 2, then 0, 2, 3, then 0,
    // 3, 4.
    EXPECT_EQ(std::vector<uint32_t>(indices.begin(), indices.begin() + 9),
        (std::vector<uint32_t> { 0, 1, 2, 0, 2, 3, 0, 3, 4 }));
    // The argument counts triangles, so 100 of them need 300 indices, more than the minimum of
    // 192.
    EXPECT_EQ(buffer_indices(device.get_legacy_fan_index_buffer(100)).size(), 300u);
}

// Four threads ask for ever larger quad buffers, so a buffer is often replaced while another
// thread still reads the one it got. The handle each thread holds must keep its buffer alive and
// complete during the check.
TEST_F(device_suite, drawing_threads_growing_the_legacy_buffers_each_get_a_whole_buffer_that_fits)
{
    gfx_recording_device device;
    std::atomic<int> faults { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 1; i < 60; ++i) {
                // Requests run from 50 to 2953 quads, and the thread number makes them differ
                // slightly between threads in the same round.
                const uint32_t quads = 50 * i + static_cast<uint32_t>(t);
                gfx_object_handle<gfx_buffer_static> buffer = device.get_legacy_quads_index_buffer(quads);
                const std::vector<uint32_t> indices = buffer_indices(buffer);
                // The buffer may be larger than asked for, so only the end of the requested part
                // is checked. For 50 quads that is index 299, which must hold 4 * 49 + 3 = 199.
                if (indices.size() < 6u * quads || indices[6 * quads - 1] != 4 * (quads - 1) + 3)
                    faults.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(faults.load(), 0);
}

TEST_F(device_suite, render_formats_map_the_bridge_formats_to_their_plain_forms)
{
    gfx_recording_device device;
    // Only 30 and 31 change, to 10 and 13. The other rows must come back as they went in,
    // including 10, which is itself a result of the mapping.
    const std::pair<uint8_t, uint8_t> cases[] = { { 30, 10 }, { 31, 13 }, { 5, 5 }, { 10, 10 }, { 0, 0 } };
    for (const auto& [from, to] : cases)
        EXPECT_EQ(device.map_render_format(from), to) << int(from);
}

TEST_F(device_suite, the_runtime_reaches_the_current_device_through_its_service_record)
{
    runtime_services record;
    gfx_fill_runtime_services(record);
    gfx_recording_device device;
    // The record's functions look up the calling thread's device, so a new thread is used to see
    // the empty answers first: a null device and an empty description.
    std::thread([&] {
        EXPECT_EQ(record.current_frame_device(), nullptr);
        EXPECT_EQ(record.current_device_description(), "");
        device.attach_thread();
        EXPECT_EQ(record.current_frame_device(), static_cast<UTL_frame_device*>(&device));
        EXPECT_EQ(record.current_device_description(), "Recording device");
        // Ends the frame through the base interface. The counter checked after the join shows that
        // the call reached this very device.
        record.current_frame_device()->end_frame();
        device.detach_thread();
    }).join();
    EXPECT_EQ(device.get_frame_number(), 1u);
}

namespace {

// These three variables are the inputs of recording_start, which is passed as a plain function
// without arguments. A test sets them before gfx_init_device calls it.
gfx_recording_physical_device* s_start_physical = nullptr;
gfx_startup_status s_start_verdict;
bool s_start_makes_device = true;

// Stands in for a back end's start: makes a device current if asked to, then returns the prepared
// verdict. The two are independent, so a refusal can be caused by the verdict or by the absent
// device alone.
gfx_startup_status recording_start()
{
    if (s_start_makes_device) {
        auto* device = new gfx_recording_device(s_start_physical); // lives until the process ends
        gfx_set_current_device(device);
    }
    return s_start_verdict;
}

void print_message_box(const char* text) { std::fprintf(stderr, "[box]%s[/box]\n", text); }

}

// Level 1 is the highest that runs without force. The child exits with 0 only if a device is
// current, has come to life and was started exactly once. The physical device is a local, but
// std::exit does not unwind the stack, so it stays valid to the end.
TEST_F(device_suite, a_start_that_may_run_brings_the_device_to_life)
{
    EXPECT_EXIT(
        {
            gfx_recording_physical_device physical("Test GPU 9000");
            s_start_physical = &physical;
            s_start_verdict = {};
            s_start_verdict.raise_level(1);
            gfx_init_device(&recording_start);
            auto* device = static_cast<gfx_recording_device*>(gfx_get_current_device());
            std::exit(device && device->has_come_to_life() && device->count_calls("come_to_life") == 1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(device_suite, a_start_that_must_not_run_shows_why_and_ends_with_a_failure_status)
{
    struct refusal_case {
        const char* name;
        const char* command_line;
        int32_t level;
        bool makes_device;
        const char* link;
        const char* box;
    };
    // The first two rows are refused for their level although a device exists. The last has level
    // 0, which may run, so only the absent device can cause the refusal. In the second row the
    // closing marker directly follows the log hint, which shows that an empty link adds no line.
    const refusal_case cases[] = {
        { "unsupported", "", 2, true, "https://example.invalid/gpu",
            "\\[box\\]Corvida failed to initialize Vulkan and can't run.\nNo suitable GPU\nSee the Log.txt file for "
            "detailed error information.\nhttps://example.invalid/gpu\\[/box\\]" },
        { "cannot run even when forced", "--force_run", 3, true, "",
            "\\[box\\]Corvida failed to initialize Vulkan and can't run.\nNo suitable GPU\nSee the Log.txt file for "
            "detailed error information.\\[/box\\]" },
        { "no device became current", "", 0, false, "", "\\[box\\]Corvida failed to initialize Vulkan" },
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Returning from gfx_init_device leads to exit status 0, so a start that wrongly goes
        // ahead fails the check.
        EXPECT_EXIT(
            {
                UTL_services<gfx_shell_services>::install({ .show_message_box = &print_message_box });
                get_command_line_options().parse_only(c.command_line);
                s_start_verdict = {};
                s_start_verdict.raise_level(c.level);
                s_start_verdict.add_message("No suitable GPU");
                s_start_verdict.link = c.link;
                s_start_makes_device = c.makes_device;
                gfx_init_device(&recording_start);
                std::exit(0);
            },
            testing::ExitedWithCode(gfx_fatal_exit_status), c.box);
    }
    s_start_makes_device = true;
}

TEST_F(device_suite, a_refused_start_logs_the_verdict_and_a_link_line_only_when_there_is_a_link)
{
    // Forked without re-running the test, so the child writes into the folder this test made and reads back.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const char* link : { "https://example.invalid/gpu", "" }) {
        SCOPED_TRACE(link);
        // A new folder for each link keeps the two logs apart, so the search for the link line
        // cannot find text from the other pass.
        test_folder folder;
        // The empty pattern accepts whatever the child prints; the evidence is the log file. The
        // child ends by exiting, which does not run the folder's destructor there, so the parent
        // can still read the file.
        EXPECT_EXIT(
            {
                debug_log_init(folder.path());
                s_start_verdict = {};
                s_start_verdict.raise_level(3);
                s_start_verdict.add_message("Driver too old");
                s_start_verdict.link = link;
                gfx_init_device(&recording_start);
            },
            testing::ExitedWithCode(gfx_fatal_exit_status), "");
        const std::string log = folder.read("Corvida Installer Log.txt");
        EXPECT_NE(log.find("E/GFX: Failed to initialize Vulkan"), std::string::npos) << log;
        EXPECT_NE(log.find("E/GFX: Vulkan layer reported: Driver too old"), std::string::npos) << log;
        // Compares two truths: the link line is present exactly when the link is not empty.
        EXPECT_EQ(log.find("For more information, please visit: https://example.invalid/gpu") != std::string::npos,
            *link != 0)
            << log;
        // Four alert lines, empty texts included.
        size_t alert_lines = 0;
        // The next search starts one character past the last match, so an occurrence is not
        // counted twice.
        for (size_t at = log.find("VEZARI_alert: "); at != std::string::npos; at = log.find("VEZARI_alert: ", at + 1))
            ++alert_lines;
        EXPECT_EQ(alert_lines, 4u) << log;
    }
}

// Runs in a child because the registration is remembered for the whole process. The early call
// without a shell must not use up the one chance; after the shell is installed, building a device
// and calling again must give one registration in total.
TEST_F(device_suite, window_classes_are_registered_once_and_only_once_the_shell_can_register_them)
{
    EXPECT_EXIT(
        {
            gfx_register_window_classes_once(); // no shell yet: nothing to do, nothing remembered
            int registered = 0;
            UTL_services<gfx_shell_services>::install({ .register_window_classes = [&] { ++registered; } });
            gfx_recording_device device;
            gfx_register_window_classes_once();
            std::exit(registered == 1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}
