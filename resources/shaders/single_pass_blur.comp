// A blur in one pass from a source image into a destination image, edges clamped.
//   MINIFY 0: same size, the 3 x 3 binomial 1 2 1 (sum 16).
//   MINIFY 1: half size, the 4 x 4 binomial 1 3 3 1 (sum 64) centred between the four source texels below each
//   destination texel.

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D u_source;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D u_destination;

vec4 fetch(ivec2 at)
{
    const ivec2 size = textureSize(u_source, 0);
    return texelFetch(u_source, clamp(at, ivec2(0), size - 1), 0);
}

void main()
{
    const ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(at, imageSize(u_destination))))
        return;
    vec4 sum = vec4(0.0);
#if MINIFY
    const float weights[4] = float[](1.0, 3.0, 3.0, 1.0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            sum += weights[x] * weights[y] * fetch(2 * at + ivec2(x - 1, y - 1));
    sum /= 64.0;
#else
    const float weights[3] = float[](1.0, 2.0, 1.0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            sum += weights[x] * weights[y] * fetch(at + ivec2(x - 1, y - 1));
    sum /= 16.0;
#endif
    imageStore(u_destination, at, sum);
}
