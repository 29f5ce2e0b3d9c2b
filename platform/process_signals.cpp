#include "platform/process_signals.h"

#include <csignal>

void platform_ignore_broken_pipes()
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
}
