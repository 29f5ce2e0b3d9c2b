#pragma once
// The licence agreement of a new installation (full or demo), shown before anything is installed:
//
//   see_eula     the step: Continue stays disabled until the user ticks "I agree to the terms of the EULA"
//   ins_ui_eula  its screen: the agreement sentences and box, the analytics choice with its "Learn More" page,
//                and the navigation-data provider's additional terms in a scrolling frame
//
// The agreement text is compiled in (ins_eula_text.h); nothing is downloaded for it. Main thread only.

#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_widget_controller.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The page explaining the analytics, below the lookup server (ins_lookup_url).
inline constexpr const char* ins_about_analytics_page = "/_lookup_12_/installer_about_analytics.html";

// An agreement sentence as the screen shows it: translated first, then "• " put in front, so that a translated
// sentence keeps its bullet.
std::string ins_eula_bullet(std::string_view english);

// The analytics box is the user's choice: it starts ticked in every flow that shows the agreement, and the
// choice becomes the analytics permission (ins_analytics_permission) only when the user leaves the agreement
// with Continue. Building the step (the menus build their install wizards at start-up), showing its screen and
// going Back change nothing, so the permission the user has stands in every flow that never shows it.
class see_eula final : public wizard_func {
public:
    explicit see_eula(wizard_container& container);

    // Heading "End User License Agreement"; Back to the wizard's previous step; Continue to its next step only
    // while the agreement is accepted.
    wizard_func* poll(wizard_display_state& state) override;
    // A new ins_ui_eula over the accepted flag and the analytics choice, which live here and so survive the
    // screen being rebuilt.
    std::unique_ptr<gui_widget_controller> build_screen_body() override;
    // Leaving forward (Continue) stores the analytics choice in the permission; any reason may leave.
    int32_t can_leave(wizard_leave_reason reason) override;

    bool accepted() const { return m_accepted; }
    // The analytics box as the user left it: 1 ticked (the start), 0 not.
    int32_t analytics_choice() const { return m_analytics; }

private:
    bool m_accepted = false;
    int32_t m_analytics = 1;
};

class ins_ui_eula final : public gui_layout_widget_controller {
public:
    // The widget ids the screen serves; the agreement box has none and talks to its binding only.
    static constexpr int32_t analytics_box_id = 0;
    static constexpr int32_t learn_more_id = 1;

    // The agreement box reads and writes *accepted, the analytics box *analytics; both must outlive the screen.
    ins_ui_eula(bool* accepted, int32_t* analytics);

    // The analytics box: 1 while the choice is non-zero, else 0. A value set is stored in the choice rounded half
    // away from zero; a value that is not a number changes nothing.
    float get_value(int32_t id) override;
    void set_value(int32_t id, float value) override;
    // Any command opens the analytics page in the system's browser; a browser that cannot be started is not
    // reported.
    void execute(int32_t id) override;

    // The agreement box's binding (owned by the screen), for scripts and tests that tick it without a window.
    abstract_2_way_binding_provider* agreement() const { return m_agreement; }

private:
    abstract_2_way_binding_provider* m_agreement = nullptr;
    int32_t* m_analytics;
};
