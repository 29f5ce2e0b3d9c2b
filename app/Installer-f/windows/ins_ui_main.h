#pragma once
// The installer's one main window: it hosts the current wizard step. Every frame it polls the step through the
// wizard driver and shows what the poll reported (title, message, choice buttons, progress), the step's own
// screen in the body area, and the steps of the running wizard on the left with the current one highlighted.
// Back, Continue, the choice buttons, Return and Escape, "Cancel Installation" and the quit command (command 1,
// "sim/operation/quit") move through the wizard; a next step of "run-sim" starts the simulator from the
// installation folder.
//
// The window's widgets read everything through the providers below, by widget id; the title, the message and
// the progress text are bound to the driver's display record, so what a poll writes is drawn in the same frame.
// Main thread only.

#include "app/Installer-f/ins_common/ins_wizard.h"
#include "core/GUI/gui_widget_controller.h"
#include "core/ui/cmnd_registry.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class v11_ui_builder;

class ins_ui_main final : public gui_layout_widget_controller, public cmnd_handler {
public:
    // Widget ids.
    static constexpr int32_t body_placeholder_id = 0; // the step's screen
    static constexpr int32_t message_frame_id = 1; // shown while the message is not empty
    static constexpr int32_t list_rows = 10; // rows of the step list
    static constexpr int32_t first_row_id = 2; // row i: frame shown while step i exists, and its text
    static constexpr int32_t first_check_id = 13; // row i's check mark: shown for the rows before the current
    static constexpr int32_t first_look_id = 27; // row i's look: the current-step page or the other page
    static constexpr int32_t first_current_page_id = 38;
    static constexpr int32_t first_other_page_id = 49;
    static constexpr int32_t choice_buttons = 10;
    static constexpr int32_t first_choice_id = 60; // choice button i and its frame: shown while label i exists
    static constexpr int32_t progress_slider_id = 71;
    static constexpr int32_t progress_frame_id = 72; // shown while the progress is above 0
    static constexpr int32_t cancel_id = 73; // "Cancel Installation"
    static constexpr int32_t settings_id = 74; // the settings button and its frame
    static constexpr int32_t back_look_id = 76; // shows back_id while Back is enabled, else back_plain_id
    static constexpr int32_t back_id = 77;
    static constexpr int32_t back_plain_id = 78; // the same look without the focus ring; pressing does nothing
    static constexpr int32_t continue_look_id = 79; // shows continue_id while Continue is enabled, else the plain one
    static constexpr int32_t continue_id = 80;
    static constexpr int32_t continue_plain_id = 81;

    // What the window asks of the program.
    struct hooks {
        // Sets the main loop's quit flag; empty: request_app_quit.
        std::function<void()> quit;
        // Opens the installer's settings (the program gives ins_show_settings_popup); empty: the settings button
        // does nothing.
        std::function<void()> open_settings;
    };

    // Enters the wizard's first step (the driver's start-up, with its log lines), builds the window, shows the
    // first step's screen in the body and takes over the quit command.
    explicit ins_ui_main(wizard_container& wizard, hooks program = {});
    // Gives the quit command back.
    ~ins_ui_main() override;

    // Per frame: polls the current step and goes where it answered.
    void update() override;
    // Key presses only: Return (13 or 187) presses Continue and Escape presses Back while they are enabled.
    bool handle_key(int32_t character, int32_t key, uint32_t flags) override;

    // The step list's names, the choice labels and the Continue label; other ids leave the text as it is.
    void get_text(int32_t id, std::string& out) override;
    // 1 shown or 0 hidden for the frames, the page id for the look switchers, the progress for the slider; 0 for
    // any other id.
    float get_value(int32_t id) override;
    void execute(int32_t id) override;
    using gui_widget_controller::is_enabled;
    bool is_enabled(int32_t id) override;

    // The quit command: as "Cancel Installation".
    void command_begin(int index) override;

    wizard_driver& driver() { return m_driver; }
    const wizard_driver& driver() const { return m_driver; }
    // The screen shown in the body, or none; owned through the controller tree while shown.
    gui_widget_controller* body() const { return m_body; }

    // Every image the window draws, by name.
    static const std::vector<std::string>& images();
    // The picture behind the whole window, the largest of them.
    static const std::string& background_image();

private:
    void build_layout();
    void build_top_row(v11_ui_builder& builder);
    void build_bottom_buttons(v11_ui_builder& builder);
    void build_step_list(v11_ui_builder& builder);
    void build_body(v11_ui_builder& builder);
    void show_screen(std::unique_ptr<gui_widget_controller> screen);
    bool start_simulator();
    void request_quit();

    hooks m_program;
    gui_widget_controller* m_body = nullptr; // a child controller while shown
    wizard_driver m_driver;
};
