// Pipeline cache files: the header's acceptance and every reason to reject a file, without a device; loading and
// saving real cache data of lavapipe in a temporary folder (the file deleted before use, an accepted file written
// back unchanged, a rejected one logged and gone); the sweep of stale fingerprint folders against links and
// look-alike names.

#include "core/debug/debug_log.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/gfx/Vulkan/gfx_vk_logical_device.h"
#include "core/gfx/Vulkan/gfx_vk_pipeline_cache.h"
#include "core/gfx/Vulkan/tests/gfx_vk_test_device.h"
#include "tools/testing/test_folder.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>

namespace {

// The three arrays get runs that don't overlap (A0 to AF, B0 to BF, C0 to CF), so a field written
// at the wrong offset or swapped with another fails a byte compare.
gfx_vk_pipeline_cache_identity made_up_identity()
{
    gfx_vk_pipeline_cache_identity identity;
    for (uint8_t i = 0; i < 16; ++i) {
        identity.archive_digest[i] = uint8_t(0xA0 + i);
        identity.mapping_digest[i] = uint8_t(0xB0 + i);
        identity.pipeline_cache_uuid[i] = uint8_t(0xC0 + i);
    }
    identity.vendor_id = 0x10005;
    identity.device_id = 0x77;
    identity.driver_version = 0x6400001;
    return identity;
}

// Gives an empty vector for a file that can't be opened as well as for an empty one, so the tests
// ask the folder separately whether a file is there.
std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Overwrites four bytes in place, lowest byte first whatever the host's order: 93 at offset 0
// becomes 5D 00 00 00. The vector isn't grown, so offset + 4 must lie within it.
void put_u32(std::vector<uint8_t>& file, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        file[offset + i] = uint8_t(value >> (8 * i));
}

// The log of the test, in its own folder, read back after a flush.
class cache_log {
public:
    // Members are built before this body runs and destroyed after the destructor's body, so
    // m_folder outlives the log that writes into it.
    cache_log() { debug_log_init(m_folder.path()); }
    ~cache_log() { debug_log_shutdown(); }
    std::string text() const
    {
        // Without the flush, messages still buffered would be missing from the file, and a search
        // for one would wrongly come up empty.
        debug_log_flush_all();
        const std::vector<uint8_t> bytes = read_file(debug_log_path());
        return std::string(bytes.begin(), bytes.end());
    }

private:
    test_folder m_folder;
};

} // namespace

TEST(gfx_vk_pipeline_cache_header, the_header_is_what_the_file_format_says)
{
    const gfx_vk_pipeline_cache_identity identity = made_up_identity();
    const std::vector<uint8_t> data = { 1, 2, 3, 4, 5 };
    const std::vector<uint8_t> file = gfx_vk_pipeline_cache_file(identity, data);
    // 92 header bytes plus 5 of data. This is an ASSERT because the compares below read up to
    // offset 97 and would run past a shorter file.
    ASSERT_EQ(file.size(), 97u);
    // Little-endian fields at their offsets, the magic's bytes spelling "tgkv".
    const uint8_t head[12] = { 92, 0, 0, 0, 0x74, 0x67, 0x6B, 0x76, 5, 0, 0, 0 };
    // Header size 92 at offset 0, the magic at 4, and at 8 the data size, which counts only the 5
    // bytes after the header.
    EXPECT_EQ(0, std::memcmp(file.data(), head, sizeof head));
    EXPECT_EQ(0, std::memcmp(file.data() + 28, identity.archive_digest, 16));
    EXPECT_EQ(0, std::memcmp(file.data() + 44, identity.mapping_digest, 16));
    // Four little-endian values from offset 60: vendor 0x10005 as 05 00 01 00, device 0x77, driver
    // version 0x6400001 as 01 00 40 06, and the 8 at offset 72 that the next test spoils as
    // "format".
    const uint8_t ids[16] = { 0x05, 0x00, 0x01, 0x00, 0x77, 0, 0, 0, 0x01, 0x00, 0x40, 0x06, 8, 0, 0, 0 };
    EXPECT_EQ(0, std::memcmp(file.data() + 60, ids, sizeof ids));
    EXPECT_EQ(0, std::memcmp(file.data() + 76, identity.pipeline_cache_uuid, 16));
    EXPECT_EQ(0, std::memcmp(file.data() + 92, data.data(), data.size()));
    // The MD5 of "\1\2\3\4\5".
    const uint8_t md5[16]
        = { 0x7c, 0xfd, 0xd0, 0x78, 0x89, 0xb3, 0x29, 0x5d, 0x6a, 0x55, 0x09, 0x14, 0xab, 0x35, 0xe0, 0x68 };
    EXPECT_EQ(0, std::memcmp(file.data() + 12, md5, 16));

    std::span<const uint8_t> body;
    EXPECT_EQ(gfx_vk_check_pipeline_cache_file(file, identity, &body), gfx_vk_pipeline_cache_verdict::accepted);
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.end()), data);
}

// Each case spoils a fresh copy of one accepted file in a single way, so the verdict can be put
// down to that change alone.
TEST(gfx_vk_pipeline_cache_header, every_field_that_differs_rejects_the_file)
{
    const gfx_vk_pipeline_cache_identity identity = made_up_identity();
    // 40 data bytes make a file of 132, which leaves room to change a byte in the middle of the
    // data at 92 + 17 and to claim a size of 39 that is off by one.
    const std::vector<uint8_t> good = gfx_vk_pipeline_cache_file(identity, std::vector<uint8_t>(40, 0x5A));
    struct reject_case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
        gfx_vk_pipeline_cache_verdict verdict;
    };
    using V = gfx_vk_pipeline_cache_verdict;
    // Several cases hit the edge of a field: 7 is the last byte of the magic, 28 + 15 the last of
    // the archive digest, 44 the first of the mapping digest, 91 the last of the header. Length
    // separates the verdicts: 92 bytes or fewer is too_short, even with an intact header, while
    // one byte too many is a mismatch.
    const reject_case cases[] = {
        { "header size", [](auto& f) { put_u32(f, 0, 93); }, V::mismatch },
        { "magic", [](auto& f) { f[7] = 0x77; }, V::mismatch },
        { "data size", [](auto& f) { put_u32(f, 8, 39); }, V::mismatch },
        { "data digest", [](auto& f) { f[12] ^= 1; }, V::mismatch },
        { "archive digest", [](auto& f) { f[28 + 15] ^= 1; }, V::mismatch },
        { "mapping digest", [](auto& f) { f[44] ^= 1; }, V::mismatch },
        { "vendor", [](auto& f) { put_u32(f, 60, 0x1002); }, V::mismatch },
        { "device", [](auto& f) { put_u32(f, 64, 0x78); }, V::mismatch },
        { "driver version", [](auto& f) { put_u32(f, 68, 0x6400002); }, V::mismatch },
        { "format", [](auto& f) { put_u32(f, 72, 7); }, V::mismatch },
        { "cache uuid", [](auto& f) { f[91] ^= 0x80; }, V::mismatch },
        { "one data byte", [](auto& f) { f[92 + 17] ^= 0x01; }, V::mismatch },
        { "a byte appended", [](auto& f) { f.push_back(0); }, V::mismatch },
        { "header only", [](auto& f) { f.resize(92); }, V::too_short },
        { "cut inside the header", [](auto& f) { f.resize(50); }, V::too_short },
        { "empty", [](auto& f) { f.clear(); }, V::too_short },
    };
    for (const reject_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = good;
        c.spoil(file);
        std::span<const uint8_t> body;
        EXPECT_EQ(gfx_vk_check_pipeline_cache_file(file, identity, &body), c.verdict);
        // A rejected file must hand out no data, so the span stays as empty as it was before the
        // call.
        EXPECT_TRUE(body.empty());
    }
}

TEST(gfx_vk_pipeline_cache_folders, fingerprint_names)
{
    struct name_case {
        const char* name;
        bool fingerprint;
    };
    // Accepted names have 16 to 32 lowercase hex digits. The first two rows are the limits and the
    // third, with 31 digits, shows that lengths between them count too, odd ones included. The
    // rejected rows step just outside: 15 and 33 digits, upper case, and a final g.
    const name_case cases[] = {
        { "0123456789abcdef", true },
        { "0123456789abcdef0123456789abcdef", true },
        { "a1b2c3d4e5f60718293a4b5c6d7e8f9", true },
        { "0123456789abcde", false }, // 15 digits
        { "0123456789abcdef0123456789abcdef0", false }, // 33 digits
        { "0123456789ABCDEF", false },
        { "0123456789abcdeg", false },
        { "validation.pipeline", false },
        { "", false },
        { "..", false },
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gfx_vk_is_fingerprint_name(c.name), c.fingerprint);
    }
}

TEST(gfx_vk_pipeline_cache_folders, the_sweep_removes_only_real_fingerprint_folders_and_never_follows_a_link)
{
    test_folder folder;
    const std::string keep = "ffffffffffffffffffffffffffffffff";
    const std::string stale = "0123456789abcdef0123456789abcdef";
    // 16 digits, the shortest name that counts as a fingerprint, so the sweep must take it
    // although it is shorter than the name to keep.
    const std::string short_stale = "89abcdef01234567";
    folder.write("vulkan/" + keep + "/digest/sample.pipeline", "mine");
    folder.write("vulkan/" + stale + "/digest/sample.pipeline", "old");
    // A level below the other files, so removing the stale folder has to be recursive.
    folder.write("vulkan/" + stale + "/digest/nested/deep.txt", "old");
    folder.write("vulkan/" + short_stale + "/x.pipeline", "old");
    folder.write("vulkan/notes/readme.txt", "not a fingerprint");
    // 18 hex digits, so the name passes and only the check that it is a folder can save it.
    folder.write("vulkan/abcdefabcdefabcdef", "a file with a fingerprint's name");
    folder.write("vulkan/validation.pipeline", "validation");
    // A link named like a fingerprint, and a link inside a stale folder, both pointing at precious data.
    folder.write("outside/precious.txt", "precious");
    std::filesystem::create_directory_symlink(folder / "outside", folder / "vulkan/aaaaaaaaaaaaaaaa");
    // This link goes away with its stale folder, but only the link itself: a removal that went
    // through it would delete precious.txt.
    std::filesystem::create_directory_symlink(folder / "outside", folder / ("vulkan/" + stale + "/link"));

    // The two are stale and short_stale. The kept folder, the notes, both plain files and the link
    // of sixteen a's aren't counted.
    EXPECT_EQ(gfx_vk_sweep_fingerprint_folders(folder / "vulkan/", keep), 2u);
    EXPECT_EQ(folder.read("vulkan/" + keep + "/digest/sample.pipeline"), "mine");
    EXPECT_FALSE(folder.exists("vulkan/" + stale));
    EXPECT_FALSE(folder.exists("vulkan/" + short_stale));
    EXPECT_EQ(folder.read("vulkan/notes/readme.txt"), "not a fingerprint");
    EXPECT_EQ(folder.read("vulkan/abcdefabcdefabcdef"), "a file with a fingerprint's name");
    EXPECT_EQ(folder.read("vulkan/validation.pipeline"), "validation");
    EXPECT_TRUE(folder.exists("vulkan/aaaaaaaaaaaaaaaa"));
    EXPECT_EQ(folder.read("outside/precious.txt"), "precious");

    // A cache folder that is itself a link is left alone, whatever it holds.
    folder.write("real/" + stale + "/x.pipeline", "old");
    // The sweep gets this path with a trailing slash. On POSIX systems a lookup of "linked/"
    // resolves the link, so testing that string as it stands would report an ordinary folder.
    std::filesystem::create_directory_symlink(folder / "real", folder / "linked");
    EXPECT_EQ(gfx_vk_sweep_fingerprint_folders(folder / "linked/", keep), 0u);
    EXPECT_EQ(folder.read("real/" + stale + "/x.pipeline"), "old");
    // A folder that does not exist is no error.
    EXPECT_EQ(gfx_vk_sweep_fingerprint_folders(folder / "missing/", keep), 0u);

    // Preparing a module's folder sweeps the root and makes the two levels.
    const std::string made = gfx_vk_prepare_pipeline_cache_folder(folder / "real/", keep, "1a2b");
    // The returned path ends in a slash, so a file name can be appended directly. The stale folder
    // under real/ survived the sweep through the link above and goes only now, when the root is
    // given by its real path.
    EXPECT_EQ(made, folder / ("real/" + keep + "/1a2b/"));
    EXPECT_TRUE(std::filesystem::is_directory(made));
    EXPECT_FALSE(folder.exists("real/" + stale));
}

class pipeline_cache_device_test : public gfx_vk_device_test {
protected:
    // The base class has to run first, as it provides m_device. If it leaves none, the identity
    // isn't filled in, because reading the properties would go through a null pointer.
    void SetUp() override
    {
        gfx_vk_device_test::SetUp();
        if (!m_device)
            return;
        const VkPhysicalDeviceProperties& properties = m_device->vk_physical_device()->properties();
        // The two digests stay made up, while vendor, device, driver version and UUID are replaced
        // by those of the running driver, so the header agrees with the cache data this device
        // produces.
        m_identity = made_up_identity();
        m_identity.vendor_id = properties.vendorID;
        m_identity.device_id = properties.deviceID;
        m_identity.driver_version = properties.driverVersion;
        std::memcpy(m_identity.pipeline_cache_uuid, properties.pipelineCacheUUID, VK_UUID_SIZE);
    }

    // The bytes a fresh cache of the driver gives.
    std::vector<uint8_t> driver_cache_data()
    {
        VkPipelineCacheCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
        VkPipelineCache cache = VK_NULL_HANDLE;
        // EXPECT rather than ASSERT here, since GoogleTest's ASSERT macros return without a value
        // and can't be used in a function that returns one.
        EXPECT_EQ(vkCreatePipelineCache(m_device->get_device(), &info, g_vk_allocation_callbacks, &cache), VK_SUCCESS);
        size_t size = 0;
        // With a null pointer the call only reports the size needed; the second call fills the
        // buffer.
        EXPECT_EQ(vkGetPipelineCacheData(m_device->get_device(), cache, &size, nullptr), VK_SUCCESS);
        std::vector<uint8_t> data(size);
        EXPECT_EQ(vkGetPipelineCacheData(m_device->get_device(), cache, &size, data.data()), VK_SUCCESS);
        vkDestroyPipelineCache(m_device->get_device(), cache, g_vk_allocation_callbacks);
        // The second call sets size to the bytes really written, which may be fewer than first
        // reported. Trimming keeps unused zeros out of the file's data and its digest.
        data.resize(size);
        return data;
    }

    // Vulkan wants allocation callbacks at destruction that are compatible with those used at
    // creation, so the same global ones are passed here.
    void destroy(VkPipelineCache cache)
    {
        vkDestroyPipelineCache(m_device->get_device(), cache, g_vk_allocation_callbacks);
    }

    gfx_vk_pipeline_cache_identity m_identity;
};

TEST_F(pipeline_cache_device_test, a_saved_cache_loads_again_and_is_written_back_unchanged)
{
    test_folder folder;
    cache_log log;
    const std::string path = folder / "sample.pipeline";

    // Nothing there: an empty cache, and no file appears.
    VkPipelineCache cache = gfx_vk_load_pipeline_cache(m_device->get_device(), path, m_identity, "sample");
    ASSERT_NE(cache, VK_NULL_HANDLE);
    EXPECT_FALSE(folder.exists("sample.pipeline"));
    ASSERT_TRUE(gfx_vk_save_pipeline_cache(m_device->get_device(), cache, path, m_identity));
    destroy(cache);

    const std::vector<uint8_t> saved = read_file(path);
    // More than 92 bytes means that driver data follows the header; a bare header would be turned
    // down as too short on the next load.
    ASSERT_GT(saved.size(), 92u);
    EXPECT_EQ(gfx_vk_check_pipeline_cache_file(saved, m_identity), gfx_vk_pipeline_cache_verdict::accepted);

    cache = gfx_vk_load_pipeline_cache(m_device->get_device(), path, m_identity, "sample");
    ASSERT_NE(cache, VK_NULL_HANDLE);
    destroy(cache);
    EXPECT_EQ(read_file(path), saved);
    // The log covers the whole test, so this holds for both loads: neither a missing file nor an
    // accepted one may be reported as a fresh start.
    EXPECT_EQ(log.text().find("Starting with fresh pipeline cache"), std::string::npos);
}

TEST_F(pipeline_cache_device_test, unusable_files_are_deleted_and_only_a_mismatch_is_logged)
{
    test_folder folder;
    const std::string path = folder / "sample.pipeline";
    // Built from real driver data and the device's own identity, so each case below is rejected
    // for its one change and not for its contents.
    const std::vector<uint8_t> good = gfx_vk_pipeline_cache_file(m_identity, driver_cache_data());

    struct file_case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
        bool logged;
    };
    // The first two rows spoil the last data byte and the low byte of the driver version, both
    // mismatches. The third leaves 92 bytes, which is too short and must be dropped without a
    // message.
    const file_case cases[] = {
        { "one data byte changed", [](auto& f) { f.back() ^= 0x40; }, true },
        { "another driver version", [](auto& f) { f[68] ^= 0x01; }, true },
        { "exactly the header", [](auto& f) { f.resize(92); }, false },
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log in its own folder for each case, so a message from an earlier row can't
        // satisfy a later one. It closes at the end of the pass, before the next one opens.
        cache_log log;
        std::vector<uint8_t> file = good;
        c.spoil(file);
        // Needed on every pass, because the load in the previous one deleted the file at this
        // path.
        write_file(path, file);
        VkPipelineCache cache = gfx_vk_load_pipeline_cache(m_device->get_device(), path, m_identity, "sample");
        // Rejecting the file isn't a failure of the load: the caller still gets a cache, which it
        // has to destroy.
        EXPECT_NE(cache, VK_NULL_HANDLE);
        destroy(cache);
        EXPECT_FALSE(folder.exists("sample.pipeline"));
        const bool logged = log.text().find("Starting with fresh pipeline cache for shader sample due to header "
                                            "mismatch")
            != std::string::npos;
        EXPECT_EQ(logged, c.logged);
    }
}
