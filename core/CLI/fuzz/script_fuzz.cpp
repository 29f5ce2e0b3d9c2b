// A script file from any bytes, read as a session's "script" command reads it (errors reported to the session):
// no file ends the program or leaves half of itself queued.
#include "core/CLI/CLI_script.h"
#include "core/CLI/fuzz/cli_fuzz_support.h"
#include "tools/testing/fuzz_target.h"

CORVIDA_FUZZ_TARGET(script)
{
    cli_fuzz_setup();
    const std::string path = fuzz_write_scratch_file("script.txt", data, size);
    cli_fuzz_pipe pipe;
    (void)CLI_run_script_file(&pipe, path, cli_script_errors::report);
    // The lines it queued are dropped unrun, with the script session.
    CLI_script_shutdown();
    return 0;
}
