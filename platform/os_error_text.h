#pragma once
// The system's own text for a Windows system error number (stand-in for FormatMessage).
//
// Error domain 3 keeps the Windows numbering on every platform, because the program's own checks test those
// numbers (183: the file already exists). Linux has no texts for them, so the stand-in carries the system's
// English texts of the numbers the program and its stand-ins produce, without the trailing line break Windows
// adds. Callable from any thread.

#include <string>

// The text, or empty when the number is not one of them.
std::string platform_os_error_text(int code);
