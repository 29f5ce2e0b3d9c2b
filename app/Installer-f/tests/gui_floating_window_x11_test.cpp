// Floating windows in the real program's setting: the floating window manager as the GUI root over the shell's
// windows, through the wiring's records. A window popped out gets an X11 window of its own that shows its content,
// and comes back into the main window at the place it left.

#include "app/Installer-f/ins_gui_wiring.h"
#include "app/Installer-f/tests/gui_window_fixture.h"
#include "core/GUI/gui_floating_window.h"

using namespace gui_window_testing;

namespace {

class floating_window_x11_test : public gui_window_test {
protected:
    void SetUp() override
    {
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
        m_os.reset();
        gui_window_test::TearDown();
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
