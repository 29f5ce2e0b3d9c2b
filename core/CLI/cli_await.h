#pragma once
// Waits for a condition: the base of the test commands that wait for a screen or a text.
//
// Main thread only, inside the command line's per-frame step.

#include "core/CLI/CLI_session.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// A wait for a condition, asked right after every step (so a condition that holds already ends the wait in its
// first frame). With a time-out (not -1) the time is tested first: in the first frame in which more than the
// time-out has passed since the wait's first step (wall time, or simulated time with use_sim_time) the wait ends,
// reporting the command and a failure after those seconds when it has both an expected and a found text; a
// condition that comes true in that same frame is too late. A wait that succeeds prints nothing; one without a
// time-out whose condition never comes holds its session for ever. A wait built without a time-out it could read
// (std::nullopt: the word was refused, CLI_refuse_arguments) ends in its first step, failed as the refusal says.
class cli_await_predicate : public CLI_command {
public:
    static constexpr double no_timeout = -1;

    cli_await_predicate(CLI_output_pipe* pipe, const std::vector<std::string>& words, std::function<bool()> predicate,
        std::optional<double> timeout, std::string expected, std::string found, bool use_sim_time = false);
    bool is_done() override;
    // Prints the command's text, then reports the failure after the time-out with the command's script place.
    void report_timeout();

protected:
    std::function<bool()> m_predicate;
    double m_timeout;
    std::string m_expected_text;
    std::string m_found_text;
    bool m_use_sim_time;
    bool m_valid;
};

// The time-out word of a wait: word index of the line read as seconds (at float precision) when the line has
// exactly index + 1 words, the same reading the "<float>" placeholder takes (CLI_read_float), so 1e1 is ten
// seconds; a line without the word has no time-out (-1). A word that is not a finite number of seconds, not
// negative (nan, inf, -1, text), is refused, "ERROR: '<word>' is not a number of seconds."
// (CLI_refuse_arguments), and gives std::nullopt.
std::optional<double> cli_timeout_word(
    CLI_output_pipe* pipe, const std::vector<std::string>& words, size_t index);
