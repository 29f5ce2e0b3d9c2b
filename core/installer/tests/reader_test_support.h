#pragma once
// Shared bits of the reader tests: the option map set for one test and put back afterwards.

#include "core/types/command_line_options.h"

struct scoped_options {
    explicit scoped_options(const char* line)
    {
        get_command_line_options().clear();
        get_command_line_options().parse_only(line);
    }
    ~scoped_options() { get_command_line_options().clear(); }
    scoped_options(const scoped_options&) = delete;
    scoped_options& operator=(const scoped_options&) = delete;
};
