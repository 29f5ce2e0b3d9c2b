/*
 * Backs the toolkit's host, skin and text services with plain fields, so a test sets inputs and
 * reads back recorded calls instead of using a real window or font. The service callbacks capture
 * the host object and read its fields when called, so a changed field counts from the next call.
 * Text callbacks go through three helpers that count bytes and multiply by the advance. Probe
 * widgets write the events they receive to a log the test supplies, and count measure and layout
 * calls.
 */
#include "core/GUI/tests/gui_test_host.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace {

// The widest line of the text in units of the fixed advance.
float fixed_width(std::string_view text, float advance)
{
    size_t widest = 0;
    size_t start = 0;
    while (start <= text.size()) {
        // A missing newline gives npos, which min turns into the text's end. Start then becomes
        // size + 1 and ends the loop; a trailing newline leaves start equal to size, so one last
        // empty line is still visited.
        const size_t end = std::min(text.find('\n', start), text.size());
        widest = std::max(widest, end - start);
        start = end + 1;
    }
    return static_cast<float>(widest) * advance;
}

// Bytes of the longest prefix (or suffix) of whole UTF-8 characters no wider than the width, each byte `advance`
// wide.
size_t fixed_fit(std::string_view text, float width, float advance, bool from_end)
{
    // UTF-8 continuation bytes have the form 10xxxxxx; a cut just before one would split a
    // character.
    const auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    size_t fitted = 0;
    while (fitted < text.size()) {
        size_t next = fitted + 1;
        if (from_end) {
            // A suffix must begin on a lead byte, so it grows backwards past continuation bytes.
            // For "aé" (3 bytes), advance 7 and width 14, the suffix fit is 2 bytes, while the
            // prefix fit is 1, as taking é too would need 21.
            while (next < text.size() && continuation(text[text.size() - next]))
                ++next;
        } else {
            while (next < text.size() && continuation(text[next]))
                ++next;
        }
        if (static_cast<float>(next) * advance > width)
            break;
        fitted = next;
    }
    return fitted;
}

// Greedy word wrapping at spaces; a word wider than the width takes a line of its own.
int32_t fixed_lines(std::string_view text, float width, float advance)
{
    if (text.empty())
        return 1;
    int32_t lines = 0;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        ++lines;
        float used = 0.0f;
        size_t pos = 0;
        while (pos < line.size()) {
            size_t word_end = line.find(' ', pos);
            if (word_end == std::string_view::npos)
                word_end = line.size();
            const float word = static_cast<float>(word_end - pos) * advance;
            // The advance added here is the space between words. With advance 7 and width 35, "aa
            // bb cc" reaches 14, then 14 + 7 + 14 = 35, which still fits; "cc" would need 56 and
            // starts line two.
            const float needed = used == 0.0f ? word : used + advance + word;
            // The used > 0 test keeps an overlong first word from adding an empty line before it;
            // the word after it wraps.
            if (used > 0.0f && needed > width) {
                ++lines;
                used = word;
            } else {
                used = needed;
            }
            pos = word_end + 1;
        }
        start = end + 1;
    }
    return lines;
}

} // namespace

gui_test_host::gui_test_host()
    : m_host(gui_host_services {
        .now = [this] { return now; },
        .frame_interval = [this] { return frame_interval; },
        .mouse_position =
            [this](float& x, float& y) {
                x = mouse_x;
                y = mouse_y;
            },
        .ui_scale = [this] { return ui_scale; },
        .double_click_seconds = [this] { return double_click; },
        .cursor_and_tooltip_update =
            [this]() -> uint8_t {
                ++cursor_updates;
                return 0;
            },
        .window_at_rect_centre = [this](const gui_rect&) { return window_bounds; },
        .get_clipboard_text =
            [this](std::string& out) {
                // Empty text counts as no text, and out is left untouched.
                if (!clipboard || clipboard->empty())
                    return false;
                out = *clipboard;
                return true;
            },
        .set_clipboard_text = [this](const std::string& text) { clipboard = text; },
        .shift_key_down = [this] { return shift; },
    })
    , m_skin(gui_skin_services {
          .image_size =
              [this](std::string_view image, int32_t& width, int32_t& height) {
                  const auto found = images.find(std::string(image));
                  if (found == images.end()) {
                      // Each failed lookup is recorded, so a name asked for twice appears twice.
                      missing_images.emplace_back(image);
                      width = 0;
                      height = 0;
                      return false;
                  }
                  width = found->second.first;
                  height = found->second.second;
                  return true;
              },
          .draw_image =
              [this](OGL_draw_context&, const gui_skin_draw& draw) {
                  // The name is copied into the record's own string, so tests can read it after
                  // the draw call has returned.
                  skin_draws.push_back({ std::string(draw.image), draw });
              },
          .draw_image_piece =
              [this](OGL_draw_context&, const gui_skin_piece_draw& draw) {
                  skin_pieces.push_back({ std::string(draw.image), draw });
              },
      })
    , m_text(gui_text_services {
          .metrics = [this](int32_t) { return font; },
          .measure = [this](int32_t, std::string_view text) { return fixed_width(text, advance); },
          .wrapped_line_count =
              [this](int32_t, std::string_view text, float width) { return fixed_lines(text, width, advance); },
          .draw =
              [this](OGL_draw_context&, const gui_text_draw& draw) {
                  text_draws.push_back({ std::string(draw.text), draw });
              },
          .font_metrics = [this](int32_t) { return font; },
          .font_measure = [this](int32_t, std::string_view text) { return fixed_width(text, advance); },
          .font_fit = [this](int32_t, std::string_view text, float width,
                          bool from_end) { return fixed_fit(text, width, advance, from_end); },
          .font_draw =
              [this](OGL_draw_context&, const gui_font_text_draw& draw) {
                  font_text_draws.push_back({ std::string(draw.text), draw });
              },
      })
{
    // Members are initialised before this body runs, so the reset happens with all three service
    // sets constructed.
    gui_reset_for_tests();
}

// The body runs before the members are destroyed, so the reset still happens while the service
// objects exist. They are declared last and so go first, ahead of the fields their callbacks read.
gui_test_host::~gui_test_host() { gui_reset_for_tests(); }

void gui_test_host::frame(const gui_rect& window, double seconds)
{
    // Only now moves; frame_interval keeps its own value whatever seconds is. With the default of
    // 0 the frame repeats the same clock time.
    now += seconds;
    gui_update_frame(window);
    (void)gui_post_frame();
}

void gui_probe_widget::note(const std::string& what)
{
    // Without a log the event is dropped. Probes given the same log show the order of events
    // across widgets.
    if (log)
        log->push_back(name + ":" + what);
}

void gui_probe_widget::measure_width(int32_t& out)
{
    // Width and height share this counter, so one call of each adds 2.
    ++measures;
    out = natural_width;
}

void gui_probe_widget::measure_height(int32_t, int32_t& out)
{
    ++measures;
    out = natural_height;
}

void gui_probe_widget::layout() { ++layouts; }

gui_mouse_response gui_probe_widget::mouse_down(float x, float y, int32_t button, int32_t click_count)
{
    // Logged before the answer is chosen, so a refused press shows too. The casts drop fractions:
    // a press at 12.7, 3.2 with button 0 and click count 2 logs "down 12,3 b0 n2" after the name.
    note("down " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)) + " b"
        + std::to_string(button) + " n" + std::to_string(click_count));
    return handles_press ? gui_mouse_response::yes() : gui_mouse_response::no();
}

gui_mouse_response gui_probe_widget::mouse_drag(float x, float y, int32_t)
{
    note("drag " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)));
    // Drags are accepted even when handles_press is false.
    return gui_mouse_response::yes();
}

void gui_probe_widget::click_up(float x, float y, int32_t)
{
    note("up " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)));
}

void gui_probe_widget::click_cancel(int32_t) { note("cancel"); }

void gui_probe_widget::focus_lost() { note("focus_lost"); }

bool gui_probe_widget::handle_key(int32_t character, int32_t key, uint32_t)
{
    note("key " + std::to_string(character) + "/" + std::to_string(key));
    // The key is logged either way; the same flag that lets the probe accept focus decides whether
    // it reports the key as handled.
    return focusable;
}
