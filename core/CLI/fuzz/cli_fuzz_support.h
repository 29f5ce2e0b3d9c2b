#pragma once
// What the command line's fuzz targets share: the interpreter set up once per process with its own commands (the
// telnet server on a port the system picks), and a pipe that checks every repaint against the line it describes.
#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_session.h"
#include "core/CLI/CLI_telnet.h"
#include "core/types/command_line_options.h"

#include <cstdlib>

inline void cli_fuzz_setup()
{
    if (CLI_registry_open())
        return;
    get_command_line_options().clear();
    get_command_line_options().parse_only("--testing");
    CLI_set_telnet_port(0);
    CLI_init();
}

// Drops what the commands print; aborts on a repaint that does not fit the line (the terminal would be drawn
// wrong: the telnet connection moves the cursor and shifts characters by these numbers).
class cli_fuzz_pipe final : public CLI_output_pipe {
public:
    int vprintf(const char*, va_list) override { return 0; }
    void redraw_line(const std::string& line, const CLI_line_edit& edit) override
    {
        if (edit.at > edit.old_length || edit.removed > edit.old_length - edit.at
            || line.size() != edit.old_length - edit.removed + edit.inserted || edit.cursor_before > edit.old_length
            || edit.cursor_after > line.size())
            std::abort();
    }
    void bell() override { }
    void flush() override { }
};
