#pragma once
// Read-only memory mapping of a file or of a range of it (mmap), for the program's mapped data files.
//
// The mapping starts at the requested offset rounded down to the page size; delta hides that rounding from the
// caller, whose bytes run from view + delta to view + mapped_length. A range is checked against the file's
// size before mapping: touching a page past the end of a file raises SIGBUS, so a range beyond the end is an
// error here rather than a crash later. Any thread; a mapping belongs to whoever opened it.

#include <cstdint>
#include <string>

struct file_mapping {
    void* view = nullptr;
    uint64_t aligned_offset = 0;
    uint64_t mapped_length = 0;
    uint64_t delta = 0;
};

// The failure kinds the program's reader tells apart.
enum class file_mapping_error {
    none = 0,
    cannot_open = 1, // missing, unreadable, or not a plain file (a FIFO is refused at once, never waited on)
    cannot_map = 2, // size unreadable, the range runs past the end, or mmap failed
    empty_or_beyond = 3, // the whole file was asked for and it is empty or the offset lies at or past its end
};

struct file_mapping_result {
    file_mapping_error error = file_mapping_error::none;
    int errno_value = 0; // the system's reason, when there is one
    uint64_t file_size = 0; // when it could be read
};

// length UINT64_MAX asks for everything from offset to the end; it is then set to that byte count.
file_mapping_result platform_map_file(const std::string& path, uint64_t offset, uint64_t& length, file_mapping& out);
void platform_unmap_file(file_mapping& mapping);

uint64_t platform_page_size();
