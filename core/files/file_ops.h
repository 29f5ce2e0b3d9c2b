#pragma once
// FILE_ops: the program's one layer over the system's file calls.
//
// Paths are program paths (core/files/paths.h); relative ones are taken below the base folder, except for
// FILE_fopen and FILE_open_ofstream, which take them relative to the working folder. Fallible operations
// return err_code_t: a failed system call gives the errno domain with the C run-time numbering (missing file
// or folder 0x40000002, access denied or read-only 0x4000000D, exists 0x40000011, folder not empty 0x40000029).
//
// Read-only means the owner's write bit is clear. The program checks it itself, because the kernel ignores it
// for root and lets such a file be unlinked: writing over, copying onto or deleting a read-only file fails with
// access denied whoever runs the program.
//
// No operation creates missing folders (except FILE_create_dir_tree), clears read-only bits or retries on its
// own; callers do. Any thread. The operations that note where they failed keep that per thread
// (FILE_last_error_location).

#include "core/types/UTL_services.h"
#include "core/types/err_code.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ios>
#include <memory>
#include <string>
#include <vector>

namespace k_std {
class ofstream;
}
class platform_folder_syncs;
class platform_replacing_file;

// The whole file into data (resized to it). The read loops until every byte is in; a file that ends early is
// an error, never a short buffer. On failure data is empty and its storage released; the error's text is the
// path, and out_source / out_line (each optional) name the failing step.
err_code_t FILE_read_whole_file(const std::string& path, std::vector<uint8_t>& data, std::string* out_source = nullptr,
    int32_t* out_line = nullptr);

// data as the whole new contents of the file. Written under a temporary name in the same folder, flushed to the
// disk and renamed over the old file only when complete, so a failed or interrupted write, or a power cut,
// leaves the old file untouched. A
// read-only file is refused. The error's text is the path.
err_code_t FILE_write_whole_file(const std::string& path, const std::vector<uint8_t>& data,
    std::string* out_source = nullptr, int32_t* out_line = nullptr);

// data as the whole contents of a working copy that nothing needs after the process ends (a fetched file in
// the run's private folder, removed with it): written in place, private to its owner, without the flushes to
// the disk that FILE_write_whole_file waits for. A link at path is refused, never followed. After a failure the
// file may hold part of data. The error's text is the path.
err_code_t FILE_write_scratch_file(const std::string& path, const std::vector<uint8_t>& data,
    std::string* out_source = nullptr, int32_t* out_line = nullptr);

// Folders whose new entries a writer of many files syncs as one batch (sync_all), each folder once; the
// destructor syncs what is left. One owner thread.
class FILE_folder_syncs {
public:
    FILE_folder_syncs();
    ~FILE_folder_syncs();
    FILE_folder_syncs(const FILE_folder_syncs&) = delete;
    FILE_folder_syncs& operator=(const FILE_folder_syncs&) = delete;

    err_code_t sync_all();
    size_t pending() const;
    platform_folder_syncs& platform() { return *m_syncs; }

private:
    std::unique_ptr<platform_folder_syncs> m_syncs;
};

// One whole new file at base + relative, written in steps: the folders below base are reached without following
// a link (one that is a link fails with ELOOP, "too many levels of symbolic links") and held open until the
// rename, so nothing written lands outside base however the tree changes meanwhile; a link at the file's own
// place is replaced by the file, never followed. Written under a temporary name beside the target, flushed to
// the disk and renamed over it by commit(); a read-only file or a folder at the target is refused. Abandoned
// (the temporary removed, the old file untouched) unless committed. Errors carry base + relative as text.
class FILE_replacing_write {
public:
    FILE_replacing_write();
    ~FILE_replacing_write();
    FILE_replacing_write(const FILE_replacing_write&) = delete;
    FILE_replacing_write& operator=(const FILE_replacing_write&) = delete;

    err_code_t open_beneath(const std::string& base, const std::string& relative);
    err_code_t write(const void* data, size_t size);
    err_code_t flush(); // what was written reaches the disk now rather than at the commit
    // The system starts writing what was written to the disk, without waiting (advisory): a later flush, or
    // FILE_flush_together, then has little left to do.
    void start_writeback();
    // The folder is synced at once, or with folder_syncs' batch when given.
    err_code_t commit(FILE_folder_syncs* folder_syncs = nullptr);
    void abandon();
    bool is_open() const;
    uint64_t written() const { return m_written; } // bytes written since open

private:
    friend std::vector<err_code_t> FILE_flush_together(const std::vector<FILE_replacing_write*>& files);
    std::unique_ptr<platform_replacing_file> m_file;
    std::string m_path;
    uint64_t m_written = 0;
};

// flush() for many files at once, at the cost of one sync of each file system they are on instead of one per
// file (platform_flush_together). One outcome per file, in order; a file that is not open gives EBADF.
std::vector<err_code_t> FILE_flush_together(const std::vector<FILE_replacing_write*>& files);

// FILE_write_whole_file for base + relative through FILE_replacing_write: no link below base is followed.
err_code_t FILE_write_file_beneath(const std::string& base, const std::string& relative,
    const std::vector<uint8_t>& data, FILE_folder_syncs* folder_syncs = nullptr, std::string* out_source = nullptr,
    int32_t* out_line = nullptr);

// One folder base + relative, its parents below base reached without following a link. An existing folder gives
// "exists"; a link or a file in its place gives ELOOP or ENOTDIR.
err_code_t FILE_create_dir_beneath(const std::string& base, const std::string& relative);

// FILE_delete for base + relative, its folders below base reached without following a link (ELOOP when one is
// a link); a link at the path itself is removed as a link.
err_code_t FILE_delete_beneath(const std::string& base, const std::string& relative);

// FILE_clear_read_only for base + relative, reached as FILE_delete_beneath does; a link is left as it is.
err_code_t FILE_clear_read_only_beneath(const std::string& base, const std::string& relative);

// The entries of the folder base + relative_folder (reached as above), in the kernel's order; links are not
// followed.
struct FILE_entry_beneath {
    std::string name;
    bool is_regular_file = false; // a plain file (no folder, link or device)
};
err_code_t FILE_list_dir_beneath(
    const std::string& base, const std::string& relative_folder, std::vector<FILE_entry_beneath>& entries);

// Whether name is the form of a temporary file that the replacing writes make for a target named target_name:
// "." + the name (its first 200 bytes) + "." + 12 lower-case hex digits + ".part".
bool FILE_is_temporary_name(const std::string& name, const std::string& target_name);

bool FILE_is_dir(const std::string& path); // an existing folder; one trailing '/' is allowed
bool FILE_is_file(const std::string& path); // exists and is not a folder

err_code_t FILE_create_dir(const std::string& path); // one level; an existing folder gives "exists"
err_code_t FILE_create_dir_tree(const std::string& path); // every missing level; an existing folder gives "exists"

// A file; or, when the path ends with a separator, an empty folder. A symbolic link is removed as a link.
// An empty path gives 0x40000002.
err_code_t FILE_delete(const std::string& path);

// Copies one file over target, which is replaced unless it is read-only. The copy takes the source's
// permission bits.
err_code_t FILE_copy_file(const std::string& source, const std::string& target);

// Renames folder + old_name to folder + new_name; an existing target is never replaced ("exists").
err_code_t FILE_move(const std::string& folder, const std::string& old_name, const std::string& new_name);

// Sets the owner's write bit when it is clear; a file that has it is left untouched.
err_code_t FILE_clear_read_only(const std::string& path);

// The size of the volume holding the path's folder and the bytes free for this user; outputs optional and
// untouched on failure.
err_code_t FILE_get_free_space(const std::string& path, uint64_t* out_total, uint64_t* out_available);

// Ejects the medium mounted at or above path.
err_code_t FILE_eject_disc(const std::string& path);

// fopen with close-on-exec, relative to the working folder. Modes that write refuse a read-only file.
FILE* FILE_fopen(const char* path, const char* mode);

// Opens the named file itself (no temporary file) for output, adding the output flag; read-only files are
// refused. Failure sets the stream's fail bit. The sharing flag has no meaning here and is ignored.
void FILE_open_ofstream(k_std::ofstream& stream, const char* path, std::ios_base::openmode mode, int sharing = 0);

// Opens path through the shell with the arguments, then shuts the program down (full_shutdown saves the
// preferences) and ends the process with exit code 0. Returns -1, and the program keeps running, when the
// shell refuses or no shell is installed.
int FILE_launch_program(const std::string& path, const std::string& arguments, bool full_shutdown);

// The shell and the shutdown live above this module. Start-up installs them once, on the main thread, as one
// UTL_services record (core/types/UTL_services.h); tests install theirs with
// UTL_scoped_services<file_launch_services>.
struct file_launch_services {
    std::function<bool(const std::string& path, const std::string& arguments)> shell_open {};
    std::function<void(bool full_shutdown)> app_shutdown {};
};

// The file's parent folder name, '/', and the file name ("C:/a/b/c.txt" gives "b/c.txt"); '\' separates too.
std::string fs_file_name(const char* path);

// The error of the calling thread's errno, with text; success when errno is 0.
err_code_t err_from_last_error(std::string text);

// Where this thread's last failing FILE_create_dir, FILE_create_dir_tree, FILE_delete or FILE_move stopped:
// this module's source name and the line. Empty and -1 until one failed.
void FILE_last_error_location(std::string& source, int32_t& line);
