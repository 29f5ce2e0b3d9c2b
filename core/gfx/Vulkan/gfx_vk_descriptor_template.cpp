// Descriptor update templates: the records of binding data, the write cache's comparison, writes into sets from
// the pools, pushes into command buffers, and the write statistics.
//
// Index:
//   statistics
//   binding data access, the default texture
//   gfx_vk_descriptor_update_template: construction, the Vulkan template, write_records
//   gfx_vk_descriptor_set_update_template: matches, update, push
//   gfx_vk_write_set_for_draw

#include "core/gfx/Vulkan/gfx_vk_descriptor_template.h"

#include "core/debug/tunables.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_command_functions.h"
#include "core/gfx/Vulkan/gfx_vk_defer_destroy.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_layout.h"
#include "core/gfx/Vulkan/gfx_vk_descriptor_pool.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_sampler.h"
#include "core/gfx/gfx_2d_hooks.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_texture.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstring>

namespace {

// Counts kept as atomics (templates are written on several recording threads) and published whole.
struct descriptor_write_counters {
    // The enumerators index values, vars, counts and the names array alike, so a new counter goes
    // before size and its name goes at the same position in the list.
    enum index : uint32_t {
        templates,
        hit,
        miss_layout,
        miss_set,
        miss_template,
        miss_compatible,
        miss_fresh,
        miss_generation,
        count,
        count_static,
        count_no_set,
        push,
        size,
    };
    float values[size] = {};
    tunable_var vars[size];
    // The exact totals. The floats in values are copies for display: a float holds whole numbers
    // exactly only up to 16777216.
    std::atomic<int64_t> counts[size] = {};

    descriptor_write_counters()
    {
        static const char* const names[size] = {
            "gfx/vulkan/descriptors/num_descriptor_templates",
            "gfx/vulkan/descriptors/write/hit",
            "gfx/vulkan/descriptors/write/miss/layout",
            "gfx/vulkan/descriptors/write/miss/set",
            "gfx/vulkan/descriptors/write/miss/template",
            "gfx/vulkan/descriptors/write/miss/compatible",
            "gfx/vulkan/descriptors/write/miss/fresh",
            "gfx/vulkan/descriptors/write/miss/generation",
            "gfx/vulkan/descriptors/write/count",
            "gfx/vulkan/descriptors/write/count_static",
            "gfx/vulkan/descriptors/write/count_no_set",
            "gfx/vulkan/descriptors/bind_count/push",
        };
        // The template count goes down again when a template is destroyed, while the other entries
        // count events, hence the two different flags.
        for (uint32_t i = 0; i < size; ++i)
            tunable_bind_float(vars[i], &values[i], names[i], i == templates ? tunable_statistic : tunable_per_frame);
    }

    void add(index which, int64_t delta = 1)
    {
        // fetch_add returns the total from before the addition, so delta is added once more: with
        // 41 stored and a delta of 1 it returns 41, and 42 is published.
        const int64_t value = counts[which].fetch_add(delta, std::memory_order_relaxed) + delta;
        // The array holds plain floats because the tunables are bound to their addresses;
        // atomic_ref makes this store atomic without changing the type.
        std::atomic_ref<float>(values[which]).store(float(value));
    }
};
descriptor_write_counters s_descriptor_writes;

// Copies the value out byte by byte, so binding data needs no particular alignment. T has to be
// trivially copyable.
template <class T> T read_binding_slot(const uint8_t* data, uint32_t offset)
{
    T value;
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}

// The kinds as write_records treats them: 1, 3 and 4 are images (1 with its own sampler), 2 is a
// sampler alone, and the rest are buffers, of which 7 and 8 take a dynamic offset.
bool is_image_binding_kind(uint32_t kind) { return kind == 1 || kind == 3 || kind == 4; }

// Slots a set's records take: the layout's count, or more when a binding reaches further.
uint32_t descriptor_record_count(const gfx_descriptor_set_layout& layout, uint32_t set_index)
{
    uint32_t count = set_index < k_gfx_max_descriptor_sets ? layout.desc().element_count[set_index] : 0;
    for (const gfx_binding_desc& binding : layout.desc().bindings) {
        if (binding.set == set_index)
            count = std::max(count, binding.first_element + binding.count);
    }
    return count;
}

using descriptor_record_buffer = boost::container::small_vector<gfx_vk_descriptor_record, 32>;
using descriptor_offset_buffer = boost::container::small_vector<uint32_t, 32>;

}

// Picks the image whose view and sampler go into a slot. A null image and one without a view both
// end at the default texture, and write_records dereferences the result without a further check.
gfx_bindable_image* gfx_vk_slot_image(gfx_bindable_image* image)
{
    // An image whose memory is not bound yet (a texture still loading) has no view to write: it samples the default
    // texture until its storage arrives, when the write cache sees the new view and writes it.
    if (image && image->m_view_handle != 0)
        return image;
    // The registered service is optional: without it, or without its callback, the default texture
    // of the 2D code is used.
    const auto services = UTL_services<gfx_vk_descriptor_services>::get();
    gfx_bindable_image* fallback
        = (services && services->default_texture) ? services->default_texture() : gfx_2d_default_texture();
    GFX_ASSERT_MSG(fallback != nullptr, "An image slot is empty and there is no default texture to write instead");
    return fallback;
}

// The base.

gfx_vk_descriptor_update_template::gfx_vk_descriptor_update_template(
    gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc)
    : gfx_descriptor_set_update_template(layout, desc)
    , m_device(device)
{
    GFX_ASSERT(device != nullptr);
    // Checked once here because vk_layout() later uses a static_cast, which would not notice a
    // layout of another type.
    GFX_ASSERT_MSG(dynamic_cast<gfx_vk_descriptor_layout*>(layout) != nullptr,
        "Descriptor update templates need a layout of this device");
}

gfx_vk_descriptor_update_template::~gfx_vk_descriptor_update_template()
{
    if (m_template == VK_NULL_HANDLE)
        return;
    // The deferred call may run after this object is gone, so it captures copies of the device and
    // the handle instead of this.
    const VkDevice vk_device = m_device->get_device();
    const VkDescriptorUpdateTemplate handle = m_template;
    gfx_vk_defer_destroy(m_device, [vk_device, handle] {
        vkDestroyDescriptorUpdateTemplate(vk_device, handle, g_vk_allocation_callbacks);
        // Counted down when the Vulkan object is really destroyed, so the statistic still includes
        // templates whose destruction is pending.
        s_descriptor_writes.add(descriptor_write_counters::templates, -1);
    });
}

gfx_vk_descriptor_layout* gfx_vk_descriptor_update_template::vk_layout() const
{
    return static_cast<gfx_vk_descriptor_layout*>(layout());
}

bool gfx_vk_descriptor_update_template::is_push() const { return vk_layout()->is_push_set(set_index()); }

// Describes to Vulkan where each binding's descriptors lie in an array of records, so that one
// pointer to the records is enough to write or push the whole set. Needs the layout's Vulkan
// handles to exist already.
void gfx_vk_descriptor_update_template::create_template()
{
    std::vector<VkDescriptorUpdateTemplateEntry> template_entries;
    for (const gfx_binding_desc& binding : bindings()) {
        VkDescriptorUpdateTemplateEntry entry {};
        entry.dstBinding = binding.binding;
        entry.dstArrayElement = 0;
        entry.descriptorCount = binding.count;
        entry.descriptorType = gfx_vk_descriptor_type(uint32_t(binding.type));
        // Vulkan reads from the start of each record, where the image or buffer info lies, and
        // steps over the extra word. A binding with first element 3 and count 2 is read at bytes
        // 96 and 128.
        entry.offset = size_t(binding.first_element) * sizeof(gfx_vk_descriptor_record);
        entry.stride = sizeof(gfx_vk_descriptor_record);
        template_entries.push_back(entry);
    }
    // Vulkan does not accept an update template without entries.
    GFX_ASSERT(!template_entries.empty());

    const gfx_vk_descriptor_layout* layout = vk_layout();
    VkDescriptorUpdateTemplateCreateInfo template_info {};
    template_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
    template_info.descriptorUpdateEntryCount = uint32_t(template_entries.size());
    template_info.pDescriptorUpdateEntries = template_entries.data();
    template_info.descriptorSetLayout = layout->set_layout(set_index());
    // The two template types read different fields: a push template goes by bind point, pipeline
    // layout and set number and ignores descriptorSetLayout, while a set template needs only
    // descriptorSetLayout.
    if (is_push()) {
        template_info.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS_KHR;
        template_info.pipelineBindPoint = layout->module_facts().pipeline_type == gfx_pipeline_type::compute_pipeline
            ? VK_PIPELINE_BIND_POINT_COMPUTE
            : VK_PIPELINE_BIND_POINT_GRAPHICS;
        template_info.pipelineLayout = layout->pipeline_layout();
        template_info.set = set_index();
    } else {
        template_info.templateType = VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
    }
    // The device is reached as the result check's text names it.
    auto get_device = [this] { return m_device; };
    GFX_VK_CHECK(vkCreateDescriptorUpdateTemplate(
        get_device()->get_device(), &template_info, g_vk_allocation_callbacks, &m_template));
    s_descriptor_writes.add(descriptor_write_counters::templates);
}

// Translates binding data into descriptor records, one per slot, without any Vulkan write. update
// passes the set's own arrays; matches and push pass temporary ones and no references. The records
// array must reach every slot of the bindings, as descriptor_record_count ensures for the
// temporary ones.
void gfx_vk_descriptor_update_template::write_records(const void* data, gfx_vk_descriptor_record* records,
    bool is_static, uint32_t* dynamic_offsets, gfx_object_handle<gfx_object>* references) const
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A dynamic index past the set's offsets would write outside the set's array.
    const uint32_t dynamic_count = vk_layout()->dynamic_offset_count(set_index());
    for (const gfx_binding_desc& binding : bindings()) {
        const uint32_t kind = uint32_t(binding.type);
        const uint32_t element_bytes = gfx_binding_type_element_bytes(kind);
        for (uint32_t element = 0; element < binding.count; ++element) {
            const uint32_t slot = binding.first_element + element;
            // The data is packed by element size while records have a fixed size, so the two
            // positions differ: with data offset 16 and 8-byte elements, element 2 is read at byte
            // 32 but goes to record first_element + 2.
            const uint32_t offset = binding.data_offset + element * element_bytes;
            gfx_vk_descriptor_record& record = records[slot];
            // Cleared first because each kind fills only some of the fields; a sampler slot, for
            // example, leaves the image view null.
            record = gfx_vk_descriptor_record {};
            gfx_object* referenced = nullptr;
            if (is_image_binding_kind(kind)) {
                gfx_bindable_image* source = read_binding_slot<gfx_bindable_image*>(bytes, offset);
                gfx_bindable_image* image = gfx_vk_slot_image(source);
                record.image.sampler = kind == 1 ? gfx_vk_sampler_handle(image->m_sampler.get()) : VK_NULL_HANDLE;
                record.image.imageView = reinterpret_cast<VkImageView>(image->m_view_handle);
                // A static set is written once for many binds, so it names the shader-read layout
                // whatever the image's layout is now. Other sets take the current layout, and a
                // change of it makes matches report a miss.
                record.image.imageLayout = is_static ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                                     : static_cast<VkImageLayout>(image->m_layout);
                // The slot's own image is recorded, not the substitute: a texture still loading
                // leaves its own pointer here beside the default texture's view.
                record.extra = reinterpret_cast<uint64_t>(source);
                referenced = source; // the default texture is never referenced
            } else if (kind == 2) {
                gfx_sampler* sampler = read_binding_slot<gfx_sampler*>(bytes, offset);
                // Unlike an image slot, an empty sampler slot has no default to fall back on.
                GFX_ASSERT_MSG(sampler != nullptr, "Sampler binding %s is empty", binding.name.c_str());
                record.image.sampler = gfx_vk_sampler_handle(sampler);
                record.extra = reinterpret_cast<uint64_t>(sampler);
                referenced = sampler;
            } else {
                gfx_memory_ref range;
                // Kinds 5 and 7 carry a pointer to a buffer object, which a static set can retain.
                // The other buffer kinds carry the memory reference itself, so there is no object
                // to retain and referenced stays null.
                if (kind == 5 || kind == 7) {
                    gfx_buffer* buffer = read_binding_slot<gfx_buffer*>(bytes, offset);
                    GFX_ASSERT_MSG(buffer != nullptr, "Uniform buffer binding %s is empty", binding.name.c_str());
                    range = buffer->get_memory_ref();
                    referenced = buffer->object_base();
                } else {
                    range = read_binding_slot<gfx_memory_ref>(bytes, offset);
                }
                const bool dynamic = kind == 7 || kind == 8;
                record.buffer.buffer = reinterpret_cast<VkBuffer>(range.buffer);
                // A dynamic buffer's offset is supplied at bind time, so the record holds 0 and
                // the set can serve other offsets unchanged. A range at offset 512 with size 256
                // gives record offset 0, range 256 and dynamic offset 512.
                record.buffer.offset = dynamic ? 0 : range.offset;
                record.buffer.range = range.size;
                record.extra = range.device_address;
                // The sum is taken in 64 bits so that a large index cannot wrap around and pass
                // the bounds test.
                if (dynamic && dynamic_offsets && binding.dynamic_index != gfx_mapping_none
                    && uint64_t(binding.dynamic_index) + element < dynamic_count)
                    dynamic_offsets[binding.dynamic_index + element] = uint32_t(range.offset);
            }
            // Both tests are needed: matches passes is_static for a static set but no references,
            // since a comparison must not change what the set keeps alive.
            if (is_static && references)
                references[slot] = gfx_object_handle<gfx_object>::retain(referenced);
        }
    }
}

// The descriptor-set path.

gfx_vk_descriptor_set_update_template::gfx_vk_descriptor_set_update_template(
    gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc)
    : gfx_vk_descriptor_update_template(device, layout, desc)
{
    // The base constructor leaves m_template null, and both update and push need it.
    create_template();
}

// Tells whether the set's current record already holds what data asks for. The cheap identity
// checks come first; then the data is translated into temporary records and compared slot by slot.
// It is not a pure test: changed dynamic offsets are stored in the record on the way.
bool gfx_vk_descriptor_set_update_template::matches(gfx_descriptor_set& set, const void* data)
{
    gfx_vk_descriptor_set_record* record = gfx_vk_set_record(set);
    // A set object that was never written has nothing to compare, and this case is not counted as
    // a miss.
    if (!record)
        return false;
    if (record->pool->layout() != layout()) {
        s_descriptor_writes.add(descriptor_write_counters::miss_layout);
        return false;
    }
    if (record->set_index != set_index()) {
        s_descriptor_writes.add(descriptor_write_counters::miss_set);
        return false;
    }
    // A fresh record has a null writer and fails here, so its zeroed contents are never compared.
    if (record->writer != this) {
        s_descriptor_writes.add(descriptor_write_counters::miss_template);
        return false;
    }

    const uint32_t slots = descriptor_record_count(*layout(), set_index());
    descriptor_record_buffer fresh(slots);
    descriptor_offset_buffer offsets(std::max<uint32_t>(record->dynamic_offset_count, 1), 0u);
    // Passing the set's own is_static makes the image layouts come out exactly as update would
    // write them; otherwise static sets could miss on layout alone.
    write_records(data, fresh.data(), set.is_static(), offsets.data(), nullptr);

    bool offsets_changed = false;
    for (const gfx_binding_desc& binding : bindings()) {
        const uint32_t kind = uint32_t(binding.type);
        for (uint32_t element = 0; element < binding.count; ++element) {
            const uint32_t slot = binding.first_element + element;
            const gfx_vk_descriptor_record& cached = record->records[slot];
            const gfx_vk_descriptor_record& wanted = fresh[slot];
            bool same = true;
            // The extra word is left out of the comparison: Vulkan sees only sampler, view and
            // layout, so a different source object with the same three is still a hit.
            if (is_image_binding_kind(kind)) {
                same = cached.image.sampler == wanted.image.sampler && cached.image.imageView == wanted.image.imageView
                    && cached.image.imageLayout == wanted.image.imageLayout;
            } else if (kind == 2) {
                same = cached.image.sampler == wanted.image.sampler;
            } else {
                // For dynamic kinds both offsets are 0 here, so a range that only moved within its
                // buffer passes and is handled below.
                same = cached.buffer.buffer == wanted.buffer.buffer && cached.buffer.offset == wanted.buffer.offset
                    && cached.buffer.range == wanted.buffer.range;
                const bool dynamic = kind == 7 || kind == 8;
                if (same && dynamic && binding.dynamic_index != gfx_mapping_none) {
                    const uint32_t index = binding.dynamic_index + element;
                    // A moved dynamic offset needs a new bind but no descriptor write: going from
                    // 256 to 512 updates the array, raises the version and still counts as a hit.
                    if (index < record->dynamic_offset_count && record->offsets[index] != offsets[index]) {
                        record->offsets[index] = offsets[index];
                        offsets_changed = true;
                    }
                }
            }
            if (!same) {
                s_descriptor_writes.add(descriptor_write_counters::miss_compatible);
                return false;
            }
        }
    }
    // Raised once however many offsets moved. The VkDescriptorSet stays the same, so the version
    // is what shows that its binding has changed.
    if (offsets_changed)
        ++record->version;
    s_descriptor_writes.add(descriptor_write_counters::hit);
    return true;
}

// Writes into a newly acquired set rather than the current one, because command buffers already
// recorded may still use the old contents, and Vulkan forbids changing an ordinary set while it is
// in use.
void gfx_vk_descriptor_set_update_template::update(gfx_descriptor_set& set, const void* data)
{
    auto* layout = dynamic_cast<gfx_vk_descriptor_set_layout*>(this->layout());
    GFX_ASSERT_MSG(layout != nullptr, "Descriptor sets are written through a descriptor-set layout");
    gfx_vk_descriptor_set_record* record = gfx_vk_acquire_set(layout, set_index(), set);
    // Stored as a pointer to the binding base, because gfx_vk_set_record casts back through that
    // same type.
    set.m_native = static_cast<gfx_vk_descriptor_set_binding*>(record);

    // The record's own array is filled, so it serves both as the source for the Vulkan write below
    // and as the cache for the next matches.
    write_records(
        data, record->records, set.is_static(), record->offsets, set.is_static() ? record->references : nullptr);
    record->writer = this;
    // A streaming set arrives with version 0 and leaves with 1; a static set arrives with 1,
    // meaning in use, and leaves with 2.
    ++record->version;
    s_descriptor_writes.add(
        set.is_static() ? descriptor_write_counters::count_static : descriptor_write_counters::count);
    // Pools of a pushed set allocate no Vulkan sets, so there the records are filled without a
    // Vulkan write.
    if (record->set != VK_NULL_HANDLE)
        vkUpdateDescriptorSetWithTemplate(m_device->get_device(), record->set, m_template, record->records);
}

// Records the descriptors straight into the command buffer. No pool set is involved and nothing is
// compared, so each call writes the whole set again.
void gfx_vk_descriptor_set_update_template::push(
    gfx_vk_command_buffer& buffer, VkPipelineLayout layout, const void* data)
{
    GFX_ASSERT_MSG(is_push(), "Set %u is not written with push descriptors", set_index());
    descriptor_record_buffer records(descriptor_record_count(*this->layout(), set_index()));
    // Only there to satisfy write_records; the offsets are dropped afterwards, since Vulkan allows
    // no dynamic buffers in a push set.
    descriptor_offset_buffer offsets(std::max<uint32_t>(vk_layout()->dynamic_offset_count(set_index()), 1), 0u);
    write_records(data, records.data(), false, offsets.data(), nullptr);
    // Vulkan consumes the records during this call, so they may live on the stack. The layout
    // passed in has to be compatible with the one the template was created with.
    buffer.functions().vkCmdPushDescriptorSetWithTemplateKHR(
        buffer.vk_command_buffer(), m_template, layout, set_index(), records.data());
    s_descriptor_writes.add(descriptor_write_counters::push);
}

void gfx_vk_write_set_for_draw(
    gfx_vk_command_buffer& buffer, gfx_vk_descriptor_update_template& update, gfx_descriptor_set& set, const void* data)
{
    // A pushed set is complete once pushed: set is left untouched and nothing is bound. A template
    // of the descriptor-buffer path fails the cast and continues below.
    if (auto* pushed = dynamic_cast<gfx_vk_descriptor_set_update_template*>(&update); pushed && pushed->is_push()) {
        pushed->push(buffer, buffer.bound_pipeline_layout(), data);
        return;
    }
    if (!update.matches(set, data))
        update.update(set, data);
    // Needed after a hit too, because matches may have changed the dynamic offsets, or another set
    // may be bound at this index.
    buffer.bind_descriptor_set(&set);
}

gfx_object_handle<gfx_descriptor_set_layout> gfx_vk_create_descriptor_layout(
    gfx_vk_logical_device* device, gfx_shader_module* module, const gfx_descriptor_layout_desc& desc)
{
    // The layout, template and static-set factories all branch on this same device flag, so the
    // objects they make for one device belong to the same path, which the casts between them rely
    // on.
    if (device->use_descriptor_buffers())
        return gfx_object_handle<gfx_descriptor_set_layout>(new gfx_vk_descriptor_buffer_layout(device, module, desc));
    return gfx_object_handle<gfx_descriptor_set_layout>(new gfx_vk_descriptor_set_layout(device, module, desc));
}

gfx_object_handle<gfx_descriptor_set_update_template> gfx_vk_create_descriptor_template(
    gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc)
{
    if (device->use_descriptor_buffers()) {
        return gfx_object_handle<gfx_descriptor_set_update_template>(
            new gfx_vk_descriptor_buffer_update_template(device, layout, desc));
    }
    return gfx_object_handle<gfx_descriptor_set_update_template>(
        new gfx_vk_descriptor_set_update_template(device, layout, desc));
}

gfx_object_handle<gfx_descriptor_set> gfx_vk_create_static_descriptor_set(
    gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, uint32_t set_index)
{
    GFX_ASSERT_MSG(layout != nullptr && set_index < k_gfx_max_descriptor_sets,
        "A static descriptor set needs a layout and a set index below 4");
    if (device->use_descriptor_buffers()) {
        // The cast yields null for a layout of the other path, so a mix-up stops at the assert
        // below instead of reaching the constructor.
        auto* buffer_layout = dynamic_cast<gfx_vk_descriptor_buffer_layout*>(layout);
        GFX_ASSERT_MSG(
            buffer_layout != nullptr, "Static descriptor sets need a descriptor-buffer layout of this device");
        return gfx_object_handle<gfx_descriptor_set>(
            new gfx_vk_descriptor_buffer_static(device, buffer_layout, set_index));
    }
    auto* set_layout = dynamic_cast<gfx_vk_descriptor_set_layout*>(layout);
    GFX_ASSERT_MSG(set_layout != nullptr, "Static descriptor sets need a descriptor-set layout of this device");
    return gfx_object_handle<gfx_descriptor_set>(new gfx_vk_descriptor_set_static(device, set_layout, set_index));
}

// Reads the exact integer counts rather than the published floats. Each is loaded separately, so
// while other threads write, the numbers need not belong to one moment.
gfx_vk_descriptor_write_statistics gfx_vk_read_descriptor_write_statistics()
{
    auto read = [](descriptor_write_counters::index which) {
        return s_descriptor_writes.counts[which].load(std::memory_order_relaxed);
    };
    gfx_vk_descriptor_write_statistics statistics;
    statistics.templates = read(descriptor_write_counters::templates);
    statistics.hit = read(descriptor_write_counters::hit);
    statistics.miss_layout = read(descriptor_write_counters::miss_layout);
    statistics.miss_set = read(descriptor_write_counters::miss_set);
    statistics.miss_template = read(descriptor_write_counters::miss_template);
    statistics.miss_compatible = read(descriptor_write_counters::miss_compatible);
    statistics.count = read(descriptor_write_counters::count);
    statistics.count_static = read(descriptor_write_counters::count_static);
    statistics.push = read(descriptor_write_counters::push);
    return statistics;
}
