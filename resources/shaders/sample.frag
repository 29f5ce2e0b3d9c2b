#version 450

layout(set = 1, binding = 0) uniform sampler2D u_texture;

layout(location = 0) in vec4 v_color;
layout(location = 1) in vec2 v_texcoord;
layout(location = 0) out vec4 o_color;

void main()
{
    o_color = v_color * texture(u_texture, v_texcoord);
}
