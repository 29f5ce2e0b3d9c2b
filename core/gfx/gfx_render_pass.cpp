/*
 * Reduces a pass description to a compact pipeline key, decides whether two passes can share
 * pipelines, and works out the area a framebuffer can render to. Formats going into the key pass
 * through one mapping helper, so formats of the same class give the same bytes. A pass builds its
 * key once, in its constructor; later it answers view routing from that key and compatibility
 * mainly from its stored description. The framebuffer functions read sizes through the virtual
 * attachment getters and store nothing.
 */
#include "core/gfx/gfx_render_pass.h"

#include "core/gfx/gfx_logical_device.h"

#include <algorithm>
#include <cstdio>

namespace {

// A device may fold formats in its own way; without one only the two bridge formats change, and
// any other value, none included, comes back as it went in.
uint8_t render_pass_format_class(const gfx_logical_device* device, uint8_t format)
{
    if (device)
        return device->map_render_format(format);
    // The device-neutral mapping, the same as the base device's.
    if (format == uint8_t(gfx_render_surface_format::bridge_rgba))
        return uint8_t(gfx_render_surface_format::rgba8);
    if (format == uint8_t(gfx_render_surface_format::bridge_srgba))
        return uint8_t(gfx_render_surface_format::srgba8);
    return format;
}

constexpr uint8_t k_key_y_up = 0x01;
constexpr uint8_t k_key_depth_sampled = 0x40;
constexpr uint8_t k_key_stencil_sampled = 0x80;

// Undoes the shift made in gfx_render_pass_pipeline_info: the count sits in bits 1 to 5, between
// the y-up bit and the two sampled bits.
uint8_t key_samples(const gfx_rendering_pipeline_info& info) { return uint8_t((info.bytes[7] >> 1) & 0x1F); }

}

uint32_t gfx_render_pass_color_count(const gfx_render_pass_desc& desc)
{
    uint32_t count = 0;
    // Stops at the first gap: with formats in entries 0 and 2 only, the count is 1 and entry 2
    // never reaches the key.
    while (count < k_gfx_max_color_attachments && desc.color[count].format != gfx_render_surface_format::none)
        ++count;
    return count;
}

gfx_rendering_pipeline_info gfx_render_pass_pipeline_info(
    const gfx_render_pass_desc& desc, const gfx_logical_device* device)
{
    gfx_rendering_pipeline_info info;
    const uint32_t colors = gfx_render_pass_color_count(desc);
    // At most six colours are written, so bytes 6 and 7 stay free for depth and flags.
    for (uint32_t i = 0; i < colors; ++i)
        info.bytes[i] = render_pass_format_class(device, uint8_t(desc.color[i].format));

    // The mask keeps the class in the low half, leaving the high half for the stencil copy. Class
    // 5 gives 0x55, class 2 stays 0x02.
    const uint8_t depth = render_pass_format_class(device, uint8_t(desc.depth_format)) & 0x0F;
    // Formats with stencil repeat their class in the high half, so that the byte names the stencil aspect too.
    info.bytes[6] = (depth >= 4 && depth <= 6) ? uint8_t(depth | (depth << 4)) : depth;

    // For example, 4 samples with y_up 1 and a sampled depth give 0x08 | 0x01 | 0x40 = 0x49. The
    // five-bit field holds counts up to 31.
    info.bytes[7] = uint8_t((desc.y_up == 1 ? k_key_y_up : 0) | ((desc.samples & 0x1F) << 1)
        | (desc.depth_sampled ? k_key_depth_sampled : 0) | (desc.stencil_sampled ? k_key_stencil_sampled : 0));
    return info;
}

bool gfx_rendering_pipeline_info::is_compatible(
    const gfx_rendering_pipeline_info& other, const gfx_logical_device* device) const
{
    if (key_samples(*this) != key_samples(other))
        return false;
    for (int i = 0; i < 6; ++i) {
        // Both bytes are mapped again, so a key still holding a bridge format matches one that
        // holds its plain class.
        if (render_pass_format_class(device, bytes[i]) != render_pass_format_class(device, other.bytes[i]))
            return false;
    }
    // The depth byte is compared as stored, without another mapping.
    if (bytes[6] != other.bytes[6])
        return false;
    // The stencil-sampled bit does not decide here.
    constexpr uint8_t compared = k_key_y_up | k_key_depth_sampled;
    return (bytes[7] & compared) == (other.bytes[7] & compared);
}

std::string gfx_render_pass_desc_name(const gfx_render_pass_desc& desc)
{
    std::string name = gfx_render_surface_format_name(desc.color[0].format);
    for (uint32_t i = 1; i < 5; ++i) {
        if (desc.color[i].format == gfx_render_surface_format::none)
            continue;
        name += '/';
        name += gfx_render_surface_format_name(desc.color[i].format);
    }
    char tail[96];
    // snprintf cuts the tail to the buffer, so long format names shorten the text instead of
    // overrunning it.
    std::snprintf(tail, sizeof(tail), "/%s (%u%s%s%s%s)", gfx_render_surface_format_name(desc.depth_format),
        desc.samples, desc.y_up == 1 ? "+Y" : "-Y", desc.bridge ? "/bridge" : "", desc.depth_sampled ? "/dsample" : "",
        desc.stencil_sampled ? "/ssample" : "");
    name += tail;
    return name;
}

gfx_render_pass::gfx_render_pass(gfx_logical_device* device, const gfx_render_pass_desc& desc, std::string_view name)
    : gfx_resource(device, name)
    , m_color_count(gfx_render_pass_color_count(desc))
    , m_desc(desc)
    , m_pipeline_info(gfx_render_pass_pipeline_info(desc, device))
{
}

bool gfx_render_pass::can_route_views() const
{
    const gfx_logical_device* owner = device();
    // A pass without a device reports no view routing.
    return owner && owner->can_route_views(m_pipeline_info);
}

bool gfx_render_pass::is_compatible(const gfx_render_pass& other) const
{
    const gfx_render_pass_desc& a = m_desc;
    const gfx_render_pass_desc& b = other.m_desc;
    if (a.samples != b.samples || can_route_views() != other.can_route_views())
        return false;
    const gfx_logical_device* owner = device();
    // Walks all six entries, not just m_color_count, so a format after a gap still counts here.
    for (uint32_t i = 0; i < k_gfx_max_color_attachments; ++i) {
        if (render_pass_format_class(owner, uint8_t(a.color[i].format))
            != render_pass_format_class(owner, uint8_t(b.color[i].format)))
            return false;
    }
    if (a.depth_format != b.depth_format)
        return false;
    // Without a depth format the sampled flags mean nothing, so a difference in them is ignored.
    if (a.depth_format != gfx_render_surface_format::none
        && (a.depth_sampled != b.depth_sampled || a.stencil_sampled != b.stencil_sampled))
        return false;
    return a.y_up == b.y_up;
}

gfx_rect2d gfx_framebuffer_render_area(std::span<const gfx_attachment_extent> extents)
{
    if (extents.empty())
        return {};
    // Starts from the first extent because a zero start would keep every minimum at zero. Extents
    // 1920x1080 and 1024x2048 give 1024x1080, a size neither of them has.
    gfx_rect2d area { 0, 0, extents[0].width, extents[0].height };
    for (const gfx_attachment_extent& extent : extents) {
        area.width = std::min(area.width, extent.width);
        area.height = std::min(area.height, extent.height);
    }
    return area;
}

gfx_rect2d gfx_framebuffer::get_render_area() const
{
    // One slot for each colour index plus one for depth, so count cannot pass the end.
    gfx_attachment_extent extents[k_gfx_max_color_attachments + 1];
    size_t count = 0;
    // An absent attachment is skipped, not added as 0x0, which would shrink the whole area to
    // nothing.
    const auto add = [&](const gfx_framebuffer_attachment* attachment) {
        if (attachment)
            extents[count++] = gfx_attachment_extent { attachment->desc().width, attachment->desc().height };
    };
    for (uint32_t i = 0; i < k_gfx_max_color_attachments; ++i)
        add(get_attachment(i));
    add(get_depth_attachment());
    return gfx_framebuffer_render_area(std::span<const gfx_attachment_extent>(extents, count));
}

uint32_t gfx_framebuffer::get_width() const
{
    // Looks at index 0 alone, so the width can exceed the render area's when another attachment is
    // smaller.
    const gfx_framebuffer_attachment* first = get_attachment(0);
    return first ? first->desc().width : 0;
}

uint32_t gfx_framebuffer::get_height() const
{
    const gfx_framebuffer_attachment* first = get_attachment(0);
    return first ? first->desc().height : 0;
}
