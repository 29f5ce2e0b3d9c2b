#pragma once
// The environment a benchmark starts the windowed installer in: the benchmark's own X server, and a home, desktop,
// data and temporary folder of its own below the given folder (ending with '/'), so that no run sees another's
// preferences, registry or log; the C locale, so every run reads the same texts.

#include "tools/testing/scoped_env.h"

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
