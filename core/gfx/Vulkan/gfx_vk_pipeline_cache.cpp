/*
 * Stores each module's Vulkan pipeline cache on disk behind a header and gives it back to the
 * driver only when every identity field and the MD5 of the data still match. Saving runs from
 * vkGetPipelineCacheData through the header builder to a whole-file write; loading reads, deletes,
 * checks, creates the cache and only then puts accepted bytes back. Builder and checker share the
 * offset constants, so they have to change together. The folder functions sweep stale fingerprint
 * folders before a new one is made. The validation cache lies in the root folder as raw bytes with
 * no header.
 */
#include "core/gfx/Vulkan/gfx_vk_pipeline_cache.h"

#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/gfx/Vulkan/gfx_vk_check.h"
#include "core/gfx/Vulkan/gfx_vk_instance.h"
#include "core/types/digest.h"
#include "core/types/product_info.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Shifting out the low byte first gives the same file on any host and needs no alignment: 92
// becomes 5C 00 00 00.
void put_u32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

// Each byte is widened before its shift; left as uint8_t it would promote to signed int, and a top
// byte of 0x80 or more would run into the sign bit.
uint32_t get_u32(const uint8_t* in)
{
    return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24);
}

void md5_of(std::span<const uint8_t> data, uint8_t out[16])
{
    md5_context md5;
    md5_init(md5);
    md5_update(md5, data.data(), data.size());
    md5_final(md5);
    std::memcpy(out, md5.digest, 16);
}

// Header offsets.
constexpr size_t k_offset_size = 8;
// Each offset is the one before plus that field's width: 12 + 16 = 28, 28 + 16 = 44, 44 + 16 = 60,
// four u32 fields up to 76, and the 16-byte UUID ends at 92, the header size.
constexpr size_t k_offset_data_md5 = 12;
constexpr size_t k_offset_archive = 28;
constexpr size_t k_offset_mapping = 44;
constexpr size_t k_offset_vendor = 60;
constexpr size_t k_offset_device = 64;
constexpr size_t k_offset_driver = 68;
constexpr size_t k_offset_format = 72;
constexpr size_t k_offset_uuid = 76;

} // namespace

std::vector<uint8_t> gfx_vk_pipeline_cache_file(
    const gfx_vk_pipeline_cache_identity& identity, std::span<const uint8_t> data)
{
    std::vector<uint8_t> file(k_gfx_vk_pipeline_cache_header_size + data.size());
    uint8_t* header = file.data();
    put_u32(header, k_gfx_vk_pipeline_cache_header_size);
    put_u32(header + 4, k_gfx_vk_pipeline_cache_magic);
    // The field holds 32 bits while the checker compares it with the full body size, so only data
    // below 4 GiB can be accepted again.
    put_u32(header + k_offset_size, uint32_t(data.size()));
    md5_of(data, header + k_offset_data_md5);
    std::memcpy(header + k_offset_archive, identity.archive_digest, 16);
    std::memcpy(header + k_offset_mapping, identity.mapping_digest, 16);
    put_u32(header + k_offset_vendor, identity.vendor_id);
    put_u32(header + k_offset_device, identity.device_id);
    put_u32(header + k_offset_driver, identity.driver_version);
    put_u32(header + k_offset_format, k_gfx_vk_pipeline_cache_format);
    std::memcpy(header + k_offset_uuid, identity.pipeline_cache_uuid, VK_UUID_SIZE);
    // An empty span may hold a null pointer, which memcpy must not get even for zero bytes. The
    // result is then a bare 92-byte header, which the checker answers with too_short.
    if (!data.empty())
        std::memcpy(file.data() + k_gfx_vk_pipeline_cache_header_size, data.data(), data.size());
    return file;
}

// The tests are chained through ok, so the first failure skips the rest and the MD5 over the whole
// body is computed only for a file that matches in everything else.
gfx_vk_pipeline_cache_verdict gfx_vk_check_pipeline_cache_file(
    std::span<const uint8_t> file, const gfx_vk_pipeline_cache_identity& identity, std::span<const uint8_t>* data)
{
    // Must come first: the reads at fixed offsets below rely on a complete header.
    if (file.size() <= k_gfx_vk_pipeline_cache_header_size)
        return gfx_vk_pipeline_cache_verdict::too_short;
    const uint8_t* header = file.data();
    const std::span<const uint8_t> body = file.subspan(k_gfx_vk_pipeline_cache_header_size);
    bool ok = get_u32(header) == k_gfx_vk_pipeline_cache_header_size;
    ok = ok && get_u32(header + 4) == k_gfx_vk_pipeline_cache_magic;
    ok = ok && get_u32(header + k_offset_vendor) == identity.vendor_id;
    ok = ok && get_u32(header + k_offset_device) == identity.device_id;
    ok = ok && get_u32(header + k_offset_driver) == identity.driver_version;
    ok = ok && get_u32(header + k_offset_format) == k_gfx_vk_pipeline_cache_format;
    ok = ok && std::memcmp(header + k_offset_archive, identity.archive_digest, 16) == 0;
    ok = ok && std::memcmp(header + k_offset_mapping, identity.mapping_digest, 16) == 0;
    ok = ok && std::memcmp(header + k_offset_uuid, identity.pipeline_cache_uuid, VK_UUID_SIZE) == 0;
    // Catches a file that was cut short or has bytes appended: a file of 1092 bytes must state
    // 1000.
    ok = ok && uint64_t(get_u32(header + k_offset_size)) == body.size();
    if (ok) {
        uint8_t digest[16];
        md5_of(body, digest);
        ok = std::memcmp(digest, header + k_offset_data_md5, 16) == 0;
    }
    if (!ok)
        return gfx_vk_pipeline_cache_verdict::mismatch;
    // Left untouched on any other verdict. The view points into the caller's file bytes, which
    // must outlive it.
    if (data)
        *data = body;
    return gfx_vk_pipeline_cache_verdict::accepted;
}

VkPipelineCache gfx_vk_load_pipeline_cache(VkDevice device, const std::string& path,
    const gfx_vk_pipeline_cache_identity& identity, std::string_view module_name)
{
    std::vector<uint8_t> file;
    if (FILE_is_file(path))
        (void)FILE_read_whole_file(path, file);
    // Deleted before the driver sees any of it: should the data bring the driver down, the next run starts clean.
    if (FILE_is_file(path))
        (void)FILE_delete(path);

    std::span<const uint8_t> data;
    // data views file, so file must stay alive and unchanged until the create and the write-back
    // below are done.
    const gfx_vk_pipeline_cache_verdict verdict = gfx_vk_check_pipeline_cache_file(file, identity, &data);
    if (verdict == gfx_vk_pipeline_cache_verdict::mismatch) {
        // A string_view need not end in a zero byte, so its length is passed as the precision.
        debug_log_printf(1, "GFX/VK", "Starting with fresh pipeline cache for shader %.*s due to header mismatch",
            int(module_name.size()), module_name.data());
    }
    const bool accepted = verdict == gfx_vk_pipeline_cache_verdict::accepted;

    VkPipelineCache cache = VK_NULL_HANDLE;
    VkPipelineCacheCreateInfo create_info {};
    create_info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    if (accepted) {
        create_info.initialDataSize = data.size();
        create_info.pInitialData = data.data();
    }
    VkDevice vk_device = device;
    // Any failure of the first create leads to the second, not just refused data; only the second
    // goes through the result check.
    if (vkCreatePipelineCache(vk_device, &create_info, g_vk_allocation_callbacks, &cache) != VK_SUCCESS) {
        cache = VK_NULL_HANDLE;
        create_info.initialDataSize = 0;
        create_info.pInitialData = nullptr;
        gfx_vk_check(vkCreatePipelineCache(vk_device, &create_info, g_vk_allocation_callbacks, &cache),
            "vkCreatePipelineCache(vk_device, &create_info, g_vk_allocation_callbacks, &m_cache)", __FILE__, __LINE__);
    }
    // Written back only after the create has returned, so a crash inside the driver leaves no file
    // behind.
    if (accepted)
        (void)FILE_write_whole_file(path, file);
    return cache;
}

bool gfx_vk_save_pipeline_cache(
    VkDevice device, VkPipelineCache cache, const std::string& path, const gfx_vk_pipeline_cache_identity& identity)
{
    if (cache == VK_NULL_HANDLE)
        return false;
    size_t size = 0;
    if (vkGetPipelineCacheData(device, cache, &size, nullptr) != VK_SUCCESS)
        return false;
    std::vector<uint8_t> data(size);
    // A cache that grew since the size was asked answers VK_INCOMPLETE, which also ends here, so
    // cut-off data is never saved.
    if (vkGetPipelineCacheData(device, cache, &size, data.data()) != VK_SUCCESS)
        return false;
    // The second call may give fewer bytes than announced; without the trim, trailing zeros would
    // be hashed and stored as data.
    data.resize(size);
    (void)FILE_write_whole_file(path, gfx_vk_pipeline_cache_file(identity, data));
    return true;
}

// Decides what the sweep may delete. "validation.pipeline" has 19 characters and passes the length
// test, but its first letter is no hexadecimal digit.
bool gfx_vk_is_fingerprint_name(std::string_view name)
{
    if (name.size() < 16 || name.size() > 32)
        return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

size_t gfx_vk_sweep_fingerprint_folders(const std::string& vulkan_folder, std::string_view keep)
{
    namespace fs = std::filesystem;
    std::error_code error;
    std::string folder = vulkan_folder;
    // With a trailing slash a link would resolve to its target and pass for a real folder below.
    // The size test keeps "/" itself.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // A linked cache folder is somebody else's folder: leave it alone altogether.
    if (!fs::is_directory(fs::symlink_status(folder, error)))
        return 0;
    // Folders are collected first and removed after the walk, because whether a running directory
    // iterator notices deletions is unspecified.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name == keep || !gfx_vk_is_fingerprint_name(name))
            continue;
        std::error_code status_error;
        // symlink_status does not follow links, so a link to a folder is skipped, as is an entry
        // whose status cannot be read.
        if (!fs::is_directory(it->symlink_status(status_error)))
            continue;
        doomed.push_back(it->path());
    }
    size_t removed = 0;
    for (const fs::path& path : doomed) {
        // remove_all unlinks links inside the folder without following them.
        std::error_code remove_error;
        // This overload reports through the error code, so one folder that cannot be removed is
        // not counted and the rest are still tried.
        fs::remove_all(path, remove_error);
        if (!remove_error)
            ++removed;
    }
    return removed;
}

std::string gfx_vk_pipeline_cache_root()
{
    const product_info* product = get_product_info();
    return product->base_folder + product->shader_cache_folder + "vulkan/";
}

std::string gfx_vk_prepare_pipeline_cache_folder(
    const std::string& root, std::string_view fingerprint, std::string_view digest)
{
    (void)gfx_vk_sweep_fingerprint_folders(root, fingerprint);
    const std::string folder = root + std::string(fingerprint) + "/" + std::string(digest) + "/";
    (void)FILE_create_dir_tree(folder);
    // Judged by whether the folder exists afterwards, so one left by an earlier run counts as
    // success.
    return FILE_is_dir(folder) ? folder : std::string();
}

std::string gfx_vk_validation_cache_path()
{
    const std::string root = gfx_vk_pipeline_cache_root();
    (void)FILE_create_dir_tree(root);
    return root + "validation.pipeline";
}

std::vector<uint8_t> gfx_vk_read_validation_cache()
{
    std::vector<uint8_t> bytes;
    // Builds the path itself because gfx_vk_validation_cache_path would create the folders; the
    // file name must stay the same in both.
    const std::string path = gfx_vk_pipeline_cache_root() + "validation.pipeline";
    if (FILE_is_file(path))
        (void)FILE_read_whole_file(path, bytes);
    return bytes;
}

void gfx_vk_write_validation_cache(VkDevice device, VkValidationCacheEXT cache)
{
    if (cache == VK_NULL_HANDLE)
        return;
    const VkDevice m_device = device;
    const VkValidationCacheEXT m_validation_cache = cache;
    size_t size = 0;
    gfx_vk_check(vkGetValidationCacheDataEXT(m_device, m_validation_cache, &size, nullptr),
        "vkGetValidationCacheDataEXT(m_device, m_validation_cache, &size, nullptr)", __FILE__, __LINE__);
    // With no data the function leaves an earlier file as it is.
    if (size == 0)
        return;
    std::vector<uint8_t> bytes(size);
    gfx_vk_check(vkGetValidationCacheDataEXT(m_device, m_validation_cache, &size, bytes.data()),
        "vkGetValidationCacheDataEXT(m_device, m_validation_cache, &size, bytes.data())", __FILE__, __LINE__);
    bytes.resize(size);
    (void)FILE_write_whole_file(gfx_vk_validation_cache_path(), bytes);
}
