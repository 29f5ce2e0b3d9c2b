/*
 * Keeps the sign-in's tokens and the cached key set on disk as encrypted lines and brings them
 * back. A write goes through protect_stored_value, which takes the key from load_key and the
 * machine text from machine_binding, and write_store_file then puts the finished lines in place. A
 * read checks the file's header and hands its lines to restore_stored_value. Both directions share
 * one key file, which does not depend on the base folder, so losing it makes the values under
 * every base folder unreadable. The coroutines at the end switch to the runloop before they call
 * the synchronous functions.
 */
#include "core/installer/license_mgr/token_store.h"

#include "core/debug/debug_log.h"
#include "core/files/file_header.h"
#include "core/files/file_ops.h"
#include "core/files/kmap.h"
#include "core/files/paths.h"
#include "core/installer/license_mgr/jwt_verify.h"
#include "core/installer/license_mgr/token_checks.h"
#include "core/lang/machine_id.h"
#include "core/types/base64.h"
#include "platform/private_file.h"
#include "platform/random.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <vector>

namespace {

// Written into the header and accepted by both readers; a file whose header is refused counts as
// not found, not as corrupt.
constexpr int32_t store_version = 12;
constexpr size_t key_size = 32;
// The default nonce length of GCM in OpenSSL, so neither direction has to set a length on the
// context.
constexpr size_t nonce_size = 12;
constexpr size_t tag_size = 16;
constexpr std::string_view line_prefix = "1."; // the protection's version

using store_key = std::array<unsigned char, key_size>;

// An empty result means there is no private folder for the key. load_key then fails, and no value
// can be protected or restored.
std::string key_path()
{
    std::string folder;
    get_special_folder(special_folder_local_app_data, folder);
    if (folder.empty() || folder == special_folder_fallback)
        return {};
    return folder + token_store_key_name;
}

// This user's key, made on first use. False when there is no private data folder or no random source.
bool load_key(store_key& key)
{
    const std::string path = key_path();
    if (path.empty())
        return false;
    {
        // A file that cannot be opened reads as zero bytes, so a missing key and one of the wrong
        // length take the same path below. The inner block closes the stream before the file is
        // created again.
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() == key_size) {
            std::copy(bytes.begin(), bytes.end(), key.begin());
            return true;
        }
    }
    // None yet, or damaged: a new key. Values protected under a damaged one are lost either way.
    if (!platform_random_bytes(key.data(), key.size()))
        return false;
    int error = 0;
    std::FILE* file = platform_create_private_file(path, error);
    if (!file) {
        debug_log_printf(3, "IDENT", "Unable to create the token store key at %s (error %d).", path.c_str(), error);
        return false;
    }
    // The result of the write is kept first so that fclose runs even after a short write. A key
    // that did not reach the disk is reported as a failure, because values protected under it
    // could not be restored later.
    const bool written = std::fwrite(key.data(), 1, key.size(), file) == key.size();
    return std::fclose(file) == 0 && written;
}

// The machine the values are bound to; a machine without a hardware address binds to nothing more than the key.
std::string machine_binding()
{
    std::string id;
    if (!get_machine_id(id))
        id.clear();
    // This text is authenticated with every value, so a change to its wording makes all the lines
    // already stored fail to restore.
    return "corvida token store " + id;
}

// Plain concatenation: "/a/b/" gives "/a/b/store/", while "/a/b" would give "/a/bstore/", so the
// base folder must end with a separator.
std::string store_folder(const std::string& base_folder) { return base_folder + "store/"; }

} // namespace

bool make_store_folder(const std::string& base_folder)
{
    // The installation's "Output/" folder may not exist yet: its missing levels are made as the copy into an
    // installation makes them; the store itself is private, and a link or file in its place is refused.
    if (const err_code_t made = FILE_create_dir_tree(base_folder); made.is_failure_except_exists())
        return false;
    return platform_create_private_folder(store_folder(base_folder)) == 0;
}

namespace {

// Writes the header and the lines to a private temporary file in the store folder, then moves it into place
// under name, so that a failed write leaves the file that was there.
bool write_store_file(const std::string& base_folder, const std::string& name, const std::vector<std::string>& lines,
    const char* open_failure, const char* write_failure)
{
    const std::string path = store_folder(base_folder) + name;
    if (!make_store_folder(base_folder)) {
        // Both message parameters are printf formats and must hold exactly one %s, for the path.
        // The final path is logged, not that of the temporary file.
        debug_log_printf(3, "IDENT", open_failure, path.c_str());
        return false;
    }
    // In the same folder as the target, so the rename below stays within one file system.
    const std::string temporary = path + ".new";
    int error = 0;
    std::FILE* file = platform_create_private_file(temporary, error);
    if (!file) {
        debug_log_printf(3, "IDENT", open_failure, path.c_str());
        return false;
    }
    bool good = std::fprintf(file, "I\n%d Version\n", store_version) > 0;
    // After the first failure good stays false and the remaining lines are skipped.
    for (const std::string& line : lines)
        good = good && std::fputs(line.c_str(), file) >= 0 && std::fputc('\n', file) != EOF;
    // Buffered output may fail only when it is flushed or closed, so both results count. The calls
    // stand first in their conditions so that they run even when good is already false.
    good = std::fflush(file) == 0 && good;
    if (std::fclose(file) != 0 || !good) {
        debug_log_printf(3, "IDENT", write_failure, path.c_str());
        (void)FILE_delete(temporary);
        return false;
    }
    std::error_code moved;
    std::filesystem::rename(temporary, path, moved); // replaces the old file in one step
    if (moved) {
        debug_log_printf(3, "IDENT", write_failure, path.c_str());
        (void)FILE_delete(temporary);
        return false;
    }
    return true;
}

} // namespace

std::string sign_in_private_base_folder()
{
    std::string folder;
    get_special_folder(special_folder_local_app_data, folder);
    if (folder.empty() || folder == special_folder_fallback)
        return {};
    // A fresh account may not have its data folder yet; it is made private, as the XDG rules ask.
    std::error_code made;
    // Permissions are changed only when create_directories reports a new folder; one that was
    // already there keeps its mode. Errors here are not returned, as the private folder made below
    // decides the result.
    if (!std::filesystem::exists(folder, made) && std::filesystem::create_directories(folder, made))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, made);
    folder += "Corvida Installer/";
    if (const int error = platform_create_private_folder(folder); error != 0) {
        debug_log_printf(3, "IDENT", "Unable to make the sign-in folder %s (error %d).", folder.c_str(), error);
        return {};
    }
    return folder;
}

// Leaves line untouched on failure. A fresh nonce is drawn for each call, so the same text gives a
// different line each time, and GCM requires that a nonce is not repeated under one key.
bool protect_stored_value(const std::string& plain, std::string& line)
{
    store_key key;
    std::array<unsigned char, nonce_size> nonce;
    if (!load_key(key) || !platform_random_bytes(nonce.data(), nonce.size()))
        return false;
    const std::string binding = machine_binding();
    // The layout is nonce, encrypted text, tag. A text of 100 bytes takes 128: the nonce at 0, the
    // text at 12 and the tag at 112.
    std::vector<unsigned char> sealed(nonce_size + plain.size() + tag_size);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    int final_length = 0;
    // The order is fixed by GCM: the binding goes in first, through a call with no output buffer,
    // then the text, and the tag can be fetched only after the final step. The second update
    // overwrites length with the text's size, since GCM does not pad, and the final step adds no
    // bytes.
    const bool ok = context && EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1
        && EVP_EncryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(binding.data()),
               static_cast<int>(binding.size()))
            == 1
        && EVP_EncryptUpdate(context, sealed.data() + nonce_size, &length,
               reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()))
            == 1
        && EVP_EncryptFinal_ex(context, sealed.data() + nonce_size + length, &final_length) == 1
        && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
               sealed.data() + nonce_size + plain.size())
            == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return false;
    line = std::string(line_prefix) + base64url_encode(std::vector<uint8_t>(sealed.begin(), sealed.end()));
    return true;
}

bool restore_stored_value(const std::string& line, std::string& plain)
{
    // A line shorter than the prefix, even an empty one, compares unequal here, so the substr
    // below starts within the line.
    if (line.compare(0, line_prefix.size(), line_prefix) != 0)
        return false;
    std::string sealed;
    // At least 28 bytes are needed, which keeps the subtraction for text_size from wrapping.
    // Exactly 28 is valid and restores to an empty text.
    if (!base64url_decode(std::string_view(line).substr(line_prefix.size()), sealed) || sealed.size() < nonce_size + tag_size)
        return false;
    store_key key;
    // With no usable key file this makes a new key, and the value then fails at the tag check
    // instead of here.
    if (!load_key(key))
        return false;
    const std::string binding = machine_binding();
    const size_t text_size = sealed.size() - nonce_size - tag_size;
    std::string out(text_size, '\0');
    // A copy, because the control call takes a pointer to non-const data.
    std::string tag = sealed.substr(nonce_size + text_size);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    // The update already fills out, but those bytes are unverified until the final step accepts
    // the tag, which must be set before it. For this reason plain is assigned only after the whole
    // chain succeeds.
    const bool ok = context
        && EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1
        && EVP_DecryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(binding.data()),
               static_cast<int>(binding.size()))
            == 1
        && EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &length, bytes + nonce_size,
               static_cast<int>(text_size))
            == 1
        && EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1
        && EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(out.data()) + length, &length) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!ok)
        return false;
    plain = std::move(out);
    return true;
}

err_code_t token_file_read(const std::string& base_folder, std::string& access, std::string& refresh)
{
    kmap_class file;
    if (!file.open(store_folder(base_folder) + token_file_name))
        return err_app(err_app_jwt_not_found);
    static const int32_t versions[] = { store_version, 0 };
    // A header with nothing after it counts as no tokens; a header followed by a single line goes
    // on and is reported as corrupt below.
    if (file.check_file(file_header_text, versions, nullptr, nullptr) == 0 || !file.has_more())
        return err_app(err_app_jwt_not_found);
    std::string access_line;
    std::string refresh_line;
    file.get_rest_of_line(&access_line);
    file.get_rest_of_line(&refresh_line);
    // Both tokens are restored into locals first, so the caller's strings change together or not
    // at all.
    std::string access_text;
    std::string refresh_text;
    if (access_line.empty() || refresh_line.empty() || !restore_stored_value(access_line, access_text)
        || !restore_stored_value(refresh_line, refresh_text))
        return err_app(err_app_auth_cache_corrupt);
    access = std::move(access_text);
    refresh = std::move(refresh_text);
    return err_no_error;
}

bool token_file_write(const std::string& base_folder, const std::string& access, const std::string& refresh)
{
    std::string access_line;
    std::string refresh_line;
    // Both values are protected before the file is touched, so a missing key leaves the old tokens
    // in place. The access token comes first, as token_file_read expects.
    if (!protect_stored_value(access, access_line) || !protect_stored_value(refresh, refresh_line))
        return false;
    return write_store_file(base_folder, token_file_name, { access_line, refresh_line },
        "Unable to write user's TOKEN to disk at %s.", "Unable to write user's TOKEN file to disk at %s.");
}

// Removes just the token file; the key and the key-set cache remain, so a cached key set can still
// be restored.
err_code_t token_file_delete(const std::string& base_folder)
{
    const std::string path = store_folder(base_folder) + token_file_name;
    if (!FILE_is_file(path))
        return err_no_error;
    return FILE_delete(path);
}

err_code_t key_set_cache_read(const std::string& base_folder, std::string& key_set_text)
{
    kmap_class file;
    if (!file.open(store_folder(base_folder) + key_set_cache_name))
        return err_app(err_app_jwks_not_found);
    static const int32_t versions[] = { store_version, 0 };
    if (file.check_file(file_header_text, versions, nullptr, nullptr) == 0)
        return err_app(err_app_jwks_not_found);
    const char* p = file.cursor();
    const char* end = file.end();
    const auto is_end = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
    // Each pass takes one line and then swallows the whole run of line ends and blanks after it:
    // "abc\r\n\r\n  def" gives "abc", then "def". An empty line still consumes its line end, so
    // the loop moves on.
    while (p < end) {
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        const char* begin = p;
        while (p < end && !is_end(*p))
            ++p;
        const std::string line(begin, p);
        while (p < end && (is_end(*p) || *p == ' ' || *p == '\t'))
            ++p;
        std::string text;
        if (line.empty() || !restore_stored_value(line, text))
            continue;
        // The first line that restores decides the result: if it is no valid key set, its error is
        // returned and later lines are not tried.
        if (const err_code_t valid = jwt_check_jwks_validity(text); valid.failed())
            return valid;
        key_set_text = std::move(text);
        return err_no_error;
    }
    return err_app(err_app_jwks_not_found);
}

bool key_set_cache_write(const std::string& base_folder, const std::string& key_set_text)
{
    std::string line;
    if (!protect_stored_value(key_set_text, line))
        return false;
    return write_store_file(base_folder, key_set_cache_name, { line },
        "Unable to write auth JWKS to disk at %s.", "Unable to write auth JWKS file to disk at %s.");
}

// ---- Tasks ----------------------------------------------------------------------------------------------------

sign_in_task<credentials_or_error> read_token_file(std::string base_folder, cancel_handle* cancel, session_hold& hold)
{
    // The folder is taken by value because a coroutine may outlive its caller's arguments once it
    // suspends; hold is a reference and must stay alive until the task ends.
    co_await job_resume_on(job_system::runloop);
    std::string access;
    std::string refresh;
    if (const err_code_t read = token_file_read(base_folder, access, refresh); read.failed())
        co_return credentials_or_error(read);
    co_return co_await verify_credentials(std::move(base_folder), cancel, std::move(access), std::move(refresh), hold);
}

// The credentials' store_folder serves as the base folder, so "X/" leads to "X/store/" plus the
// token file's name.
sign_in_task<bool> write_token_file(cv_license_mgr_credentials credentials, session_hold& hold)
{
    (void)hold;
    co_await job_resume_on(job_system::runloop);
    co_return token_file_write(credentials.store_folder, credentials.access_token, credentials.refresh_token);
}

sign_in_task<err_code_t> delete_token_file(cv_license_mgr& session, session_hold& hold)
{
    (void)hold;
    co_await job_resume_on(job_system::runloop);
    // The base folder is read after the switch to the runloop, so the value the session holds at
    // that moment is used, not the one at the call.
    co_return token_file_delete(session.m_base_folder);
}

sign_in_task<text_or_error> read_key_set_cache(std::string base_folder, session_hold& hold)
{
    (void)hold;
    co_await job_resume_on(job_system::runloop);
    std::string text;
    // A failed read travels to the caller as the error itself, so a missing cache and an invalid
    // key set remain distinguishable.
    if (const err_code_t read = key_set_cache_read(base_folder, text); read.failed())
        co_return text_or_error(read);
    co_return text_or_error(std::move(text));
}

sign_in_task<bool> write_key_set_cache(std::string base_folder, std::string key_set_text, session_hold& hold)
{
    (void)hold;
    co_await job_resume_on(job_system::runloop);
    // Both strings are the task's own copies, so the caller may change or drop its own while the
    // write waits for the runloop.
    co_return key_set_cache_write(base_folder, key_set_text);
}
