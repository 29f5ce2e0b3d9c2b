#pragma once
// The named commands of the shell (core/ui/cmnd_registry.h) on the command line: the placeholder "<cmnd>", which
// takes any word and completes to the command paths that begin with it, and the commands "command <cmnd>" (run
// the named command at once) and "command <cmnd> <float:duration>" (hold it for that many simulated seconds).

#include "core/CLI/CLI_base.h"

// A handler for "<cmnd>": accepts every word; completes to every command path that begins with the partial word
// (byte-wise, case-sensitive), in index order.
class cmnd_name_handler final : public CLI_token_handler {
public:
    void complete(const std::string& type_name, const std::string& partial,
        std::vector<std::string>& candidates) override;
    bool accept(const std::string& type_name, const std::string& word) override;
};

// Registers "<cmnd>" and the two "command" commands. Called once by CLI_init.
void cmnd_register_cli_commands();
