#include "app/Installer-f/ins_decompressor.h"
#include "app/Installer-f/tests/engine_test_support.h"
#include "core/files/file_ops.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/zip_test_support.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

constexpr int32_t corrupt_contents = 0x70004E30;
constexpr int32_t not_a_zip = 0x70004E21;

// Runs one encoded record through a real decompressor stage.
std::unique_ptr<ins_decoded_file> decode(std::unique_ptr<ins_encoded_file> e)
{
    UTL_fifo<ins_encoded_file> in(4);
    UTL_fifo<ins_decoded_file> out(4);
    ins_decompressor stage(&in, &out);
    EXPECT_TRUE(in.push(e, 0));
    return pop_or_null(out);
}

std::unique_ptr<ins_encoded_file> encoded(std::vector<int32_t> files, std::vector<uint8_t> data)
{
    auto e = std::make_unique<ins_encoded_file>();
    e->files = std::move(files);
    e->data = std::move(data);
    e->url = "http://127.0.0.1/mirrors/m1/build/archive.zip";
    e->retry.retry_count = 3;
    return e;
}

std::vector<uint8_t> zip_of(const std::vector<zip_test_entry>& entries)
{
    test_folder folder;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(make_test_zip(folder / "a.zip", entries));
    EXPECT_TRUE(FILE_read_whole_file(folder / "a.zip", bytes).ok());
    return bytes;
}

class decompressor_test : public ::testing::Test {
protected:
    decompressor_test()
        : manifest(
            {
                { "Resources/raw.dat", "raw file bytes", ins_packing_raw },
                { "Aircraft/a.txt", "contents of a", ins_packing_zip_folder },
                { "Aircraft/b.txt", "contents of b", ins_packing_zip_folder },
                { "Aircraft/c.txt", "contents of c", ins_packing_zip_folder },
                { "Sound/alone.wav", std::string(5000, 'w'), ins_packing_zip_file },
            },
            folder.path())
    {
    }
    test_folder folder;
    log_scope log;
    manifest_scope manifest;
};

} // namespace

TEST_F(decompressor_test, raw_file_is_taken_as_received_and_tested_against_its_signature)
{
    auto d = decode(encoded({ 0 }, to_bytes("raw file bytes")));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->entries.size(), 1u);
    EXPECT_EQ(to_text(d->entries[0].data), "raw file bytes");
    EXPECT_FALSE(d->entries[0].error.failed());
    EXPECT_EQ(d->retry.retry_count, 3);

    d = decode(encoded({ 0 }, to_bytes("raw file bytez")));
    ASSERT_EQ(d->entries.size(), 1u);
    const ins_decoded_entry& bad = d->entries[0];
    EXPECT_TRUE(bad.data.empty());
    EXPECT_EQ(bad.error.error.code, corrupt_contents);
    EXPECT_EQ(bad.error.item, "Resources/raw.dat-" + md5_of("raw file bytez"));
    EXPECT_EQ(bad.error.stage, 2u);
    EXPECT_FALSE(d->error.failed());
}

TEST_F(decompressor_test, zipped_folder_yields_the_requested_files_in_archive_order)
{
    const auto archive = zip_bytes({ { "c.txt", "contents of c" }, { "b.txt", "contents of b" },
        { "a.txt", "contents of a" }, { "readme.txt", "not in the manifest" } });
    auto d = decode(encoded({ 1, 3 }, archive));
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->error.failed());
    ASSERT_EQ(d->entries.size(), 2u);
    EXPECT_EQ(d->entries[0].file_index, 3);
    EXPECT_EQ(to_text(d->entries[0].data), "contents of c");
    EXPECT_EQ(d->entries[1].file_index, 1);
    EXPECT_EQ(to_text(d->entries[1].data), "contents of a");
    for (const ins_decoded_entry& entry : d->entries)
        EXPECT_FALSE(entry.error.failed());
    EXPECT_EQ(d->files, (std::vector<int32_t> { 1, 3 }));
}

TEST_F(decompressor_test, a_requested_file_missing_from_the_archive_is_a_damaged_download)
{
    // "Aircraft/a.txt" stored under a folder inside the archive is not the file a.txt.
    const auto archive = zip_bytes({ { "Aircraft/a.txt", "contents of a" }, { "b.txt", "contents of b" } });
    auto d = decode(encoded({ 1, 2 }, archive));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->entries.size(), 2u);
    EXPECT_EQ(d->entries[0].file_index, 2);
    EXPECT_FALSE(d->entries[0].error.failed());
    EXPECT_EQ(d->entries[1].file_index, 1);
    EXPECT_EQ(d->entries[1].error.error.code, corrupt_contents);
    EXPECT_EQ(d->entries[1].error.item, "Aircraft/a.txt");
    EXPECT_TRUE(d->entries[1].data.empty());
}

TEST_F(decompressor_test, archive_level_failures_are_recorded_on_the_record_and_logged)
{
    struct archive_case {
        const char* name;
        std::vector<uint8_t> data;
        int32_t want_domain; // of the record's error
        bool checksum_line;
    };
    const std::string wav(5000, 'w');
    std::vector<uint8_t> bad_crc = zip_of({ zip_test_entry("alone.wav", wav, false, {}, test_crc32(wav) ^ 1u) });
    std::vector<uint8_t> short_entry
        = zip_of({ zip_test_entry("alone.wav", wav.substr(0, 4000), false, uint64_t { 5000 }) });
    const archive_case cases[] = {
        { "empty download", {}, 7, false },
        { "not a zip", to_bytes("<html>503 Service Unavailable</html>"), 7, true },
        { "checksum of the entry is wrong", bad_crc, 5, true },
        { "entry shorter than announced", short_entry, 7, true },
    };
    for (const archive_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode(encoded({ 4 }, c.data));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->error.error.domain(), static_cast<uint32_t>(c.want_domain));
        EXPECT_EQ(d->error.item, "http://127.0.0.1/mirrors/m1/build/archive.zip");
        EXPECT_EQ(d->error.stage, 2u);
        EXPECT_EQ(d->error.source_file, "Installer-f/ins_decompressor.cpp");
        for (const ins_decoded_entry& entry : d->entries)
            EXPECT_TRUE(entry.data.empty());
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("archive.zip: Original DL blob size: 0"), std::string::npos);
    EXPECT_NE(text.find("Raw file checksum: " + md5_of("<html>503 Service Unavailable</html>")), std::string::npos);
    EXPECT_EQ(decode(encoded({ 4 }, {}))->error.error.code, not_a_zip);
}

TEST_F(decompressor_test, an_entry_announcing_more_than_the_manifest_allows_is_refused_before_reading)
{
    // The archive claims some 200 MB for a file the manifest knows as 5000 bytes. A decompressor that believed
    // it would allocate all of it before finding out.
    const std::string wav(5000, 'w');
    auto archive = zip_of({ zip_test_entry("alone.wav", wav, false, uint64_t { 200000000 }) });
    auto d = decode(encoded({ 4 }, archive));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->error.error.code, corrupt_contents);
    EXPECT_NE(d->error.error.message.find("200000000"), std::string::npos);
    ASSERT_EQ(d->entries.size(), 1u);
    EXPECT_TRUE(d->entries[0].data.empty());

    // The real size passes, also with the manifest's rounding to whole blocks.
    EXPECT_GE(ins_entry_size_limit(manifest.record(4).install_kb), 5000u);
    d = decode(encoded({ 4 }, zip_bytes({ { "alone.wav", wav } })));
    EXPECT_FALSE(d->error.failed());
    ASSERT_EQ(d->entries.size(), 1u);
    EXPECT_EQ(d->entries[0].data.size(), 5000u);
}

TEST(decompressor_limits, any_manifest_size_gives_a_limit_in_range)
{
    struct limit_case {
        double install_kb;
        uint64_t at_least;
    };
    const limit_case cases[] = {
        { -5.0, 64 * 1024 },
        { 0.0, 64 * 1024 },
        { 1.0, 1024 + 64 * 1024 },
        { 1e10, 10240000000000u },
        { 1e30, UINT64_MAX },
        { std::numeric_limits<double>::infinity(), UINT64_MAX },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install_kb);
        EXPECT_GE(ins_entry_size_limit(c.install_kb), c.at_least);
    }
    EXPECT_EQ(ins_entry_size_limit(std::numeric_limits<double>::quiet_NaN()), 64u * 1024u);
}

TEST_F(decompressor_test, a_record_with_an_error_passes_it_on_with_one_empty_entry_per_file)
{
    auto e = encoded({ 1, 2, 3 }, {});
    e->error.set(err_from_curl(28), "http://x/y.zip", 1, "Installer-f/ins_url_reader.cpp", 10);
    auto d = decode(std::move(e));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->error.error.is(err_domain_curl, 28));
    ASSERT_EQ(d->entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d->entries[i].file_index, static_cast<int32_t>(i + 1));
        EXPECT_FALSE(d->entries[i].error.failed());
        EXPECT_TRUE(d->entries[i].data.empty());
    }
}

TEST(decompressor_names, archive_name_is_the_last_component_of_the_path)
{
    EXPECT_EQ(ins_archive_name_of("Aircraft/Glider/a.acf"), "a.acf");
    EXPECT_EQ(ins_archive_name_of("Aircraft\\a.acf"), "a.acf");
    EXPECT_EQ(ins_archive_name_of("top.txt"), "top.txt");
    EXPECT_EQ(ins_archive_name_of("Aircraft/folder/"), "folder");
}
