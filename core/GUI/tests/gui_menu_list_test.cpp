// The menu list: box and item geometry from the provider's items (separators, shortcuts, checks, sub-menu arrows),
// the highlight, the choice on a click, the visible texts and click targets, and the tree lookups.
#include "core/GUI/gui_menu_list.h"
#include "core/GUI/tests/gui_test_host.h"
#include "core/OGL/OGL_draw_context.h"

#include <memory>
#include <string>
#include <vector>

// The test host's font: every byte 7 units wide, ascent 10, descent 3, line height 15; an item is 15 + 6 high.

namespace {

struct menu_test_item {
    std::string text;
    std::string shortcut;
    bool enabled = true;
    bool checked = false;
    bool arrow = false;
};

menu_test_item menu_item(
    std::string text, std::string shortcut = {}, bool enabled = true, bool checked = false, bool arrow = false)
{
    return menu_test_item { std::move(text), std::move(shortcut), enabled, checked, arrow };
}

class menu_test_provider : public gui_text_menu_provider {
public:
    std::vector<menu_test_item> items;
    int32_t selected = -1;
    std::vector<int32_t> chosen;
    int32_t refreshes = 0;
    std::vector<menu_test_item> next_items; // what refresh switches to, when not empty
    gui_text_menu_provider* sub = nullptr; // item 0's sub-menu
    gui_text_menu_provider* up = nullptr;

    void refresh() override
    {
        ++refreshes;
        if (!next_items.empty())
            items = next_items;
    }
    int32_t item_count() override { return static_cast<int32_t>(items.size()); }
    bool is_separator(int32_t index) override { return items[static_cast<size_t>(index)].text == "-"; }
    std::string item_text(int32_t index) override { return items[static_cast<size_t>(index)].text; }
    std::string item_shortcut(int32_t index) override { return items[static_cast<size_t>(index)].shortcut; }
    bool is_enabled(int32_t index) override { return items[static_cast<size_t>(index)].enabled; }
    bool is_checked(int32_t index) override { return items[static_cast<size_t>(index)].checked; }
    bool has_submenu_arrow(int32_t index) override { return items[static_cast<size_t>(index)].arrow; }
    int32_t selected_index() override { return selected >= 0 ? selected : item_count(); }
    gui_text_menu_provider* submenu(int32_t index) override { return index == 0 ? sub : nullptr; }
    gui_text_menu_provider* parent() override { return up; }
    void choose(int32_t index) override { chosen.push_back(index); }
};

std::vector<menu_test_item> menu_texts(const std::vector<std::string>& texts)
{
    std::vector<menu_test_item> items;
    for (const std::string& text : texts)
        items.push_back(menu_item(text));
    return items;
}

class menu_list_test : public ::testing::Test {
protected:
    menu_list_test()
    {
        host.images["menu_separator_hor.png"] = { 10, 5 };
        host.images["menu_right_arrow.png"] = { 8, 8 };
        host.images["menu_popup_body.png"] = { 30, 30 };
        host.images["menu_top_level_bg.png"] = { 10, 20 };
        host.images["menu_checked.png"] = { 10, 10 };
    }

    std::vector<gui_test_host::skin_draw_record> draws_of(const std::string& image) const
    {
        std::vector<gui_test_host::skin_draw_record> out;
        for (const auto& record : host.skin_draws)
            if (record.image == image)
                out.push_back(record);
        return out;
    }

    gui_test_host host;
    OGL_draw_context context;
    menu_test_provider provider;
};

TEST_F(menu_list_test, box_size_from_the_items_and_the_visible_width)
{
    struct size_case {
        const char* name;
        std::vector<menu_test_item> items;
        int32_t width;
        int32_t height;
    };
    const std::vector<size_case> cases {
        // "Windows" is 49 wide: + 24; three items of 15 + 6.
        { "three texts", menu_texts({ "Windows", "macOS", "Linux" }), 73, 63 },
        { "a separator is as high as its image", menu_texts({ "Open", "-", "Close" }), 59, 21 + 5 + 21 },
        // "Open" 28 + 24, "Ctrl+O" 42 + 18.
        { "a shortcut", { menu_item("Open", "Ctrl+O") }, 112, 21 },
        { "a check column", { menu_item("Open", "", true, true), menu_item("Save") }, 52 + 14, 42 },
        { "a sub-menu arrow instead of the shortcut", { menu_item("Open", "Ctrl+O", true, false, true) }, 52 + 8 + 18,
            21 },
        { "nothing", {}, 0, 0 },
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        provider.items = c.items;
        gui_dropdown_menu list(-1, nullptr, 47, &provider);
        EXPECT_EQ(list.cached_width(), c.width);
        EXPECT_EQ(list.cached_height(c.width), c.height);
    }

    // Laid out wider than its content, every box takes the visible width: the measure follows.
    provider.items = menu_texts({ "Windows", "macOS", "Linux" });
    gui_dropdown_menu list(-1, nullptr, 47, &provider);
    list.layout_tree(gui_rect { 100, 200, 300, 400 });
    const gui_menu_box& box = list.menu_layout().boxes.at(0);
    EXPECT_EQ(box.left, 0.0);
    EXPECT_EQ(box.right, 200.0);
    EXPECT_EQ(box.top, 0.0);
    EXPECT_EQ(box.bottom, -63.0);
    list.invalidate(gui_width_stale);
    EXPECT_EQ(list.cached_width(), 200);
}

TEST_F(menu_list_test, items_stack_down_from_the_top_and_a_click_chooses_the_item_under_it)
{
    provider.items = menu_texts({ "Windows", "-", "macOS", "Linux" });
    provider.items[3].enabled = false;
    gui_dropdown_menu list(-1, nullptr, 47, &provider);
    list.layout_tree(gui_rect { 100, 200, 300, 400 });

    double left = 0, bottom = 0, right = 0, top = 0;
    ASSERT_TRUE(list.item_rect(&provider, 2, left, bottom, right, top));
    EXPECT_EQ(left, 100.0);
    EXPECT_EQ(right, 300.0);
    EXPECT_EQ(top, 400.0 - 21 - 5);
    EXPECT_EQ(bottom, 400.0 - 21 - 5 - 21);

    struct click_case {
        float x;
        float y;
        std::vector<int32_t> chosen;
    };
    const std::vector<click_case> clicks {
        { 150, 399, { 0 } }, // the top row of item 0
        { 100, 379, { 0 } }, // left and bottom edges belong to the item
        { 150, 376, {} }, // the separator is no choice
        { 299, 360, { 2 } }, { 300, 360, {} }, // the right edge does not
        { 150, 340, {} }, // disabled
        { 150, 320, {} }, // below every item
    };
    for (const click_case& c : clicks) {
        provider.chosen.clear();
        list.click_up(c.x, c.y, 0);
        EXPECT_EQ(provider.chosen, c.chosen) << c.x << ", " << c.y;
    }
}

TEST_F(menu_list_test, the_current_choice_and_the_item_under_the_mouse_are_highlighted_never_a_separator)
{
    provider.items = menu_texts({ "Windows", "macOS", "-", "Linux" });
    provider.selected = 1;
    gui_dropdown_menu list(-1, nullptr, 47, &provider);
    const gui_rect bounds { 100, 200, 300, 400 };
    list.layout_tree(bounds);

    // The mouse over the separator: only the current choice lights.
    host.mouse_x = 150;
    host.mouse_y = 400 - 42 - 2;
    list.draw(context, bounds, bounds);
    EXPECT_EQ(provider.refreshes, 1);
    auto body = draws_of("menu_popup_body.png");
    ASSERT_EQ(body.size(), 1u);
    EXPECT_EQ(body[0].draw.rect, (gui_rect { 89, 400 - 68 - 13, 311, 400 }));
    EXPECT_EQ(body[0].draw.horizontal_mode, 3);
    EXPECT_EQ(body[0].draw.vertical_mode, 3);
    auto lit = draws_of("menu_top_level_bg.png");
    ASSERT_EQ(lit.size(), 1u);
    EXPECT_EQ(lit[0].draw.rect, (gui_rect { 100, 358, 300, 379 }));
    EXPECT_EQ(lit[0].draw.row, 1);
    EXPECT_EQ(lit[0].draw.rows, 2);
    EXPECT_EQ(draws_of("menu_separator_hor.png").size(), 1u);

    // Item texts: 12 in from the left, the baseline centring the ascent in the inner rectangle (382 .. 397 for
    // item 0: (382 + 397 - 10) / 2 rounded).
    ASSERT_EQ(host.text_draws.size(), 3u);
    EXPECT_EQ(host.text_draws[0].text, "Windows");
    EXPECT_EQ(host.text_draws[0].draw.x, 112.0f);
    EXPECT_EQ(host.text_draws[0].draw.baseline, 385.0f);
    EXPECT_EQ(host.text_draws[0].draw.width_limit, 176.0f);
    EXPECT_EQ(host.text_draws[0].draw.style, 47);
    EXPECT_FALSE(host.text_draws[0].draw.wrap);

    // The mouse over "Linux" lights it as well; a keyboard highlight takes the place of the current choice.
    host.skin_draws.clear();
    host.mouse_y = 400 - 47 - 10;
    EXPECT_TRUE(list.accepts_focus());
    EXPECT_EQ(list.highlighted_index(), 0);
    list.draw(context, bounds, bounds);
    lit = draws_of("menu_top_level_bg.png");
    ASSERT_EQ(lit.size(), 2u);
    EXPECT_EQ(lit[0].draw.rect, (gui_rect { 100, 379, 300, 400 }));
    EXPECT_EQ(lit[1].draw.rect, (gui_rect { 100, 332, 300, 353 }));
    list.click_cancel(0);
    EXPECT_EQ(list.highlighted_index(), 1);
}

TEST_F(menu_list_test, an_empty_provider_draws_nothing_and_a_changed_count_asks_for_a_new_layout)
{
    gui_dropdown_menu list(-1, nullptr, 47, &provider);
    const gui_rect bounds { 0, 0, 100, 100 };
    list.layout_tree(bounds);
    EXPECT_FALSE(list.accepts_focus() && list.keyboard_highlight() != -1);
    list.draw(context, bounds, bounds);
    EXPECT_TRUE(host.skin_draws.empty());
    EXPECT_TRUE(host.text_draws.empty());
    EXPECT_EQ(list.get_text(), "");

    // The items arrive: the next draw finds the new count and marks the measures stale.
    provider.next_items = menu_texts({ "a", "b" });
    list.draw(context, bounds, bounds);
    EXPECT_EQ(list.layout_flags() & (gui_width_stale | gui_height_stale), gui_width_stale | gui_height_stale);
    EXPECT_EQ(list.cached_height(100), 42);
    EXPECT_EQ(host.text_draws.size(), 2u);
}

TEST_F(menu_list_test, text_and_click_targets_are_the_items_inside_the_visible_part)
{
    provider.items
        = menu_texts({ "Item0", "Item1", "Item2", "Item3", "Item4", "Item5", "Item6", "Item7", "Item8", "Same" });
    provider.items.push_back(menu_item("Same"));
    gui_dropdown_menu list(-1, nullptr, 47, &provider);
    const gui_rect bounds { 0, 0, 100, 231 };
    list.layout_tree(bounds);
    EXPECT_EQ(list.get_text(), "Item0 Item1 Item2 Item3 Item4 Item5 Item6 Item7 Item8 Same Same ");

    // Scrolled so that items 4 to 10 show (the lowest 147 units); item 3 is cut and counts as outside.
    list.draw(context, bounds, gui_rect { 0, 0, 100, 150 });
    EXPECT_EQ(list.get_text(), "Item4 Item5 Item6 Item7 Item8 Same Same ");
    const std::vector<gui_text_target> targets = list.get_text_targets();
    ASSERT_EQ(targets.size(), 6u);
    EXPECT_EQ(targets[0].text, "Item4");
    EXPECT_EQ(targets[0].rect, (gui_rect { 0, 126, 100, 147 }));
    EXPECT_EQ(targets[5].text, "Same");
    EXPECT_EQ(targets[5].rect, (gui_rect { 0, 21, 100, 42 })) << "the first of equal texts";
    // Every item that meets the visible part is drawn, the cut item 3 as well.
    EXPECT_EQ(host.text_draws.size(), 8u);
    EXPECT_EQ(host.text_draws.front().text, "Item3");
}

TEST_F(menu_list_test, providers_answer_for_their_tree)
{
    menu_test_provider sub;
    sub.items = menu_texts({ "Recent", "Older" });
    sub.up = &provider;
    provider.items = { menu_item("Open", "", true, false, true), menu_item("Quit") };
    provider.sub = &sub;

    EXPECT_EQ(sub.root(), &provider);
    EXPECT_EQ(provider.find_in_tree(&sub), &sub);
    menu_test_provider stranger;
    EXPECT_EQ(provider.find_in_tree(&stranger), nullptr);
    EXPECT_EQ(provider.item_count_in_tree(&sub), 2);
    EXPECT_EQ(provider.item_count_in_tree(&stranger), 0);
    gui_menu_item_record record;
    provider.get_item_in_tree(&provider, 0, record);
    EXPECT_EQ(record.text, "Open");
    EXPECT_EQ(record.submenu, &sub);
    provider.get_item_in_tree(&sub, 5, record);
    EXPECT_EQ(record.text, "");
    provider.choose_in_tree(&sub, 1);
    EXPECT_EQ(sub.chosen, (std::vector<int32_t> { 1 }));
    EXPECT_TRUE(provider.chosen.empty());
    provider.refresh_in_tree(&sub);
    EXPECT_EQ(sub.refreshes, 1);

    // A provider tree that loops back on itself ends the search instead of the program.
    sub.sub = &provider;
    EXPECT_EQ(provider.find_in_tree(&stranger), nullptr);
}

} // namespace
