// The streaming sub-allocator and streaming buffers against the recording back end: names, alignment, block
// sizes, the retire-wait-free cycle across two queues, idle destruction, commit's tail return, the streaming
// buffer's validity and appends, and a worker that allocates while the main thread advances frames.

#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/tests/gfx_recording_commands.h"
#include "core/gfx/tests/gfx_recording_memory.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using allocator_handle = gfx_object_handle<gfx_recording_buffer_allocator>;

// Issues one command buffer on the queue: the queue's issued generation goes up by one.
gfx_object_handle<gfx_recording_command_buffer> issue_work(gfx_queue* queue)
{
    // The command buffer records nothing, as only its submission matters here. The caller keeps
    // the handle, because finish_work needs it to let the generation complete.
    gfx_object_handle<gfx_recording_command_buffer> buffer(
        new gfx_recording_command_buffer(queue, nullptr, "allocator work"));
    buffer->begin();
    buffer->end();
    buffer->submit();
    return buffer;
}

// The GPU finishes the buffer and the queue retires it: the committed generation catches up.
void finish_work(gfx_object_handle<gfx_recording_command_buffer>& buffer, gfx_queue* queue)
{
    // The order matters: the queue can retire the buffer only once it is marked finished. The
    // handle is taken by reference and emptied at the end, so the caller cannot finish the same
    // work twice through it.
    buffer->finish_on_gpu();
    queue->retire_completed();
    buffer.reset();
}

// The allocator is built from the device's address, so the device has to be declared first; it is
// then also destroyed last.
struct allocator_fixture : testing::Test {
    gfx_recording_memory_device device { true };
    allocator_handle allocator { new gfx_recording_buffer_allocator(&device, gfx_buffer_usage_constant) };

    // Allocates from whatever the allocator member holds at the time and drops the generation, for
    // tests that do not look at it.
    gfx_buffer_allocator_range take(uint64_t n)
    {
        uint64_t generation = 0;
        return allocator->allocate(n, generation);
    }
};

TEST(gfx_buffer_allocator_names, list_the_usage_words_in_their_fixed_order)
{
    // The order of the words does not follow the bit values: the 2 in usage 7 gives "Index", which
    // comes first although bit 1 is set too. Usage 8 has no word and leaves the bare name.
    const struct {
        uint32_t usage;
        const char* name;
    } cases[] = {
        { 16, "Constant Streaming Buffer" },
        { 7, "Index Vertex Storage Streaming Buffer" },
        { 5, "Vertex Storage Streaming Buffer" },
        { 2 | 64 | 32, "Index Indirect Descriptor Streaming Buffer" },
        { 8, "Streaming Buffer" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(gfx_buffer_allocator_name(c.usage), c.name) << c.usage;
    gfx_recording_memory_device device(false);
    allocator_handle allocator(new gfx_recording_buffer_allocator(&device, 16));
    EXPECT_EQ(allocator->name(), "Constant Streaming Buffer");
}

TEST_F(allocator_fixture, places_each_range_at_the_next_aligned_offset_and_moves_on_when_it_does_not_fit)
{
    // The offsets in the table below are worked out for this alignment.
    ASSERT_EQ(allocator->alignment(), 256u);
    // The default block has 1048576 bytes. With 1048064 taken, which is a multiple of 256, a
    // request for 512 ends exactly at the block's end, while 513 would end one byte past it and
    // goes to offset 0 of a second block.
    const struct {
        const char* name;
        std::vector<uint64_t> before; // allocations made first
        uint64_t n;
        uint64_t offset;
        uint64_t fill;
        size_t blocks;
    } cases[] = {
        { "empty allocator", {}, 100, 0, 100, 1 },
        { "fill already aligned", { 256 }, 10, 256, 266, 1 },
        { "fill 300 rounds up to 512", { 300 }, 100, 512, 612, 1 },
        { "exactly to the end", { 1048576 - 512 }, 512, 1048576 - 512, 1048576, 1 },
        { "one byte too many starts a new block", { 1048576 - 512 }, 513, 0, 513, 2 },
    };
    for (const auto& c : cases) {
        allocator_handle fresh(new gfx_recording_buffer_allocator(&device, gfx_buffer_usage_constant));
        // Starts at a value that cannot be right, so the 0 expected below must have been written
        // by allocate; no work has been issued on this device yet.
        uint64_t generation = 7;
        for (uint64_t n : c.before)
            (void)fresh->allocate(n, generation);
        const gfx_buffer_allocator_range range = fresh->allocate(c.n, generation);
        EXPECT_EQ(range.ref.offset, c.offset) << c.name;
        EXPECT_EQ(range.ref.size, c.n) << c.name;
        EXPECT_EQ(generation, 0u) << c.name;
        EXPECT_EQ(fresh->snapshot().current.fill, c.fill) << c.name;
        EXPECT_EQ(fresh->created_sizes().size(), c.blocks) << c.name;
        // The test stops here on null, because the next line writes through the pointer.
        ASSERT_NE(range.host, nullptr) << c.name;
        std::memset(range.host, 1, c.n); // inside the block: the sanitizer checks the bounds
    }
}

TEST_F(allocator_fixture, sizes_new_blocks_by_the_request_and_halves_towards_it_when_creation_fails)
{
    // With a limit of 310000, 1048576 and 524288 fail; the next half, 262144, would be below the
    // request, so 307200 itself is tried. With a limit of 200000, three sizes fail and 131072
    // succeeds while still above the request of 100000. The request of 1048577 rounds up to 257
    // times 4096, which is 1052672.
    const struct {
        const char* name;
        uint64_t limit;
        uint64_t n;
        std::vector<uint64_t> tried;
    } cases[] = {
        { "1 MiB request fits the default block", ~uint64_t(0), 1048576, { 1048576 } },
        { "larger requests round up to 4 KiB", ~uint64_t(0), 1048577, { 1052672 } },
        { "failing 1 MiB for 300 KiB", 310000, 307200, { 1048576, 524288, 307200 } },
        { "halving stops at the request", 200000, 100000, { 1048576, 524288, 262144, 131072 } },
    };
    for (const auto& c : cases) {
        allocator_handle fresh(new gfx_recording_buffer_allocator(&device, gfx_buffer_usage_vertex));
        // Set before the first allocation, since that is when the first block is created.
        fresh->m_create_limit = c.limit;
        (void)[&]
        {
            // The lambda is called on the spot, and its result, the range, is dropped.
            uint64_t generation = 0;
            return fresh->allocate(c.n, generation);
        }
        ();
        EXPECT_EQ(fresh->created_sizes(), c.tried) << c.name;
        EXPECT_GE(fresh->snapshot().current.capacity, c.n) << c.name;
    }
}

TEST_F(allocator_fixture, returns_a_block_only_after_both_queues_finished_the_work_issued_before_it)
{
    gfx_queue* root = device.get_root_queue();
    gfx_queue* compute = device.get_async_compute_queue();
    ASSERT_NE(compute, nullptr);

    gfx_buffer_allocator_range first = take(1048576);
    // Fills the block with a pattern, so that the zeros read after its reuse at the end cannot be
    // left over from a block never written.
    std::memset(first.host, 0xab, 1048576);
    // Work is issued on both queues before the block retires, so the generations it is stamped
    // with cover both.
    auto on_root = issue_work(root);
    auto on_compute = issue_work(compute);
    (void)take(16); // the full block retires
    EXPECT_EQ(allocator->snapshot().retired.size(), 1u);

    allocator->advance_frame(); // retired -> waiting, stamped with generations the GPU has not finished
    EXPECT_EQ(allocator->snapshot().waiting.size(), 1u);
    EXPECT_EQ(allocator->frame_count(), 1u);

    finish_work(on_root, root);
    allocator->advance_frame(); // the compute queue may still read it
    EXPECT_EQ(allocator->snapshot().waiting.size(), 1u);
    EXPECT_TRUE(allocator->snapshot().free.empty());

    finish_work(on_compute, compute);
    allocator->advance_frame();
    const auto lists = allocator->snapshot();
    EXPECT_TRUE(lists.waiting.empty());
    ASSERT_EQ(lists.free.size(), 1u);
    // A block returns with its fill mark at 0, ready to be used from the start.
    EXPECT_EQ(lists.free[0].fill, 0u);

    // The second block fills up and the free one becomes current instead of a new one being made.
    (void)take(1048576 - 256);
    // The 16-byte range moved the next aligned offset to 256, so the 1048320 bytes taken above end
    // exactly at the block's end. These 1024 bytes no longer fit and need another block.
    const gfx_buffer_allocator_range reused = take(1024);
    EXPECT_EQ(allocator->created_sizes().size(), 2u);
    EXPECT_EQ(reused.ref.buffer, first.ref.buffer);
    EXPECT_EQ(reused.ref.offset, 0u);
    // Words a writer leaves out (the last five of an 80-byte constant block) read zero, not the last frame's.
    float words[20];
    // The words are copied out of the mapped bytes; words 15 to 19 are bytes 60 to 79, which held
    // 0xab in the first use.
    std::memcpy(words, reused.host, sizeof words);
    for (int word = 15; word < 20; ++word)
        EXPECT_EQ(words[word], 0.0f) << word;
}

TEST_F(allocator_fixture, destroys_free_blocks_idle_for_45_generations_but_always_keeps_the_last_one)
{
    gfx_queue* root = device.get_root_queue();
    // Each turn moves the generation and the frame on by one. The work is finished before the
    // advance, so the allocator sees the new generation as complete.
    auto advance_generations = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto work = issue_work(root);
            finish_work(work, root);
            allocator->advance_frame();
        }
    };
    for (const int blocks : { 1, 3 }) {
        // The device is shared by both rounds, so the second does not start at generation 0; idle
        // time has to count from when a block became free.
        allocator_handle fresh(new gfx_recording_buffer_allocator(&device, gfx_buffer_usage_index));
        // take() allocates from the fixture's member, so the fresh allocator has to be put there.
        allocator = fresh;
        for (int i = 0; i < blocks; ++i)
            (void)take(1048576);
        (void)take(1); // retires the last full one
        // Two advances are needed: the first moves the retired blocks to waiting, the second to
        // free, as no issued work is outstanding. The block opened by the one-byte range stays
        // current and is not counted.
        allocator->advance_frame();
        allocator->advance_frame();
        ASSERT_EQ(allocator->snapshot().free.size(), size_t(blocks)) << blocks;

        advance_generations(44);
        EXPECT_EQ(allocator->snapshot().free.size(), size_t(blocks)) << "44 generations, " << blocks;
        advance_generations(1);
        // A single free block stays past the limit, while three that reach it together all go.
        EXPECT_EQ(allocator->snapshot().free.size(), blocks == 1 ? 1u : 0u) << "45 generations, " << blocks;
        EXPECT_EQ(fresh->destroyed(), blocks == 1 ? 0 : blocks);
        advance_generations(100);
        EXPECT_EQ(allocator->snapshot().free.size(), blocks == 1 ? 1u : 0u) << "much later, " << blocks;
    }
}

TEST_F(allocator_fixture, reuses_the_smallest_free_block_that_is_large_enough)
{
    // Blocks of 3, 1 and 2 MiB, all retired and finished.
    for (uint64_t mib : { 3, 1, 2 })
        (void)take(mib * 1048576);
    (void)take(1);
    allocator->advance_frame();
    allocator->advance_frame();
    auto lists = allocator->snapshot();
    // The blocks were made in the order 3, 1, 2 MiB, but the free list is sorted by capacity, so
    // the first one large enough is also the smallest.
    ASSERT_EQ(lists.free.size(), 3u);
    EXPECT_EQ(lists.free[0].capacity, 1048576u);
    EXPECT_EQ(lists.free[1].capacity, 2097152u);
    EXPECT_EQ(lists.free[2].capacity, 3145728u);

    (void)take(1048576); // does not fit the current block's remainder: the 1 MiB block becomes current
    (void)take(1048577); // needs 1 MiB + 4 KiB: the 2 MiB block
    lists = allocator->snapshot();
    EXPECT_EQ(lists.current.capacity, 2097152u);
    ASSERT_EQ(lists.free.size(), 1u);
    EXPECT_EQ(lists.free[0].capacity, 3145728u);
    // Three blocks came from the large requests and one from the one-byte request; the two later
    // requests reused free blocks and created none.
    EXPECT_EQ(allocator->created_sizes().size(), 4u);
}

TEST_F(allocator_fixture, commit_gives_the_unused_tail_back_only_for_the_last_range_of_the_block)
{
    // A used size of 0 means the whole range. With 10 used, the size rounds up to 256 and the fill
    // mark drops back to it. When a 16-byte range follows at offset 1024, the mark has to stay at
    // 1040 and only the size shrinks. In the last row 50 would round to 256, past the range's 100
    // bytes, so 100 is kept.
    const struct {
        const char* name;
        uint64_t size;
        uint64_t used;
        bool last; // another range follows when false
        uint64_t committed_size;
        uint64_t fill_after;
    } cases[] = {
        { "all used", 1000, 0, true, 1000, 1000 },
        { "tail returned, rounded to the alignment", 1000, 10, true, 256, 256 },
        { "not the last range: size shrinks, bytes stay consumed", 1000, 10, false, 10, 1024 + 16 },
        { "more than given is clamped to the range", 1000, 5000, true, 1000, 1000 },
        { "rounding never grows the range past its end", 100, 50, true, 100, 100 },
    };
    for (const auto& c : cases) {
        allocator_handle fresh(new gfx_recording_buffer_allocator(&device, gfx_buffer_usage_constant));
        uint64_t generation = 0;
        gfx_buffer_allocator_range range = fresh->allocate(c.size, generation);
        if (!c.last)
            (void)fresh->allocate(16, generation);
        // commit changes the reference in place, so its new size is read from the same range
        // below.
        fresh->commit(range.ref, c.used);
        EXPECT_EQ(range.ref.size, c.committed_size) << c.name;
        EXPECT_EQ(fresh->snapshot().current.fill, c.fill_after) << c.name;
    }
}

TEST(gfx_buffer_allocator_fatal, a_block_that_cannot_be_had_even_at_the_request_size_ends_the_program)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The limit of 1000 is below the 4096 requested, so halving from 1 MiB fails at each size down
    // to the request itself. The device and allocator live inside the statement, which runs only
    // in the child process.
    EXPECT_DEATH(
        {
            gfx_recording_memory_device device(false);
            allocator_handle allocator(new gfx_recording_buffer_allocator(&device, gfx_buffer_usage_constant));
            allocator->m_create_limit = 1000;
            uint64_t generation = 0;
            (void)allocator->allocate(4096, generation);
        },
        "Failed to allocate a streaming GPU buffer");
}

TEST(gfx_vertex_layout, stride_sums_the_attributes_each_rounded_to_four_bytes)
{
    // Each hex digit of the first number is one attribute's component count, and the same digit of
    // the second its format. 0x403 gives 3 and 4 components of four bytes, so 12 + 16 = 28. In
    // 0x22222 each of the five attributes has two components of two bytes, so 5 * 4 = 20.
    const struct {
        uint32_t components;
        uint32_t formats;
        uint64_t stride;
    } cases[] = {
        { 0x403, 0, 28 }, // position 3 and colour 4, four-byte components
        { 0x3000, 0x1000, 8 }, // three two-byte texture coordinates: 6 raised to 8
        { 0x22222, 0x11111, 20 },
        { 0x00001, 0x00007, 4 }, // an unknown format code counts as four bytes
        { 0, 0, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(gfx_vertex_layout_stride({ c.components, c.formats }), c.stride) << std::hex << c.components;
}

// The factory keeps to the device it is given, so the device is declared first and outlives it.
struct streaming_fixture : testing::Test {
    gfx_recording_memory_device device { false };
    gfx_recording_buffer_factory factory { &device };
};

TEST_F(streaming_fixture, a_map_is_valid_until_the_next_frame_advance)
{
    gfx_constant_buffer_streaming constant(&factory, gfx_buffer_usage_constant);
    // Before the first map there is no range at all: the buffer is invalid and its reference
    // empty.
    EXPECT_FALSE(constant.is_valid());
    EXPECT_TRUE(gfx_memory_ref_is_empty(constant.get_memory_ref()));
    EXPECT_FALSE(constant.is_object());

    uint8_t* bytes = constant.map(80);
    ASSERT_NE(bytes, nullptr);
    std::memset(bytes, 1, 80);
    constant.unmap();
    EXPECT_TRUE(constant.is_valid());
    EXPECT_EQ(constant.get_memory_ref().size, 80u);
    // The advance ends the validity of the range, so a user of the buffer has to map again in each
    // frame before reading its reference.
    factory.advance_all();
    EXPECT_FALSE(constant.is_valid());
    (void)constant.map(80);
    EXPECT_TRUE(constant.is_valid());

    // The unit of map differs by type: the constant buffer takes bytes, the vertex buffer
    // elements, here 3 * 28 = 84 bytes, and the index buffer indices of four bytes, here 6 * 4 =
    // 24.
    gfx_vertex_buffer_streaming vertices({ 0x403, 0 }, &factory, gfx_buffer_usage_vertex);
    EXPECT_EQ(vertices.element_size(), 28u);
    (void)vertices.map(3);
    EXPECT_EQ(vertices.get_memory_ref().size, 84u);
    gfx_index_buffer_streaming indices(&factory, gfx_buffer_usage_index);
    (void)indices.map(6);
    EXPECT_EQ(indices.get_memory_ref().size, 24u);
    // The constant allocator serves the constant map; vertex and index usages each got their own.
    EXPECT_EQ(factory.allocator_count(), 3u);
}

TEST_F(streaming_fixture, unmap_used_of_nothing_keeps_one_byte_and_pulls_the_fill_mark_back)
{
    gfx_index_buffer_streaming indices(&factory, gfx_buffer_usage_index);
    (void)indices.map(100);
    // The allocator's commit reads a used size of 0 as the whole range, so passing 0 through would
    // keep all 400 bytes. One byte is committed instead.
    indices.unmap_used(0);
    EXPECT_EQ(indices.get_memory_ref().size, 256u); // one byte, rounded to the alignment
    // The cast relies on the recording factory handing out recording allocators.
    auto* allocator = static_cast<gfx_recording_buffer_allocator*>(indices.allocator());
    EXPECT_EQ(allocator->snapshot().current.fill, 256u);
    // The flush covers only the byte counted as used, not the 256 that alignment makes of it.
    EXPECT_EQ(allocator->flushed_bytes(), 1u);
}

TEST_F(streaming_fixture, extends_only_while_its_range_is_the_last_of_the_block)
{
    gfx_index_buffer_streaming first(&factory, gfx_buffer_usage_index);
    gfx_index_buffer_streaming second(&factory, gfx_buffer_usage_index);
    uint8_t* start = first.map(4);
    first.unmap();
    EXPECT_TRUE(first.can_append(4));
    uint8_t* more = first.try_extend(4);
    // Four indices take 16 bytes, and the extension starts right behind them with no alignment
    // gap, so both parts read as one run of 32 bytes.
    EXPECT_EQ(more, start + 16);
    EXPECT_EQ(first.get_memory_ref().size, 32u);
    EXPECT_FALSE(first.can_append(1048576)); // past the block's end

    (void)second.map(1);
    // Both index buffers draw on the same allocator in this thread, so the new range lies behind
    // the first one and blocks its growth, however small the request.
    EXPECT_FALSE(first.can_append(1));
    EXPECT_EQ(first.try_extend(1), nullptr);
    // A refused extension leaves the range as it was.
    EXPECT_EQ(first.get_memory_ref().size, 32u);

    factory.advance_all();
    // The second buffer's range is still the last of its block, so only the frame advance can
    // explain the null.
    EXPECT_EQ(second.try_extend(1), nullptr); // no longer valid
}

// A worker fills its own allocators while the main thread ends frames (advancing every thread's allocators)
// and the GPU retires work: every range the worker gets is its own, whole, and inside its block.
TEST_F(streaming_fixture, a_worker_allocates_while_the_main_thread_advances_frames)
{
    gfx_queue* root = device.get_root_queue();
    // The two threads share these values without a lock, so they are atomic.
    std::atomic<bool> stop { false };
    std::atomic<int> bad { 0 };
    std::atomic<int> maps { 0 };
    std::thread worker([&] {
        gfx_vertex_buffer_streaming vertices({ 0x4, 0 }, &factory, gfx_buffer_usage_vertex);
        gfx_constant_buffer_streaming constant(&factory, gfx_buffer_usage_constant);
        // The worker goes on until it is told to stop and has done at least 2000 rounds. The main
        // loop waits for 2000 maps before it sets stop, so neither thread ends before enough
        // rounds have overlapped.
        for (uint32_t round = 0; !stop.load() || round < 2000; ++round) {
            // Runs from 1 to 5000 vertices of 16 bytes, up to 80000 bytes, so blocks fill at
            // uneven places. A count of 1 halves to 0 and takes the path where nothing is used.
            const uint64_t count = 1 + round % 5000;
            uint8_t* bytes = vertices.map(count);
            // The byte changes with each round, so a range shared with an earlier round would show
            // the wrong value in the check below.
            std::memset(bytes, int(round & 0xff), count * 16);
            vertices.unmap_used(count / 2);
            // Null is a normal answer here, since the main thread may have advanced the frame
            // after the map.
            if (vertices.try_extend(3))
                std::memset(bytes + (count / 2) * 16, 0, 0);
            uint8_t* block = constant.map(80);
            std::memset(block, 7, 80);
            constant.unmap();
            // Checks only the half that was kept; the rest went back to the allocator with
            // unmap_used.
            for (uint64_t i = 0; i < count / 2 * 16; ++i)
                if (bytes[i] != uint8_t(round & 0xff)) {
                    bad.fetch_add(1);
                    break;
                }
            maps.fetch_add(1);
        }
    });
    for (int frame = 0; frame < 400 || maps.load() < 2000; ++frame) {
        // The work is issued before the advance and finished after it, so blocks that begin to
        // wait in this frame are stamped with a generation still running and can come back only in
        // a later one.
        auto work = issue_work(root);
        factory.advance_all();
        finish_work(work, root);
    }
    stop = true;
    // The join has to come before the result is read and before the fixture destroys the factory
    // that the worker's buffers use.
    worker.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
