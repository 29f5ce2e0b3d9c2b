#include "core/CLI/CLI_cmnd.h"

#include "core/CLI/CLI_session.h"
#include "core/ui/cmnd_registry.h"

namespace {

// Begins the named command when it starts, continues it every later frame, and ends it once the duration has
// elapsed on the command line's clock (at once without a duration). A duration that is not a number of seconds
// (NaN, negative) is refused as "wait" refuses it: the command does nothing. A command dropped while it holds the
// named command (its session went) ends it, so that nothing stays held.
class cli_execute_command final : public CLI_command {
public:
    cli_execute_command(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words)
        , m_index(words.size() > 1 ? get_cmnd_registry().find_index(words[1], cmnd_nothing) : cmnd_nothing)
    {
        if (words.size() > 2)
            m_valid = CLI_parse_seconds(pipe, words[2], m_duration);
    }

    ~cli_execute_command() override
    {
        if (m_begun && !m_ended)
            get_cmnd_registry().end_command(m_index);
    }

    void per_frame() override
    {
        if (!m_valid)
            return;
        if (!m_begun) {
            m_begun = true;
            get_cmnd_registry().begin_command(m_index);
        } else {
            get_cmnd_registry().continue_command(m_index);
        }
    }

    bool is_done() override
    {
        if (!m_valid)
            return true;
        if (!(elapsed_time() >= m_duration))
            return false;
        get_cmnd_registry().end_command(m_index);
        m_ended = true;
        return true;
    }

private:
    int m_index;
    double m_duration = 0.0;
    bool m_valid = true;
    bool m_begun = false;
    bool m_ended = false;
};

cmnd_name_handler g_cmnd_name_handler;
CLI_simple_factory<cli_execute_command> g_execute_with_duration;
CLI_simple_factory<cli_execute_command> g_execute_at_once;

} // namespace

void cmnd_name_handler::complete(const std::string&, const std::string& partial, std::vector<std::string>& candidates)
{
    candidates.clear();
    const cmnd_registry& registry = get_cmnd_registry();
    for (int i = 0; i < registry.count(); ++i) {
        const std::string path = registry.get_path(i);
        if (path.compare(0, partial.size(), partial) == 0)
            candidates.push_back(path);
    }
}

bool cmnd_name_handler::accept(const std::string&, const std::string&) { return true; }

void cmnd_register_cli_commands()
{
    CLI_register_token_handler("<cmnd>", &g_cmnd_name_handler);
    CLI_register_command("command <cmnd> <float:duration>", &g_execute_with_duration,
        "Execute the specified command for the specified duration, in seconds");
    CLI_register_command("command <cmnd>", &g_execute_at_once, "Execute the specified command instantly");
}
