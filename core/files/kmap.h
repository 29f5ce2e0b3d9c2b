#pragma once
// kmap_class: the read-only view of a data file (whole or a range), an embedded resource or a caller's buffer,
// with the text cursor every reader of the program's data files moves.
//
// Files are mapped, not read: readers walk the bytes in place. A path beginning with "RESOURCE:" names an
// embedded resource (core/files/resources.h), viewed where it lies. The cursor only moves forward, between
// begin() and end(). A blank is a space or a tab; a line end is NUL, CR or LF, and the end of the data ends a
// line too. A number the readers cannot take (out of the 32-bit range, or not a number at all) reads as 0 and
// marks the file with a parse error that names the file and the byte, so its reader can refuse the file.
//
// One object belongs to one thread at a time. Mapped data stays valid until close() or destruction; resource
// data for the whole run; a caller's buffer as long as the caller keeps it.
//
// io_file adds an output stream, so that one object can read a data file and later write it again.

#include "core/files/file_stream.h"
#include "platform/file_mapping.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The readers' interface; the virtual operations of every data file reader.
class FileInterface {
public:
    virtual ~FileInterface() = default;

    // Skips blanks, copies the rest of the line (up to a line end or the end of the data) into out when given,
    // then consumes one line end: CR, LF, CR LF, or a NUL.
    virtual void read_line(std::string* out) = 0;

    // The same into buffer: at most size - 1 characters and a NUL when size is above 0; the rest of a line that
    // does not fit is skipped. Returns the cursor.
    virtual const char* read_line_buf(char* buffer, size_t size) = 0;

    virtual bool is_open() const = 0; // there is data
    virtual bool has_more() const = 0; // the cursor is before the end
};

class kmap_class : public FileInterface {
public:
    kmap_class() = default;
    // Opens path at once when it is not empty (length 0: from offset to the end of the file).
    explicit kmap_class(const std::string& path, uint64_t offset = 0, uint64_t length = 0);
    ~kmap_class() override;
    kmap_class(const kmap_class&) = delete;
    kmap_class& operator=(const kmap_class&) = delete;

    // Views the caller's bytes; nothing is owned. Releases what the object held before. name is what path()
    // answers, for messages that name the data as a file.
    void from_memory(const void* data, size_t size, std::string name = {});

    // Releases what the object held, then views the file range or resource. Returns the first byte, or null
    // when nothing could be viewed: a missing file or resource quietly; an empty file or an offset past the end
    // with a warning; a range that runs past the end or a mapping failure with an error. A relative path with
    // '\' or ':' is a programming error: fatal alert, no data.
    const char* open(const std::string& path, uint64_t offset = 0, uint64_t length = 0);
    void close();

    // The program's file header (core/files/file_header.h describes the format). type 10000 binary or 10001
    // text; versions a list ended by 0; keyword (or null) a word that must stand alone on the line after the
    // version; rest_of_version_line (or null) receives the text behind the version number. Returns the accepted
    // version, or 0 with the cursor wherever the check stopped. On success the cursor stands at the body.
    int32_t check_file(int type, const int32_t* versions, const char* keyword, std::string* rest_of_version_line);

    // Cursor operations.
    // True when n bytes remain behind the cursor; otherwise the read-past-the-end alert (a notice) and false.
    bool require_bytes(size_t n);
    // Skips blanks, then matches keyword exactly (case counts) followed by a blank, the end of the data or a line
    // end (when line_end_ok), or by extra (when not 0). On a match the cursor stands right behind the keyword;
    // otherwise it goes back to the keyword's first byte.
    bool match_token(const char* keyword, bool line_end_ok, char extra = 0);
    void read_line(std::string* out) override;
    const char* read_line_buf(char* buffer, size_t size) override;
    bool is_open() const override { return m_begin != nullptr; }
    bool has_more() const override { return m_cursor < m_end; }
    bool at_eol() const;
    // A space or a tab at the cursor; with escape_aware, one that a backslash one or two bytes back escapes
    // does not count.
    bool is_blank(bool escape_aware = false) const;
    // Skips blanks and '+' signs; then an optional '-' and decimal digits as a 32-bit value, the cursor behind
    // them. At a line end: 0, the cursor stays. A number out of the 32-bit range, or a word that is no number,
    // gives 0, moves past the word and marks the parse error.
    int32_t get_int();
    // Skips blanks; then, up to a blank or line end: '-' and '+' set the sign, '.' starts the fraction, digits
    // accumulate. Anything else, or a value beyond the float range, marks the parse error and gives 0.
    float get_decimal();
    // Skips blanks and takes the run up to the next blank or line end; the cursor stays on the delimiter.
    void get_word(std::string* out);
    // Skips blanks, takes everything to the line end (trailing blanks included), then passes every following
    // line end and blank, so empty lines are skipped.
    void get_rest_of_line(std::string* out);
    // Skips blanks, takes bytes up to delimiter, a blank or a line end; true, with the delimiter consumed, when
    // the cursor then stands on it.
    bool get_until(std::string* out, char delimiter);
    bool get_token_until(std::string* out, char delimiter) { return get_until(out, delimiter); }
    // Copies n bytes from the cursor and moves past them; false (and the alert of require_bytes) when fewer
    // remain.
    bool read_bytes(void* out, size_t n);

    const char* begin() const { return m_begin; }
    const char* cursor() const { return m_cursor; }
    const char* end() const { return m_end; }
    size_t size() const { return static_cast<size_t>(m_end - m_begin); }
    // Moves the cursor to a place inside the data (readers that look ahead and come back).
    void set_cursor(const char* place);
    const std::string& path() const { return m_path; }
    // Non-zero when the binary header said the numbers are big-endian ('a').
    int32_t swap_flag() const { return m_swap; }

    bool has_parse_error() const { return !m_parse_error.empty(); }
    const std::string& parse_error() const { return m_parse_error; }

private:
    void release();
    void skip_blanks();
    void note_parse_error(const char* what, const char* where, const char* token_end);

    int32_t m_swap = 0;
    std::string m_path;
    const char* m_begin = nullptr;
    const char* m_cursor = nullptr;
    const char* m_end = nullptr;
    file_mapping m_mapping; // owned when its view is set
    std::string m_parse_error;
};

// Maps a file range for kmap_class, logging the failures the reader does not report itself. length UINT64_MAX
// asks for everything from offset and is set to the byte count.
file_mapping_result file_mapping_open(const std::string& path, uint64_t offset, uint64_t& length, file_mapping& out);
void file_mapping_close(file_mapping& mapping);

// A data file that one object reads (mode 0, through the reader) or writes (mode 1, through ouf_open).
class io_file : public kmap_class {
public:
    io_file() = default;
    ~io_file() override;

    // Mode 1: ouf_open with the first version of the list and no free text. Mode 0: open and check_file without
    // a keyword; true when a version was accepted. Other modes open nothing and give false.
    bool open(int mode, const std::string& path, int type, const int32_t* versions, uint64_t length = 0);
    // Ends the current mode: the written file is put in place, or the mapping released.
    void close();

    k_std::ofstream& out() { return m_out; }
    int mode() const { return m_mode; }

private:
    k_std::ofstream m_out;
    int m_mode = -1; // -1 not opened, 0 reading, 1 writing
};
