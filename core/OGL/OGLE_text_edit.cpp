#include "core/OGL/OGLE_text_edit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

// Sections: [text access and character steps] [lines] [engine operations] [OGLE forwarding].
//
// The host answers every question about characters and widths, but a host that answers nonsense (a step that does
// not advance, a count past the range, a stale line table after it changed the text itself) must not make the
// engine loop forever or read past the text: every answer is checked and the table is clamped at each use.

struct OGLE_engine {
    explicit OGLE_engine(OGLE& owner)
        : m_owner(owner)
    {
    }

    // The host's text as seen at one moment; fetched again after every replacement, which may move the buffer.
    struct text_span {
        const char* begin = nullptr;
        int32_t length = 0;
    };

    OGLE& m_owner;
    std::vector<int32_t> m_line_starts { 0 };
    int32_t m_sel_start = 0;
    int32_t m_sel_end = 0;
    int32_t m_active_end = 1;
    float m_preferred_x = -1.0f;

    // [text access and character steps]

    text_span text()
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        m_owner.get_text(begin, end);
        if (!begin || !end || end <= begin)
            return { begin ? begin : "", 0 };
        const auto size = end - begin;
        return { begin, static_cast<int32_t>(std::min<decltype(size)>(size, std::numeric_limits<int32_t>::max())) };
    }

    static bool is_newline(char c) { return c == '\n' || c == '\r'; }
    // Blanks are white space other than the line breaks, which end lines rather than separate words.
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
    static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    // UTF-8 steps of our own, used only when the host's answer does not move within the text.
    static int32_t utf8_next(const text_span& t, int32_t i)
    {
        ++i;
        while (i < t.length && is_continuation(t.begin[i]))
            ++i;
        return i;
    }
    static int32_t utf8_prev(const text_span& t, int32_t i)
    {
        --i;
        while (i > 0 && is_continuation(t.begin[i]))
            --i;
        return i;
    }

    // The offset after the character at i (i < length).
    int32_t step_char(const text_span& t, int32_t i)
    {
        const char* next = m_owner.next_char(t.begin + i);
        if (next > t.begin + i && next <= t.begin + t.length)
            return static_cast<int32_t>(next - t.begin);
        return utf8_next(t, i);
    }

    // Offsets for the caret keys; the result may leave [0, length] only the way the host's contract says (-1 before
    // the start, length + 1 past the end), which normalising clamps.
    int32_t next_index(const text_span& t, int32_t i)
    {
        if (i >= t.length)
            return i + 1;
        const int32_t next = m_owner.next_char_index(i);
        return next > i && next <= t.length ? next : utf8_next(t, i);
    }
    int32_t prev_index(const text_span& t, int32_t i)
    {
        if (i <= 0)
            return -1;
        if (i > t.length)
            return t.length;
        const int32_t prev = m_owner.prev_char_index(i);
        return prev >= 0 && prev < i ? prev : utf8_prev(t, i);
    }

    float measure(const text_span& t, int32_t a, int32_t b)
    {
        if (b <= a)
            return 0.0f;
        const float width = m_owner.measure_text(t.begin + a, t.begin + b);
        return std::isfinite(width) && width > 0.0f ? width : 0.0f;
    }

    // Bytes of [a, b) that fit in width, kept inside the range.
    int32_t fit(const text_span& t, int32_t a, int32_t b, float width)
    {
        if (b <= a)
            return 0;
        const int32_t count = m_owner.fit_chars(t.begin + a, t.begin + b, std::isfinite(width) ? width : 0.0f);
        return std::clamp(count, 0, b - a);
    }

    float line_height()
    {
        const float height = m_owner.line_height();
        return std::isfinite(height) && height > 0.0f ? height : 0.0f;
    }

    // [lines]

    int32_t line_count() const { return static_cast<int32_t>(m_line_starts.size()); }

    int32_t line_start(const text_span& t, int32_t line) const
    {
        return std::min(m_line_starts[static_cast<size_t>(line)], t.length);
    }
    // Where a line runs to: the next line's start, or the text end for the last line.
    int32_t line_end(const text_span& t, int32_t line) const
    {
        if (line + 1 < line_count())
            return std::min(m_line_starts[static_cast<size_t>(line) + 1], t.length);
        return t.length;
    }
    // A line's end without its line break (LF, CR or CR LF).
    static int32_t without_break(const text_span& t, int32_t a, int32_t b)
    {
        if (b > a && t.begin[b - 1] == '\n')
            --b;
        if (b > a && t.begin[b - 1] == '\r')
            --b;
        return b;
    }

    // The last line starting at or before offset; -1 before the first.
    int32_t line_of(int32_t offset) const
    {
        const auto it = std::upper_bound(m_line_starts.begin(), m_line_starts.end(), offset);
        return static_cast<int32_t>(it - m_line_starts.begin()) - 1;
    }

    // The line index a y coordinate falls on: negative above the first line, line_count() or more below the last.
    // Computed in floating point and clamped before the conversion, so far-away points cannot overflow it.
    int32_t line_at(float layout_top, float y)
    {
        const float height = line_height();
        if (height <= 0.0f)
            return 0;
        const float line = std::floor((layout_top - y) / height);
        if (std::isnan(line))
            return 0;
        if (line < 0.0f)
            return -1;
        if (line >= static_cast<float>(line_count()))
            return line_count();
        return static_cast<int32_t>(line);
    }

    // One line from start: units of blanks then a word, as many as fit in width; ends after a line break, at the
    // text end, or before the unit that does not fit. Apart from blanks at its end, which show nothing, a line never
    // exceeds the width unless it is one character: when even its first unit is too wide, it takes one character.
    int32_t build_line(const text_span& t, int32_t start, float width)
    {
        float line_width = 0.0f;
        int32_t at = start;
        bool has_unit = false;
        while (at < t.length) {
            int32_t word = at;
            while (word < t.length && is_blank(t.begin[word]))
                word = step_char(t, word);
            if (word >= t.length)
                return t.length; // trailing blanks stay on the line: they show nothing
            if (is_newline(t.begin[word]))
                return after_break(t, word);
            const int32_t word_end = word_end_at(t, word);
            const float unit_width = measure(t, at, word) + measure(t, word, word_end);
            if (line_width + unit_width > width) {
                if (has_unit)
                    return at;
                const int32_t one = step_char(t, at);
                // The break right after that character is still this line's: the newline belongs to the line it ends.
                return one < t.length && is_newline(t.begin[one]) ? after_break(t, one) : one;
            }
            line_width += unit_width;
            at = word_end;
            has_unit = true;
        }
        return t.length;
    }

    static int32_t after_break(const text_span& t, int32_t at)
    {
        if (t.begin[at] == '\r' && at + 1 < t.length && t.begin[at + 1] == '\n')
            return at + 2;
        return at + 1;
    }

    // The end of the word at word (a non-blank, non-break character), cut at a line break whatever the host thinks a
    // word is, and at least one character long.
    int32_t word_end_at(const text_span& t, int32_t word)
    {
        const char* host_end = m_owner.next_word_end(t.begin + word, t.begin + t.length);
        int32_t end = host_end > t.begin + word && host_end <= t.begin + t.length
            ? static_cast<int32_t>(host_end - t.begin)
            : step_char(t, word);
        // The caller never starts a word on a break, so a cut here still leaves at least one character.
        for (int32_t i = word + 1; i < end; ++i) {
            if (is_newline(t.begin[i]))
                return i;
        }
        return end;
    }

    void set_entry(size_t index, int32_t value)
    {
        if (index < m_line_starts.size())
            m_line_starts[index] = value;
        else
            m_line_starts.push_back(value);
    }

    void rewrap()
    {
        const text_span t = text();
        OGLE_rect layout;
        m_owner.get_layout_rect(layout);
        const float width = layout.right - layout.left;
        m_line_starts.resize(std::max<size_t>(m_line_starts.size(), 1));
        m_line_starts[0] = 0;
        size_t lines = 1;
        for (int32_t at = 0; at < t.length;) {
            const int32_t next = build_line(t, at, width);
            if (next >= t.length)
                break;
            set_entry(lines++, next);
            at = next;
        }
        // A text ending with a line break has an empty last line, so the caret can stand after the break.
        if (t.length > 0 && is_newline(t.begin[t.length - 1]))
            set_entry(lines++, t.length);
        m_line_starts.resize(lines);
        m_owner.set_content_height(static_cast<float>(lines) * line_height());
    }

    // [engine operations]

    void normalise(const text_span& t)
    {
        if (m_sel_end < m_sel_start) {
            std::swap(m_sel_start, m_sel_end);
            m_active_end ^= 1;
        }
        m_sel_start = std::clamp(m_sel_start, 0, t.length);
        m_sel_end = std::clamp(m_sel_end, 0, t.length);
    }
    void normalise() { normalise(text()); }

    int32_t& active() { return m_active_end ? m_sel_end : m_sel_start; }

    int32_t hit_test(float x, float y)
    {
        const text_span t = text();
        OGLE_rect layout;
        m_owner.get_layout_rect(layout);
        const int32_t line = line_at(layout.top, y);
        if (line < 0)
            return 0;
        if (line >= line_count())
            return t.length;
        const int32_t start = line_start(t, line);
        // A point right of a line's text lands before its line break, not on the next line.
        const int32_t end = without_break(t, start, line_end(t, line));
        float column = std::isnan(x) ? layout.left : x;
        column = std::max(layout.left, std::min(column, layout.right));
        return start + fit(t, start, end, column - layout.left);
    }

    int32_t vertical_move(int32_t offset, int32_t delta)
    {
        const text_span t = text();
        const int32_t line = std::max(line_of(offset), 0);
        if (m_preferred_x == -1.0f)
            m_preferred_x = measure(t, line_start(t, line), offset);
        const int64_t target = static_cast<int64_t>(line) + delta;
        if (target < 0)
            return 0;
        if (target >= line_count())
            return t.length;
        const auto target_line = static_cast<int32_t>(target);
        const int32_t start = line_start(t, target_line);
        const int32_t end = line_end(t, target_line);
        int32_t result = start + fit(t, start, without_break(t, start, end), m_preferred_x);
        // The whole of a wrapped line fits: its end is the next line's start, where the caret would count as the
        // next line and moving up again would land on the same offset for ever. Stay before its last character.
        if (target_line + 1 < line_count() && result >= end && end > start)
            result = std::max(prev_index(t, end), start);
        return result;
    }

    void scroll_to_caret()
    {
        const text_span t = text();
        OGLE_rect view;
        OGLE_rect layout;
        m_owner.get_view_rect(view);
        m_owner.get_layout_rect(layout);
        const float height = line_height();
        const int32_t caret = std::clamp(m_active_end ? m_sel_end : m_sel_start, 0, t.length);
        const int32_t line = std::max(line_of(caret), 0);
        const float x = layout.left + measure(t, line_start(t, line), caret);
        const float band_top = layout.top - static_cast<float>(line) * height;
        const float band_bottom = band_top - height;

        const float offset_x = view.left - layout.left;
        const float offset_y = view.bottom - layout.bottom;
        float new_x = offset_x;
        float new_y = offset_y;
        if (x < view.left)
            new_x = x - layout.left;
        else if (x > view.right)
            new_x = x - layout.left - (view.right - view.left);
        // The whole band of the caret's line is brought in, whichever end is the caret: checking one edge only
        // would leave a caret that moved up by a line just above the view.
        const bool below = band_bottom < view.bottom;
        const bool above = band_top > view.top;
        if (below && !above)
            new_y = band_bottom - layout.bottom;
        else if (above && !below)
            new_y = band_top - layout.bottom - (view.top - view.bottom);
        if (new_x != offset_x || new_y != offset_y)
            m_owner.scroll_to(new_x, new_y);
    }

    void click(float x, float y, bool extend)
    {
        m_preferred_x = -1.0f;
        const int32_t at = hit_test(x, y);
        if (!extend) {
            m_sel_start = m_sel_end = at;
            m_active_end = 1;
        } else if (at < m_sel_start) {
            m_sel_start = at;
            m_active_end = 0;
        } else {
            m_sel_end = at;
            m_active_end = 1;
        }
        normalise();
        scroll_to_caret();
    }

    void drag(float x, float y)
    {
        m_preferred_x = -1.0f;
        active() = hit_test(x, y);
        normalise();
        scroll_to_caret();
    }

    // Replaces the selection through the host; the caret goes after the new bytes.
    void replace_selection(const char* begin, int32_t length)
    {
        const int32_t start = m_sel_start;
        m_owner.replace_text(start, m_sel_end, begin, begin ? begin + length : nullptr);
        m_sel_start = m_sel_end = start + length;
        m_active_end = 1;
        rewrap();
    }

    void erase(int32_t start, int32_t end)
    {
        m_owner.replace_text(start, end, nullptr, nullptr);
        m_sel_start = m_sel_end = start;
        m_active_end = 1;
        rewrap();
    }

    void replace_range(int32_t start, int32_t end, const char* new_begin, const char* new_end)
    {
        const text_span t = text();
        start = std::clamp(start, 0, t.length);
        end = std::clamp(end, start, t.length);
        const int32_t new_length = new_begin && new_end > new_begin
            ? static_cast<int32_t>(std::min<int64_t>(new_end - new_begin, std::numeric_limits<int32_t>::max()))
            : 0;
        const int64_t delta = static_cast<int64_t>(new_length) - (end - start);
        // Offsets are 32-bit: a text that would outgrow them is refused whole rather than cut.
        if (t.length + delta > std::numeric_limits<int32_t>::max())
            return;
        const auto moved = [delta](int32_t offset) {
            return static_cast<int32_t>(std::clamp<int64_t>(offset + delta, 0, std::numeric_limits<int32_t>::max()));
        };
        if (m_sel_start >= start) {
            if (m_sel_start < end) {
                m_sel_end = moved(m_sel_end);
                if (m_sel_end < m_sel_start)
                    m_sel_start = m_sel_end = std::max(moved(m_sel_start), start);
            } else {
                m_sel_start = moved(m_sel_start);
                m_sel_end = moved(m_sel_end);
            }
        }
        m_owner.replace_text(
            start, end, new_length ? new_begin : nullptr, new_length ? new_begin + new_length : nullptr);
        rewrap();
        normalise();
    }

    void type_text(int32_t length, const char* bytes, bool extend)
    {
        if (length < 0 || (length > 0 && !bytes))
            return;
        if (length == 1) {
            key_press(static_cast<unsigned char>(bytes[0]), extend);
            return;
        }
        m_preferred_x = -1.0f;
        const text_span t = text();
        normalise(t);
        if (static_cast<int64_t>(t.length) - (m_sel_end - m_sel_start) + length > std::numeric_limits<int32_t>::max())
            return;
        replace_selection(bytes, length);
        normalise();
        scroll_to_caret();
    }

    void key_press(int32_t key, bool extend)
    {
        if (key != OGLE_key_up && key != OGLE_key_down)
            m_preferred_x = -1.0f;
        text_span t = text();
        normalise(t);
        const bool empty = m_sel_start == m_sel_end;
        switch (key) {
        case OGLE_key_home:
        case OGLE_key_end: {
            const int32_t to = key == OGLE_key_home ? 0 : t.length;
            if (extend)
                active() = to;
            else
                m_sel_start = m_sel_end = to;
            break;
        }
        case OGLE_key_backspace:
            if (!empty)
                erase(m_sel_start, m_sel_end);
            else if (m_sel_start == 0)
                m_active_end = 1;
            else
                erase(std::max(prev_index(t, m_sel_start), 0), m_sel_start);
            break;
        case OGLE_key_delete:
            if (!empty)
                erase(m_sel_start, m_sel_end);
            else if (m_sel_end >= t.length)
                m_active_end = 1;
            else
                erase(m_sel_start, std::min(next_index(t, m_sel_start), t.length));
            break;
        case OGLE_key_left:
            if (extend)
                active() = prev_index(t, active());
            else if (empty)
                m_sel_start = m_sel_end = std::max(prev_index(t, m_sel_start), 0);
            else
                m_sel_end = m_sel_start;
            break;
        case OGLE_key_right:
            if (extend)
                active() = next_index(t, active());
            else if (empty)
                m_sel_start = m_sel_end = std::min(next_index(t, m_sel_end), t.length);
            else
                m_sel_start = m_sel_end;
            break;
        case OGLE_key_up:
        case OGLE_key_down: {
            const int32_t delta = key == OGLE_key_up ? -1 : 1;
            if (extend)
                active() = vertical_move(active(), delta);
            else if (empty)
                m_sel_start = m_sel_end = vertical_move(m_sel_start, delta);
            else if (key == OGLE_key_up)
                m_sel_end = m_sel_start;
            else
                m_sel_start = m_sel_end;
            break;
        }
        default:
            // Only byte values insert. A zero byte is refused too: it would cut the text short for anything that
            // later reads it as a C string.
            if (key > 0 && key <= 255) {
                const char byte = static_cast<char>(static_cast<unsigned char>(key));
                replace_selection(&byte, 1);
            }
            break;
        }
        normalise();
        scroll_to_caret();
    }

    // The horizontal extent of the selection on one line, or false when it does not touch the line.
    bool selection_on_line(const text_span& t, const OGLE_rect& layout, int32_t line, float& left, float& right)
    {
        const int32_t start = line_start(t, line);
        const int32_t end = line_end(t, line);
        if (m_sel_start >= end || m_sel_end <= start)
            return false;
        left = m_sel_start < start ? layout.left : layout.left + measure(t, start, m_sel_start);
        const bool continues = line + 1 < line_count() && m_sel_end >= end;
        right = continues ? layout.right : layout.left + measure(t, start, m_sel_end);
        // A rectangle of width 0 means the caret to the host, and a reversed one means nothing.
        return right > left;
    }

    void draw(bool show_caret)
    {
        const text_span t = text();
        normalise(t);
        OGLE_rect view;
        OGLE_rect layout;
        m_owner.get_view_rect(view);
        m_owner.get_layout_rect(layout);
        const float height = line_height();
        if (height <= 0.0f)
            return;
        const auto band_top = [&](int32_t line) { return layout.top - static_cast<float>(line) * height; };

        // Visible lines [first, last): the line at the view's top edge through the line its bottom edge cuts.
        const float top_line = std::floor((layout.top - view.top) / height);
        const float bottom_line = std::ceil((layout.top - view.bottom) / height);
        const float count = static_cast<float>(line_count());
        const int32_t first = !(top_line > 0.0f) ? 0 : static_cast<int32_t>(std::min(top_line, count));
        const int32_t last = !(bottom_line > 0.0f) ? 0 : static_cast<int32_t>(std::min(bottom_line, count));

        if (m_sel_start != m_sel_end) {
            for (int32_t line = first; line < last; ++line) {
                float left = 0.0f;
                float right = 0.0f;
                if (selection_on_line(t, layout, line, left, right))
                    m_owner.draw_selection({ left, band_top(line) - height, right, band_top(line) });
            }
        }
        for (int32_t line = first; line < last; ++line) {
            const int32_t start = line_start(t, line);
            m_owner.draw_text(t.begin + start, t.begin + line_end(t, line), layout.left, band_top(line));
        }
        if (show_caret && m_sel_start == m_sel_end) {
            // A caret at a start shared with the end of the previous line belongs to the later line.
            const int32_t line = std::max(line_of(m_sel_start), 0);
            if (line >= first && line < last) {
                const float x = layout.left + measure(t, line_start(t, line), m_sel_start);
                m_owner.draw_selection({ x, band_top(line) - height, x, band_top(line) });
            }
        }
    }
};

// [OGLE forwarding]

OGLE::OGLE()
    : m_engine(std::make_unique<OGLE_engine>(*this))
{
}

OGLE::~OGLE() = default;

void OGLE::click(float x, float y, bool extend) { m_engine->click(x, y, extend); }

void OGLE::drag(float x, float y) { m_engine->drag(x, y); }

void OGLE::get_selection(int32_t& start, int32_t& end) const
{
    start = m_engine->m_sel_start;
    end = m_engine->m_sel_end;
}

void OGLE::set_selection(int32_t start, int32_t end)
{
    m_engine->m_sel_start = start;
    m_engine->m_sel_end = end;
    // A column remembered before the caret was put elsewhere would send the next vertical move astray.
    m_engine->m_preferred_x = -1.0f;
    m_engine->normalise();
}

void OGLE::replace_range(int32_t start, int32_t end, const char* new_begin, const char* new_end)
{
    m_engine->replace_range(start, end, new_begin, new_end);
}

void OGLE::type_text(int32_t length, const char* bytes, bool extend) { m_engine->type_text(length, bytes, extend); }

void OGLE::key_press(int32_t key, bool extend) { m_engine->key_press(key, extend); }

void OGLE::rewrap() { m_engine->rewrap(); }

void OGLE::scroll_to_caret() { m_engine->scroll_to_caret(); }

void OGLE::draw(bool show_caret) { m_engine->draw(show_caret); }

const std::vector<int32_t>& OGLE::line_starts() const { return m_engine->m_line_starts; }

int32_t OGLE::line_count() const { return m_engine->line_count(); }

int32_t OGLE::active_end() const { return m_engine->m_active_end; }

float OGLE::preferred_x() const { return m_engine->m_preferred_x; }
