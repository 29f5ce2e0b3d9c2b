// Buffers, memory resources and managed-buffer paging against the recording back end: the registry, the plain
// wrapper, a managed buffer's statistics, its moves between host and device memory with their budgets, the
// manager's cooling and deferred destruction, the usage probe over two queues, bindings on several threads, moves
// held back under heavy memory pressure, and streaming maps through the device.

#include "core/gfx/gfx_managed_buffer.h"
#include "core/gfx/gfx_memory_controller.h"
#include "core/gfx/gfx_reports.h"
#include "core/gfx/gfx_settings.h"
#include "core/gfx/tests/gfx_recording_commands.h"
#include "core/gfx/tests/gfx_recording_memory.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

float stat(const tunable_var& record) { return record.get_float(); }

// The statistics of one row as a pair, for before-and-after comparisons.
struct stat_pair {
    float count = 0;
    float bytes = 0;
    friend bool operator==(const stat_pair&, const stat_pair&) = default;
};
stat_pair row(const tunable_var& count, const tunable_var& bytes) { return { stat(count), stat(bytes) }; }
stat_pair delta(stat_pair after, stat_pair before)
{
    return { after.count - before.count, after.bytes - before.bytes };
}

using managed_handle = gfx_object_handle<gfx_recording_managed_buffer>;

struct paging_fixture : testing::Test {
    gfx_recording_memory_device device { true };
    gfx_managed_buffer_manager manager { &device };
    gfx_recording_paging_memory memory { 1 << 24, 1 << 24 };
    gfx_tunables& t = gfx_get_tunables();
    double clock = 100.0;

    void SetUp() override
    {
        tunable_set_float(t.paging_enabled, 1.0f);
        gfx_set_frame_times(clock, clock);
    }
    void TearDown() override
    {
        // Whatever a test left in flight lands, and the manager lets go of released buffers.
        (void)memory.complete_moves();
        manager.update();
        tunable_set_float(t.paging_enabled, 1.0f);
    }
    managed_handle make(uint64_t size, const char* name = "managed")
    {
        managed_handle buffer(
            new gfx_recording_managed_buffer(&device, &manager, &memory, name, gfx_buffer_usage_vertex, size));
        buffer->end_specify();
        return buffer;
    }
    // The frame timer's tick: both clocks move together.
    void advance(double seconds)
    {
        clock += seconds;
        gfx_set_frame_times(clock, clock);
    }
};

TEST(gfx_memory_resource, is_listed_from_construction_to_destruction)
{
    gfx_recording_memory_device device(false);
    const size_t before = gfx_memory_resources().count();
    gfx_object_handle<gfx_recording_buffer> buffer(new gfx_recording_buffer(&device, "listed", 64, 1));
    EXPECT_EQ(gfx_memory_resources().count(), before + 1);
    bool found = false;
    gfx_memory_resources().visit([&](gfx_memory_resource& resource) {
        found = found || (&resource == buffer.get() && resource.type() == gfx_memory_resource_buffer);
    });
    EXPECT_TRUE(found);
    buffer.reset();
    EXPECT_EQ(gfx_memory_resources().count(), before);

    gfx_buffer_wrapper empty;
    const gfx_memory_ref ref = empty.get_memory_ref();
    EXPECT_EQ(ref.buffer, ~uint64_t(0));
    EXPECT_EQ(ref.size + ref.offset + ref.device_address, 0u);
    EXPECT_EQ(empty.usage(), 0u);
    EXPECT_EQ(empty.object_base(), nullptr);
}

TEST_F(paging_fixture, a_new_buffer_is_cold_in_host_memory_and_counted_there)
{
    const stat_pair host = row(t.host_count, t.host_bytes);
    const stat_pair cold = row(t.cold_count, t.cold_bytes);
    const float count = stat(t.managed_count);
    {
        managed_handle buffer = make(4096);
        EXPECT_EQ(buffer->get_state(), gfx_managed_buffer_host);
        EXPECT_EQ(buffer->get_heat(), gfx_managed_buffer_cold);
        EXPECT_EQ(buffer->region(), gfx_memory_region_host);
        EXPECT_EQ(memory.used(gfx_memory_region_host), 4096u);
        EXPECT_EQ(delta(row(t.host_count, t.host_bytes), host), (stat_pair { 1, 4096 }));
        EXPECT_EQ(delta(row(t.cold_count, t.cold_bytes), cold), (stat_pair { 1, 4096 }));
        EXPECT_EQ(stat(t.managed_count) - count, 1.0f);
    }
    manager.update();
    EXPECT_EQ(delta(row(t.host_count, t.host_bytes), host), (stat_pair {}));
    EXPECT_EQ(delta(row(t.cold_count, t.cold_bytes), cold), (stat_pair {}));
    EXPECT_EQ(stat(t.managed_count), count);
    EXPECT_EQ(memory.used(gfx_memory_region_host), 0u);
}

TEST(gfx_managed_buffer_size, is_large_from_50_mib)
{
    gfx_recording_memory_device device(false);
    gfx_managed_buffer_manager manager(&device);
    gfx_recording_paging_memory memory(1ull << 30, 1ull << 30);
    for (const auto& [size, large] : { std::pair { 52428799ull, false }, std::pair { 52428800ull, true } }) {
        gfx_object_handle<gfx_recording_managed_buffer> buffer(
            new gfx_recording_managed_buffer(&device, &manager, &memory, "big", 1, size));
        EXPECT_EQ(buffer->is_large(), large) << size;
    }
    manager.update();
    EXPECT_EQ(manager.pending_count(), 0u);
}

TEST_F(paging_fixture, binding_moves_a_host_buffer_to_the_device_unless_paging_is_off)
{
    managed_handle buffer = make(1000);
    const gfx_memory_ref at_host = buffer->get_memory_ref(); // first bind: hot, move requested
    EXPECT_FALSE(gfx_memory_ref_is_empty(at_host));

    tunable_set_float(t.paging_enabled, 0.0f);
    managed_handle stays = make(500);
    const stat_pair agp = row(t.agp_count, t.agp_bytes);
    (void)stays->get_memory_ref();
    EXPECT_EQ(delta(row(t.agp_count, t.agp_bytes), agp), (stat_pair { 1, 500 }));
    EXPECT_EQ(stays->get_state(), gfx_managed_buffer_host);
    EXPECT_EQ(memory.queued(), 1u);
    tunable_set_float(t.paging_enabled, 1.0f);

    EXPECT_EQ(buffer->get_state(), gfx_managed_buffer_in_transfer);
    EXPECT_EQ(buffer->get_heat(), gfx_managed_buffer_hot);
    const std::vector<gfx_object_handle<gfx_usage_probe>> probes = memory.complete_moves();
    EXPECT_EQ(probes.size(), 1u);
    EXPECT_EQ(buffer->get_state(), gfx_managed_buffer_device);
    EXPECT_EQ(buffer->region(), gfx_memory_region_device);
    EXPECT_EQ(memory.used(gfx_memory_region_device), 1000u);
    EXPECT_EQ(memory.used(gfx_memory_region_host), 500u);
    const gfx_memory_ref at_device = buffer->get_memory_ref();
    EXPECT_NE(at_device.buffer, at_host.buffer);
    EXPECT_EQ(at_device.size, 1000u);
}

TEST_F(paging_fixture, a_move_to_a_device_without_room_leaves_the_buffer_in_host_memory)
{
    gfx_recording_paging_memory small { 1 << 20, 3000 };
    managed_handle fits(
        new gfx_recording_managed_buffer(&device, &manager, &small, "fits", gfx_buffer_usage_vertex, 2000));
    managed_handle too_big(
        new gfx_recording_managed_buffer(&device, &manager, &small, "too big", gfx_buffer_usage_vertex, 2000));
    fits->end_specify();
    too_big->end_specify();
    const stat_pair host = row(t.host_count, t.host_bytes);
    (void)fits->get_memory_ref();
    (void)too_big->get_memory_ref();
    EXPECT_EQ(delta(row(t.host_count, t.host_bytes), host), (stat_pair { -2, -4000 }));
    (void)small.complete_moves();
    EXPECT_EQ(fits->get_state(), gfx_managed_buffer_device);
    EXPECT_EQ(too_big->get_state(), gfx_managed_buffer_host);
    EXPECT_EQ(small.refused(), 1);
    EXPECT_EQ(small.used(gfx_memory_region_device), 2000u);
    EXPECT_EQ(small.used(gfx_memory_region_host), 2000u);
    EXPECT_EQ(delta(row(t.host_count, t.host_bytes), host), (stat_pair { -1, -2000 }));
    fits.reset();
    too_big.reset();
    manager.update();
    EXPECT_EQ(small.used(gfx_memory_region_device) + small.used(gfx_memory_region_host), 0u);
}

TEST_F(paging_fixture, cools_a_buffer_that_is_no_longer_bound_and_moves_it_back_to_host_memory)
{
    managed_handle buffer = make(2048);
    // Bound every frame: moved to the device at the first bind and kept there.
    for (int frame = 0; frame < 10; ++frame) {
        (void)buffer->get_memory_ref();
        (void)memory.complete_moves();
        manager.update();
        advance(0.1);
    }
    EXPECT_EQ(buffer->get_state(), gfx_managed_buffer_device);
    EXPECT_EQ(buffer->get_heat(), gfx_managed_buffer_hot);

    const struct {
        double unbound_for;
        gfx_managed_buffer_heat heat;
    } steps[] = {
        { 0.4, gfx_managed_buffer_hot }, // bound 0.4 s ago: stays hot
        { 0.6, gfx_managed_buffer_warm }, // unbound for more than half a second: warm
        { 0.7, gfx_managed_buffer_cold }, // the next update examines it as warm: cold, moving to host memory
    };
    double since_bind = 0.1;
    for (const auto& step : steps) {
        advance(step.unbound_for - since_bind);
        since_bind = step.unbound_for;
        manager.update();
        EXPECT_EQ(buffer->get_heat(), step.heat) << step.unbound_for;
    }
    EXPECT_EQ(buffer->get_state(), gfx_managed_buffer_in_transfer);
    (void)memory.complete_moves();
    EXPECT_EQ(buffer->get_state(), gfx_managed_buffer_host);
    EXPECT_EQ(memory.used(gfx_memory_region_device), 0u);
    EXPECT_EQ(memory.used(gfx_memory_region_host), 2048u);
}

TEST_F(paging_fixture, a_warm_host_buffer_used_lately_counts_as_missed_and_stays_in_host_memory)
{
    managed_handle buffer = make(4000);
    advance(2.0); // last moved (never) long ago
    buffer->mark_used();
    EXPECT_EQ(buffer->get_heat(), gfx_managed_buffer_warm);
    const stat_pair cold = row(t.cold_count, t.cold_bytes);
    manager.update();
    EXPECT_EQ(row(t.missed_count, t.missed_bytes), (stat_pair { 1, 4000 }));
    EXPECT_EQ(delta(row(t.cold_count, t.cold_bytes), cold), (stat_pair { 1, 4000 }));
    EXPECT_EQ(buffer->get_heat(), gfx_managed_buffer_cold);
    EXPECT_EQ(buffer->get_state(), gfx_managed_buffer_host);
    EXPECT_EQ(memory.queued(), 0u);
    manager.update(); // the missed statistics start again each pass
    EXPECT_EQ(row(t.missed_count, t.missed_bytes), (stat_pair {}));

    // With a paging arena the same buffer is moved instead.
    manager.set_paging_arena(1 << 20);
    advance(2.0);
    buffer->mark_used();
    manager.update();
    EXPECT_EQ(buffer->get_state(), gfx_managed_buffer_in_transfer);
    EXPECT_EQ(buffer->get_heat(), gfx_managed_buffer_warm);
}

TEST_F(paging_fixture, a_released_buffer_is_destroyed_by_the_next_update_unless_a_move_holds_it)
{
    const int destroyed_before = static_cast<int>(gfx_memory_resources().count());
    managed_handle idle = make(100, "idle");
    managed_handle moving = make(100, "moving");
    (void)moving->get_memory_ref(); // a move in flight holds a reference
    idle.reset();
    moving.reset();
    // The idle one is handed to the manager; the moving one is still held by its move and stays listed.
    EXPECT_EQ(manager.pending_count(), 1u);
    EXPECT_EQ(int(gfx_memory_resources().count()), destroyed_before + 2);
    manager.visit_buffers([](std::span<gfx_managed_buffer* const> buffers) {
        ASSERT_EQ(buffers.size(), 1u);
        EXPECT_EQ(buffers[0]->name(), "moving");
    });

    manager.update();
    EXPECT_EQ(manager.pending_count(), 0u);
    EXPECT_EQ(int(gfx_memory_resources().count()), destroyed_before + 1);
    (void)memory.complete_moves(); // the move lets go: the last reference, handed to the manager
    EXPECT_EQ(manager.pending_count(), 1u);
    EXPECT_EQ(int(gfx_memory_resources().count()), destroyed_before + 1);
    manager.update();
    EXPECT_EQ(manager.pending_count(), 0u);
    EXPECT_EQ(int(gfx_memory_resources().count()), destroyed_before);
}

TEST_F(paging_fixture, the_old_location_stays_readable_until_both_queues_finished_earlier_work)
{
    gfx_queue* root = device.get_root_queue();
    gfx_queue* compute = device.get_async_compute_queue();
    auto issue = [](gfx_queue* queue) {
        gfx_object_handle<gfx_recording_command_buffer> buffer(
            new gfx_recording_command_buffer(queue, nullptr, "reads the buffer"));
        buffer->begin();
        buffer->end();
        buffer->submit();
        return buffer;
    };
    managed_handle buffer = make(256);
    (void)buffer->get_memory_ref();
    auto on_root = issue(root);
    auto on_compute = issue(compute);
    std::vector<gfx_object_handle<gfx_usage_probe>> probes = memory.complete_moves();
    ASSERT_EQ(probes.size(), 1u);
    // The probe completes when its last reference goes: the caller's and one per queue still busy with work
    // issued before the switch.
    EXPECT_EQ(probes[0]->reference_count(), 3u);
    on_root->finish_on_gpu();
    root->retire_completed();
    EXPECT_EQ(probes[0]->reference_count(), 2u);
    on_compute->finish_on_gpu();
    compute->retire_completed();
    EXPECT_EQ(probes[0]->reference_count(), 1u);
    // With nothing outstanding a new switch's probe is held by its caller alone.
    gfx_object_handle<gfx_usage_probe> idle = buffer->begin_transfer(buffer->get_memory_ref());
    EXPECT_EQ(idle->reference_count(), 1u);
}

TEST_F(paging_fixture, two_threads_binding_a_host_buffer_start_exactly_one_move)
{
    for (int round = 0; round < 50; ++round) {
        managed_handle buffer = make(64);
        std::atomic<int> ready { 0 };
        auto bind = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) { }
            (void)buffer->get_memory_ref();
        };
        std::thread first(bind);
        std::thread second(bind);
        first.join();
        second.join();
        EXPECT_EQ(memory.queued(), 1u) << round;
        (void)memory.complete_moves();
        EXPECT_EQ(buffer->get_state(), gfx_managed_buffer_device);
    }
}

// The back end switches the location while other threads bind: every binder sees one location whole.
TEST_F(paging_fixture, a_binder_never_sees_half_of_a_switched_location)
{
    managed_handle buffer = make(64);
    tunable_set_float(t.paging_enabled, 0.0f); // binds only read; the switches come from the "back end" below
    const gfx_memory_ref first { 0x1111, 0x1111, 0x1111, 0x1111 };
    const gfx_memory_ref second { 0x2222, 0x2222, 0x2222, 0x2222 };
    std::atomic<bool> stop { false };
    std::atomic<int> torn { 0 };
    std::vector<std::thread> binders;
    for (int i = 0; i < 2; ++i)
        binders.emplace_back([&] {
            while (!stop.load()) {
                const gfx_memory_ref ref = buffer->get_memory_ref();
                if (ref.buffer == 0x1111 || ref.buffer == 0x2222) {
                    if (ref.size != ref.buffer || ref.offset != ref.buffer || ref.device_address != ref.buffer)
                        torn.fetch_add(1);
                }
            }
        });
    for (int i = 0; i < 20000; ++i)
        (void)buffer->begin_transfer(i % 2 ? first : second);
    stop = true;
    for (std::thread& binder : binders)
        binder.join();
    EXPECT_EQ(torn.load(), 0);
}

// The owner of a memory controller: records the levels it is told.
class paging_pressure_owner final : public gfx_memory_controller {
public:
    explicit paging_pressure_owner(gfx_logical_device* device)
        : gfx_memory_controller(device)
    {
    }
    std::vector<gfx_memory_pressure> levels; // written under the controller's lock
    void on_memory_pressure_changed(gfx_memory_pressure level) override { levels.push_back(level); }
    gfx_object_handle<gfx_perf_report_container> create_perf_report() override { return {}; }
};

TEST(gfx_managed_buffer_pressure, heavy_pressure_holds_moves_to_the_device_until_a_cold_buffer_pages_back)
{
    constexpr uint64_t mib = uint64_t { 1 } << 20;
    gfx_recording_memory_device device(true);
    // A device budget of 1 GiB: heavy pressure above 896 MiB in use, negative at 576 MiB or less.
    gfx_recording_paging_memory memory(4096 * mib, 1024 * mib);
    paging_pressure_owner owner(&device);
    gfx_recording_paging_backend backend(&memory);
    gfx_managed_buffer_manager manager(&device);
    tunable_set_float(gfx_get_tunables().paging_enabled, 1.0f);
    double clock = 500.0;
    gfx_set_frame_times(clock, clock);
    backend.attach_controller(&owner);
    ASSERT_TRUE(owner.budget_known());
    EXPECT_EQ(owner.level(), gfx_memory_pressure_negative);

    auto make = [&](const char* name, uint64_t size) {
        managed_handle buffer(
            new gfx_recording_managed_buffer(&device, &manager, &memory, name, gfx_buffer_usage_vertex, size));
        buffer->end_specify();
        return buffer;
    };
    managed_handle big = make("big", 900 * mib);
    managed_handle small = make("small", 64 * mib);

    (void)big->get_memory_ref();
    ASSERT_EQ(memory.queued(), 1u);
    (void)memory.complete_moves();
    EXPECT_EQ(big->get_state(), gfx_managed_buffer_device);
    EXPECT_EQ(owner.level(), gfx_memory_pressure_heavy);
    EXPECT_TRUE(backend.is_heavy());

    // Under heavy pressure the move waits in the back end, and binders keep reading the host copy.
    const gfx_memory_ref host_ref = small->get_memory_ref();
    EXPECT_EQ(memory.queued(), 0u);
    EXPECT_EQ(backend.held(), 1u);
    EXPECT_EQ(backend.submissions(), 1);
    EXPECT_EQ(small->get_state(), gfx_managed_buffer_in_transfer);
    (void)memory.complete_moves();
    EXPECT_EQ(small->get_memory_ref().buffer, host_ref.buffer);

    // The big buffer is no longer bound: it cools and pages back to host memory, which lifts the pressure.
    clock += 0.6;
    gfx_set_frame_times(clock, clock);
    manager.update();
    EXPECT_EQ(big->get_heat(), gfx_managed_buffer_warm);
    manager.update();
    EXPECT_EQ(big->get_heat(), gfx_managed_buffer_cold);
    EXPECT_EQ(big->get_state(), gfx_managed_buffer_in_transfer);
    (void)memory.complete_moves();
    EXPECT_EQ(big->get_state(), gfx_managed_buffer_host);
    EXPECT_EQ(memory.used(gfx_memory_region_device), 0u);
    EXPECT_EQ(owner.level(), gfx_memory_pressure_negative);
    EXPECT_FALSE(backend.is_heavy());

    // The back end's task, run as the pool would, serves the held move; the GPU then carries it out.
    EXPECT_EQ(backend.held(), 1u);
    EXPECT_TRUE(backend.is_scheduled());
    (void)backend.run();
    EXPECT_EQ(backend.held(), 0u);
    EXPECT_FALSE(backend.is_scheduled());
    ASSERT_EQ(memory.queued(), 1u);
    (void)memory.complete_moves();
    EXPECT_EQ(small->get_state(), gfx_managed_buffer_device);
    EXPECT_NE(small->get_memory_ref().buffer, host_ref.buffer);
    EXPECT_EQ(memory.used(gfx_memory_region_device), 64 * mib);
    EXPECT_EQ(owner.levels, (std::vector { gfx_memory_pressure_heavy, gfx_memory_pressure_negative }));

    big.reset();
    small.reset();
    manager.update();
    EXPECT_EQ(manager.pending_count(), 0u);
    EXPECT_EQ(memory.used(gfx_memory_region_device), 0u);
}

TEST(gfx_device_streaming, maps_through_the_device_into_one_allocator_per_thread_until_the_frame_advance)
{
    gfx_recording_memory_device device(false);
    gfx_constant_buffer_streaming constant(&device, gfx_buffer_usage_constant);
    uint8_t* bytes = constant.map(64);
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 7, 64);
    constant.unmap();
    EXPECT_TRUE(constant.is_valid());
    const gfx_memory_ref first = constant.get_memory_ref();
    EXPECT_FALSE(gfx_memory_ref_is_empty(first));
    EXPECT_EQ(first.size, 64u);
    EXPECT_EQ(device.count_calls("get_buffer_allocator 16"), 1u);

    // A second map on this thread comes from the same allocator, after the first range.
    (void)constant.map(16);
    constant.unmap();
    EXPECT_EQ(constant.get_memory_ref().buffer, first.buffer);
    EXPECT_GE(constant.get_memory_ref().offset, first.offset + first.size);

    // Another thread fills an allocator of its own.
    std::thread worker([&device] {
        gfx_constant_buffer_streaming other(&device, gfx_buffer_usage_constant);
        uint8_t* written = other.map(16);
        if (written)
            std::memset(written, 1, 16);
        other.unmap();
    });
    worker.join();
    EXPECT_EQ(device.buffer_factory().allocator_count(), 2u);

    device.buffer_factory().advance_all();
    EXPECT_FALSE(constant.is_valid());
}

TEST(gfx_managed_buffer_fatal, destroying_a_buffer_in_transfer_ends_the_program)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            gfx_recording_memory_device device(false);
            gfx_managed_buffer_manager manager(&device);
            gfx_recording_paging_memory memory(1 << 20, 1 << 20);
            auto* buffer = new gfx_recording_managed_buffer(&device, nullptr, &memory, "moving", 1, 16);
            buffer->end_specify();
            (void)buffer->get_memory_ref(); // in transfer; the queued move holds a reference
            buffer->release(); // no manager: the users' release destroys it at once
            buffer->release();
        },
        "Managed buffer is in transfer state at the end of its life");
}

} // namespace
