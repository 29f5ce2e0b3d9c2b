/*
 * Hands out small blocks by size class under one lock: a freed block of the class first, then the
 * next piece of the class's current chunk, then a piece of a new chunk. A freed block holds its
 * own list link, so the free lists need no extra memory. Blocks carry no header, which is why the
 * caller must pass the same size to free again.
 */
#include "core/GUI/gui_tree_heap.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GUI_TREE_HEAP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define GUI_TREE_HEAP_SANITIZED 1
#endif
#endif

namespace {

constexpr std::align_val_t k_chunk_alignment { 64 };

// Sizes 0 to 16 map to class 0, 17 to 32 to class 1, and 1024 gives 1023 / 16 = 63, the last
// class.
size_t class_of(size_t size) { return size == 0 ? 0 : (size - 1) / gui_tree_heap::k_granule; }

} // namespace

gui_tree_heap::~gui_tree_heap()
{
    for (void* chunk : m_chunks)
        ::operator delete(chunk, k_chunk_alignment);
}

void* gui_tree_heap::allocate(size_t size)
{
    if (size > k_largest)
        return ::operator new(size);
    const size_t index = class_of(size);
    const size_t block_bytes = (index + 1) * k_granule;
    std::lock_guard<std::mutex> guard(m_lock);
    size_class& blocks = m_classes[index];
    if (free_block* block = blocks.free_list) {
        blocks.free_list = block->next;
        return block;
    }
    // A class that has no chunk yet has both pointers null, so the difference is 0 and the first
    // request takes a chunk.
    if (static_cast<size_t>(blocks.end - blocks.next) < block_bytes) {
        // The rest of the old chunk (less than a block) stays unused.
        m_chunks.reserve(m_chunks.size() + 1);
        // The reserve above comes first so that push_back cannot throw and lose the new chunk.
        auto* chunk = static_cast<char*>(::operator new(k_chunk_bytes, k_chunk_alignment));
        m_chunks.push_back(chunk);
        blocks.next = chunk;
        blocks.end = chunk + k_chunk_bytes;
    }
    void* block = blocks.next;
    blocks.next += block_bytes;
    return block;
}

void gui_tree_heap::free(void* block, size_t size)
{
    if (!block)
        return;
    if (size > k_largest) {
        ::operator delete(block);
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    size_class& blocks = m_classes[class_of(size)];
    auto* freed = static_cast<free_block*>(block);
    freed->next = blocks.free_list;
    blocks.free_list = freed;
}

size_t gui_tree_heap::chunk_count() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_chunks.size();
}

#ifdef GUI_TREE_HEAP_SANITIZED

void* gui_tree_allocate(size_t size) { return ::operator new(size); }
void gui_tree_free(void* block, size_t size) { ::operator delete(block, size); }

#else

namespace {

// Made on first use and never destroyed: widgets living in static objects may still be freed at exit.
gui_tree_heap& tree_heap()
{
    static auto* heap = new gui_tree_heap();
    return *heap;
}

} // namespace

void* gui_tree_allocate(size_t size) { return tree_heap().allocate(size); }
void gui_tree_free(void* block, size_t size) { tree_heap().free(block, size); }

#endif
