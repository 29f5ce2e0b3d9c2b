// Server lists from any bytes: every list whose header reads is used however damaged its lines, anything else
// is refused with one of the reader's results, and what was read is safe to use (indices and branches looked up
// by any value).
#include "core/installer/server_list.h"
#include "tools/testing/fuzz_target.h"

#include <cstdlib>

CORVIDA_FUZZ_TARGET(server_list)
{
    const std::string path = fuzz_write_scratch_file("server_list_12.txt", data, size);
    server_list list;
    std::string error;
    const int32_t result = parse_server_list(path, list, &error);
    if (result != 0 && result != 3 && result != 5)
        std::abort();
    if (result == 0 && list.header_version != 1100)
        std::abort();
    for (int32_t index : { -1, 0, 1, static_cast<int32_t>(list.servers.size()) })
        if (const server_entry* server = list.server_at(index))
            (void)server_base_url(*server);
    for (const branch_entry& branch : list.branches) {
        int32_t count = 0;
        if (list.find_branch(branch.key, &count) == nullptr || count < 1)
            std::abort();
    }
    return 0;
}
