#include "core/CLI/CLI_cmnd.h"

#include "core/CLI/CLI_session.h"
#include "core/ui/cmnd_registry.h"

#include <cstdlib>

namespace {

// Begins the named command when it starts, continues it every later frame, and ends it once the duration has
// elapsed on the command line's clock (at once without a duration).
class cli_execute_command final : public CLI_command {
public:
    cli_execute_command(CLI_output_pipe* pipe, const std::vector<std::string>& words)
        : CLI_command(pipe, words)
        , m_index(words.size() > 1 ? get_cmnd_registry().find_index(words[1], cmnd_nothing) : cmnd_nothing)
        , m_duration(words.size() > 2 ? std::strtod(words[2].c_str(), nullptr) : 0.0)
    {
    }

    void per_frame() override
    {
        if (elapsed_time() == 0.0)
            get_cmnd_registry().begin_command(m_index);
        else
            get_cmnd_registry().continue_command(m_index);
    }

    bool is_done() override
    {
        if (!(elapsed_time() >= m_duration))
            return false;
        get_cmnd_registry().end_command(m_index);
        return true;
    }

private:
    int m_index;
    double m_duration;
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
