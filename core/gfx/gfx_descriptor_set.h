#pragma once
// Descriptor sets: how shaders reach their resources. A layout holds one list of binding descriptions from a
// shader module's mapping file; an update template selects the bindings of one set that a shader instance writes;
// a set is written from a data block through a template, in which each binding's elements start at the binding's
// data offset (image and sampler elements are object pointers, buffer elements buffer references).
//
// Sets come in two kinds: static sets, counted objects written once and kept, and streaming sets, owned by value
// by the drawing code and rewritten for every new command buffer and whenever the data changed. The back end owns
// the native pools and handles and derives its own classes. Sets are written on the thread that records the
// command buffer that uses them.

#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_shader_mapping.h"

#include <cstdint>
#include <span>
#include <vector>

class gfx_command_buffer;
class gfx_queue;
class gfx_shader_module;
class gfx_descriptor_set_layout;
class gfx_descriptor_set_update_template;

// The common part of both kinds. Not counted by itself: a static set counts through its object, a streaming set is
// owned by value.
class gfx_descriptor_set {
public:
    gfx_descriptor_set(gfx_queue* root_queue, bool is_static)
        : m_root_queue(root_queue)
        , m_static(is_static)
    {
    }
    virtual ~gfx_descriptor_set() = default;
    gfx_descriptor_set(const gfx_descriptor_set&) = delete;
    gfx_descriptor_set& operator=(const gfx_descriptor_set&) = delete;

    // The counted object behind the set, for handles; null for a set owned by value.
    virtual gfx_object* object_base() { return nullptr; }

    // Images bound by a static set are taken to be in the sampled state; otherwise the back end binds each image
    // in its current state.
    bool is_static() const { return m_static; }
    // Tells the back end when a native set is no longer in use.
    gfx_queue* root_queue() const { return m_root_queue; }

    // The back end's current native set record (null until the first write).
    void* m_native = nullptr;

private:
    gfx_queue* m_root_queue = nullptr; // not owned
    bool m_static = false;
};

class gfx_descriptor_set_static : public gfx_descriptor_set, public gfx_resource {
public:
    // The data and count are the back end's to interpret.
    gfx_descriptor_set_static(gfx_logical_device* device, const void* data, uint32_t count);

    gfx_object* object_base() override { return this; }

    const void* data() const { return m_data; }
    uint32_t count() const { return m_count; }

private:
    const void* m_data = nullptr;
    uint32_t m_count = 0;
};

// A shader instance's templates, one per set (null where the set has none), as its record holds them.
using gfx_descriptor_template_span
    = std::span<const gfx_object_handle<gfx_descriptor_set_update_template>, k_gfx_max_descriptor_sets>;

class gfx_descriptor_set_streaming : public gfx_descriptor_set {
public:
    gfx_descriptor_set_streaming(gfx_logical_device* device, gfx_queue* root_queue);

    // Writes the set through the template of the given set index when it was last written for an earlier command
    // buffer than this one, or when the template says its contents differ from what the data would produce; then
    // remembers the buffer's generation. Otherwise does nothing. A set index without a template is fatal.
    void update_if_stale(
        gfx_command_buffer* buffer, gfx_descriptor_template_span templates, const void* data, uint32_t set_index);

    gfx_logical_device* device() const { return m_device; }
    // The generation of the command buffer the set was last written for; 0 before the first write.
    uint64_t written_generation() const { return m_generation; }

private:
    gfx_logical_device* m_device = nullptr; // not owned
    uint64_t m_generation = 0;
};

// One layout of a shader module: a copy of its description. The module owns its layouts.
class gfx_descriptor_set_layout : public gfx_object {
public:
    gfx_descriptor_set_layout(gfx_shader_module* module, const gfx_descriptor_layout_desc& desc);

    const gfx_descriptor_layout_desc& desc() const { return m_desc; }
    gfx_shader_module* module() const { return m_module; }

private:
    gfx_descriptor_layout_desc m_desc;
    gfx_shader_module* m_module = nullptr; // not owned: the module outlives its layouts
};

// The bindings of a layout that a template writes: those of its set whose binding numbers its entries name, in
// the layout's order, each at most once.
[[nodiscard]] std::vector<gfx_binding_desc> gfx_select_template_bindings(
    const gfx_descriptor_layout_desc& layout, const gfx_update_template_desc& desc);

class gfx_descriptor_set_update_template : public gfx_object {
public:
    // Takes a reference to the layout.
    gfx_descriptor_set_update_template(gfx_descriptor_set_layout* layout, const gfx_update_template_desc& desc);

    // Whether the set's current native contents are exactly what writing the data would produce.
    virtual bool matches(gfx_descriptor_set& set, const void* data) = 0;
    // Takes a fresh native set and writes all of the template's bindings from the data.
    virtual void update(gfx_descriptor_set& set, const void* data) = 0;

    gfx_descriptor_set_layout* layout() const { return m_layout.get(); }
    const gfx_update_template_desc& desc() const { return m_desc; }
    const std::vector<gfx_binding_desc>& bindings() const { return m_bindings; }

private:
    gfx_object_handle<gfx_descriptor_set_layout> m_layout;
    gfx_update_template_desc m_desc;
    std::vector<gfx_binding_desc> m_bindings;
};
