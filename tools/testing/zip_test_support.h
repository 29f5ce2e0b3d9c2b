#pragma once
// Builds zip archives for the tests with minizip's writer, including the malformed ones that careful zip tools
// refuse to make (climbing names, lying sizes, wrong checksums).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct zip_test_entry {
    zip_test_entry(std::string name_, std::string data_, bool deflate_ = true,
        std::optional<uint64_t> announced_size_ = {}, std::optional<uint32_t> crc_ = {},
        uint32_t external_attributes_ = 0)
        : name(std::move(name_))
        , data(std::move(data_))
        , deflate(deflate_)
        , announced_size(announced_size_)
        , crc(crc_)
        , external_attributes(external_attributes_)
    {
    }

    std::string name;
    std::string data;
    bool deflate = true;
    std::optional<uint64_t> announced_size; // written raw (stored) with this uncompressed size
    std::optional<uint32_t> crc; // written raw (stored) with this checksum
    uint32_t external_attributes = 0;
};

// Writes the archive at path; false when minizip refused.
bool make_test_zip(const std::string& path, const std::vector<zip_test_entry>& entries);
uint32_t test_crc32(const std::string& data);
