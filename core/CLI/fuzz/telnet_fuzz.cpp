// A telnet client's bytes, decoded into keys for a session's line editor as the connection does, a frame's budget
// at a time: nothing a client types ends the program, the line stays within its bound with the cursor on it, and
// every repaint fits the line.
#include "core/CLI/fuzz/cli_fuzz_support.h"
#include "tools/testing/fuzz_target.h"

#include <string_view>

CORVIDA_FUZZ_TARGET(telnet)
{
    cli_fuzz_setup();
    cli_fuzz_pipe pipe;
    CLI_session session(&pipe);
    // A small budget, so that decoding stops and resumes inside the input as it does over many frames.
    constexpr size_t budget = 4096;
    const bool halt = false;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        session.reset_work();
        const size_t used = CLI_telnet_decode_keys(input, session, budget, halt);
        if (used > input.size())
            std::abort();
        if (session.line().size() > cli_max_line_length || session.cursor() > session.line().size())
            std::abort();
        if (used == 0)
            break; // an incomplete sequence waits for more bytes
        input.remove_prefix(used);
    }
    return 0;
}
