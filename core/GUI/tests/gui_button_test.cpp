/*
 * Tests action, toggle and radio buttons: the skin row drawn for each look, the places of skin,
 * label and focus ring, the measured sizes, and what a press and release send. A fake provider
 * supplies the answers that buttons ask for and logs the calls that would change something, so a
 * test reads a click's effect from that log. Drawing ends up in lists kept by the test host, which
 * a test clears before the draw it examines. Image sizes are registered with the host before the
 * buttons are made, because a skin cell is measured from them. The last tests send clicks through
 * the toolkit's routing while buttons disappear.
 */
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The test host's font: every byte 7 units wide, ascent 10, descent 3, so the text box is ceil(13) + 3 = 16 high.
// The skins: "btn.png" is 60 x 20 per cell whatever its row count (the test registers it with rows x 20 height).

namespace {

// Every provider a button asks, with the answers the test sets and a log of the calls that change something.
class button_test_provider : public gui_command_provider,
                             public gui_controls_provider,
                             public gui_radio_button_provider,
                             public gui_text_provider {
public:
    bool enabled = true;
    float value = 0.0f;
    // -1 stands for no selection and matches none of the options the tests use.
    int32_t selection = -1;
    std::string text;
    std::vector<std::string> log;
    std::function<void()> on_execute;
    // Nothing is ever removed from this list, so change_text also sends to buttons already
    // deleted. The dynamic text test depends on that.
    std::vector<UTL_postcard> postcards;

    // gui_command_provider and gui_controls_provider share is_enabled(id).
    bool is_enabled(int32_t) override { return enabled; }
    void execute(int32_t id) override
    {
        // Logged before the hook runs, because the hook may delete the button that is making this
        // call.
        log.push_back("execute " + std::to_string(id));
        if (on_execute)
            on_execute();
    }
    void get_range(int32_t, float& minimum, float& maximum) override
    {
        minimum = 0.0f;
        maximum = 1.0f;
    }
    float get_value(int32_t) override { return value; }
    void set_value(int32_t id, float to) override
    {
        // std::to_string writes six decimals, as in "set 5 1.000000", and the expected entries are
        // built with the same function.
        log.push_back("set " + std::to_string(id) + " " + std::to_string(to));
        value = to;
    }
    void begin_change(int32_t id) override { log.push_back("begin " + std::to_string(id)); }
    void end_change(int32_t id) override { log.push_back("end " + std::to_string(id)); }
    float get_step(int32_t) override { return 0.0f; }
    void get_detents(int32_t, std::vector<float>& out) override { out.clear(); }
    void add_change_listener(int32_t, const UTL_postcard& postcard) override { postcards.push_back(postcard); }
    bool is_enabled(int32_t, int32_t) override { return enabled; }
    void set_selection(int32_t group, int32_t option) override
    {
        log.push_back("select " + std::to_string(group) + " " + std::to_string(option));
        // One selection is kept whatever the group, which is enough while a test uses a single
        // group.
        selection = option;
    }
    int32_t get_selection(int32_t) override { return selection; }
    void get_text(int32_t, std::string& out) override { out = text; }
    bool set_text(int32_t, const std::string&) override { return false; }
    bool can_edit(int32_t) override { return false; }
    void change_text(std::string to)
    {
        // The new text is in place before the postcards go out, so a listener that reads it at
        // once gets the new one. No listener may register another postcard during the loop, since
        // growing the vector would invalidate the iteration.
        text = std::move(to);
        for (UTL_postcard& postcard : postcards)
            postcard.send();
    }
};

enum class button_kind { action, toggle, radio };

struct button_config {
    const char* name;
    button_kind kind;
    bool disableable;
    bool hover;
    // Number of cells stacked in the skin image. The test sizes the image from it and also expects
    // the button to work out the same number from its options.
    int32_t rows;
    // Skin row per state (normal, pressed, hover, checked, pressed+checked, disabled, disabled+checked); -1 for a
    // state the class never shows.
    std::array<int32_t, gui_button_state_count> expected;
};

// Makes a button without a parent, so the caller owns it. The three constructors order their
// arguments differently: the radio button takes its group, 4, ahead of its option, 7. The toggle
// has no hover argument, so config.hover has no effect on it.
std::unique_ptr<gui_basic_button> make_button(const button_config& config, button_test_provider& provider,
    const std::string& skin = "btn.png", bool stretch = false)
{
    std::unique_ptr<gui_basic_button> button;
    switch (config.kind) {
    case button_kind::action:
        button = std::make_unique<gui_action_button>(
            nullptr, skin, "focus.png", 7, config.disableable, stretch, &provider, 3, 0, config.hover, 0);
        break;
    case button_kind::toggle:
        button = std::make_unique<gui_toggle_button>(
            nullptr, skin, "focus.png", 7, config.disableable, stretch, &provider, 3, 0);
        break;
    case button_kind::radio:
        button = std::make_unique<gui_radio_button>(
            nullptr, skin, "focus.png", 4, 7, stretch, &provider, 3, config.disableable, config.hover);
        break;
    }
    return button;
}

// Puts the provider and the pointer into a state's situation.
void enter_state(int32_t state, const button_config& config, button_test_provider& provider, gui_test_host& host)
{
    const bool checked
        = state == gui_button_checked || state == gui_button_pressed_checked || state == gui_button_disabled_checked;
    provider.enabled = state != gui_button_disabled && state != gui_button_disabled_checked;
    // Both sources of the checked look are set, so one function serves all kinds: a toggle reads
    // the value, and a radio button compares the selection with its option, 7 in make_button.
    provider.value = checked ? 1.0f : 0.0f;
    provider.selection = checked ? 7 : -1;
    (void)config;
    // Hover: the pointer on the button; elsewhere far away.
    host.mouse_x = state == gui_button_hover ? 60.0f : 500.0f;
    host.mouse_y = state == gui_button_hover ? 35.0f : 500.0f;
}

// Measures 100 x 30 with its centre at 60, 35, the point used for hovering and pressing.
constexpr gui_rect k_bounds { 10, 20, 110, 50 };

} // namespace

TEST(gui_button, each_class_draws_the_skin_row_of_each_visual_state)
{
    // Rows close up where a class has no use for a look, and disabled rows come first. A plain
    // toggle therefore uses rows 0 to 3, while a disableable one has its two disabled looks in 0
    // and 1 and starts the normal look at 2. An action button has a single disabled row, so its
    // normal look is row 1.
    const button_config configs[] = {
        { "action", button_kind::action, false, false, 2, { 0, 1, -1, -1, -1, -1, -1 } },
        { "action, hover", button_kind::action, false, true, 3, { 0, 1, 2, -1, -1, -1, -1 } },
        { "action, disableable", button_kind::action, true, false, 3, { 1, 2, -1, -1, -1, 0, -1 } },
        { "action, disableable, hover", button_kind::action, true, true, 4, { 1, 2, 3, -1, -1, 0, -1 } },
        { "toggle", button_kind::toggle, false, false, 4, { 0, 1, -1, 2, 3, -1, -1 } },
        { "toggle, disableable", button_kind::toggle, true, false, 6, { 2, 3, -1, 4, 5, 0, 1 } },
        { "radio", button_kind::radio, false, false, 4, { 0, 1, -1, 2, 3, -1, -1 } },
        { "radio, hover", button_kind::radio, false, true, 5, { 0, 1, 2, 3, 4, -1, -1 } },
        { "radio, disableable", button_kind::radio, true, false, 6, { 2, 3, -1, 4, 5, 0, 1 } },
        { "radio, disableable, hover", button_kind::radio, true, true, 7, { 2, 3, 4, 5, 6, 0, 1 } },
    };
    for (const button_config& config : configs) {
        gui_test_host host;
        // The height grows with the rows, so a cell stays 60 x 20 in every configuration and the
        // drawing checks hold for all of them.
        host.images["btn.png"] = { 60, 20 * config.rows };
        OGL_draw_context context;
        button_test_provider provider;
        std::unique_ptr<gui_basic_button> button = make_button(config, provider);
        button->set_bounds(k_bounds);
        EXPECT_EQ(button->skin_rows(), config.rows) << config.name;
        for (int32_t state = 0; state < gui_button_state_count; ++state) {
            const int32_t row = config.expected[static_cast<size_t>(state)];
            if (row < 0)
                continue;
            enter_state(state, config, provider, host);
            const bool pressed = state == gui_button_pressed || state == gui_button_pressed_checked;
            if (pressed) {
                // The press carries its own point, while the host's pointer stays at 500, 500. The
                // hover look therefore cannot get mixed up with the pressed one, even in
                // configurations that have both.
                EXPECT_EQ(button->mouse_down(60.0f, 35.0f, 0, 1), gui_mouse_response::yes());
            }
            EXPECT_EQ(button->get_visual_state(), state) << config.name << " state " << state;
            // Drops what earlier states drew, so that the single entry expected next belongs to
            // this state.
            host.skin_draws.clear();
            button->draw(context, k_bounds, k_bounds);
            ASSERT_EQ(host.skin_draws.size(), 1U) << config.name;
            const gui_skin_draw& drawn = host.skin_draws[0].draw;
            EXPECT_EQ(host.skin_draws[0].image, "btn.png");
            EXPECT_EQ(drawn.row, row) << config.name << " state " << state;
            EXPECT_EQ(drawn.rows, config.rows) << config.name;
            EXPECT_EQ(drawn.columns, 1);
            EXPECT_EQ(drawn.column, 0);
            EXPECT_EQ(drawn.rect, k_bounds);
            // Not stretched: natural size, centred.
            EXPECT_EQ(drawn.horizontal_mode, 1);
            EXPECT_EQ(drawn.vertical_mode, 1);
            EXPECT_EQ(drawn.colour_index, 51);
            EXPECT_EQ(drawn.image_type, config.kind == button_kind::radio ? 1 : 0) << config.name;
            // Ends the press without a click, or the states that follow would start with the
            // button still held down.
            if (pressed)
                button->click_cancel(0);
        }
    }
}

TEST(gui_button, stretched_skins_and_the_image_left_gap_choose_the_draw_modes)
{
    gui_test_host host;
    host.images["btn.png"] = { 60, 40 };
    OGL_draw_context context;
    button_test_provider provider;
    struct case_row {
        const char* name;
        bool stretch;
        int32_t aspect;
        int32_t gap;
        int32_t horizontal;
        int32_t vertical;
        gui_rect skin;
    };
    // The 60 x 20 cell centred on 60, 35 covers 30 to 90 and 25 to 45. With the image at the left
    // it starts at the left bound instead, 10 to 70, and stays centred vertically. A stretched
    // skin fills the bounds.
    const case_row rows[] = {
        { "natural size", false, 0, 0, 1, 1, { 30, 25, 90, 45 } },
        { "stretched, three-slice", true, 0, 0, 3, 3, { 10, 20, 110, 50 } },
        { "stretched with an aspect", true, 1, 0, 4, 4, { 10, 20, 110, 50 } },
        { "image left of the label", false, 0, 8, 0, 1, { 10, 25, 70, 45 } },
    };
    for (const case_row& row : rows) {
        gui_action_button button(nullptr, "btn.png", "", 1, false, row.stretch, &provider, 3, row.aspect, false, 2);
        button.set_bounds(k_bounds);
        // The gap is what moves the image to the left; rows with a gap of 0 keep the layout from
        // the constructor.
        if (row.gap != 0)
            button.set_skin_layout(2, { 0, 1, 0, 0, 0, 0, 0 }, row.gap);
        host.skin_draws.clear();
        button.draw(context, k_bounds, k_bounds);
        ASSERT_EQ(host.skin_draws.size(), 1U);
        EXPECT_EQ(host.skin_draws[0].draw.horizontal_mode, row.horizontal) << row.name;
        EXPECT_EQ(host.skin_draws[0].draw.vertical_mode, row.vertical) << row.name;
        EXPECT_EQ(host.skin_draws[0].draw.aspect_mode, row.aspect) << row.name;
        EXPECT_EQ(host.skin_draws[0].draw.image_type, 2);
        // The skin rectangle uses mode 4 for every stretch.
        EXPECT_EQ(button.get_skin_rect(), row.skin) << row.name;
        EXPECT_EQ(button.get_content_rect(), row.skin) << row.name;
    }
}

TEST(gui_button, labels_are_centred_in_their_bands_and_dimmed_when_disabled)
{
    gui_test_host host;
    host.images["btn.png"] = { 60, 60 };
    OGL_draw_context context;
    button_test_provider provider;
    gui_widget parent(nullptr, 0);
    // The parent's alpha reaches the label: 0.8 while enabled, and half of that, 0.4, when the
    // button is disabled.
    parent.set_alpha(0.8f);
    auto* button = new gui_action_button(&parent, "btn.png", "", 1, true, false, &provider, 3, 0, false, 0);
    struct line {
        std::string text;
        float baseline;
    };
    struct case_row {
        const char* name;
        std::string label;
        gui_rect bounds;
        bool enabled;
        std::vector<line> lines;
        float alpha;
    };
    // Y grows upwards, so the first of two lines has the larger baseline. Their baselines, 38 and
    // 22, are one text box of 16 apart. A block higher than the button is still centred and sticks
    // out by 1 at both ends.
    const case_row rows[] = {
        // Block 16 in 30: 7 free on each side, band [27, 43], baseline ceil(35 - 5).
        { "one line", "OK", { 10, 20, 110, 50 }, true, { { "OK", 30.0f } }, 0.8f },
        // Height 31 and text box 16 differ in parity: the band [27, 44] moves up by one, ceil(36.5 - 5).
        { "odd height", "OK", { 10, 20, 110, 51 }, true, { { "OK", 32.0f } }, 0.8f },
        // Block 32 in 30: (30 - 32) / 2 = -1, bands [35, 51] and [19, 35].
        { "two lines", "Ab\nCd", { 10, 20, 110, 50 }, true, { { "Ab", 38.0f }, { "Cd", 22.0f } }, 0.8f },
        { "disabled", "OK", { 10, 20, 110, 50 }, false, { { "OK", 30.0f } }, 0.4f },
    };
    for (const case_row& row : rows) {
        provider.enabled = row.enabled;
        button->set_label(row.label);
        button->set_bounds(row.bounds);
        host.text_draws.clear();
        button->draw(context, row.bounds, row.bounds);
        ASSERT_EQ(host.text_draws.size(), row.lines.size()) << row.name;
        for (size_t index = 0; index < row.lines.size(); ++index) {
            const gui_text_draw& drawn = host.text_draws[index].draw;
            EXPECT_EQ(host.text_draws[index].text, row.lines[index].text) << row.name;
            EXPECT_EQ(drawn.baseline, row.lines[index].baseline) << row.name << " line " << index;
            // A centred label is placed by its middle, halfway between 10 and 110, and may use the
            // full width of 100.
            EXPECT_EQ(drawn.x, 60.0f) << row.name;
            EXPECT_EQ(drawn.alignment, 1);
            EXPECT_EQ(drawn.width_limit, 100.0f);
            EXPECT_FLOAT_EQ(drawn.alpha, row.alpha) << row.name;
            EXPECT_FALSE(drawn.wrap);
            EXPECT_EQ(drawn.style, 3);
        }
    }

    // Beside an image: left-aligned from the gap past the skin cell; the limit is what remains.
    provider.enabled = true;
    button->set_label("Label");
    // Keeps the rows that this disableable button already had, normal 1, pressed 2 and disabled 0,
    // and adds the gap of 6 that puts the label beside the image.
    button->set_skin_layout(3, { 1, 2, 0, 0, 0, 0, 0 }, 6);
    host.text_draws.clear();
    button->draw(context, k_bounds, k_bounds);
    ASSERT_EQ(host.text_draws.size(), 1U);
    EXPECT_EQ(host.text_draws[0].draw.x, 10.0f + 6.0f + 60.0f);
    EXPECT_EQ(host.text_draws[0].draw.alignment, 0);
    // 34 units remain, one less than the 35 that "Label" needs. The limit states the free space
    // and does not follow the text.
    EXPECT_EQ(host.text_draws[0].draw.width_limit, 100.0f - 60.0f - 6.0f);

    // An empty label draws no text.
    button->set_label("");
    host.text_draws.clear();
    button->draw(context, k_bounds, k_bounds);
    EXPECT_TRUE(host.text_draws.empty());
}

TEST(gui_button, measures_from_the_skin_the_widest_label_and_the_wrapped_block)
{
    gui_test_host host;
    host.images["btn.png"] = { 60, 40 };
    button_test_provider provider;
    gui_action_button button(nullptr, "btn.png", "", 1, false, false, &provider, 3, 0, false, 0);
    int32_t width = 0;
    int32_t height = 0;

    button.measure_width(width);
    EXPECT_EQ(width, 60) << "the skin alone";
    button.measure_height(60, height);
    EXPECT_EQ(height, 20);

    // 17 characters of 7 units, plus the insets on both sides.
    button.set_label("a long label here");
    button.set_label_inset(5);
    button.measure_width(width);
    EXPECT_EQ(width, 119 + 10);
    // The minimum is a floor for the result: 200 wins over the 129 measured before. It has to go
    // back to 0 afterwards, or it would hide the widths measured next.
    button.set_minimum_width(200);
    button.measure_width(width);
    EXPECT_EQ(width, 200);
    button.set_minimum_width(0);
    button.set_label_inset(0);

    // One checked look with a longer text: every state's label counts.
    button.set_state_label(gui_button_checked, "a much longer label text");
    button.measure_width(width);
    EXPECT_EQ(width, 24 * 7);
    // Replaces the label of every look, the checked one included; otherwise its 168 would still
    // count when the width is expected to be 85 at the end.
    button.set_label("a long label here");

    // Two lines raise the height to two text boxes.
    button.set_label("one\ntwo");
    button.measure_height(100, height);
    // Two text boxes of 16 are higher than the skin cell of 20, and the larger of the two decides.
    EXPECT_EQ(height, 32);

    // Wrapped at 60: "a long label here" takes three lines; the width no longer counts the label.
    button.set_label("a long label here");
    // A line of 60 holds 8 characters of 7. "a long" fits, but adding "label" does not, and "label
    // here" would need 70, so the words fall into three lines.
    button.set_wrap(true);
    button.measure_width(width);
    EXPECT_EQ(width, 60);
    button.measure_height(60, height);
    EXPECT_EQ(height, 3 * 16);

    // Image left of the label: skin + gap + label.
    button.set_wrap(false);
    button.set_label("abc");
    button.set_skin_layout(2, { 0, 1, 0, 0, 0, 0, 0 }, 4);
    button.measure_width(width);
    EXPECT_EQ(width, 60 + 4 + 21);

    // With an aspect the height follows the width: width x (40 / 60) / 2 rows.
    gui_action_button aspect(nullptr, "btn.png", "", 1, false, true, &provider, 3, 1, false, 0);
    // At a width of 90 the whole image would be 60 high, and one of its two rows is half of that.
    aspect.measure_height(90, height);
    EXPECT_EQ(height, 30);
}

TEST(gui_button, a_click_fires_on_release_inside_the_click_rectangle_only)
{
    gui_test_host host;
    host.images["btn.png"] = { 60, 40 };
    button_test_provider provider;
    // Skin 60 x 20 centred in 200 x 100: skin {70, 40, 130, 60}, click area 10 more around it.
    gui_action_button button(nullptr, "btn.png", "focus.png", 9, false, false, &provider, 3, 0, false, 0);
    // Far larger than the skin, so that points inside the bounds but outside the click area can be
    // tested.
    button.set_bounds({ 0, 0, 200, 100 });
    EXPECT_EQ(button.get_click_rect(), (gui_rect { 60, 30, 140, 70 }));

    struct case_row {
        const char* name;
        float down_x, down_y;
        float up_x, up_y;
        bool enabled;
        bool pressed_look;
        bool fires;
    };
    // The points 60, 30 and 140, 70 are the exact corners of the click area, so both ends of each
    // side belong to it.
    const case_row rows[] = {
        { "inside", 100, 50, 100, 50, true, true, true },
        { "edges included", 60, 30, 140, 70, true, true, true },
        { "press inside, release outside", 100, 50, 150, 50, true, true, false },
        // Only the release point is tested: a press beside the skin takes the mouse without the pressed look.
        { "press outside, release inside", 10, 10, 100, 50, true, false, true },
        { "disabled", 100, 50, 100, 50, false, false, false },
    };
    for (const case_row& row : rows) {
        provider.enabled = row.enabled;
        provider.log.clear();
        // The press is taken wherever it lands, even by a disabled button. Whether it becomes a
        // click is decided at the release.
        EXPECT_EQ(button.mouse_down(row.down_x, row.down_y, 0, 1), gui_mouse_response::yes()) << row.name;
        // The pressed look stays wherever the mouse goes while held.
        EXPECT_EQ(button.mouse_drag(190.0f, 90.0f, 0), gui_mouse_response::yes());
        // Checked after the drag to 190, 90, which is outside the click area, so the look depends
        // on where the press began and not on where the pointer is now.
        EXPECT_EQ(button.get_visual_state() == gui_button_pressed, row.pressed_look) << row.name;
        if (!row.enabled) {
            EXPECT_TRUE(button.is_pressed()) << "the flag is set; the disabled look wins";
            EXPECT_EQ(button.get_visual_state(), gui_button_disabled);
        }
        // The release clears the flag in every case, but calls execute just when the button is
        // enabled and the point lies in the click area.
        button.click_up(row.up_x, row.up_y, 0);
        EXPECT_FALSE(button.is_pressed());
        EXPECT_EQ(provider.log, row.fires ? std::vector<std::string> { "execute 9" } : std::vector<std::string> {})
            << row.name;
    }

    // A cancelled press clears the look and fires nothing.
    provider.enabled = true;
    provider.log.clear();
    (void)button.mouse_down(100.0f, 50.0f, 0, 1);
    button.click_cancel(0);
    EXPECT_FALSE(button.is_pressed());
    EXPECT_TRUE(provider.log.empty());

    // The button cursor over the click area of an enabled button only.
    int32_t cursor = -1;
    host.mouse_x = 65.0f;
    host.mouse_y = 35.0f;
    // 65, 35 is left of the skin, which starts at 70, but inside the click area, which starts at
    // 60. The host's pointer is moved along with the arguments so that both tell the same place.
    EXPECT_EQ(button.get_cursor(65.0f, 35.0f, cursor), gui_mouse_response::yes());
    EXPECT_EQ(cursor, gui_cursor_button);
    // Set back to -1 so that the refusals that follow can be seen to leave the cursor untouched.
    cursor = -1;
    host.mouse_x = 20.0f;
    EXPECT_EQ(button.get_cursor(20.0f, 35.0f, cursor), gui_mouse_response::no());
    host.mouse_x = 65.0f;
    provider.enabled = false;
    EXPECT_EQ(button.get_cursor(65.0f, 35.0f, cursor), gui_mouse_response::no());
    EXPECT_EQ(cursor, -1);
    EXPECT_FALSE(button.accepts_focus());
    provider.enabled = true;
    EXPECT_TRUE(button.accepts_focus());
}

TEST(gui_button, a_toggle_flips_its_value_between_one_change_calls)
{
    gui_test_host host;
    // Four rows of 20 x 20, one for each look of a toggle that cannot be disabled.
    host.images["check.png"] = { 20, 80 };
    button_test_provider provider;
    gui_toggle_button toggle(nullptr, "check.png", "", 5, false, false, &provider, 3, 0);
    toggle.set_bounds({ 0, 0, 100, 20 });
    // The whole bounds are the click area.
    EXPECT_EQ(toggle.get_click_rect(), (gui_rect { 0, 0, 100, 20 }));
    struct case_row {
        float before;
        bool checked_look;
        float after;
    };
    // 0.5 counts as unchecked for the look (int(0.5) is 0) but is not 0 for the click.
    const case_row rows[] = { { 0.0f, false, 1.0f }, { 1.0f, true, 0.0f }, { 0.5f, false, 0.0f }, { -2.0f, true, 0.0f } };
    for (const case_row& row : rows) {
        provider.value = row.before;
        provider.log.clear();
        EXPECT_EQ(toggle.is_checked(), row.checked_look) << row.before;
        (void)toggle.mouse_down(2.0f, 2.0f, 0, 1);
        // Released near the opposite corner, well away from the 20 wide box in the middle. It
        // still clicks, because the whole bounds count for a toggle.
        toggle.click_up(98.0f, 18.0f, 0);
        EXPECT_EQ(provider.value, row.after) << row.before;
        // The value is set once, between begin_change and end_change, so a provider can treat a
        // click as one finished change.
        EXPECT_EQ(provider.log,
            (std::vector<std::string> { "begin 5", "set 5 " + std::to_string(row.after), "end 5" }));
    }
}

TEST(gui_button, a_radio_button_selects_its_option_in_its_group)
{
    gui_test_host host;
    host.images["radio.png"] = { 20, 80 };
    button_test_provider provider;
    gui_radio_button first(nullptr, "radio.png", "", 3, 10, false, &provider, 3, false, false);
    gui_radio_button second(nullptr, "radio.png", "", 3, 11, false, &provider, 3, false, false);
    first.set_bounds({ 0, 0, 100, 20 });
    second.set_bounds({ 0, 20, 100, 40 });
    // A radio button's widget id is its option, and the group is kept apart from it.
    EXPECT_EQ(first.id(), 10);
    EXPECT_EQ(first.group_id(), 3);
    // No selection yet: both unchecked.
    EXPECT_FALSE(first.is_checked());
    EXPECT_FALSE(second.is_checked());
    (void)second.mouse_down(50.0f, 30.0f, 0, 1);
    second.click_up(50.0f, 30.0f, 0);
    // A single call goes out, and no call tells the first button to let go.
    EXPECT_EQ(provider.log, (std::vector<std::string> { "select 3 11" }));
    EXPECT_TRUE(second.is_checked());
    // Each button compares the provider's selection with its own option whenever it is asked, so
    // storing 11 unchecks the button for 10 without a message between them.
    EXPECT_FALSE(first.is_checked());
    EXPECT_EQ(second.get_visual_state(), gui_button_checked);
    (void)first.mouse_down(50.0f, 10.0f, 0, 1);
    first.click_up(50.0f, 10.0f, 0);
    EXPECT_TRUE(first.is_checked());
    EXPECT_FALSE(second.is_checked());

    // A stretched radio button clicks only around its skin.
    gui_radio_button stretched(nullptr, "radio.png", "", 3, 12, true, &provider, 3, false, false);
    stretched.set_bounds({ 0, 0, 100, 20 });
    EXPECT_EQ(stretched.get_click_rect(), stretched.get_content_rect());
}

TEST(gui_button, the_focus_ring_rings_the_bounds_or_the_content)
{
    gui_test_host host;
    host.images["btn.png"] = { 60, 40 };
    host.images["check.png"] = { 20, 80 };
    OGL_draw_context context;
    button_test_provider provider;
    gui_widget_controller controller("buttons");
    auto* root = new gui_widget(nullptr, 0);
    controller.set_root_widget(root);
    auto* action = new gui_action_button(root, "btn.png", "focus.png", 1, false, false, &provider, 3, 0, false, 0);
    auto* toggle = new gui_toggle_button(root, "check.png", "focus.png", 2, false, false, &provider, 3, 0);
    auto* bare = new gui_action_button(root, "btn.png", "", 3, false, false, &provider, 3, 0, false, 0);
    root->layout_tree(gui_rect { 0, 0, 300, 200 });
    // Set after the tree's layout, so that the layout cannot replace the rectangles the test
    // relies on.
    action->set_bounds({ 10, 20, 110, 50 });
    toggle->set_bounds({ 10, 60, 110, 90 });
    bare->set_bounds({ 10, 100, 110, 130 });
    gui_set_root_controller(&controller, 0);

    struct case_row {
        const char* name;
        gui_basic_button* button;
        bool ring;
        gui_rect rect;
    };
    // The ring lies 2 outside what it surrounds: the action button's bounds 10, 20, 110, 50 become
    // 8, 18, 112, 52, and the check box's cell grows in the same way.
    const case_row rows[] = {
        { "action: the bounds", action, true, { 8, 18, 112, 52 } },
        // The check box's 20 x 20 cell centred in the bounds: {50, 65, 70, 85}.
        { "toggle: the content", toggle, true, { 48, 63, 72, 87 } },
        { "no focus image", bare, false, {} },
    };
    for (const case_row& row : rows) {
        host.skin_draws.clear();
        row.button->draw(context, row.button->bounds(), row.button->bounds());
        EXPECT_EQ(host.skin_draws.size(), 1U) << row.name << ": no ring without the focus";
        // Even the button without a focus image accepts the focus; it merely draws nothing to show
        // it. Taking it here also moves it away from the button of the row before.
        ASSERT_TRUE(gui_take_focus(row.button)) << row.name;
        host.skin_draws.clear();
        row.button->draw(context, row.button->bounds(), row.button->bounds());
        ASSERT_EQ(host.skin_draws.size(), row.ring ? 2U : 1U) << row.name;
        if (!row.ring)
            continue;
        // The second entry, because the ring is drawn after the skin and so lies over it.
        const gui_skin_draw& ring = host.skin_draws[1].draw;
        EXPECT_EQ(host.skin_draws[1].image, "focus.png");
        EXPECT_EQ(ring.rect, row.rect) << row.name;
        EXPECT_EQ(ring.horizontal_mode, 3);
        EXPECT_EQ(ring.vertical_mode, 3);
        EXPECT_EQ(ring.rows, 1);
        EXPECT_EQ(ring.alpha, 1.0f);
    }
    // The controller lives on the stack, so it is uninstalled before it goes out of scope.
    gui_set_root_controller(nullptr, 0);
}

TEST(gui_button, a_dynamic_text_button_reads_its_label_and_grows_when_it_changes)
{
    gui_test_host host;
    host.images["btn.png"] = { 60, 40 };
    OGL_draw_context context;
    button_test_provider provider;
    provider.text = "Install";
    gui_widget parent(nullptr, 0);
    auto* button = new gui_action_button_dynamic_text(
        &parent, "btn.png", "", 4, false, false, &provider, &provider, 3, 0, false);
    // The constructor registers for text changes by itself; without this postcard the button would
    // keep its old size when the text grows.
    ASSERT_EQ(provider.postcards.size(), 1U);
    EXPECT_EQ(button->get_text(), "Install");
    EXPECT_EQ(button->describe_widget(), "Install");
    // "Install" needs 49, less than the skin's 60, so the skin decides the width, and likewise the
    // height.
    EXPECT_EQ(button->cached_width(), 60);
    EXPECT_EQ(button->cached_height(60), 20);
    // Starts both widgets with no layout pending, so that the flags seen after the change can come
    // from nothing else.
    parent.clear_layout_flags(gui_layout_all);
    button->clear_layout_flags(gui_layout_all);

    provider.change_text("Install\nnow, at once");
    // The flags are read before the sizes are asked for, as measuring again may clear them.
    EXPECT_NE(button->layout_flags() & gui_height_stale, 0);
    EXPECT_NE(parent.layout_flags() & gui_height_stale, 0) << "the parent is told";
    // The longer line, "now, at once", has 12 characters and now beats the skin.
    EXPECT_EQ(button->cached_width(), 12 * 7);
    EXPECT_EQ(button->cached_height(84), 32);
    button->set_bounds({ 0, 0, 84, 32 });
    host.text_draws.clear();
    button->draw(context, button->bounds(), button->bounds());
    ASSERT_EQ(host.text_draws.size(), 2U);
    EXPECT_EQ(host.text_draws[1].text, "now, at once");

    // Gone: the provider's postcard no longer reaches it.
    delete button;
    // The postcard is still in the provider's list and is sent once more. It must find its
    // receiver gone and do nothing, or it would reach into freed memory.
    provider.change_text("later");
}

TEST(gui_button, a_button_deleted_or_closed_by_its_own_click_is_not_touched_again)
{
    // Through the toolkit's routing, as the shell delivers a click.
    enum class how { delete_button, delete_siblings, close_controller };
    for (const how what : { how::delete_button, how::delete_siblings, how::close_controller }) {
        gui_test_host host;
        host.images["btn.png"] = { 60, 40 };
        button_test_provider provider;
        // Made with new because its end differs by case: after close_later the toolkit deletes it,
        // and in the other cases the test does.
        auto* controller = new gui_widget_controller("dialog");
        auto* root = new gui_widget(nullptr, 0);
        controller->set_root_widget(root);
        auto* button = new gui_action_button(root, "btn.png", "focus.png", 1, false, false, &provider, 3, 0, false, 0);
        gui_set_root_controller(controller, 0);
        host.frame({ 0, 0, 200, 100 });
        button->set_bounds({ 0, 0, 200, 100 });
        // Runs inside the button's own click, with click_up still on the call stack. When it
        // returns the button may no longer exist, so neither the button nor the routing may touch
        // it after execute.
        provider.on_execute = [&] {
            switch (what) {
            case how::delete_button:
                delete button;
                break;
            case how::delete_siblings:
                root->delete_children();
                break;
            case how::close_controller:
                controller->close_later();
                break;
            }
        };
        ASSERT_EQ(gui_mouse_down(gui_mouse_event { 100.0f, 50.0f, 0, 1, host.now }, 1), 0);
        // The toolkit remembers which widget took the press, and this pointer would dangle if
        // deleting the widget did not clear it.
        EXPECT_EQ(gui_pressed_widget(0), button);
        EXPECT_EQ(gui_mouse_up(gui_mouse_event { 100.0f, 50.0f, 0, 1, host.now }), 0);
        EXPECT_EQ(provider.log, (std::vector<std::string> { "execute 1" }));
        EXPECT_EQ(gui_pressed_widget(0), nullptr);
        if (what == how::close_controller) {
            EXPECT_EQ(button->get_visual_state(), gui_button_normal) << "still alive until the frame ends";
            // The end of this frame carries out the close, which also uninstalls the controller;
            // deleting it here as well would free it twice.
            host.frame({ 0, 0, 200, 100 });
            EXPECT_EQ(gui_get_root_controller(), nullptr);
        } else {
            // The deleted button has removed itself from its parent, so the root holds no stale
            // child when the controller is deleted.
            EXPECT_EQ(root->child_count(), 0);
            gui_set_root_controller(nullptr, 0);
            delete controller;
        }
    }
}

TEST(gui_button, a_release_clicks_only_the_button_that_took_the_press)
{
    // A press on A, then the screen changes under the held mouse: A goes and B takes its place under the pointer
    // before the release. The release reaches B through the toolkit's routing, or straight as a script's click
    // delivers it to what it pressed; either way B never took the press and must not click.
    enum class route { toolkit, straight };
    for (const route how : { route::toolkit, route::straight }) {
        SCOPED_TRACE(how == route::toolkit ? "toolkit" : "straight");
        gui_test_host host;
        host.images["btn.png"] = { 60, 40 };
        button_test_provider provider;
        auto* controller = new gui_widget_controller("wizard");
        auto* root = new gui_widget(nullptr, 0);
        controller->set_root_widget(root);
        auto* a = new gui_action_button(root, "btn.png", "focus.png", 1, false, false, &provider, 3, 0, false, 0);
        gui_set_root_controller(controller, 0);
        host.frame({ 0, 0, 200, 100 });
        a->set_bounds({ 0, 0, 200, 100 });
        // The same event serves for press and release, and both buttons fill the same bounds.
        // Position therefore cannot tell A from B; just the record of who took the press can.
        const gui_mouse_event at { 100.0f, 50.0f, 0, 1, host.now };
        if (how == route::toolkit)
            ASSERT_EQ(gui_mouse_down(at, 1), 0);
        else
            ASSERT_EQ(a->mouse_down(at.x, at.y, 0, 1), gui_mouse_response::yes());

        // Deleted while it holds the press, so the release that follows has no rightful receiver.
        delete a;
        // Given the id 2, so that a log entry would show which of the two buttons fired.
        auto* b = new gui_action_button(root, "btn.png", "focus.png", 2, false, false, &provider, 3, 0, false, 0);
        b->set_bounds({ 0, 0, 200, 100 });
        if (how == route::toolkit)
            (void)gui_mouse_up(at);
        else
            b->click_up(at.x, at.y, 0);
        // B lies under the pointer and is enabled, but it has no press of its own, so the release
        // must neither fire it nor change its look.
        EXPECT_EQ(provider.log, std::vector<std::string> {});
        EXPECT_EQ(b->get_visual_state(), gui_button_normal);

        // B's own press and release click it.
        ASSERT_EQ(gui_mouse_down(at, 1), 0);
        EXPECT_EQ(gui_mouse_up(at), 0);
        EXPECT_EQ(provider.log, (std::vector<std::string> { "execute 2" }));
        gui_set_root_controller(nullptr, 0);
        delete controller;
    }
}
