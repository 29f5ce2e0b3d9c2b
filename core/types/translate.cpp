// English only until the translation tables land: every text is its own translation.
#include "core/types/translate.h"

std::string translate_string(std::string_view text, int, std::string_view)
{
    return std::string(text);
}

std::string fill_placeholders(std::string_view templ, int count, const std::string_view* arguments)
{
    std::string out(templ);
    for (int i = 1; i <= count; ++i) {
        std::string marker(1, '%');
        marker += std::to_string(i);
        marker += ':';
        size_t at = out.find(marker);
        while (at != std::string::npos) {
            size_t close = out.find('%', at + marker.size());
            if (close == std::string::npos)
                break;
            out.replace(at, close + 1 - at, arguments[i - 1]);
            at = out.find(marker, at + arguments[i - 1].size());
        }
    }
    return out;
}

std::string fill_placeholders_1(std::string_view t, std::string_view a1)
{
    const std::string_view args[] = { a1 };
    return fill_placeholders(t, 1, args);
}
std::string fill_placeholders_2(std::string_view t, std::string_view a1, std::string_view a2)
{
    const std::string_view args[] = { a1, a2 };
    return fill_placeholders(t, 2, args);
}
std::string fill_placeholders_3(std::string_view t, std::string_view a1, std::string_view a2, std::string_view a3)
{
    const std::string_view args[] = { a1, a2, a3 };
    return fill_placeholders(t, 3, args);
}
std::string fill_placeholders_4(std::string_view t, std::string_view a1, std::string_view a2, std::string_view a3,
    std::string_view a4)
{
    const std::string_view args[] = { a1, a2, a3, a4 };
    return fill_placeholders(t, 4, args);
}
std::string fill_placeholders_6(std::string_view t, std::string_view a1, std::string_view a2, std::string_view a3,
    std::string_view a4, std::string_view a5, std::string_view a6)
{
    const std::string_view args[] = { a1, a2, a3, a4, a5, a6 };
    return fill_placeholders(t, 6, args);
}
