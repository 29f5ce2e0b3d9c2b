#pragma once
// The command lines of the stand-in's programs: "--name=value" and "--name" tokens, in order, names
// repeatable. A small value type owned by main(); one thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

class standin_args {
public:
    // Tokens that do not begin with "--" land in errors().
    standin_args(int argc, const char* const* argv);

    bool has(const std::string& name) const;
    std::optional<std::string> last(const std::string& name) const;
    std::vector<std::string> all(const std::string& name) const;
    // Reports names outside `known` and malformed tokens, one text each.
    std::vector<std::string> errors(const std::vector<std::string>& known) const;

private:
    std::vector<std::pair<std::string, std::string>> m_options;
    std::vector<std::string> m_bad_tokens;
};

// A whole decimal integer within [low, high], or nothing.
std::optional<long long> standin_parse_integer(const std::string& text, long long low, long long high);
