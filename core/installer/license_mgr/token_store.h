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
// The synchronous file operations come first; the session's tasks below call them on the main thread.

#include "core/installer/license_mgr/cv_license_mgr.h"
#include "core/installer/license_mgr/sign_in_tasks.h"
#include "core/thread/UTL_continuation.h"
#include "core/types/err_code.h"

#include <string>

inline constexpr const char* token_file_name = "ident_token.prf";
inline constexpr const char* key_set_cache_name = "ajuwtkhs.prf";
inline constexpr const char* token_store_key_name = "corvida_ident_store.key";

// The base folder of the sign-in's store while no installation exists: "Corvida Installer/" in the user's
// private data folder (local application data), made with mode 0700 when missing, so that tokens never sit in a
// temporary folder. Empty when there is no private data folder or the folder cannot be made.
std::string sign_in_private_base_folder();

// Makes the "store/" folder of base_folder (private, 0700) and any missing level of base_folder itself. False
// when a level cannot be made or something other than a folder of ours stands at "store/".
[[nodiscard]] bool make_store_folder(const std::string& base_folder);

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

// ---- The session's tasks over these files -------------------------------------------------------------------
//
// Each first moves to the main thread's runloop, so every read and write of the store happens there; the caller
// awaits it under its session hold, which the task neither takes nor releases.

// The tokens of base_folder's token file, verified (verify_credentials, token_checks.h): the credentials, or
// 20022, 20031, or the verification's error. An expired access token with a good signature still reads.
sign_in_task<credentials_or_error> read_token_file(std::string base_folder, cancel_handle* cancel, session_hold& hold);
// Writes the credentials' tokens into the token file of their own base folder (store_folder). True when both
// lines were written and the file closed cleanly.
sign_in_task<bool> write_token_file(cv_license_mgr_credentials credentials, session_hold& hold);
// Deletes the token file of the session's base folder: no error when there was none, else FILE_delete's.
sign_in_task<err_code_t> delete_token_file(cv_license_mgr& session, session_hold& hold);
// The cached key set of base_folder, or 20027, 20026, 20021.
sign_in_task<text_or_error> read_key_set_cache(std::string base_folder, session_hold& hold);
sign_in_task<bool> write_key_set_cache(std::string base_folder, std::string key_set_text, session_hold& hold);
