/*
 * Puts the licence agreement page into the install wizard and builds its widgets. The step owns
 * the accepted flag and the analytics choice and lends the screen pointers to both, so a tick in
 * the window decides what poll() answers next for Continue. The analytics choice stays inside the
 * step until can_leave() hears of a forward leave and copies it to the program-wide permission.
 * The screen lays out its widgets once, in its constructor; afterwards the agreement box works
 * through a binding, the analytics box through get_value() and set_value() by id.
 */
#include "app/Installer-f/ins_common/ins_eula_step.h"

#include "app/Installer-f/ins_common/ins_eula_text.h"
#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/http/http_settings.h"
#include "core/installer/ins_state.h"
#include "core/types/translate.h"
#include "platform/shell_open.h"

#include <algorithm>
#include <cmath>
#include <limits>

std::string ins_eula_bullet(std::string_view english) { return "\u2022 " + translate_string(english); }

// ---- The step ---------------------------------------------------------------------------------------------------

see_eula::see_eula(wizard_container& container)
    : wizard_func(container, translate_string("License"), "EULA")
{
}

wizard_func* see_eula::poll(wizard_display_state& state)
{
    state.title = translate_string("End User License Agreement");
    state.back_step = container().previous_step(this);
    // Worked out again on every poll, so clearing the box takes Continue away again.
    state.next_step = m_accepted ? container().next_step(this) : wizard_step_none;
    return this;
}

std::unique_ptr<gui_widget_controller> see_eula::build_screen_body()
{
    // The screen keeps these two addresses, so the step has to outlive it.
    return std::make_unique<ins_ui_eula>(&m_accepted, &m_analytics);
}

int32_t see_eula::can_leave(wizard_leave_reason reason)
{
    // Unticking counts as well: a choice of 0 overwrites a permission that was 1 before.
    if (reason == wizard_leave_forward)
        ins_analytics_permission = m_analytics;
    return 1;
}

// ---- The screen -------------------------------------------------------------------------------------------------

namespace {

constexpr int32_t k_body_style = 10;
constexpr int32_t k_heading_style = 35;
constexpr int32_t k_terms_introduction_style = 32;
constexpr int32_t k_terms_style = 3;
constexpr int32_t k_terms_background_colour = 30;

} // namespace

ins_ui_eula::ins_ui_eula(bool* accepted, int32_t* analytics)
    : gui_layout_widget_controller("EULA WC")
    , m_analytics(analytics)
{
    // Made before the layout because the agreement checkbox needs it; the same pointer is kept for
    // agreement().
    bool_2_way_binding_provider* accepted_binding = bind_bool(accepted);
    m_agreement = accepted_binding;

    v11_ui_builder builder(this, false);
    builder.begin_packer("EULA outer container");

    // The agreement: its sentences, the box that allows Continue, and the heading of the provider's terms.
    builder.pack_top();
    // The agreement takes the top and the analytics choice the bottom before the terms are packed,
    // since the terms fill whatever is left over.
    builder.begin_vertical(3, 3, "EULA body container");
    builder.set_row_col_padding_and_gap(0, 8, 0, 8, 8);
    builder.add_label(ins_eula_bullet(ins_eula_non_commercial_use), k_body_style);
    builder.add_label(ins_eula_bullet("You agree to not make copies of Corvida."), k_body_style);
    builder.add_label(ins_eula_bullet("You agree to not distribute the artwork from Corvida, or any derivative "
                                      "thereof, without permission from Orrinth."),
        k_body_style);
    builder.add_filler();
    builder.add_checkbox_frame_with_id(
        translate_string("I agree to the terms of the EULA"), accepted_binding, "", 0, -1);
    builder.add_filler();
    builder.add_label(translate_string("Additional Terms for Jeppesen Data"), k_heading_style);
    builder.end_container();

    // The analytics choice at the bottom.
    builder.pack_bottom();
    builder.begin_vertical(3, 3, "Analytics container");
    builder.set_row_col_padding_and_gap(0, 0, 0, 16, 0);
    builder.add_label(translate_string("Help make Corvida better by allowing Corvida to send us information about how "
                                       "you use it. We do not collect personally identifying information."),
        k_body_style);
    builder.add_filler();
    builder.begin_packer("Checkbox and more btn");
    builder.pack_right();
    builder.add_tertiary_button(translate_string("Learn More"), learn_more_id, 15, 12);
    builder.set_last_help_text(
        translate_string("Click to learn more about how Orrinth collects diagnostic information"));
    builder.pack_fill();
    // This box has no binding: its state is asked for and stored under analytics_box_id, which
    // get_value() and set_value() must keep handling.
    builder.add_checkbox_frame_for_id(translate_string("Send diagnostic and usage data to Orrinth"), analytics_box_id,
        translate_string("If you check this, Corvida will send usage data to Orrinth so we can learn how you use "
                         "Corvida and make it better."),
        0);
    builder.end_container();
    builder.end_container();

    // The provider's terms fill the rest and scroll. They are a legal text of their own: English in every language.
    builder.pack_fill();
    builder.begin_vertical_scroller();
    builder.begin_vertical(3, 3, "Jeppesen EULA body container");
    builder.set_row_col_padding_and_gap(8, 16, 8, 8, 16);
    builder.add_solid_background(k_terms_background_colour, 1.0f);
    builder.add_label(ins_eula_data_terms_introduction, k_terms_introduction_style);
    builder.add_label(ins_eula_data_terms_acknowledgements_heading, k_terms_style);
    builder.begin_vertical(3, 3, "Jeppesen EULA body container");
    builder.set_row_col_padding_and_gap(32, 0, 0, 0, 8);
    // Passed on without translate_string(). The paragraphs sit in a container of their own, whose
    // padding differs from that of the headings around it.
    for (const char* paragraph : ins_eula_data_terms_acknowledgements)
        builder.add_label(paragraph, k_terms_style);
    builder.end_container();
    for (const char* section : ins_eula_data_terms_sections)
        builder.add_label(section, k_terms_style);
    builder.add_label(ins_eula_data_terms_closing, k_terms_style);
    builder.end_container();
    builder.end_container();
    builder.end_container();
    builder.finish();
}

float ins_ui_eula::get_value(int32_t id)
{
    // The choice is a whole number, not a bool, so any non-zero value shows as ticked: 3 reads as
    // 1.0.
    if (id == analytics_box_id)
        return *m_analytics != 0 ? 1.0f : 0.0f;
    return gui_layout_widget_controller::get_value(id);
}

void ins_ui_eula::set_value(int32_t id, float value)
{
    // NaN is kept out here because clamping would let it through to the integer conversion, which
    // has no defined result for it. Otherwise 0.5 is stored as 1, 0.4 as 0 and 3e9 as 2147483647.
    // The work is done in double because a float cannot hold that upper limit exactly.
    if (id == analytics_box_id && !std::isnan(value)) {
        // Clamped before the conversion: a float beyond the int range has no int value.
        const double rounded = std::clamp(std::round(static_cast<double>(value)),
            static_cast<double>(std::numeric_limits<int32_t>::min()),
            static_cast<double>(std::numeric_limits<int32_t>::max()));
        *m_analytics = static_cast<int32_t>(rounded);
    }
    // The base class hears of every value, including those for the analytics box and NaN.
    gui_layout_widget_controller::set_value(id, value);
}

// The id is not looked at, as Learn More is the one button on this screen. The temporary URL
// string lives until shell_open() returns.
void ins_ui_eula::execute(int32_t) { (void)shell_open(ins_lookup_url(ins_about_analytics_page).c_str()); }
