// Descriptor buffers: the layout with its set sizes and record ring, the template that writes descriptor bytes,
// and the static set with a buffer of its own.
//
// Index:
//   records and the ring
//   gfx_vk_descriptor_buffer_layout
//   gfx_vk_descriptor_buffer_update_template: construction, write_descriptors, matches, update
//   gfx_vk_descriptor_buffer_static

#include "core/gfx/Vulkan/gfx_vk_descriptor_buffer.h"

#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_physical_device.h"
#include "core/gfx/Vulkan/gfx_vk_sampler.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_texture.h"
#include "core/thread/UTL_thread.h"
#include "core/thread/job_system.h"
#include "core/thread/runloop.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstring>
#include <mutex>

namespace {

// Slot data arrives as raw bytes with no promise of alignment for T, so the value is copied out
// with memcpy instead of being read through a cast pointer.
template <class T> T read_descriptor_slot(const uint8_t* data, uint32_t offset)
{
    T value;
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}

const VkPhysicalDeviceDescriptorBufferPropertiesEXT& descriptor_buffer_properties_of(
    const gfx_vk_logical_device* device)
{
    return device->vk_physical_device()->descriptor_buffer_properties();
}

// Sets are written into stack space of this size when they fit, else into a heap buffer.
using descriptor_bytes_buffer = boost::container::small_vector<uint8_t, 4096>;

// Once a static set's buffer is ready its memory reference is final: the set takes it again, on the main thread,
// unless it has moved on to a newer buffer meanwhile.
struct descriptor_static_refresh_task final : resume_base {
    // Both handles hold a reference, so the set and the buffer outlive the wait even if the owner
    // lets go of them first.
    gfx_object_handle<gfx_vk_descriptor_buffer_static> set;
    gfx_object_handle<gfx_buffer_static> buffer;

    descriptor_static_refresh_task() { resume = &descriptor_static_refresh_task::run; }

    // The task is allocated in end_rewrite and deletes itself here, so it must be resumed exactly
    // once and not touched afterwards.
    static void run(resume_base* self)
    {
        auto* task = static_cast<descriptor_static_refresh_task*>(self);
        // A second rewrite may have replaced the buffer before this continuation ran. Without the
        // comparison, the late task of the old buffer would point the record back at outdated
        // descriptors.
        if (task->set->buffer() == task->buffer.get())
            task->set->record().set_memory(task->buffer->get_memory_ref());
        delete task;
    }
};

}

// Kinds 7 and 8 share the sizes of 5 and 6 because gfx_vk_set_layout_bindings declares dynamic
// buffers as plain ones when descriptor buffers are in use. The result serves both as the byte
// count given to vkGetDescriptorEXT and as the stride between array elements.
uint64_t gfx_vk_descriptor_size(const VkPhysicalDeviceDescriptorBufferPropertiesEXT& properties, uint32_t kind)
{
    switch (kind) {
    case 1:
        return properties.combinedImageSamplerDescriptorSize;
    case 2:
        return properties.samplerDescriptorSize;
    case 3:
        return properties.sampledImageDescriptorSize;
    case 4:
        return properties.storageImageDescriptorSize;
    case 5:
    case 7:
        return properties.uniformBufferDescriptorSize;
    case 6:
    case 8:
        return properties.storageBufferDescriptorSize;
    default:
        GFX_ABORT("Unknown descriptor type");
    }
}

// Address and offset stay separate here, unlike in write_descriptors, where they are summed: the
// binding part carries the buffer's address and the set's place in it as two values.
void gfx_vk_descriptor_buffer_record::set_memory(const gfx_memory_ref& ref)
{
    memory = ref;
    descriptor_buffer_address = ref.device_address;
    descriptor_buffer_offset = ref.offset;
}

// One allocation backs the staging bytes of all records. With a record size of 256, record 3
// starts at byte 768. The records keep raw pointers into that vector, so it must not be resized
// after construction.
gfx_vk_descriptor_ring_block::gfx_vk_descriptor_ring_block(uint64_t size)
    : record_size(size)
    , records(k_capacity)
    , staging(size_t(k_capacity * size))
{
    for (uint32_t i = 0; i < k_capacity; ++i)
        records[i].staging = staging.data() + size_t(i * size);
}

// The layout.

gfx_vk_descriptor_buffer_layout::gfx_vk_descriptor_buffer_layout(gfx_vk_logical_device* device,
    gfx_shader_module* module, const gfx_descriptor_layout_desc& desc, const gfx_vk_layout_module_facts& module_facts)
    : gfx_vk_descriptor_layout(device, module, desc, module_facts)
{
    // The record size is the largest of the set sizes, so a ring record can hold whichever set of
    // this layout is written next: sizes of 64, 256 and 32 give 256. A set with a null layout
    // keeps size 0.
    for (uint32_t set = 0; set < k_gfx_max_descriptor_sets; ++set) {
        const VkDescriptorSetLayout layout = set_layout(set);
        if (layout != VK_NULL_HANDLE)
            vkGetDescriptorSetLayoutSizeEXT(device->get_device(), layout, &m_set_sizes[set]);
        m_record_size = std::max(m_record_size, m_set_sizes[set]);
    }
}

gfx_vk_descriptor_buffer_layout::gfx_vk_descriptor_buffer_layout(
    gfx_vk_logical_device* device, gfx_shader_module* module, const gfx_descriptor_layout_desc& desc)
    : gfx_vk_descriptor_buffer_layout(device, module, desc, gfx_vk_layout_module_facts::of(module, desc))
{
}

gfx_vk_descriptor_buffer_layout::~gfx_vk_descriptor_buffer_layout() = default;

// The caller passes the current frame number plus one, which keeps 0 free to mean never written.
// Both the search and the stamping happen under the lock, so two threads cannot be given the same
// record in one frame.
gfx_vk_descriptor_buffer_record* gfx_vk_descriptor_buffer_layout::acquire_record(uint64_t stamp)
{
    std::lock_guard guard(m_ring_lock);
    for (std::unique_ptr<gfx_vk_descriptor_ring_block>& block : m_blocks) {
        // Looking at the cursor alone is enough: records are handed out in ring order, so this one
        // was taken longest ago. If it already carries the current stamp, the whole block has been
        // used up in this frame.
        gfx_vk_descriptor_buffer_record& record = block->records[block->cursor];
        if (record.stamp < stamp) {
            record.stamp = stamp;
            block->cursor = (block->cursor + 1) % gfx_vk_descriptor_ring_block::k_capacity;
            return &record;
        }
    }
    // Blocks are held by pointer, so growing the vector leaves records handed out earlier at their
    // addresses. Blocks added in a busy frame stay and are reused in later ones.
    m_blocks.push_back(std::make_unique<gfx_vk_descriptor_ring_block>(m_record_size));
    gfx_vk_descriptor_ring_block& block = *m_blocks.back();
    // Record 0 goes to the caller straight away, which is why the cursor of the new block starts
    // at 1.
    gfx_vk_descriptor_buffer_record& record = block.records[0];
    record.stamp = stamp;
    block.cursor = 1;
    return &record;
}

size_t gfx_vk_descriptor_buffer_layout::block_count() const
{
    std::lock_guard guard(m_ring_lock);
    return m_blocks.size();
}

// The template.

gfx_vk_descriptor_buffer_update_template::gfx_vk_descriptor_buffer_update_template(
    gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc)
    : gfx_vk_descriptor_update_template(device, layout, desc)
{
    const VkDescriptorSetLayout set_layout = vk_layout()->set_layout(set_index());
    // A null layout is accepted only for a set without bindings; the loop below then does not run
    // and no offset is queried from it.
    GFX_ASSERT_MSG(set_layout != VK_NULL_HANDLE || bindings().empty(), "Set %u has no layout", set_index());
    for (const gfx_binding_desc& binding : bindings()) {
        entry made;
        made.binding = binding;
        // The driver decides where a binding lies within the set, so the offset is asked for once
        // here and reused by each write.
        vkGetDescriptorSetLayoutBindingOffsetEXT(device->get_device(), set_layout, binding.binding, &made.offset);
        made.descriptor_size = gfx_vk_descriptor_size(descriptor_buffer_properties_of(device), uint32_t(binding.type));
        m_entries.push_back(made);
    }
    // A push set also needs the Vulkan update template of the base class, since its descriptors
    // are pushed and not read from buffer memory.
    if (is_push())
        create_template();
}

uint64_t gfx_vk_descriptor_buffer_update_template::set_bytes() const
{
    // The downcast relies on the template having been made with a descriptor-buffer layout; update
    // makes the same assumption.
    const auto* layout = static_cast<const gfx_vk_descriptor_buffer_layout*>(vk_layout());
    return layout->set_size(set_index());
}

// Walks the entries and turns each element of the source data into descriptor bytes. The source
// holds an image slot for kinds 1, 3 and 4, a sampler pointer for 2, a buffer pointer for 5 and 7,
// and a whole gfx_memory_ref for 6 and 8. The destination must have room for set_bytes() bytes,
// and gaps between bindings keep what they held, so callers clear it first.
void gfx_vk_descriptor_buffer_update_template::write_descriptors(const void* data, uint8_t* destination) const
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    const VkDevice device = m_device->get_device();
    for (const entry& e : m_entries) {
        const uint32_t kind = uint32_t(e.binding.type);
        const uint32_t element_bytes = gfx_binding_type_element_bytes(kind);
        for (uint32_t element = 0; element < e.binding.count; ++element) {
            // Source and target advance by different strides. With data offset 16 and 8-byte
            // elements, element 2 is read at 32; with set offset 64 and 32-byte descriptors it is
            // written at 128.
            const uint32_t offset = e.binding.data_offset + element * element_bytes;
            uint8_t* target = destination + e.offset + element * e.descriptor_size;
            VkDescriptorGetInfoEXT info {};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_GET_INFO_EXT;
            if (kind == 1 || kind == 3 || kind == 4) {
                gfx_bindable_image* image = gfx_vk_slot_image(read_descriptor_slot<gfx_bindable_image*>(bytes, offset));
                VkDescriptorImageInfo image_info {};
                // Only the combined kind carries a sampler; for the other image kinds the field
                // stays null.
                image_info.sampler = kind == 1 ? gfx_vk_sampler_handle(image->m_sampler.get()) : VK_NULL_HANDLE;
                image_info.imageView = reinterpret_cast<VkImageView>(image->m_view_handle);
                image_info.imageLayout = static_cast<VkImageLayout>(image->m_layout);
                info.type = gfx_vk_descriptor_type(kind);
                if (kind == 1)
                    info.data.pCombinedImageSampler = &image_info;
                else if (kind == 3)
                    info.data.pSampledImage = &image_info;
                else
                    info.data.pStorageImage = &image_info;
                // The get-info structure merely points at image_info, so that local has to stay in
                // scope until this call returns.
                vkGetDescriptorEXT(device, &info, e.descriptor_size, target);
            } else if (kind == 2) {
                gfx_sampler* sampler = read_descriptor_slot<gfx_sampler*>(bytes, offset);
                GFX_ASSERT_MSG(sampler != nullptr, "Sampler binding %s is empty", e.binding.name.c_str());
                const auto* vk_sampler = static_cast<const gfx_vk_sampler*>(sampler);
                // A sampler may hold its descriptor bytes ready-made, which saves a driver call.
                // They are used only if they cover the full descriptor size; otherwise the
                // descriptor is fetched from the sampler handle.
                if (vk_sampler->descriptor() && vk_sampler->descriptor_size() >= e.descriptor_size) {
                    std::memcpy(target, vk_sampler->descriptor(), size_t(e.descriptor_size));
                } else {
                    const VkSampler handle = vk_sampler->get_sampler();
                    info.type = VK_DESCRIPTOR_TYPE_SAMPLER;
                    info.data.pSampler = &handle;
                    vkGetDescriptorEXT(device, &info, e.descriptor_size, target);
                }
            } else {
                gfx_memory_ref range;
                if (kind == 5 || kind == 7) {
                    gfx_buffer* buffer = read_descriptor_slot<gfx_buffer*>(bytes, offset);
                    GFX_ASSERT_MSG(buffer != nullptr, "Uniform buffer binding %s is empty", e.binding.name.c_str());
                    range = buffer->get_memory_ref();
                } else {
                    range = read_descriptor_slot<gfx_memory_ref>(bytes, offset);
                }
                // Dynamic kinds are plain buffers here, written with their full offset.
                VkDescriptorAddressInfoEXT address {};
                address.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_ADDRESS_INFO_EXT;
                // The descriptor stores one absolute address, so the offset is folded in: address
                // 0x10000 with offset 0x200 is written as 0x10200, and the range counts from
                // there.
                address.address = range.device_address + range.offset;
                address.range = range.size;
                address.format = VK_FORMAT_UNDEFINED;
                if (kind == 5 || kind == 7) {
                    info.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
                    info.data.pUniformBuffer = &address;
                } else {
                    info.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
                    info.data.pStorageBuffer = &address;
                }
                vkGetDescriptorEXT(device, &info, e.descriptor_size, target);
            }
        }
    }
}

// Tells whether the set's current record can be bound again without a new write. The cheap
// rejections come first; after them the data is encoded afresh and compared with the staging copy,
// so the comparison covers the descriptors themselves and not the pointers in the data.
bool gfx_vk_descriptor_buffer_update_template::matches(gfx_descriptor_set& set, const void* data)
{
    // The native pointer was stored as the binding base, so it goes back through that type before
    // the step down to the record.
    auto* record
        = static_cast<gfx_vk_descriptor_buffer_record*>(static_cast<gfx_vk_descriptor_set_binding*>(set.m_native));
    if (!record || !record->staging)
        return false;
    if (record->set_index != set_index())
        return false;
    // A record written in frame 7 has stamp 8. In frame 8 the test is 8 < 9, so it is refused: the
    // ring may hand it out again from then on.
    if (record->stamp < m_device->get_frame_number() + 1)
        return false;
    const uint64_t size = set_bytes();
    // Zero-filled just as update clears the staging bytes; otherwise the gaps between bindings
    // would differ at random and equal data would compare as changed.
    descriptor_bytes_buffer fresh(size_t(size), 0);
    write_descriptors(data, fresh.data());
    return std::memcmp(fresh.data(), record->staging, size_t(size)) == 0;
}

// Encodes the data into new memory and leaves the set's native pointer at the record describing
// it. Memory bound by earlier commands is not overwritten: a static set gets a new buffer, a
// streaming set a new record and a new streaming range.
void gfx_vk_descriptor_buffer_update_template::update(gfx_descriptor_set& set, const void* data)
{
    const uint64_t size = set_bytes();
    if (set.is_static()) {
        auto* fixed = dynamic_cast<gfx_vk_descriptor_buffer_static*>(&set);
        GFX_ASSERT_MSG(fixed != nullptr, "Static descriptor sets of this device are descriptor-buffer sets");
        // The returned pointer is valid for writing until end_rewrite, so clearing and encoding
        // must both happen between the two calls.
        uint8_t* bytes = fixed->begin_rewrite(size);
        std::memset(bytes, 0, size_t(size));
        write_descriptors(data, bytes);
        fixed->end_rewrite();
        gfx_vk_descriptor_buffer_record& record = fixed->record();
        // A static set reuses the same record for each rewrite, so its pointer cannot show that
        // the contents changed; the version does.
        ++record.version;
        set.m_native = static_cast<gfx_vk_descriptor_set_binding*>(&record);
        return;
    }
    auto* layout = static_cast<gfx_vk_descriptor_buffer_layout*>(vk_layout());
    gfx_vk_descriptor_buffer_record* record = layout->acquire_record(m_device->get_frame_number() + 1);
    // Cleared because a reused record still holds the bytes of an earlier write, possibly for
    // another set with other offsets.
    std::memset(record->staging, 0, size_t(size));
    // The bytes are built in the staging copy and then copied over as a whole, which leaves
    // matches a CPU-side version to compare against later.
    write_descriptors(data, record->staging);
    gfx_buffer_streaming memory(m_device, gfx_buffer_usage_descriptor, 1);
    uint8_t* mapped = memory.map(size);
    std::memcpy(mapped, record->staging, size_t(size));
    memory.unmap();
    record->set_memory(memory.get_memory_ref());
    // The ring is shared by all sets of the layout, so the index has to be renewed with each use.
    record->set_index = set_index();
    ++record->version;
    set.m_native = static_cast<gfx_vk_descriptor_set_binding*>(record);
}

// Static sets.

gfx_vk_descriptor_buffer_static::gfx_vk_descriptor_buffer_static(
    gfx_vk_logical_device* device, gfx_vk_descriptor_buffer_layout* layout, uint32_t set_index)
    : gfx_descriptor_set_static(device, layout, set_index)
    , m_layout(gfx_object_handle<gfx_vk_descriptor_buffer_layout>::retain(layout))
{
    m_record.set_index = set_index;
}

// The native pointer refers to m_record inside this object, so it is cleared before the members
// are destroyed.
gfx_vk_descriptor_buffer_static::~gfx_vk_descriptor_buffer_static() { m_native = nullptr; }

// Starts a rewrite that end_rewrite must complete. A size of 0 still allocates one byte, so an
// empty set has a buffer too. The record keeps pointing at the former memory until end_rewrite.
uint8_t* gfx_vk_descriptor_buffer_static::begin_rewrite(uint64_t size)
{
    gfx_vk_logical_device* vk_device = static_cast<gfx_vk_logical_device*>(device());
    // The previous buffer is released to its own deferred lifetime: command buffers in flight may read it.
    m_buffer = vk_device->create_static_buffer(
        std::max<uint64_t>(size, 1), gfx_buffer_usage_descriptor, 0, "descriptor buffer", 0);
    GFX_ASSERT_MSG(m_buffer, "No static buffer for descriptors");
    return static_cast<uint8_t*>(m_buffer->begin_specify());
}

// Closes the write and points the record at the buffer's memory twice: at once, so the set can be
// bound right away, and again from a continuation when the buffer is ready.
void gfx_vk_descriptor_buffer_static::end_rewrite()
{
    m_buffer->end_specify();
    // Bound from now on: the transfer coordinator submits the upload before the draws recorded after it.
    m_record.set_memory(m_buffer->get_memory_ref());
    auto* task = new descriptor_static_refresh_task;
    task->set = gfx_object_handle<gfx_vk_descriptor_buffer_static>::retain(this);
    task->buffer = m_buffer;
    // Without a run loop there is nothing to post the task to, so it then runs inline.
    const uint8_t context = runloop_exists() ? job_system::runloop : job_system::run_inline;
    m_buffer->add_continuation(UTL_continuation(task, context));
}
