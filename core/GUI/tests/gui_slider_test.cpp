#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_commander.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_slider.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"

#include <memory>
#include <string>
#include <vector>

// The skins: the handle is 20 x 20 per row (two rows), the track 10 x 6. With the overhang 0.4 the track is inset
// by 8 from both ends, and the handle runs from the bounds' start (minimum) to their end (maximum).

namespace {

// Ignores the control id, so one object can serve a slider of any id. Values are stored exactly as
// they arrive, without clamping, so an expected 180 or 0 after a drag too far proves that the
// slider did the limiting.
class slider_test_provider : public gui_controls_provider {
public:
    float minimum = 0.0f;
    float maximum = 180.0f;
    float value = 0.0f;
    float step = 0.0f;
    bool enabled = true;
    // Values to mark on the track; a test may put entries outside the range here on purpose.
    std::vector<float> detents;
    // The order of begin, set and end calls, which is how tests prove that a gesture is one
    // bracketed change.
    std::vector<std::string> log;

    void get_range(int32_t, float& low, float& high) override
    {
        low = minimum;
        high = maximum;
    }
    float get_value(int32_t) override { return value; }
    void set_value(int32_t, float to) override
    {
        // Cut to a whole number to keep the expected logs short. A fraction is lost here, so the
        // pointer test also compares the stored float.
        log.push_back("set " + std::to_string(static_cast<int>(to)));
        value = to;
    }
    bool is_enabled(int32_t) override { return enabled; }
    void begin_change(int32_t) override { log.push_back("begin"); }
    void end_change(int32_t) override { log.push_back("end"); }
    float get_step(int32_t) override { return step; }
    void get_detents(int32_t, std::vector<float>& out) override { out = detents; }
    // The listener is dropped, so a slider hears nothing when a test writes the fields directly;
    // what it shows must come from asking the provider again.
    void add_change_listener(int32_t, const UTL_postcard&) override { }
};

// Call it before a slider is measured or drawn: the expected rectangles are all derived from these
// sizes.
void register_slider_images(gui_test_host& host)
{
    host.images["handle.png"] = { 20, 40 };
    host.images["track.png"] = { 10, 6 };
    host.images["track_lit.png"] = { 10, 6 };
    host.images["fill.png"] = { 10, 6 };
    host.images["fill_lit.png"] = { 10, 6 };
    host.images["focus.png"] = { 30, 30 };
}

// The slider has no parent and belongs to the returned pointer, while the provider is only
// borrowed and must outlive it. The length 100 affects the measured size only; the rectangles
// follow the bounds set here.
std::unique_ptr<gui_slider> make_slider(slider_test_provider& provider, bool vertical, const gui_rect& bounds)
{
    auto slider = std::make_unique<gui_slider>(3, &provider, "handle.png", "track.png", "track_lit.png", "fill.png",
        "fill_lit.png", "focus.png", vertical, 100.0f, 0.4f, false, nullptr, false);
    slider->set_bounds(bounds);
    return slider;
}

// The handle can travel 200 - 20 = 180, the same as the provider's default range, so one unit of
// value is one unit of position and the expected numbers can be read directly.
constexpr gui_rect k_horizontal { 0, 0, 200, 20 };

} // namespace

TEST(gui_slider, track_and_handle_follow_the_value_from_end_to_end)
{
    gui_test_host host;
    register_slider_images(host);
    slider_test_provider provider;
    struct case_row {
        const char* name;
        bool vertical;
        gui_rect bounds;
        float value;
        gui_rect track;
        gui_rect handle;
    };
    // Across the axis both images are centred: the track 6 high in 20 gives 7 ... 13, and the
    // vertical one 10 wide gives 5 ... 15. Along it, the value 60 of 180 puts the handle at 60.
    // Values of 500 and -5 stay in the provider, but the handle stops at the ends.
    const case_row rows[] = {
        { "horizontal, minimum", false, k_horizontal, 0.0f, { 8, 7, 192, 13 }, { 0, 0, 20, 20 } },
        { "horizontal, middle", false, k_horizontal, 90.0f, { 8, 7, 192, 13 }, { 90, 0, 110, 20 } },
        { "horizontal, maximum", false, k_horizontal, 180.0f, { 8, 7, 192, 13 }, { 180, 0, 200, 20 } },
        { "horizontal, beyond the maximum", false, k_horizontal, 500.0f, { 8, 7, 192, 13 }, { 180, 0, 200, 20 } },
        { "horizontal, below the minimum", false, k_horizontal, -5.0f, { 8, 7, 192, 13 }, { 0, 0, 20, 20 } },
        { "vertical, minimum", true, { 0, 0, 20, 200 }, 0.0f, { 5, 8, 15, 192 }, { 0, 0, 20, 20 } },
        { "vertical, 60", true, { 0, 0, 20, 200 }, 60.0f, { 5, 8, 15, 192 }, { 0, 60, 20, 80 } },
        { "vertical, maximum", true, { 0, 0, 20, 200 }, 180.0f, { 5, 8, 15, 192 }, { 0, 180, 20, 200 } },
    };
    for (const case_row& row : rows) {
        provider.value = row.value;
        // The orientation is fixed at construction, so each row needs a new slider.
        auto slider = make_slider(provider, row.vertical, row.bounds);
        EXPECT_EQ(slider->get_track_rect(), row.track) << row.name;
        EXPECT_EQ(slider->get_handle_rect(), row.handle) << row.name;
    }

    // Measuring: twice the overhang of the handle plus the length along the axis; the thicker image across it.
    auto horizontal = make_slider(provider, false, k_horizontal);
    auto vertical = make_slider(provider, true, { 0, 0, 20, 200 });
    // The overhang is 2 x 0.4 x 20 = 16, plus the length 100. The bounds of 200 play no part.
    EXPECT_EQ(horizontal->cached_width(), 116);
    EXPECT_EQ(horizontal->cached_height(116), 20);
    EXPECT_EQ(vertical->cached_width(), 20);
    EXPECT_EQ(vertical->cached_height(20), 116);
}

// Each row replays a gesture and checks the value after every step, then the complete log at the
// end.
TEST(gui_slider, the_pointer_sets_the_value_through_one_change)
{
    gui_test_host host;
    register_slider_images(host);
    slider_test_provider provider;
    struct step {
        const char* what; // "down", "drag", "up"
        float x;
        float y;
        // The value the provider must hold after this step, not an input.
        float value;
    };
    struct case_row {
        const char* name;
        bool vertical;
        gui_rect bounds;
        float start;
        std::vector<step> steps;
        // An empty log also means that the press itself must be refused.
        std::vector<std::string> log;
    };
    // A press on the handle logs no set, because the value does not change, and neither does a
    // release where the last drag ended. Movement across the axis has no effect. In the clamped
    // row the grab offset is 10, so 400 asks for 390 and ends at 180, and -300 ends at 0. In the
    // last row the bounds are 40 high, so a press at y = 2 passes above the centred track and
    // handle.
    const case_row rows[] = {
        // Grabbed 5 into the handle at 90: the handle keeps that offset under the mouse.
        { "drag the handle", false, k_horizontal, 90.0f,
            { { "down", 95, 10, 90 }, { "drag", 125, 10, 120 }, { "drag", 60, 3, 55 }, { "up", 60, 3, 55 } },
            { "begin", "set 120", "set 55", "end" } },
        // A press on the track centres the handle on the mouse (150 - 10) and the drag goes on from there.
        { "jump on the track", false, k_horizontal, 0.0f,
            { { "down", 150, 10, 140 }, { "drag", 160, 10, 150 }, { "up", 160, 10, 150 } },
            { "begin", "set 140", "set 150", "end" } },
        { "clamped at both ends", false, k_horizontal, 90.0f,
            { { "down", 100, 10, 90 }, { "drag", 400, 10, 180 }, { "drag", -300, 10, 0 }, { "up", -300, 10, 0 } },
            { "begin", "set 180", "set 0", "end" } },
        { "a click on the track alone", false, k_horizontal, 0.0f, { { "down", 100, 10, 90 }, { "up", 100, 10, 90 } },
            { "begin", "set 90", "end" } },
        { "vertical: along y", true, { 0, 0, 20, 200 }, 0.0f,
            { { "down", 10, 110, 100 }, { "drag", 0, 130, 120 }, { "up", 0, 130, 120 } },
            { "begin", "set 100", "set 120", "end" } },
        { "outside the track and the handle", false, { 0, 0, 200, 40 }, 90.0f, { { "down", 50, 2, 90 } }, {} },
    };
    for (const case_row& row : rows) {
        provider.value = row.start;
        // The provider is shared by the rows, so the log of the previous gesture has to go first.
        provider.log.clear();
        auto slider = make_slider(provider, row.vertical, row.bounds);
        for (const step& s : row.steps) {
            const std::string what = s.what;
            if (what == "down") {
                const bool handled = slider->mouse_down(s.x, s.y, 0, 1) == gui_mouse_response::yes();
                // One expectation serves both outcomes: a row with a log must have its press
                // accepted and start a drag, a row without one must do neither.
                EXPECT_EQ(handled, !row.log.empty()) << row.name;
                EXPECT_EQ(slider->is_dragging(), handled) << row.name;
            } else if (what == "drag") {
                EXPECT_EQ(slider->mouse_drag(s.x, s.y, 0), gui_mouse_response::yes());
            } else {
                slider->click_up(s.x, s.y, 0);
                EXPECT_FALSE(slider->is_dragging());
            }
            EXPECT_FLOAT_EQ(provider.value, s.value) << row.name << ", " << what << " at " << s.x << "," << s.y;
        }
        // Comparing the whole list also catches a second begin, a missing end or a repeated set.
        EXPECT_EQ(provider.log, row.log) << row.name;
    }
}

// Both conditions are switched on the provider under an existing slider, so they must be looked up
// at the time of the press, the cursor query and the draw.
TEST(gui_slider, a_disabled_or_empty_range_slider_ignores_presses)
{
    gui_test_host host;
    register_slider_images(host);
    OGL_draw_context context;
    slider_test_provider provider;
    provider.value = 90.0f;
    auto slider = make_slider(provider, false, k_horizontal);

    provider.enabled = false;
    EXPECT_EQ(slider->mouse_down(100.0f, 10.0f, 0, 1), gui_mouse_response::no());
    int32_t cursor = -1;
    // Drawing takes no mouse position as an argument and finds it through the host, so the host's
    // mouse is kept in step with the coordinates passed to the calls.
    host.mouse_x = 100.0f;
    host.mouse_y = 10.0f;
    EXPECT_EQ(slider->get_cursor(100.0f, 10.0f, cursor), gui_mouse_response::no());
    // Drawn without fill, the handle in the disabled colour.
    slider->draw(context, k_horizontal, k_horizontal);
    ASSERT_EQ(host.skin_draws.size(), 2U);
    // The mouse is over the slider here, yet the plain track is expected: a disabled slider does
    // not light up.
    EXPECT_EQ(host.skin_draws[0].image, "track.png");
    EXPECT_EQ(host.skin_draws[1].image, "handle.png");
    // An enabled slider uses colour index 51 instead, as the drawing test checks.
    EXPECT_EQ(host.skin_draws[1].draw.colour_index, 34);

    provider.enabled = true;
    EXPECT_EQ(slider->get_cursor(100.0f, 10.0f, cursor), gui_mouse_response::yes());
    EXPECT_EQ(cursor, gui_cursor_handle);
    host.mouse_x = 150.0f;
    cursor = -1;
    EXPECT_EQ(slider->get_cursor(150.0f, 10.0f, cursor), gui_mouse_response::no()) << "on the track, not the handle";

    // min = max: no handle, no press.
    provider.minimum = provider.maximum = 50.0f;
    EXPECT_EQ(slider->mouse_down(10.0f, 10.0f, 0, 1), gui_mouse_response::no());
    host.skin_draws.clear();
    slider->draw(context, k_horizontal, k_horizontal);
    for (const auto& drawn : host.skin_draws)
        EXPECT_NE(drawn.image, "handle.png");
    // Without this, the loop above would also pass if nothing at all were drawn.
    EXPECT_FALSE(host.skin_draws.empty());
}

// The draws are checked by their order in the host's record, since later images cover earlier
// ones. One slider serves every row, with only the provider and the mouse changing between draws.
TEST(gui_slider, draws_track_fill_handle_and_focus_image_in_order)
{
    gui_test_host host;
    register_slider_images(host);
    OGL_draw_context context;
    slider_test_provider provider;
    gui_widget parent(nullptr, 0);
    // Half transparent, so that an alpha inherited from the parent would show up as something
    // other than 1.
    parent.set_alpha(0.5f);
    parent.set_bounds(k_horizontal);
    auto slider = make_slider(provider, false, k_horizontal);
    slider->set_parent(&parent);
    // Far outside the bounds, so nothing counts as hovered.
    host.mouse_x = 500.0f;

    struct case_row {
        const char* name;
        float minimum;
        float maximum;
        float value;
        bool hover;
        std::vector<std::string> images;
        gui_rect fill;
        gui_rect handle;
    };
    // For the value 90 the handle's centre is 90 + 10 = 100, where the fill ends; at the maximum
    // it is 190. The handle, 0 ... 20 at the minimum, loses its first 8 units to the track's
    // start, and at the maximum 180 ... 200 is cut to 192. In the third row the ratio is 0.1 /
    // 20.1, about 0.005.
    const case_row rows[] = {
        // The fill is cut at the handle's centre; the handle is narrowed to the track's x range.
        { "middle", 0, 180, 90, false, { "track.png", "fill.png", "handle.png" }, { 8, 7, 100, 13 }, { 90, 0, 110, 20 } },
        { "minimum: no fill", 0, 180, 0, false, { "track.png", "handle.png" }, {}, { 8, 0, 20, 20 } },
        // Within 1 % of the minimum: |10 - 10.1| / (10 + 10.1) is below 0.01.
        { "near the minimum", 10, 190, 10.1f, false, { "track.png", "handle.png" }, {}, { 8, 0, 20, 20 } },
        { "maximum", 0, 180, 180, false, { "track.png", "fill.png", "handle.png" }, { 8, 7, 190, 13 },
            { 180, 0, 192, 20 } },
        { "hovered: the lit images", 0, 180, 90, true, { "track_lit.png", "fill_lit.png", "handle.png" },
            { 8, 7, 100, 13 }, { 90, 0, 110, 20 } },
    };
    for (const case_row& row : rows) {
        provider.minimum = row.minimum;
        provider.maximum = row.maximum;
        provider.value = row.value;
        // In the hovered row 50 lies on the track but off the handle at 90 ... 110, so the track
        // alone is enough to light the images.
        host.mouse_x = row.hover ? 50.0f : 500.0f;
        host.mouse_y = 10.0f;
        host.skin_draws.clear();
        slider->draw(context, k_horizontal, k_horizontal);
        std::vector<std::string> images;
        for (const auto& drawn : host.skin_draws) {
            images.push_back(drawn.image);
            // Every image opaque, whatever the widget's alpha.
            EXPECT_EQ(drawn.draw.alpha, 1.0f) << row.name;
            EXPECT_EQ(drawn.draw.colour_index, 51) << row.name;
        }
        EXPECT_EQ(images, row.images) << row.name;
        ASSERT_FALSE(host.skin_draws.empty());
        EXPECT_EQ(host.skin_draws[0].draw.rect, (gui_rect { 8, 7, 192, 13 }));
        EXPECT_EQ(host.skin_draws[0].draw.horizontal_mode, 3);
        EXPECT_EQ(host.skin_draws[0].draw.vertical_mode, 1);
        // Rows without a fill record only two images, and the second is then the handle.
        if (images.size() == 3) {
            EXPECT_EQ(host.skin_draws[1].draw.rect, row.fill) << row.name;
        }
        // The handle comes last as long as the slider has no focus, so it can be taken from the
        // back whether or not there is a fill.
        const gui_skin_draw& handle = host.skin_draws.back().draw;
        EXPECT_EQ(handle.rect, row.handle) << row.name;
        EXPECT_EQ(handle.rows, 2);
        EXPECT_EQ(handle.row, 0);
        EXPECT_EQ(handle.horizontal_mode, 1);
        EXPECT_EQ(handle.vertical_mode, 1);
    }

    // While dragging: the dragging row of the handle, and (holding the focus) the focus image around it.
    gui_widget_controller controller("sliders");
    auto* root = new gui_widget(nullptr, 0);
    controller.set_root_widget(root);
    slider->set_parent(root);
    gui_set_root_controller(&controller, 0);
    provider.minimum = 0.0f;
    provider.maximum = 180.0f;
    provider.value = 90.0f;
    host.mouse_x = 500.0f;
    // The press hits the centre of the handle, so the value stays 90 and the handle stays at 90
    // ... 110.
    ASSERT_EQ(slider->mouse_down(100.0f, 10.0f, 0, 1), gui_mouse_response::yes());
    EXPECT_EQ(gui_focus_target(), slider.get());
    host.skin_draws.clear();
    slider->draw(context, k_horizontal, k_horizontal);
    // Track, fill, handle and focus image; the assertion also protects the indexing below.
    ASSERT_EQ(host.skin_draws.size(), 4U);
    // The mouse in the host is at 500, outside the slider, so it is the drag that keeps the track
    // lit.
    EXPECT_EQ(host.skin_draws[0].image, "track_lit.png");
    EXPECT_EQ(host.skin_draws[2].draw.row, 1);
    EXPECT_EQ(host.skin_draws[3].image, "focus.png");
    // The handle's rectangle widened by 6 on every side; it may reach outside the slider's bounds,
    // hence the -6.
    EXPECT_EQ(host.skin_draws[3].draw.rect, (gui_rect { 84, -6, 116, 26 }));
    // The controller is destroyed before the slider, which was declared earlier. So the drag ends,
    // the slider leaves the widget tree and the global pointer is cleared while everything still
    // exists.
    slider->click_up(100.0f, 10.0f, 0);
    slider->set_parent(nullptr);
    gui_set_root_controller(nullptr, 0);
}

// Ticks come from the provider's step and detents from its list of values; both are placed on the
// same span of the track.
TEST(gui_slider, ticks_need_ten_units_per_step_and_detents_mark_their_values)
{
    gui_test_host host;
    register_slider_images(host);
    slider_test_provider provider;
    provider.maximum = 100.0f;
    struct case_row {
        const char* name;
        int32_t width; // of the bounds; the track is 16 shorter
        float step;
        std::vector<int32_t> ticks;
    };
    // Ticks run from the track's left + 4 to its right - 4: with a track of 108 that is 12 ... 112.
    const case_row rows[] = {
        { "10 intervals on 108", 124, 10.0f, { 12, 22, 32, 42, 52, 62, 72, 82, 92, 102, 112 } },
        { "10 intervals on 80", 96, 10.0f, {} },
        { "2 intervals", 124, 50.0f, { 12, 62, 112 } },
        { "a step wider than half the range", 124, 60.0f, {} },
        { "continuous", 124, 0.0f, {} },
        { "negative step", 124, -10.0f, {} },
        { "a step too small to count", 124, 1e-30f, {} },
    };
    // Reused between the rows on purpose: a row that expects no ticks also proves that the
    // positions left by an earlier row are cleared.
    std::vector<int32_t> out;
    for (const case_row& row : rows) {
        provider.step = row.step;
        auto slider = make_slider(provider, false, { 0, 0, row.width, 20 });
        slider->get_tick_positions(out);
        EXPECT_EQ(out, row.ticks) << row.name;
    }

    auto slider = make_slider(provider, false, { 0, 0, 124, 20 });
    // 25 of 100 lands at 12 + 25 = 37, and 150 is held at the last position, 112. The step is
    // still 1e-30 from the last row, so detents do not depend on usable ticks.
    provider.detents = { 25.0f, 50.0f, 150.0f };
    slider->get_detent_positions(out);
    EXPECT_EQ(out, (std::vector<int32_t> { 37, 62, 112 }));

    // Drawing the marks goes through the 2D layer's line drawer (which needs its texture; none here).
    OGL_draw_context context;
    // Replaces the tiny step left by the table, so that this draw has both ticks and detents to
    // mark. Nothing is compared afterwards; the draw only has to complete.
    provider.step = 10.0f;
    slider->draw(context, slider->bounds(), slider->bounds());
}

// A slider takes the focus only for the length of a drag and then hands it back to the widget that
// had it.
TEST(gui_slider, the_focus_goes_back_when_the_drag_ends)
{
    gui_test_host host;
    register_slider_images(host);
    slider_test_provider provider;
    provider.value = 90.0f;
    // The second pass deletes the earlier focus holder during the drag, so the slider must notice
    // that its remembered target is gone.
    for (const bool delete_previous : { false, true }) {
        gui_widget_controller controller("focus");
        auto* root = new gui_widget(nullptr, 0);
        controller.set_root_widget(root);
        auto* field = new gui_probe_widget(1, root, 0, 40, 20);
        field->focusable = true;
        auto* slider = new gui_slider(3, &provider, "handle.png", "track.png", "", "", "", "focus.png", false, 100.0f,
            0.4f, false, root, false);
        slider->set_bounds(k_horizontal);
        gui_set_root_controller(&controller, 0);
        ASSERT_TRUE(gui_take_focus(field));
        // Outside a drag the slider declines the focus, yet the press below moves it there; the
        // same check after the release shows that this state is restored.
        EXPECT_FALSE(slider->accepts_focus());

        ASSERT_EQ(slider->mouse_down(100.0f, 10.0f, 0, 1), gui_mouse_response::yes());
        EXPECT_EQ(gui_focus_target(), slider);
        if (delete_previous)
            delete field;
        slider->click_up(100.0f, 10.0f, 0);
        if (delete_previous) {
            EXPECT_NE(gui_focus_target(), static_cast<gui_commander*>(field)) << "a deleted target is not restored";
        } else {
            EXPECT_EQ(gui_focus_target(), field);
        }
        EXPECT_FALSE(slider->accepts_focus());
        // The controller lives only for one pass of the loop, so the global pointer must not keep
        // its address.
        gui_set_root_controller(nullptr, 0);
    }
}

// Needs no host or provider, because the decision is a static function of kind, directions and
// orientation.
TEST(gui_slider, refuses_gestures_along_its_axis)
{
    struct case_row {
        int32_t kind;
        int32_t directions;
        bool horizontal_accepts;
        bool vertical_accepts;
    };
    // The directions are bit flags whose meaning depends on the kind. For kind 0, bits 1 and 2 are
    // refused by a horizontal slider and bits 4 and 8 by a vertical one. For kind 1, bit 1 is
    // refused by the horizontal slider, bit 2 by the vertical one, and bit 4 by neither. Kinds 3
    // and 7 pass even with all four bits set, while 2, 4, 5 and 6 are refused for both
    // orientations.
    const case_row rows[] = {
        { 0, 0, true, true },
        { 0, 1, false, true },
        { 0, 2, false, true },
        { 0, 4, true, false },
        { 0, 8, true, false },
        { 1, 1, false, true },
        { 1, 2, true, false },
        { 1, 4, true, true },
        { 2, 0, false, false },
        { 3, 15, true, true },
        { 4, 0, false, false },
        { 5, 0, false, false },
        { 6, 0, false, false },
        { 7, 15, true, true },
    };
    for (const case_row& row : rows) {
        EXPECT_EQ(gui_slider::accepts_gesture_kind(row.kind, row.directions, false), row.horizontal_accepts)
            << row.kind << "/" << row.directions;
        EXPECT_EQ(gui_slider::accepts_gesture_kind(row.kind, row.directions, true), row.vertical_accepts)
            << row.kind << "/" << row.directions;
    }
}

// The bar is drawn over its background and stretched to the value, either from the left edge or
// from the middle.
TEST(gui_graph_slider, fills_in_proportion_and_never_narrower_than_its_bar)
{
    gui_test_host host;
    host.images["bar_bg.png"] = { 100, 10 };
    host.images["bar.png"] = { 8, 10 };
    OGL_draw_context context;
    slider_test_provider value;
    value.maximum = 1.0f;
    // Acts as a switch: with the value 0 the bar grows from the left, with 1 it grows from the
    // middle.
    slider_test_provider centre;
    gui_widget parent(nullptr, 0);
    parent.set_alpha(0.5f);
    auto* bar = new gui_graph_slider(&parent, &value, "bar_bg.png", "bar.png", &centre);
    bar->set_bounds({ 0, 0, 200, 10 });
    // The constructor is given no id, and -1 is what it reports.
    EXPECT_EQ(bar->id(), -1);
    struct case_row {
        const char* name;
        float centred;
        float value;
        int32_t left;
        int32_t right;
    };
    // The width is 200, so 0.5 fills to 100, and 3.0 stops at 200. The bar image is 8 wide, which
    // is the least that is drawn. When centred, half of it extends past the middle at 100: the
    // value 0.25 gives 50 ... 104, 0.75 gives 96 ... 150, and the middle itself 96 ... 104.
    const case_row rows[] = {
        { "half", 0, 0.5f, 0, 100 },
        { "full", 0, 1.0f, 0, 200 },
        { "beyond full", 0, 3.0f, 0, 200 },
        { "empty: one bar wide", 0, 0.0f, 0, 8 },
        { "centred, low half", 1, 0.25f, 50, 104 },
        { "centred, high half", 1, 0.75f, 96, 150 },
        { "centred, at the middle: one bar wide", 1, 0.5f, 96, 104 },
        { "centred, the minimum", 1, 0.0f, 0, 104 },
    };
    for (const case_row& row : rows) {
        centre.value = row.centred;
        value.value = row.value;
        host.skin_draws.clear();
        bar->draw(context, bar->bounds(), bar->bounds());
        ASSERT_EQ(host.skin_draws.size(), 2U) << row.name;
        EXPECT_EQ(host.skin_draws[0].image, "bar_bg.png");
        EXPECT_EQ(host.skin_draws[0].draw.rect, (gui_rect { 0, 0, 200, 10 }));
        EXPECT_EQ(host.skin_draws[1].image, "bar.png");
        EXPECT_EQ(host.skin_draws[1].draw.rect, (gui_rect { row.left, 0, row.right, 10 })) << row.name;
        for (const auto& drawn : host.skin_draws) {
            EXPECT_EQ(drawn.draw.horizontal_mode, 3);
            EXPECT_EQ(drawn.draw.vertical_mode, 1);
            EXPECT_EQ(drawn.draw.alpha, 1.0f) << "opaque in a half-transparent parent";
        }
    }
    // The natural size is that of the background image, not of the bounds set above.
    EXPECT_EQ(bar->cached_width(), 100);
    EXPECT_EQ(bar->cached_height(100), 10);
}

// The names passed in have no scale suffix, while the host knows only the 2x files, so correct
// sizes prove that the builder picked the names for scale 2.
TEST(gui_builder, add_slider_binds_the_controller_with_the_scaled_images_and_length)
{
    gui_test_host host;
    host.images["handle2x.png"] = { 20, 40 };
    host.images["track2x.png"] = { 10, 6 };
    gui_widget_controller controller("builder");
    // In the order of the slider's constructor: handle, track, lit track, fill, lit fill.
    const std::string images[5] = { "handle.png", "track.png", "", "fill.png", "" };
    gui_slider* slider = nullptr;
    {
        // The builder is gone before most of the checks, so the slider must be complete and stay
        // alive without it.
        gui_builder builder(&controller, gui_plain_skin_table(), 2.0f);
        builder.begin_packer("root");
        gui_widget* made = builder.add_slider(12, images, 0, 50.0f);
        slider = dynamic_cast<gui_slider*>(made);
        ASSERT_NE(slider, nullptr);
        EXPECT_EQ(builder.last_widget(), made);
        EXPECT_EQ(made->parent(), builder.open_container());
    }
    EXPECT_EQ(slider->id(), 12);
    EXPECT_FALSE(slider->is_vertical());
    // The controller is itself a provider; the cast makes both sides the same pointer type.
    EXPECT_EQ(slider->provider(), static_cast<gui_controls_provider*>(&controller));
    EXPECT_EQ(slider->focus_image(), "focus_res_major.png");
    // The length 50 at scale 2, plus 2 x 0.4 x the handle's width 20.
    EXPECT_EQ(slider->cached_width(), 116);
    // The controller's default range 0 ... 1 and value 0: the handle at the start.
    slider->set_bounds({ 0, 0, 116, 20 });
    OGL_draw_context context;
    slider->draw(context, slider->bounds(), slider->bounds());
    // At the minimum there is no fill, and without focus no focus image, which leaves the track
    // and the handle.
    ASSERT_EQ(host.skin_draws.size(), 2U);
    EXPECT_EQ(host.skin_draws[0].image, "track2x.png");
    EXPECT_EQ(host.skin_draws[1].image, "handle2x.png");
}

// Covers a dialog-like case where ending a change destroys the very widget that reported it.
TEST(gui_slider, a_slider_deleted_when_its_change_ends_is_not_touched_again)
{
    gui_test_host host;
    register_slider_images(host);
    class deleting_provider : public slider_test_provider {
    public:
        gui_slider* victim = nullptr;
        void end_change(int32_t id) override
        {
            slider_test_provider::end_change(id);
            // The slider's click_up is still running at this point, so it must not use any of its
            // members once end_change returns.
            delete victim;
            // Lets the test see that the callback ran, and keeps a later call from deleting twice.
            victim = nullptr;
        }
    };
    deleting_provider provider;
    provider.value = 90.0f;
    gui_widget_controller controller("closing");
    auto* root = new gui_widget(nullptr, 0);
    controller.set_root_widget(root);
    gui_set_root_controller(&controller, 0);
    provider.victim = new gui_slider(3, &provider, "handle.png", "track.png", "", "", "", "", false, 100.0f, 0.4f,
        false, root, false);
    provider.victim->set_bounds(k_horizontal);
    // Pressed at the handle's centre, so the value does not change and the log below holds no set.
    ASSERT_EQ(provider.victim->mouse_down(100.0f, 10.0f, 0, 1), gui_mouse_response::yes());
    provider.victim->click_up(100.0f, 10.0f, 0);
    EXPECT_EQ(provider.victim, nullptr);
    // The deleted slider must also have removed itself from its parent, or the root would keep a
    // dangling child.
    EXPECT_EQ(root->child_count(), 0);
    EXPECT_EQ(provider.log, (std::vector<std::string> { "begin", "end" }));
    gui_set_root_controller(nullptr, 0);
}
