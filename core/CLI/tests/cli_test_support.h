#pragma once
// What the command-line tests share: the options that allow the interpreter, a pipe that records what it is
// told, and frames of the shell's timer.

#include "core/CLI/CLI_base.h"
#include "core/CLI/CLI_session.h"
#include "core/CLI/CLI_script.h"
#include "core/CLI/CLI_telnet.h"
#include "core/types/command_line_options.h"
#include "core/ui/ktim.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <cstdio>
#include <string>
#include <vector>

// The head of every script file: the program's text header (version 1000, keyword "CLI_SCRIPT").
inline const std::string cli_script_header = "I\n1000 Version\nCLI_SCRIPT\n";

// Screenshots as the command line names them, each an empty file in `shots` (which must outlive the services): for
// tests that check what a run calls its pictures, not what they show.
inline cli_capture_services empty_screenshots_in(const test_folder& shots)
{
    return cli_capture_services { .take_screenshot = [&shots](const std::string& name, auto done,
                                                          std::string&) -> std::vector<std::string> {
        shots.write(name + ".png", "");
        done(shots / (name + ".png"), true, {});
        return { shots / (name + ".png") };
    } };
}

// Parses options for one scope and shuts the interpreter down after it, so every test starts from nothing.
struct cli_scope {
    explicit cli_scope(const char* options = "--testing")
    {
        get_command_line_options().clear();
        get_command_line_options().parse_only(options);
        // Tests run side by side: the server takes a free port, never the program's.
        CLI_set_telnet_port(0);
    }
    ~cli_scope()
    {
        CLI_shutdown();
        get_command_line_options().clear();
    }
};

class recording_pipe final : public CLI_output_pipe {
public:
    int vprintf(const char* format, va_list args) override
    {
        char buffer[4096];
        const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
        text += buffer;
        return n;
    }
    void redraw_line(const std::string& line, const CLI_line_edit& edit) override
    {
        redraws.push_back(line);
        edits.push_back(edit);
    }
    void bell() override { ++bells; }
    void flush() override { ++flushes; }

    std::string text;
    std::vector<std::string> redraws; // the new line of each
    std::vector<CLI_line_edit> edits;
    int bells = 0;
    int flushes = 0;
};

// One frame: the timer moves on by a twentieth of a second (its largest step), then the interpreter ticks.
inline void cli_frame()
{
    static double clock = 100.0;
    clock += 0.05;
    get_ktim().update_at(clock);
    CLI_per_frame();
}

// Frames until the script session has nothing left to run; false when it still runs after the bound of a broken
// run (the bound of wait_for).
inline bool cli_run_scripts_out()
{
    return wait_for([] {
        cli_frame();
        return !CLI_script_session() || !CLI_script_session()->busy();
    });
}
