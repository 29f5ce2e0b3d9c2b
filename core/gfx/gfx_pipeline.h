#pragma once
// Pipeline descriptions: the packed fixed-function state word of a draw, the allowed states a shader's owner
// declares (which values of each field it may draw with) and their expansion into every combination, the back
// end's normalisation of a description for one pass, the diagnostic texts, and the expansion of a build request
// over its render-target descriptions that the shader module hands to the back end.
//
// Descriptions, allowed states and requests are plain values owned by their callers; the functions are pure
// except gfx_build_pipelines, which runs on the calling thread. A request must not be used by two threads at once.
//
// Index:
//   the state word's fields and their values
//   gfx_graphics_pipeline_allowed_state: setters, count, enumerate
//   gfx_shader_pipeline_desc and gfx_build_pipelines
//   gfx_describe_pipeline_desc, gfx_vertex_components_name

#include "core/gfx/gfx_command_table.h"
#include "core/gfx/gfx_shader_mapping.h"
#include "core/thread/UTL_continuation.h"

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One field of the state word: its lowest bit and its width. Bits 22 to 31 are always 0.
struct gfx_pipeline_state_field {
    uint32_t shift;
    uint32_t bits;
};

inline constexpr gfx_pipeline_state_field gfx_state_primitive_type { 0, 3 };
inline constexpr gfx_pipeline_state_field gfx_state_cull_face { 3, 2 };
inline constexpr gfx_pipeline_state_field gfx_state_blend_mode { 5, 5 };
inline constexpr gfx_pipeline_state_field gfx_state_depth_mode { 10, 2 };
inline constexpr gfx_pipeline_state_field gfx_state_stencil_op { 12, 4 };
inline constexpr gfx_pipeline_state_field gfx_state_polygon_mode { 16, 1 };
inline constexpr gfx_pipeline_state_field gfx_state_color_mask { 17, 4 };
inline constexpr gfx_pipeline_state_field gfx_state_alpha_mask { 21, 1 };

constexpr uint32_t gfx_pipeline_state_get(uint32_t state, gfx_pipeline_state_field field)
{
    return (state >> field.shift) & ((1u << field.bits) - 1u);
}

constexpr uint32_t gfx_pipeline_state_set(uint32_t state, gfx_pipeline_state_field field, uint32_t value)
{
    const uint32_t mask = ((1u << field.bits) - 1u) << field.shift;
    return (state & ~mask) | ((value << field.shift) & mask);
}

// Values of the fields (primitive types: gfx_primitive_type, and 7 "quad_strip").
enum gfx_cull_face : uint32_t { gfx_cull_none = 0, gfx_cull_front = 1, gfx_cull_back = 2 };
// 4 is not a blend mode.
enum gfx_blend_mode : uint32_t {
    gfx_blend_none = 0,
    gfx_blend_blend = 1,
    gfx_blend_premultiply = 2,
    gfx_blend_additive = 3,
    gfx_blend_add = 5,
    gfx_blend_constant_color_nightvision = 6,
    gfx_blend_replace_alpha = 7,
};
enum gfx_depth_mode : uint32_t { gfx_depth_none = 0, gfx_depth_test = 1, gfx_depth_test_and_write = 2 };
enum gfx_stencil_op : uint32_t {
    gfx_stencil_none = 0,
    gfx_stencil_always = 1,
    gfx_stencil_write_zpass = 2,
    gfx_stencil_write_zfail = 3,
    gfx_stencil_clear_zfail = 4,
    gfx_stencil_zfail_inc_dec = 5,
    gfx_stencil_test_ref_is_less = 6,
    gfx_stencil_test_ref_is_eq = 7,
    gfx_stencil_test_ref_is_neq = 8,
};
enum gfx_polygon_mode : uint32_t { gfx_polygon_fill = 0, gfx_polygon_line = 1 };
// Colour mask bits: 1 red, 2 green, 4 blue, 8 alpha.
inline constexpr uint32_t gfx_color_mask_rgba = 15;
enum gfx_alpha_mask : uint32_t { gfx_alpha_mask_none = 0, gfx_alpha_to_coverage = 1 };

// Which values of each field a shader may draw with: bit n of a mask allows value n. All masks start empty and the
// setters only add. Only read while it is expanded.
class gfx_graphics_pipeline_allowed_state {
public:
    using filter_type = std::function<bool(const gfx_graphics_pipeline_desc&)>;

    // Each takes a value whose low 5 bits count and sets that bit of its mask.
    void allow_primitive_type(uint8_t value) { m_primitive_types |= bit_of(value); }
    void allow_cull_face(uint8_t value) { m_cull_faces |= bit_of(value); }
    void allow_blend_mode(uint8_t value) { m_blend_modes |= bit_of(value); }
    void allow_depth_mode(uint8_t value) { m_depth_modes |= bit_of(value); }
    void allow_stencil_op(uint8_t value) { m_stencil_ops |= bit_of(value); }
    void allow_polygon_mode(uint8_t value) { m_polygon_modes |= bit_of(value); }
    void allow_color_mask(uint8_t value) { m_color_masks |= bit_of(value); }
    void allow_alpha_mask(uint8_t value) { m_alpha_masks |= bit_of(value); }
    // Copied into every description the state expands to.
    void set_vertex_components(gfx_vertex_components components) { m_vertex_components = components; }

    // The number of combinations: the product of the set bits of the eight masks (0 when one is empty).
    [[nodiscard]] uint64_t count() const;
    // Appends one description per combination, primitive types outermost and alpha masks innermost, each field
    // ascending.
    void enumerate(std::vector<gfx_graphics_pipeline_desc>& out) const;
    // Clears out, reserves count() entries once and keeps the combinations the filter accepts, in the same order.
    void enumerate(std::vector<gfx_graphics_pipeline_desc>& out, const filter_type& filter) const;

    uint32_t primitive_types() const { return m_primitive_types; }
    uint32_t vertex_components() const { return m_vertex_components; }

private:
    static uint32_t bit_of(uint8_t value) { return 1u << (value & 0x1F); }
    template <class Sink> void expand(Sink&& sink) const;

    uint32_t m_primitive_types = 0;
    uint32_t m_cull_faces = 0;
    uint32_t m_blend_modes = 0;
    uint32_t m_depth_modes = 0;
    uint32_t m_stencil_ops = 0;
    uint32_t m_polygon_modes = 0;
    uint32_t m_color_masks = 0;
    uint32_t m_alpha_masks = 0;
    gfx_vertex_components m_vertex_components = 0;
};

// One build request to a shader module. The caller owns it and may reuse it once the build call has returned.
struct gfx_shader_pipeline_desc {
    // Passed to the back end unchanged.
    void* backend_pointer = nullptr;
    uint32_t backend_value = 0;
    // Filled by gfx_build_pipelines before each hand-over.
    std::vector<gfx_graphics_pipeline_desc> pipeline_states;
    // The render-target descriptions to build for.
    boost::container::small_vector<gfx_rendering_pipeline_info, 8> rendering_infos;
    // The specialization request of the shader module.
    boost::container::small_vector<uint32_t, 8> specializations;
    boost::container::small_vector<uint32_t, 8> spec_constants;
    uint8_t secondary = 0;
};

using gfx_pipeline_filter = std::function<bool(const gfx_graphics_pipeline_desc&, const gfx_rendering_pipeline_info&)>;
// The module's hand-over to the back end: builds the request's states for its one rendering info and dispatches
// the continuation when they are built. It copies what it needs during the call.
using gfx_pipeline_build_call = std::function<void(gfx_shader_pipeline_desc& request, UTL_continuation&& done)>;

// Expands the allowed state for each of the request's rendering infos in order, keeping the descriptions the
// filter (may be empty: everything passes) accepts for that info, and hands each non-empty expansion to build
// with the request's rendering infos narrowed to that one info. The continuation runs once every hand-over's
// continuation has been dispatched (at once, when nothing was handed over). The request's rendering infos are the
// same afterwards and its pipeline states empty.
void gfx_build_pipelines(const gfx_graphics_pipeline_allowed_state& allowed, gfx_shader_pipeline_desc& request,
    UTL_continuation&& continuation, const gfx_pipeline_filter& filter, const gfx_pipeline_build_call& build);

// Nine lines, each ending in "\n": the eight field names with their value names, then the vertex components
// as "v=<count>/n=<count>/c=<count>/t0=<count>/t1=<count>". A field value outside its table is a program error
// and stops the process.
[[nodiscard]] std::string gfx_describe_pipeline_desc(const gfx_graphics_pipeline_desc& desc);

// A short text of a vertex-components word: "<none>" for 0, else e.g. "v3_c4" (the position count, then each
// other attribute whose count is not 0).
[[nodiscard]] std::string gfx_vertex_components_name(gfx_vertex_components components);
