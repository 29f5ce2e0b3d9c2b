#pragma once
// Steps the wizard tests put around the step under test.

#include "app/Installer-f/ins_common/ins_wizard.h"

#include <cstdint>
#include <memory>
#include <string>

namespace wizard_testing {

// A step that only stands in its place: shows nothing, offers its wizard's Back and Continue, counts its polls.
class plain_step : public wizard_func {
public:
    plain_step(wizard_container& container, std::string name)
        : wizard_func(container, name, name)
    {
    }
    wizard_func* poll(wizard_display_state& state) override
    {
        ++polls;
        state.back_step = container().previous_step(this);
        state.next_step = container().next_step(this);
        return this;
    }
    int32_t polls = 0;
};

// A step that stands for the menu a wizard was started from: its Continue quits.
class stand_in_menu_step final : public wizard_func {
public:
    explicit stand_in_menu_step(wizard_container& container)
        : wizard_func(container, "Menu", "Menu")
    {
    }
    wizard_func* poll(wizard_display_state& state) override
    {
        state.next_step = wizard_step_quit;
        return this;
    }
};

// The wizard of that one step, the parent step of the wizard under test.
class menu_wizard final : public wizard_collection {
public:
    menu_wizard() { step = add_step(std::make_unique<stand_in_menu_step>(*this)); }
    wizard_func* step = nullptr;
};

} // namespace wizard_testing
