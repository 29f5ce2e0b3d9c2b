#pragma once
// The one filter on every text that leaves the program: the log file and its console echo, standard output and
// standard error, alerts, a telnet client, and the names of files made from a message (a screenshot named after
// the check that failed). What it hides is known only to layers built above the ones that write: the command
// line knows its secret commands, the HTTP layer how an address carries a user name and password. So the filter
// is a UTL_services record (core/types/UTL_services.h) that each program fills where it is put together, one
// member per kind of secret; until one is installed (tools, tests of the lower layers) text leaves as it is.
//
// Text is filtered line by line: a secret hides the rest of its own line, never the lines after it. The masks
// each way out puts on its own texts stay as they are; the filter catches what no mask reads (an argument quoted
// back, a line typed with characters a mask missed, an address in a message).
//
// Any thread, at any time of the process's life. The members run under the log's lock: they must not log.

#include "core/types/UTL_services.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

struct output_filter_services {
    // Looks at one line (it holds no line feed). When the line holds a secret of the member's kind, puts the line
    // with the secret hidden in `hidden` and answers true; otherwise answers false and leaves `hidden` alone. Most
    // lines hold nothing, and the log is hot: a member answers a line that cannot hold its kind at a glance.
    using hide_function = std::function<bool(std::string_view line, std::string& hidden)>;

    // What follows the command line's secret command words, wherever they stand (CLI_hide_secret_words).
    hide_function hide_secret_words {};
    // The user name and password of every address (UTL_http_hide_address_credentials).
    hide_function hide_address_credentials {};
};

// Whether the installed filter hides anything in the text; when it does, `filtered` receives the text with each
// of its lines passed through the filter (line ends kept), else it is left alone. A text with nothing to hide
// costs no copy.
bool UTL_filter_output(std::string_view text, std::string& filtered);
// The text as it may leave the program.
std::string UTL_filtered_output(std::string_view text);

// printf to a C stream through the filter: the text is formatted whole, filtered and written. Answers the bytes
// written, or a negative value when formatting failed.
int UTL_filtered_vfprintf(std::FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int UTL_filtered_fprintf(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
