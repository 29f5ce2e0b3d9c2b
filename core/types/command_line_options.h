#pragma once
// command_line_options: the program's command line, parsed once into a map of option keys to values.
//
// Keys are stored as written, dashes included ("--lang", "-h"); a token without '=' has an empty value; a later
// value of the same key wins. A value may be quoted ("--key=\"a b\"", or the whole token "\"--key=a b\""); two quotes
// in a row inside a quoted value stand for one quote of it. Filled by parse() at the very start of start-up on the main
// thread, before any other thread exists; read without a lock by every thread afterwards. Static initialisers must not
// query it.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class command_line_options {
public:
    using option_map = std::map<std::string, std::string>;

    // Fills the map from the command-line text (without the program's own name), then handles the
    // information options, which print and end the program.
    void parse(std::string_view command_line);

    // Only the parsing, for callers that must not exit (tests, the scripted-start reader).
    void parse_only(std::string_view command_line);

    bool has_option(std::string_view key) const;
    std::string get_value(std::string_view key) const; // empty when absent or without a value
    void get_all(option_map& out) const;

    // Prints the text of the first information option present and exits with 0; returns when none is given.
    void handle_info_options() const;

    // The text the first information option present would print, or false when none is given.
    bool info_option_text(std::string& out) const;

    // Whether prompts of a kind are skipped: 9 alerts of types 2 and 3, 10 other alerts, 11 leaving the
    // run-install step without confirmation.
    bool is_automated(int kind) const;

    // Automated and not allowed to touch the preference files.
    bool is_automated_without_prefs() const;

    void clear() { m_options.clear(); }

private:
    option_map m_options;
};

// The process-wide option map.
command_line_options& get_command_line_options();

// The command registry lists its commands for "--cmnds" through these; it installs them when it is built.
struct command_listing {
    std::function<std::vector<std::pair<std::string, std::string>>()> all;     // name, description
    std::function<std::vector<std::string>(std::string_view filter)> matching; // names matching a filter
};
void set_command_listing(command_listing listing);

// The usage text of "-h" and "--help".
std::string_view command_line_usage_text();
