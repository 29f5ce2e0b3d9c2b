#pragma once
// Whole-file reading and writing for the stand-in services and the build fixture. Any thread may call them;
// two calls on the same path at once are the callers' business.

#include "core/types/err_code.h"

#include <string>

// Replaces the file. A secret file (a private key) is made readable by its owner only before any byte of it is
// written.
enum class standin_file_access { ordinary, owner_only };
[[nodiscard]] err_code_t standin_write_file(
    const std::string& path, const std::string& data, standin_file_access access = standin_file_access::ordinary);
[[nodiscard]] err_code_t standin_read_file(const std::string& path, std::string& out);
