#include "tools/testing/page_process.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <string>
#include <unistd.h>

namespace {

struct process_entry {
    pid_t parent = 0;
    std::string name;
};

// Every process of /proc with its parent and its name (at most 15 characters, as the kernel keeps it).
std::map<pid_t, process_entry> process_table()
{
    std::map<pid_t, process_entry> table;
    DIR* proc = opendir("/proc");
    if (!proc)
        return table;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || !end || *end != '\0')
            continue;
        FILE* stat = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
        if (!stat)
            continue;
        char line[1024] = {};
        const size_t read = std::fread(line, 1, sizeof line - 1, stat);
        std::fclose(stat);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses, the last ')' ends it.
        const std::string text(line, read);
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        int parent = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2)
            continue;
        table[static_cast<pid_t>(pid)] = { static_cast<pid_t>(parent), text.substr(open + 1, close - open - 1) };
    }
    closedir(proc);
    return table;
}

// The processes named from prefix that this process started, directly or through a helper.
std::vector<pid_t> engine_process_ids(const char* prefix)
{
    const std::map<pid_t, process_entry> table = process_table();
    const pid_t self = getpid();
    std::vector<pid_t> ids;
    for (const auto& [pid, entry] : table) {
        if (entry.name.rfind(prefix, 0) != 0)
            continue;
        // Only one of ours: this process among its ancestors.
        bool ours = false;
        for (pid_t up = entry.parent; up > 1 && !ours;) {
            ours = up == self;
            const auto found = table.find(up);
            up = found == table.end() ? 0 : found->second.parent;
        }
        if (ours)
            ids.push_back(pid);
    }
    return ids;
}

} // namespace

std::vector<pid_t> page_process_ids() { return engine_process_ids("WebKitWebProces"); }

std::vector<pid_t> network_process_ids() { return engine_process_ids("WebKitNetworkPr"); }

int kill_page_processes()
{
    int killed = 0;
    for (const pid_t pid : page_process_ids())
        if (kill(pid, SIGKILL) == 0)
            ++killed;
    return killed;
}
