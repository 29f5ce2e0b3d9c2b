#pragma once
// What the web view's engine needs from the process's environment, apart from the engine itself: a program that
// loads the engine later sets it at start-up, while it is the only thread, since changing the environment races
// every thread that reads it.

// Sets what the engine needs from the process's environment (see the source). The factory calls it before the
// first web view; the program calls it earlier, at start-up. Once per run; later calls do nothing (a value already
// in the environment is kept).
void platform_prepare_web_view_environment();
