#pragma once
// The dumps that help a test author write a script: what the buttons and text boxes on screen answer to.
//
// "dump text_boxes" prints the debug label of every visible text box in tree order, then how many had none.
// "dump buttons" prints every visible button in tree order by its text (its image name when it has no text),
// followed by ": " and its help text when it has one. An empty screen prints nothing.
//
// Main thread only, inside the command line's per-frame step.

#include <string>
#include <vector>

class CLI_output_pipe;

void cli_dump_text_boxes(CLI_output_pipe* pipe, const std::vector<std::string>& words);
void cli_dump_buttons(CLI_output_pipe* pipe, const std::vector<std::string>& words);

// Registers "dump text_boxes" and "dump buttons" (CLI_register_ui_test_commands).
void cli_register_dump_commands();
