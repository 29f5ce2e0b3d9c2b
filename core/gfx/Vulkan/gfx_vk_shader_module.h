#pragma once
// gfx_vk_shader_module: a shader module (gfx_shader_module.h) on Vulkan. The base has loaded the module's mapping
// and archive; this class turns them into Vulkan objects on demand: one VkShaderModule per SPIR-V stage index
// ("<name>_<index>.spv" of the archive), one shader per (instance, specialisation-constant values) and the
// module's pipeline cache.
//
// Building is asynchronous. Callers ask the module to build graphics or compute pipelines and get their
// continuation dispatched when the work is done; the requests of one module run one at a time, in posting order,
// on the module's serial executor, and a graphics request holds the executor until all of its pipelines exist.
// Drawing code later asks get_shader for the shader of a specialisation and binds it; the command buffer reaches
// it through gfx_vk_shader_binding.
//
// Shaders are owned by the module and live until a reload (open_archive), which forgets them; the program never
// destroys a module. The destructor (tests) frees the shaders with their pipelines, the Vulkan shader modules and
// the pipeline cache, so nothing may be drawing with them any more.
//
// Threads: build requests from any thread; the build tasks on pool workers, one at a time per module; get_shader
// and the statistics from any thread, under the module's reader/writer lock. Only build tasks, reloads and the first
// get_shader of a compute shader built on first use write the maps; shaders are made under the creation lock.
//
// Index:
//   gfx_vk_shader_key and its hash (pure)
//   gfx_vk_shader, gfx_vk_graphics_shader, gfx_vk_compute_shader
//   gfx_vk_shader_module

#include "core/gfx/Vulkan/gfx_vk_command_buffer.h"
#include "core/gfx/Vulkan/gfx_vk_pipeline.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/gfx/gfx_spin_lock.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <volk.h>

class gfx_vk_logical_device;
class gfx_vk_shader_module;
class serial_executor;

// A shader's identity within its module: the instance id and the specialisation-constant values.
struct gfx_vk_shader_key {
    uint64_t id = 0;
    std::vector<uint32_t> constants;

    friend bool operator==(const gfx_vk_shader_key&, const gfx_vk_shader_key&) = default;
};

// h = 0, then the FNV-1a hash of the id's 8 little-endian bytes and of each constant's 4 little-endian bytes,
// each combined into h as h ^ (v + 0x9e3779b9 + (h << 6) + (h >> 2)).
uint64_t gfx_vk_shader_key_hash_value(const gfx_vk_shader_key& key);

struct gfx_vk_shader_key_hash {
    size_t operator()(const gfx_vk_shader_key& key) const { return size_t(gfx_vk_shader_key_hash_value(key)); }
};

// What both shader kinds share, and the part of the encoder's seam that comes from the module.
class gfx_vk_shader : public gfx_shader, public gfx_vk_shader_binding {
public:
    gfx_vk_shader(gfx_vk_shader_module* module, const gfx_shader_instance_desc& instance, uint32_t category,
        gfx_pipeline_type type);

    gfx_pipeline_type type() const { return m_type; }
    gfx_vk_shader_module* vk_module() const { return m_vk_module; }
    // The instance's layout object and the pipeline layout every pipeline of the shader uses.
    gfx_descriptor_set_layout* layout() const { return m_layout.get(); }
    VkPipelineLayout vk_pipeline_layout() const { return m_pipeline_layout; }

    // Statistics for one owner (null: all).
    virtual uint32_t count_pipeline_sets(const void* owner) const = 0;
    virtual uint32_t count_target_tables(const void* owner) const = 0;
    virtual uint32_t count_pipelines(const void* owner) const = 0;

    // gfx_vk_shader_binding, the module's part.
    uint32_t category() const override { return m_category; }
    std::string module_name() const override;
    int32_t global_set_index() const override;
    int32_t per_draw_set_index() const override;
    uint32_t descriptor_set_count() const override;
    gfx_descriptor_set_update_template* set_template(int32_t primitive_set, uint32_t set_index) const override;
    void work_group_size(uint32_t size[3]) const override;
    void report_failure(gfx_command_buffer* buffer) override;

protected:
    gfx_vk_shader_module* m_vk_module = nullptr; // not owned
    uint32_t m_category = 0;
    uint32_t m_work_group[3] = {};
    gfx_pipeline_type m_type = gfx_pipeline_type::graphics_pipeline;
    gfx_object_handle<gfx_descriptor_set_layout> m_layout;
    gfx_descriptor_set_update_template* m_templates[k_gfx_max_descriptor_sets] = {}; // the instance holds them
    VkPipelineLayout m_pipeline_layout = VK_NULL_HANDLE;
};

// Vertex and fragment stages, grouped into pipeline sets by (vertex module, fragment module, vertex-input word).
class gfx_vk_graphics_shader final : public gfx_vk_shader {
public:
    // Primitive records with the same modules and vertex-input word share one pipeline set.
    gfx_vk_graphics_shader(gfx_vk_shader_module* module, const gfx_shader_instance_desc& instance,
        boost::container::small_vector<gfx_vk_graphics_primitive_desc, 8> primitives, uint32_t category,
        VkPipelineCache cache);

    // The vertex-input word of the first primitive set.
    uint32_t get_id() const override;
    const boost::container::small_vector<gfx_vk_graphics_primitive_desc, 8>& primitives() const { return m_primitives; }
    // The distinct pipeline sets, in order of first use.
    std::span<const std::unique_ptr<gfx_vk_graphics_pipeline_set>> pipeline_sets() const { return m_sets; }

    uint32_t count_pipeline_sets(const void* owner) const override;
    uint32_t count_target_tables(const void* owner) const override;
    uint32_t count_pipelines(const void* owner) const override;

    bool is_compute() const override { return false; }
    uint32_t primitive_set_count() const override { return uint32_t(m_primitives.size()); }
    uint32_t primitive_set_vertex_input(uint32_t primitive_set) const override;
    VkPipelineLayout pipeline_layout(int32_t primitive_set) const override;
    VkPipeline find_pipeline(int32_t primitive_set, const gfx_graphics_pipeline_desc& key,
        const gfx_rendering_pipeline_info& target) override;
    VkPipeline compute_pipeline() const override { return VK_NULL_HANDLE; }

private:
    boost::container::small_vector<gfx_vk_graphics_primitive_desc, 8> m_primitives;
    std::vector<std::unique_ptr<gfx_vk_graphics_pipeline_set>> m_sets;
};

// One compute pipeline, made when the shader is.
class gfx_vk_compute_shader final : public gfx_vk_shader {
public:
    gfx_vk_compute_shader(gfx_vk_shader_module* module, const gfx_shader_instance_desc& instance,
        const gfx_shader_stage_set& stage, VkShaderModule shader_module, std::span<const uint32_t> constants,
        VkPipelineCache cache);
    ~gfx_vk_compute_shader() override;

    uint32_t get_id() const override { return 0; }
    uint32_t count_pipeline_sets(const void*) const override { return 1; }
    uint32_t count_target_tables(const void*) const override { return 0; }
    uint32_t count_pipelines(const void*) const override { return 1; }

    bool is_compute() const override { return true; }
    uint32_t primitive_set_count() const override { return 0; }
    uint32_t primitive_set_vertex_input(uint32_t) const override { return 0; }
    VkPipelineLayout pipeline_layout(int32_t) const override { return m_pipeline_layout; }
    VkPipeline find_pipeline(int32_t, const gfx_graphics_pipeline_desc&, const gfx_rendering_pipeline_info&) override
    {
        return VK_NULL_HANDLE;
    }
    VkPipeline compute_pipeline() const override { return m_pipeline; }

private:
    VkShaderModule m_shader_module = VK_NULL_HANDLE; // not owned
    uint32_t m_stage_index = 0;
    VkPipeline m_pipeline = VK_NULL_HANDLE;
};

class gfx_vk_shader_module final : public gfx_shader_module {
public:
    // Loads everything through the base, then creates the pipeline cache when the device keeps them.
    gfx_vk_shader_module(gfx_vk_logical_device* device, const gfx_shader_module_desc& desc,
        gfx_missing_pipeline_callback missing_pipeline = {});
    ~gfx_vk_shader_module() override;

    // The request's owner is its backend_pointer and the shader's category its backend_value.
    void build_graphics_pipeline(gfx_shader_pipeline_desc& request, UTL_continuation&& done) override;
    void build_compute_pipeline(gfx_shader_pipeline_desc& request, UTL_continuation&& done) override;
    // The built shader of the specialisation for the pass (null: the current one), or null after logging
    // "Missing shader for %s". With the device's pipelines_on_first_use set, a compute request only declares its
    // shader, and the first get_shader of a declared one makes it on the calling thread.
    gfx_shader* get_shader(const gfx_shader_pipeline_desc& request, gfx_render_pass* pass) override;
    // Pipelines built for every owner.
    uint64_t get_num_pipelines() const override { return get_num_pipelines(nullptr); }
    uint64_t get_num_pipelines(const void* owner) const;
    // Forgets every shader and shader module (they stay alive: command buffers may still hold them), then reloads
    // the archive.
    void open_archive() override;
    // Writes the module's cache file into folder (the caller's, ending in "/"), or, given none, into the
    // fingerprint and archive-digest folder below the cache root, which it prepares. Nothing without a cache.
    void save_pipeline_cache(const std::string& folder) override;

    gfx_vk_logical_device* vk_device() const { return m_vk_device; }
    VkPipelineCache pipeline_cache() const { return m_cache; }
    // The VkShaderModule of a stage index, made on first use; a stage the archive lacks, or one whose size is not a
    // multiple of 4, is fatal. Under the creation lock (build tasks and first-use creation).
    VkShaderModule get_spirv_module(uint32_t stage_index);
    // The cache file's path in the cache root for this device and archive.
    std::string pipeline_cache_path() const;
    size_t shader_count() const;

private:
    struct module_task;
    gfx_vk_shader* get_or_create_shader(const gfx_shader_pipeline_desc& request, uint32_t category, uint32_t route);
    // The request as this module builds it: a module that forces the flag builds every request as its secondary
    // variant, using storage for the altered copy.
    const gfx_shader_pipeline_desc& effective_request(
        const gfx_shader_pipeline_desc& request, gfx_shader_pipeline_desc& storage) const;
    // Fills key for the instance and the request's constants; the shader stored under it, or nullptr.
    gfx_vk_shader* find_shader(const gfx_shader_instance_desc& instance, const gfx_shader_pipeline_desc& request,
        gfx_vk_shader_key& key) const;
    void run_graphics_build(gfx_shader_pipeline_desc& request, UTL_continuation& done);
    void run_compute_build(gfx_shader_pipeline_desc& request, UTL_continuation& done);

    gfx_vk_logical_device* m_vk_device = nullptr; // not owned
    VkPipelineCache m_cache = VK_NULL_HANDLE;
    mutable gfx_rw_spin_lock m_lock; // guards m_shaders and m_declared_compute
    // Held while a shader is made: build tasks make them one at a time anyway; a compute shader built on first use
    // is made on a drawing thread beside them, and the SPIR-V map is shared.
    std::mutex m_create_lock;
    serial_executor* m_executor = nullptr; // one reference held
    std::unordered_map<gfx_vk_shader_key, std::unique_ptr<gfx_vk_shader>, gfx_vk_shader_key_hash> m_shaders;
    // Built on first use: the compute requests made and not built yet, by the key of their shader.
    std::unordered_map<gfx_vk_shader_key, gfx_shader_pipeline_desc, gfx_vk_shader_key_hash> m_declared_compute;
    std::unordered_map<uint64_t, VkShaderModule> m_spirv_modules;
    // What a reload forgot: kept alive (and destroyed with the module) because recorded work may still use them.
    std::vector<std::unique_ptr<gfx_vk_shader>> m_retired_shaders;
    std::vector<VkShaderModule> m_retired_modules;
};
