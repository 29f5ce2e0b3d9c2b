#pragma once
// The operating system's name and version numbers (stand-in for RtlGetVersion): uname.
// Callable from any thread.

#include <string>
#include <string_view>

struct platform_os_version {
    std::string system; // "Linux"
    std::string release; // "6.1.0-18-amd64"
    std::string machine; // "x86_64"
    int major = 0; // 6
    int minor = 0; // 1
    int build = 0; // 0: the third number of the release
};

// False when uname fails; the record is then empty.
bool platform_get_os_version(platform_os_version& out);

// The leading "major.minor.build" numbers of a kernel release text; missing numbers stay 0.
void platform_parse_release(std::string_view release, int& major, int& minor, int& build);
