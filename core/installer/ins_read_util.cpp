#include "core/installer/ins_read_util.h"

#include "core/debug/debug_log.h"
#include "core/files/kmap.h"

#include <cfloat>
#include <cstdio>
#include <limits>

namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }
bool is_line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }

const char* skip_blanks(const char* p, const char* end)
{
    while (p < end && is_blank_char(*p))
        ++p;
    return p;
}

const char* field_end(const char* p, const char* end)
{
    while (p < end && !is_blank_char(*p) && !is_line_end(*p))
        ++p;
    return p;
}

void note_number(
    const kmap_class& file, ins_number_notes& notes, const char* token, const char* token_end, const std::string& value)
{
    if (notes.count++ > 0)
        return;
    // A field has no length limit; the log line gets enough of it to be found in the file.
    constexpr ptrdiff_t shown = 40;
    const std::string text(token, token_end - token > shown ? token + shown : token_end);
    notes.first = "line " + std::to_string(ins_line_number(file, token)) + ": \"" + text
        + (token_end - token > shown ? "...\"" : "\"") + " read as " + value;
}

} // namespace

int32_t ins_line_number(const kmap_class& file, const char* place)
{
    int32_t line = 1;
    const char* p = file.begin();
    if (!p || place < p || place > file.end())
        return 0;
    for (; p < place; ++p) {
        if (*p == '\n')
            ++line;
        else if (*p == '\r' && (p + 1 >= file.end() || p[1] != '\n'))
            ++line;
    }
    return line;
}

std::string ins_line_error(const kmap_class& file, const char* place, const std::string& what)
{
    return file.path() + " line " + std::to_string(ins_line_number(file, place)) + ": " + what;
}

int32_t ins_read_int(kmap_class& file, ins_number_notes& notes)
{
    const char* end = file.end();
    const char* p = file.cursor();
    while (p < end && (is_blank_char(*p) || *p == '+'))
        ++p;
    file.set_cursor(p);
    if (p >= end || is_line_end(*p))
        return 0;

    const char* token = p;
    const char* token_end = field_end(p, end);
    bool negative = false;
    if (p < token_end && *p == '-') {
        negative = true;
        ++p;
        if (p < token_end && *p == '+')
            ++p;
    }
    // The digits count without a range check, in 32-bit arithmetic that wraps; unsigned, so the wrap is defined.
    // In range the value is exact, down to -2147483648. exact only tells whether the range was left.
    uint32_t magnitude = 0;
    int64_t exact = 0;
    bool digits = false;
    for (; p < token_end && *p >= '0' && *p <= '9'; ++p) {
        digits = true;
        magnitude = magnitude * 10u + static_cast<uint32_t>(*p - '0');
        if (exact <= int64_t { INT32_MAX } + 1)
            exact = exact * 10 + (*p - '0');
    }
    const int32_t value = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
    const bool in_range = negative ? exact <= int64_t { INT32_MAX } + 1 : exact <= INT32_MAX;
    if (!digits || p != token_end || !in_range)
        note_number(file, notes, token, token_end, std::to_string(value));
    file.set_cursor(token_end);
    return value;
}

float ins_read_decimal(kmap_class& file, ins_number_notes& notes)
{
    const char* end = file.end();
    const char* token = skip_blanks(file.cursor(), end);
    const char* token_end = field_end(token, end);
    double value = 0.0;
    double divisor = 1.0;
    bool negative = false;
    bool fraction = false;
    bool clean = true;
    for (const char* p = token; p < token_end; ++p) {
        const char c = *p;
        if (c == '-') {
            negative = true;
        } else if (c == '+') {
            negative = false;
        } else if (c == '.') {
            fraction = true;
        } else if (c >= '0' && c <= '9') {
            value = value * 10.0 + (c - '0');
            if (fraction)
                divisor *= 10.0;
        } else {
            clean = false;
            break;
        }
    }
    file.set_cursor(token_end);
    double result = value / divisor;
    if (negative)
        result = -result;
    // Converting a double beyond the float range is undefined; the rounding the format asks for gives infinity.
    float single = 0.0f;
    if (result > FLT_MAX || result < -FLT_MAX) {
        single = result > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        clean = false;
    } else {
        single = static_cast<float>(result);
    }
    if (!clean) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", static_cast<double>(single));
        note_number(file, notes, token, token_end, text);
    }
    return single;
}

void ins_log_number_notes(const kmap_class& file, const ins_number_notes& notes, const char* kind)
{
    if (notes.count == 0)
        return;
    debug_log_printf(2, "INS", "%s %s: %d number(s) did not read cleanly and were taken as far as they read; %s", kind,
        file.path().c_str(), notes.count, notes.first.c_str());
}
