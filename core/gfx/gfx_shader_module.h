#pragma once
// Shader modules: one named family of compiled shader programs ("font", "minify") with every variant its
// specialization switches select. The SPIR-V binaries live in the module's KSA archive, a zip embedded as
// "<NAME>.KSA" whose entries are "<name>_<i>.spv"; the KSV mapping embedded beside it as "<NAME>_MAPPING.KSV"
// (gfx_shader_mapping.h) says which binaries each instance uses, with its descriptor layouts and vertex inputs.
//
// The back end derives its module class from gfx_shader_module and is its only creator (the device's shader-module
// factory). Construction checks the mapping against the digest the description expects, reads it, creates the
// layouts and update templates through the device, joins the global module list and opens the archive; a
// missing, damaged or mismatched file is a fatal alert, since the program cannot draw without it. A module lives
// until the end of the program in practice; destroying one leaves the list and unregisters its "shader reload"
// command, so the command line never reaches a dead module.
//
// Threads: a module may be created on any thread with a current device. The global list is touched only under its
// spin lock (gfx_shader_module_list_lock). Parsing, hashing and archive loading are single-threaded per module.
//
// Index:
//   gfx_shader_module_desc, the specialization records
//   gfx_shader: the compiled shader the back end hands out
//   gfx_shader_module: construction, instance lookup, archive access, build hooks
//   the global module list
//   gfx_shader_command_services: how modules reach the command line, which sits above this layer

#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_object.h"
#include "core/gfx/gfx_pipeline.h"
#include "core/gfx/gfx_shader_mapping.h"
#include "core/thread/UTL_continuation.h"
#include "core/thread/hook_list.h"

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class gfx_command_buffer;
class gfx_logical_device;
class gfx_render_pass;
class UTL_zip_archive;
class gfx_shader_module;
struct tunable_var;

// A compile-time switch with value_count possible values.
struct gfx_shader_specialization {
    std::string name;
    uint32_t value_count = 0;
};

// A specialization constant whose value each pipeline request supplies; the eight further bytes are the back
// end's.
struct gfx_shader_spec_constant {
    std::string name;
    uint8_t backend_bytes[8] = {};
};

// What the creator of a module fills in; the module keeps a copy.
struct gfx_shader_module_desc {
    std::string name; // lower case; names both embedded files and every SPIR-V entry
    uint8_t expected_mapping_digest[16] = {}; // MD5 of the KSV file (a damage check)
    boost::container::small_vector<uint8_t, 8> stages; // {1, 2} drawing, {4} compute
    boost::container::small_vector<gfx_shader_specialization, 8> specializations;
    boost::container::small_vector<gfx_shader_spec_constant, 8> spec_constants;
    boost::container::small_vector<std::string, 8> ignored_attributes;
    boost::container::small_vector<gfx_attribute_option, 8> attribute_options;
    gfx_graphics_pipeline_allowed_state allowed_states; // not consulted by the module itself
    uint8_t force_flag = 0; // answer every request as if its secondary switch were 1
};

// One compiled instance, indexed by its instance index.
struct gfx_shader_instance_desc {
    uint32_t index = 0;
    bool present = false; // false for an index the mapping leaves empty; it has no stage sets
    boost::container::small_vector<gfx_shader_stage_set, 8> stage_sets; // one per variant
    gfx_object_handle<gfx_descriptor_set_layout> layout;
    gfx_object_handle<gfx_descriptor_set_update_template> templates[k_gfx_max_descriptor_sets];
};

// A compiled shader as the back end hands it out. Owned by the back end's module.
class gfx_shader {
public:
    explicit gfx_shader(gfx_shader_module* module)
        : m_module(module)
    {
    }
    virtual ~gfx_shader() = default;
    // The SPIR-V index of the first stage of a drawing shader, 0 for a compute shader.
    virtual uint32_t get_id() const = 0;

    gfx_shader_module* module() const { return m_module; }
    uint64_t m_backend_words[2] = {};

private:
    gfx_shader_module* m_module = nullptr; // not owned
};

using gfx_missing_pipeline_callback = std::function<void(gfx_shader_module*, gfx_command_buffer*)>;

class gfx_shader_module {
public:
    virtual ~gfx_shader_module();
    gfx_shader_module(const gfx_shader_module&) = delete;
    gfx_shader_module& operator=(const gfx_shader_module&) = delete;

    // Back-end operations.
    // Queues the asynchronous build of a request's drawing pipelines; done runs when they are built.
    virtual void build_graphics_pipeline(gfx_shader_pipeline_desc& request, UTL_continuation&& done) = 0;
    virtual void build_compute_pipeline(gfx_shader_pipeline_desc& request, UTL_continuation&& done) = 0;
    // The compiled shader for a specialization request in a render pass; owned by the module.
    virtual gfx_shader* get_shader(const gfx_shader_pipeline_desc& request, gfx_render_pass* pass) = 0;
    // Pipelines built so far, over all the module's shaders.
    virtual uint64_t get_num_pipelines() const = 0;
    // Reloads the archive. The back end drops its SPIR-V and shader caches first, then calls the base.
    virtual void open_archive() { load_shader_archive(); }
    // No pipeline cache is read or written in this system; the base does nothing.
    virtual void save_pipeline_cache(const std::string& folder) { (void)folder; }

    // Closes any open archive, then maps, opens and hashes it again. A missing archive is fatal.
    void load_shader_archive();
    // resource prefix + name + ".ksa".
    std::string archive_path() const;
    // The entry read whole; a missing entry is fatal. The back end asks for name + "_" + index + ".spv".
    std::vector<uint8_t> find_archive_file(const std::string& entry_name);

    // The instance for a specialization request; route is 0 or 1. A request with the wrong number of values, or a
    // value at or above its switch's count, is a fatal assertion: it would otherwise select another instance.
    const gfx_shader_instance_desc& find_instance(const gfx_shader_pipeline_desc& request, uint32_t route) const;
    // For a compute module find_instance with route 0; for a drawing module the route is whether the pass (null:
    // the calling thread's current pass) can route views.
    const gfx_shader_instance_desc& find_instance_for_pass(
        const gfx_shader_pipeline_desc& request, gfx_render_pass* pass) const;
    bool current_pass_can_route_views(gfx_render_pass* pass) const;
    // Drawing module: route + 2 x secondary, weight 4; compute: 0, weight 1; then each switch's value in order.
    // 64 bits so that no request can wrap into a valid index.
    uint64_t instance_index(const gfx_shader_pipeline_desc& request, uint32_t route) const;
    // Logs the request at error level.
    void dump_specialization(const gfx_shader_pipeline_desc& request, uint32_t route) const;

    // Builds a request's drawing pipelines through build_graphics_pipeline: for each of the request's rendering
    // infos, every combination of the allowed state the filter accepts (no filter: all of them), one hand-over per
    // info that keeps any. The continuation runs once everything handed over is built, at once when nothing was.
    // The request's rendering infos are unchanged afterwards and its pipeline states empty. Calling thread.
    void build_pipelines(const gfx_graphics_pipeline_allowed_state& allowed, gfx_shader_pipeline_desc& request,
        UTL_continuation&& continuation, const gfx_pipeline_filter& filter = {});

    // Calls the builder at once with the caller's group, then keeps it for the module's lifetime: "shader reload
    // <name>" runs it again (inline) with the rebuild group. Calling thread.
    void add_build_callback(std::function<void(UTL_continuation_group*)> builder, UTL_continuation_group* group);
    // "shader reload <name>": reopens the archive, re-runs the shell's pipeline builders, then the module's own
    // build hooks with a fresh rebuild group, and helps until that group is done. Main thread.
    void reload();

    const std::string& name() const { return m_name; }
    const gfx_shader_module_desc& descriptor() const { return m_descriptor; }
    gfx_logical_device* device() const { return m_device; }
    gfx_pipeline_type pipeline_type() const { return m_pipeline_type; }
    uint8_t stage_flags() const { return m_stage_flags; }
    uint32_t push_set_index() const { return m_push_set_index; }
    uint32_t immediate_set_index() const { return m_immediate_set_index; }
    uint64_t num_descriptor_sets() const { return m_num_descriptor_sets; }
    const gfx_descriptor_set_desc& descriptor_set(uint32_t index) const { return m_descriptor_sets[index]; }
    const std::vector<gfx_shader_instance_desc>& instances() const { return m_instances; }
    const std::vector<gfx_object_handle<gfx_descriptor_set_layout>>& layouts() const { return m_layouts; }
    const std::vector<std::string>& strings() const { return m_strings; }
    const std::string& entry_point() const { return m_entry_point; }
    const uint8_t* mapping_digest() const { return m_mapping_digest; }
    const uint8_t* archive_digest() const { return m_archive_digest; }
    // The statistics entry "gfx/pipelines/<name>/num_pipelines".
    tunable_var& pipeline_counter() const { return *m_pipeline_counter; }
    const gfx_missing_pipeline_callback& missing_pipeline_callback() const { return m_missing_pipeline; }
    UTL_continuation_group* rebuild_group() const { return m_rebuild_group; }

protected:
    // Loads and checks everything (see the file comment); the back end's constructor calls it with
    // gfx_resource_path_prefix().
    gfx_shader_module(gfx_logical_device* device, const gfx_shader_module_desc& desc,
        const std::string& resource_prefix, gfx_missing_pipeline_callback missing_pipeline);

private:
    void read_mapping();

    gfx_shader_module_desc m_descriptor;
    uint8_t m_archive_digest[16] = {};
    uint8_t m_mapping_digest[16] = {};
    // The statistics list never shrinks, so the counter and its name live for the run, past the module.
    tunable_var* m_pipeline_counter = nullptr;
    gfx_missing_pipeline_callback m_missing_pipeline;
    hook_list<UTL_continuation_group*> m_build_hooks;
    std::vector<hook_list_base::hook_handle> m_build_hook_handles; // the builders stay as long as the module
    UTL_continuation_group* m_rebuild_group = nullptr; // set during a reload only
    gfx_descriptor_set_desc m_descriptor_sets[k_gfx_max_descriptor_sets];
    gfx_logical_device* m_device = nullptr; // not owned
    std::string m_name;
    boost::container::small_vector<gfx_shader_specialization, 8> m_specializations;
    std::vector<gfx_shader_instance_desc> m_instances;
    std::vector<gfx_object_handle<gfx_descriptor_set_layout>> m_layouts;
    std::vector<std::string> m_strings;
    uint8_t m_stage_flags = 0;
    gfx_pipeline_type m_pipeline_type = gfx_pipeline_type::graphics_pipeline;
    uint32_t m_push_set_index = gfx_mapping_none;
    uint32_t m_immediate_set_index = gfx_mapping_none;
    uint64_t m_num_descriptor_sets = 0;
    std::string m_entry_point;
    std::string m_resource_prefix;
    std::unique_ptr<UTL_zip_archive> m_archive;
    uint64_t m_command_id = 0; // the registered "shader reload" command, 0 when none
};

// "RESOURCE:", the prefix of paths that name embedded resources.
std::string gfx_resource_path_prefix();

// The digest as the log prints it: each byte with "%x", so 0x0A is "a" and 0x00 "0".
std::string gfx_digest_text(const uint8_t digest[16]);

// The global module list: every live module, in creation order. Walk it only inside the lock.
class gfx_shader_module_list_lock {
public:
    gfx_shader_module_list_lock();
    ~gfx_shader_module_list_lock();
    gfx_shader_module_list_lock(const gfx_shader_module_list_lock&) = delete;
    gfx_shader_module_list_lock& operator=(const gfx_shader_module_list_lock&) = delete;
    const std::vector<gfx_shader_module*>& modules() const;
};

// The shell's half of the shader commands. The command line lives above this layer, so the shell installs this
// record at start-up (UTL_services<gfx_shader_command_services>); until then modules register no command and
// reloads skip the pipeline builders.
struct gfx_shader_command_services {
    // Registers a command of the command line: its syntax, its help text and the body it runs once when
    // executed. Answers an id other than 0, or 0 when it registered nothing.
    std::function<uint64_t(const std::string& syntax, const std::string& help, std::function<void()> body)>
        register_command {};
    // Removes a command registered above; the command line never runs its body afterwards.
    std::function<void(uint64_t id)> unregister_command {};
    // Re-runs the window manager's pipeline builders for all their render passes and waits for them.
    std::function<void()> rebuild_window_pipelines {};
};
