#pragma once
// The one filter on every text that leaves the program: the log file and its console echo, standard output and
// standard error, alerts, a telnet client, and the names of files made from a message (a screenshot named after
// the check that failed). What it hides is known only to layers built above the ones that write: the command
// line knows its secret commands, the HTTP layer how an address carries a user name and password. So the filter
// is a UTL_services record (core/types/UTL_services.h) that each program fills where it is put together, one
// member per kind of secret; until one is installed (tools, tests of the lower layers) only the registered secrets
// below are hidden.
//
// Text is filtered line by line: a secret hides the rest of its own line, never the lines after it. The masks
// each way out puts on its own texts stay as they are; the filter catches what no mask reads (an argument quoted
// back, a line typed with characters a mask missed, an address in a message).
//
// Besides the members, the filter keeps a registry of the secrets the program knows by value (a proxy's password,
// a service address's, the secret command's): each is hidden in every line wherever it stands, whatever surrounds
// it, whether or not a record is installed, so every program and every way out hides it from the moment it is
// registered. The layer that learns a secret registers it (UTL_http_register_address_secrets, the command line's
// secret command); the filter does not know what the values are.
//
// Any thread, at any time of the process's life. The members run under the log's lock: they must not log.

#include "core/types/UTL_services.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A part of a line that the filter hides: the bytes [begin, end) of the line as it came, shown as `shown`. The shown
// text is a constant's (it outlives every line).
struct output_filter_place {
    size_t begin = 0;
    size_t end = 0;
    std::string_view shown {};
};

struct output_filter_services {
    // Looks at one line (it holds no line feed) as it came. When the line holds a secret of the member's kind, adds
    // the places it would hide to `places` and answers true; otherwise adds nothing and answers false. A member never
    // sees what another one or the registry hides: each reads the whole line, so that one's mask cannot cut another's
    // secret apart and leave a piece of it to show. Most lines hold nothing, and the log is hot: a member answers a
    // line that cannot hold its kind at a glance.
    using find_function = std::function<bool(std::string_view line, std::vector<output_filter_place>& places)>;

    // What follows the command line's secret command words, wherever they stand (CLI_hide_secret_words).
    find_function hide_secret_words {};
    // The user name and password of every address (UTL_http_hide_address_credentials).
    find_function hide_address_credentials {};
};

// The line with the places hidden, as the filter writes it: the places are taken in the order they begin and merged
// where they overlap or touch, and each merged run shows the text of the place that begins it (of those that begin
// at the same byte, the one that reaches furthest). A place whose bytes already read as what it shows (a marker the
// line holds already) hides nothing.
std::string UTL_output_filter_hide_places(std::string_view line, std::vector<output_filter_place> places);

// The registry refuses values shorter than this: a value hidden wherever it stands must not hide ordinary text, and
// below six bytes words and numbers ("proxy", "admin", "12345", "3128") turn up in the log and in messages all the
// time. Six is also the shortest password the usual password rules accept. A shorter password is still hidden
// where the address reading finds it (the user information of an address) and, when the pair is long enough, where
// its "user:password" stands.
inline constexpr size_t UTL_output_filter_min_secret_size = 6;
// The shortest beginning of a registered value that is hidden where it ends a line: longer than the registry's
// minimum, so that a value's first bytes ending a line by chance (a word that begins like a password) stay rare.
inline constexpr size_t UTL_output_filter_min_cut_secret_size = 8;

// Registers a secret: from the calls that begin after this one, every text the filter passes shows the marker
// "{redacted}" where the value stood. A line that ends inside a value, with at least the value's first
// UTL_output_filter_min_cut_secret_size bytes (a message another library cut to its buffer's size), shows the marker
// in place of that beginning too. A value shorter than UTL_output_filter_min_secret_size, or registered
// already, changes nothing. Lines are filtered one by one, so a value that holds a line end is registered as its
// lines, each of them as a value of its own. Registered values stay for the rest of the process; the registry is meant
// for a handful of them (each registration copies the list, and each line is searched for each value). Any thread.
void UTL_output_filter_add_secret(std::string_view value);

// Whether the filter hides anything in the text; when it does, `filtered` receives the text with each of its lines
// hidden where the installed members and the registry find a secret, all of them reading the line as it came
// (UTL_output_filter_hide_places; line ends kept), else it is left alone. A text with nothing to hide costs no copy.
//
// `own` is a text the program made itself, exactly as it stands in `text`, that holds no secret of its own (the
// sign-in address the user is to open): a registered value that lies wholly inside one of its places in the text does
// not cut it, so that an ordinary word used as a password ("authorize") leaves the address whole. The members still
// read it (the user information of an address the user gave the program stays hidden), and a registered value that
// reaches beyond it is hidden as anywhere else. Text from elsewhere cannot use this: only the bytes of `own` are
// spared, and they are the program's.
bool UTL_filter_output(std::string_view text, std::string& filtered, std::string_view own = {});
// The text as it may leave the program.
std::string UTL_filtered_output(std::string_view text);

// printf to a C stream through the filter: the text is formatted whole, filtered and written. Answers the bytes
// written, or a negative value when formatting failed.
int UTL_filtered_vfprintf(std::FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
int UTL_filtered_fprintf(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for a message that holds a text the program made itself (UTL_filter_output's `own`).
int UTL_filtered_fprintf_own(std::string_view own, std::FILE* stream, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
