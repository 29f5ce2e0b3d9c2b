// The transfer coordinator's two batches and the encoder's life (recording, recorded, executed, destroyed) against
// the recording back end, whose encoder carries the copies out on CPU memory when its work executes.

#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_transfer.h"
#include "core/gfx/tests/gfx_recording_commands.h"
#include "core/gfx/tests/gfx_recording_image_device.h"
#include "core/gfx/tests/gfx_recording_transfer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace {

using fmt = gfx_render_surface_format;

// An object that says when it is gone.
class transfer_probe_object final : public gfx_object {
public:
    explicit transfer_probe_object(bool* destroyed)
        : gfx_object("probe")
        , m_destroyed(destroyed)
    {
    }
    // The flag is written during destruction, so the bool it points to has to outlive the last
    // reference to the probe.
    ~transfer_probe_object() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};

// The reference holds the vector's raw address, so the vector must neither reallocate nor die
// before the work that uses it has executed. The size comes before the offset in the initialiser:
// offset 4 and size 8 cover bytes 4 to 11.
gfx_memory_ref transfer_ref_of(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size)
{
    return { uint64_t(uintptr_t(bytes.data())), size, offset, 0 };
}

size_t transfer_count_lines(const std::vector<std::string>& log, std::string_view line)
{
    // An entry counts when it equals the whole line; a longer entry that contains the text does
    // not.
    return size_t(std::count(log.begin(), log.end(), std::string(line)));
}

class transfer_suite : public ::testing::Test {
protected:
    void start(bool with_transfer_queue)
    {
        gfx_recording_device::setup options;
        options.make_transfer_queue = with_transfer_queue;
        m_device = std::make_unique<gfx_recording_image_device>(options);
        m_device->start();
    }
    gfx_recording_transfer_coordinator& coordinator() { return m_device->m_coordinator; }

    std::unique_ptr<gfx_recording_image_device> m_device;
};

// Separates the end of recording, which runs the on_complete continuation inside encode, from
// execution, which writes the bytes and lets go of the retained object.
TEST_F(transfer_suite, encoded_work_is_recorded_at_once_and_executes_when_its_command_buffer_completes)
{
    start(false);
    auto buffer = m_device->create_command_buffer(gfx_work_graphics, "frame");
    ASSERT_TRUE(buffer);
    std::vector<uint8_t> bytes(16, 0);
    bool destroyed = false;
    auto* probe = new transfer_probe_object(&destroyed);
    bool recorded = false;

    coordinator().encode(buffer.get(), [&](gfx_transfer_encoder& encoder) {
        encoder.retain(probe);
        encoder.fill_buffer(transfer_ref_of(bytes, 4, 8), 0xAB);
        encoder.on_complete(gfx_make_function_continuation([&] { recorded = true; }));
        EXPECT_FALSE(recorded); // recording has not ended yet
    });
    EXPECT_TRUE(recorded);
    probe->release(); // the caller's reference; the encoder's keeps it
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(bytes[4], 0); // recorded, not executed

    // Stands in for the GPU finishing the command buffer. The copies and fills reach CPU memory
    // here, and the encoder's reference to the probe, the last one left, goes with it.
    static_cast<gfx_recording_command_buffer*>(buffer.get())->finish_on_gpu();
    EXPECT_TRUE(destroyed);
    const std::vector<uint8_t> want = { 0, 0, 0, 0, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0, 0, 0, 0 };
    EXPECT_EQ(bytes, want);
    EXPECT_FALSE(coordinator().has_pending_work()); // encode never touches the batches
}

// Runs the same two pieces of work through each queue choice and checks when they execute and
// which submission line the log gets.
TEST_F(transfer_suite, scheduled_work_waits_for_the_flush_of_its_batch)
{
    struct batch_case {
        const char* name;
        bool transfer_queue;
        uint32_t choice;
        const char* submitted;
        // Marks the case whose work lands in the transfer queue's own batch. That batch survives a
        // root flush, and its submission is accompanied by one acquire line.
        bool acquire;
    };
    const batch_case cases[] = {
        { "root queue", false, gfx_transfer_root_queue, "submit Transfers root 2", false },
        { "transfer choice without a transfer queue", false, gfx_transfer_transfer_queue, "submit Transfers root 2",
            false },
        { "transfer queue", true, gfx_transfer_transfer_queue, "submit Transfers transfer 2", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.transfer_queue);
        // Both vectors are declared inside the loop body and live until its end, past the device's
        // reset, so the raw addresses stay valid while work is pending.
        std::vector<uint8_t> source = { 1, 2, 3, 4, 5, 6, 7, 8 };
        std::vector<uint8_t> destination(8, 0);
        bool executed = false;
        EXPECT_FALSE(coordinator().has_pending_work());
        coordinator().schedule(c.choice, [&](gfx_transfer_encoder& encoder) {
            encoder.copy_buffer(transfer_ref_of(source, 2, 4), transfer_ref_of(destination, 0, 4), 4);
            encoder.add_continuation(gfx_make_function_continuation([&] { executed = true; }));
        });
        coordinator().schedule(c.choice,
            [&](gfx_transfer_encoder& encoder) { encoder.fill_buffer(transfer_ref_of(destination, 6, 2), 9); });
        EXPECT_TRUE(coordinator().has_pending_work());
        EXPECT_FALSE(executed);
        EXPECT_EQ(destination[0], 0);

        // Flushing the root queue alone leaves the transfer queue's batch where it is.
        coordinator().flush_root_queue();
        EXPECT_EQ(coordinator().has_pending_work(), c.acquire);

        // In the two root cases the batch has already gone with the root flush, and the count of
        // one below shows that it is not submitted again. In the transfer queue case this is the
        // call that sends it.
        m_device->end_frame(); // the device flushes its coordinator at the end of every frame
        EXPECT_FALSE(coordinator().has_pending_work());
        EXPECT_TRUE(executed);
        // The copy takes 4 bytes from source offset 2, which are 3, 4, 5, 6, and the fill sets
        // bytes 6 and 7 to 9. Bytes 4 and 5 belong to neither and stay 0.
        EXPECT_EQ(destination, (std::vector<uint8_t> { 3, 4, 5, 6, 0, 0, 9, 9 }));
        const auto log = coordinator().log();
        EXPECT_EQ(transfer_count_lines(log, c.submitted), 1u);
        EXPECT_EQ(transfer_count_lines(log, "Transfer acquire"), c.acquire ? 1u : 0u);
        // The old device has to go first: the assignment in start would otherwise build the next
        // case's device while this one is still alive.
        m_device.reset();
    }
}

// Checks the box arithmetic on its own first, then one flipped blit from end to end on real bytes.
TEST_F(transfer_suite, blit_regions_fill_to_the_level_corner_and_flip_rows)
{
    struct box_case {
        const char* name;
        gfx_image_blit_region region;
        uint32_t width, height;
        gfx_blit_box want;
    };
    gfx_image_blit_region offset_region;
    // The offset moves the near corner only. The far corner stays at the level's 16 by 8, so the
    // box shrinks instead of running past the edge.
    offset_region.destination_x = 2;
    offset_region.destination_y = 1;
    gfx_image_blit_region flipped;
    // A flip is expressed by swapping y0 and y1: for a level 8 high the box runs from 8 to 0.
    flipped.flip = 1;
    const box_case cases[] = {
        { "origin", {}, 16, 8, { 0, 0, 0, 16, 8, 1 } },
        { "offset", offset_region, 16, 8, { 2, 1, 0, 16, 8, 1 } },
        { "flipped", flipped, 16, 8, { 0, 8, 0, 16, 0, 1 } },
        { "empty level counts as 1", {}, 0, 0, { 0, 0, 0, 1, 1, 1 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const gfx_blit_box box = gfx_blit_destination_box(c.region, c.width, c.height, 1);
        EXPECT_EQ(box.x0, c.want.x0);
        EXPECT_EQ(box.y0, c.want.y0);
        EXPECT_EQ(box.x1, c.want.x1);
        EXPECT_EQ(box.y1, c.want.y1);
        EXPECT_EQ(box.z1, c.want.z1);
    }

    start(false);
    gfx_texture_desc desc;
    desc.format = fmt::r8;
    desc.width = 2;
    desc.height = 3;
    auto source = m_device->create_texture(desc, {}, "source", nullptr, false);
    auto destination = m_device->create_texture(desc, {}, "destination", nullptr, false);
    // One byte per texel and two texels per row make the rows {1, 2}, {3, 4} and {5, 6}. The flip
    // reverses the order of the rows but not the bytes inside a row.
    const uint8_t rows[] = { 1, 2, 3, 4, 5, 6 };
    source->begin_specify(false);
    source->specify_level(rows, 0, 0, fmt::r8);
    source->end_specify();
    coordinator().schedule(gfx_transfer_root_queue, [&](gfx_transfer_encoder& encoder) {
        gfx_image_blit_region region;
        region.source_width = 2;
        region.source_height = 3;
        region.flip = 1;
        encoder.blit_image(source.get(), destination.get(), { &region, 1 }, 1);
    });
    coordinator().flush();
    EXPECT_EQ(static_cast<gfx_recording_texture*>(destination.get())->level_bytes(0, 0),
        (std::vector<uint8_t> { 5, 6, 3, 4, 1, 2 }));
}

// Every index owns one byte of marks, so no two closures write the same place, and 4 * 50 = 200
// ones at the end show that no work was lost between scheduling and flushing.
TEST_F(transfer_suite, work_scheduled_from_many_threads_executes_once_each)
{
    start(true);
    constexpr int threads = 4;
    constexpr int per_thread = 50;
    std::vector<uint8_t> marks(threads * per_thread, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const uint64_t index = uint64_t(t) * per_thread + i;
                // Neighbouring indices alternate between the choice values 0 and 1. The index is
                // captured by value, so the closure does not depend on a local that ends with the
                // iteration.
                coordinator().schedule(uint32_t(index % 2), [&, index](gfx_transfer_encoder& encoder) {
                    encoder.fill_buffer(transfer_ref_of(marks, index, 1), 1);
                });
                // Flushes at i = 0, 10, 20, 30 and 40, so that flushes run against the other
                // threads' scheduling.
                if (i % 10 == 0)
                    coordinator().flush();
            }
        });
    for (auto& worker : workers)
        worker.join();
    // Work from i = 41 to 49 may still be waiting, as no worker flushes after i = 40. Joining
    // first makes sure that nothing is scheduled behind this flush.
    coordinator().flush();
    EXPECT_FALSE(coordinator().has_pending_work());
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 1), threads * per_thread);
}

}
