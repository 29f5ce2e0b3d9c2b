// A Gaussian blur of an image along one axis, in place: DIRECTION 0 blurs the rows, 1 the columns. Each invocation
// walks one whole line (dispatch one invocation per line, 64 to a workgroup) and keeps the originals of the
// texels around its position in a sliding window, reading each texel before it is overwritten; so no output ever
// feeds another, and no workgroup barrier is needed (some drivers stall on barriers inside a loop).
// The kernel is the binomial 1 8 28 56 70 56 28 8 1 (sum 256); the edges are clamped.

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, rgba8) uniform image2D u_image;

#define RADIUS 4

const float k_weights[2 * RADIUS + 1] = float[](1.0, 8.0, 28.0, 56.0, 70.0, 56.0, 28.0, 8.0, 1.0);

ivec2 texel_at(int i, int line)
{
#if DIRECTION == 0
    return ivec2(i, line);
#else
    return ivec2(line, i);
#endif
}

void main()
{
    const ivec2 size = imageSize(u_image);
#if DIRECTION == 0
    const int count = size.x;
    const int lines = size.y;
#else
    const int count = size.y;
    const int lines = size.x;
#endif
    const int line = int(gl_GlobalInvocationID.x);
    if (line >= lines || count <= 0)
        return;

    // window[j] holds the original texel at x - RADIUS + j.
    vec4 window[2 * RADIUS + 1];
    const vec4 first = imageLoad(u_image, texel_at(0, line));
    for (int j = 0; j <= 2 * RADIUS; ++j)
        window[j] = j < RADIUS ? first : imageLoad(u_image, texel_at(min(j - RADIUS, count - 1), line));

    for (int x = 0; x < count; ++x) {
        vec4 sum = vec4(0.0);
        for (int j = 0; j <= 2 * RADIUS; ++j)
            sum += k_weights[j] * window[j];
        // The next original lies ahead of x (or is x itself at the end), so it is read before it is written.
        for (int j = 0; j < 2 * RADIUS; ++j)
            window[j] = window[j + 1];
        window[2 * RADIUS] = imageLoad(u_image, texel_at(min(x + RADIUS + 1, count - 1), line));
        imageStore(u_image, texel_at(x, line), sum / 256.0);
    }
}
