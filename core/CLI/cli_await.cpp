/*
 * Ends a waiting command on one of three grounds, tested in a fixed order each time is_done is
 * asked: an unreadable time-out, too much elapsed time, the caller's condition.
 */
#include "core/CLI/cli_await.h"

#include "core/CLI/CLI_base.h"
#include "core/ui/ktim.h"

#include <cmath>
#include <utility>

// After value_or, m_timeout is -1 both for a refused word and for a wait without limit; m_valid
// alone keeps the two apart.
cli_await_predicate::cli_await_predicate(CLI_output_pipe* pipe, const std::vector<std::string>& words,
    std::function<bool()> predicate, std::optional<double> timeout, std::string expected, std::string found,
    bool use_sim_time)
    : CLI_command(pipe, words, true)
    , m_predicate(std::move(predicate))
    , m_timeout(timeout.value_or(no_timeout))
    , m_expected_text(std::move(expected))
    , m_found_text(std::move(found))
    , m_use_sim_time(use_sim_time)
    , m_valid(timeout.has_value())
{
}

bool cli_await_predicate::is_done()
{
    if (!m_valid)
        return true;
    if (m_timeout != no_timeout) {
        const double elapsed = m_use_sim_time ? elapsed_time() : get_ktim().real_time() - start_wall_time();
        // The comparison is strict: with a time-out of 2, an elapsed 2.0 still asks the condition,
        // and 2.1 ends the wait.
        if (elapsed > m_timeout) {
            if (!m_expected_text.empty() && !m_found_text.empty())
                report_timeout();
            return true;
        }
    }
    return m_predicate();
}

void cli_await_predicate::report_timeout()
{
    pipe()->printf("%s\n", text().c_str());
    cli_report_expectation(pipe(), m_expected_text, m_found_text, false, m_timeout, script_file(), script_line());
}

std::optional<double> cli_timeout_word(
    CLI_output_pipe* pipe, const std::vector<std::string>& words, size_t index)
{
    if (words.size() != index + 1)
        return cli_await_predicate::no_timeout;
    const std::string& word = words[index];
    double seconds = 0;
    // The finiteness test has to stand beside the sign test, because nan < 0 is false and would
    // let nan through.
    if (!CLI_read_float(word, seconds) || !std::isfinite(seconds) || seconds < 0) {
        CLI_refuse_arguments(
            pipe, "'" + word + "' is not a number of seconds.", "a number of seconds", "'" + word + "'");
        return std::nullopt;
    }
    return static_cast<float>(seconds);
}
