#include "app/Installer-f/engine/ins_decompressor.h"

#include "app/Installer-f/engine/ins_stage_util.h"
#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/files/zip_archive.h"
#include "core/files/zip_memory.h"
#include "core/installer/installer_directory.h"
#include "core/types/digest.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <map>
#include <unzip.h>

namespace {

// Names of up to 255 bytes fit; a longer one simply matches no file.
constexpr size_t entry_name_buffer = 256;

void log_archive(const ins_encoded_file& e)
{
    debug_log_printf(3, "INS", "%s: Original DL blob size: %zu", e.url.c_str(), e.data.size());
    if (!e.data.empty()) {
        const std::string digest
            = md5_hex(std::string_view(reinterpret_cast<const char*>(e.data.data()), e.data.size()));
        debug_log_printf(3, "INS", "Raw file checksum: %s\n", digest.c_str());
    }
}

// Entries above this size go to the disk as they are unpacked instead of into memory first: every entry with
// any bytes, so that no entry is ever held whole and no fresh memory is touched per file. Each worker unpacks
// through one buffer of its own, reused for every entry.
constexpr uint64_t stream_to_disk_above = 0;
constexpr size_t stream_chunk = size_t { 256 } << 10;

// Unpacks the open current entry of unz, announced as size bytes, into a temporary file beside the record's
// target (below install_folder, no link followed) and checks its MD5 on the way. Archive failures go
// on d's error, disk and checksum failures on the entry's; on success entry.file holds the written file.
void stream_entry_to_disk(const std::string& install_folder, unzFile unz, uint64_t size, const ins_encoded_file& e,
    const ins_file_record& record, ins_decoded_file& d, ins_decoded_entry& entry)
{
    auto file = std::make_unique<FILE_replacing_write>();
    if (const err_code_t opened = install_folder.empty() ? err_from_errno(ENOENT, "no installation folder is chosen")
                                                         : file->open_beneath(install_folder, record.path);
        opened.failed()) {
        INS_STAGE_FAIL(entry.error, opened, record.path, ins_task_error::stage_disk);
        ins_log_error_block("DSK", "Error writing to disk", "Writing file", entry.error);
        unzCloseCurrentFile(unz);
        return;
    }
    md5_context md5;
    md5_init(md5);
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < stream_chunk)
        buffer.resize(stream_chunk);
    uint64_t total = 0;
    int last = 0;
    while ((last = unzReadCurrentFile(unz, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0) {
        total += static_cast<uint64_t>(last);
        md5_update(md5, buffer.data(), static_cast<size_t>(last));
        if (const err_code_t written = file->write(buffer.data(), static_cast<size_t>(last)); written.failed()) {
            INS_STAGE_FAIL(entry.error, written, record.path, ins_task_error::stage_disk);
            ins_log_error_block("DSK", "Error writing to disk", "Writing file", entry.error);
            unzCloseCurrentFile(unz);
            return; // the temporary file goes with `file`
        }
    }
    if (last < 0 || total != size) {
        INS_STAGE_FAIL(d.error, last < 0 ? err_from_zip(last) : err_app(err_app_zip_short_read), e.url,
            ins_task_error::stage_decompress);
        log_archive(e);
        unzCloseCurrentFile(unz);
        return;
    }
    if (const int closed = unzCloseCurrentFile(unz); closed != UNZ_OK) {
        INS_STAGE_FAIL(d.error, err_from_zip(closed), e.url, ins_task_error::stage_decompress);
        log_archive(e);
        return;
    }
    md5_final(md5);
    const std::string digest = ins_digest_hex(md5.digest);
    if (digest != record.signature) {
        INS_STAGE_FAIL(entry.error, err_app(err_app_corrupt_contents), record.path + "-" + digest,
            ins_task_error::stage_decompress);
        return;
    }
    // The data goes to the disk in the background now; the disk writer waits for it with the rest of its batch.
    file->start_writeback();
    entry.file = std::move(file);
}

// Writes a verified entry held in memory into a temporary file beside its target and starts its write to the
// disk, so that the one disk writer thread only waits for its batch and renames: the writes run on the
// decompressor's workers.
void write_entry_to_disk(const std::string& install_folder, const ins_file_record& record, ins_decoded_entry& entry)
{
    auto file = std::make_unique<FILE_replacing_write>();
    err_code_t result = install_folder.empty() ? err_from_errno(ENOENT, "no installation folder is chosen")
                                               : file->open_beneath(install_folder, record.path);
    if (result.ok())
        result = file->write(entry.data.data(), entry.data.size());
    if (result.ok())
        file->start_writeback();
    ins_download_buffers().give(std::move(entry.data));
    if (result.failed()) {
        INS_STAGE_FAIL(entry.error, result, record.path, ins_task_error::stage_disk);
        return;
    }
    entry.file = std::move(file);
}

// Reads the archive's entries that the name table asks for into d. Archive-level failures go on d's error.
void decode_archive(
    const std::string& install_folder, const ins_encoded_file& e, ins_decoded_file& d, const installer_directory& dir)
{
    std::map<std::string, int32_t> names;
    for (int32_t index : e.files)
        names[ins_archive_name_of(dir.file_for_selected_build(static_cast<size_t>(index)).path)] = index;

    // minizip reads the archive in place; nothing is copied or written to disk.
    zip_memory_stream stream;
    unzFile unz = e.data.empty() ? nullptr : zip_open_memory(stream, e.data.data(), e.data.size());
    if (!unz) {
        INS_STAGE_FAIL(d.error, err_app(err_app_zip_open), e.url, ins_task_error::stage_decompress);
        log_archive(e);
        return;
    }
    for (int r = unzGoToFirstFile(unz); r == UNZ_OK; r = unzGoToNextFile(unz)) {
        unz_file_info64 info {};
        char name[entry_name_buffer + 1] = {};
        if (const int got = unzGetCurrentFileInfo64(unz, &info, name, entry_name_buffer, nullptr, 0, nullptr, 0);
            got != UNZ_OK) {
            INS_STAGE_FAIL(d.error, err_from_zip(got), e.url, ins_task_error::stage_decompress);
            log_archive(e);
            break;
        }
        if (info.size_filename >= entry_name_buffer)
            continue;
        const auto found = names.find(std::string(name, info.size_filename));
        if (found == names.end())
            continue;

        ins_decoded_entry entry;
        entry.file_index = found->second;
        const ins_file_record& record = dir.file_for_selected_build(static_cast<size_t>(entry.file_index));
        // The cap is the manifest's own size for the file; a file too large to hold in memory streams to disk.
        const uint64_t limit = ins_entry_size_limit(record.install_kb);
        if (info.uncompressed_size > limit) {
            // Refused before allocating: the announced size is the archive's word, not the manifest's.
            INS_STAGE_FAIL(d.error,
                err_app(err_app_corrupt_contents,
                    "entry " + record.path + " announces " + std::to_string(info.uncompressed_size)
                        + " bytes; the manifest allows " + std::to_string(limit)),
                e.url, ins_task_error::stage_decompress);
            log_archive(e);
        } else if (const int opened = unzOpenCurrentFile(unz); opened != UNZ_OK) {
            INS_STAGE_FAIL(d.error, err_from_zip(opened), e.url, ins_task_error::stage_decompress);
            log_archive(e);
        } else if (info.uncompressed_size > stream_to_disk_above) {
            stream_entry_to_disk(install_folder, unz, info.uncompressed_size, e, record, d, entry);
        } else {
            entry.data.resize(static_cast<size_t>(info.uncompressed_size));
            size_t total = 0;
            int last = 1;
            while (total < entry.data.size()) {
                const size_t chunk = std::min<size_t>(entry.data.size() - total, 1u << 30);
                last = unzReadCurrentFile(unz, entry.data.data() + total, static_cast<unsigned>(chunk));
                if (last <= 0)
                    break;
                total += static_cast<size_t>(last);
            }
            if (total == entry.data.size()) {
                if (const int closed = unzCloseCurrentFile(unz); closed != UNZ_OK) {
                    INS_STAGE_FAIL(d.error, err_from_zip(closed), e.url, ins_task_error::stage_decompress);
                    log_archive(e);
                    entry.data = {};
                }
            } else {
                INS_STAGE_FAIL(d.error, last < 0 ? err_from_zip(last) : err_app(err_app_zip_short_read), e.url,
                    ins_task_error::stage_decompress);
                log_archive(e);
                entry.data = {};
                unzCloseCurrentFile(unz);
            }
        }
        d.entries.push_back(std::move(entry));
    }
    unzClose(unz);
    // A damaged archive is fetched again whole: what was already unpacked of it goes with its temporary files.
    if (d.error.failed())
        for (ins_decoded_entry& entry : d.entries)
            entry.file.reset();
}

} // namespace

std::string ins_archive_name_of(std::string_view path)
{
    if (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.remove_suffix(1);
    const size_t slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

uint64_t ins_entry_size_limit(double install_kb)
{
    const double bytes = std::max(0.0, install_kb) * 1024.0;
    const double limit = std::ceil(bytes + bytes / 64.0) + 64 * 1024;
    // A manifest's size may be any number it can spell, infinity included; past 2^63 it allows everything
    // (the memory cap applies anyway) instead of converting out of range.
    if (!(limit < 9.2e18))
        return UINT64_MAX;
    return static_cast<uint64_t>(limit);
}

ins_decompressor::ins_decompressor(UTL_fifo<ins_encoded_file>* downloaded, UTL_fifo<ins_decoded_file>* decoded,
    std::string install_folder, const installer_directory& manifest)
    : UTL_fifo_processor("Decompress", downloaded, decoded)
    , m_install_folder(std::move(install_folder))
    , m_manifest(manifest)
{
    start_workers(UTL_fifo_cpu_workers());
}

ins_decompressor::~ins_decompressor() { end_workers(); }

float ins_decompressor::work(std::unique_ptr<ins_encoded_file>& in, std::unique_ptr<ins_decoded_file>& out)
{
    ins_encoded_file& e = *in;
    auto d = std::make_unique<ins_decoded_file>();
    d->error = e.error;
    d->retry = e.retry;
    d->files = e.files;
    const installer_directory& dir = m_manifest;

    if (e.error.failed()) {
        for (int32_t index : e.files)
            d->entries.push_back(ins_decoded_entry { index, {}, {}, {} });
        out = std::move(d);
        return 0;
    }

    const bool raw = std::any_of(e.files.begin(), e.files.end(), [&](int32_t index) {
        return dir.file_for_selected_build(static_cast<size_t>(index)).packing == ins_packing_raw;
    });
    if (raw) {
        d->entries.push_back(ins_decoded_entry { e.files.front(), std::move(e.data), {}, {} });
    } else {
        decode_archive(m_install_folder, e, *d, dir);
        // A requested file that the archive does not hold would otherwise be counted as nothing at all and the
        // install could end with it missing: it is a damaged download like any other.
        if (!d->error.failed()) {
            for (int32_t index : e.files) {
                const bool delivered = std::any_of(d->entries.begin(), d->entries.end(),
                    [&](const ins_decoded_entry& entry) { return entry.file_index == index; });
                if (delivered)
                    continue;
                ins_decoded_entry missing;
                missing.file_index = index;
                const std::string& path = dir.file_for_selected_build(static_cast<size_t>(index)).path;
                INS_STAGE_FAIL(missing.error, err_app(err_app_corrupt_contents, path + " is not in " + e.url), path,
                    ins_task_error::stage_decompress);
                d->entries.push_back(std::move(missing));
            }
        }
    }

    for (ins_decoded_entry& entry : d->entries) {
        if (entry.error.failed() || entry.file)
            continue; // a streamed file was checked as it was unpacked
        const ins_file_record& record = dir.file_for_selected_build(static_cast<size_t>(entry.file_index));
        const std::string digest
            = md5_hex(std::string_view(reinterpret_cast<const char*>(entry.data.data()), entry.data.size()));
        if (digest != record.signature) {
            entry.data = {};
            INS_STAGE_FAIL(entry.error, err_app(err_app_corrupt_contents), record.path + "-" + digest,
                ins_task_error::stage_decompress);
        }
    }
    // A damaged archive is fetched again whole: nothing of it goes to the disk.
    if (!d->error.failed()) {
        for (ins_decoded_entry& entry : d->entries) {
            if (entry.error.failed() || entry.file)
                continue;
            write_entry_to_disk(
                m_install_folder, dir.file_for_selected_build(static_cast<size_t>(entry.file_index)), entry);
            if (entry.error.failed())
                ins_log_error_block("DSK", "Error writing to disk", "Writing file", entry.error);
        }
    }
    // The archive's buffer goes back to the readers (a raw file's went with its entry, and came back above).
    ins_download_buffers().give(std::move(e.data));
    out = std::move(d);
    return 0;
}
