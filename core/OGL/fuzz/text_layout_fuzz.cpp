// Text layout from any bytes: measuring, fitting, line counts and the placing of a drawn run stay inside the text,
// always end, and place no more glyphs than the text has characters.
#include "core/OGL/OGL_text.h"
#include "tools/testing/fuzz_target.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Advances that vary with the code point, zero included, so that lines of every shape come up.
float fuzz_text_advance(void*, uint32_t code_point) { return static_cast<float>(code_point % 13); }

class fuzz_text_sink final : public OGL_text_glyph_sink {
public:
    float on_glyph(uint32_t code_point, float x, float y) override
    {
        if (!std::isfinite(x) || !std::isfinite(y))
            std::abort();
        ++glyphs;
        return fuzz_text_advance(nullptr, code_point);
    }
    size_t glyphs = 0;
};

} // namespace

CORVIDA_FUZZ_TARGET(text_layout)
{
    if (size < 4)
        return 0;
    // The first four bytes choose the widths, scale and alignment; the rest is the text, copied to a buffer of
    // its exact size so that a read past the end is caught.
    const float width = static_cast<float>(data[0]) * 0.5f;
    const float scale = 0.5f + static_cast<float>(data[1] % 8) * 0.25f;
    const float fixed = (data[2] & 1) ? static_cast<float>(data[2] >> 1) : 0.0f;
    const int32_t alignment = data[3] % 3;
    const float wrap_width = (data[3] & 4) ? 20000.0f : width;
    const size_t length = size - 4;
    auto bytes = std::make_unique<char[]>(length + 1);
    std::memcpy(bytes.get(), data + 4, length);
    const char* begin = bytes.get();
    const char* end = begin + length;

    OGL_text_metrics metrics;
    metrics.advance = &fuzz_text_advance;
    metrics.scale = scale;

    size_t characters = 0;
    for (const char* p = begin; p < end; p = OGL_utf8_next(p, end)) {
        (void)OGL_utf8_decode(p, end);
        ++characters;
    }
    for (const char* p = end; p > begin; p = OGL_utf8_prev(begin, p)) { }

    if (OGL_text_measure(metrics, begin, end) < 0.0f)
        std::abort();
    for (bool word_break : { false, true }) {
        const char* fit = OGL_text_fit(metrics, begin, end, width, word_break);
        if (fit < begin || fit > end)
            std::abort();
    }
    const char* from_end = OGL_text_fit_from_end(metrics, begin, end, width);
    if (from_end < begin || from_end > end)
        std::abort();
    const int32_t paragraph = OGL_text_paragraph_line_count(metrics, begin, end, width);
    const int32_t wrapped = OGL_text_wrapped_line_count(metrics, begin, end, width);
    if (paragraph < 1 || wrapped < 1 || static_cast<size_t>(paragraph) > characters + 1
        || static_cast<size_t>(wrapped) > characters + 1)
        std::abort();

    OGL_text_run_layout layout;
    layout.x = 100.0f;
    layout.y = 100.0f;
    layout.fixed_advance = fixed;
    layout.wrap_width = wrap_width;
    layout.alignment = alignment;
    layout.line_height = 12.0f;
    fuzz_text_sink sink;
    (void)OGL_text_layout_run(metrics, layout, begin, end, sink);
    if (sink.glyphs > characters)
        std::abort();
    // The same text as NUL-terminated: the layout stops at the first NUL.
    bytes[length] = '\0';
    fuzz_text_sink terminated;
    (void)OGL_text_layout_run(metrics, layout, begin, nullptr, terminated);
    if (terminated.glyphs > sink.glyphs + characters)
        std::abort();
    return 0;
}
