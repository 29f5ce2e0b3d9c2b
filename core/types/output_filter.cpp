#include "core/types/output_filter.h"

namespace {

// One line through each member in turn; true when one of them hid something, the result then in `out`.
bool filter_line(const output_filter_services& filter, std::string_view line, std::string& out)
{
    std::string_view current = line;
    std::string first;
    bool hid = false;
    if (filter.hide_secret_words && filter.hide_secret_words(current, first)) {
        current = first;
        hid = true;
    }
    std::string second;
    if (filter.hide_address_credentials && filter.hide_address_credentials(current, second)) {
        out = std::move(second);
        return true;
    }
    if (hid)
        out = std::move(first);
    return hid;
}

} // namespace

bool UTL_filter_output(std::string_view text, std::string& filtered)
{
    const auto filter = UTL_services<output_filter_services>::get();
    if (!filter->hide_secret_words && !filter->hide_address_credentials)
        return false;
    bool hid = false;
    size_t copied = 0; // the bytes of text before this are in filtered already, once something was hidden
    std::string line_out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        // A carriage return before the line feed ends the line; it is no part of what the line says.
        size_t line_end = end;
        if (line_end > start && text[line_end - 1] == '\r')
            --line_end;
        if (line_end > start && filter_line(*filter, text.substr(start, line_end - start), line_out)) {
            if (!hid)
                filtered.clear();
            hid = true;
            filtered.append(text.substr(copied, start - copied));
            filtered.append(line_out);
            copied = line_end;
        }
        start = end + 1;
    }
    if (hid)
        filtered.append(text.substr(copied));
    return hid;
}

std::string UTL_filtered_output(std::string_view text)
{
    std::string filtered;
    if (UTL_filter_output(text, filtered))
        return filtered;
    return std::string(text);
}

int UTL_filtered_vfprintf(std::FILE* stream, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return n;
    std::string text;
    if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    std::string filtered;
    const std::string& shown = UTL_filter_output(text, filtered) ? filtered : text;
    return static_cast<int>(std::fwrite(shown.data(), 1, shown.size(), stream));
}

int UTL_filtered_fprintf(std::FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = UTL_filtered_vfprintf(stream, format, args);
    va_end(args);
    return n;
}
