/*
 * Prints to the command's pipe what the visible buttons and text boxes can be addressed by, one
 * line each. Both dumps collect their widgets afresh through the lookup's walks, so the output
 * follows tree order and the pointers are used only within the one call. Registration wraps each
 * free function in a callable factory for the command line.
 */
#include "core/GUI/cli/cli_ui_dumps.h"

#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_session.h"
#include "core/GUI/cli/cli_widget_lookup.h"
#include "core/GUI/gui_button.h"
#include "core/GUI/gui_text_field.h"

void cli_dump_text_boxes(CLI_output_pipe* pipe, const std::vector<std::string>&)
{
    cli_widget_list boxes;
    cli_collect_visible_text_boxes(boxes);
    int unlabelled = 0;
    for (gui_widget* widget : boxes) {
        // The walk collects only gui_edit_text widgets, so an empty label is what sends a box to
        // the count instead of the output.
        const auto* box = dynamic_cast<const gui_edit_text*>(widget);
        // The name the text box lookup finds the box by: the debug label, else the placeholder.
        if (box && !box->script_label().empty())
            pipe->printf("%s\n", box->script_label().c_str());
        else
            ++unlabelled;
    }
    if (unlabelled > 0)
        pipe->printf("Skipped %d text boxes due to missing debug labels\n", unlabelled);
}

void cli_dump_buttons(CLI_output_pipe* pipe, const std::vector<std::string>&)
{
    cli_widget_list buttons;
    cli_collect_visible_buttons(cli_root_widget(), buttons);
    for (gui_widget* widget : buttons) {
        std::string name = widget->text_for_messages();
        // The image name stands in only for an empty text. A button with neither still gets its
        // line, blank or starting with the colon before its help text.
        if (const auto* button = dynamic_cast<const gui_basic_button*>(widget); name.empty() && button)
            name = button->get_image_name();
        if (widget->help_text().empty())
            pipe->printf("%s\n", name.c_str());
        else
            pipe->printf("%s: %s\n", name.c_str(), widget->help_text().c_str());
    }
}

void cli_register_dump_commands()
{
    using body = void (*)(CLI_output_pipe*, const std::vector<std::string>&);
    CLI_register_command("dump text_boxes", new CLI_callable_command_factory<body>(cli_dump_text_boxes),
        "Prints the IDs of all text boxes currently in the widget hierarchy");
    CLI_register_command("dump buttons", new CLI_callable_command_factory<body>(cli_dump_buttons),
        "Prints the button text and help text (where applicable) of all buttons currently in the widget hierarchy");
}
