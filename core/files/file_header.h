#pragma once
// The program's file header, which begins every data file of the program's own formats.
//
// Binary (type 10000): a byte-order letter, 'i' little-endian or 'a' big-endian, then the format version as 4
// bytes in that order; the body begins at byte 5. Text (type 10001): optionally a UTF-8 byte-order mark; a line
// "I" (or "A"; the rest of the line is ignored); a line of the version in decimal, " Version" and an optional
// free text glued on; optionally a keyword line that a reader may require. Writers put "I", LF line ends and no
// keyword (a writer that needs one writes it next); readers accept CR, LF or CR LF.
//
// The writer is k_std::ofstream::ouf_open (core/files/file_stream.h), the reader kmap_class::check_file
// (core/files/kmap.h). A version list ends with 0, so 0 is never an accepted version.

#include "core/files/file_stream.h"
#include "core/files/kmap.h"

inline constexpr int file_header_binary = 10000;
inline constexpr int file_header_text = 10001;

// The free text that means "none".
inline constexpr const char* file_header_no_free_text = "no-copyright-string";
