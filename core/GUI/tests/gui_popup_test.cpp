#include "core/GUI/gui_floating_window.h"
#include "core/GUI/gui_popup.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/GUI/gui_widget.h"
#include "core/GUI/tests/gui_test_host.h"

#include <functional>
#include <string>
#include <vector>

// Popups and the banner on the floating window manager, which is the GUI root in every case. The main OS window is
// the services' default, 1280 x 768 at the origin. The test host's font: every byte 7 units wide.

namespace {

const gui_rect k_main_window { 0, 0, 1280, 768 };

// A popup of the test's own: the hooks a concrete popup overrides.
class test_popup final : public popup_widget_controller {
public:
    test_popup(const std::string& title, const std::string& accept_label, const UTL_postcard& accept,
        const std::string& cancel_label, const UTL_postcard& cancel)
        : popup_widget_controller(title, accept_label, accept, cancel_label, cancel)
    {
    }
    void build_main_content_area(v11_ui_builder& builder) override { builder.add_label(content, 15); }
    // Refusing here makes Enter go unconsumed and leaves the window up, as the "accept refused"
    // rows of the key table show.
    bool can_accept() const override { return accept_allowed; }

    std::string content = "content";
    bool accept_allowed = true;
};

// Counts the shown-popup notifications.
class shown_probe final : public UTL_notifiable {
public:
    // Only messages with a zero second argument are kept. The pointer is stored untyped and later
    // compared with the popup's address; it is never dereferenced.
    void notify(int32_t a, int32_t b, void* p) override
    {
        if (a == gui_popup_shown_message && b == 0)
            shown.push_back(p);
    }
    std::vector<void*> shown;
};

// The host is declared first, so it is constructed before the manager is fetched and is still
// alive while the destructor body runs its last frame.
class popup_test : public ::testing::Test {
protected:
    popup_test()
    {
        host.images["button_minor_disableable.png"] = { 40, 80 };
        host.images["button_tertiary_disableable.png"] = { 40, 80 };
        host.images["separator_hor_tight.png"] = { 10, 2 };
        manager = gui_get_floating_window_mgr();
        gui_set_root_controller(manager, 0);
    }
    // Order matters: the modal frame is switched off first because closing during one only queues
    // the popup. The windows go next, a frame runs the deferred work, and only then is the root
    // controller cleared.
    ~popup_test() override
    {
        // The manager outlives every case: take down what a case left behind.
        gui_set_modal_frame(false);
        // The list is read afresh on each pass because removing a window changes it. The loop ends
        // only because remove_window takes the record out of the list at once.
        while (!manager->desktop()->windows().empty()) {
            gui_floating_window_controller* record = manager->desktop()->windows().front();
            manager->remove_window(record->content(), 1);
        }
        frame();
        gui_set_root_controller(nullptr, 0);
    }

    void frame(double seconds = 0.0) { host.frame(k_main_window, seconds); }

    // A postcard that logs its name and whether the popup still had its window when it was sent.
    UTL_postcard logger(const std::string& name, gui_widget_controller** popup)
    {
        // The popup does not exist yet when its postcard is made, so the lambda keeps the address
        // of the caller's pointer and reads it when it runs. That variable must be filled before a
        // key is sent and must outlive the callback. A press during a modal frame logs "accept
        // (window up)", an ordinary one just "accept".
        return UTL_postcard(
            [this, name, popup] { log.push_back(name + (manager->has_window(*popup) ? " (window up)" : "")); });
    }

    gui_rect window_rect(gui_widget_controller* popup) const
    {
        // Starts from zeros, so a lookup that writes nothing gives an empty rectangle instead of
        // stale stack data.
        gui_rect rect {};
        manager->get_window_rect(popup, rect);
        return rect;
    }

    // Returns whether the GUI consumed the key; the cases compare this with what they expect.
    static bool key(int32_t code, uint32_t flags = gui_key_down) { return gui_dispatch_key(0, code, flags); }

    gui_test_host host;
    gui_floating_window_mgr* manager = nullptr;
    std::vector<std::string> log;
};

} // namespace

TEST_F(popup_test, a_confirmation_serves_its_ids_and_is_shown_centred_as_a_modal_window)
{
    // Made before the popup, because creating a confirmation also shows it and the one
    // notification would otherwise be missed.
    shown_probe probe;
    gui_widget_controller* popup = nullptr;
    auto* confirmation = confirmation_popup_widget_controller::create(
        "Delete?", "Really delete it?", "Keep", "Delete", logger("cancel", &popup), logger("accept", &popup), 400, 200);
    // The loggers hold the address of this variable, so it must be set before a button can be
    // pressed.
    popup = confirmation;
    frame();

    for (const int32_t id : { gui_popup_inner_packer_id, gui_popup_title_id, gui_popup_cancel_id, gui_popup_accept_id })
        EXPECT_NE(popup->find_widget(id), nullptr) << id;
    std::string text;
    popup->get_text(gui_popup_title_id, text);
    EXPECT_EQ(text, "Delete?");
    popup->get_text(gui_popup_cancel_id, text);
    EXPECT_EQ(text, "Keep");
    popup->get_text(gui_popup_accept_id, text);
    EXPECT_EQ(text, "Delete");
    EXPECT_EQ(confirmation->message(), "Really delete it?");
    EXPECT_EQ(popup->name(), "Delete?");

    // Cancel stands left of accept.
    const gui_rect cancel = popup->find_widget(gui_popup_cancel_id)->bounds();
    const gui_rect accept = popup->find_widget(gui_popup_accept_id)->bounds();
    EXPECT_LE(cancel.right, accept.left);

    const gui_floating_window_controller* record = manager->find_window(popup);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_layer, gui_window_layer_modal);
    EXPECT_EQ(record->m_kind, gui_window_kind_inset);
    EXPECT_EQ(record->m_mode, gui_window_mode_centered);
    EXPECT_EQ(record->m_monitor, -1);
    EXPECT_TRUE(manager->is_window_visible(popup));
    // Centred in 1280 x 768: left is (1280 - 400) / 2 = 440 and bottom is (768 - 200) / 2 = 284;
    // adding the size gives 840 and 484.
    const gui_rect expected { 440, 284, 840, 484 };
    EXPECT_EQ(window_rect(popup), expected);
    EXPECT_EQ(gui_focus_target(), popup);
    EXPECT_EQ(probe.shown, std::vector<void*> { popup });
    EXPECT_FALSE(confirmation->is_active());
}

// Runs one popup per row and compares three results: whether the key was consumed, which callback
// ran, and whether the window is gone.
TEST_F(popup_test, escape_and_enter_press_the_buttons_on_key_down_only_and_close_the_popup_first)
{
    enum kind_t { modal, confirmation, confirmation_accept_refused };
    struct case_row {
        const char* name;
        kind_t kind;
        bool escape_accepts;
        int32_t code;
        uint32_t flags;
        bool consumed;
        std::vector<std::string> log;
    };
    // The rows fix the precedence: Escape goes to cancel when there is a cancel button, even if
    // m_escape_accepts is set, and reaches accept only without one. Flags of 0 stand for a repeat,
    // which must not press anything, so a held Enter cannot run through a chain of popups.
    const std::vector<case_row> cases {
        { "modal, Escape", modal, false, gui_vk_escape, gui_key_down, false, {} },
        { "modal, Escape accepts", modal, true, gui_vk_escape, gui_key_down, true, { "accept" } },
        { "modal, Enter", modal, false, gui_vk_enter, gui_key_down, true, { "accept" } },
        { "modal, second Enter", modal, false, gui_vk_enter_alt, gui_key_down, true, { "accept" } },
        { "confirmation, Escape", confirmation, false, gui_vk_escape, gui_key_down, true, { "cancel" } },
        { "confirmation, Escape accepts but cancel takes it", confirmation, true, gui_vk_escape, gui_key_down, true,
            { "cancel" } },
        { "confirmation, Enter", confirmation, false, gui_vk_enter, gui_key_down, true, { "accept" } },
        { "confirmation, Enter repeated", confirmation, false, gui_vk_enter, 0, false, {} },
        { "confirmation, Enter released", confirmation, false, gui_vk_enter, gui_key_up, false, {} },
        { "confirmation, Escape released", confirmation, true, gui_vk_escape, gui_key_up, false, {} },
        { "confirmation, other key", confirmation, false, 'A', gui_key_down, false, {} },
        { "accept refused, Enter", confirmation_accept_refused, false, gui_vk_enter, gui_key_down, false, {} },
        { "accept refused, Escape accepts", confirmation_accept_refused, true, gui_vk_escape, gui_key_down, true,
            { "cancel" } },
    };
    for (const case_row& row : cases) {
        SCOPED_TRACE(row.name);
        log.clear();
        gui_widget_controller* popup = nullptr;
        popup_widget_controller* made = nullptr;
        if (row.kind == modal) {
            made = modal_popup_widget_controller::create("", "Done.", logger("accept", &popup), "OK", 300, 150);
        } else {
            // Unlike the factory functions, a popup made directly has to be laid out and then
            // shown by the caller.
            auto* own = new test_popup("Sure?", "Yes", logger("accept", &popup), "No", logger("cancel", &popup));
            own->accept_allowed = row.kind != confirmation_accept_refused;
            own->build_layout(false);
            own->show_popup(300, 150, gui_window_layer_modal);
            made = own;
        }
        // Set after the popup is already shown, so the flag has to be read when the key arrives,
        // not while the layout is built.
        made->m_escape_accepts = row.escape_accepts;
        popup = made;
        frame();

        EXPECT_EQ(key(row.code, row.flags), row.consumed);
        // Each callback ran after its popup's window was gone.
        EXPECT_EQ(log, row.log);
        // An empty expected log means no button was pressed, and then the window must have stayed.
        EXPECT_EQ(manager->has_window(popup), row.log.empty());
        // Takes down a popup that ignored its key, so that the next row's key cannot reach it.
        if (manager->has_window(popup))
            manager->remove_window(popup, 1);
        frame();
    }
}

TEST_F(popup_test, a_callback_may_show_another_popup)
{
    gui_widget_controller* first = nullptr;
    gui_widget_controller* second = nullptr;
    // Captures by reference because both pointers are filled in later: first after its create
    // returns, second inside this very callback.
    UTL_postcard show_second([&] {
        log.push_back(std::string("accept first") + (manager->has_window(first) ? " (window up)" : ""));
        second = modal_popup_widget_controller::create(
            "Done", "It is done.", logger("accept second", &second), "OK", 300, 150);
    });
    first = confirmation_popup_widget_controller::create(
        "Sure?", "Go on?", "No", "Yes", logger("cancel first", &first), show_second, 300, 150);
    frame();

    EXPECT_TRUE(key(gui_vk_enter));
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(manager->has_window(first));
    EXPECT_TRUE(manager->is_window_visible(second));
    // The new popup holds the focus right after the key, before another frame, so closing the
    // first one has not taken it away.
    EXPECT_EQ(gui_focus_target(), second);
    frame();

    EXPECT_TRUE(key(gui_vk_enter));
    EXPECT_FALSE(manager->has_window(second));
    // Neither entry carries "(window up)", so both windows had gone before their callbacks ran.
    EXPECT_EQ(log, (std::vector<std::string> { "accept first", "accept second" }));
    frame();
    EXPECT_TRUE(manager->desktop()->windows().empty());
}

// A button needs either a label or a callback. With neither, the popup has nothing to press and
// Enter passes through unconsumed.
TEST_F(popup_test, the_accept_button_exists_with_a_label_or_a_callback)
{
    struct case_row {
        const char* name;
        const char* accept_label;
        bool callback;
        bool button;
    };
    const case_row cases[] {
        { "label and callback", "OK", true, true },
        { "label only", "OK", false, true },
        { "callback only: an empty label", "", true, true },
        { "neither", "", false, false },
    };
    for (const case_row& row : cases) {
        SCOPED_TRACE(row.name);
        log.clear();
        gui_widget_controller* popup = nullptr;
        auto* made = modal_popup_widget_controller::create(
            "", "Message", row.callback ? logger("accept", &popup) : UTL_postcard(), row.accept_label, 300, 150);
        popup = made;
        frame();
        EXPECT_EQ(made->has_accept_button(), row.button);
        EXPECT_FALSE(made->has_cancel_button());
        EXPECT_EQ(popup->find_widget(gui_popup_cancel_id), nullptr);
        ASSERT_EQ(popup->find_widget(gui_popup_accept_id) != nullptr, row.button);
        // The sentinel shows that get_text writes its output even when there is no accept widget:
        // in the "neither" row the text must become empty, not stay "unset".
        std::string label = "unset";
        popup->get_text(gui_popup_accept_id, label);
        EXPECT_EQ(label, row.accept_label);
        EXPECT_EQ(key(gui_vk_enter), row.button);
        // With a label but no callback, Enter still closes the popup but logs nothing.
        EXPECT_EQ(log.size(), row.button && row.callback ? 1u : 0u);
        EXPECT_EQ(manager->has_window(popup), !row.button);
        if (manager->has_window(popup))
            manager->remove_window(popup, 1);
        frame();
    }
}

TEST_F(popup_test, closing_during_a_modal_frame_only_queues_the_popup_and_its_window_goes_with_it)
{
    gui_widget_controller* popup = nullptr;
    popup = modal_popup_widget_controller::create("", "Message", logger("accept", &popup), "OK", 300, 150);
    frame();

    // While this is set, a close cannot take the window down at once, so the callback still sees
    // it. This is the one case where the log has "(window up)".
    gui_set_modal_frame(true);
    EXPECT_TRUE(key(gui_vk_enter));
    EXPECT_EQ(log, std::vector<std::string> { "accept (window up)" });
    EXPECT_TRUE(manager->has_window(popup));
    EXPECT_TRUE(popup->is_close_queued());
    // Must be cleared before the next frame, which then completes the queued close.
    gui_set_modal_frame(false);

    frame();
    EXPECT_TRUE(manager->desktop()->windows().empty());
}

TEST_F(popup_test, a_popup_never_shown_is_closed_after_the_frame)
{
    auto* popup = new test_popup("", "OK", UTL_postcard(), "", UTL_postcard());
    // The empty title yields no title widget, while the inner packer is built regardless.
    popup->build_layout(true);
    EXPECT_NE(popup->find_widget(gui_popup_inner_packer_id), nullptr);
    EXPECT_EQ(popup->find_widget(gui_popup_title_id), nullptr);
    popup->close();
    EXPECT_TRUE(popup->is_close_queued());
    // The post pass deletes it (the leak check would find it otherwise).
    frame();
}

TEST_F(popup_test, a_popup_grows_to_its_content_width_when_activated_and_is_centred_again)
{
    // Replaces the fixture font's width of 7, so the 37 + 36 label characters take 73 x 4 = 292
    // units.
    host.advance = 4.0f;
    struct case_row {
        const char* name;
        int32_t width;
        int32_t expected_width;
    };
    // What the buttons need: the row's padding 16 + 16, the button row's padding 16, the gap 16 between the
    // buttons, each button 2 x 16 around its label, the labels 73 characters of 4 units: 64 + 64 + 292 = 420.
    const case_row cases[] {
        { "narrower than the buttons", 300, 420 },
        { "wider: never shrinks", 500, 500 },
    };
    for (const case_row& row : cases) {
        SCOPED_TRACE(row.name);
        auto* popup = new test_popup("", std::string(37, 'a'), UTL_postcard(), std::string(36, 'c'), UTL_postcard());
        popup->build_layout(true);
        popup->show_popup(row.width, 100, gui_window_layer_modal);
        // Checked before any frame: the growth already happens while the popup is being shown.
        EXPECT_EQ(window_rect(popup).width(), row.expected_width);
        frame();
        // For a width of 420 this gives 430 to 850, for 500 it gives 390 to 890. The height stays
        // 100, so the bottom is (768 - 100) / 2 = 334.
        const int32_t left = (1280 - row.expected_width) / 2;
        const gui_rect expected { left, 334, left + row.expected_width, 434 };
        EXPECT_EQ(window_rect(popup), expected);
        popup->close();
        frame();
    }
}

TEST_F(popup_test, a_second_banner_removes_the_first_before_it_appears)
{
    // Showing a banner prints a "LABEL:" line. The capture keeps those lines for the last check,
    // which also proves that each banner was announced once and in order.
    testing::internal::CaptureStdout();
    gui_show_banner("first", 5.0);
    frame();
    ASSERT_EQ(manager->desktop()->windows().size(), 1u);
    gui_widget_controller* first = manager->desktop()->windows().front()->content();
    const gui_floating_window_controller* record = manager->find_window(first);
    EXPECT_EQ(record->m_layer, gui_window_layer_banner);
    EXPECT_EQ(record->m_kind, gui_window_kind_inset);
    EXPECT_EQ(record->m_mode, gui_window_mode_fill);
    EXPECT_EQ(record->m_monitor, -1);
    EXPECT_EQ(window_rect(first), k_main_window);
    EXPECT_EQ(first->name(), "Banner Overlay Window");

    frame(1.0);
    // Replacement is immediate, without a frame between. The clock stands at 1.0 here, so this
    // banner is due to go at 3.0.
    gui_show_banner("second", 2.0);
    EXPECT_FALSE(manager->has_window(first));
    ASSERT_EQ(manager->desktop()->windows().size(), 1u);
    gui_widget_controller* second = manager->desktop()->windows().front()->content();
    EXPECT_TRUE(manager->is_window_visible(second));
    // Moves the clock to 2.0, still inside the second banner's time; the 1.5 that follows brings
    // it to 3.5 and past the end.
    frame(1.0);
    EXPECT_TRUE(manager->has_window(second));

    // Past the first banner's time: its call fired once already and is gone.
    frame(1.5);
    EXPECT_FALSE(manager->has_window(second));
    // The clock reaches 8.5, beyond the 5.0 asked for by the first banner, so a leftover timer
    // would have shown itself by now.
    frame(5.0);
    EXPECT_TRUE(manager->desktop()->windows().empty());
    // A banner after the last one went: nothing is pending.
    gui_show_banner("third", 1.0);
    frame(2.0);
    frame();
    EXPECT_TRUE(manager->desktop()->windows().empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "LABEL: first\nLABEL: second\nLABEL: third\n");
}
