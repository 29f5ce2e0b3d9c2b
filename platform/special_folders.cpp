#include "platform/special_folders.h"

#include <cstdlib>

namespace {

std::string absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    std::string out = value;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string home_below(const char* tail)
{
    std::string home = absolute_env("HOME");
    if (home.empty())
        return {};
    if (home != "/")
        home += '/';
    return home + tail;
}

} // namespace

std::string platform_desktop_folder()
{
    std::string folder = absolute_env("XDG_DESKTOP_DIR");
    return folder.empty() ? home_below("Desktop") : folder;
}

std::string platform_local_data_folder()
{
    std::string folder = absolute_env("XDG_DATA_HOME");
    return folder.empty() ? home_below(".local/share") : folder;
}

std::string platform_temp_folder()
{
    std::string folder = absolute_env("TMPDIR");
    return folder.empty() ? std::string("/tmp") : folder;
}
