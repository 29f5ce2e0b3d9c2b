/*
 * Gives readers a begin, cursor and end over bytes that are mapped, embedded or borrowed, and
 * parses text by moving the cursor through them. open() and from_memory() drop the previous view
 * before setting the three pointers together; without data all three are null, so loops that test
 * the cursor against the end stop at once. The number readers report trouble through one stored
 * message, which lasts until the view is released. io_file chooses between this reader and an
 * output stream by its mode.
 */
#include "core/files/kmap.h"

#include "core/debug/alert.h"
#include "core/debug/debug_log.h"
#include "core/debug/err_text.h"
#include "core/debug/low_memory.h"
#include "core/files/paths.h"
#include "core/files/resources.h"

#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

bool is_line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

// Moves cursor over the characters that keep accepts and copies them into out, when given (an unmapped cursor
// gives the empty text).
template <class Keep> void take_while(const char*& cursor, const char* end, Keep keep, std::string* out)
{
    const char* start = cursor;
    while (cursor < end && keep(*cursor))
        ++cursor;
    if (out) {
        if (start)
            out->assign(start, cursor);
        else
            out->clear();
    }
}

} // namespace

// --- file mapping -------------------------------------------------------------------------------------------

file_mapping_result file_mapping_open(const std::string& path, uint64_t offset, uint64_t& length, file_mapping& out)
{
    const std::string native = FILE_native_path(path);
    // length is passed by reference and may come back changed, so the request is kept for the
    // message below.
    const uint64_t asked = length;
    file_mapping_result result = platform_map_file(native, offset, length, out);
    if (result.error == file_mapping_error::cannot_map) {
        const uint64_t page = platform_page_size();
        // The log shows the page-aligned range: with 4096-byte pages, offset 5000 and 100 bytes
        // are reported as offset 4096 and length 1004. The file size is compared first because the
        // unsigned subtraction would wrap.
        const uint64_t aligned = offset - offset % page;
        const uint64_t count = asked == UINT64_MAX ? (result.file_size > aligned ? result.file_size - aligned : 0)
                                                   : asked + (offset - aligned);
        const err_code_t error = err_from_errno(result.errno_value);
        debug_log_printf(3, "KMAP", "Failed to map file %s, offset: %" PRIu64 ", length: %" PRIu64 ". Error: %s",
            native.c_str(), aligned, count, error_to_string(error).c_str());
        // A view the system refuses is most often an address space or commit limit; the figures say whether.
        log_memory_status();
    }
    return result;
}

void file_mapping_close(file_mapping& mapping) { platform_unmap_file(mapping); }

// --- kmap_class ---------------------------------------------------------------------------------------------

kmap_class::kmap_class(const std::string& path, uint64_t offset, uint64_t length)
{
    if (!path.empty())
        open(path, offset, length);
}

kmap_class::~kmap_class() { close(); }

void kmap_class::release()
{
    // The view is set for mapped files alone; resource bytes and a caller's buffer are just
    // forgotten here, not freed. m_path is kept.
    if (m_mapping.view)
        file_mapping_close(m_mapping);
    m_begin = m_cursor = m_end = nullptr;
    m_swap = 0;
    m_parse_error.clear();
}

void kmap_class::close() { release(); }

void kmap_class::from_memory(const void* data, size_t size, std::string name)
{
    release();
    m_path = std::move(name);
    // Null data leaves the object closed whatever size says, while a non-null pointer with size 0
    // counts as open but has nothing to read.
    if (!data)
        return;
    m_begin = m_cursor = static_cast<const char*>(data);
    m_end = m_begin + size;
}

const char* kmap_class::open(const std::string& path, uint64_t offset, uint64_t length)
{
    m_path = path;
    std::string name = path;
    const bool is_resource = strip_resource_prefix(name);
    // The old view goes before the path is checked, so a refused or missing file leaves the object
    // closed, not still showing the previous data.
    release();
    if (!is_resource && !is_absolute_path(name) && name.find_first_of("\\:") != std::string::npos) {
        VEZARI_alert("Corvida received a bad directory character. Corvida only uses '/'!",
            "The path in question is:", path, "", alert_fatal, __FILE__, __LINE__);
        return nullptr;
    }
    if (is_resource) {
        uint32_t size = 0;
        const uint8_t* data = resource_load(name, size);
        if (data) {
            m_begin = m_cursor = reinterpret_cast<const char*>(data);
            m_end = m_begin + size;
        }
        return m_begin;
    }
    // Callers say 0 for "up to the end of the file"; the mapping functions say UINT64_MAX.
    uint64_t count = length == 0 ? UINT64_MAX : length;
    file_mapping mapping;
    const file_mapping_result result = file_mapping_open(name, offset, count, mapping);
    switch (result.error) {
    case file_mapping_error::none:
        m_mapping = mapping;
        // The view may start before the requested offset, and mapped_length counts from the view's
        // start, not from begin(). With a view at 4096 for offset 5000 and 100 bytes, delta is 904
        // and mapped_length 1004, so size() gives 100.
        m_begin = m_cursor = static_cast<const char*>(mapping.view) + mapping.delta;
        m_end = static_cast<const char*>(mapping.view) + mapping.mapped_length;
        break;
    case file_mapping_error::cannot_map:
        std::printf("Failed to map file %s\n", path.c_str());
        break;
    case file_mapping_error::empty_or_beyond:
        debug_log_raw_printf("Warning: Cannot map '%s': requested range %" PRIu64 " +%" PRIu64 " is outside the file\n",
            path.c_str(), offset, length);
        break;
    case file_mapping_error::cannot_open:
        break;
    }
    // Still null from release() unless the mapping succeeded.
    return m_begin;
}

void kmap_class::set_cursor(const char* place)
{
    // A place outside the data is ignored and the cursor stays where it was; end() itself is
    // allowed and means nothing is left.
    if (place >= m_begin && place <= m_end)
        m_cursor = place;
}

bool kmap_class::require_bytes(size_t n)
{
    // Comparing n with what remains avoids forming m_cursor + n, which could overflow for a huge
    // n. Without data even n = 0 fails and raises the alert.
    if (m_cursor && static_cast<size_t>(m_end - m_cursor) >= n)
        return true;
    VEZARI_alert("Trying to scan beyond the end of the file!", m_path,
        "Please report this to Corvida technical support via the support page of the Corvida web site.",
        "Be sure to include the file you were trying to read.", alert_notice, __FILE__, __LINE__);
    return false;
}

bool kmap_class::read_bytes(void* out, size_t n)
{
    if (!require_bytes(n))
        return false;
    if (n > 0)
        std::memcpy(out, m_cursor, n);
    m_cursor += n;
    return true;
}

void kmap_class::skip_blanks()
{
    while (m_cursor < m_end && is_blank_char(*m_cursor))
        ++m_cursor;
}

bool kmap_class::match_token(const char* keyword, bool line_end_ok, char extra)
{
    skip_blanks();
    if (!keyword || !m_cursor)
        return false;
    const char* start = m_cursor;
    const char* p = m_cursor;
    const char* k = keyword;
    while (*k && p < m_end && *p == *k) {
        ++p;
        ++k;
    }
    if (*k == '\0') {
        // Using up the keyword is not enough: "SERVERS" against "SERVERS2" stops on '2', which
        // delimits nothing unless it is extra, so the longer word is refused. The end of the data
        // needs line_end_ok just as a line end does.
        bool delimited = false;
        if (p == m_end)
            delimited = line_end_ok;
        else if (is_blank_char(*p))
            delimited = true;
        else if (line_end_ok && is_line_end(*p))
            delimited = true;
        else if (extra != 0 && *p == extra)
            delimited = true;
        if (delimited) {
            m_cursor = p;
            return true;
        }
    }
    m_cursor = start;
    return false;
}

void kmap_class::read_line(std::string* out)
{
    skip_blanks();
    const char* start = m_cursor;
    while (m_cursor < m_end && !is_line_end(*m_cursor))
        ++m_cursor;
    if (out && start)
        out->assign(start, m_cursor);
    else if (out)
        out->clear();
    // One line end: CR, LF or CR LF. A NUL counts as one too, so a reader looping on has_more() always moves on.
    if (m_cursor < m_end && *m_cursor == '\0') {
        // Returning here makes a NUL followed by LF two line ends, so the next call gives an empty
        // line, whereas CR LF is passed as one.
        ++m_cursor;
        return;
    }
    if (m_cursor < m_end && *m_cursor == '\r')
        ++m_cursor;
    if (m_cursor < m_end && *m_cursor == '\n')
        ++m_cursor;
}

const char* kmap_class::read_line_buf(char* buffer, size_t size)
{
    skip_blanks();
    size_t used = 0;
    while (m_cursor < m_end && !is_line_end(*m_cursor)) {
        // One place is held back for the NUL, so a size of 8 keeps 7 characters. Testing size
        // first stops size - 1 from wrapping at 0.
        if (buffer && size > 0 && used < size - 1)
            buffer[used++] = *m_cursor;
        ++m_cursor;
    }
    if (buffer && size > 0)
        buffer[used] = '\0';
    if (m_cursor < m_end && *m_cursor == '\0') {
        ++m_cursor;
        return m_cursor;
    }
    if (m_cursor < m_end && *m_cursor == '\r')
        ++m_cursor;
    if (m_cursor < m_end && *m_cursor == '\n')
        ++m_cursor;
    return m_cursor;
}

bool kmap_class::at_eol() const { return m_cursor >= m_end || is_line_end(*m_cursor); }

bool kmap_class::is_blank(bool escape_aware) const
{
    if (m_cursor >= m_end || !is_blank_char(*m_cursor))
        return false;
    if (!escape_aware)
        return true;
    // The distance checks keep the look-back inside the data. After a backslash, two blanks in a
    // row both count as escaped.
    if (m_cursor - m_begin >= 1 && m_cursor[-1] == '\\')
        return false;
    if (m_cursor - m_begin >= 2 && m_cursor[-2] == '\\')
        return false;
    return true;
}

void kmap_class::note_parse_error(const char* what, const char* where, const char* token_end)
{
    const std::string token(where, token_end);
    const std::string text
        = m_path + ": " + what + " at byte " + std::to_string(where - m_begin) + ": \"" + token + "\"";
    // The first error wins, and later ones are neither stored nor logged. Its byte position counts
    // from begin(), so for a view opened at an offset it is not the position in the file.
    if (m_parse_error.empty()) {
        m_parse_error = text;
        debug_log_printf(2, "KMAP", "%s", text.c_str());
    }
}

int32_t kmap_class::get_int()
{
    while (m_cursor < m_end && (is_blank_char(*m_cursor) || *m_cursor == '+'))
        ++m_cursor;
    // Also returns for an object without data, before the null cursor reaches the parser.
    if (at_eol())
        return 0;
    const char* token = m_cursor;
    const char* token_end = m_cursor;
    while (token_end < m_end && !is_blank_char(*token_end) && !is_line_end(*token_end))
        ++token_end;
    int32_t value = 0;
    const auto [ptr, ec] = std::from_chars(m_cursor, m_end, value, 10);
    // Success stops behind the digits, not behind the word: "12abc" gives 12 with the cursor on
    // 'a' and no parse error.
    if (ec == std::errc() && ptr != m_cursor) {
        m_cursor = ptr;
        return value;
    }
    if (ec == std::errc::result_out_of_range) {
        note_parse_error("number out of range", token, token_end);
        m_cursor = token_end;
        return 0;
    }
    // A sign the standard form does not take ("-+5") is still a number; anything else is not.
    const char* p = token;
    // "-+5" gets here because no digit follows the '-': the minus is noted, the plus skipped, and
    // the result is -5.
    bool negative = false;
    if (p < token_end && *p == '-') {
        negative = true;
        ++p;
    }
    if (p < token_end && *p == '+')
        ++p;
    int64_t magnitude = 0;
    bool digits = false;
    bool ok = true;
    for (; p < token_end; ++p) {
        if (*p < '0' || *p > '9') {
            ok = false;
            break;
        }
        digits = true;
        magnitude = magnitude * 10 + (*p - '0');
        // Checking after each digit keeps the 64-bit sum from overflowing. The limit is one above
        // INT32_MAX so that "-+2147483648" can still give INT32_MIN; the check after the loop
        // refuses that magnitude without a minus.
        if (magnitude > int64_t { INT32_MAX } + 1) {
            note_parse_error("number out of range", token, token_end);
            m_cursor = token_end;
            return 0;
        }
    }
    // The word is passed before it is judged, so a bad one cannot hold up a reader that loops.
    m_cursor = token_end;
    if (!ok || !digits) {
        note_parse_error("not a number", token, token_end);
        return 0;
    }
    const int64_t signed_value = negative ? -magnitude : magnitude;
    if (signed_value > INT32_MAX) {
        note_parse_error("number out of range", token, token_end);
        return 0;
    }
    return static_cast<int32_t>(signed_value);
}

float kmap_class::get_decimal()
{
    skip_blanks();
    const char* token = m_cursor;
    double value = 0.0;
    double divisor = 1.0;
    bool negative = false;
    bool fraction = false;
    bool bad = false;
    while (m_cursor < m_end && !is_blank_char(*m_cursor) && !is_line_end(*m_cursor)) {
        const char c = *m_cursor++;
        if (c == '-')
            negative = true;
        else if (c == '+')
            negative = false;
        else if (c == '.')
            fraction = true;
        else if (c >= '0' && c <= '9') {
            // Digits gather as one whole number and the divisor counts the places: "-1.25" becomes
            // 125 over 100, then negated. The last sign in the word decides, wherever it stands.
            value = value * 10.0 + (c - '0');
            if (fraction)
                divisor *= 10.0;
        } else {
            // No exponent is accepted, so "1e5" ends up here. The loop still runs to the end of
            // the word, which moves the cursor past it and puts all of it in the message.
            bad = true;
        }
    }
    double result = value / divisor;
    if (negative)
        result = -result;
    // The range test is written negated so that NaN fails it too: hundreds of significant digits
    // after the point can make both value and divisor infinite.
    if (bad || !(result >= -FLT_MAX && result <= FLT_MAX)) {
        note_parse_error(bad ? "not a decimal number" : "number out of range", token, m_cursor);
        return 0.0f;
    }
    return static_cast<float>(result);
}

void kmap_class::get_word(std::string* out)
{
    skip_blanks();
    take_while(m_cursor, m_end, [](char c) { return !is_blank_char(c) && !is_line_end(c); }, out);
}

void kmap_class::get_rest_of_line(std::string* out)
{
    skip_blanks();
    take_while(m_cursor, m_end, [](char c) { return !is_line_end(c); }, out);
    // This also eats the indentation of the next line that has text: from "a", two line feeds and
    // "  b", out gets "a" and the cursor stands on 'b'.
    while (m_cursor < m_end && (is_line_end(*m_cursor) || is_blank_char(*m_cursor)))
        ++m_cursor;
}

bool kmap_class::get_until(std::string* out, char delimiter)
{
    skip_blanks();
    take_while(
        m_cursor, m_end, [delimiter](char c) { return c != delimiter && !is_blank_char(c) && !is_line_end(c); }, out);
    // With '=' as delimiter, "name=5" gives "name" and true with the cursor on '5'; "name =5"
    // gives "name" and false with the cursor on the blank.
    if (m_cursor < m_end && *m_cursor == delimiter) {
        ++m_cursor;
        return true;
    }
    return false;
}

// --- io_file ------------------------------------------------------------------------------------------------

io_file::~io_file() { close(); }

bool io_file::open(int mode, const std::string& path, int type, const int32_t* versions, uint64_t length)
{
    // Set before the attempt, so that close() after a failed open still ends the right side. A
    // file whose header is refused stays mapped until then.
    m_mode = mode;
    if (mode == 1)
        return m_out.ouf_open(path, type, versions ? versions[0] : 0, "no-copyright-string");
    if (mode == 0) {
        if (!kmap_class::open(path, 0, length))
            return false;
        return check_file(type, versions, nullptr, nullptr) != 0;
    }
    return false;
}

void io_file::close()
{
    if (m_mode == 1)
        m_out.close();
    else if (m_mode == 0)
        kmap_class::close();
}
