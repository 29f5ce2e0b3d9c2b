/*
 * Drives a real decompressor stage with downloads made in memory and checks what it delivers for
 * each requested file. A test builds a record with encoded(), sends it through decode_into() and
 * inspects the decoded record; committed() then renames an entry's temporary file into place and
 * reads it back. Failures appear at two levels: an error on the record concerns the whole
 * download, one on an entry concerns a single file. The fixture's manifest supplies the sizes and
 * signatures that the output is held against, and some tests change them before decoding.
 */
#include "app/Installer-f/engine/ins_decompressor.h"
#include "app/Installer-f/engine/tests/engine_test_support.h"
#include "core/files/file_ops.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/zip_test_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <zip.h>
#include <zlib.h>

namespace {

// The leading hex digit is the error's domain: an empty download gives not_a_zip, 0x70004E21, and
// the archive failure test expects domain 7 for it. The code corrupt_contents covers a wrong
// signature, a requested file absent from the archive and an entry larger than the manifest
// allows.
constexpr int32_t corrupt_contents = 0x70004E30;
constexpr int32_t not_a_zip = 0x70004E21;

// Runs one encoded record through a real decompressor stage that writes below install_folder.
std::unique_ptr<ins_decoded_file> decode_into(const std::string& install_folder, std::unique_ptr<ins_encoded_file> e)
{
    UTL_fifo<ins_encoded_file> in(4);
    UTL_fifo<ins_decoded_file> out(4);
    // Declared after both queues, so the stage is destroyed while the queues it points to still
    // exist.
    ins_decompressor stage(&in, &out, install_folder, get_installer_directory());
    EXPECT_TRUE(in.push(e, 0));
    return pop_or_null(out);
}

// The retry count of 3 is there to be found again in the decoded record, which shows that the
// stage carries it along. The address comes back as the item of archive-level errors and in the
// log.
std::unique_ptr<ins_encoded_file> encoded(std::vector<int32_t> files, std::vector<uint8_t> data)
{
    auto e = std::make_unique<ins_encoded_file>();
    e->files = std::move(files);
    e->data = std::move(data);
    e->url = "http://127.0.0.1/mirrors/m1/build/archive.zip";
    e->retry.retry_count = 3;
    return e;
}

// Takes full zip_test_entry values, so a caller can plant a false size or checksum in the archive.
// The archive is made on disk and returned as bytes, because the stage receives a download from
// memory.
std::vector<uint8_t> zip_of(const std::vector<zip_test_entry>& entries)
{
    test_folder folder;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(make_test_zip(folder / "a.zip", entries));
    EXPECT_TRUE(FILE_read_whole_file(folder / "a.zip", bytes).ok());
    return bytes;
}

// What a decoded entry delivers: its temporary file renamed into place, then read back from there.
std::string committed(ins_decoded_entry& entry, const test_folder& folder, const std::string& relative)
{
    EXPECT_TRUE(entry.data.empty()) << "the bytes went to the disk";
    // Returns a text that matches no expected content, so a missing file fails the caller's
    // comparison instead of dereferencing null.
    if (!entry.file)
        return "<no file>";
    // Commit has to come before the reset: an entry dropped without it takes its temporary file
    // away. After the reset the entry is spent, and a second call would return "<no file>".
    EXPECT_TRUE(entry.file->commit().ok());
    entry.file.reset();
    return folder.read(relative);
}

// The names in folder that are temporary files of the replacing writes.
std::vector<std::string> temporaries_in(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        // A name needs at least 19 characters, so besides the leading dot and the five of ".part"
        // there are 13 or more between them. A plain hidden file such as ".part" is not counted.
        if (name.size() > 18 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0)
            found.push_back(name);
    }
    return found;
}

// A zip of one entry of size zero bytes, so that a file of more than a gigabyte costs about a MiB of archive and
// little time. One MiB of zeros is deflated by zlib and flushed to a byte boundary with the history dropped
// (Z_FULL_FLUSH), so that copies of it in a row are one valid deflate stream; the rest and the final block
// follow, and minizip stores the stream as the entry's compressed data.
std::vector<uint8_t> zip_of_zeros(const std::string& folder, const std::string& name, uint64_t size)
{
    const std::vector<uint8_t> zeros(1 << 20, 0);
    z_stream z {};
    // Negative window bits select raw deflate without the zlib header and trailer, which is the
    // form a zip entry holds.
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    auto deflate_piece = [&](size_t length, int flush) {
        std::vector<uint8_t> piece(64 << 10);
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(length);
        size_t used = 0;
        do {
            // The buffer doubles whenever it is full. A call that leaves no output space may have
            // more to deliver, so the loop goes on until some space is left over.
            if (used == piece.size())
                piece.resize(piece.size() * 2);
            z.next_out = piece.data() + used;
            z.avail_out = static_cast<uInt>(piece.size() - used);
            deflate(&z, flush);
            used = piece.size() - z.avail_out;
        } while (z.avail_out == 0);
        piece.resize(used);
        return piece;
    };
    // Both pieces come from one deflate stream, so the full flush must come first and the finish
    // last. For 1181116006 bytes the full MiB is repeated 1126 times and the last piece covers the
    // remaining 419430. With nothing left over, as for 80 MiB, the last piece still supplies the
    // final block that ends the stream.
    const std::vector<uint8_t> mib = deflate_piece(zeros.size(), Z_FULL_FLUSH);
    const std::vector<uint8_t> last = deflate_piece(static_cast<size_t>(size % zeros.size()), Z_FINISH);
    deflateEnd(&z);

    uLong crc = crc32(0L, Z_NULL, 0);
    const uLong crc_of_mib = crc32(0L, zeros.data(), static_cast<uInt>(zeros.size()));
    // The checksum of the repeated MiB is combined arithmetically, once per copy, so the full
    // content is not run through crc32. The remainder is then added as ordinary bytes.
    for (uint64_t i = 0; i < size / zeros.size(); ++i)
        crc = crc32_combine(crc, crc_of_mib, static_cast<z_off_t>(zeros.size()));
    crc = crc32(crc, zeros.data(), static_cast<uInt>(size % zeros.size()));

    // The folder must end in a slash, since the name is simply appended.
    const std::string path = folder + "zeros.zip";
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    zip_fileinfo info {};
    // The entry is opened in raw mode, so minizip stores the bytes as given and cannot work out
    // the size and checksum itself; they are passed in on closing. Zip64 is switched on only for
    // sizes that do not fit the 32-bit fields.
    EXPECT_EQ(zipOpenNewFileInZip2_64(
                  zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1, size >= 0xFFFFFFFFu),
        ZIP_OK);
    for (uint64_t i = 0; i < size / zeros.size(); ++i)
        EXPECT_EQ(zipWriteInFileInZip(zip, mib.data(), static_cast<unsigned>(mib.size())), ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(zip, last.data(), static_cast<unsigned>(last.size())), ZIP_OK);
    EXPECT_EQ(zipCloseFileInZipRaw64(zip, size, crc), ZIP_OK);
    EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(FILE_read_whole_file(path, bytes).ok());
    // The callers pass the install folder and later compare its whole tree, where a leftover
    // archive would show up.
    std::filesystem::remove(path);
    return bytes;
}

// Files are requested by their position in this manifest: 0 is the raw file, 1 to 3 are a.txt,
// b.txt and c.txt of one zipped folder, and 4 is alone.wav in an archive of its own.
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
        // Temporary files are written beside their targets, so the folders must exist beforehand.
        // These three alone are also the tree expected whenever a download is refused.
        for (const char* sub : { "Resources", "Aircraft", "Sound" })
            std::filesystem::create_directory(folder / sub);
    }
    std::unique_ptr<ins_decoded_file> decode(std::unique_ptr<ins_encoded_file> e)
    {
        return decode_into(manifest.install_folder(), std::move(e));
    }
    // The manifest is built from folder's path, so folder must be declared before it.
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
    EXPECT_FALSE(d->entries[0].error.failed());
    EXPECT_EQ(committed(d->entries[0], folder, "Resources/raw.dat"), "raw file bytes");
    EXPECT_EQ(d->retry.retry_count, 3);

    // One wrong letter at the same length, so only the signature can reveal it.
    d = decode(encoded({ 0 }, to_bytes("raw file bytez")));
    ASSERT_EQ(d->entries.size(), 1u);
    const ins_decoded_entry& bad = d->entries[0];
    EXPECT_TRUE(bad.data.empty());
    EXPECT_EQ(bad.file, nullptr);
    EXPECT_EQ(bad.error.error.code, corrupt_contents);
    // The item joins the path and the digest of what was received, so the log tells which wrong
    // content arrived.
    EXPECT_EQ(bad.error.item, "Resources/raw.dat-" + md5_of("raw file bytez"));
    EXPECT_EQ(bad.error.stage, 2u);
    // A wrong signature belongs to the entry; the record as a whole stays free of error.
    EXPECT_FALSE(d->error.failed());
}

TEST_F(decompressor_test, zipped_folder_yields_the_requested_files_in_archive_order)
{
    const auto archive = zip_bytes({ { "c.txt", "contents of c" }, { "b.txt", "contents of b" },
        { "a.txt", "contents of a" }, { "readme.txt", "not in the manifest" } });
    // Requests a.txt and c.txt. The archive holds c.txt first, so entry 0 is file 3 and entry 1 is
    // file 1. The entry b.txt is known to the manifest but not requested, and readme.txt is
    // unknown, so neither is delivered.
    auto d = decode(encoded({ 1, 3 }, archive));
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->error.failed());
    ASSERT_EQ(d->entries.size(), 2u);
    for (const ins_decoded_entry& entry : d->entries)
        EXPECT_FALSE(entry.error.failed());
    EXPECT_EQ(d->entries[0].file_index, 3);
    EXPECT_EQ(d->entries[1].file_index, 1);
    // Until the disk writer renames them, the files wait beside their targets, flushed.
    EXPECT_EQ(temporaries_in(folder / "Aircraft").size(), 2u);
    EXPECT_FALSE(folder.exists("Aircraft/c.txt"));
    EXPECT_EQ(committed(d->entries[0], folder, "Aircraft/c.txt"), "contents of c");
    EXPECT_EQ(committed(d->entries[1], folder, "Aircraft/a.txt"), "contents of a");
    EXPECT_EQ(temporaries_in(folder / "Aircraft"), std::vector<std::string> {});
    // The record's own list keeps the order of the request, unlike the entries.
    EXPECT_EQ(d->files, (std::vector<int32_t> { 1, 3 }));
}

TEST_F(decompressor_test, a_requested_file_missing_from_the_archive_is_a_damaged_download)
{
    // "Aircraft/a.txt" stored under a folder inside the archive is not the file a.txt.
    const auto archive = zip_bytes({ { "Aircraft/a.txt", "contents of a" }, { "b.txt", "contents of b" } });
    // The stage finds b.txt and delivers it first. The request for a.txt stays unanswered, and its
    // failed entry follows after those found in the archive.
    auto d = decode(encoded({ 1, 2 }, archive));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->entries.size(), 2u);
    EXPECT_EQ(d->entries[0].file_index, 2);
    EXPECT_FALSE(d->entries[0].error.failed());
    EXPECT_EQ(d->entries[1].file_index, 1);
    EXPECT_EQ(d->entries[1].error.error.code, corrupt_contents);
    EXPECT_EQ(d->entries[1].error.item, "Aircraft/a.txt");
    EXPECT_TRUE(d->entries[1].data.empty());
    EXPECT_EQ(d->entries[1].file, nullptr);
    // A dropped record takes its temporary files with it.
    d.reset();
    EXPECT_EQ(folder.tree(), (std::vector<std::string> { "Aircraft/", "Resources/", "Sound/" }));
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
    // Flipping the lowest bit of the true checksum leaves the data intact, so nothing but the CRC
    // comparison can fail.
    std::vector<uint8_t> bad_crc = zip_of({ zip_test_entry("alone.wav", wav, false, {}, test_crc32(wav) ^ 1u) });
    // Holds 4000 bytes but announces 5000, the size the manifest expects, so the size limit lets
    // it through and the shortage shows only while reading.
    std::vector<uint8_t> short_entry
        = zip_of({ zip_test_entry("alone.wav", wav.substr(0, 4000), false, uint64_t { 5000 }) });
    // The wrong entry checksum is the one case reported in domain 5; the other three fall in
    // domain 7.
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
        EXPECT_EQ(d->error.source_file, "engine/ins_decompressor.cpp");
        for (const ins_decoded_entry& entry : d->entries) {
            EXPECT_TRUE(entry.data.empty());
            EXPECT_EQ(entry.file, nullptr) << "nothing of a damaged archive is written";
        }
    }
    EXPECT_EQ(folder.tree(), (std::vector<std::string> { "Aircraft/", "Resources/", "Sound/" }));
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
    // Only the announced size is false; the 5000 bytes and their content are what the manifest
    // wants.
    auto archive = zip_of({ zip_test_entry("alone.wav", wav, false, uint64_t { 200000000 }) });
    auto d = decode(encoded({ 4 }, archive));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->error.error.code, corrupt_contents);
    EXPECT_NE(d->error.error.message.find("200000000"), std::string::npos);
    ASSERT_EQ(d->entries.size(), 1u);
    EXPECT_TRUE(d->entries[0].data.empty());

    // The real size passes, also with the manifest's rounding to whole blocks.
    EXPECT_GE(ins_entry_size_limit(manifest.record(4).install_kb), 5000u);
    // The same content with an honest size goes through, which shows that the announcement alone
    // caused the refusal.
    d = decode(encoded({ 4 }, zip_bytes({ { "alone.wav", wav } })));
    EXPECT_FALSE(d->error.failed());
    ASSERT_EQ(d->entries.size(), 1u);
    EXPECT_EQ(committed(d->entries[0], folder, "Sound/alone.wav"), wav);
}

TEST_F(decompressor_test, a_large_entry_streams_to_the_disk_and_is_checked_on_the_way)
{
    // 80 MiB: past what is unpacked into memory, so it goes to the disk in steps, its MD5 taken on the way.
    const uint64_t size = uint64_t { 80 } << 20;
    const std::string md5 = md5_of(std::string(size, '\0'));
    const std::vector<uint8_t> archive = zip_of_zeros(folder.path(), "alone.wav", size);
    // The fixture's record describes 5000 bytes, so its size and signature must be replaced or the
    // entry would be refused. 80 MiB is 81920 KB.
    manifest.record(4).install_kb = static_cast<float>(size / 1024);
    manifest.record(4).signature = md5;
    auto d = decode(encoded({ 4 }, archive));
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->error.failed());
    ASSERT_EQ(d->entries.size(), 1u);
    EXPECT_FALSE(d->entries[0].error.failed());
    ASSERT_NE(d->entries[0].file, nullptr);
    ASSERT_TRUE(d->entries[0].file->commit().ok());
    EXPECT_EQ(std::filesystem::file_size(folder / "Sound/alone.wav"), size);

    // The same archive against another signature: refused, and its temporary file is gone.
    std::filesystem::remove(folder / "Sound/alone.wav");
    // The signature can be judged only after the last byte has been written, so this refusal has a
    // temporary file to clean up.
    manifest.record(4).signature = md5_of("something else");
    d = decode(encoded({ 4 }, archive));
    ASSERT_EQ(d->entries.size(), 1u);
    EXPECT_EQ(d->entries[0].error.error.code, corrupt_contents);
    EXPECT_EQ(d->entries[0].file, nullptr);
    EXPECT_EQ(folder.tree(), (std::vector<std::string> { "Aircraft/", "Resources/", "Sound/" }));

    // The manifest's size is the cap: a record of half the size refuses the entry before anything is written.
    manifest.record(4).signature = md5;
    // Now 40960 KB, or 40 MiB, against an announced 80 MiB. The signature is right again, so only
    // the size can cause the refusal.
    manifest.record(4).install_kb = static_cast<float>(size / 2048);
    d = decode(encoded({ 4 }, archive));
    // An entry that is too large fails the whole record, whereas the wrong signature above failed
    // only its entry.
    EXPECT_EQ(d->error.error.code, corrupt_contents);
    EXPECT_EQ(folder.tree(), (std::vector<std::string> { "Aircraft/", "Resources/", "Sound/" }));
}

TEST_F(decompressor_test, an_entry_over_a_gigabyte_that_matches_its_manifest_is_delivered)
{
    // 1.1 GiB of zeros: no fixed cap of a gigabyte stands between a build's large file and the installation.
    const uint64_t size = (uint64_t { 11 } << 30) / 10;
    const std::vector<uint8_t> archive = zip_of_zeros(folder.path(), "alone.wav", size);
    // Rounds up to whole blocks of 4 KiB: 1181116006 bytes need 288359 blocks, which makes 1153436
    // KB. A float holds that exactly, so the limit does not fall below the real size.
    manifest.record(4).install_kb = static_cast<float>((size + 4095) / 4096 * 4);
    // Written out as a constant because md5_of would need a string of the full 1.1 GiB in memory.
    manifest.record(4).signature = "4f1186a1ad4501626cd3c56487eefc45"; // the MD5 of 1181116006 zero bytes
    auto d = decode(encoded({ 4 }, archive));
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->error.failed()) << d->error.error.message;
    ASSERT_EQ(d->entries.size(), 1u);
    EXPECT_FALSE(d->entries[0].error.failed());
    ASSERT_NE(d->entries[0].file, nullptr);
    ASSERT_TRUE(d->entries[0].file->commit().ok());
    EXPECT_EQ(std::filesystem::file_size(folder / "Sound/alone.wav"), size);
}

TEST(decompressor_limits, any_manifest_size_gives_a_limit_in_range)
{
    struct limit_case {
        double install_kb;
        uint64_t at_least;
    };
    // Negative and zero sizes still get 64 KiB, and 1 KB gets at least 1024 + 65536 = 66560 bytes.
    // A size of 1e30 KB does not fit in 64 bits and must end at the maximum, since converting such
    // a double to an integer is undefined.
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
    // Comparisons with NaN are false, so it can slip past range checks; here it must give exactly
    // the lower bound.
    EXPECT_EQ(ins_entry_size_limit(std::numeric_limits<double>::quiet_NaN()), 64u * 1024u);
}

TEST_F(decompressor_test, a_record_with_an_error_passes_it_on_with_one_empty_entry_per_file)
{
    // The data is empty as well, which by itself would be reported as not_a_zip. Finding curl's
    // time-out code 28 afterwards shows that the earlier error is kept and no unpacking result
    // replaces it.
    auto e = encoded({ 1, 2, 3 }, {});
    e->error.set(err_from_curl(28), "http://x/y.zip", 1, "Installer-f/ins_url_reader.cpp", 10);
    auto d = decode(std::move(e));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->error.error.is(err_domain_curl, 28));
    ASSERT_EQ(d->entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Entries follow the request here, so entry 0 stands for file 1. They carry no error of
        // their own, since the failure is told once, on the record.
        EXPECT_EQ(d->entries[i].file_index, static_cast<int32_t>(i + 1));
        EXPECT_FALSE(d->entries[i].error.failed());
        EXPECT_TRUE(d->entries[i].data.empty());
    }
}

// Both kinds of slash separate components, a name without one is returned whole, and a slash at
// the end is ignored instead of giving an empty name.
TEST(decompressor_names, archive_name_is_the_last_component_of_the_path)
{
    EXPECT_EQ(ins_archive_name_of("Aircraft/Glider/a.acf"), "a.acf");
    EXPECT_EQ(ins_archive_name_of("Aircraft\\a.acf"), "a.acf");
    EXPECT_EQ(ins_archive_name_of("top.txt"), "top.txt");
    EXPECT_EQ(ins_archive_name_of("Aircraft/folder/"), "folder");
}
