#include "core/installer/ins_read_util.h"

#include "core/files/kmap.h"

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

std::string ins_parse_error_detail(const kmap_class& file)
{
    const std::string& text = file.parse_error();
    const std::string prefix = file.path() + ": ";
    if (text.compare(0, prefix.size(), prefix) == 0)
        return text.substr(prefix.size());
    return text;
}
