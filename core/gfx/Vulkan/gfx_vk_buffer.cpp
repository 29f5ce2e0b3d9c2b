/*
 * Creates Vulkan buffers, gives them memory from the device's memory controller and moves their
 * contents between CPU and GPU. The free helpers build create infos, usage flags and memory
 * requests, and the buffer classes share them. A static buffer is either mapped at construction
 * and written in place, or gets its storage asynchronously and is filled from a staging buffer by
 * a transfer-queue copy. m_storage, guarded by m_lock, decides which request brings the memory and
 * who schedules the upload. Read-back buffers wrap a host-visible static buffer, and transfer
 * buffers wrap the plain gfx_vk_buffer.
 */
#include "core/gfx/Vulkan/gfx_vk_buffer.h"

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_allocator.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_memory_controller.h"
#include "core/gfx/Vulkan/gfx_vk_names.h"
#include "core/gfx/Vulkan/gfx_vk_queue.h"
#include "core/gfx/Vulkan/gfx_vk_resource_pool.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/runloop.h"

#include <mutex>
#include <vector>

namespace {

struct usage_pair {
    gfx_buffer_usage usage;
    VkBufferUsageFlags vulkan;
};

// Both conversions walk this one table, so a usage added here works in both directions. A row may
// carry several Vulkan bits, as the descriptor row does.
constexpr usage_pair k_usage_pairs[] = {
    { gfx_buffer_usage_vertex, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT },
    { gfx_buffer_usage_index, VK_BUFFER_USAGE_INDEX_BUFFER_BIT },
    { gfx_buffer_usage_storage, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT },
    { gfx_buffer_usage_constant, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT },
    { gfx_buffer_usage_indirect, VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT },
    { gfx_buffer_usage_descriptor,
        VK_BUFFER_USAGE_SAMPLER_DESCRIPTOR_BUFFER_BIT_EXT | VK_BUFFER_USAGE_RESOURCE_DESCRIPTOR_BUFFER_BIT_EXT },
};

// Added to static and aliasing buffers whatever usage they were asked for: uploads and read-backs
// copy through them, and Vulkan demands the matching transfer bit on both ends of a copy.
constexpr VkBufferUsageFlags k_transfer_bits = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

// The end of an upload runs on the main thread's runloop, where the program's other resource bookkeeping runs;
// without a runloop (tools, tests) it runs where the copy is seen to have finished.
uint8_t main_thread_context() { return runloop_exists() ? job_system::runloop : job_system::run_inline; }

bool integrated_gpu(const gfx_vk_logical_device* device)
{
    return device->vk_physical_device()->properties().deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
}

// The queues that take sparse binds for the device's resources.
std::vector<gfx_vk_queue*> sparse_binding_queues(const gfx_vk_logical_device* device)
{
    std::vector<gfx_vk_queue*> queues;
    for (gfx_vk_queue* queue : device->queues()) {
        if (queue->sparse_enabled() && (queue->descriptor().properties.queueFlags & VK_QUEUE_SPARSE_BINDING_BIT))
            queues.push_back(queue);
    }
    return queues;
}

constexpr uint32_t k_flags_mapped = gfx_vk_allocation_create_mapped;
// For requests whose failure the caller can survive: a refusal over budget reaches on_storage as a
// null allocation. Buffers that allocate in their constructor or create() use k_flags_mapped,
// without the budget condition.
constexpr uint32_t k_flags_mapped_within_budget
    = gfx_vk_allocation_create_mapped | gfx_vk_allocation_create_within_budget;

} // namespace

// ORs together the rows that match, so vertex plus storage gives VERTEX_BUFFER_BIT |
// STORAGE_BUFFER_BIT. Bits without a row are dropped, and usage 0 gives 0, to which callers add
// their transfer bits.
VkBufferUsageFlags gfx_vk_convert_buffer_usage(gfx_buffer_usage usage)
{
    VkBufferUsageFlags flags = 0;
    for (const usage_pair& pair : k_usage_pairs)
        if (usage & pair.usage)
            flags |= pair.vulkan;
    return flags;
}

// Not an exact inverse: a row matches when one of its Vulkan bits is set, so either descriptor bit
// alone gives gfx_buffer_usage_descriptor. Transfer and device-address bits have no row and
// disappear.
gfx_buffer_usage gfx_vk_convert_buffer_usage_back(VkBufferUsageFlags usage)
{
    gfx_buffer_usage result = 0;
    for (const usage_pair& pair : k_usage_pairs)
        if (usage & pair.vulkan)
            result |= pair.usage;
    return result;
}

bool gfx_vk_buffer_addresses_enabled(const gfx_vk_logical_device* device)
{
    return device->enabled_features12().bufferDeviceAddress == VK_TRUE;
}

// Answers 0 for a null handle or when the device did not enable the feature, so callers can store
// the result unconditionally. Vulkan requires the buffer to have SHADER_DEVICE_ADDRESS usage,
// which gfx_vk_make_buffer_create_info adds under the same feature test. A buffer that is not
// sparse must also be bound to memory before the query.
uint64_t gfx_vk_buffer_address(const gfx_vk_logical_device* device, VkBuffer buffer)
{
    if (buffer == VK_NULL_HANDLE || !gfx_vk_buffer_addresses_enabled(device))
        return 0;
    VkBufferDeviceAddressInfo address_info {};
    address_info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    address_info.buffer = buffer;
    return vkGetBufferDeviceAddress(device->get_device(), &address_info);
}

void gfx_vk_name_buffer(
    const gfx_vk_logical_device* device, VkBuffer buffer, std::string_view name, std::string_view suffix)
{
    if (name.empty() || buffer == VK_NULL_HANDLE || !device->debug_names())
        return;
    // The name is a view that need not end in a null character, so an owned string is built before
    // it goes to the naming call.
    std::string text(name);
    text.append(suffix);
    gfx_vk_set_debug_name(device->get_device(), true, VK_OBJECT_TYPE_BUFFER, buffer, text);
}

// The returned struct may point into the device's list of queue families rather than hold a copy,
// so use it while that list is unchanged. The usage it carries can be wider than the argument,
// because the device-address bit is added here.
VkBufferCreateInfo gfx_vk_make_buffer_create_info(
    const gfx_vk_logical_device* device, uint64_t size, VkBufferUsageFlags usage, gfx_vk_sharing sharing, bool sparse)
{
    VkBufferCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.flags = sparse ? VK_BUFFER_CREATE_SPARSE_BINDING_BIT : 0;
    info.size = size;
    info.usage = usage | (gfx_vk_buffer_addresses_enabled(device) ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);
    const std::span<const uint32_t> families = device->queue_family_indices();
    // Concurrent sharing needs at least two different families under Vulkan's rules. With families
    // {0, 2} the buffer is shared between both; with {0} alone, device_families falls back to
    // exclusive.
    if (sharing == gfx_vk_sharing::device_families && families.size() >= 2) {
        info.sharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = uint32_t(families.size());
        info.pQueueFamilyIndices = families.data();
    } else {
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    }
    return info;
}

// Direct means created, mapped and written in place by the constructor. Only gpu_only memory on a
// GPU that is not integrated goes through staging: cpu_to_gpu on a discrete card is direct,
// gpu_only on a discrete card is not, and gpu_only on an integrated one is.
bool gfx_vk_static_buffer_is_direct(gfx_vk_memory_usage memory_usage, bool integrated)
{
    return memory_usage != gfx_vk_memory_usage_gpu_only || integrated;
}

// Chooses the memory region reported to the base class. cpu_to_gpu is left out although the CPU
// writes it, so such a buffer is reported as device memory.
bool gfx_vk_memory_usage_is_host(gfx_vk_memory_usage memory_usage)
{
    return memory_usage == gfx_vk_memory_usage_cpu_only || memory_usage == gfx_vk_memory_usage_gpu_to_cpu;
}

// Vulkan reports requirements for an existing buffer object, so a temporary one is created,
// queried and destroyed. No memory is allocated or bound for it.
VkMemoryRequirements gfx_vk_buffer_requirements(VkDevice device, const VkBufferCreateInfo& info)
{
    VkBuffer buffer = VK_NULL_HANDLE;
    GFX_VK_CHECK(vkCreateBuffer(device, &info, g_vk_allocation_callbacks, &buffer));
    VkMemoryRequirements requirements {};
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    vkDestroyBuffer(device, buffer, g_vk_allocation_callbacks);
    return requirements;
}

// For a sparse buffer the reported alignment is also the granularity at which memory can be bound,
// hence the page size. Alignment depends on the flags and usage, not on the size, so the 256 bytes
// here only serve to make a valid buffer.
VkDeviceSize gfx_vk_sparse_page_size(VkDevice device)
{
    VkBufferCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.flags = VK_BUFFER_CREATE_SPARSE_BINDING_BIT;
    info.size = 256;
    info.usage
        = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return gfx_vk_buffer_requirements(device, info).alignment;
}

// The controller must exist before the first buffer is created, flushed or invalidated through
// here; the assertion names that mistake instead of letting a null pointer be dereferenced.
gfx_vk_memory_controller& gfx_vk_buffer_controller(const gfx_vk_logical_device* device)
{
    gfx_vk_memory_controller* controller = device->memory_controller();
    GFX_ASSERT_MSG(controller, "The device has no memory controller");
    return *controller;
}

// Takes size, alignment and allowed memory types from the buffer itself, so the handle has to be
// created first. The memory type is left open, which leaves the choice to the controller, guided
// by usage.
gfx_vk_memory_request gfx_vk_buffer_memory_request(VkDevice device, VkBuffer buffer, bool single_page, bool for_buffer,
    gfx_memory_pool pool, uint32_t flags, gfx_vk_memory_usage usage)
{
    gfx_vk_memory_request request;
    vkGetBufferMemoryRequirements(device, buffer, &request.requirements);
    request.single_page = single_page;
    request.for_buffer = for_buffer;
    request.pool = int32_t(pool);
    request.flags = flags;
    request.usage = usage;
    request.memory_type = gfx_vk_memory_type_any;
    request.tracked = true;
    return request;
}

// The same binds go to every queue that sparse_binding_queues selects. The group gathers one
// continuation per queue, so bound runs after their flushes rather than when this function
// returns; whatever it captures has to stay alive until then.
void gfx_vk_bind_sparse_buffer(gfx_vk_logical_device* device, gfx_object* owner, VkBuffer buffer,
    const gfx_vk_allocation& allocation, std::function<void()> bound)
{
    VkDeviceSize total = 0;
    const std::vector<VkSparseMemoryBind> binds = allocation.sparse_binds(&total);
    VkSparseBufferMemoryBindInfo info {};
    info.buffer = buffer;
    info.bindCount = uint32_t(binds.size());
    info.pBinds = binds.data();
    UTL_group_handle group = UTL_continuation_group::create();
    for (gfx_vk_queue* queue : sparse_binding_queues(device)) {
        // The queue copies the entries; the flush after this bind completes binds_flushed.
        queue->bind_sparse(owner, info);
        queue->binds_flushed().add_continuation(group->make_continuation());
    }
    group->add_continuation(gfx_make_function_continuation(std::move(bound)));
    group.reset();
}

// The plain buffer.

std::unique_ptr<gfx_vk_buffer> gfx_vk_buffer::create(gfx_vk_logical_device* device, std::string_view name,
    uint64_t size, VkBufferUsageFlags usage, gfx_vk_memory_usage memory_usage, gfx_vk_sharing sharing,
    gfx_memory_pool pool)
{
    GFX_ASSERT(device && device->get_device() != VK_NULL_HANDLE);
    GFX_ASSERT_MSG(size > 0, "Buffer %.*s created with size 0", int(name.size()), name.data());

    std::unique_ptr<gfx_vk_buffer> buffer(new gfx_vk_buffer);
    buffer->m_device = device;
    buffer->m_name = name;
    buffer->m_size = size;
    buffer->m_memory_usage = memory_usage;

    const VkDevice vk_device = device->get_device();
    const VkBufferCreateInfo buffer_info = gfx_vk_make_buffer_create_info(device, size, usage, sharing, false);
    // Keeps the usage the buffer was really created with, including a device-address bit the
    // caller did not pass.
    buffer->m_usage = buffer_info.usage;
    GFX_VK_CHECK(vkCreateBuffer(vk_device, &buffer_info, g_vk_allocation_callbacks, &buffer->m_buffer));

    // The order is fixed: the handle gives the requirements, the requirements give the memory, and
    // the device address can be asked for only after the bind.
    const gfx_vk_memory_request request
        = gfx_vk_buffer_memory_request(vk_device, buffer->m_buffer, true, false, pool, k_flags_mapped, memory_usage);
    buffer->m_allocation = gfx_vk_buffer_controller(device).allocate(request);
    buffer->m_allocation->bind_buffer(buffer->m_buffer);
    buffer->m_mapped = static_cast<uint8_t*>(buffer->m_allocation->mapped());
    buffer->m_device_address = gfx_vk_buffer_address(device, buffer->m_buffer);
    gfx_vk_name_buffer(device, buffer->m_buffer, name);
    return buffer;
}

// Commands already submitted may still use the buffer, so the handle and its memory go together to
// deferred destruction instead of being freed here.
gfx_vk_buffer::~gfx_vk_buffer()
{
    if (m_buffer != VK_NULL_HANDLE || m_allocation)
        gfx_vk_defer_destroy_buffer(m_device, m_buffer, m_allocation);
}

// Call after CPU writes and before the GPU reads them; invalidate() is the counterpart, called
// after GPU writes and before the CPU reads. Memory that is not host-coherent needs both.
void gfx_vk_buffer::flush() const { gfx_vk_buffer_controller(m_device).flush_allocation(m_allocation); }

void gfx_vk_buffer::invalidate() const { gfx_vk_buffer_controller(m_device).invalidate_allocation(m_allocation); }

gfx_memory_ref gfx_vk_buffer::memory_ref() const
{
    gfx_memory_ref ref;
    ref.buffer = uint64_t(m_buffer);
    ref.size = m_size;
    ref.offset = 0;
    ref.device_address = m_device_address;
    return ref;
}

// Static buffers.

gfx_vk_buffer_static::gfx_vk_buffer_static(gfx_vk_logical_device* device, std::string_view name, uint64_t size,
    gfx_buffer_usage usage, gfx_vk_memory_usage memory_usage, gfx_memory_pool pool)
    : gfx_buffer_static(device, name, nullptr,
        gfx_vk_memory_usage_is_host(memory_usage) ? gfx_memory_region_host : gfx_memory_region_device, usage, size)
    , m_vk_device(device)
    , m_memory_usage(memory_usage)
    , m_buffer_usage(usage)
    , m_pool(pool)
{
    GFX_ASSERT_MSG(size > 0, "Static buffer %s created with size 0", this->name().c_str());
    // Only a buffer that stays put after one upload may be registered with the resource pool. A
    // respecifiable buffer is written again later, and a sparse device binds through its queues,
    // so both are excluded.
    m_defragmentable = memory_usage == gfx_vk_memory_usage_gpu_only && !(usage & gfx_buffer_usage_respecifiable)
        && !device->sparse_bindings();
    if (!gfx_vk_static_buffer_is_direct(memory_usage, integrated_gpu(device)))
        return;

    // Memory the CPU can write: created, allocated and mapped now, and written in place.
    const VkBufferCreateInfo buffer_info = gfx_vk_make_buffer_create_info(
        device, size, gfx_vk_convert_buffer_usage(usage) | k_transfer_bits, gfx_vk_sharing::exclusive, false);
    GFX_VK_CHECK(vkCreateBuffer(device->get_device(), &buffer_info, g_vk_allocation_callbacks, &m_buffer));
    const gfx_vk_memory_request request
        = gfx_vk_buffer_memory_request(device->get_device(), m_buffer, true, false, pool, k_flags_mapped, memory_usage);
    m_allocation = gfx_vk_buffer_controller(device).allocate(request);
    m_allocation->bind_buffer(m_buffer);
    m_mapped = static_cast<uint8_t*>(m_allocation->mapped());
    set_memory_ref(m_buffer, size, 0);
    // The memory is already bound, so a later provide_storage only completes the buffer and does
    // not request memory. A later end_specify flushes in place or, if there was no mapping,
    // uploads at once.
    m_storage = storage_state::present;
    gfx_vk_name_buffer(device, m_buffer, this->name());
}

gfx_vk_buffer_static::~gfx_vk_buffer_static()
{
    // m_owns_buffer tells whether the handle and memory are still this object's to give back; when
    // it is false they are left alone.
    if (m_owns_buffer && (m_buffer != VK_NULL_HANDLE || m_allocation))
        gfx_vk_defer_destroy_buffer(m_vk_device, m_buffer, m_allocation);
    m_staging.reset();
}

gfx_memory_ref gfx_vk_buffer_static::get_memory_ref()
{
    std::lock_guard hold(m_lock);
    return m_memory_ref;
}

VkBufferCreateInfo gfx_vk_buffer_static::make_create_info() const
{
    return gfx_vk_make_buffer_create_info(m_vk_device, size(),
        gfx_vk_convert_buffer_usage(m_buffer_usage) | k_transfer_bits, gfx_vk_sharing::device_families,
        m_vk_device->sparse_bindings());
}

void gfx_vk_buffer_static::set_memory_ref(VkBuffer buffer, uint64_t size, uint64_t offset)
{
    // The address is queried before the lock is taken, then the four fields change under one hold,
    // so get_memory_ref cannot return a new handle paired with an old size or address.
    const uint64_t address = gfx_vk_buffer_address(m_vk_device, buffer);
    set_address(address);
    std::lock_guard hold(m_lock);
    m_memory_ref.buffer = uint64_t(buffer);
    m_memory_ref.size = size;
    m_memory_ref.offset = offset;
    m_memory_ref.device_address = address;
}

uint8_t* gfx_vk_buffer_static::mapped_locked() const
{
    std::lock_guard hold(m_lock);
    return m_mapped;
}

// Several paths end here, such as provide_storage on a present buffer and a finished upload. The
// test skips complete() for a buffer that is already done.
void gfx_vk_buffer_static::complete_once()
{
    if (!is_done())
        complete();
}

// Returns the address to which the caller writes up to size() bytes before calling end_specify:
// the buffer's own memory when it is mapped, otherwise a staging buffer. m_staged remembers the
// choice, because m_mapped may change before end_specify looks.
void* gfx_vk_buffer_static::begin_specify()
{
    uint8_t* mapped = nullptr;
    {
        std::lock_guard hold(m_lock);
        mapped = m_mapped;
    }
    m_staged = mapped == nullptr;
    if (!m_staged)
        return mapped;
    gfx_transfer_coordinator* coordinator = m_vk_device->get_transfer_coordinator();
    GFX_ASSERT_MSG(coordinator, "Static buffer %s specified before the device came to life", name().c_str());
    if (m_buffer_usage & gfx_buffer_usage_respecifiable) {
        // A respecifiable buffer creates its staging buffer once and keeps it, since finish_upload
        // does not drop it. Other buffers get a fresh one for each staged specify and lose it
        // after the copy.
        if (!m_staging)
            m_staging = coordinator->create_transfer_buffer(m_buffer_usage, gfx_transfer_upload, size(), name());
        // Not ready again until the next upload has run.
        reset();
    } else {
        m_staging = coordinator->create_transfer_buffer(m_buffer_usage, gfx_transfer_upload, size(), name());
    }
    GFX_ASSERT_MSG(m_staging, "No staging buffer for %s", name().c_str());
    return m_staging->get_mapped_pointer(0);
}

void gfx_vk_buffer_static::end_specify()
{
    // Where the contents are is what begin_specify handed out: memory mapped meanwhile (a provide_storage that
    // was still on its way) holds none of them.
    if (!m_staged && mapped_locked()) {
        gfx_vk_buffer_controller(m_vk_device).flush_allocation(m_allocation);
        complete_once();
        return;
    }
    GFX_ASSERT_MSG(m_staging, "end_specify() on %s without begin_specify()", name().c_str());
    storage_state state;
    {
        // Reading the state, leaving the upload wish and claiming the request happen under one
        // hold. With none, this call moves to pending and requests memory; with pending,
        // on_storage finds m_upload_wanted and uploads; with present, nothing is left behind and
        // the upload is scheduled below.
        std::lock_guard hold(m_lock);
        state = m_storage;
        if (state != storage_state::present) {
            // The upload follows once the memory is bound, whichever request brings it.
            m_upload_wanted = true;
            if (state == storage_state::none)
                m_storage = storage_state::pending;
        }
    }
    // Runs on the copied state with the lock released, because on_storage and set_memory_ref take
    // m_lock themselves.
    if (state == storage_state::present)
        schedule_upload();
    else if (state == storage_state::none)
        request_storage(false);
}

// Gives the buffer memory without specifying contents. Repeated calls are harmless: only the one
// that finds none starts a request, and the others complete the buffer or leave that to the
// request under way.
void gfx_vk_buffer_static::provide_storage()
{
    storage_state state;
    {
        std::lock_guard hold(m_lock);
        state = m_storage;
        if (state == storage_state::none)
            m_storage = storage_state::pending;
    }
    if (state == storage_state::present)
        complete_once();
    else if (state == storage_state::none)
        request_storage(true);
    // pending: the request under way completes the buffer.
}

// The caller must have moved m_storage from none to pending under the lock; that keeps two
// requests from running at once. The new handle travels in the callback and becomes m_buffer only
// when memory has arrived.
void gfx_vk_buffer_static::request_storage(bool for_storage)
{
    const VkBufferCreateInfo create_info = make_create_info();
    VkBuffer buffer = VK_NULL_HANDLE;
    GFX_VK_CHECK(vkCreateBuffer(m_vk_device->get_device(), &create_info, g_vk_allocation_callbacks, &buffer));
    // Paging is for provide_storage on a sparse device; uploads ask for one piece.
    const bool sparse = m_vk_device->sparse_bindings();
    // The single-page argument is false only for provide_storage on a sparse device. An upload on
    // the same device passes true, and so does provide_storage on a device without sparse
    // bindings.
    gfx_vk_memory_request request = gfx_vk_buffer_memory_request(m_vk_device->get_device(), buffer,
        !(for_storage && sparse), for_storage, m_pool, k_flags_mapped_within_budget, m_memory_usage);
    // The callback holds a bare this pointer, so the reference keeps the object alive until
    // on_storage, which releases it on both the failure and the success path.
    add_reference();
    request.callback
        = [this, buffer, for_storage](gfx_vk_allocation* allocation) { on_storage(buffer, allocation, for_storage); };
    gfx_vk_buffer_controller(m_vk_device).allocate_async(std::move(request));
}

void gfx_vk_buffer_static::on_storage(VkBuffer buffer, gfx_vk_allocation* allocation, bool for_storage)
{
    if (!allocation) {
        // Nothing may be recorded against a buffer without memory: the handle goes, and the buffer stays without
        // storage (not ready) until a later provide_storage or end_specify asks again.
        debug_log_printf(3, "GFX/VK", "No memory for static buffer %s (%llu bytes)\n", name().c_str(),
            static_cast<unsigned long long>(size()));
        // No command has seen this handle, so it is destroyed at once instead of through deferred
        // destruction.
        vkDestroyBuffer(m_vk_device->get_device(), buffer, g_vk_allocation_callbacks);
        {
            std::lock_guard hold(m_lock);
            m_storage = storage_state::none;
            m_upload_wanted = false;
        }
        release();
        return;
    }
    m_buffer = buffer;
    m_allocation = allocation;
    // The mapping is published only for provide_storage. After an upload request m_mapped stays
    // null, so the next begin_specify stages again.
    if (for_storage) {
        std::lock_guard hold(m_lock);
        m_mapped = static_cast<uint8_t*>(allocation->mapped());
    }
    bind_memory();
    gfx_vk_name_buffer(m_vk_device, m_buffer, name());
    bool upload = false;
    {
        // Becoming present and taking the upload wish are one step. An end_specify that got the
        // lock earlier left its wish here; one that gets it later sees present and schedules its
        // own upload. Neither loses the contents nor copies them twice.
        std::lock_guard hold(m_lock);
        m_storage = storage_state::present;
        upload = m_upload_wanted;
        m_upload_wanted = false;
    }
    if (upload) {
        // Contents were specified meanwhile: they come from the staging buffer, even when the memory is mapped.
        schedule_upload();
    } else {
        // With no contents to wait for, the buffer is ready now. The memory reference is filled in
        // before completion, so whoever waits for the buffer finds a usable one.
        set_memory_ref(m_buffer, size(), 0);
        register_with_resource_pool();
        complete_once();
    }
    // Drops the reference taken by request_storage. If an upload was scheduled, schedule_upload
    // has taken its own by now, so the object survives until the copy ends.
    release();
}

void gfx_vk_buffer_static::bind_memory()
{
    if (!m_vk_device->sparse_bindings()) {
        m_allocation->bind_buffer(m_buffer);
        const uint64_t address = gfx_vk_buffer_address(m_vk_device, m_buffer);
        set_address(address);
        std::lock_guard hold(m_lock);
        m_memory_ref.device_address = address;
        return;
    }
    // A sparse buffer is bound through the queues; its address is known once the binds have been flushed.
    add_reference();
    gfx_vk_bind_sparse_buffer(m_vk_device, this, m_buffer, *m_allocation, [this] {
        const uint64_t address = gfx_vk_buffer_address(m_vk_device, m_buffer);
        set_address(address);
        {
            std::lock_guard hold(m_lock);
            m_memory_ref.device_address = address;
        }
        // Comes after the lock's scope has closed: this may be the last reference, and m_lock must
        // not be held while its object is destroyed.
        release();
    });
}

void gfx_vk_buffer_static::schedule_upload()
{
    gfx_transfer_coordinator* coordinator = m_vk_device->get_transfer_coordinator();
    GFX_ASSERT_MSG(coordinator, "Static buffer %s uploaded before the device came to life", name().c_str());
    // A local handle that the encoder callback captures by value: the copy keeps reading this
    // staging buffer even if begin_specify puts another into m_staging meanwhile.
    gfx_object_handle<gfx_transfer_buffer> staging = m_staging;
    // Makes the CPU's writes visible to the device before the copy can be submitted; without it,
    // memory that is not coherent could hand stale bytes to the GPU.
    static_cast<gfx_vk_transfer_buffer*>(staging.get())->flush();
    const gfx_memory_ref source = staging->get_memory_ref();
    gfx_memory_ref destination;
    destination.buffer = uint64_t(m_buffer);
    destination.size = size();
    destination.offset = m_offset;
    destination.device_address = 0;
    // Held from scheduling until finish_upload, which covers the time before the encoder callback
    // runs and retains the buffer itself.
    add_reference();
    coordinator->schedule(
        gfx_transfer_transfer_queue, [this, staging, source, destination](gfx_transfer_encoder& encoder) {
            encoder.copy_buffer(source, destination, size());
            // Both live until the copy has executed, whatever their owners do meanwhile.
            encoder.retain(this);
            encoder.retain(staging.get());
            encoder.add_continuation(
                gfx_make_function_continuation([this] { finish_upload(); }, main_thread_context()));
        });
}

// The order matters: the memory reference is set before completion wakes anyone who waits, and the
// release comes last because the object may be gone after it.
void gfx_vk_buffer_static::finish_upload()
{
    set_memory_ref(m_buffer, size(), m_offset);
    if (!(m_buffer_usage & gfx_buffer_usage_respecifiable))
        m_staging.reset();
    register_with_resource_pool();
    complete_once();
    release();
}

void gfx_vk_buffer_static::register_with_resource_pool()
{
    // Called from both places where asynchronous storage becomes ready. A device without a
    // resource pool is allowed and leaves the buffer unregistered.
    if (!m_defragmentable)
        return;
    if (gfx_vk_resource_pool* pool = m_vk_device->resource_pool())
        pool->add_buffer(this, m_in_resource_pool);
}

// The base class decides first, and its refusal is final. After that the resource pool may take
// the buffer over, in which case this answers false as well; only without a pool or a hand-over
// does it return true.
bool gfx_vk_buffer_static::on_last_release()
{
    if (!gfx_buffer_static::on_last_release())
        return false;
    gfx_vk_resource_pool* pool = m_vk_device->resource_pool();
    if (pool && pool->hand_over_buffer(this, this, m_in_resource_pool))
        return false;
    return true;
}

// Swaps in another handle and refreshes the reference, address and debug name. The old handle is
// not destroyed and m_allocation is not changed, so both remain the caller's concern.
void gfx_vk_buffer_static::replace_buffer(VkBuffer buffer)
{
    m_buffer = buffer;
    set_memory_ref(buffer, size(), m_offset);
    gfx_vk_name_buffer(m_vk_device, buffer, name());
}

// Aliasing buffers.

gfx_vk_aliasing_buffer_static::gfx_vk_aliasing_buffer_static(gfx_vk_logical_device* device, std::string_view name,
    gfx_aliasing_storage_view* view, uint64_t size, gfx_buffer_usage usage, VkDeviceMemory memory, uint64_t offset)
    : gfx_buffer_static(device, name, view, gfx_memory_region_device, usage, size)
    , m_vk_device(device)
{
    // The buffer covers part of memory that the view owns. Vulkan requires the offset to be a
    // multiple of the buffer's reported alignment and the memory's type to be one the buffer
    // allows.
    const VkBufferCreateInfo buffer_info = gfx_vk_make_buffer_create_info(
        device, size, gfx_vk_convert_buffer_usage(usage) | k_transfer_bits, gfx_vk_sharing::device_families, false);
    GFX_VK_CHECK(vkCreateBuffer(device->get_device(), &buffer_info, g_vk_allocation_callbacks, &m_buffer));
    // A buffer left unbound would read whatever the driver gives it: the bind's result is checked too.
    GFX_VK_CHECK(vkBindBufferMemory(device->get_device(), m_buffer, memory, offset));
    const uint64_t address = gfx_vk_buffer_address(device, m_buffer);
    set_address(address);
    m_memory_ref.buffer = uint64_t(m_buffer);
    m_memory_ref.size = size;
    // The place within the shared memory is already part of the bind, so offsets into this
    // VkBuffer start at 0; using the bind offset here would count it twice.
    m_memory_ref.offset = 0;
    m_memory_ref.device_address = address;
    gfx_vk_name_buffer(device, m_buffer, this->name());
}

gfx_vk_aliasing_buffer_static::~gfx_vk_aliasing_buffer_static()
{
    // The view frees the shared memory only once the GPU is done with it, and the handle goes with it.
    vkDestroyBuffer(m_vk_device->get_device(), m_buffer, g_vk_allocation_callbacks);
}

// An aliasing buffer has its memory from construction on and no mapping or staging buffer of its
// own, so the specify and storage calls abort instead of following the static buffer's path.
void* gfx_vk_aliasing_buffer_static::begin_specify()
{
    GFX_ABORT("begin_specify() can't be called on an aliased buffer");
}

void gfx_vk_aliasing_buffer_static::end_specify() { GFX_ABORT("end_specify() can't be called on an aliased buffer"); }

void gfx_vk_aliasing_buffer_static::provide_storage()
{
    GFX_ABORT("provide_storage() can't be called on an aliased buffer");
}

// Read-back buffers.

gfx_vk_memory_usage gfx_vk_readback_buffer::memory_usage_for(gfx_buffer_usage usage)
{
    return usage != 0 ? gfx_vk_memory_usage_gpu_to_cpu : gfx_vk_memory_usage_cpu_only;
}

gfx_vk_readback_buffer::gfx_vk_readback_buffer(
    gfx_vk_logical_device* device, std::string_view name, uint64_t size, gfx_buffer_usage usage)
    : gfx_readback_buffer(device, name, nullptr)
    , m_size(size)
{
    m_storage = gfx_object_handle<gfx_vk_buffer_static>(
        new gfx_vk_buffer_static(device, name, size, usage, memory_usage_for(usage), gfx_memory_pool_temporary));
    GFX_ASSERT_MSG(m_storage->mapped(), "Readback buffer %s is not host-visible", this->name().c_str());
    // Storage is already present at this point, so the call merely marks the inner buffer
    // complete.
    m_storage->provide_storage();
    set_region(gfx_memory_region_host);
    set_size(size);
    set_address(m_storage->address());
}

gfx_vk_readback_buffer::~gfx_vk_readback_buffer() = default;

gfx_memory_ref gfx_vk_readback_buffer::get_memory_ref() { return m_storage->get_memory_ref(); }

// Records a copy of m_size bytes, starting at offset within the source's range, into the
// host-visible storage. The data may be read through get_data only after the GPU has executed the
// copy.
void gfx_vk_readback_buffer::copy_from(
    gfx_command_buffer* command_buffer, gfx_buffer* source, uint64_t offset, UTL_continuation&& continuation)
{
    auto* buffer = static_cast<gfx_vk_command_buffer*>(command_buffer);
    const gfx_memory_ref from = source->get_memory_ref();
    const gfx_memory_ref to = m_storage->get_memory_ref();
    GFX_ASSERT_MSG(!gfx_memory_ref_is_empty(from), "Readback from a buffer without storage");
    // Tests offset first so that the unsigned subtraction cannot wrap. For a range of 1024 and a
    // read of 256, offset 768 leaves exactly 256 and passes, 800 leaves 224 and fails, and 2048
    // fails before anything is subtracted.
    GFX_ASSERT_MSG(offset <= from.size && from.size - offset >= m_size,
        "Readback of %llu bytes at %llu from a range of %llu bytes", static_cast<unsigned long long>(m_size),
        static_cast<unsigned long long>(offset), static_cast<unsigned long long>(from.size));
    // Earlier writes from whatever stage must be finished and visible to the transfer. The
    // barriers are flushed before the copy because the copy is recorded directly through the
    // function table.
    buffer->add_memory_barrier(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
    buffer->flush_barriers();
    VkBufferCopy region {};
    // The source may be a range inside a larger VkBuffer, so its own offset is added: a range at
    // 4096 read from 256 starts at byte 4352.
    region.srcOffset = from.offset + offset;
    region.dstOffset = to.offset;
    region.size = m_size;
    buffer->functions().vkCmdCopyBuffer(
        buffer->vk_command_buffer(), VkBuffer(from.buffer), VkBuffer(to.buffer), 1, &region);
    // The copy's writes must reach the host's view of the memory before the CPU reads them.
    buffer->add_memory_barrier(VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
        VK_ACCESS_HOST_READ_BIT);
    buffer->flush_barriers();
    buffer->add_continuation(std::move(continuation));
}

// Invalidates on every call, so the CPU does not read stale cached bytes after a new copy. The
// pointer belongs to the inner storage and lasts as long as it does.
const void* gfx_vk_readback_buffer::get_data()
{
    gfx_vk_buffer_controller(m_storage->vk_device()).invalidate_allocation(m_storage->allocation());
    return m_storage->mapped();
}

// Transfer buffers.

gfx_vk_memory_usage gfx_vk_transfer_buffer::memory_usage_for(
    gfx_buffer_usage usage, gfx_transfer_direction direction, bool resizable_bar)
{
    // Direction is tested first, so a download is gpu_to_cpu even with resizable BAR. An upload
    // uses cpu_to_gpu only if shaders or fixed-function stages will read the buffer as well; pure
    // staging, with usage 0, stays in cpu_only memory.
    if (direction == gfx_transfer_download)
        return gfx_vk_memory_usage_gpu_to_cpu;
    if (resizable_bar && usage != 0)
        return gfx_vk_memory_usage_cpu_to_gpu;
    return gfx_vk_memory_usage_cpu_only;
}

VkBufferUsageFlags gfx_vk_transfer_buffer::vulkan_usage_for(gfx_buffer_usage usage, gfx_transfer_direction direction)
{
    // Any transfer buffer can be a copy source, while only a download can be a destination. An
    // upload with usage 0 gets just TRANSFER_SRC, and a download with usage 0 gets both bits.
    VkBufferUsageFlags flags = gfx_vk_convert_buffer_usage(usage) | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (direction == gfx_transfer_download)
        flags |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    return flags;
}

gfx_vk_transfer_buffer::gfx_vk_transfer_buffer(gfx_vk_logical_device* device, std::string_view name,
    gfx_buffer_usage usage, gfx_transfer_direction direction, uint64_t size)
    : gfx_transfer_buffer(device, name, usage, direction, size)
{
    m_buffer = gfx_vk_buffer::create(device, name, size, vulkan_usage_for(usage, direction),
        memory_usage_for(usage, direction, gfx_vk_buffer_controller(device).rebar()), gfx_vk_sharing::exclusive,
        gfx_memory_pool_temporary);
    // A staging buffer the host cannot write would turn every upload into silent garbage.
    GFX_ASSERT_MSG(m_buffer->mapped() != nullptr, "Transfer buffer %s is not host-visible", this->name().c_str());
    // The base class receives copies of the pointer, memory reference and address. They stay valid
    // because m_buffer is mapped for its lifetime and this object owns it.
    set_mapped_pointer(m_buffer->mapped());
    set_memory_ref(m_buffer->memory_ref());
    set_address(m_buffer->device_address());
}

gfx_vk_transfer_buffer::~gfx_vk_transfer_buffer() = default;
