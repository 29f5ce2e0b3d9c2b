// Floating windows and the shell's toolkit dialogs in the real program's setting: the floating window manager as
// the GUI root over the shell's windows, through the wiring's records, on the test's own X server. A window popped
// out gets an X11 window of its own that shows its content and comes back; the alert dialog shows an alert and
// closes on Enter; the X cursor follows the toolkit's cursor ids; a help tip appears after the pointer rests.

#include "app/Installer-f/wiring/ins_gui_wiring.h"
#include "app/Installer-f/wiring/tests/gui_window_fixture.h"
#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_help_tips.h"
#include "core/GUI/gui_mouse.h"
#include "core/GUI/gui_shell_dialogs.h"
#include "core/GUI/gui_switcher.h"
#include "core/debug/alert.h"
#include "core/debug/app_settings.h"
#include "core/ui/alert_reporter.h"
#include "core/ui/shell_gui.h"
#include "core/ui/wmgr_frame.h"

#include <X11/extensions/Xfixes.h>

using namespace gui_window_testing;

namespace {

class floating_window_x11_test : public gui_window_test {
protected:
    bool with_help_tips() const override { return true; }

    void SetUp() override
    {
        // Before the first frame: the help-tip manager makes its cursor images once.
        m_cursors.emplace(ins_cursor_record());
        gui_window_test::SetUp();
        if (HasFatalFailure())
            return;
        m_os.emplace(ins_os_window_record());
        m_previous_manager = gui_shell_instance().window_manager();
        gui_shell_instance().set_window_manager(gui_get_floating_window_mgr());
        gui_shell_instance().show_window_manager(0);
    }

    void TearDown() override
    {
        gui_shell_instance().set_root_controller(nullptr, 0);
        gui_shell_instance().set_window_manager(m_previous_manager);
        // The cursor images belong to this case's display. The tip's window records go in the next frame's post
        // pass (whose help-tip update starts the manager again, without a tip), so once more after it.
        gui_help_tip_mgr().reset_for_tests();
        frame();
        gui_help_tip_mgr().reset_for_tests();
        m_os.reset();
        gui_window_test::TearDown();
        m_cursors.reset();
    }

    // A controller whose tree is one packer filled with the colour, at the rectangle.
    static std::unique_ptr<gui_layout_widget_controller> coloured(int32_t entry, const gui_rect& rect)
    {
        auto controller = std::make_unique<gui_layout_widget_controller>("coloured window");
        gui_builder builder(controller.get(), gui_skin_table {}, 1.0f);
        builder.begin_packer("coloured window packer");
        builder.add_solid_background(entry, 1.0f);
        builder.end_container();
        builder.finish();
        controller->root_widget()->set_bounds(rect);
        return controller;
    }

private:
    std::optional<UTL_scoped_services<gui_os_window_services>> m_os;
    std::optional<UTL_scoped_services<gui_cursor_services>> m_cursors;
    gui_widget_controller* m_previous_manager = nullptr;
};

TEST_F(floating_window_x11_test, a_popped_out_window_shows_in_an_x11_window_of_its_own_and_comes_back)
{
    const rgb red { 255, 0, 0 };
    const gui_rect place { 20, 20, 140, 100 };
    std::unique_ptr<gui_layout_widget_controller> content = coloured(red_entry, place);
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    manager->add_window(content.get(), gui_window_layer_modal, gui_window_kind_none, true);
    ASSERT_TRUE(frames_until([&] { return same(grab().at(60, 50), red); })) << "on the main window first";

    manager->set_window_positioning_mode(content.get(), gui_window_mode_popped_out, 0);
    ASSERT_TRUE(manager->is_window_popped_out(content.get()));
    ASSERT_EQ(wmgr_window_count(), 2);
    corvida_window* popped = wmgr_get_window(1);
    EXPECT_EQ(popped->get_usage(), wmgr_usage_misc_popout);
    EXPECT_EQ(popped->m_width, place.width());
    EXPECT_EQ(popped->m_height, place.height());
    const auto popped_id = static_cast<Window>(popped->m_gfx->get_native_handle());
    picture shown;
    ASSERT_TRUE(frames_until([&] {
        shown = grab_window(popped_id, place.width(), place.height());
        return same(shown.at(60, 40), red) && !same(grab().at(60, 50), red);
    })) << "the X11 window shows " << text_of(shown.at(60, 40)) << ", the main window "
        << text_of(grab().at(60, 50));
    wmgr_rect popped_bounds;
    popped->get_bounds(popped_bounds);
    gui_rect rect;
    manager->get_window_rect(content.get(), rect);
    EXPECT_EQ(rect, (gui_rect { popped_bounds.left, popped_bounds.bottom, popped_bounds.right, popped_bounds.top }))
        << "the window follows its OS window";

    // Back on the desktop: the OS window goes, the window returns to where it left.
    manager->set_window_positioning_mode(content.get(), gui_window_mode_free, 0);
    EXPECT_FALSE(manager->is_window_popped_out(content.get()));
    EXPECT_EQ(wmgr_window_count(), 1);
    manager->get_window_rect(content.get(), rect);
    EXPECT_EQ(rect, place);
    ASSERT_TRUE(frames_until([&] { return same(grab().at(60, 50), red); })) << "on the main window again";

    manager->remove_window(content.get(), 0);
    frame();
}

} // namespace

namespace {

// Pixels of a picture within a rectangle (window coordinates) close to white.
int white_pixels_in(const picture& shown, const gui_rect& r)
{
    int count = 0;
    for (int32_t y = r.bottom; y < r.top; ++y)
        for (int32_t x = r.left; x < r.right; ++x)
            count += same(shown.at(x, y), rgb { 255, 255, 255 }, 60) ? 1 : 0;
    return count;
}

// The shell's alert dialog, as the alert reporter runs it for a notice: the dialog shows the alert's message in the
// window, and Enter played on the X server closes it; the old GUI root and UI state come back.
TEST_F(floating_window_x11_test, an_alert_shows_its_message_in_the_dialog_and_closes_on_enter)
{
    UTL_scoped_services<gui_skin_services> skin(gui_skin_services_record());
    create_alert_dialogs();
    vezari_alert_wc* dialog = gui_alert_dialog();
    ASSERT_NE(dialog, nullptr);
    get_app_settings().alert_dialogs_ready.store(true);
    UTL_window_ready_set();

    // The modal run's frames are the shell's modal frames without the main loop's callbacks: the test draws,
    // pumps the X events, and on the first frame that shows the message plays Enter. It gives up (a quit request)
    // after 300 frames.
    int32_t frames = 0;
    int message_pixels = 0;
    gui_modal_services modal = ins_modal_record();
    modal.modal_loop_frame = [&](int32_t) {
        tick();
        modal_loop_frame(0);
        m_device->retire_completed();
        pump_os_messages(0);
        ++frames;
        if (message_pixels == 0 && frames >= 2) {
            gui_widget* message = dialog->find_widget(3);
            if (message)
                message_pixels = white_pixels_in(grab(), message->bounds().intersect({ 0, 0, window_width, window_height }));
            if (message_pixels > 0) {
                // The keys go to the window under the pointer.
                move_pointer(window_width / 2, window_height / 2);
                play_key(m_display.peer(), XK_Return);
            }
        }
    };
    modal.quit_requested = [&] { return frames > 300; };
    UTL_scoped_services<gui_modal_services> modal_scope(std::move(modal));

    const std::string title = "Disk space";
    const std::string message = "Only 200 MB are left on the drive.";
    const std::string empty;
    alert_contents contents;
    contents.title = &title;
    contents.message = &message;
    contents.detail = &empty;
    contents.plain_line = &empty;
    EXPECT_TRUE(shell_gui_get().run_alert_dialog(contents, alert_notice_2));
    EXPECT_GT(message_pixels, 0) << "the message's text was drawn where its widget lies";
    EXPECT_LT(frames, 300) << "Enter closed the dialog";
    EXPECT_EQ(gui_get_root_controller(), gui_get_floating_window_mgr()) << "the window manager is the root again";
    EXPECT_EQ(app_ui_state(), ui_state::normal);

    get_app_settings().alert_dialogs_ready.store(false);
    gui_shell_dialogs_reset_for_tests();
}

// The X server's cursor now: its size and hot spot.
struct x_cursor {
    int width = 0, height = 0, hot_x = 0, hot_y = 0;
    friend bool operator==(const x_cursor&, const x_cursor&) = default;
};

x_cursor current_x_cursor(Display* peer)
{
    x_cursor out;
    if (XFixesCursorImage* image = XFixesGetCursorImage(peer)) {
        out = { image->width, image->height, image->xhot, image->yhot };
        XFree(image);
    }
    return out;
}

// The split value of a splitter: the first pane's width.
class split_screen final : public gui_layout_widget_controller {
public:
    split_screen()
        : gui_layout_widget_controller("split screen")
    {
    }
    float get_value(int32_t id) override { return id == 5 ? 120.0f : gui_layout_widget_controller::get_value(id); }
};

// Over a splitter's divider the X server shows the toolkit's splitter cursor, drawn from the art's cursor image
// with its hot spot; over a widget with a help text the tip appears once the pointer has rested, white beside the
// pointer, and goes when the pointer moves.
TEST_F(floating_window_x11_test, the_x_cursor_follows_the_splitter_and_a_help_tip_appears_after_a_rest)
{
    split_screen screen;
    auto* splitter = new gui_splitter_widget(0, 0, 0, 5, nullptr, gui_skin_table {}, &screen);
    auto* left = new gui_spacer(splitter, 50, 50);
    auto* right = new gui_spacer(splitter, 50, 50);
    right->set_help_text("Installs every scenery region");
    (void)left;
    screen.set_root_widget(splitter);
    splitter->set_bounds({ 10, 10, 310, 270 });
    gui_floating_window_mgr* manager = gui_get_floating_window_mgr();
    manager->add_window(&screen, 1, gui_window_kind_none, true);
    frame();
    frame();

    // Find the divider through the toolkit's own cursor query along the middle row.
    const int32_t middle = 140;
    int32_t divider_x = -1;
    for (int32_t x = 10; x < 310 && divider_x < 0; ++x) {
        int32_t cursor = 0;
        (void)gui_get_cursor_at(static_cast<float>(x), static_cast<float>(middle), cursor);
        if (cursor == 24)
            divider_x = x;
    }
    ASSERT_GE(divider_x, 0) << "no splitter cursor along the row";

    Display* peer = m_display.peer();
    auto move_to = [&](int32_t x, int32_t y) { move_pointer(x, y); };
    move_to(200, middle);
    ASSERT_TRUE(frames_until([&] { return gui_help_tip_mgr().current_cursor() == 0; }));
    const x_cursor arrow = current_x_cursor(peer);

    move_to(divider_x, middle);
    int32_t hot_x = 0, hot_y = 0;
    gui_cursor_hotspot(24, hot_x, hot_y);
    x_cursor shown;
    ASSERT_TRUE(frames_until([&] {
        shown = current_x_cursor(peer);
        return gui_help_tip_mgr().current_cursor() == 24 && !(shown == arrow);
    })) << "the X cursor stayed " << shown.width << " x " << shown.height << "; the toolkit's cursor "
        << gui_help_tip_mgr().current_cursor() << ", its image " << gui_help_tip_mgr().cursor_images().count(24)
        << " " << (gui_help_tip_mgr().cursor_images().count(24) ? gui_help_tip_mgr().cursor_images().at(24) : 0)
        << ", divider at " << divider_x;
    EXPECT_EQ(shown.width, 40);
    EXPECT_EQ(shown.height, 40);
    EXPECT_EQ(shown.hot_x, hot_x);
    EXPECT_EQ(shown.hot_y, 40 - 1 - hot_y) << "the table's hot spot counts from the bottom, X's from the top";

    // Rest over the right pane: the tip shows (its white background beside the pointer), and the cursor is the
    // arrow again.
    const gui_rect pane = right->bounds();
    const int32_t rest_x = (pane.left + pane.right) / 2;
    move_to(rest_x, middle);
    help_tip_wc* tip = nullptr;
    ASSERT_TRUE(frames_until([&] {
        tip = gui_help_tip_mgr().tip();
        return tip && manager->has_window(tip) && manager->is_window_visible(tip);
    })) << "no tip after the rest";
    EXPECT_EQ(gui_help_tip_mgr().tip_text(), "Installs every scenery region");
    gui_rect tip_rect;
    manager->get_window_rect(tip, tip_rect);
    const gui_rect tip_shown = tip_rect.intersect({ 0, 0, window_width, window_height });
    int tip_pixels = 0;
    EXPECT_TRUE(frames_until([&] {
        tip_pixels = white_pixels_in(grab(), tip_shown);
        return tip_pixels > 100;
    })) << "the tip's white background at " << tip_rect.left << ", " << tip_rect.bottom << ": " << tip_pixels;
    EXPECT_TRUE(current_x_cursor(peer) == arrow);

    move_to(rest_x + 30, middle + 20);
    ASSERT_TRUE(frames_until([&] { return !manager->is_window_visible(tip); })) << "the tip goes when the pointer moves";

    manager->remove_window(&screen, 0);
    frame();
}

} // namespace
