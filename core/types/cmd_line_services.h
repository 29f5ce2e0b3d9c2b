#pragma once
// command_line_services: the one seam through which the layers below the command line register their developer
// commands ("gfx memory ...", "tman dump", ...). The command line is built after them, so the shell fills this
// record through UTL_services<command_line_services> when the command line is active; until then (and in runs
// without a command line) the record is empty and the layers register nothing.
//
// register_command registers a command (its syntax, with "<int>" and "<string>" placeholders, and its help text)
// whose body receives the words of the matched line and appends what it prints to output; it answers an id other
// than 0, or 0 when it registered nothing. unregister_command removes one; the command line never runs its body
// afterwards.
//
// Threads: register and unregister on the thread that starts or stops the owning subsystem; bodies run on the
// thread that runs the command line.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct command_line_services {
    using body_type = std::function<void(const std::vector<std::string>& words, std::string& output)>;
    std::function<uint64_t(const std::string& syntax, const std::string& help, body_type body)> register_command {};
    std::function<void(uint64_t id)> unregister_command {};
};
