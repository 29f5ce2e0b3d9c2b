#pragma once
// The number of descriptors the process may hold open. The system starts a program with a low soft limit (often
// 1,024) under a much higher hard one; a program that serves connections raises its soft limit to the hard one at
// start, as servers do, so that a flood of local connections finds the listener's own bound before the system's.

#include <cstddef>

// Raises the soft limit to the hard one; in start-up, on the main thread. Nothing happens when the system refuses.
void platform_raise_descriptor_limit();

// The soft limit now; 0 when it is unlimited or the system does not tell.
size_t platform_descriptor_limit();
