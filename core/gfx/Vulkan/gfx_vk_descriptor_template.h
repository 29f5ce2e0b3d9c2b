#pragma once
// Descriptor update templates and the write cache.
//
// Drawing code describes a set's contents as a block of binding data and writes it through an update template:
// first matches (is the set's last write identical?), and only when it is not, update (take a set and write it).
// Binding data, at each binding's data offset:
//   - images (kinds 1, 3, 4): one gfx_bindable_image pointer per array element (a texture, a view or an
//     attachment); null means the default texture (gfx_vk_descriptor_services);
//   - sampler (kind 2): one gfx_sampler pointer;
//   - uniform buffers (kinds 5, 7): one gfx_buffer pointer, whose get_memory_ref gives the range;
//   - storage buffers (kinds 6, 8): one gfx_memory_ref stored inline.
// The descriptor-set template turns the data into 32-byte descriptor records (gfx_vk_descriptor_pool.h), keeps
// them with the set as its write cache and writes them with one vkUpdateDescriptorSetWithTemplate. For the
// module's push set on a device with push descriptors its VkDescriptorUpdateTemplate is a push template, and the
// records go straight into the command buffer (push). The descriptor-buffer template (gfx_vk_descriptor_buffer.h)
// shares the base and the binding-data rules.
//
// The write of the original program was guarded against access violations inside the driver, with a report of
// what was written; this system has no such guard: a fault there ends the process like any other.
//
// Threads: matches, update and push run on the thread that records the command buffer the set is for; the pool
// work they trigger is locked in the pools. Statistics are float tunables updated without a lock of their own.
//
// Index:
//   the default-texture seam
//   gfx_vk_descriptor_update_template, gfx_vk_descriptor_set_update_template
//   the write statistics

#include "core/gfx/gfx_descriptor_set.h"

#include <cstdint>
#include <functional>
#include <volk.h>

class gfx_bindable_image;
class gfx_vk_command_buffer;
class gfx_vk_descriptor_layout;
class gfx_vk_logical_device;
struct gfx_vk_descriptor_record;
struct gfx_vk_descriptor_set_record;

// What the descriptor writers need of the texture layer, which is built above this one. Installed once by start-up
// (UTL_services); without it an empty image slot is a fatal error, never an invalid descriptor.
struct gfx_vk_descriptor_services {
    // The image written where binding data leaves an image slot empty (the texture manager's default texture).
    std::function<gfx_bindable_image*()> default_texture {};
};

// The image of an image slot: the slot's own once its memory is bound (it has a view), else the default texture.
// Fatal without either.
gfx_bindable_image* gfx_vk_slot_image(gfx_bindable_image* image);

class gfx_vk_descriptor_update_template : public gfx_descriptor_set_update_template {
public:
    ~gfx_vk_descriptor_update_template() override;

    gfx_vk_logical_device* vk_device() const { return m_device; }
    gfx_vk_descriptor_layout* vk_layout() const;
    uint32_t set_index() const { return desc().set; }
    // Null when none was made (a descriptor-buffer template of a set that is not pushed).
    VkDescriptorUpdateTemplate vk_template() const { return m_template; }
    // Whether the template writes the module's push set on a device with push descriptors.
    bool is_push() const;

    // Fills one record per descriptor slot of the set from the binding data, without any Vulkan call. Static sets
    // record images in the sampled layout and keep a reference to every resource they name in references (one per
    // slot; the default texture is not referenced); other sets record each image's current layout. A dynamic
    // buffer's offset goes to dynamic_offsets at its binding's dynamic index; its record has offset 0.
    void write_records(const void* data, gfx_vk_descriptor_record* records, bool is_static, uint32_t* dynamic_offsets,
        gfx_object_handle<gfx_object>* references) const;

protected:
    gfx_vk_descriptor_update_template(
        gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc);
    // Makes m_template: a push template for the push set on a device with push descriptors (bind point compute for
    // compute modules), else a descriptor-set template. A template without entries is fatal
    // ("!template_entries.empty()").
    void create_template();

    gfx_vk_logical_device* m_device = nullptr; // not owned
    VkDescriptorUpdateTemplate m_template = VK_NULL_HANDLE;
};

class gfx_vk_descriptor_set_update_template final : public gfx_vk_descriptor_update_template {
public:
    gfx_vk_descriptor_set_update_template(
        gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc);

    // The set's current record holds exactly what the data would write (dynamic offsets aside: a changed dynamic
    // offset is stored into the set and raises its version, and the set still matches).
    bool matches(gfx_descriptor_set& set, const void* data) override;
    // Takes a set (gfx_vk_acquire_set), makes it the object's current set and writes the data into it.
    void update(gfx_descriptor_set& set, const void* data) override;

    // The push path: the records of the data pushed into the command buffer for the bound pipeline layout.
    void push(gfx_vk_command_buffer& buffer, VkPipelineLayout layout, const void* data);
};

// The device's descriptor-set factory: the descriptor-buffer variants when the device uses descriptor buffers,
// else the descriptor-set ones. A static set needs a layout of this device and one of its set indices.
gfx_object_handle<gfx_descriptor_set_layout> gfx_vk_create_descriptor_layout(
    gfx_vk_logical_device* device, gfx_shader_module* module, const gfx_descriptor_layout_desc& desc);
gfx_object_handle<gfx_descriptor_set_update_template> gfx_vk_create_descriptor_template(
    gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc);
gfx_object_handle<gfx_descriptor_set> gfx_vk_create_static_descriptor_set(
    gfx_vk_logical_device* device, gfx_descriptor_set_layout* layout, uint32_t set_index);

// Writes a set before a draw: pushed when the template is a push template, else written into the set object unless
// it is current, and bound on the command buffer.
void gfx_vk_write_set_for_draw(gfx_vk_command_buffer& buffer, gfx_vk_descriptor_update_template& update,
    gfx_descriptor_set& set, const void* data);

// The write statistics ("gfx/vulkan/descriptors/..."), as numbers.
struct gfx_vk_descriptor_write_statistics {
    int64_t templates = 0;
    int64_t hit = 0;
    int64_t miss_layout = 0;
    int64_t miss_set = 0;
    int64_t miss_template = 0;
    int64_t miss_compatible = 0;
    int64_t count = 0;
    int64_t count_static = 0;
    int64_t push = 0;
};
gfx_vk_descriptor_write_statistics gfx_vk_read_descriptor_write_statistics();
