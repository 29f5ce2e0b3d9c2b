/*
 * Gives the language tests a private folder, a chosen system language, a captured log and a clean
 * process-wide state. The scoped helpers do their work in the constructor and rely on destruction
 * to undo it, so they belong in local variables whose scope covers the calls under test. The log
 * capture keeps its files in a temporary folder of its own.
 */
#include "core/lang/tests/lang_test_support.h"

#include "core/debug/app_settings.h"
#include "core/debug/debug_log.h"
#include "core/lang/language.h"
#include "core/lang/translation_files.h"
#include "core/types/command_line_options.h"
#include "core/types/translate.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

lang_temp_folder::lang_temp_folder()
{
    char pattern[] = "/tmp/corvida_lang_XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array. On
    // failure the path stays empty and the destructor removes nothing.
    const char* made = mkdtemp(pattern);
    m_path = made ? std::string(made) + "/" : std::string();
}

lang_temp_folder::~lang_temp_folder()
{
    std::error_code ec;
    if (!m_path.empty())
        fs::remove_all(m_path, ec);
}

std::string lang_temp_folder::write(const std::string& name, const std::string& bytes) const
{
    const std::string path = m_path + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string lang_temp_folder::read(const std::string& name) const
{
    std::ifstream in(m_path + name, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

scoped_ui_language::scoped_ui_language(const char* lang)
{
    // Both variables take precedence over LANG and would hide the language set below.
    m_env.set("LC_ALL", nullptr);
    m_env.set("LC_MESSAGES", nullptr);
    m_env.set("LANG", lang);
}

scoped_working_folder::scoped_working_folder(const std::string& folder)
    : m_previous(fs::current_path().string())
{
    fs::current_path(folder);
}

scoped_working_folder::~scoped_working_folder()
{
    std::error_code ec;
    fs::current_path(m_previous, ec);
}

log_capture::log_capture() { debug_log_init(m_folder.path()); }

// The body runs before m_folder is destroyed, so the log is shut down before its folder is
// deleted.
log_capture::~log_capture() { debug_log_shutdown(); }

std::string log_capture::text() const
{
    // Lines still buffered would otherwise be absent from the file read next.
    debug_log_flush_all();
    return m_folder.read("Corvida Installer Log.txt");
}

void reset_language_state()
{
    get_command_line_options().clear();
    set_dump_untranslated(false);
    close_untranslated_strings();
    clear_translations();
    reset_available_languages();
    get_app_settings().language.store(-1);
    std::atomic_ref<float>(*translate_test_mode_variable()).store(0.0f);
}
