#pragma once
// The sign-in's files: the token file "ident_token.prf" (the access and refresh tokens) and the key-set cache
// "ajuwtkhs.prf" (the identity service's JSON Web Key Set), both in the "store/" folder of a base folder.
//
// Both are text files with the program's header (version 12), one protected value a line. The protection is
// AES-256-GCM under a random key of this user's, kept in a key file of its own (mode 0600) in the user's private
// data folder; the machine identifier, when the machine has one, is bound in as additional data. A value
// restores only with the same key on the same machine, and an altered line never restores to wrong text: it
// fails. The store folder is made private (0700) and the files 0600, so no other user reads a token.
//
// These are the synchronous file operations; the sign-in session's tasks call them on the main thread.

#include "core/types/err_code.h"

#include <string>

inline constexpr const char* token_file_name = "ident_token.prf";
inline constexpr const char* key_set_cache_name = "ajuwtkhs.prf";
inline constexpr const char* token_store_key_name = "corvida_ident_store.key";

// One line of printable text (base64url with a version prefix), or false when no key can be had.
[[nodiscard]] bool protect_stored_value(const std::string& plain, std::string& line);
// The plain text of a protected line, or false when it was made elsewhere, altered, or is not one.
[[nodiscard]] bool restore_stored_value(const std::string& line, std::string& plain);

// base_folder ends with '/'. 20022 when the file is missing, its header is refused or nothing follows it; 20031
// when a token line is missing or does not restore.
[[nodiscard]] err_code_t token_file_read(const std::string& base_folder, std::string& access, std::string& refresh);
// True when both lines were written and the file closed cleanly (logged as "IDENT" errors otherwise).
bool token_file_write(const std::string& base_folder, const std::string& access, const std::string& refresh);
// No error when there is no file.
[[nodiscard]] err_code_t token_file_delete(const std::string& base_folder);

// The first line that restores, checked as a key set: 20027 when none restores, 20026 or 20021 when the restored
// text is no key set.
[[nodiscard]] err_code_t key_set_cache_read(const std::string& base_folder, std::string& key_set_text);
bool key_set_cache_write(const std::string& base_folder, const std::string& key_set_text);
