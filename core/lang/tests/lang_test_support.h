#pragma once
// Test helpers of the language module: a real temporary folder, scoped environment variables and working
// folder, the log captured into the temporary folder, and a reset of the process-wide language state.

#include "tools/testing/scoped_env.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

class lang_temp_folder {
public:
    lang_temp_folder();
    ~lang_temp_folder();
    lang_temp_folder(const lang_temp_folder&) = delete;
    lang_temp_folder& operator=(const lang_temp_folder&) = delete;

    const std::string& path() const { return m_path; } // ends with '/'
    std::string write(const std::string& name, const std::string& bytes) const; // the file's path
    std::string read(const std::string& name) const; // "<missing>" when absent

private:
    std::string m_path;
};

// The user's interface language for one scope, through LANG (LC_ALL and LC_MESSAGES unset).
class scoped_ui_language {
public:
    explicit scoped_ui_language(const char* lang);

private:
    scoped_env m_env;
};

// Runs the scope in another working folder.
class scoped_working_folder {
public:
    explicit scoped_working_folder(const std::string& folder);
    ~scoped_working_folder();

private:
    std::string m_previous;
};

// Opens the log in a temporary folder for one scope; text() is what was written so far.
class log_capture {
public:
    log_capture();
    ~log_capture();
    std::string text() const;

private:
    lang_temp_folder m_folder;
};

// English, every language offered, nothing chosen, no options, no recording, test mode off.
void reset_language_state();
