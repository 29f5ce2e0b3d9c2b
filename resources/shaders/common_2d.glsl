// Declarations shared by the 2D drawing stages (legacy_flat, legacy_depth, font). Included after the generated
// #defines of a variant, never compiled alone.
//
// Set 0 holds what every draw of the 2D layer binds: the thread's transform block, the global uniform block (13
// colour slots: 2 the draw colour, 7 the outline colour of text, 12 the photometric switch) and the environment
// block. The transform block's layout follows the instance: a module's view-routing instances read the
// multi-view layout, the others the single-view one.

#if defined(ROUTE_VIEWS) && ROUTE_VIEWS == 1
// Writing the viewport index from the vertex stage (a required feature of the device).
#extension GL_ARB_shader_viewport_layer_array : require
#endif

#if defined(ROUTE_VIEWS) && ROUTE_VIEWS == 1
layout(std140, set = 0, binding = 0) uniform u_transform {
    ivec4 header; // viewport count, thread view count, views used, view base
    vec4 offset; // xyz: the coarse translation the block took out of the matrices, negated
    mat4 model_view[4];
    mat4 model_view_inverse[4];
    mat4 projection[4];
    mat4 model_view_projection[4];
} transform_data;
#elif defined(ROUTE_VIEWS)
layout(std140, set = 0, binding = 0) uniform u_transform {
    vec4 offset;
    mat4 model_view;
    mat4 model_view_inverse;
    mat4 projection;
    mat4 model_view_projection;
} transform_data;
#endif

layout(std140, set = 0, binding = 1) uniform u_global {
    vec4 slots[13];
} global_data;

layout(std140, set = 0, binding = 2) uniform u_environment_data {
    vec4 words[5];
} environment_data;

#define COLOR_SLOT_DRAW 2
#define COLOR_SLOT_OUTLINE 7
#define COLOR_SLOT_PHOTOMETRIC 12

#if defined(ROUTE_VIEWS)
// The eye-space and clip-space position of an object-space point. The block keeps large translations out of the
// single-precision matrices; adding the offset back to the point first keeps the product exact for them.
void transform_position(vec3 object, out vec4 eye, out vec4 clip)
{
    vec4 position = vec4(object - transform_data.offset.xyz, 1.0);
#if ROUTE_VIEWS == 1
    // Draws are instanced once per view: instance i goes to view i modulo the views in use.
    const int views = max(transform_data.header.z, 1);
    const int view = gl_InstanceIndex % views;
    gl_ViewportIndex = view;
    eye = transform_data.model_view[view] * position;
    clip = transform_data.model_view_projection[view] * position;
#else
    eye = transform_data.model_view * position;
    clip = transform_data.model_view_projection * position;
#endif
}
#endif

// Colours are given sRGB-encoded; a target that stores linear values (sRGB-encoding or half-float) gets them
// decoded, and a photometric target scales them by the photometric switch.
vec3 target_color(vec3 rgb, bool linear_target, bool photometric)
{
    if (linear_target)
        rgb = pow(max(rgb, vec3(0.0)), vec3(2.2));
    if (photometric)
        rgb *= global_data.slots[COLOR_SLOT_PHOTOMETRIC].x;
    return rgb;
}
