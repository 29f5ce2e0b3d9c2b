// The legacy shaders: state records and their registration, shader keys, pipeline builders, the start-up of the
// legacy, minify and environment pieces, and the drawing-time state switch.

#include "core/OGL/OGL_legacy_shaders.h"

#include "core/OGL/OGL_palette.h"
#include "core/OGL/OGL_shell_services.h"
#include "core/OGL/OGL_thread_state.h"
#include "core/gfx/gfx_buffer_allocator.h"
#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_descriptor_set.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_shader_module.h"
#include "core/thread/UTL_continuation.h"
#include "core/types/UTL_services.h"

#include <algorithm>
#include <atomic>
#include <corvida_shader_digests.h>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// ---- OGL_state_desc and its registration ----

namespace {

OGL_state_desc* s_list_2d = nullptr;
OGL_state_desc* s_list_3d = nullptr;

// (texture units, blend type, depth mode, primitive class, categories)
OGL_state_desc s_2d_records[] = {
    { nullptr, 2, 1, 0, 2, 1 }, { nullptr, 0, 1, 0, 3, 17 }, { nullptr, 0, 0, 0, 3, 1 }, { nullptr, 0, 1, 1, 3, 1 },
    { nullptr, 0, 1, 0, 0, 1 }, { nullptr, 1, 1, 0, 3, 17 }, // the draw context's mode 0
    { nullptr, 1, 0, 0, 2, 1 }, { nullptr, 1, 1, 1, 2, 1 }, // the draw context's mode 1
};
OGL_state_desc s_3d_records[] = {
    { nullptr, 0, 1, 0, 3, 257 },
    { nullptr, 0, 0, 0, 3, 257 },
    { nullptr, 0, 1, 2, 2, 257 },
    { nullptr, 0, 0, 2, 3, 257 },
    { nullptr, 0, 1, 1, 3, 257 },
    { nullptr, 0, 1, 0, 0, 257 },
    { nullptr, 1, 1, 0, 2, 257 },
    { nullptr, 1, 3, 2, 2, 1 },
    { nullptr, 1, 0, 0, 2, 257 },
    { nullptr, 1, 1, 1, 2, 289 },
};

struct legacy_registrations {
    legacy_registrations()
    {
        for (OGL_state_desc& desc : s_2d_records)
            OGL_register_state_2d(desc);
        for (OGL_state_desc& desc : s_3d_records)
            OGL_register_state_3d(desc);
    }
};
const legacy_registrations s_legacy_registrations;

} // namespace

void OGL_register_state_2d(OGL_state_desc& desc)
{
    desc.next = s_list_2d;
    s_list_2d = &desc;
}

void OGL_register_state_3d(OGL_state_desc& desc)
{
    desc.next = s_list_3d;
    s_list_3d = &desc;
}

OGL_state_desc* OGL_state_list_2d() { return s_list_2d; }
OGL_state_desc* OGL_state_list_3d() { return s_list_3d; }

const OGL_state_desc& OGL_draw_mode_state(int32_t mode) { return mode == 1 ? s_2d_records[7] : s_2d_records[5]; }

// ---- shader keys and pipeline requests ----

bool OGL_format_wants_gamma(uint8_t color_format)
{
    using F = gfx_render_surface_format;
    switch (F(color_format)) {
    case F::srgb8:
    case F::srgba8:
    case F::r16f:
    case F::rg16f:
    case F::rgba16f:
    case F::bridge_srgba:
    case F::sbgr8:
    case F::sbgra8:
        return true;
    default:
        return false;
    }
}

bool OGL_format_is_photometric(uint8_t color_format)
{
    using F = gfx_render_surface_format;
    const F format = F(color_format);
    return format == F::r16f || format == F::rg16f || format == F::rgba16f;
}

OGL_legacy_key OGL_legacy_shader_key(
    uint32_t texture_units, uint32_t blend_type, bool points_only, bool in_pass, uint8_t color_format)
{
    OGL_legacy_key key;
    // The module has variants for 0 to 2 units; more would select another module's instance.
    key.num_tu = texture_units < 3 ? texture_units : 2;
    key.gamma = in_pass ? (OGL_format_wants_gamma(color_format) ? 1 : 0) : 1;
    key.alpha_test
        = (blend_type == OGL_blend_type_none_alpha_test || blend_type == OGL_blend_type_blend_alpha_test) ? 1 : 0;
    key.photometric_aware = in_pass && OGL_format_is_photometric(color_format) ? 1 : 0;
    key.points_only = points_only;
    return key;
}

void OGL_legacy_request(const OGL_legacy_key& key, gfx_shader_pipeline_desc& request)
{
    request.specializations.assign({ key.num_tu, key.gamma, key.alpha_test, key.photometric_aware });
    request.secondary = key.points_only ? 1 : 0;
}

std::vector<uint32_t> OGL_blend_modes_for_type(uint32_t blend_type)
{
    switch (blend_type) {
    case OGL_blend_type_none:
    case OGL_blend_type_none_alpha_test:
        return { gfx_blend_none };
    case OGL_blend_type_blend:
    case OGL_blend_type_blend_alpha_test:
        return { gfx_blend_blend, gfx_blend_additive };
    case OGL_blend_type_nightvision:
        return { gfx_blend_constant_color_nightvision };
    case OGL_blend_type_replace_alpha:
        return { gfx_blend_replace_alpha };
    case OGL_blend_type_add:
        return { gfx_blend_add };
    default:
        return {};
    }
}

std::vector<uint32_t> OGL_primitive_types_for_class(uint32_t primitive_class)
{
    switch (primitive_class) {
    case OGL_primitive_class_points:
        return { 0 };
    case OGL_primitive_class_lines:
        return { 1, 2 };
    case OGL_primitive_class_triangles:
        return { 3, 4 };
    case OGL_primitive_class_triangles_and_lines:
        return { 1, 2, 3, 4 };
    default:
        return {};
    }
}

gfx_graphics_pipeline_allowed_state OGL_legacy_allowed_state(const OGL_state_desc& desc)
{
    gfx_graphics_pipeline_allowed_state allowed;
    for (uint32_t type : OGL_primitive_types_for_class(desc.primitive_class))
        allowed.allow_primitive_type(uint8_t(type));
    allowed.allow_cull_face(gfx_cull_back);
    allowed.allow_cull_face(gfx_cull_none);
    for (uint32_t mode : OGL_blend_modes_for_type(desc.blend_type))
        allowed.allow_blend_mode(uint8_t(mode));
    allowed.allow_depth_mode(uint8_t(desc.depth_mode));
    for (uint32_t op :
        { gfx_stencil_none, gfx_stencil_test_ref_is_eq, gfx_stencil_test_ref_is_neq, gfx_stencil_write_zpass })
        allowed.allow_stencil_op(uint8_t(op));
    allowed.allow_polygon_mode(gfx_polygon_fill);
    allowed.allow_color_mask(gfx_color_mask_rgba);
    allowed.allow_color_mask(0);
    allowed.allow_alpha_mask(gfx_alpha_mask_none);
    return allowed;
}

namespace {

// The pipelines of a module for a state record in each pass, the request for each pass's key filled by `fill`.
void build_for_passes(gfx_shader_module* module, const OGL_state_desc& desc,
    std::span<gfx_render_pass* const> passes, UTL_continuation_group* group,
    void (*fill)(const OGL_legacy_key&, gfx_shader_pipeline_desc&))
{
    if (!module)
        return;
    gfx_graphics_pipeline_allowed_state allowed = OGL_legacy_allowed_state(desc);
    for (gfx_render_pass* pass : passes) {
        if (!pass)
            continue;
        gfx_shader_pipeline_desc request;
        const gfx_rendering_pipeline_info info = pass->pipeline_info();
        fill(OGL_legacy_shader_key(desc.texture_units, desc.blend_type,
                 desc.primitive_class == OGL_primitive_class_points, true, info.bytes[0]),
            request);
        // A pipeline is found by the vertex layout of the draw, so each variant's layout gets its own: with the
        // vertex colour (immediate mode) and without it (the draw context's batches).
        const gfx_shader_instance_desc& instance = module->find_instance_for_pass(request, pass);
        for (const gfx_shader_stage_set& variant : instance.stage_sets) {
            allowed.set_vertex_components(variant.vertex_components);
            request.rendering_infos.assign(1, info);
            module->build_pipelines(allowed, request, group ? group->make_continuation() : UTL_continuation {});
        }
    }
}

} // namespace

void OGL_legacy_build_for_passes(gfx_shader_module* module, const OGL_state_desc& desc,
    std::span<gfx_render_pass* const> passes, UTL_continuation_group* group)
{
    build_for_passes(module, desc, passes, group, OGL_legacy_request);
}

bool OGL_shader_mapping_digest(const char* module_name, uint8_t out[16])
{
    std::memset(out, 0, 16);
    if (!module_name)
        return false;
    for (const corvida_shader_digest& row : corvida_shader_digests)
        if (std::strcmp(row.module, module_name) == 0) {
            std::memcpy(out, row.mapping_md5, 16);
            return true;
        }
    return false;
}

namespace {

gfx_shader_module_desc legacy_desc(const char* name)
{
    gfx_shader_module_desc desc;
    desc.name = name;
    (void)OGL_shader_mapping_digest(name, desc.expected_mapping_digest);
    desc.stages = { gfx_stage_vertex, gfx_stage_fragment };
    desc.specializations = { { "NUM_TU", 3 }, { "GAMMA", 2 }, { "ALPHA_TEST", 3 }, { "PHOTOMETRIC_AWARE", 2 } };
    // Variant 1 of every instance draws without a vertex colour.
    gfx_attribute_option group;
    group.name = "IMM_GROUP0";
    group.attributes.push_back("a_color");
    desc.attribute_options.push_back(group);
    return desc;
}

} // namespace

gfx_shader_module_desc OGL_legacy_table_desc()
{
    gfx_shader_module_desc desc;
    desc.name = "legacy_table";
    (void)OGL_shader_mapping_digest(desc.name.c_str(), desc.expected_mapping_digest);
    desc.stages = { gfx_stage_vertex, gfx_stage_fragment };
    desc.specializations = { { "GAMMA", 2 }, { "ALPHA_TEST", 3 }, { "PHOTOMETRIC_AWARE", 2 } };
    return desc;
}

void OGL_texture_table_request(const OGL_legacy_key& key, gfx_shader_pipeline_desc& request)
{
    request.specializations.assign({ key.gamma, key.alpha_test, key.photometric_aware });
    request.secondary = key.points_only ? 1 : 0;
}

namespace {

// The table module's pipelines for a state record, as OGL_legacy_build_for_passes requests the legacy ones.
void build_table_for_passes(gfx_shader_module* module, const OGL_state_desc& desc,
    std::span<gfx_render_pass* const> passes, UTL_continuation_group* group)
{
    build_for_passes(module, desc, passes, group, OGL_texture_table_request);
}

} // namespace

gfx_shader_module_desc OGL_legacy_flat_desc() { return legacy_desc("legacy_flat"); }
gfx_shader_module_desc OGL_legacy_depth_desc() { return legacy_desc("legacy_depth"); }

gfx_shader_module_desc OGL_minify_desc()
{
    gfx_shader_module_desc desc;
    desc.name = "minify";
    (void)OGL_shader_mapping_digest("minify", desc.expected_mapping_digest);
    desc.stages = { gfx_stage_compute };
    desc.specializations
        = { { "MODE", 5 }, { "CONFIG", 3 }, { "FORMAT", 2 }, { "COLOR", 4 }, { "USE_SUBGROUP_OPS", 2 } };
    return desc;
}

std::vector<std::vector<uint32_t>> OGL_minify_startup_keys()
{
    std::vector<std::vector<uint32_t>> keys;
    for (uint32_t mode = 0; mode < 5; ++mode)
        for (uint32_t config = 0; config < 3; ++config)
            for (uint32_t format = 0; format < 2; ++format)
                for (uint32_t color = 0; color < 4; ++color)
                    keys.push_back({ mode, config, format, color, 1 });
    return keys;
}

// ---- start-up ----

namespace {

// The modules of this file. Made once on the main thread and kept for the rest of the run; read by the drawing
// thread afterwards.
struct legacy_modules {
    std::once_flag legacy_once;
    std::once_flag minify_once;
    std::atomic<gfx_shader_module*> flat { nullptr };
    std::atomic<gfx_shader_module*> depth { nullptr };
    std::atomic<gfx_shader_module*> table { nullptr };
    std::atomic<gfx_shader_module*> minify { nullptr };
    std::atomic<bool> environment_made { false };
};

legacy_modules& legacy_module_state()
{
    // Never destroyed: the modules live until the process ends.
    static legacy_modules* state = new legacy_modules;
    return *state;
}

void register_builders(gfx_shader_module* module, OGL_state_desc* list, const char* name, UTL_continuation_group* group)
{
    for (OGL_state_desc* desc = list; desc; desc = desc->next)
        (void)OGL_add_pipeline_builder(
            desc->categories,
            [module, desc](uint32_t, std::span<gfx_render_pass* const> passes, UTL_continuation_group* rebuild) {
                OGL_legacy_build_for_passes(module, *desc, passes, rebuild);
            },
            name, group);
}

} // namespace

bool OGL_add_pipeline_builder(
    uint32_t category_mask, OGL_pipeline_builder builder, const std::string& name, UTL_continuation_group* group)
{
    const auto services = UTL_services<OGL_shell_services>::get();
    if (!services->add_pipeline_builder)
        return false;
    services->add_pipeline_builder(category_mask, std::move(builder), name, group);
    return true;
}

void OGL_legacy_shader_init(UTL_continuation_group* group)
{
    legacy_modules& state = legacy_module_state();
    std::call_once(state.legacy_once, [&] {
        gfx_logical_device* device = gfx_get_current_device();
        if (!device)
            return;
        gfx_shader_module* flat = device->create_shader_module(OGL_legacy_flat_desc());
        state.flat.store(flat);
        if (flat)
            register_builders(flat, s_list_2d, "legacy shader2d", group);
        gfx_shader_module* depth = device->create_shader_module(OGL_legacy_depth_desc());
        state.depth.store(depth);
        if (depth)
            register_builders(depth, s_list_3d, "legacy shader3d", group);
        // The texture table draws what the draw context's mode 0 draws, in the same passes.
        if (device->caps().sampled_image_array_dynamic_indexing) {
            gfx_shader_module* table = device->create_shader_module(OGL_legacy_table_desc());
            state.table.store(table);
            if (table)
                (void)OGL_add_pipeline_builder(
                    OGL_draw_mode_state(0).categories,
                    [table](uint32_t, std::span<gfx_render_pass* const> passes, UTL_continuation_group* rebuild) {
                        build_table_for_passes(table, OGL_draw_mode_state(0), passes, rebuild);
                    },
                    "legacy texture table", group);
        }
    });
}

void OGL_minify_init(UTL_continuation_group* group)
{
    legacy_modules& state = legacy_module_state();
    std::call_once(state.minify_once, [&] {
        gfx_logical_device* device = gfx_get_current_device();
        if (!device)
            return;
        gfx_shader_module* minify = device->create_shader_module(OGL_minify_desc());
        state.minify.store(minify);
        if (!minify)
            return;
        minify->add_build_callback(
            [minify](UTL_continuation_group* rebuild) {
                for (const std::vector<uint32_t>& key : OGL_minify_startup_keys()) {
                    gfx_shader_pipeline_desc request;
                    request.specializations.assign(key.begin(), key.end());
                    minify->build_compute_pipeline(
                        request, rebuild ? rebuild->make_continuation() : UTL_continuation {});
                }
            },
            group);
    });
}

void OGL_environment_init()
{
    legacy_modules& state = legacy_module_state();
    if (state.environment_made.load())
        return;
    const auto services = UTL_services<OGL_environment_services>::get();
    if (!services->create_ubo)
        return;
    // Start-up calls this once on the main thread; the flag only keeps a second call from replacing the block.
    if (!state.environment_made.exchange(true))
        services->create_ubo();
}

gfx_buffer* OGL_environment_ubo()
{
    const auto services = UTL_services<OGL_environment_services>::get();
    return services->get_ubo ? services->get_ubo() : nullptr;
}

gfx_shader_module* OGL_legacy_flat_module() { return legacy_module_state().flat.load(); }
gfx_shader_module* OGL_legacy_depth_module() { return legacy_module_state().depth.load(); }
gfx_shader_module* OGL_legacy_table_module() { return legacy_module_state().table.load(); }
gfx_shader_module* OGL_minify_module() { return legacy_module_state().minify.load(); }

// ---- drawing ----

namespace {

// The legacy block and the set that binds it, one pair for the process: only the drawing thread writes them, and
// the set is made under the lock the first time. Never destroyed, like the device they were made on; a new device
// (a test starting over) gets a new pair.
struct legacy_block_state {
    std::mutex lock; // guards the creation of the pair
    gfx_logical_device* device = nullptr;
    std::unique_ptr<gfx_constant_buffer_streaming> block;
    gfx_object_handle<gfx_descriptor_set_streaming> set;
};

legacy_block_state& legacy_block_state_of()
{
    static legacy_block_state* state = new legacy_block_state;
    return *state;
}

thread_local gfx_shader* t_current_legacy_shader = nullptr;
thread_local gfx_shader_pipeline_desc t_current_legacy_request;

// A streaming set of a template with the first object its data names (the image of an images set), which picks
// the set a new write tries first.
struct keyed_set {
    const void* key = nullptr;
    gfx_object_handle<gfx_descriptor_set_streaming> set;
};

// The sets of one template, most recently used last. Drawing alternately with a few textures reuses the set
// already written for each texture on the current command buffer (a set is rewritten only for a newer command
// buffer or when its contents would differ), instead of taking and writing a fresh set at every switch.
constexpr size_t k_sets_per_template = 8;

// What a drawing thread binds its shared sets with: a few streaming sets per update template (a set is only ever
// written for the layout it was made for) and the uploaded copies of the global uniform block and, while no
// environment block exists, of an empty one. Kept in a registry that is never destroyed, like the device: the
// main thread's record must not die in static destruction after the device.
struct thread_binding_state {
    gfx_logical_device* device = nullptr;
    std::map<const gfx_descriptor_set_update_template*, std::vector<keyed_set>> sets;
    std::unique_ptr<gfx_constant_buffer_streaming> global_block;
    float global_values[gfx_global_uniform_count][4] = {};
    std::unique_ptr<gfx_constant_buffer_streaming> empty_environment;
};

struct thread_binding_registry {
    std::mutex lock; // guards records
    std::vector<std::unique_ptr<thread_binding_state>> records;
};

thread_local thread_binding_state* t_binding_state = nullptr;

thread_binding_state& binding_state_for(gfx_logical_device* device)
{
    if (!t_binding_state) {
        static thread_binding_registry* registry = new thread_binding_registry;
        std::lock_guard guard(registry->lock);
        registry->records.push_back(std::make_unique<thread_binding_state>());
        t_binding_state = registry->records.back().get();
    }
    thread_binding_state& state = *t_binding_state;
    if (state.device != device) {
        state.sets.clear();
        state.global_block.reset();
        state.empty_environment.reset();
        state.device = device;
    }
    return state;
}

// The pair for the device, made on first use.
legacy_block_state& legacy_block_for(gfx_logical_device* device)
{
    legacy_block_state& state = legacy_block_state_of();
    std::lock_guard guard(state.lock);
    if (state.device != device || !state.set) {
        gfx_queue* root = nullptr;
        device->get_queues(&root, nullptr, nullptr);
        state.block = std::make_unique<gfx_constant_buffer_streaming>(device, gfx_buffer_usage_constant);
        state.set = gfx_object_handle<gfx_descriptor_set_streaming>(new gfx_descriptor_set_streaming(device, root));
        state.device = device;
    }
    return state;
}

// A fresh allocation of the block: no user clip planes.
void write_legacy_block(gfx_constant_buffer_streaming& block)
{
    uint8_t* bytes = block.map(OGL_legacy_block_bytes);
    if (!bytes)
        return;
    std::memset(bytes, 0, OGL_legacy_block_bytes);
    const int32_t enable = 0;
    std::memcpy(bytes + OGL_legacy_block_enable_offset, &enable, sizeof enable);
    block.unmap();
}

// Writes a fresh legacy block when the last one expired and binds it (set 2) for the variant, on the current
// command buffer. Nothing for a variant without the set.
void bind_legacy_block(gfx_shader_module* module, const gfx_shader_pipeline_desc& request)
{
    gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    if (!buffer)
        return;
    const gfx_shader_instance_desc& instance = module->find_instance_for_pass(request, nullptr);
    if (!instance.templates[OGL_shader_set_legacy])
        return;
    legacy_block_state& state = legacy_block_for(module->device());
    if (!state.block->is_valid())
        write_legacy_block(*state.block);
    gfx_buffer* data[1] = { state.block.get() };
    state.set->update_if_stale(buffer, gfx_descriptor_template_span(instance.templates), data, OGL_shader_set_legacy);
    buffer->bind_descriptor_set(state.set.get());
}

} // namespace

void OGL_apply_state(const OGL_state_desc& desc)
{
    OGL_set_legacy_state(
        desc.texture_units, desc.blend_type, desc.depth_mode, desc.primitive_class == OGL_primitive_class_points);
}

void OGL_set_legacy_state(uint32_t texture_units, uint32_t blend_type, uint32_t depth_mode, bool points_only)
{
    gfx_enable_blending(blend_type != OGL_blend_type_none && blend_type != OGL_blend_type_none_alpha_test);
    if (blend_type == OGL_blend_type_nightvision)
        gfx_set_blend_mode(gfx_blend_constant_color_nightvision);
    else if (blend_type == OGL_blend_type_replace_alpha)
        gfx_set_blend_mode(gfx_blend_replace_alpha);
    else if (blend_type == OGL_blend_type_add)
        gfx_set_blend_mode(gfx_blend_add);
    gfx_set_depth_mode(depth_mode);

    const bool in_pass = gfx_in_render_pass();
    const uint8_t format = in_pass ? gfx_get_current_pipeline_info().bytes[0] : 0;
    const OGL_legacy_key key = OGL_legacy_shader_key(texture_units, blend_type, points_only, in_pass, format);
    OGL_set_color_slot(
        OGL_color_slot_legacy, key.photometric_aware ? 1.0f : 0.0f, key.photometric_aware ? 0.0f : 1.0f, 0.0f, 0.0f);

    gfx_shader_module* module = OGL_legacy_flat_module();
    if (!module)
        return;
    gfx_shader_pipeline_desc& request = t_current_legacy_request;
    OGL_legacy_request(key, request);
    gfx_shader* shader = module->get_shader(request, nullptr);
    t_current_legacy_shader = shader;
    if (!shader)
        return;
    gfx_bind_shader(shader, module->name());

    bind_legacy_block(module, request);
}

gfx_shader* OGL_current_legacy_shader() { return t_current_legacy_shader; }

const gfx_shader_pipeline_desc& OGL_current_legacy_request() { return t_current_legacy_request; }

// ---- binding the shared sets ----

bool OGL_bind_shader_set(
    gfx_shader_module* module, const gfx_shader_pipeline_desc& request, uint32_t set_index, const void* data)
{
    gfx_command_buffer* buffer = gfx_get_current_command_buffer();
    if (!module || !buffer || set_index >= k_gfx_max_descriptor_sets)
        return false;
    const gfx_shader_instance_desc& instance = module->find_instance_for_pass(request, nullptr);
    const gfx_descriptor_set_update_template* update = instance.templates[set_index].get();
    if (!update)
        return false;
    gfx_logical_device* device = module->device();
    thread_binding_state& state = binding_state_for(device);
    std::vector<keyed_set>& sets = state.sets[update];
    // The key only chooses which set to try: whether its contents can be bound as they are is decided by the
    // write check, against the views, samplers, layouts and buffer ranges the data gives now.
    const void* key = set_index == OGL_shader_set_images && data ? *static_cast<const void* const*>(data) : nullptr;
    auto found = std::find_if(sets.begin(), sets.end(), [key](const keyed_set& entry) { return entry.key == key; });
    if (found == sets.end()) {
        if (sets.size() < k_sets_per_template) {
            gfx_queue* root = nullptr;
            device->get_queues(&root, nullptr, nullptr);
            sets.push_back({ key,
                gfx_object_handle<gfx_descriptor_set_streaming>(new gfx_descriptor_set_streaming(device, root)) });
        } else {
            // The least recently used set goes to the new key; it is written afresh below.
            sets.front().key = key;
            std::rotate(sets.begin(), sets.begin() + 1, sets.end());
        }
        found = sets.end() - 1;
    } else if (found + 1 != sets.end()) {
        std::rotate(found, found + 1, sets.end());
        found = sets.end() - 1;
    }
    gfx_descriptor_set_streaming* set = found->set.get();
    set->update_if_stale(buffer, gfx_descriptor_template_span(instance.templates), data, set_index);
    buffer->bind_descriptor_set(set);
    return true;
}

bool OGL_bind_draw_constants(gfx_shader_module* module, const gfx_shader_pipeline_desc& request)
{
    if (!module || !OGL_get_thread_state() || !gfx_get_current_command_buffer())
        return false;
    gfx_buffer* transform = OGL_update_transform_constants();
    if (!transform)
        return false;
    thread_binding_state& state = binding_state_for(module->device());

    // The global block goes up again when a slot changed or the copy the last draws used has expired.
    const gfx_global_uniform_block& globals = gfx_get_global_uniform_block();
    if (!state.global_block)
        state.global_block
            = std::make_unique<gfx_constant_buffer_streaming>(module->device(), gfx_buffer_usage_constant);
    if (!state.global_block->is_valid()
        || std::memcmp(state.global_values, globals.values, sizeof state.global_values) != 0) {
        uint8_t* bytes = state.global_block->map(sizeof globals.values);
        if (!bytes)
            return false;
        std::memcpy(bytes, globals.values, sizeof globals.values);
        state.global_block->unmap();
        std::memcpy(state.global_values, globals.values, sizeof state.global_values);
    }

    gfx_buffer* environment = OGL_environment_ubo();
    if (!environment) {
        if (!state.empty_environment)
            state.empty_environment
                = std::make_unique<gfx_constant_buffer_streaming>(module->device(), gfx_buffer_usage_constant);
        if (!state.empty_environment->is_valid()) {
            uint8_t* bytes = state.empty_environment->map(80);
            if (!bytes)
                return false;
            std::memset(bytes, 0, 80);
            state.empty_environment->unmap();
        }
        environment = state.empty_environment.get();
    }

    gfx_buffer* data[3] = { transform, state.global_block.get(), environment };
    if (!OGL_bind_shader_set(module, request, OGL_shader_set_constants, data))
        return false;
    // A legacy variant also reads its legacy block: bound again here so that a draw never finds it missing or
    // expired, whatever happened since the state was applied.
    bind_legacy_block(module, request);
    return true;
}

// ---- the texture table ----

bool OGL_bind_texture_table(const OGL_state_desc& desc, std::span<gfx_bindable_image* const> images)
{
    gfx_shader_module* module = OGL_legacy_table_module();
    if (!module || !gfx_get_current_command_buffer() || images.size() > OGL_texture_table_size)
        return false;
    const bool in_pass = gfx_in_render_pass();
    const uint8_t format = in_pass ? gfx_get_current_pipeline_info().bytes[0] : 0;
    thread_local gfx_shader_pipeline_desc request;
    OGL_texture_table_request(OGL_legacy_shader_key(desc.texture_units, desc.blend_type,
                                  desc.primitive_class == OGL_primitive_class_points, in_pass, format),
        request);
    gfx_shader* shader = module->get_shader(request, nullptr);
    if (!shader)
        return false;
    if (gfx_get_current_shader() != shader)
        gfx_bind_shader(shader, module->name());
    if (!OGL_bind_draw_constants(module, request))
        return false;
    // The images set in binding order: the two units (unread by the table's variant, given its first entry so
    // that they name a real image), then the table.
    gfx_bindable_image* data[2 + OGL_texture_table_size] = {};
    data[0] = data[1] = images.empty() ? nullptr : images[0];
    std::copy(images.begin(), images.end(), data + 2);
    return OGL_bind_shader_set(module, request, OGL_shader_set_images, data);
}
