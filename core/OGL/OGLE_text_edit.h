#pragma once
// OGLE: a small multi-line text-editing engine behind the editable text fields and the table's cell editor. It
// keeps the caret and the selection, wraps the text into a table of line starts, hit-tests points, moves the caret
// by characters and lines (remembering the column while moving up and down), applies the editing keys and typed
// text, scrolls the caret into view and draws the visible lines. It knows nothing about fonts, storage or drawing:
// a host derives from OGLE and answers the sixteen operations below.
//
// Text: a UTF-8 byte buffer owned by the host; every position is a byte offset into it. Coordinates: the host's
// UI units with y upwards; line i occupies the band from (layout top - (i + 1) * line height) to
// (layout top - i * line height). A line ends after LF, after CR, or after one CR LF pair.
//
// Ownership: the engine state lives inside the OGLE object and dies with it. The host owns the text.
//
// Threads: main thread only; nothing here takes a lock.
//
// Note for hosts with more than one base: an operation below that has the same name and parameters as an operation
// of another base is overridden for both at once; bridge such a host through an intermediate class.

#include <cstdint>
#include <memory>
#include <vector>

// A rectangle in the host's UI units, y upwards.
struct OGLE_rect {
    float left = 0.0f;
    float bottom = 0.0f;
    float right = 0.0f;
    float top = 0.0f;
};

// The classic key codes the engine acts on; any other byte value (1 to 255) inserts that byte.
enum OGLE_key : int32_t {
    OGLE_key_home = 1,
    OGLE_key_end = 4,
    OGLE_key_backspace = 8,
    OGLE_key_left = 28,
    OGLE_key_right = 29,
    OGLE_key_up = 30,
    OGLE_key_down = 31,
    OGLE_key_delete = 127,
};

struct OGLE_engine;

class OGLE {
public:
    OGLE();
    virtual ~OGLE();
    OGLE(const OGLE&) = delete;
    OGLE& operator=(const OGLE&) = delete;

    // Mouse: places the caret at the character boundary the point falls on. Without extend both ends go there;
    // with extend a point before the selection start moves the start (which becomes the caret), any other point
    // moves the end. Forgets the remembered column and scrolls the caret into view.
    void click(float x, float y, bool extend);
    // Moves the caret end of the selection to the point (the ends swap roles when they cross); scrolls.
    void drag(float x, float y);

    // The selection, start never after end.
    void get_selection(int32_t& start, int32_t& end) const;
    // Stores the selection ordered (a reversed pair makes the start the caret) and clamped to the text, so
    // (-99999, 99999) selects everything. Forgets the remembered column.
    void set_selection(int32_t start, int32_t end);

    // Replaces bytes [start, end) through the host, moves the selection with the change and re-wraps. The new
    // bytes may be empty (new_begin == new_end, or both null).
    void replace_range(int32_t start, int32_t end, const char* new_begin, const char* new_end);
    // Typed text: one byte is a key (key_press); anything longer replaces the selection and puts the caret after
    // the inserted bytes, so a multi-byte character goes in as one step.
    void type_text(int32_t length, const char* bytes, bool extend);
    // An editing key (OGLE_key) or a byte to insert; extend moves only the caret end of the selection.
    void key_press(int32_t key, bool extend);

    // Rebuilds the line-start table from the first line and tells the host the content height. The host calls it
    // after it changes the text or the layout width by itself.
    void rewrap();
    void scroll_to_caret();
    // Selection rectangles, the visible lines' text and, when show_caret is set and nothing is selected, the caret
    // as a rectangle of width 0.
    void draw(bool show_caret);

    // The line-start table: entry 0 is always 0, the entries rise strictly and none lies beyond the text length.
    [[nodiscard]] const std::vector<int32_t>& line_starts() const;
    [[nodiscard]] int32_t line_count() const;
    // 1 when the caret is the selection end, 0 when it is the start.
    [[nodiscard]] int32_t active_end() const;
    // The column kept while moving up and down; -1 for none.
    [[nodiscard]] float preferred_x() const;

protected:
    // The host's operations, in this order.
    // The visible rectangle.
    virtual void get_view_rect(OGLE_rect& rect) = 0;
    // The rectangle the text is laid out in, scroll offset applied.
    virtual void get_layout_rect(OGLE_rect& rect) = 0;
    // The laid-out text height changed.
    virtual void set_content_height(float height) = 0;
    // Scroll so that the view's offset from the layout's left-bottom corner becomes (x, y).
    virtual void scroll_to(float x, float y) = 0;
    virtual void get_text(const char*& begin, const char*& end) = 0;
    // Replace bytes [start, end) with [new_begin, new_end); both new pointers may be null for an erase.
    virtual void replace_text(int32_t start, int32_t end, const char* new_begin, const char* new_end) = 0;
    virtual float line_height() = 0;
    virtual float measure_text(const char* begin, const char* end) = 0;
    // Bytes of the longest prefix of [begin, end) that fits in width.
    virtual int32_t fit_chars(const char* begin, const char* end, float width) = 0;
    // Bytes of the longest suffix of [begin, end) that fits in width.
    virtual int32_t fit_chars_from_end(const char* begin, const char* end, float width) = 0;
    // Draws one line whose band top is y.
    virtual void draw_text(const char* begin, const char* end, float x, float y) = 0;
    // A selection rectangle; one of width 0 is the caret.
    virtual void draw_selection(const OGLE_rect& rect) = 0;
    // Skips blanks, then non-blanks; returns the pointer after the word.
    virtual const char* next_word_end(const char* p, const char* end) = 0;
    // The pointer after the UTF-8 character at p.
    virtual const char* next_char(const char* p) = 0;
    // The byte offset after the character at offset.
    virtual int32_t next_char_index(int32_t offset) = 0;
    // The byte offset of the character before offset; -1 at 0.
    virtual int32_t prev_char_index(int32_t offset) = 0;

private:
    friend struct OGLE_engine;
    std::unique_ptr<OGLE_engine> m_engine;
};
