/*
 * Plays the part of graphics memory with heap blocks, counters and queues. Streaming allocators
 * hand out ranges of blocks and are found by thread and usage. A managed buffer starts in host
 * memory; a later move takes a reference, waits in the paging memory's queue, or first in the back
 * end's under heavy pressure, and ends in complete_moves. That call settles the budgets, sets the
 * buffer's state and drops the reference. The back end's lock may be held while the paging
 * memory's is taken, not the other way round.
 */
#include "core/gfx/tests/gfx_recording_memory.h"

#include "core/thread/job_system.h"

#include <cstring>

gfx_recording_buffer_allocator::gfx_recording_buffer_allocator(
    gfx_logical_device* device, gfx_buffer_usage usage, bool host)
    : gfx_buffer_allocator(device, usage)
    , m_host(host)
{
}

std::vector<uint64_t> gfx_recording_buffer_allocator::created_sizes() const
{
    std::lock_guard hold(m_sizes_lock);
    return m_created_sizes;
}

gfx_buffer_allocator::buffer_allocation* gfx_recording_buffer_allocator::create_block(uint64_t size)
{
    {
        // Logged before the limit is tested, so created_sizes also lists the sizes that were
        // refused.
        std::lock_guard hold(m_sizes_lock);
        m_created_sizes.push_back(size);
    }
    if (size > m_create_limit.load())
        return nullptr;
    auto* block
        = new recording_block(device(), name(), m_host ? gfx_memory_region_host : gfx_memory_region_device, size);
    // Numbers start at 1 in each allocator, so blocks of two allocators can share one. The address
    // keeps the number above bit 32: block 3 starts at 0x300000000, which leaves 4 GiB before
    // block 4.
    block->native_buffer = m_next_buffer.fetch_add(1);
    block->device_address = block->native_buffer << 32;
    if (m_host) {
        // Filled with a pattern, as driver memory holds whatever was there before.
        block->bytes.reset(new uint8_t[size]);
        std::memset(block->bytes.get(), 0xcd, size);
        block->host_mapping = block->bytes.get();
    }
    return block;
}

void gfx_recording_buffer_allocator::destroy_block(buffer_allocation* block)
{
    m_destroyed.fetch_add(1);
    block->release();
}

gfx_buffer_allocator_range gfx_recording_buffer_allocator::make_allocation(
    buffer_allocation* block, uint64_t offset, uint64_t size)
{
    gfx_buffer_allocator_range range;
    // A device block has no mapping, and adding the offset to null would give a pointer that looks
    // valid. The reference carries the block's base address, with the offset kept apart.
    range.host = block->host_mapping ? block->host_mapping + offset : nullptr;
    range.ref = { block->native_buffer, size, offset, block->device_address };
    return range;
}

void gfx_recording_buffer_allocator::flush(const gfx_memory_ref&, uint64_t size) { m_flushed.fetch_add(size); }

gfx_buffer_allocator::buffer_allocation* gfx_recording_buffer_allocator::find_block(const gfx_memory_ref& ref)
{
    buffer_allocation* current = current_block();
    // Only the current block is looked at; a reference into an earlier one gives null.
    return current && current->native_buffer == ref.buffer ? current : nullptr;
}

bool gfx_recording_buffer_allocator::is_at_block_end(buffer_allocation* block, const gfx_memory_ref& ref)
{
    // With fill at 320, a range at offset 256 of size 64 is the last one; once more is allocated
    // behind it, it no longer is.
    return ref.offset + ref.size == block->fill;
}

gfx_buffer_allocator* gfx_recording_buffer_factory::find_or_make(uint32_t usage, bool host)
{
    std::lock_guard hold(m_lock);
    auto& list = m_lists[host ? 0 : 1][std::this_thread::get_id()];
    for (const auto& allocator : list)
        if ((allocator->usage() & usage) == usage)
            return allocator.get();
    list.emplace_back(new gfx_recording_buffer_allocator(m_device, usage, host));
    return list.back().get();
}

void gfx_recording_buffer_factory::advance_all()
{
    // Collected under the lock and advanced after it, so advance_frame runs without m_lock. The
    // pointers stay good because the lists only grow.
    std::vector<gfx_buffer_allocator*> all;
    {
        std::lock_guard hold(m_lock);
        for (auto& lists : m_lists)
            for (auto& [thread, list] : lists)
                for (const auto& allocator : list)
                    all.push_back(allocator.get());
    }
    for (gfx_buffer_allocator* allocator : all)
        allocator->advance_frame();
}

size_t gfx_recording_buffer_factory::allocator_count() const
{
    std::lock_guard hold(m_lock);
    size_t count = 0;
    for (const auto& lists : m_lists)
        for (const auto& [thread, list] : lists)
            count += list.size();
    return count;
}

void gfx_recording_paging_memory::queue(const move& request)
{
    gfx_recording_paging_backend* backend = m_backend.load();
    // Moves to host memory pass even under heavy pressure, as they are what frees device memory.
    // The move is held before the task is scheduled, so the task finds it.
    if (backend && request.target == gfx_managed_buffer_device && backend->is_heavy()) {
        backend->hold(request);
        backend->schedule_task();
        return;
    }
    queue_for_gpu(request);
}

void gfx_recording_paging_memory::queue_for_gpu(const move& request)
{
    std::lock_guard hold(m_lock);
    m_moves.push_back(request);
}

bool gfx_recording_paging_memory::take_host(uint64_t size)
{
    std::lock_guard hold(m_lock);
    // Test and update share one lock, so two threads cannot both take the last room. With a budget
    // of 100 and 60 used, 40 fits and 41 does not.
    if (m_used[gfx_memory_region_host] + size > m_budget[gfx_memory_region_host])
        return false;
    m_used[gfx_memory_region_host] += size;
    return true;
}

void gfx_recording_paging_memory::give_back(gfx_memory_region region, uint64_t size)
{
    {
        // The lock ends before update_pressure, because the back end reads the usage through used,
        // which takes the same non-recursive mutex.
        std::lock_guard hold(m_lock);
        m_used[region] -= size;
    }
    if (gfx_recording_paging_backend* backend = m_backend.load(); backend && region == gfx_memory_region_device)
        backend->update_pressure();
}

uint64_t gfx_recording_paging_memory::used(gfx_memory_region region) const
{
    std::lock_guard hold(m_lock);
    return m_used[region];
}

size_t gfx_recording_paging_memory::queued() const
{
    std::lock_guard hold(m_lock);
    return m_moves.size();
}

std::vector<gfx_object_handle<gfx_usage_probe>> gfx_recording_paging_memory::complete_moves()
{
    std::vector<move> moves;
    {
        std::lock_guard hold(m_lock);
        // The swap leaves the queue free while the moves are carried out; a move queued meanwhile
        // waits for the next call.
        moves.swap(m_moves);
    }
    std::vector<gfx_object_handle<gfx_usage_probe>> probes;
    for (const move& request : moves) {
        const gfx_memory_region to
            = request.target == gfx_managed_buffer_device ? gfx_memory_region_device : gfx_memory_region_host;
        const gfx_memory_region from
            = to == gfx_memory_region_device ? gfx_memory_region_host : gfx_memory_region_device;
        const uint64_t size = request.buffer->size();
        bool fits = false;
        {
            std::lock_guard hold(m_lock);
            // Both regions change under one lock, so no reader sees the size counted twice or not
            // at all. With a device budget of 100 and a size of 64, the move fits at 36 used and
            // is refused at 37.
            if (m_used[to] + size <= m_budget[to]) {
                m_used[to] += size;
                m_used[from] -= size;
                fits = true;
            }
        }
        if (fits) {
            // Size and offset come from the old location; only the buffer number and the address
            // are new, and a host location has address 0.
            gfx_memory_ref moved = request.from;
            moved.buffer = next_buffer_id();
            moved.device_address = to == gfx_memory_region_device ? moved.buffer << 32 : 0;
            probes.push_back(request.buffer->begin_transfer(moved));
            request.buffer->set_state(request.target);
        } else {
            m_refused.fetch_add(1);
            // A refused move puts the state back to the side it came from. The usage is unchanged
            // and no probe is returned, so the result can be shorter than the queue.
            request.buffer->set_state(
                request.target == gfx_managed_buffer_device ? gfx_managed_buffer_host : gfx_managed_buffer_device);
        }
        // This may be the last reference. The destructor then calls give_back, so m_lock must not
        // be held here and the state must already be set.
        request.buffer->release();
    }
    // The device usage moved: the controller decides whether the pressure did.
    if (gfx_recording_paging_backend* backend = m_backend.load(); backend && !moves.empty())
        backend->update_pressure();
    return probes;
}

// Carries one served move to the GPU queue when its continuation runs, then deletes itself.
struct gfx_recording_paging_backend::handover : resume_base {
    gfx_recording_paging_memory* memory = nullptr;
    gfx_recording_paging_memory::move request;
    static void run(resume_base* self)
    {
        auto* task = static_cast<handover*>(self);
        task->memory->queue_for_gpu(task->request);
        delete task;
    }
};

gfx_recording_paging_backend::gfx_recording_paging_backend(gfx_recording_paging_memory* memory)
    : m_memory(memory)
{
    m_memory->attach_backend(this);
}

gfx_recording_paging_backend::~gfx_recording_paging_backend()
{
    // Detached first, so that later moves go straight to the GPU queue instead of into m_held.
    m_memory->attach_backend(nullptr);
    std::lock_guard hold(m_held_lock);
    for (const auto& request : m_held)
        m_memory->queue_for_gpu(request);
    m_held.clear();
}

bool gfx_recording_paging_backend::process_pending_allocation(UTL_continuable& completion)
{
    gfx_recording_paging_memory::move request;
    {
        std::lock_guard hold(m_held_lock);
        if (m_held.empty())
            return false;
        request = m_held.front();
        const uint64_t size = request.buffer->size();
        // Only the front move is considered, so a large one keeps smaller ones behind it waiting.
        // The room is not reserved; complete_moves tests the budget again.
        if (m_memory->used(gfx_memory_region_device) + size > m_memory->budget(gfx_memory_region_device))
            return false;
        m_held.pop_front();
    }
    auto* task = new handover;
    task->memory = m_memory;
    task->request = request;
    task->resume = &handover::run;
    // Until the completion runs this task, the move is in neither queue, and the task alone
    // carries its reference.
    completion.add_continuation(UTL_continuation(task, job_system::run_inline));
    return true;
}

void gfx_recording_paging_backend::hold(const gfx_recording_paging_memory::move& request)
{
    std::lock_guard hold(m_held_lock);
    m_held.push_back(request);
}

size_t gfx_recording_paging_backend::held() const
{
    std::lock_guard hold(m_held_lock);
    return m_held.size();
}

gfx_recording_managed_buffer::gfx_recording_managed_buffer(gfx_logical_device* device,
    gfx_managed_buffer_manager* manager, gfx_recording_paging_memory* memory, std::string_view name,
    gfx_buffer_usage usage, uint64_t size)
    : gfx_managed_buffer(device, name, manager, usage, size)
    , m_memory(memory)
{
}

gfx_recording_managed_buffer::~gfx_recording_managed_buffer()
{
    // Only a settled buffer gives memory back. A move under way cannot meet this destructor, since
    // it holds a reference.
    const gfx_managed_buffer_state state = get_state();
    if (state == gfx_managed_buffer_host || state == gfx_managed_buffer_device)
        m_memory->give_back(region(), size());
}

void gfx_recording_managed_buffer::end_specify()
{
    // When the host budget is spent, the buffer is left without a location and nothing is charged.
    if (!m_memory->take_host(size()))
        return;
    (void)begin_transfer({ m_memory->next_buffer_id(), size(), 0, 0 });
    complete();
}

void gfx_recording_managed_buffer::transfer_to_device(const gfx_memory_ref& ref)
{
    // Taken before queueing, because another thread may complete the move and release the
    // reference at once.
    add_reference();
    m_memory->queue({ this, gfx_managed_buffer_device, ref });
}

void gfx_recording_managed_buffer::transfer_to_host(const gfx_memory_ref& ref)
{
    add_reference();
    m_memory->queue({ this, gfx_managed_buffer_host, ref });
}
