#pragma once
// Graphics pipelines: every VkPipeline drawn with one pair of vertex and fragment shader modules.
//
// A graphics shader (gfx_vk_shader_module.h) holds one gfx_vk_graphics_pipeline_set per distinct (vertex module,
// fragment module, vertex-input word). The set keeps one table per class of compatible render targets and, in
// each, one pipeline per pipeline key: the requested state reduced to what the target and the device can tell
// apart, so states that draw the same share one pipeline. Pipelines are built ahead of use by background jobs
// that the module's build requests queue; at draw time the command buffer looks the pipeline up and never builds
// one. A missing pipeline is reported in detail and the lookup answers none.
//
// With the device's pipelines_on_first_use set, a build request only declares its (state, target) pairs and queues
// nothing; the first lookup of a declared pair builds its pipeline on the looking thread (a drawing thread, on which
// the device is current; creating a pipeline while a command buffer records is allowed) and every later lookup finds
// it. A pair never declared is still reported and answers none, as above.
//
// Every pipeline uses dynamic rendering (no render pass object) and the module's pipeline cache.
//
// Threads: queue_builds on the module's executor, build jobs on the background queue, find_pipeline on recording
// threads, all at once. Tables and pipelines are only ever added, under the set's reader/writer lock; pipeline
// creation runs without it, and when two jobs (or two first lookups) build the same key the first insertion wins
// and the other pipeline is destroyed. The set is owned by its graphics shader and must outlive the GPU work that used its pipelines.
//
// Index:
//   the pipeline key and its hash (pure)
//   the vertex input of a vertex-input word (pure)
//   gfx_vk_graphics_primitive_desc: what a shader hands to its pipeline set
//   gfx_vk_target_pipeline_table, gfx_vk_graphics_pipeline_set

#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_shader_mapping.h"
#include "core/gfx/gfx_spin_lock.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>
#include <volk.h>

class gfx_descriptor_set_layout;
class gfx_shader_module;
class gfx_vk_logical_device;
class UTL_continuation_group;
struct tunable_var;

// FNV-1a, 64 bits, over the bytes, continuing from basis.
uint64_t gfx_vk_fnv1a(const void* bytes, size_t size, uint64_t basis = 0xcbf29ce484222325ull);

// The pipeline key of a requested state for a target: the state as normalize_for_pass leaves it for the target's
// first colour format, depth format, read-only depth, multisampling and the set's vertex-input word; with extended
// dynamic state also without depth and stencil modes and with the primitive type reduced to its topology class
// (points 0, lines 1, triangles 3), since those are set at draw time.
gfx_graphics_pipeline_desc gfx_vk_pipeline_key(const gfx_graphics_pipeline_desc& state,
    const gfx_rendering_pipeline_info& target, gfx_vertex_components vertex_word, bool extended_dynamic_state);

struct gfx_vk_pipeline_key_hash {
    size_t operator()(const gfx_graphics_pipeline_desc& key) const;
};

// The vertex input of a pipeline: one interleaved binding, an attribute per attribute present in the word at the
// fixed locations of the shaders' inputs (a_vertex 0, a_normal 1, a_color 2, a_texcoord0 6, a_texcoord1 7).
// type_codes holds a code per attribute in the same nibbles: 0 four-byte floats, anything else two-byte
// normalised integers. A component count above 4 is fatal ("Components out of range").
struct gfx_vk_vertex_input {
    uint32_t stride = 0;
    boost::container::small_vector<VkVertexInputAttributeDescription, 5> attributes;
};
gfx_vk_vertex_input gfx_vk_vertex_input_of(gfx_vertex_components vertex_word, uint32_t type_codes);

// One primitive set of a graphics shader, as the shader hands it to its pipeline set.
struct gfx_vk_graphics_primitive_desc {
    tunable_var* num_pipelines = nullptr; // the module's "num_pipelines" statistic
    VkShaderModule vertex_module = VK_NULL_HANDLE;
    uint32_t vertex_index = 0;
    VkShaderModule fragment_module = VK_NULL_HANDLE;
    uint32_t fragment_index = 0;
    gfx_vertex_components vertex_word = 0;
    gfx_descriptor_set_layout* layout = nullptr; // the instance's layout; not owned
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    class gfx_vk_graphics_pipeline_set* pipeline_set = nullptr; // not owned; the shader owns its sets
    boost::container::small_vector<uint32_t, 8> specializations;
    boost::container::small_vector<uint32_t, 8> spec_constants;
    uint8_t variant = 0;
    std::string module_name;
    gfx_shader_module* module = nullptr; // not owned
};

// Pipelines for one class of compatible render targets.
class gfx_vk_target_pipeline_table {
public:
    // Looks the target's formats up in the device's format table; an unknown format, or one that cannot be
    // rendered to, is fatal.
    gfx_vk_target_pipeline_table(gfx_vk_logical_device* device, const gfx_rendering_pipeline_info& target);
    gfx_vk_target_pipeline_table(const gfx_vk_target_pipeline_table&) = delete;
    gfx_vk_target_pipeline_table& operator=(const gfx_vk_target_pipeline_table&) = delete;

    const gfx_rendering_pipeline_info& target() const { return m_target; }
    const VkPipelineRenderingCreateInfo& rendering_info() const { return m_rendering; }
    uint32_t color_count() const { return m_color_count; }

    // Read under the set's lock.
    std::unordered_map<gfx_graphics_pipeline_desc, VkPipeline, gfx_vk_pipeline_key_hash> m_pipelines;
    std::unordered_map<gfx_graphics_pipeline_desc, const void*, gfx_vk_pipeline_key_hash> m_owners;
    // Built on first use: the keys declared and not built yet, each with the first state and owner that named it.
    struct declared_state {
        gfx_graphics_pipeline_desc state;
        const void* owner = nullptr;
    };
    std::unordered_map<gfx_graphics_pipeline_desc, declared_state, gfx_vk_pipeline_key_hash> m_declared;

private:
    gfx_rendering_pipeline_info m_target;
    VkPipelineRenderingCreateInfo m_rendering {};
    uint32_t m_color_count = 0;
    VkFormat m_color_formats[6] = {};
};

class gfx_vk_graphics_pipeline_set {
public:
    // Takes the primitive set's modules, layout and constants; no Vulkan call.
    gfx_vk_graphics_pipeline_set(
        gfx_vk_logical_device* device, const gfx_vk_graphics_primitive_desc& primitive, VkPipelineCache cache);
    // Destroys every pipeline of the set; nothing may still be drawing with them.
    ~gfx_vk_graphics_pipeline_set();
    gfx_vk_graphics_pipeline_set(const gfx_vk_graphics_pipeline_set&) = delete;
    gfx_vk_graphics_pipeline_set& operator=(const gfx_vk_graphics_pipeline_set&) = delete;

    // Makes sure every (state, target) pair will have a pipeline: queues one background job per target that lacks
    // one, each a member of the group (so the group completes once they are all built). A repeated request
    // queues nothing. Built on first use: declares the pairs and queues nothing. Any thread.
    void queue_builds(const void* owner, std::span<const gfx_graphics_pipeline_desc> states,
        std::span<const gfx_rendering_pipeline_info> targets, UTL_continuation_group* group);

    // The pipeline of a state for the current target, or null (after logging what the set has). Never builds,
    // except a declared pair's pipeline when built on first use.
    VkPipeline find_pipeline(const gfx_graphics_pipeline_desc& state, const gfx_rendering_pipeline_info& target);

    // "Entries: a, b, . Specs: c, d, ".
    std::string describe_specialization() const;

    // Statistics, each for one owner (null: all): 1 when the set holds a pipeline of the owner (null: 1), the
    // tables that hold one, the pipelines.
    uint32_t count_pipeline_sets(const void* owner) const;
    uint32_t count_target_tables(const void* owner) const;
    uint32_t count_pipelines(const void* owner) const;

    gfx_vertex_components vertex_word() const { return m_vertex_word; }
    VkPipelineLayout pipeline_layout() const { return m_layout; }
    VkShaderModule vertex_module() const { return m_vertex_module; }
    VkShaderModule fragment_module() const { return m_fragment_module; }
    const std::vector<VkDynamicState>& dynamic_states() const { return m_dynamic_states; }

    // Creates the pipeline of a requested state for a table without touching the set's maps (the build jobs'
    // work; tests call it to check what a state becomes).
    VkPipeline create_pipeline(const gfx_graphics_pipeline_desc& state, const gfx_vk_target_pipeline_table& table);

private:
    struct build_job;
    friend struct build_job;

    gfx_graphics_pipeline_desc key_of(
        const gfx_graphics_pipeline_desc& state, const gfx_rendering_pipeline_info& target) const;
    gfx_vk_target_pipeline_table* find_table(const gfx_rendering_pipeline_info& target) const; // under the lock
    void run_build(build_job& job);
    // Inserts a pipeline built for a key unless one is there already (then destroys it); the pipeline the table
    // holds afterwards.
    VkPipeline insert_built(gfx_vk_target_pipeline_table& table, const gfx_graphics_pipeline_desc& key,
        VkPipeline built, const void* owner);
    void log_missing(const gfx_graphics_pipeline_desc& state, const gfx_graphics_pipeline_desc& key,
        const gfx_vk_target_pipeline_table* table, const std::vector<gfx_graphics_pipeline_desc>& have) const;

    gfx_vk_logical_device* m_device = nullptr; // not owned
    VkPipelineCache m_cache = VK_NULL_HANDLE; // the module's; may be null
    VkPipelineLayout m_layout = VK_NULL_HANDLE;
    VkShaderModule m_vertex_module = VK_NULL_HANDLE;
    VkShaderModule m_fragment_module = VK_NULL_HANDLE;
    mutable gfx_rw_spin_lock m_lock; // guards m_tables and the tables' maps
    tunable_var* m_num_pipelines = nullptr;
    gfx_shader_module* m_module = nullptr; // not owned
    gfx_descriptor_set_layout* m_layout_object = nullptr; // not owned
    std::string m_module_name;
    boost::container::small_vector<uint32_t, 8> m_specializations;
    boost::container::small_vector<uint32_t, 8> m_spec_constants;
    uint8_t m_variant = 0;
    std::vector<std::unique_ptr<gfx_vk_target_pipeline_table>> m_tables;
    std::vector<VkDynamicState> m_dynamic_states;
    std::vector<VkSpecializationMapEntry> m_map_entries;
    VkSpecializationInfo m_specialization {};
    gfx_vertex_components m_vertex_word = 0;
    bool m_extended_dynamic_state = false;
    bool m_on_first_use = false;
};
