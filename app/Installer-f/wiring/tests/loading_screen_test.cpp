// The loading screen and the start-up's progress frames on it, without a window: the screen's tree and values,
// and the save and restore of the screen around nested progress frames, counted through the modal services.

#include "app/Installer-f/windows/ins_init_progress.h"
#include "app/Installer-f/windows/ui_screen_loading.h"
#include "core/GUI/gui_containers.h"
#include "core/GUI/gui_modal.h"
#include "core/GUI/gui_packer.h"
#include "core/GUI/gui_slider.h"
#include "core/GUI/gui_switcher.h"
#include "core/types/UTL_services.h"
#include "core/types/product_info.h"

#include <gtest/gtest.h>

#include <vector>

// Builds the screen on the stack and walks its widget tree from the root down, then sends values
// in and reads them back by widget id. Each cast is asserted non-null before it is used, because a
// failed dynamic_cast yields null and the next line would dereference it.
TEST(loading_screen, shows_page_eight_with_the_banner_status_and_progress_over_the_picture)
{
    ui_screen_loading screen(false);
    EXPECT_EQ(screen.describe(), "WC:Loading screen");
    // The switcher's value is the id of the page it shows, not the page's position: page 8 is the
    // switcher's child 0, so the value is 8 while page_index() below is 0.
    EXPECT_EQ(screen.get_value(7), 8.0f);
    EXPECT_EQ(screen.get_value(20), 0.0f);

    auto* switcher = dynamic_cast<gui_switcher*>(screen.root_widget());
    ASSERT_NE(switcher, nullptr);
    EXPECT_EQ(switcher->id(), 7);
    EXPECT_EQ(switcher->page_index(), 0);
    gui_widget* page = switcher->child(0);
    ASSERT_NE(dynamic_cast<gui_layering_widget*>(page), nullptr);
    EXPECT_EQ(page->id(), 8);
    ASSERT_EQ(page->child_count(), 2);
    // Child order carries the layering: child 0 is the content in front, child 1 the picture
    // behind it.
    auto* front = dynamic_cast<gui_packer*>(page->child(0));
    auto* back = dynamic_cast<gui_packer*>(page->child(1));
    ASSERT_NE(front, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(front->debug_name(), "Top Layer with Content");
    EXPECT_EQ(back->debug_name(), "Loading screen bg image");
    EXPECT_EQ(ui_screen_loading_background(), "ins_loading_background.png");

    ASSERT_EQ(front->child_count(), 1);
    auto* bottom = dynamic_cast<gui_row_col*>(front->child(0));
    ASSERT_NE(bottom, nullptr);
    EXPECT_EQ(bottom->name(), "Bottom container");
    EXPECT_EQ(bottom->gap(), 16);
    ASSERT_EQ(bottom->child_count(), 3);
    EXPECT_EQ(bottom->child(0)->id(), 20);
    EXPECT_EQ(bottom->child(1)->id(), 21);

    // The banner never carries the build's commit.
    std::string banner;
    screen.get_text(20, banner);
    EXPECT_EQ(banner, get_product_info()->installer_version_string(1));
    EXPECT_EQ(banner.find('('), std::string::npos);

    // The progress bar reads the fraction as a percentage, unchanged.
    std::vector<gui_graph_slider*> bars;
    // The slider is looked up by type among the children of the third row, so other widgets may
    // sit beside it; exactly one slider is allowed.
    for (gui_widget* child : bottom->child(2)->children())
        if (auto* bar = dynamic_cast<gui_graph_slider*>(child))
            bars.push_back(bar);
    ASSERT_EQ(bars.size(), 1u);
    for (float fraction : { 0.0f, 0.5f, 1.0f }) {
        screen.set_status("Starting application.", fraction);
        std::string status;
        screen.get_text(21, status);
        EXPECT_EQ(status, "Starting application.");
        EXPECT_FLOAT_EQ(screen.progress(), fraction);
    }

    // Lines and tips are kept, and shown nowhere.
    EXPECT_EQ(screen.tips(), (std::array<std::string, 4> {}));
    screen.set_lines({ "one", "two" });
    screen.set_tip({ "a", "b", "c", "d" });
    EXPECT_EQ(screen.lines(), (std::vector<std::string> { "one", "two" }));
    EXPECT_EQ(screen.tips()[3], "d");
}

// Shows one progress report while the first one's frame is still being drawn, and follows both
// through recording services. The outer call must leave one frame open at a time, whatever the
// nested call does.
TEST(loading_screen, a_nested_progress_frame_saves_and_restores_the_screen_once)
{
    struct frame_seen {
        gui_widget_controller* root;
        int32_t mode;
        int32_t pump;
        std::string status;
    };
    // Filled when a frame is drawn, with the status copied, since the inner report changes the
    // text on the same screen before the checks run.
    std::vector<frame_seen> frames;
    std::vector<std::pair<int32_t, gui_widget_controller*>> entered;
    int32_t suspends = 0;
    int32_t resumes = 0;
    bool frame_open = false;
    bool nested_frame = false;
    // Declared after the variables its lambdas capture by reference, so it is destroyed before
    // them.
    UTL_scoped_services<gui_modal_services> services(gui_modal_services {
        .modal_loop_frame =
            [&](int32_t pump) {
                // Becomes true, and stays so, if a frame starts while another is still open.
                nested_frame = nested_frame || frame_open;
                frame_open = true;
                frames.push_back({ gui_get_root_controller(), gui_root_controller_mode(), pump,
                    ins_loading_screen()->status() });
                // A report made while this frame is drawn.
                if (frames.size() == 1)
                    show_init_progress("Inner.", 0.5f);
                frame_open = false;
            },
        .ui_state = [] { return -1; },
        .set_ui_state = [](int32_t, int32_t) { ADD_FAILURE() << "the state is entered, not merely set"; },
        .enter_state = [&](int32_t state, gui_widget_controller* root) { entered.emplace_back(state, root); },
        .suspend_open_frame =
            [&] {
                ++suspends;
                // Closes the open frame and tells whether there was one: false for the outer call,
                // true for the inner one, which is why only the inner one resumes.
                return std::exchange(frame_open, false);
            },
        .resume_frame =
            [&] {
                ++resumes;
                frame_open = true;
            },
    });
    // The outermost call is expected to restore what was there before it, so the root must be
    // known to be null here.
    ASSERT_EQ(gui_get_root_controller(), nullptr);

    show_init_progress("Will initialize plugins.", 0.02f);

    ui_screen_loading* screen = ins_loading_screen();
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(frames.size(), 2u);
    for (const frame_seen& f : frames) {
        EXPECT_EQ(f.root, screen);
        EXPECT_EQ(f.mode, 1);
        EXPECT_EQ(f.pump, 0);
    }
    EXPECT_EQ(frames[0].status, "Will initialize plugins.");
    EXPECT_EQ(frames[1].status, "Inner.");
    EXPECT_FALSE(nested_frame);
    // Suspending is asked once per call, even when no frame is open.
    EXPECT_EQ(suspends, 2);
    EXPECT_EQ(resumes, 1); // the inner frame ended the outer one and began it again
    // One pair pushed: the outermost call restores (no controller, -1).
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].first, -1);
    EXPECT_EQ(entered[0].second, nullptr);

    // The screen is made once and kept.
    show_init_progress("Starting application.", 0.9f);
    EXPECT_EQ(ins_loading_screen(), screen);
    // This call is outermost again, so it adds a second restore; its frame is the third, so no
    // nested report runs.
    EXPECT_EQ(entered.size(), 2u);
    EXPECT_FLOAT_EQ(screen->progress(), 0.9f);
    // The enter_state above only records its arguments and puts no root back, so the global root
    // is cleared here for the tests that follow.
    gui_set_root_controller(nullptr, 0);
}
