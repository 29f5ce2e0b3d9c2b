/*
 * Writes and checks the header that begins a data file. ouf_open opens the stream on a replacement
 * file and puts the header in front, so the caller goes on writing the body to the same stream.
 * check_file does the reverse on a loaded buffer: it moves m_cursor past the header, sets m_swap
 * for binary files and hands back the version. Both accept just the two header types and raise a
 * fatal alert for another one.
 */
#include "core/files/file_header.h"

#include "core/debug/alert.h"
#include "core/files/file_ops.h"
#include "core/files/paths.h"
#include "core/types/translate.h"

#include <cctype>

namespace {

// The folder that should hold path: a drive alone stays whole, otherwise the path without its last component.
std::string folder_for(const std::string& path)
{
    if ((path.size() == 2 || path.size() == 3) && path[1] == ':')
        return path;
    std::string name;
    path_file_name(path, name);
    // For "C:/a/b.map" the name takes 5 of 10 characters, leaving "C:/a/"; FILE_create_dir drops
    // the final slash.
    return path.substr(0, path.size() - name.size());
}

} // namespace

namespace k_std {

bool ofstream::ouf_open(const std::string& path, int type, int32_t version, const std::string& free_text,
    std::ios_base::openmode extra_mode)
{
    if (type != file_header_binary && type != file_header_text) {
        VEZARI_alert("Bad ouf_open type!", path, "", "", alert_fatal, __FILE__, __LINE__);
        setstate(std::ios_base::failbit);
        return false;
    }
    std::string full = path;
    make_full_path(full);
    // Lowers the last three characters, so "/A/B.MAP" becomes "/A/B.map"; the size test keeps the
    // unsigned start index from wrapping.
    if (full.size() > 3)
        for (size_t i = full.size() - 3; i < full.size(); ++i)
            full[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(full[i])));

    // The second pass runs only after a failure, once the folder has been created. Each pass
    // closes and clears first, because a fail bit left from the first would make good() false
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        close();
        clear();
        if (type == file_header_binary) {
            if (open_replacing(full, std::ios_base::binary | extra_mode)) {
                // The shifts fix the byte order whatever the machine: version 258 is written as
                // 'i', 2, 1, 0, 0.
                const uint8_t header[5] = { 'i', static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                    static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24) };
                write(reinterpret_cast<const char*>(header), sizeof header);
            }
        } else {
            // Binary mode keeps each "\n" a single LF on every platform.
            if (open_replacing(full, std::ios_base::binary)) {
                setf(std::ios_base::fixed, std::ios_base::floatfield);
                *this << "I\n" << version << " Version";
                if (free_text != file_header_no_free_text)
                    *this << free_text;
                *this << "\n";
            }
        }
        if (good())
            return true;
        if (attempt == 0)
            (void)FILE_create_dir(folder_for(path)); // one level; if it fails the second attempt says so
    }
    discard();
    setstate(std::ios_base::failbit);
    VEZARI_alert(
        translate_string(
            "The file could not be saved. Check that the directory still exists and is not flagged read-only."),
        full, translate_string("The file may be flagged as read-only."),
        translate_string(
            "Change the permission on the file so it's not read-only, or create the folder listed in the file path."),
        alert_notice, __FILE__, __LINE__);
    return false;
}

} // namespace k_std

// Returns the accepted version, or 0 for every refusal. After success m_cursor stands at the body;
// after a refusal it stays where checking stopped.
int32_t kmap_class::check_file(
    int type, const int32_t* versions, const char* keyword, std::string* rest_of_version_line)
{
    if (type != file_header_binary && type != file_header_text) {
        VEZARI_alert("Bad check_file type!", m_path, "", "", alert_fatal, __FILE__, __LINE__);
        return 0;
    }
    if (!m_begin || m_begin == m_end)
        return 0;
    m_cursor = m_begin;
    int32_t version = 0;
    if (type == file_header_binary) {
        if (!require_bytes(1))
            return 0;
        const char letter = *m_cursor++;
        if (letter == 'a')
            m_swap = 1;
        else if (letter == 'i')
            m_swap = 0;
        else
            return 0;
        uint8_t bytes[4];
        // A short read leaves version at 0, which the list below can never match.
        if (read_bytes(bytes, 4)) {
            uint32_t v = uint32_t { bytes[0] } | uint32_t { bytes[1] } << 8 | uint32_t { bytes[2] } << 16
                | uint32_t { bytes[3] } << 24;
            // With 'a', bytes 0 0 1 2 first assemble to 0x02010000 and swap to 0x00000102, version
            // 258.
            if (m_swap)
                v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
            version = static_cast<int32_t>(v);
        }
    } else {
        if (size() > 3 && static_cast<uint8_t>(m_begin[0]) == 0xEF && static_cast<uint8_t>(m_begin[1]) == 0xBB
            && static_cast<uint8_t>(m_begin[2]) == 0xBF)
            m_cursor += 3;
        if (!require_bytes(1)) {
            get_rest_of_line(nullptr);
            return 0;
        }
        const char letter = *m_cursor++;
        get_rest_of_line(nullptr);
        if (letter != 'A' && letter != 'I')
            return 0;
        version = get_int();
        get_rest_of_line(rest_of_version_line);
    }
    bool accepted = false;
    // The 0 ends the list, so a null or empty list accepts nothing.
    for (const int32_t* v = versions; v && *v != 0; ++v) {
        if (*v == version) {
            accepted = true;
            break;
        }
    }
    if (!accepted)
        return 0;
    if (keyword) {
        if (!match_token(keyword, true, 0))
            return 0;
        get_rest_of_line(nullptr);
    }
    return version;
}
