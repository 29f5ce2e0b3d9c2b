#pragma once
// Pipeline cache files: what a shader module's VkPipelineCache holds, kept on disk between runs behind a 92-byte
// header of our own, so that data from another GPU, driver, shader archive or mapping is never handed to the
// driver; and the folders they live in (the product's cache folder, "vulkan/", the device's fingerprint, the
// archive's digest).
//
// The file format (little-endian): u32 header size 92, u32 magic 0x766B6774, u32 data size n, MD5 of the data,
// MD5 of the module's archive, MD5 of its mapping, u32 vendorID, u32 deviceID, u32 driverVersion, u32 format 8,
// the 16-byte pipelineCacheUUID, then the n bytes vkGetPipelineCacheData gave.
//
// A module reads its file once, when it is made, and deletes it at once: a file that crashed the driver is never
// read twice. An accepted file is written back unchanged; shutdown replaces it with the current contents.
//
// The sweep of stale fingerprint folders only removes real folders whose names look like fingerprints, and never
// follows a link, so a cache folder that was pointed elsewhere cannot make it delete anything outside.
//
// The header functions are pure (any thread). Loading and saving run on the thread that makes the module or that
// shuts down; the caller keeps them away while the device's pipeline-cache capability is off.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <volk.h>

inline constexpr uint32_t k_gfx_vk_pipeline_cache_header_size = 92;
inline constexpr uint32_t k_gfx_vk_pipeline_cache_magic = 0x766B6774u;
inline constexpr uint32_t k_gfx_vk_pipeline_cache_format = 8;

// What a cache file must have been written for.
struct gfx_vk_pipeline_cache_identity {
    uint8_t archive_digest[16] = {};
    uint8_t mapping_digest[16] = {};
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t driver_version = 0;
    uint8_t pipeline_cache_uuid[VK_UUID_SIZE] = {};
};

// The whole file for the data: the header, then the data.
[[nodiscard]] std::vector<uint8_t> gfx_vk_pipeline_cache_file(
    const gfx_vk_pipeline_cache_identity& identity, std::span<const uint8_t> data);

enum class gfx_vk_pipeline_cache_verdict {
    accepted,
    too_short, // missing, empty or no longer than the header: dropped without a word
    mismatch, // dropped with the "fresh pipeline cache" message
};

// Checks a file against the identity. On acceptance data is the part after the header (a view into file).
[[nodiscard]] gfx_vk_pipeline_cache_verdict gfx_vk_check_pipeline_cache_file(std::span<const uint8_t> file,
    const gfx_vk_pipeline_cache_identity& identity, std::span<const uint8_t>* data = nullptr);

// Reads and deletes the file at path, then creates the module's cache (with the file's data when it was
// accepted, else empty; a driver that refuses the data gets a second, empty create) and writes an accepted file
// back unchanged. The message of a rejected file names the module.
[[nodiscard]] VkPipelineCache gfx_vk_load_pipeline_cache(VkDevice device, const std::string& path,
    const gfx_vk_pipeline_cache_identity& identity, std::string_view module_name);

// Writes the cache's current contents behind a header to path. Answers false, writing nothing, when the driver
// does not give the data; a failed write is not reported.
bool gfx_vk_save_pipeline_cache(
    VkDevice device, VkPipelineCache cache, const std::string& path, const gfx_vk_pipeline_cache_identity& identity);

// Whether a folder name has the form of a fingerprint or digest text: 16 to 32 lower-case hexadecimal digits.
[[nodiscard]] bool gfx_vk_is_fingerprint_name(std::string_view name);

// Removes every real folder directly inside vulkan_folder whose name looks like a fingerprint, except keep.
// Files, links (whatever they point to) and other names stay. Nothing happens when vulkan_folder is itself a link
// or no folder. Answers the number of folders removed.
size_t gfx_vk_sweep_fingerprint_folders(const std::string& vulkan_folder, std::string_view keep);

// The product's cache folder followed by "vulkan/".
[[nodiscard]] std::string gfx_vk_pipeline_cache_root();

// Prepares root + fingerprint + "/" + digest + "/" for writing: sweeps the other fingerprint folders of root and
// creates the missing levels. Answers the folder (ending in "/"), or "" when it could not be made.
[[nodiscard]] std::string gfx_vk_prepare_pipeline_cache_folder(
    const std::string& root, std::string_view fingerprint, std::string_view digest);

// Creates the cache folder and its "vulkan/" folder and answers the validation cache file's path in it.
[[nodiscard]] std::string gfx_vk_validation_cache_path();

// The bytes the last orderly shutdown saved in the validation cache file (empty when there is none). Reads only:
// no folder is made.
[[nodiscard]] std::vector<uint8_t> gfx_vk_read_validation_cache();

// Writes the validation cache's data, exactly as the layer gives it, to gfx_vk_validation_cache_path(); nothing
// when the cache is null or empty. The layer's answers go through the result check.
void gfx_vk_write_validation_cache(VkDevice device, VkValidationCacheEXT cache);
