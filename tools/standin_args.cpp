/*
 * Splits a command line into named options and tokens that are no options, and answers lookups by
 * name. The constructor reports nothing itself: a caller learns of bad tokens and unknown names
 * only by asking errors(). Values stay text until standin_parse_integer turns one into a number.
 */
#include "tools/standin_args.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

standin_args::standin_args(int argc, const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string token = argv[i];
        // A bare "--" has no name and counts as a bad token.
        if (token.size() < 3 || token.compare(0, 2, "--") != 0) {
            m_bad_tokens.push_back(token);
            continue;
        }
        // Only the first '=' splits: "--a=b=c" gives the name "a" and the value "b=c".
        size_t eq = token.find('=');
        if (eq == std::string::npos)
            m_options.emplace_back(token.substr(2), std::string());
        else
            m_options.emplace_back(token.substr(2, eq - 2), token.substr(eq + 1));
    }
}

bool standin_args::has(const std::string& name) const
{
    return std::any_of(m_options.begin(), m_options.end(), [&](const auto& o) { return o.first == name; });
}

// An option without a value yields an empty text, an absent one yields nothing.
std::optional<std::string> standin_args::last(const std::string& name) const
{
    std::optional<std::string> value;
    for (const auto& [n, v] : m_options)
        if (n == name)
            value = v;
    return value;
}

std::vector<std::string> standin_args::all(const std::string& name) const
{
    std::vector<std::string> values;
    for (const auto& [n, v] : m_options)
        if (n == name)
            values.push_back(v);
    return values;
}

std::vector<std::string> standin_args::errors(const std::vector<std::string>& known) const
{
    std::vector<std::string> out;
    for (const std::string& t : m_bad_tokens)
        out.push_back("not an option: " + t);
    for (const auto& [n, v] : m_options)
        if (std::find(known.begin(), known.end(), n) == known.end())
            out.push_back("unknown option: --" + n);
    return out;
}

std::optional<long long> standin_parse_integer(const std::string& text, long long low, long long high)
{
    if (text.empty())
        return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || v < low || v > high)
        return std::nullopt;
    return v;
}
