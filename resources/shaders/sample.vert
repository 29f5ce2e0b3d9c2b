#version 450
// A flat-coloured, optionally textured quad: the smallest module that exercises every part of the mapping
// (vertex inputs, a uniform block, a combined image sampler).

// The renderer binds vertex inputs at fixed locations: a_vertex 0, a_normal 1, a_color 2, a_texcoord0 6, a_texcoord1 7.
layout(location = 0) in vec3 a_vertex;
layout(location = 2) in vec4 a_color;
layout(location = 6) in vec2 a_texcoord0;

layout(set = 0, binding = 0) uniform sample_transform {
    mat4 model_view_projection;
} transform;

layout(location = 0) out vec4 v_color;
layout(location = 1) out vec2 v_texcoord;

void main()
{
    v_color = a_color;
    v_texcoord = a_texcoord0;
    gl_Position = transform.model_view_projection * vec4(a_vertex, 1.0);
}
