// The tree's heap: blocks of a size made in a row lie together in few pages, each apart from the others and aligned;
// freed blocks serve the next request of their size; large requests go to the general heap; threads may share it.

#include "core/GUI/gui_tree_heap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace gui_tree_heap_tests {

uintptr_t address_of(const void* block) { return reinterpret_cast<uintptr_t>(block); }

TEST(gui_tree_heap, blocks_made_in_a_row_lie_together_apart_and_aligned)
{
    // The sizes of a screen's objects: a label's provider, a decorator, widgets of a few classes, one of each
    // size class's ends.
    for (const size_t size :
        { size_t(1), size_t(16), size_t(17), size_t(48), size_t(272), size_t(320), gui_tree_heap::k_largest }) {
        SCOPED_TRACE(size);
        gui_tree_heap heap;
        constexpr size_t count = 2000;
        std::vector<unsigned char*> blocks;
        for (size_t i = 0; i < count; ++i) {
            auto* block = static_cast<unsigned char*>(heap.allocate(size));
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(address_of(block) % 16, 0u);
            std::memset(block, static_cast<int>(i & 0xff), size);
            blocks.push_back(block);
        }
        // Each block keeps what was written to it: none overlaps another.
        for (size_t i = 0; i < count; ++i) {
            const unsigned char expected = static_cast<unsigned char>(i & 0xff);
            ASSERT_TRUE(std::all_of(blocks[i], blocks[i] + size, [&](unsigned char c) { return c == expected; }))
                << "block " << i;
        }
        // As few pages as the bytes need, give or take a chunk's unused end.
        const size_t rounded = (size + 15) / 16 * 16;
        std::set<uintptr_t> pages;
        for (const unsigned char* block : blocks) {
            pages.insert(address_of(block) / 4096);
            pages.insert((address_of(block) + size - 1) / 4096);
        }
        const size_t chunks = (count * rounded + gui_tree_heap::k_chunk_bytes - 1) / gui_tree_heap::k_chunk_bytes;
        EXPECT_LE(heap.chunk_count(), chunks + 1);
        EXPECT_LE(pages.size(), chunks * (gui_tree_heap::k_chunk_bytes / 4096 + 1));
        for (unsigned char* block : blocks)
            heap.free(block, size);
    }
}

TEST(gui_tree_heap, a_freed_block_serves_the_next_request_of_its_size_class_only)
{
    gui_tree_heap heap;
    void* a = heap.allocate(40);
    void* b = heap.allocate(40);
    void* other = heap.allocate(100);
    EXPECT_NE(a, b);
    heap.free(a, 40);
    void* hundred = heap.allocate(100);
    EXPECT_NE(hundred, a) << "another size class";
    heap.free(hundred, 100);
    EXPECT_EQ(heap.allocate(33), a) << "33 and 40 bytes share the 48-byte class";
    heap.free(b, 40);
    heap.free(other, 100);
    heap.free(nullptr, 40);
    const size_t chunks = heap.chunk_count();
    for (int i = 0; i < 100; ++i)
        heap.free(heap.allocate(40), 40);
    EXPECT_EQ(heap.chunk_count(), chunks) << "freed blocks are used again";
}

TEST(gui_tree_heap, large_requests_go_to_the_general_heap)
{
    gui_tree_heap heap;
    const size_t size = gui_tree_heap::k_largest + 1;
    auto* block = static_cast<unsigned char*>(heap.allocate(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 7, size);
    EXPECT_EQ(heap.chunk_count(), 0u);
    heap.free(block, size);

    // The program's heap the same way round.
    auto* big = static_cast<unsigned char*>(gui_tree_allocate(size));
    auto* small = static_cast<unsigned char*>(gui_tree_allocate(24));
    std::memset(big, 1, size);
    std::memset(small, 2, 24);
    gui_tree_free(big, size);
    gui_tree_free(small, 24);
}

TEST(gui_tree_heap, threads_share_one_heap)
{
    gui_tree_heap heap;
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    std::vector<std::thread> workers;
    std::vector<std::vector<void*>> kept(threads);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&heap, &kept, t] {
            for (int i = 0; i < rounds; ++i) {
                const size_t size = 16 + static_cast<size_t>((i * 7 + t) % 200);
                auto* block = static_cast<unsigned char*>(heap.allocate(size));
                std::memset(block, t, size);
                if (i % 3 == 0)
                    kept[static_cast<size_t>(t)].push_back(block);
                else
                    heap.free(block, size);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    std::set<void*> distinct;
    for (const std::vector<void*>& blocks : kept)
        distinct.insert(blocks.begin(), blocks.end());
    EXPECT_EQ(distinct.size(), size_t(threads) * ((rounds + 2) / 3)) << "no block handed out twice";
    for (int t = 0; t < threads; ++t) {
        for (size_t n = 0; n < kept[static_cast<size_t>(t)].size(); ++n) {
            const int i = static_cast<int>(n) * 3;
            const size_t size = 16 + static_cast<size_t>((i * 7 + t) % 200);
            const auto* block = static_cast<const unsigned char*>(kept[static_cast<size_t>(t)][n]);
            EXPECT_TRUE(std::all_of(block, block + size, [t](unsigned char c) { return c == t; }))
                << "thread " << t << " block " << n << " kept what it wrote";
            heap.free(kept[static_cast<size_t>(t)][n], size);
        }
    }
}

} // namespace gui_tree_heap_tests
