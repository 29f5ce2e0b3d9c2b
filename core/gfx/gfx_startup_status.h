#pragma once
// gfx_startup_status: the verdict of the back end's device start and of the driver check, with the texts the
// start-up shows when it refuses to run. A plain value, made and read on the main thread during start-up.

#include <cstdint>
#include <string>
#include <string_view>

struct gfx_startup_status {
    // 0 nothing wrong; 1 degraded but usable; 2 unsupported, runs only with "--force_run"; 3 or more cannot run.
    int32_t level = 0;
    std::string message; // the technical text, lines separated by "\n"
    std::string user_message; // preferred over the message in alerts when not empty
    std::string link; // a web address with more information; may be empty

    // Sets the message when it is empty, else appends "\n" and the line.
    void add_message(std::string_view line);
    // The level becomes n when n is higher.
    void raise_level(int32_t n);
    // Whether the program may run: level below 2, or below 3 with "--force_run" on the command line.
    bool can_run() const;
    // The same judgement with the option given explicitly (the command line's answer above).
    bool can_run(bool force_run) const { return level < (force_run ? 3 : 2); }
    // The user message when asked for and not empty, else the message.
    const std::string& get_message(bool prefer_user) const;
    const std::string& get_link() const { return link; }
};
