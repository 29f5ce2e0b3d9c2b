// The minify pass: each destination texel reduces the 2 x 2 source texels below it (edges clamped).
//   MODE: 0 average, 1 minimum, 2 maximum, 3 the first texel (point sampling), 4 alpha-weighted average (colour
//   averaged over coverage, so transparent texels do not darken their neighbours).
//   CONFIG: workgroup shape 8 x 8, 16 x 16 or 32 x 8.
//   FORMAT: destination rgba8 (0) or rgba16f (1).
//   COLOR: 0 all four channels, 1 colour with alpha 1, 2 red and green only, 3 red as grey with alpha 1.
//   USE_SUBGROUP_OPS: 1 reads one source texel per invocation and reduces each 2 x 2 block across a quad of the
//   subgroup; a workgroup then covers half its shape in destination texels, and the dispatch is sized for that.

#if USE_SUBGROUP_OPS
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_quad : require
#endif

#if CONFIG == 0
#define LOCAL_X 8
#define LOCAL_Y 8
#elif CONFIG == 1
#define LOCAL_X 16
#define LOCAL_Y 16
#else
#define LOCAL_X 32
#define LOCAL_Y 8
#endif

layout(local_size_x = LOCAL_X, local_size_y = LOCAL_Y) in;

layout(set = 0, binding = 0) uniform sampler2D u_source;
#if FORMAT == 0
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D u_destination;
#else
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D u_destination;
#endif

vec4 reduce(vec4 a, vec4 b, vec4 c, vec4 d)
{
#if MODE == 0
    return (a + b + c + d) * 0.25;
#elif MODE == 1
    return min(min(a, b), min(c, d));
#elif MODE == 2
    return max(max(a, b), max(c, d));
#elif MODE == 3
    return a;
#else
    const float coverage = a.a + b.a + c.a + d.a;
    const vec3 sum = a.rgb * a.a + b.rgb * b.a + c.rgb * c.a + d.rgb * d.a;
    const vec3 rgb = coverage > 0.0 ? sum / coverage : (a.rgb + b.rgb + c.rgb + d.rgb) * 0.25;
    return vec4(rgb, coverage * 0.25);
#endif
}

vec4 channels(vec4 v)
{
#if COLOR == 0
    return v;
#elif COLOR == 1
    return vec4(v.rgb, 1.0);
#elif COLOR == 2
    return vec4(v.rg, 0.0, 1.0);
#else
    return vec4(v.rrr, 1.0);
#endif
}

vec4 fetch(ivec2 at)
{
    const ivec2 size = textureSize(u_source, 0);
    return texelFetch(u_source, clamp(at, ivec2(0), size - 1), 0);
}

void main()
{
    const ivec2 out_size = imageSize(u_destination);
#if USE_SUBGROUP_OPS
    // Every lane takes part in the quad operations, also those past the edge; only lane 0 of a quad stores.
    const uint index = gl_LocalInvocationIndex;
    const uint quad = index >> 2;
    const uint lane = index & 3u;
    const uint tile_x = LOCAL_X / 2;
    const ivec2 at = ivec2(gl_WorkGroupID.xy) * ivec2(LOCAL_X / 2, LOCAL_Y / 2) + ivec2(quad % tile_x, quad / tile_x);
    const vec4 mine = fetch(2 * at + ivec2(lane & 1u, lane >> 1));
    const vec4 right = subgroupQuadSwapHorizontal(mine);
    const vec4 above = subgroupQuadSwapVertical(mine);
    const vec4 across = subgroupQuadSwapDiagonal(mine);
    if (lane == 0u && all(lessThan(at, out_size)))
        imageStore(u_destination, at, channels(reduce(mine, right, above, across)));
#else
    const ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(at, out_size)))
        return;
    const ivec2 base = 2 * at;
    imageStore(u_destination, at,
        channels(reduce(fetch(base), fetch(base + ivec2(1, 0)), fetch(base + ivec2(0, 1)), fetch(base + ivec2(1, 1)))));
#endif
}
