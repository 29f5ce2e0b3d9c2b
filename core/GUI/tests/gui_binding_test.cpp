/*
 * Checks the bindings a controller makes over plain variables and getters: how a number or text is
 * rounded, held to limits or refused, when a binding counts as enabled or editable, and when its
 * listeners hear of a change. Tests that just read and write need no more than a bare controller.
 * The listener tests use binding_screen, whose controller is installed as the root so that
 * host.frame polls its bindings. A write to the variable itself is heard at the next frame, while
 * a write through the binding stays silent unless the stored text differs from the one given.
 */
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_builder.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr gui_rect k_binding_window { 0, 0, 400, 300 };

// A root controller whose root widget fills the window, so that its bindings are polled every frame.
struct binding_screen {
    binding_screen()
    {
        root = new gui_widget(0, nullptr, 0);
        controller.set_root_widget(root);
        gui_set_root_controller(&controller, 0);
        root->layout_tree(k_binding_window);
    }
    // Runs before the members are destroyed, so the toolkit has let go of the controller by the
    // time it dies.
    ~binding_screen() { gui_set_root_controller(nullptr, 0); }
    gui_widget_controller controller { "bindings" };
    gui_widget* root = nullptr;
};

// Counts the postcards a binding sends, under a name, in the order they arrive.
void binding_listen(abstract_2_way_binding_provider* binding, std::vector<std::string>& log, std::string name)
{
    // The cast names the base that takes the listener; the listeners test registers its other one
    // through gui_text_provider. The lambda holds log by reference, so log must outlive the last
    // poll, while name is copied.
    static_cast<gui_controls_provider*>(binding)->add_change_listener(
        -7, UTL_postcard(std::function<void()>([&log, name] { log.push_back(name); })));
}

std::string binding_text(gui_text_provider* binding)
{
    // The marker separates a provider that writes an empty text from one that leaves out
    // untouched; the null string below must give "" and not "unset".
    std::string out = "unset";
    binding->get_text(3, out);
    return out;
}

} // namespace

TEST(gui_binding, int_values_are_rounded_then_held_to_the_limits)
{
    gui_test_host host;
    gui_widget_controller controller("ints");
    int32_t value = 4;
    int_2_way_binding_provider* binding = controller.bind_int(&value, 1, 10);
    struct case_row {
        const char* what;
        float set;
        int32_t stored;
    };
    // Rounding comes first, then the limits 1 and 10: 0.4 becomes 0 and is raised to 1, 10.5
    // becomes 11 and is cut to 10. 4.5 gives 5, where rounding halves to even would give 4.
    const case_row cases[] = {
        { "below the minimum after rounding", 0.4f, 1 },
        { "above the maximum", 10.5f, 10 },
        { "a half rounds away from zero", 4.5f, 5 },
        { "a negative half rounds away from zero", -2.5f, 1 },
        { "inside", 7.49f, 7 },
        { "infinity", std::numeric_limits<float>::infinity(), 10 },
    };
    for (const case_row& row : cases) {
        // Every row starts from 4, a value that no row expects, so a set that stored nothing would
        // show.
        value = 4;
        binding->set_value(0, row.set);
        EXPECT_EQ(value, row.stored) << row.what;
    }
    value = 4;
    // A NaN compares false with both limits, so holding it to the range would not catch it, and
    // converting it to an integer is undefined. The variable has to keep its 4.
    binding->set_value(0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(value, 4) << "a NaN stores nothing";

    // Text: the leading integer, through the same rules.
    const std::pair<const char*, int32_t> texts[]
        = { { "7abc", 7 }, { " -3", 1 }, { "99999999999999999999", 10 }, { "abc", 1 }, { "8.9", 8 } };
    // "abc" has no digits and reads as 0, which the minimum raises to 1. The twenty nines do not
    // fit 32 bits and end at the maximum. "8.9" stops at the point and stores 8, where rounding
    // would give 9.
    for (const auto& [text, stored] : texts) {
        value = 4;
        EXPECT_TRUE(binding->set_text(0, text)) << text;
        EXPECT_EQ(value, stored) << text;
    }
    EXPECT_EQ(binding_text(binding), "8");
    EXPECT_EQ(binding->get_value(0), 8.0f);
    float minimum = 0.0f;
    float maximum = 0.0f;
    binding->get_range(0, minimum, maximum);
    EXPECT_EQ(minimum, 1.0f);
    EXPECT_EQ(maximum, 10.0f);
    EXPECT_EQ(binding->get_step(0), 1.0f);

    // A minimum above the maximum wins, whatever is set.
    int32_t crossed = 0;
    // With 5 as the minimum and 3 as the maximum, cutting first and raising last gives the
    // expected result: 10 becomes 3, then 5. std::clamp may not be used with limits in this order,
    // as its behaviour is then undefined.
    int_2_way_binding_provider* inverted = controller.bind_int(&crossed, 5, 3);
    for (const float set : { -100.0f, 0.0f, 4.0f, 5.0f, 10.0f, 1e9f }) {
        crossed = 0;
        inverted->set_value(0, set);
        EXPECT_EQ(crossed, 5) << set;
    }
}

TEST(gui_binding, a_ratio_shows_the_percentage_of_its_variable)
{
    gui_test_host host;
    gui_widget_controller controller("ratios");
    float ratio = 0.256f;
    ratio_2_way_binding_provider* binding = controller.bind_ratio(&ratio);
    // The value keeps the fraction, 25.6, while the text is rounded to a whole percentage, 26.
    EXPECT_FLOAT_EQ(binding->get_value(0), 25.6f);
    EXPECT_EQ(binding_text(binding), "26%");
    EXPECT_TRUE(binding->set_text(0, "50"));
    EXPECT_FLOAT_EQ(ratio, 0.5f);
    EXPECT_EQ(binding_text(binding), "50%");
    // Set values are percentages: 150 is held to 100 and stored as 1, and -5 is held to 0.
    binding->set_value(0, 150.0f);
    EXPECT_FLOAT_EQ(ratio, 1.0f);
    binding->set_value(0, -5.0f);
    EXPECT_FLOAT_EQ(ratio, 0.0f);
    // A text that reads as no number is refused; one without a number reads as 0.
    ratio = 0.3f;
    EXPECT_FALSE(binding->set_text(0, "nan"));
    EXPECT_FLOAT_EQ(ratio, 0.3f);
    EXPECT_TRUE(binding->set_text(0, "x"));
    EXPECT_FLOAT_EQ(ratio, 0.0f);

    float minimum = -1.0f;
    float maximum = -1.0f;
    binding->get_range(0, minimum, maximum);
    EXPECT_EQ(minimum, 0.0f);
    EXPECT_EQ(maximum, 100.0f);
    EXPECT_EQ(binding->get_step(0), 0.0f);
    // Starts with an entry so that get_detents is seen to empty the list, not merely to add
    // nothing.
    std::vector<float> detents { 1.0f };
    binding->get_detents(0, detents);
    EXPECT_TRUE(detents.empty());
    EXPECT_TRUE(binding->is_enabled(0));
    EXPECT_TRUE(binding->can_edit(0));
}

TEST(gui_binding, bindings_with_nowhere_to_store_refuse_edits)
{
    gui_test_host host;
    gui_widget_controller controller("read-only");
    float source = 0.4f;
    // The getter is asked on every read and offers no way back to source, so both kinds of edit
    // must leave 0.4 in place.
    ratio_2_way_binding_provider* over_getter = controller.bind_ratio_function([&source] { return source; });
    EXPECT_FLOAT_EQ(over_getter->get_value(0), 40.0f);
    EXPECT_EQ(binding_text(over_getter), "40%");
    // Nothing to write and no callback: the edit is refused, not accepted and dropped.
    EXPECT_FALSE(over_getter->set_text(0, "50"));
    over_getter->set_value(0, 70.0f);
    EXPECT_FLOAT_EQ(source, 0.4f);
    EXPECT_FLOAT_EQ(over_getter->get_value(0), 40.0f);

    std::string name = "pilot";
    string_2_way_binding_provider* getter = controller.bind_string_getter([&name] { return name; });
    EXPECT_EQ(binding_text(getter), "pilot");
    EXPECT_FALSE(getter->set_text(0, "other"));
    EXPECT_EQ(name, "pilot");

    bool flag = false;
    bool_2_way_binding_provider* yes_no = controller.bind_bool(&flag);
    // A bool refuses text even with a variable to store in, and even its own word "True";
    // set_value is the way to change it.
    EXPECT_FALSE(yes_no->set_text(0, "True"));
    EXPECT_FALSE(flag);

    // Null variables: nothing shown, nothing stored, not enabled unless told.
    int_2_way_binding_provider* no_int = controller.bind_int(nullptr, 0, 5);
    EXPECT_FALSE(no_int->set_text(0, "3"));
    no_int->set_value(0, 3.0f);
    EXPECT_EQ(no_int->get_value(0), 0.0f);
    string_2_way_binding_provider* no_string = controller.bind_string(nullptr, true);
    EXPECT_FALSE(no_string->set_text(0, "x"));
    EXPECT_EQ(binding_text(no_string), "");
    ratio_2_way_binding_provider* no_ratio = controller.bind_ratio(nullptr);
    EXPECT_FALSE(no_ratio->set_text(0, "10"));
    EXPECT_EQ(no_ratio->get_value(0), 0.0f);
    // Calling an empty std::function throws, so the binding has to test for one before it reads,
    // and shows 0%.
    ratio_2_way_binding_provider* no_getter = controller.bind_ratio_function({});
    EXPECT_FALSE(no_getter->set_text(0, "10"));
    EXPECT_EQ(binding_text(no_getter), "0%");
}

TEST(gui_binding, the_enabled_rule)
{
    gui_test_host host;
    gui_widget_controller controller("enabled");
    int32_t number = 0;
    std::string text;
    bool allow = false;
    // Holds allow by reference: turning it on further down changes the answers of bindings already
    // made.
    const auto allowed = [&allow] { return allow; };
    struct case_row {
        const char* what;
        abstract_2_way_binding_provider* binding;
        bool enabled;
        bool editable;
    };
    // Rows 2 and 5 are used again by index after the loop, so a row inserted before them would
    // move those checks to other bindings.
    const case_row cases[] = {
        { "int without a predicate, over a variable", controller.bind_int(&number, 0, 9), true, true },
        { "int without a predicate, over null", controller.bind_int(nullptr, 0, 9), false, false },
        { "int with a predicate", controller.bind_int(&number, 0, 9, allowed), false, false },
        // A string is always enabled as a number; its editing follows the rule.
        { "string over a variable", controller.bind_string(&text), true, true },
        { "string over null", controller.bind_string(nullptr), true, false },
        { "string with a predicate", controller.bind_string(&text, false, allowed), true, false },
        { "string getter", controller.bind_string_getter([] { return std::string("x"); }), true, true },
        { "bool over null (enabled as told)", controller.bind_bool(nullptr), true, true },
    };
    for (const case_row& row : cases) {
        EXPECT_EQ(row.binding->is_enabled(0), row.enabled) << row.what;
        EXPECT_EQ(row.binding->can_edit(0), row.editable) << row.what;
    }
    allow = true;
    EXPECT_TRUE(cases[2].binding->is_enabled(0));
    EXPECT_TRUE(cases[5].binding->can_edit(0));
}

TEST(gui_binding, bool_and_string_values)
{
    gui_test_host host;
    gui_widget_controller controller("values");
    bool flag = false;
    bool_2_way_binding_provider* yes_no = controller.bind_bool(&flag);
    EXPECT_EQ(binding_text(yes_no), "False");
    // Anything but 0 counts as true, so 0.3 must not be cut to an integer first. What comes back
    // is 1, not 0.3.
    yes_no->set_value(0, 0.3f);
    EXPECT_TRUE(flag);
    EXPECT_EQ(yes_no->get_value(0), 1.0f);
    EXPECT_TRUE(yes_no->get_predicate());
    EXPECT_EQ(binding_text(yes_no), "True");
    yes_no->set_value(0, 0.0f);
    EXPECT_FALSE(flag);
    float minimum = -1.0f;
    float maximum = -1.0f;
    yes_no->get_range(0, minimum, maximum);
    EXPECT_EQ(minimum, 0.0f);
    EXPECT_EQ(maximum, 1.0f);
    EXPECT_EQ(yes_no->get_step(0), 1.0f);

    std::string text = "old";
    string_2_way_binding_provider* plain = controller.bind_string(&text);
    EXPECT_TRUE(plain->set_text(0, "Stra\u00DFe"));
    EXPECT_EQ(text, "Stra\u00DFe");
    EXPECT_EQ(plain->get_value(0), 0.0f);
    // A string leaves a range it has none of alone.
    minimum = -1.0f;
    plain->get_range(0, minimum, maximum);
    EXPECT_EQ(minimum, -1.0f);

    // Upper-cased as UTF-8: letters beyond ASCII change, a letter without a single upper-case form stays.
    std::string shouted;
    // The accented and Cyrillic letters take two bytes each in UTF-8, so the text must be changed
    // letter by letter and not byte by byte.
    string_2_way_binding_provider* upper = controller.bind_string(&shouted, true);
    const std::pair<const char*, const char*> cases[] = {
        { "\u00E9clair", "\u00C9CLAIR" },
        { "stra\u00DFe", "STRA\u00DFE" },
        { "\u043C\u0438\u0440", "\u041C\u0418\u0420" },
    };
    for (const auto& [typed, stored] : cases) {
        EXPECT_TRUE(upper->set_text(0, typed));
        EXPECT_EQ(shouted, stored) << typed;
    }
}

TEST(gui_binding, listeners_hear_once_of_each_change_made_around_the_binding)
{
    gui_test_host host;
    binding_screen screen;
    int32_t count = 3;
    std::string name = "ab";
    std::vector<std::string> heard;
    int_2_way_binding_provider* number = screen.controller.bind_int(&count, 0, 100);
    string_2_way_binding_provider* text = screen.controller.bind_string(&name, true);
    binding_listen(number, heard, "number");
    static_cast<gui_text_provider*>(text)->add_change_listener(
        -9, UTL_postcard(std::function<void()>([&heard] { heard.push_back("text"); })));

    // The first poll of each reports a change, in the order the bindings were made.
    host.frame(k_binding_window);
    EXPECT_EQ(heard, (std::vector<std::string> { "number", "text" }));
    host.frame(k_binding_window);
    EXPECT_EQ(heard.size(), 2U) << "nothing changed";

    // Changed directly: once, at the next frame.
    count = 4;
    host.frame(k_binding_window);
    host.frame(k_binding_window);
    EXPECT_EQ(heard, (std::vector<std::string> { "number", "text", "number" }));

    // Changed through the binding: only the variable changes.
    number->set_value(0, 9.0f);
    // Two edits in a row, a number and then a text, leave 12 in count, and the next poll still has
    // nothing to report.
    EXPECT_TRUE(number->set_text(0, "12"));
    host.frame(k_binding_window);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(heard.size(), 3U);

    // Upper-casing stores another text than was typed: the next poll reports it, once.
    EXPECT_TRUE(text->set_text(0, "cd"));
    EXPECT_EQ(name, "CD");
    host.frame(k_binding_window);
    host.frame(k_binding_window);
    EXPECT_EQ(heard, (std::vector<std::string> { "number", "text", "number", "text" }));

    // Not polled while the tree is hidden; the change is heard once it shows again.
    screen.root->set_alpha(0.0f);
    count = 20;
    host.frame(k_binding_window);
    EXPECT_EQ(heard.size(), 4U);
    screen.root->set_alpha(1.0f);
    // Of these two frames the first reports the 20 stored while hidden and the second must stay
    // silent, which brings the count to 5.
    host.frame(k_binding_window);
    host.frame(k_binding_window);
    EXPECT_EQ(heard.back(), "number");
    EXPECT_EQ(heard.size(), 5U);
}

TEST(gui_binding, a_nan_counts_as_a_change_on_every_poll)
{
    gui_test_host host;
    binding_screen screen;
    // A NaN is unequal even to itself, so comparing the old value with the new one finds a
    // difference at both polls.
    float ratio = std::nanf("");
    std::vector<std::string> heard;
    binding_listen(screen.controller.bind_ratio(&ratio), heard, "ratio");
    host.frame(k_binding_window);
    host.frame(k_binding_window);
    EXPECT_EQ(heard.size(), 2U);
    ratio = 0.5f;
    // 0.5 differs from the NaN before it and is reported once; the frame after compares 0.5 with
    // 0.5 and adds nothing, so the total is 3.
    host.frame(k_binding_window);
    host.frame(k_binding_window);
    EXPECT_EQ(heard.size(), 3U);
}

TEST(gui_binding, a_bound_text_follows_its_variable)
{
    gui_test_host host;
    binding_screen screen;
    int32_t percent = 5;
    int_2_way_binding_provider* binding = screen.controller.bind_int(&percent, 0, 1000);
    gui_builder builder(&screen.controller, gui_plain_skin_table(), 1.0f);
    builder.begin_packer("root");
    auto* text = static_cast<gui_text*>(builder.add_bound_text(binding, 3));
    text->set_wrap(false);
    builder.finish();
    // finish has made the builder's packer the controller's root in place of the widget that
    // binding_screen created, so the pointer is renewed here.
    screen.root = builder.root_widget();
    host.frame(k_binding_window);
    EXPECT_EQ(text->get_text(), "5");
    // One character is 7 wide, which the minimum raises to 10.
    EXPECT_EQ(text->cached_width(), 10); // the minimum width
    percent = 123456;
    host.frame(k_binding_window);
    // The change reached the widget through its postcard: measured again, 6 characters of 7.
    EXPECT_EQ(text->cached_width(), 42);
    EXPECT_EQ(text->get_text(), "123456");

    // Texts made and dropped over the same binding do not pile up postcards: the live text's and the last
    // dropped one's, until another listener comes.
    for (int32_t round = 0; round < 3; ++round)
        delete new gui_text(-1, binding, 3, nullptr, false);
    // If dropped texts left their postcards behind, the live text and three rounds would make
    // four.
    EXPECT_EQ(binding->postcards().size(), 2U);
}
