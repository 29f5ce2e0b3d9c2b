// The fragment stage of the font module. The atlas holds glyph coverage in its first channel and, for fonts with
// a two-channel effect (BORDER 1), border or second-colour coverage in its second. The glyph takes the draw colour
// (slot 2), the border the outline colour (slot 7). Two-channel text is drawn with premultiplied blending, so its
// output is premultiplied; one-channel text is drawn with ordinary alpha blending.
#include "common_2d.glsl"

layout(set = 1, binding = 0) uniform sampler2D u_atlas;

layout(location = 0) in vec2 v_texcoord;
layout(location = 0) out vec4 o_color;

void main()
{
    const vec4 texel = texture(u_atlas, v_texcoord);
    const vec4 glyph_color = global_data.slots[COLOR_SLOT_DRAW];
    const bool photometric = PHOTOMETRIC_AWARE == 1;
#if BORDER
    const vec4 border_color = global_data.slots[COLOR_SLOT_OUTLINE];
    const float glyph = texel.r * glyph_color.a;
    const float border = texel.g * border_color.a;
    const vec3 rgb = target_color(glyph_color.rgb, photometric, photometric) * glyph
        + target_color(border_color.rgb, photometric, photometric) * border;
    o_color = vec4(rgb, glyph + border);
#else
    o_color = vec4(target_color(glyph_color.rgb, photometric, photometric), glyph_color.a * texel.r);
#endif
}
