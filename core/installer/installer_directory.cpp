#include "core/installer/installer_directory.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/files/file_header.h"
#include "core/files/kmap.h"
#include "core/installer/ins_read_util.h"
#include "core/types/command_line_options.h"
#include "core/types/translate.h"
#include "platform/threads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// Size on disk: the bytes rounded up, then up again to whole 4096-byte blocks, in KiB. The product in single
// precision is part of the format: the installer and the updater must agree on every size.
double install_kb_of(float disk_kb)
{
    const float bytes = disk_kb * 1024.0f;
    const double whole_bytes = std::ceil(static_cast<double>(bytes));
    return 4.0 * std::ceil(whole_bytes / 4096.0);
}

// No real file is larger: 16 TiB is the most the Windows file system holds with its usual cluster size. A
// manifest naming more is damaged, and a size that large would only overflow the limits derived from it.
constexpr double ins_max_file_kb = 16.0 * 1024 * 1024 * 1024;

// A string's own allocation: none while the text fits inside it, else its capacity and the terminator, and the
// allocator's header. (Read at run time: not every compiler takes std::string in a constant expression.)
size_t string_heap_bytes(const std::string& text)
{
    static const size_t inline_capacity = std::string().capacity();
    return text.capacity() > inline_capacity ? text.capacity() + 1 + 16 : 0;
}

size_t ins_record_heap_bytes(const ins_file_record& record)
{
    return string_heap_bytes(record.path) + record.signature.heap_bytes() + record.have_signature.heap_bytes();
}

void apply_install_numeric(installer_directory& dir)
{
    const command_line_options& options = get_command_line_options();
    if (!options.has_option("--install_numeric"))
        return;
    const std::string text = options.get_value("--install_numeric");
    int32_t build = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), build);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        debug_log_printf(2, "INS", "Ignoring --install_numeric=%s: not a build number", text.c_str());
        return;
    }
    dir.selected_build = build;
    debug_log_printf(0, "INS", "Build number selected to %d by command line.\n", build);
}

} // namespace

// ---- ins_signature ---------------------------------------------------------------------------------------------

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1; // upper case is another text: signatures compare as text
}

constexpr char hex_digits[] = "0123456789abcdef";

} // namespace

ins_signature::ins_signature(std::string_view text)
{
    if (text.size() <= 16) {
        m_kind = static_cast<uint8_t>(text.size());
        if (!text.empty())
            std::memcpy(m_bytes, text.data(), text.size());
        return;
    }
    if (text.size() == 32) {
        unsigned char digest[16];
        bool hex = true;
        for (size_t i = 0; i < 16 && hex; ++i) {
            const int high = hex_value(text[2 * i]);
            const int low = hex_value(text[2 * i + 1]);
            hex = high >= 0 && low >= 0;
            digest[i] = static_cast<unsigned char>(high * 16 + low);
        }
        if (hex) {
            m_kind = digest_kind;
            std::memcpy(m_bytes, digest, sizeof digest);
            return;
        }
    }
    const uint32_t size = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
    char* block = new char[sizeof(uint32_t) + size];
    std::memcpy(block, &size, sizeof size);
    std::memcpy(block + sizeof size, text.data(), size);
    m_kind = heap_kind;
    std::memcpy(m_bytes, &block, sizeof block);
}

ins_signature::ins_signature(const ins_signature& other)
{
    if (other.m_kind == heap_kind) {
        uint32_t size = 0;
        const char* text = other.heap_text(size);
        *this = ins_signature(std::string_view(text, size));
        return;
    }
    m_kind = other.m_kind;
    std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
}

ins_signature::ins_signature(ins_signature&& other) noexcept
{
    m_kind = other.m_kind;
    std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
    other.m_kind = 0;
}

ins_signature& ins_signature::operator=(const ins_signature& other)
{
    if (this != &other)
        *this = ins_signature(other);
    return *this;
}

ins_signature& ins_signature::operator=(ins_signature&& other) noexcept
{
    if (this != &other) {
        release();
        m_kind = other.m_kind;
        std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
        other.m_kind = 0;
    }
    return *this;
}

ins_signature::~ins_signature() { release(); }

void ins_signature::release()
{
    if (m_kind == heap_kind) {
        char* block = nullptr;
        std::memcpy(&block, m_bytes, sizeof block);
        delete[] block;
    }
    m_kind = 0;
}

const char* ins_signature::heap_text(uint32_t& size) const
{
    const char* block = nullptr;
    std::memcpy(&block, m_bytes, sizeof block);
    std::memcpy(&size, block, sizeof size);
    return block + sizeof size;
}

std::string ins_signature::str() const
{
    if (m_kind == digest_kind) {
        std::string text(32, '0');
        for (size_t i = 0; i < 16; ++i) {
            text[2 * i] = hex_digits[m_bytes[i] >> 4];
            text[2 * i + 1] = hex_digits[m_bytes[i] & 15];
        }
        return text;
    }
    if (m_kind == heap_kind) {
        uint32_t size = 0;
        const char* text = heap_text(size);
        return std::string(text, size);
    }
    return std::string(reinterpret_cast<const char*>(m_bytes), m_kind);
}

size_t ins_signature::size() const
{
    if (m_kind == digest_kind)
        return 32;
    if (m_kind == heap_kind) {
        uint32_t size = 0;
        (void)heap_text(size);
        return size;
    }
    return m_kind;
}

size_t ins_signature::heap_bytes() const { return m_kind == heap_kind ? sizeof(uint32_t) + size() : 0; }

bool operator==(const ins_signature& a, const ins_signature& b)
{
    if (a.m_kind != b.m_kind)
        return false;
    if (a.m_kind == ins_signature::heap_kind) {
        uint32_t a_size = 0;
        uint32_t b_size = 0;
        const char* a_text = a.heap_text(a_size);
        const char* b_text = b.heap_text(b_size);
        return std::string_view(a_text, a_size) == std::string_view(b_text, b_size);
    }
    const size_t used = a.m_kind == ins_signature::digest_kind ? 16 : a.m_kind;
    return std::memcmp(a.m_bytes, b.m_bytes, used) == 0;
}

bool operator==(const ins_signature& a, std::string_view b)
{
    if (a.m_kind == ins_signature::digest_kind) {
        if (b.size() != 32)
            return false;
        for (size_t i = 0; i < 16; ++i)
            if (b[2 * i] != hex_digits[a.m_bytes[i] >> 4] || b[2 * i + 1] != hex_digits[a.m_bytes[i] & 15])
                return false;
        return true;
    }
    if (a.m_kind == ins_signature::heap_kind) {
        uint32_t size = 0;
        const char* text = a.heap_text(size);
        return std::string_view(text, size) == b;
    }
    return std::string_view(reinterpret_cast<const char*>(a.m_bytes), a.m_kind) == b;
}

std::ostream& operator<<(std::ostream& out, const ins_signature& signature) { return out << signature.str(); }

// ---- ins_file_group(s) -------------------------------------------------------------------------------------------

ins_file_record& ins_file_group::at(size_t i) const
{
    if (i >= m_count)
        throw std::out_of_range("ins_file_group::at");
    return m_first[i];
}

ins_file_group ins_file_groups::operator[](size_t i) const
{
    UTL_ASSERT(i < m_starts.size());
    const size_t first = m_starts[i];
    const size_t end = i + 1 < m_starts.size() ? m_starts[i + 1] : m_records.size();
    return ins_file_group(m_records.data() + first, end - first);
}

ins_file_group ins_file_groups::at(size_t i) const
{
    if (i >= m_starts.size())
        throw std::out_of_range("ins_file_groups::at");
    return (*this)[i];
}

void ins_file_groups::clear()
{
    // Given back, not kept: a manifest's records are the largest allocation of the run.
    std::vector<ins_file_record>().swap(m_records);
    std::vector<uint32_t>().swap(m_starts);
}

void ins_file_groups::reserve(size_t records)
{
    m_records.reserve(records);
    m_starts.reserve(records);
}

void ins_file_groups::push_back(std::vector<ins_file_record> records)
{
    UTL_ASSERT(!records.empty());
    bool first = true;
    for (ins_file_record& record : records) {
        add(std::move(record), first);
        first = false;
    }
}

void ins_file_groups::add(ins_file_record&& record, bool new_group)
{
    if (new_group || m_starts.empty())
        m_starts.push_back(static_cast<uint32_t>(m_records.size()));
    m_records.push_back(std::move(record));
}

size_t ins_file_groups::memory_bytes_without_heap() const
{
    return m_records.capacity() * sizeof(ins_file_record) + m_starts.capacity() * sizeof(uint32_t);
}

size_t ins_file_groups::memory_bytes() const
{
    size_t bytes = memory_bytes_without_heap();
    for (const ins_file_record& record : m_records)
        bytes += ins_record_heap_bytes(record);
    return bytes;
}

// ---- installer_directory -------------------------------------------------------------------------------------------

installer_directory& get_installer_directory()
{
    static installer_directory dir;
    return dir;
}

void installer_directory::clear()
{
    dvd_root.clear();
    build_base.clear();
    dvd_lines.clear();
    groups.clear();
    header_version = 0;
    source_mode = 0;
    latest_build = 0;
}

ins_file_record& installer_directory::file_for_selected_build(size_t i)
{
    UTL_ASSERT(i < groups.size() && !groups[i].empty());
    const ins_file_group group = groups[i];
    for (ins_file_record& record : group)
        if (record.build >= selected_build)
            return record;
    return group.back();
}

const ins_file_record& installer_directory::file_for_selected_build(size_t i) const
{
    return const_cast<installer_directory*>(this)->file_for_selected_build(i);
}

bool ins_group_has_signature(const ins_file_group& group, const ins_signature& signature)
{
    for (const ins_file_record& record : group)
        if (record.signature == signature)
            return true;
    return false;
}

std::string ins_manifest_path_problem(std::string_view path)
{
    if (path.empty())
        return "the path is empty";
    if (path.front() == '/')
        return "the path is absolute";
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == ':')
            return "the path has a drive prefix or a ':'";
        if (c == '\\')
            return "the path has a '\\'";
        if (u < 0x20 || u == 0x7F)
            return "the path has a control character";
    }
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty())
            return "the path has an empty component";
        if (part == "." || part == "..")
            return "the path has a \"" + std::string(part) + "\" component";
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return {};
}

namespace {

void reset_directory(installer_directory& dir, int32_t mode, std::string* error_text)
{
    if (error_text)
        error_text->clear();
    dir.header_version = 0;
    dir.groups.clear();
    dir.source_mode = mode;
    dir.latest_build = 0;
    dir.selected_build = -1;
}

// What reading a run of the manifest's lines gives: its records in order, the DIR and DISK state after it, and
// where and why it stopped when a line refuses the manifest.
struct line_run {
    std::vector<ins_file_record> records;
    std::vector<const char*> lines; // each record's FILE line
    ins_number_notes notes;
    int32_t latest_build = 0;
    std::string prefix; // the last DIR line's folder, when prefix_set
    bool prefix_set = false;
    int32_t disk = -1; // the last DISK line's number, when disk_set
    bool disk_set = false;
    size_t records_before_disk = 0; // records before the run's first DISK line: theirs is the disk before the run
    uint64_t memory_bytes = 0; // the records' memory, as the limit counts it
    // Where the run stopped short of its end, its records having taken their share of the memory limit: the
    // merge reads on from there once it has taken them.
    const char* stopped_at = nullptr;
    // The refusal: the line, the message, and for a path that names a folder the path, which is also alerted.
    const char* fail_place = nullptr;
    std::string fail_what;
    std::string folder_path;
};

// Reads the lines from the cursor up to `to` (a line start, or the end) into run, which holds the DIR and DISK
// state to start from; stops at the first line that refuses the manifest, or once the records take more than
// memory_share bytes (the runs read side by side never hold more than the memory limit together).
void read_lines(kmap_class& file, const char* to, int32_t mode, uint64_t memory_share, line_run& run)
{
    std::string signature;
    std::string name;
    const auto fail = [&](const char* place, std::string what) {
        run.fail_place = place;
        run.fail_what = std::move(what);
    };
    while (file.has_more() && file.cursor() < to) {
        const char* line = file.cursor();
        if (file.match_token("DIR", false)) {
            file.get_rest_of_line(&run.prefix);
            run.prefix_set = true;
        } else if (file.match_token("DISK", false)) {
            if (mode == 2) {
                run.disk = ins_read_int(file, run.notes);
                run.disk_set = true;
            }
            file.get_rest_of_line(nullptr);
        } else if (file.match_token("FILE", false)) {
            ins_file_record record;
            const int32_t flags = ins_read_int(file, run.notes);
            record.build = ins_read_int(file, run.notes);
            // Scenery bounds stay as written, even outside the grid: the region tables take only the tiles
            // that exist.
            record.west = ins_read_int(file, run.notes);
            record.south = ins_read_int(file, run.notes);
            record.east = ins_read_int(file, run.notes);
            record.north = ins_read_int(file, run.notes);
            record.download_kb = ins_read_decimal(file, run.notes);
            const float disk_kb = ins_read_decimal(file, run.notes);
            file.get_word(&signature);
            record.signature = signature;
            file.get_rest_of_line(&name);

            for (const double kb : { static_cast<double>(record.download_kb), static_cast<double>(disk_kb) }) {
                if (kb >= 0 && kb <= ins_max_file_kb)
                    continue; // the size's text is only for the refusal: formatting every size is dear
                char size[64];
                std::snprintf(size, sizeof(size), kb < 0 ? "%g" : "%.0f", kb);
                if (!(kb <= ins_max_file_kb))
                    return fail(line, std::string("the size ") + size + " KiB is larger than any file can be");
                // A size below zero would wrap round into exabytes in every total made of it.
                if (kb < 0)
                    return fail(line, std::string("the size ") + size + " KiB is below zero");
            }

            record.os = static_cast<uint8_t>(flags & ins_flag_os_mask);
            record.is_scenery = (flags & ins_flag_scenery) ? 1 : 0;
            record.optional_kind = static_cast<uint8_t>(flags & ins_flag_optional_mask);
            record.packing = static_cast<uint8_t>(flags & ins_flag_packing_mask);
            if (record.build > run.latest_build)
                run.latest_build = record.build;
            record.install_kb = install_kb_of(disk_kb);
            record.path.reserve(run.prefix.size() + name.size());
            record.path.append(run.prefix).append(name);
            record.disk = run.disk;

            if (!record.path.empty() && record.path.back() == '/') {
                run.folder_path = record.path;
                return fail(line, "the path \"" + record.path + "\" names a folder, not a file");
            }
            const std::string problem = ins_manifest_path_problem(record.path);
            if (!problem.empty())
                return fail(line, problem + ": \"" + record.path + "\"");

            if (!run.disk_set)
                ++run.records_before_disk;
            run.memory_bytes += sizeof(ins_file_record) + sizeof(uint32_t) + ins_record_heap_bytes(record);
            run.records.push_back(std::move(record));
            run.lines.push_back(line);
            if (run.memory_bytes > memory_share && file.has_more() && file.cursor() < to) {
                run.stopped_at = file.cursor();
                return;
            }
        } else {
            file.get_rest_of_line(nullptr);
        }
    }
}

// Where a piece's own reading begins: its first DIR line, or its end. The lines before it take their folder
// from the pieces before, so the merge reads them in order.
const char* first_dir_line(kmap_class& file, const char* to)
{
    while (file.has_more() && file.cursor() < to) {
        const char* line = file.cursor();
        if (file.match_token("DIR", false)) {
            file.set_cursor(line);
            return line;
        }
        file.get_rest_of_line(nullptr);
    }
    return to;
}

// Splits the body into at most `count` pieces of at least piece_bytes each, every one beginning at a line start.
std::vector<const char*> piece_starts(const char* body, const char* end, size_t count, uint64_t piece_bytes)
{
    std::vector<const char*> starts { body };
    const auto size = static_cast<uint64_t>(end - body);
    count = static_cast<size_t>(
        std::min<uint64_t>(count, std::max<uint64_t>(1, size / std::max<uint64_t>(1, piece_bytes))));
    for (size_t k = 1; k < count; ++k) {
        const char* at = body + size * k / count;
        if (at <= starts.back())
            continue;
        const void* newline = std::memchr(at - 1, '\n', static_cast<size_t>(end - (at - 1)));
        if (!newline)
            break;
        at = static_cast<const char*>(newline) + 1;
        if (at >= end)
            break;
        if (at > starts.back())
            starts.push_back(at);
    }
    return starts;
}

// The reading itself, over the manifest's text in file (path: what messages call it).
int32_t read_directory_text(kmap_class& file, const std::string& path, installer_directory& dir, int32_t mode,
    std::string* error_text, const ins_manifest_limits& limits)
{
    // Refused before a line is read: a manifest this large is no product's (see ins_manifest_limits).
    if (static_cast<uint64_t>(file.end() - file.begin()) > limits.max_text_bytes) {
        const std::string text = path + ": the manifest is " + std::to_string(file.end() - file.begin())
            + " bytes, more than the " + std::to_string(limits.max_text_bytes) + " this installer reads";
        debug_log_printf(3, "INS", "Unusable installation manifest: %s", text.c_str());
        if (error_text)
            *error_text = text;
        return ins_read_bad_content;
    }
    static const int32_t versions[] = { 1100, 0 };
    dir.header_version = file.check_file(file_header_text, versions, "INSTALLER", nullptr);
    if (dir.header_version == 0) {
        if (error_text)
            *error_text = path + ": the header is not that of a manifest this installer reads";
        return ins_read_header_rejected;
    }

    // A manifest that cannot be used whole is not used at all: half a file list would make the planning
    // delete what the missing half still needs.
    auto fail = [&](const char* place, const std::string& what) {
        const std::string text = ins_line_error(file, place, what);
        debug_log_printf(3, "INS", "Unusable installation manifest: %s", text.c_str());
        if (error_text)
            *error_text = text;
        dir.groups.clear();
        dir.header_version = 0;
        dir.latest_build = 0;
        return ins_read_bad_content;
    };

    // Room for every FILE line at once: growing the records step by step moves each of them several times, and
    // fresh memory is dear on first touch. Only when they all fit the memory limit: a manifest that does not is
    // refused as the records grow, as before, and the room never holds more than the growth would have.
    {
        const std::string_view text(file.begin(), static_cast<size_t>(file.end() - file.begin()));
        uint64_t lines = text.compare(0, 5, "FILE ") == 0 ? 1 : 0;
        for (size_t at = text.find("\nFILE "); at != std::string_view::npos; at = text.find("\nFILE ", at + 1))
            ++lines;
        if (lines * (sizeof(ins_file_record) + sizeof(uint32_t)) <= limits.max_memory_bytes)
            dir.groups.reserve(static_cast<size_t>(lines));
    }

    // Numbers are taken as far as they read and refuse the manifest only for a size beyond any file (the log
    // notes the others): no number can carry a record out of the installation folder, only a path can. Each
    // number is a field of its own, so a damaged one never shifts those after it into the signature or the name.
    //
    // A large manifest is read in pieces side by side: each piece from its first DIR line on, which gives it the
    // folder of its records. The merge then takes the pieces in order, reading the lines before each piece's
    // first DIR line with the state the pieces before left, so that the records, their groups, the notes and
    // the first refusal are those of a reading from start to end.
    const std::vector<const char*> starts = piece_starts(
        file.cursor(), file.end(), static_cast<size_t>(std::max(1, platform_processor_count())), limits.piece_bytes);
    const size_t pieces = starts.size();
    const uint64_t memory_share = std::max<uint64_t>(1, limits.max_memory_bytes / pieces);
    const auto piece_end = [&](size_t k) { return k + 1 < pieces ? starts[k + 1] : file.end(); };
    std::vector<line_run> runs(pieces);
    // The first piece starts the reading: no folder yet, and disk 0 on a disc.
    runs[0].disk = mode == 2 ? 0 : -1;
    runs[0].disk_set = true;
    runs[0].prefix_set = true;
    std::vector<const char*> own_starts(pieces, file.cursor());
    std::vector<std::exception_ptr> thrown(pieces);
    const auto read_piece = [&](size_t k) {
        try {
            kmap_class piece;
            piece.from_memory(file.begin(), file.size(), path);
            piece.set_cursor(starts[k]);
            own_starts[k] = k == 0 ? starts[0] : first_dir_line(piece, piece_end(k));
            read_lines(piece, piece_end(k), mode, memory_share, runs[k]);
        } catch (...) {
            thrown[k] = std::current_exception();
        }
    };
    {
        std::vector<std::thread> helpers;
        for (size_t k = 1; k < pieces; ++k) {
            try {
                helpers.emplace_back(read_piece, k);
            } catch (const std::system_error&) {
                read_piece(k); // no thread: read here
            }
        }
        read_piece(0);
        for (std::thread& helper : helpers)
            helper.join();
    }
    for (const std::exception_ptr& e : thrown)
        if (e)
            std::rethrow_exception(e);

    ins_number_notes notes;
    std::string prefix;
    int32_t disk = mode == 2 ? 0 : -1;
    uint64_t heap_bytes = 0; // the records' strings, counted as they are added
    // Adds a run's records in order, as one reading would have; false when the run or the memory limit refuses
    // the manifest, with the refusal made.
    int32_t refusal = ins_read_ok;
    const auto too_large = [&](size_t records) {
        return "the manifest needs more than the "
            + (limits.max_memory_bytes % (1 << 20) == 0 ? std::to_string(limits.max_memory_bytes >> 20) + " MiB"
                                                        : std::to_string(limits.max_memory_bytes) + " bytes")
            + " of memory this installer gives it (" + std::to_string(records)
            + " records so far): it is larger than any product's";
    };
    const auto take = [&](line_run& run) {
        for (size_t i = 0; i < run.records.size(); ++i) {
            ins_file_record& record = run.records[i];
            if (i < run.records_before_disk)
                record.disk = disk;
            const bool new_group = dir.groups.empty() || record.path != dir.groups[dir.groups.size() - 1].back().path;
            heap_bytes += ins_record_heap_bytes(record);
            dir.groups.add(std::move(record), new_group);
            // The records' memory, counted as it grows (the group table's share is a few bytes a record).
            const size_t records = dir.groups.record_count();
            if ((records & (records - 1)) == 0 || records % 4096 == 0) {
                const uint64_t bytes = dir.groups.memory_bytes_without_heap() + heap_bytes;
                if (bytes > limits.max_memory_bytes) {
                    refusal = fail(run.lines[i], too_large(records));
                    return false;
                }
            }
        }
        if (notes.count == 0)
            notes.first = std::move(run.notes.first);
        notes.count += run.notes.count;
        dir.latest_build = std::max(dir.latest_build, run.latest_build);
        if (run.prefix_set)
            prefix = run.prefix;
        if (run.disk_set)
            disk = run.disk;
        if (!run.fail_place)
            return true;
        if (!run.folder_path.empty())
            VEZARI_alert(
                translate_string("While reading the directory text file, Corvida found a path that has no file."),
                translate_string("This cannot be used in the installer."),
                translate_string("Please report this to Corvida customer support via the support page of the "
                                 "Corvida web site, and include the path below."),
                run.folder_path, alert_error_exit, __FILE__, __LINE__);
        refusal = fail(run.fail_place, run.fail_what);
        return false;
    };
    // Reads the lines from `from` to `to` here, in the state the runs before left, a memory share at a time.
    const auto read_here = [&](const char* from, const char* to) {
        kmap_class lines;
        lines.from_memory(file.begin(), file.size(), path);
        while (from) {
            line_run run;
            run.prefix = prefix;
            run.prefix_set = true;
            run.disk = disk;
            run.disk_set = true;
            lines.set_cursor(from);
            read_lines(lines, to, mode, memory_share, run);
            if (!take(run))
                return false;
            from = run.stopped_at;
        }
        return true;
    };
    for (size_t k = 0; k < pieces; ++k) {
        // The piece's lines before its first DIR line, then its own run, then what the run left unread.
        if (own_starts[k] > starts[k] && !read_here(starts[k], own_starts[k]))
            return refusal;
        if (!take(runs[k]))
            return refusal;
        const char* rest = runs[k].stopped_at;
        runs[k] = line_run(); // its memory back before more records move in
        if (rest && !read_here(rest, piece_end(k)))
            return refusal;
    }

    ins_log_number_notes(file, notes, "Installation manifest");

    dir.selected_build = dir.latest_build;
    apply_install_numeric(dir);
    return ins_read_ok;
}

} // namespace

int32_t read_installer_directory(const std::string& path, installer_directory& dir, int32_t mode,
    std::string* error_text, const ins_manifest_limits& limits)
{
    reset_directory(dir, mode, error_text);
    kmap_class file;
    if (!file.open(path)) {
        if (error_text)
            *error_text = path + ": the file cannot be opened";
        return ins_read_cannot_open;
    }
    return read_directory_text(file, path, dir, mode, error_text, limits);
}

int32_t read_installer_directory_text(const std::string& path, const void* text, size_t size, installer_directory& dir,
    int32_t mode, std::string* error_text, const ins_manifest_limits& limits)
{
    reset_directory(dir, mode, error_text);
    kmap_class file;
    if (text && size > 0)
        file.from_memory(text, size, path);
    if (!file.is_open()) {
        if (error_text)
            *error_text = path + ": the file cannot be opened";
        return ins_read_cannot_open;
    }
    return read_directory_text(file, path, dir, mode, error_text, limits);
}
