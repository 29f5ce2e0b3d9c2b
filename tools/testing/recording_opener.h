#pragma once
// A recording xdg-open, first on PATH while it lives: every address or document the program hands the desktop's
// opener is written down, one line each, instead of being opened. The file appears whole (written aside, then
// renamed), so a test that sees it can read it. Quiet, or as xdg-open answers on a desktop without a browser: it
// names what it could not open on its standard error and fails with 3. A test may give it shell commands to run
// once it has written its record down (what a browser it starts writes into the opener's output, say).

#include "tools/testing/scoped_env.h"
#include "tools/testing/test_folder.h"
#include "tools/testing/wait_for.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

enum class recording_opener_kind { quiet, without_browser };

class recording_opener {
public:
    explicit recording_opener(
        recording_opener_kind kind = recording_opener_kind::quiet, const std::string& then_run = std::string())
    {
        const std::string complaint = kind == recording_opener_kind::without_browser
            ? "printf \"xdg-open: no method available for opening '%s'\\n\" \"$1\" >&2\nexit 3\n"
            : "";
        m_folder.write("bin/xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + m_folder.path() + "opened.part'\nmv '" + m_folder.path()
                + "opened.part' '" + m_folder.path() + "opened'\n" + then_run + "\n" + complaint);
        std::filesystem::permissions(m_folder.path() + "bin/xdg-open", std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        m_path.set("PATH", (m_folder.path() + "bin:" + (path ? path : "/usr/bin:/bin")).c_str());
    }

    // What xdg-open was asked to open since the last call, once it has run; empty (and a failure) when it never
    // ran.
    std::string opened()
    {
        const std::string path = m_folder.path() + "opened";
        EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(path); })) << "xdg-open never ran";
        const std::string text = m_folder.read("opened");
        std::filesystem::remove(path);
        return text == "<missing>" ? std::string() : text;
    }

private:
    test_folder m_folder;
    scoped_env m_path;
};
