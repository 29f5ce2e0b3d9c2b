/*
 * Unpacks whole zip archives into a folder and reads single entries into memory, with minizip
 * doing the parsing. Both unpack entry points end in one routine that walks the archive in stored
 * order, checks each name it will write, then streams the entry through a chunked reader into a
 * replacing file. The archive object instead indexes its entries once on opening, and later reads
 * jump to a recorded position through the same chunked reader. Because minizip keeps one current
 * entry per handle, positioning, opening, reading and closing must follow each other without
 * interleaving on that handle.
 */
#include "core/files/zip_archive.h"

#include "core/debug/debug_log.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/files/paths.h"
#include "core/files/zip_memory.h"
#include "core/types/str_utils.h"
#include "platform/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unzip.h>

namespace {

constexpr const char* compress_source = "FILE_compress";

// The name buffer for entry names; a longer name is refused rather than cut, since a cut name is another path.
constexpr size_t entry_name_capacity = 4096;
constexpr size_t extract_chunk = 256 * 1024;

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Where an unpack failed, for its log lines: this routine's source name and a line of its own.
struct failure_position {
    // Filled in at the place where a step fails and passed up by reference, so the log lines at
    // the outer levels can report the innermost position.
    int line = 0;
};

// The current entry's info and name; the name is refused when it does not fit or holds a NUL.
err_code_t current_entry(unzFile unz, unz_file_info64& info, std::string& name)
{
    // The longest name accepted is 4095 bytes, because size_filename must stay below the buffer
    // size for the whole name and its terminator to fit.
    std::vector<char> buffer(entry_name_capacity);
    const int r
        = unzGetCurrentFileInfo64(unz, &info, buffer.data(), static_cast<uLong>(buffer.size()), nullptr, 0, nullptr, 0);
    if (r != UNZ_OK)
        return err_from_zip(r);
    if (info.size_filename >= buffer.size())
        return err_from_zip(UNZ_BADZIPFILE, "entry name too long");
    // Copying by the stored length, not up to the first NUL, keeps an embedded NUL in the string,
    // where zip_check_entry_name can find it.
    name.assign(buffer.data(), info.size_filename);
    return err_no_error;
}

// True when some folder between root and root + relative (the last component excluded) is a symbolic link:
// writing there would leave the tree.
bool passes_through_link(const std::string& root, const std::string& relative)
{
    // Each '/' ends one level to test: for "a/b/c.txt" the loop looks at root + "a" and root +
    // "a/b". A folder entry "a/b/" has its own last level tested too, since its name ends in a
    // slash.
    size_t slash = relative.find('/');
    while (slash != std::string::npos) {
        platform_file_status status;
        const std::string level = root + relative.substr(0, slash);
        // The link itself must be examined, hence no_follow; following it would report the folder
        // it points to. A level whose status cannot be read, such as one that does not exist yet,
        // does not count as a link.
        if (platform_file_status_of(FILE_native_path(level), platform_links::no_follow, status) == 0 && status.is_link)
            return true;
        slash = relative.find('/', slash + 1);
    }
    return false;
}

// Reads the current entry whole into the writer's sink, checking the announced size and the CRC.
template <typename Sink>
err_code_t read_current_entry(
    unzFile unz, uint64_t announced, const std::string& what, Sink&& sink, failure_position& where)
{
    // Expects the handle to be positioned on the entry already. If the open fails, nothing needs
    // closing, so this is the one early return.
    if (const int r = unzOpenCurrentFile(unz); r != UNZ_OK) {
        where.line = __LINE__;
        return err_from_zip(r, what);
    }
    // The buffer is as large as the entry, up to 256 KiB. An entry announcing 0 bytes still gets 1
    // byte, because a zero-length read would return 0 and look like the end even if data followed.
    std::vector<uint8_t> buffer(
        static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(announced, 1), extract_chunk)));
    // An entry of 600000 bytes takes reads of at most 262144 bytes: 262144, 262144 and 75712, then
    // a read of 0 ends the loop with total equal to announced.
    uint64_t total = 0;
    err_code_t error;
    while (true) {
        const int n = unzReadCurrentFile(unz, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
            where.line = __LINE__;
            error = err_from_zip(n, what);
            break;
        }
        if (n == 0)
            break;
        total += static_cast<uint64_t>(n);
        // Checked before the sink is called, so the sink never receives more bytes than were
        // announced, however far the compressed data would expand.
        if (total > announced) {
            where.line = __LINE__;
            error = err_app(err_app_zip_short_read, what + ": more data than the entry announces");
            break;
        }
        error = sink(buffer.data(), static_cast<size_t>(n));
        if (error.failed()) {
            where.line = __LINE__;
            break;
        }
    }
    // Only a clean end of data gets here without an error, so a smaller total means a truncated
    // entry. The first error found is kept.
    if (error.ok() && total != announced) {
        where.line = __LINE__;
        error = err_app(err_app_zip_short_read, what + ": the entry ended early");
    }
    // The close runs on the failure paths as well, since the loop leaves by break. Its result
    // counts only when nothing failed before, so it cannot hide the earlier cause.
    const int closed = unzCloseCurrentFile(unz); // a CRC mismatch shows here
    if (error.ok() && closed != UNZ_OK) {
        where.line = __LINE__;
        error = err_from_zip(closed, what);
    }
    return error;
}

// Runs as a chain in which each step is skipped once error is set: size limit, open, copy, commit.
// Reaching commit therefore means that all announced bytes were written and the CRC matched.
err_code_t unzip_entry_to_file(
    unzFile unz, const std::string& target, const unz_file_info64& info, failure_position& where)
{
    err_code_t error;
    // Tested on the announced size alone, before the output is opened, so an oversized entry
    // touches nothing on disk.
    if (info.uncompressed_size > zip_max_extracted_entry_size) {
        where.line = __LINE__;
        error = err_from_zip(UNZ_BADZIPFILE, target + ": entry larger than the unpacking limit");
    }
    // Written beside the target and renamed into place: a failed entry leaves the old file as it was. A link
    // at the target is replaced, never written through.
    platform_replacing_file out;
    if (error.ok()) {
        if (const int e = out.open(FILE_native_path(target), platform_links::no_follow); e != 0) {
            where.line = __LINE__;
            error = err_from_errno(e, target);
        }
    }
    if (error.ok()) {
        error = read_current_entry(
            unz, info.uncompressed_size, target,
            [&](const uint8_t* data, size_t size) {
                // A write error stops read_current_entry at once, which still closes the zip entry
                // before returning it.
                const int e = out.write(data, size);
                return e == 0 ? err_no_error : err_from_errno(e, target);
            },
            where);
    }
    if (error.ok()) {
        if (const int e = out.commit(); e != 0) {
            where.line = __LINE__;
            error = err_from_errno(e, target);
        }
    }
    if (error.failed())
        debug_log_raw_printf("Zip to file failed with error %d. file = %s line = %d. inFile=%s.\n", error.code,
            compress_source, where.line, target.c_str());
    return error;
}

// The common unpacker: a non-null archive_path selects the file on disk, otherwise data and size
// give the archive. It stops at the first entry that fails; entries already unpacked are left in
// place.
err_code_t unzip_archive_to_folder(const std::string* archive_path, const uint8_t* data, size_t size,
    const std::string& out_folder, std::string* first_name)
{
    std::string out = out_folder;
    if (out.empty() || out.back() != '/')
        out += '/'; // names are appended as they stand; without the separator they would land beside the folder
    std::string full_archive_path;
    unzFile unz = nullptr;
    // Declared at function level because the minizip handle keeps a pointer to it through the
    // callback table; it has to live until unzClose below.
    zip_memory_stream stream;
    if (archive_path) {
        full_archive_path = FILE_native_path(*archive_path);
        unz = unzOpen64(full_archive_path.c_str());
    } else {
        zip_memory_stream_init(stream, data, size);
        // The path argument has no effect here, as the stream's open callback ignores it and
        // returns the stream.
        unz = unzOpen2_64("", &stream.functions);
    }
    if (!unz) {
        // The length is clamped to INT32_MAX to fit the %d; for an archive on disk it is logged as
        // 0.
        debug_log_printf(3, "ZIP", "Unable to decompress a downloaded zip archive.  Archive length = %d bytes.",
            archive_path ? 0 : static_cast<int>(std::min<size_t>(size, INT32_MAX)));
        return err_app(err_app_zip_open);
    }

    failure_position where;
    err_code_t result;
    unz_global_info64 global {};
    const int global_result = unzGetGlobalInfo64(unz, &global);
    if (global_result != UNZ_OK) {
        where.line = __LINE__;
        // An archive with no entries skips the whole walk and counts as success, leaving
        // first_name untouched.
        result = err_from_zip(global_result);
    } else if (global.number_entry > 0) {
        int r = unzGoToFirstFile(unz);
        if (r != UNZ_OK) {
            where.line = __LINE__;
            result = err_from_zip(r);
        }
        bool first = true;
        while (result.ok()) {
            unz_file_info64 info {};
            std::string name;
            result = current_entry(unz, info, name);
            if (result.failed()) {
                where.line = __LINE__;
                debug_log_raw_printf("unzGetCurrentFileInfo err != UNZ_OK! err=%d\n", result.code);
                break;
            }
            // Set before the entry is filtered or checked, so the caller can receive the name of
            // an entry that is then skipped or refused.
            if (first && first_name)
                *first_name = name;
            first = false;
            const bool is_folder = !name.empty() && name.back() == '/';
            const bool is_mac_junk = starts_with(name, "__MACOSX");
            // On archives made on Unix the high 16 bits of external_fa hold the file mode, and
            // 0xA000 there is the symbolic link type.
            const bool is_link = (info.external_fa & 0xA0000000u) == 0xA0000000u;
            // An entry with the link bits but a name ending in '/' is still handled as a folder: a
            // real folder is created and no link is made.
            if (!is_mac_junk && !(is_link && !is_folder)) {
                // The name is checked before the disk is consulted, so passes_through_link only
                // builds paths from names without ".." components. The link test is repeated for
                // each entry because earlier entries change the folder tree.
                result = zip_check_entry_name(name);
                if (result.ok() && passes_through_link(out, name))
                    result = err_from_zip(UNZ_BADZIPFILE, "entry would be written through a link: " + name);
                if (result.failed()) {
                    where.line = __LINE__;
                    debug_log_printf(3, "ZIP", "Refusing zip entry: %s", result.message.c_str());
                    break;
                }
                if (is_folder) {
                    // A folder that is already there is accepted, so unpacking over an earlier
                    // result works.
                    const err_code_t created = FILE_create_dir(out + name);
                    if (created.is_failure_except_exists()) {
                        where.line = __LINE__;
                        result = created;
                        break;
                    }
                } else {
                    result = unzip_entry_to_file(unz, out + name, info, where);
                    if (result.failed()) {
                        debug_log_raw_printf("UNZIP zip_to_file failed with err=%d\n", result.code);
                        break;
                    }
                }
            }
            // Skipped entries arrive here too; only failures leave the loop earlier.
            r = unzGoToNextFile(unz);
            if (r != UNZ_OK) {
                if (r != UNZ_END_OF_LIST_OF_FILE)
                    where.line = __LINE__;
                // The end of the list is stored as an error on purpose: it makes result fail and
                // so ends the loop.
                result = err_from_zip(r);
            }
        }
        // Turns that end marker back into success. Any other failure keeps its code and is logged
        // after the archive is closed.
        if (result.is(err_domain_zip, UNZ_END_OF_LIST_OF_FILE))
            result = err_no_error;
    }
    unzClose(unz);
    if (result.failed())
        debug_log_raw_printf("Zip to file failed with error err = %d. file = %s line = %d. zip_file=%s, out_dir=%s.\n",
            result.code, compress_source, where.line, full_archive_path.c_str(), out.c_str());
    return result;
}

} // namespace

// --- names and dates ---------------------------------------------------------------------------------------

err_code_t zip_check_entry_name(std::string_view name)
{
    const auto refuse = [&](const char* why) {
        std::string shown(name);
        // The message is later logged through c_str(), which would cut it at the first NUL.
        std::replace(shown.begin(), shown.end(), '\0', '?');
        return err_from_zip(UNZ_BADZIPFILE, std::string("unsafe entry name (") + why + "): " + shown);
    };
    if (name.empty())
        return refuse("empty");
    if (name.find('\0') != std::string_view::npos)
        return refuse("NUL byte");
    if (name.find('\\') != std::string_view::npos)
        return refuse("backslash");
    if (name[0] == '/')
        return refuse("absolute");
    // Refuses any name with ':' as its second character, so both "C:/x" and the drive-relative
    // "C:x" are caught.
    if (name.size() >= 2 && name[1] == ':')
        return refuse("drive prefix");
    // Compares whole components: "a/../b" is refused at its second one, while "a..b" passes. For
    // "a/" the last round starts at name.size() and sees an empty component, which is allowed.
    size_t start = 0;
    while (start <= name.size()) {
        const size_t slash = name.find('/', start);
        const std::string_view component
            = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component == "..")
            return refuse("parent folder");
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return err_no_error;
}

// Accepts tm_year counted from 1900, as the C library does. The year field counts from 1980 in 7
// bits, so the highest tm_year, 207, gives 127 and just fits.
uint32_t tm_to_dos_datetime(const struct tm& t)
{
    int year = t.tm_year;
    if (year >= 1980)
        year -= 1980;
    else if (year >= 80)
        year -= 80;
    else
        year += 20; // 1900 to 1979 count as 2000 to 2079
    // Out-of-range fields must not reach the shifts below, where they would spill into
    // neighbouring bits. A leap second (tm_sec 60) also gives 0. The day is not compared with the
    // length of the month.
    if (t.tm_year < 0 || t.tm_year > 207 || t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31
        || t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59)
        return 0;
    // For 5 March 2024, 14:30:42, the year is 124 - 80 = 44 and the date 44 << 9 | 3 << 5 | 5 =
    // 0x5865. The time is 14 << 11 | 30 << 5 | 21 = 0x73D5, giving 0x586573D5. Seconds are stored
    // halved, so odd ones lose one.
    const uint32_t date = (static_cast<uint32_t>(year) << 9) | (static_cast<uint32_t>(t.tm_mon + 1) << 5)
        | static_cast<uint32_t>(t.tm_mday);
    const uint32_t time = (static_cast<uint32_t>(t.tm_hour) << 11) | (static_cast<uint32_t>(t.tm_min) << 5)
        | static_cast<uint32_t>(t.tm_sec / 2);
    return (date << 16) | time;
}

// --- unpacking ---------------------------------------------------------------------------------------------

err_code_t unzip_buffer_to_folder(
    const uint8_t* data, size_t size, const std::string& out_folder, std::string* first_name)
{
    // Null data is taken as zero bytes whatever size says, so minizip finds no archive and the
    // call returns the open error.
    return unzip_archive_to_folder(nullptr, data, data ? size : 0, out_folder, first_name);
}

err_code_t unzip_file_to_folder(const std::string& archive_path, const std::string& out_folder, std::string* first_name)
{
    return unzip_archive_to_folder(&archive_path, nullptr, 0, out_folder, first_name);
}

// --- UTL_zip_archive ----------------------------------------------------------------------------------------

struct UTL_zip_archive::memory_input {
    zip_memory_stream stream;
};

UTL_zip_archive::UTL_zip_archive() = default;

UTL_zip_archive::~UTL_zip_archive()
{
    // Closes the handle while m_input and m_image still exist, since members are destroyed after
    // this body. The handle is null when opening failed part way.
    if (m_unz_file)
        unzClose(static_cast<unzFile>(m_unz_file));
}

std::unique_ptr<UTL_zip_archive> UTL_zip_archive::open(const kmap_class& file, err_code_t* error)
{
    const auto fail = [&](err_code_t why) -> std::unique_ptr<UTL_zip_archive> {
        if (error)
            *error = std::move(why);
        return nullptr;
    };
    if (!file.is_open())
        return fail(err_app(err_app_zip_open, file.path()));
    std::unique_ptr<UTL_zip_archive> archive(new UTL_zip_archive());
    archive->m_name = file.path();
    // The image must be complete before the stream is initialised, because the stream keeps a raw
    // pointer into it. Changing m_image afterwards would leave minizip reading freed memory.
    archive->m_image.assign(
        reinterpret_cast<const uint8_t*>(file.begin()), reinterpret_cast<const uint8_t*>(file.end()));
    archive->m_input = std::make_unique<memory_input>();
    zip_memory_stream_init(archive->m_input->stream, archive->m_image.data(), archive->m_image.size());
    archive->m_unz_file = unzOpen2_64(archive->m_name.c_str(), &archive->m_input->stream.functions);
    if (!archive->m_unz_file)
        return fail(err_app(err_app_zip_open, archive->m_name));
    // On failure the unique_ptr destroys the half-built archive, and the destructor closes the
    // handle.
    if (err_code_t cached = archive->cache_entries(); cached.failed())
        return fail(std::move(cached));
    if (error)
        *error = err_no_error;
    return archive;
}

// Walks the directory once to fill m_zipped_files and m_folders. Each entry is opened and closed
// without reading its data, so an entry that cannot be opened fails the whole archive here, while
// a bad CRC shows up only in read_file.
err_code_t UTL_zip_archive::cache_entries()
{
    auto* unz = static_cast<unzFile>(m_unz_file);
    if (const int r = unzGoToFirstFile(unz); r != UNZ_OK)
        return err_from_zip(r, m_name);
    while (true) {
        if (const int r = unzOpenCurrentFile(unz); r != UNZ_OK) {
            debug_log_printf(3, "JUNK", "Error caching Zip file: %s!", m_name.c_str());
            return err_from_zip(r, m_name);
        }
        unz_file_info64 info {};
        std::string name;
        err_code_t read = current_entry(unz, info, name);
        unz64_file_pos position {};
        if (read.ok()) {
            if (const int r = unzGetFilePos64(unz, &position); r != UNZ_OK)
                read = err_from_zip(r, m_name);
        }
        unzCloseCurrentFile(unz);
        if (read.failed()) {
            debug_log_printf(3, "JUNK", "Error caching Zip file: %s!", m_name.c_str());
            return read;
        }
        const auto last_slash = name.find_last_of('/');
        if (last_slash != std::string::npos) {
            std::string chain;
            // Must run before name is moved into the entry list below. The cut keeps only the
            // folder part, so a file at the top level adds no folder.
            for (const std::string& piece : str_tokenize(std::string_view(name).substr(0, last_slash + 1), "/")) {
                chain += piece;
                chain += '/';
                m_folders.push_back(chain);
            }
        }
        m_zipped_files.push_back({ std::move(name), position.pos_in_zip_directory, position.num_of_file });
        if (unzGoToNextFile(unz) != UNZ_OK)
            break;
    }
    // read_file searches this list by binary search with the same comparison, so the order must
    // hold. Entries with equal names all stay, and a lookup takes the first of them.
    std::sort(m_zipped_files.begin(), m_zipped_files.end(),
        [](const zip_entry& a, const zip_entry& b) { return a.name < b.name; });
    std::sort(m_folders.begin(), m_folders.end());
    return err_no_error;
}

// Moves the handle to the entry and returns its announced size, but leaves opening it to
// read_current_entry. The index must be below m_zipped_files.size(); it is not checked.
err_code_t UTL_zip_archive::open_entry(size_t index, uint64_t& size, uint64_t max_size)
{
    auto* unz = static_cast<unzFile>(m_unz_file);
    const unz64_file_pos position { m_zipped_files[index].pos_in_zip_directory, m_zipped_files[index].num_of_file };
    if (const int r = unzGoToFilePos64(unz, &position); r != UNZ_OK)
        return err_from_zip(r, m_zipped_files[index].name);
    unz_file_info64 info {};
    std::string name;
    TRY_ERR(current_entry(unz, info, name));
    // The size is announced before anything is unpacked, and what comes out is held to it.
    if (info.uncompressed_size > max_size)
        return err_from_errno(EFBIG,
            name + " unpacks to " + std::to_string(info.uncompressed_size) + " bytes, more than the "
                + std::to_string(max_size) + " accepted for it");
    size = info.uncompressed_size;
    return err_no_error;
}

err_code_t UTL_zip_archive::read_file(const std::string& name, std::vector<uint8_t>& out, uint64_t max_size)
{
    out.clear();
    const auto found = std::lower_bound(m_zipped_files.begin(), m_zipped_files.end(), name,
        [](const zip_entry& entry, const std::string& wanted) { return entry.name < wanted; });
    if (found == m_zipped_files.end() || found->name != name)
        return err_from_zip(UNZ_END_OF_LIST_OF_FILE, name);
    // The caller's limit can only lower the 1 GiB cap: a max_size of 4 GiB still gives 1 GiB.
    uint64_t size = 0;
    TRY_ERR(open_entry(static_cast<size_t>(found - m_zipped_files.begin()), size,
        std::min(max_size, zip_max_memory_entry_size)));
    // At most 16 MiB is set aside up front: an entry announcing 40 MiB starts with 16 and the
    // vector grows as data really arrives.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(size, uint64_t { 16 } << 20))); // a damaged size is no promise
    failure_position where;
    err_code_t error = read_current_entry(
        static_cast<unzFile>(m_unz_file), size, name,
        [&](const uint8_t* data, size_t count) {
            out.insert(out.end(), data, data + count);
            return err_no_error;
        },
        where);
    // Chunks were appended before the failure was known, and the CRC is only checked at the end,
    // so the partial bytes are dropped.
    if (error.failed()) {
        out.clear();
        out.shrink_to_fit();
        debug_log_printf(3, "ZIP", "Reading %s from %s failed with error %d", name.c_str(), m_name.c_str(), error.code);
    }
    return error;
}

// A return of 0 is ambiguous: an empty entry sets *out to a buffer that must be freed, while a
// failure leaves *out unwritten. Callers should set their pointer to null first to tell them
// apart.
size_t UTL_zip_archive::read_file(const std::string& name, uint8_t** out)
{
    if (!out || m_zipped_files.empty())
        return 0;
    std::vector<uint8_t> bytes;
    if (read_file(name, bytes).failed())
        return 0;
    // malloc(0) may return null, which would look like a failure, so an empty entry gets one byte.
    auto* buffer = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!buffer)
        return 0;
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    *out = buffer;
    return bytes.size();
}

// --- registry ------------------------------------------------------------------------------------------------

namespace {
struct archive_registry_state {
    std::mutex lock;
    std::vector<std::string> names; // nothing in this program adds to it
};
archive_registry_state& archive_registry()
{
    // Built on first use, which C++ makes thread-safe, so no start-up order has to be kept. init()
    // merely forces that first use.
    static archive_registry_state state;
    return state;
}
}

void zip_archive_registry::init() { (void)archive_registry(); }

std::string zip_archive_registry::dump_text()
{
    archive_registry_state& state = archive_registry();
    // Held for the whole walk, so names cannot change under the loop for code that takes the same
    // lock.
    std::lock_guard guard(state.lock);
    std::string text;
    for (size_t i = 0; i < state.names.size(); ++i)
        text += string_printf("%d %s\n", static_cast<int>(i), state.names[i].c_str());
    return text;
}
