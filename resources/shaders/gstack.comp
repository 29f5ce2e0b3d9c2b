// Image stacking: every output texel combines the same texel of all layers of the input stack.
//   GSTACK_MODE: 0 mean, 1 minimum, 2 maximum.
//   FORMAT: how the layers store their values: 0 unsigned normalised colour, 1 floating point, 2 signed values
//   packed as unsigned (v x 2 - 1).
//   COLOR: 0 all channels, 1 the luminance only (written as grey).
//   OUTPUT_FORMAT: output rgba8 (0) or rgba16f (1); signed values go back to the packed form in an rgba8 output.
//   GAMMA: the layers are sRGB-encoded: decoded before combining and encoded again after.
//   FILTER_NAN: samples with a NaN or infinite channel are left out (a texel with none left is 0).

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2DArray u_layers;
#if OUTPUT_FORMAT == 0
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D u_output;
#else
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D u_output;
#endif

void main()
{
    const ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(at, imageSize(u_output))))
        return;
    const ivec3 size = textureSize(u_layers, 0);
    if (any(greaterThanEqual(at, size.xy))) {
        imageStore(u_output, at, vec4(0.0));
        return;
    }

    vec4 combined = vec4(0.0);
    int used = 0;
    for (int layer = 0; layer < size.z; ++layer) {
        vec4 v = texelFetch(u_layers, ivec3(at, layer), 0);
#if FORMAT == 2
        v = v * 2.0 - 1.0;
#endif
#if GAMMA
        v.rgb = pow(max(v.rgb, vec3(0.0)), vec3(2.2));
#endif
#if COLOR == 1
        v = vec4(vec3(dot(v.rgb, vec3(0.2126, 0.7152, 0.0722))), v.a);
#endif
#if FILTER_NAN
        if (any(isnan(v)) || any(isinf(v)))
            continue;
#endif
#if GSTACK_MODE == 0
        combined += v;
#elif GSTACK_MODE == 1
        combined = used == 0 ? v : min(combined, v);
#else
        combined = used == 0 ? v : max(combined, v);
#endif
        ++used;
    }
#if GSTACK_MODE == 0
    if (used > 0)
        combined /= float(used);
#endif
#if GAMMA
    combined.rgb = pow(max(combined.rgb, vec3(0.0)), vec3(1.0 / 2.2));
#endif
#if FORMAT == 2 && OUTPUT_FORMAT == 0
    combined = combined * 0.5 + 0.5;
#endif
    imageStore(u_output, at, combined);
}
