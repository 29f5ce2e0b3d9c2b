// The fragment stage of the legacy modules: the colour modulated by up to two textures, the user clip planes of
// the legacy block, the alpha test, and the target's colour encoding.
//   NUM_TU: textures sampled (0-2). ALPHA_TEST: 0 none, 1 drop fully transparent fragments, 2 drop fragments
//   below half coverage. GAMMA: the target stores linear values. PHOTOMETRIC_AWARE: a half-float target.
//   TEXTURE_TABLE (the legacy_table module, one unit): the texture is the table's entry the primitive names, so
//   that draws in different textures need no new descriptor set between them. The index is flat, so it is the
//   same in a primitive's whole quad and derivatives stay those of one texture; across a draw it varies.
#if defined(TEXTURE_TABLE)
#extension GL_EXT_nonuniform_qualifier : require
#endif
#include "common_2d.glsl"

// Every variant declares both images, so that all variants share one layout; the variant decides what it samples.
layout(set = 1, binding = 0) uniform sampler2D u_texture0;
layout(set = 1, binding = 1) uniform sampler2D u_texture1;
#if defined(TEXTURE_TABLE)
layout(set = 1, binding = 2) uniform sampler2D u_texture_table[TEXTURE_TABLE];
#endif

layout(std140, set = 2, binding = 0) uniform u_legacy {
    vec4 clip_planes[4];
    int clip_enable; // bit k: plane k is on
} legacy_data;

layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_texcoord0;
layout(location = 2) in vec2 v_texcoord1;
layout(location = 3) in vec3 v_eye;
#if defined(TEXTURE_TABLE)
layout(location = 4) flat in uint v_table_index;
#endif
layout(location = 0) out vec4 o_color;

void main()
{
    for (int k = 0; k < 4; ++k)
        if ((legacy_data.clip_enable & (1 << k)) != 0 && dot(legacy_data.clip_planes[k], vec4(v_eye, 1.0)) < 0.0)
            discard;

    vec4 color = v_color;
#if defined(TEXTURE_TABLE)
    color *= texture(u_texture_table[nonuniformEXT(v_table_index)], v_texcoord0);
#elif NUM_TU >= 1
    color *= texture(u_texture0, v_texcoord0);
#endif
#if NUM_TU == 2
    color *= texture(u_texture1, v_texcoord1);
#endif

#if ALPHA_TEST == 1
    if (color.a <= 0.0)
        discard;
#elif ALPHA_TEST == 2
    if (color.a < 0.5)
        discard;
#endif
    o_color = vec4(target_color(color.rgb, GAMMA == 1, PHOTOMETRIC_AWARE == 1), color.a);
}
