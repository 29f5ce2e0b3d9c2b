// UTF-8 from any bytes: the case mapper and the UTF-16 converter read no byte past the text, every malformed
// byte shows in the result (U+FFFD from the mapper, U+0000 from the converter) instead of vanishing, and valid
// text survives the way there and back.
#include "core/types/encoding.h"
#include "core/types/str_utils.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(utf)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto identity = [](char16_t unit) { return unit; };

    // The identity mapping yields valid UTF-8, which maps onto itself.
    const std::string cleaned = utf8_map_utf16_units(text, identity);
    if (utf8_map_utf16_units(cleaned, identity) != cleaned)
        std::abort();
    const bool valid = cleaned == text;

    std::u16string wide;
    utf8_to_utf16(text, wide);
    // A lead byte cut short at the end still gives its unit (two for a four-byte form).
    if (wide.size() > 2 * text.size())
        std::abort();
    if (valid) {
        std::string back;
        wide_to_utf8(wide, back);
        if (back != text)
            std::abort();
    }
    // Every byte that is not part of a character still counts: no input shrinks to nothing.
    if (!text.empty() && (cleaned.empty() || wide.empty()))
        std::abort();

    // The case mapper keeps malformed bytes visible as U+FFFD, as the identity mapping does.
    const std::string lower = to_lowercase(text);
    const std::string upper = to_uppercase(text);
    if (!valid && (lower.find("\xEF\xBF\xBD") == std::string::npos || upper.find("\xEF\xBF\xBD") == std::string::npos))
        std::abort();
    return 0;
}
