#pragma once
// Steps the wizard tests put around the step under test.

#include "app/Installer-f/ins_wizard.h"

#include <cstdint>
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

} // namespace wizard_testing
