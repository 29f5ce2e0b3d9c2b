// The texture manager on the test device: the built-in textures read back from the GPU, the lookup (same key,
// the normal-map bit, offsets, hooks), slot reuse, the "tman dump" and "tman requeue" commands and the "Textures"
// report. The global manager is shared by every test of the program: each test releases what it made, and the
// built-ins are made once by whichever test needs them first.
#include "core/TEX/TEX_load.h"
#include "core/TEX/TEX_obj.h"
#include "core/TEX/tman.h"
#include "core/debug/low_memory.h"
#include "core/debug/tunables.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "core/gfx/gfx_format.h"
#include "core/gfx/gfx_logical_device.h"
#include "core/gfx/gfx_render_pass.h"
#include "core/gfx/gfx_texture.h"
#include "core/gfx/gfx_transfer.h"
#include "core/types/UTL_services.h"
#include "core/types/cmd_line_services.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <png.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using F = gfx_render_surface_format;

// The flags of the built-in file textures and of the GUI's requests.
constexpr uint32_t builtin_flags = 0x2002802u;
constexpr uint32_t gui_flags = 0x221EC02u;

class tman_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test device is made current on this thread; the tests reach it through the device layer only.
        ASSERT_NE(gfx_vk_test_device(), nullptr) << "no Vulkan test device";
        m_device = gfx_get_current_device();
        ASSERT_NE(m_device, nullptr);
        // The first test to get here makes the built-ins; later calls answer false and do nothing.
        (void)manager().TEX_init();
        ASSERT_TRUE(manager().initialised());
    }

    static tman_class& manager() { return tman_class::global(); }

    // Retires the device's completed work (which runs the continuations of finished uploads) until the condition
    // holds.
    [[nodiscard]] bool wait_for_gpu(const std::function<bool()>& condition) const
    {
        gfx_logical_device* device = m_device;
        return wait_for([&] {
            device->retire_completed();
            return condition();
        });
    }

    void wait_uploaded(TEX_obj* object) const
    {
        ASSERT_TRUE(wait_for_gpu([object] { return object->uploaded().is_done(); })) << object->path();
    }

    // Waits until the install has finished and dropped the reference it held meanwhile, so that only the
    // test's references remain.
    void wait_settled(TEX_obj* object, int32_t references = 1) const
    {
        ASSERT_TRUE(wait_for_gpu([object, references] {
            return object->uploaded().is_done() && object->reference_count() == references;
        })) << object->path();
    }

    // The bytes of level 0 of one layer of the image the object binds now, copied out on the root queue.
    // texel_bytes 0: the format's own region size.
    std::vector<uint8_t> read_back(gfx_bindable_image* image, uint32_t layer = 0, uint32_t texel_bytes = 0) const
    {
        const gfx_texture_desc& desc = image->desc();
        const uint64_t bytes = texel_bytes != 0
            ? uint64_t(desc.width) * desc.height * texel_bytes
            : m_device->get_format_info(desc.format).region_size(desc.width, desc.height);
        gfx_transfer_coordinator* coordinator = m_device->get_transfer_coordinator();
        gfx_object_handle<gfx_transfer_buffer> download
            = coordinator->create_transfer_buffer(0, gfx_transfer_download, bytes, "tman test read-back");
        gfx_buffer_image_region region;
        region.layer = layer;
        region.width = desc.width;
        region.height = desc.height;
        coordinator->schedule(gfx_transfer_root_queue, [&](gfx_transfer_encoder& encoder) {
            encoder.copy_image_to_buffer(image, download->get_memory_ref(), std::span(&region, 1));
        });
        coordinator->flush();
        EXPECT_TRUE(wait_for_gpu([coordinator] { return !coordinator->has_pending_work(); }));
        const uint8_t* mapped = download->get_mapped_pointer(0);
        return std::vector<uint8_t>(mapped, mapped + bytes);
    }

    gfx_logical_device* m_device = nullptr;
};

// A texture request for a file that does not exist (its load fails quietly and binds the placeholder).
tman_texture_request missing_request(const std::string& name, uint64_t offset = 0, uint32_t flags = builtin_flags)
{
    return { .path = "RESOURCE:tman_test_" + name + ".png",
        .file_offset = offset,
        .missing_policy = TEX_missing_silent,
        .flags = flags,
        .layer_count = 1,
        .passthrough = 2 };
}

// Writes an 8-bit PNG of one channel (grey) or four (RGBA) through libpng, rows top first as PNG stores them.
void write_png(const std::string& path, int32_t width, int32_t height, int channels, uint8_t value)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, uint32_t(width), uint32_t(height), 8,
        channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<uint8_t> row(size_t(width) * size_t(channels), value);
    for (int32_t y = 0; y < height; ++y)
        png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

// The command line of the test: installs itself as the command-line services for its lifetime and runs a line by
// its exact syntax.
class tman_test_command_line {
public:
    struct entry {
        std::string help;
        command_line_services::body_type body;
    };
    std::map<std::string, entry> commands; // by syntax

    tman_test_command_line()
        : m_scoped(command_line_services { .register_command
            =
                [this](const std::string& syntax, const std::string& help, command_line_services::body_type body) {
                    commands[syntax] = { help, std::move(body) };
                    m_ids[m_next_id] = syntax;
                    return m_next_id++;
                },
            .unregister_command =
                [this](uint64_t id) {
                    commands.erase(m_ids[id]);
                    m_ids.erase(id);
                } })
    {
    }

    std::string run(const std::string& syntax)
    {
        const auto found = commands.find(syntax);
        if (found == commands.end()) {
            ADD_FAILURE() << "no command " << syntax;
            return {};
        }
        std::string output;
        found->second.body({}, output);
        return output;
    }

private:
    std::map<uint64_t, std::string> m_ids;
    uint64_t m_next_id = 1;
    UTL_scoped_services<command_line_services> m_scoped; // last: installed once the rest is ready
};

// Puts a tunable's integer value back at the end of the scope.
class scoped_tunable_int {
public:
    scoped_tunable_int(tunable_var& var, int32_t value)
        : m_var(var)
        , m_old(var.get_int())
    {
        tunable_set_int(m_var, value);
    }
    ~scoped_tunable_int() { tunable_set_int(m_var, m_old); }

private:
    tunable_var& m_var;
    int32_t m_old;
};

// A hook that counts its own deletion.
class counting_hook final : public TEX_load_hook {
public:
    explicit counting_hook(int& deleted)
        : m_deleted(deleted)
    {
    }
    ~counting_hook() override { ++m_deleted; }
    void rewrite_path(std::string&, float&) override { }
    void attach(TEX_obj&) override { }

private:
    int& m_deleted;
};

TEST(tman_key, hash_is_fnv1a_of_path_offset_and_masked_flags)
{
    // Pinned values: a change of byte order, basis or prime in any of the three parts shows here.
    struct hash_case {
        const char* path;
        uint64_t offset;
        uint32_t flags;
        uint64_t want;
    };
    const hash_case cases[] = {
        { "RESOURCE:white.png", 0, 0, 0x1e22d0f608e63064ull },
        { "RESOURCE:white.png", 0, 0x40000000u, 0x1e2510f608e6dca4ull },
        { "a", 1, 0, 0x24226625f6ba1b50ull },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tman_key_hash(c.path, c.offset, c.flags), c.want);
    }
}

// First of the fixture's tests, so that it meets start-up's own answer: blank_gray stands in for every image still
// loading from the first frame on, so it has its view when start-up returns, before anyone retired anything.
TEST_F(tman_test, the_default_texture_can_be_sampled_as_soon_as_start_up_returns)
{
    gfx_object_handle<gfx_bindable_image> image = manager().blank_gray()->get_gfx_texture();
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->has_storage());
    EXPECT_NE(image->m_view_handle, 0u);
    EXPECT_EQ(TEX_get_default_texture().get(), image.get());
}

TEST_F(tman_test, builtin_textures_hold_their_pixels)
{
    const std::vector<uint8_t> gray
        = { 192, 192, 192, 255, 192, 192, 192, 255, 192, 192, 192, 255, 192, 192, 192, 255 };
    // Rows bottom first: the checkerboard's bottom row starts with the light square.
    const std::vector<uint8_t> checker = { 137, 146, 155, 255, 71, 79, 89, 255, 71, 79, 89, 255, 137, 146, 155, 255 };
    std::vector<uint8_t> dither(64);
    const uint8_t matrix[8][8] = { { 0, 48, 12, 60, 3, 51, 15, 63 }, { 32, 16, 44, 28, 35, 19, 47, 31 },
        { 8, 56, 4, 52, 11, 59, 7, 55 }, { 40, 24, 36, 20, 43, 27, 39, 23 }, { 2, 50, 14, 62, 1, 49, 13, 61 },
        { 34, 18, 46, 30, 33, 17, 45, 29 }, { 10, 58, 6, 54, 9, 57, 5, 53 }, { 42, 26, 38, 22, 41, 25, 37, 21 } };
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            dither[size_t(r * 8 + c)] = uint8_t(matrix[r][c] * 255 / 63);

    struct builtin_case {
        const char* name;
        TEX_obj* object;
        const char* path;
        F format;
        uint32_t width;
        std::vector<uint8_t> pixels;
    };
    const builtin_case cases[] = {
        { "black", manager().black(), "RESOURCE:black.png", F::rgba8, 2, std::vector<uint8_t>(16, 0) },
        { "black_arr", manager().black_arr(), "RESOURCE:black_arr.png", F::rgba8, 2, std::vector<uint8_t>(16, 0) },
        { "black_opaque", manager().black_opaque(), "RESOURCE:black_opaque.png", F::rgba8, 2,
            { 10, 3, 2, 255, 10, 3, 2, 255, 10, 3, 2, 255, 10, 3, 2, 255 } },
        { "white", manager().white(), "RESOURCE:white.png", F::rgba8, 2, std::vector<uint8_t>(16, 255) },
        { "checkerboard", manager().checkerboard(), "RESOURCE:checkerboard.png", F::rgba8, 2, checker },
        { "blank_gray", manager().blank_gray(), "blank_gray", F::rgba8, 2, gray },
        { "blank_gray_array", manager().blank_gray_array(), "blank_gray_array", F::rgba8, 2, gray },
        { "mirror", manager().mirror(), "mirror", F::rg8, 2, std::vector<uint8_t>(8, 255) },
        { "dither", manager().dither(), "dither_4x4", F::alpha8, 8, dither },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.object, nullptr);
        EXPECT_EQ(c.object->path(), c.path);
        wait_uploaded(c.object);
        const TEX_installed_summary installed = c.object->installed_summary();
        EXPECT_EQ(installed.format, c.format);
        EXPECT_EQ(installed.width, int32_t(c.width));
        gfx_object_handle<gfx_bindable_image> image = c.object->get_gfx_texture();
        ASSERT_TRUE(image);
        EXPECT_EQ(image->desc().width, c.width);
        EXPECT_EQ(read_back(image.get()), c.pixels);
    }
    // The array kinds are arrays on the device.
    EXPECT_EQ(manager().black_arr()->get_gfx_texture()->desc().type, uint32_t(texture_2d_array));
    EXPECT_EQ(manager().blank_gray_array()->get_gfx_texture()->desc().type, uint32_t(texture_2d_array));
}

TEST_F(tman_test, missing_builtin_binds_the_default_and_raises_its_flag)
{
    TEX_obj* hud = manager().new_hud();
    ASSERT_NE(hud, nullptr);
    EXPECT_EQ(hud->path(), "RESOURCE:new_HUD.png");
    EXPECT_EQ(manager().missing_flag(3), 1);
    // The placeholder carries no bytes of its own and binds blank_gray's texture.
    EXPECT_EQ(hud->installed_summary().byte_size, 0);
    EXPECT_EQ(hud->get_gfx_texture().get(), manager().blank_gray()->get_gfx_texture().get());
}

TEST_F(tman_test, depth_placeholder_is_a_two_layer_depth_array)
{
    gfx_framebuffer_attachment* depth = manager().depth_placeholder();
    ASSERT_NE(depth, nullptr);
    const gfx_texture_desc& desc = depth->desc();
    EXPECT_EQ(desc.format, F::depth32f);
    EXPECT_EQ(desc.type, uint32_t(texture_2d_array));
    EXPECT_EQ(desc.width, 2u);
    EXPECT_EQ(desc.height, 2u);
    EXPECT_EQ(desc.layers, 2u);
    // Both layers were cleared to the far plane (1.0: the device clears reversed depth to 1 - 0).
    const float one = 1.0f;
    std::vector<uint8_t> cleared;
    for (int i = 0; i < 4; ++i)
        cleared.insert(
            cleared.end(), reinterpret_cast<const uint8_t*>(&one), reinterpret_cast<const uint8_t*>(&one) + 4);
    for (uint32_t layer = 0; layer < 2; ++layer)
        EXPECT_EQ(read_back(depth, layer, 4), cleared) << "layer " << layer;
    // Start-up runs once: a second call does nothing and keeps the same objects.
    TEX_obj* white = manager().white();
    EXPECT_FALSE(manager().TEX_init());
    EXPECT_EQ(manager().white(), white);
    EXPECT_EQ(manager().depth_placeholder(), depth);
}

TEST_F(tman_test, requests_share_objects_by_path_offset_and_normal_bit)
{
    TEX_obj* first = manager().load_texture(missing_request("shared"));
    ASSERT_NE(first, nullptr);
    wait_settled(first);
    const uint32_t generation = first->requested_generation();

    struct share_case {
        const char* name;
        tman_texture_request request;
        bool same;
    };
    share_case cases[] = {
        { "same key", missing_request("shared"), true },
        { "other flags outside the key", missing_request("shared", 0, builtin_flags | 0x200u), true },
        { "normal-map bit", missing_request("shared", 0, builtin_flags | TEX_load_flags::TEXTURE_NORMAL), false },
        { "other offset", missing_request("shared", 16), false },
        { "other path", missing_request("shared2"), false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEX_obj* other = manager().load_texture(std::move(c.request));
        ASSERT_NE(other, nullptr);
        if (c.same) {
            EXPECT_EQ(other, first);
            EXPECT_EQ(first->reference_count(), 2);
            // A hit loads nothing.
            EXPECT_EQ(first->requested_generation(), generation);
        } else {
            EXPECT_NE(other, first);
            wait_settled(other);
        }
        manager().release_texture(other);
        EXPECT_EQ(first->reference_count(), 1);
    }
    manager().release_texture(first);
}

TEST_F(tman_test, gui_request_hits_the_builtin_and_deletes_its_hook)
{
    TEX_obj* white = manager().white();
    wait_settled(white);
    const int32_t references = white->reference_count();
    const uint32_t generation = white->requested_generation();
    int deleted = 0;
    TEX_obj* got = manager().get_texture(
        TEX_missing_alert, gui_flags, 2, "RESOURCE:white.png", 1, std::make_unique<counting_hook>(deleted), 1, 0);
    EXPECT_EQ(got, white);
    EXPECT_EQ(white->reference_count(), references + 1);
    EXPECT_EQ(white->requested_generation(), generation);
    EXPECT_EQ(deleted, 1);
    manager().release_texture(got);
    EXPECT_EQ(white->reference_count(), references);

    // An empty path asks for no texture.
    EXPECT_EQ(manager().load_texture({ .path = "", .flags = builtin_flags }), nullptr);
}

TEST_F(tman_test, a_released_slot_is_the_next_one_handed_out)
{
    TEX_obj* a = manager().load_texture(missing_request("slot_a"));
    ASSERT_NE(a, nullptr);
    wait_settled(a);
    const uint32_t slot = a->registry_slot();
    EXPECT_GE(slot, tman_class::first_slot);
    EXPECT_EQ(manager().object_in_slot(slot), a);
    const size_t lookups = manager().lookup_size();

    manager().release_texture(a);
    EXPECT_EQ(manager().object_in_slot(slot), nullptr);
    EXPECT_EQ(manager().lookup_size(), lookups - 1);

    // Pixel-data objects take slots too, but never a lookup entry.
    const uint8_t texel[4] = { 1, 2, 3, 4 };
    TEX_pixel_block pixels(static_cast<uint8_t*>(flagging_malloc(16)));
    for (int i = 0; i < 4; ++i)
        std::memcpy(pixels.get() + 4 * i, texel, 4);
    TEX_obj* b = manager().add_texture(0x2002802u, std::move(pixels), 2, 2, 1, false, "tman test pixels", 2);
    EXPECT_EQ(b->registry_slot(), slot);
    EXPECT_EQ(manager().lookup_size(), lookups - 1);
    wait_settled(b);
    manager().release_texture(b);
    EXPECT_EQ(manager().object_in_slot(slot), nullptr);
}

TEST_F(tman_test, a_fresh_manager_starts_at_slot_396)
{
    tman_class local;
    TEX_obj* first = local.load_texture(missing_request("fresh"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->registry_slot(), 396u);
    EXPECT_EQ(local.slot_count(), 397u);
    for (uint32_t slot = 0; slot < 396; ++slot)
        ASSERT_EQ(local.object_in_slot(slot), nullptr) << slot;
    TEX_obj* second = local.load_texture(missing_request("fresh2"));
    EXPECT_EQ(second->registry_slot(), 397u);
    wait_settled(first);
    wait_settled(second);
    local.release_texture(first);
    TEX_obj* third = local.load_texture(missing_request("fresh3"));
    EXPECT_EQ(third->registry_slot(), 396u);
    wait_settled(third);
    local.release_texture(second);
    local.release_texture(third);
    EXPECT_EQ(local.lookup_size(), 0u);
}

TEST_F(tman_test, dump_lists_largest_first_with_a_rule_every_16_megabytes)
{
    tman_class local;
    const auto add = [&](int32_t side, const char* name) {
        const size_t bytes = size_t(side) * size_t(side) * 4;
        TEX_pixel_block pixels(static_cast<uint8_t*>(flagging_malloc(bytes)));
        std::memset(pixels.get(), 0x80, bytes);
        // keep_npot | quiet_npot | res_max over rgba8: the block goes up as it is.
        TEX_obj* object = local.add_texture(0x2602802u, std::move(pixels), side, side, 1, false, name, 2);
        wait_settled(object);
        return object;
    };
    TEX_obj* small = add(2, "small");
    TEX_obj* large = add(2048, "large"); // 16 MiB
    TEX_obj* missing = local.load_texture(missing_request("dump"));
    wait_settled(missing);

    const std::string text = local.dump_text();
    EXPECT_EQ(text,
        "16.00 (32)\tlarge (1)\n"
        "----------\n"
        "0.00 (32)\tsmall (1)\n"
        "0.00 (0)\tRESOURCE:tman_test_dump.png (1)\n");

    // The command prints the same listing.
    {
        tman_test_command_line command_line;
        local.register_commands();
        ASSERT_EQ(command_line.commands.count("tman dump"), 1u);
        EXPECT_EQ(command_line.commands["tman dump"].help, "Print all tman textures and VRAM.");
        EXPECT_EQ(command_line.commands["tman requeue"].help, "Force reload of all pageable textures.");
        EXPECT_EQ(command_line.run("tman dump"), text);
        local.unregister_commands();
        EXPECT_TRUE(command_line.commands.empty());
    }
    local.release_texture(small);
    local.release_texture(large);
    local.release_texture(missing);
}

TEST_F(tman_test, requeue_skips_builtins_and_reloads_pageable_files)
{
    tman_test_command_line command_line;
    manager().register_commands();
    // Every built-in file texture has res_max; the rest are pixel data.
    EXPECT_EQ(command_line.run("tman requeue"), "Queued 0 textures\n");

    test_folder folder;
    write_png(folder / "pageable.png", 4, 4, 4, 200);
    TEX_obj* pageable = manager().load_texture({ .path = folder / "pageable.png",
        .missing_policy = TEX_missing_silent,
        .flags = 0x2202802u & ~TEX_load_flags::res_max,
        .layer_count = 1,
        .passthrough = 2 });
    ASSERT_NE(pageable, nullptr);
    wait_settled(pageable);
    const uint32_t before = pageable->installed_generation();
    EXPECT_EQ(command_line.run("tman requeue"), "Queued 1 textures\n");
    EXPECT_TRUE(wait_for_gpu([&] { return pageable->installed_generation() > before; }));
    manager().unregister_commands();
    // The reload's own reference has been dropped once its install finished.
    EXPECT_TRUE(wait_for_gpu([&] { return pageable->reference_count() == 1; }));
    manager().release_texture(pageable);
}

TEST_F(tman_test, report_lists_installed_textures_with_their_full_size)
{
    // The report holds every installed object of the global manager: the built-ins, and here a half-resolution
    // grey texture (256 x 256 in the file, 128 x 128 installed) and one whose path needs quoting.
    scoped_tunable_int half(TEX_tex_res_tunable(), 4);
    test_folder folder;
    write_png(folder / "half.png", 256, 256, 1, 90);
    write_png(folder / "odd,\"name\".png", 2, 2, 4, 7);
    TEX_obj* half_res = manager().load_texture({ .path = folder / "half.png",
        .missing_policy = TEX_missing_silent,
        .flags = 0x2803u, // alpha8, bits 11 and 13
        .layer_count = 1,
        .passthrough = 2 });
    TEX_obj* quoted = manager().load_texture({ .path = folder / "odd,\"name\".png",
        .missing_policy = TEX_missing_silent,
        .flags = builtin_flags,
        .layer_count = 1,
        .passthrough = 2 });
    wait_settled(half_res);
    wait_settled(quoted);

    gfx_perf_report_handle report = tman_create_perf_report();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->name(), "Textures");
    EXPECT_EQ(report->extension(), "csv");
    report->prepare_data();
    const std::string text = static_cast<tman_perf_report*>(report.get())->text();

    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Path,Scale,Format,Flags,Type,Distance,Size,MaxSize");
    std::vector<std::string> rows;
    while (std::getline(lines, line))
        rows.push_back(line);
    const auto row_of = [&](const std::string& quoted_path) -> const std::string* {
        for (const std::string& row : rows)
            if (row.rfind(quoted_path + ",", 0) == 0)
                return &row;
        return nullptr;
    };

    std::ostringstream scale;
    scale << half_res->scale();
    struct row_case {
        std::string quoted_path;
        std::string want; // empty: no row
    };
    const row_case cases[] = {
        { "\"RESOURCE:white.png\"", "\"RESOURCE:white.png\",1,rgba8,MAX,No paging,,16,16" },
        { "\"blank_gray\"", "\"blank_gray\",1,rgba8,MAX,No paging,,16,16" },
        { "\"" + folder / "half.png" + "\"",
            "\"" + folder / "half.png" + "\"," + scale.str() + ",alpha8,NONE,No paging,,16384,65536" },
        { "\"" + folder / "odd,\"\"name\"\".png" + "\"",
            "\"" + folder / "odd,\"\"name\"\".png" + "\",1,rgba8,MAX,No paging,,16,16" },
        { "\"RESOURCE:new_HUD.png\"", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted_path);
        const std::string* found = row_of(c.quoted_path);
        if (c.want.empty()) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, c.want);
        }
    }
    report->release_data();
    manager().release_texture(half_res);
    manager().release_texture(quoted);
}

} // namespace
