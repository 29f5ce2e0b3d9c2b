#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_help_tips.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/GUI/tests/gui_test_host.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// The test host's font here: every byte 10 units wide, lines 15 high. The default OS windows: one 1280 x 768
// main window at the origin.

namespace {

// The widget under the pointer: a help text (looked up how often) and a cursor id.
class tip_target final : public gui_widget {
public:
    tip_target() : gui_widget(5, nullptr, 0) { }
    std::string help;
    int32_t cursor = 0;
    int32_t lookups = 0;
    gui_mouse_response get_help_text(float, float, std::string& out) override
    {
        ++lookups;
        if (help.empty())
            return gui_mouse_response::no();
        out = help;
        return gui_mouse_response::yes();
    }
    gui_mouse_response get_cursor(float, float, int32_t& out) override
    {
        out = cursor;
        return gui_mouse_response::yes();
    }
};

class tip_root final : public gui_widget_controller {
public:
    tip_root() : gui_widget_controller("tip root") { set_root_widget(target = new tip_target); }
    tip_target* target = nullptr; // owned by the controller
};

// The shell's cursor calls, recorded: a cursor is 1000 + its id; the pointer's hide count.
struct cursor_shell {
    std::vector<std::string> calls;
    std::map<int32_t, std::pair<int32_t, int32_t>> sizes; // by id: width, height
    std::map<int32_t, std::pair<int32_t, int32_t>> hot_spots;
    int32_t next_id = 3; // the ids load in order
    int32_t refuse_id = -1; // this id's cursor cannot be made
    int32_t hidden = 0;
    bool key = false;
    int32_t destroyed = 0;
    UTL_scoped_services<gui_cursor_services> services { gui_cursor_services {
        .make_cursor_from_pixels =
            [this](int32_t width, int32_t height, int32_t, const uint8_t*, int32_t x, int32_t y) -> gui_os_cursor {
                const int32_t id = next_id++;
                sizes[id] = { width, height };
                hot_spots[id] = { x, y };
                return id == refuse_id ? 0 : gui_os_cursor(1000 + id);
            },
        .set_cursor = [this](gui_os_cursor c) { calls.push_back("set " + std::to_string(c)); },
        .set_arrow_cursor = [this] { calls.push_back("arrow"); },
        .destroy_cursor = [this](gui_os_cursor) { ++destroyed; },
        .hide_cursor =
            [this] {
                ++hidden;
                calls.push_back("hide");
            },
        .show_cursor =
            [this] {
                --hidden;
                calls.push_back("show");
            },
        .cursor_visible = [this] { return hidden == 0; },
        .key_seen = [this] { return key; },
    } };
};

struct tip_fixture {
    gui_test_host host;
    cursor_shell shell;
    tip_root root;
    std::unique_ptr<help_tip_mgr> manager = std::make_unique<help_tip_mgr>();
    help_tip_mgr& tips = *manager;

    tip_fixture()
    {
        host.advance = 10.0f;
        host.now = 10.0;
        gui_set_root_controller(&root, 0);
        host.frame(gui_rect { 0, 0, 1280, 768 });
    }
    ~tip_fixture()
    {
        gui_set_root_controller(nullptr, 0);
        // The tip windows go with the manager; their records are deleted after the next frame.
        manager.reset();
        host.frame(gui_rect { 0, 0, 1280, 768 });
    }

    void at(float x, float y)
    {
        host.mouse_x = x;
        host.mouse_y = y;
    }
    // One update after the given seconds.
    void step(double seconds)
    {
        host.now += seconds;
        (void)tips.update();
    }
    bool shown() const
    {
        return tips.tip() && gui_get_floating_window_mgr()->is_window_visible(tips.tip())
            && gui_get_floating_window_mgr()->is_window_visible(tips.anchor());
    }
    gui_rect rect_of(gui_widget_controller* content) const
    {
        gui_rect out {};
        gui_get_floating_window_mgr()->get_window_rect(content, out);
        return out;
    }
};

bool same(const gui_rect& a, const gui_rect& b)
{
    return a.left == b.left && a.bottom == b.bottom && a.right == b.right && a.top == b.top;
}

} // namespace

TEST(gui_help_tips, a_tip_is_sized_by_its_text_and_placed_beside_the_pointer_inside_the_window)
{
    const std::string short_text = "abcdefghijkl"; // 120 wide
    const std::string two_lines = std::string(20, 'a') + " " + std::string(20, 'b'); // 410, 2 lines at 300
    const std::string four_lines = two_lines + " " + std::string(20, 'c') + " " + std::string(20, 'd');
    const struct {
        const char* name;
        std::string text;
        float x, y;
        gui_rect tip;
        gui_rect anchor;
        bool inverted;
    } cases[] = {
        { "120 wide: 136", short_text, 400, 300, { 332, 308, 468, 331 }, { 395, 304, 405, 308 }, false },
        { "two lines at 300: 316", two_lines, 400, 300, { 242, 308, 558, 346 }, { 395, 304, 405, 308 }, false },
        // Four lines at 300; at 400 wide one word a line.
        { "four lines at 300: 416", four_lines, 400, 300, { 192, 308, 608, 376 }, { 395, 304, 405, 308 }, false },
        { "5 from the left edge", short_text, 5, 300, { 10, 308, 146, 331 }, { 14, 304, 24, 308 }, false },
        { "near the right edge", short_text, 1275, 300, { 1134, 308, 1270, 331 }, { 1256, 304, 1266, 308 }, false },
        { "near the top: below", short_text, 400, 760, { 332, 717, 468, 740 }, { 395, 740, 405, 744 }, true },
        { "at the bottom", short_text, 400, 0, { 332, 10, 468, 33 }, { 395, 6, 405, 10 }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tip_fixture f;
        f.root.target->help = c.text;
        f.at(c.x, c.y);
        f.step(0.0);
        EXPECT_FALSE(f.shown());
        f.step(0.6);
        ASSERT_TRUE(f.shown());
        EXPECT_EQ(f.tips.tip()->text(), c.text);
        EXPECT_TRUE(same(f.rect_of(f.tips.tip()), c.tip)) << f.rect_of(f.tips.tip()).left << ","
                                                          << f.rect_of(f.tips.tip()).bottom << ","
                                                          << f.rect_of(f.tips.tip()).right << ","
                                                          << f.rect_of(f.tips.tip()).top;
        EXPECT_TRUE(same(f.rect_of(f.tips.anchor()), c.anchor)) << f.rect_of(f.tips.anchor()).left << ","
                                                                << f.rect_of(f.tips.anchor()).bottom;
        EXPECT_EQ(f.tips.anchor()->inverted(), c.inverted);
        EXPECT_EQ(f.tips.anchor()->get_value(0), c.inverted ? 1.0f : 0.0f);
        const gui_floating_window_controller* record = gui_get_floating_window_mgr()->find_window(f.tips.tip());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->m_layer, gui_window_layer_help_tip);
        EXPECT_EQ(record->m_kind, gui_window_kind_none);
        EXPECT_EQ(record->m_style, gui_window_style_no_clamp);
    }
}

TEST(gui_help_tips, the_pointer_over_a_second_window_places_the_tip_inside_that_one)
{
    UTL_scoped_services<gui_os_window_services> os(gui_os_window_services {
        .window_count = [] { return 2; },
        .window_at =
            [](int32_t index, gui_rect& bounds, int32_t& usage) {
                if (index < 0 || index > 1)
                    return false;
                bounds = index == 0 ? gui_rect { 0, 0, 1280, 768 } : gui_rect { 1280, 0, 1680, 300 };
                usage = index == 0 ? 0 : gui_os_window_usage_popout;
                return true;
            },
    });
    tip_fixture f;
    f.host.frame(gui_rect { 0, 0, 1680, 768 }); // the widget under the pointer reaches into the second window
    f.root.target->help = "abcdefghijkl";
    f.at(1500, 295); // in the second window, near its top
    f.step(0.0);
    f.step(0.6);
    ASSERT_TRUE(f.shown());
    // Below the pointer: 295 > 300 - 23 - 10.
    EXPECT_TRUE(same(f.rect_of(f.tips.tip()), gui_rect { 1432, 252, 1568, 275 }));
    EXPECT_TRUE(f.tips.anchor()->inverted());
}

TEST(gui_help_tips, movement_and_keys_hide_the_tip_and_the_text_is_looked_up_once_per_rest)
{
    tip_fixture f;
    f.root.target->help = "Help";
    f.at(100, 100);
    f.step(0.0);
    f.step(0.4);
    EXPECT_FALSE(f.shown());
    EXPECT_EQ(f.root.target->lookups, 0);
    f.step(0.2);
    EXPECT_TRUE(f.shown());
    EXPECT_EQ(f.root.target->lookups, 1);
    f.step(0.1);
    f.step(0.1);
    EXPECT_TRUE(f.shown());
    EXPECT_EQ(f.root.target->lookups, 1);

    // A key hides it for two seconds though the pointer stays.
    f.shell.key = true;
    f.step(0.1);
    f.shell.key = false;
    EXPECT_FALSE(f.shown());
    EXPECT_EQ(f.tips.tip_text(), help_tip_mgr::not_looked_up());
    f.step(1.0);
    f.step(0.9);
    EXPECT_FALSE(f.shown());
    f.step(0.2);
    EXPECT_TRUE(f.shown());
    EXPECT_EQ(f.root.target->lookups, 2);

    // A move of half a unit is no move; more is.
    f.at(100.5f, 100);
    f.step(0.1);
    EXPECT_TRUE(f.shown());
    f.at(101.1f, 100);
    f.step(0.1);
    EXPECT_FALSE(f.shown());

    // Without a help text no tip, and no second look-up while the pointer rests.
    f.root.target->help.clear();
    f.at(200, 100);
    f.step(0.1);
    f.step(0.6);
    f.step(0.1);
    f.step(0.1);
    EXPECT_FALSE(f.shown());
    EXPECT_EQ(f.root.target->lookups, 3);
    EXPECT_EQ(f.tips.tip_text(), "");
}

TEST(gui_help_tips, the_cursor_follows_the_widgets_id_from_the_cursor_images)
{
    tip_fixture f;
    f.shell.refuse_id = 24;
    f.at(100, 100);
    f.step(0.0);
    // Ids 3 to 26 loaded from the art's 40 x 40 images with the table's hot spots, whose rows count from the bottom
    // in the table and from the top for the OS.
    ASSERT_EQ(f.tips.cursor_images().size(), 24u);
    for (int32_t id = 3; id <= 26; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(f.shell.sizes[id], (std::pair<int32_t, int32_t> { 40, 40 }));
        int32_t x = 0;
        int32_t y = 0;
        gui_cursor_hotspot(id, x, y);
        EXPECT_EQ(f.shell.hot_spots[id], (std::pair<int32_t, int32_t> { x, 40 - 1 - y }));
    }
    EXPECT_TRUE(f.shell.calls.empty()); // the arrow was already up

    const struct {
        int32_t cursor;
        std::vector<std::string> calls;
    } steps[] = {
        { 23, { "set 1023" } },
        { 23, {} }, // unchanged: nothing again
        { 0, { "arrow" } },
        { 2, { "hide" } }, // the hidden cursor hides the pointer once
        { 2, {} },
        { 1, { "show" } }, // leaving it shows the pointer once; 1 changes nothing else
        { 25, { "set 1025" } },
        { 24, { "arrow" } }, // its cursor could not be made
        { 27, { "arrow" } }, // no image for the id
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.cursor);
        f.shell.calls.clear();
        f.root.target->cursor = s.cursor;
        f.step(0.01);
        EXPECT_EQ(f.shell.calls, s.calls);
        EXPECT_EQ(f.tips.current_cursor(), s.cursor);
    }
    EXPECT_EQ(f.shell.hidden, 0);
}

TEST(gui_help_tips, a_manager_destroys_the_cursors_it_made_and_takes_its_windows_down)
{
    gui_test_host host;
    cursor_shell shell;
    shell.refuse_id = 5;
    tip_root root;
    host.now = 10.0;
    gui_set_root_controller(&root, 0);
    host.frame(gui_rect { 0, 0, 1280, 768 });
    root.target->help = "Help";
    gui_widget_controller* tip = nullptr;
    {
        help_tip_mgr tips;
        (void)tips.update();
        host.now += 0.6;
        (void)tips.update();
        tip = tips.tip();
        ASSERT_TRUE(gui_get_floating_window_mgr()->has_window(tip));
    }
    EXPECT_FALSE(gui_get_floating_window_mgr()->has_window(tip));
    EXPECT_EQ(shell.destroyed, 23); // the one that could not be made is not destroyed
    gui_set_root_controller(nullptr, 0);
    host.frame(gui_rect { 0, 0, 1280, 768 });
}
