#pragma once
// Helpers shared by the install engine's text readers. Private to core/installer.

#include <cstdint>
#include <string>

class kmap_class;

// The 1-based number of the line that holds place; CR, LF and CR LF each end a line.
int32_t ins_line_number(const kmap_class& file, const char* place);

// "<path> line <n>: <what>", the form every reader's error text takes.
std::string ins_line_error(const kmap_class& file, const char* place, const std::string& what);

// The file's parse error (a number that did not read) without the file's path in front.
std::string ins_parse_error_detail(const kmap_class& file);
