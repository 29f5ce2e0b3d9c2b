#pragma once
// Test helper: sets (or, with null, unsets) environment variables for one scope and puts the old values back,
// newest first. Tests of every layer include it; the environment is process-wide, so only one test at a time
// may change it.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class scoped_env {
public:
    scoped_env() = default;
    ~scoped_env()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

    void set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};
