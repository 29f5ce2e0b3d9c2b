/*
 * Carries out transfers and textures on plain CPU memory, so a test can look at the resulting
 * bytes and at the order of the calls. An encoder call logs its line at once but only queues a
 * closure for the copying. Those closures run when a command buffer's continuation fires, for
 * encode, or when a flush submits the batch, for schedule. They reach image bytes through
 * level_bytes and buffer bytes through the address in the memory reference. Images and events are
 * captured as raw pointers, so they must still exist when the work executes.
 */
#include "core/gfx/tests/gfx_recording_transfer.h"

#include "core/gfx/gfx_command_buffer.h"
#include "core/gfx/gfx_fatal.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_queue.h"
#include "core/gfx/gfx_texture_utils.h"

#include <algorithm>
#include <cstring>

namespace {

// ref.offset is not added here: the caller passes the full offset from the buffer's byte 0, as
// fill_buffer and copy_buffer do with their reference's own offset.
uint8_t* recording_host_address(const gfx_memory_ref& ref, uint64_t offset)
{
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(ref.buffer)) + offset;
}

// The recording texture behind a texture or a view of one, with the view's first level and layer.
struct recording_image_target {
    gfx_recording_texture* texture = nullptr;
    uint32_t base_level = 0;
    uint32_t base_layer = 0;
};

// Turns a region's level and layer, which count from the view, into the texture's own: with a view
// whose base level is 2, region level 1 becomes texture level 3. For a plain texture both bases
// stay 0. The casts are unchecked, so a texture passed to this encoder has to be a
// gfx_recording_texture.
recording_image_target recording_resolve_image(gfx_bindable_image* image)
{
    recording_image_target target;
    if (image->kind() == gfx_bindable_image::kind_view) {
        auto* view = static_cast<gfx_texture_view*>(image);
        target.texture = static_cast<gfx_recording_texture*>(view->texture());
        target.base_level = view->base_level();
        target.base_layer = view->base_layer();
    } else {
        GFX_ASSERT(image->kind() == gfx_bindable_image::kind_texture);
        target.texture = static_cast<gfx_recording_texture*>(image);
    }
    return target;
}

const gfx_format_info& recording_format_info(gfx_render_surface_format format)
{
    return gfx_require_format_info(gfx_format_table(), format);
}

}

gfx_recording_transfer_buffer::gfx_recording_transfer_buffer(gfx_logical_device* device, std::string_view name,
    gfx_buffer_usage usage, gfx_transfer_direction direction, uint64_t size)
    : gfx_transfer_buffer(device, name, usage, direction, size)
    , m_bytes(size)
{
    // Both the mapped pointer and the memory reference point into m_bytes, so the vector must keep
    // its size from here on: a reallocation would leave the two pointing at freed memory.
    set_mapped_pointer(m_bytes.data());
    set_memory_ref({ uint64_t(uintptr_t(m_bytes.data())), size, 0, 0 });
}

gfx_recording_texture::gfx_recording_texture(
    gfx_logical_device* device, std::string_view name, const gfx_texture_desc& desc, const gfx_sampler_desc& sampler)
    : gfx_texture(device, name, desc, sampler)
    , m_level_count(gfx_texture_level_count(desc))
{
    // Every level gets its full size in zeros, each extent halving per level but never dropping
    // below 1. For an 8x4 texture of depth 1 with 4 bytes per texel, level 0 has 128 bytes, level
    // 1 has 4x2x4 = 32 and level 2 has 2x1x4 = 8.
    const uint32_t layers = gfx_texture_image_layers(desc);
    m_levels.resize(size_t(layers) * m_level_count);
    for (uint32_t layer = 0; layer < layers; ++layer)
        for (uint32_t level = 0; level < m_level_count; ++level)
            level_bytes(layer, level)
                .assign(size_t(level_width(level)) * level_height(level) * std::max(1u, desc.depth >> level)
                        * bytes_per_texel(),
                    0);
}

uint32_t gfx_recording_texture::level_width(uint32_t level) const { return std::max(1u, m_desc.width >> level); }
uint32_t gfx_recording_texture::level_height(uint32_t level) const { return std::max(1u, m_desc.height >> level); }
uint32_t gfx_recording_texture::bytes_per_texel() const { return recording_format_info(m_desc.format).bytes_per_block; }

// The arrays lie layer by layer: with 3 levels, layer 1 level 2 is entry 5. The outer vector is
// sized once in the constructor, so a returned reference stays good, though end_specify may
// replace the bytes it refers to.
std::vector<uint8_t>& gfx_recording_texture::level_bytes(uint32_t image_layer, uint32_t level)
{
    // The level needs its own test, since one that is too high could still give an index in range:
    // with 3 levels, layer 0 level 3 would silently reach layer 1 level 0.
    GFX_ASSERT(level < m_level_count && size_t(image_layer) * m_level_count + level < m_levels.size());
    return m_levels[size_t(image_layer) * m_level_count + level];
}

uint8_t* gfx_recording_texture::get_upload_pointer(
    const gfx_format_info&, uint32_t layer, uint32_t level, uint64_t layer_byte_size, uint64_t& offset)
{
    // One allocation serves all layers and is made only once, so pointers handed out earlier stay
    // valid while further levels are staged. It is sized from the first call's layer_byte_size, so
    // later calls must pass the same value to stay inside it.
    if (m_staging.empty())
        m_staging.resize(layer_byte_size * gfx_texture_image_layers(m_desc));
    const gfx_format_info& info = recording_format_info(m_stored_format);
    // The offset counts from the start of m_staging and is also returned to the caller. With a
    // layer size of 1000 bytes, layer 2 begins at 2000, and the level's place within the layer is
    // added to that. It is worked out in the stored format; the format argument is not used.
    offset = layer * layer_byte_size + info.image_size(m_desc.width, m_desc.height, m_desc.depth, level, 1);
    return m_staging.data() + offset;
}

void gfx_recording_texture::end_specify()
{
    const gfx_format_info& info = recording_format_info(m_stored_format);
    for (const gfx_upload_region& region : m_upload_regions) {
        const uint64_t bytes = info.region_size(region.width, region.height) * region.depth;
        auto& level = level_bytes(region.layer, region.level);
        // assign replaces the level's whole array and does not patch a part of it, so afterwards
        // the array is exactly as long as the region. If two regions name the same level, the
        // later one stands.
        level.assign(m_staging.begin() + region.staging_offset, m_staging.begin() + region.staging_offset + bytes);
    }
    ++m_uploads;
    // The texture may be specified again after it is done. Its bytes are then replaced and
    // m_uploads goes up, but complete is not called a second time.
    if (!is_done())
        complete();
    gfx_texture::end_specify();
}

void gfx_recording_transfer_encoder::fill_buffer(const gfx_memory_ref& destination, uint8_t value)
{
    m_log("fill_buffer " + std::to_string(destination.size));
    // The capture by value copies the reference object itself, so the caller's gfx_memory_ref may
    // go out of scope before the work runs.
    m_work.push_back(
        [=] { std::memset(recording_host_address(destination, destination.offset), value, destination.size); });
}

void gfx_recording_transfer_encoder::copy_buffer(
    const gfx_memory_ref& source, const gfx_memory_ref& destination, uint64_t size)
{
    m_log("copy_buffer " + std::to_string(size));
    // The source bytes are read when the work runs, so this copy sees what earlier queued work
    // wrote. memmove lets the two ranges overlap within one buffer.
    m_work.push_back([=] {
        std::memmove(recording_host_address(destination, destination.offset),
            recording_host_address(source, source.offset), size);
    });
}

void gfx_recording_transfer_encoder::copy_buffer_to_image(
    const gfx_memory_ref& source, gfx_bindable_image* destination, std::span<const gfx_buffer_image_region> regions)
{
    m_log("copy_buffer_to_image " + destination->name());
    copy_rows(destination, source, regions, true);
}

void gfx_recording_transfer_encoder::copy_image_to_buffer(
    gfx_bindable_image* source, const gfx_memory_ref& destination, std::span<const gfx_buffer_image_region> regions)
{
    m_log("copy_image_to_buffer " + source->name());
    copy_rows(source, destination, regions, false);
}

void gfx_recording_transfer_encoder::copy_rows(gfx_bindable_image* image, const gfx_memory_ref& memory,
    std::span<const gfx_buffer_image_region> regions, bool to_image)
{
    // A span does not own its elements, so the regions are copied into a vector that the closure
    // keeps until it runs. The image copy and the blit do the same.
    std::vector<gfx_buffer_image_region> copied(regions.begin(), regions.end());
    m_work.push_back([=] {
        const recording_image_target target = recording_resolve_image(image);
        const uint32_t texel = target.texture->bytes_per_texel();
        for (const auto& r : copied) {
            const uint32_t level = target.base_level + r.level;
            auto& bytes = target.texture->level_bytes(target.base_layer + r.layer, level);
            const uint32_t row_width = target.texture->level_width(level);
            for (uint32_t y = 0; y < r.height; ++y) {
                // Image rows are spaced by the level's full width, host rows by the region's width
                // alone. For a level 8 texels wide, 4 bytes per texel and a region at x 2, y 1 of
                // width 3, the first row starts at image byte (1 * 8 + 2) * 4 = 40 and the second
                // at 72, while the host rows start 12 bytes apart.
                uint8_t* texels = bytes.data() + (size_t(r.y + y) * row_width + r.x) * texel;
                uint8_t* host = recording_host_address(memory, r.buffer_offset + size_t(y) * r.width * texel);
                if (to_image)
                    std::memcpy(texels, host, size_t(r.width) * texel);
                else
                    std::memcpy(host, texels, size_t(r.width) * texel);
            }
        }
    });
}

void gfx_recording_transfer_encoder::copy_image_to_image(
    gfx_bindable_image* source, gfx_bindable_image* destination, std::span<const gfx_image_copy_region> regions)
{
    m_log("copy_image_to_image " + source->name() + " -> " + destination->name());
    std::vector<gfx_image_copy_region> copied(regions.begin(), regions.end());
    m_work.push_back([=] {
        const recording_image_target from = recording_resolve_image(source);
        const recording_image_target to = recording_resolve_image(destination);
        // The source's texel size is used to address and copy on both sides, since no conversion
        // takes place here. Both formats must therefore have the same number of bytes per texel.
        const uint32_t texel = from.texture->bytes_per_texel();
        for (const auto& r : copied) {
            for (uint32_t layer = 0; layer < r.layer_count; ++layer) {
                const uint32_t from_level = from.base_level + r.source_level;
                const uint32_t to_level = to.base_level + r.destination_level;
                auto& in = from.texture->level_bytes(from.base_layer + r.source_layer + layer, from_level);
                auto& out = to.texture->level_bytes(to.base_layer + r.destination_layer + layer, to_level);
                const uint32_t in_width = from.texture->level_width(from_level);
                const uint32_t out_width = to.texture->level_width(to_level);
                // Each side steps by its own level width, so the two levels may differ in size.
                // memcpy requires that a source row and its destination row do not overlap.
                for (uint32_t y = 0; y < r.height; ++y)
                    std::memcpy(out.data() + (size_t(r.destination_y + y) * out_width + r.destination_x) * texel,
                        in.data() + (size_t(r.source_y + y) * in_width + r.source_x) * texel, size_t(r.width) * texel);
            }
        }
    });
}

void gfx_recording_transfer_encoder::blit_image(gfx_bindable_image* source, gfx_bindable_image* destination,
    std::span<const gfx_image_blit_region> regions, uint32_t filter)
{
    // The line shows the flip of the first region only, and 0 when there are no regions, so a test
    // of mixed flips can't rely on the log.
    m_log("blit_image " + source->name() + " -> " + destination->name() + " filter " + std::to_string(filter) + " flip "
        + std::to_string(regions.empty() ? 0 : regions[0].flip));
    std::vector<gfx_image_blit_region> copied(regions.begin(), regions.end());
    // Nearest sampling at texel centres: the same as linear filtering wherever the blit does not scale, which is
    // all the tests ask of it.
    m_work.push_back([=] {
        const recording_image_target from = recording_resolve_image(source);
        const recording_image_target to = recording_resolve_image(destination);
        const gfx_render_surface_format from_format = from.texture->desc().format;
        const gfx_render_surface_format to_format = to.texture->desc().format;
        const uint32_t in_texel = from.texture->bytes_per_texel();
        const uint32_t out_texel = to.texture->bytes_per_texel();
        for (const auto& r : copied) {
            const uint32_t from_level = from.base_level + r.source_level;
            const uint32_t to_level = to.base_level + r.destination_level;
            const gfx_blit_box box
                = gfx_blit_destination_box(r, to.texture->level_width(to_level), to.texture->level_height(to_level), 1);
            // A box with y0 greater than y1 marks a vertical flip, so the row count is taken as an
            // absolute value. An empty box gives 0 rows or columns; the loops below then never
            // run, and neither division by rows or columns is reached.
            const int32_t low_y = std::min(box.y0, box.y1);
            const int32_t rows = std::abs(box.y1 - box.y0);
            const int32_t columns = box.x1 - box.x0;
            for (uint32_t layer = 0; layer < r.layer_count; ++layer) {
                auto& in = from.texture->level_bytes(from.base_layer + r.source_layer + layer, from_level);
                auto& out = to.texture->level_bytes(to.base_layer + r.destination_layer + layer, to_level);
                const uint32_t in_width = from.texture->level_width(from_level);
                const uint32_t out_width = to.texture->level_width(to_level);
                for (int32_t row = 0; row < rows; ++row) {
                    // Maps a destination row back to a source row, rounding down: 4 source rows
                    // onto 8 destination rows read 0, 0, 1, 1, 2, 2, 3, 3. The product is formed
                    // in 64 bits so that large extents do not overflow.
                    const int32_t source_y = r.source_y + int32_t(int64_t(row) * r.source_height / rows);
                    // A flipped box is written from its far edge back: y0 = 8 and y1 = 4 fill rows
                    // 7, 6, 5, 4 while the source rows go forward. Without a flip, 4 to 8 fills
                    // rows 4, 5, 6, 7.
                    const int32_t out_y = box.y0 > box.y1 ? box.y0 - 1 - row : low_y + row;
                    for (int32_t column = 0; column < columns; ++column) {
                        const int32_t source_x = r.source_x + int32_t(int64_t(column) * r.source_width / columns);
                        const uint8_t* texel_in = in.data() + (size_t(source_y) * in_width + source_x) * in_texel;
                        uint8_t* texel_out = out.data() + (size_t(out_y) * out_width + box.x0 + column) * out_texel;
                        // Equal formats are copied byte for byte; only differing ones go through
                        // the conversion, one pixel at a time.
                        if (from_format == to_format)
                            std::memcpy(texel_out, texel_in, in_texel);
                        else
                            gfx_convert_pixels(texel_in, from_format, 1, texel_out, to_format);
                    }
                }
            }
        }
    });
}

void gfx_recording_transfer_encoder::set_event(gfx_event* event)
{
    m_log("set_event " + event->name());
    // The event is queued like a copy, so it is set only after the work recorded before it has
    // run.
    m_work.push_back([event] { event->set(); });
}

void gfx_recording_transfer_encoder::execute()
{
    for (auto& work : m_work)
        work();
    // Clearing frees what the closures captured and makes a second execute do nothing.
    m_work.clear();
}

gfx_recording_transfer_coordinator::~gfx_recording_transfer_coordinator()
{
    // Work never flushed still holds references: drop them without running it, as a device that goes away would.
    for (auto& pending : m_batches)
        pending.encoders.clear();
}

gfx_object_handle<gfx_transfer_buffer> gfx_recording_transfer_coordinator::create_transfer_buffer(
    uint32_t usage, uint32_t direction, uint64_t size, std::string_view name)
{
    add_log(
        "create_transfer_buffer " + std::to_string(direction) + " " + std::to_string(size) + " " + std::string(name));
    return gfx_object_handle<gfx_transfer_buffer>(
        new gfx_recording_transfer_buffer(device(), name, usage, static_cast<gfx_transfer_direction>(direction), size));
}

void gfx_recording_transfer_coordinator::encode(
    gfx_command_buffer* buffer, const std::function<void(gfx_transfer_encoder&)>& function)
{
    // The logger captures this coordinator, so the coordinator has to outlive the encoder's
    // recording calls.
    auto encoder = std::make_unique<gfx_recording_transfer_encoder>([this](std::string line) { add_log(line); });
    function(*encoder);
    encoder->finish_recording();
    // Capturing a unique_ptr would make the lambda move-only, so ownership travels as a raw
    // pointer and is taken back inside the continuation. That continuation must run exactly once:
    // each run deletes the encoder.
    gfx_recording_transfer_encoder* raw = encoder.release();
    buffer->add_continuation(gfx_make_function_continuation([raw] {
        std::unique_ptr<gfx_recording_transfer_encoder> owned(raw);
        owned->execute();
        owned->complete();
    }));
}

void gfx_recording_transfer_coordinator::schedule(
    uint32_t queue_choice, const std::function<void(gfx_transfer_encoder&)>& function)
{
    const bool has_transfer_queue = device() && device()->get_transfer_queue();
    // Work goes to the transfer batch only if it was asked for and the device has such a queue. In
    // every other case, a null device included, it joins the root batch.
    const uint32_t index = (queue_choice == gfx_transfer_transfer_queue && has_transfer_queue) ? 1 : 0;
    // The lock is held while the function records, which keeps a batch in recording order. The
    // function must not call schedule, a flush or has_pending_work on this coordinator, because
    // std::mutex is not recursive. Logging is possible because the log has a separate mutex.
    std::lock_guard guard(m_lock);
    auto encoder = std::make_unique<gfx_recording_transfer_encoder>([this](std::string line) { add_log(line); });
    function(*encoder);
    encoder->finish_recording();
    m_batches[index].encoders.push_back(std::move(encoder));
}

// Runs without the batch lock, on a batch the caller has already moved out, so executing work may
// schedule more; that lands in the next batch. An empty batch leaves no log line. Each encoder
// completes only after its bytes are written, and is destroyed before the next one executes.
void gfx_recording_transfer_coordinator::submit(batch& taken, const char* queue_name)
{
    if (taken.encoders.empty())
        return;
    add_log(std::string("submit Transfers ") + queue_name + " " + std::to_string(taken.encoders.size()));
    for (auto& encoder : taken.encoders) {
        encoder->execute();
        encoder->complete();
        encoder.reset();
    }
}

void gfx_recording_transfer_coordinator::flush()
{
    // Counts calls, so a flush with nothing pending counts as well, while flush_root_queue does
    // not.
    m_submits.fetch_add(1);
    batch root;
    batch transfer;
    {
        std::lock_guard guard(m_lock);
        root = std::move(m_batches[0]);
        transfer = std::move(m_batches[1]);
        // A vector that has been moved from by assignment has no guaranteed content, so each slot
        // is explicitly given an empty batch.
        m_batches[0] = {};
        m_batches[1] = {};
    }
    // The transfer queue's work is handed to the root queue first, so the root queue sees it in order.
    if (!transfer.encoders.empty())
        add_log("Transfer acquire");
    // One transfer encoder and two root encoders give the log "Transfer acquire", "submit
    // Transfers transfer 1", "submit Transfers root 2".
    submit(transfer, "transfer");
    submit(root, "root");
}

// Leaves the transfer batch where it is, so has_pending_work can still be true afterwards.
void gfx_recording_transfer_coordinator::flush_root_queue()
{
    batch root;
    {
        std::lock_guard guard(m_lock);
        root = std::move(m_batches[0]);
        m_batches[0] = {};
    }
    submit(root, "root");
}

// Sees scheduled work only. Work given to encode belongs to its command buffer and is not counted
// here.
bool gfx_recording_transfer_coordinator::has_pending_work()
{
    std::lock_guard guard(m_lock);
    return !m_batches[0].encoders.empty() || !m_batches[1].encoders.empty();
}

std::vector<std::string> gfx_recording_transfer_coordinator::log() const
{
    // The result is a copy made under the lock, so a caller can walk it while other threads go on
    // logging.
    std::lock_guard guard(m_log_lock);
    return m_log;
}

void gfx_recording_transfer_coordinator::add_log(std::string line) const
{
    std::lock_guard guard(m_log_lock);
    m_log.push_back(std::move(line));
}
