/*
 * Turns an error number into a fixed English sentence by searching a constant table from the top.
 * The table is built at compile time and nothing writes to it, so calls share no changing state
 * and need no set-up first. A number without a row gives an empty string, which the caller can
 * test for.
 */
#include "platform/os_error_text.h"

namespace {

struct os_text {
    int code;
    const char* text;
};

// The codes are unique and ascending, but the search relies on neither; if a code were entered
// twice, the earlier row would win.
constexpr os_text texts[] = {
    { 1, "Incorrect function." },
    { 2, "The system cannot find the file specified." },
    { 3, "The system cannot find the path specified." },
    { 4, "The system cannot open the file." },
    { 5, "Access is denied." },
    { 6, "The handle is invalid." },
    { 8, "Not enough memory resources are available to process this command." },
    { 14, "Not enough memory resources are available to complete this operation." },
    { 15, "The system cannot find the drive specified." },
    { 17, "The system cannot move the file to a different disk drive." },
    { 19, "The media is write protected." },
    { 21, "The device is not ready." },
    { 23, "Data error (cyclic redundancy check)." },
    { 29, "The system cannot write to the specified device." },
    { 30, "The system cannot read from the specified device." },
    { 32, "The process cannot access the file because it is being used by another process." },
    { 33, "The process cannot access the file because another process has locked a portion of the file." },
    { 38, "Reached the end of the file." },
    { 39, "The disk is full." },
    { 50, "The request is not supported." },
    { 80, "The file exists." },
    { 87, "The parameter is incorrect." },
    { 112, "There is not enough space on the disk." },
    { 123, "The filename, directory name, or volume label syntax is incorrect." },
    { 145, "The directory is not empty." },
    { 183, "Cannot create a file when that file already exists." },
    { 206, "The filename or extension is too long." },
    { 1224, "The requested operation cannot be performed on a file with a user-mapped section open." },
    { 1392, "The file or directory is corrupted and unreadable." },
    { 1627, "Function failed during execution." },
};

}

std::string platform_os_error_text(int code)
{
    // 183 passes the smaller codes and returns its own row's text; 0 and 7 match no row and fall
    // through to the empty result.
    for (const os_text& t : texts)
        if (t.code == code)
            return t.text;
    return {};
}
