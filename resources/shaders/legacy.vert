// The vertex stage of the legacy modules: legacy_flat (2D positions) and legacy_depth (3D positions, for depth-
// tested drawing). VARIANT 0 takes a colour per vertex, VARIANT 1 draws in the draw colour (colour slot 2), so
// that batches without a colour attribute can use the same module. SECONDARY marks points-only pipelines.
// TEXTURE_TABLE (the legacy_table module): the third texture coordinate names the texture of the vertex's
// primitive in the fragment stage's table, so that rectangles in different textures share one draw.
#include "common_2d.glsl"

#if LEGACY_DEPTH
layout(location = 0) in vec3 a_vertex;
#else
layout(location = 0) in vec2 a_vertex;
#endif
#if VARIANT == 0
layout(location = 2) in vec4 a_color;
#endif
#if defined(TEXTURE_TABLE)
layout(location = 6) in vec3 a_texcoord0;
#else
layout(location = 6) in vec2 a_texcoord0;
#endif
#if NUM_TU == 2
layout(location = 7) in vec2 a_texcoord1;
#endif

layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_texcoord0;
layout(location = 2) out vec2 v_texcoord1;
layout(location = 3) out vec3 v_eye;
#if defined(TEXTURE_TABLE)
layout(location = 4) flat out uint v_table_index;
#endif

void main()
{
#if LEGACY_DEPTH
    const vec3 object = a_vertex;
#else
    const vec3 object = vec3(a_vertex, 0.0);
#endif
    vec4 eye;
    vec4 clip;
    transform_position(object, eye, clip);
    gl_Position = clip;
#if SECONDARY
    gl_PointSize = 1.0;
#endif
#if VARIANT == 0
    v_color = a_color;
#else
    v_color = global_data.slots[COLOR_SLOT_DRAW];
#endif
#if defined(TEXTURE_TABLE)
    v_texcoord0 = a_texcoord0.xy;
    v_table_index = uint(a_texcoord0.z + 0.5);
#else
    v_texcoord0 = a_texcoord0;
#endif
#if NUM_TU == 2
    v_texcoord1 = a_texcoord1;
#else
    v_texcoord1 = v_texcoord0;
#endif
    v_eye = eye.xyz / (eye.w != 0.0 ? eye.w : 1.0);
}
