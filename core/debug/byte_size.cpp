/*
 * Shortens a byte count by repeated division by 1024; the signed form reuses the unsigned one on
 * the magnitude.
 */
#include "core/debug/byte_size.h"

#include <cstdio>

std::string UTL_format_byte_size(uint64_t bytes)
{
    static const char* const units[] = { "b", "kb", "mb", "gb", "tb", "pb" };
    float x = static_cast<float>(bytes);
    int unit = 0;
    // The bound of 5 keeps the index inside the six names, so UINT64_MAX stops at "16384.00 pb".
    while (x > 1024.0f && unit < 5) {
        x /= 1024.0f;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(x), units[unit]);
    return text;
}

std::string UTL_format_signed_byte_size(int64_t bytes)
{
    if (bytes >= 0)
        return UTL_format_byte_size(static_cast<uint64_t>(bytes));
    // Negate in unsigned arithmetic so that the most negative value has a magnitude too.
    std::string text = "-";
    text += UTL_format_byte_size(0 - static_cast<uint64_t>(bytes));
    return text;
}
