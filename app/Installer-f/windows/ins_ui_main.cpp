/*
 * Builds the installer's main window and connects it to a wizard driver. The constructor lays out
 * the widgets once, under numeric ids; from then on get_text, get_value and is_enabled answer for
 * those ids from the driver's display state and step rows, so the widgets hold no copy of the
 * wizard's state. Clicks and keys go through execute to the driver's press calls, and update gives
 * the driver its frames. The driver calls back through its hooks to change the step's screen,
 * start the simulator or quit.
 */
#include "app/Installer-f/windows/ins_ui_main.h"

#include "core/GUI/gui_binding.h"
#include "core/GUI/gui_types.h"
#include "core/GUI/gui_v11_builder.h"
#include "core/files/file_ops.h"
#include "core/installer/ins_state.h"
#include "core/thread/runtime_state.h"
#include "core/types/translate.h"

namespace {

// The window's art.
const char* const k_background = "ins_main_background.png";
const char* const k_logo = "logo_ins.png";
const char* const k_separator = "separator_hor_tight.png";
const char* const k_check = "icon_check_sm.png";
const char* const k_settings_skin = "button_settings_gray.png";
const char* const k_tertiary_skin = "button_tertiary_disableable.png";
const char* const k_minor_skin = "button_minor_disableable.png";
const char* const k_choice_skin = "button_minor.png";
const char* const k_focus_tertiary = "focus_res_tertiary.png";
const char* const k_focus_tertiary_glow = "focus_res_tertiary_glow_only.png";
const char* const k_focus_minor = "focus_res_minor.png";
const char* const k_progress_fill = "slider_fg_h_hover.png";
const char* const k_progress_track = "slider_bg_graph.png";
const char* const k_progress_handle = "slider_handle_empty.png";

// gui_position's background mode that covers the packer with the picture.
constexpr int32_t k_background_cover = 10;
// Text styles.
constexpr int32_t k_title_style = 35;
constexpr int32_t k_body_style = 10;
constexpr int32_t k_current_step_style = 49;
constexpr int32_t k_other_step_style = 14;
constexpr int32_t k_button_style = 38;
// The step list's rounded row backgrounds.
constexpr int32_t k_row_colour = 4;
constexpr int32_t k_row_radius = 31;

// get_value answers with this for the squisher ids: 1 shows the content, 0 hides it.
float shown(bool flag) { return flag ? 1.0f : 0.0f; }

} // namespace

const std::vector<std::string>& ins_ui_main::images()
{
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid. It lists each picture constant above; a picture added there has to be added here by
    // hand.
    static const std::vector<std::string> names { k_background, k_logo, k_separator, k_check, k_settings_skin,
        k_tertiary_skin, k_minor_skin, k_choice_skin, k_focus_tertiary, k_focus_tertiary_glow, k_focus_minor,
        k_progress_fill, k_progress_track, k_progress_handle };
    return names;
}

const std::string& ins_ui_main::background_image()
{
    // A static string, because the function returns a reference and the constant is a plain
    // character pointer.
    static const std::string name = k_background;
    return name;
}

ins_ui_main::ins_ui_main(wizard_container& wizard, hooks program)
    : gui_layout_widget_controller("Installer UI main")
    , m_program(std::move(program))
    , m_driver(wizard,
          wizard_driver_hooks {
              .on_quit = [this] { request_quit(); },
              .on_start_simulator = [this] { return start_simulator(); },
              .on_screen_body
              = [this](std::unique_ptr<gui_widget_controller> screen) { show_screen(std::move(screen)); },
          })
{
    // The layout has to exist before the first screen is shown: show_screen embeds the screen in
    // the placeholder that build_body adds.
    build_layout();
    // The first step is entered already; its screen is shown from the start, like every later step's.
    m_driver.show_current_screen();
    // From here the quit command arrives in command_begin.
    get_cmnd_registry().set_handler(cmnd_quit, this);
}

// The registry was given a raw pointer to this object, so it is cleared before the object goes.
ins_ui_main::~ins_ui_main() { get_cmnd_registry().set_handler(cmnd_quit, nullptr); }

// A margin on either side, the top row and the bottom buttons, and between them the step list beside the body.
void ins_ui_main::build_layout()
{
    v11_ui_builder builder(this, false);
    builder.begin_packer_with_background(k_background, k_background_cover, "Installer stack outer container");
    builder.pack_left();
    builder.add_horizontal_space(18.0f);
    builder.pack_right();
    builder.add_horizontal_space(18.0f);

    builder.pack_top();
    build_top_row(builder);
    builder.pack_bottom();
    build_bottom_buttons(builder);

    // Filled last, so the columns get what the margins, top row and bottom buttons leave over. The
    // stretch set before each column is its share of the width: 1 to 3, a quarter for the step
    // list and three quarters for the body.
    builder.pack_fill();
    builder.begin_uniform_row(3, "Installer left/right columns");
    builder.set_row_col_padding_and_gap(0.0f, 8.0f, 0.0f, 8.0f, 40.0f);
    builder.set_row_col_stretch(1.0f);
    build_step_list(builder);
    builder.set_row_col_stretch(3.0f);
    build_body(builder);
    builder.end_container(); // columns
    builder.end_container(); // outer packer
    builder.finish();
}

// The logo, and the settings button on the right.
void ins_ui_main::build_top_row(v11_ui_builder& builder)
{
    builder.begin_packer("Top row");
    builder.pack_right();
    // The frame and the button share one id without clashing: get_value uses it to show or hide
    // the frame, execute to open the settings.
    builder.begin_squisher(settings_id);
    builder.add_button(k_settings_skin, settings_id, std::string(), k_button_style, false, false, false, true);
    builder.set_last_focus_image(k_focus_tertiary);
    builder.set_last_help_text(translate_string("Open the installer options"));
    builder.end_container();
    builder.pack_left();
    builder.begin_row_spaced(0, 2, 0, 8, 0, 18, 0, "Step inner container");
    builder.add_image(k_logo, 0, 0, 1.0f, 0, false);
    builder.end_container();
    builder.end_container();
    builder.add_placard(k_separator);
    builder.add_vertical_space(8.0f);
}

// Cancel on the left; Continue, then Back to its left, on the right.
void ins_ui_main::build_bottom_buttons(v11_ui_builder& builder)
{
    builder.begin_vertical(3, 1, "Stack bottom");
    builder.set_row_col_padding_and_gap(0.0f, 18.0f, 0.0f, 0.0f, 8.0f);
    builder.add_placard(k_separator);
    builder.begin_packer("Bottom buttons");
    builder.pack_left();
    builder.add_button(
        k_tertiary_skin, cancel_id, translate_string("Cancel Installation"), k_button_style, true, true, false, true);
    builder.set_last_button_width(100.0f, 15.0f);
    builder.set_last_focus_image(k_focus_tertiary);
    builder.pack_right();
    // The switcher shows the child whose id get_value returns for continue_look_id: continue_id
    // while Continue is enabled, continue_plain_id otherwise. Both draw the same text, but execute
    // acts on continue_id alone.
    builder.begin_switcher(continue_look_id);
    for (const int32_t id : { continue_id, continue_plain_id }) {
        builder.add_sized_dynamic_button(k_minor_skin, id, 100.0f, 15.0f, true, k_button_style, k_focus_minor);
        // The ring shows while the button holds the focus: only the focused control has one.
        if (id == continue_id)
            builder.add_focus_ring(k_focus_minor, false);
    }
    builder.end_container();
    builder.add_horizontal_space(8.0f);
    builder.begin_switcher(back_look_id);
    for (const int32_t id : { back_id, back_plain_id }) {
        // Back's text is fixed when the layout is built. Continue is a dynamic button instead,
        // since get_text changes it to Quit on a step that ends the wizard.
        builder.add_button(k_tertiary_skin, id, translate_string("Back"), k_button_style, true, true, false, true);
        builder.set_last_button_width(100.0f, 15.0f);
        builder.set_last_focus_image(k_focus_tertiary);
        if (id == back_id)
            builder.add_focus_ring(k_focus_tertiary_glow, false);
    }
    builder.end_container();
    builder.end_container(); // bottom buttons
    builder.end_container(); // stack bottom
}

// The step list: one row per step, the current one highlighted, check marks on the ones before it.
void ins_ui_main::build_step_list(v11_ui_builder& builder)
{
    builder.begin_vertical(3, 0, "Steps list");
    // All the rows are made in advance, because the layout is built once while the step rows can
    // change. Each widget's id is a base plus the row number, so the id ranges must stay at least
    // list_rows apart. Rows without a step are hidden by get_value.
    for (int32_t i = 0; i < list_rows; ++i) {
        builder.begin_squisher(first_row_id + i);
        builder.begin_row_spaced(3, 2, 0, 8, 0, 0, 0, "Step inner container");
        builder.begin_switcher(first_look_id + i);
        // Each row holds two complete pages, the highlighted one and the ordinary one, because
        // text style and background opacity are fixed at build time. Changing the current step
        // just switches pages.
        for (const bool current : { true, false }) {
            builder.begin_row_spaced(3, 2, 10, 12, 10, 12, 0, "Step inner container");
            // The page needs this id for the switcher to find it: get_value returns the same
            // number for first_look_id + i.
            builder.set_last_widget_id(current ? first_current_page_id + i : first_other_page_id + i);
            builder.add_rounded_background(k_row_colour, k_row_radius, current ? 1.0f : 0.7f, nullptr);
            builder.begin_packer("Step text");
            builder.pack_left();
            // Hidden until the row's step is done. The id appears in both pages, so the mark does
            // not depend on which page is showing.
            builder.begin_squisher(first_check_id + i);
            builder.add_image(k_check, 1, 1, 1.0f, 0, false);
            builder.end_container();
            builder.pack_fill();
            builder.begin_row_spaced(3, 2, 0, 4, 0, 4, 0, "Wizard step label");
            builder.add_text(first_row_id + i, current ? k_current_step_style : k_other_step_style);
            builder.set_text_alignment(1);
            builder.end_container();
            builder.end_container(); // step text
            builder.end_container(); // page
        }
        builder.end_container(); // switcher
        builder.end_container(); // row
        builder.end_container(); // frame
    }
    builder.end_container();
}

// The body: heading, message and choices at the top, the progress at the bottom, the step's screen between.
void ins_ui_main::build_body(v11_ui_builder& builder)
{
    builder.begin_packer("Body container");
    builder.pack_top();
    builder.begin_vertical(3, 0, "Body container");
    // The bound texts on this page read the driver's state through a getter, so a new title or
    // message needs no call to the layout.
    builder.add_bound_text(bind_string_getter([this] { return m_driver.display_state().title; }), k_title_style);
    builder.set_text_alignment(0);
    builder.begin_squisher(message_frame_id);
    builder.begin_row_spaced(3, 2, 0, 16, 0, 8, 0, "Msg 1 frame");
    builder.add_bound_text(bind_string_getter([this] { return m_driver.display_state().status_text; }), k_body_style);
    builder.set_text_alignment(0);
    builder.set_text_wrap(true);
    builder.end_container();
    builder.end_container();
    // As with the step rows, a fixed number of buttons is made and those without a label are
    // hidden. One id serves the frame's visibility, the button's label and its click.
    for (int32_t i = 0; i < choice_buttons; ++i) {
        builder.begin_squisher(first_choice_id + i);
        builder.begin_row_spaced(0, 2, 0, 8, 0, 0, 0, "Btn frame");
        builder.add_sized_dynamic_button(
            k_choice_skin, first_choice_id + i, 270.0f, 10.0f, false, k_body_style, k_focus_minor);
        builder.end_container();
        builder.end_container();
    }
    builder.end_container();

    builder.pack_bottom();
    builder.begin_squisher(progress_frame_id);
    builder.begin_vertical(3, 1, "Progress bar");
    builder.add_bound_text(bind_string_getter([this] { return m_driver.display_state().detail_text; }), k_body_style);
    builder.set_text_alignment(0);
    builder.add_vertical_space(8.0f);
    // Handle, track, hover track, fill, hover fill: the handle is invisible, the hover looks are the plain ones.
    const std::string slider_images[5]
        = { k_progress_handle, k_progress_track, std::string(), k_progress_fill, std::string() };
    // Display only: the position comes from get_value, and execute ignores the slider's id.
    builder.add_slider(progress_slider_id, slider_images, 0, 100.0f);
    builder.end_container();
    builder.end_container();

    // The placeholder comes last to take the height left between the heading and the progress, and
    // show_screen puts the step's screen into it.
    builder.pack_fill();
    builder.add_placeholder(body_placeholder_id);
    builder.end_container(); // body packer
}

// Replaces the step's own screen in the body. A null screen is valid and leaves the body empty.
void ins_ui_main::show_screen(std::unique_ptr<gui_widget_controller> screen)
{
    // The old screen goes after this frame; it may be the one whose button led here.
    if (m_body) {
        gui_widget_controller* old = m_body;
        m_body = nullptr;
        detach_child_controller(body_placeholder_id, old);
        old->close_later();
    }
    if (screen) {
        // No unique_ptr owns the screen after release(). m_body keeps the pointer so that the next
        // call can detach the screen and close it.
        m_body = screen.release();
        embed_controller(body_placeholder_id, m_body);
    }
}

// The path is a plain concatenation, so ins_install_folder must end with a separator:
// "/home/u/Corvida 12/" plus the program's name. A result of -1 becomes false for the driver.
bool ins_ui_main::start_simulator()
{
    // Returns only when the program could not be started; on success the installer ends inside the call.
    return FILE_launch_program(ins_install_folder + ins_sim_executable, std::string(), true) != -1;
}

// A quit hook replaces request_app_quit instead of running before it, so whoever sets one decides
// how the program ends.
void ins_ui_main::request_quit()
{
    if (m_program.quit)
        m_program.quit();
    else
        request_app_quit();
}

// Each update gives the driver one frame, in which a step can move on without a key or a click.
void ins_ui_main::update() { m_driver.update_frame(); }

// Enter stands for Continue and Escape for Back, not for Cancel. Both act on key down alone, so
// the release does not press a second time. When the button is disabled the key goes on to the
// base class.
bool ins_ui_main::handle_key(int32_t character, int32_t key, uint32_t flags)
{
    if ((flags & gui_key_down) != 0) {
        if ((key == gui_vk_enter || key == gui_vk_enter_alt) && is_enabled(continue_id)) {
            execute(continue_id);
            return true;
        }
        if (key == gui_vk_escape && is_enabled(back_id)) {
            execute(back_id);
            return true;
        }
    }
    return gui_layout_widget_controller::handle_key(character, key, flags);
}

// Supplies the dynamic texts. An id that matches no branch leaves out as it was. An index past the
// end gives an empty string: with three rows, first_row_id + 2 is the third step's name and
// first_row_id + 3 is empty.
void ins_ui_main::get_text(int32_t id, std::string& out)
{
    const wizard_display_state& state = m_driver.display_state();
    // Both looks get the same answer, so the label stays put when the switcher changes between
    // them.
    if (id == continue_id || id == continue_plain_id) {
        out = translate_string(m_driver.continue_quits() ? "Quit" : "Continue");
    } else if (id >= first_row_id && id < first_row_id + list_rows) {
        const auto& rows = m_driver.step_rows();
        const size_t i = static_cast<size_t>(id - first_row_id);
        out = i < rows.size() ? rows[i].name : std::string();
    } else if (id >= first_choice_id && id < first_choice_id + choice_buttons) {
        const size_t i = static_cast<size_t>(id - first_choice_id);
        out = i < state.choice_labels.size() ? state.choice_labels[i] : std::string();
    }
}

// The meaning of the number depends on the widget: 0 or 1 for a squisher, the id of the page to
// show for a switcher, a position for the slider. Ids survive the trip through float exactly up to
// 16777216.
float ins_ui_main::get_value(int32_t id)
{
    const wizard_display_state& state = m_driver.display_state();
    const auto& rows = m_driver.step_rows();
    if (id == message_frame_id)
        return shown(m_driver.status_shown());
    if (id >= first_row_id && id < first_row_id + list_rows)
        return shown(static_cast<size_t>(id - first_row_id) < rows.size());
    if (id >= first_check_id && id < first_check_id + list_rows) {
        const size_t i = static_cast<size_t>(id - first_check_id);
        return shown(i < rows.size() && rows[i].done);
    }
    // With the second step current, first_look_id + 1 gives first_current_page_id + 1, and the
    // other rows give their first_other_page_id number. A row without a step gets the ordinary
    // page, which its hidden frame keeps out of sight.
    if (id >= first_look_id && id < first_look_id + list_rows) {
        const int32_t i = id - first_look_id;
        const bool current = static_cast<size_t>(i) < rows.size() && rows[static_cast<size_t>(i)].current;
        return static_cast<float>(current ? first_current_page_id + i : first_other_page_id + i);
    }
    if (id >= first_choice_id && id < first_choice_id + choice_buttons)
        return shown(static_cast<size_t>(id - first_choice_id) < state.choice_labels.size());
    switch (id) {
    case progress_slider_id:
        return state.progress;
    case progress_frame_id:
        return shown(m_driver.progress_shown());
    case settings_id:
        return shown(m_driver.settings_shown());
    case back_look_id:
        return static_cast<float>(m_driver.back_enabled() ? back_id : back_plain_id);
    case continue_look_id:
        return static_cast<float>(m_driver.continue_enabled() ? continue_id : continue_plain_id);
    // A squisher added to the layout without a case here gets 0 and stays hidden.
    default:
        return 0.0f;
    }
}

// Clicks and the keys taken by handle_key both end here, so a button's effect is defined in one
// place.
void ins_ui_main::execute(int32_t id)
{
    if (id >= first_choice_id && id < first_choice_id + choice_buttons) {
        m_driver.press_choice(static_cast<size_t>(id - first_choice_id));
        return;
    }
    switch (id) {
    case continue_id:
        m_driver.press_continue();
        break;
    case back_id:
        m_driver.press_back();
        break;
    case cancel_id:
        m_driver.press_cancel();
        break;
    case settings_id:
        // Without a hook the button does nothing.
        if (m_program.open_settings)
            m_program.open_settings();
        break;
    default: // the plain Back and Continue looks, the slider
        break;
    }
}

// Cancel has no squisher around it in the layout, so cancel_shown takes effect through its enabled
// state. The default covers settings and choices, which get_value hides when they do not apply.
bool ins_ui_main::is_enabled(int32_t id)
{
    switch (id) {
    case cancel_id:
        return m_driver.cancel_shown();
    case continue_id:
    case continue_plain_id:
        return m_driver.continue_enabled();
    case back_id:
    case back_plain_id:
        return m_driver.back_enabled();
    default:
        return true;
    }
}

// The quit command takes the same path as the Cancel button. It does not call request_quit itself;
// the driver does that through its on_quit hook.
void ins_ui_main::command_begin(int index)
{
    if (index == cmnd_quit)
        m_driver.press_cancel();
}
