// Dropdowns: where the list opens near each edge of the window, the guard that keeps the opening click from
// closing it, choosing with the mouse, the keys of the open list, the filter text, the disabled state, drawing and
// measuring, and a dropdown deleted from its own selection callback (run under AddressSanitizer).
#include "core/GUI/gui_dropdown.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_text_field.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_static.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"
#include "core/types/UTL_services.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The test host's font: every byte 7 units wide, ascent 10, descent 3, line height 15 (text box 16). A list item
// is 21 high; the list's three items and the 6-unit image under them make a popup 69 high.

namespace {

// Values are 10 + the position, so that positions and values never pass for each other.
class dropdown_screen : public gui_widget_controller {
public:
    // The name given here is the controller's own; the dropdown is built separately and reaches
    // its items through the callbacks below, which ignore the widget id because each screen here
    // has a single dropdown.
    dropdown_screen()
        : gui_widget_controller("screen")
    {
    }

    // An item's text is looked up as value - 10 with at(), so a value outside 10 .. 12 throws for
    // these three items instead of reading past the vector.
    std::vector<std::string> items { "Windows", "macOS", "Linux" };
    // 11 is 10 + 1, so the choice at the start is "macOS"; the highlight, the label and the
    // unchanged-choice checks all rely on it.
    int32_t selected = 11;
    std::vector<int32_t> selects;
    // Runs last in select_item, after the value is recorded, so a callback may delete the dropdown
    // that is still calling: select_item uses nothing of it afterwards.
    std::function<void()> on_select;
    bool enabled = true;

    int32_t item_count(int32_t) override { return static_cast<int32_t>(items.size()); }
    int32_t item_value(int32_t, int32_t index) override { return 10 + index; }
    void item_text(int32_t, int32_t value, std::string& out) override
    {
        out = items.at(static_cast<size_t>(value - 10));
    }
    int32_t selected_item(int32_t) override { return selected; }
    // The order matters to the tests that delete the dropdown from on_select: the value is already
    // in selects when the callback runs, so the choice can be checked once the widget is gone.
    void select_item(int32_t, int32_t value) override
    {
        selects.push_back(value);
        selected = value;
        if (on_select)
            on_select();
    }
    bool dropdown_reserved(int32_t) override { return enabled; }
};

// Filters its items by the filter text; a choice is remembered by its text.
class filtering_screen : public dropdown_screen {
public:
    std::vector<std::string> chosen_texts;

    // An empty filter is found at position 0 of each text, so it keeps the whole list. The match
    // respects case: "in" keeps "Windows" and "Linux" and drops "macOS".
    void get_dropdown_items(int32_t id, std::vector<std::string>& out) override
    {
        std::string filter;
        get_filter_text(id, filter);
        out.clear();
        for (const std::string& item : items)
            if (item.find(filter) != std::string::npos)
                out.push_back(item);
    }
    // The index counts the shown items, not the full list, so the filter is applied again before
    // it is looked up. With the filter "in", index 1 is "Linux", while items[1] would be "macOS".
    void select_dropdown_item(int32_t id, int32_t index) override
    {
        std::vector<std::string> shown;
        get_dropdown_items(id, shown);
        chosen_texts.push_back(shown.at(static_cast<size_t>(index)));
    }
};

// Rectangles are left, bottom, right, top with y growing upwards, so a list that opens below the
// dropdown has its top at the dropdown's bottom, 300.
const gui_rect k_window { 0, 0, 800, 600 };
const gui_rect k_dropdown_rect { 100, 300, 220, 324 };

class dropdown_test : public ::testing::Test {
public:
    dropdown_test() { build(new dropdown_screen()); }

    // Also called a second time by the deletion test, after it has deleted the previous screen; it
    // overwrites screen, dropdown and behind without freeing anything, so the caller has to clean
    // up first.
    void build(dropdown_screen* made)
    {
        host.images["dropdown.png"] = { 120, 24 };
        host.images["dropdown-disabled.png"] = { 120, 24 };
        host.images["dropdown_expanded.png"] = { 120, 24 };
        host.images["dropdown_expanded_bottom.png"] = { 40, 6 };
        host.images["menu_separator_hor.png"] = { 10, 5 };
        screen = made;
        auto* root = new gui_widget(-1, nullptr, 0);
        dropdown = new gui_filtered_dropdown(7, root, screen);
        // Made after the dropdown under the same root and as large as the window: it logs the
        // presses that the dropdown and its open list let through, so an empty log means that they
        // kept them.
        behind = new gui_probe_widget(-1, root, 0);
        behind->log = &log;
        behind->name = "behind";
        behind->focusable = true;
        gui_set_root_controller(screen, 0);
        screen->set_root_widget(root);
        // The explicit rectangles are set after the tree's layout, so that the coordinates in the
        // tests refer to these and not to what the layout gave.
        root->layout_tree(k_window);
        behind->set_bounds(k_window);
        dropdown->set_bounds(k_dropdown_rect);
    }

    ~dropdown_test() override
    {
        // The screen stops being the root before it is deleted, so no input can be sent to a dead
        // controller. The members, the host among them, are still alive while this body runs,
        // which the post pass needs.
        gui_set_root_controller(nullptr, 0);
        delete screen;
        (void)gui_post_frame(); // the closed popups go
    }

    // The click count goes into the event and into the call, and the time is host.now. A test
    // moves the clock itself, since the open guard and the double click depend on the time between
    // events.
    void press(float x, float y, int32_t clicks = 1) { (void)gui_mouse_down({ x, y, 0, clicks, host.now }, clicks); }
    void drag(float x, float y) { (void)gui_mouse_drag({ x, y, 0, 1, host.now }); }
    void release(float x, float y) { (void)gui_mouse_up({ x, y, 0, 1, host.now }); }
    // Press and release share one time, so a click that opens the list has its release inside the
    // guard's second.
    void click(float x, float y)
    {
        press(x, y);
        release(x, y);
    }
    // The popup's list container: the rectangle placement gave it.
    gui_rect list_rect() const { return dropdown->popup()->popup_widget()->child(0)->bounds(); }

    // Declared first, so it is built before the other members and destroyed after them.
    gui_test_host host;
    // Owned by the fixture and deleted in its destructor.
    dropdown_screen* screen = nullptr;
    // Belongs to the widget tree under screen. A test that deletes it sets this pointer to null,
    // because the fixture does not free it separately.
    gui_filtered_dropdown* dropdown = nullptr;
    gui_probe_widget* behind = nullptr;
    std::vector<std::string> log;
};

// ---- Placement ----

TEST_F(dropdown_test, the_list_opens_below_and_stays_inside_the_window_near_each_edge)
{
    struct placement_case {
        const char* name;
        int32_t placement;
        gui_rect window;
        gui_rect dropdown;
        gui_rect list;
    };
    // The popup is 3 x 21 + 6 = 69 high. Below the dropdown that gives 300 - 69 = 231. Near the
    // bottom 40 - 69 would be -29, so placement 2 slides the list up to 10 .. 79, while placement
    // 0 keeps the top at 40 and cuts the list to 10 .. 40. In the window 60 high both ends are
    // cut, leaving 10 .. 50. Placement 1 starts at 324, so it ends at 255.
    const std::vector<placement_case> cases {
        { "below", 2, k_window, k_dropdown_rect, { 100, 231, 220, 300 } },
        { "near the bottom: moved up to end 10 above it", 2, k_window, { 100, 40, 220, 64 }, { 100, 10, 220, 79 } },
        { "taller than the window: cut 10 below its top", 2, { 0, 0, 800, 60 }, { 100, 30, 220, 54 },
            { 100, 10, 220, 50 } },
        { "placement 0 near the bottom: cut 10 above it", 0, k_window, { 100, 40, 220, 64 }, { 100, 10, 220, 40 } },
        { "placement 1: from the dropdown's top", 1, k_window, k_dropdown_rect, { 100, 255, 220, 324 } },
        { "any other placement: the dropdown's own height", 5, k_window, k_dropdown_rect, k_dropdown_rect },
        // 60 wide, the widest item 73: the list is 73 wide and moved left to end at the window's right edge.
        { "the right edge", 2, k_window, { 760, 300, 820, 324 }, { 727, 231, 800, 300 } },
        { "the left edge", 2, { 50, 0, 800, 600 }, { 20, 300, 140, 324 }, { 50, 231, 170, 300 } },
        { "the top edge", 2, k_window, { 100, 576, 220, 600 }, { 100, 507, 220, 576 } },
    };
    for (const placement_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window's bounds, the placement and the dropdown's rectangle are set before the list
        // opens, since the list's place is worked out from them.
        host.window_bounds = c.window;
        dropdown->set_placement(c.placement);
        dropdown->set_bounds(c.dropdown);
        dropdown->open_popup();
        ASSERT_TRUE(dropdown->is_open());
        EXPECT_EQ(list_rect(), c.list);
        // Each case closes its list and runs a frame, so the closed popup is gone before the next
        // case opens one.
        dropdown->close_popup();
        host.frame(k_window);
    }
}

TEST_F(dropdown_test, a_list_cut_by_the_window_scrolls)
{
    // The popup is cut to 10 .. 50 here, as in the placement case for a window 60 high.
    host.window_bounds = { 0, 0, 800, 60 };
    dropdown->set_bounds({ 100, 30, 220, 54 });
    dropdown->open_popup();
    gui_dropdown_menu* list = dropdown->popup()->list();
    // 40 high less the 6 of the image: the viewport shows 34 of the list's 63.
    gui_rect visible;
    ASSERT_TRUE(list->get_visible_rect(visible));
    EXPECT_EQ(visible.height(), 34);
    // The list keeps its full height of 3 x 21, so 63 - 34 = 29 units are out of view and reached
    // by scrolling.
    EXPECT_EQ(list->bounds().height(), 63);
}

// The popup is built at scale 1 whatever the UI scale: its bottom strip asks for the image by its own name (the
// image layer picks the variant for the UI scale), so the list is laid out the same at scale 2.
TEST_F(dropdown_test, the_popup_is_built_at_scale_one_whatever_the_ui_scale)
{
    // Walks the popup's tree with a stack of its own and returns the first image widget it meets,
    // or null when there is none. The test needs no knowledge of how deep the strip lies in the
    // popup.
    const auto bottom_image = [this]() -> gui_widget* {
        std::vector<gui_widget*> walk { dropdown->popup()->popup_widget() };
        while (!walk.empty()) {
            gui_widget* widget = walk.back();
            walk.pop_back();
            if (dynamic_cast<gui_image*>(widget))
                return widget;
            walk.insert(walk.end(), widget->children().begin(), widget->children().end());
        }
        return nullptr;
    };
    dropdown->open_popup();
    ASSERT_TRUE(dropdown->is_open());
    const gui_rect at_one = list_rect();
    dropdown->close_popup();
    host.frame(k_window);

    // The scale changes while no list is open, so the second popup is built entirely under scale 2
    // and its rectangle can be compared with the one from scale 1.
    host.ui_scale = 2.0f;
    dropdown->open_popup();
    ASSERT_TRUE(dropdown->is_open());
    gui_widget* image = bottom_image();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->describe_widget(), "dropdown_expanded_bottom.png");
    EXPECT_EQ(list_rect(), at_one);
    dropdown->close_popup();
    host.frame(k_window);
}

// ---- The open guard ----

TEST_F(dropdown_test, the_opening_click_leaves_the_list_open_and_the_next_press_closes_it)
{
    // The list opens on the press, not on the release: the checks below run with the button still
    // down.
    press(150, 312);
    ASSERT_TRUE(dropdown->is_open());
    EXPECT_EQ(gui_overlay_widget(), dropdown);
    EXPECT_EQ(gui_focus_target(), dropdown->popup()) << "the open list takes the keys";
    // The guard counts from this time: the release at 0.2 lies within a second of it and is taken
    // as the rest of the opening click.
    EXPECT_EQ(dropdown->last_press_time(), 0.0);

    host.now = 0.2;
    release(150, 312);
    EXPECT_TRUE(dropdown->is_open()) << "the click that opened the list leaves it open";

    // A second click at once (a double click) closes it; its release finds no list.
    host.now = 0.4;
    // Only 0.4 after the opening press, yet it closes the list: the guard holds back the opening
    // click's release, not a further press.
    press(150, 312, 2);
    EXPECT_FALSE(dropdown->is_open());
    EXPECT_EQ(gui_overlay_widget(), nullptr);
    host.now = 0.5;
    release(150, 312);
    EXPECT_FALSE(dropdown->is_open());
    host.frame(k_window);

    // Open again; a press closes it and is held past the second: its release finds no list and does nothing.
    host.now = 2.0;
    click(150, 312);
    // The press at 3.0 closes the list and the release comes 1.5 later, past the guard's second.
    // Nothing is chosen because no list is open by then, not because the guard steps in.
    host.now = 3.0;
    press(150, 312);
    EXPECT_FALSE(dropdown->is_open());
    host.now = 4.5;
    release(150, 312);
    EXPECT_FALSE(dropdown->is_open());
    EXPECT_TRUE(screen->selects.empty());
    EXPECT_TRUE(log.empty()) << "no press reached the screen behind";
}

TEST_F(dropdown_test, over_the_dropdown_the_opening_release_chooses_nothing_but_a_later_one_chooses)
{
    // Placement 1: the list covers the dropdown, item 0 from 324 down to 303.
    dropdown->set_placement(1);
    // At y 312 the pointer is over the dropdown and over item 0 at once, so the release could
    // choose. At 0.9 it still counts as the opening click and is ignored.
    press(150, 312);
    host.now = 0.9;
    release(150, 312);
    EXPECT_TRUE(dropdown->is_open());
    EXPECT_TRUE(screen->selects.empty());
    dropdown->close_popup();
    host.frame(k_window);

    // The same press and release, now 1.5 apart: the guard's second has passed, so the release
    // chooses item 0, whose value is 10.
    host.now = 10.0;
    press(150, 312);
    host.now = 11.5;
    release(150, 312);
    EXPECT_EQ(screen->selects, (std::vector<int32_t> { 10 }));
    EXPECT_FALSE(dropdown->is_open());
}

TEST_F(dropdown_test, a_release_a_second_after_the_press_is_not_the_opening_click)
{
    // With the default placement the list ends at 300, below the pointer at 312. The release at
    // 1.5 is no longer shielded by the guard, but it meets no item.
    press(150, 312);
    host.now = 1.5;
    release(150, 312);
    EXPECT_TRUE(dropdown->is_open()) << "no item lies under the dropdown: nothing chosen, the list stays";
    EXPECT_TRUE(screen->selects.empty());
}

// The image is 20 high in a rectangle of 30, so it is centred with 5 units left over at each end.
// A press at 303 falls in the lower gap and goes to the widget behind; 305 is the zone's own edge
// and already counts.
TEST_F(dropdown_test, a_press_outside_the_closed_image_height_is_not_the_dropdowns)
{
    host.images["dropdown.png"] = { 120, 20 };
    dropdown->set_bounds({ 100, 300, 220, 330 }); // the zone is 305 .. 325
    press(150, 303);
    EXPECT_FALSE(dropdown->is_open());
    EXPECT_EQ(log, (std::vector<std::string> { "behind:down 150,303 b0 n1" }));
    // Ends the press that the widget behind took before the next one begins.
    release(150, 303);
    press(150, 305);
    EXPECT_TRUE(dropdown->is_open());
}

// ---- Choosing ----

TEST_F(dropdown_test, choosing_with_the_mouse)
{
    // Items: 0 from 300 down to 279, 1 to 258, 2 to 237; the image under them to 231.
    struct choose_case {
        // Each action is given the fixture as an argument, so the table can hold plain lambdas and
        // the loop can run them all against the same screen.
        const char* name;
        std::function<void(dropdown_test&)> act;
        std::vector<int32_t> selects;
        bool open_after;
    };
    const std::vector<choose_case> cases {
        { "press on the dropdown, drag onto the third item, release",
            [](dropdown_test& t) {
                // The clock stands still through the whole gesture, so the release comes within
                // the guard's second and still chooses: it lies on the third item, 237 .. 258, and
                // not on the dropdown. That item's value is 12.
                t.press(150, 312);
                t.drag(150, 290);
                t.drag(150, 245);
                t.release(150, 245);
            },
            { 12 }, false },
        { "click the dropdown, then click the first item",
            [](dropdown_test& t) {
                t.click(150, 312);
                t.click(150, 290);
            },
            { 10 }, false },
        { "click the dropdown, click outside the list: closed, nothing chosen",
            [](dropdown_test& t) {
                t.click(150, 312);
                t.click(500, 500);
            },
            {}, false },
        { "click the dropdown, click the image under the items: the barrier keeps it open",
            [](dropdown_test& t) {
                // The click at 233 lies in the image's strip, 231 .. 237, inside the popup but
                // under the last item.
                t.click(150, 312);
                t.click(150, 233);
            },
            {}, true },
        { "press on an item, slide off the list and release: the list's click is nowhere",
            [](dropdown_test& t) {
                t.click(150, 312);
                t.press(150, 290);
                t.drag(500, 500);
                t.release(500, 500);
            },
            {}, true },
    };
    for (const choose_case& c : cases) {
        SCOPED_TRACE(c.name);
        screen->selects.clear();
        c.act(*this);
        EXPECT_EQ(screen->selects, c.selects);
        EXPECT_EQ(dropdown->is_open(), c.open_after);
        // The dropdown is the overlay widget exactly while its list is open, which is what sends
        // the presses to the list before the screen.
        EXPECT_EQ(gui_overlay_widget(), c.open_after ? dropdown : nullptr);
        EXPECT_TRUE(log.empty()) << "no press reached the screen behind";
        // Also runs for the cases that have already closed their list. The clock then moves on by
        // 5, so the next opening press is neither a double click nor inside the last guard.
        dropdown->close_popup();
        host.now += 5.0;
        host.frame(k_window);
    }
}

// Text and rectangles follow from the fixture's items: value 11 is position 1, each text is
// followed by a space, and the third item lies between 300 - 3 x 21 = 237 and 300 - 2 x 21 = 258.
TEST_F(dropdown_test, the_open_list_highlights_the_current_choice_and_shows_the_items)
{
    click(150, 312);
    gui_dropdown_menu* list = dropdown->popup()->list();
    EXPECT_EQ(list->highlighted_index(), 1);
    EXPECT_EQ(list->get_text(), "Windows macOS Linux ");
    const std::vector<gui_text_target> targets = list->get_text_targets();
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[2].text, "Linux");
    EXPECT_EQ(targets[2].rect, (gui_rect { 100, 237, 220, 258 }));
    EXPECT_EQ(dropdown->get_text(), "macOS");
    EXPECT_EQ(dropdown->popup()->name(), "Filtered Dropdown WC");
}

// An item whose text is "-" becomes a separator as high as its image, 5. With the image strip the
// popup is 21 + 5 + 21 + 6 = 53 high, so it starts at 247. The separator lies at 274 .. 279, and
// the click at 277 hits it.
TEST_F(dropdown_test, separators_are_shown_and_never_chosen)
{
    screen->items = { "Windows", "-", "Linux" };
    click(150, 312);
    EXPECT_EQ(list_rect(), (gui_rect { 100, 247, 220, 300 })) << "21 + 5 + 21 and the image";
    click(150, 277);
    EXPECT_TRUE(dropdown->is_open());
    EXPECT_TRUE(screen->selects.empty());
}

// ---- Keys ----

TEST_F(dropdown_test, enter_and_escape_close_the_list_without_a_choice_and_no_key_reaches_the_screen)
{
    // The flags tell a press from a release or a repeat; just a press of Enter or Escape closes
    // the list. Every row expects the key to be reported as handled, also where it has no effect.
    struct key_case {
        int32_t character;
        int32_t key;
        uint32_t flags;
        bool open_after;
    };
    const std::vector<key_case> keys {
        { 'a', 65, gui_key_down, true },
        { 9, gui_vk_tab, gui_key_down, true },
        { 0, gui_vk_down, gui_key_down, true },
        { 27, gui_vk_escape, gui_key_up, true }, // a release closes nothing
        { 13, gui_vk_enter, 0, true }, // nor a repeat
        { 27, gui_vk_escape, gui_key_down, false },
        { 13, gui_vk_enter, gui_key_down, false },
        { 13, gui_vk_enter_alt, gui_key_down, false },
    };
    // The widget behind has the focus first, so its log would show any key that slipped past the
    // list.
    gui_take_focus(behind);
    for (const key_case& k : keys) {
        SCOPED_TRACE(k.key);
        host.now += 5.0;
        click(150, 312);
        ASSERT_TRUE(dropdown->is_open());
        EXPECT_TRUE(gui_dispatch_key(k.character, k.key, k.flags));
        EXPECT_EQ(dropdown->is_open(), k.open_after);
        dropdown->close_popup();
        host.frame(k_window);
    }
    EXPECT_TRUE(screen->selects.empty());
    EXPECT_EQ(screen->selected, 11);
    // One focus_lost for eight openings, and no key entry.
    EXPECT_EQ(log, (std::vector<std::string> { "behind:focus_lost" })) << "the list took the focus, then every key";
}

// ---- The filter ----

// Without a maker the filter box is the toolkit's own search box, live on the dropdown's filter text.
TEST(gui_dropdown, the_filter_box_is_a_live_search_box_by_default)
{
    // The host comes first among the locals, so it outlives everything that is built on it.
    gui_test_host host;
    auto* screen = new filtering_screen();
    auto* root = new gui_widget(-1, nullptr, 0);
    auto* dropdown = new gui_filtered_dropdown(7, root, screen);
    gui_set_root_controller(screen, 0);
    screen->set_root_widget(root);
    root->layout_tree(k_window);
    dropdown->set_bounds(k_dropdown_rect);
    // Set before the popup opens; the box is then found in the popup under id 0.
    dropdown->set_filter_box(true);

    dropdown->open_popup();
    filtered_dropdown_widget_controller* popup = dropdown->popup();
    auto* box = dynamic_cast<gui_search_box*>(popup->find_widget(0));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(gui_focus_target(), box);
    // The keys go straight to the box. Each letter is added to the filter text that the screen
    // holds for dropdown 7, so "i" and "n" make "in".
    EXPECT_TRUE(box->handle_key('i', 'I', gui_key_down));
    EXPECT_TRUE(box->handle_key('n', 'N', gui_key_down));
    std::string filter;
    screen->get_filter_text(7, filter);
    EXPECT_EQ(filter, "in");
    dropdown->close_popup();
    gui_set_root_controller(nullptr, 0);
    delete screen;
}

TEST(gui_dropdown, the_filter_text_reloads_the_items_and_the_filter_box_hands_the_focus_to_the_list)
{
    gui_test_host host;
    gui_probe_widget* box = nullptr;
    // The maker stands in for the toolkit's search box while this scope lives. It stores the
    // widget it makes in box, which is declared earlier and so outlives the scope that refers to
    // it.
    UTL_scoped_services<gui_dropdown_services> services(gui_dropdown_services {
        .make_filter_box =
            [&](gui_widget* parent, gui_text_provider*, const UTL_postcard&) {
                // Made with id -1, yet the popup finds it under id 0 below: the id does not have
                // to come from the maker.
                box = new gui_probe_widget(-1, parent, 0, 100, 20);
                box->focusable = true;
                return box;
            },
    });
    auto* screen = new filtering_screen();
    auto* root = new gui_widget(-1, nullptr, 0);
    auto* dropdown = new gui_filtered_dropdown(7, root, screen);
    gui_set_root_controller(screen, 0);
    screen->set_root_widget(root);
    root->layout_tree(k_window);
    dropdown->set_bounds(k_dropdown_rect);
    dropdown->set_filter_box(true);

    dropdown->open_popup();
    filtered_dropdown_widget_controller* popup = dropdown->popup();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(popup->find_widget(0), box);
    EXPECT_EQ(gui_focus_target(), box) << "the filter box has the focus first";
    EXPECT_EQ(popup->list()->get_text(), "Windows macOS Linux ");

    // Typing reaches the controller's filter text and the box's listeners; the list reloads on its next draw.
    int32_t changes = 0;
    // The adapter joins the filter box to the screen: one set_text changes the screen's filter
    // text, calls the listener once and is read back by get_text.
    filtered_dropdown_text_adapter* adapter = popup->text_adapter();
    adapter->add_change_listener(-1, UTL_postcard([&] { ++changes; }));
    EXPECT_TRUE(adapter->set_text(-1, "in"));
    EXPECT_EQ(changes, 1);
    std::string filter;
    screen->get_filter_text(7, filter);
    EXPECT_EQ(filter, "in");
    std::string shown;
    adapter->get_text(-1, shown);
    EXPECT_EQ(shown, "in");
    // The draw is what makes the list fetch its items again; layout_popup then runs before the
    // list's text and item rectangles are read.
    OGL_draw_context context;
    gui_dropdown_menu* list = popup->list();
    list->draw(context, list->bounds(), list->bounds());
    EXPECT_EQ(popup->menu_provider().items().size(), 2u);
    dropdown->layout_popup();
    EXPECT_EQ(list->get_text(), "Windows Linux ");

    // Choosing the second shown item chooses "Linux".
    double left = 0, bottom = 0, right = 0, top = 0;
    // Asks the list where its second item now lies instead of computing it, since the filter box
    // takes room in the popup. The click goes 2 units above the item's bottom edge.
    ASSERT_TRUE(list->item_rect(list->root_provider(), 1, left, bottom, right, top));
    (void)gui_mouse_down({ 150, static_cast<float>(bottom + 2), 0, 1, 5.0 }, 1);
    (void)gui_mouse_up({ 150, static_cast<float>(bottom + 2), 0, 1, 5.0 });
    EXPECT_EQ(screen->chosen_texts, (std::vector<std::string> { "Linux" }));
    EXPECT_FALSE(dropdown->is_open());
    host.frame(k_window);

    // Open again: the focus falling from the filter box back to the popup goes on to the list's group.
    dropdown->open_popup();
    // The pointer is read again, because the first popup was closed and has gone with the frame
    // above.
    popup = dropdown->popup();
    ASSERT_EQ(gui_focus_target(), popup->find_widget(0));
    // Focus given to the popup itself lands on the group with id 1, not back on the filter box, so
    // the list can take keys.
    EXPECT_TRUE(gui_take_focus(popup));
    EXPECT_EQ(gui_focus_target(), popup->find_widget(1));

    gui_set_root_controller(nullptr, 0);
    delete screen;
    host.frame(k_window);
}

// ---- Disabled, drawing, measuring ----

TEST_F(dropdown_test, a_disabled_dropdown_takes_the_press_opens_nothing_and_draws_its_disabled_image)
{
    // The empty log shows that a disabled dropdown still keeps the press from the widget behind
    // it.
    screen->enabled = false;
    click(150, 312);
    EXPECT_FALSE(dropdown->is_open());
    EXPECT_TRUE(log.empty());
    OGL_draw_context context;
    dropdown->draw(context, k_dropdown_rect, k_dropdown_rect);
    ASSERT_EQ(host.skin_draws.size(), 1u);
    EXPECT_EQ(host.skin_draws[0].image, "dropdown-disabled.png");
}

// The label's box runs from 108 to 187. Alignment 0 puts x at its left end, 1 in the middle at 108
// + 39.5 = 147.5, and 2 at its right end, 187. The baseline is (300 + 324 - 10) / 2 = 307.
TEST_F(dropdown_test, drawing_the_choice_and_measuring_the_widest_item)
{
    OGL_draw_context context;
    struct draw_case {
        int32_t alignment;
        float x;
    };
    // The label runs from 100 + 8 over 120 - 41 = 79 units; its baseline centres the ascent: (300 + 324 - 10) / 2.
    for (const draw_case& c : { draw_case { 0, 108.0f }, draw_case { 1, 147.5f }, draw_case { 2, 187.0f } }) {
        SCOPED_TRACE(c.alignment);
        // Emptied for each alignment, so entry 0 and the count of one belong to this draw.
        host.skin_draws.clear();
        host.text_draws.clear();
        dropdown->set_label_alignment(c.alignment);
        dropdown->draw(context, k_dropdown_rect, k_dropdown_rect);
        ASSERT_EQ(host.skin_draws.size(), 1u);
        EXPECT_EQ(host.skin_draws[0].image, "dropdown.png");
        EXPECT_EQ(host.skin_draws[0].draw.rect, k_dropdown_rect);
        EXPECT_EQ(host.skin_draws[0].draw.horizontal_mode, 3);
        EXPECT_EQ(host.skin_draws[0].draw.vertical_mode, 4);
        ASSERT_EQ(host.text_draws.size(), 1u);
        EXPECT_EQ(host.text_draws[0].text, "macOS");
        EXPECT_EQ(host.text_draws[0].draw.x, c.x);
        EXPECT_EQ(host.text_draws[0].draw.baseline, 307.0f);
        EXPECT_EQ(host.text_draws[0].draw.width_limit, 79.0f);
        EXPECT_EQ(host.text_draws[0].draw.alignment, c.alignment);
        EXPECT_FALSE(host.text_draws[0].draw.wrap);
    }

    // Open: the open image, over a rectangle as high as the larger of the image and the text box, centred.
    host.skin_draws.clear();
    // The rectangle is 30 high and the image's 24 exceeds the text box's 16, so (30 - 24) / 2 = 3
    // units stay free at each end: 303 .. 327.
    dropdown->open_popup();
    dropdown->draw(context, { 100, 300, 220, 330 }, { 100, 300, 220, 330 });
    ASSERT_EQ(host.skin_draws.size(), 1u);
    EXPECT_EQ(host.skin_draws[0].image, "dropdown_expanded.png");
    EXPECT_EQ(host.skin_draws[0].draw.rect, (gui_rect { 100, 303, 220, 327 }));

    // Width: the closed image's, or the widest item ("Windows", 49) + 8 + 33 when that is larger.
    EXPECT_EQ(dropdown->cached_width(), 120);
    EXPECT_EQ(dropdown->cached_height(120), 24);
    // With a smaller image the text decides both ways: 49 + 8 + 33 = 90 is wider than 60, and the
    // text box's 16 is higher than 10.
    host.images["dropdown.png"] = { 60, 10 };
    dropdown->set_closed_image("dropdown.png");
    EXPECT_EQ(dropdown->cached_width(), 90);
    EXPECT_EQ(dropdown->cached_height(90), 16);
}

// ---- Closed or deleted from inside ----

TEST_F(dropdown_test, a_dropdown_deleted_or_rebuilt_from_its_own_selection_callback)
{
    struct delete_case {
        const char* name;
        bool by_drag;
        bool rebuild;
    };
    const std::vector<delete_case> cases {
        { "click an item, the callback deletes the dropdown", false, false },
        { "drag onto an item, the callback deletes the dropdown", true, false },
        { "click an item, the callback rebuilds the screen", false, true },
        { "drag onto an item, the callback rebuilds the screen", true, true },
    };
    for (const delete_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The callback runs while the dropdown is still handling the mouse. It either deletes the
        // dropdown alone or replaces the root widget and with it the whole tree. The case is
        // captured by value, and both pointers are cleared so that nothing below uses them.
        screen->on_select = [this, c] {
            if (c.rebuild) {
                screen->set_root_widget(new gui_widget(-1, nullptr, 0));
            } else {
                delete dropdown;
            }
            dropdown = nullptr;
            behind = nullptr;
        };
        // Both ways end on the third item, so the expected value is 12; they differ in whether the
        // choice comes from the opening gesture or from a click of its own.
        if (c.by_drag) {
            press(150, 312);
            drag(150, 245);
            release(150, 245);
        } else {
            click(150, 312);
            click(150, 245);
        }
        EXPECT_EQ(screen->selects, (std::vector<int32_t> { 12 }));
        EXPECT_EQ(dropdown, nullptr);
        EXPECT_EQ(gui_overlay_widget(), nullptr);
        host.frame(k_window); // the popup is deleted after the frame

        // Start over with a fresh screen.
        gui_set_root_controller(nullptr, 0);
        // The root was cleared first. Deleting the screen also drops its on_select, so the next
        // round starts without a callback until it sets one.
        delete screen;
        log.clear();
        host.now += 5.0;
        build(new dropdown_screen());
    }
}

TEST_F(dropdown_test, a_dropdown_deleted_or_cancelled_while_open_closes_its_list)
{
    click(150, 312);
    // Cancelling the press closes the list just as a choice would, but with the dropdown still
    // alive.
    dropdown->click_cancel(0);
    EXPECT_FALSE(dropdown->is_open());
    EXPECT_EQ(gui_overlay_widget(), nullptr);

    host.now += 5.0;
    click(150, 312);
    ASSERT_TRUE(dropdown->is_open());
    EXPECT_EQ(gui_focus_target(), dropdown->popup());
    // Deleting the owner of an open list has to release the overlay and the focus at once: both
    // are checked before the next frame runs.
    delete dropdown;
    dropdown = nullptr;
    EXPECT_EQ(gui_overlay_widget(), nullptr);
    EXPECT_EQ(gui_focus_target(), screen) << "the focus goes back up";
    host.frame(k_window);
    // A click where the dropdown used to be, after the popup has gone, would reach any pointer
    // still kept to either of them.
    press(150, 312);
    release(150, 312);
}

} // namespace

namespace {

// Where the floating window manager is the GUI root, the open list is a window of the dropdown layer covering the
// desktop (no overlay widget); choosing takes the window away and deletes the list after the frame.
TEST(gui_dropdown_window, under_the_window_manager_the_list_is_a_window_of_the_dropdown_layer)
{
    // Builds its own screen, because here the window manager is the root and the screen is only
    // one of its windows.
    gui_test_host host;
    host.images["dropdown.png"] = { 120, 24 };
    host.images["dropdown_expanded.png"] = { 120, 24 };
    host.images["dropdown_expanded_bottom.png"] = { 40, 6 };
    auto* screen = new dropdown_screen();
    auto* root = new gui_widget(-1, nullptr, 0);
    auto* dropdown = new gui_filtered_dropdown(7, root, screen);
    screen->set_root_widget(root);
    root->set_bounds(k_window);
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    gui_set_root_controller(manager, 0);
    manager->add_window(screen, gui_window_layer_modal, gui_window_kind_none, true);
    host.frame(k_window);
    // Set after the first frame has laid out the window; the second frame then runs with the
    // dropdown in its place.
    dropdown->set_bounds(k_dropdown_rect);
    host.frame(k_window);

    // The clock moves on by 2 before each press, past the guard's second, and a frame follows each
    // click so that windows opened or closed by it are brought up to date.
    const auto click = [&](float x, float y) {
        host.now += 2.0;
        (void)gui_mouse_down({ x, y, 0, 1, host.now }, 1);
        (void)gui_mouse_up({ x, y, 0, 1, host.now });
        host.frame(k_window);
    };
    click(150, 312);
    ASSERT_TRUE(dropdown->is_open());
    // Kept for the check after the choice. By then the list is deleted, so the pointer serves only
    // as a key for has_window and must not be followed.
    filtered_dropdown_widget_controller* popup = dropdown->popup();
    ASSERT_TRUE(manager->has_window(popup));
    EXPECT_EQ(manager->find_window(popup)->m_layer, gui_window_layer_dropdown);
    EXPECT_EQ(manager->find_window(popup)->m_mode, gui_window_mode_cover);
    EXPECT_EQ(gui_overlay_widget(), nullptr);
    // The list's top meets the dropdown's bottom at 300, the same place as with an overlay.
    EXPECT_EQ(dropdown->popup()->popup_widget()->child(0)->bounds().top, k_dropdown_rect.bottom)
        << "the list opens below the dropdown";

    // The third item (300 - 2 x 21 - 10): chosen, the window gone.
    click(150, 248);
    EXPECT_EQ(screen->selects, std::vector<int32_t> { 12 });
    EXPECT_FALSE(dropdown->is_open());
    EXPECT_FALSE(manager->has_window(popup));

    // The screen's window goes while the manager is still the root; the post pass at the end
    // clears what was put off.
    manager->remove_window(screen, 1);
    gui_set_root_controller(nullptr, 0);
    (void)gui_post_frame();
}

} // namespace
