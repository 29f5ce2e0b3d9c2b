#pragma once
// The file-system calls the program's file module stands on: POSIX underneath, byte paths in and out.
//
// Every fallible call returns 0 or a Linux errno value; the file module turns that into its error values.
// Paths are plain UTF-8 byte strings exactly as the kernel takes them (no separator or drive rewriting
// here). Nothing here logs. Stateless apart from what the kernel holds: any thread may call any of it.
//
// Read-only is the owner's write bit. The kernel ignores mode bits for root and lets a read-only file be
// unlinked, so the calls that replace or remove a file check the bit themselves and answer EACCES.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct platform_file_status {
    bool is_dir = false; // a folder (after following links when asked to)
    bool is_link = false; // a symbolic link (only when links were not followed)
    bool is_regular = false; // a plain file
    bool owner_writable = true; // the owner's write bit; clear means read-only
    uint32_t mode = 0; // permission bits
    uint64_t size = 0;
    uint64_t device = 0; // with inode: which file this is, to notice one put in another's place
    uint64_t inode = 0;
};

enum class platform_links { follow, no_follow };

// stat or lstat. ENOENT for a missing path.
int platform_file_status_of(const std::string& path, platform_links links, platform_file_status& out);

// Reads the whole file, looping until every byte of the size the file had when opened is in data. A file
// that ends early (it shrank under us) is EIO, never a silent short buffer; one that grew is read to the size
// it had. data is resized to the file; on failure it is emptied and its storage released.
int platform_read_whole_file(const std::string& path, std::vector<uint8_t>& data);

struct platform_dir_entry {
    std::string name;
    bool is_dir = false; // platform_list_dir follows a link here: a link to a folder reads as a folder
    bool is_link = false; // the entry itself is a symbolic link
    bool is_regular = false; // the entry itself is a plain file
};

// A folder below a base folder, held open. It is reached one component at a time from the base without
// following a link (a component that is a link gives ELOOP), so that whatever is done through it stays below
// the base however the tree is changed meanwhile. The base itself may be reached through links: its owner
// chose it. Names given to the member functions are single components. Move-only; closes on destruction.
class platform_folder_beneath {
public:
    platform_folder_beneath() = default;
    ~platform_folder_beneath();
    platform_folder_beneath(platform_folder_beneath&& other) noexcept;
    platform_folder_beneath& operator=(platform_folder_beneath&& other) noexcept;
    platform_folder_beneath(const platform_folder_beneath&) = delete;
    platform_folder_beneath& operator=(const platform_folder_beneath&) = delete;

    // relative: folders separated by '/', empty for the base itself; a trailing '/' is allowed. Empty, "." and
    // ".." components are EINVAL.
    int open(const std::string& base, const std::string& relative);
    bool is_open() const { return m_fd >= 0; }
    void close();

    // mkdir of one folder in this one: EEXIST when a folder is there, ELOOP for a link, ENOTDIR for another file.
    int make_folder(const std::string& name) const;
    // Opens the folder of one entry of this one into child, never through a link (ELOOP for a link, ENOTDIR for
    // another file): the entry as it is when opened, whatever is renamed into its place afterwards.
    int open_child(const std::string& name, platform_folder_beneath& child) const;
    // The entry itself, never what a link names. ENOENT for a missing one.
    int status_of(const std::string& name, platform_file_status& out) const;
    // The held folder itself (fstat of the descriptor): the folder that was opened, whatever its name names now.
    int own_status(platform_file_status& out) const;
    // Every entry but "." and ".."; links are not followed (a link to a folder reads as a link, not a folder).
    int list(std::vector<platform_dir_entry>& out) const;
    // unlink of a file or link (a link goes as a link); EISDIR for a folder, EACCES for a read-only file.
    int remove_file(const std::string& name) const;
    int remove_folder(const std::string& name) const; // rmdir of an empty folder, never through a link
    // Sets the owner's write bit of a plain file; a link or anything else that is not a plain file is left as
    // it is (0), so that what a link names is never changed.
    int make_owner_writable(const std::string& name) const;
    int sync() const; // fsync of the folder: its entries reach the disk

    int descriptor() const { return m_fd; } // for the *at calls of this module
    int release(); // hands the descriptor over

private:
    // EBADF while nothing is held, EINVAL for anything but one plain name in the folder, else 0.
    int check_entry_name(const std::string& name) const;
    int m_fd = -1;
};

// Folders whose new entries must reach the disk, each synced once however often it was added: a batch of files
// renamed into a few folders costs one folder sync each. The destructor syncs what is left.
class platform_folder_syncs {
public:
    platform_folder_syncs() = default;
    ~platform_folder_syncs();
    platform_folder_syncs(const platform_folder_syncs&) = delete;
    platform_folder_syncs& operator=(const platform_folder_syncs&) = delete;

    void add(int folder_fd); // takes the descriptor over
    int sync_all(); // the first failure; every folder is synced and closed whatever happens
    size_t pending() const { return m_folders.size(); }

private:
    struct folder {
        int fd = -1;
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    std::vector<folder> m_folders;
};

// One new file written under a temporary name in the target's own folder and renamed over the target only
// when complete, so an interrupted or failed write never leaves a half file in place of a good one. The new
// file's data reaches the disk (fdatasync) before the rename and the folder after it, so a power cut leaves
// the old file or the new one, never an empty one. Temporary names are "." + the target's name (its first 200
// bytes) + "." + 12 lower-case hex digits + ".part" (platform_is_temporary_name).
// A target that is a symbolic link is normally resolved first, so the file it names is replaced and the link
// stays.
// The new file keeps an existing target's permission bits. A read-only target is refused with EACCES before
// anything is created. The destructor removes an uncommitted temporary file.
class platform_replacing_file {
public:
    platform_replacing_file() = default;
    ~platform_replacing_file();
    platform_replacing_file(const platform_replacing_file&) = delete;
    platform_replacing_file& operator=(const platform_replacing_file&) = delete;

    // With platform_links::no_follow a link at target is replaced by the new file instead (for targets whose
    // links must not be trusted, such as unpacked archives).
    int open(const std::string& target, platform_links links = platform_links::follow);
    // base + relative, the folders reached as platform_folder_beneath does (ELOOP for one that is a link) and
    // held open from here to the rename, so the file lands below base whatever changes meanwhile. A link at the
    // target's own place is replaced by the new file; what it names is never touched.
    int open_beneath(const std::string& base, const std::string& relative);
    int write(const void* data, size_t size); // writes everything or fails (ENOSPC, EIO...)
    // Flushes what was written to the disk now (fdatasync), so that a commit on another thread has nothing
    // left to wait for.
    int flush();
    // Asks the system to start writing what was written to the disk, without waiting for it: a later flush, or
    // platform_flush_together, then finds little left to write. Advisory; nothing changes when it cannot.
    void start_writeback();
    // Flushes the data to the disk, closes and renames into place. The folder is synced before the return, or,
    // when folder_syncs is given, handed to it to be synced with the rest of a batch.
    int commit(platform_folder_syncs* folder_syncs = nullptr);
    void abandon(); // removes the temporary file; the target stays as it was
    // The file's descriptor (-1 when none is held); for platform_flush_together.
    int descriptor() const { return m_fd; }
    void set_final_mode(uint32_t mode); // permission bits of the committed file (a copy takes its source's)
    // Before open: the new file is its owner's alone (0600) from the moment it is created, and stays so when
    // committed over an existing one, whatever that one's bits were. For files that may hold credentials.
    void set_private() { m_private = true; }
    void close_descriptor(); // for a writer that reopens temporary_path() by name

    // For writers that fill the temporary file through a stream of their own: open() creates it, the stream
    // writes it by name, commit() renames it. After open_beneath() it is only the name, in the held folder.
    const std::string& temporary_path() const { return m_temp_path; }
    bool is_open() const { return !m_temp_path.empty(); }

private:
    int m_fd = -1;
    int m_dir_fd = -1; // the target's folder, when opened beneath a base
    std::string m_temp_path;
    std::string m_target; // resolved; only the name when opened beneath a base
    platform_links m_links = platform_links::follow;
    bool m_keep_mode = false;
    bool m_flushed = false; // nothing written since the last flush
    friend void platform_flush_together(platform_replacing_file* const* files, size_t count, int* errors);
    bool m_private = false;
    uint32_t m_mode = 0;
};

// A working copy that nothing reads after the process ends (a fetched file in a private folder of the run): the
// new contents written over path in place (a new file private to its owner, 0600), without waiting for the
// disk. A link at path is refused (ELOOP) rather than followed, a folder EISDIR, a read-only file EACCES. A
// failed write may leave part of the file; the caller, told so, does not use it.
int platform_write_scratch_file(const std::string& path, const void* data, size_t size);

// Flushes the data of many files being written to the disk at once, as flush() does for each: one sync of each file
// system they are on (syncfs) instead of one per file, which costs a journal commit and a flush of the disk's cache
// every time. Should a file system's sync fail, or the system have none, each of its files is flushed on its own,
// so that the file whose data did not reach the disk carries the error. errors[i] receives files[i]'s outcome
// (0, or the errno value); committing a file that succeeded syncs nothing more.
void platform_flush_together(platform_replacing_file* const* files, size_t count, int* errors);

// Whether name has the form of a temporary file of platform_replacing_file for a target called target_name.
bool platform_is_temporary_name(const std::string& name, const std::string& target_name);

// Whether a write over path may go ahead: 0 when nothing is there or the file there is writable, EACCES for a
// read-only file, EISDIR for a folder.
int platform_check_replaceable(const std::string& path);

int platform_make_dir(const std::string& path); // one level; EEXIST when it exists
int platform_make_dir_tree(const std::string& path); // every missing level; EEXIST when the whole path exists
int platform_remove_file(const std::string& path); // unlink; EACCES for a read-only file; links go as links
int platform_remove_dir(const std::string& path); // rmdir of an empty folder

// Copies one file's bytes and permission bits over target (through platform_replacing_file). Follows a link
// given as source.
int platform_copy_file(const std::string& source, const std::string& target);

// Makes target a symbolic link with the same text as the link source; an existing non-folder target is
// replaced.
int platform_copy_link(const std::string& source, const std::string& target);

// rename that never replaces: EEXIST when target exists (renameat2 with RENAME_NOREPLACE, or a hard link
// and unlink where the file system lacks it).
int platform_rename_no_replace(const std::string& source, const std::string& target);

int platform_set_owner_writable(const std::string& path, bool writable);

int platform_free_space(const std::string& path, uint64_t& total, uint64_t& available);

// The longest name, in bytes, that the file system holding the existing folder takes for an entry in it (the
// folder's _PC_NAME_MAX); SIZE_MAX when the file system sets no limit. 0, or the errno value when the folder
// cannot be asked.
int platform_name_limit(const std::string& folder, size_t& limit);

// Every entry but "." and "..", in the order the kernel gives them.
int platform_list_dir(const std::string& path, std::vector<platform_dir_entry>& out);

// A file opened for reading only and read straight into the caller's memory: no stream buffer and no lock
// shared with other threads' files, so that many threads reading many small files do not wait on each other.
// Follows links as open does; a folder opens and fails on its first read (EISDIR). Move-only; closes on
// destruction.
class platform_input_file {
public:
    platform_input_file() = default;
    ~platform_input_file();
    platform_input_file(platform_input_file&& other) noexcept;
    platform_input_file& operator=(platform_input_file&& other) noexcept;
    platform_input_file(const platform_input_file&) = delete;
    platform_input_file& operator=(const platform_input_file&) = delete;

    int open(const std::string& path); // 0 or the errno value
    // Up to size bytes into data; got is 0 only at the end of the file. An interrupted read is taken again.
    int read(void* data, size_t size, size_t& got);
    bool is_open() const { return m_fd >= 0; }
    void close();

private:
    int m_fd = -1;
};

// fopen with close-on-exec. Write, append and update modes refuse a read-only file (errno EACCES).
FILE* platform_fopen(const std::string& path, const char* mode);

// Ejects the medium mounted at or above path (the mount's source device, through the CD-ROM eject request).
// ENODEV when path is on no removable device.
int platform_eject_disc(const std::string& path);

// The running program's file (/proc/self/exe); empty when it cannot be read.
std::string platform_executable_file();

// The real, absolute form of an existing path with every link resolved; empty on failure.
std::string platform_real_path(const std::string& path);
