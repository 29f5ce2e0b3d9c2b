#pragma once
// gui_tree_heap: where the widget tree's objects live (widgets, decorators, the providers a widget owns). A frame's
// draw walk visits every one of them, and it finds them out of the caches and out of the address translation
// caches, since the rasteriser ran over both since the last frame. Scattered over the general heap (whose small
// holes the start-up leaves all over its range), a screen's small objects cost a page walk each; allocated here,
// the objects of a screen lie together, many to a page, in the order they were made.
//
// Blocks come in size classes of 16 bytes up to k_largest, each class carved from chunks of k_chunk_bytes taken
// from the general heap and kept for the heap's life; a freed block goes back on its class's list for the next
// object of that size. Larger requests go to the general heap. Any thread may allocate and free (one lock).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class gui_tree_heap {
public:
    static constexpr size_t k_granule = 16;
    static constexpr size_t k_largest = 1024;
    static constexpr size_t k_chunk_bytes = 64 * 1024;

    gui_tree_heap() = default;
    gui_tree_heap(const gui_tree_heap&) = delete;
    gui_tree_heap& operator=(const gui_tree_heap&) = delete;
    // Gives the chunks back: every block of this heap must have been freed.
    ~gui_tree_heap();

    // A block of at least size bytes, aligned for any object of that size (16 bytes); never null (throws
    // std::bad_alloc as operator new does).
    void* allocate(size_t size);
    // A block from allocate with the same size; null is ignored.
    void free(void* block, size_t size);

    // The chunks taken so far (tests).
    size_t chunk_count() const;

private:
    static constexpr size_t k_classes = k_largest / k_granule;
    struct free_block {
        free_block* next;
    };
    struct size_class {
        free_block* free_list = nullptr;
        // The untouched rest of the class's newest chunk.
        char* next = nullptr;
        char* end = nullptr;
    };

    mutable std::mutex m_lock;
    size_class m_classes[k_classes];
    std::vector<void*> m_chunks;
};

// The allocation of the tree's objects (their class operator new and delete): the program's one gui_tree_heap,
// except in sanitizer builds, where each object is a general heap block of its own so that the sanitizers check
// every access and every lifetime as before.
void* gui_tree_allocate(size_t size);
void gui_tree_free(void* block, size_t size);
