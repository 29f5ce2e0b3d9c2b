#include "core/CLI/cli_await.h"

#include "core/types/str_utils.h"
#include "core/ui/ktim.h"

#include <cstdlib>
#include <utility>

cli_await_predicate::cli_await_predicate(CLI_output_pipe* pipe, const std::vector<std::string>& words,
    std::function<bool()> predicate, double timeout, std::string expected, std::string found, bool use_sim_time)
    : CLI_command(pipe, words, true)
    , m_predicate(std::move(predicate))
    , m_timeout(timeout)
    , m_expected_text(std::move(expected))
    , m_found_text(std::move(found))
    , m_use_sim_time(use_sim_time)
{
}

bool cli_await_predicate::is_done()
{
    if (m_timeout != no_timeout) {
        const double elapsed = m_use_sim_time ? elapsed_time() : get_ktim().real_time() - start_wall_time();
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

double cli_timeout_word(const std::vector<std::string>& words, size_t index)
{
    if (words.size() != index + 1 || !str_is_float(words[index]))
        return cli_await_predicate::no_timeout;
    return static_cast<float>(std::strtod(words[index].c_str(), nullptr));
}
