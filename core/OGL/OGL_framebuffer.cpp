/*
 * Translates a small render-target request into two descriptions that must agree: one of the
 * images and one of the pass that draws into them. The request is first clamped to usable numbers,
 * then the colour part, the depth part and the shared flags are filled from those same clamped
 * values, so formats and sample counts match on both sides. The colour part comes first because
 * the depth part depends on whether a colour image exists. No state is kept between calls; results
 * go into the caller's object.
 */
#include "core/OGL/OGL_framebuffer.h"

#include <algorithm>

namespace {

// The bound is applied while the value is still signed. Converted first, -1 would become
// 4294967295 and pass any lower limit.
uint32_t framebuffer_at_least_one(int32_t value) { return static_cast<uint32_t>(std::max(value, 1)); }
// Zero has to survive here, because a layer count of 0 selects a non-array image.
uint32_t framebuffer_not_negative(int32_t value) { return static_cast<uint32_t>(std::max(value, 0)); }

}

gfx_render_pass_desc OGL_default_render_pass_desc()
{
    gfx_render_pass_desc pass;
    pass.samples = 1;
    // Every slot gets a value, since the description builder later fills slot 0 at most and the
    // others must read as absent.
    for (gfx_render_pass_color_attachment& color : pass.color) {
        color.format = gfx_render_surface_format::none;
        color.load_op = gfx_load_dont_care;
        color.store_op = gfx_store_dont_care;
        color.resolve = false;
        color.mipmapped = false;
    }
    pass.depth_format = gfx_render_surface_format::none;
    pass.depth_load_op = gfx_load_dont_care;
    pass.stencil_load_op = gfx_load_dont_care;
    pass.depth_store_op = gfx_store_dont_care;
    pass.stencil_store_op = gfx_store_dont_care;
    pass.y_up = 1;
    pass.bridge = false;
    pass.depth_sampled = false;
    pass.stencil_sampled = false;
    return pass;
}

OGL_framebuffer_desc& OGL_framebuffer_make_desc(OGL_framebuffer_desc& desc, const OGL_framebuffer_spec& spec)
{
    // Both halves are reset because the branches below write only what they need; a reused object
    // would otherwise keep, say, the resolve slot of an earlier multisampled request.
    desc.framebuffer = gfx_framebuffer_desc {};
    desc.pass = OGL_default_render_pass_desc();

    const uint32_t width = framebuffer_at_least_one(spec.width);
    const uint32_t height = framebuffer_at_least_one(spec.height);
    const uint32_t depth = framebuffer_at_least_one(spec.depth);
    const uint32_t samples = framebuffer_at_least_one(spec.samples);
    const uint32_t array_layers = framebuffer_not_negative(spec.array_layers);
    const uint32_t pool = framebuffer_not_negative(spec.pool);
    const bool mipmapped = spec.mipmapped != 0;
    const bool has_color = spec.color_format != gfx_render_surface_format::none;

    if (has_color) {
        gfx_framebuffer_attachment_desc& color = desc.framebuffer.color[0];
        gfx_texture_desc& texture = color.texture;
        // The first match wins, so a layer count of 1 gives an array of one layer, while 0 goes on
        // to the depth and sample tests.
        if (array_layers > 0)
            texture.type = texture_2d_array;
        else if (depth >= 2)
            texture.type = texture_3d;
        else if (samples < 2)
            texture.type = texture_2d;
        else
            texture.type = texture_2d_multisample;
        texture.format = spec.color_format;
        // A multisampled image cannot be sampled directly; its resolve copy is.
        texture.usage = samples == 1 ? gfx_texture_usage_render_target | gfx_texture_usage_sampled
                                     : gfx_texture_usage_render_target;
        texture.width = width;
        texture.height = height;
        texture.depth = depth;
        // Counts 0 and 1 both store one layer here; only the type chosen above tells them apart.
        texture.layers = std::max(1u, array_layers);
        texture.mipmapped = mipmapped;
        texture.samples = samples;
        texture.memory_pool = pool;

        gfx_sampler_desc& sampler = color.sampler;
        // Mipmapping is tested first, so a request with both flags set ignores nearest.
        if (mipmapped) {
            sampler.min_filter = gfx_filter_linear_mip_linear;
            sampler.mag_filter = gfx_filter_linear;
        } else if (spec.nearest != 0) {
            sampler.min_filter = gfx_filter_nearest;
            sampler.mag_filter = gfx_filter_nearest;
        } else {
            sampler.min_filter = gfx_filter_linear;
            sampler.mag_filter = gfx_filter_linear;
        }
        sampler.wrap_s = gfx_wrap_repeat;
        sampler.wrap_t = gfx_wrap_repeat;
        sampler.wrap_r = gfx_wrap_repeat;

        gfx_render_pass_color_attachment& pass_color = desc.pass.color[0];
        pass_color.format = spec.color_format;
        pass_color.load_op = gfx_load_clear;
        pass_color.store_op = gfx_store_store;
        pass_color.mipmapped = mipmapped;

        if (samples > 1) {
            gfx_framebuffer_attachment_desc& resolve = desc.framebuffer.resolve[0];
            // Copied once the colour texture is complete, so size, format, mips and pool match.
            // With 4 samples, the colour image keeps 4 and this copy drops to 1.
            resolve.texture = texture;
            resolve.sampler = sampler;
            resolve.texture.type = texture_2d;
            resolve.texture.usage |= gfx_texture_usage_sampled;
            resolve.texture.samples = 1;
            // No shader reads the multisampled image after the pass, only its resolve copy.
            color.attachment_flag = 1;
            pass_color.resolve = true;
        }
    }

    if (spec.depth_format != gfx_render_surface_format::none) {
        gfx_framebuffer_attachment_desc& depth_record = desc.framebuffer.depth;
        gfx_texture_desc& texture = depth_record.texture;
        // The sample count is the colour image's own, but the array and 3D choices are not carried
        // over.
        texture.type = samples < 2 ? texture_2d : texture_2d_multisample;
        texture.format = spec.depth_format;
        texture.usage
            = has_color ? gfx_texture_usage_render_target : gfx_texture_usage_render_target | gfx_texture_usage_sampled;
        texture.width = width;
        texture.height = height;
        texture.depth = 1;
        texture.layers = 1;
        texture.samples = samples;
        texture.memory_pool = pool;

        if (has_color) {
            // Depth only serves the colour pass: nothing reads it afterwards.
            depth_record.attachment_flag = 1;
            desc.pass.depth_store_op = gfx_store_dont_care;
        } else {
            // A depth-only target is a shadow-style map: read later with comparison.
            depth_record.attachment_flag = 0;
            depth_record.sampler.comparison = gfx_compare_greater_equal;
            desc.pass.depth_store_op = gfx_store_store;
        }
        desc.pass.depth_format = spec.depth_format;
        desc.pass.depth_load_op = gfx_load_clear;
        // Formats without stencil have nothing to clear.
        desc.pass.stencil_load_op = gfx_format_has_stencil(spec.depth_format) ? gfx_load_clear : gfx_load_dont_care;
        desc.pass.stencil_store_op = gfx_store_dont_care;

        // Must follow the branch above, whose store operation it replaces: with a colour image,
        // don't-care becomes store-for-read.
        if (spec.depth_sampled != 0) {
            texture.usage |= gfx_texture_usage_sampled_copy_source;
            desc.pass.depth_store_op = gfx_store_store_for_read;
        }
    }

    desc.framebuffer.layered = array_layers > 0 ? 1 : 0;
    desc.framebuffer.mipmapped = mipmapped ? 1 : 0;
    // Uses the clamped count, so a request for 0 samples gives 1 here and in the images.
    desc.pass.samples = samples;
    return desc;
}

// The size is stored unclamped; 0 by 0 becomes 1 by 1 only when the descriptions are built.
OGL_framebuffer_spec OGL_offscreen_window_spec(int32_t width, int32_t height, gfx_render_surface_format depth_format)
{
    OGL_framebuffer_spec spec;
    spec.color_format = gfx_render_surface_format::bridge_rgba;
    spec.depth_format = depth_format;
    spec.width = width;
    spec.height = height;
    spec.depth = 1;
    spec.array_layers = 0;
    spec.samples = 1;
    spec.mipmapped = 1;
    spec.nearest = 0;
    spec.depth_sampled = 0;
    spec.pool = 0;
    return spec;
}
