#pragma once
// Whether a debugger is attached to this process (a tracer, on Linux). Any thread.
bool platform_debugger_present();
