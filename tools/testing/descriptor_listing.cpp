/*
 * Finds out which descriptors a program is started with by putting a shell script in its place
 * that lists its own. The constructor writes the script, started_with() waits for its record and
 * turns it into a map, and the two free functions give targets to compare with it.
 */
#include "tools/testing/descriptor_listing.h"

#include "tools/testing/wait_for.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace fs = std::filesystem;

descriptor_listing_standin::descriptor_listing_standin(std::string path, const std::string& then)
    : m_path(std::move(path))
    , m_record(m_path + ".descriptors")
{
    fs::create_directories(fs::path(m_path).parent_path());
    {
        std::ofstream script(m_path, std::ios::binary | std::ios::trunc);
        // Written under another name and then moved, so that a record that exists is complete.
        script << "#!/bin/sh\nfind /proc/$$/fd -mindepth 1 -fprintf '" << m_record << ".part' '%f %l\\n'\nmv '"
               << m_record << ".part' '" << m_record << "'\n"
               << then;
    }
    fs::permissions(m_path, fs::perms::owner_all);
    // The shell may hold the script itself open while running it; started_with() leaves that entry
    // out by this resolved path.
    m_script_target = fs::canonical(m_path).string();
}

std::map<int, std::string> descriptor_listing_standin::started_with()
{
    std::map<int, std::string> descriptors;
    const bool ran = wait_for([&] { return fs::exists(m_record); });
    EXPECT_TRUE(ran) << m_path << " never ran";
    if (!ran)
        return descriptors;
    std::ifstream record(m_record);
    int number = -1;
    std::string target;
    while (record >> number && std::getline(record >> std::ws, target))
        if (target != m_script_target)
            descriptors[number] = target;
    record.close();
    // Removed so that the next call waits for a new run.
    fs::remove(m_record);
    return descriptors;
}

std::string descriptor_listing_target(int descriptor)
{
    std::error_code error;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
    return error ? std::string() : target.string();
}

// When descriptor 1 is no pipe, 1 and 2 get the text "a pipe", which does not match what was
// found.
std::map<int, std::string> standard_descriptors_into_one_pipe(const std::map<int, std::string>& found)
{
    const auto output = found.find(1);
    const std::string pipe
        = output != found.end() && output->second.rfind("pipe:", 0) == 0 ? output->second : std::string("a pipe");
    return { { 0, "/dev/null" }, { 1, pipe }, { 2, pipe } };
}
