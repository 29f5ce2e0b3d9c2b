#pragma once
// The legacy shaders: the fixed-function-like pair of shader modules ("legacy_flat" for 2D, "legacy_depth" for 3D)
// that draws everything of the 2D layer except text, selected by a handful of state values (texture units,
// blending, depth, alpha test, target format). Drawing code describes the state it needs with a static
// OGL_state_desc record registered before the program starts, so that start-up can prepare every pipeline the
// records need on the continuation group's workers; at draw time OGL_apply_state binds the matching variant.
// Also here: the "minify" compute program (prepared, never dispatched by the 2D layer) and the one-time creation
// of the environment uniform block.
//
// The shader side every 2D drawing module shares (legacy_flat, legacy_depth and font), so that the code binding
// their resources agrees with the archive:
//   set 0, the constants of a draw: binding 0 "u_transform" (the thread's transform block: the 272-byte single
//     view layout, or the 1056-byte multi-view layout in the instances that route views), binding 1 "u_global"
//     (the 13 vec4 slots of the global uniform block, 208 bytes; slot 2 the draw colour, 7 the outline colour,
//     12 the photometric switch), binding 2 "u_environment_data" (the 80-byte environment block);
//   set 1, the images: "u_texture0" and "u_texture1" at bindings 0 and 1 for the legacy modules (declared by
//     every variant; the variant decides what it samples), and "u_texture_table" (an array of eight) at binding 2
//     in the texture table module; "u_atlas" at binding 0 for the font;
//   set 2, legacy modules only: binding 0 "u_legacy", the 80-byte legacy block (four clip planes, then the
//     clip-enable word at byte 64), bound by OGL_set_legacy_state itself.
// Vertex inputs of the legacy modules: "a_vertex" (2 components in legacy_flat, 3 in legacy_depth), "a_color"
// (4; the IMM_GROUP0 variant leaves it out and draws with colour slot 2), "a_texcoord0" (2), and "a_texcoord1"
// (2) when NUM_TU is 2. The secondary switch of a request is the points-only flag (gl_PointSize is written).
//
// Threads: the registration lists are filled by static initialisers and read afterwards. The init calls run on the
// main thread during start-up; OGL_set_legacy_state and OGL_apply_state run on the drawing thread with a current
// device and command buffer. The legacy block's descriptor set is created under a one-time initialisation.
//
// Index:
//   OGL_state_desc and its registration
//   shader keys and pipeline requests (pure)
//   start-up: OGL_legacy_shader_init, OGL_minify_init, OGL_environment_init
//   drawing: OGL_apply_state, OGL_set_legacy_state
//   binding the shared sets, the texture table

#include "core/gfx/gfx_pipeline.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class gfx_bindable_image;
class gfx_buffer;
class gfx_render_pass;
class gfx_shader;
class gfx_shader_module;
class UTL_continuation_group;
struct gfx_shader_module_desc;

// ---- OGL_state_desc and its registration ----

// Blend types: 0 and 2 no blending; 1 and 3 the current blend mode; 4 "constant_color_nightvision", 5
// "replace_alpha", 6 "add". Types 2 and 3 also turn the alpha test on.
enum OGL_blend_type : uint32_t {
    OGL_blend_type_none = 0,
    OGL_blend_type_blend = 1,
    OGL_blend_type_none_alpha_test = 2,
    OGL_blend_type_blend_alpha_test = 3,
    OGL_blend_type_nightvision = 4,
    OGL_blend_type_replace_alpha = 5,
    OGL_blend_type_add = 6,
};

// Primitive classes: which gfx primitive types a record draws.
enum OGL_primitive_class : uint32_t {
    OGL_primitive_class_points = 0,
    OGL_primitive_class_lines = 1, // lines, line strips
    OGL_primitive_class_triangles = 2, // triangles, triangle strips
    OGL_primitive_class_triangles_and_lines = 3,
};

// One drawing state. Records are static, registered once before main and never removed.
struct OGL_state_desc {
    OGL_state_desc* next = nullptr; // link of its registration list
    uint32_t texture_units = 0; // 0, 1 or 2
    uint32_t blend_type = 0; // OGL_blend_type
    uint32_t depth_mode = 0; // gfx_depth_mode, 0 .. 2
    uint32_t primitive_class = 0; // OGL_primitive_class
    uint32_t categories = 0; // mask of the offscreen categories whose render passes get pipelines for it
};

// Links a record into the 2D or the 3D list (static initialisers; the record must live for the program).
void OGL_register_state_2d(OGL_state_desc& desc);
void OGL_register_state_3d(OGL_state_desc& desc);
// The heads of the lists (null when empty), most recently registered first.
OGL_state_desc* OGL_state_list_2d();
OGL_state_desc* OGL_state_list_3d();

// The draw context's two stock records: mode 0 (1 unit, blend type 1, no depth, triangles and lines, categories
// 17) and mode 1 (1 unit, blend type 1, depth test, triangles, categories 1). Registered in the 2D list. A mode
// other than 1 gives mode 0.
const OGL_state_desc& OGL_draw_mode_state(int32_t mode);

// ---- shader keys and pipeline requests ----

// The specialization values of a legacy variant, in define order, and the points-only switch.
struct OGL_legacy_key {
    uint32_t num_tu = 0; // NUM_TU: texture units
    uint32_t gamma = 0; // GAMMA: the target is linear or sRGB
    uint32_t alpha_test = 0; // ALPHA_TEST: 1 for blend types 2 and 3
    uint32_t photometric_aware = 0; // PHOTOMETRIC_AWARE: half-float target
    bool points_only = false;

    friend bool operator==(const OGL_legacy_key&, const OGL_legacy_key&) = default;
};

// GAMMA: "srgb8", "srgba8", "r16f", "rg16f", "rgba16f", "bridge_srgba", "sbgr8", "sbgra8".
bool OGL_format_wants_gamma(uint8_t color_format);
// PHOTOMETRIC_AWARE: "r16f", "rg16f", "rgba16f".
bool OGL_format_is_photometric(uint8_t color_format);
// The key for a state drawn into a target of colour_format; outside a render pass (in_pass false) GAMMA is 1 and
// PHOTOMETRIC_AWARE 0 whatever the format.
OGL_legacy_key OGL_legacy_shader_key(
    uint32_t texture_units, uint32_t blend_type, bool points_only, bool in_pass, uint8_t color_format);
// The request fields of a key: specializations {NUM_TU, GAMMA, ALPHA_TEST, PHOTOMETRIC_AWARE}, secondary =
// points-only.
void OGL_legacy_request(const OGL_legacy_key& key, gfx_shader_pipeline_desc& request);

// The blend modes a blend type builds pipelines for: {0} for 0 and 2, {1, 3} for 1 and 3, {6} for 4, {7} for 5,
// {5} for 6; empty for anything else.
std::vector<uint32_t> OGL_blend_modes_for_type(uint32_t blend_type);
// The gfx primitive types of a class: {0}; {1, 2}; {3, 4}; {1, 2, 3, 4}; empty for anything else.
std::vector<uint32_t> OGL_primitive_types_for_class(uint32_t primitive_class);
// Everything a record's pipelines may use: its class's primitive types, cull faces 2 and 0, its blend modes, its
// depth mode, stencil ops 0, 7, 8 and 2, polygon mode 0, colour masks 15 and 0, no alpha to coverage. The vertex
// layout is left 0 for the builder to fill per variant.
gfx_graphics_pipeline_allowed_state OGL_legacy_allowed_state(const OGL_state_desc& desc);

// The pipeline builder of one record: for each pass, requests from the module every combination the record
// allows, keyed for the pass's colour format, once for each vertex layout of the variant (with and without the
// vertex colour), on the group.
void OGL_legacy_build_for_passes(gfx_shader_module* module, const OGL_state_desc& desc,
    std::span<gfx_render_pass* const> passes, UTL_continuation_group* group);

// The module descriptions (name, digest from the embedded mapping, stages, defines, attribute group); the
// minify one is a compute module.
gfx_shader_module_desc OGL_legacy_flat_desc();
gfx_shader_module_desc OGL_legacy_depth_desc();
// The texture table module (see "the texture table" below): GAMMA, ALPHA_TEST and PHOTOMETRIC_AWARE, one variant.
gfx_shader_module_desc OGL_legacy_table_desc();
gfx_shader_module_desc OGL_minify_desc();
// The expected mapping digest of an embedded shader module, as the build step recorded it; false (out zeroed)
// for a module the archive does not have.
bool OGL_shader_mapping_digest(const char* module_name, uint8_t out[16]);

// The minify pipelines prepared at start-up, in define order {MODE, CONFIG, FORMAT, COLOR, USE_SUBGROUP_OPS}:
// MODE 0..4, CONFIG 0..2, FORMAT 0..1, COLOR 0..3 with USE_SUBGROUP_OPS 1 (120 keys).
std::vector<std::vector<uint32_t>> OGL_minify_startup_keys();

// ---- start-up ----

// Once, among the module initialisers (main thread, current device): creates "legacy_flat" and registers a
// pipeline builder "legacy shader2d" for every record of the 2D list (the record's categories), then the same with
// "legacy_depth", the 3D list and "legacy shader3d"; on a device that indexes sampler arrays per fragment also
// "legacy_table", with one builder "legacy texture table" for the draw context's mode 0 (its categories). A second
// call does nothing.
void OGL_legacy_shader_init(UTL_continuation_group* group);
// Once: creates "minify" and adds a build callback that prepares OGL_minify_startup_keys() on the group.
void OGL_minify_init(UTL_continuation_group* group);
// Creates the environment uniform block on the current device the first time; nothing afterwards. The block
// belongs to the environment code, which sits beside this layer rather than below it, so the call goes through
// OGL_environment_services; while none is installed nothing is created and a later call tries again.
void OGL_environment_init();
// The environment block's buffer for binding (set 0, binding 2), rewritten first when its allocation expired; null
// while no environment services are installed. Drawing thread.
gfx_buffer* OGL_environment_ubo();

// What the 2D layer asks of the environment block's owner. Installed once by the shell's start-up (main thread),
// tests through UTL_scoped_services; empty members are skipped.
struct OGL_environment_services {
    // Creates the block on the calling thread's current device.
    std::function<void()> create_ubo {};
    // The block, rewritten first when its last allocation expired (main thread).
    std::function<gfx_buffer*()> get_ubo {};
};

// The modules the init calls made (null before): "legacy_flat", "legacy_depth", "minify".
gfx_shader_module* OGL_legacy_flat_module();
gfx_shader_module* OGL_legacy_depth_module();
gfx_shader_module* OGL_minify_module();

// ---- drawing ----

// OGL_set_legacy_state with the record's values, points-only for primitive class 0.
void OGL_apply_state(const OGL_state_desc& desc);
// On the drawing thread, with a current command buffer: blending on unless the type is 0 or 2; blend mode 6, 7 or
// 5 for types 4, 5, 6 (others keep the current mode); the depth mode; binds the variant of "legacy_flat" for the
// key (OGL_legacy_shader_key with the current pass's colour format); colour slot 12 = (x, 1 - x, 0, 0) with x = 1
// when photometric; writes a fresh legacy block (clip planes off) when there is none or its allocation expired;
// and binds it (set 2) for the bound variant. Without legacy_flat (init not run) only the state calls are made.
void OGL_set_legacy_state(uint32_t texture_units, uint32_t blend_type, uint32_t depth_mode, bool points_only);
// The variant OGL_set_legacy_state bound last on this thread (null before the first), and the request that
// selected it in "legacy_flat" (for binding that variant's other sets).
gfx_shader* OGL_current_legacy_shader();
const gfx_shader_pipeline_desc& OGL_current_legacy_request();

// ---- binding the shared sets ----
// Sets 0 and 1 are ordinary descriptor sets that the drawing code binds itself, right before its draws.

// Writes set set_index of the variant that request selects in module from data (the set's bindings in binding
// order: gfx_buffer pointers for uniform blocks, gfx_bindable_image pointers for images) into a set of the calling
// thread, on its current command buffer, and binds it; a set the thread already wrote with the same contents on
// that command buffer (the images set of the same image, say) is bound again without a new write. False, binding
// nothing, without a current command buffer or when the variant has no such set. Drawing thread.
bool OGL_bind_shader_set(
    gfx_shader_module* module, const gfx_shader_pipeline_desc& request, uint32_t set_index, const void* data);
// Set 0 of the variant: the thread's transform block (rebuilt first when its matrices changed), the global uniform
// block (uploaded when it changed or its allocation expired) and the environment block (zeros while none exists).
// A legacy variant gets its legacy block (set 2) bound again as well. Call right before each draw, once the
// matrices for it are final. False when nothing was bound (no 2D state on the thread, no command buffer, no set
// 0). Drawing thread.
bool OGL_bind_draw_constants(gfx_shader_module* module, const gfx_shader_pipeline_desc& request);

// ---- the texture table ----
// The "legacy_table" module draws like the one-unit legacy variant with a colour per vertex, but takes its texture
// from a table of OGL_texture_table_size images (set 1, binding 2 "u_texture_table") at the index the vertex
// gives as its third texture coordinate: vertices 2 position, 4 colour, 3 texture coordinates. Rectangles in
// different textures then share one draw and one descriptor set, where each texture switch used to end a draw and
// bind another set. Only on devices that index sampled image arrays per fragment
// (gfx_device_caps::sampled_image_array_dynamic_indexing); elsewhere the module is never made.

inline constexpr uint32_t OGL_texture_table_size = 8;
// The table module (null before OGL_legacy_shader_init, and on devices without the indexing).
gfx_shader_module* OGL_legacy_table_module();
// The table module's request for a legacy key: specializations {GAMMA, ALPHA_TEST, PHOTOMETRIC_AWARE},
// secondary = points-only. The key's texture units are not part of it: the table is one unit.
void OGL_texture_table_request(const OGL_legacy_key& key, gfx_shader_pipeline_desc& request);
// Binds the table variant for the state (its blend type, primitive class and the current pass's colour format),
// its constants (set 0 and the legacy block) and the images set with the table's images in index order (up to
// OGL_texture_table_size; an empty entry takes the default texture). The state's blending and depth must already
// be applied (OGL_apply_state); OGL_apply_state binds the legacy variant again. False, binding nothing, without
// the module, a current command buffer or the variant. Drawing thread.
bool OGL_bind_texture_table(const OGL_state_desc& desc, std::span<gfx_bindable_image* const> images);

// The shader binding conventions above, for the code that binds sets 0 and 1.
inline constexpr uint32_t OGL_shader_set_constants = 0;
inline constexpr uint32_t OGL_shader_binding_transform = 0;
inline constexpr uint32_t OGL_shader_binding_global = 1;
inline constexpr uint32_t OGL_shader_binding_environment = 2;
inline constexpr uint32_t OGL_shader_set_images = 1;
inline constexpr uint32_t OGL_shader_set_legacy = 2;
inline constexpr uint32_t OGL_shader_binding_texture_table = 2; // in the images set, after the two units
// Bytes of the legacy block: four planes of four floats, then the clip-enable word.
inline constexpr uint32_t OGL_legacy_block_bytes = 80;
inline constexpr uint32_t OGL_legacy_block_enable_offset = 64;
