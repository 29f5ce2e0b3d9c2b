#pragma once
// The environment a benchmark starts the windowed installer in: the benchmark's own X server, and a home, desktop,
// data and temporary folder of its own below the given folder (ending with '/'), so that no run sees another's
// preferences, registry or log; the C locale, so every run reads the same texts.

#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"

#include <algorithm>
#include <cstdlib>
#include <string>

inline void bench_set_installer_env(scoped_env& env, const std::string& display, const std::string& folder)
{
    env.set("DISPLAY", display.c_str());
    env.set("HOME", (folder + "home").c_str());
    env.set("XDG_DESKTOP_DIR", (folder + "home/Desktop").c_str());
    env.set("XDG_DATA_HOME", (folder + "data").c_str());
    env.set("TMPDIR", (folder + "tmp").c_str());
    env.set("LANG", "C");
    env.set("LC_ALL", "C");
}

// The installer's own folders below the benchmark's folder: home with its desktop, data and temporary.
inline void bench_make_installer_folders(test_folder& folder)
{
    folder.write("home/Desktop/.keep", "");
    folder.write("data/.keep", "");
    folder.write("tmp/.keep", "");
}

// The command line of the benchmarks that compare with another build: "[count] [--against PROGRAM]". Answers the
// count (count_default when none is given) and sets against to the other program, if any.
inline int bench_count_and_against(int argc, char** argv, int count_default, std::string& against)
{
    int count = count_default;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--against" && i + 1 < argc)
            against = argv[++i];
        else
            count = std::max(1, std::atoi(argument.c_str()));
    }
    return count;
}
