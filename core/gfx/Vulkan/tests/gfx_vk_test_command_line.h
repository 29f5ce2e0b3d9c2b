#pragma once
// gfx_vk_test_command_line: a command line of the test's own for the memory controller's developer commands. It
// installs itself as the command services for its lifetime, so a controller built meanwhile registers its
// commands here, and runs a line as the real command line would.

#include "core/gfx/Vulkan/gfx_vk_memory_report.h"
#include "core/types/UTL_services.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

class gfx_vk_test_command_line {
public:
    std::map<uint64_t, std::pair<std::string, gfx_vk_memory_command_services::body_type>> commands;

    gfx_vk_test_command_line()
        : m_scoped(services())
    {
    }
    gfx_vk_test_command_line(const gfx_vk_test_command_line&) = delete;
    gfx_vk_test_command_line& operator=(const gfx_vk_test_command_line&) = delete;

    // Runs the line: the registered syntax whose words the line's words match, a <placeholder> matching any word.
    std::string run(const std::string& line)
    {
        const std::vector<std::string> words = split(line);
        for (const auto& [id, command] : commands) {
            const std::vector<std::string> syntax_words = split(command.first);
            if (syntax_words.size() != words.size())
                continue;
            bool match = true;
            for (size_t i = 0; i < words.size() && match; ++i)
                match = syntax_words[i].front() == '<' || syntax_words[i] == words[i];
            if (match) {
                std::string output;
                command.second(words, output);
                return output;
            }
        }
        ADD_FAILURE() << "no command matches " << line;
        return {};
    }

private:
    static std::vector<std::string> split(const std::string& text)
    {
        std::vector<std::string> words;
        std::istringstream stream(text);
        for (std::string word; stream >> word;)
            words.push_back(word);
        return words;
    }

    gfx_vk_memory_command_services services()
    {
        return { .register_command
            =
                [this](const std::string& syntax, const std::string&, gfx_vk_memory_command_services::body_type body) {
                    commands[m_next_id] = { syntax, std::move(body) };
                    return m_next_id++;
                },
            .unregister_command = [this](uint64_t id) { commands.erase(id); } };
    }

    uint64_t m_next_id = 1;
    UTL_scoped_services<gfx_vk_memory_command_services> m_scoped; // last: installed once the rest is ready
};
