/*
 * Carries out file operations on program paths through the platform layer and turns a failing
 * errno into an err_code_t, mostly with the path as its text. Functions that take base and
 * relative convert only base to a native path and resolve the rest from there. The place of a
 * failure is told in two ways: whole-file reads and writes fill the caller's out_source and
 * out_line, while creating, deleting and moving note a per-thread location. A stepwise replacing
 * write runs open_beneath, write, optionally flush, then commit; without the commit it is
 * abandoned.
 */
#include "core/files/file_ops.h"

#include "core/debug/debug_log.h"
#include "core/files/file_stream.h"
#include "core/files/paths.h"
#include "platform/file_system.h"

#include <cerrno>
#include <cstdlib>

namespace {

struct error_location {
    std::string source;
    int32_t line = -1;
};

// Per thread: the stage threads fail in parallel, and each wants its own answer.
thread_local error_location t_last_location;

const std::string& this_source_name()
{
    // Built once, on first use, and shared by all threads; a function-local static is initialised
    // thread-safely.
    static const std::string name = fs_file_name(__FILE__);
    return name;
}

// The caller passes its own __LINE__; taken in here, the macro would give the same line for every
// failure.
void note_location(int line)
{
    t_last_location.source = this_source_name();
    t_last_location.line = line;
}

// The counterpart of note_location for functions with output parameters: it leaves the per-thread
// location alone, and either pointer may be null.
void record(std::string* out_source, int32_t* out_line, int line)
{
    if (out_source)
        *out_source = this_source_name();
    if (out_line)
        *out_line = line;
}

err_code_t from_errno(int e, std::string text = {}) { return err_from_errno(e, std::move(text)); }

// Removes one '/' at most: "a/b/" becomes "a/b", and "a//" becomes "a/".
std::string without_one_trailing_slash(std::string path)
{
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

err_code_t FILE_read_whole_file(
    const std::string& path, std::vector<uint8_t>& data, std::string* out_source, int32_t* out_line)
{
    // The outputs are reset before any work, so after success they read as empty and -1 rather
    // than as an earlier failure.
    if (out_source)
        out_source->clear();
    if (out_line)
        *out_line = -1;
    const int e = platform_read_whole_file(FILE_native_path(path), data);
    if (e != 0) {
        record(out_source, out_line, __LINE__);
        return from_errno(e, path);
    }
    return err_no_error;
}

err_code_t FILE_write_whole_file(
    const std::string& path, const std::vector<uint8_t>& data, std::string* out_source, int32_t* out_line)
{
    if (out_source)
        out_source->clear();
    if (out_line)
        *out_line = -1;
    platform_replacing_file file;
    if (const int e = file.open(FILE_native_path(path)); e != 0) {
        record(out_source, out_line, __LINE__);
        return from_errno(e, path);
    }
    if (const int e = file.write(data.data(), data.size()); e != 0) {
        record(out_source, out_line, __LINE__);
        return from_errno(e, path);
    }
    // The new contents take the target's place only here. The returns above leave without a
    // commit, so the old file stays.
    if (const int e = file.commit(); e != 0) {
        record(out_source, out_line, __LINE__);
        return from_errno(e, path);
    }
    return err_no_error;
}

err_code_t FILE_write_scratch_file(
    const std::string& path, const std::vector<uint8_t>& data, std::string* out_source, int32_t* out_line)
{
    if (out_source)
        out_source->clear();
    if (out_line)
        *out_line = -1;
    if (const int e = platform_write_scratch_file(FILE_native_path(path), data.data(), data.size()); e != 0) {
        record(out_source, out_line, __LINE__);
        return from_errno(e, path);
    }
    return err_no_error;
}

FILE_folder_syncs::FILE_folder_syncs()
    : m_syncs(std::make_unique<platform_folder_syncs>())
{
}

// Defined here because the header only forward-declares platform_folder_syncs, and unique_ptr
// needs the complete type to delete it.
FILE_folder_syncs::~FILE_folder_syncs() = default;

err_code_t FILE_folder_syncs::sync_all()
{
    if (const int e = m_syncs->sync_all(); e != 0)
        return from_errno(e);
    return err_no_error;
}

size_t FILE_folder_syncs::pending() const { return m_syncs->pending(); }

FILE_replacing_write::FILE_replacing_write() = default;

FILE_replacing_write::~FILE_replacing_write() { abandon(); }

// Starts a new file, giving up one still open. base and relative are joined as they are, so base
// has to end with its separator for m_path to read correctly.
err_code_t FILE_replacing_write::open_beneath(const std::string& base, const std::string& relative)
{
    abandon();
    // Set before the open, so that a failed open and later calls on the closed object still report
    // this path.
    m_path = base + relative;
    m_written = 0;
    auto file = std::make_unique<platform_replacing_file>();
    if (const int e = file->open_beneath(FILE_native_path(base), relative); e != 0)
        return from_errno(e, m_path);
    // Stored only once the open has succeeded; after a failure m_file stays null, is_open() is
    // false and write() answers EBADF.
    m_file = std::move(file);
    return err_no_error;
}

err_code_t FILE_replacing_write::write(const void* data, size_t size)
{
    if (!m_file)
        return from_errno(EBADF, m_path);
    if (const int e = m_file->write(data, size); e != 0)
        return from_errno(e, m_path);
    // Counts only writes that succeeded whole. A failed write leaves the file open, and abandon()
    // or the destructor then discards it.
    m_written += size;
    return err_no_error;
}

err_code_t FILE_replacing_write::flush()
{
    if (!m_file)
        return from_errno(EBADF, m_path);
    if (const int e = m_file->flush(); e != 0)
        return from_errno(e, m_path);
    return err_no_error;
}

// Returns nothing, and does nothing when no file is open: it is only a hint, and errors come out
// at the flush or commit.
void FILE_replacing_write::start_writeback()
{
    if (m_file)
        m_file->start_writeback();
}

// Open files are packed into a dense array for the platform call, and positions maps its results
// back. With files 0 and 2 open and 1 closed, positions is {0, 2}, so errors[1] goes to
// outcomes[2], while outcomes[1] is EBADF. The pointers must not be null.
std::vector<err_code_t> FILE_flush_together(const std::vector<FILE_replacing_write*>& files)
{
    std::vector<err_code_t> outcomes(files.size());
    std::vector<platform_replacing_file*> open;
    std::vector<size_t> positions;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i]->m_file) {
            outcomes[i] = from_errno(EBADF, files[i]->m_path);
            continue;
        }
        open.push_back(files[i]->m_file.get());
        positions.push_back(i);
    }
    // Starts at 0 for each file, so only entries the platform call sets to an errno replace an
    // outcome.
    std::vector<int> errors(open.size(), 0);
    platform_flush_together(open.data(), open.size(), errors.data());
    for (size_t k = 0; k < open.size(); ++k)
        if (errors[k] != 0)
            outcomes[positions[k]] = from_errno(errors[k], files[positions[k]]->m_path);
    return outcomes;
}

err_code_t FILE_replacing_write::commit(FILE_folder_syncs* folder_syncs)
{
    if (!m_file)
        return from_errno(EBADF, m_path);
    const int e = m_file->commit(folder_syncs ? &folder_syncs->platform() : nullptr);
    // Released whether or not the commit worked. A second commit gives EBADF, and a retry has to
    // begin again with open_beneath and write all data anew.
    m_file.reset();
    if (e != 0)
        return from_errno(e, m_path);
    return err_no_error;
}

// May be called at any time: after a commit or an earlier abandon m_file is null and nothing
// happens, which is why the destructor can call it unconditionally.
void FILE_replacing_write::abandon()
{
    if (m_file) {
        m_file->abandon();
        m_file.reset();
    }
}

bool FILE_replacing_write::is_open() const { return m_file != nullptr; }

err_code_t FILE_write_file_beneath(const std::string& base, const std::string& relative,
    const std::vector<uint8_t>& data, FILE_folder_syncs* folder_syncs, std::string* out_source, int32_t* out_line)
{
    if (out_source)
        out_source->clear();
    if (out_line)
        *out_line = -1;
    // Every early return below destroys this object, which abandons the unfinished file.
    FILE_replacing_write file;
    if (const err_code_t e = file.open_beneath(base, relative); e.failed()) {
        record(out_source, out_line, __LINE__);
        return e;
    }
    if (const err_code_t e = file.write(data.data(), data.size()); e.failed()) {
        record(out_source, out_line, __LINE__);
        return e;
    }
    if (const err_code_t e = file.commit(folder_syncs); e.failed()) {
        record(out_source, out_line, __LINE__);
        return e;
    }
    return err_no_error;
}

// Splits the path at its last '/': "a/b/c/" opens "a/b" below base and makes "c" in it, while "c"
// alone opens base itself with an empty relative folder. If the open fails, make_folder is skipped
// and the open's error is returned.
err_code_t FILE_create_dir_beneath(const std::string& base, const std::string& relative)
{
    const std::string path = without_one_trailing_slash(relative);
    const size_t slash = path.rfind('/');
    platform_folder_beneath folder;
    int e = folder.open(FILE_native_path(base), slash == std::string::npos ? std::string() : path.substr(0, slash));
    if (e == 0)
        e = folder.make_folder(slash == std::string::npos ? path : path.substr(slash + 1));
    if (e != 0) {
        note_location(__LINE__);
        return from_errno(e, base + relative);
    }
    return err_no_error;
}

err_code_t FILE_delete_beneath(const std::string& base, const std::string& relative)
{
    // Read before the slash is stripped, because that slash alone tells a folder from a file:
    // "a/b/" removes folder "b", "a/b" removes file "b".
    const bool is_folder = !relative.empty() && relative.back() == '/';
    const std::string path = without_one_trailing_slash(relative);
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    platform_folder_beneath folder;
    // An empty relative path, or just "/", leaves no name and ends as ENOENT before anything is
    // opened, so base itself cannot be the thing deleted.
    int e = name.empty()
        ? ENOENT
        : folder.open(FILE_native_path(base), slash == std::string::npos ? std::string() : path.substr(0, slash));
    if (e == 0)
        e = is_folder ? folder.remove_folder(name) : folder.remove_file(name);
    if (e != 0) {
        note_location(__LINE__);
        return from_errno(e, base + relative);
    }
    return err_no_error;
}

// Takes relative without stripping a slash, so it should end in the name itself. Unlike the
// delete, a failure here notes no location.
err_code_t FILE_clear_read_only_beneath(const std::string& base, const std::string& relative)
{
    const size_t slash = relative.rfind('/');
    platform_folder_beneath folder;
    int e = folder.open(FILE_native_path(base), slash == std::string::npos ? std::string() : relative.substr(0, slash));
    if (e == 0)
        e = folder.make_owner_writable(slash == std::string::npos ? relative : relative.substr(slash + 1));
    if (e != 0)
        return from_errno(e, base + relative);
    return err_no_error;
}

err_code_t FILE_list_dir_beneath(
    const std::string& base, const std::string& relative_folder, std::vector<FILE_entry_beneath>& entries)
{
    // Cleared first, so a failure leaves the caller an empty list rather than old entries.
    entries.clear();
    platform_folder_beneath folder;
    std::vector<platform_dir_entry> listed;
    int e = folder.open(FILE_native_path(base), relative_folder);
    if (e == 0)
        e = folder.list(listed);
    if (e != 0)
        return from_errno(e, base + relative_folder);
    entries.reserve(listed.size());
    for (platform_dir_entry& entry : listed)
        entries.push_back(FILE_entry_beneath { std::move(entry.name), entry.is_regular });
    return err_no_error;
}

bool FILE_is_temporary_name(const std::string& name, const std::string& target_name)
{
    return platform_is_temporary_name(name, target_name);
}

// Links are followed, so a link to a folder counts as one. Any failure of the status call,
// including denied access, also gives false; false here and from FILE_is_file therefore does not
// prove that the path is free.
bool FILE_is_dir(const std::string& path)
{
    platform_file_status status;
    // status is looked at only when the call returned 0.
    return platform_file_status_of(FILE_native_path(without_one_trailing_slash(path)), platform_links::follow, status)
        == 0
        && status.is_dir;
}

bool FILE_is_file(const std::string& path)
{
    platform_file_status status;
    return platform_file_status_of(FILE_native_path(path), platform_links::follow, status) == 0 && !status.is_dir;
}

err_code_t FILE_create_dir(const std::string& path)
{
    // The slash is stripped only for the system call; the error text keeps the path as the caller
    // gave it.
    if (const int e = platform_make_dir(FILE_native_path(without_one_trailing_slash(path))); e != 0) {
        note_location(__LINE__);
        return from_errno(e, path);
    }
    return err_no_error;
}

err_code_t FILE_create_dir_tree(const std::string& path)
{
    if (const int e = platform_make_dir_tree(FILE_native_path(without_one_trailing_slash(path))); e != 0) {
        note_location(__LINE__);
        return from_errno(e, path);
    }
    return err_no_error;
}

err_code_t FILE_delete(const std::string& path)
{
    // Has to come before native.back(), which is undefined on an empty string.
    if (path.empty())
        return from_errno(ENOENT);
    std::string native = FILE_native_path(path);
    int e = 0;
    // The separator decides between folder and file and is then dropped: "a/b/" goes to
    // platform_remove_dir as its native path without the slash. Either slash counts.
    if (native.back() == '/' || native.back() == '\\') {
        native.pop_back();
        e = platform_remove_dir(native);
    } else {
        e = platform_remove_file(native);
    }
    if (e != 0) {
        note_location(__LINE__);
        return from_errno(e, path);
    }
    return err_no_error;
}

err_code_t FILE_copy_file(const std::string& source, const std::string& target)
{
    // The error names both paths, as the errno alone does not tell which side failed.
    if (const int e = platform_copy_file(FILE_native_path(source), FILE_native_path(target)); e != 0)
        return from_errno(e, source + " to " + target);
    return err_no_error;
}

// The names are appended to folder directly, so folder needs its trailing separator: "a/" with "x"
// and "y" renames "a/x" to "a/y".
err_code_t FILE_move(const std::string& folder, const std::string& old_name, const std::string& new_name)
{
    const int e = platform_rename_no_replace(FILE_native_path(folder + old_name), FILE_native_path(folder + new_name));
    if (e != 0) {
        note_location(__LINE__);
        return from_errno(e, folder + old_name + " to " + new_name);
    }
    return err_no_error;
}

err_code_t FILE_clear_read_only(const std::string& path)
{
    if (const int e = platform_set_owner_writable(FILE_native_path(path), true); e != 0)
        return from_errno(e, path);
    return err_no_error;
}

err_code_t FILE_get_free_space(const std::string& path, uint64_t* out_total, uint64_t* out_available)
{
    // Locals take the results, so the caller's outputs change only after success.
    uint64_t total = 0;
    uint64_t available = 0;
    if (const int e = platform_free_space(FILE_native_path(FILE_get_dir_part(path)), total, available); e != 0)
        return from_errno(e, path);
    if (out_total)
        *out_total = total;
    if (out_available)
        *out_available = available;
    return err_no_error;
}

err_code_t FILE_eject_disc(const std::string& path)
{
    if (const int e = platform_eject_disc(FILE_native_path(path)); e != 0)
        return from_errno(e, path);
    return err_no_error;
}

FILE* FILE_fopen(const char* path, const char* mode)
{
    if (!path || !mode)
        return nullptr;
    return platform_fopen(path, mode);
}

void FILE_open_ofstream(k_std::ofstream& stream, const char* path, std::ios_base::openmode mode, int /*sharing*/)
{
    // Closing and clearing first lets a stream that was already used be opened again without its
    // old file or error bits.
    stream.close();
    stream.clear();
    if (!path || platform_check_replaceable(path) != 0) {
        stream.setstate(std::ios_base::failbit);
        return;
    }
    // The qualified call goes straight to the standard stream's open, not to the replacing open
    // that ouf_open uses, so the data goes directly into the named file.
    stream.std::ofstream::open(path, mode | std::ios_base::out);
    if (stream.std::ofstream::is_open())
        stream.clear();
    else
        stream.setstate(std::ios_base::failbit);
}

int FILE_launch_program(const std::string& path, const std::string& arguments, bool full_shutdown)
{
    std::string target = path;
    if (!target.empty() && (target.back() == '/' || target.back() == '\\'))
        target.pop_back();
    make_full_path(target);
    debug_log_raw_printf("Launching: %s with %s\n", target.c_str(), arguments.c_str());
    const auto services = UTL_services<file_launch_services>::get();
    // An unset shell_open counts as a refusal. Both cases return before the shutdown, so the
    // program is still whole when -1 comes back.
    if (!services->shell_open || !services->shell_open(target, arguments))
        return -1;
    // The last chance to save state: std::_Exit runs neither destructors nor atexit handlers, and
    // buffered output may be lost.
    if (services->app_shutdown)
        services->app_shutdown(full_shutdown);
    std::_Exit(0); // the pool and the downloader thread still run: no static destructors racing them
}

std::string fs_file_name(const char* path)
{
    if (!path)
        return {};
    const std::string text = path;
    std::string name;
    path_file_name(text, name);
    // Drops a trailing separator kept in the name, so that "a/b/" gives "a/b"; end is moved back
    // below to match.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        name.pop_back();
    size_t end = text.size();
    if (end > 0 && (text[end - 1] == '/' || text[end - 1] == '\\'))
        --end;
    // For "C:/a/b/c.txt", end is 12 and the name 5 long, so name_start is 7 and parent is the
    // first 6 characters, "C:/a/b". A bare "c.txt" gives 0 and is returned alone, which also keeps
    // name_start - 1 from wrapping.
    const size_t name_start = end - name.size();
    if (name_start == 0)
        return name;
    const std::string parent = text.substr(0, name_start - 1);
    std::string parent_name;
    path_file_name(parent, parent_name);
    if (parent_name.empty())
        return name;
    return parent_name + "/" + name;
}

// Call it straight after the failing call: errno is read here, after the text argument has been
// built, and other library calls in between may change it.
err_code_t err_from_last_error(std::string text)
{
    const int e = errno;
    if (e == 0)
        return err_no_error;
    return err_from_errno(e, std::move(text));
}

// Meaningful only right after a failure on the same thread, since a later success does not reset
// it. FILE_create_dir_beneath and FILE_delete_beneath write to the same place.
void FILE_last_error_location(std::string& source, int32_t& line)
{
    source = t_last_location.source;
    line = t_last_location.line;
}
