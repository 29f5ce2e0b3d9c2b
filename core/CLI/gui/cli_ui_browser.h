#pragma once
// The "browser" commands of the user-interface test commands (cli_ui_commands.h says what they do).

// Registers "browser click <string>" and "browser close".
void cli_register_browser_commands();
