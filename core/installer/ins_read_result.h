#pragma once
// The result codes of the install engine's data-file readers (server list, manifest, DVD marker).
//
// 5 tells the installer application that the file has a format this installer does not know, so a newer
// installer is needed; every other non-zero code is an error of the step that read the file.

#include <cstdint>

enum ins_read_result : int32_t {
    ins_read_ok = 0,
    ins_read_cannot_open = 3, // the file cannot be opened or mapped
    ins_read_bad_content = 4, // the header was accepted but a line cannot be used; the error text says which
    ins_read_header_rejected = 5,
};
