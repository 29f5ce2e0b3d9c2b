// Texture objects on the CPU Vulkan device: files and pixel blocks uploaded and read back to the byte (also in a
// format the device cannot sample, which is converted on the way without the pixels being walked in the wrong
// size), generations that never let an older install replace a newer one, reloads on pool workers, what each
// missing-texture policy reports, loads before any default texture exists, and the swizzled view that replaces
// the plain texture once the upload has finished.
#include "core/TEX/TEX_image.h"
#include "core/TEX/TEX_load.h"
#include "core/TEX/TEX_obj.h"
#include "core/TEX/TEX_readers.h"
#include "core/TEX/tests/TEX_test_ktx2.h"
#include "core/TEX/tman.h"
#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/low_memory.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_buffer.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/thread/job_system.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using fmt = gfx_render_surface_format;
namespace flag = TEX_load_flags;

// Nothing here wants the resolution setting to shrink a texture.
constexpr uint32_t obj_full_size = flag::res_max;

// No default texture at the start and at the end of a test, whatever the test made the default meanwhile.
class obj_default_guard {
public:
    obj_default_guard() { TEX_reset_default_texture(); }
    ~obj_default_guard() { TEX_reset_default_texture(); }
    obj_default_guard(const obj_default_guard&) = delete;
    obj_default_guard& operator=(const obj_default_guard&) = delete;
};

// The log written into a folder of the test's own while the guard lives.
class obj_log_capture {
public:
    obj_log_capture() { debug_log_init(m_folder.path()); }
    ~obj_log_capture() { debug_log_shutdown(); }
    obj_log_capture(const obj_log_capture&) = delete;
    obj_log_capture& operator=(const obj_log_capture&) = delete;

    std::string text()
    {
        debug_log_flush_all();
        return m_folder.read("Corvida Installer Log.txt");
    }

private:
    test_folder m_folder;
};

size_t obj_count(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// A pixel block from the program's allocator, as the manager takes it.
TEX_pixel_block obj_pixel_block(const std::vector<uint8_t>& bytes)
{
    auto* block = static_cast<uint8_t*>(flagging_malloc(bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    return TEX_pixel_block(block);
}

std::vector<uint8_t> obj_pattern(size_t count, uint32_t seed)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = uint8_t(i * 37 + seed * 11 + 5);
    return bytes;
}

// Three-byte texels with an opaque alpha byte added, as the device stores them in a four-byte format.
std::vector<uint8_t> obj_with_alpha(const std::vector<uint8_t>& rgb)
{
    std::vector<uint8_t> rgba;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        rgba.insert(rgba.end(), { rgb[i], rgb[i + 1], rgb[i + 2], 255 });
    return rgba;
}

// The next level of a packed image: each 2x2 block's integer average per channel.
std::vector<uint8_t> obj_half(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, int32_t channels)
{
    const int32_t half_width = std::max(1, width / 2);
    const int32_t half_height = std::max(1, height / 2);
    std::vector<uint8_t> half(size_t(half_width) * half_height * channels);
    for (int32_t y = 0; y < half_height; ++y) {
        for (int32_t x = 0; x < half_width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                const auto at
                    = [&](int32_t sx, int32_t sy) { return pixels[(size_t(sy) * width + sx) * channels + c]; };
                const int32_t sum
                    = at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1);
                half[(size_t(y) * half_width + x) * channels + c] = uint8_t(sum >> 2);
            }
        }
    }
    return half;
}

gfx_texture* obj_texture_of(const gfx_object_handle<gfx_bindable_image>& bound)
{
    if (!bound)
        return nullptr;
    if (bound->kind() == gfx_bindable_image::kind_view)
        return static_cast<gfx_texture_view*>(bound.get())->texture();
    return static_cast<gfx_texture*>(bound.get());
}

// The shared lavapipe device, used through the device-neutral interfaces only, as the texture code uses it.
class obj_test : public gfx_vk_device_test {
protected:
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        m_gfx = gfx_get_current_device();
        ASSERT_NE(m_gfx, nullptr);
    }
    void TearDown() override
    {
        if (m_gfx)
            m_gfx->wait_idle();
    }

    // Retires finished GPU work, which completes uploads and runs what waits on them, until the condition holds.
    void retire_until(const std::function<bool()>& condition) const
    {
        ASSERT_TRUE(wait_for([&] {
            m_gfx->retire_completed();
            return condition();
        }));
    }

    void wait_uploaded(TEX_obj* object) const
    {
        retire_until([object] { return object->uploaded().is_done(); });
    }

    // The bytes of one level of a texture as the GPU holds them.
    std::vector<uint8_t> read_back(gfx_texture* texture, uint32_t level, uint32_t layer = 0) const
    {
        gfx_transfer_coordinator* transfers = m_gfx->get_transfer_coordinator();
        const gfx_texture_desc& desc = texture->desc();
        const uint32_t width = std::max(1u, desc.width >> level);
        const uint32_t height = std::max(1u, desc.height >> level);
        const uint64_t bytes = m_gfx->get_format_info(desc.format).region_size(width, height);
        gfx_object_handle<gfx_transfer_buffer> download
            = transfers->create_transfer_buffer(0, gfx_transfer_download, bytes, "texture object read-back");
        gfx_buffer_image_region region;
        region.level = level;
        region.layer = layer;
        region.width = width;
        region.height = height;
        transfers->schedule(gfx_transfer_root_queue, [&](gfx_transfer_encoder& encoder) {
            encoder.copy_image_to_buffer(texture, download->get_memory_ref(), std::span(&region, 1));
        });
        transfers->flush();
        retire_until([transfers] { return !transfers->has_pending_work(); });
        const uint8_t* mapped = download->get_mapped_pointer(0);
        return std::vector<uint8_t>(mapped, mapped + bytes);
    }

    // A 2x2 rgba8 pixel object, uploaded, made the default texture. The caller releases it.
    TEX_obj* make_default() const
    {
        TEX_obj* gray = tman_class::global().add_texture(
            flag::res_max | 2, obj_pixel_block(std::vector<uint8_t>(16, 192)), 2, 2, 1, false, "test default", 2);
        wait_uploaded(gray);
        gray->make_global_default();
        return gray;
    }

    gfx_logical_device* m_gfx = nullptr;
};

// A PNG file through the whole chain: decoded, uploaded and read back. The device cannot sample three-byte
// texels, so the rgb8 file becomes an rgba8 texture whose pixels were still walked as the three-byte rows they are.
TEST_F(obj_test, png_files_read_back_byte_for_byte)
{
    struct png_case {
        const char* name;
        uint32_t color;
        fmt file_format;
        int32_t channels;
        fmt texture_format;
    };
    const png_case cases[] = {
        { "rgba8", 2, fmt::rgba8, 4, fmt::rgba8 },
        { "rgb8, uploaded as rgba8", 1, fmt::rgb8, 3, fmt::rgba8 },
        { "grey as alpha8", 3, fmt::alpha8, 1, fmt::alpha8 },
    };
    test_folder folder;
    for (const png_case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int32_t width = 8;
        constexpr int32_t height = 4;
        const std::vector<uint8_t> pixels = obj_pattern(size_t(width) * height * c.channels, c.color);
        TEX_image_info info;
        info.format = c.file_format;
        info.width = width;
        info.height = height;
        const std::string path = folder / (std::string("picture_") + std::to_string(c.color) + ".png");
        // The pixels are bottom-up, as the loaders deliver them; the file is a normal top-down PNG.
        ASSERT_TRUE(TEX_write_png(path, info, pixels.data(), true));

        TEX_obj* object = tman_class::global().load_texture(
            { .path = path, .missing_policy = TEX_missing_flag_1, .flags = obj_full_size | c.color });
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->installed_generation(), 1u);
        EXPECT_TRUE(object->has_texture().is_done());
        wait_uploaded(object);

        const TEX_installed_summary summary = object->installed_summary();
        EXPECT_EQ(summary.format, c.texture_format);
        EXPECT_EQ(summary.width, width);
        EXPECT_EQ(summary.height, height);
        EXPECT_EQ(object->source_width(), width);
        EXPECT_EQ(object->source_height(), height);
        gfx_texture* texture = obj_texture_of(object->get_gfx_texture());
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->desc().format, c.texture_format);
        const std::vector<uint8_t> expected = c.file_format == fmt::rgb8 ? obj_with_alpha(pixels) : pixels;
        EXPECT_EQ(read_back(texture, 0), expected);
        TEX_obj_release(object);
    }
}

// Pixel blocks without a stored chain get theirs made level by level from their own bytes: three-byte texels are
// halved as three-byte texels even though the texture holds four.
TEST_F(obj_test, pixel_blocks_upload_every_level_in_their_own_layout)
{
    struct pixel_case {
        const char* name;
        uint32_t flags;
        int32_t channels;
        int32_t size;
        uint32_t levels;
    };
    const pixel_case cases[] = {
        { "rgb8 with a chain", 1 | flag::mipmap, 3, 4, 3 },
        { "rgba8 with a chain", 2 | flag::mipmap, 4, 4, 3 },
        { "rgb8, one level", 1, 3, 2, 1 },
    };
    for (const pixel_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opaque texels throughout, so that nothing bleeds into transparent ones.
        std::vector<uint8_t> pixels = obj_pattern(size_t(c.size) * c.size * c.channels, c.flags);
        if (c.channels == 4) {
            for (size_t i = 3; i < pixels.size(); i += 4)
                pixels[i] = uint8_t(128 + i);
        }
        TEX_obj* object = tman_class::global().add_texture(
            obj_full_size | c.flags, obj_pixel_block(pixels), c.size, c.size, 1, false, c.name, 2);
        ASSERT_NE(object, nullptr);
        wait_uploaded(object);
        gfx_texture* texture = obj_texture_of(object->get_gfx_texture());
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->desc().format, fmt::rgba8);

        std::vector<uint8_t> level = pixels;
        int32_t size = c.size;
        for (uint32_t index = 0; index < c.levels; ++index) {
            SCOPED_TRACE("level " + std::to_string(index));
            EXPECT_EQ(read_back(texture, index), c.channels == 3 ? obj_with_alpha(level) : level);
            if (size == 1)
                break;
            level = obj_half(level, size, size, c.channels);
            size /= 2;
        }
        // The block fed the first load; loading again has nothing to read and leaves the texture alone.
        alert_capture alerts;
        EXPECT_EQ(object->do_load(object->requested_generation(), false), 1);
        EXPECT_TRUE(alerts.alerts().empty());
        EXPECT_EQ(obj_texture_of(object->get_gfx_texture()), texture);
        TEX_obj_release(object);
    }
}

// An install carries its generation: one older than or equal to what is installed is dropped, a newer one replaces
// it once its texture's upload has finished (at once here: the textures are uploaded already).
TEST_F(obj_test, installs_never_go_back_to_an_older_generation)
{
    tman_class& manager = tman_class::global();
    TEX_obj* sources[3] = {};
    gfx_texture* textures[3] = {};
    for (int i = 0; i < 3; ++i) {
        sources[i] = manager.add_texture(
            obj_full_size | 2, obj_pixel_block(obj_pattern(16, uint32_t(i))), 2, 2, 1, false, "generation source", 2);
        wait_uploaded(sources[i]);
        textures[i] = obj_texture_of(sources[i]->get_gfx_texture());
        ASSERT_NE(textures[i], nullptr);
    }
    TEX_obj* target
        = manager.add_texture(obj_full_size | 2, obj_pixel_block(obj_pattern(16, 9)), 2, 2, 1, false, "target", 2);
    wait_uploaded(target);
    gfx_texture* own = obj_texture_of(target->get_gfx_texture());

    struct install_step {
        const char* name;
        uint32_t generation;
        int source; // -1: the object's own texture
        uint32_t want_generation;
        int want_bound;
    };
    const install_step steps[] = {
        { "a newer generation replaces the first", 3, 1, 3, 1 },
        { "an older one is dropped", 2, 2, 3, 1 },
        { "the same one again is dropped", 3, 2, 3, 1 },
        { "the newest wins", 5, 0, 5, 0 },
    };
    for (const install_step& step : steps) {
        SCOPED_TRACE(step.name);
        TEX_installed_texture record;
        record.texture = gfx_object_handle<gfx_texture>::retain(textures[step.source]);
        record.width = record.height = record.display_width = record.display_height = 2;
        record.layers = 1;
        record.byte_size = 100 + step.generation;
        record.format = fmt::rgba8;
        target->install_texture(step.generation, std::move(record), 2, 2, 0, 0);
        EXPECT_EQ(target->installed_generation(), step.want_generation);
        EXPECT_EQ(obj_texture_of(target->get_gfx_texture()), step.want_bound < 0 ? own : textures[step.want_bound]);
        EXPECT_EQ(target->installed_summary().byte_size, int64_t(100 + step.want_generation));
        // Every pending install has dropped the reference it held.
        EXPECT_EQ(target->reference_count(), 1);
    }
    TEX_obj_release(target);
    for (TEX_obj* source : sources)
        TEX_obj_release(source);
}

// A load asked for before a newer request does nothing at all; the current one loads (and, for a missing file
// with the alert policy, raises one notice per load).
TEST_F(obj_test, a_load_overtaken_by_a_newer_request_does_nothing)
{
    obj_default_guard no_default;
    test_folder folder;
    alert_capture alerts;
    TEX_obj* object = tman_class::global().load_texture(
        { .path = folder / "absent.png", .missing_policy = TEX_missing_alert, .flags = obj_full_size | 2 });
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(object->requested_generation(), 1u);

    EXPECT_EQ(object->do_load(0, false), 1);
    EXPECT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(object->do_load(1, false), 0);
    EXPECT_EQ(alerts.alerts().size(), 2u);
    EXPECT_EQ(object->installed_generation(), 1u);
    TEX_obj_release(object);
}

// Two reloads queued back to back on pool workers: the newest generation ends up installed, every reload gives
// its reference back, and the reloaded object binds a new texture.
TEST_F(obj_test, reloads_on_pool_workers_install_the_newest_generation)
{
    test_folder folder;
    TEX_image_info info;
    info.format = fmt::rgba8;
    info.width = 4;
    info.height = 4;
    const std::vector<uint8_t> pixels = obj_pattern(64, 3);
    const std::string path = folder / "reloaded.png";
    ASSERT_TRUE(TEX_write_png(path, info, pixels.data(), true));
    TEX_obj* object = tman_class::global().load_texture(
        { .path = path, .missing_policy = TEX_missing_flag_1, .flags = obj_full_size | 2 });
    ASSERT_NE(object, nullptr);
    wait_uploaded(object);
    gfx_texture* first = obj_texture_of(object->get_gfx_texture());

    auto pool = std::make_unique<thread_pool>(2, 0, 1);
    set_thread_pool(pool.get());
    const uint32_t older = object->queue_reload(false);
    const uint32_t newer = object->queue_reload(true);
    EXPECT_EQ(older, 2u);
    EXPECT_EQ(newer, 3u);
    retire_until([object, newer] { return object->installed_generation() == newer && object->reference_count() == 1; });
    set_thread_pool(nullptr);
    pool.reset();

    EXPECT_EQ(object->installed_generation(), newer);
    gfx_texture* reloaded = obj_texture_of(object->get_gfx_texture());
    ASSERT_NE(reloaded, nullptr);
    EXPECT_NE(reloaded, first);
    EXPECT_EQ(read_back(reloaded, 0), pixels);
    TEX_obj_release(object);
}

// What a failed load reports, by policy: the object binds the default texture in every case.
TEST_F(obj_test, missing_files_report_by_their_policy)
{
    obj_default_guard default_guard;
    TEX_obj* gray = make_default();
    gfx_object_handle<gfx_texture> fallback = TEX_get_default_texture();
    ASSERT_TRUE(fallback);

    struct policy_case {
        int32_t policy;
        size_t alerts;
        size_t log_lines;
    };
    const policy_case cases[] = { { 0, 0, 0 }, { 1, 0, 1 }, { 2, 0, 1 }, { 3, 0, 1 }, { 4, 1, 1 } };
    test_folder folder;
    obj_log_capture log;
    for (const policy_case& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.policy));
        alert_capture alerts;
        const std::string path = folder / ("missing_" + std::to_string(c.policy) + ".png");
        TEX_obj* object = tman_class::global().load_texture(
            { .path = path, .missing_policy = c.policy, .flags = obj_full_size | 2 });
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->installed_generation(), 1u);
        EXPECT_TRUE(object->has_texture().is_done());
        EXPECT_EQ(obj_texture_of(object->get_gfx_texture()), fallback.get());
        EXPECT_EQ(object->installed_summary().byte_size, 0);
        wait_uploaded(object);

        ASSERT_EQ(alerts.alerts().size(), c.alerts);
        if (c.alerts != 0) {
            const captured_alert& alert = alerts.alerts()[0];
            EXPECT_EQ(alert.title, "Corvida tried to load a texture that you do not have.");
            EXPECT_EQ(alert.message, "This probably indicates you need to reinstall Corvida.");
            EXPECT_EQ(alert.detail.rfind("You can download the latest version from ", 0), 0u) << alert.detail;
            EXPECT_NE(alert.detail.find(". The missing file is:"), std::string::npos) << alert.detail;
            EXPECT_EQ(alert.link_text, path);
            // A notice: a missing file never ends the program.
            EXPECT_LT(alert.type, uint32_t(alert_error_exit));
        }
        EXPECT_EQ(obj_count(log.text(), "WARNING: we are missing the texture: " + path + ".\n"), c.log_lines);
        if (c.policy >= 1 && c.policy <= 3) {
            EXPECT_EQ(tman_class::global().missing_flag(c.policy), 1);
        }
        TEX_obj_release(object);
    }
    TEX_obj_release(gray);
}

// Before the built-in textures exist there is no default: a failed load installs nothing bindable and ends
// cleanly, and the object binds the default as soon as there is one.
TEST_F(obj_test, a_failed_load_before_any_default_binds_nothing)
{
    obj_default_guard default_guard;
    test_folder folder;
    TEX_obj* object = tman_class::global().load_texture(
        { .path = folder / "early.png", .missing_policy = TEX_missing_silent, .flags = obj_full_size | 2 });
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->installed_generation(), 1u);
    EXPECT_TRUE(object->has_texture().is_done());
    EXPECT_TRUE(object->uploaded().is_done());
    EXPECT_FALSE(object->get_gfx_texture());

    TEX_obj* gray = make_default();
    EXPECT_EQ(obj_texture_of(object->get_gfx_texture()), TEX_get_default_texture().get());
    TEX_obj_release(object);
    TEX_obj_release(gray);
}

// An object with a swizzle binds its plain texture from the first install, and the swizzled view once the upload
// has finished; without a swizzle it keeps binding the texture.
TEST_F(obj_test, the_swizzled_view_replaces_the_texture_after_the_upload)
{
    struct swizzle_case {
        const char* name;
        uint32_t swizzle;
    };
    const swizzle_case cases[] = { { "r from b, g from a", TEX_swizzle_rg_from_ba }, { "no swizzle", 0 } };
    test_folder folder;
    for (const swizzle_case& c : cases) {
        SCOPED_TRACE(c.name);
        TEX_image_info info;
        info.format = fmt::rgba8;
        info.width = 4;
        info.height = 4;
        const std::string path = folder / ("swizzled_" + std::to_string(c.swizzle) + ".png");
        ASSERT_TRUE(TEX_write_png(path, info, obj_pattern(64, 1).data(), true));
        TEX_obj* object = tman_class::global().load_texture(
            { .path = path, .missing_policy = TEX_missing_flag_1, .flags = obj_full_size | 2, .swizzle = c.swizzle });
        ASSERT_NE(object, nullptr);
        // Nothing has retired the upload yet: the texture itself is bound.
        gfx_object_handle<gfx_bindable_image> before = object->get_gfx_texture();
        ASSERT_TRUE(before);
        EXPECT_EQ(before->kind(), gfx_bindable_image::kind_texture);
        EXPECT_FALSE(object->installed_summary().has_view);

        wait_uploaded(object);
        gfx_object_handle<gfx_bindable_image> after = object->get_gfx_texture();
        ASSERT_TRUE(after);
        EXPECT_EQ(obj_texture_of(after), before.get());
        if (c.swizzle != 0) {
            ASSERT_EQ(after->kind(), gfx_bindable_image::kind_view);
            // A view of the whole texture.
            const auto* view = static_cast<const gfx_texture_view*>(after.get());
            EXPECT_EQ(view->base_level(), 0u);
            EXPECT_EQ(view->base_layer(), 0u);
            EXPECT_EQ(view->level_count(), 1u);
            EXPECT_EQ(view->layer_count(), 1u);
            EXPECT_TRUE(object->installed_summary().has_view);
        } else {
            EXPECT_EQ(after->kind(), gfx_bindable_image::kind_texture);
        }
        TEX_obj_release(object);
    }
}

// A file whose texels the device cannot sample in any form fails its load like a missing file: placeholder and
// policy, never the end of the program.
TEST_F(obj_test, a_file_the_device_cannot_sample_fails_its_load)
{
    obj_default_guard default_guard;
    TEX_obj* gray = make_default();
    test_folder folder;
    obj_log_capture log;
    TEX_test_ktx2_options options;
    options.vk_format = 157; // VK_FORMAT_ASTC_4x4_UNORM_BLOCK: lavapipe has no ASTC
    options.width = 8;
    options.height = 8;
    options.levels = { TEX_test_level_bytes(64, 1), TEX_test_level_bytes(16, 2), TEX_test_level_bytes(16, 3),
        TEX_test_level_bytes(16, 4) };
    const TEX_test_ktx2_file file = TEX_test_write_ktx2(options);
    const std::string path = folder / "blocks.ktx2";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.bytes.data()), std::streamsize(file.bytes.size()));
    }
    TEX_obj* object = tman_class::global().load_texture({ .path = path,
        .missing_policy = TEX_missing_flag_2,
        .flags = obj_full_size | flag::mipmap | 2,
        .keep_orientation = true });
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->installed_summary().byte_size, 0);
    EXPECT_EQ(obj_texture_of(object->get_gfx_texture()), TEX_get_default_texture().get());
    const std::string text = log.text();
    EXPECT_NE(text.find("doesn't support sampling"), std::string::npos) << text;
    EXPECT_EQ(obj_count(text, "WARNING: we are missing the texture: " + path + ".\n"), 1u);
    TEX_obj_release(object);
    TEX_obj_release(gray);
}

// Object rules that need no device.

TEST(obj_rules, pixel_blocks_must_be_powers_of_two_unless_kept_as_they_are)
{
    struct size_case {
        const char* name;
        int32_t width;
        int32_t height;
        uint32_t flags;
        size_t alerts;
    };
    const size_case cases[] = {
        { "3x4", 3, 4, 2, 1 },
        { "4x6", 4, 6, 2, 1 },
        { "4x8", 4, 8, 2, 0 },
        { "3x4 kept as it is", 3, 4, 2 | flag::keep_npot, 0 },
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        alert_capture alerts;
        TEX_obj object(7, c.flags, obj_pixel_block(std::vector<uint8_t>(size_t(c.width) * c.height * 4)), c.width,
            c.height, 1, false, 2, "odd block");
        ASSERT_EQ(alerts.alerts().size(), c.alerts);
        if (c.alerts != 0) {
            EXPECT_EQ(alerts.alerts()[0].title, "Error: texture buffer has non-power-of-2 dims");
            EXPECT_EQ(alerts.alerts()[0].message, "odd block");
            EXPECT_EQ(alerts.alerts()[0].type, uint32_t(alert_fatal));
        }
        EXPECT_FALSE(object.is_file());
        EXPECT_EQ(object.missing_policy(), TEX_missing_alert);
        EXPECT_EQ(object.source_width(), c.width);
    }
}

TEST(obj_rules, construction_clears_the_lookup_mark_and_attaches_the_hook)
{
    struct counting_hook final : TEX_load_hook {
        explicit counting_hook(int& attached)
            : m_attached(attached)
        {
        }
        void rewrite_path(std::string&, float&) override { }
        void attach(TEX_obj&) override { ++m_attached; }
        int& m_attached;
    };
    int attached = 0;
    TEX_obj object(400, "textures/a.png", 16, 1, flag::lookup_mark | flag::mipmap | 2, TEX_missing_flag_3, 2,
        std::make_unique<counting_hook>(attached), 0, false);
    EXPECT_EQ(attached, 1);
    EXPECT_EQ(object.flags(), flag::mipmap | 2);
    EXPECT_TRUE(object.is_file());
    EXPECT_EQ(object.reference_count(), 1);
    EXPECT_EQ(object.scale(), 1.0f);
    object.clear_flags(flag::mipmap);
    EXPECT_EQ(object.flags(), 2u);
}

// An object whose count already reached zero is on its way out: a reload must not bring it back.
TEST(obj_rules, a_reload_is_refused_once_the_count_reached_zero)
{
    TEX_obj object(401, "textures/b.png", 0, 1, 2, TEX_missing_silent, 2, nullptr, 0, false);
    int32_t expected = 1;
    ASSERT_TRUE(object.compare_exchange_references(expected, 0));
    EXPECT_EQ(object.queue_reload(false), 0u);
    EXPECT_EQ(object.reference_count(), 0);
    EXPECT_EQ(object.requested_generation(), 0u);
}

} // namespace
