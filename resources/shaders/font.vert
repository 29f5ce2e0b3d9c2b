// The vertex stage of the font module: glyph quads of 2D positions and atlas coordinates (layout 0x2002).
#include "common_2d.glsl"

layout(location = 0) in vec2 a_vertex;
layout(location = 6) in vec2 a_texcoord0;

layout(location = 0) out vec2 v_texcoord;

void main()
{
    vec4 eye;
    vec4 clip;
    transform_position(vec3(a_vertex, 0.0), eye, clip);
    gl_Position = clip;
    v_texcoord = a_texcoord0;
}
